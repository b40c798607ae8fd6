// The one logger. Every line goes to standard error with the local date and
// time in front ("2024/03/05 14:07:09 "), and ends with a line break, added
// unless the text already ends with one.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::log {

// Writes one log line. Safe from any thread; one write(2) per line.
void line(std::string_view text);

// Writes one log line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

// Writes text to standard output as it is (no prefix, no added line break).
void out(std::string_view text);

// The prefix for the current local time, "YYYY/MM/DD hh:mm:ss ".
std::string prefix();

// The current time formatted by strftime's `format`, in UTC or local time.
std::string format_now(const char* format, bool utc);

}  // namespace quorvel::log
