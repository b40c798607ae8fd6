// What the service manager is told: systemd's notify protocol (sd_notify(3)),
// spoken by the few lines of notify.cpp rather than through libsystemd, a
// library the daemon would need for nothing else. Without NOTIFY_SOCKET
// (not started by systemd as Type=notify) every call here does nothing.
#pragma once

#include <asio/io_context.hpp>

#include <string_view>

namespace quorvel::daemon {

// Takes NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the environment
// and removes them from it, so that the children the daemon runs (the
// statistics, the restart) do not speak for it. Call once, first in main,
// before any thread starts.
void OpenNotifySocket();

// Start-up has run: READY=1, and from now on the watchdog's WATCHDOG=1 at
// half the interval systemd asked for, and STATUS= with the daemon's state
// in one line whenever it changes, at most once every 5 s. Both are timers on
// `io`: a loop that stops turning stops them, and systemd restarts the unit.
void NotifyReady(asio::io_context& io);

// A stop has begun: STOPPING=1.
void NotifyStopping();

// Sends one message of the protocol ("KEY=value" lines); false when there is
// no socket or the manager did not take it. Never blocks.
bool notifyManager(std::string_view message);

}  // namespace quorvel::daemon
