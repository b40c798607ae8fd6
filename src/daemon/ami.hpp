// The AMI session: connecting, the connection notices, and event capture.
#pragma once

#include "lib/ami/client.hpp"
#include "lib/runtime/runtime.hpp"

#include <memory>
#include <set>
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

// Ends the AMI session for good (a stop): no event is read after it.
void closeAMISession();

// Called by the AMI client for every event, in the order read: filters,
// fingerprints, and hands the record to collector delivery, once. Returns at
// once.
void handlePhoneEvent(const EventMap& event);

// Event type names, compared exactly (letter case included).
using ForwardedTypes = std::set<std::string, std::less<>>;

// The twelve types forwarded when the configuration names none: the names
// of Asterisk 11 and before, in their usual order.
const std::vector<std::string>& defaultTypeNames();
const ForwardedTypes& defaultForwardedTypes();
// The twelve and the types of Asterisk 12 and later the README lists for
// `events`: a configured name that differs from one of them only in letter
// case is surely a mistake.
const std::vector<std::string>& knownTypeNames();

// The types forwarded: the twelve, or the configuration's `events` list,
// which start-up puts here before the AMI session starts, with that list's
// names in its order (each once) in configuredTypes. Only read after.
extern ForwardedTypes forwardedTypes;
extern std::vector<std::string> configuredTypes;

// "Forwarding N event types: A, B, C".
std::string forwardingLine();

bool isForwardedType(std::string_view type);
std::string generateEventHash(const EventMap& event);
std::string toAMIString(const EventMap& event);
std::vector<std::string> keysSorted(const EventMap& event);

}  // namespace quorvel::daemon
