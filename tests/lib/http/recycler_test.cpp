#include "lib/http/recycler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::http {
namespace {

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t) == 0; }

TEST(Recycler, FreedBlocksServeTheNextRequestsOfTheirSizeUpToTheCap) {
    struct Case {
        std::size_t first, second;
        bool reused;          // the second request gets the first's block
        std::size_t waiting;  // bytes still kept for reuse after the second request
    };
    // Blocks come in sizes of 64 bytes to 8 KiB, a header included.
    const Case cases[] = {
        {1, 1, true, 0},        {10, 40, true, 0},
        {48, 49, false, 64},  // 48 and the header fill a block of 64 bytes
        {100, 120, false, 128}, {2000, 1500, true, 0},
        {8100, 8000, true, 0},  {9000, 9000, false, 0},  // larger blocks go back to the heap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        Recycler r(64 * 1024);
        void* a = r.malloc(c.first);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(aligned(a));
        std::memset(a, 0xAB, c.first);  // the whole of what was asked is usable
        r.free(a);
        void* b = r.malloc(c.second);
        ASSERT_NE(b, nullptr);
        std::memset(b, 0xCD, c.second);
        if (c.reused) {
            EXPECT_EQ(b, a);
        }
        EXPECT_EQ(r.kept_bytes(), c.waiting);
        r.free(b);
    }

    // Past the cap, freed blocks go back to the heap.
    Recycler r(256);
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(r.malloc(40));
    for (void* p : blocks) r.free(p);
    EXPECT_EQ(r.kept_bytes(), 256u);
    Recycler none(0);
    none.free(none.malloc(10));
    EXPECT_EQ(none.kept_bytes(), 0u);
}

TEST(Recycler, ReallocKeepsTheContentsAndCallocClearsAReusedBlock) {
    Recycler r(64 * 1024);
    std::string text(30, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);

    auto* p = static_cast<char*>(r.realloc(nullptr, text.size()));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, text.data(), text.size());
    EXPECT_EQ(r.realloc(p, 40), p);  // still room in its block
    for (std::size_t size : {200u, 5000u, 20000u, 100000u}) {
        p = static_cast<char*>(r.realloc(p, size));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned(p));
        EXPECT_EQ(std::string(p, text.size()), text) << size;
        std::memset(p + text.size(), 0, size - text.size());
    }
    EXPECT_EQ(r.realloc(p, 0), nullptr);  // freed

    // A block freed dirty comes back cleared.
    void* dirty = r.malloc(100);
    std::memset(dirty, 0xFF, 100);
    r.free(dirty);
    auto* clear = static_cast<unsigned char*>(r.calloc(25, 4));
    ASSERT_EQ(static_cast<void*>(clear), dirty);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(clear[i], 0) << i;
    r.free(clear);

    EXPECT_EQ(r.calloc(std::numeric_limits<std::size_t>::max() / 2, 4), nullptr);
    EXPECT_EQ(r.malloc(std::numeric_limits<std::size_t>::max() - 4), nullptr);
    r.free(nullptr);
}

}  // namespace
}  // namespace quorvel::http
