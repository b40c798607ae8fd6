/*
 * Checks how parse_properties splits lines into keys and values, expands `${...}` references and
 * refuses references that grow too large or too deep. Values come out as text even when they look
 * like numbers. A reference is looked up among the file's own keys before the environment, so the
 * reference test sets and clears its own variables around the rows that need them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "lib/config/formats.hpp"
#include "lib/config/support.hpp"

namespace quorvel::config {
namespace {

using namespace testing;

// Returns the entries so that a row can be compared in one expression. gtest's fatal checks work
// only in functions returning void, so a failed parse is recorded here and the comparison still
// runs.
Entries parse_ok(const std::string& text) {
    Entries out;
    ParseError err = parse_properties(text, out);
    EXPECT_EQ(err, std::nullopt) << text;
    return out;
}

TEST(Properties, LinesKeysAndValues) {
    struct Case {
        std::string text;
        Entries want;
    };
    const Case cases[] = {
        {"a=1\nb : 2\nc 3\n  d\t=\t4  \n", {{"a", str("1")}, {"b", str("2")}, {"c", str("3")}, {"d", str("4  ")}}},
        // The first unescaped separator ends the key; the rest is value.
        {"url=http://h:80/x=y\nk:v=w\nsp key = v\n",
         {{"url", str("http://h:80/x=y")}, {"k", str("v=w")}, {"sp", str("key = v")}}},
        {"# c=1\n! d=2\n   # e=3\n\n \t\nf=#not a comment\n", {{"f", str("#not a comment")}}},
        {"key\nempty=\ncolon:\n", {{"key", str("")}, {"empty", str("")}, {"colon", str("")}}},
        {"Host=a\nHOST=b\n", {{"host", str("b")}}},
        {"a=1\r\nb=2\rc=3", {{"a", str("1")}, {"b", str("2")}, {"c", str("3")}}},
        // Continuations: odd backslashes join lines, leading blanks go.
        {"a=one \\\n    two\\\n\tthree\nb=x\\\\\nc=y\\\\\\\n  z\n",
         {{"a", str("one twothree")}, {"b", str("x\\")}, {"c", str("y\\z")}}},
        {"a=x\\\n# not a comment\n", {{"a", str("x# not a comment")}}},
        {"a=end\\", {{"a", str("end")}}},
        // Escapes, in keys and values.
        {"my\\ key\\=x\\:y=v\\tw\\nx\\r\\fy\\q\\\\\n", {{"my key=x:y", str("v\tw\nx\r\fyq\\")}}},
        {"u=\\u0041\\u00e9\\u20AC\\uD83D\\uDE00\\uD800x\n",
         {{"u", str("A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbdx")}}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ok(c.text), c.want) << c.text;
}

TEST(Properties, References) {
    ::setenv("QUORVEL_TEST_HOST", "env-host", 1);
    ::unsetenv("QUORVEL_TEST_UNSET");
    struct Case {
        std::string text;
        Entries want;
    };
    const Case cases[] = {
        {"host=${QUORVEL_TEST_HOST}\n", {{"host", str("env-host")}}},
        {"host=[${QUORVEL_TEST_UNSET}]\n", {{"host", str("[]")}}},
        // A key of the file beats the environment, defined before or after.
        {"QUORVEL_TEST_HOST=file\nh=${QUORVEL_TEST_HOST}\n", {{"quorvel_test_host", str("file")}, {"h", str("file")}}},
        {"url=http://${host}:${port}/\nhost=h\nport=${base}1\nbase=50\n",
         {{"url", str("http://h:501/")}, {"host", str("h")}, {"port", str("501")}, {"base", str("50")}}},
        {"Name=n\na=${name}|${NAME}|${Name}\n", {{"name", str("n")}, {"a", str("n|n|n")}}},
        {"a=${b}${b}${b}\nb=x\n", {{"a", str("xxx")}, {"b", str("x")}}},
        {"a=${}\n", {{"a", str("")}}},
        {"a=\\${b}\nb=1\n", {{"a", str("1")}, {"b", str("1")}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ok(c.text), c.want) << c.text;
    ::unsetenv("QUORVEL_TEST_HOST");

    struct Bad {
        std::string text;
        std::string error;
    };
    const Bad bad[] = {
        {"a=${b\n", "key \"a\""},
        {"a=$ {b} $b }${\nb=1\n", "unclosed reference"},
        {"ok=1\nb=x${c}\nc=${b\n", "key \"c\""},
        {"a=${a}\n", "circular reference: a -> a"},
        {"a=${b}\nb=${c}\nc=${A}\n", "circular reference: a -> b -> c -> a"},
        {"a=\\u12G4\n", "line 1"},
        {"x=1\n\ny=\\\n  \\u12\n", "line 3"},
    };
    for (const Bad& c : bad) {
        Entries out;
        ParseError err = parse_properties(c.text, out);
        ASSERT_TRUE(err.has_value()) << c.text;
        EXPECT_NE(err->find(c.error), std::string::npos) << c.text << "\n  gave: " << *err;
    }
}

// Each key is expanded once, so a chain of doubling references stays linear
// until the total size bound refuses it; a long chain is refused by depth.
TEST(Properties, HostileReferencesAreBounded) {
    // Each key doubles the one before it, so k40 would need 16 * 2^40 characters, about 17.6
    // trillion, from a file of 41 short lines.
    std::string doubling = "k0=xxxxxxxxxxxxxxxx\n";
    for (int i = 1; i <= 40; ++i) {
        doubling += "k" + std::to_string(i) + "=${k" + std::to_string(i - 1) + "}${k" + std::to_string(i - 1) + "}\n";
    }
    std::string chain;
    // Every key refers to the next, so expanding k0 means going down 5000 levels.
    for (int i = 0; i < 5000; ++i) chain += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
    std::string fine;
    for (int i = 0; i < 200; ++i) fine += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";

    Entries out;
    ParseError err = parse_properties(doubling, out);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("too much"), std::string::npos) << *err;
    err = parse_properties(chain, out);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("deeper than"), std::string::npos) << *err;
    EXPECT_EQ(parse_properties(fine, out), std::nullopt);
    // k200 is not defined in the file, so the whole chain comes to empty text as long as the
    // environment has no variable of that name.
    EXPECT_EQ(out["k0"], str(""));
}

}  // namespace
}  // namespace quorvel::config
