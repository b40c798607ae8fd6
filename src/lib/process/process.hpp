// Running a child through /bin/bash -c without blocking the event loop.
#pragma once

#include "lib/runtime/runtime.hpp"

#include <chrono>
#include <string>

namespace quorvel::process {

using namespace std::chrono_literals;

struct Options {
    // Past this limit the child's process group is killed. Zero: no limit.
    std::chrono::milliseconds time_limit = 0ms;
    // Whether standard output is captured (otherwise it goes to /dev/null).
    bool capture_stdout = true;
};

struct Result {
    // Empty on success; otherwise the failure's text: "exit status N",
    // "signal: killed" (the signal's name in lower case), "time limit of 10s
    // exceeded" (also "1.5s", "250ms"), or "start /bin/bash: <errno text>".
    std::string error;
    // Captured standard output, also kept on failure; at most 1 MiB is kept
    // (the rest is read and dropped).
    std::string output;
    bool ok() const { return error.empty(); }
};

// Runs /bin/bash -c <command> with standard input and standard error on the
// null device, in a process group of its own, the daemon's environment and
// working directory. Completes when the child has ended and its output has
// been read to the end; past the time limit, the group is killed and the
// output is no longer waited for. Never blocks the calling executor; the
// child is always reaped.
rt::Task<Result> run_shell(std::string command, Options options = {});

}  // namespace quorvel::process
