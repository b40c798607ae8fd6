// A small HTTP/1.1 server on the event loop, for a few local readers (a
// metrics scraper, a health check), bounded against any other: a request's
// head may take at most max_head_bytes and must arrive whole within
// request_timeout of the connection's opening or of the previous answer
// (so an idle connection is closed then too), at most max_connections are
// open at once (one more is closed as soon as it is taken), and an answer
// that the client does not read within request_timeout closes its
// connection. Only GET and HEAD are served; a request with a body is
// answered and its connection closed. Nothing in it waits on the loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::http {

// A request head as the server reads it.
struct ServerRequest {
    std::string method;
    std::string path;  // the target less its query
    bool keep_alive = true;
    bool has_body = false;  // Content-Length above 0, or Transfer-Encoding
};

// Reads one request head from bytes split anywhere, with no I/O.
class RequestHeadParser {
  public:
    enum class State { more, done, bad, too_large };

    explicit RequestHeadParser(std::size_t max_head_bytes) : max_(max_head_bytes) {}

    // Takes bytes until the head is complete; returns how many it took (the
    // rest belongs to what follows the head).
    std::size_t feed(std::string_view data);
    State state() const { return state_; }
    // Once done.
    const ServerRequest& request() const { return request_; }
    // Ready for the next head.
    void reset();

  private:
    void parse_head();

    std::size_t max_;
    std::string head_;
    State state_ = State::more;
    ServerRequest request_;
};

struct ServerResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

struct ServerSettings {
    // The largest request head taken; a larger one gets 431 and a close.
    std::size_t max_head_bytes = 8 * 1024;
    // Connections open at once; more are closed as soon as they are taken.
    std::size_t max_connections = 16;
    // How long a request's head may take to arrive, and an answer to leave.
    std::chrono::milliseconds request_timeout{10000};
};

// The answer to a GET or HEAD (for HEAD the body is left out by the server).
// Other methods get 405 without a call.
using ServerHandler = std::function<ServerResponse(const ServerRequest&)>;

// "127.0.0.1:9840" or "[::1]:9840": an address (not a name) and a port from
// 1 to 65535, or why not.
std::variant<asio::ip::tcp::endpoint, std::string> parse_listen_address(std::string_view text);

class Server {
  public:
    // Binds and listens; the server answers from then on for the life of the
    // returned object. The reason, in the system's words, when it cannot.
    static std::variant<std::unique_ptr<Server>, std::string> listen(asio::any_io_executor ex,
                                                                     const asio::ip::tcp::endpoint& at,
                                                                     ServerHandler handler,
                                                                     ServerSettings settings = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    asio::ip::tcp::endpoint local_endpoint() const;
    std::size_t connections() const;

    struct State;

  private:
    explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The reason phrase of the statuses the server writes.
std::string_view reason_phrase(int status);

}  // namespace quorvel::http
