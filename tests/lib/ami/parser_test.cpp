/*
 * Feeds text to the AMI parser in chunks and compares the messages and drop counters that come out
 * with expected ones. parse_cut runs one input through a new parser and gathers the result in an
 * Outcome; expect_split_invariant repeats that for many ways of cutting the same bytes. The
 * fixture table and the table of bounds both go through this check, while the other tests drive a
 * parser or a Message directly.
 */
#include "lib/ami/parser.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace quorvel::ami {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps the order in which a Message yields its fields, so comparing the result checks sorting as
// well as content.
std::vector<Fields> fields_of(const std::vector<Message>& ms) {
    std::vector<Fields> out;
    for (const auto& m : ms) {
        Fields f;
        for (auto [name, value] : m) f.emplace_back(name, value);
        out.push_back(std::move(f));
    }
    return out;
}

// Equality covers the messages and both counters, so a run that yields the right messages but
// miscounts a drop still fails.
struct Outcome {
    std::vector<Fields> messages;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_bytes = 0;
    bool operator==(const Outcome&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
        for (const auto& m : o.messages) os << testing::PrintToString(m) << "\n";
        return os << "dropped " << o.dropped << " (" << o.dropped_bytes << " bytes)";
    }
};

// Feeds `raw` cut at the given offsets (ascending).
Outcome parse_cut(std::string_view raw, const std::vector<std::size_t>& cuts, std::size_t max,
                  std::size_t max_fields = Parser::default_max_fields) {
    // A new parser for each call keeps the counters and any half-read message from leaking between
    // runs.
    Parser p(max, max_fields);
    std::vector<Message> out;
    std::size_t from = 0;
    // For 8 bytes and cuts {2, 5} the chunks are [0,2), [2,5) and, after the loop, [5,8). The
    // offsets must ascend, since cut - from is unsigned and would wrap.
    for (std::size_t cut : cuts) {
        p.feed(raw.substr(from, cut - from), out);
        from = cut;
    }
    p.feed(raw.substr(from), out);
    return {fields_of(out), p.dropped_oversize(), p.dropped_bytes()};
}

// The same bytes give the same outcome in one chunk, one byte at a time,
// and cut at every one or two places.
void expect_split_invariant(std::string_view raw, const Outcome& want, std::size_t max,
                            std::size_t max_fields = Parser::default_max_fields) {
    EXPECT_EQ(parse_cut(raw, {}, max, max_fields), want) << "one chunk";
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < raw.size(); ++i) every.push_back(i);
    EXPECT_EQ(parse_cut(raw, every, max, max_fields), want) << "byte by byte";
    for (std::size_t i = 1; i < raw.size(); ++i) {
        // Starting j at i makes the middle chunk empty when both are equal, which covers the
        // single cut and an empty feed. The number of runs grows with the square of the length:
        // 100 bytes take 4950 parses, so inputs should stay short.
        for (std::size_t j = i; j < raw.size(); ++j) {
            const auto got = parse_cut(raw, {i, j}, max, max_fields);
            if (got != want) {
                ADD_FAILURE() << "cut at " << i << " and " << j;
                // Stops at the first bad cut, as one defect could otherwise report thousands of
                // failures.
                return;
            }
        }
    }
}

// Takes the length from the array type because building a string from a plain pointer would stop
// at the first zero byte. "Ab\0" has N = 4 with its terminator and gives 3 bytes.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

struct Case {
    const char* what;
    std::string raw;
    std::vector<Fields> want;  // each message's fields in byte order of names
};

// Blanks after the colon are dropped but trailing ones stay, so "Name \t: \t value  " gives "value
// ". A line that starts with the colon adds no field, while blanks before the colon give a field
// with an empty name.
const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {"CR LF event",
         "Event: Hangup\r\nPrivilege: call,all\r\nChannel: SIP/100-00000001\r\nCause: 16\r\n\r\n",
         {{{"Cause", "16"}, {"Channel", "SIP/100-00000001"}, {"Event", "Hangup"}, {"Privilege", "call,all"}}}},
        {"LF reply",
         "Response: Success\nActionID: 42\nMessage: Authentication accepted\n\n",
         {{{"ActionID", "42"}, {"Message", "Authentication accepted"}, {"Response", "Success"}}}},
        {"first colon splits",
         "Channel: SIP/100:5060\r\nURL:: x\r\n\r\n",
         {{{"Channel", "SIP/100:5060"}, {"URL", ": x"}}}},
        {"blanks around the colon",
         "Name \t: \t value  \r\nEmpty:\r\nTabs:\tv\t\r\n\r\n",
         {{{"Empty", ""}, {"Name", "value  "}, {"Tabs", "v\t"}}}},
        {"later duplicate wins, case kept",
         "Event: A\r\nvalue: 1\r\nValue: 2\r\nvalue: 3\r\n\r\n",
         {{{"Event", "A"}, {"Value", "2"}, {"value", "3"}}}},
        {"names sort by unsigned bytes",
         bytes("ChannelStateDesc: a\r\nChannelState: b\r\nZ\xc3\xa9: c\r\na: d\r\n\xc3\xa9: e\r\nAb\0: f\r\nAb: "
               "g\r\n\r\n"),
         {{{"Ab", "g"},
           {bytes("Ab\0"), "f"},
           {"ChannelState", "b"},
           {"ChannelStateDesc", "a"},
           {"Z\xc3\xa9", "c"},
           {"a", "d"},
           {"\xc3\xa9", "e"}}}},
        {"lines that add no field",
         "Event: X\r\nno colon here\r\n: orphan value\r\n  : blank name\r\n\r\n",
         {{{"", "blank name"}, {"Event", "X"}}}},
        {"stray blank lines between messages",
         "\r\n\nEvent: A\r\n\r\n\r\nEvent: B\nX: 1\n\njunk only\n\n",
         {{{"Event", "A"}}, {{"Event", "B"}, {"X", "1"}}}},
        {"a line holding only CR does not end the message",
         "Event: A\r\n\r\r\nX: 1\r\n\r\n",
         {{{"Event", "A"}, {"X", "1"}}}},
        {"only one CR is a line end", "Event: A\r\r\n\r\n", {{{"Event", "A\r"}}}},
        {"unfinished message yields nothing", "Event: A\r\nX: 1\r\n\r", {}},
        {"binary bytes",
         bytes("Event: \0\x01\xff\r\nK\0ey: v\r\n\r\n"),
         {{{"Event", bytes("\0\x01\xff")}, {bytes("K\0ey"), "v"}}}},
    };
    return c;
}

TEST(AmiParser, FixturesParseAlikeHoweverSplit) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.what);
        // Both counters must stay zero here, even for the unfinished message and the one holding
        // only junk.
        expect_split_invariant(c.raw, {c.want, 0}, Parser::default_max_message_bytes);
    }
}

TEST(AmiParser, MessageLooksUpByExactName) {
    Parser p;
    auto ms = p.feed("Event: Hangup\r\nCause: 16\r\n\r\nResponse: Success\r\n\r\n");
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].get("Cause"), "16");
    EXPECT_EQ(ms[0].get("cause"), std::nullopt);
    EXPECT_TRUE(ms[0].is_event());
    EXPECT_FALSE(ms[1].is_event());
    EXPECT_EQ(ms[1].size(), 1u);
}

// Bound 10 bytes: "A: 12345\r\n" is exactly 10 and fits; one more does not.
// Bound 3 fields: a fourth drops the message, lines without a field aside.
// A dropped message counts all its bytes, its closing empty line included.
TEST(AmiParser, OversizeMessageIsDroppedAndTheNextParsed) {
    const std::string next = "E: s\r\n\r\n";
    struct Bound {
        std::string first;
        std::size_t max_bytes, max_fields;
        std::uint64_t dropped;
    };
    // The byte bound applies to the sum of the lines: three lines of 6 bytes make 18 and exceed
    // 10, though each would fit alone.
    const std::vector<Bound> bounds = {
        {"A: 12345\r\n\r\n", 10, 3, 0},
        {"A: 123456\r\n\r\n", 10, 3, 1},
        {"A: 1\r\nB: 2\r\nC: 3\r\n\r\n", 10, 3, 1},
        {"A: 12345\n\r\n", 10, 3, 0},
        {"A: 12345678901234567890\r\nB: 2\r\n\r\n", 10, 3, 1},
        {"A: 1\r\nB: 2\r\nC: 3\r\n\r\n", 64, 3, 0},
        {"A: 1\r\nnone\r\nB: 2\r\nC: 3\r\n\r\n", 64, 3, 0},
        {"A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 64, 3, 1},
        {"A: 1\nB: 2\nC: 3\nD: 4\nE: 5\n\n", 64, 3, 1},
    };
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.first);
        // "A: 123456\r\n\r\n" is 11 + 2 bytes, so 13 are expected as dropped.
        Outcome want{{}, b.dropped, b.dropped == 0 ? 0 : b.first.size()};
        if (b.dropped == 0) {
            // The expected fields come from a parser with default bounds, so this test checks the
            // limits and leaves field content to the fixtures.
            Parser whole;
            want.messages = fields_of(whole.feed(b.first));
        }
        want.messages.push_back({{"E", "s"}});
        expect_split_invariant(b.first + next, want, b.max_bytes, b.max_fields);
    }
}

TEST(AmiParser, EndlessLineStaysBoundedAndParsingResumes) {
    Parser p(1024);
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(p.feed(chunk).empty());
    // The first LF ends the long line and the second closes the dropped message, hence the + 2 in
    // the byte count below.
    auto ms = p.feed("\n\nEvent: After\r\n\r\n");
    EXPECT_EQ(fields_of(ms), (std::vector<Fields>{{{"Event", "After"}}}));
    EXPECT_EQ(p.dropped_oversize(), 1u);
    EXPECT_EQ(p.dropped_bytes(), 256u * 4096 + 2);
}

TEST(AmiParser, GarbageNeverBreaksTheStream) {
    // The fixed seed gives the same noise and chunk sizes on every run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    std::string noise(1 << 16, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng() & 0xff);
    Parser p(4096);
    std::vector<Message> out;
    for (std::size_t at = 0; at < noise.size();) {
        // Sizes run from 0 to 699, so empty chunks can occur too; the minimum keeps the last one
        // inside the noise.
        const std::size_t n = std::min<std::size_t>(rng() % 700, noise.size() - at);
        p.feed(std::string_view(noise).substr(at, n), out);
        at += n;
    }
    out.clear();
    // The first CR LF ends whatever line the noise left open and the second ends its message. That
    // remainder may itself come out as a message, so only the last one is checked.
    p.feed("\r\n\r\nEvent: After\r\n\r\n", out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(fields_of({out.back()}), (std::vector<Fields>{{{"Event", "After"}}}));
}

TEST(AmiParser, ManyFieldsAreSortedWithLaterDuplicatesWinning) {
    constexpr int n = 10000;
    std::string raw;
    // Adding 100000 gives every name six digits, so byte order matches numeric order. This pass
    // runs downwards to make the parser sort.
    for (int i = n - 1; i >= 0; --i) raw += "F" + std::to_string(100000 + i) + ": old\r\n";
    for (int i = 0; i < n; ++i) raw += "F" + std::to_string(100000 + i) + ": " + std::to_string(i) + "\r\n";
    raw += "\r\n";
    // 20000 field lines go in, so the field bound is raised to that many; 10000 remain once
    // duplicates are merged.
    Parser p(Parser::default_max_message_bytes, 2 * n);
    auto ms = p.feed(raw);
    ASSERT_EQ(ms.size(), 1u);
    ASSERT_EQ(ms[0].size(), static_cast<std::size_t>(n));
    int i = 0;
    for (auto [name, value] : ms[0]) {
        ASSERT_EQ(name, "F" + std::to_string(100000 + i));
        ASSERT_EQ(value, std::to_string(i));
        ++i;
    }
}

TEST(AmiMessage, FromFieldsKeepsValuesAsGiven) {
    // The leading blank of " Timeout " survives here, whereas parsing a line would strip it.
    // Sorting and the later duplicate winning apply as in the parser.
    auto m = Message::from_fields({{"Error", " Timeout "}, {"A", "1"}, {"A", "2"}});
    EXPECT_EQ(fields_of({m}), (std::vector<Fields>{{{"A", "2"}, {"Error", " Timeout "}}}));
}

}  // namespace
}  // namespace quorvel::ami
