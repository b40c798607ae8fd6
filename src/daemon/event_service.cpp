#include "daemon/event_service.hpp"

#include "daemon/build_settings.hpp"
#include "daemon/startup.hpp"
#include "lib/log/log.hpp"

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

namespace {

// Deliveries wait here in order, each as little more than its body, and go
// to the HTTP client a bounded number at a time: the client keeps its own
// bounded number of transfers in flight and the rest of what it was handed
// ready behind them, so it never waits for this side, while a waiting
// delivery costs no transfer record. Only the memory held by unfinished
// deliveries is bounded; past it events are dropped and counted. Runs on
// the event loop; no lock.
class Poster {
  public:
    void post(std::string url, std::string body) {
        const std::size_t cost = body.size() + url.size() + kBookkeeping;
        if (held_ + cost > settings_.max_queued_bytes) {
            // Report drops once per burst, not once per event.
            if (dropped_++ == 0) log::line("Collector queue full: dropping events");
            return;
        }
        held_ += cost;
        waiting_.push_back({std::move(url), std::move(body), cost});
        handOver();
    }

  private:
    // A waiting delivery's slot and allocations besides the body and the
    // address. Those handed to the client cost a transfer record more, but
    // there are never more than kHandedOver of them.
    static constexpr std::size_t kBookkeeping = 128;
    static constexpr std::size_t kHandedOver = 256;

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
            r.headers = {"Content-Type: application/json"};
            r.body = std::move(d.body);
            r.timeout = std::chrono::seconds(30);
            r.connect_timeout = std::chrono::seconds(30);
            r.keep_body = false;
            httpClient().start(std::move(r), [this, cost = d.cost](http::Response) { finished(cost); });
        }
    }

    void finished(std::size_t cost) {
        held_ -= cost;
        --handed_;
        handOver();
        // The burst is over once the backlog has halved.
        if (dropped_ > 0 && held_ <= settings_.max_queued_bytes / 2) {
            log::line("Collector queue full: " + std::to_string(dropped_) + " events dropped");
            dropped_ = 0;
        }
    }

    DeliverySettings settings_;
    std::deque<Delivery> waiting_;
    std::size_t held_ = 0;
    std::size_t handed_ = 0;
    std::size_t dropped_ = 0;
};

Poster& poster() {
    static Poster p;
    return p;
}

}  // namespace

void sendToProducer(Event event) { poster().post(getOrgEventUrl(config.Organization), event.json()); }

}  // namespace quorvel::daemon
