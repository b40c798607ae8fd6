/*
 * Exercises command handling, call origination, the restart, shell execution and the statistics
 * watcher on the daemon's own loop, with no PBX behind it. Most tests pass a task to runTask,
 * which drives the shared loop until the task is done, and compare the value it returned. The code
 * under test reads process-wide state such as sendEvents, amiConnected, allowedCommands and
 * stopping, so tests set what they rely on, and several put it back at the end for the tests that
 * follow. The watcher test drives the loop itself, since the watcher goes on until its alert queue
 * is closed.
 */
#include "daemon/command.hpp"
#include "daemon/origination.hpp"
#include "daemon/stats.hpp"
#include "daemon/watch_stats.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace quorvel::daemon;
namespace rt = quorvel::rt;
using namespace std::chrono_literals;

namespace {

// Runs a task on the daemon's loop to its end.
template <class T>
T runTask(rt::Task<T> task) {
    // Filled by the wrapper coroutine below through a reference. That is sound because run()
    // returns only when the loop has no work left, so this frame outlives the coroutine.
    std::optional<T> out;
    auto& io = loop();
    // A loop that has run out of work stays stopped, and run() would return at once. The restart
    // lets one test call runTask many times.
    io.restart();
    rt::spawn(io.get_executor(), rt::task_of([&]() -> rt::Task<void> { out = co_await std::move(task); }));
    io.run();
    return std::move(*out);
}

// Goes through the serialised text, so the tests see what a receiver would parse, not the
// in-memory fields.
nlohmann::json body(const HandleResult& r) { return nlohmann::json::parse(r.response->json())["body"]; }

TEST(HandleCommand, BodiesOfTheSimpleCommands) {
    // Both flags show up in the GET_STATUS body, and a cleared amiConnected is what turns the
    // well-formed ORIGINATE away.
    sendEvents = false;
    amiConnected = false;
    struct Case {
        std::string message;
        std::string body;
    } cases[] = {
        {R"({"command":"GET_STATUS"})", R"({"sendEvents":"false","status":"AMI Disconnected","version":"1.1.0"})"},
        {R"({"command":"EVENTS_OFF"})", R"({"Success":"true"})"},
        {R"({"command":"get_stats"})", R"({"Error":"Invalid Command","Success":"false"})"},
        {R"({"command":"GET_STATS "})", R"({"Error":"Invalid Command","Success":"false"})"},
        {R"({"command":""})", R"({"Error":"Invalid Command","Success":"false"})"},
        {R"({"command":"ORIGINATE","options":{"channel":"SIP/1"}})",
         R"({"Error":"AMI is not connected","Success":"false"})"},
    };
    // The table pins that names match exactly: lower case, a trailing space and an empty name all
    // give the same invalid-command body.
    for (const auto& c : cases) {
        auto msg = nlohmann::json::parse(c.message);
        HandleResult r = runTask(handleCommand(msg));
        ASSERT_TRUE(r.response) << c.message;
        EXPECT_EQ(r.response->Command, msg["command"].get<std::string>());
        EXPECT_EQ(body(r).dump(), c.body) << c.message;
        EXPECT_TRUE(std::regex_match(r.response->Date, std::regex(R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d UTC \d{4})")));
    }
}

TEST(HandleCommand, CommandsOutsideTheListAreRefusedAndDoNothing) {
    // Starts as true so that a refused command which still switched events off would show in the
    // check inside the loop.
    sendEvents = true;
    amiConnected = false;  // an EVENTS_ON carried out would start an AMI session
    allowedCommands = {"GET_STATUS"};
    for (std::string_view name : kCommandNames) {
        // RESTART carried out by mistake would restart the host's service:
        // the end-to-end tests refuse it with a spy in place of service(8).
        if (name == "GET_STATUS" || name == "RESTART") continue;
        nlohmann::json msg = {{"command", name}, {"options", {{"channel", "SIP/1"}}}};
        HandleResult r = runTask(handleCommand(msg));
        ASSERT_TRUE(r.response) << name;
        EXPECT_EQ(body(r).dump(), R"({"Error":"Command Not Allowed","Success":"false"})") << name;
        EXPECT_TRUE(sendEvents) << name;
    }
    EXPECT_EQ(body(runTask(handleCommand({{"command", "GET_STATUS"}})))["status"], "AMI Disconnected");
    // A name that is none of the six is still an invalid command.
    EXPECT_EQ(body(runTask(handleCommand({{"command", "REBOOT"}})))["Error"], "Invalid Command");
    // The list is shared by the whole process, so the full set goes back for later tests.
    allowedCommands = {kCommandNames.begin(), kCommandNames.end()};
    sendEvents = false;
}

TEST(HandleCommand, MessagesWithoutATextCommandAreErrors) {
    // Valid JSON that holds no text under "command": an object without it, a bare string, a
    // number, an array, a numeric command and null. They yield an error and no response, unlike an
    // unknown name, which gets a response with an error body.
    for (auto m : {R"({"options":{}})", R"("GET_STATUS")", "42", "[1,2]", R"({"command":5})", "null"}) {
        HandleResult r = runTask(handleCommand(nlohmann::json::parse(m)));
        EXPECT_FALSE(r.response) << m;
        EXPECT_EQ(r.error.value_or(""), "Unexpected Message") << m;
    }
}

TEST(Originate, RefusesBadOptionsBeforeSendingAnything) {
    amiConnected = true;  // no client exists: any attempt to send would crash
    // Lacks only phoneNumber, so a case that appends a bad one, or none, fails for that reason
    // alone.
    const std::string good = R"("channel":"SIP/1","context":"c","account":"a","callerId":"id")";
    struct Case {
        std::string options, error;
    } cases[] = {
        {"{" + good + R"(,"phoneNumber":"1\n2"})", "option \"phoneNumber\" holds a line break"},
        {R"({"channel":"SIP/1\r","context":"c","phoneNumber":"1","account":"a","callerId":"id"})",
         "option \"channel\" holds a line break"},
        {"{" + good + "}", "option \"phoneNumber\" is missing"},
        {"{" + good + R"(,"phoneNumber":100})", "option \"phoneNumber\" is not a text"},
        {"[]", "option \"options\" is missing or not an object"},
        {"null", "option \"options\" is missing or not an object"},
    };
    for (const auto& c : cases) {
        OriginateResult r = runTask(OriginateCall(nlohmann::json::parse(c.options)));
        EXPECT_FALSE(r.placed);
        EXPECT_EQ(r.error.value_or(""), c.error) << c.options;
    }
    amiConnected = false;
}

TEST(Restart, FailingShellGivesTheErrorBodyUnlessAStopIsUnderWay) {
    // An empty result means the shell command succeeded; a map is the error body to send back.
    EXPECT_FALSE(runTask(restart("true")).has_value());
    auto failed = runTask(restart("exit 3"));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, (std::map<std::string, std::string>{{"Error", "Restart Command Failed"}}));
    // A stop under way is the restart happening: the service manager
    // stopping the unit cuts its shell short.
    stopping = true;
    // The shell kills itself with SIGTERM, as a service manager would. With stopping set, that
    // failure is not reported.
    EXPECT_FALSE(runTask(restart("kill -TERM $$")).has_value());
    stopping = false;
}

TEST(Execute, RemovesEveryLineFeedAndEmptiesFailures) {
    struct Case {
        std::string command, out;
    } cases[] = {
        {"echo 45.5", "45.5"}, {"printf '1\\n2\\n'", "12"}, {"printf '7\\r\\n'", "7\r"}, {"echo 9; exit 1", ""},
        {"sleep 5", ""},  // past the limit
    };
    // Line feeds go wherever they stand, so "1\n2\n" becomes "12", while a carriage return stays.
    // A non-zero exit discards the output already written, and so does passing the 500 ms limit.
    for (const auto& c : cases) EXPECT_EQ(runTask(execute(c.command, 500ms)), c.out) << c.command;
}

TEST(Watcher, PublishesAlertsOnTheAlertsChannel) {
    config.Organization = "acme";
    std::vector<std::pair<std::string, std::string>> published;
    WatcherSettings s;
    s.period = 50ms;
    // The commands supply CPU, Memory and Uptime in that order, as the stats checked below show.
    s.commands = {"echo 12.5", "echo 85", "echo 1000"};  // high memory, just restarted
    // Captures published by reference, so the watcher's tasks must have ended before this test
    // returns.
    s.publisher = [&](const std::string& channel, std::string json, ByteQueue&, ByteQueue&) {
        published.emplace_back(channel, std::move(json));
    };
    s.alerts = std::make_shared<rt::Channel<StatsAlert>>();
    auto& io = loop();
    io.restart();
    rt::spawn(io.get_executor(), watchSystemStats(s));
    // The watcher does not end by itself, so the loop gets a fixed time: 1500 ms against a 50 ms
    // period leaves ample room for the two alerts required below.
    io.run_for(1500ms);
    // Closing the queue ends the watcher's two tasks.
    s.alerts->close();
    io.restart();
    io.run();
    ASSERT_GE(published.size(), 2u);
    EXPECT_EQ(published[0].first, "ASTERISK_CONNECT_ALERTS");
    auto alert = nlohmann::json::parse(published[0].second);
    // Memory at 85 and the short uptime both call for a warning; the restart is the one published
    // first.
    EXPECT_EQ(alert["warning"], "PBX Restarted");
    EXPECT_EQ(alert["stats"].dump(), R"({"CPU":"12.5","Memory":"85","Uptime":"1000"})");
    EXPECT_EQ(alert["organizationId"], "acme");
}

}  // namespace
