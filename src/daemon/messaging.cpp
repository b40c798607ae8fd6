#include "daemon/messaging.hpp"

#include "daemon/build_settings.hpp"
#include "daemon/delivery.hpp"
#include "lib/log/log.hpp"
#include "lib/pubnub/pubnub.hpp"

#include <memory>
#include <variant>

namespace quorvel::daemon {

namespace {

std::unique_ptr<pubnub::Client> pubnubClient;

rt::Task<void> grantLogger() {
    for (;;) {
        auto r = co_await rt::select(grantSuccess, grantError);
        if (r.index() == 0) {
            if (!std::get<0>(r)) co_return;
            log::line("Grant success " + *std::get<0>(r));
        } else {
            if (!std::get<1>(r)) co_return;
            log::line("Grant failed " + *std::get<1>(r), log::Priority::error);
        }
    }
}

}  // namespace

void initializePubnub() {
    std::string uuid = "asterisk-binary-" + config.Organization;
    // The shared keys are completed before the settings below copy from them; the uuid must be set
    // by then.
    keys.cipher.clear();
    keys.ssl = true;
    keys.uuid = uuid;

    pubnub::Settings s;
    s.origin = build::kPubnubOrigin;
    s.publish_key = keys.publish;
    s.subscribe_key = keys.subscribe;
    s.secret_key = keys.secret;
    s.uuid = keys.uuid;
    s.pnsdk = "Quorvel-Cpp/" + version;
    pubnubClient = std::make_unique<pubnub::Client>(loop().get_executor(), httpClient(), s);

    // The flags follow the direction of use: commandChannel, which this process subscribes to,
    // gets true then false, and monitorChannel, which it publishes on, the reverse.
    pubnubClient->grant("QUORVEL_PHONE_EVENTS", false, true, grantSuccess, grantError);
    pubnubClient->grant("ASTERISK_CONNECT_ALERTS", false, true, grantSuccess, grantError);
    pubnubClient->grant(commandChannel, true, false, grantSuccess, grantError);
    pubnubClient->grant(monitorChannel, false, true, grantSuccess, grantError);
    rt::spawn(loop().get_executor(), grantLogger());
}

void publish(const std::string& channel, std::string messageJson, ByteQueue& success, ByteQueue& error) {
    pubnubClient->publish(channel, std::move(messageJson), success, error);
}

void subscribe(const std::string& channel, ByteQueue& success, ByteQueue& error) {
    pubnubClient->subscribe(channel, success, error);
}

bool commandChannelSubscribed() { return pubnubClient && pubnubClient->subscribed(); }

std::size_t publishesInFlight() { return pubnubClient ? pubnubClient->in_flight() : 0; }

}  // namespace quorvel::daemon
