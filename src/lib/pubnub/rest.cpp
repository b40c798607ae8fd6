#include "lib/pubnub/rest.hpp"

#include "lib/text/ascii.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace quorvel::pubnub {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Spelled out as ranges so that the locale has no say. Whatever is not listed gets escaped, even
// the tilde, which becomes %7E.
bool bare(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

}  // namespace

// Works byte by byte, so é in UTF-8 becomes %C3%A9 and a space becomes %20, not a plus sign. A
// slash becomes %2F, which keeps a channel name or message within its one path segment.
std::string encode(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (char ch : s) {
        // A plain char may be negative, and the shift below would then index outside kHex.
        auto c = static_cast<unsigned char>(ch);
        if (bare(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string query_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%') {
            int hi = i + 2 < s.size() ? text::hex_digit(s[i + 1]) : -1;
            int lo = hi >= 0 ? text::hex_digit(s[i + 2]) : -1;
            if (lo < 0) return std::string(s);
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Keeps the given order and encodes values only, so keys must already be fit for a URL.
std::string join_query(const Params& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out.push_back('&');
        out += k;
        out.push_back('=');
        out += encode(v);
    }
    return out;
}

// Sorts its own copy by key in byte order, leaving the caller's order alone; equal keys stay in
// the order they were added.
std::string canonical_query(Params params) {
    std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return join_query(params);
}

std::string string_to_sign(std::string_view method, std::string_view publish_key, std::string_view path,
                           std::string_view canonical_query, std::string_view body) {
    std::string out;
    // Each of these four parts ends in a newline but the body does not, so with an empty body the
    // text ends in a newline.
    for (auto part : {method, publish_key, path, canonical_query}) {
        out += part;
        out.push_back('\n');
    }
    out += body;
    return out;
}

std::string signature(std::string_view secret_key, std::string_view text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), secret_key.data(), static_cast<int>(secret_key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_len);
    // 4 output characters per 3 input bytes, plus the terminating NUL.
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    // The length returned leaves out the NUL. SHA-256 gives 32 bytes, hence 44 characters, the
    // last a padding sign.
    int n = EVP_EncodeBlock(b64, mac, static_cast<int>(mac_len));
    std::string out = "v2.";
    for (int i = 0; i < n; ++i) {
        char c = static_cast<char>(b64[i]);
        // Padding occurs only at the end, so the first sign ends the copy: 43 characters follow
        // the v2. prefix.
        if (c == '=') break;
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

Target signed_target(const Identity& id, std::string path, Params params, std::int64_t timestamp) {
    if (!id.secret_key.empty()) {
        // The timestamp is added before signing so that the signature covers it; the signature
        // itself is added afterwards and is not part of the signed text. The query that is sent
        // keeps the order of insertion, and only the signed text is sorted.
        params.emplace_back("timestamp", std::to_string(timestamp));
        auto text = string_to_sign("GET", id.publish_key, path, canonical_query(params), "");
        params.emplace_back("signature", signature(id.secret_key, text));
    }
    return Target{std::move(path), join_query(params)};
}

Target grant_target(const Identity& id, std::string_view channel, bool read, bool write, std::int64_t timestamp) {
    Params params{{"channel", std::string(channel)}, {"r", read ? "1" : "0"}, {"w", write ? "1" : "0"}};
    // The permissions not offered by this call are sent as explicit zeros.
    for (const char* flag : {"m", "d", "g", "j", "u"}) params.emplace_back(flag, "0");
    params.emplace_back("ttl", "0");
    params.emplace_back("uuid", id.uuid);
    params.emplace_back("pnsdk", id.pnsdk);
    return signed_target(id, "/v2/auth/grant/sub-key/" + encode(id.subscribe_key), std::move(params), timestamp);
}

Target publish_target(const Identity& id, std::string_view channel, std::string_view message, std::int64_t timestamp) {
    // The zeros: an unused signature slot and "no JSONP callback".
    std::string path = "/publish/" + encode(id.publish_key) + "/" + encode(id.subscribe_key) + "/0/" + encode(channel) +
                       "/0/" + encode(message);
    // The path is signed with its segments already encoded, exactly as it is sent.
    return signed_target(id, std::move(path), Params{{"uuid", id.uuid}, {"pnsdk", id.pnsdk}}, timestamp);
}

Target subscribe_target(const Identity& id, std::string_view channel, std::string_view tt, std::string_view tr,
                        std::int64_t timestamp) {
    Params params{{"tt", std::string(tt)}};
    // The region goes only with a real time token; the opening poll with 0 is sent without one.
    if (tt != "0" && !tr.empty()) params.emplace_back("tr", std::string(tr));
    params.emplace_back("uuid", id.uuid);
    params.emplace_back("pnsdk", id.pnsdk);
    // The trailing 0: no JSONP callback.
    return signed_target(id, "/v2/subscribe/" + encode(id.subscribe_key) + "/" + encode(channel) + "/0",
                         std::move(params), timestamp);
}

}  // namespace quorvel::pubnub
