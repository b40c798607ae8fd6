/*
 * Checks an HTTP/1 response reader and a request writer against exact bytes. A table of raw
 * responses is paired with the outcome a caller should see, and each response is read whole, byte
 * by byte and cut in two at each offset, with the same outcome wanted however the bytes arrive.
 * Further tests reuse one reader for several responses, calling begin() before each, to show that
 * state, errors and large buffers do not carry over. The replaced operator new feeds a shared
 * counter, and two tests take its difference around a stretch of code to show that the stretch
 * allocates nothing.
 */
#include "lib/http/codec.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Counts every allocation in this test binary, so that a test can show that
// reading a response on a warm reader allocates nothing.
namespace {
// The count runs on through the whole process, gtest's own allocations included, so a single
// reading means nothing: tests take the difference of two readings. It is atomic since operator
// new may be called from more than one thread.
std::atomic<std::size_t> allocations{0};
}  // namespace

// The standard library's default new[] calls this function, so arrays are counted too. The
// overloads that take an alignment do not come through here and are not counted.
void* operator new(std::size_t n) {
    ++allocations;
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // has to return a non-null pointer for a size of zero. Asking for one byte keeps the two
    // apart.
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
// g++ takes the replaced pair for a mismatch once it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call the sized form instead of the plain one, so both are replaced: the memory
// came from malloc and has to go back through free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quorvel::http::h1 {
namespace {

using namespace std::string_literals;
using State = ResponseReader::State;

// What a caller sees once the bytes are in. A failed read is only its
// error: the rest of the state is of no use to the caller then.
struct Outcome {
    State state = State::done;
    int status = 0;
    std::string body;
    bool keep_alive = false;
    bool gzip = false;
    std::string leftover;               // bytes of the input past the response's end
    std::optional<std::string> header;  // the value of the case's `header`
    std::string error;
    // Compares all the fields, so a failed read equals its expected value only if its other fields
    // hold the same defaults. read_cut and the table both build such outcomes with failed(), which
    // sees to that.
    bool operator==(const Outcome&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
        // Indexed by the numeric value of State, so the names have to stay in the order in which
        // State declares its values. A new state needs a name here, or printing it reads past the
        // array.
        static const char* const names[] = {"head", "body", "done", "failed"};
        os << names[static_cast<int>(o.state)];
        if (o.state == State::failed) return os << " \"" << o.error << "\"";
        return os << " " << o.status << " body " << testing::PrintToString(o.body) << " keep_alive " << o.keep_alive
                  << " gzip " << o.gzip << " leftover " << testing::PrintToString(o.leftover) << " header "
                  << testing::PrintToString(o.header);
    }
};

// Leaves gzip false and header unset. Rows that expect either wrap the result in with_gzip or
// with_header. The values are given by position, so a field added to Outcome has to be fitted in
// here and in failed().
Outcome ok(int status, std::string body, bool keep_alive, std::string leftover = "") {
    return {State::done, status, std::move(body), keep_alive, false, std::move(leftover), {}, {}};
}

// Status, body, leftover and the flags stay at their defaults, so that two failures compare equal
// exactly when their error texts do.
Outcome failed(std::string error) { return {State::failed, 0, {}, false, false, {}, {}, std::move(error)}; }

// Takes the outcome by value and returns the changed copy, so that it can be wrapped around ok()
// inside a table row.
Outcome with_header(Outcome o, std::optional<std::string> value) {
    o.header = std::move(value);
    return o;
}

Outcome with_gzip(Outcome o) {
    o.gzip = true;
    return o;
}

// Rows are filled by position and may stop early, the rest taking the defaults below. A row that
// needs a late field has to spell out those before it: one that looks up a header also gives eof,
// no_body, keep_body and limits.
struct Case {
    const char* what;
    std::string raw;
    Outcome want;
    bool eof = false;  // the peer closes after the last byte
    // Set for answers that end with their head whatever length they state, as those to HEAD and
    // CONNECT do.
    bool no_body = false;
    // When false, the reader goes through the body without storing it, so the expected body is
    // empty. Then max_drained bounds it and max_body does not.
    bool keep_body = true;
    Limits limits = {};
    // Name to look up after a successful read. Null skips the lookup, and the expected header then
    // has to be unset.
    const char* header = nullptr;
};

// Feeds `raw` cut at the given offsets (ascending) as a caller does: bytes
// a piece leaves over, and every later piece, are not the response's.
Outcome read_cut(const Case& c, const std::vector<std::size_t>& cuts) {
    // A new reader for each reading, so nothing learned from one set of cuts can help the next.
    ResponseReader r(c.limits);
    r.begin(c.no_body, c.keep_body);
    std::string leftover;
    std::size_t from = 0;
    auto piece = [&](std::string_view in) {
        // Once the response has ended, later pieces are not fed at all but gathered as leftover.
        // Without this, the leftover would depend on where the cuts fell.
        if (r.done() || r.failed()) {
            leftover += in;
            return;
        }
        // feed() returns how many bytes it took. Fewer than given means that the response ended,
        // or failed, inside this piece.
        const std::size_t n = r.feed(in);
        EXPECT_LE(n, in.size());
        // A reader still reading has taken every byte given.
        if (n < in.size()) {
            EXPECT_TRUE(r.done() || r.failed()) << "left bytes while reading";
        }
        // EXPECT_LE does not stop the test, so a count that is too large still gets here. The min
        // keeps substr from throwing out_of_range, and the failure is reported as an ordinary one.
        leftover += in.substr(std::min(n, in.size()));
    };
    const std::string_view raw = c.raw;
    for (std::size_t cut : cuts) {
        // With cuts {2, 5} on eight bytes, the pieces are [0, 2), [2, 5) and, after the loop, [5,
        // 8). Offsets out of order would make cut - from wrap around to a huge length.
        piece(raw.substr(from, cut - from));
        from = cut;
    }
    // With no cuts this is the whole input, and for an empty input it is one empty piece.
    piece(raw.substr(from));
    // Called even when the response is already done, since a peer may close after a complete
    // answer. The last row of the table counts on that changing nothing.
    if (c.eof) r.finish_eof();
    // Has to come before the other accessors are read, so that whatever a failed reader still
    // holds, and the leftover, stay out of the comparison.
    if (r.failed()) return failed(r.error());
    // The state is taken as it is, not assumed to be done: a reader still waiting for bytes gives
    // head or body here and so differs from an expected ok().
    Outcome o{r.state(), r.status(), r.body(), r.keep_alive(), r.gzip(), leftover, {}, {}};
    if (c.header != nullptr) {
        // Made into a string of its own because the outcome outlives the reader, which ends with
        // this function.
        if (auto v = r.header(c.header)) o.header = std::string(*v);
    }
    return o;
}

// Runs one case in all its splittings. Two pieces at each offset put the boundary once inside each
// token and line end, and byte by byte puts it everywhere at once, which catches state lost
// between calls to feed().
void expect_split_invariant(const Case& c) {
    EXPECT_EQ(read_cut(c, {}), c.want) << "one piece";
    std::vector<std::size_t> every;
    // Offsets 1 to size - 1, so that no piece is empty: "abc" gives {1, 2} and the pieces a, b and
    // c. An empty input gives no offsets and is just read whole again.
    for (std::size_t i = 1; i < c.raw.size(); ++i) every.push_back(i);
    EXPECT_EQ(read_cut(c, every), c.want) << "byte by byte";
    // Each offset reads the whole input again, so the cost grows with the square of its length.
    // Keep that in mind before adding very long rows.
    for (std::size_t i = 1; i < c.raw.size(); ++i) {
        const auto got = read_cut(c, {i});
        if (got != c.want) {
            ADD_FAILURE() << "cut at " << i << ": " << got;
            // Stops at the first bad cut, since one fault often breaks many neighbouring offsets
            // and would flood the log. The other cases still run.
            return;
        }
    }
}

// These three set one limit each and leave the others at the defaults of Limits, so that a row
// fails on the limit it names and not on another.
Limits max_head(std::size_t n) { return {.max_head = n}; }
Limits max_body(std::size_t n) { return {.max_body = n}; }
Limits max_drained(std::size_t n) { return {.max_drained = n}; }

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// 64 bytes with its blank line, so it passes with max_head 64 and fails with 63. The row with an
// interim answer allows 74, but the 25 bytes of the 100 Continue bring the total to 89.
const std::string head_204 = "HTTP/1.1 204 No Content\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n";
// A complete head of 47 bytes, to which rows append chunks. The row on long trailers sets max_head
// to just this size, so the head itself fits and only the trailers can go over.
const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Drain limits count the bytes after the head. With max_drained 6, a body "helloworld" is read up
// to "hellow", and "orld" is left on a connection that is not reused. For chunks the framing
// counts as well: "3\r\nabc\r\n0\r\n\r\n" is 3 + 5 + 3 + 2 = 13 bytes, so a bound of 13 lets the
// connection be reused and 12 leaves the final "\n".
const std::vector<Case>& cases() {
    // Several rows come in pairs on either side of a bound, so change both together. The longest
    // size line that passes is "5;" with 4092 more characters, 4096 bytes with its CRLF, and one
    // more fails. Ninety-nine tiny headers and a Content-Length make 100 fields, which pass. Rows
    // with a NUL inside need the s suffix, because a plain literal converted to std::string would
    // end at the NUL and test a shorter input.
    static const std::vector<Case> c = {
        // Framing and reuse.
        {"1.1 with a length",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}",
         ok(200, "{\"ok\":true}", true)},
        {"1.0 closes unless asked", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", ok(200, "hi", false)},
        {"1.0 asking keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi",
         ok(200, "hi", true)},
        {"close anywhere in Connection",
         "HTTP/1.1 404 Not Found\r\nconnection: keep-alive, CLOSE\r\ncontent-length: 0\r\n\r\n", ok(404, "", false)},
        {"reason may be missing", "HTTP/1.1 503\r\nContent-Length: 1\r\n\r\nx", ok(503, "x", true)},
        {"lone LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", ok(200, "ok", true)},
        {"bytes past the length are left", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
         ok(200, "abc", true, "def")},
        {"a pipelined answer is left whole",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb",
         ok(200, "a", true, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb")},
        {"body to the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of this\r\n\r\nand this",
         ok(200, "all of this\r\n\r\nand this", false), true},
        {"1.0 body to the close despite keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nabc",
         ok(200, "abc", false), true},

        // Headers.
        {"folded lines join the value with one space",
         "HTTP/1.1 200 OK\r\nX-Note: first\r\n   second \r\n\tthird\r\nContent-Length: 1\r\n\r\nx",
         with_header(ok(200, "x", true), "first second third"),
         false,
         false,
         true,
         {},
         "x-note"},
        {"a folded length counts",
         "HTTP/1.1 200 OK\r\nContent-Length:\r\n 5\r\nX: y\r\n\r\nhello!",
         with_header(ok(200, "hello", true, "!"), "y"),
         false,
         false,
         true,
         {},
         "X"},
        {"the first of repeated headers is found, equal lengths agree",
         "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nContent-Length: 3\r\nContent-Length: 3, "
         "3\r\n\r\nabc",
         with_header(ok(200, "abc", true), "a=1"),
         false,
         false,
         true,
         {},
         "SET-COOKIE"},
        {"a header not sent is absent",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         ok(200, "", true),
         false,
         false,
         true,
         {},
         "Location"},
        // A trailer is not the answer's: it may not redirect it (nor frame it).
        {"a Location in the trailers is not the answer's",
         "HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nLocation: /elsewhere\r\n\r\n",
         ok(302, "", true),
         false,
         false,
         true,
         {},
         "Location"},
        {"gzip in any case", "HTTP/1.1 200 OK\r\nContent-Encoding: GZip\r\nContent-Length: 0\r\n\r\n",
         with_gzip(ok(200, "", true))},
        {"x-gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: x-gzip\r\nContent-Length: 0\r\n\r\n",
         with_gzip(ok(200, "", true))},
        {"another coding is not gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip, br\r\nContent-Length: 0\r\n\r\n",
         ok(200, "", true)},

        // Chunked.
        {"chunks with extensions and trailers",
         chunked + "5;name=value\r\nhello\r\n6 ; x=\"a;b\"\r\n world\r\n00A\r\n0123456789\r\n0\r\nX-Sum: 1\r\nX-More: "
                   "2\r\n\r\n",
         ok(200, "hello world0123456789", true)},
        {"empty chunked body, bytes after it left", chunked + "0\r\n\r\nnext", ok(200, "", true, "next")},
        {"chunked from HTTP/1.0 is read, and the connection is not reused",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         ok(200, "abc", false)},
        // Lone LF ends chunk lines as it ends head lines (curl reads them so
        // too): one rule for every line of a response.
        {"bare LF chunked framing", chunked + "3\nabc\n0\nX: 1\n\nnext", ok(200, "abc", true, "next")},
        {"chunked wins over a length, and the connection is not reused",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         ok(200, "abc", false)},

        // No body.
        {"interim answers are skipped, their headers forgotten",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         ok(201, "ok", true),
         false,
         false,
         true,
         {},
         "Link"},
        {"204 has no body whatever its headers say", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHTTP/",
         ok(204, "", true, "HTTP/")},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
         ok(304, "", true, "0\r\n")},
        {"the answer to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", ok(200, "", true), false,
         true},
        {"what follows the answer to CONNECT is the tunnel's",
         "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01", ok(200, "", true, "\x16\x03\x01"), false, true},

        // Limits.
        {"head at max_head", head_204, ok(204, "", true), false, false, true, max_head(head_204.size())},
        {"head past max_head", head_204, failed("response head too large"), false, false, true,
         max_head(head_204.size() - 1)},
        {"interim heads count against max_head", "HTTP/1.1 100 Continue\r\n\r\n" + head_204,
         failed("response head too large"), false, false, true, max_head(head_204.size() + 10)},
        {"length at max_body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ok(200, "hello", true), false,
         false, true, max_body(5)},
        {"length past max_body", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello!", failed("response too large"),
         false, false, true, max_body(5)},
        {"chunks at max_body", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", ok(200, "abcde", true), false, false, true,
         max_body(5)},
        {"chunks past max_body", chunked + "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", failed("response too large"), false,
         false, true, max_body(5)},
        {"a huge chunk is too large, not malformed", chunked + "FFFFFFFFFFFFFFFF\r\n", failed("response too large")},
        // A size line is bounded however it is padded, so that a server
        // cannot hold a request in it until the request's own deadline.
        {"sixteen digits with leading zeros", chunked + "0000000000000005\r\nhello\r\n0\r\n\r\n",
         ok(200, "hello", true)},
        {"a seventeenth digit, even a leading zero", chunked + "00000000000000005\r\nhello\r\n0\r\n\r\n",
         failed("chunk size too large")},
        {"a size line at its bound", chunked + "5;" + std::string(4092, 'e') + "\r\nhello\r\n0\r\n\r\n",
         ok(200, "hello", true)},
        {"an extension past the bound", chunked + "5;" + std::string(4093, 'e') + "\r\nhello\r\n0\r\n\r\n",
         failed("chunk size line too long")},
        {"blanks past the bound", chunked + "5" + std::string(5000, ' ') + ";x\r\n",
         failed("chunk size line too long")},
        {"the bound is per line",
         chunked + "5;" + std::string(4000, 'e') + "\r\nhello\r\n1;" + std::string(4000, 'e') + "\r\n!\r\n0\r\n\r\n",
         ok(200, "hello!", true)},
        {"thousands of tiny headers", "HTTP/1.1 200 OK\r\n" + repeat("a:\r\n", 2000) + "\r\n",
         failed("too many header fields")},
        {"headers at their bound", "HTTP/1.1 200 OK\r\n" + repeat("a:\r\n", 99) + "Content-Length: 0\r\n\r\n",
         ok(200, "", true)},
        {"close-delimited past max_body", "HTTP/1.1 200 OK\r\n\r\nhello!", failed("response too large"), true, false,
         true, max_body(5)},
        {"a body not kept has no limit", chunked + "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", ok(200, "", true), false, false,
         false, max_body(1)},
        // One not kept is read to a bound, framing included; past it the
        // response is done and the connection, with the rest on it, not reused.
        {"a length not kept, at the drain bound", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello!",
         ok(200, "", true), false, false, false, max_drained(6)},
        {"a length not kept, past the drain bound", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhelloworld",
         ok(200, "", false, "orld"), false, false, false, max_drained(6)},
        {"chunks not kept, at the drain bound", chunked + "3\r\nabc\r\n0\r\n\r\n", ok(200, "", true), false, false,
         false, max_drained(13)},
        {"chunks not kept, past the drain bound", chunked + "3\r\nabc\r\n0\r\n\r\n", ok(200, "", false, "\n"), false,
         false, false, max_drained(12)},
        {"a body not kept with no bound left ends with its head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
         ok(200, "", false), false, false, false, max_drained(0)},
        {"a body to the close not kept, past the drain bound", "HTTP/1.1 200 OK\r\n\r\nhello!", ok(200, "", false, "!"),
         true, false, false, max_drained(5)},
        {"trailers count against max_head", chunked + "0\r\nX-Long: " + std::string(100, 'v') + "\r\n\r\n",
         failed("response trailers too large"), false, false, true, max_head(chunked.size())},

        // Faults.
        {"101 is never asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
         failed("unexpected 101 switching protocols")},
        {"no colon", "HTTP/1.1 200 OK\r\nContent-Length 5\r\n\r\n", failed("malformed header")},
        {"empty name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", failed("malformed header")},
        {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", failed("malformed header")},
        {"fold with nothing to continue", "HTTP/1.1 200 OK\r\n X: y\r\n\r\n", failed("malformed header")},
        {"CR inside a line", "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", failed("malformed header")},
        {"NUL inside a line", "HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n"s, failed("malformed header")},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\n", failed("invalid content-length")},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", failed("invalid content-length")},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", failed("invalid content-length")},
        {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
         failed("invalid content-length")},
        {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         failed("conflicting content-length")},
        {"a list of lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!",
         failed("conflicting content-length")},
        {"another transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         failed("unsupported transfer-encoding")},
        {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
         failed("unsupported transfer-encoding")},
        {"chunk size not hex", chunked + "zz\r\n", failed("malformed chunk size")},
        {"chunk size with junk", chunked + "5x\r\nhello\r\n0\r\n\r\n", failed("malformed chunk size")},
        {"empty chunk size line", chunked + "\r\n", failed("malformed chunk size")},
        {"CR without LF after a chunk size", chunked + "5\rhello\r\n0\r\n\r\n", failed("malformed chunk size")},
        {"CR without LF after an extension", chunked + "5;x\rhello\r\n0\r\n\r\n", failed("malformed chunk size")},
        // An extension's quoted string ends at its quote, not at the line's
        // end, which no quoted string holds.
        {"quoted strings with a quote and a ; escaped", chunked + "5;a=\"b\\\"c;\";d\r\nhello\r\n0;e=\"\"\r\n\r\n",
         ok(200, "hello", true)},
        {"a quote still open at the line end", chunked + "0;a=\"b\r\n\r\n", failed("malformed chunk extension")},
        {"a line end escaped in a quote", chunked + "0;a=\"b\\\r\n\"\r\n\r\n", failed("malformed chunk extension")},
        {"a control byte in a quote", chunked + "0;a=\"\x01\"\r\n\r\n", failed("malformed chunk extension")},
        {"chunk size past 64 bits", chunked + "10000000000000000\r\n", failed("chunk size too large")},
        {"chunk data longer than its size", chunked + "3\r\nabcd\r\n0\r\n\r\n", failed("malformed chunk data")},
        {"CR without LF after chunk data", chunked + "3\r\nabc\rX", failed("malformed chunk data")},
        {"trailer section ends in CR without LF", chunked + "0\r\n\rX", failed("malformed chunked trailer")},
        {"CR inside a trailer line", chunked + "0\r\nX: a\rb\r\n\r\n", failed("malformed chunked trailer")},
        {"NUL in a trailer line", chunked + "0\r\nX: a\0b\r\n\r\n"s, failed("malformed chunked trailer")},
        {"NUL opening a trailer line", chunked + "0\r\n\0X: 1\r\n\r\n"s, failed("malformed chunked trailer")},

        // The peer closes.
        {"closed before a byte", "", failed("connection closed before a response"), true},
        {"closed in the head", "HTTP/1.1 200 OK\r\nContent-Le", failed("connection closed in the response head"), true},
        {"closed after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n",
         failed("connection closed in the response head"), true},
        {"closed short of the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
         failed("connection closed in the response body"), true},
        {"closed inside a chunk", chunked + "5\r\nhel", failed("connection closed in the response body"), true},
        {"closed before the last chunk", chunked + "5\r\nhello\r\n", failed("connection closed in the response body"),
         true},
        {"closed in the trailers", chunked + "0\r\nX: 1\r\n", failed("connection closed in the response body"), true},
        {"the close does not undo a done response", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         ok(200, "hi", true), true},
    };
    return c;
}

TEST(ResponseReader, FixturesReadAlikeHoweverSplit) {
    for (const auto& c : cases()) {
        // The helper's messages name only the kind of cut. This adds the row's description to
        // them.
        SCOPED_TRACE(c.what);
        expect_split_invariant(c);
    }
}

// What follows each line is a well-formed head with a zero length, so only the status line can
// cause the failure. The empty entry makes the input begin with CRLF, which shows that a blank
// line ahead of the status line is not skipped.
TEST(ResponseReader, StatusLinesOtherThanHttp1Fail) {
    for (std::string line : {"HTTP/2 200 OK", "HTTP/1.2 200 OK", "http/1.1 200 OK", "HTTP/1.1 20 OK",
                             "HTTP/1.1 2000 OK", "HTTP/1.1 200OK", "HTTP/1.1  200 OK", "HTTP/1.1 2x0 OK",
                             "HTTP/1.1 600 Odd", "HTTP/1.1 099 Low", "ICY 200 OK", "", "HTTP/1.1 200 O\rK"}) {
        SCOPED_TRACE(line);
        expect_split_invariant({"", line + "\r\nContent-Length: 0\r\n\r\n", failed("malformed status line")});
    }
}

// One reader serves every response of a connection: nothing of one answer
// may show through in the next.
TEST(ResponseReader, BeginForgetsThePreviousResponse) {
    ResponseReader r;
    r.begin(false, true);
    // started() turns true with the first byte fed, not with begin(). It is checked again below,
    // where a single "H" flips it.
    EXPECT_FALSE(r.started());
    // Chosen to leave as much behind as it can: gzip, a header of its own, chunked framing, a
    // stored body and a reusable connection. The next answer has none of these, so a value that
    // survives begin() shows up in the checks after it.
    r.feed(
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nX-Old: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n");
    ASSERT_TRUE(r.done());

    r.begin(false, true);
    EXPECT_FALSE(r.started());
    EXPECT_EQ(r.feed("H"), 1u);
    EXPECT_TRUE(r.started());
    // Carries on from the single byte fed above, so the two calls together make one status line.
    r.feed("TTP/1.0 202 Accepted\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.status(), 202);
    EXPECT_EQ(r.body(), "ok");
    EXPECT_FALSE(r.gzip());
    // HTTP/1.0 without a Connection header is not kept alive, while the answer before it was
    // HTTP/1.1, so a stale true would be seen.
    EXPECT_FALSE(r.keep_alive());
    EXPECT_EQ(r.header("X-Old"), std::nullopt);

    r.begin(false, true);
    // The line end matters: it completes the status line, which the reader can then reject.
    r.feed("garbage\r\n");
    ASSERT_TRUE(r.failed());
    // begin() has to clear a failure as well as a finished answer. This time it is also told that
    // there is no body.
    r.begin(true, true);
    EXPECT_FALSE(r.failed());
    EXPECT_TRUE(r.error().empty());
    // The head is 17 + 19 + 2 = 38 bytes, all of them taken. The stated length of 9 is not waited
    // for, so the response is done at once.
    EXPECT_EQ(r.feed("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"), 38u);
    EXPECT_TRUE(r.done());
    EXPECT_TRUE(r.keep_alive());
}

// A reader lives as long as its connection: what one odd answer made it
// hold goes with the next begin(), what ordinary answers need stays.
TEST(ResponseReader, AnOddAnswersMemoryIsLetGo) {
    ResponseReader r;
    r.begin(false, true);
    // The value is 61440 bytes, large enough to force a big buffer yet still within the default
    // head limit, as the assertion on done() confirms.
    r.feed("HTTP/1.1 200 OK\r\nX-Big: " + std::string(60 * 1024, 'v') + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r.done());
    EXPECT_GE(r.held(), 60u * 1024);
    r.begin(false, true);
    // The memory goes in begin(), not when the answer is done, since the caller may still be
    // reading the answer until then. The bound is well below the 60 KiB held before but above
    // zero, as some capacity may stay.
    EXPECT_LT(r.held(), 16u * 1024);
}

// The first round may grow the reader's buffers. The two after it read the same bytes and have to
// manage with the capacity that begin() left in place.
TEST(ResponseReader, WarmReaderAllocatesNothing) {
    // Takes in an interim answer, a folded header and chunked framing, each a place where a reader
    // could be tempted to build a temporary string.
    std::string raw =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
        "Content-Type: application/json; charset=utf-8\r\nX-Folded: a\r\n b\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 40 is 64 bytes, so twenty chunks give the 1280 bytes of body
    // checked below.
    for (int i = 0; i < 20; ++i) raw += "40\r\n" + std::string(64, 'j') + "\r\n";
    raw += "0\r\n\r\n";
    ResponseReader r;
    for (int round = 0; round < 3; ++round) {
        r.begin(false, true);
        // Read after begin(), so only the feeding is measured.
        const std::size_t before = allocations.load();
        // The view matters: substr on the std::string itself would allocate for pieces of 100
        // bytes and spoil the count. The pieces do not line up with the chunks, so lines and data
        // get split between calls.
        for (std::size_t at = 0; at < raw.size(); at += 100) r.feed(std::string_view(raw).substr(at, 100));
        // Taken before the assertions, which may allocate themselves.
        const std::size_t used = allocations.load() - before;
        ASSERT_TRUE(r.done());
        EXPECT_EQ(r.body().size(), 20u * 64);
        if (round > 0) {
            EXPECT_EQ(used, 0u) << "round " << round;
        }
    }
}

// Compares the whole output, so the order of the lines is fixed too: Host, User-Agent,
// Content-Length, Proxy-Authorization, the caller's headers, then Accept-Encoding.
TEST(WriteRequest, ExactBytes) {
    const std::vector<std::string> headers = {"Content-Type: application/json", "X-Trace: 1"};
    struct Want {
        const char* what;
        RequestHead head;
        std::string bytes;
    };
    // The fields of a head are, in order, method, target, authority, user agent, headers, content
    // length and proxy authorization. A length of nullopt leaves the Content-Length line out while
    // 0 writes it, and an empty authorization leaves out its line.
    const std::vector<Want> wants = {
        {"GET without a length",
         {"GET", "/v2/subscribe/sub-c/ch/0?tt=0", "ps.example.net", "quorvel/1.1", {}, std::nullopt, ""},
         "GET /v2/subscribe/sub-c/ch/0?tt=0 HTTP/1.1\r\nHost: ps.example.net\r\nUser-Agent: quorvel/1.1\r\n"
         "Accept-Encoding: gzip\r\n\r\n"},
        {"POST with a length and the caller's headers in order",
         {"POST", "/events", "collector.example.net:8443", "quorvel/1.1", headers, 1234, ""},
         "POST /events HTTP/1.1\r\nHost: collector.example.net:8443\r\nUser-Agent: quorvel/1.1\r\n"
         "Content-Length: 1234\r\nContent-Type: application/json\r\nX-Trace: 1\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"empty POST still sends its length",
         {"POST", "/", "h", "ua", {}, 0, ""},
         "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\r\nContent-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
        {"absolute form to a proxy, with its authorization",
         {"PUT", "http://collector.example.net/x", "collector.example.net", "ua", headers, 2, "Basic dTpw"},
         "PUT http://collector.example.net/x HTTP/1.1\r\nHost: collector.example.net\r\nUser-Agent: ua\r\n"
         "Content-Length: 2\r\nProxy-Authorization: Basic dTpw\r\nContent-Type: application/json\r\n"
         "X-Trace: 1\r\nAccept-Encoding: gzip\r\n\r\n"},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(w.what);
        // Text already in the buffer has to survive, which shows that write_request appends and
        // does not overwrite.
        std::string out = "kept";
        write_request(out, w.head);
        EXPECT_EQ(out, "kept" + w.bytes);
    }
}

TEST(WriteRequest, AppendsWithoutAllocatingIntoRoom) {
    const std::vector<std::string> headers = {"Content-Type: application/json"};
    // Sets the optional parts as well, so the lines for length, authorization and a caller's
    // header are all written while allocations are counted.
    const RequestHead head{"POST", "/events", "collector.example.net", "quorvel/1.1", headers, 99999, "Basic x"};
    std::string out;
    // Far more than this request needs, so the string never has to grow. Its own allocation falls
    // before the first reading of the counter.
    out.reserve(4096);
    const std::size_t before = allocations.load();
    write_request(out, head);
    EXPECT_EQ(allocations.load() - before, 0u);
}

}  // namespace
}  // namespace quorvel::http::h1
