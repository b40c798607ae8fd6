// A fast AMI event source for the benchmark: a PBX stand-in.
//
//   ami_source --port-file F --org ORG [--rate R] [--count N] [--record FILE]
//              [--seconds S] [--drop-every S] [--pbx-down S] [--progress]
//              [--until-closed] [--reconnect] [--gaps] [--skip N]
//
// Listens on an ephemeral loopback port (written to F), greets the first
// client as Asterisk does, answers its Login, prints "LOGGED_IN" and waits
// for a line on standard input. "go" starts the sending: N kept events
// (with the other events of their calls between them) at R kept events per
// second, or as fast as the client reads when R is 0; with --seconds, R
// kept events per second for S seconds instead. When the last event is
// written it prints one JSON line of figures, then keeps the connection
// open until standard input closes. FILE gets one line per kept event as
// it is written: its fingerprint and the wall-clock microsecond before the
// write that carried it.
//
// With --drop-every S the session ends every S seconds of sending as it
// does when Asterisk restarts: a Shutdown event, then the PBX closes the
// connection; its port stays closed for --pbx-down seconds (default 0).
// The client's next login opens a new session. Events that fall due while
// no session is logged in are not sent, as a PBX sends a manager only what
// happens while it is connected; they are counted as skipped. Each drop
// prints one JSON line once the client is back.
//
// With --progress it prints one JSON line a second while sending: the
// kept events sent and skipped so far, and how far the source fell behind
// its schedule in that second.
//
// With --until-closed the daemon may close the session while events are
// being sent (a stop, or the process killed): the source looks before each
// write whether it did, and then stops sending; its figures tell when it
// saw the close and how it came: "fin" when the daemon had read every byte
// written to it, "reset" when bytes written were still unread (the kernel
// discards them). FILE then holds what was written up to the close, each
// line with a third field: the offset just past the event in the bytes of
// the session, so that the bytes the daemon read tell which events it read.
// The figures add "stream_bytes", all the bytes written in the session.
//
// With --reconnect (which implies --until-closed) a close does not end the
// sending: the source waits for the daemon's next login (a restarted
// daemon) and goes on, events falling due meanwhile skipped. Each close
// prints one JSON line once the client is back ("session", the new
// session's number from 1; "closed", "closed_us", "stream_bytes" of the
// session that ended; "skipped"), and FILE's lines get a fourth field: the
// number of the session that carried the event.
//
// With --gaps a thread watches the daemon read the session, once a
// millisecond: the kernel's count of the bytes its socket received and of
// those still waiting unread (sock_diag, as ss reads them). A wait starts
// when bytes are seen unread and ends when the daemon's count of bytes read
// moves; the figures add "gaps": the longest waits, their percentiles, and
// how late the watcher itself woke at worst (a wait it measured is no
// shorter than the daemon's, and longer by up to that much).
//
// --skip N starts the calls N events further on, so that two sources'
// events (a backlog left in a spool, then a live session) differ.
//
// SIGUSR1 ends the sending early, as if the count were reached.
#include "call_events.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

volatile std::sig_atomic_t endRequested = 0;
// Bytes written to the daemon in the current session.
std::uint64_t sessionBytes = 0;

void requestEnd(int) { endRequested = 1; }

[[noreturn]] void die(const std::string& what) {
    std::cerr << "ami_source: " << what << (errno ? std::string(": ") + std::strerror(errno) : "") << "\n";
    std::exit(1);
}

std::int64_t nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t wallUs() { return nowNs(CLOCK_REALTIME) / 1000; }

void sleepUntil(std::int64_t monoNs) {
    timespec ts{static_cast<time_t>(monoNs / 1'000'000'000), static_cast<long>(monoNs % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !endRequested) {}
}

// False when the daemon closed the connection (only if `closable`; else
// that ends the source).
bool writeAll(int fd, const std::string& data, bool closable = false) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (closable && (errno == EPIPE || errno == ECONNRESET)) return false;
            die("write to the daemon");
        }
        done += static_cast<std::size_t>(n);
        sessionBytes += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Reads whatever the daemon sent, and tells how it closed the connection,
// if it did: "fin" (it had read everything), "reset" (written bytes were
// left unread), or "" (still open).
std::string closedHow(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return {};
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return "fin";
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return "reset";
    }
}

// Reads whatever the daemon sent without waiting; false once it closed.
bool drain(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Reads the Login action (up to its empty line) and returns its ActionID.
std::string readLogin(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
        const auto end = in.find("\n\n");
        const auto crend = in.find("\r\n\r\n");
        if (end != std::string::npos || crend != std::string::npos) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) die("the daemon closed before logging in");
        in.append(buf, static_cast<std::size_t>(n));
    }
    const auto at = in.find("ActionID:");
    if (at == std::string::npos) return {};
    auto begin = in.find_first_not_of(' ', at + 9);
    auto stop = in.find_first_of("\r\n", begin);
    return in.substr(begin, stop - begin);
}

// A listening socket on loopback; port 0 picks an ephemeral one. The
// address is reusable, so the port can be opened again while the closed
// sessions' connections linger.
int listenOn(std::uint16_t port) {
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) die("socket");
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(ls, 4) != 0) die("listen");
    return ls;
}

std::uint16_t portOf(int ls) {
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &alen);
    return ntohs(addr.sin_port);
}

// Accepts the client's next connection, greets it and answers its Login.
// Gives up when no client comes within `timeoutMs`.
int openSession(int ls, int timeoutMs) {
    pollfd p{ls, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {}
    if (ready == 0) {
        errno = 0;
        die("the daemon did not connect within " + std::to_string(timeoutMs / 1000) + " s");
    }
    const int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) die("accept");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sessionBytes = 0;
    writeAll(fd, "Asterisk Call Manager/5.0.1\r\n");
    const std::string id = readLogin(fd);
    writeAll(fd, "Response: Success\r\nActionID: " + id + "\r\nMessage: Authentication accepted\r\n\r\n");
    writeAll(fd,
             "Event: FullyBooted\r\nPrivilege: system,all\r\nUptime: 3600\r\nLastReload: 3600\r\nStatus: Fully "
             "Booted\r\n\r\n");
    return fd;
}

// Ends a session as Asterisk does when it restarts: a Shutdown event, then
// its end of the connection closed. The client reads what was written up
// to the end; the socket is closed once the client has closed its end too
// (or after a few seconds), so no unread byte turns the close into a reset.
void endSession(int fd) {
    writeAll(fd, "Event: Shutdown\r\nPrivilege: system,all\r\nShutdown: Cleanly\r\nRestart: True\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    const std::int64_t deadline = nowNs(CLOCK_MONOTONIC) + 5'000'000'000;
    char buf[4096];
    for (;;) {
        const std::int64_t left = deadline - nowNs(CLOCK_MONOTONIC);
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
}

// The daemon's side of a session as the kernel counts it: bytes its socket
// received, and of them those it has not read yet.
struct PeerCounts {
    std::uint64_t received = 0;
    std::uint64_t unread = 0;
};

// Asks sock_diag about the daemon's end of the connection `fd` (its
// address is our peer's, its peer our address).
class PeerQuery {
  public:
    explicit PeerQuery(int fd) {
        nl_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (nl_ < 0) die("netlink socket");
        sockaddr_in self{}, peer{};
        socklen_t len = sizeof self;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
        len = sizeof peer;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        req_.nlh.nlmsg_len = sizeof req_;
        req_.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        req_.nlh.nlmsg_flags = NLM_F_REQUEST;
        req_.r.sdiag_family = AF_INET;
        req_.r.sdiag_protocol = IPPROTO_TCP;
        req_.r.idiag_states = ~0U;
        req_.r.idiag_ext = 1 << (INET_DIAG_INFO - 1);
        req_.r.id.idiag_sport = peer.sin_port;
        req_.r.id.idiag_dport = self.sin_port;
        req_.r.id.idiag_src[0] = peer.sin_addr.s_addr;
        req_.r.id.idiag_dst[0] = self.sin_addr.s_addr;
        req_.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        req_.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    ~PeerQuery() { ::close(nl_); }
    PeerQuery(const PeerQuery&) = delete;
    PeerQuery& operator=(const PeerQuery&) = delete;

    // False once the daemon's end is gone.
    bool read(PeerCounts& out) {
        if (::send(nl_, &req_, sizeof req_, 0) < 0) return false;
        alignas(nlmsghdr) char buf[8192];
        const ssize_t n = ::recv(nl_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        bool found = false;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;  // NLMSG_ERROR: no such socket
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            out.unread = msg->idiag_rqueue;
            int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
            for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(msg) + 1); RTA_OK(a, alen);
                 a = RTA_NEXT(a, alen)) {
                if (a->rta_type != INET_DIAG_INFO) continue;
                tcp_info info{};
                std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
                out.received = info.tcpi_bytes_received;
                found = true;
            }
        }
        return found;
    }

  private:
    int nl_ = -1;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 r;
    } req_{};
};

// Watches, once a millisecond, how long bytes wait in the daemon's socket
// unread; see --gaps.
class ReadWatch {
  public:
    explicit ReadWatch(int fd) : query_(fd) {
        thread_ = std::thread([this] { run(); });
    }
    ~ReadWatch() { stop(); }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    void stop() {
        halt_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // The figures, as a JSON object; after stop().
    std::string json() {
        std::sort(waits_.begin(), waits_.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        const auto at = [this](double p) {
            if (waits_.empty()) return 0.0;
            const auto i = static_cast<std::size_t>(std::llround((1 - p) * static_cast<double>(waits_.size() - 1)));
            return waits_[std::min(i, waits_.size() - 1)].first * 1e-6;
        };
        std::size_t over50 = 0;
        for (const auto& w : waits_) over50 += w.first > 50'000'000;
        std::ostringstream o;
        o << "{\"waits\":" << waits_.size() << ",\"max_ms\":" << at(1) << ",\"p999_ms\":" << at(0.999)
          << ",\"p99_ms\":" << at(0.99) << ",\"p50_ms\":" << at(0.5) << ",\"over_50ms\":" << over50
          << ",\"samples\":" << samples_ << ",\"watch_late_max_ms\":" << lateMaxNs_ * 1e-6
          << ",\"watch_late_over_5ms\":" << lateOver5_ << ",\"longest\":[";
        for (std::size_t i = 0; i < std::min<std::size_t>(10, waits_.size()); ++i)
            o << (i ? "," : "") << "[" << waits_[i].second << "," << waits_[i].first * 1e-6 << "]";
        o << "]}";
        return o.str();
    }

  private:
    void run() {
        constexpr std::int64_t kPeriodNs = 1'000'000;
        PeerCounts c;
        std::uint64_t readSoFar = 0;
        bool known = false;
        std::int64_t waitSince = -1, waitSinceWall = 0;
        std::int64_t next = nowNs(CLOCK_MONOTONIC);
        while (!halt_) {
            next += kPeriodNs;
            sleepUntil(next);
            const std::int64_t now = nowNs(CLOCK_MONOTONIC);
            const std::int64_t late = now - next;
            lateMaxNs_ = std::max(lateMaxNs_, late);
            if (late > 5'000'000) ++lateOver5_;
            if (late > kPeriodNs) next = now;  // no burst of catch-up samples
            if (!query_.read(c)) break;
            ++samples_;
            const std::uint64_t read = c.received - c.unread;
            if (!known || read != readSoFar) {
                if (known && waitSince >= 0) waits_.emplace_back(now - waitSince, waitSinceWall);
                known = true;
                readSoFar = read;
                waitSince = -1;
            }
            // Bytes still unread after this sample's read start a wait.
            if (c.unread > 0 && waitSince < 0) {
                waitSince = now;
                waitSinceWall = wallUs();
            }
        }
    }

    PeerQuery query_;
    std::atomic<bool> halt_{false};
    std::thread thread_;
    // (wait in ns, wall-clock us of its start)
    std::vector<std::pair<std::int64_t, std::int64_t>> waits_;
    std::uint64_t samples_ = 0, lateOver5_ = 0;
    std::int64_t lateMaxNs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string portFile, org = "bench-org", record;
    double rate = 0, seconds = 0, dropEvery = 0, pbxDown = 0;
    std::uint64_t count = 0, skip = 0;
    bool progress = false, untilClosed = false, reconnect = false, gaps = false;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--progress") {
            progress = true;
            continue;
        }
        if (k == "--until-closed") {
            untilClosed = true;
            continue;
        }
        if (k == "--reconnect") {
            untilClosed = reconnect = true;
            continue;
        }
        if (k == "--gaps") {
            gaps = true;
            continue;
        }
        if (i + 1 == argc) die("option " + k + " needs a value");
        const std::string v = argv[++i];
        if (k == "--port-file")
            portFile = v;
        else if (k == "--org")
            org = v;
        else if (k == "--rate")
            rate = std::stod(v);
        else if (k == "--count")
            count = std::stoull(v);
        else if (k == "--skip")
            skip = std::stoull(v);
        else if (k == "--record")
            record = v;
        else if (k == "--seconds")
            seconds = std::stod(v);
        else if (k == "--drop-every")
            dropEvery = std::stod(v);
        else if (k == "--pbx-down")
            pbxDown = std::stod(v);
        else
            die("unknown option " + k);
    }
    if (portFile.empty()) die("--port-file is required");
    if (seconds > 0 && rate <= 0) die("--seconds needs a --rate");
    if (seconds > 0) count = static_cast<std::uint64_t>(std::llround(seconds * rate));
    std::signal(SIGUSR1, requestEnd);

    int ls = listenOn(0);
    const std::uint16_t port = portOf(ls);
    {
        const std::string tmp = portFile + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) die("open " + tmp);
        std::fprintf(f, "%d\n", port);
        std::fclose(f);
        if (std::rename(tmp.c_str(), portFile.c_str()) != 0) die("rename " + portFile);
    }

    int fd = openSession(ls, 60'000);
    std::cout << "LOGGED_IN" << std::endl;

    std::string line;
    if (!std::getline(std::cin, line) || line != "go") {
        // An idle run: hold the session until told to stop.
        while (std::getline(std::cin, line)) {}
        return 0;
    }

    FILE* rec = nullptr;
    if (!record.empty() && !(rec = std::fopen(record.c_str(), "w"))) die("open " + record);
    bench::CallEvents events(org);
    events.skip(skip);
    std::string buf;
    buf.reserve(1 << 20);
    std::string hashes;             // the fingerprints of the events in `buf`, 32 digits each
    std::vector<std::size_t> ends;  // where each of them ends in `buf`
    std::uint64_t bytes = 0;
    std::int64_t maxLagNs = 0, tickLagNs = 0;
    // At high rates the source wakes at most this often and writes what
    // fell due meanwhile in one go, as a busy PBX's manager thread does; a
    // write and a wake-up per event would cost the shared cores more than
    // the events themselves.
    constexpr std::int64_t kTickNs = 1'000'000;
    // Writes between two reads of what the daemon sent.
    constexpr int kDrainEvery = 64;
    int writes = 0;
    // Flat out: events written per write.
    constexpr std::uint64_t kBurstBatch = 64;

    // The schedule: event i of `count` falls due i / rate seconds after t0.
    // `done` counts the events whose turn has come, sent or skipped.
    std::uint64_t sent = 0, skipped = 0, done = 0;
    int sessions = 1;
    const std::int64_t t0 = nowNs(CLOCK_MONOTONIC);
    const std::int64_t wall0 = nowNs(CLOCK_REALTIME);
    const auto secondsNs = [](double s) { return static_cast<std::int64_t>(s * 1e9); };
    std::int64_t lastWake = t0;
    // Drops fall strictly within a timed run, none at its very end.
    const std::int64_t lastDrop = seconds > 0 ? t0 + secondsNs(seconds) : INT64_MAX;
    std::int64_t nextDrop = dropEvery > 0 ? t0 + secondsNs(dropEvery) : INT64_MAX;
    if (nextDrop >= lastDrop) nextDrop = INT64_MAX;
    std::int64_t nextTick = progress ? t0 + 1'000'000'000 : INT64_MAX;
    std::string closed;  // how the daemon closed the session, with --until-closed
    std::int64_t closedUs = 0;
    std::unique_ptr<ReadWatch> watch;
    if (gaps) watch = std::make_unique<ReadWatch>(fd);
    // The client's next login opens the next session; the events that fell
    // due meanwhile are skipped. Returns when it came and how many.
    const auto relogin = [&] {
        fd = openSession(ls, 60'000);
        ++sessions;
        const std::int64_t back = nowNs(CLOCK_MONOTONIC);
        const std::uint64_t due =
            std::min<std::uint64_t>(count, static_cast<std::uint64_t>((back - t0) * 1e-9 * rate) + 1);
        const std::uint64_t missed = due > done ? due - done : 0;
        skipped += missed;
        done += missed;
        return std::pair{back, missed};
    };
    // With --reconnect: the session the daemon closed ends, the next login
    // opens the next one; true then, false when the sending ends here.
    const auto nextSession = [&](const std::string& how) {
        closedUs = wallUs();
        closed = how;
        if (!reconnect) return false;
        const std::uint64_t bytesThen = sessionBytes;
        ::close(fd);
        const auto [back, missed] = relogin();
        std::cout << "{\"session\":" << sessions << ",\"closed\":\"" << how << "\",\"closed_us\":" << closedUs
                  << ",\"stream_bytes\":" << bytesThen << ",\"login_us\":" << wallUs() << ",\"skipped\":" << missed
                  << "}" << std::endl;
        return true;
    };
    while (done < count && !endRequested) {
        const std::int64_t now = nowNs(CLOCK_MONOTONIC);
        if (now >= nextTick) {
            std::cout << "{\"progress_s\":" << (now - t0) / 1'000'000'000 << ",\"kept\":" << sent
                      << ",\"skipped\":" << skipped << ",\"lag_ms\":" << tickLagNs * 1e-6 << "}" << std::endl;
            tickLagNs = 0;
            nextTick += 1'000'000'000;
        }
        if (now >= nextDrop) {
            const std::int64_t closedUs = wallUs();
            endSession(fd);
            if (pbxDown > 0) {
                ::close(ls);
                sleepUntil(nowNs(CLOCK_MONOTONIC) + secondsNs(pbxDown));
                ls = listenOn(port);
            }
            const auto [back, missed] = relogin();
            std::cout << "{\"drop\":{\"closed_us\":" << closedUs << ",\"login_us\":" << wallUs()
                      << ",\"skipped\":" << missed << "}}" << std::endl;
            nextDrop += secondsNs(dropEvery);
            while (nextDrop <= back) nextDrop += secondsNs(dropEvery);
            if (nextDrop >= lastDrop) nextDrop = INT64_MAX;
            continue;
        }
        std::uint64_t due;
        if (rate > 0) {
            due = std::min<std::uint64_t>(count, static_cast<std::uint64_t>((now - t0) * 1e-9 * rate) + 1);
            if (due <= done) {
                const auto next = t0 + static_cast<std::int64_t>(static_cast<double>(done) / rate * 1e9);
                sleepUntil(std::min({std::max(next, lastWake + kTickNs), nextDrop, nextTick}));
                lastWake = nowNs(CLOCK_MONOTONIC);
                continue;
            }
            const auto scheduled = t0 + static_cast<std::int64_t>(static_cast<double>(done) / rate * 1e9);
            maxLagNs = std::max(maxLagNs, now - scheduled);
            tickLagNs = std::max(tickLagNs, now - scheduled);
        } else {
            due = std::min<std::uint64_t>(count, done + kBurstBatch);
        }
        buf.clear();
        hashes.clear();
        ends.clear();
        const std::uint64_t first = done;
        while (done < due) {
            char hash[32];
            if (events.next(buf, hash)) {
                hashes.append(hash, sizeof hash);
                ends.push_back(buf.size());
                ++done;
            }
        }
        if (std::string how; untilClosed && !(how = closedHow(fd)).empty()) {
            // The events of this write are not written: skipped.
            skipped += done - first;
            if (nextSession(how)) continue;
            break;
        }
        const std::int64_t us = wallUs();
        const std::uint64_t offset = sessionBytes;
        if (!writeAll(fd, buf, untilClosed)) {
            // Some of them may be in the socket, which the reset discards.
            skipped += done - first;
            if (nextSession("reset")) continue;
            break;
        }
        bytes += buf.size();
        sent += done - first;
        if (rec)
            for (std::size_t i = 0; i < hashes.size(); i += 32) {
                if (reconnect)
                    std::fprintf(rec, "%.32s %lld %llu %d\n", hashes.data() + i, static_cast<long long>(us),
                                 static_cast<unsigned long long>(offset + ends[i / 32]), sessions);
                else if (untilClosed)
                    std::fprintf(rec, "%.32s %lld %llu\n", hashes.data() + i, static_cast<long long>(us),
                                 static_cast<unsigned long long>(offset + ends[i / 32]));
                else
                    std::fprintf(rec, "%.32s %lld\n", hashes.data() + i, static_cast<long long>(us));
            }
        if (++writes % kDrainEvery == 0 && !untilClosed && !drain(fd)) die("the daemon closed the connection");
    }
    const std::int64_t t1 = nowNs(CLOCK_MONOTONIC);
    if (watch) watch->stop();
    if (rec && std::fclose(rec) != 0) die("write " + record);
    std::cout << "{\"kept\":" << sent << ",\"total\":" << events.produced() << ",\"bytes\":" << bytes
              << ",\"seconds\":" << (t1 - t0) * 1e-9 << ",\"max_lag_ms\":" << maxLagNs * 1e-6
              << ",\"start_us\":" << wall0 / 1000 << ",\"skipped\":" << skipped << ",\"sessions\":" << sessions;
    if (!closed.empty()) std::cout << ",\"closed\":\"" << closed << "\",\"closed_us\":" << closedUs;
    if (untilClosed) std::cout << ",\"stream_bytes\":" << sessionBytes;
    if (watch) std::cout << ",\"gaps\":" << watch->json();
    std::cout << "}" << std::endl;

    while (std::getline(std::cin, line)) {}
    return 0;
}
