/*
 * Splits a byte stream into messages of "Name: value" lines, each closed by an empty line, and
 * builds the same kind of message from name/value pairs. The feed loop hands each chunk to one of
 * two scanners: one collects fields, the other skips the rest of a message that broke a bound. A
 * message keeps its text in one buffer, and its fields are offsets into that buffer. Sealing sorts
 * the fields by name, which lookup relies on, so it must come after the last field is added. State
 * carried between feeds lets a chunk end at any byte, even between CR and LF.
 */
#include "lib/ami/parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvel::ami {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* find_lf(const char* p, const char* end) {
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
}

// Offsets are kept in 32 bits; this bound keeps every message inside them.
constexpr std::size_t max_bound = std::numeric_limits<std::uint32_t>::max() - 1;

}  // namespace

// Names and values are packed without separators: {"Action", "Ping"} becomes "ActionPing", with
// the name at 0, length 6, and the value at 6, length 4.
Message Message::from_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
    Message m;
    std::size_t total = 0;
    for (const auto& [n, v] : fields) total += n.size() + v.size();
    m.bytes_.reserve(total);
    m.fields_.reserve(fields.size());
    for (const auto& [n, v] : fields) {
        const auto off = static_cast<std::uint32_t>(m.bytes_.size());
        m.bytes_ += n;
        m.bytes_ += v;
        m.fields_.push_back({key_of(n), off, static_cast<std::uint32_t>(n.size()),
                             static_cast<std::uint32_t>(off + n.size()), static_cast<std::uint32_t>(v.size())});
    }
    m.seal();
    return m;
}

// The binary search needs the order made by seal(); names match byte for byte, case included.
std::optional<std::string_view> Message::get(std::string_view n) const {
    auto it = std::lower_bound(fields_.begin(), fields_.end(), n,
                               [this](const Span& s, std::string_view key) { return name(s) < key; });
    if (it == fields_.end() || name(*it) != n) return std::nullopt;
    return value(*it);
}

// Packs the first 8 bytes with the first one highest, so comparing keys as integers orders names
// as comparing their bytes does. "ab" gives 0x6162000000000000. Equal keys do not prove equal
// names, so seal() then compares the names themselves.
std::uint64_t Message::key_of(std::string_view name) {
    std::uint64_t k = 0;
    const std::size_t n = std::min<std::size_t>(name.size(), 8);
    for (std::size_t i = 0; i < n; ++i) k |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    return k;
}

void Message::seal() {
    auto less = [this](const Span& a, const Span& b) {
        if (a.key != b.key) return a.key < b.key;
        return name(a) < name(b);
    };
    // Events carry a few dozen fields: a stable insertion sort needs no
    // scratch buffer and beats stable_sort at that size.
    constexpr std::size_t small = 32;
    if (fields_.size() <= small) {
        for (std::size_t i = 1; i < fields_.size(); ++i) {
            const Span x = fields_[i];
            std::size_t j = i;
            // A strict comparison never moves a field past its equal, which keeps repeated names
            // in arrival order.
            for (; j > 0 && less(x, fields_[j - 1]); --j) fields_[j] = fields_[j - 1];
            fields_[j] = x;
        }
    } else {
        std::stable_sort(fields_.begin(), fields_.end(), less);
    }
    // Stable order puts the later of equal names last in its run.
    std::size_t w = 0;
    // Skips a field when the next has the same name, so the last value given wins: "A: 1" then "A:
    // 2" keeps 2.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i + 1 < fields_.size() && name(fields_[i]) == name(fields_[i + 1])) continue;
        fields_[w++] = fields_[i];
    }
    fields_.resize(w);
}

// Capping at 4294967294 leaves room for the one extra CR byte that parse() may hold past the
// bound.
Parser::Parser(std::size_t max_message_bytes, std::size_t max_fields)
    : max_(std::min(max_message_bytes, max_bound)), max_fields_(max_fields) {}

// Completed messages are appended to `out`; an unfinished one stays in cur_ for the next call.
void Parser::feed(std::string_view data, std::vector<Message>& out) {
    const char* p = data.data();
    const char* end = p + data.size();
    while (p != end) p = discarding_ ? skip_discarded(p, end) : parse(p, end, out);
}

// Returns false only when the field limit is reached. A line with no colon, or starting with one,
// is skipped and still returns true. For "Event : Hangup" at offset 0 the name has length 5 and
// the value starts at 8; blanks after the value are kept.
bool Parser::add_field(const char* begin, const char* end, std::size_t offset) {
    const auto len = static_cast<std::size_t>(end - begin);
    const char* colon = static_cast<const char*>(std::memchr(begin, ':', len));
    if (colon == nullptr || colon == begin) return true;
    if (cur_.fields_.size() >= max_fields_) return false;
    const char* name_end = colon;
    while (name_end > begin && is_blank(name_end[-1])) --name_end;
    const char* value = colon + 1;
    while (value < end && is_blank(*value)) ++value;
    // Sized by the previous message's field count, taken before its repeated names were merged.
    if (cur_.fields_.empty()) cur_.fields_.reserve(fields_hint_);
    cur_.fields_.push_back({Message::key_of({begin, static_cast<std::size_t>(name_end - begin)}),
                            static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(name_end - begin),
                            static_cast<std::uint32_t>(offset + (value - begin)),
                            static_cast<std::uint32_t>(end - value)});
    return true;
}

// An empty line with no fields before it produces no message.
void Parser::end_message(std::vector<Message>& out) {
    if (!cur_.fields_.empty()) {
        fields_hint_ = cur_.fields_.size();
        cur_.seal();
        out.push_back(std::move(cur_));
    }
    cur_ = Message{};
    line_start_ = 0;
}

// `unbuffered` counts bytes consumed but not yet in cur_. `mid_line` tells that the line is still
// open, so the next LF merely ends it and must not pass for the closing empty line.
void Parser::start_discarding(bool mid_line, std::size_t unbuffered) {
    ++dropped_oversize_;
    dropped_bytes_ += cur_.bytes_.size() + unbuffered;
    cur_ = Message{};
    line_start_ = 0;
    discarding_ = true;
    discard_line_ = mid_line ? Carried::text : Carried::nothing;
}

const char* Parser::parse(const char* p, const char* end, std::vector<Message>& out) {
    std::string& buf = cur_.bytes_;

    if (line_start_ < buf.size()) {
        // A line begun in an earlier feed: finish it inside the buffer so its
        // bytes are contiguous.
        const char* lf = find_lf(p, end);
        if (lf == nullptr) {
            if (buf.size() + static_cast<std::size_t>(end - p) > max_) {
                start_discarding(true, static_cast<std::size_t>(end - p));
                return end;
            }
            buf.append(p, end);
            return end;
        }
        // The CR came in an earlier feed and this LF completes the closing empty line. Testing
        // this before the bound lets a message that exactly fills the bound still end.
        if (lf == p && buf.size() - line_start_ == 1 && buf.back() == '\r') {
            buf.resize(line_start_);
            end_message(out);
            return lf + 1;
        }
        if (buf.size() + static_cast<std::size_t>(lf + 1 - p) > max_) {
            start_discarding(false, static_cast<std::size_t>(lf + 1 - p));
            return lf + 1;
        }
        buf.append(p, lf + 1);
        const char* b = buf.data();
        const char* le = b + buf.size() - 1;
        if (le[-1] == '\r') --le;
        if (!add_field(b + line_start_, le, line_start_)) {
            // The line is already in the buffer, so nothing is added to the dropped count.
            start_discarding(false, 0);
            return lf + 1;
        }
        line_start_ = buf.size();
        p = lf + 1;
    }

    // Lines wholly inside this feed are parsed in place; the message's bytes
    // are copied once, when it ends or when the feed runs out.
    const char* seg = p;            // first byte of this feed not yet in buf
    std::size_t base = buf.size();  // its offset within the message
    for (const char* lf; (lf = find_lf(p, end)) != nullptr; p = lf + 1) {
        const char* le = (lf > p && lf[-1] == '\r') ? lf - 1 : lf;
        if (le == p) {
            // `p` is the start of the empty line, so its CR and LF are not stored.
            buf.append(seg, p);
            end_message(out);
            seg = lf + 1;
            base = 0;
            continue;
        }
        // The bound is tested first, so add_field() only gets offsets that fit 32 bits.
        if (base + static_cast<std::size_t>(lf + 1 - seg) > max_ ||
            !add_field(p, le, base + static_cast<std::size_t>(p - seg))) {
            start_discarding(false, static_cast<std::size_t>(lf + 1 - seg));
            return lf + 1;
        }
    }
    // A lone CR may yet begin the closing empty line, so it does not count
    // against the bound (the buffer then holds one byte more).
    const bool lone_cr = end - p == 1 && *p == '\r';
    // With a bound of 10, "Event: X" with its CR LF fills it; a following CR makes 11 and is still
    // kept.
    if (base + static_cast<std::size_t>(end - seg) > max_ && !lone_cr) {
        start_discarding(true, static_cast<std::size_t>(end - seg));
        return end;
    }
    buf.append(seg, end);
    // When the feed ended on an LF this equals the buffer's size, so the next feed starts on a
    // fresh line.
    line_start_ = base + static_cast<std::size_t>(p - seg);
    return end;
}

const char* Parser::skip_discarded(const char* p, const char* end) {
    const char* const from = p;
    for (const char* lf; (lf = find_lf(p, end)) != nullptr; p = lf + 1) {
        const auto len = lf - p;
        // Empty means nothing but an optional CR before the LF, and that CR may be the last byte
        // of the previous feed.
        const bool empty = (discard_line_ == Carried::nothing && (len == 0 || (len == 1 && *p == '\r'))) ||
                           (discard_line_ == Carried::cr && len == 0);
        discard_line_ = Carried::nothing;
        if (empty) {
            discarding_ = false;
            dropped_bytes_ += static_cast<std::size_t>(lf + 1 - from);
            return lf + 1;
        }
    }
    if (p != end) {
        // A CR counts as a possible empty line only at the start of a line; after carried bytes it
        // is text.
        const bool lone_cr = discard_line_ == Carried::nothing && end - p == 1 && *p == '\r';
        discard_line_ = lone_cr ? Carried::cr : Carried::text;
    }
    dropped_bytes_ += static_cast<std::size_t>(end - from);
    return end;
}

}  // namespace quorvel::ami
