/*
 * Reads properties text into entries with lower-cased keys, expanding ${name} references on the
 * way. parse_properties takes logical lines from Lines, splits each into key and value while
 * unescape decodes them, and collects them all before a Resolver is built, since a reference may
 * name a key further down. Resolver then expands the values recursively, sharing finished ones
 * between keys. The first error ends the work and leaves the caller's entries untouched.
 */
#include <cstdlib>
#include <map>
#include <vector>

#include "lib/config/formats.hpp"

namespace quorvel::config {

namespace {

// References may build values larger than the file; past this much text in
// all resolved values together, a file is taken as hostile.
constexpr std::size_t max_expanded = 16u << 20;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool line_end(char c) { return c == '\n' || c == '\r'; }

struct Property {
    std::string key;
    std::string value;
};

// Splits the file into logical lines (a line ending in an odd number of
// backslashes goes on with the next line, whose leading blanks are dropped),
// skipping blank lines and comments.
class Lines {
  public:
    explicit Lines(std::string_view text) : text_(text) {}

    // The next logical line and its 1-based line number, or false at the end.
    bool next(std::string& line, std::size_t& number) {
        line.clear();
        for (;;) {
            skip_blanks();
            if (pos_ >= text_.size()) return false;
            char c = text_[pos_];
            if (line_end(c)) {
                end_line();
                continue;
            }
            // A backslash at the end of a comment does not continue it: the skip stops at the line
            // end, and the next turn of the loop starts afresh.
            if (c == '#' || c == '!') {
                while (pos_ < text_.size() && !line_end(text_[pos_])) ++pos_;
                continue;
            }
            break;
        }
        // Taken before any continuation is joined, so an error names the physical line on which
        // the logical line starts.
        number = line_no_;
        for (;;) {
            std::size_t start = pos_;
            while (pos_ < text_.size() && !line_end(text_[pos_])) ++pos_;
            std::string_view natural = text_.substr(start, pos_ - start);
            std::size_t slashes = 0;
            while (slashes < natural.size() && natural[natural.size() - 1 - slashes] == '\\') ++slashes;
            // An even run is made of escaped backslashes only, which unescape decodes later. With
            // an odd run the last backslash joins the lines: "a=b\" followed by "  c" gives
            // "a=bc".
            if (slashes % 2 == 0) {
                line.append(natural);
                if (pos_ < text_.size()) end_line();
                return true;
            }
            line.append(natural.substr(0, natural.size() - 1));
            if (pos_ >= text_.size()) return true;
            end_line();
            // The joined line goes straight back to the inner loop, so a "#" at its start is text
            // and not a comment.
            skip_blanks();
        }
    }

  private:
    void skip_blanks() {
        while (pos_ < text_.size() && blank(text_[pos_])) ++pos_;
    }
    void end_line() {
        // CR LF counts as one line end, which keeps line_no_ right. The caller must stand on a
        // line-end character, as text_[pos_] is read unchecked.
        if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        ++line_no_;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_no_ = 1;
};

// Decodes the escapes of s[i..] until `stop` says a raw (unescaped) character
// ends the part. Returns false for a malformed \u escape.
template <class Stop>
bool unescape(std::string_view s, std::size_t& i, std::string& out, Stop stop) {
    while (i < s.size()) {
        char c = s[i];
        if (c != '\\') {
            // Leaves i on the stopping character, so the caller can tell which separator ended the
            // key.
            if (stop(c)) return true;
            out.push_back(c);
            ++i;
            continue;
        }
        if (++i >= s.size()) return true;
        c = s[i++];
        switch (c) {
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'u': {
                // Moves i only after four good hex digits; on failure cp may hold a partial value.
                auto read4 = [&](char32_t& cp) {
                    if (i + 4 > s.size()) return false;
                    cp = 0;
                    for (int k = 0; k < 4; ++k) {
                        int d = text::hex_digit(s[i + k]);
                        if (d < 0) return false;
                        cp = cp * 16 + static_cast<char32_t>(d);
                    }
                    i += 4;
                    return true;
                };
                char32_t cp;
                if (!read4(cp)) return false;
                // A UTF-16 surrogate pair written as two escapes is one character.
                if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i, 2) == "\\u") {
                    std::size_t save = i;
                    i += 2;
                    char32_t low;
                    if (read4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        // Not a pair after all: the second escape is read again on its own, and
                        // the lone high surrogate goes to append_utf8, which writes U+FFFD.
                        i = save;
                    }
                }
                text::append_utf8(out, cp);
                break;
            }
            default:
                out.push_back(c);
        }
    }
    return true;
}

// Replaces ${name} references, depth first, remembering every value it has
// resolved so that each key is expanded once.
class Resolver {
  public:
    explicit Resolver(const std::vector<Property>& props) : props_(props), state_(props.size()), done_(props.size()) {
        for (std::size_t i = 0; i < props.size(); ++i) {
            // A repeated key overwrites the index, so references see its last definition, the same
            // one that wins in the final entries.
            exact_[props[i].key] = i;
            folded_[text::lowered(props[i].key)] = i;
        }
    }

    ParseError resolve(std::size_t index) {
        if (state_[index] == State::done) return std::nullopt;
        // Busy means that the key is still on stack_, so reaching it again closes a loop. With
        // a=${b} and b=${a} the message ends in "a -> b -> a". Error returns do not unwind stack_
        // or state_, so a Resolver is finished after its first error.
        if (state_[index] == State::busy) {
            std::string chain;
            for (std::size_t k : stack_) chain += props_[k].key + " -> ";
            return "circular reference: " + chain + props_[index].key;
        }
        // Each level is a recursive call, so this also bounds the use of the call stack.
        if (stack_.size() >= static_cast<std::size_t>(max_depth)) {
            return "references nested deeper than " + std::to_string(max_depth) + " levels at key \"" +
                   props_[index].key + "\"";
        }
        state_[index] = State::busy;
        stack_.push_back(index);
        const std::string& value = props_[index].value;
        std::string out;
        for (std::size_t i = 0;;) {
            std::size_t open = value.find("${", i);
            out.append(value, i, open == std::string::npos ? std::string::npos : open - i);
            if (open == std::string::npos) break;
            // The first "}" ends the name, so references do not nest inside one another:
            // "${a${b}}" looks up "a${b" and leaves the last "}" as text.
            std::size_t close = value.find('}', open + 2);
            if (close == std::string::npos) {
                return "unclosed reference \"${\" in the value of key \"" + props_[index].key + "\"";
            }
            std::string name = value.substr(open + 2, close - open - 2);
            // Keys of the file come before the environment; a name found in neither expands to
            // nothing.
            if (auto ref = lookup(name)) {
                if (auto err = resolve(*ref)) return err;
                out += done_[*ref];
            } else if (const char* env = std::getenv(name.c_str())) {
                out += env;
            }
            // Checked after each reference, because doubling grows fast: from a one-byte value,
            // keys that each name the previous one twice pass the limit of 16777216 bytes at the
            // 24th doubling.
            if (expanded_ + out.size() > max_expanded) {
                return "the references in key \"" + props_[index].key + "\" expand to too much text";
            }
            // Continues in the raw value, not in out, so a "${" brought in by an environment
            // variable stays plain text.
            i = close + 1;
        }
        expanded_ += out.size();
        stack_.pop_back();
        state_[index] = State::done;
        done_[index] = std::move(out);
        return std::nullopt;
    }

    // Meaningful only after resolve(index) has succeeded; until then it is an empty string.
    const std::string& value(std::size_t index) const { return done_[index]; }

  private:
    enum class State { fresh, busy, done };

    std::optional<std::size_t> lookup(const std::string& name) const {
        // The exact spelling wins, so with both "Port" and "port" in the file each can be
        // referenced; other spellings get the last one defined.
        if (auto it = exact_.find(name); it != exact_.end()) return it->second;
        if (auto it = folded_.find(text::lowered(name)); it != folded_.end()) return it->second;
        return std::nullopt;
    }

    const std::vector<Property>& props_;
    std::vector<State> state_;
    std::vector<std::string> done_;
    std::vector<std::size_t> stack_;
    std::map<std::string, std::size_t> exact_;
    std::map<std::string, std::size_t> folded_;
    std::size_t expanded_ = 0;  // size of all values resolved so far
};

}  // namespace

ParseError parse_properties(std::string_view text, Entries& out) {
    std::vector<Property> props;
    Lines lines(text);
    std::string line;
    std::size_t number = 0;
    while (lines.next(line, number)) {
        Property p;
        std::size_t i = 0;
        bool ok = unescape(line, i, p.key, [](char c) { return c == '=' || c == ':' || blank(c); });
        while (i < line.size() && blank(line[i])) ++i;
        // Takes at most one separator: "a = b" and "a b" both give "b", while "a==b" gives "=b".
        if (i < line.size() && (line[i] == '=' || line[i] == ':')) ++i;
        while (i < line.size() && blank(line[i])) ++i;
        // The value runs to the end of the line, trailing blanks included.
        ok = ok && unescape(line, i, p.value, [](char) { return false; });
        if (!ok) return "line " + std::to_string(number) + ": malformed \\uXXXX escape";
        props.push_back(std::move(p));
    }
    // Resolver keeps a reference to props and sizes its tables from it, so no property may be
    // added after this.
    Resolver resolver(props);
    Entries entries;
    for (std::size_t i = 0; i < props.size(); ++i) {
        if (auto err = resolver.resolve(i)) return err;
        entries[text::lowered(props[i].key)] = Value{Kind::text, resolver.value(i)};
    }
    out = std::move(entries);
    return std::nullopt;
}

}  // namespace quorvel::config
