// The record of one forwarded event, its JSON form and the collector address.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::daemon {

struct Event {
    std::string Event;
    std::string OrganizationId;
    std::string Adaptor;
    std::string EventHash;
    std::string Hash;
    std::string Version;

    // One JSON object, members in declared order, every value a string.
    std::string json() const;
};

// "<collector base>/receive/<orgId>/asterisk", orgId inserted unchanged.
std::string getOrgEventUrl(std::string_view orgId);

}  // namespace quorvel::daemon
