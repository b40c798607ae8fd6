/*
 * Builds the JSON texts that end up on the caller's queues and sorts HTTP answers into them,
 * keeping no state between calls. Notices, failures and refusals share one array builder, while
 * messages are spliced into an array of their own. A publish or grant answer passes through
 * reply_delivery(), which takes its wording from the describing helpers. A long-poll answer passes
 * through parse_batch(), which writes each message out again as JSON text so that message() can
 * insert it without escaping.
 */
#include "lib/pubnub/deliveries.hpp"

#include "lib/json/json.hpp"
#include "lib/pubnub/rest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace quorvel::pubnub {

namespace {

// Deeper answers are refused rather than written out again recursively.
constexpr int kMaxDepth = 128;
constexpr std::size_t kMaxExcerpt = 512;

// A null status leaves the third element out: with description Denied and channel a, status 403
// gives [0,"Denied",403,"a"] and null gives [0,"Denied","a"]. The lead is written without quotes,
// so it has to be a digit for the result to be JSON.
std::string shape(char lead, std::string_view description, const long* status, std::string_view channel) {
    std::string out;
    out.reserve(description.size() + channel.size() + 16);
    out.push_back('[');
    out.push_back(lead);
    out.push_back(',');
    json::append_string(out, description);
    if (status != nullptr) {
        out.push_back(',');
        out += std::to_string(*status);
    }
    out.push_back(',');
    json::append_string(out, channel);
    out.push_back(']');
    return out;
}

// Drops every '?' and what follows it up to white space or a quote: a
// transport quoting the URL must not carry its query (signature, uuid) into
// a log line.
std::string strip_queries(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '?') {
            out.push_back(text[i]);
            continue;
        }
        while (i + 1 < text.size() && !std::isspace(static_cast<unsigned char>(text[i + 1])) && text[i + 1] != '"' &&
               text[i + 1] != '\'')
            ++i;
    }
    return out;
}

// An empty string is refused, and digits() depends on that for the JSON types it does not convert.
bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A time token or region as its decimal digits; never through a double,
// which cannot hold a 17-digit time token.
std::optional<std::string> digits(const nlohmann::json& v) {
    std::string s;
    if (v.is_string())
        s = v.get<std::string>();
    else if (v.is_number_unsigned())
        s = std::to_string(v.get<std::uint64_t>());
    else if (v.is_number_integer())
        s = std::to_string(v.get<std::int64_t>());
    // Null, floats, arrays and objects leave s empty and fail here; a negative integer fails on
    // its minus sign.
    if (!all_digits(s)) return std::nullopt;
    return s;
}

}  // namespace

std::string notice(std::string_view text, std::string_view channel) { return shape('1', text, nullptr, channel); }

std::string failure(std::string_view description, std::string_view channel) {
    return shape('0', description, nullptr, channel);
}

std::string refusal(std::string_view description, long status, std::string_view channel) {
    return shape('0', description, &status, channel);
}

// message_json goes in unescaped, so text that is not valid JSON would break the whole delivery.
// With {"a":1}, 17 and c the result is [[{"a":1}],"17","c"].
std::string message(std::string_view message_json, std::string_view tt, std::string_view channel) {
    std::string out = "[[";
    out += message_json;
    out += "],";
    json::append_string(out, tt);
    out.push_back(',');
    json::append_string(out, channel);
    out.push_back(']');
    return out;
}

std::string connected_notice(std::string_view channel) {
    return notice("Subscription to channel '" + std::string(channel) + "' connected", channel);
}

std::string reconnected_notice(std::string_view channel) {
    return notice("Subscription to channel '" + std::string(channel) + "' reconnected", channel);
}

std::string timed_out(std::string_view channel) { return failure("Subscription to channel timed out.", channel); }

std::string excerpt(std::string_view body) {
    if (body.size() <= kMaxExcerpt) return std::string(body);
    return std::string(body.substr(0, kMaxExcerpt)) + "...";
}

std::string answer_text(const http::Response& r) {
    if (!r.body.empty()) return r.body;
    return "HTTP status " + std::to_string(r.status);
}

// The transport's own text wins; the failure kind only chooses the wording when that text is
// empty.
std::string describe(const http::Response& r) {
    if (!r.error.empty()) return strip_queries(r.error);
    switch (r.failure) {
        case http::Failure::timeout:
            return "Request timed out";
        case http::Failure::unreachable:
            return "Network or host unreachable";
        case http::Failure::other:
        case http::Failure::none:
            break;
    }
    return "Request failed";
}

Delivery reply_delivery(const http::Response& r, std::string_view channel) {
    if (!r.ok()) return {false, failure(describe(r), channel)};
    if (r.status == 200) {
        // accept() only checks the syntax and builds no value, so the body can be handed on byte
        // for byte.
        if (nlohmann::json::accept(r.body)) return {true, r.body};
        return {false, failure("Invalid JSON in reply: " + excerpt(r.body), channel)};
    }
    // With exceptions off, a body that is not JSON becomes a discarded value, which is no array
    // and so falls through to answer_text(). A 403 with [0,"Denied"] takes Denied as its
    // description.
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (v.is_array() && v.size() > 1 && v[1].is_string())
        return {false, refusal(v[1].get_ref<const std::string&>(), r.status, channel)};
    return {false, refusal(answer_text(r), r.status, channel)};
}

// A fault in the envelope rejects the whole answer, so the caller keeps its old time token; an
// unsuitable entry in the message list is merely skipped.
std::optional<Batch> parse_batch(std::string_view body, std::string_view channel) {
    bool too_deep = false;
    auto v = nlohmann::json::parse(
        body,
        [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            // Returning false only discards the value and does not say why, so the flag remembers
            // the reason until parsing is over. Depth 128 still passes, 129 does not.
            too_deep = too_deep || depth > kMaxDepth;
            return !too_deep;
        },
        false);
    // Invalid JSON also ends here, since a discarded value is not an object.
    if (too_deep || !v.is_object()) return std::nullopt;
    auto t = v.find("t");
    if (t == v.end() || !t->is_object() || !t->contains("t")) return std::nullopt;
    Batch batch;
    auto tt = digits(t->at("t"));
    if (!tt) return std::nullopt;
    batch.tt = std::move(*tt);
    if (t->contains("r")) {
        auto tr = digits(t->at("r"));
        if (!tr) return std::nullopt;
        batch.tr = std::move(*tr);
    }
    auto m = v.find("m");
    // An answer without m is valid and has no messages; its time token still moves the
    // subscription on.
    if (m == v.end()) return batch;
    if (!m->is_array()) return std::nullopt;
    for (const auto& entry : *m) {
        if (!entry.is_object()) continue;
        auto c = entry.find("c");
        auto d = entry.find("d");
        if (c == entry.end() || d == entry.end() || !c->is_string() || c->get_ref<const std::string&>() != channel)
            continue;
        // Only a payload that is itself a string is decoded: a%20b becomes "a b" with its quotes.
        // Strings inside an object or array are written as they stand.
        if (d->is_string())
            batch.messages.push_back(json::quote(query_decode(d->get_ref<const std::string&>())));
        else
            batch.messages.push_back(json::write(*d));
    }
    return batch;
}

}  // namespace quorvel::pubnub
