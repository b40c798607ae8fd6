// What the log tells an operator about the PBX link beyond the connection
// notices: why connecting fails and when it recovers, that logins keep
// failing, and that a PBX speaks a newer AMI than the default event types
// were named for. Decides the lines; the caller writes them. Not thread-safe:
// one per process, used on the event loop.
#pragma once

#include "lib/log/log.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::daemon {

class AmiReport {
  public:
    using Clock = std::chrono::steady_clock;

    struct Line {
        std::string text;
        log::Priority priority;
    };

    // `endpoint`: "host:port"; `user`: the AMI user name; `typesConfigured`:
    // whether the configuration lists the event types to forward.
    AmiReport(std::string endpoint, std::string user, bool typesConfigured);

    // A connection attempt failed: told at the first failure, when the
    // reason changes, and at most once a minute while it lasts.
    std::optional<Line> connectFailed(Clock::time_point now, const std::string& reason);

    // A connection opened: told when attempts had failed before it.
    std::optional<Line> connected();

    // The PBX greeted: once per process, a warning when it speaks AMI 2 or
    // later (Asterisk 12 and later) while the default types are forwarded.
    std::optional<Line> greeted(std::string_view greeting);

    // A login failed: once a minute while logins keep failing, a summary.
    std::optional<Line> loginFailed(Clock::time_point now, const std::string& message);
    void loggedIn();

    // Bytes of AMI messages past the parser's bounds were dropped: told at
    // once, a warning, when no such line was written in the last minute;
    // otherwise added up for the line a minute after the last one.
    std::optional<Line> dropped(Clock::time_point now, std::uint64_t bytes);
    // When the bytes added up fall due (then call droppedDue); none when
    // nothing waits.
    std::optional<Clock::time_point> droppedDueAt() const;
    std::optional<Line> droppedDue(Clock::time_point now);

  private:
    Line droppedLine(Clock::time_point now);

    std::string endpoint_;
    std::string user_;
    bool typesConfigured_;
    bool newerAmiTold_ = false;

    std::size_t connectFailures_ = 0;  // since the last connection that opened
    std::string connectReason_;
    Clock::time_point connectTold_;

    std::size_t loginFailures_ = 0;                 // since loginWindow_ began
    std::optional<Clock::time_point> loginWindow_;  // the minute being counted
    Clock::time_point lastLoginFailure_;

    std::uint64_t droppedBytes_ = 0;  // not yet told
    std::optional<Clock::time_point> droppedTold_;
};

// The AMI version a greeting names ("11.0.0" of "Asterisk Call Manager/11.0.0"),
// or nothing.
std::optional<std::string_view> amiVersion(std::string_view greeting);

}  // namespace quorvel::daemon
