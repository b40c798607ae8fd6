// A fast AMI event source for the benchmark: a one-connection PBX stand-in.
//
//   ami_source --port-file F --org ORG [--rate R] [--count N] [--record FILE]
//
// Listens on an ephemeral loopback port (written to F), greets the first
// client as Asterisk does, answers its Login, prints "LOGGED_IN" and waits
// for a line on standard input. "go" starts the sending: N kept events
// (with the other events of their calls between them) at R kept events per
// second, or as fast as the client reads when R is 0. When the last event
// is written it prints one JSON line of figures, then keeps the connection
// open until standard input closes, and writes FILE: one line per kept
// event, its fingerprint and the wall-clock microsecond before the write
// that carried it.
#include "call_events.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::cerr << "ami_source: " << what << (errno ? std::string(": ") + std::strerror(errno) : "") << "\n";
    std::exit(1);
}

std::int64_t nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleepUntil(std::int64_t monoNs) {
    timespec ts{static_cast<time_t>(monoNs / 1'000'000'000), static_cast<long>(monoNs % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

void writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("write to the daemon");
        }
        done += static_cast<std::size_t>(n);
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

struct Sent {
    char hash[32];
    std::int64_t us;
};

}  // namespace

int main(int argc, char** argv) {
    std::string portFile, org = "bench-org", record;
    double rate = 0;
    std::uint64_t count = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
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
        else
            die("unknown option " + k);
    }
    if (portFile.empty()) die("--port-file is required");

    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(ls, 4) != 0) die("listen");
    socklen_t alen = sizeof addr;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &alen);
    {
        const std::string tmp = portFile + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) die("open " + tmp);
        std::fprintf(f, "%d\n", ntohs(addr.sin_port));
        std::fclose(f);
        if (std::rename(tmp.c_str(), portFile.c_str()) != 0) die("rename " + portFile);
    }

    const int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) die("accept");
    ::close(ls);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    writeAll(fd, "Asterisk Call Manager/5.0.1\r\n");
    const std::string id = readLogin(fd);
    writeAll(fd, "Response: Success\r\nActionID: " + id + "\r\nMessage: Authentication accepted\r\n\r\n");
    writeAll(fd,
             "Event: FullyBooted\r\nPrivilege: system,all\r\nUptime: 3600\r\nLastReload: 3600\r\nStatus: Fully "
             "Booted\r\n\r\n");
    std::cout << "LOGGED_IN" << std::endl;

    std::string line;
    if (!std::getline(std::cin, line) || line != "go") {
        // An idle run: hold the session until told to stop.
        while (std::getline(std::cin, line)) {}
        return 0;
    }

    bench::CallEvents events(org);
    std::vector<Sent> sent;
    sent.reserve(count);
    std::string buf;
    buf.reserve(1 << 20);
    std::uint64_t bytes = 0;
    std::int64_t maxLagNs = 0;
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

    const std::int64_t t0 = nowNs(CLOCK_MONOTONIC);
    const std::int64_t wall0 = nowNs(CLOCK_REALTIME);
    std::int64_t lastWake = t0;
    while (sent.size() < count) {
        std::uint64_t due;
        const std::int64_t now = nowNs(CLOCK_MONOTONIC);
        if (rate > 0) {
            due = std::min<std::uint64_t>(count, static_cast<std::uint64_t>((now - t0) * 1e-9 * rate) + 1);
            if (due <= sent.size()) {
                const auto next = t0 + static_cast<std::int64_t>(static_cast<double>(sent.size()) / rate * 1e9);
                sleepUntil(std::max(next, lastWake + kTickNs));
                lastWake = nowNs(CLOCK_MONOTONIC);
                continue;
            }
            const auto scheduled = t0 + static_cast<std::int64_t>(static_cast<double>(sent.size()) / rate * 1e9);
            maxLagNs = std::max(maxLagNs, now - scheduled);
        } else {
            due = std::min<std::uint64_t>(count, sent.size() + kBurstBatch);
        }
        buf.clear();
        const std::size_t first = sent.size();
        while (sent.size() < due) {
            Sent s{};
            if (events.next(buf, s.hash)) sent.push_back(s);
        }
        const std::int64_t us = nowNs(CLOCK_REALTIME) / 1000;
        for (std::size_t i = first; i < sent.size(); ++i) sent[i].us = us;
        writeAll(fd, buf);
        bytes += buf.size();
        if (++writes % kDrainEvery == 0 && !drain(fd)) die("the daemon closed the connection");
    }
    const std::int64_t t1 = nowNs(CLOCK_MONOTONIC);
    std::cout << "{\"kept\":" << sent.size() << ",\"total\":" << events.produced() << ",\"bytes\":" << bytes
              << ",\"seconds\":" << (t1 - t0) * 1e-9 << ",\"max_lag_ms\":" << maxLagNs * 1e-6
              << ",\"start_us\":" << wall0 / 1000 << "}" << std::endl;

    while (std::getline(std::cin, line)) {}
    if (!record.empty()) {
        FILE* f = std::fopen(record.c_str(), "w");
        if (!f) die("open " + record);
        for (const Sent& s : sent) std::fprintf(f, "%.32s %lld\n", s.hash, static_cast<long long>(s.us));
        std::fclose(f);
    }
    return 0;
}
