#include "daemon/event_service.hpp"

#include "daemon/build_settings.hpp"
#include "daemon/startup.hpp"
#include "lib/log/log.hpp"

#include <asio/steady_timer.hpp>

#include <deque>

namespace quorvel::daemon {

http::Client& httpClient() {
    static http::Client client(loop().get_executor(), [] {
        http::Settings s;
        s.ca_file = build::kCaFile;
        s.user_agent = "quorvel/" + version;
        return s;
    }());
    return client;
}

std::optional<std::string> DeliveryLosses::failed(Clock::time_point now, std::string reason) {
    ++lost_;
    ++unwritten_;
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

std::string DeliveryLosses::failingLine(Clock::time_point now) {
    std::string line = "Collector deliveries failing: " + std::to_string(unwritten_) +
                       " lost in the last minute (last: " + reason_ + ")";
    unwritten_ = 0;
    last_line_ = now;
    outage_ = true;
    return line;
}

namespace {

// Memory the deliveries not yet finished may hold (their bodies, addresses
// and bookkeeping), waiting in order or in the HTTP client. Past it events
// are dropped (and counted in the log) rather than growing without bound.
// About 22,000 events of 1 KiB: a burst of that size waits rather than
// being lost.
constexpr std::size_t kMaxQueuedBytes = 24u << 20;
// A burst of drops is over, and its count written, once the backlog is down
// to this: a backlog hovering at the bound would otherwise end and start a
// burst, and write a line, every few events.
constexpr std::size_t kBurstOverAt = kMaxQueuedBytes / 2;
// A waiting delivery's slot and allocations besides the body and the
// address. Those handed to the client cost a transfer record more, but
// there are never more than kHandedOver of them.
constexpr std::size_t kBookkeeping = 128;
// Deliveries in the HTTP client's hands at once: more than it carries at a
// time, so that the next is always ready there, and few enough that the
// rest wait here as little more than their bodies.
constexpr std::size_t kHandedOver = 256;
// The collector takes Event records as JSON; nothing else is sent with them.
constexpr const char* kContentType = "Content-Type: application/json";

// Deliveries wait here in order, each as little more than its body, and go
// to the HTTP client a bounded number at a time: the client keeps its own
// bounded number of transfers in flight and the rest of what it was handed
// ready behind them, so it never waits for this side, while a waiting
// delivery costs no transfer record. Only the memory held by unfinished
// deliveries is bounded; past it events are dropped and counted. Each
// outcome goes to the log's account of lost deliveries. Runs on the event
// loop; no lock.
class Poster {
  public:
    void post(std::string url, std::string body) {
        const std::size_t cost = body.size() + url.size() + kBookkeeping;
        if (held_ + cost > kMaxQueuedBytes) {
            // Report drops once per burst, not once per event.
            if (dropped_++ == 0) log::line("Collector queue full: dropping events", log::Priority::warning);
            return;
        }
        held_ += cost;
        waiting_.push_back({std::move(url), std::move(body), cost});
        handOver();
    }

  private:
    struct Delivery {
        std::string url;
        std::string body;
        std::size_t cost;
    };

    void handOver() {
        while (handed_ < kHandedOver && !waiting_.empty()) {
            Delivery d = std::move(waiting_.front());
            waiting_.pop_front();
            ++handed_;
            http::Request r;
            r.method = "POST";
            r.url = std::move(d.url);
            r.headers = {kContentType};
            r.body = std::move(d.body);
            // The collector's answer is never read.
            r.keep_body = false;
            httpClient().start(std::move(r), [this, cost = d.cost](http::Response answer) { finished(cost, answer); });
        }
    }

    void finished(std::size_t cost, const http::Response& answer) {
        held_ -= cost;
        --handed_;
        handOver();
        if (dropped_ > 0 && held_ <= kBurstOverAt) {
            log::line("Collector queue full: " + std::to_string(dropped_) + " events dropped", log::Priority::warning);
            dropped_ = 0;
        }
        if (!answer.ok())
            lost(answer.error);
        else if (answer.status < 200 || answer.status > 299)
            lost("HTTP " + std::to_string(answer.status));
        else
            report(losses_.succeeded());
    }

    void lost(std::string reason) {
        report(losses_.failed(DeliveryLosses::Clock::now(), std::move(reason)));
        watchDue();
    }

    // The failures that no line counted yet are written when their minute
    // is up.
    void watchDue() {
        const auto due = losses_.due();
        if (!due || waiting_for_due_) return;
        waiting_for_due_ = true;
        due_.expires_at(*due);
        due_.async_wait([this](std::error_code ec) {
            waiting_for_due_ = false;
            if (ec) return;
            report(losses_.lineDue(DeliveryLosses::Clock::now()));
            watchDue();
        });
    }

    static void report(const std::optional<std::string>& line) {
        if (line) log::line(*line, log::Priority::warning);
    }

    std::deque<Delivery> waiting_;
    std::size_t held_ = 0;
    std::size_t handed_ = 0;
    std::size_t dropped_ = 0;
    DeliveryLosses losses_;
    asio::steady_timer due_{loop()};
    bool waiting_for_due_ = false;
};

Poster& poster() {
    static Poster p;
    return p;
}

}  // namespace

void sendToProducer(Event event) {
    // The configuration is read at start-up, before the first event: the
    // address is the same for every event, and built once.
    static const std::string url = getOrgEventUrl(config.Organization);
    poster().post(url, event.json());
}

}  // namespace quorvel::daemon
