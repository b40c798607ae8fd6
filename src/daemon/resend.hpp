// When the spool's events go to the collector: the resend policy, without
// I/O. It is told when an event's wait ended, how each delivery ended and
// the time; it says whether a fresh event goes out now or stays in the
// spool, how many of the spool's waiting events to resend, and when to wake
// it. The caller does the sending and keeps the time.
//
//   live         the collector takes what is sent: fresh events go at once
//   draining     the same, and the spool's backlog is resent behind them,
//                oldest first, a bounded number at a time
//   backing_off  a delivery failed: nothing is sent until the back-off ends
//                (1 s doubling to 60 s, jittered, or the collector's
//                Retry-After within those bounds); fresh events stay in the
//                spool
//   probing      the back-off ended: one delivery at a time tries the
//                collector (the spool's oldest event, or a fresh one when
//                the spool holds none), until one is answered
//   stopping     the daemon stops: no resend starts; fresh events still go
//                while the collector takes them
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace quorvel::daemon {

struct ResendSettings {
    // The back-off: the first wait after a failure, doubling up to the
    // last, each with `jitter` of it either way, so that many daemons
    // do not come back to a collector in step.
    std::chrono::steady_clock::duration first_backoff = std::chrono::seconds(1);
    std::chrono::steady_clock::duration last_backoff = std::chrono::seconds(60);
    double jitter = 0.2;
    // Fresh deliveries in the HTTP client's hands at once; past it a
    // fresh event waits in the spool.
    std::size_t fresh_in_flight = 256;
    // Resends in the HTTP client's hands at once: far fewer than it
    // carries (64 HTTP/1.1 connections, or 100 streams on each HTTP/2
    // one), so a fresh event never queues behind the backlog there.
    std::size_t resends_in_flight = 32;
};

class ResendPolicy {
  public:
    using Clock = std::chrono::steady_clock;

    enum class State { live, draining, backing_off, probing, stopping };
    // What an answer means for a spooled event: taken, to be sent again
    // later, or refused for good (the collector would answer the same again).
    enum class Verdict { delivered, retry, refused };
    // Fresh events (from their wait) and resends of the spool's backlog.
    enum class Kind { fresh, resend };
    // What a delivery's end changed, for the log.
    enum class Change { none, failing, recovered };

    // `random` gives numbers in [0, 1) for the jitter.
    explicit ResendPolicy(ResendSettings settings = {}, std::function<double()> random = {});

    State state() const { return state_; }

    // A fresh event's wait ended, its bytes in memory, `ready` events
    // waiting in the spool: true to send it now (counted in flight), false
    // to leave it in the spool.
    bool sendFresh(std::size_t ready);

    // How many of the spool's `ready` events to resend now. Each one the
    // caller starts it counts in flight.
    std::size_t resends(std::size_t ready) const;
    void resendStarted();

    // A delivery ended, at `now`; `retry_after` is the collector's, if it
    // gave one.
    Change ended(Kind kind, Verdict verdict, Clock::time_point now,
                 std::optional<Clock::duration> retry_after = std::nullopt);

    // Events wait in the spool for a resend (fresh ones it kept, or an
    // earlier run's): a live policy starts draining them.
    void backlog();
    // The spool holds nothing to resend: draining is over once no resend is
    // in flight. True when it ended now.
    bool drained(std::size_t ready);

    // When to call woke(): the back-off's end, while backing off.
    std::optional<Clock::time_point> wake() const;
    void woke(Clock::time_point now);

    void stop();

    std::size_t inFlight(Kind kind) const { return kind == Kind::fresh ? fresh_ : resent_; }

  private:
    bool collectorUp() const;
    Clock::duration nextWait(std::optional<Clock::duration> retry_after);

    ResendSettings settings_;
    std::function<double()> random_;
    State state_ = State::live;
    // While stopping: whether the collector took the last delivery.
    bool up_when_stopped_ = true;
    std::size_t fresh_ = 0;
    std::size_t resent_ = 0;
    bool probe_out_ = false;
    Clock::duration backoff_;
    Clock::time_point until_{};
};

}  // namespace quorvel::daemon
