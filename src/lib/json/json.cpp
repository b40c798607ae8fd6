/*
 * Turns text, numbers and decoded JSON values into compact JSON by appending to a string.
 * append_value walks a value recursively, and ObjectWriter builds one object member by member in
 * its own buffer. Keys and string values both go through append_string, so the same escapes hold
 * everywhere. An ObjectWriter has its opening brace from construction on; finish() adds the
 * closing one and gives the buffer away, so it must be the last call.
 */
#include "lib/json/json.hpp"

#include "lib/text/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace quorvel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u(std::string& out, unsigned v) {
    out += "\\u";
    out.push_back(kHex[(v >> 12) & 0xF]);
    out.push_back(kHex[(v >> 8) & 0xF]);
    out.push_back(kHex[(v >> 4) & 0xF]);
    out.push_back(kHex[v & 0xF]);
}

// Bytes written as they are: printable ASCII but for the quote, the
// backslash and the three characters escaped for HTML's sake.
constexpr auto kPlain = [] {
    // Entries not set here stay false, which sends control characters and bytes from 0x80 up to
    // the slower path in append_string. 0x7f counts as plain; JSON does not require it to be
    // escaped.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
}();

bool plain(unsigned char c) { return kPlain[c]; }

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy runs of plain ASCII in one go: the common case.
        std::size_t j = i;
        while (j < s.size() && plain(static_cast<unsigned char>(s[j]))) ++j;
        out.append(s.data() + i, j - i);
        i = j;
        // The run may have reached the end of the text; s[i] below needs this check.
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    append_u(out, c);
                    break;  // < > & and control characters
            }
            ++i;
            continue;
        }
        std::size_t n = text::utf8_sequence_length(s, i);
        // One replacement per byte, then a fresh start at the next byte, so valid text after a bad
        // byte is kept.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. JSON allows them raw, but older
        // JavaScript takes them for line ends inside a string literal. The length is tested first,
        // so the two later bytes are read only for a three-byte sequence.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            append_u(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        } else {
            out.append(s.data() + i, n);
        }
        i += n;
    }
    out.push_back('"');
}

std::string quote(std::string_view s) {
    std::string out;
    // Room for the text and its two quotes; escapes can still make it grow.
    out.reserve(s.size() + 2);
    append_string(out, s);
    return out;
}

void append_number(std::string& out, double v) {
    char buf[64];
    double a = std::fabs(v);
    // Zero is kept out of the scientific form, which its size below 1e-6 would otherwise choose.
    // The limits also keep fixed output short enough for buf: 1e20 takes 21 digits, whereas 1e300
    // would take 301.
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
    if (exp) {
        // "1e-07" -> "1e-7", as the service's own encoder writes it.
        auto e = t.find('e');
        // Matches a negative exponent of exactly two digits with a leading zero; "1e-10" and
        // "1e-100" pass unchanged. Positive exponents start at 21 here, so they have no zero to
        // drop.
        if (e != std::string_view::npos && t.size() == e + 4 && t[e + 1] == '-' && t[e + 2] == '0') {
            out.append(t.substr(0, e + 2));
            out.push_back(t[e + 3]);
            return;
        }
    }
    out.append(t);
}

void append_value(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        // nlohmann's mark for a failed parse; null keeps the output valid JSON.
        case T::discarded:
            out += "null";
            break;
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case T::number_integer:
            // Going through double rounds integers beyond 2^53: 9007199254740993 is written as
            // 9007199254740992.
            append_number(out, static_cast<double>(v.get<std::int64_t>()));
            break;
        case T::number_unsigned:
            append_number(out, static_cast<double>(v.get<std::uint64_t>()));
            break;
        case T::number_float:
            append_number(out, v.get<double>());
            break;
        case T::string:
            append_string(out, v.get_ref<const std::string&>());
            break;
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                // Recurses once per nesting level, so stack use grows with the depth of the value.
                append_value(out, e);
            }
            out.push_back(']');
            break;
        }
        case T::object: {
            // nlohmann's object is a std::map: keys already in byte order.
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, k);
                out.push_back(':');
                append_value(out, e);
            }
            out.push_back('}');
            break;
        }
        // JSON has no form for raw bytes.
        case T::binary:
            out += "null";
            break;
    }
}

std::string write(const nlohmann::json& v) {
    std::string out;
    append_value(out, v);
    return out;
}

void append_map(std::string& out, const std::map<std::string, std::string>& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        append_string(out, v);
    }
    out.push_back('}');
}

void ObjectWriter::key(std::string_view k) {
    // The buffer holds '{' from the start, so a size above 1 means a member came before and needs
    // a comma. Repeated keys are not detected; both members would be written.
    if (out_.size() > 1) out_.push_back(',');
    append_string(out_, k);
    out_.push_back(':');
}

ObjectWriter& ObjectWriter::text(std::string_view k, std::string_view value) {
    key(k);
    append_string(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::map(std::string_view k, const std::map<std::string, std::string>* value) {
    key(k);
    // An empty map is not an absent one: it is written as {}.
    if (value == nullptr)
        out_ += "null";
    else
        append_map(out_, *value);
    return *this;
}

std::string ObjectWriter::finish() {
    out_.push_back('}');
    // The move avoids copying the text. With no members added the result is "{}".
    return std::move(out_);
}

}  // namespace quorvel::json
