#include "lib/http/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quorvel::http {

namespace {

constexpr std::size_t zlib_max = std::numeric_limits<uInt>::max();

struct Inflater {
    z_stream z{};
    bool ok = false;
    Inflater() { ok = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ok) inflateEnd(&z);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

bool gunzip(std::string_view in, std::string& out, std::size_t max, std::string& error) {
    out.clear();
    // An empty body has nothing to decode, whatever its Content-Encoding
    // says (a 204 or a HEAD answer may name gzip).
    if (in.empty()) return true;

    Inflater inf;
    if (!inf.ok) {
        error = "gzip: zlib failed to start";
        return false;
    }
    z_stream& z = inf.z;
    // Room for one byte past max: inflate filling it shows the overflow.
    const std::size_t cap = max == std::numeric_limits<std::size_t>::max() ? max : max + 1;
    std::size_t fed = 0;       // input handed to zlib
    std::size_t produced = 0;  // output written
    for (;;) {
        if (z.avail_in == 0 && fed < in.size()) {
            const std::size_t n = std::min(in.size() - fed, zlib_max);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
            z.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        if (produced == out.size()) {
            if (produced == cap) break;
            // JSON shrinks about fourfold: start there and double.
            const std::size_t grown = std::max({out.size() * 2, in.size() * 4, std::size_t{4096}});
            out.resize(std::min(grown, cap));
        }
        const std::size_t room = std::min(out.size() - produced, zlib_max);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        produced += room - z.avail_out;
        if (produced > max) break;
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0 && fed == in.size()) {
                out.resize(produced);
                return true;
            }
            // Members may follow one another; whatever follows must be one.
            if (inflateReset(&z) != Z_OK) {
                error = "corrupt gzip data";
                out.clear();
                return false;
            }
            continue;
        }
        if (rc == Z_OK) continue;
        // No progress: for want of room, or of input not yet handed over.
        if (rc == Z_BUF_ERROR && (z.avail_out == 0 || (z.avail_in == 0 && fed < in.size()))) continue;
        error = rc == Z_BUF_ERROR ? "truncated gzip data" : "corrupt gzip data";
        out.clear();
        return false;
    }
    error = "decoded body too large";
    out.clear();
    return false;
}

}  // namespace quorvel::http
