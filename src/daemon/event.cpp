/*
 * Writes an event record as the JSON text posted to the collector, and builds the address it goes
 * to.
 */
#include "daemon/event.hpp"

#include "daemon/build_settings.hpp"
#include "lib/json/json.hpp"

namespace quorvel::daemon {

// Event is the text member here, not the struct: 800 bytes of it give a size of 800 + 100 + 256 =
// 1156.
std::string Event::json() const {
    // The AMI text's line ends take twice their size escaped.
    json::ObjectWriter w(Event.size() + Event.size() / 8 + 256);
    w.text("event", Event)
        .text("organizationId", OrganizationId)
        .text("adaptor", Adaptor)
        .text("eventHash", EventHash)
        .text("hash", Hash)
        .text("version", Version);
    return w.finish();
}

std::string getOrgEventUrl(std::string_view orgId) {
    std::string url = build::kCollectorUrl;
    url += "/receive/";
    url += orgId;
    url += "/asterisk";
    return url;
}

}  // namespace quorvel::daemon
