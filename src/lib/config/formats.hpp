// The parsers behind the Loader, one per format. Each takes the whole file
// and either fills `out` with the top-level values (keys lower-cased, a later
// duplicate replacing an earlier one; a list with its elements, see Value)
// and returns std::nullopt, or returns its own message for a file that does
// not parse and leaves `out` alone.
// None throws and none nests deeper than max_depth, whatever the input.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/config/config.hpp"
#include "lib/text/ascii.hpp"

namespace quorvel::config {

using ParseError = std::optional<std::string>;
using Parser = ParseError (*)(std::string_view text, Entries& out);

// Deepest nesting of lists and tables any parser accepts.
inline constexpr int max_depth = 256;

// JSON; the top level must be an object.
ParseError parse_json(std::string_view text, Entries& out);
// TOML.
ParseError parse_toml(std::string_view text, Entries& out);
// YAML with the 1.1 rules for plain scalars; the top level must be a map,
// and a file with no document (empty, or comments only) has no values. The
// stream holds one document at most, and every part of it must be
// well-formed, including the parts the loader does not keep.
ParseError parse_yaml(std::string_view text, Entries& out);
// Java-style properties with ${name} references (every value is text).
ParseError parse_properties(std::string_view text, Entries& out);
// The HCL 1 subset configuration files use.
ParseError parse_hcl(std::string_view text, Entries& out);

// What a plain (unquoted, untagged) YAML 1.1 scalar reads as: null, boolean,
// number or text.
Kind classify_yaml_plain(std::string_view scalar);

struct Format {
    std::string_view extension;
    Parser parse;
    // Every value is text: a list is written as comma-separated text.
    bool lists_as_text = false;
};

// The extensions in search order, each with its parser.
inline constexpr std::array<Format, 8> formats{{
    {"json", parse_json},
    {"toml", parse_toml},
    {"yaml", parse_yaml},
    {"yml", parse_yaml},
    {"properties", parse_properties, true},
    {"props", parse_properties, true},
    {"prop", parse_properties, true},
    {"hcl", parse_hcl},
}};

// Small text helpers the parsers share, with those of all of lib/ (keys
// compare case-insensitively through lowered(): ASCII letters are folded,
// other bytes are kept).
namespace text {
using quorvel::text::hex_digit;
using quorvel::text::lowered;

// Appends the UTF-8 form of a code point; surrogates and values past
// U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// 1-based line and column of byte offset `pos` in `text`.
struct Position {
    std::size_t line;
    std::size_t column;
};
Position position_of(std::string_view text, std::size_t pos);

}  // namespace text

}  // namespace quorvel::config
