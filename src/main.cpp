// Process entry: the -v option, the start line, Start, then wait for ever.
#include "daemon/ami.hpp"
#include "daemon/delivery.hpp"
#include "daemon/notify.hpp"
#include "daemon/startup.hpp"
#include "daemon/stop.hpp"
#include "lib/flags/flags.hpp"
#include "lib/log/log.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <csignal>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

// How the event loop paces its turns (see rt::Pacer). Up to 1,600 events a
// second, a busy PBX's normal day included, a turn every 20 ms gathers them:
// that adds at most 20 ms to an event's 300 ms wait, its answer's arrival or
// a command's reply, and at 1,000 events a second takes about 40 % less CPU
// than turns every 5 ms. Faster, the rests shrink, to 5 ms from 6,400 events
// a second, so that under a storm what waits for a turn, and the latency it
// adds to each event, stay small.
constexpr quorvel::rt::Pacer::Settings kPacing{
    .shortest = std::chrono::milliseconds(5),
    .longest = std::chrono::milliseconds(20),
    .batch = 32,
    .smoothing = std::chrono::milliseconds(100),
};

// The freed memory the heap keeps for reuse (see the thresholds in main) is
// given back to the kernel this often: a burst's high-water mark does not
// stay the daemon's size for good, and one trim a minute costs a storm
// nothing it would notice. A timer rather than a task, so that the count of
// live tasks GET_STATS reports stays the daemon's own.
constexpr std::chrono::seconds kHeapTrimPeriod{60};

void trimHeapEveryPeriod(asio::steady_timer& timer) {
    timer.expires_after(kHeapTrimPeriod);
    timer.async_wait([&timer](const asio::error_code& ec) {
        if (ec) return;
        malloc_trim(0);
        trimHeapEveryPeriod(timer);
    });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvel;
    using namespace quorvel::daemon;
    flags::FlagSet fs(argc > 0 ? argv[0] : "quorvel");
    const bool* showVersion = fs.define_bool("v", false, "Version");
    std::string diagnostics;
    auto outcome = fs.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), diagnostics);
    if (outcome != flags::Outcome::ok) {
        std::fputs(diagnostics.c_str(), stderr);
        return 2;
    }
    if (*showVersion) {
        log::out("v" + entryVersion + "\n");
        return 0;
    }

    // Before any thread starts: it takes systemd's variables out of the
    // environment.
    OpenNotifySocket();

    // A peer that closes a socket while we write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Every delivery allocates and frees transfer buffers of tens of KiB.
    // With glibc's defaults the heap top is given back to the kernel and
    // taken again over and over under a storm (a quarter of the daemon's CPU
    // in page faults and consolidation). Fixed thresholds keep up to 16 MiB
    // of freed memory for reuse; deliveries in flight are bounded anyway.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);

    log::line("Starting Quorvel Daemon");
    auto& io = loop();
    // Log lines of one turn of the loop (one per dropped event of an AMI
    // read, under a storm) go out in one write.
    log::gather([&io](void (*flush)()) { asio::post(io, flush); });
    auto guard = asio::make_work_guard(io);
    asio::steady_timer trim(io);
    trimHeapEveryPeriod(trim);
    WatchStopSignals(io);
    rt::spawn(io.get_executor(), Start());
    // Resends of the spool's backlog load the loop as kept events do.
    rt::run_paced(io, rt::Pacer(kPacing), [] { return deliveryLoad(); });
}
