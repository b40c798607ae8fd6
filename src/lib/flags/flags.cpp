/*
 * Parses boolean command-line options that may be written with one dash or two. Options are
 * defined first, which hands the caller a pointer to each value; parsing then writes through to
 * those same values and keeps whatever follows the options as the rest. A bad argument stops
 * parsing and appends a message plus the usage text to the diagnostics. Values set before the
 * failure stay set, and the rest is left untouched.
 */
#include "lib/flags/flags.hpp"

#include "lib/text/utf8.hpp"

#include <cstdio>
#include <optional>

namespace quorvel::flags {

namespace {

// Matches whole words exactly, so "tRuE" or an empty string gives nullopt, which parse reports as
// an error.
std::optional<bool> parse_bool(std::string_view s) {
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return true;
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return false;
    return std::nullopt;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // A sequence with a nonzero length is copied whole; otherwise the single byte falls
        // through to the switch and is escaped, so 0xFF becomes \xff.
        if (c >= 0x80) {
            std::size_t n = text::utf8_sequence_length(s, i);
            if (n > 0) {
                out.append(s.substr(i, n));
                i += n;
                continue;
            }
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

// Each flag has its own heap allocation, so the returned pointer stays good when flags_ grows; it
// lasts as long as the flag itself.
const bool* FlagSet::define_bool(std::string name, bool def, std::string help) {
    flags_.push_back(std::make_unique<BoolFlag>(BoolFlag{std::move(name), std::move(help), def}));
    return &flags_.back()->value;
}

std::string FlagSet::usage() const {
    std::string u = "Usage of " + program_ + ":\n";
    for (const auto& f : flags_) {
        std::string line = "  -" + f->name;
        // One-letter names keep the help on the same line after a tab.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        u += line + f->help + "\n";
    }
    return u;
}

Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& diagnostics) {
    std::size_t i = 0;
    auto fail = [&](const std::string& msg) {
        diagnostics += msg + "\n" + usage();
        return Outcome::error;
    };
    for (; i < args.size(); ++i) {
        const std::string& s = args[i];
        // A lone "-" or a word without a dash ends the options and stays in the rest. A value must
        // therefore be joined with "=": "-v false" sets v to true and leaves "false" as the first
        // remaining argument.
        if (s.size() < 2 || s[0] != '-') break;
        std::size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {
                ++i;  // "--" ends the options and is consumed
                break;
            }
        }
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
        std::optional<std::string> value;
        // Splits at the first "=", so "-v=" carries an empty value, which is refused, while "-v"
        // has none and means true.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        BoolFlag* flag = nullptr;
        for (auto& f : flags_)
            if (f->name == name) flag = f.get();
        if (flag == nullptr) {
            // Reached only when no flag has the name, so a program may define its own "h" or
            // "help".
            if (name == "help" || name == "h") {
                diagnostics += usage();
                return Outcome::help;
            }
            return fail("flag provided but not defined: -" + name);
        }
        if (value) {
            auto b = parse_bool(*value);
            if (!b) return fail("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
            flag->value = *b;
        } else {
            flag->value = true;
        }
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::ok;
}

}  // namespace quorvel::flags
