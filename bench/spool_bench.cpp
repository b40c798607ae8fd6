// The spool's store in the daemon's steady state and at opening.
//
//   spool_bench [Google Benchmark options]
//
// BM_SteadyState/N/paced: N entries of about 700 bytes appended per commit at
// 1,000 entries a second in real time (the daemon's rate), each
// acknowledged 300 ms after its append (the daemon's wait), so that the
// store's thread flushes once a second as in the daemon. Per entry: the CPU
// the store's calls took on the calling thread (store_cpu: the appends, the
// acknowledgements and the commits, without the sleeps between turns), that
// of the store's own thread (flush_cpu), the bytes handed to write(2) and
// those the kernel sent to the disk (/proc/self/io); per commit the time it
// took.
//
// BM_Open/MiB/damaged: a store of MiB of such entries, ten a commit, opened (with a page
// in every 64 overwritten by zeros when damaged); the time and the growth
// of the resident memory that opening costs, and the entries it counted
// damaged.
//
// The store lives in a new directory under $TMPDIR (or /tmp): point it at
// the disk the daemon would use.
#include "lib/spool/store.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using quorvel::spool::EntryId;
using quorvel::spool::Store;
using quorvel::spool::StoreSettings;
using Clock = std::chrono::steady_clock;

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

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

// CPU time (user and system) of the calling thread or of the process.
double cpu(int who) {
    rusage u{};
    getrusage(who, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double thread_cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            in >> kb;
            return kb * 1024;
        }
        in.ignore(1 << 10, '\n');
    }
    return 0;
}

// Entries of about the size of a kept event's JSON (~700 bytes).
std::string entry(std::size_t i) {
    std::string r = R"({"event":"Event: Newstate\r\nPrivilege: call,all\r\nChannel: PJSIP/1001-)" + std::to_string(i);
    r.resize(700, 'x');
    return r;
}

fs::path new_directory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp ? tmp : "/tmp") / "spool_bench.XXXXXX").string();
    return mkdtemp(pattern.data());
}

constexpr double kRate = 1000;  // entries a second
constexpr auto kWait = std::chrono::milliseconds(300);
constexpr std::size_t kInFlight = 300;  // unpaced: acknowledged 300 entries later

void BM_SteadyState(benchmark::State& state) {
    const fs::path dir = new_directory();
    const auto per_commit = static_cast<std::size_t>(state.range(0));
    const bool paced = state.range(1) != 0;
    const auto turn = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(per_commit / kRate));
    {
        std::string error;
        StoreSettings settings;
        settings.directory = dir.string();
        auto store = Store::open(settings, error);
        if (!store) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::deque<std::pair<Clock::time_point, EntryId>> in_flight;
        std::size_t n = 0, commits = 0;
        double commit_seconds = 0, store_cpu = 0;
        const Io before = io();
        const double thread_before = cpu(RUSAGE_THREAD), process_before = cpu(RUSAGE_SELF);
        auto next = Clock::now();
        for (auto _ : state) {
            if (paced) {
                std::this_thread::sleep_until(next);
                next += turn;
            }
            const auto now = Clock::now();
            std::string entries[64];
            for (std::size_t i = 0; i < per_commit; ++i) entries[i] = entry(n + i);
            const double cpu0 = thread_cpu_now();
            for (std::size_t i = 0; i < per_commit; ++i) in_flight.emplace_back(now, store->append(entries[i]));
            n += per_commit;
            while (!in_flight.empty() &&
                   (paced ? now - in_flight.front().first >= kWait : in_flight.size() > kInFlight)) {
                store->acknowledge(in_flight.front().second);
                in_flight.pop_front();
            }
            const auto c0 = Clock::now();
            if (auto e = store->commit()) state.SkipWithError(e->c_str());
            commit_seconds += std::chrono::duration<double>(Clock::now() - c0).count();
            store_cpu += thread_cpu_now() - cpu0;
            ++commits;
        }
        const Io after = io();
        const double thread_cpu = cpu(RUSAGE_THREAD) - thread_before;
        const double process_cpu = cpu(RUSAGE_SELF) - process_before;
        const auto events = static_cast<double>(n);
        state.SetItemsProcessed(static_cast<std::int64_t>(n));
        state.counters["store_cpu_us_per_event"] = 1e6 * store_cpu / events;
        state.counters["flush_cpu_us_per_event"] = 1e6 * (process_cpu - thread_cpu) / events;
        state.counters["written_per_event"] = (after.written - before.written) / events;
        state.counters["stored_per_event"] = (after.stored - before.stored) / events;
        state.counters["commit_us"] = 1e6 * commit_seconds / static_cast<double>(commits);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
// About 8 s each at 1,000 entries a second; then the same turns back to
// back (as the old spool's figures were taken: caches warm, the flushes
// rarer per entry).
BENCHMARK(BM_SteadyState)->Args({1, 1})->Iterations(8000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyState)->Args({10, 1})->Iterations(800)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyState)->Args({50, 1})->Iterations(160)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyState)->Args({1, 0})->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyState)->Args({10, 0})->Iterations(4000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyState)->Args({50, 0})->Iterations(800)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Open(benchmark::State& state) {
    const fs::path dir = new_directory();
    const auto mib = static_cast<std::uint64_t>(state.range(0));
    const bool damaged = state.range(1) != 0;
    StoreSettings settings;
    settings.directory = dir.string();
    settings.max_bytes = std::uint64_t{1} << 40;
    std::string error;
    {
        auto store = Store::open(settings, error);
        if (!store) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (std::size_t i = 0; store->bytes() < (mib << 20); ++i) {
            store->append(entry(i));
            if (i % 10 == 9 && store->commit()) break;
        }
    }
    if (damaged) {
        std::fstream f(dir / "store.db", std::ios::in | std::ios::out | std::ios::binary);
        const auto size = static_cast<std::size_t>(fs::file_size(dir / "store.db"));
        constexpr std::size_t kPage = 2048;  // the store's pages
        const std::string zeros(kPage, '\0');
        for (std::size_t at = 64 * kPage; at + kPage <= size; at += 64 * kPage) {
            f.seekp(static_cast<std::streamoff>(at));
            f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
    }
    double rss = 0, entries = 0, lost = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double rss_before = rss_bytes();
        const auto t0 = Clock::now();
        auto store = Store::open(settings, error);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!store) {
            state.SkipWithError(error.c_str());
            break;
        }
        rss = rss_bytes() - rss_before;
        entries = static_cast<double>(store->count());
        if (auto d = store->take_damaged()) lost = static_cast<double>(d->entries);
    }
    state.counters["entries"] = entries;
    state.counters["damaged"] = lost;
    state.counters["rss_growth_mib"] = rss / (1 << 20);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
// A full store, and a damaged 64 MiB one (opened once: it is rebuilt).
BENCHMARK(BM_Open)->Args({256, 0})->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Args({64, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The daemon's heap settings (src/main.cpp).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
