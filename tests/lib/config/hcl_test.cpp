/*
 * Feeds HCL text to parse_hcl and checks the entries it yields, then the position and wording of
 * its errors. Both tests walk a local table and give each row fresh entries, so rows do not affect
 * each other. Blocks, labelled or not, and object values are all expected as `table`, while a list
 * keeps its own elements and reduces the lists and objects inside it.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/config/formats.hpp"
#include "lib/config/support.hpp"

namespace quorvel::config {
namespace {

using namespace testing;

// Escapes in strings are decoded, but `${...}` is kept as text, and the quotes inside it do not
// end the string. Numbers keep their spelling, .5 and 0x1F included.
TEST(Hcl, Values) {
    struct Case {
        std::string text;
        Entries want;
    };
    // A `<<-` heredoc loses its common indent: lines indented by 4 and 6 blanks lose 4 each and
    // give "a\n  b\n". The plain `<<` form keeps its blanks.
    const Case cases[] = {
        {R"(Organization = "acme"
port = 5038
ratio = -1.5e3
frac = .5
hex = 0x1F
on = true
off = false
)",
         {{"organization", str("acme")},
          {"port", num("5038")},
          {"ratio", num("-1.5e3")},
          {"frac", num(".5")},
          {"hex", num("0x1F")},
          {"on", boolean("true")},
          {"off", boolean("false")}}},
        {R"(s = "q\" b\\ n\n t\t u\u00e9 U\U0001F600 ${var.x("in")}")",
         {{"s", str("q\" b\\ n\n t\t u\xc3\xa9 U\xf0\x9f\x98\x80 ${var.x(\"in\")}")}}},
        // Comments of every kind, commas between items, quoted and dotted keys.
        {"# hash\n// slashes\n/* block\n = not */ a = 1, b = 2 // tail\n\"quoted key\" = \"v\"\nx-y.z_1 = \"d\"\n",
         {{"a", num("1")}, {"b", num("2")}, {"quoted key", str("v")}, {"x-y.z_1", str("d")}}},
        {"l = [1, \"two\", [3], {a = 1},]\nempty = []\no = { x = 1, y = { z = \"w\" } }\n",
         {{"l", list_of({num("1"), str("two"), list, table})}, {"empty", list}, {"o", table}}},
        // Blocks, with and without labels, nested.
        {"service \"web\" \"x\" {\n  port = 80\n  check { path = \"/\" }\n}\nlimits {}\nHost = \"h\"\n",
         {{"service", table}, {"limits", table}, {"host", str("h")}}},
        {"doc = <<EOF\nline one\n  line two\nEOF\nnext = 1\n",
         {{"doc", str("line one\n  line two\n")}, {"next", num("1")}}},
        {"doc = <<-EOT\n    a\n      b\n    EOT\n", {{"doc", str("a\n  b\n")}}},
        {"empty = <<EOF\nEOF\n", {{"empty", str("")}}},
        {"a = 1\nA = \"later\"\n", {{"a", str("later")}}},
        {"", {}},
        {"# nothing\n", {}},
    };
    for (const Case& c : cases) {
        Entries out;
        EXPECT_EQ(parse_hcl(c.text, out), std::nullopt) << c.text;
        EXPECT_EQ(out, c.want) << c.text;
    }
}

TEST(Hcl, ErrorsSayWhere) {
    const std::pair<std::string, std::string> cases[] = {
        {"a = ", "line 1, column 5: expected a value"},
        {"a = 1\nb = \"open\n", "line 2, column 5: string not terminated"},
        {"a = 1\n\n  b\n", "line 4, column 1: expected '=' or '{' after key \"b\""},
        {"a = bare", "line 1, column 5: unexpected identifier \"bare\""},
        {"a = [1 2]", "line 1, column 8: expected ',' or ']'"},
        {"a {\n b = 1\n", "line 3, column 1: expected '}'"},
        {"a = 1 }", "line 1, column 7: expected a key"},
        {"= 1", "line 1, column 1: expected a key"},
        {"a = 1\n/* open", "line 2, column 1: comment not terminated"},
        {"a = 12ab", "line 1, column 5: malformed number"},
        {"a = 1.", "line 1, column 5: malformed number"},
        {"a = <<EOF\nno end\n", "line 1, column 5: heredoc not terminated"},
        {"a = <<\nx\n", "malformed heredoc"},
        {"a = \"\\q\"", "line 1, column 6: unknown escape"},
        {"a = \"\\u12\"", "malformed unicode escape"},
        {"a = \"\\uD800\"", "no unicode character"},
        {"a = @", "line 1, column 5: unexpected character '@'"},
    };
    for (const auto& [input, error] : cases) {
        Entries out;
        ParseError err = parse_hcl(input, out);
        ASSERT_TRUE(err.has_value()) << input;
        EXPECT_NE(err->find(error), std::string::npos) << input << "\n  gave: " << *err;
        // Catches keys stored before the error was met, such as `a` in the row whose second line
        // leaves a string open.
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
}  // namespace quorvel::config
