// gzip-compressed bodies (Content-Encoding: gzip), decoded with zlib.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::http {

// Decodes `in` (one gzip member or several in a row) into `out`, which is
// replaced. Fails with a reason in `error` on corrupt or truncated data, or
// once the decoded size would pass `max`.
bool gunzip(std::string_view in, std::string& out, std::size_t max, std::string& error);

}  // namespace quorvel::http
