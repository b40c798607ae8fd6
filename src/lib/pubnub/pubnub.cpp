#include "lib/pubnub/pubnub.hpp"

#include "lib/pubnub/deliveries.hpp"

#include <utility>
#include <vector>

namespace quorvel::pubnub {

namespace {

// Lets the public methods, which are not coroutines, report a missing key through the queue. The
// bytes are taken by value so that they live in the task while it waits for a reader.
rt::Task<void> deliver(Queue& queue, std::string bytes) { co_await queue.send(std::move(bytes)); }

}  // namespace

Client::Client(asio::any_io_executor ex, http::Client& http, Settings settings)
    : ex_(std::move(ex)), http_(http), settings_(std::move(settings)) {}

// Asked again for each target, so a long-running subscription signs every poll with the current
// time.
std::int64_t Client::now() const {
    if (settings_.clock) return settings_.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The method must stay in step with signed_target(), which puts GET into the signed text.
http::Request Client::request(const Target& target, std::chrono::milliseconds timeout) const {
    http::Request r;
    r.method = "GET";
    r.url = settings_.origin + target.target();
    r.timeout = timeout;
    r.connect_timeout = settings_.connect_timeout;
    r.keep_body = true;
    return r;
}

void Client::grant(std::string channel, bool read, bool write, Queue& success, Queue& error) {
    if (settings_.secret_key.empty()) {
        rt::spawn(ex_, deliver(error, failure("Missing Secret Key", channel)));
        return;
    }
    auto target = grant_target(settings_, channel, read, write, now());
    ++in_flight_;
    rt::spawn(ex_, call(std::move(channel), std::move(target), success, error));
}

void Client::publish(std::string channel, std::string message_json, Queue& success, Queue& error) {
    if (settings_.publish_key.empty()) {
        rt::spawn(ex_, deliver(error, failure("Missing Publish Key", channel)));
        return;
    }
    auto target = publish_target(settings_, channel, message_json, now());
    ++in_flight_;
    rt::spawn(ex_, ordered_call(std::move(channel), std::move(target), success, error));
}

void Client::subscribe(std::string channel, Queue& success, Queue& error) {
    rt::spawn(ex_, run_subscription(std::move(channel), success, error));
}

rt::Task<void> Client::call(std::string channel, Target target, Queue& success, Queue& error) {
    auto response = co_await http_.perform(request(target, settings_.request_timeout));
    --in_flight_;
    auto d = reply_delivery(response, channel);
    co_await (d.success ? success : error).send(std::move(d.bytes));
}

rt::Task<void> Client::ordered_call(std::string channel, Target target, Queue& success, Queue& error) {
    auto& order = publish_order_[channel];
    if (!order) order = std::make_shared<rt::Mutex>();
    auto lock = order;  // the map may rehash; the mutex stays put
    co_await lock->lock();
    auto response = co_await http_.perform(request(target, settings_.request_timeout));
    --in_flight_;
    // The next publish may go out while this one's delivery waits for its
    // owner.
    lock->unlock();
    auto d = reply_delivery(response, channel);
    co_await (d.success ? success : error).send(std::move(d.bytes));
}

rt::Task<void> Client::run_subscription(std::string channel, Queue& success, Queue& error) {
    // The time token and region to go on from. Never set back to "0" after
    // the handshake: a poll after an outage picks up what was published
    // during it.
    std::string tt = "0";
    std::string tr;
    bool connected = false;
    bool was_unreachable = false;  // since the last answer
    int unreachable = 0;           // attempts since the last answer
    for (;;) {
        auto target = subscribe_target(settings_, channel, tt, tr, now());
        auto r = co_await http_.perform(request(target, settings_.subscribe_timeout));

        std::string problem;
        if (r.ok() && r.status == 200) {
            if (auto batch = parse_batch(r.body, channel)) {
                std::vector<std::string> out;
                if (!connected)
                    out.push_back(connected_notice(channel));
                else if (was_unreachable)
                    out.push_back(reconnected_notice(channel));
                connected = true;
                subscribed_ = true;
                was_unreachable = false;
                unreachable = 0;
                tt = std::move(batch->tt);
                tr = std::move(batch->tr);
                for (const auto& m : batch->messages) out.push_back(message(m, tt, channel));
                for (auto& bytes : out)
                    if (!co_await success.send(std::move(bytes)))
                        co_return;  // the owner closed its queue: nobody listens
                continue;
            }
            problem = failure("Invalid subscribe reply: " + excerpt(r.body), channel);
        } else if (r.ok()) {
            problem = failure(answer_text(r), channel);
        } else if (r.failure == http::Failure::timeout) {
            problem = timed_out(channel);
        } else {
            problem = failure(describe(r), channel);
        }

        subscribed_ = false;
        if (!co_await error.send(std::move(problem))) co_return;
        if (r.failure == http::Failure::unreachable) {
            was_unreachable = true;
            if (++unreachable >= settings_.retry_limit) {
                unreachable = 0;
                if (!co_await error.send(failure("Subscription retry limit reached; still retrying", channel)))
                    co_return;
            }
        }
        co_await rt::sleep(settings_.retry_pause);
    }
}

}  // namespace quorvel::pubnub
