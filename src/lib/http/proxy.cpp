/*
 * Decides from the proxy variables whether a request goes through a proxy, and runs the CONNECT
 * handshake that opens a tunnel through it. Rules are split and lowered once at construction;
 * choosing then picks the variable for the target's scheme, tests the exceptions and parses the
 * proxy URL. The tunnel builds its request text, credentials included, when constructed, and is
 * then fed the answer until it settles as open or failed. No sockets are touched here: the caller
 * sends the request and passes in what arrives.
 */
#include "lib/http/proxy.hpp"

#include "lib/text/ascii.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace quorvel::http {

namespace {

// What a proxy may say in answer to CONNECT before we give up on it.
constexpr std::size_t kMaxProxyAnswer = 16 * 1024;

// A null from getenv becomes an empty string, so unset and empty variables look alike to the
// callers.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string env_either(const char* lower, const char* upper) {
    auto value = env(lower);
    return value.empty() ? env(upper) : value;
}

using text::lowered;
using text::trim;

// An IP address as network-order bytes, so that "::1" and "0:0::1" compare
// equal; none for a host name.
struct Address {
    // An IPv4 address fills the first 4 bytes and the rest stay zero, so whole arrays can be
    // compared once the sizes match.
    std::array<unsigned char, 16> bytes{};
    int size = 0;  // 4 or 16
};

std::optional<Address> address(std::string_view text) {
    std::string s(text);
    Address a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.size = 4;
        return a;
    }
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.size = 16;
        return a;
    }
    return std::nullopt;
}

// Both addresses must have the same size, and bits must not exceed it. Whole bytes are compared
// first, then the remainder under a mask: for /20, two bytes, then 4 bits with mask 0xF0.
bool same_prefix(const Address& a, const Address& b, int bits) {
    int i = 0;
    for (; bits >= 8; bits -= 8, ++i) {
        if (a.bytes[i] != b.bytes[i]) return false;
    }
    // For a full-length prefix such as /128, i is now 16, so returning here also keeps the read
    // below inside the array.
    if (bits == 0) return true;
    auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    return (a.bytes[i] & mask) == (b.bytes[i] & mask);
}

// Digits only, nothing else; -1 when not a number up to `max`.
int number(std::string_view s, int max) {
    // Five digits suffice for a port or a prefix length, and stopping there keeps value at 99999
    // or less, so it can't overflow.
    if (s.empty() || s.size() > 5) return -1;
    int value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value <= max ? value : -1;
}

// Whether one no_proxy entry (lower case, trimmed) covers the host and port.
bool covers(std::string_view entry, std::string_view host, std::uint16_t port) {
    if (entry == "*") return true;

    std::string_view name = entry;
    std::string_view port_text;
    if (entry.starts_with('[')) {
        auto close = entry.find(']');
        if (close == std::string_view::npos) return false;
        name = entry.substr(1, close - 1);
        auto after = entry.substr(close + 1);
        if (after.starts_with(':')) {
            port_text = after.substr(1);
        } else if (!after.empty()) {
            return false;
        }
    } else if (auto colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        // One colon: host:port. Two or more: an IPv6 address without a port.
        name = entry.substr(0, colon);
        port_text = entry.substr(colon + 1);
    }
    // A malformed port gives -1, which equals no port, so such an entry covers nothing. An entry
    // without a port, or with an empty one as in "host:", covers every port.
    if (!port_text.empty() && number(port_text, 65535) != port) return false;

    auto ip = address(host);
    if (auto slash = name.find('/'); slash != std::string_view::npos) {
        auto net = address(name.substr(0, slash));
        if (!ip || !net || net->size != ip->size) return false;
        // The limit is 32 or 128 by family; a missing or larger length gives -1 and the entry
        // matches nothing, while /0 matches every address of that family.
        int bits = number(name.substr(slash + 1), net->size * 8);
        return bits >= 0 && same_prefix(*net, *ip, bits);
    }
    if (auto literal = address(name)) {
        return ip && literal->size == ip->size && literal->bytes == ip->bytes;
    }
    // An address is not a name: "2.3" must not catch 10.1.2.3.
    if (ip) return false;

    // The order matters: "*.example.com" loses its star here and its dot on the next line, leaving
    // "example.com", which also covers the bare domain.
    if (name.starts_with("*.")) name.remove_prefix(1);
    if (name.starts_with('.')) name.remove_prefix(1);
    if (name.ends_with('.')) name.remove_suffix(1);
    if (host.ends_with('.')) host.remove_suffix(1);
    if (name.empty()) return false;
    // The dot check keeps "example.com" from covering "notexample.com" while "api.example.com"
    // matches. The size comparison must come first, or the index could wrap below zero.
    return host == name ||
           (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

// Whether the authority of a URL with "://" in it writes a port, read the
// way parse_url reads it (the last '@', an empty port is none).
bool writes_port(std::string_view text) {
    auto start = text.find("://") + 3;
    auto authority = text.substr(start, text.find_first_of("/?#", start) - start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    // The colons inside an IPv6 literal are not port separators, so the search starts after the
    // bracket; an unclosed one leaves nothing to search.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        authority.remove_prefix(close == std::string_view::npos ? authority.size() : close + 1);
    }
    auto colon = authority.find(':');
    return colon != std::string_view::npos && colon + 1 < authority.size();
}

// %XX decoded; a '%' that begins no escape is kept as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must be present and valid before anything is consumed: "%40" gives 4 * 16 +
        // 0 = 64, '@', while a trailing "%4" passes through unchanged.
        int hi = s[i] == '%' && i + 2 < s.size() ? text::hex_digit(s[i + 1]) : -1;
        int lo = hi >= 0 ? text::hex_digit(s[i + 2]) : -1;
        if (lo >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

ProxyRules ProxyRules::from_environment() {
    return ProxyRules(env("http_proxy"), env_either("https_proxy", "HTTPS_PROXY"), env_either("all_proxy", "ALL_PROXY"),
                      env_either("no_proxy", "NO_PROXY"));
}

ProxyRules::ProxyRules(std::string http_proxy, std::string https_proxy, std::string all_proxy, std::string no_proxy)
    : http_(std::move(http_proxy)), https_(std::move(https_proxy)), all_(std::move(all_proxy)) {
    // The view points into the by-value parameter, which outlives the loop; the stored entries are
    // lowered copies. Blank entries are dropped, so "A.com, ,b.com" yields "a.com" and "b.com".
    std::string_view rest = no_proxy;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto entry = trim(rest.substr(0, comma));
        if (!entry.empty()) no_proxy_.push_back(lowered(entry));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
}

bool ProxyRules::excepted(const Url& target) const {
    // Entries were lowered on construction and covers() compares exactly, so the host has to be
    // lowered too.
    auto host = lowered(target.host);
    for (const auto& entry : no_proxy_) {
        if (covers(entry, host, target.port)) return true;
    }
    return false;
}

ProxyRules::Choice ProxyRules::choose(const Url& target) const {
    const std::string& own = target.tls() ? https_ : http_;
    // The scheme's own variable wins whenever it is non-empty, even if it later proves unusable;
    // there is no second try with all_.
    const std::string& named = own.empty() ? all_ : own;
    if (named.empty() || excepted(target)) return {};

    // The proxy URL may carry a password: errors name the fault, not the text.
    std::string text = named.find("://") == std::string::npos ? "http://" + named : named;
    auto parsed = parse_url(text);
    if (!parsed.url) return Choice{std::nullopt, "Bad proxy URL: " + parsed.error};
    if (parsed.url->scheme != "http") {
        return Choice{std::nullopt, "Bad proxy URL: Unsupported protocol \"" + parsed.url->scheme + "\" for a proxy"};
    }
    if (!writes_port(text)) parsed.url->port = 1080;
    return Choice{std::move(parsed.url), ""};
}

std::string proxy_authorization(const Url& proxy) {
    // "user@" and ":password@" both send credentials, as curl does; only a
    // URL without userinfo sends none.
    if (proxy.userinfo.empty()) return "";
    std::string_view info = proxy.userinfo;
    // Splitting comes before decoding, so an escaped colon stays in its part: "a%3Ab:c" is user
    // "a:b" with password "c". Later colons belong to the password.
    auto colon = info.find(':');
    std::string plain = percent_decode(info.substr(0, colon)) + ":";
    if (colon != std::string_view::npos) plain += percent_decode(info.substr(colon + 1));

    // Base64 turns each 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock also writes a
    // terminating NUL, hence the extra byte. "user:" is 5 bytes, so 9 are reserved and the
    // returned length, 8, trims the NUL.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(n));
    return "Basic " + encoded;
}

std::string connect_request(const Url& target, const Url& proxy, std::string_view user_agent) {
    auto where = target.host_port();
    std::string out = "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\nUser-Agent: ";
    out += user_agent;
    out += "\r\n";
    if (auto auth = proxy_authorization(proxy); !auth.empty()) {
        out += "Proxy-Authorization: " + auth + "\r\n";
    }
    out += "\r\n";
    return out;
}

Tunnel::Tunnel(const Url& target, const Url& proxy, std::string_view user_agent)
    : request_(connect_request(target, proxy, user_agent)), answer_({.max_head = kMaxProxyAnswer, .max_body = 0}) {
    answer_.begin(true, false);
}

Tunnel::State Tunnel::feed(std::string_view in) {
    // Open and failed are final: further bytes are ignored and the first error is kept.
    if (state_ != State::opening) return state_;
    const std::size_t used = answer_.feed(in);
    if (answer_.failed()) return fail("Proxy CONNECT answer unreadable: " + answer_.error());
    if (!answer_.done()) return state_;
    // The status is tested before leftover bytes, so a refusal that arrives with its page reports
    // its status, such as 407, and not the trailing data.
    if (answer_.status() / 100 != 2) return fail("CONNECT tunnel failed, response " + std::to_string(answer_.status()));
    if (used != in.size()) return fail("Proxy CONNECT answer followed by data");
    return state_ = State::open;
}

Tunnel::State Tunnel::fail(std::string why) {
    error_ = std::move(why);
    return state_ = State::failed;
}

}  // namespace quorvel::http
