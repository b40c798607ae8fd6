#include "daemon/origination.hpp"

#include "daemon/ami.hpp"
#include "daemon/values.hpp"
#include "lib/log/log.hpp"

#include <array>

namespace quorvel::daemon {

namespace {

// Puts the reply on one log line, such as map[Message:Queued Response:Success].
std::string printReply(const ami::Message& reply) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [name, value] : reply) {
        if (!first) out += " ";
        first = false;
        out.append(name);
        out += ":";
        out.append(value);
    }
    return out + "]";
}

}  // namespace

rt::Task<OriginateResult> OriginateCall(const nlohmann::json& options) {
    if (!amiConnected) co_return OriginateResult{false, "AMI is not connected"};
    if (!options.is_object()) co_return OriginateResult{false, "option \"options\" is missing or not an object"};

    static constexpr std::array<const char*, 5> kNames = {"channel", "context", "phoneNumber", "account", "callerId"};
    std::array<std::string, 5> values;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        auto it = options.find(kNames[i]);
        if (it == options.end())
            co_return OriginateResult{false, std::string("option \"") + kNames[i] + "\" is missing"};
        if (!it->is_string())
            co_return OriginateResult{false, std::string("option \"") + kNames[i] + "\" is not a text"};
        values[i] = it->get<std::string>();
        // A line break would end the field and let the value write fields
        // (or a whole action) of its own.
        if (values[i].find_first_of("\r\n") != std::string::npos)
            co_return OriginateResult{false, std::string("option \"") + kNames[i] + "\" holds a line break"};
    }

    ami::Fields action = {
        {"Action", "Originate"}, {"Priority", "1"},      {"Channel", values[0]},  {"Context", values[1]},
        {"Exten", values[2]},    {"Account", values[3]}, {"CallerID", values[4]},
    };
    log::line("Originate requested: channel " + values[0] + ", context " + values[1] + ", exten " + values[2]);
    auto client = a;  // keep this run's client alive while the action waits
    ami::ActionResult result = co_await client->send_action(std::move(action));
    if (!result) {
        log::line("Originate failed: " + result.error);
        co_return OriginateResult{false, result.error};
    }
    // The PBX refusing the call is a failure, not a placed call.
    const ami::Message& reply = *result.reply;
    auto response = reply.get("Response");
    if (response && *response == "Error") {
        std::string message(reply.get("Message").value_or(""));
        log::line("Originate failed: " + message);
        co_return OriginateResult{false, message};
    }
    log::line("Originate success: " + printReply(reply));
    co_return OriginateResult{true, std::nullopt};
}

}  // namespace quorvel::daemon
