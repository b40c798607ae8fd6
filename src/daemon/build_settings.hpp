// Values fixed into the binary at build time.
#pragma once

namespace quorvel::build {

// Collector base URL with scheme, no trailing slash.
extern const char* const kCollectorUrl;
// PubNub origin with scheme.
extern const char* const kPubnubOrigin;
// PEM bundle trusted instead of the system roots; empty for the system roots.
extern const char* const kCaFile;

}  // namespace quorvel::build
