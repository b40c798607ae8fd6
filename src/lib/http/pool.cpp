#include "lib/http/pool.hpp"

#include "lib/http/gzip.hpp"
#include "lib/http/response_rules.hpp"
#include "lib/http/tls.hpp"
#include "lib/text/ascii.hpp"

#include <asio/post.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

namespace quorvel::http {

namespace {

Response failed_with(Failure failure, std::string error) {
    Response r;
    r.failure = failure;
    r.error = std::move(error);
    return r;
}

// Connections of one origin being set up at once. A burst that finds no
// free connection opens them a few at a time: a server's accept queue can
// be short (a SYN beyond it is retried a second later, the connection then
// opens after the burst is over), and the first ones set up usually carry
// the burst before more would be ready.
constexpr std::size_t kMaxConnecting = 4;
// Streams the server turned away (GOAWAY, REFUSED_STREAM) are sent again
// this many times before the request fails.
constexpr int kMaxRefusals = 3;
// A server that refuses a stream while it keeps the connection is too busy
// now: the stream goes again after this pause, doubled each time and drawn
// up to half as long again at random (Go's HTTP/2 transport waits 1 s,
// 2 s, 4 s plus a tenth; our requests have 30 s in all and the server's
// trouble is usually a burst, so the pauses are shorter).
constexpr std::chrono::milliseconds kFirstPause{100};
// TLS sessions kept per origin: the two tickets a server commonly gives
// with each connection, and those of a second connection opened with it.
constexpr std::size_t kKeptSessions = 4;

std::string origin_key(const Url& url) { return url.scheme + "://" + url.host_port(); }

bool same_origin(const Url& a, const Url& b) { return a.port == b.port && a.host == b.host && a.scheme == b.scheme; }

// Credentials are for the origin they were given to (Go keeps them within
// the domain, curl within the host): a redirect to another origin goes
// without them, and they do not come back on a redirect back.
void drop_credentials(std::vector<std::string>& headers) {
    std::erase_if(headers, [](const std::string& h) {
        const auto name = text::trim(std::string_view(h).substr(0, h.find(':')));
        return text::iequals(name, "authorization") || text::iequals(name, "cookie") ||
               text::iequals(name, "proxy-authorization");
    });
}

}  // namespace

Pool::Pool(asio::any_io_executor ex, Settings settings)
    : ex_(std::move(ex)),
      settings_(std::move(settings)),
      proxies_(ProxyRules::from_environment()),
      tls_(asio::ssl::context::tls_client),
      timer_(ex_),
      idle_limit_(settings_.max_idle_connections) {
    tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.set_verify_mode(asio::ssl::verify_peer);
    asio::error_code ec;
    if (settings_.ca_file.empty())
        trust_system_roots(tls_.native_handle());
    else
        tls_.load_verify_file(settings_.ca_file, ec);
    // A bundle that cannot be read leaves nothing trusted: every handshake
    // then fails with a certificate problem, which says what is wrong.
    SSL_CTX_set_session_cache_mode(tls_.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // Each session as the server gives it goes to the origin of the
    // connection it came on (the connection's SSL carries the origin).
    SSL_CTX_sess_set_new_cb(tls_.native_handle(), [](SSL* ssl, SSL_SESSION* session) {
        auto* origin = static_cast<Origin*>(SSL_get_app_data(ssl));
        if (origin == nullptr) return 0;
        auto& kept = origin->sessions;
        if (kept.size() == kKeptSessions) {
            SSL_SESSION_free(kept.front());
            kept.erase(kept.begin());
        }
        kept.push_back(session);
        return 1;  // the reference is the origin's now
    });
}

Pool::~Pool() {
    *alive_ = false;
    for (auto& [key, o] : origins_) {
        for (auto& c : o->connections) c->detach();
        for (SSL_SESSION* s : o->sessions) SSL_SESSION_free(s);
    }
    // Callers are promised exactly one completion, so whatever is left is
    // failed rather than dropped.
    for (Exchange* x = head_; x != nullptr; x = x->next) {
        if (x->abandoned || !x->done) continue;
        asio::post(ex_, [done = std::move(x->done)]() { done(failed_with(Failure::other, "client stopped")); });
    }
}

Exchange* Pool::make() {
    if (!free_.empty()) {
        Exchange* x = free_.back();
        free_.pop_back();
        return x;
    }
    owned_.push_back(std::make_unique<Exchange>());
    return owned_.back().get();
}

void Pool::recycle(Exchange& x) {
    x.request = Request{};
    x.done = nullptr;
    x.redirects = x.resends = x.refusals = 0;
    x.fresh_only = x.abandoned = x.on_reused = false;
    x.refused_by = nullptr;
    x.origin = nullptr;
    x.conn = nullptr;
    x.prev = x.next = nullptr;
    free_.push_back(&x);
}

void Pool::start(Request request, std::function<void(Response)> done) {
    Exchange& x = *make();
    x.request = std::move(request);
    x.done = std::move(done);
    // Into the list of unfinished exchanges, at the end.
    x.prev = tail_;
    x.next = nullptr;
    (tail_ ? tail_->next : head_) = &x;
    tail_ = &x;
    ++in_flight_;

    // Most requests go where the last one went: its URL is read once, and
    // copied into the exchange's strings, which keep their capacity.
    if (!last_url_ || x.request.url != last_url_text_) {
        ParsedUrl parsed = parse_url(x.request.url);
        if (!parsed.url) {
            // Never from within start(): the caller may not expect it. No
            // deadline: this is its only way out (but the client's end).
            x.deadline = Clock::time_point::max();
            asio::post(ex_, [this, alive = alive_, &x, error = std::move(parsed.error)]() mutable {
                if (*alive) fail(x, Failure::other, std::move(error));
            });
            return;
        }
        last_url_text_ = x.request.url;
        last_url_ = std::move(parsed.url);
    }
    x.deadline = Clock::now() + x.request.timeout;
    x.url = *last_url_;
    arm(x.deadline);
    enqueue(x, false);
}

Origin* Pool::origin_for(const Url& url, std::string& error) {
    if (last_origin_ != nullptr) {
        if (same_origin(last_origin_->route.origin, url)) return last_origin_;
    }
    auto key = origin_key(url);
    auto it = origins_.find(key);
    if (it == origins_.end()) {
        auto o = std::make_unique<Origin>();
        o->route.origin = url;
        o->route.origin.target = "/";
        o->route.origin.userinfo.clear();
        o->route.authority = url.authority();
        if (proxies_.any()) {
            auto choice = proxies_.choose(url);
            if (!choice.error.empty()) {
                error = std::move(choice.error);
                return nullptr;
            }
            if (choice.proxy) {
                o->route.proxy = std::move(choice.proxy);
                o->route.proxy_authorization = proxy_authorization(*o->route.proxy);
                o->route.tunnel = url.tls();
                o->route.absolute_form = !url.tls();
            }
        }
        if (!url.tls()) o->protocol = Origin::Protocol::http1;
        o->limit = std::max<std::size_t>(1, settings_.max_connections_per_origin);
        o->sessions.reserve(kKeptSessions);
        it = origins_.emplace(std::move(key), std::move(o)).first;
    }
    last_origin_ = it->second.get();
    return last_origin_;
}

void Pool::enqueue(Exchange& x, bool front) {
    std::string error;
    Origin* o = origin_for(x.url, error);
    if (o == nullptr) {
        fail(x, Failure::other, std::move(error));
        return;
    }
    x.origin = o;
    if (front)
        o->waiting.push_front(&x);
    else
        o->waiting.push_back(&x);
    pump(*o);
}

// Puts waiting exchanges on connections that can take them, opening
// connections where the origin allows more.
void Pool::pump(Origin& o) {
    while (!o.waiting.empty()) {
        Exchange& x = *o.waiting.front();
        const bool fresh = x.fresh_only && o.protocol == Origin::Protocol::http1;
        Connection* ready = nullptr;
        Connection* refusing = nullptr;
        // Most recently used first: the busiest connections stay warm and
        // the others age out. The one that refused the exchange only when
        // no other can take it.
        for (auto it = o.connections.rbegin(); it != o.connections.rend(); ++it) {
            Connection& c = **it;
            if (c.ready() && (!fresh || c.answered() == 0)) {
                if (&c == x.refused_by) {
                    refusing = &c;
                    continue;
                }
                ready = &c;
                break;
            }
        }
        if (ready == nullptr) ready = refusing;
        if (ready != nullptr) {
            o.waiting.pop_front();
            if (ready->counted_idle) {
                ready->counted_idle = false;
                --idle_;
            }
            ready->take(x);
            // Keep the order of use: the one just used goes last.
            auto it = std::find_if(o.connections.begin(), o.connections.end(),
                                   [&](const auto& p) { return p.get() == ready; });
            if (it + 1 != o.connections.end()) std::rotate(it, it + 1, o.connections.end());
            continue;
        }
        // Until the first connection says which protocol the server speaks,
        // one is enough: over HTTP/2 it carries everything.
        if (o.connecting > 0 && o.protocol != Origin::Protocol::http1) break;
        if (o.connecting >= o.waiting.size() || o.connecting >= kMaxConnecting) break;
        if (o.connections.size() >= o.limit) {
            // An exchange that must go on a fresh connection makes room by
            // closing an idle one; otherwise everything waits for a free
            // connection.
            if (!fresh) break;
            Connection* spare = nullptr;
            for (auto& c : o.connections)
                if (c->established() && c->idle()) spare = c.get();
            if (spare == nullptr) break;
            spare->close(Failure::other, "making room");
            continue;
        }
        open(o, x.request.connect_timeout);
    }
}

void Pool::open(Origin& o, std::chrono::milliseconds connect_timeout) {
    auto c = std::make_shared<Connection>(*this, o, ex_, tls_);
    o.connections.push_back(c);
    ++o.connecting;
    c->open(connect_timeout, settings_.tls_handshake_timeout, settings_.tcp_keepalive);
}

void Pool::connected(Connection& c) {
    Origin& o = c.origin();
    --o.connecting;
    if (o.protocol == Origin::Protocol::unknown)
        o.protocol = c.http2() ? Origin::Protocol::http2 : Origin::Protocol::http1;
    pump(o);
    note_idle(c);
}

void Pool::setup_failed(Connection& c, Failure failure, std::string why, bool out_of_descriptors) {
    Origin& o = c.origin();
    --o.connecting;
    auto self = c.shared_from_this();  // until this returns
    remove(c);
    const std::size_t others = o.connections.size();
    if (out_of_descriptors && others > 0) {
        // No descriptor for a connection while others of the origin hold
        // theirs: the exchanges wait for one of them instead of failing (the
        // peer is not at fault), and the origin keeps to what holds. Idle
        // connections would hoard descriptors the rest of the process
        // needs: from now on keep half of what holds at most.
        o.limit = others;
        idle_limit_ = std::min(idle_limit_, std::max<std::size_t>(1, others / 2));
        while (idle_ > idle_limit_) close_oldest_idle();
        pump(o);
        return;
    }
    // With other connections up, this attempt stood for one exchange; with
    // none, the origin cannot be reached now and every waiting exchange
    // would meet the same fate.
    std::deque<Exchange*> failing;
    if (others > 0) {
        if (!o.waiting.empty()) {
            failing.push_back(o.waiting.front());
            o.waiting.pop_front();
        }
    } else {
        failing.swap(o.waiting);
    }
    for (Exchange* x : failing) fail(*x, failure, why);
    pump(o);
}

void Pool::ended(Connection& c, std::vector<std::pair<Exchange*, Outcome>>& ended) {
    Origin& o = c.origin();
    auto self = c.shared_from_this();
    const bool closed = c.closed();
    if (closed) remove(c);
    for (auto& [x, outcome] : ended) {
        x->conn = nullptr;
        if (outcome.how == Ending::refused) x->refused_by = c.going_away() ? nullptr : &c;
        finish(*x, std::move(outcome));
    }
    pump(o);
    if (!closed) note_idle(c);
}

void Pool::note_idle(Connection& c) {
    if (c.closed() || !c.established() || !c.idle() || c.counted_idle) return;
    c.counted_idle = true;
    c.idle_since = Clock::now();
    ++idle_;
    arm(c.idle_since + settings_.max_idle_age);
    while (idle_ > idle_limit_) close_oldest_idle();
}

void Pool::close_oldest_idle() {
    Connection* oldest = nullptr;
    for (auto& [key, o] : origins_)
        for (auto& c : o->connections)
            if (c->counted_idle && (oldest == nullptr || c->idle_since < oldest->idle_since)) oldest = c.get();
    if (oldest == nullptr) {
        idle_ = 0;
        return;
    }
    oldest->close(Failure::other, "idle connection closed");
}

void Pool::remove(Connection& c) {
    if (c.counted_idle) {
        c.counted_idle = false;
        --idle_;
    }
    auto& list = c.origin().connections;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == &c; });
    if (it != list.end()) list.erase(it);
}

void Pool::finish(Exchange& x, Outcome&& outcome) {
    if (x.abandoned) {
        recycle(x);
        return;
    }
    Origin& o = *x.origin;
    switch (outcome.how) {
        case Ending::response:
            break;
        case Ending::unanswered:
            // The server may have closed the reused connection just as the
            // request went out: it never saw it, so it goes once more, on a
            // connection of its own.
            if (outcome.reused && x.resends < 1) {
                ++x.resends;
                x.fresh_only = true;
                o.waiting.push_front(&x);
                return;
            }
            return fail(x, outcome.failure, std::move(outcome.error));
        case Ending::refused:
            if (x.refusals < kMaxRefusals) {
                ++x.refusals;
                // A connection going away refused only what came after its
                // end: the exchange goes on another one at once.
                if (x.refused_by == nullptr)
                    o.waiting.push_front(&x);
                else
                    pause(x);
                return;
            }
            return fail(x, Failure::other,
                        "The server refused the stream " + std::to_string(kMaxRefusals + 1) + " times");
        case Ending::failed:
            return fail(x, outcome.failure, std::move(outcome.error));
    }

    if (o.limit < settings_.max_connections_per_origin) ++o.limit;
    if (is_redirect(outcome.status) && !outcome.location.empty()) {
        if (x.redirects >= settings_.max_redirects)
            return fail(x, Failure::other,
                        "Maximum (" + std::to_string(settings_.max_redirects) + ") redirects followed");
        ParsedUrl next = resolve(x.url, outcome.location);
        if (!next.url) return fail(x, Failure::other, "Bad redirect: " + next.error);
        ++x.redirects;
        if (!same_origin(x.url, *next.url)) drop_credentials(x.request.headers);
        x.url = std::move(*next.url);
        x.fresh_only = false;
        x.resends = 0;
        // 307 and 308 repeat the request as it was; the others ask for the
        // new place with a GET.
        const bool to_get = (outcome.status == 303 && x.request.method != "HEAD") ||
                            ((outcome.status == 301 || outcome.status == 302) && x.request.method == "POST");
        if (to_get) {
            x.request.method = "GET";
            x.request.body.clear();
        }
        enqueue(x, false);
        return;
    }

    Response r;
    r.status = outcome.status;
    if (!outcome.retry_after.empty())
        r.retry_after = retry_after(outcome.retry_after, std::chrono::system_clock::now());
    if (x.request.keep_body) {
        if (outcome.gzip) {
            std::string error;
            if (!gunzip(outcome.body, r.body, kMaxBody, error))
                return fail(x, Failure::other, "Error while processing content unencoding: " + error);
        } else {
            r.body = std::move(outcome.body);
        }
    }
    complete(x, std::move(r));
}

void Pool::pause(Exchange& x) {
    const auto pause = kFirstPause * (1 << (x.refusals - 1));
    std::uniform_int_distribution<long> extra(0, pause.count() / 2);
    x.resend_at = Clock::now() + pause + std::chrono::milliseconds(extra(random_));
    pausing_.push_back(&x);
    arm(x.resend_at);
}

void Pool::fail(Exchange& x, Failure failure, std::string error) {
    complete(x, failed_with(failure, std::move(error)));
}

void Pool::complete(Exchange& x, Response r) {
    (x.prev ? x.prev->next : head_) = x.next;
    (x.next ? x.next->prev : tail_) = x.prev;
    x.prev = x.next = nullptr;
    --in_flight_;
    auto done = std::move(x.done);
    x.done = nullptr;
    if (x.conn != nullptr)
        x.abandoned = true;  // the connection lets go of it later
    else
        recycle(x);
    if (done) done(std::move(r));
}

void Pool::arm(Clock::time_point when) {
    if (when >= armed_) return;
    armed_ = when;
    timer_.expires_at(when);
    timer_.async_wait([this, alive = alive_](const asio::error_code& ec) {
        // Re-armed earlier, or the pool is gone (a wait that had already
        // expired still completes without an error then).
        if (ec || !*alive) return;
        armed_ = Clock::time_point::max();
        on_timer();
    });
}

void Pool::on_timer() {
    const auto now = Clock::now();
    // Collected first: failing one runs its caller's code, which may start
    // other exchanges.
    expired_.clear();
    for (Exchange* x = head_; x != nullptr; x = x->next)
        if (x->deadline <= now) expired_.push_back(x);
    for (Exchange* x : expired_) {
        Connection* c = x->conn;
        if (c == nullptr && x->origin != nullptr) {
            auto& waiting = x->origin->waiting;
            waiting.erase(std::remove(waiting.begin(), waiting.end(), x), waiting.end());
            std::erase(pausing_, x);
        }
        fail(*x, Failure::timeout,
             "Timeout was reached: Operation timed out after " + std::to_string(x->request.timeout.count()) +
                 " milliseconds");
        if (c != nullptr) c->abandon(*x);
    }
    auto next = Clock::time_point::max();
    for (std::size_t i = 0; i < pausing_.size();) {
        Exchange* x = pausing_[i];
        if (x->resend_at > now) {
            next = std::min(next, x->resend_at);
            ++i;
            continue;
        }
        pausing_.erase(pausing_.begin() + static_cast<std::ptrdiff_t>(i));
        x->origin->waiting.push_front(x);
        pump(*x->origin);
    }
    for (Exchange* x = head_; x != nullptr; x = x->next) next = std::min(next, x->deadline);
    for (auto& [key, o] : origins_) {
        for (std::size_t i = 0; i < o->connections.size();) {
            Connection& c = *o->connections[i];
            if (c.counted_idle && c.idle_since + settings_.max_idle_age <= now) {
                c.close(Failure::other, "idle too long");  // removes it from the list
                continue;
            }
            if (c.counted_idle) next = std::min(next, c.idle_since + settings_.max_idle_age);
            ++i;
        }
    }
    if (next != Clock::time_point::max()) arm(next);
}

}  // namespace quorvel::http
