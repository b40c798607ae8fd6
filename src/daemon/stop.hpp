// Stopping on SIGTERM or SIGINT: what was read is delivered (or kept in the
// spool) before the process ends.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>

namespace quorvel::daemon {

// How long a stop may wait for what is under way.
inline constexpr std::chrono::seconds kStopBound{5};

// From now on SIGTERM and SIGINT start a stop: the AMI session closes, the
// events already read finish their wait and their delivery, publishes and
// command answers under way finish, all within kStopBound; then the
// outstanding counts and the last line are written and the process exits
// with status 0. A second signal during the stop ends the process at once.
void WatchStopSignals(asio::io_context& io);

}  // namespace quorvel::daemon
