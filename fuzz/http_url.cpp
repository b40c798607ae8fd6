// URLs and the Location headers a server sends, read against the URL that
// answered.
//
// Input: a URL, a line feed, a Location value. When the first part is no
// URL, a fixed base stands in.
//
// Properties: what parse_url and resolve give is a URL the client can use
// (http or https, a host, a port, a target that begins with '/' and holds
// no byte that may not stand on a request line); written out and read
// again it is the same URL; a failure says why.
#include "check.hpp"
#include "lib/http/url.hpp"

#include <string>
#include <string_view>

using quorvel::http::ParsedUrl;
using quorvel::http::Url;

namespace {

bool same(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.target == b.target;
}

void check(const ParsedUrl& p) {
    if (!p.url) {
        FUZZ_CHECK(!p.error.empty());
        return;
    }
    const Url& u = *p.url;
    FUZZ_CHECK(p.error.empty());
    FUZZ_CHECK(u.scheme == "http" || u.scheme == "https");
    FUZZ_CHECK(!u.host.empty() && u.port != 0);
    FUZZ_CHECK(!u.target.empty() && u.target[0] == '/');
    for (char c : u.target) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b > 0x20 && b < 0x7f && c != '#');
    }
    for (char c : u.host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    const ParsedUrl again = quorvel::http::parse_url(u.text());
    FUZZ_CHECK(again.url.has_value());
    FUZZ_CHECK(same(*again.url, u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto lf = in.find('\n');
    const std::string_view first = in.substr(0, lf);
    const std::string_view location = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);

    ParsedUrl base = quorvel::http::parse_url(first);
    check(base);
    if (!base.url) base = quorvel::http::parse_url("https://collector.example.net/receive/org/asterisk?x=1");
    check(quorvel::http::resolve(*base.url, location));
    return 0;
}
