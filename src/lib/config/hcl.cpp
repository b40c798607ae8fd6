// A parser for the part of HCL 1 that configuration files use: attributes
// (key = value), blocks (name "label" ... { ... }), strings, heredocs,
// numbers, booleans, lists and objects, and #, // and /* */ comments.
// Only the top-level values, and the elements of a top-level list, are
// kept; deeper ones are checked and dropped.
#include <algorithm>
#include <vector>

#include "lib/config/formats.hpp"

namespace quorvel::config {

namespace {

// Strings and heredocs are separate kinds because both can be values, but only a quoted string can
// also serve as a key or a block label.
enum class Tok { end, ident, string, heredoc, number, lbrace, rbrace, lbracket, rbracket, assign, comma };

// The default kind is end, so a freshly reset token already describes the end of the input.
struct Token {
    Tok kind = Tok::end;
    std::size_t pos = 0;
    std::string text;  // identifier, decoded string or heredoc, number as written
};

// Bytes from 0x80 up count as letters, which lets UTF-8 names through without decoding them. The
// cast matters where plain char is signed, since such bytes would be negative there.
bool ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
// Dots and dashes may follow the first character, so a.b-c is one identifier. number() also uses
// this test to refuse text glued to a number.
bool ident_char(char c) { return ident_start(c) || digit(c) || c == '-' || c == '.'; }

class HclParser {
  public:
    // Only a view is kept, so the text must outlive the parser.
    explicit HclParser(std::string_view text) : s_(text) {}

    // One token of lookahead drives everything: advance() loads the first token, then items() and
    // parse_value() call each other. Values gather in a local map, so a failure halfway through
    // never reaches the caller's map. An instance is good for one parse, as nothing resets its
    // position.
    ParseError parse(Entries& out) {
        Entries entries;
        if (!advance() || !items(0, &entries, Tok::end)) return error_;
        out = std::move(entries);
        return std::nullopt;
    }

  private:
    // Object items up to `closer` (which is left as the current token); the
    // values go into `into` when given.
    bool items(int depth, Entries* into, Tok closer) {
        while (tok_.kind != closer) {
            if (tok_.kind != Tok::ident && tok_.kind != Tok::string) {
                return fail(tok_.pos,
                            tok_.kind == Tok::end ? "expected '}' before the end of the file" : "expected a key");
            }
            std::string key = tok_.text;
            if (!advance()) return false;
            Value value;
            if (tok_.kind == Tok::assign) {
                if (!advance() || !parse_value(depth, value)) return false;
            } else {
                // A block: labels, then the body.
                while (tok_.kind == Tok::ident || tok_.kind == Tok::string) {
                    if (!advance()) return false;
                }
                if (tok_.kind != Tok::lbrace) return fail(tok_.pos, "expected '=' or '{' after key \"" + key + "\"");
                if (!parse_value(depth, value)) return false;
            }
            if (into != nullptr) (*into)[text::lowered(key)] = std::move(value);
            if (tok_.kind == Tok::comma && !advance()) return false;
        }
        return true;
    }

    // Expects the current token to be the first of the value and leaves the one after the value as
    // current. The depth is the number of lists and tables already open around it.
    bool parse_value(int depth, Value& v) {
        switch (tok_.kind) {
            case Tok::string:
            case Tok::heredoc:
                // The text can be moved out because advance() resets the token straight
                // afterwards.
                v = {Kind::text, std::move(tok_.text)};
                return advance();
            case Tok::number:
                v = {Kind::number, std::move(tok_.text)};
                return advance();
            case Tok::ident:
                // Booleans are matched case-sensitively, so True is refused as an unexpected
                // identifier.
                if (tok_.text == "true" || tok_.text == "false") {
                    v = {Kind::boolean, std::move(tok_.text)};
                    return advance();
                }
                return fail(tok_.pos, "unexpected identifier \"" + tok_.text + "\" where a value was expected");
            case Tok::lbrace:
                v = {Kind::table, {}};
                // The depth is checked while the brace is still the current token, so the error
                // points at it. The null map makes items() check the body without storing it.
                if (!nest(depth) || !advance() || !items(depth + 1, nullptr, Tok::rbrace)) return false;
                return advance();
            case Tok::lbracket:
                v = {Kind::list, {}};
                if (!nest(depth) || !advance()) return false;
                while (tok_.kind != Tok::rbracket) {
                    Value element;
                    if (!parse_value(depth + 1, element)) return false;
                    // Elements keep their kind but not their own elements: [[1, 2], 3] yields an
                    // empty list followed by the number 3.
                    element.items.clear();
                    v.items.push_back(std::move(element));
                    // After a comma the loop tests for ']' again, so [1, 2,] is accepted, while
                    // [,] fails because a comma is not a value.
                    if (tok_.kind == Tok::comma) {
                        if (!advance()) return false;
                    } else if (tok_.kind != Tok::rbracket) {
                        return fail(tok_.pos, "expected ',' or ']' in a list");
                    }
                }
                return advance();
            default:
                return fail(tok_.pos, "expected a value");
        }
    }

    bool nest(int depth) {
        // At depth 255 one more level makes 256 and passes; at depth 256 it is refused. This also
        // bounds the recursion between items() and parse_value().
        if (depth + 1 > max_depth)
            return fail(tok_.pos, "nesting deeper than " + std::to_string(max_depth) + " levels");
        return true;
    }

    // --- lexer ---

    bool advance() {
        // A false result from the lexer means that error_ has been set. Reaching the end of the
        // input is a success that yields an end token, however often it is asked for.
        if (!skip_space()) return false;
        tok_ = Token{};
        tok_.pos = i_;
        if (i_ >= s_.size()) return true;
        char c = s_[i_];
        switch (c) {
            case '{':
                return punct(Tok::lbrace);
            case '}':
                return punct(Tok::rbrace);
            case '[':
                return punct(Tok::lbracket);
            case ']':
                return punct(Tok::rbracket);
            case '=':
                return punct(Tok::assign);
            case ',':
                return punct(Tok::comma);
            case '"':
                return string();
            case '<':
                // A single '<' starts nothing and drops to the error at the bottom.
                if (s_.substr(i_, 2) == "<<") return heredoc();
                break;
            default:
                // A minus belongs to a number only when a digit or a dot follows it; otherwise it
                // is an unexpected character.
                if (digit(c) || (c == '-' && i_ + 1 < s_.size() && (digit(s_[i_ + 1]) || s_[i_ + 1] == '.')))
                    return number();
                if (c == '.' && i_ + 1 < s_.size() && digit(s_[i_ + 1])) return number();
                if (ident_start(c)) {
                    std::size_t start = i_;
                    while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
                    tok_.kind = Tok::ident;
                    tok_.text = s_.substr(start, i_ - start);
                    return true;
                }
        }
        return fail(i_, std::string("unexpected character '") + c + "'");
    }

    bool punct(Tok kind) {
        tok_.kind = kind;
        ++i_;
        return true;
    }

    // Line breaks are skipped like blanks, so the grammar does not see where a line ends; only
    // strings, heredocs and line comments do.
    bool skip_space() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++i_;
            } else if (c == '#' || s_.substr(i_, 2) == "//") {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (s_.substr(i_, 2) == "/*") {
                std::size_t close = s_.find("*/", i_ + 2);
                if (close == std::string_view::npos) return fail(i_, "comment not terminated");
                i_ = close + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // Checks the form only; the token keeps the digits as written, so no range or precision is
    // lost here.
    bool number() {
        std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        // Consumes the longest run of accepted characters and tells whether there was at least
        // one.
        auto run = [this](bool (*accept)(char)) {
            std::size_t from = i_;
            while (i_ < s_.size() && accept(s_[i_])) ++i_;
            return i_ > from;
        };
        bool ok;
        if (s_.substr(i_, 2) == "0x" || s_.substr(i_, 2) == "0X") {
            i_ += 2;
            ok = run([](char c) { return text::hex_digit(c) >= 0; });
        } else {
            ok = run(digit);
            if (i_ < s_.size() && s_[i_] == '.') {
                ++i_;
                // This replaces the result of the integer part, so .5 passes without leading
                // digits, while 5. fails for want of digits after the dot.
                ok = run(digit);
            }
            if (ok && i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
                ++i_;
                if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
                // An exponent needs digits of its own: 1e5 and 1e-5 pass, 1e and 1e+ fail.
                ok = run(digit);
            }
        }
        // Whatever could continue an identifier may not follow directly, so 12abc, 1.2.3 and 0x1G
        // are malformed instead of being split into two tokens.
        if (!ok || (i_ < s_.size() && ident_char(s_[i_]))) return fail(start, "malformed number");
        tok_.kind = Tok::number;
        tok_.text = s_.substr(start, i_ - start);
        return true;
    }

    bool string() {
        // The opening quote is remembered so that errors point to where the string began.
        std::size_t start = i_++;
        int braces = 0;  // inside ${ ... }, quotes do not end the string
        for (;;) {
            // A raw line break ends the string with an error even inside ${ ... }; it has to be
            // written as \n.
            if (i_ >= s_.size() || s_[i_] == '\n') return fail(start, "string not terminated");
            char c = s_[i_++];
            if (c == '"' && braces == 0) break;
            // Both characters are taken at once, so the brace is not counted a second time below.
            // In "${f("x")}" the count is 1 at the inner quotes, which are kept, and back to 0 at
            // the closing quote.
            if (c == '$' && i_ < s_.size() && s_[i_] == '{') {
                ++braces;
                tok_.text += "${";
                ++i_;
                continue;
            }
            // Plain braces count only inside an interpolation, so that its end is found at the
            // matching brace; elsewhere they are ordinary text.
            if (c == '{' && braces > 0) ++braces;
            if (c == '}' && braces > 0) --braces;
            if (c != '\\') {
                tok_.text.push_back(c);
                continue;
            }
            if (!escape()) return false;
        }
        tok_.kind = Tok::string;
        return true;
    }

    bool escape() {
        // The caller has already consumed the backslash, so errors point one byte back.
        std::size_t at = i_ - 1;
        if (i_ >= s_.size()) return fail(at, "string not terminated");
        char c = s_[i_++];
        switch (c) {
            case '"':
                tok_.text.push_back('"');
                return true;
            case '\\':
                tok_.text.push_back('\\');
                return true;
            case 'n':
                tok_.text.push_back('\n');
                return true;
            case 't':
                tok_.text.push_back('\t');
                return true;
            case 'r':
                tok_.text.push_back('\r');
                return true;
            case 'a':
                tok_.text.push_back('\a');
                return true;
            case 'b':
                tok_.text.push_back('\b');
                return true;
            case 'f':
                tok_.text.push_back('\f');
                return true;
            case 'v':
                tok_.text.push_back('\v');
                return true;
            case 'u':
            case 'U': {
                int digits = c == 'u' ? 4 : 8;
                char32_t cp = 0;
                for (int k = 0; k < digits; ++k) {
                    int d = i_ < s_.size() ? text::hex_digit(s_[i_]) : -1;
                    if (d < 0) return fail(at, "malformed unicode escape");
                    cp = cp * 16 + static_cast<char32_t>(d);
                    ++i_;
                }
                if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
                    return fail(at, "escape names no unicode character");
                text::append_utf8(tok_.text, cp);
                return true;
            }
            default:
                return fail(at, std::string("unknown escape '\\") + c + "'");
        }
    }

    // <<ANCHOR or <<-ANCHOR, the rest of the line empty, then lines up to one
    // that holds the anchor alone (blanks around it allowed). Every line keeps
    // its line break. With "-" the indentation all lines share is removed.
    bool heredoc() {
        std::size_t start = i_;
        i_ += 2;
        bool indented = i_ < s_.size() && s_[i_] == '-';
        if (indented) ++i_;
        std::size_t anchor_start = i_;
        while (i_ < s_.size() && (ident_char(s_[i_]) && s_[i_] != '.')) ++i_;
        // A dot ends the anchor although identifiers may hold one, so <<A.B is malformed.
        std::string_view anchor = s_.substr(anchor_start, i_ - anchor_start);
        if (i_ < s_.size() && s_[i_] == '\r') ++i_;
        // The line break after the anchor is required, so a file that stops right there is
        // malformed too.
        if (anchor.empty() || i_ >= s_.size() || s_[i_] != '\n') return fail(start, "malformed heredoc anchor");
        ++i_;
        std::vector<std::string_view> lines;
        for (;;) {
            if (i_ >= s_.size()) return fail(start, "heredoc not terminated");
            std::size_t eol = s_.find('\n', i_);
            // The last line may lack a line break, so a closing anchor at the very end of the file
            // still counts.
            if (eol == std::string_view::npos) eol = s_.size();
            std::string_view line = s_.substr(i_, eol - i_);
            i_ = eol < s_.size() ? eol + 1 : eol;
            std::string_view trimmed = line;
            while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
            // Trimming '\r' lets the anchor match in files with CRLF line ends. Only this copy is
            // trimmed; the stored line keeps its bytes.
            while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r')) {
                trimmed.remove_suffix(1);
            }
            if (trimmed == anchor) break;
            lines.push_back(line);
        }
        std::size_t strip = 0;
        if (indented) {
            // Here npos stands for no indentation seen yet. Lines holding only blanks and tabs
            // have no say in the minimum, and a tab counts as one character: indentations of 4 and
            // 2 give 2, leaving 2 and 0.
            strip = std::string_view::npos;
            for (std::string_view line : lines) {
                std::size_t n = line.find_first_not_of(" \t");
                if (n != std::string_view::npos) strip = std::min(strip, n);
            }
            if (strip == std::string_view::npos) strip = 0;
        }
        for (std::string_view line : lines) {
            // A blank line can be shorter than the common indentation, and substr throws when its
            // start lies past the end.
            tok_.text.append(line.substr(std::min(strip, line.size())));
            tok_.text.push_back('\n');
        }
        tok_.kind = Tok::heredoc;
        return true;
    }

    // Finds the line and column by scanning the text again, which costs nothing until an error
    // happens. It always returns false so that callers can return its result directly.
    bool fail(std::size_t pos, std::string message) {
        text::Position at = text::position_of(s_, pos);
        error_ = "line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " + message;
        return false;
    }

    std::string_view s_;
    // Offset of the next unread byte, already past the current token.
    std::size_t i_ = 0;
    Token tok_;
    std::string error_;
};

}  // namespace

ParseError parse_hcl(std::string_view text, Entries& out) { return HclParser(text).parse(out); }

}  // namespace quorvel::config
