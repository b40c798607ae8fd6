// The statistics watcher: samples the host periodically and publishes
// alerts on high memory use and on a recent restart.
#pragma once

#include "daemon/values.hpp"
#include "daemon/stats.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quorvel::daemon {

struct StatsAlert {
    std::string Date;
    std::string OrganizationID;
    std::map<std::string, std::string> Stats;
    std::string Warning;

    std::string json() const;
    // "{<date> <org> map[CPU:.. Memory:.. Uptime:..] <warning>}"
    std::string print() const;
};

// The current time in UTC, as "Tue Mar  5 14:07:09 UTC 2024".
std::string timestampNow();

struct WatcherSettings {
    std::chrono::milliseconds period = std::chrono::seconds(30);
    Commands commands = daemon::commands;
    std::chrono::milliseconds commandLimit = kCommandTimeLimit;
    std::string channel = "ASTERISK_CONNECT_ALERTS";
    // How an alert is published; the messaging session's publish by default.
    std::function<void(const std::string& channel, std::string json, ByteQueue&, ByteQueue&)> publisher;
    // The queue from the ticker to the loop; made by the watcher when empty.
    // Closing it ends both tasks (the daemon never does; tests do).
    std::shared_ptr<rt::Channel<StatsAlert>> alerts;
};

// Judges one sample; returns the alerts to send, in order. `memoryAlertsCount`
// carries the high-memory readings across ticks.
std::vector<StatsAlert> judgeSample(const Stats& stats, const std::string& date, int& memoryAlertsCount);

rt::Task<void> WatchSystemStats();
rt::Task<void> watchSystemStats(WatcherSettings settings);

}  // namespace quorvel::daemon
