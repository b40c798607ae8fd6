#include "lib/http/codec.hpp"

#include "lib/http/response_rules.hpp"
#include "lib/text/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace quorvel::http::h1 {

namespace {

constexpr std::string_view crlf = "\r\n";

using text::hex_digit;
using text::iequals;
using text::is_blank;
using text::trim;

// The bytes a header name may hold, looked up rather than tested: every
// byte of every name passes through here.
constexpr auto tchars = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool is_tchar(char c) { return tchars[static_cast<unsigned char>(c)]; }

// A control byte, as no quoted string holds one (but for the tab).
bool is_ctl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }

// Memory of the head kept from one response to the next.
constexpr std::size_t kKeptHead = 8 * 1024;

std::optional<std::uint64_t> decimal(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

void write_request(std::string& out, const RequestHead& head) {
    char length[24];
    std::size_t length_len = 0;
    if (head.content_length)
        length_len =
            static_cast<std::size_t>(std::to_chars(length, length + sizeof length, *head.content_length).ptr - length);

    // One allocation at most: the size is known before the first byte.
    std::size_t size = head.method.size() + 1 + head.target.size() + 11 + 6 + head.authority.size() + 2 + 12 +
                       head.user_agent.size() + 2 + 23 + 2;
    if (head.content_length) size += 16 + length_len + 2;
    if (!head.proxy_authorization.empty()) size += 21 + head.proxy_authorization.size() + 2;
    for (const auto& h : head.headers) size += h.size() + 2;
    out.reserve(out.size() + size);

    out.append(head.method).append(" ").append(head.target).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(head.authority).append(crlf);
    out.append("User-Agent: ").append(head.user_agent).append(crlf);
    if (head.content_length) out.append("Content-Length: ").append(length, length_len).append(crlf);
    if (!head.proxy_authorization.empty())
        out.append("Proxy-Authorization: ").append(head.proxy_authorization).append(crlf);
    for (const auto& h : head.headers) out.append(h).append(crlf);
    out.append("Accept-Encoding: gzip\r\n\r\n");
}

ResponseReader::ResponseReader(Limits limits) : limits_(limits) {}

void ResponseReader::begin(bool no_body, bool keep_body) {
    no_body_ = no_body;
    keep_body_ = keep_body;
    state_ = State::head;
    started_ = false;
    keep_alive_ = false;
    gzip_ = false;
    http11_ = false;
    have_status_ = false;
    status_ = 0;
    error_.clear();
    // What an odd answer made grow is let go; an ordinary head fits in what
    // is kept, so the next one allocates nothing.
    if (head_.capacity() > kKeptHead)
        std::string().swap(head_);
    else
        head_.clear();
    if (body_.capacity() > kKeptHead)
        std::string().swap(body_);
    else
        body_.clear();
    line_start_ = 0;
    head_bytes_ = 0;
    fields_.clear();
    framing_ = Framing::none;
    chunk_ = Chunk::size_first;
    remaining_ = 0;
    drained_ = 0;
}

std::optional<std::string_view> ResponseReader::header(std::string_view name) const {
    for (const Field& f : fields_) {
        if (iequals(text(f.name, f.name_len), name)) return text(f.value, f.value_len);
    }
    return std::nullopt;
}

bool ResponseReader::fail(const char* why) {
    state_ = State::failed;
    error_ = why;
    return false;
}

// A fault consumes the input through the byte that shows it, so that where
// the count stops does not depend on how the input was cut.
const char* ResponseReader::fail(const char* p, const char* why) {
    fail(why);
    return p;
}

std::size_t ResponseReader::feed(std::string_view in) {
    const char* const first = in.data();
    const char* p = first;
    const char* const end = first + in.size();
    if (p != end) started_ = true;
    while (p != end) {
        if (state_ == State::head)
            p = read_head(p, end);
        else if (state_ == State::body)
            p = keep_body_ ? read_body(p, end) : drain_body(p, end);
        else
            break;
        // A body not kept that has not ended within its bound ends the
        // response there, and the connection with it.
        if (state_ == State::body && !keep_body_ && drained_ == limits_.max_drained) {
            state_ = State::done;
            keep_alive_ = false;
        }
    }
    return static_cast<std::size_t>(p - first);
}

void ResponseReader::finish_eof(bool cut) {
    if (state_ == State::head)
        fail(started_ ? "connection closed in the response head" : "connection closed before a response");
    else if (state_ == State::body && framing_ == Framing::close && cut)
        fail("response truncated: the connection ended without close_notify");
    else if (state_ == State::body && framing_ == Framing::close)
        state_ = State::done;
    else if (state_ == State::body)
        fail("connection closed in the response body");
}

// Counts the bytes through the next line feed (or all there are) against
// max_head; returns where they stop, `whole` when a line feed ends them.
const char* ResponseReader::count_line(const char* p, const char* end, const char* too_large, bool& whole) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf != nullptr ? lf + 1 : end;
    const auto take = static_cast<std::size_t>(stop - p);
    const std::size_t room = limits_.max_head - head_bytes_;
    if (take > room) return fail(p + room + 1, too_large);
    head_bytes_ += take;
    whole = lf != nullptr;
    return stop;
}

// Gathers one line (or what there is of it) into head_ and handles it once
// its line feed is in; a faulty line is consumed whole. Interim responses count against max_head too, so a
// peer cannot keep the reader in heads for ever.
const char* ResponseReader::read_head(const char* p, const char* end) {
    bool whole = false;
    const char* stop = count_line(p, end, "response head too large", whole);
    if (failed()) return stop;
    head_.append(p, static_cast<std::size_t>(stop - p));
    if (!whole) return end;
    head_line(line_start_);
    line_start_ = head_.size();
    return stop;
}

// The line at `at` in head_, through its line feed. A lone LF ends a line
// as well as CR LF; a CR anywhere else, or a NUL, is refused: peers that
// read such lines differently could be made to disagree on the framing.
bool ResponseReader::head_line(std::size_t at) {
    std::string_view line(head_.data() + at, head_.size() - at - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool stray = line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos;

    if (!have_status_) {
        if (stray || !status_line(line)) return fail("malformed status line");
        have_status_ = true;
        head_.clear();
        return true;
    }
    if (line.empty()) return end_of_head();
    if (stray) return fail("malformed header");

    if (is_blank(line.front())) {
        // obs-fold: the line continues the previous value, joined with one
        // space. The previous line's end is overwritten, so the value stays
        // in one piece of head_.
        if (fields_.empty()) return fail("malformed header");
        const auto more = trim(line);
        if (more.empty()) return true;
        Field& f = fields_.back();
        std::size_t w = f.value + f.value_len;
        if (f.value_len != 0) head_[w++] = ' ';
        std::memmove(head_.data() + w, more.data(), more.size());
        head_.resize(w + more.size());
        f.value_len = head_.size() - f.value;
        return true;
    }

    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return fail("malformed header");
    if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_tchar))
        return fail("malformed header");
    const auto value = trim(line.substr(colon + 1));
    if (fields_.size() == limits_.max_fields) return fail("too many header fields");
    fields_.push_back({at, colon, static_cast<std::size_t>(value.data() - head_.data()), value.size()});
    return true;
}

// "HTTP/1.1 200 OK". The reason may be empty and the space before it
// missing, as some servers send it.
bool ResponseReader::status_line(std::string_view line) {
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
    if (line[7] != '0' && line[7] != '1') return false;
    if (line.size() > 12 && line[12] != ' ') return false;
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        code = code * 10 + (line[i] - '0');
    }
    if (code < 100 || code > 599) return false;
    http11_ = line[7] == '1';
    status_ = code;
    return true;
}

bool ResponseReader::end_of_head() {
    if (status_ < 200) {
        // The switch to another protocol is never asked for.
        if (status_ == 101) return fail("unexpected 101 switching protocols");
        head_.clear();
        fields_.clear();
        have_status_ = false;
        return true;
    }

    bool close = false, keep = false;
    bool has_length = false, bad_length = false, conflict = false;
    std::uint64_t length = 0;
    bool transfer = false;
    int transfer_codings = 0, chunked = 0;
    ContentCoding coding;
    for (const Field& f : fields_) {
        const auto name = text(f.name, f.name_len);
        const auto value = text(f.value, f.value_len);
        if (iequals(name, "content-length")) {
            // "5, 5" is the same length sent twice, which some servers do.
            bool any = false;
            for_each_element(value, [&](std::string_view e) {
                any = true;
                const auto v = decimal(e);
                if (!v) {
                    bad_length = true;
                    return;
                }
                if (has_length && *v != length) conflict = true;
                has_length = true;
                length = *v;
            });
            if (!any) bad_length = true;
        } else if (iequals(name, "transfer-encoding")) {
            transfer = true;
            for_each_element(value, [&](std::string_view e) {
                ++transfer_codings;
                if (iequals(e, "chunked")) chunked = transfer_codings;
            });
        } else if (iequals(name, "connection")) {
            for_each_element(value, [&](std::string_view e) {
                if (iequals(e, "close")) close = true;
                if (iequals(e, "keep-alive")) keep = true;
            });
        } else if (iequals(name, "content-encoding")) {
            coding.add(value);
        }
    }
    if (bad_length) return fail("invalid content-length");
    if (conflict) return fail("conflicting content-length");
    // Only chunked, once: no other transfer coding is asked for (the
    // request sends no TE), and a body under one could not be decoded.
    if (transfer && (transfer_codings != 1 || chunked != 1)) return fail("unsupported transfer-encoding");

    keep_alive_ = http11_ ? !close : keep && !close;
    // Both framings, or chunked from an HTTP/1.0 peer: this reader trusts
    // the chunks, but a box on the way may have framed it otherwise, so the
    // connection is not reused.
    if (transfer && (has_length || !http11_)) keep_alive_ = false;
    gzip_ = coding.gzip();

    if (no_body_ || status_ == 204 || status_ == 304) {
        state_ = State::done;
    } else if (transfer) {
        framing_ = Framing::chunked;
        chunk_ = Chunk::size_first;
        chunk_line_ = 0;
        state_ = State::body;
    } else if (has_length) {
        if (keep_body_ && length > limits_.max_body) return fail("response too large");
        framing_ = Framing::length;
        remaining_ = length;
        state_ = length == 0 ? State::done : State::body;
    } else {
        framing_ = Framing::close;
        keep_alive_ = false;
        state_ = State::body;
    }
    return true;
}

const char* ResponseReader::read_body(const char* p, const char* end) {
    const auto avail = static_cast<std::size_t>(end - p);
    switch (framing_) {
        case Framing::length: {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, avail));
            if (keep_body_) body_.append(p, n);
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::done;
            return p + n;
        }
        case Framing::close:
            if (keep_body_) {
                const std::size_t room = limits_.max_body - body_.size();
                if (avail > room) {
                    body_.append(p, room);
                    return fail(p + room + 1, "response too large");
                }
                body_.append(p, avail);
            }
            return end;
        case Framing::chunked:
            return read_chunked(p, end);
        case Framing::none:
            break;
    }
    return fail(p, "no body expected");
}

// Reads a body nobody keeps, up to max_drained bytes.
const char* ResponseReader::drain_body(const char* p, const char* end) {
    const std::size_t room = limits_.max_drained - drained_;
    const char* stop = static_cast<std::size_t>(end - p) > room ? p + room : end;
    const char* q = read_body(p, stop);
    drained_ += static_cast<std::size_t>(q - p);
    return q;
}

const char* ResponseReader::read_chunked(const char* p, const char* end) {
    while (p != end) {
        if (chunk_ == Chunk::data) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, static_cast<std::size_t>(end - p)));
            if (keep_body_) body_.append(p, n);
            remaining_ -= n;
            p += n;
            if (remaining_ == 0) chunk_ = Chunk::data_cr;
            continue;
        }
        if (chunk_ == Chunk::trailer_line) {
            // Trailers are dropped; they only count against max_head, and
            // hold a CR only before their LF and no NUL, as head lines.
            // The bytes are judged in order: a bad one within the bound is
            // the fault, the byte past the bound is the size's.
            const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* line_end = lf != nullptr ? lf + 1 : end;
            const std::size_t room = limits_.max_head - head_bytes_;
            const char* checked = static_cast<std::size_t>(line_end - p) > room ? p + room : line_end;
            for (const char* q = p; q != checked; ++q) {
                if ((trailer_cr_ && *q != '\n') || *q == '\0') return fail(q + 1, "malformed chunked trailer");
                trailer_cr_ = *q == '\r';
            }
            bool whole = false;
            const char* stop = count_line(p, end, "response trailers too large", whole);
            if (failed()) return stop;
            if (whole) chunk_ = Chunk::trailer;
            p = stop;
            continue;
        }

        const char c = *p++;
        bool size_done = false;
        if (chunk_ <= Chunk::size_lf && ++chunk_line_ > limits_.max_chunk_line)
            return fail(p, "chunk size line too long");
        switch (chunk_) {
            case Chunk::size_first: {
                const int d = hex_digit(c);
                if (d < 0) return fail(p, "malformed chunk size");
                remaining_ = static_cast<std::uint64_t>(d);
                chunk_digits_ = 1;
                chunk_ = Chunk::size;
                break;
            }
            case Chunk::size:
                if (const int d = hex_digit(c); d >= 0) {
                    if (++chunk_digits_ > 16) return fail(p, "chunk size too large");
                    remaining_ = remaining_ << 4 | static_cast<std::uint64_t>(d);
                    break;
                }
                [[fallthrough]];
            case Chunk::size_blank:
                // Blanks may stand before an extension's ';'.
                if (is_blank(c))
                    chunk_ = Chunk::size_blank;
                else if (c == ';')
                    chunk_ = Chunk::ext;
                else if (c == '\r')
                    chunk_ = Chunk::size_lf;
                else if (c == '\n')
                    size_done = true;
                else
                    return fail(p, "malformed chunk size");
                break;
            case Chunk::ext:
                // Extensions are ignored: none is asked for. Their quoted
                // strings are read to the closing quote, though, which must
                // come before the line's end: a peer that reads on past the
                // line end for it frames the rest otherwise.
                if (c == '"') chunk_ = Chunk::ext_quoted;
                if (c == '\r') chunk_ = Chunk::size_lf;
                if (c == '\n') size_done = true;
                break;
            case Chunk::ext_quoted:
                if (c == '"') chunk_ = Chunk::ext;
                if (c == '\\') chunk_ = Chunk::ext_escape;
                if (is_ctl(c)) return fail(p, "malformed chunk extension");
                break;
            case Chunk::ext_escape:
                if (is_ctl(c)) return fail(p, "malformed chunk extension");
                chunk_ = Chunk::ext_quoted;
                break;
            case Chunk::size_lf:
                if (c != '\n') return fail(p, "malformed chunk size");
                size_done = true;
                break;
            case Chunk::data_cr:
                if (c == '\r')
                    chunk_ = Chunk::data_lf;
                else if (c == '\n')
                    chunk_ = Chunk::size_first;
                else
                    return fail(p, "malformed chunk data");
                break;
            case Chunk::data_lf:
                if (c != '\n') return fail(p, "malformed chunk data");
                chunk_ = Chunk::size_first;
                break;
            case Chunk::trailer:
            case Chunk::end_lf:
                if (head_bytes_ == limits_.max_head) return fail(p, "response trailers too large");
                ++head_bytes_;
                if (c == '\n') {
                    state_ = State::done;
                    return p;
                }
                if (chunk_ == Chunk::end_lf) return fail(p, "malformed chunked trailer");
                if (c == '\0') return fail(p, "malformed chunked trailer");
                chunk_ = c == '\r' ? Chunk::end_lf : Chunk::trailer_line;
                trailer_cr_ = false;
                break;
            case Chunk::data:
            case Chunk::trailer_line:
                break;
        }
        if (size_done) {
            chunk_line_ = 0;
            if (remaining_ == 0) {
                chunk_ = Chunk::trailer;
                head_bytes_ = 0;
            } else if (keep_body_ && remaining_ > limits_.max_body - body_.size()) {
                return fail(p, "response too large");
            } else {
                chunk_ = Chunk::data;
            }
        }
    }
    return p;
}

}  // namespace quorvel::http::h1
