/*
 * Checks how readings held as text become numbers, judgements and alerts, and the exact text of
 * alerts, timestamps and command responses. The watcher keeps its tally of high readings in a
 * variable of the caller, so successive judgeSample calls must be given the same one. Alerts take
 * the organisation from the global config.
 */
#include "daemon/stats.hpp"
#include "daemon/watch_stats.hpp"
#include "daemon/command.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

using namespace quorvel::daemon;

namespace {

TEST(ToFloat, AcceptsExactlyDecimalInfAndNan) {
    // The result -1 marks refused text. Underflow is accepted, 1e-400 giving 0, while overflow
    // such as 1e400 is refused, as are blanks and line ends around a number.
    struct Case {
        const char* in;
        double out;
    } cases[] = {
        {"45.5", 45.5}, {"-3", -3},    {"+7.", 7},    {".5", 0.5},    {"1.5e+07", 1.5e7}, {"2E3", 2000},
        {"1e-400", 0},  {"0", 0},      {"", -1},      {" 1", -1},     {"1 ", -1},         {"1\n", -1},
        {"1\r", -1},    {"0x10", -1},  {"1,000", -1}, {"1_000", -1},  {"1e", -1},         {"e5", -1},
        {".", -1},      {"1.2.3", -1}, {"1e400", -1}, {"-1e400", -1}, {"abc", -1},        {"--1", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(toFloat(c.in), c.out) << '"' << c.in << '"';
    EXPECT_TRUE(std::isinf(toFloat("inf")));
    EXPECT_TRUE(std::isinf(toFloat("-Infinity")) && toFloat("-Infinity") < 0);
    EXPECT_TRUE(std::isinf(toFloat("+INF")));
    // NaN is unequal even to itself, so it cannot go in the table above. It takes no sign, unlike
    // inf.
    EXPECT_TRUE(std::isnan(toFloat("NaN")));
    EXPECT_EQ(toFloat("+nan"), -1);
    EXPECT_EQ(toFloat("infin"), -1);
}

TEST(Stats, Judgements) {
    // Memory is high just above 79.9, and an uptime below 120000 is a restart. Uptime "-1" counts
    // as a restart but "" does not, so a failed reading has to be told apart from a real value of
    // -1.
    struct Case {
        const char* memory;
        const char* uptime;
        bool high, restarted;
    } cases[] = {
        {"79.9", "120000", false, false},
        {"79.91", "119999.9", true, true},
        {"nan", "nan", false, false},
        {"", "0", false, true},
        {"95", "-1", true, true},
        // A failed uptime reading says nothing about a restart.
        {"50", "", false, false},
        {"50", "12\r", false, false},
    };
    for (const auto& c : cases) {
        Stats s;
        s.memory = c.memory;
        s.uptime = c.uptime;
        EXPECT_EQ(s.memoryHigh(), c.high) << c.memory;
        EXPECT_EQ(s.recentlyRestarted(), c.restarted) << c.uptime;
    }
}

TEST(Watcher, AlertsOnEveryTwentiethHighReadingAndOnRestart) {
    config.Organization = "acme";
    Stats high;
    high.memory = "90";
    high.cpu = "3";
    high.uptime = "500000";
    Stats normal = high;
    normal.memory = "10";
    int count = 0;
    std::vector<std::string> warnings;
    // Readings 1 to 19 bring the count to 19, the normal ones leave it there, and 25 is the
    // twentieth. The count then starts again, so 26 to 45 give the next alert.
    for (int i = 1; i <= 45; ++i) {
        // 19 high, 5 normal, then high again: the 20th high reading alerts.
        const Stats& s = (i >= 20 && i < 25) ? normal : high;
        for (auto& a : judgeSample(s, "D", count)) warnings.push_back(std::to_string(i) + a.Warning);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"25High Memory Use", "45High Memory Use"}));

    Stats both = high;
    both.uptime = "1000";
    // One more high reading completes twenty, so this single sample raises both alerts, memory
    // first.
    count = 19;
    auto alerts = judgeSample(both, "Tue Mar  5 14:07:09 UTC 2024", count);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].Warning, "High Memory Use");
    EXPECT_EQ(alerts[1].Warning, "PBX Restarted");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(alerts[1].json(), R"({"date":"Tue Mar  5 14:07:09 UTC 2024","organizationId":"acme",)"
                                R"("stats":{"CPU":"3","Memory":"90","Uptime":"1000"},"warning":"PBX Restarted"})");
    EXPECT_EQ(alerts[1].print(), "{Tue Mar  5 14:07:09 UTC 2024 acme map[CPU:3 Memory:90 Uptime:1000] PBX Restarted}");
}

TEST(Timestamp, SharedForm) {
    // A day below 10 is padded with a blank, not a zero.
    EXPECT_TRUE(std::regex_match(timestampNow(), std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] )"
                                                            R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9] UTC [0-9]{4})")))
        << timestampNow();
}

TEST(CommandResponse, JsonForm) {
    CommandResponse r{"GET_STATUS", "Tue Mar  5 09:07:03 UTC 2024",
                      std::map<std::string, std::string>{
                          {"status", "AMI Disconnected"}, {"sendEvents", "false"}, {"version", "1.1.0"}}};
    // The map orders the body by key, so sendEvents comes out before status.
    EXPECT_EQ(r.json(), R"({"command":"GET_STATUS","date":"Tue Mar  5 09:07:03 UTC 2024",)"
                        R"("body":{"sendEvents":"false","status":"AMI Disconnected","version":"1.1.0"}})");
    CommandResponse restart{"RESTART", "d", std::nullopt};
    // An absent body is written as null, not as an empty object.
    EXPECT_EQ(restart.json(), R"({"command":"RESTART","date":"d","body":null})");
}

}  // namespace
