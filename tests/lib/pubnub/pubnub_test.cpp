// The client against a loopback PubNub: a small HTTP/1.1 server on the test's
// own io_context that answers grants and publishes at once and holds each
// subscribe long poll open until the test answers it.
#include "lib/pubnub/pubnub.hpp"

#include "lib/pubnub/rest.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

// GCC 12 pairs asio's frame allocator with the sized operator delete of the
// frame base and takes them for a mismatch in long coroutine lambdas (a false
// positive of the compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::pubnub {
namespace {

using asio::ip::tcp;
// With this token an awaited operation hands back its error code as the first tuple element
// instead of throwing, so a dropped connection ends a coroutine quietly.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

const char kPublishKey[] = "pub-c-11111111-2222-3333-4444-555555555555";
const char kSubscribeKey[] = "sub-c-66666666-7777-8888-9999-000000000000";
const char kSecretKey[] = "sey-h-CeQmKA3eWTYvDYIxu5N5OTVlhk70EZA7p6Vh";
// The clock is frozen here, so every signed request carries timestamp=1709647629 and whole queries
// can be compared as text.
constexpr std::int64_t kNow = 1709647629;

struct Reply {
    int status = 200;
    std::string body;
};

// The path stays percent-encoded as it arrived and raw_query keeps the order of the parameters;
// only the values in the map are decoded.
struct Seen {
    std::string path;
    std::string raw_query;
    std::map<std::string, std::string> query;  // decoded

    // The request carries the signature of its own path and query.
    bool validly_signed() const {
        // The signature cannot cover itself, so it is dropped before the text to sign is rebuilt
        // from the decoded query. The check uses the library's own signing functions, so it proves
        // that a request agrees with them.
        Params params;
        for (const auto& [k, v] : query)
            if (k != "signature") params.emplace_back(k, v);
        auto text = string_to_sign("GET", kPublishKey, path, canonical_query(params), "");
        // count comes first because at would throw on an unsigned request, which should simply
        // give false.
        return query.count("signature") && query.at("signature") == signature(kSecretKey, text);
    }
};

// One connection carries one request. serve either replies at once and closes, or parks the socket
// in open_polls_, where it stays open until answer takes it. Everything runs on the io_context
// that the test itself runs, on one thread, so the shared vectors and the map need no lock.
class FakePubnub {
  public:
    // Port 0 lets the system pick a free port. port_ keeps the number for origin and listen_again,
    // and must be declared after acceptor_, from which it is initialized.
    explicit FakePubnub(asio::io_context& io)
        : io_(io),
          acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          port_(acceptor_.local_endpoint().port()),
          arrived_(io) {
        listen();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Connections are refused until listen_again().
    void stop_listening() { acceptor_.close(); }
    // Call it after stop_listening, which frees the port and ends the former accept loop. Binding
    // the same port again keeps the origin already given to clients valid.
    void listen_again() {
        acceptor_ = tcp::acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        listen();
    }

    std::function<Reply(const Seen&)> on_call = [](const Seen&) { return Reply{}; };
    std::vector<Seen> calls;  // grants and publishes
    std::vector<Seen> polls;  // subscribe requests, in order of arrival

    // Waits until the n-th long poll (from 0) has arrived.
    rt::Task<const Seen*> poll(std::size_t n) {
        // Any arriving poll wakes the waiter, so the count is checked again each time; a poll that
        // came earlier is returned without waiting.
        while (polls.size() <= n) {
            // A timer set to the end of time serves as a signal: it does not fire by itself, and
            // serve wakes the waiter by cancelling it.
            arrived_.expires_at(asio::steady_timer::time_point::max());
            co_await arrived_.async_wait(kTuple);
        }
        co_return &polls[n];
    }

    // GCC 12 may destroy a temporary argument of a coroutine twice: callers
    // pass a named reply.
    rt::Task<const Seen*> answer(std::size_t n, const Reply& reply) {
        const Seen* seen = co_await poll(n);
        // The socket leaves the map here, so a poll can be answered once; a second answer to the
        // same n would throw from at.
        auto socket = std::move(open_polls_.at(n));
        open_polls_.erase(n);
        co_await respond(*socket, reply);
        co_return seen;
    }

  private:
    void listen() { asio::co_spawn(io_, accept_loop(), asio::detached); }

    rt::Task<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
            // Closing the acceptor completes the pending accept with an error, which is how
            // stop_listening ends this loop. Connections accepted before that are not touched.
            if (ec) co_return;
            // Each connection gets its own coroutine, so a slow request head does not hold up the
            // next accept.
            asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
        }
    }

    rt::Task<void> serve(std::shared_ptr<tcp::socket> socket) {
        std::string head;
        // The requests served here are GETs without a body, so reading up to the blank line is
        // enough.
        auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
        if (ec) co_return;
        // "GET /path?query HTTP/1.1"
        auto sp1 = head.find(' ');
        // The target lies between the first two spaces. For "GET /a?b=1 HTTP/1.1" they are at 3
        // and 10, so six characters from position 4 give "/a?b=1".
        auto target = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
        Seen seen;
        auto q = target.find('?');
        seen.path = target.substr(0, q);
        if (q != std::string::npos) seen.raw_query = target.substr(q + 1);
        std::size_t pos = 0;
        while (pos < seen.raw_query.size()) {
            // For the last pair find gives npos, and min turns that into the end of the query.
            auto end = std::min(seen.raw_query.find('&', pos), seen.raw_query.size());
            auto pair = seen.raw_query.substr(pos, end - pos);
            auto eq = pair.find('=');
            seen.query[pair.substr(0, eq)] = query_decode(pair.substr(eq + 1));
            pos = end + 1;
        }
        if (seen.path.starts_with("/v2/subscribe/")) {
            // The key is the index this request is about to get in polls, so it must be taken
            // before the push_back. The stored shared_ptr keeps the connection open after this
            // coroutine returns.
            open_polls_[polls.size()] = socket;
            polls.push_back(std::move(seen));
            // Wakes poll only once both the socket and the request are stored, since answer needs
            // the two together.
            arrived_.cancel();
            co_return;
        }
        // Recorded before the reply goes out, so a test that has received the delivery can rely on
        // finding the request in calls.
        calls.push_back(seen);
        co_await respond(*socket, on_call(seen));
    }

    static rt::Task<void> respond(tcp::socket& socket, const Reply& r) {
        std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                          " X\r\nContent-Type: text/javascript; charset=\"UTF-8\"\r\n"
                          "Content-Length: " +
                          std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
        // out lives in the coroutine frame until the write is done. The result is dropped on
        // purpose: a client that has already given up on its request must not disturb the server.
        co_await asio::async_write(socket, asio::buffer(out), kTuple);
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    unsigned short port_;
    asio::steady_timer arrived_;
    // Holds the polls not answered yet, keyed by their index in polls. An entry left here, as in
    // the timeout test, keeps its connection open from the server's side.
    std::map<std::size_t, std::shared_ptr<tcp::socket>> open_polls_;
};

// r is fixed at 12, which is why later polls are expected to carry tr=12.
std::string batch(const std::string& tt, const std::string& messages = "") {
    return R"({"t":{"t":")" + tt + R"(","r":12},"m":[)" + messages + "]}";
}

// The entry's own token is "1", unlike any batch token, so a delivery that took its token from
// here would show up at once.
std::string entry(const std::string& d, const std::string& channel = "ch") {
    return R"({"a":"3","f":0,"i":"svc","p":{"t":"1","r":12},"k":"sub","c":")" + channel + R"(","d":)" + d + "}";
}

// Members are destroyed in reverse order, so io must come first: the HTTP client and the server
// both use it. Each test's Client is a local of the test body and is gone before any of them.
class PubnubClient : public ::testing::Test {
  protected:
    asio::io_context io;
    http::Client http{io.get_executor(), {}};
    FakePubnub server{io};
    Queue ok, err;

    // Returns a fresh copy that a test may change before it builds its client. The pause of 20 ms
    // keeps tests with retries quick, while the long timeouts stay out of the way.
    Settings settings() {
        Settings s;
        s.publish_key = kPublishKey;
        s.subscribe_key = kSubscribeKey;
        s.secret_key = kSecretKey;
        s.uuid = "asterisk-binary-acme";
        s.pnsdk = "Quorvel-Cpp/1.1.0";
        s.origin = server.origin();
        s.subscribe_timeout = 30s;
        s.request_timeout = 10s;
        s.connect_timeout = 5s;
        s.retry_pause = 20ms;
        s.clock = [] { return kNow; };
        return s;
    }

    // Runs the test's steps on the loop; a step that never completes ends
    // the run after a generous limit instead of hanging the suite.
    void run(std::function<rt::Task<void>()> steps) {
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> rt::Task<void> {
                co_await steps();
                done = true;
                // A subscribed client keeps a long poll open, so the loop would not run out of
                // work by itself; it has to be stopped.
                io.stop();
            },
            [](std::exception_ptr e) {
                // Rethrowing here carries an exception from the steps out of io.run into the test,
                // where it counts as a failure.
                if (e) std::rethrow_exception(e);
            });
        asio::steady_timer limit(io, 60s);
        limit.async_wait([&](asio::error_code ec) {
            // A cancelled timer also calls its handler, with an error; only a real expiry may stop
            // the loop.
            if (!ec) io.stop();
        });
        io.run();
        EXPECT_TRUE(done) << "steps did not finish";
    }

    // A closed queue gives a text that is not JSON and matches no expected delivery. If nothing
    // arrives, the wait lasts until the limit in run ends it.
    static rt::Task<std::string> next(Queue& q) {
        auto v = co_await q.receive();
        co_return v.value_or("<closed>");
    }

    // Subscribes to "ch" and answers the handshake with the token
    // 17096476290000000; returns the handshake request.
    rt::Task<const Seen*> connect(Client& client) {
        client.subscribe("ch", ok, err);
        const Seen* handshake = co_await server.answer(0, handshake_reply);
        EXPECT_EQ(co_await next(ok), R"([1,"Subscription to channel 'ch' connected","ch"])");
        co_return handshake;
    }

    const Reply handshake_reply{200, batch("17096476290000000")};
};

TEST_F(PubnubClient, GrantSendsSignedFlagsAndPassesTheReplyOn) {
    // The reply is compared as a whole string, so it must be passed on unparsed: writing it again
    // with sorted keys would already fail.
    const std::string reply =
        R"({"message":"Success","payload":{"level":"channel","subscribe_key":"sub-c-66666666-7777-8888-9999-000000000000","ttl":0,"channels":{"ASTERISK_CONNECT_COMMANDS_acme":{"r":1,"w":0,"m":0,"d":0,"g":0,"u":0,"j":0}}},"service":"Access Manager","status":200})";
    server.on_call = [&](const Seen&) { return Reply{200, reply}; };
    Client client(io.get_executor(), http, settings());
    auto unsigned_settings = settings();
    unsigned_settings.secret_key.clear();
    Client no_secret(io.get_executor(), http, unsigned_settings);

    run([&]() -> rt::Task<void> {
        client.grant("ASTERISK_CONNECT_COMMANDS_acme", true, false, ok, err);
        EXPECT_EQ(co_await next(ok), reply);
        no_secret.grant("ch", false, true, ok, err);
        EXPECT_EQ(co_await next(err), R"([0,"Missing Secret Key","ch"])");
    });

    // One call for two grants: the client without a secret key has to refuse before anything is
    // sent.
    ASSERT_EQ(server.calls.size(), 1u);
    const auto& seen = server.calls[0];
    EXPECT_EQ(seen.path, std::string("/v2/auth/grant/sub-key/") + kSubscribeKey);
    EXPECT_EQ(seen.raw_query.substr(0, seen.raw_query.find("&signature=")),
              "channel=ASTERISK_CONNECT_COMMANDS_acme&r=1&w=0&m=0&d=0&g=0&j=0&u=0&ttl=0"
              "&uuid=asterisk-binary-acme&pnsdk=Quorvel-Cpp%2F1.1.0&timestamp=1709647629");
    EXPECT_TRUE(seen.validly_signed());
    EXPECT_EQ(seen.raw_query.find(kSecretKey), std::string::npos);
}

TEST_F(PubnubClient, PublishDeliversOnceByTheAnswer) {
    struct Case {
        const char* name;
        Reply reply;
        bool success;
        std::string delivery;
    };
    // A refused array yields its second element as the text, any other refused body is quoted
    // whole, and both carry the HTTP status. A 200 that is not JSON also goes to err, but without
    // a status, so it has three elements instead of four.
    const Case cases[] = {
        {"accepted", {200, R"([1,"Sent","17096476295555555"])"}, true, R"([1,"Sent","17096476295555555"])"},
        {"refused, array", {400, R"([0,"Invalid Key","17096476295555555"])"}, false, R"([0,"Invalid Key",400,"ch"])"},
        {"refused, object",
         {403, R"({"error":true,"message":"Forbidden"})"},
         false,
         R"([0,"{\"error\":true,\"message\":\"Forbidden\"}",403,"ch"])"},
        {"refused, not JSON", {502, "Bad Gateway"}, false, R"([0,"Bad Gateway",502,"ch"])"},
        {"200 but not JSON", {200, "<html>"}, false, R"([0,"Invalid JSON in reply: \u003chtml\u003e","ch"])"},
    };
    Client client(io.get_executor(), http, settings());
    std::size_t i = 0;
    // The handler reads i when the request arrives. This works because the loop waits for each
    // delivery before it moves on to the next case.
    server.on_call = [&](const Seen&) { return cases[i].reply; };

    run([&]() -> rt::Task<void> {
        for (; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            client.publish("ch", R"({"a":"b c"})", ok, err);
            EXPECT_EQ(co_await next(cases[i].success ? ok : err), cases[i].delivery);
        }
    });

    for (const auto& seen : server.calls) {
        EXPECT_EQ(seen.path,
                  std::string("/publish/") + kPublishKey + "/" + kSubscribeKey + "/0/ch/0/%7B%22a%22%3A%22b%20c%22%7D");
        EXPECT_TRUE(seen.validly_signed());
    }
}

TEST_F(PubnubClient, PublishesOnOneChannelGoOutInTheOrderAsked) {
    Client client(io.get_executor(), http, settings());
    server.on_call = [](const Seen&) { return Reply{200, R"([1,"Sent","17096476295555555"])"}; };
    constexpr int kCount = 20;
    run([&]() -> rt::Task<void> {
        // Nothing is awaited between these calls, so all twenty are asked for before the loop can
        // run any of them. The order on the wire then depends on the client alone.
        for (int i = 0; i < kCount; ++i) client.publish("ch", std::to_string(i), ok, err);
        for (int i = 0; i < kCount; ++i) co_await next(ok);
    });
    ASSERT_EQ(server.calls.size(), std::size_t{kCount});
    for (int i = 0; i < kCount; ++i) {
        const auto& path = server.calls[static_cast<std::size_t>(i)].path;
        // The message is the last path segment, so the number after the final slash tells which
        // publish this was.
        EXPECT_EQ(path.substr(path.rfind('/') + 1), std::to_string(i));
    }
}

TEST_F(PubnubClient, PublishFailsWithoutSendingOrWhenNobodyListens) {
    auto no_key = settings();
    no_key.publish_key.clear();
    Client keyless(io.get_executor(), http, no_key);
    auto closed = settings();
    {
        // The probe borrows a free port and gives it back at the end of the block, which leaves an
        // address where nobody listens.
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed.origin = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    }
    Client unreachable(io.get_executor(), http, closed);

    // Kept outside the steps because the ASSERT macros contain a plain return, which a coroutine
    // does not allow.
    std::string refused;
    run([&]() -> rt::Task<void> {
        keyless.publish("ch", "null", ok, err);
        EXPECT_EQ(co_await next(err), R"([0,"Missing Publish Key","ch"])");
        unreachable.publish("ch", "null", ok, err);
        refused = co_await next(err);
    });
    EXPECT_TRUE(server.calls.empty());
    auto v = nlohmann::json::parse(refused, nullptr, false);
    ASSERT_TRUE(v.is_array()) << refused;
    ASSERT_EQ(v.size(), 3u) << refused;
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[2], "ch");
    // The error text may name the URL, but not its query, which holds the uuid and the signature.
    EXPECT_EQ(refused.find('?'), std::string::npos) << refused;
}

TEST_F(PubnubClient, SubscribeConnectsThenDeliversEachMessageInOrder) {
    Client client(io.get_executor(), http, settings());
    run([&]() -> rt::Task<void> {
        auto* handshake = co_await connect(client);
        EXPECT_EQ(handshake->path, std::string("/v2/subscribe/") + kSubscribeKey + "/ch/0");
        EXPECT_EQ(handshake->query.at("tt"), "0");
        EXPECT_EQ(handshake->query.count("tr"), 0u);
        EXPECT_TRUE(handshake->validly_signed());

        // The keys are sent as command, b and must be delivered as b, command, because messages
        // are written again with sorted keys.
        const Reply one{200, batch("17096476291234568", entry(R"({"command":"GET_STATUS","b":1})"))};
        auto* first = co_await server.answer(1, one);
        EXPECT_EQ(first->query.at("tt"), "17096476290000000");
        EXPECT_EQ(first->query.at("tr"), "12");
        EXPECT_EQ(co_await next(ok), R"([[{"b":1,"command":"GET_STATUS"}],"17096476291234568","ch"])");

        // A time token past a double's precision stays as the service wrote it.
        const Reply three{200, batch("17096476299999999", entry(R"({"n":1})") + "," + entry("2", "other") + "," +
                                                              entry(R"("hello+world%21")") + "," + entry("[3]"))};
        // Between 2^53 and 2^54 a double holds only even integers, so 17096476299999999 would
        // change if it passed through one. The entry for "other" is skipped, which leaves three
        // deliveries out of four entries, all with the batch's token.
        co_await server.answer(2, three);
        EXPECT_EQ(co_await next(ok), R"([[{"n":1}],"17096476299999999","ch"])");
        EXPECT_EQ(co_await next(ok), R"([["hello world!"],"17096476299999999","ch"])");
        EXPECT_EQ(co_await next(ok), R"([[[3]],"17096476299999999","ch"])");
        auto* after = co_await server.poll(3);
        EXPECT_EQ(after->query.at("tt"), "17096476299999999");
        EXPECT_TRUE(after->validly_signed());
    });
}

TEST_F(PubnubClient, SubscribeTimedOutPollIsRetriedFromTheLastToken) {
    auto s = settings();
    // Short enough to let poll 1 run out quickly, yet it also applies to the handshake, which the
    // server must answer within it.
    s.subscribe_timeout = 300ms;
    Client client(io.get_executor(), http, s);
    run([&]() -> rt::Task<void> {
        co_await connect(client);
        // Poll 1 is left unanswered.
        EXPECT_EQ(co_await next(err), R"([0,"Subscription to channel timed out.","ch"])");
        const Reply one{200, batch("17096476291234568", entry("1"))};
        auto* retry = co_await server.answer(2, one);
        EXPECT_EQ(retry->query.at("tt"), "17096476290000000");
        // No reconnection notice: the service was reachable all along.
        EXPECT_EQ(co_await next(ok), R"([[1],"17096476291234568","ch"])");
    });
}

TEST_F(PubnubClient, SubscribeRecoversFromAnOutageWhereItLeftOff) {
    auto s = settings();
    // Two, so that the two unreachable attempts below are enough to bring up the retry limit
    // notice.
    s.retry_limit = 2;
    Client client(io.get_executor(), http, s);
    run([&]() -> rt::Task<void> {
        co_await connect(client);

        // The service answers garbage, fails, then cannot be reached at all.
        const Reply garbage{200, "<html>"};
        co_await server.answer(1, garbage);
        EXPECT_EQ(co_await next(err), R"([0,"Invalid subscribe reply: \u003chtml\u003e","ch"])");
        // Poll 2 must have arrived before the acceptor closes. Its connection is already accepted
        // and stays open, so it can still be answered with the 500 while every new connection is
        // refused.
        co_await server.poll(2);
        server.stop_listening();
        const Reply failing{500, R"({"error":true})"};
        co_await server.answer(2, failing);
        EXPECT_EQ(co_await next(err), R"([0,"{\"error\":true}","ch"])");
        for (int attempt = 1; attempt <= 2; ++attempt) {
            // The wording of a connection error depends on the system, so only the shape, the
            // leading 0 and the channel are checked.
            auto v = nlohmann::json::parse(co_await next(err), nullptr, false);
            EXPECT_TRUE(v.is_array() && v.size() == 3 && v[0] == 0 && v[2] == "ch") << v;
        }
        // This follows the second failed connection, not the garbage and the 500 before it,
        // although those were two failures as well.
        EXPECT_EQ(co_await next(err), R"([0,"Subscription retry limit reached; still retrying","ch"])");

        // Back: the poll resumes from the last token and gets what was
        // published meanwhile, after the reconnection notice.
        server.listen_again();
        const Reply missed{200, batch("17096476291234568", entry(R"("sent during the outage")"))};
        // The refused attempts never reached the server, so the first poll after the outage has
        // index 3.
        auto* resumed = co_await server.answer(3, missed);
        EXPECT_EQ(resumed->query.at("tt"), "17096476290000000");
        EXPECT_EQ(resumed->query.at("tr"), "12");
        EXPECT_EQ(co_await next(ok), R"([1,"Subscription to channel 'ch' reconnected","ch"])");
        EXPECT_EQ(co_await next(ok), R"([["sent during the outage"],"17096476291234568","ch"])");
    });
}

}  // namespace
}  // namespace quorvel::pubnub
