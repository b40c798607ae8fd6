// The command channel's handling of one decoded message.
//
// Input: any bytes; those that parse as JSON are handed to handleCommand and
// the task is run on the daemon's loop to its end. GET_STATS and RESTART
// are skipped (they run shell commands). The PBX is never reached: AMI
// counts as disconnected, so ORIGINATE is refused before it sends anything,
// except for EVENTS_ON, which would otherwise start an AMI session.
//
// Properties: a message that is not an object with a text "command" gives
// the error "Unexpected Message" and no response; any other gives a response
// and no error, whose JSON parses to exactly command, date and body, the
// command being the message's, the date in the daemon's format and the body
// an object of texts: the status, a success, or "Invalid Command".
#include "check.hpp"
#include "daemon/command.hpp"

#include <regex>

using namespace quorvel::daemon;
namespace rt = quorvel::rt;

namespace {

HandleResult run(const nlohmann::json& message) {
    std::optional<HandleResult> out;
    auto& io = loop();
    io.restart();
    rt::spawn(io.get_executor(), rt::task_of([&]() -> rt::Task<void> { out = co_await handleCommand(message); }));
    io.run();
    FUZZ_CHECK(out);
    return std::move(*out);
}

const nlohmann::json& body_of(const std::string& command) {
    static const nlohmann::json kSuccess = {{"Success", "true"}};
    static const nlohmann::json kRefused = {{"Success", "false"}, {"Error", "AMI is not connected"}};
    static const nlohmann::json kInvalid = {{"Success", "false"}, {"Error", "Invalid Command"}};
    static const nlohmann::json kStatus = {
        {"sendEvents", "false"}, {"status", "AMI Disconnected"}, {"version", version}};
    if (command == "EVENTS_ON" || command == "EVENTS_OFF") return kSuccess;
    if (command == "ORIGINATE") return kRefused;
    if (command == "GET_STATUS") return kStatus;
    return kInvalid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = nlohmann::json::parse(data, data + size, nullptr, false);
    if (message.is_discarded()) return 0;
    const bool has_command = message.is_object() && message.contains("command");
    const bool text_command = has_command && message["command"].is_string();
    const std::string command = text_command ? message["command"].get<std::string>() : "";
    if (command == "GET_STATS" || command == "RESTART") return 0;

    sendEvents = false;
    amiConnected = command == "EVENTS_ON";
    HandleResult r = run(message);

    if (!text_command) {
        FUZZ_CHECK(!r.response && r.error == "Unexpected Message");
        return 0;
    }
    FUZZ_CHECK(r.response && !r.error);
    FUZZ_CHECK(r.response->Command == command);
    static const std::regex kDate(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d UTC \d{4})");
    FUZZ_CHECK(std::regex_match(r.response->Date, kDate));

    auto decoded = nlohmann::json::parse(r.response->json());
    FUZZ_CHECK(decoded.size() == 3);
    FUZZ_CHECK(decoded.at("command") == command);
    FUZZ_CHECK(decoded.at("date") == r.response->Date);
    FUZZ_CHECK(decoded.at("body") == body_of(command));
    FUZZ_CHECK(sendEvents == (command == "EVENTS_ON"));
    return 0;
}
