// The command channel: remote commands and their responses.
#pragma once

#include "daemon/values.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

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
