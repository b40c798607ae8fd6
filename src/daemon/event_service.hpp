// Delivery of forwarded events to the collector.
#pragma once

#include "daemon/event.hpp"
#include "lib/http/http.hpp"

#include <cstddef>

namespace quorvel::daemon {

// The process-wide HTTP client shared by the collector and the messaging
// client.
http::Client& httpClient();

struct DeliverySettings {
    // Memory the deliveries not yet finished may hold (their bodies,
    // addresses and bookkeeping), waiting in order or in the HTTP client.
    // Past it events are dropped (and counted in the log) rather than
    // growing without bound. About 22,000 events of 1 KiB: a burst of that
    // size waits rather than being lost.
    std::size_t max_queued_bytes = 24u << 20;
};

// Posts one event to the collector, once. Failures and the answer's status
// are not looked at: a lost delivery is not retried.
void sendToProducer(Event event);

}  // namespace quorvel::daemon
