// Process entry: the -v option, the start line, Start, then wait for ever.
#include "daemon/startup.hpp"
#include "lib/flags/flags.hpp"
#include "lib/log/log.hpp"

#include <asio/executor_work_guard.hpp>

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace quorvel;
    using namespace quorvel::daemon;
    flags::FlagSet fs(argc > 0 ? argv[0] : "quorvel");
    const bool* showVersion = fs.define_bool("v", false, "Version");
    std::string diagnostics;
    auto outcome = fs.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), diagnostics);
    if (outcome != flags::Outcome::ok) {
        std::fputs(diagnostics.c_str(), stderr);
        return 2;
    }
    if (*showVersion) {
        log::out("v" + entryVersion + "\n");
        return 0;
    }

    // A peer that closes a socket while we write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    log::line("Starting Quorvel Daemon");
    auto& io = loop();
    auto guard = asio::make_work_guard(io);
    rt::spawn(io.get_executor(), Start());
    for (;;) io.run();
}
