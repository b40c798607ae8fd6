// Proxies named by the environment, read the way curl and most HTTP clients
// read them, and the bytes of the CONNECT exchange that opens a tunnel.
#pragma once

#include "lib/http/url.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http {

class ProxyRules {
  public:
    // https targets: https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY.
    // http targets: http_proxy (lower case only, as curl: HTTP_PROXY can be
    // set by a CGI request's Proxy header), then all_proxy, ALL_PROXY.
    // Exceptions: no_proxy, else NO_PROXY. An empty variable counts as unset.
    // A proxy without a scheme is http://; its port defaults to 1080 when
    // none is written.
    static ProxyRules from_environment();

    // Same rules from given values (tests); empty strings for unset.
    ProxyRules(std::string http_proxy, std::string https_proxy, std::string all_proxy, std::string no_proxy);
    ProxyRules() = default;

    // The proxy for this target, or none (no proxy named, or the target is
    // excepted). A proxy URL that does not parse, or whose scheme is not
    // http, is reported through `error` and the request fails with it rather
    // than going out directly.
    struct Choice {
        std::optional<Url> proxy;
        std::string error;
    };
    Choice choose(const Url& target) const;

    // Whether any proxy is named at all (spares the lookup per request).
    bool any() const { return !http_.empty() || !https_.empty() || !all_.empty(); }

  private:
    bool excepted(const Url& target) const;

    std::string http_;
    std::string https_;
    std::string all_;
    // no_proxy entries: "*" (everything), a host name (itself and its
    // subdomains; a leading '.' is ignored), an IP address, an IP range in
    // CIDR form; each optionally with ":port". Matching ignores case.
    std::vector<std::string> no_proxy_;
};

// "Basic " and the base64 of the decoded user:password of a proxy URL; empty
// when it has no user.
std::string proxy_authorization(const Url& proxy);

// The request that opens a tunnel to `target` through a proxy:
// CONNECT host:port HTTP/1.1, Host: host:port, User-Agent, and
// Proxy-Authorization when the proxy URL carries a user.
std::string connect_request(const Url& target, const Url& proxy, std::string_view user_agent);

}  // namespace quorvel::http
