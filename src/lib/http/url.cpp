#include "lib/http/url.hpp"

#include "lib/text/ascii.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace quorvel::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

ParsedUrl fail(std::string why) { return ParsedUrl{std::nullopt, std::move(why)}; }

ParsedUrl malformed(std::string_view why) { return fail("URL malformed: " + std::string(why)); }

// Plain ranges instead of isalpha: the locale has no say, and a negative char is harmless.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool digit(char c) { return c >= '0' && c <= '9'; }

bool hex(char c) { return text::hex_digit(c) >= 0; }

using text::lowered;

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
// compare below 0x20 and be refused as a control character.
bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

// Compares exact bytes, so the scheme must already be in lower case: "HTTPS" would get 80.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The scheme of an absolute reference (RFC 3986 3.1), or empty when the text
// is a relative one. A ':' after '/', '?' or '#' ends the scan through the
// character check, so "a/b:c" stays relative.
std::string_view scheme_of(std::string_view s) {
    auto colon = s.find(':');
    // With no colon, or one in first place, there is no scheme. "localhost:8080/x" does have one
    // by this rule, "localhost", which parse_url then refuses as unsupported.
    if (colon == std::string_view::npos || colon == 0 || !alpha(s[0])) return {};
    for (std::size_t i = 1; i < colon; ++i) {
        char c = s[i];
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return s.substr(0, colon);
}

// Bytes a server may choke on in a request line. Callers build paths by
// pasting identifiers in unchanged, so a space or UTF-8 there must still
// give a valid request.
bool needs_escape(unsigned char c) {
    // '%' is absent because encode_target handles it first; control bytes are absent because
    // parse_url and resolve refuse them before encoding.
    return c >= 0x80 || std::string_view(" \"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_target(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // An escape already written stays; any other '%' is sent as "%25",
            // which the server decodes back to the '%' the caller wrote.
            bool escape = i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2]);
            // For a kept escape just the '%' is copied here, and its two digits follow as ordinary
            // characters. "%2F" stays as it is, while "50%" becomes "50%25".
            out += escape ? "%" : "%25";
        } else if (needs_escape(c)) {
            // Works byte by byte, so a two-byte character such as C3 A9 comes out as "%C3%A9".
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// RFC 3986 5.2.4, on a path that begins with '/'.
std::string remove_dot_segments(std::string_view in) {
    // "/a/b/../c" moves "/a" and "/b" to out, then "/../c" shrinks to "/c" and takes "/b" back
    // off, which gives "/a/c".
    std::string out;
    auto drop_last = [&out] {
        // Removes the last segment together with its slash. On an empty out it does nothing, so
        // ".." cannot climb above the root: "/../a" gives "/a".
        auto slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            // Takes three of the four characters; the slash left behind begins the next segment.
            in.remove_prefix(3);
            drop_last();
        } else if (in == "/..") {
            in = "/";
            // The "/" just put into in is still to be copied, so "/a/b/.." ends as "/a/" with its
            // trailing slash.
            drop_last();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 to keep the leading slash with its segment. An empty segment
            // survives this way: "/a//b" is copied as "/a", "/", "/b".
            auto end = in.find('/', 1);
            if (end == std::string_view::npos) end = in.size();
            out += in.substr(0, end);
            in.remove_prefix(end);
        }
    }
    if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
    return out;
}

// Path and query of a reference, the fragment gone.
struct Tail {
    std::string_view path;
    std::string_view query;  // with its '?', empty when there is none
    bool has_query = false;
};

Tail split_tail(std::string_view s) {
    // The fragment goes first, since a '?' inside it starts no query: "/a#b?c" has the path "/a"
    // and no query.
    s = s.substr(0, s.find('#'));
    auto q = s.find('?');
    if (q == std::string_view::npos) return Tail{s, {}, false};
    return Tail{s.substr(0, q), s.substr(q), true};
}

// Bytes from 0x80 up fail, so an internationalized name has to arrive in its ASCII form. ':' fails
// too, which leaves IPv6 literals as the only parsed hosts that contain one.
bool host_char(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_'; }

// inet_pton needs a terminated string, hence the copy. The binary address is dropped; just the
// syntax counts.
bool ipv6_literal(std::string_view s) {
    unsigned char buf[16];
    return inet_pton(AF_INET6, std::string(s).c_str(), buf) == 1;
}

}  // namespace

std::string Url::authority() const {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != default_port(scheme)) out += ":" + std::to_string(port);
    return out;
}

std::string Url::host_port() const {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return out + ":" + std::to_string(port);
}

// userinfo is left out, so a password in the URL does not show up here.
std::string Url::text() const { return scheme + "://" + authority() + target; }

ParsedUrl parse_url(std::string_view text) {
    if (has_control(text)) return malformed("control character");
    auto scheme_text = scheme_of(text);
    if (scheme_text.empty()) return malformed("no scheme");
    Url url;
    // Lowered before the check below and before default_port, which both compare exact bytes.
    url.scheme = lowered(scheme_text);
    if (url.scheme != "http" && url.scheme != "https") {
        return fail("Unsupported protocol \"" + url.scheme + "\"");
    }
    auto rest = text.substr(scheme_text.size() + 1);
    if (!rest.starts_with("//")) return malformed("no \"//\" after the scheme");
    rest.remove_prefix(2);

    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    auto tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    // The last '@': a password with an unescaped '@' still leaves the host
    // where a browser would find it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        // "u:p@ss@host" gives the userinfo "u:p@ss" and leaves "host".
        url.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }

    std::string_view host;
    std::string_view port;
    bool port_written = false;
    // Brackets are handled before any search for a port, because the address itself is full of
    // colons.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return malformed("unclosed IPv6 address");
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return malformed("bad IPv6 address");
            port = after.substr(1);
            port_written = true;
        }
        if (!ipv6_literal(host)) return malformed("bad IPv6 address");
    } else {
        // Splits at the first colon; in "h:80:90" the port text is "80:90", which the digit check
        // refuses.
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            port_written = true;
        }
        if (host.empty()) return malformed("no host");
        if (!std::all_of(host.begin(), host.end(), host_char)) return malformed("bad host name");
    }
    url.host = lowered(host);

    url.port = default_port(url.scheme);
    // "host:" with nothing after the colon is the default port (RFC 3986 3.2.3).
    if (port_written && !port.empty()) {
        unsigned value = 0;
        for (char c : port) {
            if (!digit(c)) return malformed("bad port");
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so value is at most 65535 before the next multiplication
            // and cannot overflow however long the port is. Leading zeros are harmless: "0080" is
            // 80.
            if (value > 65535) return malformed("port out of range");
        }
        if (value == 0) return malformed("port out of range");
        url.port = static_cast<std::uint16_t>(value);
    }

    auto parts = split_tail(tail);
    // Dot segments are removed from the path alone; "/../" inside a query is data and stays.
    url.target = remove_dot_segments(parts.path.empty() ? "/" : encode_target(parts.path)) + encode_target(parts.query);
    return ParsedUrl{std::move(url), ""};
}

ParsedUrl resolve(const Url& base, std::string_view location) {
    // Repeated here because the relative branches below never reach parse_url.
    if (has_control(location)) return malformed("control character");
    if (!scheme_of(location).empty()) return parse_url(location);
    // Only the scheme is inherited: the port is the one written in location or the scheme's
    // default, not the base's.
    if (location.starts_with("//")) return parse_url(base.scheme + ":" + std::string(location));

    std::string_view base_target = base.target;
    auto base_q = base_target.find('?');
    auto base_path = base_target.substr(0, base_q);
    auto base_query = base_q == std::string_view::npos ? std::string_view{} : base_target.substr(base_q);

    auto ref = split_tail(location);
    Url url = base;
    // An empty path means the same document: "?x=1" replaces the base's query, while "" or "#f"
    // keeps it.
    if (ref.path.empty()) {
        url.target = std::string(base_path.empty() ? "/" : base_path) +
                     (ref.has_query ? encode_target(ref.query) : std::string(base_query));
        return ParsedUrl{std::move(url), ""};
    }
    std::string path;
    if (ref.path[0] == '/') {
        path = encode_target(ref.path);
    } else {
        // RFC 3986 5.2.3: everything of the base path up to its last '/'.
        auto slash = base_path.rfind('/');
        path = slash == std::string_view::npos ? "/" : std::string(base_path.substr(0, slash + 1));
        // With the base "/a/b?q" and the reference "../c", path becomes "/a/../c" and the target
        // "/c". The base's query is not carried over.
        path += encode_target(ref.path);
    }
    url.target = remove_dot_segments(path) + encode_target(ref.query);
    return ParsedUrl{std::move(url), ""};
}

}  // namespace quorvel::http
