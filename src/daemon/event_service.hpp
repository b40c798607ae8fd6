// Delivery of forwarded events to the collector.
#pragma once

#include "daemon/event.hpp"
#include "lib/http/http.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quorvel::daemon {

// The process-wide HTTP client shared by the collector and the messaging
// client.
http::Client& httpClient();

// Posts one event to the collector, once. A lost delivery is not retried;
// its outcome (the transport's failure or the answer's status, never the
// answer's body) only feeds the log lines of DeliveryLosses.
void sendToProducer(Event event);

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
class DeliveryLosses {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::minutes(1);

    // A delivery failed for `reason`; the line to write, if one is due.
    std::optional<std::string> failed(Clock::time_point now, std::string reason);
    // A delivery succeeded; the recovered line, if an outage ends.
    std::optional<std::string> succeeded();
    // When the failures counted since the last failing line are to be
    // written (call lineDue() then); none when nothing waits.
    std::optional<Clock::time_point> due() const;
    // The failing line for the failures counted, if it is due at `now`.
    std::optional<std::string> lineDue(Clock::time_point now);

  private:
    std::string failingLine(Clock::time_point now);

    std::size_t lost_ = 0;                        // since the last recovered line
    std::size_t unwritten_ = 0;                   // since the last failing line
    bool outage_ = false;                         // a failing line stands, no recovered line yet
    std::string reason_;                          // of the latest failure
    std::optional<Clock::time_point> last_line_;  // the latest failing line
};

}  // namespace quorvel::daemon
