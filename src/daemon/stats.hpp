// Host statistics: three shell one-liners and the daemon's live task count.
#pragma once

#include "lib/runtime/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::daemon {

struct Commands {
    std::string cpu;
    std::string memory;
    std::string uptime;
};

// The one-liners the daemon runs.
extern const Commands commands;

// Each one-liner may run this long before its process group is killed.
inline constexpr std::chrono::seconds kCommandTimeLimit{10};

struct Stats {
    std::string memory;
    std::string cpu;
    std::string uptime;
    std::string goroutines;

    // Fills all four figures, running the commands one after the other.
    rt::Task<void> get(const Commands& cmds = commands, std::chrono::milliseconds limit = kCommandTimeLimit);
    bool memoryHigh() const;
    bool recentlyRestarted() const;
};

// Runs one command through /bin/bash -c; its output with every line feed
// removed, or the empty text (and one log line) when it failed.
rt::Task<std::string> execute(std::string command, std::chrono::milliseconds limit = kCommandTimeLimit);

// A figure as a number, or nothing when the text is not one.
std::optional<double> parseFigure(std::string_view str);
// A figure as a number, -1 when the text is not one.
double toFloat(std::string_view str);

rt::Task<Stats> GetSystemStats();

}  // namespace quorvel::daemon
