#include "daemon/stop.hpp"

#include "daemon/ami.hpp"
#include "daemon/command.hpp"
#include "daemon/delivery.hpp"
#include "daemon/messaging.hpp"
#include "daemon/notify.hpp"
#include "daemon/values.hpp"
#include "lib/log/log.hpp"

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::daemon {

namespace {

// How often a stop looks whether the work under way is done: the process
// ends within this of its last delivery.
constexpr std::chrono::milliseconds kStopPoll{10};

bool underWay() { return deliveriesUnderWay() || publishesInFlight() > 0 || commandsUnanswered() > 0; }

rt::Task<void> Stop() {
    stopping = true;
    NotifyStopping();
    closeAMISession();
    log::line("Stopping: AMI session closed");
    stopResending();
    const std::uint64_t deliveredBefore = deliveryAccount().delivered;
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    asio::steady_timer timer(loop());
    while (underWay() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(kStopPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
    writeOutstandingLines();
    const std::uint64_t delivered = deliveryAccount().delivered - deliveredBefore;
    std::string last = "Stopped: " + std::to_string(delivered) + " events delivered while stopping, ";
    if (spooling()) {
        last += std::to_string(closeSpool()) + " kept in the spool";
    } else {
        last += std::to_string(deliveryAccount().waiting()) + " not delivered";
    }
    log::line(last);
    log::flush();
    std::fflush(stdout);
    // Nothing else is left to close: connections and timers go with the
    // process, without running the destructors of what tasks still use.
    std::_Exit(0);
}

void waitForSignal(asio::signal_set& signals) {
    signals.async_wait([&signals](const asio::error_code& ec, int signo) {
        if (ec) return;
        if (stopping) {
            // A second signal: end at once, as the signal's default would.
            log::flush();
            std::signal(signo, SIG_DFL);
            std::raise(signo);
            return;
        }
        rt::spawn(loop().get_executor(), Stop());
        waitForSignal(signals);
    });
}

}  // namespace

void WatchStopSignals(asio::io_context& io) {
    // Never destroyed: it watches for the life of the process.
    static auto* signals = new asio::signal_set(io, SIGTERM, SIGINT);
    waitForSignal(*signals);
}

}  // namespace quorvel::daemon
