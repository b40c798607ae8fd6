// The PubNub client: access-manager grants, publish, and a subscription that
// long-polls for the life of the process and resumes from its last time token
// after any failure.
//
// Every operation is fire-and-forget: it starts a task and returns at once.
// Its outcome arrives later as deliveries (byte strings, shapes in
// deliveries.hpp) on the caller's pair of unbuffered queues; a task waits on
// each delivery until the owner of the pair takes it, so the owner must keep
// draining both queues.
#pragma once

#include "lib/http/http.hpp"
#include "lib/pubnub/rest.hpp"
#include "lib/runtime/runtime.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quorvel::pubnub {

using namespace std::chrono_literals;

using Queue = rt::Channel<std::string>;

struct Settings : Identity {
    // Scheme and host, no trailing slash: "https://ps.pndsn.com"; tests use
    // "http://127.0.0.1:<port>".
    std::string origin = "https://ps.pndsn.com";
    // How long a long poll may wait for the service's answer; the service
    // itself answers an idle poll after 280 s.
    std::chrono::milliseconds subscribe_timeout = 310s;
    // Every other request.
    std::chrono::milliseconds request_timeout = 20s;
    std::chrono::milliseconds connect_timeout = 10s;
    // Pause before a failed long poll is tried again.
    std::chrono::milliseconds retry_pause = 10s;
    // Unreachable attempts with no answer in between after which the
    // subscription reports that the retry limit was reached (and goes on
    // trying).
    int retry_limit = 50;
    // Unix time in seconds for signed requests; the service refuses a
    // timestamp more than 60 s off. Empty: the system clock.
    std::function<std::int64_t()> clock;
};

class Client {
  public:
    // The client, `http` and the queues handed to it must outlive every task
    // it starts (in the daemon they live as long as the process).
    Client(asio::any_io_executor ex, http::Client& http, Settings settings);

    // Grants read and/or write on `channel` to every client, forever. Needs
    // the secret key: without one it fails without sending anything.
    void grant(std::string channel, bool read, bool write, Queue& success, Queue& error);

    // Publishes `message_json` (JSON text, e.g. "null") on `channel`: exactly
    // one delivery, the service's reply on `success` or a failure on `error`.
    // Needs the publish key.
    void publish(std::string channel, std::string message_json, Queue& success, Queue& error);

    // Subscribes to `channel` for the life of the process: notices and
    // messages on `success`, failures on `error`.
    void subscribe(std::string channel, Queue& success, Queue& error);

    // Grants and publishes started whose request the service has not
    // answered yet (the subscription's long poll is not counted): a stopping
    // daemon waits for them.
    std::size_t in_flight() const { return in_flight_; }

    // Whether the subscription's latest long poll was answered: false
    // before its first answer and from a failed poll to the next answer.
    bool subscribed() const { return subscribed_; }

  private:
    rt::Task<void> call(std::string channel, Target target, Queue& success, Queue& error);
    rt::Task<void> ordered_call(std::string channel, Target target, Queue& success, Queue& error);
    rt::Task<void> run_subscription(std::string channel, Queue& success, Queue& error);
    http::Request request(const Target& target, std::chrono::milliseconds timeout) const;
    std::int64_t now() const;

    asio::any_io_executor ex_;
    http::Client& http_;
    Settings settings_;
    std::size_t in_flight_ = 0;
    bool subscribed_ = false;
    // Publishes on one channel go out one after the other, in the order
    // they were asked for, so that readers see them in that order.
    std::map<std::string, std::shared_ptr<rt::Mutex>> publish_order_;
};

}  // namespace quorvel::pubnub
