// The one logger. Every line goes to standard error with the local date and
// time in front ("2024/03/05 14:07:09 "), and ends with a line break, added
// unless the text already ends with one.
//
// Each line has a syslog priority. It shows only where standard error is the
// systemd journal (JOURNAL_STREAM names its device and inode): there each
// line starts with "<N>", the prefix the journal reads the priority from and
// strips, so that `journalctl -p` can filter. Anywhere else the priority
// changes no byte of what is written.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvel::log {

// The syslog levels the daemon uses, with their syslog numbers.
enum class Priority {
    error = 3,    // something the operator must act on
    warning = 4,  // work is being lost, or may be
    info = 6,     // the normal course of things
    debug = 7,    // routine noise, such as every event not forwarded
};

// Writes one log line. Safe from any thread; one write(2) per line, or
// per batch of lines once gather() is in force.
void line(std::string_view text, Priority priority = Priority::info);

// From now on lines are gathered and written together: the first line of a
// batch calls `schedule` with the flush to run (the daemon posts it to its
// event loop, so the lines of one turn of the loop, such as one line per
// dropped event of a read, cost one write). A batch past 64 KiB is written
// at once; fatal() writes what is gathered before its own line.
void gather(std::function<void(void (*)())> schedule);

// Writes the lines gathered so far.
void flush();

// Writes one log line, of priority error, and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

// Writes text to standard output as it is (no prefix, no added line break).
void out(std::string_view text);

// The prefix for the current local time, "YYYY/MM/DD hh:mm:ss ".
std::string prefix();

// The current time formatted by strftime's `format`, in UTC or local time.
std::string format_now(const char* format, bool utc);

// Whether `journal_stream`, a value of JOURNAL_STREAM ("<device>:<inode>",
// both decimal), names the file open on descriptor `fd`. The logger asks
// this once, of standard error, before its first line.
bool is_journal_stream(std::string_view journal_stream, int fd);

}  // namespace quorvel::log
