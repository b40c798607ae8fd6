#include "lib/log/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

void line(std::string_view text) {
    std::string s = prefix();
    s.append(text);
    if (s.empty() || s.back() != '\n') s.push_back('\n');
    write_all(2, s);
}

void fatal(std::string_view text) {
    line(text);
    std::_Exit(1);
}

void out(std::string_view text) { write_all(1, text); }

}  // namespace quorvel::log
