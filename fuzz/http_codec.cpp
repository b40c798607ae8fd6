// The HTTP/1.1 response reader and the gzip decoder.
//
// Input: a byte of settings (bit 0: the answer to HEAD or CONNECT; bit 1:
// the body dropped; bit 2: small limits, so that they are often reached;
// bit 3: the peer closes after the last byte; bit 4: the bytes themselves
// go to gunzip, not the body), a byte sizing the small limits, a 16-bit
// split point, then the bytes from the peer.
//
// Properties: the bytes fed whole, in two pieces and a byte at a time, to a
// fresh reader or to one that has read another response, give the same
// state, status, body, keep-alive, gzip flag, error and count of bytes
// taken; a reader still reading has taken every byte, a finished one takes
// none; a done response is the same when fed only the bytes it took; its
// status is final, its body within max_body (empty when not kept or not
// allowed); gunzip's output is within its bound, empty on failure, and a
// bound one byte short of a success fails.
#include "check.hpp"
#include "lib/http/codec.hpp"
#include "lib/http/gzip.hpp"

#include <limits>

using quorvel::http::h1::Limits;
using quorvel::http::h1::ResponseReader;
using State = ResponseReader::State;

namespace {

struct Settings {
    bool no_body = false;
    bool keep_body = true;
    bool eof = false;
    Limits limits;
};

struct Seen {
    State state = State::head;
    int status = 0;
    std::string body;
    bool keep_alive = false;
    bool gzip = false;
    bool started = false;
    std::string error;
    std::size_t taken = 0;
    bool operator==(const Seen&) const = default;
};

// `cuts` ascending, within the text.
Seen read(ResponseReader& r, std::string_view text, const std::vector<std::size_t>& cuts, const Settings& s) {
    r.begin(s.no_body, s.keep_body);
    FUZZ_CHECK(!r.started() && r.state() == State::head && r.body().empty() && r.error().empty());
    Seen seen;
    std::size_t from = 0;
    auto piece = [&](std::string_view in) {
        const bool finished = r.done() || r.failed();
        const std::size_t n = r.feed(in);
        FUZZ_CHECK(n <= in.size());
        if (finished) FUZZ_CHECK(n == 0);
        if (n < in.size()) FUZZ_CHECK(r.done() || r.failed());
        seen.taken += n;
    };
    for (std::size_t cut : cuts) {
        piece(text.substr(from, cut - from));
        from = cut;
    }
    piece(text.substr(from));
    if (s.eof) r.finish_eof();
    seen.state = r.state();
    seen.status = r.status();
    seen.body = r.body();
    seen.keep_alive = r.keep_alive();
    seen.gzip = r.gzip();
    seen.started = r.started();
    seen.error = r.error();
    return seen;
}

void check_gunzip(std::string_view in, std::size_t max) {
    std::string out = "stale", error;
    if (!quorvel::http::gunzip(in, out, max, error)) {
        FUZZ_CHECK(out.empty());
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(out.size() <= max);
    if (out.empty()) return;
    std::string again, why;
    FUZZ_CHECK(quorvel::http::gunzip(in, again, out.size(), why) && again == out);
    FUZZ_CHECK(!quorvel::http::gunzip(in, again, out.size() - 1, why));
    FUZZ_CHECK(why == "decoded body too large");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.byte();
    const std::uint8_t small = in.byte();
    std::size_t cut = in.u16();
    const std::string_view text = in.rest();
    cut %= text.size() + 1;

    Settings s;
    s.no_body = (flags & 1) != 0;
    s.keep_body = (flags & 2) == 0;
    s.eof = (flags & 8) != 0;
    if ((flags & 4) != 0) {
        s.limits = {32 + std::size_t{small} * 2, small};
        s.limits.max_drained = std::size_t{small} * 4;
    }

    ResponseReader fresh(s.limits), reused(s.limits);
    const Seen want = read(fresh, text, {}, s);
    FUZZ_CHECK(read(fresh, text, {cut}, s) == want);
    // The reused reader first reads something else, to the end or not.
    read(reused, text.substr(cut), {}, Settings{!s.no_body, !s.keep_body, true, s.limits});
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    FUZZ_CHECK(read(reused, text, every, s) == want);

    FUZZ_CHECK(want.taken <= text.size());
    FUZZ_CHECK(want.started == !text.empty());
    FUZZ_CHECK(want.error.empty() == (want.state != State::failed));
    if (!s.eof) FUZZ_CHECK(want.state == State::done || want.state == State::failed || want.taken == text.size());
    if (s.eof) FUZZ_CHECK(want.state == State::done || want.state == State::failed);
    if (want.state == State::done) {
        FUZZ_CHECK(want.status >= 200 && want.status <= 599);
        FUZZ_CHECK(want.body.size() <= s.limits.max_body);
        if (!s.keep_body || s.no_body || want.status == 204 || want.status == 304) FUZZ_CHECK(want.body.empty());
        // Where a response ends does not hang on the bytes after it.
        FUZZ_CHECK(read(fresh, text.substr(0, want.taken), {}, s) == want);
    }

    const std::size_t max = (flags & 4) != 0 ? std::size_t{small} * 16 : std::size_t{1} << 20;
    if ((flags & 16) != 0)
        check_gunzip(text, max);
    else if (want.state == State::done && want.gzip)
        check_gunzip(want.body, max);
    return 0;
}
