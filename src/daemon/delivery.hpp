// Delivery of kept events to the collector: each event's 300 ms wait, the
// memory the waits and the deliveries may hold, the opt-in spool where each
// event stays until the collector took it, the resends of what it holds,
// and the one account of how every kept event ended (account.hpp), which
// the log lines, the stop's last line and the metrics are written from.
//
// Without a spool an event is posted once after its wait; a failed delivery
// is lost (counted). With one, every kept event is stored as it is kept and
// leaves the spool once the collector took it (2xx) or refused it for good
// (a 4xx other than 408 and 429); otherwise it is resent, oldest first, by
// the resend policy (resend.hpp).
#pragma once

#include "daemon/account.hpp"
#include "daemon/event.hpp"
#include "daemon/values.hpp"
#include "lib/http/http.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::daemon {

// The process-wide HTTP client shared by the collector and the messaging
// client.
http::Client& httpClient();

// Hands a kept event to delivery, once: its JSON is written (once), stored
// in the spool if there is one, and posted to the collector 300 ms later
// (sendToProducer). Returns at once.
void forwardEvent(Event event);

// Kept events handed to delivery and resends of the spool's backlog
// started, all told: the event loop paces its turns by how fast they come.
std::uint64_t deliveryLoad();

// The spool, where the configuration names one: the reason it cannot be
// written, if so. Events an earlier run left in it are resent from then on.
std::optional<std::string> openSpool(const SpoolSettings& settings);
bool spooling();

// A stop: no resend starts from now on; fresh events still go once their
// wait ends, while the collector takes them.
void stopResending();
// Whether any kept event is still in its wait or in flight (fresh or a
// resend).
bool deliveriesUnderWay();
// Writes the counts the once-a-minute lines have not yet told.
void writeOutstandingLines();
// Stores what is pending in the spool, makes it durable and closes it: the
// events it keeps (0 without a spool).
std::uint64_t closeSpool();

}  // namespace quorvel::daemon
