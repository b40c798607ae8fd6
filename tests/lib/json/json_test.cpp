/*
 * Pins the exact text the JSON writer produces, comparing whole strings. Quoting, number
 * formatting, the rewriting of a parsed value and the chained object writer each get a test. The
 * tests share no state, so they can run in any order.
 */
#include "lib/json/json.hpp"

#include <gtest/gtest.h>

namespace json = quorvel::json;

namespace {

TEST(JsonString, Escaping) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\r\n\t", R"("\r\n\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"<a&b>", R"("\u003ca\u0026b\u003e")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"é€😀", "\"é€😀\""},
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},                              // truncated sequence
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in;
}

TEST(JsonNumber, ShortestFloat64Form) {
    struct Case {
        double in;
        std::string out;
    } cases[] = {
        {5, "5"},
        {-3, "-3"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-7"},
        {1e-6, "0.000001"},
        {123456789012345678.0, "123456789012345680"},
        {0, "0"},
    };
    // The switch to exponent form lies between 1e20 and 1e21 for large values, and between 1e-6
    // and 1.5e-7 for small ones.
    for (const auto& c : cases) {
        std::string out;
        json::append_number(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(JsonValue, RewritesDecodedValuesWithSortedKeys) {
    // Keys sort by byte value, so capitals come first: B, Z, a, z.
    auto v = nlohmann::json::parse(R"({"z":1,"a":[true,null,"x<"],"B":{"k":2.50},"Z":"1"})");
    EXPECT_EQ(json::write(v), R"({"B":{"k":2.5},"Z":"1","a":[true,null,"x\u003c"],"z":1})");
    EXPECT_EQ(json::write(nullptr), "null");
}

TEST(JsonObject, RecordMembersInOrderAndMaps) {
    std::map<std::string, std::string> body{{"version", "1.1.0"}, {"Success", "true"}, {"a", ""}};
    // Members keep call order, while the map's entries come out sorted.
    EXPECT_EQ(json::ObjectWriter().text("command", "X").text("date", "d").map("body", &body).finish(),
              R"({"command":"X","date":"d","body":{"Success":"true","a":"","version":"1.1.0"}})");
    EXPECT_EQ(json::ObjectWriter().text("command", "RESTART").map("body", nullptr).finish(),
              R"({"command":"RESTART","body":null})");
    std::map<std::string, std::string> empty;
    EXPECT_EQ(json::ObjectWriter().map("m", &empty).finish(), R"({"m":{}})");
}

}  // namespace
