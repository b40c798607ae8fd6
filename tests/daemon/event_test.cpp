/*
 * Checks how a parsed AMI event becomes the record sent to the collector: its fingerprint, its
 * text form, the choice of forwarded types, and the JSON and address of the record. Events are
 * made by the real AMI parser, so its handling of line ends and repeated fields is part of what is
 * tested.
 */
#include "daemon/ami.hpp"
#include "daemon/event.hpp"
#include "daemon/values.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

using namespace quorvel::daemon;

namespace {

// The input must hold exactly one complete message, ended by a blank line; at() throws if there is
// none.
EventMap parse(std::string_view raw) {
    auto msgs = quorvel::ami::Parser().feed(raw);
    EXPECT_EQ(msgs.size(), 1u);
    return msgs.at(0);
}

// Computes the expected digest from the plain joined text, apart from the code under test.
std::string md5hex(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    // Two hex digits and the terminating zero.
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", d[i]);
        out += buf;
    }
    return out;
}

TEST(Fingerprint, OrganisationThenValuesInByteOrderOfNames) {
    config.Organization = "acme";
    auto ev = parse("Event: Hangup\r\nChannel: SIP/100-00000001\r\nCause: 16\r\n\r\n");
    // Sorted by name the fields are Cause, Channel, Event, so their values follow the organisation
    // as 16, SIP/100-00000001, Hangup.
    EXPECT_EQ(generateEventHash(ev), md5hex("acme16SIP/100-00000001Hangup"));
    // Line order does not matter; upper-case names sort before lower-case.
    auto swapped = parse("Cause: 16\r\nEvent: Hangup\r\nChannel: SIP/100-00000001\r\n\r\n");
    EXPECT_EQ(generateEventHash(swapped), generateEventHash(ev));
    auto mixed = parse("b: 2\nEvent: Dial\nA: 1\n\n");
    EXPECT_EQ(keysSorted(mixed), (std::vector<std::string>{"A", "Event", "b"}));
    EXPECT_EQ(generateEventHash(mixed), md5hex("acme1Dial2"));
    // Values are joined without separators: "ab"+"c" and "a"+"bc" collide.
    EXPECT_EQ(generateEventHash(parse("Event: Dial\nX: ab\nY: c\n\n")),
              generateEventHash(parse("Event: Dial\nX: a\nY: bc\n\n")));
}

TEST(AmiText, OneLinePerFieldJoinedByCrLf) {
    auto ev = parse("Event: Hangup\r\nCause: 16\r\nCause: 17\r\n\r\n");
    // The later of two equal names wins, and fields come out sorted by name with no line end after
    // the last.
    EXPECT_EQ(toAMIString(ev), "Cause: 17\r\nEvent: Hangup");
}

TEST(ForwardedTypes, ExactNamesOnly) {
    for (auto t : {"Dial", "Join", "Link", "Bridge", "Hangup", "MeetMe", "Transfer", "BridgeEnter", "QueueMemberAdded",
                   "QueueMemberPaused", "QueueMemberStatus", "QueueMemberRemoved"})
        EXPECT_TRUE(isForwardedType(t)) << t;
    for (auto t : {"hangup", "HANGUP", "HangupRequest", "Newchannel", "", "Dial "})
        EXPECT_FALSE(isForwardedType(t)) << t;
}

TEST(EventRecord, JsonFormAndAddress) {
    // Angle brackets and the ampersand are escaped, and the byte 0xff, which is not valid UTF-8,
    // becomes U+FFFD.
    Event e{"Event: Hangup\r\nX: <a&b>\t\xff", "acme", "asterisk", "h1", "h1", "1.1.0"};
    EXPECT_EQ(e.json(), R"({"event":"Event: Hangup\r\nX: \u003ca\u0026b\u003e\t\ufffd","organizationId":"acme",)"
                        R"("adaptor":"asterisk","eventHash":"h1","hash":"h1","version":"1.1.0"})");
    EXPECT_EQ(Event{}.json(), R"({"event":"","organizationId":"","adaptor":"","eventHash":"","hash":"","version":""})");
    // The organisation goes into the address as it stands: the space and the slash are not
    // encoded.
    EXPECT_EQ(getOrgEventUrl("ac me/x"), "https://collector.test/receive/ac me/x/asterisk");
}

}  // namespace
