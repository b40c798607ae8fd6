/*
 * Checks the command-line parser against a table of argument lists, and the quoting helper against
 * a few strings. Each row gets its own FlagSet with one boolean flag, so nothing carries over
 * between rows. A row gives the expected outcome, flag value and diagnostics, and the arguments
 * left over.
 */
#include "lib/flags/flags.hpp"

#include <gtest/gtest.h>

namespace flags = quorvel::flags;

namespace {

// Help prints this alone; the error rows expect it after their one-line message.
const std::string kUsage = "Usage of prog:\n  -v\tVersion\n";

struct Case {
    std::vector<std::string> args;
    flags::Outcome outcome;
    bool v;
    std::string diagnostics;
    std::vector<std::string> rest;
};

TEST(FlagSet, ParsesLikeTheSingleDashConvention) {
    using O = flags::Outcome;
    const Case cases[] = {
        {{}, O::ok, false, "", {}},
        {{"-v"}, O::ok, true, "", {}},
        {{"--v"}, O::ok, true, "", {}},
        {{"-v=true"}, O::ok, true, "", {}},
        {{"-v=T"}, O::ok, true, "", {}},
        {{"-v=1"}, O::ok, true, "", {}},
        {{"-v=false"}, O::ok, false, "", {}},
        {{"--v=False"}, O::ok, false, "", {}},
        {{"-v", "false"}, O::ok, true, "", {"false"}},  // never takes the next argument
        {{"x", "-v"}, O::ok, false, "", {"x", "-v"}},
        {{"-", "-v"}, O::ok, false, "", {"-", "-v"}},
        {{"--", "-v"}, O::ok, false, "", {"-v"}},
        {{"-h"}, O::help, false, kUsage, {}},
        {{"--help"}, O::help, false, kUsage, {}},
        {{"-x"}, O::error, false, "flag provided but not defined: -x\n" + kUsage, {}},
        {{"--x=1"}, O::error, false, "flag provided but not defined: -x\n" + kUsage, {}},
        {{"-v=yes"}, O::error, false, "invalid boolean value \"yes\" for -v: parse error\n" + kUsage, {}},
        {{"-v="}, O::error, false, "invalid boolean value \"\" for -v: parse error\n" + kUsage, {}},
        {{"---v"}, O::error, false, "bad flag syntax: ---v\n" + kUsage, {}},
        {{"-=v"}, O::error, false, "bad flag syntax: -=v\n" + kUsage, {}},
    };
    for (const auto& c : cases) {
        flags::FlagSet fs("prog");
        // The pointer is taken before parse and read after it. Rows that end in help or an error
        // expect the default, false.
        const bool* v = fs.define_bool("v", false, "Version");
        std::string diag;
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(fs.parse(c.args, diag), c.outcome) << label;
        EXPECT_EQ(*v, c.v) << label;
        EXPECT_EQ(diag, c.diagnostics) << label;
        // Help and error rows say nothing about the leftover arguments, so their empty list is not
        // compared.
        if (c.outcome == O::ok) {
            EXPECT_EQ(fs.rest(), c.rest) << label;
        }
    }
}

TEST(Quote, EscapesLikeAQuotedString) {
    EXPECT_EQ(flags::quote("quorvel"), "\"quorvel\"");
    // The valid two-byte é passes through unchanged, while the lone 0xff becomes a hex escape.
    EXPECT_EQ(flags::quote("a\"b\\c\t\x01\xff é"), "\"a\\\"b\\\\c\\t\\x01\\xff é\"");
    // A lead byte that begins no UTF-8 sequence does not swallow what follows.
    EXPECT_EQ(flags::quote("\xff\x80\x80"), "\"\\xff\\x80\\x80\"");
}

}  // namespace
