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
    // Posts in flight at once; later events wait in the FIFO behind them.
    std::size_t max_in_flight = 128;
    // Bytes of serialised events the FIFO may hold; past it events are
    // dropped (and counted in the log) rather than growing without bound.
    std::size_t max_queued_bytes = 16u << 20;
};

void configureDelivery(DeliverySettings s);

// Posts one event to the collector, once. Failures and the answer's status
// are not looked at: a lost delivery is not retried.
void sendToProducer(Event event);

}  // namespace quorvel::daemon
