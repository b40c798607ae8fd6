#include "daemon/metrics.hpp"

#include "daemon/account.hpp"
#include "daemon/ami.hpp"
#include "daemon/messaging.hpp"
#include "daemon/values.hpp"
#include "lib/http/server.hpp"
#include "lib/json/json.hpp"
#include "lib/log/log.hpp"

#include <asio/steady_timer.hpp>

#include <dirent.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace quorvel::daemon {

namespace {

using Steady = std::chrono::steady_clock;

const Steady::time_point processStart = Steady::now();

// Since when no AMI session has been logged in; none while one is.
std::optional<Steady::time_point> amiDownSince = processStart;
// Since when the spool has been more than 90 % full.
std::optional<Steady::time_point> spoolFullSince;

// Deliveries counted at each second of the last minute, oldest first.
std::deque<std::pair<Steady::time_point, std::uint64_t>> deliveredSamples;

bool spoolNearlyFull(const DeliveryAccount& d) {
    return d.spooling && d.spool_max_bytes > 0 && d.spool_bytes * 10 > d.spool_max_bytes * 9;
}

// Brings the states that are read rather than told up to `now`.
void observe(Steady::time_point now) {
    const DeliveryAccount& d = deliveryAccount();
    if (!spoolNearlyFull(d))
        spoolFullSince.reset();
    else if (!spoolFullSince)
        spoolFullSince = now;
    if (deliveredSamples.empty() || now - deliveredSamples.back().first >= std::chrono::seconds(1))
        deliveredSamples.emplace_back(now, d.delivered);
    // Keep one sample a minute old or older, the base of the minute's count.
    while (deliveredSamples.size() > 1 && now - deliveredSamples[1].first >= std::chrono::minutes(1))
        deliveredSamples.pop_front();
}

long secondsSince(Steady::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - t).count());
}

bool amiLoggedIn() { return a && a->logged_in(); }

std::string amiAddress() {
    if (a) return a->settings().host + ":" + a->settings().port;
    return config.Host + ":" + config.Port;
}

// A series in the exposition format: its help and type once, then samples.
class Exposition {
  public:
    Exposition& family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
        return *this;
    }
    Exposition& sample(std::string_view name, std::string_view labels, double value) {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        json::append_number(out_, value);
        out_ += '\n';
        return *this;
    }
    Exposition& one(std::string_view name, std::string_view type, std::string_view help, double value) {
        return family(name, type, help).sample(name, {}, value);
    }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + std::string(value) + "\"";
}

// A figure of /proc; 0 where the text holds none.
double figure(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

std::string readFile(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ProcessFigures {
    double cpu_seconds = 0;
    double resident_bytes = 0;
    double open_fds = 0;
    double start_time = 0;
};

// The process's own figures from /proc, as the Prometheus clients read them.
ProcessFigures processFigures() {
    ProcessFigures f;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const std::string stat = readFile("/proc/self/stat");
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && ticks > 0) {
        // Fields from the third (the state) on.
        std::istringstream rest(stat.substr(paren + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
        if (fields.size() > 19) {
            f.cpu_seconds = (figure(fields[11]) + figure(fields[12])) / ticks;
            const std::string boot = readFile("/proc/stat");
            const auto at = boot.find("\nbtime ");
            if (at != std::string::npos) f.start_time = figure(boot.substr(at + 7)) + figure(fields[19]) / ticks;
        }
    }
    std::istringstream statm(readFile("/proc/self/statm"));
    double size = 0, resident = 0;
    if (statm >> size >> resident) f.resident_bytes = resident * static_cast<double>(sysconf(_SC_PAGESIZE));
    if (DIR* dir = opendir("/proc/self/fd")) {
        double n = 0;
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
        f.open_fds = n - 1;  // less the directory's own descriptor
    }
    return f;
}

std::unique_ptr<http::Server> endpoint;

void tickEverySecond(asio::steady_timer& timer) {
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&timer](const asio::error_code& ec) {
        if (ec) return;
        observe(Steady::now());
        tickEverySecond(timer);
    });
}

http::ServerResponse answer(const http::ServerRequest& r) {
    if (r.path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", renderMetrics()};
    if (r.path == "/health") {
        const std::vector<std::string> reasons = healthReasons();
        return {reasons.empty() ? 200 : 503, "application/json", healthDocument(reasons) + "\n"};
    }
    return {404, "text/plain; charset=utf-8", "Not found: /metrics and /health are served\n"};
}

}  // namespace

SessionFigures& sessionFigures() {
    static SessionFigures f;
    return f;
}

void countCommand(std::string_view command) {
    std::size_t i = 0;
    while (i + 1 < std::size(kCountedCommands) && kCountedCommands[i] != command) ++i;
    ++sessionFigures().commands[i];
}

void noteAmiLoggedIn(bool loggedIn) {
    if (loggedIn)
        amiDownSince.reset();
    else if (!amiDownSince)
        amiDownSince = Steady::now();
}

std::string withThousands(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string renderMetrics() {
    observe(Steady::now());
    const DeliveryAccount& d = deliveryAccount();
    const SessionFigures& s = sessionFigures();
    Exposition e;
    e.one("quorvel_ami_events_read_total", "counter", "AMI events read, of any type.",
          static_cast<double>(s.ami_events_read));
    e.one("quorvel_events_kept_total", "counter", "Events kept for forwarding.", static_cast<double>(d.kept));
    e.family("quorvel_events_total", "counter", "Kept events ended, by how they ended.");
    const std::pair<const char*, std::uint64_t> outcomes[] = {{"delivered", d.delivered},
                                                              {"refused", d.refused},
                                                              {"lost", d.lost},
                                                              {"dropped", d.dropped},
                                                              {"damaged", d.damaged}};
    for (const auto& [name, n] : outcomes)
        e.sample("quorvel_events_total", label("outcome", name), static_cast<double>(n));
    e.one("quorvel_events_waiting", "gauge", "Kept events not ended: in their wait, in flight or in the spool.",
          static_cast<double>(d.waiting()));
    e.one("quorvel_spool_events", "gauge", "Events in the spool.", static_cast<double>(d.spool_events));
    e.one("quorvel_spool_bytes", "gauge", "Bytes the spool holds.", static_cast<double>(d.spool_bytes));
    double oldest = 0;
    if (d.spool_events > 0 && d.spool_oldest) {
        oldest = std::chrono::duration<double>(std::chrono::system_clock::now() - *d.spool_oldest).count();
        if (oldest < 0) oldest = 0;
    }
    e.one("quorvel_spool_oldest_age_seconds", "gauge", "Age of the spool's oldest event.", oldest);
    e.family("quorvel_collector_requests_total", "counter", "Collector requests, by the answer's class.");
    const std::pair<const char*, std::uint64_t> answers[] = {{"2xx", d.answers_2xx},
                                                             {"3xx", d.answers_3xx},
                                                             {"4xx", d.answers_4xx},
                                                             {"5xx", d.answers_5xx},
                                                             {"transport", d.answers_transport}};
    for (const auto& [name, n] : answers)
        e.sample("quorvel_collector_requests_total", label("result", name), static_cast<double>(n));
    e.family("quorvel_delivery_duration_seconds", "histogram",
             "From an event's read to the collector's 2xx, its wait included.");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < DeliveryAccount::kLatencyBuckets.size(); ++i) {
        cumulative += d.latency_counts[i];
        std::string le;
        json::append_number(le, DeliveryAccount::kLatencyBuckets[i]);
        e.sample("quorvel_delivery_duration_seconds_bucket", label("le", le), static_cast<double>(cumulative));
    }
    cumulative += d.latency_counts.back();
    e.sample("quorvel_delivery_duration_seconds_bucket", label("le", "+Inf"), static_cast<double>(cumulative));
    e.sample("quorvel_delivery_duration_seconds_sum", {}, d.latency_sum);
    e.sample("quorvel_delivery_duration_seconds_count", {}, static_cast<double>(cumulative));
    e.one("quorvel_ami_logged_in", "gauge", "1 while an AMI session is logged in.", amiLoggedIn() ? 1 : 0);
    e.one("quorvel_ami_connects_total", "counter", "TCP connections to the PBX opened.",
          static_cast<double>(s.ami_connects));
    e.one("quorvel_ami_login_failures_total", "counter", "AMI logins refused or unanswered.",
          static_cast<double>(s.ami_login_failures));
    e.one("quorvel_forwarding", "gauge", "1 while forwarding is on.", sendEvents ? 1 : 0);
    e.one("quorvel_pubnub_subscribed", "gauge", "1 while the command channel's subscription is connected.",
          commandChannelSubscribed() ? 1 : 0);
    e.family("quorvel_commands_total", "counter", "Commands handled, by name.");
    for (std::size_t i = 0; i < std::size(kCountedCommands); ++i)
        e.sample("quorvel_commands_total", label("command", kCountedCommands[i]), static_cast<double>(s.commands[i]));
    e.family("quorvel_build_info", "gauge", "The daemon's version.")
        .sample("quorvel_build_info", label("version", version), 1);
    const ProcessFigures p = processFigures();
    e.one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", p.cpu_seconds);
    e.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.resident_bytes);
    e.one("process_open_fds", "gauge", "Number of open file descriptors.", p.open_fds);
    e.one("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
          p.start_time);
    return e.take();
}

std::vector<std::string> healthReasons() {
    const auto now = Steady::now();
    observe(now);
    const DeliveryAccount& d = deliveryAccount();
    std::vector<std::string> reasons;
    auto lasted = [now](const std::optional<Steady::time_point>& since) {
        return since && now - *since > kHealthGrace;
    };
    if (lasted(amiDownSince))
        reasons.push_back("AMI not logged in for " + std::to_string(secondsSince(*amiDownSince)) + " s");
    if (lasted(d.failing_since))
        reasons.push_back("every collector delivery failing for " + std::to_string(secondsSince(*d.failing_since)) +
                          " s");
    if (lasted(spoolFullSince)) {
        reasons.push_back("spool " + std::to_string(d.spool_bytes * 100 / d.spool_max_bytes) + " % full for " +
                          std::to_string(secondsSince(*spoolFullSince)) + " s");
    }
    return reasons;
}

std::string healthDocument(const std::vector<std::string>& reasons) {
    if (reasons.empty()) return "{\"status\":\"ok\"}";
    std::string out = "{\"status\":\"failing\",\"reasons\":[";
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        if (i > 0) out += ',';
        json::append_string(out, reasons[i]);
    }
    return out + "]}";
}

std::string statusLine() {
    observe(Steady::now());
    const DeliveryAccount& d = deliveryAccount();
    std::string line = (amiLoggedIn() ? "AMI logged in to " : "AMI not logged in to ") + amiAddress();
    if (!sendEvents) line += "; forwarding off";
    const std::uint64_t base = deliveredSamples.empty() ? 0 : deliveredSamples.front().second;
    line += "; " + withThousands(d.delivered - base) + " events forwarded in the last minute";
    if (d.failing_since) line += "; collector deliveries failing";
    if (d.spooling) {
        line += d.spool_events == 0 ? std::string("; spool empty")
                                    : "; " + withThousands(d.spool_events) + " events in the spool";
    }
    return line;
}

std::optional<std::string> openMetricsEndpoint(const std::string& address) {
    auto at = http::parse_listen_address(address);
    if (auto* why = std::get_if<std::string>(&at)) return *why;
    auto server = http::Server::listen(loop().get_executor(), std::get<asio::ip::tcp::endpoint>(at), answer);
    if (auto* why = std::get_if<std::string>(&server)) return "cannot listen there: " + *why;
    endpoint = std::move(std::get<std::unique_ptr<http::Server>>(server));
    // Never destroyed: it turns for the life of the process.
    static auto* timer = new asio::steady_timer(loop());
    tickEverySecond(*timer);
    return std::nullopt;
}

}  // namespace quorvel::daemon
