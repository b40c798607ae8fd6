// The spool's store against a model of its entries, through random
// operations and random damage to its file.
//
// Input: a byte choosing the bound (a few small entries to 25 KB), then one
// byte per operation with its arguments from the next bytes: append (a
// size), claim (n), acknowledge or release (which of the claimed), commit,
// reopen, and damage (the store closed, its file cut, a byte flipped or a
// page zeroed at an offset, then opened again).
//
// Properties: what claim() hands out is the model's oldest ready entries
// with their bytes; release() answers as the model; count(), ready(),
// bytes() and take_dropped() are the model's; a reopening gives back every
// kept entry, ready, and counts nothing damaged. After damage: every entry
// read back is a kept one with its bytes, once; none counted damaged that
// was read; kept = read + counted damaged unless whole commits were lost
// (then fewer may be counted); new ids are past every id given (after
// damage: past every id read back).
#include "check.hpp"
#include "lib/spool/store.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using quorvel::spool::EntryId;
using quorvel::spool::Store;
using quorvel::spool::StoreSettings;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPage = 2048;  // the store's pages

// One directory for the process, in memory where /dev/shm is.
const fs::path& directory() {
    static const fs::path dir = [] {
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "quorvel_fuzz_store.XXXXXX").string();
        return fs::path(mkdtemp(pattern.data()));
    }();
    return dir;
}

void clear() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(directory(), ec)) fs::remove(e.path(), ec);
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

enum class State { kReady, kClaimed, kDropped /* by the bound while claimed */ };

struct Kept {
    std::string bytes;
    State state;
};

// What the store should keep.
struct Model {
    std::uint64_t max_bytes = 0;
    std::map<EntryId, Kept> kept;
    std::vector<EntryId> dropped;  // ready ones the bound dropped, not yet taken
    EntryId last = 0;              // the largest id given
    EntryId floor = 0;             // what a new id must be past

    std::uint64_t cost() const {
        std::uint64_t c = 0;
        for (const auto& [id, k] : kept)
            if (k.state != State::kDropped) c += k.bytes.size() + Store::entry_overhead;
        return c;
    }

    // The bound: the oldest ready first, then the oldest claimed.
    void bound() {
        while (cost() > max_bytes) {
            auto it = kept.begin();
            while (it != kept.end() && it->second.state != State::kReady) ++it;
            if (it != kept.end()) {
                dropped.push_back(it->first);
                kept.erase(it);
                continue;
            }
            it = kept.begin();
            while (it != kept.end() && it->second.state != State::kClaimed) ++it;
            if (it == kept.end()) break;
            it->second.state = State::kDropped;
        }
    }

    std::vector<EntryId> claimed() const {
        std::vector<EntryId> out;
        for (const auto& [id, k] : kept)
            if (k.state != State::kReady) out.push_back(id);
        return out;
    }

    void check(Store& s) {
        std::uint64_t count = 0, ready = 0, bytes = 0;
        for (const auto& [id, k] : kept) {
            if (k.state == State::kDropped) continue;
            ++count;
            bytes += k.bytes.size();
            if (k.state == State::kReady) ++ready;
        }
        FUZZ_CHECK(s.count() == count);
        FUZZ_CHECK(s.ready() == ready);
        FUZZ_CHECK(s.bytes() == bytes);
        FUZZ_CHECK(s.take_dropped() == dropped);
        dropped.clear();
    }

    // At a reopening: the claimed drops are gone, the rest ready.
    void reopened() {
        for (auto it = kept.begin(); it != kept.end();) {
            if (it->second.state == State::kDropped) {
                it = kept.erase(it);
            } else {
                it->second.state = State::kReady;
                ++it;
            }
        }
    }
};

StoreSettings settings(std::uint64_t max_bytes) {
    StoreSettings s;
    s.directory = directory().string();
    s.max_bytes = max_bytes;
    s.ends_interval = std::chrono::milliseconds(0);
    return s;
}

std::unique_ptr<Store> open(std::uint64_t max_bytes) {
    std::string error;
    auto s = Store::open(settings(max_bytes), error);
    FUZZ_CHECK(s != nullptr);
    return s;
}

// Damages the closed store's file as the input says.
void damage(fuzz::Input& in) {
    const fs::path db = directory() / "store.db";
    std::string bytes = slurp(db);
    const std::uint8_t how = in.byte();
    const std::size_t at = bytes.empty() ? 0 : in.u16() * std::size_t{7} % (bytes.size() + 1);
    switch (how % 3) {
        case 0:
            bytes.resize(at);
            break;
        case 1:
            if (at < bytes.size()) bytes[at] = static_cast<char>(bytes[at] ^ (in.byte() | 1));
            break;
        default:
            for (std::size_t i = at / kPage * kPage; i < std::min(bytes.size(), at / kPage * kPage + kPage); ++i)
                bytes[i] = 0;
            break;
    }
    spill(db, bytes);
}

void run(fuzz::Input& in) {
    Model m;
    m.max_bytes = (in.byte() % 32 + 1) * std::uint64_t{800};
    auto s = open(m.max_bytes);
    std::size_t made = 0;
    for (int ops = 0; !in.rest().empty() && ops < 400; ++ops) {
        switch (in.byte() % 9) {
            case 0:
            case 1: {
                std::string b(in.byte() * std::size_t{3}, static_cast<char>('a' + made % 26));
                b.insert(0, std::to_string(made++) + "\n:");
                const EntryId id = s->append(b);
                FUZZ_CHECK(id > m.floor);
                m.floor = id;
                m.last = std::max(m.last, id);
                m.kept[id] = {b, State::kClaimed};
                m.bound();
                break;
            }
            case 2: {
                const std::size_t n = in.byte() % 8;
                const auto got = s->claim(n);
                auto it = m.kept.begin();
                for (const auto& e : got) {
                    while (it != m.kept.end() && it->second.state != State::kReady) ++it;
                    FUZZ_CHECK(it != m.kept.end() && it->first == e.id && it->second.bytes == e.bytes);
                    it->second.state = State::kClaimed;
                }
                std::size_t ready = 0;
                for (const auto& [id, k] : m.kept) ready += k.state == State::kReady;
                FUZZ_CHECK(got.size() == n || ready == 0);
                break;
            }
            case 3:
            case 4: {
                const auto claimed = m.claimed();
                if (claimed.empty()) break;
                const EntryId id = claimed[in.byte() % claimed.size()];
                s->acknowledge(id);
                m.kept.erase(id);
                break;
            }
            case 5: {
                const auto claimed = m.claimed();
                if (claimed.empty()) break;
                const EntryId id = claimed[in.byte() % claimed.size()];
                const bool kept = m.kept[id].state == State::kClaimed;
                FUZZ_CHECK(s->release(id) == kept);
                if (kept)
                    m.kept[id].state = State::kReady;
                else
                    m.kept.erase(id);
                break;
            }
            case 6:
                FUZZ_CHECK(!s->commit());
                break;
            case 7: {
                s.reset();
                s = open(m.max_bytes);
                FUZZ_CHECK(!s->take_damaged());
                m.reopened();
                break;
            }
            case 8: {
                s.reset();
                damage(in);
                s = open(m.max_bytes);
                m.reopened();
                std::uint64_t damaged = 0;
                if (auto d = s->take_damaged()) damaged = d->entries;
                std::map<EntryId, Kept> read;
                EntryId last = 0;
                // Damage a read finds after opening is rebuilt on the
                // store's thread: the rest is claimed once it is done.
                auto got = s->claim(static_cast<std::size_t>(-1));
                for (int tries = 0; s->ready() > 0 && tries < 10000; ++tries) {
                    usleep(200);
                    FUZZ_CHECK(!s->commit());
                    for (auto& e : s->claim(static_cast<std::size_t>(-1))) got.push_back(std::move(e));
                }
                for (const auto& e : got) {
                    FUZZ_CHECK(e.id > last);
                    last = e.id;
                    auto it = m.kept.find(e.id);
                    FUZZ_CHECK(it != m.kept.end() && it->second.bytes == e.bytes);
                    read[e.id] = {e.bytes, State::kReady};
                }
                if (auto d = s->take_damaged()) damaged += d->entries;
                FUZZ_CHECK(damaged <= m.last - read.size());
                FUZZ_CHECK(s->ready() == 0);
                m.kept = std::move(read);
                // Where the damage took the newest ids, they may be given
                // again: never one read back.
                m.floor = last;
                for (auto& [id, k] : m.kept) k.state = State::kClaimed;
                // Back to ready, as the model has them.
                for (auto& [id, k] : m.kept) {
                    FUZZ_CHECK(s->release(id));
                    k.state = State::kReady;
                }
                break;
            }
        }
        m.check(*s);
    }
    s.reset();
    s = open(m.max_bytes);
    m.reopened();
    FUZZ_CHECK(!s->take_damaged());
    const auto back = s->claim(static_cast<std::size_t>(-1));
    FUZZ_CHECK(back.size() == m.kept.size());
    auto it = m.kept.begin();
    for (const auto& e : back) {
        FUZZ_CHECK(e.id == it->first && e.bytes == it->second.bytes);
        ++it;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    clear();
    fuzz::Input in(data, size);
    run(in);
    return 0;
}
