/*
 * Accepts TCP connections on an asio executor, reads request heads from them and writes back what
 * the handler returns. The accept callback starts the next accept, while a connection goes round
 * its own loop of read, parse, answer and next until an error, a deadline or a closing answer ends
 * it. Pending callbacks hold shared pointers to the listening state or the connection, which
 * therefore live until their last operation has completed. The connection count and the closed
 * flag are plain members without a lock, so the executor must run these callbacks one at a time.
 */
#include "lib/http/server.hpp"

#include "lib/text/ascii.hpp"

#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace quorvel::http {

namespace {

using asio::ip::tcp;

// Refuses control characters, space, separators and non-ASCII bytes. As field names are checked
// with it too, a space before the colon ("Host : x") makes the whole head bad.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Whether a comma-separated header value holds `token`, letter case aside.
bool has_token(std::string_view value, std::string_view token) {
    // An element must equal the token as a whole: "keep-alive, Close" holds "close", but "closed"
    // does not.
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (text::iequals(text::trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::size_t RequestHeadParser::feed(std::string_view data) {
    // A finished or failed parser takes nothing more until reset() is called.
    if (state_ != State::more) return 0;
    // The head ends at the first empty line; a lone LF ends a line too.
    const std::size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
    const std::size_t room = max_ - head_.size();
    const std::size_t take = std::min(data.size(), room);
    head_.append(data.substr(0, take));
    std::size_t end = std::string::npos;
    // The scan starts just before the new bytes, so a head that trickles in is not searched from
    // its front each time. The look-back reads the stored text, so an end split between two calls
    // ("\r\n\r", then "\n") is still found.
    for (std::size_t i = from; i < head_.size(); ++i) {
        if (head_[i] != '\n') continue;
        if (i >= 1 && head_[i - 1] == '\n') {
            end = i + 1;
            break;
        }
        if (i >= 2 && head_[i - 1] == '\r' && head_[i - 2] == '\n') {
            end = i + 1;
            break;
        }
    }
    if (end == std::string::npos) {
        // A head of exactly max_ bytes passes when it ends there, because the end is looked for
        // first; a full buffer without an end can never be completed.
        if (take < data.size() || head_.size() >= max_) state_ = State::too_large;
        return take;
    }
    // With 10 bytes stored and 20 added, a head ending at 25 used 20 - (30 - 25) = 15 of the new
    // ones; the other 5 are left to the caller.
    const std::size_t used = take - (head_.size() - end);
    head_.resize(end);
    parse_head();
    return used;
}

void RequestHeadParser::reset() {
    head_.clear();
    state_ = State::more;
    request_ = ServerRequest{};
}

void RequestHeadParser::parse_head() {
    // The views below point into head_, so whatever goes into the request is copied out as
    // strings.
    std::string_view rest(head_);
    // Empty lines before the request line are allowed.
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
    // Gives an empty view both for an empty line and when the text has run out, and either one
    // ends the header loop.
    auto next_line = [&rest]() {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    // Set first, so that every early return below leaves the head marked bad; only the last
    // statement changes it to done.
    state_ = State::bad;
    const std::string_view start = next_line();
    // Splitting at the first and last space leaves any extra space inside the target, where it is
    // refused: "GET /a b HTTP/1.1" gives the target "/a b".
    const auto sp1 = start.find(' ');
    const auto sp2 = start.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2 || sp1 == 0) return;
    const std::string_view method = start.substr(0, sp1);
    const std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = start.substr(sp2 + 1);
    if (!std::all_of(method.begin(), method.end(), is_token_char)) return;
    if (target.empty() || target.front() != '/' || target.find(' ') != std::string_view::npos) return;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return;
    // Filled aside and moved in at the end, so a head that fails halfway leaves request_ as it
    // was.
    ServerRequest r;
    r.method = std::string(method);
    r.path = std::string(target.substr(0, target.find('?')));
    // The version sets the default, which a Connection field below may override.
    r.keep_alive = version == "HTTP/1.1";
    for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return;
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return;
        const std::string_view value = text::trim(line.substr(colon + 1));
        if (text::iequals(name, "connection")) {
            if (has_token(value, "close")) r.keep_alive = false;
            if (has_token(value, "keep-alive")) r.keep_alive = true;
        } else if (text::iequals(name, "content-length")) {
            std::uint64_t n = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole value must be one number that fits 64 bits: an empty value, "12x", "-1"
            // and "5, 5" all make the head bad.
            if (ec != std::errc{} || p != value.data() + value.size()) return;
            if (n > 0) r.has_body = true;
        } else if (text::iequals(name, "transfer-encoding")) {
            r.has_body = true;
        }
    }
    request_ = std::move(r);
    state_ = State::done;
}

// A status without a case of its own gets the phrase of 500.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Internal Server Error";
    }
}

std::variant<tcp::endpoint, std::string> parse_listen_address(std::string_view text) {
    // The last colon is the one before the port: "[::1]:9840" splits into "[::1]" and "9840".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::string("an address and a port are expected");
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    unsigned number = 0;
    const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // "80x" stops short of the end, and "70000" parses but is out of range. The test for an empty
    // port must stay ahead of front().
    if (port.empty() || ec != std::errc{} || p != port.data() + port.size() || number < 1 || number > 65535 ||
        port.front() == '+') {
        return std::string("the port is a number from 1 to 65535");
    }
    asio::error_code bad;
    const asio::ip::address address = asio::ip::make_address(std::string(host), bad);
    // An IPv6 address goes between brackets, so its colons are not the port's.
    if (bad || address.is_v6() != bracketed) {
        return std::string("an IPv4 address, or an IPv6 address between \"[\" and \"]\", is expected");
    }
    return tcp::endpoint(address, static_cast<unsigned short>(number));
}

namespace {

class Connection;

}  // namespace

// Shared by the Server, the pending accept or retry, and each Connection, so the handler and
// settings stay valid for a connection that outlives the Server.
struct Server::State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor ex, ServerHandler h, ServerSettings s)
        : acceptor(ex), retry(ex), handler(std::move(h)), settings(s) {}

    void accept();

    tcp::acceptor acceptor;
    asio::steady_timer retry;  // after a failed accept (out of descriptors)
    ServerHandler handler;
    ServerSettings settings;
    // Counts Connection objects: raised in their constructor, lowered in their destructor.
    std::size_t open = 0;
    bool closed = false;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(std::shared_ptr<Server::State> server, tcp::socket socket)
        : server_(std::move(server)),
          socket_(std::move(socket)),
          deadline_(socket_.get_executor()),
          parser_(server_->settings.max_head_bytes) {
        ++server_->open;
    }
    ~Connection() { --server_->open; }

    // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object. The deadline is armed before the read, so a client that sends nothing is closed
    // as well.
    void start() {
        arm();
        read();
    }

  private:
    // Each request, and each answer, must be done within the bound; the
    // deadline's close ends whatever waits.
    void arm() {
        deadline_.expires_after(server_->settings.request_timeout);
        deadline_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            // A cancelled wait arrives with an error and must not close the connection.
            if (!ec) self->close();
        });
    }

    // Closing the socket ends a pending read or write with an error, whose callback may call this
    // again without harm. Cancelling the timer frees the shared pointer held by its wait;
    // otherwise the connection would stay counted until the deadline.
    void close() {
        asio::error_code ignored;
        socket_.close(ignored);
        deadline_.cancel();
    }

    void read() {
        socket_.async_read_some(asio::buffer(buf_),
                                [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->take(std::string_view(self->buf_.data(), n));
                                });
    }

    void take(std::string_view data) {
        const std::size_t used = parser_.feed(data);
        // Copied because data may point into buf_, which the next read overwrites. While the
        // parser wants more, it has taken everything and this is empty.
        rest_.assign(data.substr(used));
        switch (parser_.state()) {
            case RequestHeadParser::State::more:
                return read();
            case RequestHeadParser::State::bad:
                return answer({400, "text/plain; charset=utf-8", "Bad request\n"}, false, true);
            case RequestHeadParser::State::too_large:
                return answer({431, "text/plain; charset=utf-8", "Request head too large\n"}, false, true);
            case RequestHeadParser::State::done:
                break;
        }
        // Refers into the parser, so it holds until next() resets it. A request with a body closes
        // the connection because the unread body would otherwise be parsed as the next head.
        const ServerRequest& r = parser_.request();
        const bool head = r.method == "HEAD";
        // A request with a body is answered, and its body never read.
        const bool close_after = !r.keep_alive || r.has_body;
        if (r.method != "GET" && !head) {
            return answer({405, "text/plain; charset=utf-8", "Only GET and HEAD are served\n"}, head, close_after);
        }
        // The handler runs right here, and other work on the same thread waits until it returns.
        answer(server_->handler(r), head, close_after);
    }

    void answer(const ServerResponse& response, bool head, bool close_after) {
        // The text is built in a member because the buffer must outlive this call, until the
        // asynchronous write completes.
        out_ = "HTTP/1.1 " + std::to_string(response.status) + " ";
        out_ += reason_phrase(response.status);
        out_ += "\r\nContent-Type: " + response.content_type;
        // For HEAD this is still the length of the body a GET would have received.
        out_ += "\r\nContent-Length: " + std::to_string(response.body.size());
        out_ += "\r\nCache-Control: no-store";
        if (response.status == 405) out_ += "\r\nAllow: GET, HEAD";
        if (close_after) out_ += "\r\nConnection: close";
        out_ += "\r\n\r\n";
        if (!head) out_ += response.body;
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this(), close_after](const asio::error_code& ec, std::size_t) {
                              if (ec || close_after) return self->close();
                              self->next();
                          });
    }

    // The next request on a kept connection: what came after the last head
    // first, then the socket.
    void next() {
        parser_.reset();
        out_.clear();
        deadline_.cancel();
        arm();
        // Bytes already received must be parsed before reading again: a client that sent two
        // requests at once may send nothing more until both are answered.
        if (rest_.empty()) return read();
        // Moved out first, since take() assigns to rest_ while still reading from its argument.
        const std::string carried = std::move(rest_);
        take(carried);
    }

    // The order of these members matters: deadline_ is built from socket_, and parser_ from
    // server_, so each must follow the one it uses.
    std::shared_ptr<Server::State> server_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    RequestHeadParser parser_;
    std::array<char, 4096> buf_;
    std::string rest_;
    std::string out_;
};

}  // namespace

void Server::State::accept() {
    acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, tcp::socket socket) {
        // An accept may have succeeded just before the Server was destroyed, with its callback
        // still queued; returning here drops that socket and ends the chain.
        if (self->closed) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors, most likely: try again a little later
            // rather than spin.
            self->retry.expires_after(std::chrono::milliseconds(100));
            // The wait keeps the state alive; when the destructor cancels it, the error stops the
            // retry.
            self->retry.async_wait([self](const asio::error_code& e) {
                if (!e) self->accept();
            });
            return;
        }
        if (self->open < self->settings.max_connections) {
            asio::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // No one keeps this pointer: the callbacks that start() sets up hold the connection
            // from here on.
            std::make_shared<Connection>(self, std::move(socket))->start();
        }
        // Past the bound, the socket closes as it goes out of scope here.
        self->accept();
    });
}

std::variant<std::unique_ptr<Server>, std::string> Server::listen(asio::any_io_executor ex, const tcp::endpoint& at,
                                                                  ServerHandler handler, ServerSettings settings) {
    auto state = std::make_shared<State>(ex, std::move(handler), settings);
    asio::error_code ec;
    state->acceptor.open(at.protocol(), ec);
    // Each step runs only if those before it succeeded, so ec keeps the first error. The options
    // must be set before bind to have effect on it; v6_only keeps a listener on "[::]" from taking
    // IPv4 connections as well.
    if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && at.address().is_v6()) state->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) state->acceptor.bind(at, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec.message();
    state->accept();
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() {
    // Set before the acceptor closes, so an accept callback that runs later finds it and starts
    // nothing new. The state itself is freed when its last holder lets go.
    state_->closed = true;
    asio::error_code ignored;
    state_->acceptor.close(ignored);
    state_->retry.cancel();
}

tcp::endpoint Server::local_endpoint() const {
    // On failure the result is a default endpoint, not an exception.
    asio::error_code ignored;
    return state_->acceptor.local_endpoint(ignored);
}

std::size_t Server::connections() const { return state_->open; }

}  // namespace quorvel::http
