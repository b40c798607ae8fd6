// Absolute http(s) URLs as the client needs them: where to connect, what to
// put on the request line and in Host, and how a redirect's Location reads
// against the URL it answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::http {

struct Url {
    std::string scheme;      // "http" or "https", lower case
    std::string host;        // lower case; an IPv6 literal without its brackets
    std::uint16_t port = 0;  // as written, else the scheme's default (80, 443)
    // Path and query as they go on the request line: never empty ("/" at
    // least), no fragment, bytes that may not appear there percent-encoded.
    std::string target;
    // "user:password" before '@', still percent-encoded as written; only a
    // proxy's URL uses it.
    std::string userinfo;

    bool tls() const { return scheme == "https"; }
    // host[:port] for Host and :authority: the port only when it is not the
    // scheme's default; an IPv6 literal in brackets.
    std::string authority() const;
    // host:port, the port always (a CONNECT target; the key of a pool).
    std::string host_port() const;
    // scheme://authority target
    std::string text() const;
};

// A URL or the reason it is not one.
struct ParsedUrl {
    std::optional<Url> url;
    std::string error;  // empty when url is set
};

// Reads an absolute URL. Schemes other than http and https are refused with
// an error that says "Unsupported protocol". Space, '"', '<', '>', '\\',
// '^', '`', '{', '|', '}' and bytes from 0x80 up in the path and query are
// percent-encoded; a '%' that begins no escape becomes "%25"; control bytes
// (below 0x20, 0x7f) anywhere are refused.
ParsedUrl parse_url(std::string_view text);

// Reads a Location header against the URL that answered with it: an
// absolute URL, a scheme-relative one ("//host/path"), an absolute path, or a
// path relative to the base's directory; "." and ".." segments resolved. The
// fragment is dropped.
ParsedUrl resolve(const Url& base, std::string_view location);

}  // namespace quorvel::http
