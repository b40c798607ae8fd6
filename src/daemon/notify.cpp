#include "daemon/notify.hpp"

#include "daemon/metrics.hpp"

#include <asio/steady_timer.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace quorvel::daemon {

namespace {

int notifyFd = -1;
sockaddr_un notifyAddress{};
socklen_t notifyAddressSize = 0;
// Half the interval systemd asked for; none without a watchdog.
std::optional<std::chrono::microseconds> watchdogPeriod;

// How often the state line may change, at most.
constexpr std::chrono::seconds kStatusPeriod{5};

std::optional<std::uint64_t> number(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::uint64_t n = 0;
    const char* end = text + std::strlen(text);
    const auto [p, ec] = std::from_chars(text, end, n);
    if (ec != std::errc{} || p != end || p == text) return std::nullopt;
    return n;
}

void watchdogEveryPeriod(asio::steady_timer& timer) {
    timer.expires_after(*watchdogPeriod);
    timer.async_wait([&timer](const asio::error_code& ec) {
        if (ec) return;
        notifyManager("WATCHDOG=1");
        watchdogEveryPeriod(timer);
    });
}

void statusEveryPeriod(asio::steady_timer& timer, std::string last) {
    std::string now = statusLine();
    if (now != last) notifyManager("STATUS=" + now);
    timer.expires_after(kStatusPeriod);
    timer.async_wait([&timer, now = std::move(now)](const asio::error_code& ec) mutable {
        if (!ec) statusEveryPeriod(timer, std::move(now));
    });
}

}  // namespace

void OpenNotifySocket() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    const std::optional<std::uint64_t> usec = number(std::getenv("WATCHDOG_USEC"));
    const std::optional<std::uint64_t> pid = number(std::getenv("WATCHDOG_PID"));
    // The watchdog is this process's when no other pid is named.
    if (usec && *usec > 0 && (!pid || *pid == static_cast<std::uint64_t>(getpid())))
        watchdogPeriod = std::chrono::microseconds(*usec / 2);
    const std::size_t length = path != nullptr ? std::strlen(path) : 0;
    // A path, or "@" and the name of an abstract socket.
    if (length >= 2 && length < sizeof(notifyAddress.sun_path) && (path[0] == '/' || path[0] == '@')) {
        notifyAddress.sun_family = AF_UNIX;
        std::memcpy(notifyAddress.sun_path, path, length);
        if (path[0] == '@') notifyAddress.sun_path[0] = '\0';
        notifyAddressSize = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
        notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (notifyFd < 0) watchdogPeriod.reset();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

bool notifyManager(std::string_view message) {
    if (notifyFd < 0) return false;
    // One datagram; the manager reads it whole, or not at all when its
    // queue is full (then MSG_DONTWAIT fails at once rather than wait).
    ssize_t sent;
    do {
        sent = sendto(notifyFd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&notifyAddress), notifyAddressSize);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(message.size());
}

void NotifyReady(asio::io_context& io) {
    if (notifyFd < 0) return;
    notifyManager("READY=1");
    // Never destroyed: they turn for the life of the process.
    if (watchdogPeriod) watchdogEveryPeriod(*new asio::steady_timer(io));
    statusEveryPeriod(*new asio::steady_timer(io), {});
}

void NotifyStopping() { notifyManager("STOPPING=1\nSTATUS=Stopping"); }

}  // namespace quorvel::daemon
