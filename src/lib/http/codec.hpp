// HTTP/1.1 without I/O: the bytes of a request, and a reader that turns the
// bytes of a response, fed in pieces of any size, into a status, the headers
// the client needs and the body.
#pragma once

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
    std::size_t max_head = 64 * 1024;     // status line and headers together
    std::size_t max_body = 16u << 20;     // body bytes kept (after chunked decoding)
};

class ResponseReader {
public:
    enum class State { head, body, done, failed };

    explicit ResponseReader(Limits limits = {});

    // Gets ready for the next response. `no_body`: the answer to HEAD or
    // CONNECT, which has none whatever its headers say. `keep_body` false:
    // the body is read and dropped (its framing still counts).
    void begin(bool no_body, bool keep_body);

    // Consumes bytes of this response, never past its end; returns how many.
    // Interim (1xx) responses other than 101 are read and skipped; 101 fails.
    // Bytes after the end of the response are left to the caller.
    std::size_t feed(std::string_view in);

    // The peer closed the connection: a body that runs to the close is
    // complete; anything else unfinished fails ("connection closed ...").
    void finish_eof();

    State state() const { return state_; }
    bool done() const { return state_ == State::done; }
    bool failed() const { return state_ == State::failed; }
    // Whether any byte of a response (interim ones included) has arrived
    // since begin().
    bool started() const { return started_; }
    const std::string& error() const { return error_; }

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

private:
    // implementation state, free to change
    Limits limits_;
    State state_ = State::head;
    bool no_body_ = false;
    bool keep_body_ = true;
    bool started_ = false;
    bool keep_alive_ = false;
    bool gzip_ = false;
    int status_ = 0;
    std::string error_;
    std::string head_;  // head bytes gathered so far
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    // body framing
    enum class Framing { none, length, chunked, close } framing_ = Framing::none;
    std::uint64_t remaining_ = 0;
    int chunk_state_ = 0;
    std::string line_;  // a chunk-size or trailer line gathered so far
};

}  // namespace quorvel::http::h1
