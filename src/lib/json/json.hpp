// The JSON writer: compact output, the escaping the service expects.
//
// Strings: `"` and `\` escaped; \n \r \t; other control characters as
// \u00XX; `<`, `>`, `&` as \u003c \u003e \u0026; U+2028/U+2029 escaped;
// every byte that is not part of valid UTF-8 as \ufffd.
// Objects read from the wire are written with their members in byte order
// of their keys; numbers are written as 64-bit floats in shortest form.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

namespace quorvel::json {

// Appends `s` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

// `s` as a JSON string, quotes included.
std::string quote(std::string_view s);

// Appends a number as a 64-bit float in its shortest form ("5", "1.5",
// "1e+21", "1e-7").
void append_number(std::string& out, double v);

// Writes any decoded JSON value.
void append_value(std::string& out, const nlohmann::json& v);
std::string write(const nlohmann::json& v);

// A map from text to text: members sorted by key in byte order.
void append_map(std::string& out, const std::map<std::string, std::string>& m);

// Writes a record: members in the order they are added.
class ObjectWriter {
  public:
    ObjectWriter() { out_.push_back('{'); }
    explicit ObjectWriter(std::size_t reserve) {
        out_.reserve(reserve);
        out_.push_back('{');
    }
    ObjectWriter& text(std::string_view key, std::string_view value);
    // An absent map (nullptr) is written as null.
    ObjectWriter& map(std::string_view key, const std::map<std::string, std::string>* value);
    std::string finish();

  private:
    void key(std::string_view k);
    std::string out_;
};

}  // namespace quorvel::json
