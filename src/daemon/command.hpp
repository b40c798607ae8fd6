// The command channel: remote commands and their responses.
#pragma once

#include "daemon/values.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::daemon {

struct CommandResponse {
    std::string Command;
    std::string Date;
    std::optional<std::map<std::string, std::string>> Body;  // absent: null

    std::string json() const;
};

struct HandleResult {
    std::optional<CommandResponse> response;
    std::optional<std::string> error;
};

// The six commands, in the order the service documents them.
inline constexpr std::array<std::string_view, 6> kCommandNames = {"GET_STATS",  "GET_STATUS", "EVENTS_ON",
                                                                  "EVENTS_OFF", "ORIGINATE",  "RESTART"};

// The commands this daemon carries out: the configuration's `commands`
// list, put here by start-up before the command channel opens; all six
// without one. Any other of the six is answered "Command Not Allowed".
extern std::set<std::string, std::less<>> allowedCommands;

// The shell line that hands a restart to the service manager.
inline constexpr const char* kRestartCommand = "service quorvel restart > /dev/null &";

rt::Task<void> SubscribeToCommandChannel();
rt::Task<void> listenToCommandChannel(ByteQueue& success, ByteQueue& error);
rt::Task<HandleResult> handleCommand(const nlohmann::json& message);

// Commands taken from the channel whose response is not yet published.
std::size_t commandsUnanswered();

// Runs the restart line; the body of the RESTART response.
rt::Task<std::optional<std::map<std::string, std::string>>> restart(std::string commandLine);

}  // namespace quorvel::daemon
