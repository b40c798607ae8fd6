/*
 * Tests gunzip on members made by the gzip tool and on larger ones made here with zlib. It checks
 * that members in a row decode to one joined text, that damaged and cut-off input give different
 * errors, and that the size bound covers the whole output. The failure tests for damage and size
 * also expect the output to be left empty.
 */
#include "lib/http/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace quorvel::http {
namespace {

// Made by the gzip tool, not by zlib: `printf '...' | gzip -9n`.
const unsigned char plain_member[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0x4a, 0xce, 0x48, 0xcc, 0xcb, 0x4b, 0xcd,
    0x51, 0xb2, 0x52, 0x4a, 0x2d, 0x4b, 0xcd, 0x2b, 0x29, 0x56, 0xd2, 0x51, 0xca, 0x4d, 0x2d, 0x2e, 0x4e, 0x4c, 0x4f,
    0x05, 0x0a, 0x65, 0xa4, 0xe6, 0xe4, 0xe4, 0xeb, 0x28, 0xa4, 0x57, 0x65, 0x16, 0x00, 0xc5, 0xf3, 0x94, 0xac, 0xa2,
    0x0d, 0x75, 0x8c, 0x74, 0x8c, 0x63, 0x6b, 0x01, 0x13, 0x6b, 0x15, 0xf3, 0x38, 0x00, 0x00, 0x00};
const std::string plain_text = R"({"channel":"events","message":"hello, gzip","n":[1,2,3]})";

// `gzip -9 a.json`: its header carries a file name and a time.
const unsigned char named_member[] = {0x1f, 0x8b, 0x08, 0x08, 0x80, 0x00, 0x92, 0x65, 0x02, 0x03,
                                      0x61, 0x2e, 0x6a, 0x73, 0x6f, 0x6e, 0x00, 0xab, 0x56, 0xca,
                                      0xcd, 0x2f, 0x4a, 0x55, 0xb2, 0x2a, 0x29, 0x2a, 0x4d, 0xad,
                                      0x05, 0x00, 0x32, 0x1b, 0x12, 0x0f, 0x0d, 0x00, 0x00, 0x00};
const std::string named_text = R"({"more":true})";

// The length comes from the array type, because the data contains zero bytes at which a C string
// would end.
template <std::size_t N>
std::string bytes(const unsigned char (&b)[N]) {
    return std::string(reinterpret_cast<const char*>(b), N);
}

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
// deflateBound gives room for the worst case, so a single deflate call with Z_FINISH must reach
// the end.
std::string gzip(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(Gunzip, DecodesMembersInARow) {
    struct Case {
        const char* what;
        std::string in;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"one member", bytes(plain_member), plain_text},
        {"a header with a file name", bytes(named_member), named_text},
        {"two members", bytes(plain_member) + bytes(named_member), plain_text + named_text},
        {"an empty body", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts non-empty to show that gunzip replaces the old content, even when the input is
        // empty.
        std::string out = "replaced", error;
        EXPECT_TRUE(gunzip(c.in, out, 1 << 20, error)) << error;
        EXPECT_EQ(out, c.want);
    }
}

TEST(Gunzip, CorruptDataFails) {
    const std::string good = bytes(plain_member);
    struct Case {
        const char* what;
        std::size_t at;  // the byte flipped
    };
    // A member ends with a four-byte CRC and a four-byte length, so size - 6 falls in the first
    // and size - 2 in the second.
    const std::vector<Case> cases = {
        {"magic", 1}, {"method", 2}, {"deflate data", 20}, {"CRC", good.size() - 6}, {"length", good.size() - 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string in = good, out, error;
        // XOR with a nonzero value changes the byte whatever it was.
        in[c.at] = static_cast<char>(in[c.at] ^ 0x41);
        EXPECT_FALSE(gunzip(in, out, 1 << 20, error));
        EXPECT_EQ(error, "corrupt gzip data");
        EXPECT_TRUE(out.empty());
    }
    std::string out, error;
    EXPECT_FALSE(gunzip(good + "junk after the member", out, 1 << 20, error));
    EXPECT_EQ(error, "corrupt gzip data");
}

TEST(Gunzip, EveryTruncationFails) {
    const std::string good = bytes(plain_member) + bytes(named_member);
    // Starts at 1 because empty input is valid and decodes to nothing.
    for (std::size_t n = 1; n < good.size(); ++n) {
        if (n == sizeof plain_member) continue;  // a whole first member
        std::string out, error;
        EXPECT_FALSE(gunzip(good.substr(0, n), out, 1 << 20, error)) << "cut at " << n;
        EXPECT_EQ(error, "truncated gzip data") << "cut at " << n;
    }
}

// A large body, so the output grows through several steps before the bound.
TEST(Gunzip, DecodedSizeIsBounded) {
    std::string text;
    for (int i = 0; text.size() < (3u << 20); ++i) text += R"({"event":"Hangup","seq":)" + std::to_string(i) + "},";
    // Two members, so the bound must hold across both; the second adds the 4 bytes in total.
    const std::string in = gzip(text) + gzip("tail");
    const std::size_t total = text.size() + 4;

    std::string out, error;
    EXPECT_TRUE(gunzip(in, out, total, error)) << error;
    EXPECT_EQ(out, text + "tail");

    // The first two bounds leave room for the entire first member and are exceeded only by "tail";
    // the others are exceeded within the first.
    for (std::size_t max : {total - 1, text.size(), std::size_t{1000}, std::size_t{0}}) {
        SCOPED_TRACE(max);
        EXPECT_FALSE(gunzip(in, out, max, error));
        EXPECT_EQ(error, "decoded body too large");
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
}  // namespace quorvel::http
