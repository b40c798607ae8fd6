// A fast AMI event source for the benchmark: a PBX stand-in.
//
//   ami_source --port-file F --org ORG [--rate R] [--count N] [--record FILE]
//              [--seconds S] [--drop-every S] [--pbx-down S] [--progress]
//              [--until-closed]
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
// SIGUSR1 ends the sending early, as if the count were reached.
#include "call_events.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
    std::string portFile, org = "bench-org", record;
    double rate = 0, seconds = 0, dropEvery = 0, pbxDown = 0;
    std::uint64_t count = 0;
    bool progress = false, untilClosed = false;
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
            fd = openSession(ls, 60'000);
            ++sessions;
            const std::int64_t back = nowNs(CLOCK_MONOTONIC);
            const std::uint64_t due =
                std::min<std::uint64_t>(count, static_cast<std::uint64_t>((back - t0) * 1e-9 * rate) + 1);
            const std::uint64_t missed = due > done ? due - done : 0;
            skipped += missed;
            done += missed;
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
        if (untilClosed && !(closed = closedHow(fd)).empty()) {
            closedUs = wallUs();
            break;
        }
        const std::int64_t us = wallUs();
        const std::uint64_t offset = sessionBytes;
        if (!writeAll(fd, buf, untilClosed)) {
            closedUs = wallUs();
            closed = "reset";
            break;
        }
        bytes += buf.size();
        sent += done - first;
        if (rec)
            for (std::size_t i = 0; i < hashes.size(); i += 32) {
                if (untilClosed)
                    std::fprintf(rec, "%.32s %lld %llu\n", hashes.data() + i, static_cast<long long>(us),
                                 static_cast<unsigned long long>(offset + ends[i / 32]));
                else
                    std::fprintf(rec, "%.32s %lld\n", hashes.data() + i, static_cast<long long>(us));
            }
        if (++writes % kDrainEvery == 0 && !untilClosed && !drain(fd)) die("the daemon closed the connection");
    }
    const std::int64_t t1 = nowNs(CLOCK_MONOTONIC);
    if (rec && std::fclose(rec) != 0) die("write " + record);
    std::cout << "{\"kept\":" << sent << ",\"total\":" << events.produced() << ",\"bytes\":" << bytes
              << ",\"seconds\":" << (t1 - t0) * 1e-9 << ",\"max_lag_ms\":" << maxLagNs * 1e-6
              << ",\"start_us\":" << wall0 / 1000 << ",\"skipped\":" << skipped << ",\"sessions\":" << sessions;
    if (!closed.empty()) std::cout << ",\"closed\":\"" << closed << "\",\"closed_us\":" << closedUs;
    if (untilClosed) std::cout << ",\"stream_bytes\":" << sessionBytes;
    std::cout << "}" << std::endl;

    while (std::getline(std::cin, line)) {}
    return 0;
}
