/*
 * Checks the request head parser, a server on loopback and the reading of listen addresses. Heads
 * go through parse(), which feeds them in pieces and returns the outcome as one value to compare.
 * The server tests call start() first: it runs the server's io_context on a thread of its own,
 * while the test plays the client with blocking sockets on a second io_context. Both threads use
 * the count of handled requests, so it is atomic. TearDown() ends the thread before the members
 * go.
 */
#include "lib/http/server.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;
using State = RequestHeadParser::State;
using asio::ip::tcp;

struct Parsed {
    State state;
    std::string method, path;
    bool keep_alive = false, has_body = false;
    std::size_t used = 0;
    bool operator==(const Parsed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Parsed& p) {
    return os << static_cast<int>(p.state) << " " << p.method << " " << p.path << " keep " << p.keep_alive << " body "
              << p.has_body << " used " << p.used;
}

// Feeding stops as soon as the parser leaves State::more. `at` moves on by whole pieces whatever
// feed() took, so a parser that takes less while still asking for more shows up as too small a
// `used`.
Parsed parse(std::string_view bytes, std::size_t piece, std::size_t max = 64) {
    RequestHeadParser p(max);
    std::size_t used = 0;
    for (std::size_t at = 0; at < bytes.size() && p.state() == State::more; at += piece)
        used += p.feed(bytes.substr(at, piece));
    Parsed out{p.state(), {}, {}, false, false, used};
    if (p.state() == State::done) {
        out.method = p.request().method;
        out.path = p.request().path;
        out.keep_alive = p.request().keep_alive;
        out.has_body = p.request().has_body;
    }
    return out;
}

TEST(RequestHeadParser, HeadsReadAlikeHoweverSplit) {
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    struct Case {
        std::string head;
        Parsed want;
    };
    const std::vector<Case> cases = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", {State::done, "GET", "/metrics", true, false}},
        {"HEAD /health?full=1 HTTP/1.1\r\n\r\n", {State::done, "HEAD", "/health", true, false}},
        {"GET / HTTP/1.0\r\n\r\n", {State::done, "GET", "/", false, false}},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", {State::done, "GET", "/", true, false}},
        {"GET / HTTP/1.1\r\nconnection: foo, close\r\n\r\n", {State::done, "GET", "/", false, false}},
        {"GET / HTTP/1.1\nHost: x\n\n", {State::done, "GET", "/", true, false}},
        {"\r\nGET / HTTP/1.1\r\n\r\n", {State::done, "GET", "/", true, false}},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", {State::done, "POST", "/", true, true}},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {State::done, "POST", "/", true, false}},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", {State::done, "POST", "/", true, true}},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {State::bad, "", "", false, false}},
        {"GET / HTTP/2.0\r\n\r\n", {State::bad, "", "", false, false}},
        {"GET http://x/ HTTP/1.1\r\n\r\n", {State::bad, "", "", false, false}},
        {"GET /a b HTTP/1.1\r\n\r\n", {State::bad, "", "", false, false}},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", {State::bad, "", "", false, false}},
        {"G(T / HTTP/1.1\r\n\r\n", {State::bad, "", "", false, false}},
        {"GET / HTTP/1.1\r\n X: folded\r\n\r\n", {State::bad, "", "", false, false}},
        {"GET /" + std::string(80, 'a') + " HTTP/1.1\r\n\r\n", {State::too_large, "", "", false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        // A malformed head is taken to its end too: fed a byte at a time, the parser must ask for
        // more until the last byte and then say bad. The long path stops at 64 bytes for each
        // piece size: pieces of 7 make 63 after nine calls, and the tenth takes one byte.
        Parsed want = c.want;
        // The bytes after the head are not taken; past the bound, all it may hold.
        want.used = c.want.state == State::too_large ? 64 : c.head.size();
        // The last size hands over the head and the next request in one call: for the first case
        // 34 + 22 = 56 bytes, of which 34 must be taken. Pieces of 1 put a boundary between CR and
        // LF as well.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.head.size() + next.size()}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(parse(c.head + next, piece), want);
        }
    }
}

// A real server on loopback, driven by a client thread.
class ServerTest : public testing::Test {
  protected:
    // Port 0 lets the system pick a free port, which is read back for connect(). A failed ASSERT
    // leaves just this function, before the thread is started.
    void start(ServerSettings settings) {
        auto made = Server::listen(
            io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
            [this](const ServerRequest& r) {
                ++served;
                return ServerResponse{200, "text/plain", "at " + r.path};
            },
            settings);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Server>>(made));
        server = std::move(std::get<std::unique_ptr<Server>>(made));
        port = server->local_endpoint().port();
        loop = std::thread([this] {
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    }
    // stop() has to come before join(), as the work guard otherwise keeps run() going. The join
    // must come before the members are destroyed: destroying a thread that is still joinable ends
    // the program.
    void TearDown() override {
        io.stop();
        if (loop.joinable()) loop.join();
    }

    tcp::socket connect() {
        tcp::socket s(client_io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        return s;
    }
    // Everything until the server closes.
    static std::string read_all(tcp::socket& s) {
        // End of stream and a reset both end the loop, with no bytes and an error set, so a
        // connection closed without an answer gives an empty string.
        std::string out;
        asio::error_code ec;
        char buf[4096];
        for (std::size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 || !ec;) out.append(buf, n);
        return out;
    }

    // Declared before the server and so destroyed after it, since the server works on this
    // context's executor.
    asio::io_context io, client_io;
    std::unique_ptr<Server> server;
    std::thread loop;
    unsigned short port = 0;
    std::atomic<int> served{0};
};

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrderAndCloseHonoured) {
    start({});
    tcp::socket s = connect();
    asio::write(s,
                asio::buffer(std::string("GET /a HTTP/1.1\r\n\r\nHEAD /b HTTP/1.1\r\n\r\nPUT /c HTTP/1.1\r\n\r\n"
                                         "GET /d HTTP/1.1\r\nConnection: close\r\n\r\nGET /never HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(read_all(s),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nCache-Control: no-store\r\n\r\nat /a"
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nCache-Control: no-store\r\n\r\n"
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 29\r\n"
              "Cache-Control: no-store\r\nAllow: GET, HEAD\r\n\r\nOnly GET and HEAD are served\n"
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\nat /d");
    // /a, /b and /d reach the handler; HEAD counts, though its answer gives the length 5 without
    // the body. PUT is refused without the handler, and /never follows the request that asked for
    // the close.
    EXPECT_EQ(served, 3);
}

TEST_F(ServerTest, BoundsHoldWhateverAClientSends) {
    ServerSettings settings;
    settings.max_head_bytes = 1024;
    settings.max_connections = 4;
    settings.request_timeout = 300ms;
    start(settings);

    // A head past the bound: 431, closed.
    tcp::socket big = connect();
    asio::error_code ignored;
    asio::write(big, asio::buffer("GET / HTTP/1.1\r\nX: " + std::string(4096, 'a')), ignored);
    EXPECT_TRUE(read_all(big).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));

    // Connections past the bound are closed at once; those held, at the
    // request bound.
    std::vector<tcp::socket> held;
    for (int i = 0; i < 4; ++i) held.push_back(connect());
    // connect() can return before the server has accepted the connection; the pause lets the four
    // fill the limit before the fifth arrives.
    std::this_thread::sleep_for(50ms);
    tcp::socket extra = connect();
    EXPECT_EQ(read_all(extra), "");
    const auto began = std::chrono::steady_clock::now();
    for (auto& s : held) EXPECT_EQ(read_all(s), "");
    // The four sent nothing and time out side by side, so the loop waits about once, not four
    // times. The clock starts after the 50 ms pause, leaving some 250 of the 300 ms; 200 allows
    // slack, yet fails a server that drops them at once.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);

    // And a client is served again.
    tcp::socket after = connect();
    asio::write(after, asio::buffer(std::string("GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n")));
    EXPECT_TRUE(read_all(after).ends_with("\r\n\r\nat /ok"));
    EXPECT_EQ(served, 1);
}

TEST(ListenAddress, AddressesAndPorts) {
    struct Case {
        std::string text;
        std::string want;  // the endpoint as asio writes it, or the reason's start
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:9840", "127.0.0.1:9840"},
        {"[::1]:9840", "[::1]:9840"},
        {"0.0.0.0:1", "0.0.0.0:1"},
        {"127.0.0.1:65535", "127.0.0.1:65535"},
        {"127.0.0.1:0", "the port"},
        {"127.0.0.1:65536", "the port"},
        {"127.0.0.1:+80", "the port"},
        {"127.0.0.1:", "the port"},
        {"127.0.0.1", "an address and a port"},
        {"localhost:9840", "an IPv4 address"},
        {"::1:9840", "an IPv4 address"},
        {"[127.0.0.1]:9840", "an IPv4 address"},
    };
    for (const auto& c : cases) {
        auto got = parse_listen_address(c.text);
        // A text wrongly accepted fails here too, since no endpoint prints like the start of a
        // reason.
        if (auto* e = std::get_if<tcp::endpoint>(&got)) {
            std::ostringstream os;
            os << *e;
            EXPECT_EQ(os.str(), c.want) << c.text;
        } else {
            EXPECT_TRUE(std::get<std::string>(got).starts_with(c.want)) << c.text << ": " << std::get<std::string>(got);
        }
    }
}

}  // namespace
}  // namespace quorvel::http
