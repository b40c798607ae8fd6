#include "daemon/delivery_report.hpp"

#include <utility>

namespace quorvel::daemon {

std::optional<std::string> DeliveryLosses::failed(Clock::time_point now, std::string reason, std::size_t count) {
    lost_ += count;
    unwritten_ += count;
    reason_ = std::move(reason);
    if (last_line_ && now < *last_line_ + kInterval) return std::nullopt;
    return failingLine(now);
}

std::optional<std::string> DeliveryLosses::succeeded() {
    if (!outage_) return std::nullopt;
    std::string line = "Collector deliveries recovered after " + std::to_string(lost_) + " lost";
    outage_ = false;
    lost_ = 0;
    unwritten_ = 0;
    return line;
}

std::optional<DeliveryLosses::Clock::time_point> DeliveryLosses::due() const {
    if (unwritten_ == 0 || !last_line_) return std::nullopt;
    return *last_line_ + kInterval;
}

std::optional<std::string> DeliveryLosses::lineDue(Clock::time_point now) {
    const auto when = due();
    if (!when || now < *when) return std::nullopt;
    return failingLine(now);
}

std::optional<std::string> DeliveryLosses::outstanding(Clock::time_point now) {
    if (unwritten_ == 0) return std::nullopt;
    return failingLine(now);
}

std::string DeliveryLosses::failingLine(Clock::time_point now) {
    const std::size_t n = shown_ ? shown_() : unwritten_;
    std::string line =
        "Collector deliveries failing: " + std::to_string(n) + " " + counted_ + " (last: " + reason_ + ")";
    unwritten_ = 0;
    last_line_ = now;
    outage_ = true;
    return line;
}

}  // namespace quorvel::daemon
