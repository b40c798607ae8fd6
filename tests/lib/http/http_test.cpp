#include "lib/http/http.hpp"

#include "lib/http/dial.hpp"
#include "lib/http/h2_server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Makes co_await return the error code as the first tuple element instead of throwing, so that a
// closed connection is an ordinary way out of the coroutines below.
constexpr auto tuple_token = asio::experimental::as_tuple(asio::use_awaitable);

// "hello, inflated world", gzip-compressed.
const unsigned char kGzipBody[] = {31,  139, 8,  0,   0,   0,  0,   0,   2,  3,  203, 72, 205, 201,
                                   201, 215, 81, 200, 204, 75, 203, 73,  44, 73, 77,  81, 40,  207,
                                   47,  202, 73, 1,   0,   97, 254, 199, 58, 21, 0,   0,  0};

std::string respond(std::string_view path, std::string_view request) {
    auto answer = [](std::string_view status, std::string_view extra, std::string_view body) {
        return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra) +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    };
    if (path == "/len") return answer("200 OK", "", "hello");
    if (path == "/close") return answer("200 OK", "Connection: close\r\n", "bye");
    if (path == "/chunked")
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    if (path == "/gzip")
        return answer("200 OK", "Content-Encoding: gzip\r\n",
                      std::string_view(reinterpret_cast<const char*>(kGzipBody), sizeof kGzipBody));
    if (path == "/status500") return answer("500 Internal Server Error", "", "boom");
    if (path == "/busy") return answer("503 Service Unavailable", "Retry-After: 120\r\n", "");
    if (path == "/limited")
        return answer("429 Too Many Requests", "Retry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n", "");
    if (path == "/retry-ok") return answer("200 OK", "Retry-After: 5\r\n", "");
    if (path == "/redirect") return answer("302 Found", "Location: /len\r\n", "");
    if (path == "/echo") return answer("200 OK", "", request);
    // /elsewhere/<port>: to /echo on another port of this host, another origin.
    if (path.starts_with("/elsewhere/"))
        return answer("302 Found", "Location: http://127.0.0.1:" + std::string(path.substr(11)) + "/echo\r\n", "");
    // /redirect/<code>/<n>: n redirects with that code, then /echo.
    if (path.rfind("/redirect/", 0) == 0) {
        const auto code = path.substr(10, 3);
        const int left = std::stoi(std::string(path.substr(14)));
        const std::string next =
            left <= 1 ? "/echo" : "/redirect/" + std::string(code) + "/" + std::to_string(left - 1);
        return answer(std::string(code) + " Moved", "Location: " + next + "\r\n", "");
    }
    return answer("404 Not Found", "", "");
}

// A loopback HTTP/1.1 server (optionally over TLS) on a thread of its own.
// Connections are kept alive; /hang never answers; /big streams more than the
// client keeps; /early answers 413 before reading the body; /cut sends a body
// that runs to the close and closes without close_notify, /to-close with
// it, /reset with a TCP reset; the other routes are in respond(). What does not begin like a request
// (the rest of a body nobody read) is answered 400, as servers do.
class TestServer {
  public:
    // Port 0 lets the system pick a free port. The acceptor is already listening when the thread
    // starts, so a test can use url() at once and early connections wait in the queue. The TLS
    // context is not owned and must outlive the server.
    explicit TestServer(asio::ssl::context* tls = nullptr)
        : tls_(tls), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread has to be joined before the members it uses are destroyed. stop() is needed
    // because accept_loop() would otherwise keep run() going.
    ~TestServer() {
        io_.stop();
        thread_.join();
    }

    std::string url(std::string_view path) const {
        return std::string(tls_ ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
    }
    // The counters are written on the server's thread and read on the test's, hence the atomics. A
    // TLS connection counts from its accept, even when the handshake then fails.
    std::size_t connections() const { return accepted_.load(); }
    std::size_t requests() const { return requests_.load(); }
    // TLS connections that resumed an earlier session.
    std::size_t resumed() const { return resumed_.load(); }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(tuple_token);
            if (ec) co_return;
            ++accepted_;
            if (tls_)
                asio::co_spawn(io_, serve_tls(std::move(sock)), asio::detached);
            else
                asio::co_spawn(io_, serve_plain(std::move(sock)), asio::detached);
        }
    }

    // Takes the socket by value so that it lives in this coroutine's frame while serve() works on
    // a reference. Returning from serve() therefore closes the connection.
    asio::awaitable<void> serve_plain(tcp::socket s) { co_await serve(s); }

    asio::awaitable<void> serve_tls(tcp::socket s) {
        asio::ssl::stream<tcp::socket> stream(std::move(s), *tls_);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_token);
        if (ec) co_return;
        if (SSL_session_reused(stream.native_handle())) ++resumed_;
        co_await serve(stream);
        // Ended without close_notify, the session would be taken for a bad
        // one and dropped from the server's cache.
        SSL_set_shutdown(stream.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& s) {
        std::string buf;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", tuple_token);
            if (ec) co_return;
            std::string request = buf.substr(0, n);
            buf.erase(0, n);
            const auto start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            const auto method_end = request.find(' ');
            if (method_end == 0 || method_end > 8 ||
                !std::all_of(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(method_end),
                             [](char c) { return c >= 'A' && c <= 'Z'; })) {
                const std::string_view bad =
                    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                co_await asio::async_write(s, asio::buffer(bad), tuple_token);
                co_return;
            }
            if (path == "/early") {
                const std::string_view early = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n";
                auto [wec, w] = co_await asio::async_write(s, asio::buffer(early), tuple_token);
                if (wec) co_return;
                continue;
            }
            // As a proxy: a tunnel refused, or granted with bytes after the
            // answer, which only the origin's server may send.
            if (request.starts_with("CONNECT ")) {
                const std::string_view answer =
                    path.starts_with("refuse.test:")
                        ? "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                          "Content-Length: 0\r\n\r\n"
                        : "HTTP/1.1 200 Connection established\r\n\r\nEXTRA";
                co_await asio::async_write(s, asio::buffer(answer), tuple_token);
                co_return;
            }
            if (path == "/then-408") {
                // An answer, then a while later what servers send before
                // they close a connection left idle.
                const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
                co_await asio::async_write(s, asio::buffer(answer), tuple_token);
                asio::steady_timer pause(s.get_executor(), 100ms);
                co_await pause.async_wait(tuple_token);
                const std::string_view timeout = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
                co_await asio::async_write(s, asio::buffer(timeout), tuple_token);
                co_return;
            }
            if (path == "/cut" || path == "/to-close" || path == "/reset") {
                const std::string_view answer = "HTTP/1.1 200 OK\r\n\r\nall of it";
                auto [wec, w] = co_await asio::async_write(s, asio::buffer(answer), tuple_token);
                if constexpr (requires { s.async_shutdown(tuple_token); })
                    if (path == "/to-close" && !wec) co_await s.async_shutdown(tuple_token);
                if constexpr (requires { s.set_option(asio::socket_base::linger(true, 0)); })
                    if (path == "/reset") {
                        // After the client has the bytes, so that the reset
                        // does not take them away first.
                        asio::steady_timer pause(s.get_executor(), 50ms);
                        co_await pause.async_wait(tuple_token);
                        asio::error_code ignored;
                        s.set_option(asio::socket_base::linger(true, 0), ignored);
                        s.close(ignored);  // the destructor would take the linger back
                    }
                co_return;
            }
            std::size_t length = 0;
            if (auto at = request.find("Content-Length: "); at != std::string::npos)
                length = std::stoul(request.substr(at + 16));
            if (buf.size() < length) {
                auto [rec, m] = co_await asio::async_read(s, asio::dynamic_buffer(buf),
                                                          asio::transfer_exactly(length - buf.size()), tuple_token);
                if (rec) co_return;
            }
            request += buf.substr(0, length);
            buf.erase(0, length);
            ++requests_;
            if (path == "/arm-drop") {
                // The next requests, on any connection, are met with a close.
                drops_ = std::stoi(request.substr(request.find("\r\n\r\n") + 4));
            } else if (drops_ > 0) {
                --drops_;
                co_return;
            }
            if (path == "/hang") {
                char c;
                co_await s.async_read_some(asio::buffer(&c, 1), tuple_token);
                co_return;
            }
            if (path == "/big") {
                co_await stream_big(s);
                co_return;
            }
            if (path.starts_with("/endless/")) {
                co_await stream_endless(s, path.substr(9));
                co_return;
            }
            std::string answer = respond(path, request);
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(answer), tuple_token);
            if (wec) co_return;
        }
    }

    template <class Stream>
    asio::awaitable<void> stream_big(Stream& s) {
        // 17 MiB are sent in 272 chunks of 64 KiB. The loop ends early on a write error, which is
        // what happens once the client has refused the size and closed.
        constexpr std::size_t total = 17u << 20;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), tuple_token);
        std::string chunk(64 * 1024, 'x');
        for (std::size_t sent = 0; !ec && sent < total; sent += chunk.size())
            std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(chunk), tuple_token);
    }

    // An answer whose body never ends, framed by a length no one will see
    // the end of, by chunks, or by the close; sent until the client goes.
    template <class Stream>
    asio::awaitable<void> stream_endless(Stream& s, std::string framing) {
        std::string head = "HTTP/1.1 200 OK\r\n";
        std::string piece(16 * 1024, 'x');
        if (framing == "length") head += "Content-Length: 1099511627776\r\n";
        if (framing == "chunked") {
            head += "Transfer-Encoding: chunked\r\n";
            piece = "4000\r\n" + piece + "\r\n";
        }
        head += "\r\n";
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), tuple_token);
        while (!ec) std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(piece), tuple_token);
    }

    // Declared first so that it is destroyed last, after the acceptor that uses it.
    asio::io_context io_;
    asio::ssl::context* tls_;
    tcp::acceptor acceptor_;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::size_t> resumed_{0};
    std::atomic<int> drops_{0};
    std::thread thread_;
};

class HttpTest : public testing::Test {
  protected:
    // Keeps a proxy set in the surrounding environment from taking the loopback requests.
    static void SetUpTestSuite() { setenv("NO_PROXY", "127.0.0.1", 1); }

    // Makes the asynchronous client usable from a plain test body: it starts the request, then
    // runs the loop until the completion handler has stored the response. If the limit passes
    // first, the test is marked as failed and gets a default Response.
    http::Response fetch(http::Client& client, http::Request request) {
        std::optional<http::Response> out;
        asio::co_spawn(io, client.perform(std::move(request)), [&](std::exception_ptr e, http::Response r) {
            if (e) std::rethrow_exception(e);
            out = std::move(r);
        });
        run_until([&] { return out.has_value(); });
        EXPECT_TRUE(out.has_value());
        return out.value_or(http::Response{});
    }
    http::Response fetch(http::Request request) { return fetch(client, std::move(request)); }

    // Kept-alive connections keep the loop busy for ever: run it until the
    // test has what it waits for (or a generous limit passes).
    template <class Done>
    void run_until(Done done, std::chrono::milliseconds within = 60s) {
        const auto limit = std::chrono::steady_clock::now() + within;
        while (!done() && std::chrono::steady_clock::now() < limit) {
            io.run_for(10ms);
            io.restart();
        }
    }

    static http::Request get(std::string url) {
        http::Request r;
        r.url = std::move(url);
        return r;
    }

    // The order matters on destruction: the server's thread is joined first, then the client goes,
    // and last the io_context on which the client was made.
    asio::io_context io;
    http::Client client{io.get_executor(), {}};
    TestServer server;
};

// ok() speaks of the transfer, not of the status: the 500 answer counts as ok. The /redirect case
// shows /len's answer, because the client follows the 302.
TEST_F(HttpTest, AnswersOfEveryShapeArriveWhole) {
    struct Case {
        const char* path;
        long status;
        const char* body;
    };
    const Case cases[] = {
        {"/len", 200, "hello"},      {"/chunked", 200, "hello world"}, {"/gzip", 200, "hello, inflated world"},
        {"/status500", 500, "boom"}, {"/redirect", 200, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = fetch(get(server.url(c.path)));
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(HttpTest, PostSendsBodyAndHeaders) {
    http::Request r = get(server.url("/echo"));
    r.method = "POST";
    r.headers = {"Content-Type: application/json"};
    r.body = "{\"event\":\"" + std::string(3000, 'a') + "\"}";
    // Passes a copy, so r.body can still be compared with the echo. The body is 10 + 3000 + 2 =
    // 3012 bytes long.
    auto resp = fetch(r);
    ASSERT_TRUE(resp.ok()) << resp.error;
    const std::string& seen = resp.body;
    EXPECT_EQ(seen.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(seen.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(seen.find("\r\nAccept-Encoding: "), std::string::npos);
    // With an Expect header the client could wait for a "100 Continue" that this server never
    // sends.
    EXPECT_EQ(seen.find("Expect:"), std::string::npos);
    EXPECT_EQ(seen.substr(seen.size() - r.body.size()), r.body);
}

// Needs a client of its own, since the fixture's was made before the variable was set. The
// variable is removed before the first assertion, so a failure can't leave it behind for later
// tests. The 404 is the proof: a proxy request names the full URL, which is none of the server's
// paths.
TEST_F(HttpTest, AProxyNamedInTheEnvironmentCarriesRequests) {
    // The client looks at the environment when it is made.
    setenv("http_proxy", server.url("").c_str(), 1);
    http::Client proxied(io.get_executor(), {});
    auto r = fetch(proxied, get("http://collector.invalid/echo"));
    unsetenv("http_proxy");
    // Our server answered as the proxy: the name was never resolved here.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 404);
}

TEST_F(HttpTest, DiscardedBodyStillReportsTheStatus) {
    http::Request r = get(server.url("/status500"));
    r.keep_body = false;
    auto resp = fetch(r);
    EXPECT_TRUE(resp.ok()) << resp.error;
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, "");
}

// The collector's answer is not read: a body that goes on past the bound
// of what is drained is left unread, the response completes with its
// status, and its connection, which still carries the rest, is closed. A
// short one leaves its connection to the next request.
TEST_F(HttpTest, AnEndlessBodyNobodyReadsEndsItsConnectionNotTheRequest) {
    for (const char* framing : {"length", "chunked", "close"}) {
        SCOPED_TRACE(framing);
        http::Client fresh(io.get_executor(), {});
        const auto connections = server.connections();
        http::Request r = get(server.url(std::string("/endless/") + framing));
        r.keep_body = false;
        r.timeout = 10s;
        auto resp = fetch(fresh, r);
        EXPECT_TRUE(resp.ok()) << resp.error;
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, "");
        http::Request next = get(server.url("/len"));
        next.keep_body = false;
        for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch(fresh, next).status, 200);
        EXPECT_EQ(server.connections() - connections, 2u);
    }
}

TEST_F(HttpTest, TransportFailuresAreClassified) {
    // A port that was just free: nothing listens there.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto closed_port = std::to_string(probe.local_endpoint().port());
    probe.close();

    struct Case {
        std::string url;
        http::Failure failure;
        const char* error_part;
        std::chrono::milliseconds timeout = 30s;
    };
    // Just the /hang case shortens the timeout; the others keep the default of 30 seconds, so they
    // must fail for their own reason. The body has to be empty in each case, even for /big, where
    // data had begun to arrive.
    const Case cases[] = {
        {server.url("/hang"), http::Failure::timeout, "Timeout", 300ms},
        {"http://127.0.0.1:" + closed_port + "/", http::Failure::unreachable, "connect"},
        {"ftp://127.0.0.1:" + closed_port + "/", http::Failure::other, "protocol"},
        {server.url("/big"), http::Failure::other, "response too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http::Request r = get(c.url);
        r.timeout = c.timeout;
        auto resp = fetch(r);
        EXPECT_EQ(resp.failure, c.failure);
        EXPECT_FALSE(resp.ok());
        EXPECT_NE(resp.error.find(c.error_part), std::string::npos) << resp.error;
        EXPECT_EQ(resp.body, "");
    }
}

TEST_F(HttpTest, SequentialRequestsReuseOneConnection) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(get(server.url("/len"))).status, 200);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpTest, ConcurrentRequestsEachCompleteOnce) {
    constexpr int n = 100;
    std::vector<int> calls(n, 0);
    std::vector<long> status(n, 0);
    for (int i = 0; i < n; ++i)
        client.start(get(server.url(i % 2 ? "/len" : "/chunked")), [&, i](http::Response r) {
            ++calls[i];
            status[i] = r.status;
        });
    // No handler can have run yet, because the loop isn't running between start() and run_until().
    // The count is therefore exactly n.
    EXPECT_EQ(client.in_flight(), std::size_t(n));
    run_until([&] { return client.in_flight() == 0; });
    EXPECT_EQ(client.in_flight(), 0u);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(calls[i], 1) << i;
        EXPECT_EQ(status[i], 200) << i;
    }
}

TEST_F(HttpTest, DestroyingTheClientFailsWhatIsPending) {
    // Both are declared outside the block because the handlers hold references to them and may run
    // after the client is gone.
    std::vector<http::Response> hung;
    int quick_calls = 0;
    {
        http::Client doomed(io.get_executor(), {});
        doomed.start(get(server.url("/hang")), [&](http::Response r) { hung.push_back(r); });
        // Waits until the server has read the /hang request, so that one is surely under way, not
        // just queued, when the client is destroyed.
        run_until([&] { return server.requests() > 0; });
        // Still queued or already answered when the client goes: either way, once.
        doomed.start(get(server.url("/len")), [&](http::Response) { ++quick_calls; });
    }
    run_until([&] { return hung.size() == 1 && quick_calls == 1; });
    ASSERT_EQ(hung.size(), 1u);
    EXPECT_EQ(hung[0].failure, http::Failure::other);
    EXPECT_EQ(hung[0].error, "client stopped");
    EXPECT_EQ(quick_calls, 1);
}

TEST_F(HttpTest, RedirectsRepeatOrTurnIntoGetByTheirCode) {
    struct Case {
        const char* code;
        const char* method_line;  // as /echo saw the last request
        bool body_kept;
    };
    const Case cases[] = {
        {"301", "GET /echo HTTP/1.1\r\n", false}, {"302", "GET /echo HTTP/1.1\r\n", false},
        {"303", "GET /echo HTTP/1.1\r\n", false}, {"307", "POST /echo HTTP/1.1\r\n", true},
        {"308", "POST /echo HTTP/1.1\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A count of 1 means one redirect and then /echo, which shows the request as it looked
        // after the redirect.
        http::Request r = get(server.url(std::string("/redirect/") + c.code + "/1"));
        r.method = "POST";
        r.headers = {"Content-Type: application/json"};
        r.body = "{\"n\":1}";
        auto resp = fetch(r);
        ASSERT_TRUE(resp.ok()) << resp.error;
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body.rfind(c.method_line, 0), 0u) << resp.body;
        // The body {"n":1} is 7 bytes long. When the POST turns into a GET, both the length header
        // and the body must be gone.
        EXPECT_EQ(resp.body.find("\r\nContent-Length: 7\r\n") != std::string::npos, c.body_kept) << resp.body;
        EXPECT_EQ(resp.body.ends_with(r.body), c.body_kept) << resp.body;
    }
}

// Credentials are for the origin they were given to: a redirect elsewhere
// goes without them.
TEST_F(HttpTest, CredentialsStayWithTheirOriginOnRedirects) {
    TestServer other;
    const std::string other_port = other.url("").substr(other.url("").rfind(':') + 1);
    struct Case {
        std::string url;
        bool same_origin;
    };
    const Case cases[] = {
        {server.url("/redirect/307/1"), true},
        {server.url("/elsewhere/" + other_port), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http::Request r = get(c.url);
        r.headers = {"Authorization: Bearer t0ken", "cookie: session=1", "Proxy-Authorization: Basic eDp5",
                     "X-Trace: 7"};
        auto resp = fetch(r);
        ASSERT_TRUE(resp.ok()) << resp.error;
        EXPECT_EQ(resp.status, 200);
        for (const auto& h : r.headers) {
            const bool kept = h.starts_with("X-") || c.same_origin;
            EXPECT_EQ(resp.body.find("\r\n" + h + "\r\n") != std::string::npos, kept) << h << "\n" << resp.body;
        }
    }
}

TEST_F(HttpTest, TenRedirectsAreFollowedAndTheEleventhIsNot) {
    // Ten redirects make eleven requests, the last of them to /echo. Starting at 11, the eleventh
    // request is /redirect/302/1, whose answer would be one redirect too many.
    auto ten = fetch(get(server.url("/redirect/302/10")));
    ASSERT_TRUE(ten.ok()) << ten.error;
    EXPECT_EQ(ten.status, 200);

    const auto before = server.requests();
    auto eleven = fetch(get(server.url("/redirect/302/11")));
    EXPECT_EQ(eleven.failure, http::Failure::other);
    EXPECT_NE(eleven.error.find("redirects"), std::string::npos) << eleven.error;
    // The first request and ten redirects; the eleventh is not followed.
    EXPECT_EQ(server.requests() - before, 11u);
}

TEST_F(HttpTest, APostThatDiesUnansweredOnAReusedConnectionGoesOutOnceMore) {
    // A connection that has answered once, so the POST goes out on a reused one.
    ASSERT_EQ(fetch(get(server.url("/len"))).status, 200);
    struct Case {
        int drops;
        bool delivered;
    };
    // One close: sent again on a fresh connection and answered. Two: the
    // second send was on a fresh connection already, so it fails.
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.drops);
        http::Request arm = get(server.url("/arm-drop"));
        arm.method = "POST";
        arm.body = std::to_string(c.drops);
        // A 404 is the normal answer to arming. It goes out on the kept connection, which
        // therefore stays open for the POST below.
        ASSERT_EQ(fetch(arm).status, 404);
        // Taken after arming, so the differences cover the POST alone.
        const auto connections = server.connections();
        const auto requests = server.requests();

        http::Request post = get(server.url("/echo"));
        post.method = "POST";
        post.body = "{\"event\":1}";
        auto resp = fetch(post);
        EXPECT_EQ(resp.ok(), c.delivered) << resp.error;
        if (c.delivered) {
            EXPECT_TRUE(resp.body.ends_with(post.body));
        }
        // The numbers are the same in both cases: one send on the old connection and one on a new
        // connection. Only the fate of the second send differs.
        EXPECT_EQ(server.requests() - requests, 2u);
        EXPECT_EQ(server.connections() - connections, 1u);
    }
}

// What a server sends on a connection that holds no request (a 408 before
// it closes one left idle) ends the connection: the next request goes on
// another.
TEST_F(HttpTest, BytesOnAnIdleConnectionEndIt) {
    ASSERT_EQ(fetch(get(server.url("/then-408"))).body, "hello");
    run_until([] { return false; }, 300ms);
    auto next = fetch(get(server.url("/len")));
    ASSERT_TRUE(next.ok()) << next.error;
    EXPECT_EQ(next.body, "hello");
    EXPECT_EQ(server.connections(), 2u);
}

// A TLS server that takes the connection and never answers the hello.
TEST_F(HttpTest, ASilentTlsServerTimesOutTheHandshake) {
    tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    http::Settings settings;
    settings.tls_handshake_timeout = 1s;
    http::Client impatient(io.get_executor(), settings);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = fetch(impatient, get("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/"));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.failure, http::Failure::timeout);
    EXPECT_NE(r.error.find("TLS handshake timed out"), std::string::npos) << r.error;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
}

// A proxy's refusal of a tunnel, or bytes after its grant that can only be
// its own (the origin's server speaks after our TLS hello), fail the
// request; nothing goes through such a tunnel.
TEST_F(HttpTest, ARefusedOrChattyTunnelFailsTheRequest) {
    setenv("https_proxy", server.url("").c_str(), 1);
    http::Client proxied(io.get_executor(), {});
    unsetenv("https_proxy");
    struct Case {
        const char* url;
        const char* error_part;
    };
    for (const Case c :
         {Case{"https://refuse.test/", "response 407"}, Case{"https://chatty.test/", "followed by data"}}) {
        SCOPED_TRACE(c.url);
        auto r = fetch(proxied, get(c.url));
        EXPECT_EQ(r.failure, http::Failure::other);
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    }
}

// A server may answer before it has read the whole body (a 413, a 401):
// the rest of the body is still on its way, and a request sent after it
// would be read as part of it, so the connection is not used again.
TEST_F(HttpTest, AnAnswerBeforeTheWholeBodyEndsTheConnection) {
    http::Request post = get(server.url("/early"));
    post.method = "POST";
    // More than the sockets' buffers hold, so the answer comes mid-body.
    post.body.assign(32u << 20, 'x');
    EXPECT_EQ(fetch(post).status, 413);
    auto next = fetch(get(server.url("/len")));
    ASSERT_TRUE(next.ok()) << next.error;
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "hello");
    EXPECT_EQ(server.connections(), 2u);
}

// A listener on loopback. A dead one has its accept queue full, so that
// the SYNs of further connections go unanswered, as on a path that drops
// them.
struct Listener {
    Listener(asio::io_context& io, const char* address, bool dead) : acceptor(io), filler(io) {
        const tcp::endpoint at(asio::ip::make_address(address), 0);
        acceptor.open(at.protocol());
        acceptor.bind(at);
        acceptor.listen(dead ? 0 : asio::socket_base::max_listen_connections);
        if (dead) filler.connect(acceptor.local_endpoint());
    }
    tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
    tcp::acceptor acceptor;
    tcp::socket filler;
};

TEST(Dialer, FamiliesTakeTurns) {
    const auto v4 = [](const char* a) { return tcp::endpoint(asio::ip::make_address(a), 1); };
    using List = std::vector<tcp::endpoint>;
    const List six_first = {v4("::1"), v4("::2"), v4("::3"), v4("127.0.0.1"), v4("127.0.0.2")};
    EXPECT_EQ(http::interleave_families(six_first),
              (List{v4("::1"), v4("127.0.0.1"), v4("::2"), v4("127.0.0.2"), v4("::3")}));
    const List four_first = {v4("127.0.0.1"), v4("::1")};
    EXPECT_EQ(http::interleave_families(four_first), four_first);
    EXPECT_EQ(http::interleave_families({}), List{});
}

// An address that does not answer costs the next one a quarter of a second,
// not the connect time; one that refuses costs nothing.
TEST(Dialer, ADeadFirstAddressLeavesTheNextOneItsTurn) {
    asio::io_context io;
    struct Case {
        const char* first;
        bool first_dead;  // else: closed, refusing
        const char* live;
    };
    for (const Case c :
         {Case{"::1", true, "127.0.0.1"}, Case{"127.0.0.1", true, "::1"}, Case{"::1", false, "127.0.0.1"}}) {
        SCOPED_TRACE(std::string(c.first) + (c.first_dead ? " dead" : " refusing"));
        Listener first(io, c.first, c.first_dead);
        const auto first_at = first.endpoint();
        if (!c.first_dead) first.acceptor.close();
        Listener live(io, c.live, false);
        http::Dialer dialer(io.get_executor());
        tcp::socket out(io);
        std::optional<http::Dialer::Result> result;
        const auto t0 = std::chrono::steady_clock::now();
        asio::co_spawn(io, dialer.connect({first_at, live.endpoint()}, 10s, out),
                       [&](std::exception_ptr, http::Dialer::Result r) { result = r; });
        io.run_for(5s);
        io.restart();
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->outcome, http::Dialer::Result::Outcome::connected) << result->last.message();
        EXPECT_EQ(out.remote_endpoint(), live.endpoint());
        EXPECT_LT(took, 2s);
        if (c.first_dead) {
            EXPECT_GE(took, http::Dialer::kAttemptDelay);
        }
    }
}

TEST(Dialer, EachAddressGivesUpAfterItsShare) {
    asio::io_context io;
    Listener a(io, "::1", true), b(io, "127.0.0.1", true);
    http::Dialer dialer(io.get_executor());
    tcp::socket out(io);
    std::optional<http::Dialer::Result> result;
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(io, dialer.connect({a.endpoint(), b.endpoint()}, 1s, out),
                   [&](std::exception_ptr, http::Dialer::Result r) { result = r; });
    io.run_for(5s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome, http::Dialer::Result::Outcome::timed_out);
    // Half a second each, the second begun a quarter of a second after the first.
    EXPECT_GE(took, 750ms);
    EXPECT_LT(took, 1500ms);
}

// A throwaway self-signed certificate for 127.0.0.1, made once for the suite.
class HttpsTest : public HttpTest {
  protected:
    static void SetUpTestSuite() {
        // This function hides the base class's version, so the proxy setting has to be called for
        // explicitly.
        HttpTest::SetUpTestSuite();
        // mkdtemp() writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvel-https-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
            dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

    static asio::ssl::context make_tls() {
        asio::ssl::context ctx(asio::ssl::context::tls_server);
        ctx.use_certificate_chain_file(dir + "/cert.pem");
        ctx.use_private_key_file(dir + "/key.pem", asio::ssl::context::pem);
        return ctx;
    }

    static inline std::string dir;
    // Declared before the server, which keeps a pointer to it, and so destroyed after it.
    // make_tls() reads the files for each test, which works because the suite's setup has written
    // them by then.
    asio::ssl::context tls = make_tls();
    TestServer tls_server{&tls};
};

TEST_F(HttpsTest, TheGivenBundleIsTrustedAndNothingElse) {
    http::Client trusting(io.get_executor(), {.ca_file = dir + "/cert.pem"});
    http::Request r = get(tls_server.url("/echo"));
    r.method = "POST";
    r.body = "{}";
    auto resp = fetch(trusting, r);
    ASSERT_TRUE(resp.ok()) << resp.error;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body.substr(resp.body.size() - 2), "{}");

    // Not in the system's roots; trusted, but named for another host.
    std::string by_name = tls_server.url("/len");
    // The certificate names only the address 127.0.0.1. The same port reached as "localhost"
    // therefore has a trusted certificate that doesn't fit the host.
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    struct Case {
        http::Client* client;
        std::string url;
    };
    for (const auto& c : {Case{&client, tls_server.url("/len")}, Case{&trusting, by_name}}) {
        SCOPED_TRACE(c.url);
        const auto before = tls_server.requests();
        auto rejected = fetch(*c.client, get(c.url));
        EXPECT_EQ(rejected.failure, http::Failure::other);
        EXPECT_EQ(rejected.status, 0);
        EXPECT_NE(rejected.error.find("certificate"), std::string::npos) << rejected.error;
        // The client must give up during the handshake. An unchanged count shows that no request
        // was handed to a server it couldn't verify.
        EXPECT_EQ(tls_server.requests(), before);
    }
}

// An answer of many TLS records, sent in one write, arrives whole, read
// record after record from what was received; the connection then carries
// the next request.
TEST_F(HttpsTest, AnAnswerOfManyRecordsArrivesWholeAndTheConnectionGoesOn) {
    http::Client trusting(io.get_executor(), {.ca_file = dir + "/cert.pem"});
    http::Request r = get(tls_server.url("/echo"));
    r.method = "POST";
    // A TLS record holds at most 16384 bytes, so more than 200 KiB need at least 13 of them. The
    // rising numbers make a lost or swapped record visible.
    for (int i = 0; r.body.size() < 200 * 1024; ++i) r.body += std::to_string(i) + ",";
    const auto connections = tls_server.connections();
    for (int round = 0; round < 2; ++round) {
        auto resp = fetch(trusting, r);
        ASSERT_TRUE(resp.ok()) << resp.error;
        EXPECT_EQ(resp.status, 200);
        EXPECT_TRUE(resp.body.ends_with(r.body)) << round;
    }
    EXPECT_EQ(tls_server.connections() - connections, 1u);
}

// A new connection to an origin resumes the last TLS session: with TLS 1.3
// its tickets come after the handshake, with the first answer.
TEST_F(HttpsTest, ANewConnectionResumesTheOriginsSession) {
    http::Client trusting(io.get_executor(), {.ca_file = dir + "/cert.pem"});
    ASSERT_TRUE(fetch(trusting, get(tls_server.url("/len"))).ok());
    // Dropping the next request forces a second connection while the client keeps its stored
    // session. The first connection had nothing to resume, so exactly one resumption is expected.
    http::Request arm = get(tls_server.url("/arm-drop"));
    arm.method = "POST";
    arm.body = "1";
    ASSERT_TRUE(fetch(trusting, arm).ok());
    // Met with a close, it goes out again on a new connection.
    const auto connections = tls_server.connections();
    auto resp = fetch(trusting, get(tls_server.url("/len")));
    ASSERT_TRUE(resp.ok()) << resp.error;
    EXPECT_EQ(tls_server.connections() - connections, 1u);
    EXPECT_EQ(tls_server.resumed(), 1u);
}

// A TLS 1.3 ticket is for one connection: each new connection gets a
// ticket of its own. A server ready for early data takes each ticket once
// (OpenSSL's guard against replay), as RFC 8446 asks clients to expect.
TEST_F(HttpsTest, EachTls13TicketIsOfferedOnce) {
    asio::ssl::context once = make_tls();
    SSL_CTX_set_max_early_data(once.native_handle(), 1024);
    TestServer server(&once);
    http::Client trusting(io.get_executor(), {.ca_file = dir + "/cert.pem"});
    // The first connection brings two tickets; the next two use one each.
    ASSERT_TRUE(fetch(trusting, get(server.url("/close"))).ok());
    int done = 0;
    for (int i = 0; i < 2; ++i)
        trusting.start(get(server.url("/close")), [&](http::Response r) {
            EXPECT_TRUE(r.ok()) << r.error;
            ++done;
        });
    run_until([&] { return done == 2; });
    EXPECT_EQ(server.connections(), 3u);
    EXPECT_EQ(server.resumed(), 2u);
}

// Over TLS a body that runs to the close ends with close_notify: a bare
// FIN may be anyone's, and the body it ends may be cut short. Over plain
// TCP the FIN is all there is; a reset is no end of the body.
TEST_F(HttpsTest, ABodyToTheCloseIsWholeOnlyWithCloseNotify) {
    http::Client trusting(io.get_executor(), {.ca_file = dir + "/cert.pem"});
    struct Case {
        std::string url;
        bool whole;
        const char* error_part = "";
    };
    const Case cases[] = {
        {tls_server.url("/to-close"), true},
        {tls_server.url("/cut"), false, "truncated"},
        {server.url("/cut"), true},
        {server.url("/reset"), false, "Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = fetch(trusting, get(c.url));
        EXPECT_EQ(r.ok(), c.whole) << r.error;
        if (c.whole) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "all of it");
        } else {
            EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
        }
    }
}

// A stream the server refused (REFUSED_STREAM: it is too busy now) goes
// out again after a pause that doubles each time, a little longer for a
// random part so that refused clients do not come back all at once.
TEST_F(HttpsTest, RefusedStreamsGoOutAgainAfterGrowingPauses) {
    using test::H2Server;
    struct Case {
        std::size_t refusals;
        bool answered;
    };
    for (const Case c : {Case{2, true}, Case{100, false}}) {
        SCOPED_TRACE(c.refusals);
        asio::ssl::context h2_tls = make_tls();
        H2Server h2(h2_tls,
                    [&](std::size_t n) { return n < c.refusals ? H2Server::Answer::refuse : H2Server::Answer::ok; });
        http::Client trusting(io.get_executor(), {.ca_file = dir + "/cert.pem"});
        auto r = fetch(trusting, get(h2.url("/x")));
        EXPECT_EQ(r.ok(), c.answered) << r.error;
        const auto seen = h2.seen();
        ASSERT_EQ(seen.size(), c.answered ? c.refusals + 1 : 4u);
        if (c.answered) {
            EXPECT_EQ(r.body, "ok");
        } else {
            EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
        }
        auto pause = 100ms;
        for (std::size_t i = 1; i < seen.size(); ++i, pause *= 2) {
            EXPECT_GE(seen[i].at - seen[i - 1].at, pause) << i;
        }
    }
}

// Over HTTP/2 a body nobody reads that goes on past the bound ends its
// stream (CANCEL), not the connection, which carries the next request.
TEST_F(HttpsTest, AnEndlessBodyNobodyReadsResetsItsStream) {
    using test::H2Server;
    asio::ssl::context h2_tls = make_tls();
    H2Server h2(h2_tls, [](std::size_t n) { return n == 0 ? H2Server::Answer::endless : H2Server::Answer::ok; });
    http::Client trusting(io.get_executor(), {.ca_file = dir + "/cert.pem"});
    http::Request r = get(h2.url("/endless"));
    r.keep_body = false;
    r.timeout = 10s;
    auto resp = fetch(trusting, r);
    EXPECT_TRUE(resp.ok()) << resp.error;
    EXPECT_EQ(resp.status, 200);
    auto next = fetch(trusting, get(h2.url("/x")));
    EXPECT_TRUE(next.ok()) << next.error;
    EXPECT_EQ(next.body, "ok");
    run_until([&] { return h2.cancelled() == 1; }, 5s);
    EXPECT_EQ(h2.cancelled(), 1u);
    EXPECT_EQ(h2.connections(), 1u);
}

// The wait a 429 or a 503 asks for reaches the caller, over either
// protocol; another answer's Retry-After asks for nothing.
TEST_F(HttpsTest, TheRetryAfterOfA429OrA503IsTheCallers) {
    struct Case {
        const char* path;
        long status;
        std::optional<long> wait;
    };
    const Case cases[] = {
        {"/busy", 503, 120}, {"/limited", 429, 0}, {"/retry-ok", 200, std::nullopt}, {"/len", 200, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = fetch(get(server.url(c.path)));
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_EQ(r.retry_after ? std::optional<long>(r.retry_after->count()) : std::nullopt, c.wait);
    }

    using test::H2Server;
    asio::ssl::context h2_tls = make_tls();
    H2Server h2(h2_tls, [](std::size_t n) { return n == 0 ? H2Server::Answer::busy : H2Server::Answer::ok; });
    http::Client trusting(io.get_executor(), {.ca_file = dir + "/cert.pem"});
    auto busy = fetch(trusting, get(h2.url("/x")));
    EXPECT_EQ(busy.status, 503) << busy.error;
    EXPECT_EQ(busy.retry_after, std::chrono::seconds(120));
    auto ok = fetch(trusting, get(h2.url("/x")));
    EXPECT_EQ(ok.status, 200) << ok.error;
    EXPECT_EQ(ok.retry_after, std::nullopt);
}

// A stream that timed out is let go of at once: the connection then holds
// nothing and idles out like any other.
TEST_F(HttpsTest, AStreamThatTimedOutLeavesItsConnectionFreeToIdleOut) {
    using test::H2Server;
    asio::ssl::context h2_tls = make_tls();
    H2Server h2(h2_tls, [](std::size_t) { return H2Server::Answer::hang; });
    http::Client trusting(io.get_executor(), {.ca_file = dir + "/cert.pem", .max_idle_age = 1s});
    http::Request r = get(h2.url("/hang"));
    r.timeout = 200ms;
    EXPECT_EQ(fetch(trusting, r).failure, http::Failure::timeout);
    run_until([&] { return h2.closed() == 1; }, 3s);
    EXPECT_EQ(h2.connections(), 1u);
    EXPECT_EQ(h2.closed(), 1u);
}

// Without a bundle the system's roots are found by subject hash in the
// certificate directory; a directory without hashed names leaves the bundle
// file, which does not hold this test's certificate.
TEST_F(HttpsTest, SystemRootsAreLookedUpByHashInTheCertificateDirectory) {
    const std::string roots = dir + "/roots";
    std::filesystem::create_directories(roots);
    const std::string hash_cmd = "openssl x509 -hash -noout -in " + dir + "/cert.pem";
    std::string hash(16, '\0');
    FILE* p = ::popen(hash_cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // The command prints 8 hex digits and a newline, so fread() returns 9 and the next line cuts
    // the newline off. With no output at all, npos + 1 wraps to 0, the string stays empty and the
    // length check fails cleanly.
    hash.resize(std::fread(hash.data(), 1, hash.size(), p));
    ::pclose(p);
    hash.erase(hash.find_last_not_of("\n") + 1);
    ASSERT_EQ(hash.size(), 8u) << hash;

    const char* saved_dir = std::getenv("SSL_CERT_DIR");
    const char* saved_file = std::getenv("SSL_CERT_FILE");
    // Copied into strings because the pointers from getenv() need not survive the setenv() and
    // unsetenv() calls that follow.
    const std::string old_dir = saved_dir ? saved_dir : "", old_file = saved_file ? saved_file : "";
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", roots.c_str(), 1);
    for (bool hashed : {false, true}) {
        SCOPED_TRACE(hashed ? "hashed" : "no hashed name");
        // OpenSSL looks for a file named after the subject hash with the suffix ".0". The case
        // without it has to run first, because the copied file stays in the directory.
        if (hashed) std::filesystem::copy_file(dir + "/cert.pem", roots + "/" + hash + ".0");
        // Made inside the loop, after the variables are set and the directory is in its state for
        // this round, so nothing learned in the first round carries over.
        http::Client system_roots(io.get_executor(), {});
        auto resp = fetch(system_roots, get(tls_server.url("/len")));
        if (hashed) {
            EXPECT_TRUE(resp.ok()) << resp.error;
            EXPECT_EQ(resp.status, 200);
        } else {
            EXPECT_EQ(resp.status, 0);
            EXPECT_NE(resp.error.find("certificate"), std::string::npos) << resp.error;
        }
    }
    if (saved_dir)
        ::setenv("SSL_CERT_DIR", old_dir.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_DIR");
    // The variable was removed above, so when it was not set before there is nothing to undo.
    if (saved_file) ::setenv("SSL_CERT_FILE", old_file.c_str(), 1);
}

}  // namespace
