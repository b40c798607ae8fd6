// The HTTP/1.1 response reader against a second parser, Boost.Beast's, as
// referee: a framing rule that is wrong every time passes a check of the
// reader against itself, not this one. Beast is used here only; the daemon
// never links it.
//
// Input: a byte of settings (bit 0: the answer to HEAD; bit 1: the peer
// closes after the last byte), then the bytes from the peer, fed whole.
//
// Properties: both come to the same verdict (a whole response, more bytes
// needed, or a fault) and, for a whole response, to the same status, body,
// count of bytes taken, reuse of the connection and Location. Where the
// reader chooses otherwise than Beast on purpose, the difference is named
// below and allowed, and nothing else is.
#include "check.hpp"
#include "lib/http/codec.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace http = boost::beast::http;
using quorvel::http::h1::Limits;
using quorvel::http::h1::ResponseReader;

namespace {

enum class Verdict { complete, more, fault };

struct Seen {
    Verdict verdict = Verdict::more;
    int status = 0;
    std::string body;
    std::size_t taken = 0;
    bool keep_alive = false;
    std::optional<std::string> location;
    std::string error;
};

const Limits kLimits;

Seen ours(std::string_view text, bool head, bool eof) {
    ResponseReader r(kLimits);
    r.begin(head, true);
    Seen s;
    s.taken = r.feed(text);
    if (eof) r.finish_eof();
    if (r.failed()) {
        s.verdict = Verdict::fault;
        s.error = r.error();
        return s;
    }
    if (!r.done()) return s;
    s.verdict = Verdict::complete;
    s.status = r.status();
    s.body = r.body();
    s.keep_alive = r.keep_alive();
    if (auto l = r.header("location")) s.location = std::string(*l);
    return s;
}

// Beast reads an interim (1xx) answer as a message of its own; the reader
// skips them, so the referee reads on past them as a client does. Beast
// also adds the trailer's fields to the message's, where a trailer may
// not stand for the head's (no framing, routing or response control
// fields: Location, Connection, ...): the Location and the reuse taken
// are those its head gave.
Seen beast(std::string_view text, bool head, bool eof) {
    Seen s;
    for (;;) {
        http::response_parser<http::string_body> p;
        // Not eager: Beast 1.74, eager, goes on from a head whose
        // Content-Length is past body_limit to reserving that length, the
        // error notwithstanding. The loop below feeds the body after the
        // head alike.
        p.eager(false);
        p.header_limit(static_cast<std::uint32_t>(kLimits.max_head));
        p.body_limit(kLimits.max_body);
        if (head) p.skip(true);
        boost::beast::error_code ec;
        std::string_view rest = text.substr(s.taken);
        bool head_read = false;
        auto read_head = [&] {
            if (head_read || !p.is_header_done()) return;
            head_read = true;
            s.keep_alive = p.keep_alive();
            if (auto it = p.get().find(http::field::location); it != p.get().end())
                s.location = std::string(it->value());
        };
        // A close before any byte of an answer is Beast's end_of_stream,
        // which its put_eof() leaves to the stream reading for it.
        if (rest.empty() && eof) {
            s.verdict = Verdict::fault;
            s.error = "end of stream";
            return s;
        }
        while (!rest.empty() && !p.is_done()) {
            const std::size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
            s.taken += n;
            rest.remove_prefix(n);
            read_head();
            if (ec == http::error::need_more) {
                ec = {};
                if (n == 0) break;
                continue;
            }
            if (ec) break;
        }
        if (!ec && !p.is_done() && eof) p.put_eof(ec);
        if (ec) {
            s.verdict = Verdict::fault;
            s.error = ec.message();
            return s;
        }
        if (!p.is_done()) return s;
        const int status = static_cast<int>(p.get().result_int());
        if (status >= 100 && status < 200 && status != 101) {
            s.location.reset();
            continue;
        }
        s.verdict = Verdict::complete;
        s.status = status;
        s.body = p.get().body();
        return s;
    }
}

bool has(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

bool contains_ci(std::string_view text, std::string_view what) {
    return std::search(text.begin(), text.end(), what.begin(), what.end(),
                       [](char a, char b) { return (a | 0x20) == (b | 0x20); }) != text.end();
}

// A line feed without its carriage return.
bool bare_lf(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
    return false;
}

// A control byte other than those that frame lines.
bool control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7f;
    });
}

// The differences the reader chooses, each with its reason.
bool deliberate(const Seen& o, const Seen& b, std::string_view text, bool eof) {
    // A lone LF ends a line, as curl reads it; Beast wants CR LF.
    if (bare_lf(text)) return true;
    // Only HTTP/1.0 and 1.1 and statuses 100-599 are answers to our
    // requests; Beast takes any digit and any three digits. The reader
    // also takes a status line without the space before an empty reason.
    if (o.error == "malformed status line" || b.error == "bad status" || b.error == "bad version") return true;
    // No request asks to switch protocols: a 101 is a fault.
    if (o.error == "unexpected 101 switching protocols" && b.status == 101) return true;
    // Control bytes in a value: Beast refuses them; the reader refuses only
    // CR and NUL, which could make peers disagree on the framing.
    if (control_byte(text)) return true;
    // Transfer codings other than chunked alone are refused (no TE is
    // sent); Beast decodes the chunks under them. Chunking with a length,
    // or from HTTP/1.0, is read but the connection not used again.
    if (o.error == "unsupported transfer-encoding") return true;
    if (contains_ci(text, "transfer-encoding") && o.verdict == Verdict::complete && b.verdict == Verdict::complete &&
        !o.keep_alive && b.keep_alive && o.body == b.body && o.status == b.status && o.taken == b.taken)
        return true;
    // Trailers are skipped unread, and chunk extensions but for their
    // quoted strings, so their syntax is not checked; Beast parses both
    // (fields that may not stand in trailers included).
    if (b.error == "bad chunk extension" || b.error == "bad field" || b.error == "bad value" ||
        b.error == "bad field name" || b.error == "bad chunk" || b.error == "bad Transfer-Encoding" ||
        b.error == "bad Content-Length")
        if (o.verdict != Verdict::fault && contains_ci(text, "transfer-encoding")) return true;
    // Connection and Upgrade are lists of tokens to Beast, which refuses a
    // list with a byte no token holds; the reader looks in Connection only
    // for "close" and "keep-alive" and passes over anything else.
    if (b.error == "bad value" && o.verdict != Verdict::fault &&
        (contains_ci(text, "connection:") || contains_ci(text, "upgrade:")))
        return true;
    // One may see a fault in a line (or after a chunk) before its end, the
    // other only once more has come: then, given more, the one that saw the
    // fault must still see it, and the other must not find a whole answer.
    if (!eof && ((o.verdict == Verdict::more && b.verdict == Verdict::fault) ||
                 (o.verdict == Verdict::fault && b.verdict == Verdict::more))) {
        const std::string ended = std::string(text) + "\r\n\r\n";
        const Seen o2 = ours(ended, false, false), b2 = beast(ended, false, false);
        const Seen& faulted = o.verdict == Verdict::fault ? o2 : b2;
        const Seen& waited = o.verdict == Verdict::fault ? b2 : o2;
        if (faulted.verdict == Verdict::fault && waited.verdict != Verdict::complete) return true;
    }
    // Bounds of the reader's own: 100 fields, 4,096 bytes of a chunk's
    // size line, 16 hex digits of its size.
    if (o.error == "too many header fields" || o.error == "chunk size line too long" ||
        o.error == "chunk size too large")
        return true;
    // "Content-Length: 5, 5" is one length sent twice (some servers do);
    // Beast refuses a list.
    if (b.error == "bad Content-Length" && o.verdict != Verdict::fault) return true;
    // Folded lines are joined with one space, the value trimmed.
    if (o.location != b.location && (has(text, "\r\n ") || has(text, "\r\n\t"))) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.byte();
    const std::string_view text = in.rest();
    const bool head = (flags & 1) != 0, eof = (flags & 2) != 0;

    const Seen o = ours(text, head, eof);
    const Seen b = beast(text, head, eof);
    const bool same = o.verdict == b.verdict && (o.verdict != Verdict::complete ||
                                                 (o.status == b.status && o.body == b.body && o.taken == b.taken &&
                                                  o.keep_alive == b.keep_alive && o.location == b.location));
    if (same || deliberate(o, b, text, eof)) return 0;
    char why[512];
    std::snprintf(
        why, sizeof why,
        "verdicts differ: ours %d \"%s\" status %d taken %zu keep %d, beast %d \"%s\" status %d taken %zu keep %d",
        static_cast<int>(o.verdict), o.error.c_str(), o.status, o.taken, o.keep_alive, static_cast<int>(b.verdict),
        b.error.c_str(), b.status, b.taken, b.keep_alive);
    fuzz::fail(why, __FILE__, __LINE__);
}
