// What the log says about deliveries, as objects without I/O: each is told
// what happened and the time, and hands back the line to write, if one is
// due. The counts they write come from the delivery account's callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::daemon {

// What the log says about failed deliveries: a delivery fails when the
// transport fails or the answer's status is outside 2xx. While deliveries
// fail there is at most one "failing" line a minute:
// - a failure when no failing line was written in the last minute is
//   written at once (the first failure of an outage among them);
// - the failures after it are counted, and a minute after that line the
//   count is written, if it is not zero (and so on each minute);
// - the first success after a failing line writes the recovered line with
//   every loss since the previous recovered line, including those not yet
//   written, and ends the outage.
// A success while no failing line stands (the losses since it are still
// waiting for the minute) writes nothing: a collector that fails every
// other delivery costs two lines a minute, not two per event. While every
// delivery succeeds nothing is written. Time comes from the caller.
// With a spool the failing line tells how many events the spool holds when
// it is written ("kept in the spool", from `shown`) rather than how many
// failed, and the caller words the recovered line.
class DeliveryLosses {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::minutes(1);

    explicit DeliveryLosses(std::string counted = "lost in the last minute", std::function<std::size_t()> shown = {})
        : counted_(std::move(counted)), shown_(std::move(shown)) {}

    // `count` deliveries failed for `reason`; the line to write, if one is
    // due.
    std::optional<std::string> failed(Clock::time_point now, std::string reason, std::size_t count = 1);
    // A delivery succeeded; the recovered line, if an outage ends.
    std::optional<std::string> succeeded();
    // When the failures counted since the last failing line are to be
    // written (call lineDue() then); none when nothing waits.
    std::optional<Clock::time_point> due() const;
    // The failing line for the failures counted, if it is due at `now`.
    std::optional<std::string> lineDue(Clock::time_point now);
    // The failing line for the failures counted, due or not (a stop).
    std::optional<std::string> outstanding(Clock::time_point now);
    // Whether a failing line stands with no recovered line after it.
    bool outage() const { return outage_; }

  private:
    std::string failingLine(Clock::time_point now);

    std::string counted_;
    std::function<std::size_t()> shown_;
    std::size_t lost_ = 0;                        // since the last recovered line
    std::size_t unwritten_ = 0;                   // since the last failing line
    bool outage_ = false;                         // a failing line stands, no recovered line yet
    std::string reason_;                          // of the latest failure
    std::optional<Clock::time_point> last_line_;  // the latest failing line
};

// A line that may come often, written at most once a minute: the first at
// once, the counts after it when their minute is up.
class MinuteLine {
  public:
    using Clock = std::chrono::steady_clock;

    // `n` more to tell; true when the line is to be written now.
    bool add(Clock::time_point now, std::size_t n) {
        pending_ += n;
        return due(now);
    }
    bool due(Clock::time_point now) const {
        return pending_ > 0 && (!last_ || now >= *last_ + DeliveryLosses::kInterval);
    }
    // The count to write, which the line then told.
    std::size_t take(Clock::time_point now) {
        last_ = now;
        return std::exchange(pending_, 0);
    }
    std::size_t pending() const { return pending_; }

  private:
    std::size_t pending_ = 0;
    std::optional<Clock::time_point> last_;
};

}  // namespace quorvel::daemon
