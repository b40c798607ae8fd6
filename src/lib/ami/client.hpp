// The Asterisk Manager Interface client: keeps one TCP session to the PBX,
// logs in, hands every event to the event handler as it is read, passes
// connection notices to named handlers, and sends actions one at a time,
// matching replies by ActionID.
//
// Everything runs on the one single-threaded io_context of the given
// executor; call the client only from that executor's thread.
//
// Connection keeping, once started, for as long as the client is not
// stopped: wait `reconnect_wait`; connect (notice "error" "AMI Reconnect
// failed" when that fails or takes longer than `connect_timeout`, and wait
// again); take the first line the PBX sends as its greeting (notice
// "connect" "Connected to <greeting> <host>:<port>"), or, when nothing came
// within `greeting_timeout` of connecting, notice "error" "AMI TCP ERROR:
// Connection timed out" and close; log in; on a refused or unanswered
// login notice "error" "Asterisk login error: Login failed: <the reply's
// Message>" and close; on the first read or write error after the greeting
// notice "error" "AMI TCP ERROR: <error text>" ("EOF" when the PBX closed
// the connection) and close. After a close, wait and connect again, with no
// limit and no growing delay. Progress reports tell the same steps with what
// the notices leave out (why a connect failed, the greeting, the login's end).
//
// Over TLS the handshake follows the TCP connect, within a connect_timeout
// of its own, and a handshake that fails is a connect that failed ("TLS
// handshake: <why>" in the progress report); the greeting and all after it
// go inside TLS unchanged.
#pragma once

#include "lib/ami/parser.hpp"
#include "lib/runtime/runtime.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::ami {

// A manager on the PBX host itself, with Asterisk's usual port and user;
// also the configuration's defaults.
inline constexpr std::string_view kDefaultUsername = "admin";
inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::string_view kDefaultPort = "5038";

// How a login proves the secret: `plain` sends it in the Login action
// (Secret); `md5` asks the PBX for a challenge first and sends only the MD5
// of the challenge followed by the secret (Key).
enum class Auth { plain, md5 };

struct Settings {
    std::string username;  // empty: kDefaultUsername
    std::string secret;    // sent as given; there is no fallback
    std::string host;      // empty: kDefaultHost
    std::string port;      // empty: kDefaultPort
    Auth auth = Auth::plain;
    // TLS 1.2 or later, the PBX's certificate verified for `host` (a name,
    // also sent as server name indication, or an address).
    bool tls = false;
    // With tls: the PEM file of the certificates trusted instead of the
    // system's roots; empty, the system's roots.
    std::string ca_file;
    // How long an action waits for its reply after being written; then it
    // returns the reply {"Error": "Timeout"}.
    std::chrono::milliseconds action_timeout{3000};
    // The pause before each connection attempt, the first one included.
    std::chrono::milliseconds reconnect_wait{1000};
    // Bound on one TCP connect; then the attempt counts as failed.
    std::chrono::milliseconds connect_timeout{10000};
    // Bound on the wait for the PBX's first bytes once connected: a PBX that
    // takes the connection and never speaks would otherwise hold the
    // session for ever.
    std::chrono::milliseconds greeting_timeout{10000};
    // Bound on one incoming message; larger ones are discarded (see Parser).
    std::size_t max_message_bytes = Parser::default_max_message_bytes;
};

// Whether `host` is an address of this host's loopback (127.0.0.0/8, ::1,
// or an IPv4 one mapped to IPv6) or the name localhost: what is sent there
// does not leave the host.
bool is_loopback_host(std::string_view host);

// The Key of an MD5 login: the MD5 of the challenge followed by the
// secret, as 32 lower-case hexadecimal digits.
std::string md5_key(std::string_view challenge, std::string_view secret);

// Name/value pairs of an action, written in this order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Either the reply to an action or why there is none.
struct ActionResult {
    std::optional<Message> reply;
    std::string error;  // set when reply is empty

    explicit operator bool() const { return reply.has_value(); }
};

// The error of an action sent while the client is not logged in.
inline constexpr std::string_view not_connected_error = "Not connected to Asterisk";
// The error of an action still waiting when the client is stopped.
inline constexpr std::string_view stopped_error = "AMI client stopped";

// A step of the connection keeping, told with what the notices leave out:
// why a connection failed, what the PBX greeted with, how a login ended.
struct Progress {
    enum class Step {
        connect_failed,  // detail: why, in the system's words ("Connection refused")
        connected,       // a TCP connection is open
        greeted,         // detail: the greeting line, less its line end
        logged_in,
        login_failed,  // detail: the PBX's Message, or why no answer came
        dropped,       // bytes: of messages past the parser's bounds, each told once read to its end
    };
    Step step;
    std::string detail;
    std::uint64_t bytes = 0;
};

class Client {
  public:
    using NoticeHandler = std::function<void(std::string)>;
    using EventHandler = std::function<void(const Message&)>;
    using ProgressHandler = std::function<void(const Progress&)>;

    // Does not connect; see start(). Empty user name, host and port take
    // their fallbacks here.
    Client(asio::any_io_executor executor, Settings settings);
    static std::shared_ptr<Client> create(asio::any_io_executor executor, Settings settings);

    // Dropping a started client does not stop it: its tasks keep the
    // connection and the handlers alive until stop().
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the connection keeping and returns at once. Once only.
    void start();

    // Closes the connection and ends the connection keeping for good; drops
    // the notice and progress handlers; an action waiting for its reply returns
    // stopped_error. Events already read (their bytes taken off the socket)
    // still go to the event handler; nothing is read after. Safe from a
    // handler. The tasks end soon after, on the executor.
    void stop();

    // Adds a handler for notices of this name ("connect", "error"). Each
    // notice runs all handlers of its name, in registration order, on one
    // new task.
    void on_notice(std::string name, NoticeHandler handler);

    // Sets the handler of progress reports: each step is told on the
    // executor after the notice of the same step, if any. Only one handler is
    // kept; a later call replaces it.
    void on_progress(ProgressHandler handler);

    // Sets the event handler: called for every message whose "Event" value
    // is not empty, in the order the events were read. It is called by the
    // reader itself and must return without waiting: it hands the event on
    // (spawning a task per event would cost more than most handlers' own
    // work). The message lives only for the call; a handler that keeps it
    // copies it. Only one event handler is kept; a later call replaces it.
    void on_event(EventHandler handler);

    // Sends one action and waits for its reply: the first message without
    // "Event" whose "ActionID" matches. Adds an "ActionID" (a random UUID)
    // unless the fields hold a non-empty one. One action is under way at a
    // time; a call made meanwhile waits its turn before writing.
    //
    // Returns the reply; the reply {"Error": "Timeout"} when none came
    // within action_timeout of writing; or an error: not_connected_error
    // when not logged in (nothing is written); the "AMI TCP ERROR: ..."
    // notice text when the connection broke while the action waited;
    // stopped_error after stop(); a text naming the field when a name or
    // value holds a CR or LF, which would break the message framing.
    rt::Task<ActionResult> send_action(Fields fields);

    bool logged_in() const;

    // The settings in use, fallbacks applied.
    const Settings& settings() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::ami
