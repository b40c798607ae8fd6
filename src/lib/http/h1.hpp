// HTTP/1.1 on one connection, without I/O: what may go on the connection
// and when it must end. A request goes in and its bytes come out; bytes
// read and the end of the connection go in and the finished request comes
// out, with whether the connection can carry another. The socket (and TLS)
// belong to the caller; the bytes themselves are the codec's (codec.hpp).
#pragma once

#include "lib/http/codec.hpp"
#include "lib/http/ending.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http::h1 {

struct Outgoing {
    std::uint64_t token = 0;  // the caller's; comes back in Finished
    RequestHead head;         // its method tells a HEAD, whose answer has no body
    std::string_view body;
    // false: the response body is read and dropped.
    bool keep_body = true;
};

// How the connection under a session ended.
enum class Close {
    // The server's own end: a FIN over TCP, close_notify over TLS. A body
    // that runs to the close is whole.
    clean,
    // A FIN over TLS without close_notify: the server's, or anyone's on the
    // way, and a body that runs to the close may be cut short.
    cut,
    // Anything else: a failed read or write, a deadline, our own close.
    broken,
};

class Session {
  public:
    explicit Session(Limits limits = {}) : reader_(limits) {}

    // Whether a request may go now: none is in flight and the connection
    // has not ended.
    bool can_submit() const { return !in_flight_ && !ended_; }
    // Holds no request.
    bool idle() const { return !in_flight_; }

    // Appends the request's bytes (head and body) to `out`, where they stay
    // unsent until written(). Only when can_submit().
    void submit(const Outgoing& request, std::string& out);

    // Every byte appended to `out` so far has been written to the peer.
    void written() { unsent_ = false; }

    // Feeds bytes read from the server; the request they finish is appended
    // to `done`. Returns false once the connection can carry no other
    // request, and why() tells what ended it: the caller closes it, then
    // calls closed(). Ends it: an answer that does not keep the connection
    // alive, a malformed one, an answer that came while the request was
    // still being written (the server will read the rest of the body as the
    // next request), bytes after the answer, and bytes that come while no
    // request is in flight (a 408 before an idle connection closes).
    bool consume(std::string_view in, std::vector<Finished>& done);
    const char* why() const { return why_; }

    // The connection is gone. The request in flight, if any, is appended to
    // `done`: `unanswered` when no byte of its answer came (its error "Empty
    // reply from server" when the server closed, else `why`), a response
    // when its body runs to a clean close, else `failed`.
    void closed(Close how, std::string_view why, std::vector<Finished>& done);

  private:
    void finish(std::vector<Finished>& done, Ending how);
    bool end(const char* why);

    ResponseReader reader_;
    std::uint64_t token_ = 0;
    bool in_flight_ = false;
    bool unsent_ = false;
    bool ended_ = false;
    const char* why_ = "";
};

}  // namespace quorvel::http::h1
