#include "lib/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorvel;

// Standard error goes to a temporary file for the test's length.
class LogTest : public testing::Test {
  protected:
    void SetUp() override {
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        saved_ = dup(2);
        ASSERT_EQ(dup2(fileno(file_), 2), 2);
    }
    void TearDown() override {
        log::gather(nullptr);
        dup2(saved_, 2);
        close(saved_);
        std::fclose(file_);
    }
    std::string written() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fileno(file_), buf, sizeof buf, at);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

TEST_F(LogTest, EachLineHasTheTimePrefixAndOneLineBreak) {
    log::line("plain");
    log::line("ends with its own break\n");
    log::line("");
    const std::regex expected(
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} plain\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ends with its own break\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \n");
    EXPECT_TRUE(std::regex_match(written(), expected)) << written();
}

TEST_F(LogTest, GatheredLinesWaitForTheScheduledFlushInOrder) {
    static std::vector<void (*)()> scheduled;
    scheduled.clear();
    log::gather([](void (*flush)()) { scheduled.push_back(flush); });

    log::line("one");
    log::line("two");
    EXPECT_EQ(written(), "");
    ASSERT_EQ(scheduled.size(), 1u);  // one flush per batch, not per line
    scheduled[0]();
    const std::string first = written();
    EXPECT_NE(first.find("one\n"), std::string::npos);
    EXPECT_LT(first.find("one\n"), first.find("two\n"));

    // A batch that would pass 64 KiB is written before the line that would
    // overflow it; nothing is lost or reordered.
    const std::string big(1000, 'x');
    for (int i = 0; i < 100; ++i) log::line(std::to_string(i) + " " + big);
    const std::string partial = written();
    EXPECT_GT(partial.size(), first.size() + 60'000);
    EXPECT_EQ(scheduled.size(), 2u);
    scheduled[1]();
    const std::string all = written();
    std::size_t at = first.size();
    for (int i = 0; i < 100; ++i) {
        const auto found = all.find(" " + std::to_string(i) + " x", at);
        ASSERT_NE(found, std::string::npos) << i;
        at = found;
    }
}

}  // namespace
