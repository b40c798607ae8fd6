#include "lib/config/formats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/config/support.hpp"

namespace quorvel::config {
namespace {

using namespace testing;

struct Good {
    std::string text;
    Entries want;
};

struct Bad {
    std::string text;
    std::string error;  // a part of the message
};

void expect_parses(Parser parse, const std::vector<Good>& cases) {
    for (const Good& c : cases) {
        Entries got;
        EXPECT_EQ(parse(c.text, got), std::nullopt) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

void expect_fails(Parser parse, const std::vector<Bad>& cases) {
    for (const Bad& c : cases) {
        Entries got{{"kept", str("x")}};
        ParseError err = parse(c.text, got);
        ASSERT_TRUE(err.has_value()) << c.text;
        EXPECT_NE(err->find(c.error), std::string::npos) << c.text << "\n  gave: " << *err;
        EXPECT_EQ(got, (Entries{{"kept", str("x")}})) << "entries touched by a failed parse: " << c.text;
    }
}

TEST(Json, Values) {
    expect_parses(parse_json,
                  {
                      {R"({"Host": "h", "port": 5038, "ratio": 1.50, "big": 1e3, "neg": -7, "on": true, "off": false})",
                       {{"host", str("h")},
                        {"port", num("5038")},
                        {"ratio", num("1.50")},
                        {"big", num("1e3")},
                        {"neg", num("-7")},
                        {"on", boolean("true")},
                        {"off", boolean("false")}}},
                      {R"({"n": null, "l": [1, {"a": []}], "t": {"x": {"y": 1}}, "e": ""})",
                       {{"n", null}, {"l", list}, {"t", table}, {"e", str("")}}},
                      // The later of two keys that fold to the same name wins.
                      {R"({"a": 1, "A": "two", "nested": {"a": 3}})", {{"a", str("two")}, {"nested", table}}},
                      {R"({"u": "\u00e9\n", "huge": 123456789012345678901234567890})",
                       {{"u", str("\xc3\xa9\n")}, {"huge", num("123456789012345678901234567890")}}},
                      {"{}", {}},
                  });
    expect_fails(parse_json, {
                                 {"", "unexpected end of input"},
                                 {"[1, 2]", "top level"},
                                 {"\"text\"", "top level"},
                                 {R"({"a": 1} {"b": 2})", "expected end of input"},
                                 {R"({"a": tru})", "line 1, column"},
                                 {"{\"a\": \"\xff\"}", "invalid string"},
                             });
}

TEST(Toml, Values) {
    expect_parses(parse_toml, {
                                  {"Host = \"h\"\nport = 5038\nratio = 1.5\nhex = 0xff\non = true\nlit = 'c:\\x'\n",
                                   {{"host", str("h")},
                                    {"port", num("5038")},
                                    {"ratio", num("1.5")},
                                    {"hex", num("0xFF")},
                                    {"on", boolean("true")},
                                    {"lit", str("c:\\x")}}},
                                  {"when = 1979-05-27T07:32:00Z\nday = 1979-05-27\nl = [1, 2]\n[t]\nx = 1\n[u.v]\n",
                                   {{"when", str("1979-05-27T07:32:00Z")},
                                    {"day", str("1979-05-27")},
                                    {"l", list},
                                    {"t", table},
                                    {"u", table}}},
                                  {"a.b.c = 1\nml = \"\"\"\nx.y = 2\"\"\"\n", {{"a", table}, {"ml", str("x.y = 2")}}},
                                  {"", {}},
                              });
    expect_fails(parse_toml, {
                                 {"a = \n", "line 1"},
                                 {"a = 1\na = 2\n", "line 2"},
                                 {"[t]\n[t]\n", "line 2"},
                                 {"a = \"unterminated\n", "line 1"},
                             });
}

TEST(Yaml, Values) {
    expect_parses(
        parse_yaml,
        {
            {"Host: example.org\nport: 5038\nquoted: \"5038\"\nsingle: 'yes'\nflag: on\nempty:\ntilde: ~\n",
             {{"host", str("example.org")},
              {"port", num("5038")},
              {"quoted", str("5038")},
              {"single", str("yes")},
              {"flag", boolean("on")},
              {"empty", null},
              {"tilde", null}}},
            {"block: |\n  two\n  lines\nfolded: >\n  a\n  b\nl: [1, 2]\nm: {a: 1}\nseq:\n  - x\n",
             {{"block", str("two\nlines\n")}, {"folded", str("a b\n")}, {"l", list}, {"m", table}, {"seq", list}}},
            {"s: !!str 5038\ni: !!int \"12\"\nb: !!bool \"yes\"\nn: !!null \"\"\n",
             {{"s", str("5038")}, {"i", num("12")}, {"b", boolean("yes")}, {"n", null}}},
            // Keys of a merged map fill in what the map does not say itself.
            {"base: &b {host: h, port: 1}\nport: 2\n<<: *b\n",
             {{"base", table}, {"host", str("h")}, {"port", num("2")}}},
            {"a: 1\nA: 2\n", {{"a", num("2")}}},
            {"", {}},
            {"# only a comment\n", {}},
            {"---\n...\n", {}},
        });
    expect_fails(parse_yaml, {
                                 {"- a\n- b\n", "top level is not a map"},
                                 {"just text\n", "top level is not a map"},
                                 {"a: [1, 2\n", "line 2"},
                                 {"a: b\n c: d\n  - e\n", "line "},
                                 {"a: *nowhere\n", "anchor"},
                                 {"? [a, b]\n: c\n", "not a scalar"},
                                 {"<<: 1\n", "merge"},
                             });
}

TEST(Yaml, PlainScalarsReadByYaml11Rules) {
    const std::vector<std::string> nulls = {"", "~", "null", "Null", "NULL"};
    const std::vector<std::string> booleans = {"y",  "Y",  "yes",  "Yes",  "YES",  "n",     "N",     "no",
                                               "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
                                               "on", "On", "ON",   "off",  "Off",  "OFF"};
    const std::vector<std::string> numbers = {
        "0",      "5038",  "-17",   "+17",  "1_000",   "0x1F",   "0xdead_beef", "-0x1f",     "0o17", "017",
        "0b1010", "0b1_0", "1.5",   "-1.5", "1.5e+07", "1.5E-3", "1e10",        ".5",        "1.",   "6.8523015e+5",
        ".inf",   "-.inf", "+.Inf", ".INF", ".nan",    ".NaN",   ".NAN",        "190:20:30", "1:20", "-1:20.5",
    };
    const std::vector<std::string> texts = {
        "NULL ", "nil", "None",  "yEs", "oN",   "tRUE",      "T",        "F",     "+",    "-",    ".",
        "0x",    "0xg", "0b102", "0o8", "_1",   "1e",        "e5",       "1.2.3", "1:60", "0:30", "-.nan",
        ".Nan",  "inf", "nan",   "1 2", "12ab", "127.0.0.1", "5038/tcp", "v1.0",  "--1",
    };
    for (const std::string& s : nulls) EXPECT_EQ(classify_yaml_plain(s), Kind::null) << '"' << s << '"';
    for (const std::string& s : booleans) EXPECT_EQ(classify_yaml_plain(s), Kind::boolean) << s;
    for (const std::string& s : numbers) EXPECT_EQ(classify_yaml_plain(s), Kind::number) << s;
    for (const std::string& s : texts) EXPECT_EQ(classify_yaml_plain(s), Kind::text) << '"' << s << '"';
}

// Nesting past the bound is refused as a parse error, whatever builds it;
// nesting below it is accepted. A crash or a stack overflow fails the run.
TEST(Formats, NestingIsBounded) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const int deep = 100000;
    const int fine = max_depth - 2;
    struct Case {
        Parser parse;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {parse_json, "{\"a\":" + repeat("[", deep), false},
        {parse_json, "{\"a\":" + repeat("[", fine) + repeat("]", fine) + "}", true},
        {parse_yaml, "a: " + repeat("[", deep), false},
        {parse_yaml, "a: " + repeat("{b: ", deep), false},
        {parse_yaml, "a: " + repeat("[", fine) + repeat("]", fine), true},
        {parse_hcl, "a = " + repeat("[", deep), false},
        {parse_hcl, repeat("a {\n", deep), false},
        {parse_hcl, "a = " + repeat("[", fine) + repeat("]", fine), true},
        {parse_toml, "a = " + repeat("[", deep), false},
        // toml++ bounds arrays and inline tables itself, not dotted keys.
        {parse_toml, "a" + repeat(".a", deep) + " = 1\n", false},
        {parse_toml, "[a" + repeat(".a", deep) + "]\n", false},
        {parse_toml, "[[a" + repeat(".a", deep) + "]]\n", false},
        {parse_toml, "x = [" + repeat("{a.a.a.a.a.a.a.a = [", 100) + repeat("]}", 100) + "]\n", false},
        {parse_toml, "a" + repeat(".a", fine - 1) + " = 1\n", true},
        // Dots in values, strings and comments are not key parts.
        {parse_toml,
         "f = [" + repeat("1.5, ", deep) + "]\ns = \"" + repeat(".", deep) + "\"\n# " + repeat(".", deep) +
             "\nm = '''" + repeat(".", deep) + "'''\nt = 07:32:00.5\n",
         true},
        {parse_toml, "[\"" + repeat(".", deep) + "\"]\n'" + repeat(".", deep) + "' = 1\n", true},
    };
    for (const Case& c : cases) {
        Entries out;
        ParseError err = c.parse(c.text, out);
        EXPECT_EQ(err.has_value(), !c.ok) << c.text.substr(0, 60) << (err ? "\n  gave: " + *err : "");
    }
}

}  // namespace
}  // namespace quorvel::config
