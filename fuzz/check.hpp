// What the fuzz targets share: a check that stops the run with its reason,
// a reader that takes the input apart, and a reference UTF-8 decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A failed property aborts, so libFuzzer keeps the input as a crash. The
// reason goes where the sanitizers report, which stays open when the run
// closes the target's own standard error (-close_fd_mask).
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    char text[1024];
    std::snprintf(text, sizeof text, "%s:%d: property failed: %s", file, line, what);
    __sanitizer_report_error_summary(text);
    std::abort();
}

#define FUZZ_CHECK(cond)                                      \
    do {                                                      \
        if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)

// Takes control bytes off the front of the input; what is left is the text.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

    // 0 once the input runs out, so short inputs still reach the code.
    std::uint8_t byte() {
        if (text_.empty()) return 0;
        auto b = static_cast<std::uint8_t>(text_.front());
        text_.remove_prefix(1);
        return b;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }

    std::string_view rest() const { return text_; }

  private:
    std::string_view text_;
};

inline std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// `s` with every byte that does not belong to a well-formed UTF-8 sequence
// replaced by U+FFFD, one replacement per byte. Decodes the code point and
// judges it by value (shortest form, no surrogate, at most U+10FFFF), a
// different route from the writer's table of lead and second bytes.
inline std::string replace_invalid_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t cp = 0, min = 0;
        if (c < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        if ((c & 0xE0) == 0xC0)
            n = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            n = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            n = 4, cp = c & 0x07, min = 0x10000;
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = cp << 6 | (d & 0x3F);
        }
        ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            ++i;
        }
    }
    return out;
}

inline bool valid_utf8(std::string_view s) { return replace_invalid_utf8(s) == s; }

}  // namespace fuzz
