// The spool's cost in the daemon's steady state: each turn of the event
// loop appends the turn's records and removes those the collector took a
// few turns before, in one commit; sync() once a second.
//
//   spool_bench [Google Benchmark options]
//
// The spool lives in a new directory under $TMPDIR (or /tmp): point it at
// the disk the daemon would use. Per record it reports the CPU (user and
// system: the loop's thread's, and the whole process's with the spool's
// flushing thread), the bytes handed to write(2) and the bytes the kernel
// sent to the disk (/proc/self/io); per commit and per sync the time the
// loop waited for it.
#include "lib/spool/spool.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using quorvel::spool::Id;
using quorvel::spool::Spool;

struct Io {
    double written = 0;  // wchar: bytes given to write(2) and its kin
    double stored = 0;   // write_bytes: bytes sent to the storage device
};

Io io() {
    std::ifstream in("/proc/self/io");
    Io out;
    std::string key;
    double value;
    while (in >> key >> value) {
        if (key == "wchar:") out.written = value;
        if (key == "write_bytes:") out.stored = value;
    }
    return out;
}

// The process's CPU time (user and system, every thread), in seconds.
double process_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Records of about the size of a kept event's JSON (~700 bytes).
std::string record(std::size_t i) {
    std::string r = R"({"event":"Event: Newstate\r\nPrivilege: call,all\r\nChannel: PJSIP/1001-)" + std::to_string(i);
    r.resize(700, 'x');
    return r;
}

// Arg: records per turn (1,000 records a second over 200 turns is 5).
void BM_SteadyState(benchmark::State& state) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp ? tmp : "/tmp") / "spool_bench.XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    const auto per_turn = static_cast<std::size_t>(state.range(0));
    {
        std::string error;
        auto spool = Spool::open({dir.string()}, error);
        if (!spool) {
            state.SkipWithError(error.c_str());
            return;
        }
        // Records in flight: acknowledged ten turns (about 50 ms) later.
        std::deque<Id> unacked;
        std::size_t n = 0, turns = 0, syncs = 0;
        double sync_seconds = 0, commit_seconds = 0, sync_longest = 0;
        const Io before = io();
        const double cpu_before = process_cpu();
        for (auto _ : state) {
            for (std::size_t i = 0; i < per_turn; ++i) unacked.push_back(spool->append(record(n++)));
            while (unacked.size() > 10 * per_turn) {
                spool->remove(unacked.front());
                unacked.pop_front();
            }
            const auto c0 = std::chrono::steady_clock::now();
            if (auto e = spool->commit()) state.SkipWithError(e->c_str());
            commit_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
            // Once a second at 200 turns a second.
            if (++turns % 200 == 0) {
                const auto t0 = std::chrono::steady_clock::now();
                if (auto e = spool->sync()) state.SkipWithError(e->c_str());
                const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                sync_seconds += waited;
                sync_longest = std::max(sync_longest, waited);
                ++syncs;
            }
        }
        const Io after = io();
        const double cpu = process_cpu() - cpu_before;
        state.SetItemsProcessed(static_cast<std::int64_t>(n));
        state.counters["per_record"] =
            benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["written_per_record"] = (after.written - before.written) / static_cast<double>(n);
        state.counters["stored_per_record"] = (after.stored - before.stored) / static_cast<double>(n);
        state.counters["process_cpu_per_record_us"] = 1e6 * cpu / static_cast<double>(n);
        state.counters["commit_us"] = turns ? 1e6 * commit_seconds / static_cast<double>(turns) : 0;
        state.counters["sync_ms"] = syncs ? 1e3 * sync_seconds / static_cast<double>(syncs) : 0;
        state.counters["sync_max_ms"] = 1e3 * sync_longest;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_SteadyState)->Arg(1)->Arg(5)->Arg(50)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    // The daemon's heap settings (src/main.cpp): SQLite's scratch memory for
    // rebalancing a page (64 KiB) would otherwise go back to the kernel and
    // come again at nearly every commit.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
