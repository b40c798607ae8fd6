// One TCP connection and the I/O of the requests on it. Setting up runs
// under deadlines: the dial (dial.hpp), a proxy's tunnel (proxy.hpp's
// Tunnel), the TLS handshake (tls.hpp). Then one read loop drains what
// arrives into the session of the protocol the server chose in the
// handshake, HTTP/2 (h2.hpp) or HTTP/1.1 (h1.hpp), which say what to write
// and what finished, and one writer sends everything queued in a turn of
// the loop in one write. The pool decides which requests go where.
#pragma once

#include "lib/http/dial.hpp"
#include "lib/http/exchange.hpp"
#include "lib/http/h1.hpp"
#include "lib/http/h2.hpp"
#include "lib/http/tls.hpp"
#include "lib/runtime/handler_memory.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::http {

class Pool;

// Where a connection goes and how requests are written on it; shared by
// the connections of one origin.
struct Route {
    Url origin;             // scheme, host and port of the requests
    std::string authority;  // Host / :authority
    std::optional<Url> proxy;
    std::string proxy_authorization;  // "Basic ..." or empty
    bool tunnel = false;              // https through the proxy: CONNECT first
    bool absolute_form = false;       // http through the proxy: full URL on the request line
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Pool& pool, Origin& origin, asio::any_io_executor ex, asio::ssl::context& tls);
    ~Connection();

    // Resolves, connects, opens the tunnel and shakes hands; then tells the
    // pool connected() or setup_failed().
    void open(std::chrono::milliseconds connect_timeout, std::chrono::seconds tls_timeout,
              std::chrono::seconds keepalive);

    bool established() const { return established_; }
    bool closed() const { return closed_; }
    bool http2() const { return h2_ != nullptr; }
    // Takes no new request, ever: closed, or the server sent GOAWAY.
    bool going_away() const { return closed_ || (h2_ && h2_->goaway_received()); }
    // Can take one more request now.
    bool ready() const;
    // Holds no request.
    bool idle() const;
    // Requests answered on it so far.
    std::size_t answered() const { return answered_; }
    Origin& origin() const { return origin_; }

    // Puts the exchange on the wire (in this turn's write).
    void take(Exchange& x);
    // The exchange's time ran out: its stream is reset (HTTP/2), or the
    // connection closed (HTTP/1.1, where its answer may still come). The
    // pool hears finished() for it either way.
    void abandon(Exchange& x);
    // Ends the connection; the exchanges it holds are reported to the pool
    // as unanswered or failed, then closed().
    void close(Failure failure, const std::string& why);
    // The pool is going away: close without reporting anything.
    void detach();

    Clock::time_point idle_since;
    bool counted_idle = false;  // the pool's bookkeeping

  private:
    rt::Task<void> establish(std::chrono::milliseconds connect_timeout, std::chrono::seconds tls_timeout,
                             std::chrono::seconds keepalive);
    void fail_setup(Failure failure, std::string why, bool out_of_descriptors = false);
    rt::Task<bool> shake_hands(std::chrono::seconds tls_timeout);
    void read();
    void on_read(const asio::error_code& ec, std::size_t n);
    // Decrypts and takes in every record received.
    void on_records();
    // What the server sent, in the connection's protocol.
    void on_bytes(std::string_view data);
    void on_h1_bytes(std::string_view data);
    void on_h2_bytes(std::string_view data);
    void take_finished(Failure failure);
    void want_flush();
    void flush();
    // `how` is the end as HTTP/1.1 tells it apart.
    void end(Failure failure, const std::string& why, h1::Close how = h1::Close::broken);
    void report();

    Pool* pool_;
    Origin& origin_;
    const Route& route_;  // the origin's
    asio::any_io_executor ex_;
    asio::ssl::context& tls_context_;
    asio::ip::tcp::socket socket_;
    asio::ip::tcp::resolver resolver_;
    Dialer dialer_;
    asio::steady_timer setup_timer_;
    std::unique_ptr<Tls> tls_;
    std::unique_ptr<h2::Session> h2_;

    bool established_ = false;
    bool closed_ = false;
    bool setup_expired_ = false;
    bool writing_ = false;
    bool flush_posted_ = false;
    bool reported_closed_ = false;
    std::size_t answered_ = 0;

    // HTTP/1.1, unless the server chose HTTP/2.
    h1::Session h1_;
    std::size_t open_streams_ = 0;  // HTTP/2

    // Requests either session let go of in one read, before they are
    // reported.
    std::vector<Finished> finished_;

    // Exchanges that ended in this read, reported together once the
    // connection's own state is settled.
    std::vector<std::pair<Exchange*, Outcome>> ended_;

    std::string out_;                 // queued this turn
    std::string sending_;             // on the wire (TLS records where TLS is on)
    std::array<char, 32 * 1024> in_;  // received, decrypted where TLS is on

    // The read and the write under way, each one at a time: their memory
    // is the connection's.
    rt::HandlerMemory read_memory_;
    rt::HandlerMemory write_memory_;
};

}  // namespace quorvel::http
