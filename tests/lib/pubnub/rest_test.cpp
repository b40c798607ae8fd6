/*
 * Checks the percent-encoding, the signing and the request targets without any network. Recorded
 * requests in a JSON data file are the reference: their queries are decoded, rebuilt and signed
 * again, and the targets built from the same inputs must equal them exactly. Hand-written cases
 * cover the subscribe target and the two directions of the encoding.
 */
#include "lib/pubnub/rest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace quorvel::pubnub {
namespace {

using nlohmann::json;

// The file is read once, on first use, and shared by the tests. A missing or broken file makes
// parse throw, so the tests cannot pass on empty data.
const json& vectors() {
    static const json v = [] {
        std::ifstream in(QUORVEL_TEST_DATA "/pubnub/vectors.json");
        return json::parse(in);
    }();
    return v;
}

// An empty secret key stands for an unsigned client, as the targets compared below show.
Identity identity(bool with_secret) {
    const auto& k = vectors()["keys"];
    return Identity{k["publish_key"], k["subscribe_key"], with_secret ? k["secret_key"].get<std::string>() : "",
                    vectors()["uuid"], vectors()["pnsdk"]};
}

std::int64_t clock_value() { return vectors()["timestamp"]; }

// A wire query back into decoded pairs, the signature left out.
Params params_of(const std::string& query) {
    Params out;
    std::size_t pos = 0;
    // The bound includes size so that a query ending in & still yields its last, empty pair. For
    // "a=1" the first round ends at 3, pos becomes 4 and the loop stops.
    while (pos <= query.size()) {
        auto end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        auto pair = query.substr(pos, end - pos);
        auto eq = pair.find('=');
        auto key = pair.substr(0, eq);
        if (key != "signature") out.emplace_back(key, query_decode(pair.substr(eq + 1)));
        pos = end + 1;
    }
    return out;
}

TEST(PubnubSigning, MatchesEverySignedRequestOfTheJsSdk) {
    const std::string secret = vectors()["keys"]["secret_key"];
    const std::string publish_key = vectors()["keys"]["publish_key"];
    int checked = 0;
    for (const char* kind : {"grant", "publish", "subscribe"}) {
        for (const auto& v : vectors()[kind]) {
            // Some recorded requests were sent unsigned and have nothing to compare here.
            if (v["signature"].is_null()) continue;
            SCOPED_TRACE(v["name"].get<std::string>());
            const auto& sig = v["signature"];
            auto canonical = canonical_query(params_of(v["query"]));
            EXPECT_EQ(canonical, sig["canonical_query"]);
            auto text = string_to_sign(sig["method"].get<std::string>(), publish_key, v["path"].get<std::string>(),
                                       canonical, sig["body"].get<std::string>());
            EXPECT_EQ(text, sig["string_to_sign"]);
            EXPECT_EQ(signature(secret, text), sig["signature"]);
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);  // the data file was read
}

// The grant and GET publish requests come out byte for byte as the JS SDK
// sent them: odd channel names, quotes, <>&, '+', non-ASCII and U+2028 in
// path and query.
TEST(PubnubTargets, GrantAndPublishAsTheJsSdkSentThem) {
    for (const auto& v : vectors()["grant"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        auto t = grant_target(identity(true), v["channel"].get<std::string>(), v["read"], v["write"], clock_value());
        EXPECT_EQ(t.path, v["path"]);
        EXPECT_EQ(t.query, v["query"]);
    }
    for (const auto& v : vectors()["publish"]) {
        // publish_target builds GET requests only, so records sent with another method are left
        // out.
        if (v["method"] != "GET") continue;
        SCOPED_TRACE(v["name"].get<std::string>());
        // A record without a signature is rebuilt without the secret key, so the unsigned form is
        // compared too.
        auto t = publish_target(identity(!v["signature"].is_null()), v["channel"].get<std::string>(),
                                v["json_text"].get<std::string>(), clock_value());
        EXPECT_EQ(t.path, v["path"]);
        EXPECT_EQ(t.query, v["query"]);
    }
}

TEST(PubnubTargets, SubscribeCarriesTimeTokenRegionAndSignature) {
    auto id = identity(true);
    // A tr of "12" is passed in, but with the token "0" it must not appear in the query.
    auto handshake = subscribe_target(id, "a b", "0", "12", 1709647629);
    EXPECT_EQ(handshake.path, "/v2/subscribe/sub-c-66666666-7777-8888-9999-000000000000/a%20b/0");
    EXPECT_EQ(handshake.query.substr(0, handshake.query.find("&signature=")),
              "tt=0&uuid=asterisk-binary-acme&pnsdk=PubNub-JS-Nodejs%2F12.0.3&timestamp=1709647629");

    auto poll = subscribe_target(id, "ch", "17096476299999999", "12", 1709647629);
    auto params = params_of(poll.query);
    EXPECT_EQ(params[0], (std::pair<std::string, std::string>{"tt", "17096476299999999"}));
    EXPECT_EQ(params[1], (std::pair<std::string, std::string>{"tr", "12"}));
    // Computed from the query as sent, with the signature taken out by params_of, so any parameter
    // missing from the signed text would show.
    auto expected =
        signature(id.secret_key, string_to_sign("GET", id.publish_key, poll.path, canonical_query(params), ""));
    EXPECT_NE(poll.query.find("&signature=" + expected), std::string::npos);

    // Without a secret both the timestamp and the signature disappear, so the clock value 1 leaves
    // no trace; an empty region leaves out tr.
    id.secret_key.clear();
    EXPECT_EQ(subscribe_target(id, "ch", "5", "", 1).query,
              "tt=5&uuid=asterisk-binary-acme&pnsdk=PubNub-JS-Nodejs%2F12.0.3");
}

TEST(PubnubEncoding, Cases) {
    struct Case {
        std::string in, encoded;
    };
    // The two-byte string is given its length because a plain literal would end at the zero byte.
    // Besides letters and digits only - _ and . pass unchanged; even ~ is escaped.
    const Case cases[] = {
        {"AZaz09-_.", "AZaz09-_."}, {"a b+c/d", "a%20b%2Bc%2Fd"},           {"~!*'(),", "%7E%21%2A%27%28%29%2C"},
        {"\xC3\xA9", "%C3%A9"},     {std::string("\xFF\x00", 2), "%FF%00"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.in), c.encoded) << c.in;
        EXPECT_EQ(query_decode(c.encoded), c.in) << c.encoded;
    }
}

TEST(PubnubQueryDecode, Cases) {
    struct Case {
        std::string in, out;
    };
    // In "a%2Bb" the plus must survive: turning + into a space after the escapes are decoded would
    // give "a b".
    const Case cases[] = {
        {"hello+world%21", "hello world!"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"a%2Bb", "a+b"},
        // A malformed escape: the text was not escaped, keep it whole.
        {"100%+sure", "100%+sure"},
        {"50%", "50%"},
        {"%4", "%4"},
        {"%zz+x", "%zz+x"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::pubnub
