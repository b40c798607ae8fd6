/*
 * Turns a Retry-After value into a number of whole seconds to wait. Digits alone are summed as a
 * count; other text is tried against three date layouts in turn, where each gets its own copy of
 * the text, so a failed try leaves nothing behind for the next. A layout just splits the text into
 * numbers, and a shared last step checks their ranges and builds the time point. No state is kept
 * between calls.
 */
#include "lib/http/response_rules.hpp"

#include <algorithm>
#include <array>

namespace quorvel::http {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads an HTTP-date from the front of the text, piece by piece; each
// read takes what it matched or fails.
struct DateText {
    std::string_view rest;

    // A mismatch leaves rest untouched, so a caller can test for an optional piece and go on from
    // the same place.
    bool literal(std::string_view s) {
        if (!rest.starts_with(s)) return false;
        rest.remove_prefix(s.size());
        return true;
    }
    template <std::size_t N>
    bool name(const std::array<std::string_view, N>& names, int* index = nullptr) {
        for (std::size_t i = 0; i < N; ++i)
            if (literal(names[i])) {
                if (index != nullptr) *index = static_cast<int>(i);
                return true;
            }
        return false;
    }
    // Takes exactly n digits. On failure rest stays as it was, though out may already be
    // overwritten; a digit too many is caught by whatever literal is read next.
    bool digits(std::size_t n, int& out) {
        if (rest.size() < n) return false;
        out = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (rest[i] < '0' || rest[i] > '9') return false;
            out = out * 10 + (rest[i] - '0');
        }
        rest.remove_prefix(n);
        return true;
    }
    bool time_of_day(int& h, int& m, int& s) {
        return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
    }
};

std::optional<sys_seconds> moment(int y, int mon, int d, int h, int m, int s) {
    // mon is an index into kMonths, so "Nov" comes in as 10 and becomes month 11.
    const year_month_day date{year{y}, month{static_cast<unsigned>(mon + 1)}, day{static_cast<unsigned>(d)}};
    // A leap second stands for the second after.
    if (!date.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
    // Plain addition carries a second of 60 over: 23:59:60 becomes 00:00:00 of the next day.
    return sys_days{date} + hours{h} + minutes{m} + seconds{s};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<sys_seconds> imf_fixdate(DateText t) {
    int d, mon, y, h, m, s;
    // The numbers start out unset, and are used only once the whole chain has matched. The weekday
    // must be a known name but is not compared with the date.
    if (!t.name(kDays) || !t.literal(", ") || !t.digits(2, d) || !t.literal(" ") || !t.name(kMonths, &mon) ||
        !t.literal(" ") || !t.digits(4, y) || !t.literal(" ") || !t.time_of_day(h, m, s) || !t.literal(" GMT") ||
        !t.rest.empty())
        return std::nullopt;
    return moment(y, mon, d, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a year of two digits is the latest
// one with them that is not more than 50 years ahead of `now`.
std::optional<sys_seconds> rfc850_date(DateText t, sys_seconds now) {
    int d, mon, yy, h, m, s;
    if (!t.name(kLongDays) || !t.literal(", ") || !t.digits(2, d) || !t.literal("-") || !t.name(kMonths, &mon) ||
        !t.literal("-") || !t.digits(2, yy) || !t.literal(" ") || !t.time_of_day(h, m, s) || !t.literal(" GMT") ||
        !t.rest.empty())
        return std::nullopt;
    const int this_year = static_cast<int>(year_month_day{floor<days>(now)}.year());
    int y = this_year - this_year % 100 + yy;
    if (y > this_year + 50) y -= 100;
    return moment(y, mon, d, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<sys_seconds> asctime_date(DateText t) {
    int mon, d, h, m, s, y;
    if (!t.name(kDays) || !t.literal(" ") || !t.name(kMonths, &mon) || !t.literal(" ")) return std::nullopt;
    // A day below 10 is padded with a second space: "Nov  6" takes that space and one digit, "Nov
    // 16" takes two digits.
    if (!(t.literal(" ") ? t.digits(1, d) : t.digits(2, d))) return std::nullopt;
    if (!t.literal(" ") || !t.time_of_day(h, m, s) || !t.literal(" ") || !t.digits(4, y) || !t.rest.empty())
        return std::nullopt;
    return moment(y, mon, d, h, m, s);
}

}  // namespace

std::optional<seconds> retry_after(std::string_view value, system_clock::time_point now) {
    value = text::trim(value);
    if (value.empty()) return std::nullopt;
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        // Past 2^31 a delta-seconds is taken as 2^31 (RFC 9111 1.2.2).
        constexpr long long kMost = 1ll << 31;
        long long n = 0;
        // Clamping at each step keeps n * 10 + 9 well inside a long long, however many digits
        // come; once at 2147483648, n stays there.
        for (char c : value) n = std::min(kMost, n * 10 + (c - '0'));
        return seconds{n};
    }
    const DateText t{value};
    auto at = imf_fixdate(t);
    if (!at) at = rfc850_date(t, floor<seconds>(now));
    if (!at) at = asctime_date(t);
    if (!at) return std::nullopt;
    if (*at <= now) return seconds{0};
    // Rounded up so that the wait never ends before the date: 1.2 seconds ahead gives 2.
    return ceil<seconds>(*at - now);
}

}  // namespace quorvel::http
