/*
 * Tests the AMI client over real loopback connections against a scripted PBX in the same thread.
 * The fixture owns one io_context on which client and PBX take turns; nothing moves unless a
 * helper such as run_until runs it, so a test sets a state up, runs until a condition holds and
 * then looks at what each side recorded. The PBX keeps the raw bytes and parsed actions of every
 * connection, and the fixture keeps the client's notices and progress reports in order of arrival.
 * After each test the client is stopped and its tasks must end.
 */
#include "lib/ami/client.hpp"

#include "lib/ami/uuid.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

namespace quorvel::ami {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using rt::Task;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the variant.
const char* const uuid_form = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Makes a plain list of owned strings that can outlive the message and be compared whole, order
// included.
Pairs pairs_of(const Message& m) {
    Pairs out;
    for (auto [name, value] : m) out.emplace_back(name, value);
    return out;
}

// A complete message with CRLF line ends; the blank line at the end is what lets a parser hand it
// over.
std::string reply(std::string_view id, std::string_view response, std::string_view message) {
    return "Response: " + std::string(response) + "\r\nActionID: " + std::string(id) +
           "\r\nMessage: " + std::string(message) + "\r\n\r\n";
}

// Gives an empty text when the action carries no ActionID.
std::string id_of(const Message& m) { return std::string(m.get("ActionID").value_or("")); }

// Completion handler for the spawned coroutines: an exception that leaves one comes out of the
// running loop and fails the test instead of vanishing.
void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// A PBX on loopback: greets every connection, answers actions through
// `answer`, and records what it receives.
class FakePbx {
  public:
    struct Conn {
        explicit Conn(tcp::socket s) : sock(std::move(s)) {}
        tcp::socket sock;
        std::string received;
        std::vector<Message> actions;
        // Set when reading stops, whether the client closed its end or the test closed this
        // socket.
        bool ended = false;
    };

    // Port 0 lets the system pick a free port, which port() then reports, so parallel runs do not
    // clash.
    explicit FakePbx(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io, accept_loop(), rethrow);
    }
    ~FakePbx() {
        asio::error_code ignored;
        acceptor_.close(ignored);
        for (auto& c : conns) c->sock.close(ignored);
    }

    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

    // Writes to the newest connection, so one must have been accepted. Errors are dropped on
    // purpose: a test may send after the client has closed its end.
    void send(std::string_view bytes) {
        asio::error_code ignored;
        asio::write(conns.back()->sock, asio::buffer(bytes), ignored);
    }

    // Read anew for each connection, so a test has to set it before it runs the loop.
    std::string greeting = "Asterisk Call Manager/5.0.1\r\n";
    // The reply to write for an action, or nothing to leave it unanswered.
    std::function<std::optional<std::string>(const Message&)> answer =
        [](const Message& a) -> std::optional<std::string> {
        if (a.get("Action") == "Login") return reply(id_of(a), "Success", "Authentication accepted");
        return std::nullopt;
    };
    // In order of acceptance, and kept after they end, so a test can inspect an earlier attempt
    // after a reconnect. The reading coroutine shares ownership, so clearing the list does not
    // pull a connection away from under it.
    std::vector<std::shared_ptr<Conn>> conns;

  private:
    Task<void> accept_loop() {
        for (;;) {
            asio::error_code ec;
            tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // Closing the acceptor ends the pending accept with an error, and that ends this loop.
            if (ec) co_return;
            auto c = std::make_shared<Conn>(std::move(s));
            conns.push_back(c);
            // The greeting goes out before anything is read, because the client waits for it
            // before it logs in.
            asio::write(c->sock, asio::buffer(greeting), ec);
            asio::co_spawn(acceptor_.get_executor(), serve(c), rethrow);
        }
    }

    Task<void> serve(std::shared_ptr<Conn> c) {
        // One parser for the life of the connection, so an action split over two reads is still
        // put together.
        Parser parser;
        std::array<char, 4096> buf;
        for (;;) {
            asio::error_code ec;
            const std::size_t n =
                co_await c->sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                c->ended = true;
                co_return;
            }
            c->received.append(buf.data(), n);
            for (auto& m : parser.feed({buf.data(), n})) {
                // Recorded before the reply is written, so a test waiting for the number of
                // actions also sees those left unanswered.
                c->actions.push_back(m);
                if (auto r = answer(m)) asio::write(c->sock, asio::buffer(*r), ec);
            }
        }
    }

    tcp::acceptor acceptor_;
};

using Slot = std::shared_ptr<std::optional<ActionResult>>;

// Takes its arguments by value so that the coroutine's frame owns them: the caller returns before
// the action is done. The slot is shared with the test and stays empty until the result is there.
Task<void> deliver(std::shared_ptr<Client> c, Fields f, Slot slot) { *slot = co_await c->send_action(std::move(f)); }

class AmiClientTest : public testing::Test {
  protected:
    Settings settings() {
        Settings s;
        s.secret = "s3cret";
        s.port = pbx.port();
        // A short wait keeps the reconnect tests quick, while the 5 s action limit stays clear of
        // tests that do not expect a timeout.
        s.reconnect_wait = 20ms;
        s.action_timeout = 5s;
        return s;
    }

    void start(Settings s) {
        client = Client::create(io.get_executor(), std::move(s));
        // The handlers can be added after start() because the loop does not run until the test
        // calls run_until.
        client->start();
        for (const char* name : {"connect", "error"})
            client->on_notice(name, [this, name](std::string text) {
                notices.emplace_back(name, text);
                timeline.push_back(std::string(name) + ": " + text);
            });
        client->on_progress([this](const Progress& p) {
            // A dropped report carries a byte count instead of a text, so the count takes the
            // place of the detail.
            const std::string detail = p.step == Progress::Step::dropped ? std::to_string(p.bytes) : p.detail;
            steps.emplace_back(step_name(p.step), detail);
            timeline.push_back(step_name(p.step) + ": " + detail);
        });
    }

    static std::string step_name(Progress::Step step) {
        switch (step) {
            case Progress::Step::connect_failed:
                return "connect_failed";
            case Progress::Step::connected:
                return "connected";
            case Progress::Step::greeted:
                return "greeted";
            case Progress::Step::logged_in:
                return "logged_in";
            case Progress::Step::login_failed:
                return "login_failed";
            case Progress::Step::dropped:
                return "dropped";
        }
        // Reached only by a value outside the enumeration, since each named step returns above.
        return "?";
    }

    void start() { start(settings()); }

    // Runs at most one handler between two looks at the condition, so a test stops close to the
    // moment it becomes true. Returns false after 10 s, which keeps a hung client from hanging the
    // whole run.
    bool run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The loop counts as stopped once it runs out of work, and then would run nothing
            // more.
            io.restart();
            io.run_one_for(10ms);
        }
        return true;
    }

    // For showing that something does not happen: it keeps the loop going for the whole time. The
    // 10 s limit of run_until still applies, so longer times are cut short.
    void run_for(std::chrono::milliseconds d) {
        const auto deadline = std::chrono::steady_clock::now() + d;
        run_until([&] { return std::chrono::steady_clock::now() >= deadline; });
    }

    // Only queues the action; it reaches the client when the loop next runs. Use wait() or
    // run_until to see the outcome.
    Slot send(Fields f) {
        auto slot = std::make_shared<std::optional<ActionResult>>();
        asio::co_spawn(io, deliver(client, std::move(f), slot), rethrow);
        return slot;
    }

    // On a timeout the check fails and an empty result is returned, so the caller goes on without
    // reading an empty slot.
    ActionResult wait(const Slot& slot) {
        EXPECT_TRUE(run_until([&] { return slot->has_value(); }));
        return slot->value_or(ActionResult{});
    }

    void log_in() {
        start();
        ASSERT_TRUE(run_until([&] { return client->logged_in(); }));
    }

    // `why`: what the progress report tells of the failure.
    void expect_login_failure(Settings s, const std::string& notice, const std::string& why) {
        start(std::move(s));
        // Waits until the second attempt has begun, which proves the retry. The first attempt
        // accounts for five timeline entries, so a sixth belongs to the second.
        ASSERT_TRUE(run_until([&] { return pbx.conns.size() >= 2 && notices.size() >= 3 && timeline.size() >= 6; }));
        EXPECT_TRUE(conn(0).ended);
        EXPECT_EQ(Pairs(notices.begin(), notices.begin() + 3),
                  (Pairs{{"connect", connected()}, {"error", notice}, {"connect", connected()}}));
        // Only the first attempt is compared in full. The timeline mixes notices and progress
        // reports, so this pins their order too: the error notice comes before the login_failed
        // report.
        const std::vector<std::string> first(timeline.begin(), timeline.begin() + 5);
        EXPECT_EQ(first, (std::vector<std::string>{"connected: ", "connect: " + connected(),
                                                   "greeted: Asterisk Call Manager/5.0.1", "error: " + notice,
                                                   "login_failed: " + why}));
        EXPECT_FALSE(client->logged_in());
    }

    // Counts from the oldest connection, unlike send(), and throws if there is no such connection
    // yet.
    FakePbx::Conn& conn(std::size_t i = 0) { return *pbx.conns.at(i); }

    // The text of the connect notice for the default greeting: its line without the line end, then
    // the address and port.
    std::string connected() { return "Connected to Asterisk Call Manager/5.0.1 127.0.0.1:" + pbx.port(); }

    void TearDown() override {
        if (client) client->stop();
        // The stop takes effect through the loop, so it has to run until the count of live tasks
        // is back where it began. Otherwise a leftover would disturb the next test's count.
        EXPECT_TRUE(run_until([&] { return rt::live_tasks() == baseline; })) << "tasks left running";
    }

    // The order of these members matters. The count is read before anything is started, the PBX is
    // built on io, and destruction in reverse order releases the client before the PBX and the
    // loop.
    const std::size_t baseline = rt::live_tasks();
    asio::io_context io;
    FakePbx pbx{io};
    std::shared_ptr<Client> client;
    Pairs notices;                      // (name, text) in arrival order
    Pairs steps;                        // progress reports: (step, detail) in arrival order
    std::vector<std::string> timeline;  // both, as "name: text"
};

TEST(AmiUuid, IsRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = random_uuid();
        ASSERT_TRUE(id);
        EXPECT_TRUE(std::regex_match(*id, std::regex(uuid_form))) << *id;
        // The set drops duplicates, so its size equals the number of rounds only if all the
        // identifiers differ.
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST_F(AmiClientTest, GreetsThenLogsInWithExactBytes) {
    Settings s = settings();
    s.username = "";  // falls back to admin
    start(s);
    // Also waits for the third report, because logged_in() alone does not show that the logged_in
    // step has reached the handler.
    ASSERT_TRUE(run_until([&] { return client->logged_in() && steps.size() == 3; }));
    EXPECT_EQ(notices, (Pairs{{"connect", connected()}}));
    EXPECT_EQ(steps, (Pairs{{"connected", ""}, {"greeted", "Asterisk Call Manager/5.0.1"}, {"logged_in", ""}}));
    ASSERT_EQ(conn().actions.size(), 1u);
    const std::string id = id_of(conn().actions[0]);
    EXPECT_TRUE(std::regex_match(id, std::regex(uuid_form))) << id;
    // The client ends its lines with a bare line feed and puts the ActionID last.
    EXPECT_EQ(conn().received, "Action: Login\nUsername: admin\nSecret: s3cret\nActionID: " + id + "\n\n");
}

TEST_F(AmiClientTest, RefusedLoginIsNoticedClosedAndRetried) {
    // Answers every action with an error, the login being the only one sent.
    pbx.answer = [](const Message& a) { return reply(id_of(a), "Error", "Authentication failed"); };
    expect_login_failure(settings(), "Asterisk login error: Login failed: Authentication failed",
                         "Authentication failed");
}

TEST_F(AmiClientTest, UnansweredLoginIsNoticedClosedAndRetried) {
    pbx.answer = [](const Message&) { return std::nullopt; };
    Settings s = settings();
    // Shows up in the expected reason as 0.05 s. The notice ends after its colon, since no message
    // came from the PBX to put there.
    s.action_timeout = 50ms;
    expect_login_failure(s, "Asterisk login error: Login failed: ", "no answer within 0.05 s");
}

// Asterisk's MD5 login: the challenge, then the Key it proves; the secret
// itself never written.
std::optional<std::string> md5_pbx(const Message& a) {
    // Grants a login only with the one Key that belongs to this challenge and the secret from
    // settings(); another secret, or a login without a Key, ends in the refusal at the bottom.
    const std::string id = id_of(a);
    if (a.get("Action") == "Challenge" && a.get("AuthType") == "MD5")
        return "Response: Success\r\nActionID: " + id + "\r\nChallenge: 840415273\r\n\r\n";
    if (a.get("Action") == "Login" && a.get("Key") == "d7994fd8cd10e2224514d095d0fd3f7b")
        return reply(id, "Success", "Authentication accepted");
    return reply(id, "Error", "Authentication failed");
}

TEST_F(AmiClientTest, Md5LoginAnswersTheChallengeWithoutTheSecret) {
    pbx.answer = md5_pbx;
    Settings s = settings();
    s.auth = Auth::md5;
    start(s);
    ASSERT_TRUE(run_until([&] { return client->logged_in(); }));
    ASSERT_EQ(conn().actions.size(), 2u);
    const std::string ask = id_of(conn().actions[0]), login = id_of(conn().actions[1]);
    // Compares every byte the client sent: the challenge request, then the login that carries the
    // Key where a plain login has the secret.
    EXPECT_EQ(conn().received, "Action: Challenge\nAuthType: MD5\nActionID: " + ask +
                                   "\n\nAction: Login\nAuthType: MD5\nUsername: admin\nKey: "
                                   "d7994fd8cd10e2224514d095d0fd3f7b\nActionID: " +
                                   login + "\n\n");
    EXPECT_EQ(md5_key("840415273", "s3cret"), "d7994fd8cd10e2224514d095d0fd3f7b");
}

TEST_F(AmiClientTest, Md5LoginRefusedAtEitherStepIsALoginFailure) {
    struct Case {
        std::string secret;
        std::function<std::optional<std::string>(const Message&)> answer;
        std::string message;
    } cases[] = {
        {"wrong", md5_pbx, "Authentication failed"},
        {"s3cret",
         [](const Message& a) -> std::optional<std::string> {
             // Refused at the first step, so the PBX's own message becomes the reason.
             if (a.get("Action") == "Challenge") return reply(id_of(a), "Error", "Must specify AuthType");
             return md5_pbx(a);
         },
         "Must specify AuthType"},
        {"s3cret",
         [](const Message& a) -> std::optional<std::string> {
             // A success without a Challenge field: there is nothing to compute a key from, so the
             // client gives a reason of its own.
             if (a.get("Action") == "Challenge") return reply(id_of(a), "Success", "no challenge here");
             return md5_pbx(a);
         },
         "no MD5 challenge in the reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (client) {  // the last case's client, and what it still posts
            client->stop();
            // Lets the stopped client finish before the lists are cleared, so that its last
            // notices do not turn up among those of the next case.
            run_for(50ms);
        }
        notices.clear();
        steps.clear();
        timeline.clear();
        // Makes conn(0) the first connection of this case again.
        pbx.conns.clear();
        pbx.answer = c.answer;
        Settings s = settings();
        s.auth = Auth::md5;
        s.secret = c.secret;
        expect_login_failure(s, "Asterisk login error: Login failed: " + c.message, c.message);
        // Neither the field name nor the secret may appear in the raw bytes, even though the login
        // failed.
        EXPECT_EQ(conn().received.find("Secret"), std::string::npos);
        EXPECT_EQ(conn().received.find(c.secret), std::string::npos);
    }
}

// Covers the whole 127 block, the IPv6 loopback, its IPv4-mapped form and the name localhost in
// either case.
TEST(AmiHost, LoopbackIsTheHostItself) {
    for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "localhost", "LocalHost"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    // The near misses: a mapped address outside 127, a name that merely starts with localhost, the
    // next block 128, an empty text and a link-local address.
    for (const char* host : {"192.0.2.1", "10.0.0.1", "::ffff:10.0.0.1", "pbx.example.com", "localhost.example.com",
                             "128.0.0.1", "", "fe80::1"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST_F(AmiClientTest, EventsReachTheHandlerInReadOrder) {
    start();
    std::vector<Pairs> events;
    client->on_event([&](const Message& m) { events.push_back(pairs_of(m)); });
    ASSERT_TRUE(run_until([&] { return client->logged_in(); }));
    // Five messages in one write. The event with an empty type and the response whose ActionID
    // matches no waiting action must not reach the handler, which leaves three.
    pbx.send(
        "Event: One\r\n\r\n"
        "Event: \r\nX: empty type\r\n\r\n"
        "Response: Success\r\nActionID: nobody-waits\r\n\r\n"
        "Event: Two\r\nX: 1\r\n\r\n"
        "Event: Three\r\n\r\n");
    EXPECT_TRUE(run_until([&] { return events.size() == 3; }));
    EXPECT_EQ(events, (std::vector<Pairs>{{{"Event", "One"}}, {{"Event", "Two"}, {"X", "1"}}, {{"Event", "Three"}}}));
}

// A stop that comes while a read's events are handed on (here from the
// handler of the first) loses none of those already read, and reads no more.
TEST_F(AmiClientTest, EventsAlreadyReadOutliveAStop) {
    start();
    std::vector<Pairs> events;
    client->on_event([&](const Message& m) {
        events.push_back(pairs_of(m));
        // Runs for each event, so the second and third calls stop a client that is already
        // stopped, and that has to be harmless.
        client->stop();
    });
    ASSERT_TRUE(run_until([&] { return client->logged_in(); }));
    // One write, so that all three events can arrive in the same read.
    pbx.send("Event: One\r\n\r\nEvent: Two\r\n\r\nEvent: Three\r\n\r\n");
    ASSERT_TRUE(run_until([&] { return conn().ended; }));
    // Goes to a connection the client has already closed; the short run after it gives a wrongly
    // delivered event time to show up.
    pbx.send("Event: Four\r\n\r\n");
    run_for(50ms);
    EXPECT_EQ(events, (std::vector<Pairs>{{{"Event", "One"}}, {{"Event", "Two"}}, {{"Event", "Three"}}}));
}

TEST_F(AmiClientTest, BytesAfterTheGreetingInTheFirstReadAreMessages) {
    // The greeting line and a whole event leave in one write. The client must cut at the first
    // line end and treat the rest as messages, even before its login is answered.
    pbx.greeting = "Asterisk Call Manager/5.0.1\r\nEvent: FullyBooted\r\nStatus: Fully Booted\r\n\r\n";
    std::vector<Pairs> events;
    start();
    client->on_event([&](const Message& m) { events.push_back(pairs_of(m)); });
    ASSERT_TRUE(run_until([&] { return !events.empty() && client->logged_in(); }));
    // The notice must hold the greeting line alone, without the event that came with it.
    EXPECT_EQ(notices, (Pairs{{"connect", connected()}}));
    EXPECT_EQ(events, (std::vector<Pairs>{{{"Event", "FullyBooted"}, {"Status", "Fully Booted"}}}));
}

TEST_F(AmiClientTest, ActionIsWrittenWithLineFeedsAndGetsItsOwnReply) {
    pbx.answer = [](const Message& a) -> std::optional<std::string> {
        const std::string id = id_of(a);
        if (a.get("Action") == "Login") return reply(id, "Success", "Authentication accepted");
        // Things a reply must not be confused with come first.
        return "Event: OriginateResponse\r\nActionID: " + id + "\r\n\r\n" + reply("other-" + id, "Error", "not yours") +
               reply(id, "Success", "Queued");
    };
    log_in();
    // Marks where the login ends, so that the byte comparison at the end covers only the two
    // actions.
    const std::size_t after_login = conn().received.size();
    // The spaces around 42 must survive: the line written is "Exten:" followed by two spaces, 42
    // and one more.
    auto got = wait(send({{"Action", "Originate"}, {"Channel", "SIP/100"}, {"Exten", " 42 "}}));
    ASSERT_TRUE(got) << got.error;
    ASSERT_EQ(conn().actions.size(), 2u);
    const std::string id = id_of(conn().actions[1]);
    EXPECT_TRUE(std::regex_match(id, std::regex(uuid_form))) << id;
    // The PBX wrote Response first, but a message lists its fields sorted by name.
    EXPECT_EQ(pairs_of(*got.reply), (Pairs{{"ActionID", id}, {"Message", "Queued"}, {"Response", "Success"}}));

    // An ActionID given by the caller is used as it is, and no second one is added.
    got = wait(send({{"Action", "Ping"}, {"ActionID", "mine"}}));
    ASSERT_TRUE(got) << got.error;
    EXPECT_EQ(got.reply->get("ActionID"), "mine");
    EXPECT_EQ(conn().received.substr(after_login), "Action: Originate\nChannel: SIP/100\nExten:  42 \nActionID: " + id +
                                                       "\n\nAction: Ping\nActionID: mine\n\n");
}

TEST_F(AmiClientTest, UnansweredActionGetsTimeoutReplyAndTheLateReplyIsDropped) {
    Settings s = settings();
    s.action_timeout = 100ms;
    std::string late;
    pbx.answer = [&](const Message& a) -> std::optional<std::string> {
        if (a.get("Action") == "Login") return reply(id_of(a), "Success", "Authentication accepted");
        if (a.get("Action") == "Slow") {
            // Kept back now and written just ahead of the answer to the next action, when nobody
            // waits for it any longer.
            late = reply(id_of(a), "Success", "too late");
            return std::nullopt;
        }
        return late + reply(id_of(a), "Success", "Pong");
    };
    start(s);
    ASSERT_TRUE(run_until([&] { return client->logged_in(); }));
    auto got = wait(send({{"Action", "Slow"}}));
    ASSERT_TRUE(got) << got.error;
    // Running out of time counts as a reply with the single field Error, not as a failure of the
    // client, so the result still tests true.
    EXPECT_EQ(pairs_of(*got.reply), (Pairs{{"Error", "Timeout"}}));
    got = wait(send({{"Action", "Ping"}}));
    ASSERT_TRUE(got) << got.error;
    // If the late reply were taken for the answer to Ping, the message would read "too late".
    EXPECT_EQ(got.reply->get("Message"), "Pong");
}

TEST_F(AmiClientTest, ActionWhileNotLoggedInIsRefusedWithoutWriting) {
    // The login stays unanswered, which holds the client in the state of being connected but not
    // logged in.
    pbx.answer = [](const Message&) { return std::nullopt; };
    start();
    // The first try comes before the loop has run, so there is no connection yet; the second one,
    // below, comes with the login under way. Both must get the same error.
    auto got = wait(send({{"Action", "Ping"}}));
    EXPECT_EQ(got.error, not_connected_error);
    ASSERT_TRUE(run_until([&] { return !pbx.conns.empty() && conn().actions.size() == 1; }));
    got = wait(send({{"Action", "Ping"}}));
    EXPECT_EQ(got.error, not_connected_error);
    run_for(50ms);
    EXPECT_EQ(conn().actions.size(), 1u);  // the login only
}

TEST_F(AmiClientTest, OneActionIsUnderWayAtATime) {
    pbx.answer = [](const Message& a) -> std::optional<std::string> {
        if (a.get("Action") == "Login") return reply(id_of(a), "Success", "Authentication accepted");
        return std::nullopt;
    };
    log_in();
    auto a = send({{"Action", "Ping"}, {"ActionID", "a"}});
    auto b = send({{"Action", "Ping"}, {"ActionID", "b"}});
    // The login and action a. Action b must wait until a has its reply.
    ASSERT_TRUE(run_until([&] { return conn().actions.size() == 2; }));
    // Gives the client time to write b if it were going to, so that the unchanged count means
    // something.
    run_for(50ms);
    EXPECT_EQ(conn().actions.size(), 2u);
    EXPECT_FALSE(b->has_value());
    pbx.send(reply("a", "Success", "first"));
    // The reply to a is what releases b, which then arrives as the third action.
    ASSERT_TRUE(run_until([&] { return a->has_value() && conn().actions.size() == 3; }));
    EXPECT_EQ(id_of(conn().actions[2]), "b");
    pbx.send(reply("b", "Success", "second"));
    EXPECT_EQ(wait(b).reply->get("Message"), "second");
    EXPECT_EQ((*a)->reply->get("Message"), "first");
}

TEST_F(AmiClientTest, PeerCloseIsNoticedFailsTheWaitingActionAndReconnects) {
    log_in();
    auto waiting = send({{"Action", "Ping"}});
    ASSERT_TRUE(run_until([&] { return conn().actions.size() == 2; }));
    // Closes the PBX's end while the action is unanswered; the client sees this as the end of the
    // stream.
    conn().sock.close();
    EXPECT_EQ(wait(waiting).error, "AMI TCP ERROR: EOF");
    // The second connection and its login show that the client came back without being asked.
    ASSERT_TRUE(run_until([&] { return pbx.conns.size() == 2 && client->logged_in(); }));
    EXPECT_EQ(notices, (Pairs{{"connect", connected()}, {"error", "AMI TCP ERROR: EOF"}, {"connect", connected()}}));
}

TEST_F(AmiClientTest, FailedConnectionIsNoticedOnEveryAttempt) {
    // A port nobody listens on refuses at once. A listener whose accept
    // queue is full drops the connection request, so the connect would wait
    // for the kernel's retries (minutes) but for the client's own limit.
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    // Listens but does not accept, so connections stay in its queue.
    tcp::acceptor full(io);
    full.open(loopback.protocol());
    full.bind(loopback);
    full.listen(0);
    tcp::socket queued(io);
    // Takes the only place in the queue. It must stay open for the whole test, or the client's
    // attempts would be let in.
    queued.connect(full.local_endpoint());
    std::string refusing;
    {
        // Gets a free port from the system and gives it up at the end of this block, leaving a
        // port where nobody listens.
        tcp::acceptor closed(io, loopback);
        refusing = std::to_string(closed.local_endpoint().port());
    }
    for (const std::string& port : {refusing, std::to_string(full.local_endpoint().port())}) {
        SCOPED_TRACE(port == refusing ? "refused" : "unanswered");
        notices.clear();
        Settings s = settings();
        s.port = port;
        // Far below the kernel's own retry time, so it is this limit that ends the attempt on the
        // full listener.
        s.connect_timeout = 50ms;
        start(s);
        ASSERT_TRUE(run_until([&] { return notices.size() >= 3 && steps.size() >= 3; }));
        for (const auto& n : notices)
            EXPECT_EQ(n, (std::pair<std::string, std::string>{"error", "AMI Reconnect failed"}));
        // Each notice, then its reason in the system's words.
        const std::string why = port == refusing ? "Connection refused" : "Connection timed out";
        // Each attempt adds two entries, the notice and then the report, so four entries cover two
        // attempts.
        const std::vector<std::string> first(timeline.begin(), timeline.begin() + 4);
        EXPECT_EQ(first, (std::vector<std::string>{"error: AMI Reconnect failed", "connect_failed: " + why,
                                                   "error: AMI Reconnect failed", "connect_failed: " + why}));
        // Stopped before the next port is tried, so that its retries do not mix with those of the
        // next client.
        client->stop();
        steps.clear();
        timeline.clear();
    }
}

TEST_F(AmiClientTest, SilentPbxIsLeftAfterTheGreetingLimitAndRetried) {
    // The connection is accepted but not a single byte is sent, so only the client's own limit can
    // end the wait.
    pbx.greeting = "";
    Settings s = settings();
    s.greeting_timeout = 50ms;
    start(s);
    ASSERT_TRUE(run_until([&] { return pbx.conns.size() >= 2 && notices.size() >= 2; }));
    const std::pair<std::string, std::string> timed_out{"error", "AMI TCP ERROR: Connection timed out"};
    // Two equal notices and no connect among them: without a greeting a connection is not
    // announced as made.
    EXPECT_EQ(Pairs(notices.begin(), notices.begin() + 2), (Pairs{timed_out, timed_out}));
    EXPECT_TRUE(run_until([&] { return conn(0).ended; }));  // closed by the client
    EXPECT_EQ(conn(0).received, "");                        // no login before a greeting
    EXPECT_FALSE(client->logged_in());
}

TEST_F(AmiClientTest, HalfAGreetingIsTheGreetingAndItsLimitEndsWithIt) {
    // The first read is the greeting, whole or not; the rest of its line
    // comes later and is no message. The session goes on to the login,
    // which the greeting limit no longer bounds.
    pbx.greeting = "Asterisk Call Man";
    pbx.answer = [](const Message&) { return std::nullopt; };
    Settings s = settings();
    s.greeting_timeout = 20ms;
    start(s);
    ASSERT_TRUE(run_until([&] { return !pbx.conns.empty() && conn().actions.size() == 1; }));
    // Five times the greeting limit. If that limit still ran after the first read, the connection
    // would be dropped here.
    run_for(100ms);
    // The rest of the greeting line stands directly before the login reply. The client must skip
    // it up to its line end, or the reply would be spoiled and the login would fail.
    pbx.send("ager/5.0.1\r\n" + reply(id_of(conn().actions[0]), "Success", "Authentication accepted"));
    ASSERT_TRUE(run_until([&] { return client->logged_in(); }));
    EXPECT_EQ(notices, (Pairs{{"connect", "Connected to Asterisk Call Man 127.0.0.1:" + pbx.port()}}));
    // A single connection shows that the login succeeded on the first attempt, not after a
    // reconnect.
    EXPECT_EQ(pbx.conns.size(), 1u);
}

TEST_F(AmiClientTest, StopFailsTheWaitingActionAndEndsReconnecting) {
    log_in();
    auto waiting = send({{"Action", "Ping"}});
    ASSERT_TRUE(run_until([&] { return conn().actions.size() == 2; }));
    client->stop();
    // The waiting action ends at once with an error of its own, different from the one for an
    // action sent after the stop.
    EXPECT_EQ(wait(waiting).error, stopped_error);
    EXPECT_TRUE(run_until([&] { return conn().ended && rt::live_tasks() == baseline; }));
    // Several times the 20 ms reconnect wait, so a retry still pending would have connected by
    // now.
    run_for(100ms);
    EXPECT_EQ(pbx.conns.size(), 1u);
    EXPECT_EQ(wait(send({{"Action", "Ping"}})).error, not_connected_error);
}

TEST_F(AmiClientTest, StopFromANoticeHandlerIsSafe) {
    start();
    // A second handler for the same notice, added after the fixture's own; both run. It stops the
    // client from inside the client's own call, before any login.
    client->on_notice("connect", [this](std::string) { client->stop(); });
    ASSERT_TRUE(run_until([&] { return !pbx.conns.empty() && conn().ended; }));
    // The tasks must end even though the stop came from within one of them.
    EXPECT_TRUE(run_until([&] { return rt::live_tasks() == baseline; }));
    run_for(100ms);
    EXPECT_EQ(pbx.conns.size(), 1u);
    EXPECT_EQ(notices, (Pairs{{"connect", connected()}}));  // handlers in registration order
    EXPECT_FALSE(client->logged_in());
}

}  // namespace
}  // namespace quorvel::ami
