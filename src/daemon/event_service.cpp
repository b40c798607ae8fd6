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
        return s;
    }());
    return client;
}

namespace {

// Bounded posting: at most max_in_flight requests out, a byte-bounded FIFO
// behind them. Everything runs on the event loop; no lock.
class Poster {
public:
    void configure(DeliverySettings s) { settings_ = s; }

    void post(std::string url, std::string body) {
        if (in_flight_ < settings_.max_in_flight) {
            start(std::move(url), std::move(body));
            return;
        }
        if (queued_bytes_ + body.size() > settings_.max_queued_bytes) {
            // Report drops once per burst, not once per event.
            if (dropped_++ == 0) log::line("Collector queue full: dropping events");
            return;
        }
        queued_bytes_ += body.size();
        fifo_.push_back({std::move(url), std::move(body)});
    }

private:
    struct Pending {
        std::string url;
        std::string body;
    };

    void start(std::string url, std::string body) {
        ++in_flight_;
        http::Request r;
        r.method = "POST";
        r.url = std::move(url);
        r.headers = {"Content-Type: application/json"};
        r.body = std::move(body);
        r.timeout = std::chrono::seconds(30);
        r.connect_timeout = std::chrono::seconds(30);
        r.keep_body = false;
        httpClient().start(std::move(r), [this](http::Response) { finished(); });
    }

    void finished() {
        --in_flight_;
        if (dropped_ > 0 && fifo_.empty()) {
            log::line("Collector queue full: " + std::to_string(dropped_) + " events dropped");
            dropped_ = 0;
        }
        while (in_flight_ < settings_.max_in_flight && !fifo_.empty()) {
            Pending p = std::move(fifo_.front());
            fifo_.pop_front();
            queued_bytes_ -= p.body.size();
            start(std::move(p.url), std::move(p.body));
        }
    }

    DeliverySettings settings_;
    std::size_t in_flight_ = 0;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
    std::deque<Pending> fifo_;
};

Poster& poster() {
    static Poster p;
    return p;
}

}  // namespace

void configureDelivery(DeliverySettings s) { poster().configure(s); }

void sendToProducer(Event event) {
    poster().post(getOrgEventUrl(config.Organization), event.json());
}

}  // namespace quorvel::daemon
