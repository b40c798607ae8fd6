// PubNub's REST conventions: how names and values are escaped, how a request
// is signed with the secret key, and the exact targets of the three calls the
// client makes (access-manager grant, publish, v2 subscribe).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::pubnub {

// Query parameters in the order they go on the wire, values not yet escaped.
using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes the bytes of `s`: only A-Z a-z 0-9 - _ . stay bare, every
// other byte becomes %XX in upper-case hex (a space is %20, never '+'). The
// same rule serves query values and path segments (channel, message).
std::string encode(std::string_view s);

// Reads `s` as a query value: %XX escapes decoded and '+' as a space. A text
// with a malformed escape is returned unchanged, as it was not escaped.
std::string query_decode(std::string_view s);

// key=encoded-value pairs joined by '&', in the given order.
std::string join_query(const Params& params);

// The query as it is signed: the same pairs sorted by key in byte order.
std::string canonical_query(Params params);

// METHOD \n publish key \n path \n canonical query \n body. `path` is the
// path as sent (already escaped), without the query.
std::string string_to_sign(std::string_view method, std::string_view publish_key, std::string_view path,
                           std::string_view canonical_query, std::string_view body);

// "v2." and the URL-safe, unpadded base64 of HMAC-SHA256(secret, text).
std::string signature(std::string_view secret_key, std::string_view text);

// What a call needs to identify and sign itself.
struct Identity {
    std::string publish_key;
    std::string subscribe_key;
    std::string secret_key;  // empty: requests are not signed
    std::string uuid;
    std::string pnsdk;
};

// A GET request's path and query, both escaped; the URL is origin + target().
struct Target {
    std::string path;
    std::string query;
    std::string target() const { return path + "?" + query; }
};

// Appends timestamp and signature when a secret key is set. Signed as GET
// with an empty body, which is how every call of this client goes out.
Target signed_target(const Identity& id, std::string path, Params params, std::int64_t timestamp);

// Channel-level grant (no auth key) that never expires.
Target grant_target(const Identity& id, std::string_view channel, bool read, bool write, std::int64_t timestamp);

// `message` is the JSON text to publish.
Target publish_target(const Identity& id, std::string_view channel, std::string_view message, std::int64_t timestamp);

// `tt` "0" is the handshake; `tr` (the region of the last answer) goes with
// any other time token when known.
Target subscribe_target(const Identity& id, std::string_view channel, std::string_view tt, std::string_view tr,
                        std::int64_t timestamp);

}  // namespace quorvel::pubnub
