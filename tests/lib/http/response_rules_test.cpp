#include "lib/http/response_rules.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::http {
namespace {

using namespace std::chrono;

TEST(RetryAfter, SecondsAndDatesAsAWaitFromNow) {
    // Half a second into 12:00:00: a date's wait is rounded up to the
    // whole second, so that it is not over before the date.
    const auto now = sys_days{2027y / January / 4} + 12h + 500ms;
    struct Case {
        const char* value;
        std::optional<long> wait;
    };
    const Case cases[] = {
        {"120", 120},
        {" 120 ", 120},
        {"0", 0},
        {"99999999999999999999", 1l << 31},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"120, 60", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        // IMF-fixdate, then the obsolete RFC 850 and asctime forms.
        {"Mon, 04 Jan 2027 12:01:00 GMT", 60},
        {"Thu, 14 Jan 2027 12:00:00 GMT", 864000},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"Mon, 04 Jan 2027 12:00:00 GMT", 0},
        {"Monday, 04-Jan-27 12:01:00 GMT", 60},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
        // Two digits at most 50 years ahead are this century's, others the last.
        {"Monday, 04-Jan-77 12:00:00 GMT", 1577923200},
        {"Wednesday, 04-Jan-78 12:00:00 GMT", 0},
        {"Mon Jan  4 12:01:00 2027", 60},
        {"Thu Jan 14 12:00:00 2027", 864000},
        // Neither form.
        {"Mon, 04 Jan 2027 12:01:00 UTC", std::nullopt},
        {"Mon, 04 Jan 2027 12:01:00 GMT, later", std::nullopt},
        {"mon, 04 jan 2027 12:01:00 gmt", std::nullopt},
        {"Mon, 4 Jan 2027 12:01:00 GMT", std::nullopt},
        {"Mon, 31 Feb 2027 12:01:00 GMT", std::nullopt},
        {"Mon, 04 Jan 2027 24:00:00 GMT", std::nullopt},
        {"Mon Jan 4 12:01:00 2027", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto got = retry_after(c.value, now);
        EXPECT_EQ(got ? std::optional<long>(got->count()) : std::nullopt, c.wait);
    }
}

}  // namespace
}  // namespace quorvel::http
