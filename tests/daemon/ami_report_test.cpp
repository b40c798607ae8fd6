/*
 * Checks when a report on an AMI connection gives a log line and when it stays silent. Each call
 * returns an optional line, which the tests compare with the expected text. The caller passes in
 * the time, so minutes go by without waiting. A report remembers earlier calls, so their order
 * within a test matters.
 */
#include "daemon/ami_report.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = AmiReport::Clock;

// Silence becomes "", so one string comparison covers both outcomes.
std::string text(const std::optional<AmiReport::Line>& line) { return line ? line->text : ""; }

TEST(AmiReport, ConnectFailuresAreToldAtFirstOnAChangeAndOnceAMinute) {
    AmiReport report("pbx.example:5038", "quorvel", false);
    const Clock::time_point t0{};
    const std::string refused = "AMI connect to pbx.example:5038 failed: Connection refused";
    struct Step {
        std::chrono::seconds at;
        const char* reason;
        std::string told;
    };
    // The minute runs from the last line told: after the one at 3 s, the failure at 62 s comes 59
    // s later and is silent, the one at 63 s is told.
    const std::vector<Step> steps = {
        {0s, "Connection refused", refused},
        {1s, "Connection refused", ""},
        {2s, "Connection timed out", "AMI connect to pbx.example:5038 failed: Connection timed out"},
        {3s, "Connection refused", refused},
        {62s, "Connection refused", ""},
        {63s, "Connection refused", refused},
        {64s, "Connection refused", ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at.count());
        const auto line = report.connectFailed(t0 + s.at, s.reason);
        EXPECT_EQ(text(line), s.told);
        if (line) {
            EXPECT_EQ(line->priority, log::Priority::warning);
        }
    }
    const auto back = report.connected();
    // Silent attempts count too: all seven steps, though only four gave a line.
    EXPECT_EQ(text(back), "AMI connect to pbx.example:5038 succeeded after 7 failed attempts");
    EXPECT_EQ(back->priority, log::Priority::info);
    EXPECT_EQ(report.connected(), std::nullopt) << "nothing failed since";
    // Told only 2 s after the same reason at 63 s, because the success between them ended that
    // run.
    EXPECT_EQ(text(report.connectFailed(t0 + 65s, "Connection refused")), refused) << "a new run of failures";
}

TEST(AmiReport, ANewerAmiIsToldOnceAndOnlyForTheDefaultTypes) {
    const std::string warning =
        "The PBX runs Asterisk 12 or later (AMI 11.0.0): of the twelve default event types it sends only Hangup, "
        "BridgeEnter and the QueueMember ones; set events (see the README)";
    struct Case {
        const char* greeting;
        bool configured;
        std::string told;
    };
    const std::vector<Case> cases = {
        {"Asterisk Call Manager/11.0.0", false, warning},
        {"Asterisk Call Manager/11.0.0", true, ""},
        {"Asterisk Call Manager/2.0.0", false, "The PBX runs Asterisk 12 or later (AMI 2.0.0)"},
        {"Asterisk Call Manager/1.1", false, ""},
        {"Asterisk Call Manager/1.4", false, ""},
        {"Asterisk Call Manager/", false, ""},
        {"Hello", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting);
        // A new report for each case: one that has warned stays silent and would spoil the cases
        // after it.
        AmiReport report("127.0.0.1:5038", "admin", c.configured);
        const auto line = report.greeted(c.greeting);
        // Only the start is compared, so a case may give a shortened text. An empty one matches
        // anything here; the next check catches an unwanted line.
        EXPECT_EQ(text(line).substr(0, c.told.size()), c.told);
        EXPECT_EQ(line.has_value(), !c.told.empty());
        if (line) {
            EXPECT_EQ(line->priority, log::Priority::warning);
            EXPECT_EQ(report.greeted(c.greeting), std::nullopt) << "once per process";
        }
    }
}

TEST(AmiReport, LoginsThatKeepFailingAreSummedUpOnceAMinute) {
    AmiReport report("127.0.0.1:5038", "quorvel", false);
    const Clock::time_point t0{};
    const std::string summary =
        "AMI login as quorvel failed 60 times in the last minute: Authentication failed (check username and "
        "secret in the configuration and the [quorvel] section of manager.conf)";
    std::vector<std::pair<long, std::string>> told;
    // A failure every second for two and a half minutes.
    for (long s = 0; s < 150; ++s) {
        if (auto line = report.loginFailed(t0 + std::chrono::seconds(s), "Authentication failed")) {
            EXPECT_EQ(line->priority, log::Priority::error);
            told.emplace_back(s, line->text);
        }
    }
    // The call at 60 s sums up the failures from 0 to 59 s and is itself counted in the next
    // minute, told at 120 s.
    EXPECT_EQ(told, (std::vector<std::pair<long, std::string>>{{60, summary}, {120, summary}}));

    // A login that succeeds, or a minute without failures, starts afresh.
    report.loggedIn();
    EXPECT_EQ(report.loginFailed(t0 + 150s, "Authentication failed"), std::nullopt);
    // Comes 61 s after the failure before it, so counting restarts here and the one at 150 s is
    // never told.
    EXPECT_EQ(report.loginFailed(t0 + 211s, "Authentication failed"), std::nullopt);
    EXPECT_EQ(report.loginFailed(t0 + 230s, "Authentication failed"), std::nullopt);
    // A minute after 211 s: the count covers 211 s and 230 s but not this call, whose reason is
    // the one given.
    EXPECT_EQ(text(report.loginFailed(t0 + 271s, "no answer within 3 s")),
              "AMI login as quorvel failed 2 times in the last minute: no answer within 3 s (check username and "
              "secret in the configuration and the [quorvel] section of manager.conf)");
}

}  // namespace
}  // namespace quorvel::daemon
