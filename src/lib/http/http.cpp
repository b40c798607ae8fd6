#include "lib/http/http.hpp"

#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace quorvel::http {

namespace {

// A hostile or broken server must not be able to exhaust memory with one answer.
constexpr std::size_t kMaxBody = 16u << 20;
// Easy handles kept for reuse; beyond this a finished handle is freed.
constexpr std::size_t kMaxFreeHandles = 32;
// The worker wakes at least this often even when curl asks for nothing.
constexpr int kMaxPollMs = 60'000;
// Transfers to one origin (scheme, host and port) in flight at once; later
// ones wait in order on the worker. Over HTTP/1.1 each holds a connection,
// and more connections than the cache keeps would close one per finished
// transfer (and pay a TLS handshake for the next); over HTTP/2 they share
// one connection, and curl looks at every stream of a connection each time
// its socket is ready, so more streams cost more per response. 32 keeps a
// loopback collector busy. Waiting here rather than in the caller lets a
// finished transfer start the next in the same turn of the worker, however
// long the caller's thread takes to run completions.
constexpr std::size_t kMaxPerOrigin = 32;

struct Transfer;

// The transfers of one origin: how many are in curl, and those waiting.
struct Origin {
    std::size_t active = 0;
    // Transfers allowed in flight at once: lowered to what holds when the
    // process runs out of descriptors, raised again by one per success.
    std::size_t limit = 0;
    std::deque<std::unique_ptr<Transfer>> waiting;
};

std::once_flag g_curl_init;

struct Transfer {
    Request request;
    std::function<void(Response)> done;
    // Keeps the caller's io_context running while the transfer is in flight,
    // the way asio's own pending operations do.
    asio::any_io_executor work;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Origin* origin = nullptr;
    Response response;
    bool too_large = false;
    // socket() failed for want of a descriptor (EMFILE or ENFILE).
    bool out_of_descriptors = false;
    char errbuf[CURL_ERROR_SIZE] = {};
};

// Opens the transfer's sockets for curl: close-on-exec, so that no child
// (the statistics one-liners) inherits a connection; and noting when the
// process has no descriptor left, which curl reports only as a failed
// connection.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) static_cast<Transfer*>(user)->out_of_descriptors = true;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    if (!t->request.keep_body) return len;
    if (t->response.body.size() + len > kMaxBody) {
        t->too_large = true;
        return 0;  // anything short of len aborts the transfer
    }
    t->response.body.append(data, len);
    return len;
}

Failure classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return Failure::unreachable;
        default:
            return Failure::other;
    }
}

// "scheme://host:port" of a URL: everything before the path.
std::string_view origin_of(std::string_view url) {
    const auto scheme = url.find("://");
    const auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
    return url.substr(0, url.find_first_of("/?#", start));
}

// Whether the environment names a proxy for curl to use. curl looks the
// variables up for every transfer; when none is set, saying so once spares
// that work on every delivery. (The environment does not change under us.)
bool proxy_in_environment() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

std::string describe(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    std::string extra = detail;
    while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.pop_back();
    if (!extra.empty()) text += ": " + extra;
    return text;
}

}  // namespace

struct Client::Impl {
    Impl(asio::any_io_executor executor, Settings s)
        : ex(std::move(executor)), settings(std::move(s)) {
        std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, idle_connections);
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, settings.max_host_connections);
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_fd;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
        worker = std::thread([this] { run(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        wake();
        worker.join();
        // Callers are promised exactly one completion, so whatever is left is
        // failed rather than dropped.
        for (auto& t : queue) complete(std::move(t), stopped());
        for (auto& [name, o] : origins)
            for (auto& t : o.waiting) complete(std::move(t), stopped());
        for (auto& [easy, t] : active) {
            curl_multi_remove_handle(multi, easy);
            release(t->easy, t->headers);
            complete(std::move(t), stopped());
        }
        hand_back();
        for (CURL* e : free_handles) curl_easy_cleanup(e);
        curl_multi_cleanup(multi);  // may still tell on_socket to drop sockets
        close(wake_fd);
        close(epoll_fd);
    }

    static Response stopped() { return Response{Failure::other, "client stopped", 0, {}}; }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
    }

    void enqueue(std::unique_ptr<Transfer> t) {
        bool waiting;
        {
            std::lock_guard lock(mu);
            queue.push_back(std::move(t));
            // A worker that is not waiting takes the queue on its next turn:
            // under load that spares a wake-up (two syscalls and a thread
            // switch) per transfer.
            waiting = worker_waiting;
            worker_waiting = false;
        }
        if (waiting) wake();
    }

    // curl says which sockets to watch and when to call it back; the worker
    // then hands it only the sockets that are ready. Unlike
    // curl_multi_perform, which visits every transfer (and polls its socket)
    // on every call, the work per wake-up does not grow with the number of
    // transfers in flight.
    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void* known) {
        auto* self = static_cast<Impl*>(user);
        if (what == CURL_POLL_REMOVE) {
            // Fails harmlessly when curl has closed the socket already.
            epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
            return 0;
        }
        epoll_event ev{};
        ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        ev.data.fd = s;
        if (known == nullptr || epoll_ctl(self->epoll_fd, EPOLL_CTL_MOD, s, &ev) != 0) {
            // A new socket, or one whose number curl reused after a close.
            if (epoll_ctl(self->epoll_fd, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST)
                epoll_ctl(self->epoll_fd, EPOLL_CTL_MOD, s, &ev);
            curl_multi_assign(self->multi, s, self);
        }
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (timeout_ms < 0)
            self->deadline.reset();
        else
            self->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        return 0;
    }

    // Runs curl's timeout handling once its timer is due.
    void fire_timer() {
        if (!deadline || *deadline > Clock::now()) return;
        deadline.reset();
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }

    int wait_ms() const {
        if (!deadline) return kMaxPollMs;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, kMaxPollMs));
    }

    // The worker thread: everything below touches curl only from here.
    void run() {
        std::vector<std::unique_ptr<Transfer>> incoming;
        std::array<epoll_event, 64> events;
        for (;;) {
            {
                std::lock_guard lock(mu);
                if (stopping) return;
                incoming.swap(queue);
            }
            for (auto& t : incoming) admit(std::move(t));
            incoming.clear();
            fire_timer();
            collect();
            bool more;
            {
                std::lock_guard lock(mu);
                if (stopping) return;
                more = !queue.empty();
                worker_waiting = !more;
            }
            // With transfers queued the sockets are still served, without waiting.
            const int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), more ? 0 : wait_ms());
            {
                std::lock_guard lock(mu);
                worker_waiting = false;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_fd) {
                    std::uint64_t count;
                    [[maybe_unused]] auto r = read(wake_fd, &count, sizeof count);
                    continue;
                }
                const auto e = events[i].events;
                const int mask = ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                                 ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
                int running = 0;
                curl_multi_socket_action(multi, fd, mask, &running);
            }
        }
    }

    // Finished transfers, handed back together.
    void collect() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
        }
        hand_back();
    }

    CURL* take_handle() {
        if (free_handles.empty()) return curl_easy_init();
        CURL* e = free_handles.back();
        free_handles.pop_back();
        curl_easy_reset(e);
        return e;
    }

    void release(CURL* easy, curl_slist* headers) {
        curl_slist_free_all(headers);
        if (free_handles.size() < kMaxFreeHandles)
            free_handles.push_back(easy);
        else
            curl_easy_cleanup(easy);
    }

    void configure(Transfer& t) {
        CURL* e = t.easy;
        const Request& r = t.request;
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        if (r.method == "POST") {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
        } else if (r.method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        if (r.method == "POST" || !r.body.empty()) {
            // The body lives in the Transfer until the handle is released.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        }
        for (const auto& h : r.headers) t.headers = curl_slist_append(t.headers, h.c_str());
        if (t.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive.count()));
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive.count()));
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.max_idle_age.count()));
        if (!proxied) curl_easy_setopt(e, CURLOPT_PROXY, "");
        if (!settings.ca_file.empty()) {
            // Only this bundle is trusted: the system's hashed directory goes too.
            curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
    }

    std::size_t max_per_origin() const {
        return std::min(kMaxPerOrigin, static_cast<std::size_t>(std::max(1L, settings.max_idle_connections)));
    }

    void admit(std::unique_ptr<Transfer> t) {
        Origin& o = origins[std::string(origin_of(t->request.url))];
        if (o.limit == 0) o.limit = max_per_origin();
        t->origin = &o;
        o.waiting.push_back(std::move(t));
        pump(o);
    }

    // Starts waiting transfers of the origin while it has room.
    void pump(Origin& o) {
        while (o.active < o.limit && !o.waiting.empty()) {
            auto t = std::move(o.waiting.front());
            o.waiting.pop_front();
            if (begin(std::move(t))) ++o.active;
        }
    }

    // Hands the transfer to curl; false when it could not and has failed it.
    bool begin(std::unique_ptr<Transfer> t) {
        t->easy = take_handle();
        if (!t->easy) {
            complete(std::move(t), Response{Failure::other, "cannot create a transfer", 0, {}});
            return false;
        }
        configure(*t);
        CURLMcode mc = curl_multi_add_handle(multi, t->easy);
        if (mc != CURLM_OK) {
            release(t->easy, t->headers);
            complete(std::move(t), Response{Failure::other, curl_multi_strerror(mc), 0, {}});
            return false;
        }
        CURL* key = t->easy;
        active.emplace(key, std::move(t));
        return true;
    }

    void finish(CURL* easy, CURLcode code) {
        auto it = active.find(easy);
        if (it == active.end()) return;
        auto t = std::move(it->second);
        active.erase(it);
        Origin& o = *t->origin;

        if (code != CURLE_OK && t->out_of_descriptors && o.active > 1) {
            // No descriptor for a connection, while other transfers of the
            // origin hold theirs: this one waits, first in line, for one of
            // them to finish instead of failing (the peer is not at fault).
            // The origin keeps to what holds for now.
            curl_multi_remove_handle(multi, easy);
            release(t->easy, t->headers);
            t->easy = nullptr;
            t->headers = nullptr;
            t->response = Response{};
            t->out_of_descriptors = false;
            t->errbuf[0] = '\0';
            --o.active;
            o.limit = std::max<std::size_t>(1, o.active);
            o.waiting.push_front(std::move(t));
            // Idle connections kept for reuse would hold on to descriptors
            // that the rest of the process (the PBX session, messaging)
            // needs: from now on keep half of what holds at most.
            const long keep = std::max(1L, static_cast<long>(o.active / 2));
            if (keep < idle_connections) {
                idle_connections = keep;
                curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, idle_connections);
            }
            return;
        }

        Response r;
        if (code == CURLE_OK) {
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
            r.body = std::move(t->response.body);
        } else if (t->too_large) {
            r.failure = Failure::other;
            r.error = "response too large";
        } else {
            r.failure = classify(code);
            r.error = describe(code, t->errbuf);
        }
        curl_multi_remove_handle(multi, easy);
        release(t->easy, t->headers);
        complete(std::move(t), std::move(r));
        --o.active;
        if (code == CURLE_OK && o.limit < max_per_origin()) ++o.limit;
        pump(o);
    }

    struct Completion {
        std::function<void(Response)> done;
        Response response;
        asio::any_io_executor work;
    };

    // Completions wait here until the worker's turn ends, then go to the
    // executor together: one hand-over per turn rather than one per transfer.
    void complete(std::unique_ptr<Transfer> t, Response r) {
        completed.push_back({std::move(t->done), std::move(r), std::move(t->work)});
    }

    void hand_back() {
        if (completed.empty()) return;
        auto target = completed.front().work;
        asio::post(target, [batch = std::move(completed), count = in_flight]() mutable {
            count->fetch_sub(batch.size(), std::memory_order_relaxed);
            for (auto& c : batch) c.done(std::move(c.response));
        });
        completed.clear();
    }

    asio::any_io_executor ex;
    Settings settings;
    const bool proxied = proxy_in_environment();
    // Idle connections curl may keep; lowered when descriptors run out.
    long idle_connections = settings.max_idle_connections;
    // Shared with posted completions, which may run after the client is gone.
    std::shared_ptr<std::atomic<std::size_t>> in_flight =
        std::make_shared<std::atomic<std::size_t>>(0);
    CURLM* multi = nullptr;
    int epoll_fd = -1;
    int wake_fd = -1;  // an eventfd: written to wake the worker
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;  // curl's timer; worker only

    std::mutex mu;
    std::vector<std::unique_ptr<Transfer>> queue;  // guarded by mu
    bool stopping = false;                         // guarded by mu
    bool worker_waiting = false;                   // guarded by mu: in epoll_wait

    // Owned by the worker thread while it runs.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
    // Node-based, so a Transfer's pointer to its Origin stays valid.
    std::unordered_map<std::string, Origin> origins;
    std::vector<CURL*> free_handles;
    std::vector<Completion> completed;
    std::thread worker;
};

Client::Client(asio::any_io_executor ex, Settings settings)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(settings))) {}

Client::~Client() = default;

void Client::start(Request request, std::function<void(Response)> done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    t->work = asio::prefer(impl_->ex, asio::execution::outstanding_work.tracked);
    impl_->in_flight->fetch_add(1, std::memory_order_relaxed);
    impl_->enqueue(std::move(t));
}

rt::Task<Response> Client::perform(Request request) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [this](auto handler, Request r) {
            // std::function wants a copyable target; the handler is move-only.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            start(std::move(r), [h](Response resp) {
                auto hex = asio::get_associated_executor(*h);
                asio::dispatch(hex, [h, resp = std::move(resp)]() mutable {
                    std::move (*h)(std::move(resp));
                });
            });
        },
        asio::use_awaitable, std::move(request));
}

std::size_t Client::in_flight() const { return impl_->in_flight->load(std::memory_order_relaxed); }

}  // namespace quorvel::http
