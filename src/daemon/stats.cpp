#include "daemon/stats.hpp"

#include "lib/log/log.hpp"
#include "lib/process/process.hpp"
#include "lib/text/ascii.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace quorvel::daemon {

const Commands commands{
    "grep 'cpu ' /proc/stat | awk '{usage=($2+$4)*100/($2+$4+$5)} END {print usage}'",
    "free | grep Mem | awk '{print $3/$2 * 100.0}'",
    "awk '{print $1*1000}' /proc/uptime",
};

rt::Task<std::string> execute(std::string command, std::chrono::milliseconds limit) {
    process::Options opts;
    opts.time_limit = limit;
    process::Result r = co_await process::run_shell(std::move(command), opts);
    if (!r.ok()) {
        log::line(r.error);
        co_return std::string();
    }
    std::string out = std::move(r.output);
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    co_return out;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal syntax only: sign, digits with at most one point, an optional
// exponent. No white space, no hexadecimal, no digit grouping.
bool decimalSyntax(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (isDigit(s[i]))
            ++digits;
        else if (s[i] == '.' && !point)
            point = true;
        else
            break;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) ++expDigits;
        if (expDigits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<double> parseFigure(std::string_view s) {
    std::string_view body = s;
    double sign = 1;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        sign = body[0] == '-' ? -1 : 1;
        body.remove_prefix(1);
    }
    if (text::iequals(body, "inf") || text::iequals(body, "infinity")) return sign * HUGE_VAL;
    if (text::iequals(s, "nan")) return std::nan("");
    if (!decimalSyntax(s)) return std::nullopt;
    std::string text(s);
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Too large a magnitude is not a number; too small a one becomes zero.
    if (errno == ERANGE && std::isinf(v)) return std::nullopt;
    return v;
}

double toFloat(std::string_view str) { return parseFigure(str).value_or(-1); }

namespace {

// Memory use (percent) above which a reading counts as high: the service
// alerts at 80 % and over, and the figure carries fractions.
constexpr double kHighMemoryPercent = 79.9;
// Uptime (milliseconds) below which the host has just restarted: two
// minutes, four readings of the watcher; and the bound a reading must be
// above to count, as the service judges it.
constexpr double kRecentUptimeMs = 120000;
constexpr double kLowestUptimeMs = -2;

}  // namespace

bool Stats::memoryHigh() const { return toFloat(memory) > kHighMemoryPercent; }

bool Stats::recentlyRestarted() const {
    // Only a real reading counts: a failed one says nothing about a restart.
    auto v = parseFigure(uptime);
    return v && *v > kLowestUptimeMs && *v < kRecentUptimeMs;
}

rt::Task<void> Stats::get(const Commands& cmds, std::chrono::milliseconds limit) {
    cpu = co_await execute(cmds.cpu, limit);
    memory = co_await execute(cmds.memory, limit);
    uptime = co_await execute(cmds.uptime, limit);
    goroutines = std::to_string(rt::live_tasks());
}

rt::Task<Stats> GetSystemStats() {
    Stats s;
    co_await s.get();
    co_return s;
}

}  // namespace quorvel::daemon
