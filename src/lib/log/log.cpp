#include "lib/log/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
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
}  // namespace

std::string format_now(const char* format, bool utc) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (utc)
        gmtime_r(&now, &tm);
    else
        localtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string prefix() { return format_now("%Y/%m/%d %H:%M:%S ", false); }

namespace {
constexpr std::size_t kMaxGathered = 64u << 10;

std::mutex g_mu;
std::function<void(void (*)())> g_schedule;  // guarded by g_mu
std::string g_gathered;                      // guarded by g_mu
bool g_scheduled = false;                    // guarded by g_mu

std::string render(std::string_view text) {
    std::string s = prefix();
    s.append(text);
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

void line(std::string_view text) {
    std::string s = render(text);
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
    write_all(2, render(text));
    std::_Exit(1);
}

void out(std::string_view text) { write_all(1, text); }

}  // namespace quorvel::log
