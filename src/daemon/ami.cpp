/*
 * Runs the AMI session and turns its events into records for forwarding. ConnectAMIAndListen
 * replaces the current client with one built from the configuration and registers the handlers.
 * Notices and progress steps then become log lines, counters and login state, while each event
 * goes to handlePhoneEvent, which filters it by type, hashes it, writes it out as text and hands
 * it to forwardEvent. Events pass only once sendEvents is set, which connectHandler does. The type
 * lists here supply the default filter and the line describing it.
 */
#include "daemon/ami.hpp"

#include "daemon/ami_report.hpp"
#include "daemon/event.hpp"
#include "daemon/delivery.hpp"
#include "daemon/metrics.hpp"
#include "daemon/values.hpp"
#include "lib/log/log.hpp"

#include <openssl/evp.h>

#include <memory>

namespace quorvel::daemon {

// Starts null, hence the tests before use in errorHandler and closeAMISession. A stopped client
// stays here until the next connect replaces it.
std::shared_ptr<ami::Client> a;

namespace {

// Opens the gate in handlePhoneEvent: while sendEvents is false, even events of a forwarded type
// are discarded.
void connectHandler(const std::string& notice) {
    log::line("Connected to AMI " + notice);
    amiConnected = true;
    sendEvents = true;
}

// Asks the client for its login state rather than assuming an error ended the session, so an error
// that leaves it logged in does not mark it as out.
void errorHandler(const std::string& notice) {
    log::line("Error: " + notice, log::Priority::error);
    noteAmiLoggedIn(a && a->logged_in());
}

// One for the process, made with its first client: a later client
// (EVENTS_ON) goes on with the counts. Never destroyed.
AmiReport* amiReport = nullptr;

// The line of the bytes dropped since the last one, a minute after it.
void tellDroppedWhenDue() {
    static auto* timer = new asio::steady_timer(loop());
    const auto due = amiReport->droppedDueAt();
    if (!due) return;
    // Setting a new expiry cancels the wait still pending, so repeated drops share one timer and
    // do not pile up lines.
    timer->expires_at(*due);
    timer->async_wait([](const asio::error_code& ec) {
        // A cancelled wait still runs its handler, with an error code; without this return each
        // re-arming would log early.
        if (ec) return;
        if (auto line = amiReport->droppedDue(AmiReport::Clock::now())) log::line(line->text, line->priority);
    });
}

// Needs amiReport to exist: ConnectAMIAndListen creates it before registering this handler.
void progressHandler(const ami::Progress& p) {
    AmiReport& report = *amiReport;
    const auto now = AmiReport::Clock::now();
    std::optional<AmiReport::Line> line;
    switch (p.step) {
        case ami::Progress::Step::connect_failed:
            line = report.connectFailed(now, p.detail);
            break;
        case ami::Progress::Step::connected:
            ++sessionFigures().ami_connects;
            line = report.connected();
            break;
        case ami::Progress::Step::greeted:
            line = report.greeted(p.detail);
            break;
        case ami::Progress::Step::logged_in:
            noteAmiLoggedIn(true);
            report.loggedIn();
            break;
        case ami::Progress::Step::login_failed:
            ++sessionFigures().ami_login_failures;
            line = report.loginFailed(now, p.detail);
            break;
        case ami::Progress::Step::dropped:
            line = report.dropped(now, p.bytes);
            tellDroppedWhenDue();
            break;
    }
    // The report may give no line for a step, and logged_in never sets one, so those steps change
    // state or counts silently.
    if (line) log::line(line->text, line->priority);
}

}  // namespace

const std::vector<std::string>& defaultTypeNames() {
    static const std::vector<std::string> kNames = {"Dial",
                                                    "Join",
                                                    "Link",
                                                    "Bridge",
                                                    "Hangup",
                                                    "MeetMe",
                                                    "Transfer",
                                                    "BridgeEnter",
                                                    "QueueMemberAdded",
                                                    "QueueMemberPaused",
                                                    "QueueMemberStatus",
                                                    "QueueMemberRemoved"};
    return kNames;
}

// The 12 default names followed by 10 more, 22 in all; the defaults are copied, so the list that
// forwardingLine reads is unchanged.
const std::vector<std::string>& knownTypeNames() {
    static const std::vector<std::string> kNames = [] {
        std::vector<std::string> names = defaultTypeNames();
        for (const char* name :
             {"DialBegin", "DialEnd", "BridgeLeave", "QueueCallerJoin", "QueueCallerLeave", "QueueMemberPause",
              "BlindTransfer", "AttendedTransfer", "ConfbridgeJoin", "ConfbridgeLeave"})
            names.emplace_back(name);
        return names;
    }();
    return kNames;
}

const ForwardedTypes& defaultForwardedTypes() {
    static const ForwardedTypes kTypes(defaultTypeNames().begin(), defaultTypeNames().end());
    return kTypes;
}

// A copy, so changing the filter leaves the defaults intact. The defaults sit in function-local
// statics built at first call, so this initialiser does not depend on the order in which other
// globals are set up.
ForwardedTypes forwardedTypes = defaultForwardedTypes();
// Empty means the defaults apply, both in forwardingLine and for the flag given to AmiReport.
std::vector<std::string> configuredTypes;

std::string forwardingLine() {
    const std::vector<std::string>& names = configuredTypes.empty() ? defaultTypeNames() : configuredTypes;
    std::string line = "Forwarding " + std::to_string(names.size()) + " event types: ";
    for (std::size_t i = 0; i < names.size(); ++i) line += (i == 0 ? "" : ", ") + names[i];
    return line;
}

bool isForwardedType(std::string_view type) { return forwardedTypes.find(type) != forwardedTypes.end(); }

std::vector<std::string> keysSorted(const EventMap& event) {
    // The map keeps its fields in byte order of their names already.
    std::vector<std::string> keys;
    keys.reserve(event.size());
    for (const auto& [name, value] : event) keys.emplace_back(name);
    return keys;
}

// Field names affect the hash only through the order of the values; they are not digested
// themselves. The result is 32 lowercase hex digits for MD5's 16 bytes.
std::string generateEventHash(const EventMap& event) {
    // MD5 over the organisation and the values in byte order of their names,
    // fed piecewise rather than concatenated first.
    // One context per thread, reset for each event rather than allocated.
    static thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> holder(EVP_MD_CTX_new(),
                                                                                       &EVP_MD_CTX_free);
    // The algorithm is looked up once: EVP_md5() alone makes OpenSSL look
    // it up, and copy its name, for every event.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = holder.get();
    // Initialising again discards the previous event's state in the reused context. EVP_md5()
    // serves when the fetch gave null.
    EVP_DigestInit_ex2(ctx, fetched != nullptr ? fetched : EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, config.Organization.data(), config.Organization.size());
    for (const auto& [name, value] : event) EVP_DigestUpdate(ctx, value.data(), value.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
        // High half first: byte 0xAF gives index 10, 'a', then index 15, 'f'.
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

std::string toAMIString(const EventMap& event) {
    std::string out;
    std::size_t total = 0;
    // The 4 covers ": " and "\r\n". The last field has no line end, so the reservation is 2 bytes
    // over: A=1 and B=22 reserve 13 and fill 11.
    for (const auto& [name, value] : event) total += name.size() + value.size() + 4;
    out.reserve(total);
    for (const auto& [name, value] : event) {
        if (!out.empty()) out += "\r\n";
        out.append(name);
        out += ": ";
        out.append(value);
    }
    return out;
}

void handlePhoneEvent(const EventMap& event) {
    auto type = event.get("Event");
    if (!type) return;
    // Both causes, a closed gate and a type outside the filter, log the same debug line.
    if (!sendEvents || !isForwardedType(*type)) {
        log::line("invalid event type " + std::string(*type), log::Priority::debug);
        return;
    }
    Event record;
    record.EventHash = generateEventHash(event);
    record.Event = toAMIString(event);
    record.OrganizationId = config.Organization;
    record.Adaptor = "asterisk";
    record.Hash = record.EventHash;
    record.Version = version;
    // The record is moved from here and must not be used afterwards.
    forwardEvent(std::move(record));
}

void closeAMISession() {
    if (a) a->stop();
}

// Has no co_await, so once resumed it runs to its end without suspending; the session goes on
// through the client's callbacks.
rt::Task<void> ConnectAMIAndListen() {
    // A stop closed the session for good.
    if (stopping) co_return;
    log::line("Attempting to connect to AMI");
    ami::Settings s;
    s.username = config.Username;
    s.secret = config.Secret;
    s.host = config.Host;
    s.port = config.Port;
    s.tls = amiSecurity.tls;
    s.ca_file = amiSecurity.caFile;
    s.auth = amiSecurity.md5 ? ami::Auth::md5 : ami::Auth::plain;
    // The secret stays out of this line.
    log::out(s.username + " " + s.host + " " + s.port + " 0\n");

    // One AMI session at a time: an earlier client would otherwise keep its
    // own reconnect loop and post every event a second time.
    if (a) a->stop();
    a = ami::Client::create(loop().get_executor(), s);
    a->start();
    // Host, port and login are read back from the client, so the warning and the report name what
    // is really used.
    const ami::Settings& used = a->settings();  // fallbacks applied
    static bool clearTold = false;              // once per process
    // Warns only when the secret would cross a network readable: no TLS, plain login and a host
    // that is not loopback.
    if (!clearTold && !used.tls && used.auth == ami::Auth::plain && !ami::is_loopback_host(used.host)) {
        clearTold = true;
        log::line("AMI secret sent in the clear to " + used.host + ":" + used.port + ": set ami_tls or ami_auth",
                  log::Priority::warning);
    }
    // Built once, so after a later reconnect the report still carries the first client's address,
    // user name and configured-types flag.
    if (!amiReport) amiReport = new AmiReport(used.host + ":" + used.port, used.username, !configuredTypes.empty());
    a->on_notice("connect", connectHandler);
    a->on_notice("error", errorHandler);
    a->on_progress(progressHandler);
    a->on_event([](const EventMap& event) {
        // Counted before the filter, so the figure includes events that are not forwarded.
        ++sessionFigures().ami_events_read;
        handlePhoneEvent(event);
    });
    co_return;
}

}  // namespace quorvel::daemon
