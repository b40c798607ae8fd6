// The AMI session: connecting, the connection notices, and event capture.
#pragma once

#include "lib/ami/client.hpp"
#include "lib/runtime/runtime.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quorvel::daemon {

using EventMap = ami::Message;

// The current AMI client; replaced by every run of ConnectAMIAndListen.
// Only touched on the event loop.
extern std::shared_ptr<ami::Client> a;

// Creates, starts and wires a new AMI client (stopping the one of an earlier
// run first, so that one AMI session exists at a time).
rt::Task<void> ConnectAMIAndListen();

// Called by the AMI client for every event, in the order read: filters,
// fingerprints, and hands the record to collector delivery 300 ms later.
// Returns at once.
void handlePhoneEvent(std::shared_ptr<const EventMap> event);

bool isForwardedType(std::string_view type);
std::string generateEventHash(const EventMap& event);
std::string toAMIString(const EventMap& event);
std::vector<std::string> keysSorted(const EventMap& event);

}  // namespace quorvel::daemon
