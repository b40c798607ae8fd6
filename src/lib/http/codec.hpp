// HTTP/1.1's wire format, without I/O: the bytes of a request, and a reader
// that turns the bytes of a response, fed in pieces of any size, into a
// status, the headers the client needs and the body. What goes on a
// connection and when it ends is the session's (h1.hpp).
#pragma once

#include "lib/http/response_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http::h1 {

struct RequestHead {
    std::string_view method;     // "GET", "POST", ...
    std::string_view target;     // origin form ("/path?q"), or absolute form to a proxy
    std::string_view authority;  // Host
    std::string_view user_agent;
    std::span<const std::string> headers;  // the caller's, "Name: value", in order
    // Sent as Content-Length when set: every POST or PUT and any request
    // with a body; a GET without one sends none.
    std::optional<std::size_t> content_length;
    std::string_view proxy_authorization;  // empty: none
};

// Appends the request line and headers: Host, User-Agent, Content-Length,
// Proxy-Authorization, the caller's headers, Accept-Encoding: gzip, then
// the blank line. The body goes after it, as is.
void write_request(std::string& out, const RequestHead& head);

struct Limits {
    // Status line and headers together (and the trailers apart). The heads
    // our servers send are under a kilobyte; cookies and a CDN's headers
    // can take a few. curl allows 100 KiB and Go 1 MiB, Beast 8 KiB: 64 KiB
    // refuses no real answer, and only while it is read does the reader
    // hold that much (see held()).
    std::size_t max_head = 64 * 1024;
    // Header fields of one head. Each costs the reader more than its three
    // bytes ("a:\n") cost the server; real answers have a few dozen.
    std::size_t max_fields = 100;
    std::size_t max_body = kMaxBody;  // body bytes kept (after chunked decoding)
    // Body bytes read, framing included, when the body is not kept.
    std::size_t max_drained = kMaxDrained;
    // A chunk's size line with its extension and line end (Go's bound);
    // its size is 16 hex digits at most, leading zeros included.
    std::size_t max_chunk_line = 4096;
};

class ResponseReader {
  public:
    enum class State { head, body, done, failed };

    explicit ResponseReader(Limits limits = {});

    // Gets ready for the next response. `no_body`: the answer to HEAD or
    // CONNECT, which has none whatever its headers say. `keep_body` false:
    // the body is read and dropped (its framing still counts), up to
    // max_drained bytes: past them the response is done, as it stands, and
    // the connection not kept alive.
    void begin(bool no_body, bool keep_body);

    // Consumes bytes of this response, never past its end; returns how many.
    // Interim (1xx) responses other than 101 are read and skipped; 101 fails.
    // Bytes after the end of the response are left to the caller.
    std::size_t feed(std::string_view in);

    // The peer closed the connection: a body that runs to the close is
    // complete; anything else unfinished fails ("connection closed ...").
    // `cut`: the end may not be the server's (TLS without close_notify),
    // and a body that runs to the close fails as truncated.
    void finish_eof(bool cut = false);

    State state() const { return state_; }
    bool done() const { return state_ == State::done; }
    bool failed() const { return state_ == State::failed; }
    // Whether any byte of a response (interim ones included) has arrived
    // since begin().
    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    // Whether the body being read runs to the close of the connection.
    bool runs_to_close() const { return state_ == State::body && framing_ == Framing::close; }

    int status() const { return status_; }
    // After done: whether the connection may carry another request
    // (HTTP/1.1 without "Connection: close", HTTP/1.0 with keep-alive, and
    // a body not delimited by the close).
    bool keep_alive() const { return keep_alive_; }
    // Content-Encoding names gzip.
    bool gzip() const { return gzip_; }
    // The first header of that name, any case (Location, ...).
    std::optional<std::string_view> header(std::string_view name) const;
    std::string& body() { return body_; }
    // Bytes of memory the reader holds for the responses to come.
    std::size_t held() const { return head_.capacity() + fields_.capacity() * sizeof(Field) + body_.capacity(); }

  private:
    // Where a value sits in head_: views into it stay valid until begin().
    struct Field {
        std::size_t name, name_len, value, value_len;
    };
    enum class Framing { none, length, chunked, close };
    // Where the chunked decoder stands: in a size line, in chunk data or
    // just after it, or in the trailer section. The size line's states
    // come first: they are told apart from the others by their order.
    enum class Chunk {
        size_first,
        size,
        size_blank,
        ext,
        ext_quoted,
        ext_escape,
        size_lf,
        data,
        data_cr,
        data_lf,
        trailer,
        trailer_line,
        end_lf
    };

    const char* count_line(const char* p, const char* end, const char* too_large, bool& whole);
    const char* read_head(const char* p, const char* end);
    bool head_line(std::size_t at);
    bool status_line(std::string_view line);
    bool end_of_head();
    const char* read_body(const char* p, const char* end);
    const char* drain_body(const char* p, const char* end);
    const char* read_chunked(const char* p, const char* end);
    bool fail(const char* why);
    const char* fail(const char* p, const char* why);
    std::string_view text(std::size_t at, std::size_t len) const { return {head_.data() + at, len}; }

    Limits limits_;
    State state_ = State::head;
    bool no_body_ = false;
    bool keep_body_ = true;
    bool started_ = false;
    bool keep_alive_ = false;
    bool gzip_ = false;
    bool http11_ = false;
    bool have_status_ = false;
    int status_ = 0;
    std::string error_;
    // The current head, its lines as received except that folded lines are
    // joined to the value they continue. Kept across responses for its
    // capacity.
    std::string head_;
    std::size_t line_start_ = 0;  // where the unfinished line begins in head_
    std::size_t head_bytes_ = 0;  // raw head (or trailer) bytes counted against max_head
    std::vector<Field> fields_;
    std::string body_;
    Framing framing_ = Framing::none;
    Chunk chunk_ = Chunk::size_first;
    std::size_t chunk_line_ = 0;  // bytes of the size line so far
    int chunk_digits_ = 0;
    bool trailer_cr_ = false;      // the trailer line so far ends in CR
    std::uint64_t remaining_ = 0;  // of the Content-Length, or of the chunk
    std::size_t drained_ = 0;      // body bytes read and dropped
};

}  // namespace quorvel::http::h1
