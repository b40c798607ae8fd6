// The client's engine: requests in flight, the connections of each origin
// and which request goes on which, whole-transfer deadlines, redirects,
// sending again what a dead connection never answered, and the idle
// connections kept for reuse.
#pragma once

#include "lib/http/http.hpp"
#include "lib/http/connection.hpp"
#include "lib/http/exchange.hpp"
#include "lib/http/proxy.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

typedef struct ssl_session_st SSL_SESSION;

namespace quorvel::http {

struct Origin {
    Route route;
    enum class Protocol { unknown, http1, http2 } protocol = Protocol::unknown;
    std::vector<std::shared_ptr<Connection>> connections;  // set up or being set up
    std::size_t connecting = 0;
    std::deque<Exchange*> waiting;
    // Connections allowed at once: lowered to what holds when the process
    // runs out of descriptors, raised again by one per answer.
    std::size_t limit = 0;
    // The last TLS sessions the origin's server gave (with TLS 1.3, in its
    // tickets after the handshake), newest last, offered again to skip a
    // full handshake on a new connection. A TLS 1.3 ticket is offered once
    // (RFC 8446 C.4: a ticket used twice ties the connections together, and
    // servers that guard against replay take each once); a TLS 1.2 session
    // stays for every connection.
    std::vector<SSL_SESSION*> sessions;
};

class Pool {
  public:
    Pool(asio::any_io_executor ex, Settings settings);
    ~Pool();

    void start(Request request, std::function<void(Response)> done);
    std::size_t in_flight() const { return in_flight_; }
    const Settings& settings() const { return settings_; }

    // From connections.
    void connected(Connection& c);
    void setup_failed(Connection& c, Failure failure, std::string why, bool out_of_descriptors);
    // Exchanges the connection let go of; if it closed, it goes too.
    void ended(Connection& c, std::vector<std::pair<Exchange*, Outcome>>& ended);

  private:
    Exchange* make();
    void recycle(Exchange& x);
    void enqueue(Exchange& x, bool front);
    Origin* origin_for(const Url& url, std::string& error);
    void pump(Origin& o);
    void open(Origin& o, std::chrono::milliseconds connect_timeout);
    void finish(Exchange& x, Outcome&& outcome);
    void complete(Exchange& x, Response r);
    void fail(Exchange& x, Failure failure, std::string error);
    void pause(Exchange& x);
    void remove(Connection& c);
    void note_idle(Connection& c);
    void close_oldest_idle();
    void arm(Clock::time_point when);
    void on_timer();

    asio::any_io_executor ex_;
    Settings settings_;
    ProxyRules proxies_;
    asio::ssl::context tls_;
    asio::steady_timer timer_;
    Clock::time_point armed_ = Clock::time_point::max();

    std::unordered_map<std::string, std::unique_ptr<Origin>> origins_;
    Origin* last_origin_ = nullptr;  // most requests go where the last one went
    std::string last_url_text_;
    std::optional<Url> last_url_;

    // Unfinished exchanges, oldest first.
    Exchange* head_ = nullptr;
    Exchange* tail_ = nullptr;
    std::size_t in_flight_ = 0;
    // Every exchange made so far (as many as were ever unfinished at once),
    // and those free for the next request.
    std::vector<std::unique_ptr<Exchange>> owned_;
    std::vector<Exchange*> free_;
    std::vector<Exchange*> expired_;  // on_timer's, kept for its capacity
    // Refused exchanges waiting for their resend_at, and what draws the
    // random part of their pauses.
    std::vector<Exchange*> pausing_;
    std::minstd_rand random_{std::random_device{}()};
    std::size_t idle_ = 0;
    std::size_t idle_limit_;
    // Read by work posted to the executor, which may run after the pool is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvel::http
