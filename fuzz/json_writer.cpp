// The JSON writer.
//
// Input: any bytes, used four ways: as a text to quote; split at its first
// NUL into a key and a value for an object; its first eight bytes as a
// double; and, where it parses as JSON, as a value to write out again.
//
// Properties: a quoted text parses as a JSON string equal to the input with
// every byte outside well-formed UTF-8 replaced by U+FFFD; the output is
// valid UTF-8 with no raw '<' '>' '&', control character, U+2028 or U+2029;
// append_string only appends. Objects and maps written from texts parse back
// to their (repaired) members. A finite double is written so that it reads
// back as the same double. A decoded value written out parses back to an
// equal value, numbers compared as 64-bit floats.
#include "check.hpp"
#include "json_equal.hpp"
#include "lib/json/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace json = quorvel::json;

namespace {

void check_quoted(const std::string& q) {
    FUZZ_CHECK(fuzz::valid_utf8(q));
    FUZZ_CHECK(q.find_first_of("<>&") == std::string::npos);
    FUZZ_CHECK(std::none_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    FUZZ_CHECK(q.find("\u2028") == std::string::npos && q.find("\u2029") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string repaired = fuzz::replace_invalid_utf8(input);

    const std::string q = json::quote(input);
    check_quoted(q);
    FUZZ_CHECK(nlohmann::json::parse(q) == repaired);
    std::string appended = "[1,";
    json::append_string(appended, input);
    FUZZ_CHECK(appended == "[1," + q);

    const auto nul = input.find('\0');
    const std::string key(input.substr(0, nul));
    const std::string value(nul == std::string_view::npos ? "" : input.substr(nul + 1));
    const std::map<std::string, std::string> members{{key, value}};
    const std::string object =
        json::ObjectWriter().text("text", value).map("map", &members).map("none", nullptr).finish();
    check_quoted(object);
    auto decoded = nlohmann::json::parse(object);
    FUZZ_CHECK(decoded.size() == 3 && decoded.at("text") == fuzz::replace_invalid_utf8(value));
    FUZZ_CHECK(decoded.at("none").is_null());
    FUZZ_CHECK(decoded.at("map") ==
               nlohmann::json::object({{fuzz::replace_invalid_utf8(key), fuzz::replace_invalid_utf8(value)}}));

    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        if (std::isfinite(d)) {
            std::string n;
            json::append_number(n, d);
            FUZZ_CHECK(fuzz::number(nlohmann::json::parse(n)) == d);
        }
    }

    auto v = nlohmann::json::parse(input, nullptr, false);
    if (!v.is_discarded()) FUZZ_CHECK(fuzz::json_equal(nlohmann::json::parse(json::write(v)), v));
    return 0;
}
