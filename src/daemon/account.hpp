// The one account of every event kept for forwarding: how each ended, how
// many still wait, what the collector answered and how long deliveries
// took. Delivery keeps it; the log lines, the stop's last line and the
// metrics are written from it, never from a count of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvel::daemon {

struct DeliveryAccount {
    // Events kept for forwarding since start-up, and those an earlier run
    // left in the spool, found at opening.
    std::uint64_t kept = 0;
    std::uint64_t carried = 0;

    // How kept (and carried) events ended, each exactly once: the collector
    // took it (2xx); refused it for good (a final status); it failed and
    // nothing kept it (no spool); a bound dropped it (memory, or the
    // spool's size); the spool could not read it back.
    std::uint64_t delivered = 0;
    std::uint64_t refused = 0;
    std::uint64_t lost = 0;
    std::uint64_t dropped = 0;
    std::uint64_t damaged = 0;

    std::uint64_t ended() const { return delivered + refused + lost + dropped + damaged; }
    // In their 300 ms wait, in flight, or in the spool.
    std::uint64_t waiting() const { return kept + carried - ended(); }

    // What the collector answered, by class, and requests that got no
    // answer (the transport failed).
    std::uint64_t answers_2xx = 0;
    std::uint64_t answers_3xx = 0;
    std::uint64_t answers_4xx = 0;
    std::uint64_t answers_5xx = 0;
    std::uint64_t answers_transport = 0;

    // The spool (all 0 without one): entries and bytes kept, its bound,
    // and when its oldest entry was written.
    bool spooling = false;
    std::uint64_t spool_events = 0;
    std::uint64_t spool_bytes = 0;
    std::uint64_t spool_max_bytes = 0;
    std::optional<std::chrono::system_clock::time_point> spool_oldest;

    // From an event's read to the collector's 2xx, its wait included.
    static constexpr std::array<double, 9> kLatencyBuckets{0.35, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
    // latency_counts[i]: deliveries that took at most kLatencyBuckets[i]
    // and more than the bucket before (the last: more than 300 s).
    std::array<std::uint64_t, kLatencyBuckets.size() + 1> latency_counts{};
    double latency_sum = 0;
    void observeLatency(double seconds) {
        std::size_t i = 0;
        while (i < kLatencyBuckets.size() && seconds > kLatencyBuckets[i]) ++i;
        ++latency_counts[i];
        latency_sum += seconds;
    }

    // Since when every delivery has failed (none while the latest answer
    // was a 2xx, or nothing was sent yet).
    std::optional<std::chrono::steady_clock::time_point> failing_since;
};

// The process's account, on the event loop.
const DeliveryAccount& deliveryAccount();

}  // namespace quorvel::daemon
