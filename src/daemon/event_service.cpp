#include "daemon/event_service.hpp"

#include "daemon/build_settings.hpp"
#include "daemon/startup.hpp"
#include "lib/log/log.hpp"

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

// Hands each delivery to the HTTP client at once: the client bounds the
// transfers in flight and keeps the rest in order, and starts the next as
// soon as one finishes, on its own thread. Here only the memory held by
// unfinished deliveries is bounded. Runs on the event loop; no lock.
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
        http::Request r;
        r.method = "POST";
        r.url = std::move(url);
        r.headers = {"Content-Type: application/json"};
        r.body = std::move(body);
        r.timeout = std::chrono::seconds(30);
        r.connect_timeout = std::chrono::seconds(30);
        r.keep_body = false;
        httpClient().start(std::move(r), [this, cost](http::Response) { finished(cost); });
    }

private:
    // A request, its transfer record and its completion, besides the body
    // and the address.
    static constexpr std::size_t kBookkeeping = 512;

    void finished(std::size_t cost) {
        held_ -= cost;
        // The burst is over once the backlog has halved.
        if (dropped_ > 0 && held_ <= settings_.max_queued_bytes / 2) {
            log::line("Collector queue full: " + std::to_string(dropped_) + " events dropped");
            dropped_ = 0;
        }
    }

    DeliverySettings settings_;
    std::size_t held_ = 0;
    std::size_t dropped_ = 0;
};

Poster& poster() {
    static Poster p;
    return p;
}

}  // namespace

void sendToProducer(Event event) {
    poster().post(getOrgEventUrl(config.Organization), event.json());
}

}  // namespace quorvel::daemon
