// The option parser and its quoting.
//
// Input: the arguments, separated by NUL bytes, as the daemon's own option
// set (-v) and two more would see them.
//
// Properties: the outcome is one of the three; ok writes nothing and leaves a
// tail of the arguments that starts with no option (unless "--" ended them),
// every argument before it being an option; help writes exactly the usage
// text; an error writes one of the three messages followed by the usage
// text. flags::quote of each argument is printable UTF-8 in double quotes
// and decodes back to the argument byte for byte.
#include "check.hpp"
#include "lib/flags/flags.hpp"

#include <algorithm>

using quorvel::flags::FlagSet;
using quorvel::flags::Outcome;

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads a quoted text back; false when it is not one quote could write.
bool unquote(std::string_view q, std::string& out) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
    q = q.substr(1, q.size() - 2);
    static constexpr std::string_view kEscapes = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '"') return false;
        if (q[i] != '\\') {
            out.push_back(q[i]);
            continue;
        }
        if (++i == q.size()) return false;
        if (q[i] == 'x') {
            if (i + 2 >= q.size()) return false;
            const int hi = hex(q[i + 1]), lo = hex(q[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
            continue;
        }
        std::size_t e = 0;
        while (e < kEscapes.size() && kEscapes[e] != q[i]) e += 2;
        if (e == kEscapes.size()) return false;
        out.push_back(kEscapes[e + 1]);
    }
    return true;
}

bool printable(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool option_like(const std::string& s) { return s.size() >= 2 && s[0] == '-'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    if (size > 0) args = fuzz::split({reinterpret_cast<const char*>(data), size}, '\0');

    FlagSet fs("quorvel");
    fs.define_bool("v", false, "Version");
    fs.define_bool("debug", false, "Debug output");
    fs.define_bool("x", true, "Extra");
    std::string diagnostics;
    const Outcome outcome = fs.parse(args, diagnostics);
    const std::string usage = fs.usage();

    switch (outcome) {
        case Outcome::ok: {
            FUZZ_CHECK(diagnostics.empty());
            const auto& rest = fs.rest();
            FUZZ_CHECK(rest.size() <= args.size());
            const std::size_t used = args.size() - rest.size();
            FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.begin() + static_cast<std::ptrdiff_t>(used)));
            const bool ended = used > 0 && args[used - 1] == "--";
            FUZZ_CHECK(ended || rest.empty() || !option_like(rest.front()));
            for (std::size_t i = 0; i + (ended ? 1 : 0) < used; ++i) FUZZ_CHECK(option_like(args[i]));
            break;
        }
        case Outcome::help:
            FUZZ_CHECK(diagnostics == usage);
            break;
        case Outcome::error: {
            FUZZ_CHECK(diagnostics.size() > usage.size() && diagnostics.ends_with("\n" + usage));
            FUZZ_CHECK(diagnostics.starts_with("bad flag syntax: -") ||
                       diagnostics.starts_with("flag provided but not defined: -") ||
                       diagnostics.starts_with("invalid boolean value \""));
            break;
        }
        default:
            FUZZ_CHECK(!"an outcome outside the three");
    }

    for (const auto& a : args) {
        const std::string q = quorvel::flags::quote(a);
        FUZZ_CHECK(fuzz::valid_utf8(q) && printable(q));
        std::string back;
        FUZZ_CHECK(unquote(q, back) && back == a);
    }
    return 0;
}
