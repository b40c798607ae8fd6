// Proxies named by the environment, read the way curl and most HTTP clients
// read them, and the CONNECT exchange that opens a tunnel through one,
// without I/O.
#pragma once

#include "lib/http/codec.hpp"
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

// The opening of a tunnel: connect_request() goes out, then the proxy's
// answer is fed in as it comes. A 2xx opens the tunnel; any other status
// (a 407, which the client does not answer) fails it, its page unread, as
// does an answer that cannot be read or is too large. Nothing may follow
// the grant: the origin's server speaks only after our TLS hello, so such
// bytes are the proxy's own.
class Tunnel {
  public:
    Tunnel(const Url& target, const Url& proxy, std::string_view user_agent);

    // The bytes to send first.
    const std::string& request() const { return request_; }

    enum class State { opening, open, failed };
    // Takes bytes of the proxy's answer; after `failed`, error() says why.
    State feed(std::string_view in);
    State state() const { return state_; }
    const std::string& error() const { return error_; }

  private:
    State fail(std::string why);

    std::string request_;
    h1::ResponseReader answer_;
    State state_ = State::opening;
    std::string error_;
};

}  // namespace quorvel::http
