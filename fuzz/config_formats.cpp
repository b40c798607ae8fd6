// The configuration file parsers.
//
// Input: one byte choosing the format ('j'son, 't'oml, 'y'aml, 'p'roperties,
// 'h'cl; any other byte by its value modulo 5), then the file.
//
// Properties, every format: no exception; the same text parses the same way
// twice; a failure has a message and leaves the entries as they were; on
// success every key is lower-case ASCII, and null, list and table values
// carry no text while numbers and booleans do. Properties files give only
// text. JSON agrees with nlohmann's DOM parser on whether the file parses
// (bar the nesting bound), on the keys and on the kind of each value.
#include "check.hpp"
#include "lib/config/formats.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <map>

using namespace quorvel::config;

namespace {

Kind kind_of(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return Kind::null;
        case nlohmann::json::value_t::boolean:
            return Kind::boolean;
        case nlohmann::json::value_t::string:
            return Kind::text;
        case nlohmann::json::value_t::object:
            return Kind::table;
        case nlohmann::json::value_t::array:
            return Kind::list;
        default:
            return Kind::number;
    }
}

void check_against_dom(std::string_view text, const ParseError& error, const Entries& entries) {
    auto dom = nlohmann::json::parse(text, nullptr, false);
    if (dom.is_discarded() || !dom.is_object()) {
        FUZZ_CHECK(error);
        return;
    }
    if (error) {
        FUZZ_CHECK(error->find("nesting deeper") != std::string::npos);
        return;
    }
    // Keys equal but for case are one entry; which of them wins depends on
    // the order in the file, which the DOM does not keep.
    std::map<std::string, std::vector<const nlohmann::json*>> by_key;
    for (const auto& [k, v] : dom.items()) by_key[text::lowered(k)].push_back(&v);
    FUZZ_CHECK(by_key.size() == entries.size());
    for (const auto& [k, values] : by_key) {
        auto it = entries.find(k);
        FUZZ_CHECK(it != entries.end());
        if (values.size() > 1) continue;
        const auto& v = *values.front();
        FUZZ_CHECK(it->second.kind == kind_of(v));
        if (v.is_string()) FUZZ_CHECK(it->second.text == v.get<std::string>());
        if (v.is_number_integer()) FUZZ_CHECK(it->second.text == v.dump());
        if (v.is_boolean()) FUZZ_CHECK(it->second.text == v.dump());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kLetters = "jtyph";
    static constexpr std::array<Parser, 5> kParsers = {parse_json, parse_toml, parse_yaml, parse_properties, parse_hcl};
    fuzz::Input in(data, size);
    const std::uint8_t b = in.byte();
    const auto letter = kLetters.find(static_cast<char>(b));
    const std::size_t format = letter != std::string_view::npos ? letter : b % kParsers.size();
    const std::string_view text = in.rest();

    const Entries before{{"\x01untouched", Value{Kind::text, "before"}}};
    Entries entries = before;
    const ParseError error = kParsers[format](text, entries);

    Entries again;
    FUZZ_CHECK(kParsers[format](text, again) == error);
    if (error) {
        FUZZ_CHECK(!error->empty());
        FUZZ_CHECK(entries == before);
    } else {
        FUZZ_CHECK(entries == again);
        for (const auto& [key, value] : entries) {
            FUZZ_CHECK(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
            switch (value.kind) {
                case Kind::null:
                case Kind::list:
                case Kind::table:
                    FUZZ_CHECK(value.text.empty());
                    break;
                case Kind::number:
                case Kind::boolean:
                    FUZZ_CHECK(!value.text.empty());
                    break;
                case Kind::text:
                    break;
            }
            if (kParsers[format] == parse_properties) FUZZ_CHECK(value.kind == Kind::text);
        }
    }
    if (kParsers[format] == parse_json) check_against_dom(text, error, entries);
    return 0;
}
