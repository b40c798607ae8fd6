// Delivery against a collector that refuses every connection (port 9 of
// loopback, where nothing listens): every kept event is accounted for at
// every moment, in its wait, in flight, lost, dropped or in the spool.
#include "daemon/delivery.hpp"

#include "daemon/values.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <string>

using namespace quorvel::daemon;

namespace {

namespace fs = std::filesystem;

Event eventOf(std::size_t n, std::size_t pad = 0) {
    Event e;
    e.Event = "Event: Hangup\r\nUniqueid: d-" + std::to_string(n) + "\r\nPadding: " + std::string(pad, 'x');
    e.OrganizationId = "acme";
    e.Adaptor = "asterisk";
    e.EventHash = e.Hash = std::string(32, 'a');
    e.Version = version;
    return e;
}

// Runs the loop until `done` holds, or fails after `limit`.
void runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        loop().restart();
        loop().run_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done()) << "not within " << limit.count() << " s";
}

void expectBalanced(const DeliveryAccount& a) {
    EXPECT_EQ(a.kept + a.carried, a.delivered + a.refused + a.lost + a.dropped + a.damaged + a.waiting());
}

TEST(Delivery, WithoutASpoolAFailedDeliveryIsLostAndCounted) {
    config.Organization = "acme";
    for (std::size_t n = 0; n < 20; ++n) forwardEvent(eventOf(n));
    const DeliveryAccount& a = deliveryAccount();
    EXPECT_EQ(a.kept, 20u);
    EXPECT_EQ(a.waiting(), 20u) << "in their wait";
    EXPECT_TRUE(deliveriesUnderWay());
    runUntil([&] { return !deliveriesUnderWay(); });
    EXPECT_EQ(a.lost, 20u);
    EXPECT_EQ(a.answers_transport, 20u);
    EXPECT_EQ(a.waiting(), 0u);
    EXPECT_TRUE(a.failing_since.has_value());
    expectBalanced(a);
}

TEST(Delivery, PastTheMemoryBoundEventsAreDroppedAndCounted) {
    config.Organization = "acme";
    // 64 MiB of events at once: past what the waits and the deliveries may
    // hold together (40 MiB).
    for (std::size_t n = 0; n < 64; ++n) forwardEvent(eventOf(n, 1 << 20));
    const DeliveryAccount& a = deliveryAccount();
    EXPECT_GT(a.dropped, 0u);
    EXPECT_LT(a.dropped, 64u);
    expectBalanced(a);
    runUntil([&] { return !deliveriesUnderWay(); });
    EXPECT_EQ(a.lost + a.dropped, 64u);
    expectBalanced(a);
}

TEST(Delivery, WithASpoolFailedEventsWaitThere) {
    config.Organization = "acme";
    const fs::path dir = fs::temp_directory_path() / ("delivery-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ASSERT_EQ(openSpool({dir.string(), 1u << 20}), std::nullopt);
    for (std::size_t n = 0; n < 30; ++n) forwardEvent(eventOf(n));
    const DeliveryAccount& a = deliveryAccount();
    runUntil([&] { return a.answers_transport > 0 && !deliveriesUnderWay(); });
    EXPECT_EQ(a.lost, 0u) << "a spool loses nothing to a failed delivery";
    EXPECT_EQ(a.waiting(), 30u);
    EXPECT_EQ(a.spool_events, 30u);
    expectBalanced(a);
    stopResending();
    EXPECT_EQ(closeSpool(), 30u);
    fs::remove_all(dir);
}

}  // namespace
