// The messaging session: the PubNub client, its grants, publish and subscribe.
#pragma once

#include "daemon/values.hpp"

#include <string>

namespace quorvel::daemon {

// Opens the session: completes `keys`, creates the client, asks the four
// grants and starts the grant logger. Returns without waiting for a grant.
void initializePubnub();

// Publishes a message (its JSON text, "null" for a null record) on a
// channel. Returns at once; exactly one delivery later arrives on `success`
// or `error`, which the caller keeps draining.
void publish(const std::string& channel, std::string messageJson, ByteQueue& success, ByteQueue& error);

// Subscribes to a channel for the life of the process; notices and messages
// arrive on `success`, failures on `error`.
void subscribe(const std::string& channel, ByteQueue& success, ByteQueue& error);

// Grants and publishes the messaging service has not answered yet.
std::size_t publishesInFlight();

// Whether the command channel's subscription is connected (its latest long
// poll answered).
bool commandChannelSubscribed();

}  // namespace quorvel::daemon
