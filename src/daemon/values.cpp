#include "daemon/values.hpp"

namespace quorvel::daemon {

Config config;
AmiSecurity amiSecurity;
PubnubConfig keys;
std::string monitorChannel;
std::string commandChannel;
SpoolSettings spoolSettings;

const std::string version = "1.1.0";
const std::string entryVersion = "1.0.2";

std::atomic<bool> sendEvents{false};
std::atomic<bool> amiConnected{false};
bool stopping = false;

ByteQueue grantSuccess;
ByteQueue grantError;
ByteQueue commandChannelSuccess;
ByteQueue commandChannelError;

asio::io_context& loop() {
    static asio::io_context io(1);
    return io;
}

}  // namespace quorvel::daemon
