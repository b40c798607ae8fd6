#include "lib/http/proxy.hpp"
#include "lib/http/url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace quorvel::http {
namespace {

Url url(std::string_view text) {
    auto parsed = parse_url(text);
    EXPECT_TRUE(parsed.url) << text << ": " << parsed.error;
    return parsed.url.value_or(Url{});
}

TEST(UrlParse, ReadsWhatTheClientNeeds) {
    struct Case {
        std::string in, scheme, host;
        std::uint16_t port;
        std::string target, userinfo, authority, host_port;
    };
    const Case cases[] = {
        {"http://example.com", "http", "example.com", 80, "/", "", "example.com", "example.com:80"},
        {"HTTPS://Example.COM:8443/A/b?X=1#frag", "https", "example.com", 8443, "/A/b?X=1", "", "example.com:8443",
         "example.com:8443"},
        // The default port is left out of Host, whether written or not.
        {"https://example.com:443/", "https", "example.com", 443, "/", "", "example.com", "example.com:443"},
        {"http://example.com:443/", "http", "example.com", 443, "/", "", "example.com:443", "example.com:443"},
        {"http://h:", "http", "h", 80, "/", "", "h", "h:80"},
        {"http://h:1", "http", "h", 1, "/", "", "h:1", "h:1"},
        {"http://h:065535", "http", "h", 65535, "/", "", "h:65535", "h:65535"},
        {"https://[::1]:8443/x", "https", "::1", 8443, "/x", "", "[::1]:8443", "[::1]:8443"},
        {"http://[FE80::A]", "http", "fe80::a", 80, "/", "", "[fe80::a]", "[fe80::a]:80"},
        {"http://127.0.0.1:8080?q", "http", "127.0.0.1", 8080, "/?q", "", "127.0.0.1:8080", "127.0.0.1:8080"},
        {"http://user:p%40ss@proxy.local:3128", "http", "proxy.local", 3128, "/", "user:p%40ss", "proxy.local:3128",
         "proxy.local:3128"},
        // The host is after the last '@': a bare '@' in a password cannot
        // send the request elsewhere.
        {"http://u:p@ss@good.example/", "http", "good.example", 80, "/", "u:p@ss", "good.example", "good.example:80"},
        {"http://my_host.internal#top", "http", "my_host.internal", 80, "/", "", "my_host.internal",
         "my_host.internal:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto parsed = parse_url(c.in);
        ASSERT_TRUE(parsed.url) << parsed.error;
        EXPECT_EQ(parsed.error, "");
        const Url& u = *parsed.url;
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.target, c.target);
        EXPECT_EQ(u.userinfo, c.userinfo);
        EXPECT_EQ(u.authority(), c.authority);
        EXPECT_EQ(u.host_port(), c.host_port);
        EXPECT_EQ(u.tls(), c.scheme == "https");
        // What text() writes reads back the same.
        auto again = parse_url(u.text());
        ASSERT_TRUE(again.url) << u.text();
        EXPECT_EQ(again.url->text(), u.text());
    }
}

// Targets go on the request line as they are: whatever a caller pasted into
// the path must come out as a valid request-target.
TEST(UrlParse, TargetIsSafeOnTheRequestLine) {
    struct Case {
        std::string in, target;
    };
    const Case cases[] = {
        {"https://c.example/v1/org/Acme Corp/\xC3\xA9vents", "/v1/org/Acme%20Corp/%C3%A9vents"},
        {"http://h/a\"<>\\^`{|}b", "/a%22%3C%3E%5C%5E%60%7B%7C%7Db"},
        {"http://h/p?q=a b&r=<\xFF>", "/p?q=a%20b&r=%3C%FF%3E"},
        // Escapes already written stay; a '%' that starts none is escaped.
        {"http://h/100%/x%2Fy%zz%4?p=%3d%", "/100%25/x%2Fy%25zz%254?p=%3d%25"},
        {"http://h/keep:@!$&'()*+,;=~", "/keep:@!$&'()*+,;=~"},
        {"http://h/a/./b/../c/.", "/a/c/"},
        {"http://h/../../x", "/x"},
        // Dot segments are a path matter; the query is left alone.
        {"http://h/a/..?x=/../y", "/?x=/../y"},
        {"http://h/p?", "/p?"},
        {"http://h/p#a?b", "/p"},
    };
    for (const auto& c : cases) EXPECT_EQ(url(c.in).target, c.target) << c.in;
}

TEST(UrlParse, RefusesWhatIsNotAUsableUrl) {
    struct Case {
        std::string in, error;  // a part of the error text
    };
    const Case cases[] = {
        {"ftp://example.com/", "Unsupported protocol \"ftp\""},
        {"FTP://example.com/", "Unsupported protocol \"ftp\""},
        {"mailto:a@b.example", "Unsupported protocol \"mailto\""},
        {"example.com/path", "URL malformed"},
        {"/path", "URL malformed"},
        {"", "URL malformed"},
        {"://h/", "URL malformed"},
        {"http:/h/", "URL malformed"},
        {"http:h", "URL malformed"},
        {"http://", "URL malformed"},
        {"http:///path", "URL malformed"},
        {"http://:80/", "URL malformed"},
        {"http://user@/", "URL malformed"},
        {"http://?q", "URL malformed"},
        {"http://h:0/", "URL malformed"},
        {"http://h:65536/", "URL malformed"},
        {"http://h:99999999999999999999999/", "URL malformed"},
        {"http://h:8o/", "URL malformed"},
        {"http://h:-1/", "URL malformed"},
        {"http://h:+80/", "URL malformed"},
        {"http://h:80:81/", "URL malformed"},
        {"http://[::1/", "URL malformed"},
        {"http://[::1]x/", "URL malformed"},
        {"http://[::g]/", "URL malformed"},
        {"http://[]/", "URL malformed"},
        {"http://::1/", "URL malformed"},
        {"http://a b/", "URL malformed"},
        {"http://h%41/", "URL malformed"},
        {"http://h\\evil.example/", "URL malformed"},
        {"http://h\xC3\xA9.example/", "URL malformed"},
        // Control bytes anywhere, the dropped fragment included: a CR or LF
        // in a target would split the request.
        {"http://h/a\r\nX-Injected: 1", "URL malformed"},
        {"http://h/?q=\t", "URL malformed"},
        {"http://h/\x7F", "URL malformed"},
        {"http://h/#\x01", "URL malformed"},
        {std::string("http://h/a\0b", 12), "URL malformed"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_url(c.in);
        EXPECT_FALSE(parsed.url) << c.in << " -> " << parsed.url->text();
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.in << ": " << parsed.error;
    }
}

// RFC 3986 5.4, http in place of the example's scheme; a fragment never
// shows and the target always has its '/'.
TEST(UrlResolve, ReferenceResolutionExamples) {
    const Url base = url("http://a/b/c/d;p?q");
    struct Case {
        std::string location, result;
    };
    const Case cases[] = {
        // Normal examples.
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // Abnormal examples.
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g"},
        {"g#s/../x", "http://a/b/c/g"},
    };
    for (const auto& c : cases) {
        auto r = resolve(base, c.location);
        ASSERT_TRUE(r.url) << c.location << ": " << r.error;
        EXPECT_EQ(r.url->text(), c.result) << c.location;
    }
}

TEST(UrlResolve, LocationsFromRedirects) {
    const Url base = url("https://api.example:8443/v1/events/?page=2");
    struct Case {
        std::string location, result;  // result empty: an error that contains `error`
        std::string error = "";
    };
    const Case cases[] = {
        {"http://Other.example:81/x?y#z", "http://other.example:81/x?y"},
        {"HTTPS://other.example/", "https://other.example/"},
        // Scheme-relative: the base's scheme, and that scheme's own port.
        {"//cdn.example/a/../b", "https://cdn.example/b"},
        {"/v2/ingest", "https://api.example:8443/v2/ingest"},
        {"next", "https://api.example:8443/v1/events/next"},
        {"../batch?id=7", "https://api.example:8443/v1/batch?id=7"},
        {"?page=3", "https://api.example:8443/v1/events/?page=3"},
        {"moved here/\xC3\xA9", "https://api.example:8443/v1/events/moved%20here/%C3%A9"},
        {"ftp://files.example/", "", "Unsupported protocol \"ftp\""},
        {"javascript:alert(1)", "", "Unsupported protocol"},
        {"//", "", "URL malformed"},
        {"//:443/", "", "URL malformed"},
        {"/next\r\nSet-Cookie: a=b", "", "URL malformed"},
    };
    for (const auto& c : cases) {
        auto r = resolve(base, c.location);
        if (c.result.empty()) {
            EXPECT_FALSE(r.url) << c.location;
            EXPECT_NE(r.error.find(c.error), std::string::npos) << c.location << ": " << r.error;
        } else {
            ASSERT_TRUE(r.url) << c.location << ": " << r.error;
            EXPECT_EQ(r.url->text(), c.result) << c.location;
        }
    }
}

// Where no_proxy sends a request straight to its target.
TEST(ProxyChoice, NoProxyMatching) {
    struct Case {
        std::string no_proxy, target;
        bool direct;
    };
    const Case cases[] = {
        {"", "http://example.com/", false},
        {" , ,", "http://example.com/", false},
        {"*", "http://anything.example/", true},
        {" * ", "https://[::1]/", true},
        {"other.example,*", "http://10.0.0.1/", true},
        // A name covers itself and its subdomains, with or without a leading
        // dot, and nothing that merely ends in the same letters.
        {"example.com", "http://example.com/", true},
        {"example.com", "http://a.b.example.com/", true},
        {"example.com", "http://badexample.com/", false},
        {"example.com", "http://example.com.evil.example/", false},
        {"example.com", "http://com/", false},
        {".example.com", "http://example.com/", true},
        {".example.com", "http://a.example.com/", true},
        {".example.com", "http://badexample.com/", false},
        {"*.example.com", "http://a.example.com/", true},
        {"EXAMPLE.Com", "http://Example.COM/", true},
        {"example.com.", "http://a.example.com/", true},
        {"example.com", "http://a.example.com./", true},
        {"a.example.com", "http://example.com/", false},
        // Separators and spaces.
        {"foo.example, example.com ,bar", "http://x.example.com/", true},
        {"foo.example, example.com ,bar", "http://bar/", true},
        {"foo.example, example.com ,bar", "http://foobar/", false},
        {"foo.example example.com", "http://example.com/", false},
        // Addresses match as addresses, not as name suffixes.
        {"192.168.1.10", "http://192.168.1.10:8080/", true},
        {"192.168.1.10", "http://192.168.1.100/", false},
        {"1.10", "http://192.168.1.10/", false},
        {"::1", "http://[::1]/", true},
        {"::1", "http://[0:0:0:0:0:0:0:1]/", true},
        {"::1", "http://127.0.0.1/", false},
        {"[::1]", "http://[::1]/", true},
        // CIDR ranges.
        {"10.0.0.0/8", "http://10.200.3.4/", true},
        {"10.0.0.0/8", "http://11.0.0.1/", false},
        {"192.168.0.0/23", "http://192.168.1.255/", true},
        {"192.168.0.0/23", "http://192.168.2.0/", false},
        {"0.0.0.0/0", "http://203.0.113.9/", true},
        {"0.0.0.0/0", "http://example.com/", false},
        {"0.0.0.0/0", "http://[::1]/", false},
        {"10.0.0.0/33", "http://10.0.0.1/", false},
        {"10.0.0.0/x", "http://10.0.0.1/", false},
        {"fd00::/8", "http://[fd12:3456::1]/", true},
        {"fd00::/8", "http://[fe00::1]/", false},
        {"FD00::/8", "http://[fd00::1]/", true},
        {"2001:db8::/127", "http://[2001:db8::1]/", true},
        {"2001:db8::/127", "http://[2001:db8::2]/", false},
        {"::/0", "http://10.0.0.1/", false},
        // A port narrows the entry to that port.
        {"example.com:8080", "http://example.com:8080/", true},
        {"example.com:8080", "http://a.example.com:8080/", true},
        {"example.com:8080", "http://example.com/", false},
        {"example.com:443", "https://example.com/", true},
        {"example.com:443", "http://example.com:4430/", false},
        {"127.0.0.1:9000", "http://127.0.0.1:9000/", true},
        {"127.0.0.1:9000", "http://127.0.0.1:9001/", false},
        {"[::1]:8443", "https://[::1]:8443/", true},
        {"[::1]:8443", "https://[::1]/", false},
        {"example.com:http", "http://example.com/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("no_proxy=\"" + c.no_proxy + "\" target " + c.target);
        ProxyRules rules("", "", "http://proxy.example:3128", c.no_proxy);
        auto choice = rules.choose(url(c.target));
        EXPECT_EQ(choice.error, "");
        EXPECT_EQ(!choice.proxy, c.direct);
    }
}

TEST(ProxyChoice, ProxyPerSchemeAndItsUrl) {
    struct Case {
        std::string http, https, all;
        std::string target;
        std::string proxy;  // text() of the chosen proxy, empty: direct
        std::string userinfo = "";
    };
    const Case cases[] = {
        {"", "", "", "https://t.example/", ""},
        {"http://hp:1", "http://sp:2", "http://ap:3", "http://t.example/", "http://hp:1/"},
        {"http://hp:1", "http://sp:2", "http://ap:3", "https://t.example/", "http://sp:2/"},
        {"", "http://sp:2", "http://ap:3", "http://t.example/", "http://ap:3/"},
        {"http://hp:1", "", "http://ap:3", "https://t.example/", "http://ap:3/"},
        {"http://hp:1", "", "", "https://t.example/", ""},
        {"", "http://sp:2", "", "http://t.example/", ""},
        // No scheme means http; no port means 1080, not http's 80.
        {"", "", "proxy.corp:3128", "http://t.example/", "http://proxy.corp:3128/"},
        {"", "", "proxy.corp", "http://t.example/", "http://proxy.corp:1080/"},
        {"", "", "HTTP://Proxy.Corp/", "http://t.example/", "http://proxy.corp:1080/"},
        {"", "", "http://proxy.corp:/", "http://t.example/", "http://proxy.corp:1080/"},
        {"", "", "[::1]:3128", "http://t.example/", "http://[::1]:3128/"},
        {"", "", "http://[::1]", "http://t.example/", "http://[::1]:1080/"},
        {"", "", "http://proxy.corp:80", "http://t.example/", "http://proxy.corp/"},
        {"", "", "http://u%40x:p:w@proxy.corp:3128", "https://t.example/", "http://proxy.corp:3128/", "u%40x:p:w"},
        {"", "", "http://u:p@ss@proxy.corp", "https://t.example/", "http://proxy.corp:1080/", "u:p@ss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.http + " | " + c.https + " | " + c.all + " for " + c.target);
        ProxyRules rules(c.http, c.https, c.all, "");
        EXPECT_EQ(rules.any(), !(c.http + c.https + c.all).empty());
        auto choice = rules.choose(url(c.target));
        EXPECT_EQ(choice.error, "");
        EXPECT_EQ(choice.proxy ? choice.proxy->text() : "", c.proxy);
        EXPECT_EQ(choice.proxy ? choice.proxy->userinfo : "", c.userinfo);
    }
}

// A proxy named but unusable fails the request: going out directly could
// leak traffic the operator meant to route.
TEST(ProxyChoice, UnusableProxyIsAnError) {
    struct Case {
        std::string proxy, error;
    };
    const Case cases[] = {
        {"socks5://proxy.corp:1080", "Unsupported protocol \"socks5\""},
        {"https://proxy.corp:3128", "Unsupported protocol \"https\""},
        {"http://proxy.corp:99999", "URL malformed"},
        {"http://", "URL malformed"},
        {"proxy corp:3128", "URL malformed"},
        {"http://u:secret@proxy\r\n.corp", "URL malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        ProxyRules rules("", "", c.proxy, "excepted.example");
        auto choice = rules.choose(url("https://t.example/"));
        EXPECT_FALSE(choice.proxy);
        EXPECT_NE(choice.error.find(c.error), std::string::npos) << choice.error;
        EXPECT_EQ(choice.error.find("secret"), std::string::npos) << choice.error;
        // An excepted target never looks at the proxy.
        auto direct = rules.choose(url("https://excepted.example/"));
        EXPECT_FALSE(direct.proxy);
        EXPECT_EQ(direct.error, "");
    }
}

class ProxyEnvironment : public ::testing::Test {
  protected:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

    void SetUp() override {
        for (const char* name : kNames) {
            if (const char* v = std::getenv(name)) saved_[name] = v;
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char* name : kNames) {
            auto it = saved_.find(name);
            if (it == saved_.end()) {
                unsetenv(name);
            } else {
                setenv(name, it->second.c_str(), 1);
            }
        }
    }

    std::map<std::string, std::string> saved_;
};

TEST_F(ProxyEnvironment, VariablesByScheme) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string for_http, for_https;  // host of the proxy, empty: direct
    };
    const Case cases[] = {
        {{}, "", ""},
        {{{"http_proxy", "lower"}, {"HTTP_PROXY", "upper"}}, "lower", ""},
        // HTTP_PROXY is what a CGI script sees for a request's Proxy header.
        {{{"HTTP_PROXY", "upper"}}, "", ""},
        {{{"https_proxy", "lower"}, {"HTTPS_PROXY", "upper"}}, "", "lower"},
        {{{"HTTPS_PROXY", "upper"}}, "", "upper"},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "upper"}}, "", "upper"},
        {{{"all_proxy", "lower"}, {"ALL_PROXY", "upper"}}, "lower", "lower"},
        {{{"ALL_PROXY", "upper"}}, "upper", "upper"},
        {{{"http_proxy", "h"}, {"HTTPS_PROXY", "s"}, {"ALL_PROXY", "a"}}, "h", "s"},
        {{{"http_proxy", ""}, {"all_proxy", "a"}}, "a", "a"},
        {{{"all_proxy", "a"}, {"no_proxy", "t.example"}, {"NO_PROXY", "other"}}, "", ""},
        {{{"all_proxy", "a"}, {"NO_PROXY", "t.example"}}, "", ""},
        {{{"all_proxy", "a"}, {"no_proxy", "other"}, {"NO_PROXY", "t.example"}}, "a", "a"},
        {{{"all_proxy", "a"}, {"no_proxy", ""}, {"NO_PROXY", "t.example"}}, "", ""},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [name, value] : c.env) {
            setenv(name.c_str(), value.c_str(), 1);
            trace += name + "=" + value + " ";
        }
        SCOPED_TRACE(trace);
        auto rules = ProxyRules::from_environment();
        for (const auto& [target, expected] :
             {std::pair{"http://t.example/", c.for_http}, std::pair{"https://t.example/", c.for_https}}) {
            auto choice = rules.choose(url(target));
            EXPECT_EQ(choice.error, "");
            EXPECT_EQ(choice.proxy ? choice.proxy->host : "", expected) << target;
        }
        for (const auto& [name, value] : c.env) unsetenv(name.c_str());
    }

    setenv("HTTP_PROXY", "upper", 1);
    EXPECT_FALSE(ProxyRules::from_environment().any());
}

TEST(ProxyTunnel, ConnectRequestBytes) {
    const Url target = url("https://API.example/v1/x?y");
    EXPECT_EQ(connect_request(target, url("http://proxy.corp:3128"), "quorvel/1.1.0"),
              "CONNECT api.example:443 HTTP/1.1\r\n"
              "Host: api.example:443\r\n"
              "User-Agent: quorvel/1.1.0\r\n"
              "\r\n");
    // RFC 7617's example credentials, the space written as %20.
    EXPECT_EQ(
        connect_request(url("https://[2001:DB8::1]:8443/"), url("http://Aladdin:open%20sesame@proxy.corp:3128"), "ua"),
        "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n"
        "Host: [2001:db8::1]:8443\r\n"
        "User-Agent: ua\r\n"
        "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
        "\r\n");
}

TEST(ProxyTunnel, AuthorizationDecodesUserAndPassword) {
    struct Case {
        std::string proxy, header;
    };
    const Case cases[] = {
        {"http://proxy.corp", ""},
        {"http://@proxy.corp", ""},
        {"http://user@proxy.corp", "Basic dXNlcjo="},                      // "user:"
        {"http://:pw@proxy.corp", "Basic OnB3"},                           // ":pw"
        {"http://u%3Ab:p%40ss%@proxy.corp", "Basic dTpiOnBAc3Ml"},         // "u:b:p@ss%"
        {"http://j%C3%B6rg:s3cret@proxy.corp", "Basic asO2cmc6czNjcmV0"},  // UTF-8 user
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_authorization(url(c.proxy)), c.header) << c.proxy;
}

// The proxy's answer to CONNECT, in whatever pieces it comes, opens the
// tunnel or says why not.
TEST(ProxyTunnel, TheAnswerOpensTheTunnelOrSaysWhyNot) {
    using State = Tunnel::State;
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        State state;
        std::string error;
    };
    const std::string grant = "HTTP/1.1 200 Connection established\r\n\r\n";
    const Case cases[] = {
        {"a grant", {grant}, State::open, ""},
        {"a grant in pieces, with a field",
         {"HTTP/1.1 200 Conn", "ection established\r\nVia: 1.1 sq", "uid\r\n\r\n"},
         State::open,
         ""},
        {"an interim answer first", {"HTTP/1.1 100 Continue\r\n\r\n" + grant}, State::open, ""},
        {"a refusal with a page",
         {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 5\r\n\r\n"
          "login"},
         State::failed,
         "CONNECT tunnel failed, response 407"},
        {"bytes after the grant", {grant + "EXTRA"}, State::failed, "Proxy CONNECT answer followed by data"},
        {"no HTTP", {"SSH-2.0-OpenSSH_9.6\r\n\r\n"}, State::failed, "Proxy CONNECT answer unreadable: "},
        {"an endless head",
         {"HTTP/1.1 200 OK\r\nX: " + std::string(16 * 1024, 'x')},
         State::failed,
         "Proxy CONNECT answer unreadable: response head too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel tunnel(url("https://collector.example/"), url("http://proxy.corp:3128"), "ua");
        EXPECT_EQ(tunnel.request(),
                  connect_request(url("https://collector.example/"), url("http://proxy.corp:3128"), "ua"));
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            const State s = tunnel.feed(c.pieces[i]);
            if (i + 1 < c.pieces.size() && s != State::opening) ADD_FAILURE() << "settled at piece " << i;
        }
        EXPECT_EQ(tunnel.state(), c.state);
        EXPECT_TRUE(tunnel.error().starts_with(c.error)) << tunnel.error();
    }
}

}  // namespace
}  // namespace quorvel::http
