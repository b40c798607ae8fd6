// Start-up: the configuration read, the spool opened, the messaging session
// and the working tasks started. It stands above every other concern.
#pragma once

#include "daemon/values.hpp"

namespace quorvel::daemon {

void LoadConfig();
void setVariables();

// The start-up task: configuration, messaging session, working tasks.
rt::Task<void> Start();

}  // namespace quorvel::daemon
