#include "daemon/startup.hpp"

#include "daemon/ami.hpp"
#include "daemon/command.hpp"
#include "daemon/messaging.hpp"
#include "daemon/watch_stats.hpp"
#include "lib/config/config.hpp"
#include "lib/log/log.hpp"

#include <optional>

namespace quorvel::daemon {

Config config;
PubnubConfig keys;
std::string monitorChannel;
std::string commandChannel;

const std::string version = "1.1.0";
const std::string entryVersion = "1.0.2";

std::atomic<bool> sendEvents{false};
std::atomic<bool> amiConnected{false};

ByteQueue grantSuccess;
ByteQueue grantError;
ByteQueue commandChannelSuccess;
ByteQueue commandChannelError;

asio::io_context& loop() {
    static asio::io_context io(1);
    return io;
}

namespace {

quorvel::config::Loader& loader() {
    static quorvel::config::Loader l;
    return l;
}

[[noreturn]] void configFailure(const std::string& why) { log::fatal("Could not read config file: " + why + " \n"); }

// A setting as text. Numbers and booleans are taken as written in the file;
// a list or a table, or a key with neither a value nor a default, refuses
// the file: the rest of the daemon needs every setting as text.
std::string lookup(const char* key) {
    std::optional<quorvel::config::Value> v = loader().get(key);
    if (!v) configFailure(std::string("no value for key \"") + key + "\"");
    switch (v->kind) {
        case quorvel::config::Kind::text:
        case quorvel::config::Kind::number:
        case quorvel::config::Kind::boolean:
            return v->text;
        case quorvel::config::Kind::list:
            configFailure(std::string("key \"") + key + "\" is a list, not a text");
        case quorvel::config::Kind::table:
            configFailure(std::string("key \"") + key + "\" is a table, not a text");
        case quorvel::config::Kind::null:
            break;
    }
    configFailure(std::string("no value for key \"") + key + "\"");
}

}  // namespace

void LoadConfig() {
    auto& l = loader();
    l.set_base_name("quorvel");
    l.add_search_dir(".");
    l.add_search_dir("/etc");
    l.add_search_dir("/etc/quorvel/");
    l.set_default("username", "admin");
    l.set_default("port", "5038");
    l.set_default("host", "127.0.0.1");
    if (auto err = l.read()) configFailure(*err);
    setVariables();
    sendEvents = false;
    amiConnected = false;
}

void setVariables() {
    Config c;
    c.Organization = lookup("organization");
    c.Username = lookup("username");
    c.Secret = lookup("secret");
    c.Port = lookup("port");
    c.Host = lookup("host");
    config = c;
    monitorChannel = "ASTERISK_CONNECT_MONITOR_" + config.Organization;
    commandChannel = "ASTERISK_CONNECT_COMMANDS_" + config.Organization;
    keys.publish = lookup("publish_key");
    keys.subscribe = lookup("subscribe_key");
    keys.secret = lookup("secret_key");
}

rt::Task<void> Start() {
    LoadConfig();
    initializePubnub();
    auto ex = loop().get_executor();
    rt::spawn(ex, WatchSystemStats());
    rt::spawn(ex, ConnectAMIAndListen());
    rt::spawn(ex, SubscribeToCommandChannel());
    co_return;
}

}  // namespace quorvel::daemon
