/*
 * Checks how the text of a subscribe answer becomes a time token and the messages of one channel,
 * and how notices and messages are written as JSON arrays. Two small builders put together answers
 * in wire form, which parse_batch then reads; a body of another shape has to give an empty result.
 * The remaining tests call the delivery writers directly and compare their text.
 */
#include "lib/pubnub/deliveries.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::pubnub {
namespace {

// d is spliced in raw, so it must be JSON text already: a number goes in as 1, a string with its
// own quotes.
std::string entry(const std::string& channel, const std::string& d) {
    return R"({"a":"3","f":0,"p":{"t":"17096476291234567","r":12},"c":")" + channel + R"(","d":)" + d + "}";
}

std::string batch(const std::string& messages) {
    return R"({"t":{"t":"17096476299999999","r":12},"m":[)" + messages + "]}";
}

TEST(PubnubBatch, MessagesWrittenAgain) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"keys sorted, numbers as floats, escaping of the writer",
         batch(entry("ch", R"({"z":1,"a":{"y":2.50,"b":[true,null,1e2]},"h":"<&>"})")),
         {R"({"a":{"b":[true,null,100],"y":2.5},"h":"\u003c\u0026\u003e","z":1})"}},
        {"a text query-decoded",
         batch(entry("ch", R"("hello+world%21%20%E2%82%AC")")),
         {"\"hello world! \xE2\x82\xAC\""}},
        {"a text with a stray % kept", batch(entry("ch", R"("100%+sure")")), {R"("100%+sure")"}},
        {"batch order kept, other channels skipped",
         batch(entry("ch", "1") + "," + entry("other", "2") + "," + entry("ch", "[3]") + "," + entry("ch", R"("4")")),
         {"1", "[3]", R"("4")"}},
        {"handshake", R"({"t":{"t":"17096476299999999","r":12},"m":[]})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = parse_batch(c.body, "ch");
        ASSERT_TRUE(b);
        // The token comes from the outer t of the batch; the 17096476291234567 inside each entry
        // must not be taken for it.
        EXPECT_EQ(b->tt, "17096476299999999");
        EXPECT_EQ(b->tr, "12");
        EXPECT_EQ(b->messages, c.messages);
    }
}

TEST(PubnubBatch, NotASubscribeAnswer) {
    // Being valid JSON is not enough: t has to be present, its token may not be in exponent form,
    // and m has to be an array.
    const std::string cases[] = {
        "<html><body>502 Bad Gateway</body></html>",
        "",
        "[1,\"Sent\",\"17096476295555555\"]",
        R"({"m":[]})",
        R"({"t":{"t":"1.7e16","r":12},"m":[]})",
        R"({"t":{"t":"17096476299999999","r":12},"m":{}})",
        R"({"t":{"t":"17096476299999999"},"m":[)" + std::string(5000, '[') + std::string(5000, ']') + "]}",
    };
    for (const auto& body : cases) EXPECT_FALSE(parse_batch(body, "ch")) << body.substr(0, 60);
}

TEST(PubnubDeliveries, EveryShapeParsesWhateverTheChannelHolds) {
    // The lone byte FF is not valid UTF-8, so it must come out as U+FFFD (EF BF BD) while the
    // quote, backslash and newline survive.
    const std::string channel = "odd \"name\"\\\n\xFF";
    for (const auto& bytes : {connected_notice(channel), failure("x", channel), refusal("y", 403, channel),
                              message("{}", "1", channel), timed_out(channel)}) {
        auto v = nlohmann::json::parse(bytes, nullptr, false);
        ASSERT_TRUE(v.is_array()) << bytes;
        EXPECT_EQ(v.back(), "odd \"name\"\\\n\xEF\xBF\xBD");
    }
    EXPECT_EQ(refusal("Forbidden", 403, "ch"), R"([0,"Forbidden",403,"ch"])");
    EXPECT_EQ(message(R"({"a":1})", "17096476299999999", "ch"), R"([[{"a":1}],"17096476299999999","ch"])");
}

TEST(PubnubDeliveries, TransportDescriptionKeepsNoQuery) {
    http::Response r;
    r.failure = http::Failure::other;
    r.error = "Bad URL 'http://h/p?uuid=u&signature=v2.abc' here";
    EXPECT_EQ(describe(r), "Bad URL 'http://h/p' here");
}

}  // namespace
}  // namespace quorvel::pubnub
