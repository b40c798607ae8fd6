/*
 * Sets up one connection to an origin, directly or through a proxy, then carries exchanges over it
 * as HTTP/2 or HTTP/1.1. A coroutine resolves, dials, tunnels and shakes hands; after that,
 * completion handlers keep one read going and one write at a time. Received bytes pass through TLS
 * when there is one, then to the session, whose finished requests gather in ended_ until report()
 * hands them to the pool. Code resumed after a wait checks closed_ before going on, since the
 * connection may have ended meanwhile.
 */
#include "lib/http/connection.hpp"

#include "lib/http/pool.hpp"
#include "lib/http/proxy.hpp"

#include <asio/bind_allocator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace quorvel::http {

namespace {

// Errors come back as values instead of exceptions, so that closed_ and setup_expired_ can be
// looked at before the error itself.
constexpr auto tuple_token = asio::experimental::as_tuple(asio::use_awaitable);

// Both HTTP/2 and HTTP/1.1 are offered; the server picks.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

constexpr std::string_view kClosedByServer = "Connection closed by the server";

bool is_ip_literal(const std::string& host) {
    asio::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// A rejected certificate leaves its reason in the verify result, which says more than the
// handshake's general error. X509_V_OK means the failure lies elsewhere, and `why` is used.
std::string describe_tls_failure(SSL* ssl, const std::string& why) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify);
    return "TLS handshake failed: " + why;
}

}  // namespace

// Starts nothing: shared_from_this() cannot be used until a shared_ptr owns the object, so the
// work waits for open(). The pool is held by pointer so that detach() can clear it.
Connection::Connection(Pool& pool, Origin& origin, asio::any_io_executor ex, asio::ssl::context& tls)
    : pool_(&pool),
      origin_(origin),
      route_(origin.route),
      ex_(ex),
      tls_context_(tls),
      socket_(ex),
      resolver_(ex),
      dialer_(ex),
      setup_timer_(ex) {}

Connection::~Connection() = default;

void Connection::open(std::chrono::milliseconds connect_timeout, std::chrono::seconds tls_timeout,
                      std::chrono::seconds keepalive) {
    auto self = shared_from_this();
    // The lambda itself is passed, not the task it returns: its captures live in the closure,
    // which co_spawn keeps until the coroutine ends. The captured self keeps the connection alive
    // for as long.
    asio::co_spawn(
        ex_,
        [self, connect_timeout, tls_timeout, keepalive]() -> rt::Task<void> {
            co_await self->establish(connect_timeout, tls_timeout, keepalive);
        },
        asio::detached);
}

// The first deadline covers name resolution, dialing and the proxy's CONNECT together; TLS gets
// one of its own. Each failure goes through fail_setup() and ends the coroutine.
rt::Task<void> Connection::establish(std::chrono::milliseconds connect_timeout, std::chrono::seconds tls_timeout,
                                     std::chrono::seconds keepalive) {
    // The pool may have gone before the task first ran.
    if (closed_) co_return;
    // Closing the socket is how a deadline stops whatever is under way.
    auto arm = [this](auto limit) {
        // Setting a new expiry cancels a wait still pending, whose handler then returns on its
        // error code.
        setup_expired_ = false;
        setup_timer_.expires_after(limit);
        setup_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec || self->closed_ || self->established_) return;
            // Set before the cancellations: the stopped operation reports an ordinary error, and
            // this flag is how the coroutine knows it was a timeout.
            self->setup_expired_ = true;
            asio::error_code ignored;
            self->resolver_.cancel();
            self->dialer_.cancel();
            self->socket_.close(ignored);
        });
    };
    arm(connect_timeout);

    // With a proxy, it is the proxy that is resolved and dialed; the origin's name is used later,
    // for the tunnel and the certificate check.
    const Url& peer = route_.proxy ? *route_.proxy : route_.origin;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout).count();

    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (is_ip_literal(peer.host)) {
        endpoints.emplace_back(asio::ip::make_address(peer.host), peer.port);
    } else {
        auto [ec, results] = co_await resolver_.async_resolve(peer.host, std::to_string(peer.port), tuple_token);
        if (closed_) co_return;
        if (setup_expired_)
            co_return fail_setup(Failure::timeout, "Resolving timed out after " + std::to_string(ms) + " milliseconds");
        if (ec)
            co_return fail_setup(
                Failure::unreachable,
                std::string(route_.proxy ? "Could not resolve proxy: " : "Could not resolve host: ") + peer.host);
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }

    const auto dialed = co_await dialer_.connect(std::move(endpoints), connect_timeout, socket_);
    if (closed_) co_return;
    if (dialed.outcome != Dialer::Result::Outcome::connected) {
        using Outcome = Dialer::Result::Outcome;
        // A shortage in this process, not a fault of the peer: the last argument lets the pool
        // tell the two apart.
        if (dialed.outcome == Outcome::no_descriptors)
            co_return fail_setup(Failure::unreachable, "Could not open a socket: out of file descriptors", true);
        const std::string where = peer.host + " port " + std::to_string(peer.port);
        // The dialer gets the whole connect_timeout although resolving has already used part of
        // it, so either clock may run out first. Both count as a timeout.
        if (setup_expired_ || dialed.outcome == Outcome::timed_out)
            co_return fail_setup(Failure::timeout, "Failed to connect to " + where + " after " + std::to_string(ms) +
                                                       " ms: Connection timed out");
        co_return fail_setup(Failure::unreachable, "Failed to connect to " + where + ": " + dialed.last.message());
    }

    {
        // Errors are ignored because the connection works without these options. no_delay keeps a
        // small request from waiting for the acknowledgement of earlier data.
        asio::error_code ignored;
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        socket_.set_option(asio::socket_base::keep_alive(true), ignored);
        // One value serves as both the idle time before the first probe and the gap between
        // probes: with 30, a silent connection is probed after 30 seconds, then every 30.
        const int secs = static_cast<int>(keepalive.count());
        ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }

    // The CONNECT exchange runs on the bare socket, before any TLS, so the handshake that follows
    // is with the origin through the proxy. in_ is free for it, as the read loop has not started.
    if (route_.tunnel) {
        Tunnel tunnel(route_.origin, *route_.proxy, pool_->settings().user_agent);
        auto [wec, w] = co_await asio::async_write(socket_, asio::buffer(tunnel.request()), tuple_token);
        if (closed_) co_return;
        if (setup_expired_) co_return fail_setup(Failure::timeout, "Proxy CONNECT timed out");
        if (wec) co_return fail_setup(Failure::other, "Proxy CONNECT failed: " + wec.message());
        while (tunnel.state() == Tunnel::State::opening) {
            auto [rec, n] = co_await socket_.async_read_some(asio::buffer(in_), tuple_token);
            if (closed_) co_return;
            if (setup_expired_) co_return fail_setup(Failure::timeout, "Proxy CONNECT timed out");
            if (rec) co_return fail_setup(Failure::other, "Proxy CONNECT aborted: " + rec.message());
            if (tunnel.feed(std::string_view(in_.data(), n)) == Tunnel::State::failed)
                co_return fail_setup(Failure::other, tunnel.error());
        }
    }

    if (route_.origin.tls()) {
        arm(tls_timeout);
        if (!co_await shake_hands(tls_timeout)) co_return;
    }

    setup_timer_.cancel();
    // The cancel above cannot recall a handler that is already queued; this flag makes such a
    // handler return without closing the socket.
    established_ = true;
    idle_since = Clock::now();
    if (h2_) want_flush();  // the connection preface and our SETTINGS
    // Bytes already inside the TLS layer would not wake a socket read, so they are processed
    // through on_read() with no new bytes, which then starts the read loop.
    if (tls_ && tls_->has_input())
        // Records that came with the end of the handshake.
        asio::post(ex_, [self = shared_from_this()] { self->on_read({}, 0); });
    else
        read();
    // Comes after established_ is set, because ready() is false until then. pool_ cannot be null
    // here: detach() also sets closed_, which is checked after each wait above.
    pool_->connected(*this);
}

// False when the connection has failed (or was closed) instead.
rt::Task<bool> Connection::shake_hands(std::chrono::seconds tls_timeout) {
    tls_ = std::make_unique<Tls>(tls_context_.native_handle());
    SSL* ssl = tls_->native_handle();
    // Names the origin even behind a proxy, and comes before the first handshake bytes are
    // produced.
    if (!tls_->expect_peer(route_.origin.host)) {
        fail_setup(Failure::other, "TLS set-up failed: " + tls_->error());
        co_return false;
    }
    // In this list each name follows its length: 2 for "h2", 8 for "http/1.1".
    SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
    // Offering the origin's last session spares a full handshake; the
    // sessions this one brings go to the origin (see the pool).
    if (!origin_.sessions.empty()) {
        SSL_SESSION* session = origin_.sessions.back();
        SSL_set_session(ssl, session);  // takes a reference of its own
        // TLS 1.3 sessions are meant to be offered once, so this one leaves the list and the
        // list's reference is freed. Earlier versions' sessions may be resumed again and stay.
        if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
            origin_.sessions.pop_back();
            SSL_SESSION_free(session);
        }
    }
    SSL_set_app_data(ssl, &origin_);
    const auto timed_out = [&] {
        fail_setup(Failure::timeout,
                   "TLS handshake timed out after " + std::to_string(tls_timeout.count()) + " seconds");
    };
    for (;;) {
        const Tls::Status status = tls_->handshake();
        // Sent whatever the status: after done it can hold our last handshake message, after
        // failed the alert that tells the server why.
        if (!tls_->output().empty()) {
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(tls_->output()), tuple_token);
            tls_->output().clear();
            if (closed_) co_return false;
            if (setup_expired_) {
                timed_out();
                co_return false;
            }
            // When the handshake itself failed, a write error is passed over so that the more
            // telling reason is reported below.
            if (ec && status != Tls::Status::failed) {
                fail_setup(Failure::other, "TLS handshake failed: " + ec.message());
                co_return false;
            }
        }
        if (status == Tls::Status::done) break;
        if (status != Tls::Status::want_read) {
            const std::string why = status == Tls::Status::closed ? "stream truncated" : tls_->error();
            fail_setup(Failure::other, describe_tls_failure(ssl, why));
            co_return false;
        }
        // The socket reads straight into the TLS layer's own buffer; received() then tells it how
        // many of those bytes are filled.
        const auto space = tls_->input_space();
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), tuple_token);
        if (closed_) co_return false;
        if (setup_expired_) {
            timed_out();
            co_return false;
        }
        if (ec) {
            fail_setup(Failure::other,
                       "TLS handshake failed: " + (ec == asio::error::eof ? "stream truncated" : ec.message()));
            co_return false;
        }
        tls_->received(n);
    }
    // The name belongs to the SSL object and has no terminating zero, hence the comparison by
    // length. If the server chose nothing, len is 0 and the connection speaks HTTP/1.1.
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    if (len == 2 && proto[0] == 'h' && proto[1] == '2') h2_ = std::make_unique<h2::Session>();
    co_return true;
}

// closed_ is set before the pool is called, so a setup failure is reported once. No outcomes are
// collected: ready() is false until setup completes, so no exchange should be aboard.
void Connection::fail_setup(Failure failure, std::string why, bool out_of_descriptors) {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    setup_timer_.cancel();
    socket_.close(ignored);
    if (pool_) pool_->setup_failed(*this, failure, std::move(why), out_of_descriptors);
}

bool Connection::ready() const {
    if (!established_ || closed_) return false;
    if (h2_) return h2_->can_submit();
    return h1_.can_submit();
}

// For HTTP/2 this relies on open_streams_, raised in take() and lowered once for each request that
// ends in take_finished().
bool Connection::idle() const {
    if (h2_) return open_streams_ == 0;
    return h1_.idle();
}

// The address of x serves as the session's token and is turned back into a pointer in
// take_finished(), so x must stay where it is until its outcome is reported. Call only when
// ready().
void Connection::take(Exchange& x) {
    x.conn = this;
    // True once a complete response has arrived here: false for the first request, true for one
    // taken after it was answered.
    x.on_reused = answered_ > 0;
    const Request& r = x.request;
    const bool with_length = x.has_body();
    if (h2_) {
        h2::Outgoing o;
        o.token = reinterpret_cast<std::uintptr_t>(&x);
        o.method = r.method;
        o.scheme = route_.origin.scheme;
        o.authority = route_.authority;
        o.path = x.url.target;
        o.user_agent = pool_->settings().user_agent;
        o.headers = r.headers;
        o.body = r.body;
        o.send_length = with_length;
        o.keep_body = r.keep_body;
        ++open_streams_;
        if (!h2_->submit(o)) {
            // The pool asks only when ready(): this is a session at its end.
            Outcome failed;
            // The refused request gets its outcome by hand; end() then adds those of the other
            // requests still open.
            failed.failure = Failure::other;
            failed.error = "HTTP/2 stream could not be opened";
            --open_streams_;
            ended_.emplace_back(&x, std::move(failed));
            end(Failure::other, "HTTP/2 session failed");
            // Posted, so that the pool is not called back from inside its own call to take().
            asio::post(ex_, [self = shared_from_this()] { self->report(); });
            return;
        }
    } else {
        h1::Outgoing o;
        o.token = reinterpret_cast<std::uintptr_t>(&x);
        h1::RequestHead& head = o.head;
        head.method = r.method;
        // Declared outside the branch because head.target is only a view of it: the string must
        // live until submit() has run.
        std::string absolute;
        if (route_.absolute_form) {
            absolute = x.url.text();
            head.target = absolute;
        } else {
            head.target = x.url.target;
        }
        head.authority = route_.authority;
        head.user_agent = pool_->settings().user_agent;
        head.headers = r.headers;
        if (with_length) head.content_length = r.body.size();
        // Only a proxy that reads the requests itself gets the credentials here; through a tunnel
        // these headers would reach the origin.
        if (route_.absolute_form) head.proxy_authorization = route_.proxy_authorization;
        o.body = r.body;
        o.keep_body = r.keep_body;
        h1_.submit(o, out_);
        // One request at a time: nothing else will join it in this turn's
        // write, so it leaves now.
        flush();
        return;
    }
    want_flush();
}

// HTTP/2 can cancel one stream and leave the others running.
void Connection::abandon(Exchange& x) {
    if (closed_) return;
    if (h2_) {
        // Told now, not with the next bytes read (which may never come):
        // until then the stream would count as open and the connection
        // would never idle out.
        finished_.clear();
        if (h2_->cancel(reinterpret_cast<std::uintptr_t>(&x), finished_)) {
            take_finished(Failure::timeout);
            asio::post(ex_, [self = shared_from_this()] { self->report(); });
        }
        want_flush();
        return;
    }
    // HTTP/1.1 cannot drop one response and keep the connection: its remaining bytes would come
    // ahead of the next answer.
    close(Failure::timeout, "transfer timed out");
}

// The handler owns a shared_ptr, so the connection and the buffer outlive the read. The next read
// starts only after on_read() has handled this one.
void Connection::read() {
    auto done = asio::bind_allocator(
        rt::HandlerAllocator<void>(read_memory_),
        [this, self = shared_from_this()](const asio::error_code& ec, std::size_t n) { on_read(ec, n); });
    if (tls_) {
        const auto space = tls_->input_space();
        socket_.async_read_some(asio::buffer(space.data(), space.size()), std::move(done));
    } else {
        socket_.async_read_some(asio::buffer(in_), std::move(done));
    }
}

void Connection::on_read(const asio::error_code& ec, std::size_t n) {
    if (closed_ || !pool_) return;
    if (ec) {
        // Over TLS only close_notify is the server's own end; a bare FIN
        // may be anyone's.
        if (ec != asio::error::eof)
            end(Failure::other, "Receive failure: " + ec.message());
        else
            end(Failure::other, std::string(kClosedByServer), tls_ ? h1::Close::cut : h1::Close::clean);
        report();
        return;
    }
    if (tls_) {
        tls_->received(n);
        on_records();
    } else {
        on_bytes(std::string_view(in_.data(), n));
    }
    // report() comes last, as the pool may hand over new requests or detach this connection from
    // inside it.
    if (!closed_) read();
    report();
}

// One socket read may bring several records, so this loops until no plaintext is left; a leftover
// would sit unseen until the server sent more. in_ is free to hold plaintext because with TLS the
// socket reads into input_space().
void Connection::on_records() {
    for (;;) {
        Tls::Status status;
        const std::size_t n = tls_->read(in_.data(), in_.size(), status);
        if (n == 0) {
            if (status == Tls::Status::closed) {
                end(Failure::other, std::string(kClosedByServer), h1::Close::clean);
            } else if (status == Tls::Status::failed) {
                end(Failure::other, "Receive failure: " + tls_->error());
            }
            break;
        }
        on_bytes(std::string_view(in_.data(), n));
        if (closed_) return;
    }
    // What a record called for (a key update's answer, an alert).
    if (!closed_ && !tls_->output().empty()) want_flush();
}

void Connection::on_bytes(std::string_view data) {
    if (h2_)
        on_h2_bytes(data);
    else
        on_h1_bytes(data);
}

void Connection::on_h1_bytes(std::string_view data) {
    finished_.clear();
    const bool alive = h1_.consume(data, finished_);
    // Must precede end(), which clears finished_ and would lose the requests that these same bytes
    // completed.
    take_finished(Failure::other);
    if (!alive) end(Failure::other, h1_.why());
}

void Connection::on_h2_bytes(std::string_view data) {
    finished_.clear();
    const bool alive = h2_->consume(data, finished_);
    take_finished(Failure::other);
    if (!alive) {
        end(Failure::other,
            h2_->goaway_received() ? "connection ended by the server (GOAWAY)" : "HTTP/2 session failed");
        return;
    }
    if (h2_->wants_write()) want_flush();
}

// Requests that ended become outcomes for the pool; `failure` is what a
// request that failed counts as.
void Connection::take_finished(Failure failure) {
    for (auto& f : finished_) {
        auto* x = reinterpret_cast<Exchange*>(static_cast<std::uintptr_t>(f.token));
        if (h2_) --open_streams_;
        // Only complete responses count, so a request that failed does not make the next one
        // on_reused.
        if (f.how == Ending::response) ++answered_;
        ended_.emplace_back(x, Outcome{std::move(f), failure, x->on_reused});
    }
}

// Puts the write off to a later turn, so three requests taken in a row share one flush. Nothing is
// posted during a write, since its handler calls flush() again.
void Connection::want_flush() {
    if (flush_posted_ || writing_ || closed_) return;
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush();
    });
}

void Connection::flush() {
    if (writing_ || closed_ || !pool_) return;
    if (h2_) h2_->produce(out_);
    if (tls_) {
        // All of the turn's requests in one go: their records leave in
        // one write.
        if (!out_.empty()) {
            if (tls_->write(out_) != Tls::Status::done) {
                close(Failure::other, "Send failure: " + tls_->error());
                return;
            }
            out_.clear();
        }
        // Tested even when out_ was empty: the TLS layer can have bytes of its own to send.
        if (tls_->output().empty()) return;
        // sending_ must not change until the write completes, while new output may gather
        // meanwhile. The swap gives the write its own buffer and leaves the empty one, with its
        // storage, to be filled next.
        std::swap(tls_->output(), sending_);
    } else {
        if (out_.empty()) return;
        std::swap(out_, sending_);
        out_.clear();
    }
    writing_ = true;
    auto sent = [this, self = shared_from_this()](const asio::error_code& ec, std::size_t) {
        writing_ = false;
        sending_.clear();
        if (closed_ || !pool_) return;
        if (ec) {
            close(Failure::other, "Send failure: " + ec.message());
            return;
        }
        // Sends what gathered during the write. If that starts another write, writing_ is true
        // again and written() waits for that one.
        flush();
        // Nothing more to write: the request is all out.
        if (!writing_ && !h2_) h1_.written();
    };
    auto done = asio::bind_allocator(rt::HandlerAllocator<void>(write_memory_), std::move(sent));
    asio::async_write(socket_, asio::buffer(sending_), std::move(done));
}

void Connection::close(Failure failure, const std::string& why) {
    end(failure, why);
    report();
}

// The first reason wins; later calls return at once. Closing the socket makes the pending read and
// write complete, and their handlers stop on closed_. Outcomes only gather in ended_ here, so the
// caller must see that report() follows.
void Connection::end(Failure failure, const std::string& why, h1::Close how) {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    setup_timer_.cancel();
    socket_.close(ignored);
    if (!pool_) return;
    finished_.clear();
    if (h2_)
        h2_->fail_all(why, finished_);
    else
        h1_.closed(how, why, finished_);
    take_finished(failure);
}

// Calls the pool when there are outcomes, or once for the close itself: with ended_ empty, the
// first call after closing gets through and the second returns.
void Connection::report() {
    if (!pool_ || (ended_.empty() && (!closed_ || reported_closed_))) return;
    reported_closed_ = closed_;
    // Moved out first because the pool may call take() from inside ended(), which can add to
    // ended_ while this batch is being read.
    auto ended = std::move(ended_);
    ended_.clear();
    pool_->ended(*this, ended);
    // Keep the vector's storage for the next read.
    if (ended_.empty()) {
        ended.clear();
        ended_ = std::move(ended);
    }
}

// For a pool that is going away: no outcomes are gathered or reported. Handlers still pending may
// keep this object alive longer than the pool, and find pool_ null and closed_ set.
void Connection::detach() {
    pool_ = nullptr;
    closed_ = true;
    if (tls_) SSL_set_app_data(tls_->native_handle(), nullptr);  // the origin goes with the pool
    asio::error_code ignored;
    setup_timer_.cancel();
    resolver_.cancel();
    dialer_.cancel();
    socket_.close(ignored);
}

}  // namespace quorvel::http
