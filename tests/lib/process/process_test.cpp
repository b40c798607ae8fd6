/*
 * Runs real shell commands through process::run_shell and checks output, error text and what is
 * left behind. The fixture owns the event loop: start queues a run and stores its result on
 * completion, and run drives the loop until a single command is done. Tests that need overlapping
 * runs call start several times before one io.run. The others cover time limits, inherited
 * descriptors and clean-up after many runs.
 */
#include "lib/process/process.hpp"

#include <asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

class ProcessTest : public testing::Test {
  protected:
    // Set before any test of the suite starts a shell, so that the printf case can show the child
    // receives the parent's environment.
    static void SetUpTestSuite() { setenv("QUORVEL_PROCESS_TEST", "inherited", 1); }

    // Nothing executes until io.run is called. The handler keeps a reference to out, so out must
    // live until the loop has finished. An exception from the coroutine is rethrown out of io.run.
    void start(std::string command, process::Options options, std::optional<process::Result>& out) {
        asio::co_spawn(io, process::run_shell(std::move(command), options),
                       [&out](std::exception_ptr e, process::Result r) {
                           if (e) std::rethrow_exception(e);
                           out = std::move(r);
                       });
    }

    process::Result run(std::string command, process::Options options = {}) {
        std::optional<process::Result> out;
        start(std::move(command), options, out);
        io.run();
        // Once run returns for lack of work the context counts as stopped, and a later run would
        // return at once without this restart.
        io.restart();
        EXPECT_TRUE(out.has_value());
        return out.value_or(process::Result{"no result", {}});
    }

    asio::io_context io;
};

TEST_F(ProcessTest, OutcomesOfTheShell) {
    struct Case {
        std::string command;
        process::Options options;
        std::string output;
        std::string error;
    };
    const std::string cwd = std::filesystem::current_path().string();
    const Case cases[] = {
        {"echo 45.5", {}, "45.5\n", ""},
        {"printf '1\\n2\\n'", {}, "1\n2\n", ""},
        {"echo 7; exit 3", {}, "7\n", "exit status 3"},
        {"kill -9 $$", {}, "", "signal: killed"},
        {"kill $$", {}, "", "signal: terminated"},
        {"cat", {}, "", ""},                    // stdin is the null device
        {"echo x >&2; echo y", {}, "y\n", ""},  // stderr is not captured
        {"printf %s \"$QUORVEL_PROCESS_TEST\"", {}, "inherited", ""},
        {"pwd", {}, cwd + "\n", ""},
        {"echo hi; exit 4", {.capture_stdout = false}, "", "exit status 4"},
        {"echo fast", {.time_limit = 60s}, "fast\n", ""},
        // Past the cap the output is dropped but still drained to the end.
        {"head -c 3000000 /dev/zero | tr '\\0' x", {}, std::string(1u << 20, 'x'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = run(c.command, c.options);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.ok(), c.error.empty());
        // Size and equality are checked apart so that a mismatch in the megabyte case does not
        // print both strings in full.
        EXPECT_EQ(r.output.size(), c.output.size());
        EXPECT_TRUE(r.output == c.output);
    }
}

// Members of the process group that are not yet dead (zombies excluded).
int live_members(pid_t pgid) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        // Entries that are not processes have no such line, and a process may end between the
        // listing and the read; both are skipped.
        if (!std::getline(in, stat)) continue;
        // pid (comm) state ppid pgrp ...; comm may hold spaces, so skip past ')'.
        auto rest = stat.substr(stat.rfind(')') + 2);
        // For "12 (sh) S 1 12" the rest is "S 1 12": the state is its first character, and
        // scanning from offset 2 gives parent 1 and group 12.
        char state = rest[0];
        int ppid = 0, pgrp = 0;
        if (std::sscanf(rest.c_str() + 2, "%d %d", &ppid, &pgrp) == 2 && pgrp == pgid && state != 'Z') ++n;
    }
    return n;
}

TEST_F(ProcessTest, TimeLimitKillsTheWholeGroup) {
    struct Case {
        std::string command;
        std::string output_after_pid;
    };
    const Case cases[] = {
        {"echo $$; sleep 30 & sleep 30", ""},
        // The shell is done at once, but its child still holds the output open.
        {"echo $$; sleep 30 & echo started", "started\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The limit is far below the 30 seconds of the sleeps, so a run can only end through it.
        // Output written before the kill must still be returned.
        auto r = run(c.command, {.time_limit = 300ms});
        EXPECT_EQ(r.error, "time limit of 300ms exceeded");
        auto newline = r.output.find('\n');
        ASSERT_NE(newline, std::string::npos) << r.output;
        EXPECT_EQ(r.output.substr(newline + 1), c.output_after_pid);
        // Each command first echoes $$, the shell's pid, which serves here as the id of the
        // process group to count.
        const pid_t pgid = std::stoi(r.output.substr(0, newline));
        // SIGKILL is delivered asynchronously; give the kernel a moment.
        for (int i = 0; i < 1000 && live_members(pgid) > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(live_members(pgid), 0);
    }
}

TEST_F(ProcessTest, ConcurrentRunsDoNotWaitForEachOther) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quorvel-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string flag = std::string(tmpl) + "/flag";
    // The first run can only end once the second has run: were runs
    // serialised, the first would hit its limit instead.
    std::optional<process::Result> waiter, toucher;
    start("while [ ! -e " + flag + " ]; do sleep 0.01; done; echo waited", {.time_limit = 60s}, waiter);
    start("touch " + flag + "; echo touched", {}, toucher);
    io.run();
    std::filesystem::remove_all(tmpl);
    ASSERT_TRUE(waiter && toucher);
    EXPECT_EQ(waiter->error, "");
    EXPECT_EQ(waiter->output, "waited\n");
    EXPECT_EQ(toucher->output, "touched\n");
}

TEST_F(ProcessTest, TheChildInheritsOnlyItsStandardStreams) {
    constexpr int leaked = 100;  // a descriptor without close-on-exec
    // dup2 leaves close-on-exec off on the copy, so an ordinary exec would pass descriptor 100 on
    // to the shell.
    ASSERT_EQ(dup2(STDIN_FILENO, leaked), leaked);
    // The closing true is needed because the loop ends on the test for 100, whose expected failure
    // would otherwise become the exit status.
    auto r = run("for fd in 0 1 2 100; do test -e /proc/$$/fd/$fd && echo $fd; done; true", {.capture_stdout = true});
    close(leaked);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST_F(ProcessTest, ManyRunsLeaveNoDescriptorOrZombie) {
    auto open_fds = [] {
        // The iterator's own descriptor is counted too, but in both measurements, so it cancels
        // out.
        auto it = std::filesystem::directory_iterator("/proc/self/fd");
        return std::distance(begin(it), end(it));
    };
    run("true");  // the loop's own reactor descriptors are made on first use
    const auto before = open_fds();
    const char* commands[] = {"echo ok", "exit 1", "kill -9 $$", "true"};
    for (int i = 0; i < 200; ++i) {
        // Capture alternates in blocks of four, so each command runs both with and without it.
        auto r = run(commands[i % 4], {.capture_stdout = i % 8 < 4});
        EXPECT_EQ(r.ok(), i % 4 == 0 || i % 4 == 3) << i;
    }
    EXPECT_EQ(open_fds(), before);
    errno = 0;
    // With no children at all waitpid fails with ECHILD; a zombie would give its pid and a running
    // child 0. Clearing errno first rules out a stale value.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
