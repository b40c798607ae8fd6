/*
 * Checks which log lines DeliveryLosses produces as deliveries fail, succeed and time passes. A
 * table of steps feeds outcomes and clock readings to a new object for each case and compares the
 * line returned by each call, so no test waits for real time. Two further tests look at when the
 * next line is due, and at the wording and counts when failed events are kept in a spool.
 */
#include "daemon/delivery_report.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quorvel::daemon;

namespace {

using Clock = DeliveryLosses::Clock;

// One outcome or one look at the clock, at `at` seconds, and the line it
// writes ("" for none).
struct Step {
    int at;
    // A tick is a look at the clock with no delivery outcome, the way a held-back line comes out
    // once its minute is up.
    enum { fail, ok, tick } what;
    std::string reason;  // of a failure
    std::string line;
};

// n counts the failures since the previous line, not since the outage began; last is the reason of
// the newest one.
std::string failing(int n, const std::string& last) {
    return "Collector deliveries failing: " + std::to_string(n) + " lost in the last minute (last: " + last + ")";
}
// n counts the losses since the last recovered line, whether or not a failing line told of them.
std::string recovered(int n) { return "Collector deliveries recovered after " + std::to_string(n) + " lost"; }

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// In the second case the line at 5 s opens a minute, so the failures at 6 and 30 s wait. The tick
// at 64 s is one second early, and the one at 65 s reports those 2. The failure at 70 s waits
// until 125 s, and the recovery adds up 1 + 2 + 1 = 4. In the last case the success at 3 s writes
// nothing, because the failure before it was not yet in a line.
const Case kCases[] = {
    {"a healthy collector writes nothing", {{0, Step::ok, "", ""}, {61, Step::tick, "", ""}, {200, Step::ok, "", ""}}},
    {"the first failure at once, the rest of the minute when it is up, then the recovery",
     {{0, Step::ok, "", ""},
      {5, Step::fail, "HTTP 502", failing(1, "HTTP 502")},
      {6, Step::fail, "HTTP 502", ""},
      {30, Step::fail, "Failed to connect to 127.0.0.1 port 18443: Connection refused", ""},
      {64, Step::tick, "", ""},
      {65, Step::tick, "", failing(2, "Failed to connect to 127.0.0.1 port 18443: Connection refused")},
      {70, Step::fail, "HTTP 500", ""},
      {125, Step::tick, "", failing(1, "HTTP 500")},
      {126, Step::ok, "", recovered(4)},
      {127, Step::ok, "", ""}}},
    {"a failure after a minute without a line is written at once",
     {{0, Step::fail, "HTTP 503", failing(1, "HTTP 503")},
      {60, Step::tick, "", ""},
      {200, Step::fail, "HTTP 503", failing(1, "HTTP 503")},
      {210, Step::fail, "HTTP 503", ""},
      {260, Step::fail, "HTTP 503", failing(2, "HTTP 503")},
      {261, Step::ok, "", recovered(4)}}},
    {"the recovery counts the losses no line counted yet, and they are not written again",
     {{0, Step::fail, "transfer timed out", failing(1, "transfer timed out")},
      {10, Step::fail, "transfer timed out", ""},
      {20, Step::ok, "", recovered(2)},
      {60, Step::tick, "", ""}}},
    {"a collector failing every other delivery: two lines a minute",
     {{0, Step::fail, "HTTP 502", failing(1, "HTTP 502")},
      {1, Step::ok, "", recovered(1)},
      {2, Step::fail, "HTTP 502", ""},
      {3, Step::ok, "", ""},
      {4, Step::fail, "HTTP 504", ""},
      {5, Step::ok, "", ""},
      {60, Step::tick, "", failing(2, "HTTP 504")},
      {61, Step::ok, "", recovered(2)},
      {62, Step::fail, "HTTP 502", ""},
      {63, Step::ok, "", ""},
      {120, Step::tick, "", failing(1, "HTTP 502")},
      {121, Step::ok, "", recovered(1)}}},
};

TEST(DeliveryLosses, LinesFollowTheOutcomesAndTheClock) {
    // Any fixed origin will do, since the steps are offsets from it.
    const Clock::time_point start{};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so neither counts nor the time of the last line carry over.
        DeliveryLosses losses;
        for (const Step& s : c.steps) {
            SCOPED_TRACE("at " + std::to_string(s.at) + " s");
            const auto now = start + std::chrono::seconds(s.at);
            std::optional<std::string> line;
            switch (s.what) {
                case Step::fail:
                    line = losses.failed(now, s.reason);
                    break;
                case Step::ok:
                    line = losses.succeeded();
                    break;
                case Step::tick:
                    line = losses.lineDue(now);
                    break;
            }
            // No line and an empty text compare alike, which lets the table write "" for silence.
            EXPECT_EQ(line.value_or(""), s.line);
        }
    }
}

TEST(DeliveryLosses, DueOnlyWhileUnwrittenFailuresWait) {
    const Clock::time_point start{};
    DeliveryLosses losses;
    EXPECT_EQ(losses.due(), std::nullopt);
    ASSERT_TRUE(losses.failed(start, "HTTP 500"));
    EXPECT_EQ(losses.due(), std::nullopt) << "the line counted it";
    ASSERT_FALSE(losses.failed(start + std::chrono::seconds(10), "HTTP 500"));
    // Due one minute after the last line, which was at 0 s, not after the failure at 10 s.
    EXPECT_EQ(losses.due(), start + std::chrono::minutes(1));
    ASSERT_TRUE(losses.lineDue(start + std::chrono::minutes(1)));
    EXPECT_EQ(losses.due(), std::nullopt);
    ASSERT_FALSE(losses.failed(start + std::chrono::seconds(70), "HTTP 500"));
    // The minute now runs from the line at 60 s, so the failure at 70 s is due at 120 s.
    EXPECT_EQ(losses.due(), start + std::chrono::minutes(2));
    ASSERT_TRUE(losses.succeeded());
    EXPECT_EQ(losses.due(), std::nullopt) << "the recovered line counted it";
}

// A stop writes what no line told yet, due or not; with a spool the line
// tells what the spool holds when it is written, not how many failed.
TEST(DeliveryLosses, OutstandingCountsAndTheSpoolsWording) {
    const Clock::time_point start{};
    // Read through the callback each time a line is written, so changing it here changes the next
    // failing line.
    std::size_t inSpool = 3;
    DeliveryLosses kept("kept in the spool", [&inSpool] { return inSpool; });
    EXPECT_EQ(kept.outstanding(start), std::nullopt);
    // The third argument is how many events the failed delivery carried; without it a failure
    // counts as one.
    EXPECT_EQ(kept.failed(start, "HTTP 503", 3), "Collector deliveries failing: 3 kept in the spool (last: HTTP 503)");
    EXPECT_EQ(kept.outstanding(start), std::nullopt) << "the line counted them";
    EXPECT_EQ(kept.failed(start + std::chrono::seconds(5), "Connection refused", 2), std::nullopt);
    inSpool = 140;
    EXPECT_EQ(kept.outstanding(start + std::chrono::seconds(6)),
              "Collector deliveries failing: 140 kept in the spool (last: Connection refused)");
    EXPECT_TRUE(kept.outage());
    // The recovered line ignores the spool's 140 and counts the failed events: 3 + 2 = 5.
    EXPECT_EQ(kept.succeeded(), "Collector deliveries recovered after 5 lost");
    EXPECT_FALSE(kept.outage());
}

}  // namespace
