// HTTP/2 on one connection, without I/O: nghttp2's client session behind a
// small face. Requests go in; the frames of every stream come out together
// into one buffer for one write; bytes read go in and finished streams come
// out. The socket belongs to the caller.
#pragma once

#include "lib/http/ending.hpp"
#include "lib/http/response_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct nghttp2_session nghttp2_session;

namespace quorvel::http::h2 {

using http::Finished;

struct Outgoing {
    std::uint64_t token = 0;  // the caller's; comes back in Finished
    std::string_view method;
    std::string_view scheme;     // "https" or "http"
    std::string_view authority;  // host[:port]
    std::string_view path;       // path and query
    std::string_view user_agent;
    // The caller's, "Name: value", in order; names go out in lower case.
    std::span<const std::string> headers;
    // Sent as DATA, flow control permitting; it must stay valid until the
    // stream finishes. No DATA frame for an empty body.
    std::string_view body;
    // Send content-length (every POST or PUT, any request with a body).
    bool send_length = false;
    // false: the response body is read and dropped, up to max_drained
    // bytes; past them the stream is reset (CANCEL) and the response
    // finishes as it stands.
    bool keep_body = true;
    std::size_t max_body = kMaxBody;
    std::size_t max_drained = kMaxDrained;
};

struct SessionSettings {
    // What we let the server send before it must wait for a WINDOW_UPDATE,
    // per stream and for the connection (answers are small; bodies beyond
    // these still flow as the windows are updated).
    std::uint32_t stream_window = 1u << 20;
    std::uint32_t connection_window = 16u << 20;
};

class Session {
  public:
    // A client session: the connection preface and our SETTINGS are queued
    // for the first produce().
    explicit Session(SessionSettings settings = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Whether another stream may open now: fewer open than the server's
    // SETTINGS_MAX_CONCURRENT_STREAMS (assumed 100 until its SETTINGS
    // arrive), no GOAWAY received, stream ids left, session not broken.
    bool can_submit() const;
    std::size_t open_streams() const;

    // Queues a request. False, and nothing queued, when !can_submit().
    bool submit(const Outgoing& request);

    // Gives up on the open stream of `token`: a RST_STREAM (CANCEL) is queued,
    // or its HEADERS are dropped if still unwritten. Its body is no longer
    // read from; its Finished (`failed`) is appended to `done` at once.
    // False when no open stream has that token.
    bool cancel(std::uint64_t token, std::vector<Finished>& done);

    // Appends every frame that is ready (of all streams) to `out`.
    void produce(std::string& out);
    bool wants_write() const;

    // Feeds bytes read from the server; streams that ended are appended to
    // `done`. Returns false once the session can go no further (a protocol
    // error; a GOAWAY with no stream left open): the caller closes the
    // connection, then calls fail_all.
    bool consume(std::string_view in, std::vector<Finished>& done);

    // The connection is gone: every stream still open ends, `unanswered`
    // when no response header had arrived for it, else `failed`; `why` is
    // the error text.
    void fail_all(std::string_view why, std::vector<Finished>& done);

    bool goaway_received() const;

  private:
    struct Impl;
    Impl* impl_;
};

}  // namespace quorvel::http::h2
