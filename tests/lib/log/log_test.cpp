/*
 * Checks the logger through what reaches descriptor 2. The fixture swaps that descriptor for a
 * temporary file, and its tests read the file back to check line prefixes and batching. Journal
 * detection is tested on a descriptor passed in. The priority prefixes need a process that has not
 * logged yet, so they run as death tests whose whole standard error is matched against a pattern.
 */
#include "lib/log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorvel;

// Standard error goes to a temporary file for the test's length.
class LogTest : public testing::Test {
  protected:
    // The original descriptor must be duplicated before dup2 replaces it, since TearDown has no
    // other way to bring standard error back.
    void SetUp() override {
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        saved_ = dup(2);
        ASSERT_EQ(dup2(fileno(file_), 2), 2);
    }
    void TearDown() override {
        // The hook given to gather belongs to no fixture object, so it is taken out here rather
        // than left for the next test, and while descriptor 2 is still the temporary file.
        log::gather(nullptr);
        dup2(saved_, 2);
        close(saved_);
        std::fclose(file_);
    }
    // Reads with pread because file_ and descriptor 2 share one file offset after dup2: a plain
    // read would move the position at which the logger writes next. A read error ends the text
    // just as the end of file does.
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
    // Static so that the lambda can reach it without a capture, which its conversion to a plain
    // function pointer requires. It is cleared because a repeated run in the same process would
    // find the old entries.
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
    // One flush from the first batch and one from this loop: writing early on overflow must not
    // schedule another.
    EXPECT_EQ(scheduled.size(), 2u);
    scheduled[1]();
    const std::string all = written();
    std::size_t at = first.size();
    // Each search starts where the last one matched, so a line out of order is not found. The
    // space before the number keeps 5 from matching inside 15.
    for (int i = 0; i < 100; ++i) {
        const auto found = all.find(" " + std::to_string(i) + " x", at);
        ASSERT_NE(found, std::string::npos) << i;
        at = found;
    }
}

// "<device>:<inode>" of descriptor `fd`, as systemd writes it.
std::string streamOf(int fd, std::uint64_t inode_offset = 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "";
    return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
           std::to_string(static_cast<std::uint64_t>(st.st_ino) + inode_offset);
}

// Only two plain decimal numbers joined by one colon may match. The case with 22 zeros appended is
// too large for 64 bits, so it must be refused rather than wrapped or cut to a number that fits.
TEST(JournalStream, NamesTheDescriptorsDeviceAndInodeExactly) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const std::string dev = std::to_string(st.st_dev);
    const std::string ino = std::to_string(st.st_ino);
    const struct {
        std::string value;
        bool matches;
    } cases[] = {
        {dev + ":" + ino, true},
        {dev + ":" + std::to_string(st.st_ino + 1), false},
        {std::to_string(st.st_dev + 1) + ":" + ino, false},
        {"", false},
        {":", false},
        {dev, false},
        {dev + ":", false},
        {":" + ino, false},
        {"+" + dev + ":" + ino, false},
        {" " + dev + ":" + ino, false},
        {dev + ":" + ino + " ", false},
        {dev + ":" + ino + ":0", false},
        {dev + ":-" + ino, false},
        {dev + ":" + ino + "0000000000000000000000", false},
        {"x:y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(log::is_journal_stream(c.value, fd), c.matches) << '"' << c.value << '"';
    EXPECT_FALSE(log::is_journal_stream(dev + ":" + ino, -1)) << "a descriptor that is not open";
    std::fclose(file);
}

// The logger looks at JOURNAL_STREAM once, at its first line, so each run is
// a process of its own that starts with no line written: a death test run
// as a fresh execution of this binary, whose standard error the test reads.
// It ends with the fatal line.
void logEveryPriorityThenDie(bool matching) {
    // Has to come before the first line, and to run in the child, where descriptor 2 is the stream
    // the test captures. An inode offset of 1 gives a well-formed value that names some other
    // file.
    setenv("JOURNAL_STREAM", streamOf(2, matching ? 0 : 1).c_str(), 1);
    log::line("Starting Quorvel Daemon");
    log::line("Error: AMI Reconnect failed", log::Priority::error);
    log::line("Collector queue full: dropping events", log::Priority::warning);
    log::line("invalid event type Newchannel", log::Priority::debug);
    log::line("a text of\ntwo lines", log::Priority::debug);
    log::line("a text that ends with its own break\n", log::Priority::warning);
    log::fatal("Could not read config file: gone \n");
}

TEST(JournalPriorities, PrefixedOnlyWhenStandardErrorIsTheJournal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string at = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";
    // The digits are syslog levels: 3 error, 4 warning, 6 info, 7 debug. A line without a priority
    // counts as info and the fatal one as error. In a text of two lines the level is repeated on
    // the second, but the time is not.
    const std::string journal = "<6>" + at + "Starting Quorvel Daemon\n<3>" + at + "Error: AMI Reconnect failed\n<4>" +
                                at + "Collector queue full: dropping events\n<7>" + at +
                                "invalid event type Newchannel\n<7>" + at + "a text of\n<7>two lines\n<4>" + at +
                                "a text that ends with its own break\n<3>" + at + "Could not read config file: gone \n";
    const std::string plain = at + "Starting Quorvel Daemon\n" + at + "Error: AMI Reconnect failed\n" + at +
                              "Collector queue full: dropping events\n" + at + "invalid event type Newchannel\n" + at +
                              "a text of\ntwo lines\n" + at + "a text that ends with its own break\n" + at +
                              "Could not read config file: gone \n";
    // Demands that the pattern cover all of standard error. A bare pattern given to EXPECT_EXIT
    // would be content with a partial match and let extra output through.
    const auto whole = [](const std::string& pattern) {
        return testing::Truly(
            [re = std::regex(pattern)](const std::string& written) { return std::regex_match(written, re); });
    };
    EXPECT_EXIT(logEveryPriorityThenDie(true), testing::ExitedWithCode(1), whole(journal));
    EXPECT_EXIT(logEveryPriorityThenDie(false), testing::ExitedWithCode(1), whole(plain));
}

}  // namespace
