// Micro benchmarks of the event hot path: the AMI parser, and the
// fingerprint, AMI text and JSON record of one kept event.
//
//   micro_bench [Google Benchmark options]
//   micro_bench --body ORG   checks the benchmark's fingerprints against the
//                            daemon's and prints one kept event's JSON body
#include "call_events.hpp"

#include "daemon/ami.hpp"
#include "daemon/event.hpp"
#include "daemon/values.hpp"
#include "lib/ami/parser.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using quorvel::ami::Message;
using quorvel::ami::Parser;

// `events` consecutive call-flow events as one byte stream, and the
// fingerprints the source computed for the kept ones.
struct Stream {
    std::string bytes;
    std::vector<std::string> hashes;
};

Stream makeStream(std::size_t events, const std::string& org) {
    bench::CallEvents gen(org);
    Stream s;
    for (std::size_t i = 0; i < events; ++i) {
        char hash[32];
        if (gen.next(s.bytes, hash)) s.hashes.emplace_back(hash, 32);
    }
    return s;
}

std::vector<Message> keptMessages(const Stream& s) {
    Parser p;
    std::vector<Message> out;
    for (auto& m : p.feed(s.bytes))
        if (quorvel::daemon::isForwardedType(m.get("Event").value_or(""))) out.push_back(std::move(m));
    return out;
}

quorvel::daemon::Event record(const Message& m) {
    using namespace quorvel::daemon;
    Event e;
    e.EventHash = generateEventHash(m);
    e.Event = toAMIString(m);
    e.OrganizationId = config.Organization;
    e.Adaptor = "asterisk";
    e.Hash = e.EventHash;
    e.Version = version;
    return e;
}

// The parser over a buffer of 4,000 events, fed whole or in reads of the
// given size (the AMI client reads up to 64 KiB at a time).
void BM_ParserFeed(benchmark::State& state) {
    const Stream s = makeStream(4000, "bench-org");
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::vector<Message> out;
    out.reserve(4096);
    std::size_t messages = 0;
    for (auto _ : state) {
        Parser p;
        std::string_view rest = s.bytes;
        while (!rest.empty()) {
            const std::size_t n = std::min(chunk, rest.size());
            p.feed(rest.substr(0, n), out);
            rest.remove_prefix(n);
            messages += out.size();
            out.clear();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.counters["event_bytes"] = static_cast<double>(s.bytes.size()) / 4000;
}
BENCHMARK(BM_ParserFeed)->Arg(1 << 30)->Arg(64 << 10)->Arg(4 << 10);

class KeptEvents : public benchmark::Fixture {
  public:
    void SetUp(const benchmark::State&) override {
        quorvel::daemon::config.Organization = "bench-org";
        if (kept.empty()) kept = keptMessages(makeStream(1024, "bench-org"));
    }
    std::vector<Message> kept;
};

// Everything the daemon does to one kept event before its wait.
BENCHMARK_F(KeptEvents, Record)(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        std::string body = record(kept[i++ % kept.size()]).json();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_F(KeptEvents, Fingerprint)(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::daemon::generateEventHash(kept[i++ % kept.size()]));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_F(KeptEvents, AmiText)(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::daemon::toAMIString(kept[i++ % kept.size()]));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_F(KeptEvents, Json)(benchmark::State& state) {
    std::vector<quorvel::daemon::Event> records;
    for (const auto& m : kept) records.push_back(record(m));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(records[i++ % records.size()].json());
    state.SetItemsProcessed(state.iterations());
}

// The benchmark's own fingerprints must be the daemon's, or the collector
// log would prove nothing; then one body for the HTTP load generators.
int printBody(const std::string& org) {
    quorvel::daemon::config.Organization = org;
    const Stream s = makeStream(8000, org);
    const auto kept = keptMessages(s);
    if (kept.size() != s.hashes.size()) {
        std::cerr << "kept " << kept.size() << " events, the source counted " << s.hashes.size() << "\n";
        return 1;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (quorvel::daemon::generateEventHash(kept[i]) != s.hashes[i]) {
            std::cerr << "fingerprint of kept event " << i << " differs from the daemon's\n";
            return 1;
        }
    }
    std::cout << record(kept[2]).json();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--body") == 0) return printBody(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
