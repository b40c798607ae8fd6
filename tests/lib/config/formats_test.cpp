/*
 * Feeds literal JSON, TOML and YAML text to the parsers and compares the resulting entries, or a
 * part of the error message, with what each row of a table expects. Two helpers hold the shared
 * contract: a successful parse returns no error and fills the caller's entries, while a failed one
 * returns a message and leaves the entries as they were. The tests for one format supply rows to
 * those helpers; the scalar and nesting tests at the end loop over tables of their own, and the
 * nesting one also covers HCL. In the expected entries, keys are lower case and nested maps are
 * reduced to a marker.
 */
#include "lib/config/formats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/config/support.hpp"

namespace quorvel::config {
namespace {

using namespace testing;

// Entries are compared whole, so a key missing from `want` fails the row just as a wrong value
// does.
struct Good {
    std::string text;
    Entries want;
};

struct Bad {
    std::string text;
    std::string error;  // a part of the message
};

// Each row starts from empty entries, so nothing carries over. The checks are not fatal: a wrong
// row is reported with its text and the remaining rows still run.
void expect_parses(Parser parse, const std::vector<Good>& cases) {
    for (const Good& c : cases) {
        Entries got;
        EXPECT_EQ(parse(c.text, got), std::nullopt) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// The counterpart for refused input. It checks the message and also that a failure leaves no trace
// in the caller's entries.
void expect_fails(Parser parse, const std::vector<Bad>& cases) {
    for (const Bad& c : cases) {
        // The seeded entry gives the last check its force: a parser that cleared its output, or
        // stored the keys it had read before the error, would no longer compare equal.
        Entries got{{"kept", str("x")}};
        ParseError err = parse(c.text, got);
        // Fatal because the next line dereferences `err`. It leaves only this helper, skipping the
        // later rows, and the calling test goes on.
        ASSERT_TRUE(err.has_value()) << c.text;
        EXPECT_NE(err->find(c.error), std::string::npos) << c.text << "\n  gave: " << *err;
        EXPECT_EQ(got, (Entries{{"kept", str("x")}})) << "entries touched by a failed parse: " << c.text;
    }
}

// Numbers are compared by their spelling: 1.50 keeps its last zero, 1e3 is not expanded, and the
// 30-digit integer must come back with all its digits, which a 64-bit integer or a double could
// not hold.
TEST(Json, Values) {
    // `table` stands for a nested object whatever it holds, so {"x": {"y": 1}} and {} expect the
    // same value. `list` is expected for an empty array and also for an array inside another one,
    // so [["x"]] loses its contents.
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
                       {{"n", null}, {"l", list_of({num("1"), table})}, {"t", table}, {"e", str("")}}},
                      // The elements of a top-level array, one level deep.
                      {R"({"events": ["Hangup", "", 5, true, null, [["x"]], {}], "empty": []})",
                       {{"events", list_of({str("Hangup"), str(""), num("5"), boolean("true"), null, list, table})},
                        {"empty", list}}},
                      // The later of two keys that fold to the same name wins.
                      {R"({"a": 1, "A": "two", "nested": {"a": 3}})", {{"a", str("two")}, {"nested", table}}},
                      {R"({"u": "\u00e9\n", "huge": 123456789012345678901234567890})",
                       {{"u", str("\xc3\xa9\n")}, {"huge", num("123456789012345678901234567890")}}},
                      {"{}", {}},
                  });
    // The two "top level" rows are valid JSON, but an array or a string has no keys to store as
    // settings. The byte \xff cannot occur in UTF-8, and the string holding it is refused, not
    // passed through.
    expect_fails(parse_json, {
                                 {"", "unexpected end of input"},
                                 {"[1, 2]", "top level"},
                                 {"\"text\"", "top level"},
                                 {R"({"a": 1} {"b": 2})", "expected end of input"},
                                 {R"({"a": tru})", "line 1, column"},
                                 {"{\"a\": \"\xff\"}", "invalid string"},
                             });
}

// A dotted name yields an entry for its first part only: [u.v] gives `u` and a.b.c = 1 gives `a`,
// both as tables. Dates and times arrive as text. The `x.y = 2` inside the multi-line string is
// value text and must not produce a key `x`.
TEST(Toml, Values) {
    // The source spelling is not kept in every case here: 0xff is expected back as 0xFF.
    expect_parses(parse_toml,
                  {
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
                        {"l", list_of({num("1"), num("2")})},
                        {"t", table},
                        {"u", table}}},
                      {"a.b.c = 1\nml = \"\"\"\nx.y = 2\"\"\"\n", {{"a", table}, {"ml", str("x.y = 2")}}},
                      {"events = [\"Hangup\", 'DialBegin', [\"x\"], {a = 1}]\nempty = []\n",
                       {{"events", list_of({str("Hangup"), str("DialBegin"), list, table})}, {"empty", list}}},
                      {"", {}},
                  });
    // The repeated names are spelled exactly alike and are refused at the second one. The JSON and
    // YAML tables instead repeat a name in another case, where the later value wins.
    expect_fails(parse_toml, {
                                 {"a = \n", "line 1"},
                                 {"a = 1\na = 2\n", "line 2"},
                                 {"[t]\n[t]\n", "line 2"},
                                 {"a = \"unterminated\n", "line 1"},
                             });
}

// A tag overrides what spelling and quoting would give: `!!str 5038` is text and `!!int "12"` is a
// number, while untagged they would be the reverse. Booleans keep their spelling, so `on` is
// expected as boolean("on") and not as "true".
TEST(Yaml, Values) {
    // In the row with two merge keys, `a` is 1 from the first map of the list. `c` is 2 in that
    // list but 3 in the later merge, so it ends as 3. `b` is 1 in the list but 4 in the map
    // itself, so it ends as 4.
    expect_parses(parse_yaml,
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
                       {{"block", str("two\nlines\n")},
                        {"folded", str("a b\n")},
                        {"l", list_of({num("1"), num("2")})},
                        {"m", table},
                        {"seq", list_of({str("x")})}}},
                      {"s: !!str 5038\ni: !!int \"12\"\nb: !!bool \"yes\"\nn: !!null \"\"\n",
                       {{"s", str("5038")}, {"i", num("12")}, {"b", boolean("yes")}, {"n", null}}},
                      // Keys of a merged map fill in what the map does not say itself.
                      {"base: &b {host: h, port: 1}\nport: 2\n<<: *b\n",
                       {{"base", table}, {"host", str("h")}, {"port", num("2")}}},
                      {"a: 1\nA: 2\n", {{"a", num("2")}}},
                      // Of a list of merged maps the first wins; of two merge keys the
                      // later; the map's own keys win over both.
                      {"<<: [{a: 1, b: 1}, {a: 2, c: 2}]\n<<: {c: 3}\nb: 4\n",
                       {{"a", num("1")}, {"b", num("4")}, {"c", num("3")}}},
                      // The elements of a top-level list, aliases followed.
                      {"x: &n [a]\nevents: [*n, b, ~, {c: d}, 'on']\n",
                       {{"x", list_of({str("a")})}, {"events", list_of({list, str("b"), null, table, str("on")})}}},
                      // Tabs in quoted and block text, and in comments.
                      {"a: \"x\ty\"\nb: |  # c\td\n  z\n  \tw\n#\te\n", {{"a", str("x\ty")}, {"b", str("z\n\tw\n")}}},
                      // "!" alone is no tag: the text reads as if untagged.
                      {"a: ! 12\nb: !\n", {{"a", num("12")}, {"b", null}}},
                      {"", {}},
                      {"# only a comment\n", {}},
                      {"---\n...\n", {}},
                  });
    expect_fails(parse_yaml,
                 {
                     {"- a\n- b\n", "top level is not a map"},
                     {"just text\n", "top level is not a map"},
                     {"a: [1, 2\n", "line 2"},
                     {"a: b\n c: d\n  - e\n", "line "},
                     {"a: *nowhere\n", "anchor"},
                     {"? [a, b]\n: c\n", "not a scalar"},
                     {"<<: 1\n", "merge"},
                     // A quoted text left open runs to the end of the file.
                     {"organization: \"x\nusername: quorvel\n", "line 3, column 1: found unexpected end of stream"},
                     {"organization: 'x\nusername: quorvel\n", "unexpected end of stream"},
                     {"a: 1\n---\nb: 2\n", "line 2, column 1: a second document"},
                     {"a: 1\n---\n", "a second document"},
                     {"a: &x 1\nb: &x 2\n", "line 2, column 4: anchor \"x\" defined a second time"},
                     {"a:\tb\n", "line 1, column 3: found a tab character"},
                     {"a: b\t# c\n", "line 1, column 5: found a tab character"},
                     {"a: |\t\n  b\n", "line 1, column 5: found a tab character"},
                     {"a: !foo b\n", "unsupported tag \"!foo\""},
                     {"a: !!binary aGk=\n", "unsupported tag"},
                     {"a: !!str [b]\n", "unsupported tag"},
                     {"a: !!int b\n", "\"b\" is not a valid !!int"},
                     {"a: =\n", "may stand only as a key"},
                     {"a: [b?c]\n", "flow collection"},
                     {"{a: 1}\nb: 2\n", "line 2"},
                     {"a: \"\xff\"\n", "line 1, column 5: invalid leading UTF-8 octet"},
                 });
}

// Calls the classifier directly, so quotes and tags play no part. Letter case matters: yes, Yes
// and YES are booleans while yEs is text, and .nan, .NaN and .NAN are numbers while .Nan is text.
TEST(Yaml, PlainScalarsReadByYaml11Rules) {
    const std::vector<std::string> nulls = {"", "~", "null", "Null", "NULL"};
    const std::vector<std::string> booleans = {"y",  "Y",  "yes",  "Yes",  "YES",  "n",     "N",     "no",
                                               "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
                                               "on", "On", "ON",   "off",  "Off",  "OFF"};
    // Colons make base-60 numbers: 190:20:30 stands for 190 * 3600 + 20 * 60 + 30 = 685230. A
    // later group has to stay below 60, which is why 1:60 is among the texts below.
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
    // The quotes in the message make a trailing space visible, as in "NULL ".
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
    // Deep enough that a parser recursing once per level with no bound would be likely to exhaust
    // the stack before it could return an error.
    const int deep = 100000;
    // Two below the bound leaves a margin for levels that the surrounding document adds. The
    // accepted dotted TOML key is one part plus `fine - 1` more, so it has exactly `fine` parts.
    const int fine = max_depth - 2;
    struct Case {
        Parser parse;
        std::string text;
        bool ok;
    };
    // The dotted TOML rows that must fail are well-formed, so only a depth bound can refuse them.
    // The row with inline tables mixes both kinds of nesting: 100 repeats open 201 brackets and
    // braces but stack 800 key parts, 8 per key, so looking at each key on its own would miss the
    // total.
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
        // The message shows only the first 60 characters because some inputs run to hundreds of
        // thousands.
        EXPECT_EQ(err.has_value(), !c.ok) << c.text.substr(0, 60) << (err ? "\n  gave: " + *err : "");
    }
}

}  // namespace
}  // namespace quorvel::config
