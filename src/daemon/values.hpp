// The process-wide values every concern of the daemon shares, and its one
// event loop: the ground every daemon file stands on. Written once at
// start-up (the configuration, the keys, the channels) or only on the event
// loop, as each says.
#pragma once

#include "lib/runtime/runtime.hpp"

#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace quorvel::daemon {

struct Config {
    std::string Organization;
    std::string Username;
    std::string Secret;
    std::string Port;
    std::string Host;
};

// How the AMI session guards the secret and what it reads: ami_tls,
// ami_ca_file (empty: the system's roots) and ami_auth ("md5": md5).
struct AmiSecurity {
    bool tls = false;
    std::string caFile;
    bool md5 = false;
};

// The messaging credentials. The three account keys come from the
// configuration; the rest is completed when the messaging session opens.
struct PubnubConfig {
    std::string publish;
    std::string subscribe;
    std::string secret;
    std::string cipher;
    bool ssl = false;
    std::string uuid;
};

using ByteQueue = rt::Channel<std::string>;

// Written once by the start-up task before any working task starts, then
// only read.
extern Config config;
extern AmiSecurity amiSecurity;
extern PubnubConfig keys;
extern std::string monitorChannel;
extern std::string commandChannel;

// Where kept events wait until the collector took them: a directory, or
// none (empty), and the largest size of what it keeps.
struct SpoolSettings {
    std::string directory;
    std::uint64_t max_bytes = 0;
};
extern SpoolSettings spoolSettings;

// The version reported to the service (events, status replies).
extern const std::string version;
// The version `-v` prints.
extern const std::string entryVersion;

extern std::atomic<bool> sendEvents;
extern std::atomic<bool> amiConnected;

// Set once a stop has begun (see stop.hpp); only touched on the event loop.
extern bool stopping;

extern ByteQueue grantSuccess;
extern ByteQueue grantError;
extern ByteQueue commandChannelSuccess;
extern ByteQueue commandChannelError;

// The daemon's one event loop; every task runs on it.
asio::io_context& loop();

}  // namespace quorvel::daemon
