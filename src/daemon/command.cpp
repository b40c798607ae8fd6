/*
 * Takes deliveries off the command channel, carries out the command in each and publishes the
 * response on monitorChannel. SubscribeToCommandChannel starts the subscription and then stays in
 * listenToCommandChannel, which parses a delivery, awaits handleCommand and only then takes the
 * next, so a slow command holds up those behind it. Commands act on daemon-wide state such as
 * sendEvents, which event capture shares. Responses are published with the same two queues that
 * the loop reads.
 */
#include "daemon/command.hpp"

#include "daemon/ami.hpp"
#include "daemon/messaging.hpp"
#include "daemon/metrics.hpp"
#include "daemon/origination.hpp"
#include "daemon/stats.hpp"
#include "daemon/watch_stats.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"
#include "lib/process/process.hpp"

#include <algorithm>
#include <variant>

namespace quorvel::daemon {

using Body = std::map<std::string, std::string>;

// Starts with all six names, so a configuration without a list needs no further step.
std::set<std::string, std::less<>> allowedCommands(kCommandNames.begin(), kCommandNames.end());

std::string CommandResponse::json() const {
    return json::ObjectWriter()
        .text("command", Command)
        .text("date", Date)
        .map("body", Body ? &*Body : nullptr)
        .finish();
}

namespace {

// The name a decoded JSON value's type goes by in the log.
std::string typeName(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "<nil>";
        case nlohmann::json::value_t::boolean:
            return "bool";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::object:
            return "map[string]interface {}";
        case nlohmann::json::value_t::array:
            return "[]interface {}";
        // The JSON library keeps signed, unsigned and floating numbers apart; all three share this
        // one name.
        default:
            return "float64";
    }
}

std::size_t unanswered = 0;

Body statsBody(const Stats& s) {
    return {{"Memory", s.memory}, {"CPU", s.cpu}, {"Uptime", s.uptime}, {"Goroutine Count", s.goroutines}};
}

}  // namespace

std::size_t commandsUnanswered() { return unanswered; }

// The line is taken by value because the coroutine keeps it across the wait. kRestartCommand ends
// in "&", so the shell does not wait for the restart, and success says only that it was launched.
// Success returns no body, which the response shows as null.
rt::Task<std::optional<Body>> restart(std::string commandLine) {
    process::Options opts;
    opts.capture_stdout = false;
    auto r = co_await process::run_shell(std::move(commandLine), opts);
    // The service manager stops the whole unit, the restart's shell with
    // it, sometimes before that shell has ended: a shell cut short by a stop
    // that has begun did its work.
    if (!r.ok() && !stopping) co_return Body{{"Error", "Restart Command Failed"}};
    co_return std::nullopt;
}

// Sets exactly one of response and error. Error is for messages without a string "command"; a
// command that is refused or fails still gets a response. The caller must keep the message alive
// until the coroutine ends, as it is held by reference.
rt::Task<HandleResult> handleCommand(const nlohmann::json& message) {
    if (!message.is_object() || !message.contains("command"))
        co_return HandleResult{std::nullopt, "Unexpected Message"};
    const auto& cmd = message["command"];
    if (!cmd.is_string()) co_return HandleResult{std::nullopt, "Unexpected Message"};

    CommandResponse r;
    r.Command = cmd.get<std::string>();
    r.Date = timestampNow();
    // Refers into r, so it must not be used once r is moved into the result.
    const std::string& c = r.Command;
    countCommand(c);
    const bool known = std::find(kCommandNames.begin(), kCommandNames.end(), c) != kCommandNames.end();
    // Names are matched exactly. With only GET_STATS allowed, "RESTART" is refused here, while
    // "restart" is not one of the six and falls through to "Invalid Command".
    if (known && !allowedCommands.contains(c)) {
        log::line("Command " + c + " refused: not in the commands list", log::Priority::warning);
        r.Body = Body{{"Success", "false"}, {"Error", "Command Not Allowed"}};
    } else if (c == "GET_STATS") {
        Stats s = co_await GetSystemStats();
        r.Body = statsBody(s);
    } else if (c == "GET_STATUS") {
        r.Body = Body{{"sendEvents", sendEvents ? "true" : "false"},
                      {"status", amiConnected ? "AMI Connected" : "AMI Disconnected"},
                      {"version", version}};
    } else if (c == "EVENTS_ON") {
        log::line("Events ON");
        sendEvents = true;
        if (!amiConnected) {
            log::line("Connecting AMI for first time");
            // Spawned, not awaited: the response goes out without waiting for the PBX, so
            // "Success" means that events are switched on, not that AMI is connected.
            rt::spawn(loop().get_executor(), ConnectAMIAndListen());
        }
        r.Body = Body{{"Success", "true"}};
    } else if (c == "EVENTS_OFF") {
        log::line("Events OFF");
        // Only the flag changes; the AMI session stays up, and GET_STATUS can still report it
        // connected.
        sendEvents = false;
        r.Body = Body{{"Success", "true"}};
    } else if (c == "ORIGINATE") {
        // A null value stands in for absent options. It is static so that the reference passed on
        // stays valid while the call is awaited.
        static const nlohmann::json kMissing;
        auto it = message.find("options");
        OriginateResult o = co_await OriginateCall(it != message.end() ? *it : kMissing);
        if (o.placed)
            r.Body = Body{{"Success", "true"}};
        else
            r.Body = Body{{"Success", "false"}, {"Error", o.error.value_or("")}};
    } else if (c == "RESTART") {
        log::line("Restart requested");
        r.Body = co_await restart(kRestartCommand);
    } else {
        r.Body = Body{{"Success", "false"}, {"Error", "Invalid Command"}};
    }
    co_return HandleResult{std::move(r), std::nullopt};
}

rt::Task<void> listenToCommandChannel(ByteQueue& success, ByteQueue& error) {
    log::line("Listening to command channel");
    for (;;) {
        auto r = co_await rt::select(success, error);
        if (r.index() == 1) {
            // Go on listening: both queues must keep draining after an error.
            if (auto& e = std::get<1>(r)) log::line("Command Channel Error: " + *e, log::Priority::warning);
            continue;
        }
        auto& delivery = std::get<0>(r);
        // An empty delivery from the success queue ends the listener; bad input below only skips
        // to the next delivery.
        if (!delivery) {
            log::line("successChannel not OK");
            co_return;
        }
        // Lives in the coroutine's frame for the whole pass, which keeps first[0] valid while
        // handleCommand is suspended.
        nlohmann::json decoded;
        try {
            decoded = nlohmann::json::parse(*delivery);
        } catch (const nlohmann::json::parse_error& e) {
            log::line(e.what());
            continue;
        }
        if (!decoded.is_array() || decoded.empty()) {
            log::line("Unexpected delivery: " + *delivery);
            continue;
        }
        const auto& first = decoded[0];
        // The first element tells the kinds apart: [1,"Sent"] is a status whose text is logged,
        // while [[{"command":"GET_STATS"}]] carries a command to run.
        if (first.is_number()) {
            if (decoded.size() > 1 && decoded[1].is_string())
                log::line(decoded[1].get<std::string>());
            else
                log::line("Unexpected delivery: " + *delivery);
        } else if (first.is_array()) {
            if (first.empty()) {
                log::line("Unexpected delivery: " + *delivery);
                continue;
            }
            ++unanswered;
            HandleResult h = co_await handleCommand(first[0]);
            // Nothing is awaited between here and publish, so another task on the loop cannot see
            // the command as already finished before its response is in flight.
            --unanswered;
            if (h.error) {
                // An object without "command" is dropped silently; any other
                // shape is worth a line.
                const auto& m = first[0];
                if (!(m.is_object() && !m.contains("command")))
                    log::line("Unexpected command message: " + json::write(m).substr(0, 256));
                continue;
            }
            // Counted as in flight from here on: a stop waits for it.
            publish(monitorChannel, h.response->json(), success, error);
        } else {
            log::line("Unknown type: " + typeName(first));
        }
    }
}

rt::Task<void> SubscribeToCommandChannel() {
    log::line("Subscibing to " + commandChannel);
    subscribe(commandChannel, commandChannelSuccess, commandChannelError);
    // Awaited, so this task lasts as long as the listener does.
    co_await listenToCommandChannel(commandChannelSuccess, commandChannelError);
}

}  // namespace quorvel::daemon
