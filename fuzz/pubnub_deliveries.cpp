// The PubNub client's decoding of the service's answers and the deliveries
// it builds from them.
//
// Input: one byte choosing how the answer came (below 0x20: a transport
// failure whose description is the rest; else an HTTP status from a short
// table), then the body. The channel is "ch", as in the seed answers.
//
// Properties: a subscribe answer that decodes has a time token of digits, a
// region of digits or none, and messages that are each JSON, found only in
// a JSON object; the delivery of each message is the array
// [[message],"<tt>","ch"]. The reply delivery of any answer is JSON: the body
// unchanged for a 200 with a JSON body, else a failure or a refusal. Every
// notice, failure and refusal, whatever its texts, is JSON carrying them
// (invalid UTF-8 as U+FFFD), and a transport description loses every query.
#include "check.hpp"
#include "json_equal.hpp"
#include "lib/pubnub/deliveries.hpp"
#include "lib/pubnub/rest.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace pubnub = quorvel::pubnub;
namespace http = quorvel::http;

namespace {

constexpr std::string_view kChannel = "ch";

bool digits(const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; }

void check_batch(std::string_view body) {
    auto batch = pubnub::parse_batch(body, kChannel);
    if (!batch) return;
    auto answer = nlohmann::json::parse(body);
    FUZZ_CHECK(answer.is_object());
    FUZZ_CHECK(!batch->tt.empty() && digits(batch->tt));
    FUZZ_CHECK(digits(batch->tr));
    // Every message on the channel, none other, in order: a text query-decoded.
    std::vector<nlohmann::json> sent;
    for (const auto& e : answer.value("m", nlohmann::json::array()))
        if (e.is_object() && e.contains("d") && e.value("c", nlohmann::json()) == kChannel) sent.push_back(e["d"]);
    FUZZ_CHECK(sent.size() == batch->messages.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::string& m = batch->messages[i];
        FUZZ_CHECK(nlohmann::json::accept(m));
        auto got = nlohmann::json::parse(m);
        if (sent[i].is_string())
            FUZZ_CHECK(got == fuzz::replace_invalid_utf8(pubnub::query_decode(sent[i].get<std::string>())));
        else
            FUZZ_CHECK(fuzz::json_equal(got, sent[i]));
        auto delivery = nlohmann::json::parse(pubnub::message(m, batch->tt, kChannel));
        FUZZ_CHECK(delivery.size() == 3 && delivery[0].size() == 1);
        FUZZ_CHECK(delivery[1] == batch->tt && delivery[2] == kChannel);
    }
}

void check_reply(const http::Response& r) {
    const auto d = pubnub::reply_delivery(r, kChannel);
    auto v = nlohmann::json::parse(d.bytes);
    if (r.ok() && r.status == 200 && nlohmann::json::accept(r.body)) {
        FUZZ_CHECK(d.success && d.bytes == r.body);
        return;
    }
    FUZZ_CHECK(!d.success);
    FUZZ_CHECK(v.is_array() && v.front() == 0 && v.back() == kChannel);
    const bool refused = r.ok() && r.status != 200;
    FUZZ_CHECK(v.size() == (refused ? 4u : 3u));
    if (refused) FUZZ_CHECK(v[2] == r.status);
}

// The texts of the shapes come out of the JSON as they went in, repaired.
void check_shapes(std::string_view text) {
    const std::string fixed = fuzz::replace_invalid_utf8(text);
    const auto n = nlohmann::json::parse(pubnub::notice(text, text));
    FUZZ_CHECK(n == nlohmann::json::array({1, fixed, fixed}));
    const auto f = nlohmann::json::parse(pubnub::failure(text, text));
    FUZZ_CHECK(f == nlohmann::json::array({0, fixed, fixed}));
    const auto r = nlohmann::json::parse(pubnub::refusal(text, -7, text));
    FUZZ_CHECK(r == nlohmann::json::array({0, fixed, -7, fixed}));
    for (const auto& s : {pubnub::connected_notice(text), pubnub::reconnected_notice(text), pubnub::timed_out(text)})
        FUZZ_CHECK(nlohmann::json::parse(s).back() == fixed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<long, 8> kStatuses = {200, 200, 200, 400, 403, 404, 500, 502};
    fuzz::Input in(data, size);
    const std::uint8_t how = in.byte();
    const std::string_view body = in.rest();

    http::Response r;
    if (how < 0x20) {
        r.failure = static_cast<http::Failure>(1 + how % 3);
        r.error = std::string(body);
        if (how & 0x10) r.error.clear();
        const std::string described = pubnub::describe(r);
        FUZZ_CHECK(described.find('?') == std::string::npos);
        FUZZ_CHECK(!r.error.empty() || !described.empty());
    } else {
        r.status = kStatuses[how % kStatuses.size()];
        r.body = std::string(body);
    }
    check_reply(r);
    check_batch(body);
    check_shapes(body);
    FUZZ_CHECK(pubnub::excerpt(body).size() <= 512 + 3);
    return 0;
}
