#include "lib/ami/client.hpp"

#include "lib/ami/uuid.hpp"
#include "lib/http/tls.hpp"
#include "lib/text/ascii.hpp"

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <array>
#include <deque>
#include <map>

namespace quorvel::ami {

namespace {

using asio::ip::tcp;
using rt::Task;

auto with(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string error_text(const asio::error_code& ec) { return ec == asio::error::eof ? "EOF" : ec.message(); }

// A dead peer (a PBX host that vanished without closing) is noticed after
// about a minute instead of never: AMI itself has no keep-alive here. The
// first probe goes after 30 s of silence, then one every 10 s; the third
// unanswered one ends the connection (30 + 3 x 10 = 60 s).
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;

void enable_keepalive(tcp::socket& s) {
    asio::error_code ec;
    s.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = s.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

// A timer that never expires by itself: cancel() is the signal.
void arm(asio::steady_timer& t) { t.expires_at(asio::steady_timer::time_point::max()); }

constexpr std::uint64_t kDropReport = std::uint64_t{64} << 20;

// One TCP connection with its reader's parser and its writer's queue, and
// its TLS when the settings ask for it.
struct Connection {
    Connection(const asio::any_io_executor& ex, std::size_t max_message_bytes)
        : socket(ex), parser(max_message_bytes), write_signal(ex), closed_signal(ex), deadline(ex) {
        arm(write_signal);
        arm(closed_signal);
    }

    void write(std::string bytes) {
        writes.push_back(std::move(bytes));
        write_signal.cancel();
    }

    // The bytes to send next, in `out`: the first action queued, or over
    // TLS every action queued and the records TLS has to send of its own,
    // encrypted into one piece. False, with `error`, when TLS failed.
    bool take_writes(std::string& out, std::string& error) {
        out.clear();
        if (!tls) {
            if (!writes.empty()) {
                out = std::move(writes.front());
                writes.pop_front();
            }
            return true;
        }
        for (; !writes.empty(); writes.pop_front()) {
            if (tls->write(writes.front()) != http::Tls::Status::done) {
                error = tls->error();
                return false;
            }
        }
        std::swap(out, tls->output());
        return true;
    }

    // Idempotent; wakes the writer and whoever waits for the end.
    void close() {
        closed = true;
        asio::error_code ignored;
        socket.close(ignored);
        write_signal.cancel();
        closed_signal.cancel();
        deadline.cancel();
    }

    Task<void> wait_closed() {
        asio::error_code ec;
        if (!closed) co_await closed_signal.async_wait(with(ec));
    }

    tcp::socket socket;
    std::unique_ptr<http::Tls> tls;
    Parser parser;
    // Bytes of messages past the parser's bounds not yet reported: a
    // message is reported whole once its end is read, an endless one every
    // kDropReport.
    std::uint64_t dropped_unreported = 0;
    std::deque<std::string> writes;
    asio::steady_timer write_signal;   // cancelled when writes were queued
    asio::steady_timer closed_signal;  // cancelled on close
    asio::steady_timer deadline;       // bounds the connect, then the greeting
    bool closed = false;
    // The greeting did not end within the first read: the rest of its line
    // is not part of any message.
    bool skip_line = false;
};

// Releases the mutex however the task leaves the scope.
struct Unlock {
    rt::Mutex& m;
    ~Unlock() { m.unlock(); }
};

// The one action under way, waiting for its reply.
struct Pending {
    Pending(const asio::any_io_executor& ex, std::string id) : action_id(std::move(id)), timer(ex) {}
    std::string action_id;
    asio::steady_timer timer;  // the time-out; cancelled when settled early
    std::optional<Message> reply;
    std::string error;
};

Task<void> run_notice(std::vector<Client::NoticeHandler> handlers, std::string text) {
    for (auto& h : handlers) h(text);
    co_return;
}

ActionResult failure(std::string_view text) { return {std::nullopt, std::string(text)}; }

// "3 s", "1.5 s".
std::string seconds(std::chrono::milliseconds d) {
    std::string text = std::to_string(d.count() / 1000);
    if (const auto ms = d.count() % 1000; ms != 0) {
        std::string frac = std::to_string(1000 + ms).substr(1);
        while (frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    return text + " s";
}

// An action's bytes ("Name: value" lines ended by LF, then an empty line)
// and its ActionID; or why it cannot be sent.
struct Framed {
    std::string bytes;
    std::string id;
    std::string error;
};

// An MD5 login's reply without a challenge to answer: a login refused.
ActionResult no_challenge() {
    return {Message::from_fields({{"Response", "Error"}, {"Message", "no MD5 challenge in the reply"}}), {}};
}

Framed frame(const Fields& fields) {
    Framed f;
    for (const auto& [name, value] : fields) {
        if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            f.error = "line break in action field " + name;
            return f;
        }
        if (name == "ActionID" && !value.empty()) f.id = value;
    }
    const bool given = !f.id.empty();
    if (!given) {
        auto uuid = random_uuid();
        if (!uuid) {
            f.error = "no ActionID: the random source failed";
            return f;
        }
        f.id = std::move(*uuid);
    }
    for (const auto& [name, value] : fields) {
        if (name == "ActionID" && !given) continue;  // an empty one, replaced below
        f.bytes.append(name).append(": ").append(value).append("\n");
    }
    if (!given) f.bytes.append("ActionID: ").append(f.id).append("\n");
    f.bytes.append("\n");
    return f;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (text::iequals(host, "localhost")) return true;
    asio::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

std::string md5_key(std::string_view challenge, std::string_view secret) {
    const std::string input = std::string(challenge).append(secret);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned i = 0; i < len; ++i) key.append({kHex[digest[i] >> 4], kHex[digest[i] & 0xF]});
    return key;
}

struct Client::State {
    State(asio::any_io_executor e, Settings s)
        : ex(std::move(e)), settings(std::move(s)), wait_timer(ex), resolver(ex) {
        if (settings.username.empty()) settings.username = kDefaultUsername;
        if (settings.host.empty()) settings.host = kDefaultHost;
        if (settings.port.empty()) settings.port = kDefaultPort;
        if (settings.tls) tls_context = http::verifying_client_context(settings.ca_file, tls_context_error);
    }

    asio::any_io_executor ex;
    Settings settings;
    bool started = false;
    bool stopped = false;
    bool logged_in = false;
    std::map<std::string, std::vector<NoticeHandler>, std::less<>> notice_handlers;
    std::shared_ptr<const EventHandler> event_handler;
    std::shared_ptr<const ProgressHandler> progress_handler;
    rt::Mutex action_mutex;
    std::shared_ptr<Pending> pending;
    std::shared_ptr<Connection> conn;
    asio::steady_timer wait_timer;
    tcp::resolver resolver;
    http::Context tls_context;      // with settings.tls
    std::string tls_context_error;  // why there is no context

    void notify(std::string_view name, std::string text) {
        auto it = notice_handlers.find(name);
        if (it == notice_handlers.end()) return;
        rt::spawn(ex, run_notice(it->second, std::move(text)));
    }

    // Posted, so that it follows the notice of the same step, which runs on
    // a task of its own.
    void tell(Progress::Step step, std::string detail = {}, std::uint64_t bytes = 0) {
        if (!progress_handler) return;
        asio::post(ex, [handler = progress_handler, p = Progress{step, std::move(detail), bytes}] { (*handler)(p); });
    }

    void settle_pending(std::string_view error) {
        if (!pending) return;
        pending->error = error;
        pending->timer.cancel();
    }

    // The first read or write error on a connection: later ones, and those
    // caused by our own close, are not reported.
    void fail(Connection& c, const std::string& why) {
        if (c.closed) return;
        c.close();
        logged_in = false;
        const std::string text = "AMI TCP ERROR: " + why;
        settle_pending(text);
        notify("error", text);
    }
    void fail(Connection& c, const asio::error_code& ec) { fail(c, error_text(ec)); }

    void dispatch(Message&& m) {
        if (auto type = m.get("Event")) {
            if (type->empty() || !event_handler) return;
            // Held here: the handler may stop the client, which drops it.
            const auto handler = event_handler;
            (*handler)(m);
            return;
        }
        if (!pending || pending->reply || !pending->error.empty()) return;
        if (m.get("ActionID") != pending->action_id) return;
        pending->reply = std::move(m);
        pending->timer.cancel();
    }

    void consume(Connection& c, std::string_view data, std::vector<Message>& batch) {
        if (c.skip_line) {
            auto lf = data.find('\n');
            if (lf == std::string_view::npos) return;
            c.skip_line = false;
            data.remove_prefix(lf + 1);
        }
        const std::uint64_t dropped = c.parser.dropped_bytes();
        c.parser.feed(data, batch);
        c.dropped_unreported += c.parser.dropped_bytes() - dropped;
        if (c.dropped_unreported > 0 && (!c.parser.discarding() || c.dropped_unreported >= kDropReport)) {
            tell(Progress::Step::dropped, {}, c.dropped_unreported);
            c.dropped_unreported = 0;
        }
        for (auto& m : batch) dispatch(std::move(m));
        batch.clear();
    }

    // Writes one action and waits for its reply, after the action before it
    // has ended. `c` is the connection to use, or null for the logged-in one.
    static Task<ActionResult> exchange(std::shared_ptr<State> s, std::shared_ptr<Connection> c, Fields fields) {
        co_await s->action_mutex.lock();
        Unlock unlock{s->action_mutex};
        if (!c) {
            // The connection may have broken while this call waited its turn.
            if (!s->logged_in) co_return failure(s->stopped ? stopped_error : not_connected_error);
            c = s->conn;
        }
        if (c->closed) co_return failure(not_connected_error);
        Framed f = frame(fields);
        if (!f.error.empty()) co_return failure(f.error);

        auto p = std::make_shared<Pending>(s->ex, std::move(f.id));
        s->pending = p;
        c->write(std::move(f.bytes));
        p->timer.expires_after(s->settings.action_timeout);
        asio::error_code ec;
        co_await p->timer.async_wait(with(ec));
        if (s->pending == p) s->pending.reset();
        if (p->reply) co_return ActionResult{std::move(p->reply), {}};
        if (!p->error.empty()) co_return failure(p->error);
        co_return ActionResult{Message::from_fields({{"Error", "Timeout"}}), {}};
    }

    static Task<ActionResult> send_action(std::shared_ptr<State> s, Fields fields) {
        // Refused at once, rather than queued behind a login under way.
        if (!s->logged_in) co_return failure(not_connected_error);
        co_return co_await exchange(s, nullptr, std::move(fields));
    }

    // Reads what has come; nothing once the connection is closed or broke
    // (the break reported). The caller keeps `c` alive.
    Task<std::optional<std::size_t>> read_some(Connection& c, asio::mutable_buffer into) {
        if (c.tls) co_return co_await read_tls(c, into);
        asio::error_code ec;
        const std::size_t n = co_await c.socket.async_read_some(into, with(ec));
        // Bytes a read took off the socket before a close of our own (a stop
        // in the same turn of the loop) are handed on, not lost; the next
        // read ends the loop.
        if (c.closed) co_return !ec && n > 0 ? std::optional<std::size_t>(n) : std::nullopt;
        if (ec) {
            fail(c, ec);
            co_return std::nullopt;
        }
        co_return n;
    }

    // read_some over TLS: what the records received so far hold, else what
    // the next read from the socket brings. The PBX's end of the stream,
    // close_notify or a bare close, is EOF alike.
    Task<std::optional<std::size_t>> read_tls(Connection& c, asio::mutable_buffer into) {
        http::Tls& t = *c.tls;
        for (;;) {
            http::Tls::Status status;
            const std::size_t n = t.read(static_cast<char*>(into.data()), into.size(), status);
            // Records of its own to answer (a key update, an alert) go with
            // the next write.
            if (!t.output().empty()) c.write_signal.cancel();
            if (n > 0) co_return n;
            if (c.closed) co_return std::nullopt;
            if (status != http::Tls::Status::want_read) {
                if (status == http::Tls::Status::closed)
                    fail(c, asio::error::eof);
                else
                    fail(c, t.error());
                co_return std::nullopt;
            }
            const auto space = t.input_space();
            asio::error_code ec;
            const std::size_t got =
                co_await c.socket.async_read_some(asio::buffer(space.data(), space.size()), with(ec));
            // Records a read took off the socket before a close of our own
            // are still read, as over plain TCP.
            if (!ec) t.received(got);
            if (c.closed && !t.has_input()) co_return std::nullopt;
            if (ec && !c.closed) {
                fail(c, ec);
                co_return std::nullopt;
            }
        }
    }

    static Task<void> read_loop(std::shared_ptr<State> s, std::shared_ptr<Connection> c, std::string first) {
        std::vector<Message> batch;
        s->consume(*c, first, batch);
        std::vector<char> buf(64 * 1024);
        while (auto n = co_await s->read_some(*c, asio::buffer(buf)))
            s->consume(*c, std::string_view(buf.data(), *n), batch);
    }

    static Task<void> write_loop(std::shared_ptr<State> s, std::shared_ptr<Connection> c) {
        std::string bytes, error;
        while (!c->closed) {
            asio::error_code ec;
            if (!c->take_writes(bytes, error)) {
                s->fail(*c, error);
                co_return;
            }
            if (bytes.empty()) {
                co_await c->write_signal.async_wait(with(ec));
                continue;
            }
            co_await asio::async_write(c->socket, asio::buffer(bytes), with(ec));
            if (ec) {
                s->fail(*c, ec);
                co_return;
            }
        }
    }

    // Closes `c` once `limit` has passed, unless c->deadline is cancelled
    // first: the connect or read under way then ends. A greeting that did
    // not come is reported like a read error; a connect that did not end
    // counts as a failed one, which its caller reports.
    static void arm_deadline(const std::shared_ptr<State>& s, const std::shared_ptr<Connection>& c,
                             std::chrono::milliseconds limit, bool greeting) {
        c->deadline.expires_after(limit);
        c->deadline.async_wait(
            [ws = std::weak_ptr<State>(s), wc = std::weak_ptr<Connection>(c), greeting](const asio::error_code& ec) {
                auto s = ws.lock();
                auto c = wc.lock();
                if (ec || !s || !c || c->closed) return;
                if (greeting)
                    s->fail(*c, asio::error::timed_out);
                else
                    c->close();
            });
    }

    // Resolves and connects; the error when that failed or took too long
    // (asio::error::operation_aborted once the client stopped).
    static Task<asio::error_code> open(std::shared_ptr<State> s, std::shared_ptr<Connection> c) {
        asio::error_code ec;
        auto endpoints = co_await s->resolver.async_resolve(s->settings.host, s->settings.port, with(ec));
        if (s->stopped) co_return asio::error::operation_aborted;
        if (ec) co_return ec;
        arm_deadline(s, c, s->settings.connect_timeout, false);
        co_await asio::async_connect(c->socket, endpoints, with(ec));
        c->deadline.cancel();
        if (s->stopped) co_return asio::error::operation_aborted;
        // The deadline closed the socket under the connect.
        if (c->closed) co_return asio::error::timed_out;
        if (ec) co_return ec;
        enable_keepalive(c->socket);
        co_return asio::error_code{};
    }

    // The TLS handshake on the connection just opened, within
    // connect_timeout: empty when it is done, else why not ("TLS
    // handshake: ..."; anything once the client stopped).
    static Task<std::string> shake_hands(std::shared_ptr<State> s, std::shared_ptr<Connection> c) {
        if (!s->tls_context) co_return "TLS handshake: " + s->tls_context_error;
        c->tls = std::make_unique<http::Tls>(s->tls_context.get());
        http::Tls& t = *c->tls;
        if (!t.expect_peer(s->settings.host)) co_return "TLS handshake: " + t.error();
        arm_deadline(s, c, s->settings.connect_timeout, false);
        std::string why;
        while (why.empty()) {
            const http::Tls::Status status = t.handshake();
            asio::error_code ec;
            if (!t.output().empty()) {
                const std::string out = std::exchange(t.output(), {});
                co_await asio::async_write(c->socket, asio::buffer(out), with(ec));
            }
            if (c->closed) {
                why = "no answer within " + seconds(s->settings.connect_timeout);
            } else if (status == http::Tls::Status::done) {
                break;
            } else if (status == http::Tls::Status::closed) {
                why = "the PBX ended the stream";
            } else if (status == http::Tls::Status::failed) {
                why = http::handshake_failure(t.native_handle(), t.error());
            } else if (ec) {
                why = error_text(ec);
            } else {
                const auto space = t.input_space();
                const std::size_t n =
                    co_await c->socket.async_read_some(asio::buffer(space.data(), space.size()), with(ec));
                if (c->closed)
                    why = "no answer within " + seconds(s->settings.connect_timeout);
                else if (ec)
                    why = ec == asio::error::eof ? "the PBX closed the connection" : ec.message();
                else
                    t.received(n);
            }
        }
        c->deadline.cancel();
        co_return why.empty() ? why : "TLS handshake: " + why;
    }

    // The login, in one action or, with MD5, a challenge and its answer.
    static Task<ActionResult> log_in(std::shared_ptr<State> s, std::shared_ptr<Connection> c) {
        const Settings& set = s->settings;
        // Built apart: g++ 12 fails on a braced list inside co_await.
        if (set.auth == Auth::plain) {
            Fields fields{{"Action", "Login"}, {"Username", set.username}, {"Secret", set.secret}};
            co_return co_await exchange(s, c, std::move(fields));
        }
        Fields ask{{"Action", "Challenge"}, {"AuthType", "MD5"}};
        ActionResult challenge = co_await exchange(s, c, std::move(ask));
        if (!challenge.reply || challenge.reply->get("Response") != "Success") co_return challenge;
        const auto text = challenge.reply->get("Challenge");
        if (!text || text->empty()) co_return no_challenge();
        Fields fields{
            {"Action", "Login"}, {"AuthType", "MD5"}, {"Username", set.username}, {"Key", md5_key(*text, set.secret)}};
        co_return co_await exchange(s, c, std::move(fields));
    }

    // One connection from greeting to close.
    static Task<void> session(std::shared_ptr<State> s, std::shared_ptr<Connection> c) {
        std::array<char, 100> first;
        arm_deadline(s, c, s->settings.greeting_timeout, true);
        const auto n = co_await s->read_some(*c, asio::buffer(first));
        c->deadline.cancel();
        if (!n) co_return;
        std::string_view data(first.data(), *n), greeting = data, rest;
        if (auto lf = data.find('\n'); lf != std::string_view::npos) {
            greeting = data.substr(0, lf);
            rest = data.substr(lf + 1);
        } else {
            c->skip_line = true;
        }
        if (!greeting.empty() && greeting.back() == '\r') greeting.remove_suffix(1);
        s->notify("connect", "Connected to " + std::string(greeting) + " " + s->settings.host + ":" + s->settings.port);
        s->tell(Progress::Step::greeted, std::string(greeting));

        rt::spawn(s->ex, read_loop(s, c, std::string(rest)));
        rt::spawn(s->ex, write_loop(s, c));

        const ActionResult login = co_await log_in(s, c);
        if (c->closed) co_return;  // reported by fail(), or stopped
        if (login.reply && login.reply->get("Response") == "Success") {
            s->logged_in = true;
            s->tell(Progress::Step::logged_in);
            co_await c->wait_closed();
            co_return;
        }
        if (!login.reply) {
            s->notify("error", "Asterisk login error: " + login.error);
            s->tell(Progress::Step::login_failed, login.error);
        } else {
            std::string message(login.reply->get("Message").value_or(""));
            s->notify("error", "Asterisk login error: Login failed: " + message);
            if (message.empty() && login.reply->get("Error") == "Timeout")
                message = "no answer within " + seconds(s->settings.action_timeout);
            s->tell(Progress::Step::login_failed, std::move(message));
        }
        c->close();
    }

    static Task<void> keep_connected(std::shared_ptr<State> s) {
        while (!s->stopped) {
            asio::error_code ec;
            s->wait_timer.expires_after(s->settings.reconnect_wait);
            co_await s->wait_timer.async_wait(with(ec));
            if (s->stopped) break;
            auto c = std::make_shared<Connection>(s->ex, s->settings.max_message_bytes);
            s->conn = c;
            std::string failed;
            if (const asio::error_code ec = co_await open(s, c))
                failed = ec.message();
            else if (s->settings.tls)
                failed = co_await shake_hands(s, c);
            if (!failed.empty() || s->stopped) {
                c->close();
                if (s->stopped) continue;
                s->notify("error", "AMI Reconnect failed");
                s->tell(Progress::Step::connect_failed, std::move(failed));
                continue;
            }
            s->tell(Progress::Step::connected);
            co_await session(s, c);
        }
        s->conn.reset();
    }
};

Client::Client(asio::any_io_executor executor, Settings settings)
    : state_(std::make_shared<State>(std::move(executor), std::move(settings))) {}

std::shared_ptr<Client> Client::create(asio::any_io_executor executor, Settings settings) {
    return std::make_shared<Client>(std::move(executor), std::move(settings));
}

Client::~Client() = default;

void Client::start() {
    if (state_->started || state_->stopped) return;
    state_->started = true;
    rt::spawn(state_->ex, State::keep_connected(state_));
}

void Client::stop() {
    auto& s = *state_;
    s.stopped = true;
    s.logged_in = false;
    s.notice_handlers.clear();
    s.progress_handler.reset();
    // The event handler stays for the events already read: those of the
    // read being handed on, and of a read the close overtook.
    s.wait_timer.cancel();
    s.resolver.cancel();
    if (s.conn) s.conn->close();
    s.settle_pending(stopped_error);
}

void Client::on_notice(std::string name, NoticeHandler handler) {
    if (state_->stopped) return;
    state_->notice_handlers[std::move(name)].push_back(std::move(handler));
}

void Client::on_progress(ProgressHandler handler) {
    if (state_->stopped) return;
    state_->progress_handler = std::make_shared<const ProgressHandler>(std::move(handler));
}

void Client::on_event(EventHandler handler) {
    if (state_->stopped) return;
    state_->event_handler = std::make_shared<const EventHandler>(std::move(handler));
}

rt::Task<ActionResult> Client::send_action(Fields fields) { return State::send_action(state_, std::move(fields)); }

bool Client::logged_in() const { return state_->logged_in; }

const Settings& Client::settings() const { return state_->settings; }

}  // namespace quorvel::ami
