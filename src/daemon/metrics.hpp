// What the daemon does, for a scraper and a health check: the series of the
// metrics endpoint (Prometheus text format 0.0.4), the health verdict, the
// one-line state systemd shows. The figures of deliveries and of the spool come from the
// delivery account (account.hpp) alone; this file counts only what nothing
// else keeps: the AMI session's reads, connects and login failures, and the
// commands handled. Everything here runs on the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::daemon {

struct SessionFigures {
    std::uint64_t ami_events_read = 0;  // every AMI event read, of any type
    std::uint64_t ami_connects = 0;     // TCP connections to the PBX opened
    std::uint64_t ami_login_failures = 0;
    // Commands handled, in the order of kCountedCommands, the last for any other.
    std::uint64_t commands[7] = {};
};
SessionFigures& sessionFigures();

inline constexpr std::string_view kCountedCommands[] = {"GET_STATS", "GET_STATUS", "EVENTS_ON", "EVENTS_OFF",
                                                        "ORIGINATE", "RESTART",    "other"};
void countCommand(std::string_view command);

// The AMI session logged in (true) or lost (false): the health check tells
// how long it has been without one.
void noteAmiLoggedIn(bool loggedIn);

// The whole text of GET /metrics.
std::string renderMetrics();

// Why the daemon is not healthy: each condition that has lasted more than
// kHealthGrace, in a short text ("AMI not logged in for 75 s"). Empty: ok.
inline constexpr std::chrono::seconds kHealthGrace{60};
std::vector<std::string> healthReasons();
// {"status":"ok"} or {"status":"failing","reasons":[...]}.
std::string healthDocument(const std::vector<std::string>& reasons);

// The state in one line, for systemctl status: "AMI logged in to
// 127.0.0.1:5038; 1,204 events forwarded in the last minute; spool empty".
std::string statusLine();

// Opens the endpoint at `address` ("127.0.0.1:9840", "[::1]:9840"): why
// not, when it cannot be read or bound.
std::optional<std::string> openMetricsEndpoint(const std::string& address);

// "1,204".
std::string withThousands(std::uint64_t n);

}  // namespace quorvel::daemon
