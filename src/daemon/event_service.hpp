// Delivery of forwarded events to the collector.
#pragma once

#include "daemon/account.hpp"
#include "daemon/event.hpp"
#include "lib/http/http.hpp"
#include "lib/spool/spool.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quorvel::daemon {

// The process-wide HTTP client shared by the collector and the messaging
// client.
http::Client& httpClient();

// Posts one event to the collector. Without a spool a lost delivery is not
// retried; its outcome (the transport's failure or the answer's status,
// never the answer's body) only feeds the log lines of DeliveryLosses. With
// a spool, `id` names the event's record there (see keepEvent), and the
// record stays until the collector took the event or refused it for good.
// An event whose record is empty waits in the spool alone: it joins the
// spool's backlog.
void sendToProducer(Event event, spool::Id id = 0);

// The spool, opened at start-up when the configuration names one: the
// reason it cannot be written, if so. Events left in it by an earlier run
// are resent from then on.
std::optional<std::string> openSpool(const spool::Settings& settings);

// With a spool: writes a kept event to it as it is read (it is stored at the
// end of the turn of the event loop) and returns its record's id; 0 without
// a spool.
spool::Id keepEvent(const Event& event);

// Memory for a kept event's wait before its delivery: false when the waits
// and the deliveries under way hold as much as they may already. endWait
// gives it back when the wait is over.
bool admitWait(std::size_t bytes);
void endWait(std::size_t bytes);

// A kept event dropped for want of memory: counted in the queue-full lines.
void dropEvent();

// Deliveries not finished: waiting for their turn or in the HTTP client's
// hands (with a spool, those of live events; the spool's backlog is not
// counted).
std::size_t deliveriesPending();

// Deliveries the collector answered with 2xx, all told.
std::size_t deliveriesSucceeded();

// Resends of the spool's backlog started, all told: the event loop paces its
// turns by them as by kept events.
std::size_t resendsStarted();

// Stops resending the spool's backlog; live deliveries go on.
void stopResending();

// Writes the counts the once-a-minute lines have not yet told.
void writeOutstandingLines();

// Stores what is pending in the spool and makes it durable: the records
// it holds (0 without a spool).
std::size_t closeSpool();
bool spooling();

// What the log says about lost deliveries: a delivery fails when the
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
// The same account serves for the deliveries a spool keeps: then the
// failing line counts "kept in the spool" rather than "lost in the last
// minute", and the caller words the recovered line.
class DeliveryLosses {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::minutes(1);

    explicit DeliveryLosses(std::string counted = "lost in the last minute") : counted_(std::move(counted)) {}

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
    std::size_t lost_ = 0;                        // since the last recovered line
    std::size_t unwritten_ = 0;                   // since the last failing line
    bool outage_ = false;                         // a failing line stands, no recovered line yet
    std::string reason_;                          // of the latest failure
    std::optional<Clock::time_point> last_line_;  // the latest failing line
};

}  // namespace quorvel::daemon
