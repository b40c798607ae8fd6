/*
 * Decides which connection, login, greeting and dropped-bytes events deserve a log line; an empty
 * optional means there is nothing to write. The caller passes in the time, so pacing rests on the
 * arguments and the counters kept between calls. connected() clears the count that connectFailed()
 * builds up, and loggedIn() does the same for loginFailed(). Held-back dropped bytes need a timer
 * set by the caller from droppedDueAt(), since no later drop may come to release them.
 */
#include "daemon/ami_report.hpp"

#include <utility>

namespace quorvel::daemon {

namespace {

constexpr auto kMinute = std::chrono::minutes(1);

}  // namespace

// The result is a view into the greeting and must not outlive it. "Asterisk Call
// Manager/2.10.4\r\n" gives "2.10.4"; a name followed by anything but a digit gives nothing.
std::optional<std::string_view> amiVersion(std::string_view greeting) {
    constexpr std::string_view kName = "Call Manager/";
    const auto at = greeting.find(kName);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view version = greeting.substr(at + kName.size());
    version = version.substr(0, version.find_first_of(" \t\r\n"));
    if (version.empty() || version.front() < '0' || version.front() > '9') return std::nullopt;
    return version;
}

AmiReport::AmiReport(std::string endpoint, std::string user, bool typesConfigured)
    : endpoint_(std::move(endpoint)), user_(std::move(user)), typesConfigured_(typesConfigured) {}

std::optional<AmiReport::Line> AmiReport::connectFailed(Clock::time_point now, const std::string& reason) {
    // The minute runs from the last line told, not the last failure: the same reason at 0, 20, 40
    // and 60 seconds is told at 0 and 60.
    const bool tell = connectFailures_ == 0 || reason != connectReason_ || now - connectTold_ >= kMinute;
    ++connectFailures_;
    connectReason_ = reason;
    if (!tell) return std::nullopt;
    connectTold_ = now;
    return Line{"AMI connect to " + endpoint_ + " failed: " + reason, log::Priority::warning};
}

std::optional<AmiReport::Line> AmiReport::connected() {
    const std::size_t failures = std::exchange(connectFailures_, 0);
    if (failures == 0) return std::nullopt;
    return Line{"AMI connect to " + endpoint_ + " succeeded after " + std::to_string(failures) + " failed attempts",
                log::Priority::info};
}

std::optional<AmiReport::Line> AmiReport::greeted(std::string_view greeting) {
    if (typesConfigured_ || newerAmiTold_) return std::nullopt;
    const auto version = amiVersion(greeting);
    if (!version) return std::nullopt;
    // AMI 2.0.0 came with Asterisk 12, which renamed most of the events.
    std::size_t major = 0;
    for (char c : *version) {
        // Stops at the first non-digit, so "2.10.4" gives 2 and "1.3" gives 1. The bound ends a
        // long run of digits before it can overflow.
        if (c < '0' || c > '9' || major > 1000) break;
        major = major * 10 + static_cast<std::size_t>(c - '0');
    }
    if (major < 2) return std::nullopt;
    newerAmiTold_ = true;
    return Line{"The PBX runs Asterisk 12 or later (AMI " + std::string(*version) +
                    "): of the twelve default event types it sends only Hangup, BridgeEnter and the QueueMember "
                    "ones; set events (see the README)",
                log::Priority::warning};
}

// With a failure every 10 seconds, the six at 0 to 50 are only counted; the one at 60 returns a
// line saying 6, with its own message, and counts as the first of the next window.
std::optional<AmiReport::Line> AmiReport::loginFailed(Clock::time_point now, const std::string& message) {
    // A minute without a failure ends a run of them.
    if (loginWindow_ && now - lastLoginFailure_ >= kMinute) loginWindow_.reset();
    lastLoginFailure_ = now;
    if (!loginWindow_) {
        loginWindow_ = now;
        loginFailures_ = 0;
    }
    if (now - *loginWindow_ < kMinute) {
        ++loginFailures_;
        return std::nullopt;
    }
    // This failure opens the next minute.
    const std::size_t failures = std::exchange(loginFailures_, 1);
    loginWindow_ = now;
    return Line{"AMI login as " + user_ + " failed " + std::to_string(failures) +
                    " times in the last minute: " + message +
                    " (check username and secret in the configuration and the [" + user_ + "] section of manager.conf)",
                log::Priority::error};
}

void AmiReport::loggedIn() {
    loginFailures_ = 0;
    loginWindow_.reset();
}

// Telling the bytes and clearing them stay together here, so that no byte is reported twice.
AmiReport::Line AmiReport::droppedLine(Clock::time_point now) {
    droppedTold_ = now;
    Line line{"AMI message too large: " + std::to_string(droppedBytes_) + " bytes dropped", log::Priority::warning};
    droppedBytes_ = 0;
    return line;
}

// 500 bytes at second 0 are told at once; 200 at second 10 and 300 at 30 wait, and droppedDue()
// tells 500 from second 60 on.
std::optional<AmiReport::Line> AmiReport::dropped(Clock::time_point now, std::uint64_t bytes) {
    droppedBytes_ += bytes;
    if (droppedTold_ && now - *droppedTold_ < std::chrono::minutes(1)) return std::nullopt;
    return droppedLine(now);
}

std::optional<AmiReport::Clock::time_point> AmiReport::droppedDueAt() const {
    if (droppedBytes_ == 0 || !droppedTold_) return std::nullopt;
    return *droppedTold_ + std::chrono::minutes(1);
}

std::optional<AmiReport::Line> AmiReport::droppedDue(Clock::time_point now) {
    const auto due = droppedDueAt();
    if (!due || now < *due) return std::nullopt;
    return droppedLine(now);
}

}  // namespace quorvel::daemon
