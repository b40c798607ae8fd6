// Placing a call through the PBX.
#pragma once

#include "lib/runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace quorvel::daemon {

struct OriginateResult {
    bool placed = false;
    std::optional<std::string> error;
};

// Sends one Originate action built from the command's options and waits
// for the PBX's answer.
rt::Task<OriginateResult> OriginateCall(const nlohmann::json& options);

}  // namespace quorvel::daemon
