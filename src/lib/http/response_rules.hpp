// What a response is held to over either protocol, written once so that
// HTTP/1.1 and HTTP/2 answers read alike: the bound of a body, the list
// syntax of fields, when a body is gunzipped and when its Location is
// followed.
#pragma once

#include "lib/text/ascii.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel::http {

// A hostile or broken server must not be able to exhaust memory with one
// answer: a body beyond this (kept, and again after gunzip) fails.
inline constexpr std::size_t kMaxBody = 16u << 20;

// A body nobody reads (Request::keep_body false) is read and dropped up to
// this many bytes, so that the connection of a short answer goes on; past
// them the answer is taken as it stands (its head is what the caller reads)
// and the rest is not waited for: the HTTP/1.1 connection is closed, the
// HTTP/2 stream reset. An answer that never ends then costs this much.
inline constexpr std::size_t kMaxDrained = 64u << 10;

// The answers whose Location the client follows; any other's is not kept.
constexpr bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The answers whose Retry-After the client reads: too many requests, and
// the service unavailable for now.
constexpr bool has_retry_after(int status) { return status == 429 || status == 503; }

// The wait a Retry-After field value asks for, counted from `now`: its
// delta-seconds (at most 2^31), or the time to its HTTP-date (IMF-fixdate,
// or the obsolete RFC 850 and asctime forms), rounded up; a date already
// past asks for no wait. Any other value asks for nothing (none).
std::optional<std::chrono::seconds> retry_after(std::string_view value, std::chrono::system_clock::time_point now);

// Calls f on each non-empty element of a comma-separated list, trimmed:
// empty elements are allowed by the list syntax and mean nothing.
template <class F>
void for_each_element(std::string_view list, F&& f) {
    for (;;) {
        const auto comma = list.find(',');
        const auto e = text::trim(list.substr(0, comma));
        if (!e.empty()) f(e);
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

// The codings of every Content-Encoding field of a response. Its body is
// gunzipped when gzip (or x-gzip, its old name) is the one coding, identity
// aside; under any other it is passed on as it came.
class ContentCoding {
  public:
    void add(std::string_view field_value) {
        for_each_element(field_value, [this](std::string_view e) {
            if (text::iequals(e, "identity")) return;
            ++codings_;
            if (text::iequals(e, "gzip") || text::iequals(e, "x-gzip")) named_gzip_ = true;
        });
    }
    bool gzip() const { return named_gzip_ && codings_ == 1; }

  private:
    int codings_ = 0;
    bool named_gzip_ = false;
};

}  // namespace quorvel::http
