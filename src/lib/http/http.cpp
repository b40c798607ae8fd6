#include "lib/http/http.hpp"

#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <curl/curl.h>

#include <atomic>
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

std::once_flag g_curl_init;

struct Transfer {
    Request request;
    std::function<void(Response)> done;
    // Keeps the caller's io_context running while the transfer is in flight,
    // the way asio's own pending operations do.
    asio::any_io_executor work;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Response response;
    bool too_large = false;
    char errbuf[CURL_ERROR_SIZE] = {};
};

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
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.max_idle_connections);
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, settings.max_host_connections);
        worker = std::thread([this] { run(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        worker.join();
        // Callers are promised exactly one completion, so whatever is left is
        // failed rather than dropped.
        for (auto& t : queue) complete(std::move(t), stopped());
        for (auto& [easy, t] : active) {
            curl_multi_remove_handle(multi, easy);
            release(t->easy, t->headers);
            complete(std::move(t), stopped());
        }
        for (CURL* e : free_handles) curl_easy_cleanup(e);
        curl_multi_cleanup(multi);
    }

    static Response stopped() { return Response{Failure::other, "client stopped", 0, {}}; }

    void enqueue(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mu);
            queue.push_back(std::move(t));
        }
        curl_multi_wakeup(multi);
    }

    // The worker thread: everything below touches curl only from here.
    void run() {
        std::vector<std::unique_ptr<Transfer>> incoming;
        for (;;) {
            {
                std::lock_guard lock(mu);
                if (stopping) return;
                incoming.swap(queue);
            }
            for (auto& t : incoming) begin(std::move(t));
            incoming.clear();

            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
            }
            curl_multi_poll(multi, nullptr, 0, kMaxPollMs, nullptr);
        }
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
        if (!settings.ca_file.empty()) {
            // Only this bundle is trusted: the system's hashed directory goes too.
            curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
    }

    void begin(std::unique_ptr<Transfer> t) {
        t->easy = take_handle();
        if (!t->easy) {
            complete(std::move(t), Response{Failure::other, "cannot create a transfer", 0, {}});
            return;
        }
        configure(*t);
        CURLMcode mc = curl_multi_add_handle(multi, t->easy);
        if (mc != CURLM_OK) {
            release(t->easy, t->headers);
            complete(std::move(t), Response{Failure::other, curl_multi_strerror(mc), 0, {}});
            return;
        }
        CURL* key = t->easy;
        active.emplace(key, std::move(t));
    }

    void finish(CURL* easy, CURLcode code) {
        auto it = active.find(easy);
        if (it == active.end()) return;
        auto t = std::move(it->second);
        active.erase(it);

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
    }

    void complete(std::unique_ptr<Transfer> t, Response r) {
        auto work = std::move(t->work);
        asio::post(work, [done = std::move(t->done), r = std::move(r), count = in_flight]() mutable {
            count->fetch_sub(1, std::memory_order_relaxed);
            done(std::move(r));
        });
    }

    asio::any_io_executor ex;
    Settings settings;
    // Shared with posted completions, which may run after the client is gone.
    std::shared_ptr<std::atomic<std::size_t>> in_flight =
        std::make_shared<std::atomic<std::size_t>>(0);
    CURLM* multi = nullptr;

    std::mutex mu;
    std::vector<std::unique_ptr<Transfer>> queue;  // guarded by mu
    bool stopping = false;                         // guarded by mu

    // Owned by the worker thread while it runs.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
    std::vector<CURL*> free_handles;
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
