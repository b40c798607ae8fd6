// The spool: its bookkeeping against a model, and its opening of damaged
// files.
//
// Input: one byte choosing the mode, then
// - below 0x80, operations: a byte choosing the bound (a few small records
//   to 1.6 KB), then one byte per operation (append with a size, remove an
//   id given or not, commit, read a window, reopen) with its arguments from
//   the next bytes. Properties: the records read, count(), bytes(), the
//   records dropped and the ids given are what a map of the committed
//   records says, across reopenings; a commit never fails.
// - from 0x80, damaged files: the rest is the database file (0x80), the WAL
//   beside a sound database (0x81), or bytes laid over a sound store's WAL
//   or database at an offset (0x82, 0x83: two bytes of offset first).
//   Properties: opening succeeds; the records read have increasing ids, and
//   after a commit count() and bytes() are theirs; a new record is stored
//   after them, and a reopening reads back the same records and the new one.
#include "check.hpp"
#include "lib/spool/spool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

using quorvel::spool::Id;
using quorvel::spool::Record;
using quorvel::spool::Settings;
using quorvel::spool::Spool;

namespace {

namespace fs = std::filesystem;

constexpr Id kEnd = std::numeric_limits<Id>::max();
constexpr const char* kFiles[] = {"spool.db",         "spool.db-wal",         "spool.db-shm",
                                  "spool.db.damaged", "spool.db.damaged-wal", "spool.db.salvage"};

// One directory for the process, in memory where /dev/shm is.
const fs::path& directory() {
    static const fs::path dir = [] {
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "quorvel_fuzz_spool.XXXXXX").string();
        return fs::path(mkdtemp(pattern.data()));
    }();
    return dir;
}

void clear() {
    for (const char* name : kFiles) ::unlink((directory() / name).c_str());
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spill(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::unique_ptr<Spool> open(std::uint64_t max_bytes = std::uint64_t{1} << 30) {
    std::string error;
    auto s = Spool::open(Settings{directory().string(), max_bytes}, error);
    FUZZ_CHECK(s != nullptr);
    return s;
}

std::vector<Record> all(Spool& s) { return s.read(0, kEnd, std::numeric_limits<std::size_t>::max()); }

// What the spool should hold, committed and pending.
struct Model {
    std::uint64_t max_bytes = 0;
    std::map<Id, std::string> stored;
    std::vector<std::pair<Id, std::string>> pending;
    std::vector<Id> removals;
    std::uint64_t dropped = 0;

    static std::uint64_t cost(const std::string& b) { return b.size() + Spool::record_overhead; }

    void remove(Id id) {
        if (!pending.empty() && id >= pending.front().first) {
            for (auto it = pending.begin(); it != pending.end(); ++it)
                if (it->first == id) {
                    pending.erase(it);
                    break;
                }
            return;
        }
        removals.push_back(id);
    }

    void commit() {
        for (Id id : removals) stored.erase(id);
        removals.clear();
        std::uint64_t total = 0;
        for (const auto& [id, b] : stored) total += cost(b);
        for (const auto& [id, b] : pending) total += cost(b);
        while (total > max_bytes && !stored.empty()) {
            total -= cost(stored.begin()->second);
            stored.erase(stored.begin());
            ++dropped;
        }
        std::size_t first = 0;
        while (total > max_bytes && first < pending.size()) total -= cost(pending[first++].second), ++dropped;
        for (std::size_t i = first; i < pending.size(); ++i) stored.insert(pending[i]);
        pending.clear();
    }

    void check(Spool& s) const {
        FUZZ_CHECK(s.count() == stored.size());
        std::uint64_t bytes = 0;
        for (const auto& [id, b] : stored) bytes += b.size();
        FUZZ_CHECK(s.bytes() == bytes);
    }
};

void operations(fuzz::Input& in) {
    Model m;
    m.max_bytes = (in.byte() % 16 + 1) * std::uint64_t{100};
    auto s = open(m.max_bytes);
    std::uint64_t dropped = 0;
    Id last = 0;
    std::vector<Id> given;
    std::size_t made = 0;
    while (!in.rest().empty()) {
        switch (in.byte() % 6) {
            case 0: {  // append
                std::string b(in.byte(), static_cast<char>('a' + made % 26));
                b.insert(0, std::to_string(made++));
                const Id id = s->append(b);
                FUZZ_CHECK(id > last);
                last = id;
                given.push_back(id);
                m.pending.emplace_back(id, b);
                break;
            }
            case 1: {  // remove an id given, or one near them
                const std::uint8_t k = in.byte();
                const Id id = given.empty() || k >= 0xf0 ? last + (k & 0x0f) - 4 : given[k % given.size()];
                s->remove(id);
                m.remove(id);
                break;
            }
            case 2:
            case 3:
                FUZZ_CHECK(!s->commit());
                m.commit();
                dropped += s->take_dropped();
                FUZZ_CHECK(dropped == m.dropped);
                break;
            case 4: {  // read a window
                const Id after = in.byte() % 8 == 0 ? 0 : last - in.byte();
                const Id before = after + 1 + in.byte();
                const std::size_t n = in.byte() % 8;
                const auto got = s->read(after, before, n);
                std::vector<std::pair<Id, std::string>> want;
                for (auto it = m.stored.upper_bound(after);
                     it != m.stored.end() && it->first < before && want.size() < n; ++it)
                    want.push_back(*it);
                FUZZ_CHECK(got.size() == want.size());
                for (std::size_t i = 0; i < got.size(); ++i)
                    FUZZ_CHECK(got[i].id == want[i].first && got[i].bytes == want[i].second);
                break;
            }
            case 5:  // reopen, the pending committed by the closing
                s.reset();
                m.commit();
                s = open(m.max_bytes);
                dropped = m.dropped;
                break;
        }
        m.check(*s);
    }
    FUZZ_CHECK(s->damaged() == 0);
    s.reset();
    clear();
}

// A store of two commits with a record removed, and its files while open
// (database and WAL) and once closed (database alone).
struct Sound {
    std::string db, wal;
};

const Sound& sound() {
    static const Sound files = [] {
        clear();
        Sound f;
        {
            auto s = open();
            for (int i = 0; i < 3; ++i) s->append("record " + std::to_string(i) + std::string(40, 'x'));
            FUZZ_CHECK(!s->commit());
            for (int i = 3; i < 6; ++i) s->append("record " + std::to_string(i) + std::string(40, 'y'));
            s->remove(2);
            FUZZ_CHECK(!s->commit());
            f.db = slurp(directory() / "spool.db");
            f.wal = slurp(directory() / "spool.db-wal");
        }
        clear();
        return f;
    }();
    return files;
}

void damaged(std::uint8_t mode, fuzz::Input& in) {
    const Sound& base = sound();
    std::string db = base.db, wal = base.wal;
    if (mode == 0x80) {
        db = std::string(in.rest());
        wal.clear();
    } else if (mode == 0x81) {
        wal = std::string(in.rest());
    } else {
        std::string& target = mode == 0x82 ? wal : db;
        const std::size_t at = in.u16() % (target.size() + 1);
        const std::string_view over = in.rest();
        if (target.size() < at + over.size()) target.resize(at + over.size());
        target.replace(at, over.size(), over);
    }
    clear();
    spill(directory() / "spool.db", db);
    if (!wal.empty()) spill(directory() / "spool.db-wal", wal);

    std::vector<Record> first;
    Id fresh = 0;
    {
        auto s = open();
        first = all(*s);
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < first.size(); ++i) {
            FUZZ_CHECK(i == 0 || first[i - 1].id < first[i].id);
            bytes += first[i].bytes.size();
        }
        FUZZ_CHECK(!s->commit());
        FUZZ_CHECK(s->count() == first.size() && s->bytes() == bytes);
        fresh = s->append("fresh");
        FUZZ_CHECK(first.empty() || fresh > first.back().id);
        FUZZ_CHECK(!s->commit());
    }
    auto s = open();
    const auto again = all(*s);
    FUZZ_CHECK(again.size() == first.size() + 1);
    for (std::size_t i = 0; i < first.size(); ++i)
        FUZZ_CHECK(again[i].id == first[i].id && again[i].bytes == first[i].bytes);
    FUZZ_CHECK(again.back().id == fresh && again.back().bytes == "fresh");
    s.reset();
    clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    if (mode < 0x80)
        operations(in);
    else
        damaged(static_cast<std::uint8_t>(0x80 + (mode & 3)), in);
    return 0;
}
