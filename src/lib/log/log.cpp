#include "lib/log/log.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::log {

namespace {
void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string format_at(std::time_t now, const char* format, bool utc) {
    std::tm tm{};
    if (utc)
        gmtime_r(&now, &tm);
    else
        localtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}
}  // namespace

std::string format_now(const char* format, bool utc) { return format_at(std::time(nullptr), format, utc); }

std::string prefix() {
    // A storm writes thousands of lines a second: the text is made once a
    // second (per thread).
    thread_local std::time_t made_at = -1;
    thread_local std::string made;
    const std::time_t now = std::time(nullptr);
    if (now != made_at) {
        made = format_at(now, "%Y/%m/%d %H:%M:%S ", false);
        made_at = now;
    }
    return made;
}

bool is_journal_stream(std::string_view journal_stream, int fd) {
    const auto colon = journal_stream.find(':');
    if (colon == std::string_view::npos) return false;
    // Whole decimal numbers only: no sign, no blank, nothing after them.
    const auto number = [](std::string_view text, std::uint64_t& value) {
        const char* end = text.data() + text.size();
        auto [at, ec] = std::from_chars(text.data(), end, value);
        return !text.empty() && ec == std::errc() && at == end;
    };
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (!number(journal_stream.substr(0, colon), device) || !number(journal_stream.substr(colon + 1), inode))
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

namespace {
constexpr std::size_t kMaxGathered = 64u << 10;

std::mutex g_mu;
std::function<void(void (*)())> g_schedule;  // guarded by g_mu
std::string g_gathered;                      // guarded by g_mu
bool g_scheduled = false;                    // guarded by g_mu

// Standard error is what it is when the first line is written: systemd sets
// it up, and JOURNAL_STREAM with it, before the process starts.
bool toJournal() {
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        return stream != nullptr && is_journal_stream(stream, 2);
    }();
    return journal;
}

std::string render(std::string_view text, Priority priority) {
    if (!toJournal()) {
        std::string s = prefix();
        s.append(text);
        if (s.back() != '\n') s.push_back('\n');
        return s;
    }
    // The journal takes each line of a text apart, so each one carries the
    // priority.
    const char mark[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    const std::string_view tag(mark, sizeof mark);
    std::string s(tag);
    s.append(prefix());
    for (std::size_t from = 0; from < text.size();) {
        const auto end = text.find('\n', from);
        if (end == std::string_view::npos) {
            s.append(text.substr(from));
            break;
        }
        s.append(text.substr(from, end + 1 - from));
        from = end + 1;
        if (from < text.size()) s.append(tag);
    }
    if (s.back() != '\n') s.push_back('\n');
    return s;
}
}  // namespace

void gather(std::function<void(void (*)())> schedule) {
    std::lock_guard lock(g_mu);
    g_schedule = std::move(schedule);
}

void flush() {
    // Under the lock, so that no line of another thread overtakes the batch.
    std::lock_guard lock(g_mu);
    write_all(2, g_gathered);
    g_gathered.clear();
    g_scheduled = false;
}

void line(std::string_view text, Priority priority) {
    std::string s = render(text, priority);
    std::unique_lock lock(g_mu);
    if (!g_schedule) {
        lock.unlock();
        write_all(2, s);
        return;
    }
    if (g_gathered.size() + s.size() > kMaxGathered) {
        write_all(2, g_gathered);
        g_gathered.clear();
    }
    g_gathered.append(s);
    if (g_scheduled) return;
    g_scheduled = true;
    auto schedule = g_schedule;
    lock.unlock();
    schedule(&flush);
}

void fatal(std::string_view text) {
    flush();
    write_all(2, render(text, Priority::error));
    std::_Exit(1);
}

void out(std::string_view text) { write_all(1, text); }

}  // namespace quorvel::log
