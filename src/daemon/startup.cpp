#include "daemon/startup.hpp"

#include "daemon/ami.hpp"
#include "daemon/command.hpp"
#include "daemon/delivery.hpp"
#include "daemon/event.hpp"
#include "daemon/messaging.hpp"
#include "daemon/metrics.hpp"
#include "daemon/notify.hpp"
#include "daemon/watch_stats.hpp"
#include "lib/config/config.hpp"
#include "lib/flags/flags.hpp"
#include "lib/http/tls.hpp"
#include "lib/log/log.hpp"
#include "lib/text/ascii.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace quorvel::daemon {

namespace {

quorvel::config::Loader& loader() {
    static quorvel::config::Loader l;
    return l;
}

[[noreturn]] void configFailure(const std::string& why) { log::fatal("Could not read config file: " + why + " \n"); }

// How a value's kind is named in the configuration's errors.
const char* kindName(quorvel::config::Kind kind) {
    static constexpr const char* kNames[] = {"text", "number", "boolean", "null", "list", "table"};
    return kNames[static_cast<int>(kind)];
}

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
        case quorvel::config::Kind::table:
            configFailure(std::string("key \"") + key + "\" is a " + kindName(v->kind) + ", not a text");
        case quorvel::config::Kind::null:
            break;
    }
    configFailure(std::string("no value for key \"") + key + "\"");
}

// The settings the daemon reads; any other key of the file is reported.
constexpr std::array<std::string_view, 16> kKnownKeys = {
    "organization", "username", "secret",     "port",    "host",        "publish_key", "subscribe_key", "secret_key",
    "events",       "spool",    "spool_size", "ami_tls", "ami_ca_file", "ami_auth",    "commands",      "metrics"};

void reportUnknownKeys() {
    for (const std::string& key : loader().file_keys()) {
        if (std::find(kKnownKeys.begin(), kKnownKeys.end(), key) != kKnownKeys.end()) continue;
        // A key written with control characters is quoted, so it stays on its line.
        const bool plain = std::none_of(key.begin(), key.end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
        log::line("Unknown key in config file: " + (plain ? key : flags::quote(key)));
    }
}

// The event types to forward: the file's `events` list where it has one
// (absent or null: the twelve stay). Each name is made of letters, digits,
// "_" and "-", as Asterisk's event names are.
void setForwardedTypes() {
    std::optional<quorvel::config::Value> v = loader().get_list("events");
    if (!v) return;
    const std::string key = "key \"events\"";
    if (v->kind != quorvel::config::Kind::list) {
        configFailure(key + " is a " + kindName(v->kind) + ", not a list");
    }
    if (v->items.empty()) configFailure(key + " is an empty list");
    ForwardedTypes types;
    std::vector<std::string> names;
    for (const quorvel::config::Value& item : v->items) {
        if (item.kind == quorvel::config::Kind::list || item.kind == quorvel::config::Kind::table) {
            configFailure(key + " holds a " + kindName(item.kind) + " where a name is expected");
        }
        if (item.text.empty()) configFailure(key + " holds an empty name");
        const bool valid = std::all_of(item.text.begin(), item.text.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
        if (!valid) {
            configFailure(key + " holds the name " + flags::quote(item.text) +
                          ": a name is made of letters, digits, \"_\" and \"-\"");
        }
        if (types.insert(item.text).second) names.push_back(item.text);
    }
    forwardedTypes = std::move(types);
    configuredTypes = std::move(names);
}

// The spool's largest size in MiB: a whole number, written as text or as a
// number; absent or null, the default.
constexpr std::uint64_t kDefaultSpoolMiB = 256;
constexpr std::uint64_t kLargestSpoolMiB = std::uint64_t{1} << 20;

std::uint64_t spoolSize() {
    std::optional<quorvel::config::Value> v = loader().get("spool_size");
    if (!v || v->kind == quorvel::config::Kind::null) return kDefaultSpoolMiB;
    const std::string& t = v->text;
    const bool digits = (v->kind == quorvel::config::Kind::text || v->kind == quorvel::config::Kind::number) &&
                        !t.empty() && t.size() <= 8 &&
                        std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::uint64_t mib = digits ? std::stoull(t) : 0;
    if (mib < 1 || mib > kLargestSpoolMiB) {
        configFailure("key \"spool_size\" is " + (v->kind == quorvel::config::Kind::text ? flags::quote(t) : t) +
                      ": the spool's size is a whole number of MiB from 1 to " + std::to_string(kLargestSpoolMiB));
    }
    return mib;
}

// The spool, where the configuration names a directory: every kept event
// waits there until the collector took it. Absent, null or empty: none.
void setSpool() {
    const std::uint64_t mib = spoolSize();
    std::optional<quorvel::config::Value> v = loader().get("spool");
    if (!v || v->kind == quorvel::config::Kind::null) return;
    if (v->kind != quorvel::config::Kind::text) {
        configFailure(std::string("key \"spool\" is a ") + kindName(v->kind) + ", not a text");
    }
    if (v->text.empty()) return;
    spoolSettings.directory = v->text;
    spoolSettings.max_bytes = mib << 20;
}

// A setting that may be left out: its text, or nothing when absent or
// null. A list or a table refuses the file.
std::optional<std::string> optionalText(const char* key) {
    std::optional<quorvel::config::Value> v = loader().get(key);
    if (!v || v->kind == quorvel::config::Kind::null) return std::nullopt;
    if (v->kind == quorvel::config::Kind::list || v->kind == quorvel::config::Kind::table)
        configFailure(std::string("key \"") + key + "\" is a " + kindName(v->kind) + ", not a text");
    return v->text;
}

// The value of `key` among `choices` (the first is the default); any
// other refuses the file.
std::size_t choice(const char* key, std::initializer_list<std::string_view> choices) {
    const std::optional<std::string> t = optionalText(key);
    if (!t) return 0;
    const auto at = std::find(choices.begin(), choices.end(), *t);
    if (at != choices.end()) return static_cast<std::size_t>(at - choices.begin());
    std::string allowed;
    for (std::string_view c : choices) allowed += (allowed.empty() ? "\"" : " or \"") + std::string(c) + "\"";
    configFailure(std::string("key \"") + key + "\" is " + flags::quote(*t) + ": it is " + allowed);
}

// The AMI session's guard of the secret: ami_tls "true" or "false",
// ami_ca_file a PEM file of certificates, ami_auth "plain" or "md5".
// Absent or null: TLS off, the system's roots, plain.
void setAmiSecurity() {
    AmiSecurity s;
    s.tls = choice("ami_tls", {"false", "true"}) == 1;
    s.md5 = choice("ami_auth", {"plain", "md5"}) == 1;
    s.caFile = optionalText("ami_ca_file").value_or("");
    std::string error;
    if (!s.caFile.empty() && !http::verifying_client_context(s.caFile, error))
        configFailure("key \"ami_ca_file\": " + error);
    amiSecurity = s;
}

// The commands carried out: the `commands` list of the six names (absent or
// null: all six).
void setAllowedCommands() {
    std::optional<quorvel::config::Value> v = loader().get_list("commands");
    if (!v || v->kind == quorvel::config::Kind::null) return;
    const std::string key = "key \"commands\"";
    if (v->kind != quorvel::config::Kind::list) configFailure(key + " is a " + kindName(v->kind) + ", not a list");
    if (v->items.empty()) configFailure(key + " is an empty list");
    std::set<std::string, std::less<>> allowed;
    for (const quorvel::config::Value& item : v->items) {
        const bool named = item.kind == quorvel::config::Kind::text &&
                           std::find(kCommandNames.begin(), kCommandNames.end(), item.text) != kCommandNames.end();
        if (!named) {
            configFailure(key + " holds " +
                          (item.kind == quorvel::config::Kind::text ? flags::quote(item.text)
                                                                    : std::string("a ") + kindName(item.kind)) +
                          ": a command is one of GET_STATS, GET_STATUS, EVENTS_ON, EVENTS_OFF, ORIGINATE, RESTART");
        }
        allowed.insert(item.text);
    }
    allowedCommands = std::move(allowed);
}

// A file system with less room than the spool may take fills before the
// spool's bound is reached: said once, at start-up.
void warnOfRoom(const SpoolSettings& s) {
    struct statvfs fs;
    if (::statvfs(s.directory.c_str(), &fs) != 0) return;
    const std::uint64_t free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    if (free >= s.max_bytes) return;
    log::line("Spool: " + s.directory + " has " + std::to_string(free >> 20) + " MiB free, less than spool_size (" +
                  std::to_string(s.max_bytes >> 20) + " MiB)",
              log::Priority::warning);
}

// The metrics and health endpoint, where the configuration names an address
// and port for it. Absent, null or empty: none.
void setMetrics() {
    std::optional<quorvel::config::Value> v = loader().get("metrics");
    if (!v || v->kind == quorvel::config::Kind::null) return;
    if (v->kind != quorvel::config::Kind::text) {
        configFailure(std::string("key \"metrics\" is a ") + kindName(v->kind) + ", not a text");
    }
    if (v->text.empty()) return;
    if (auto err = openMetricsEndpoint(v->text))
        configFailure("key \"metrics\" is " + flags::quote(v->text) + ": " + *err);
}

// Values that read but are surely not what was meant: one warning each; the
// daemon starts all the same.
void warnDoubtfulValues() {
    const std::string& path = loader().file_used();
    const std::string ext = path.substr(path.rfind('.') + 1);
    if (ext == "properties" || ext == "props" || ext == "prop") {
        for (const std::string& key : loader().file_keys()) {
            std::optional<quorvel::config::Value> v = loader().get(key);
            if (!v || v->kind != quorvel::config::Kind::text) continue;
            const std::string& t = v->text;
            if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
                log::line("Config value of key " + flags::quote(key) +
                              " is quoted: in a properties file the quotes are part of the value",
                          log::Priority::warning);
            }
        }
    }
    for (const std::string& name : configuredTypes) {
        if (std::find(knownTypeNames().begin(), knownTypeNames().end(), name) != knownTypeNames().end()) continue;
        for (const std::string& known : knownTypeNames()) {
            if (!text::iequals(name, known)) continue;
            log::line("Event type " + flags::quote(name) + " in key \"events\" differs from " + flags::quote(known) +
                          " only in letter case: event types are compared exactly",
                      log::Priority::warning);
            break;
        }
    }
}

}  // namespace

void LoadConfig() {
    auto& l = loader();
    l.set_base_name("quorvel");
    l.add_search_dir(".");
    l.add_search_dir("/etc");
    l.add_search_dir("/etc/quorvel/");
    l.set_default("username", std::string(ami::kDefaultUsername));
    l.set_default("port", std::string(ami::kDefaultPort));
    l.set_default("host", std::string(ami::kDefaultHost));
    if (auto err = l.read()) configFailure(*err);
    reportUnknownKeys();
    setVariables();
    setForwardedTypes();
    setAmiSecurity();
    setAllowedCommands();
    setSpool();
    setMetrics();
    warnDoubtfulValues();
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
    if (!spoolSettings.directory.empty()) {
        if (auto err = openSpool(spoolSettings)) configFailure("spool: " + spoolSettings.directory + ": " + *err);
        warnOfRoom(spoolSettings);
    }
    log::line(forwardingLine());
    log::line("Collector: " + getOrgEventUrl(config.Organization));
    initializePubnub();
    auto ex = loop().get_executor();
    rt::spawn(ex, WatchSystemStats());
    rt::spawn(ex, ConnectAMIAndListen());
    rt::spawn(ex, SubscribeToCommandChannel());
    NotifyReady(loop());
    co_return;
}

}  // namespace quorvel::daemon
