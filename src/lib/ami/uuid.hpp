// Random (version 4) UUIDs, used as AMI ActionIDs.
#pragma once

#include <optional>
#include <string>

namespace quorvel::ami {

// A version-4 UUID from the kernel's random source (getrandom(2)), as 32
// lower-case hex digits in groups of 8-4-4-4-12. Empty only when the random
// source fails, which leaves no unpredictable id to use.
std::optional<std::string> random_uuid();

}  // namespace quorvel::ami
