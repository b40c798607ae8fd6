/*
 * Exercises the spool store from outside: entries are appended, claimed, released, acknowledged
 * and committed, then the store is closed, killed, starved of disk space, deprived of its
 * directory or handed damaged files, and what it gives back on reopening is compared with what was
 * written. Entry bytes are recomputed from a number, so most tests keep ids instead of contents.
 * What is on disk is read through a separate SQLite connection, and crashes are staged in forked
 * children that never close their store. A store must be reset before its directory is opened
 * again in the same process, since opening one still in use fails.
 */
#include "lib/spool/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::spool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves two uses: as a claim size it asks for everything ready, and as a step in sweep() it
// passes the end of the file after offset 0, so the damage is applied once.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
// The store's pages, as its files are laid out.
constexpr std::size_t kPage = 2048;

// Prefers memory-backed storage, which keeps the thousands of openings in the damage sweeps quick.
// The error_code overload makes a missing /dev/shm answer false instead of throwing, and the
// temporary directory is then used.
fs::path fast_base() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                             : fs::temp_directory_path();
}

// A directory of its own, gone with the test.
struct TempDir {
    explicit TempDir(const fs::path& base = fast_base()) {
        // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a
        // mutable string, not a literal.
        std::string pattern = (base / "store_test.XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // Errors are taken in ec and ignored, because an exception leaving a destructor would end
        // the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // A copy would hold the same path, and the first of the two destroyed would remove the
    // directory under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string str() const { return path.string(); }
    fs::path path;
};

// The default bound is 256 << 20 = 268435456 bytes, far above what the tests that use it append,
// so entries are dropped only where a test passes a small bound.
StoreSettings settings(const std::string& dir, std::uint64_t max_bytes = std::uint64_t{256} << 20) {
    StoreSettings s;
    s.directory = dir;
    s.max_bytes = max_bytes;
    // Every commit stores every end, so that a test knows what is stored.
    s.ends_interval = 0ms;
    return s;
}

std::unique_ptr<Store> open_store(const StoreSettings& s) {
    std::string error;
    auto store = Store::open(s, error);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one. A failed opening is reported with its error text and the null store is
    // still handed to the caller.
    EXPECT_TRUE(store) << error;
    return store;
}

std::vector<EntryId> ids(const std::vector<Entry>& entries) {
    std::vector<EntryId> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

// Entry bytes that differ in content and length, binary included.
std::string body(std::uint64_t i, std::size_t size = 0) {
    // The number leads the text, so bytes handed back under the wrong id show up as a mismatch.
    // The NUL and the newline after it catch code that treats an entry as a C string or as a line.
    std::string b = "event " + std::to_string(i) + ":";
    b.push_back('\0');
    b.push_back('\n');
    // Without a size the filler is 20 to 109 bytes long: for i = 1 it is 20 + 37 = 57 times 'b',
    // which after the 10 bytes before it makes 67.
    b.append(size ? size : 20 + (i * 37) % 90, static_cast<char>('a' + i % 26));
    // Cuts to exactly `size` bytes, prefix included. body(1, 10) is just "event 1:", the NUL and
    // the newline, with all of the filler cut off, so ids 1 to 9 still differ at size 10.
    if (size) b.resize(size);
    return b;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spill(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The single integer a query of the store's file answers, read as an
// operator would.
std::int64_t query(const fs::path& dir, const char* sql) {
    sqlite3* db = nullptr;
    // The answer when the file cannot be opened, the query does not compile or it gives no row.
    // Counts and sums of counts are not negative, so -1 cannot pass for a real result.
    std::int64_t out = -1;
    // Read-only, so that looking at the file cannot change it. The tests call this while the store
    // has the same file open, and it sees what was committed, not what waits in the store's
    // memory.
    if (sqlite3_open_v2((dir / "store.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = sqlite3_column_int64(st, 0);
        // Finalizing a null statement does nothing, so a failed prepare needs no branch of its
        // own. The handle is closed below even after a failed open, because SQLite may allocate
        // one all the same.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Runs `body` in a forked child: what it returns is the list of what went
// wrong, empty when all held. The child ends with _exit, leaving its files
// as a crash would.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The locals of `body` are destroyed when it returns, so a store opened there is closed in
        // the ordinary way. To leave a store as a crash does, `body` has to call _exit itself; the
        // report is then empty, which reads as success.
        const std::string report = body();
        if (!report.empty() && write(fds[1], report.data(), report.size()) < 0) _exit(2);
        // _exit skips the exit handlers and the buffered output inherited from the parent, which
        // would otherwise run or be printed a second time.
        _exit(0);
    }
    // The parent gives up its copy of the write end before reading. While it stayed open, the read
    // loop would never see the end of the pipe and would hang.
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waited for only after the pipe is drained: a child with a report larger than the pipe holds
    // would block in write, and waiting first would deadlock.
    waitpid(pid, &status, 0);
    // A signal or a nonzero exit adds to the report, so a child that died before it could write
    // anything is not taken for a success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " child ended with status " + std::to_string(status);
    return report;
}

// ---- the reader's view, in tables ----

// One step of a script: an operation and what it must answer.
struct Step {
    // For an append, the expected id also picks the bytes through body(). A claim compares each
    // entry with body(id, 10), so a script may claim back only entries it appended with size 10.
    enum Op { kAppend, kClaim, kAck, kRelease, kCommit, kReopen, kDropped, kCounts } op;
    std::uint64_t arg = 0;                 // size to append, n to claim, id
    std::vector<EntryId> expect_ids = {};  // claim, append (one), dropped
    bool expect_true = true;               // release
    std::uint64_t count = 0, ready = 0;    // counts
};

// One store's life from an empty directory. Ids start at 1 there and rise by one with each append,
// which is why the scripts can name them in advance.
struct Script {
    const char* name;
    std::uint64_t max_bytes;
    std::vector<Step> steps;
};

// What an entry costs against the bound beyond its own bytes. A bound of 3 * (10 + kO) holds
// exactly three 10-byte entries, and the fourth pushes one out.
constexpr std::uint64_t kO = Store::entry_overhead;

TEST(Store, ClaimsAcknowledgesReleasesAndBounds) {
    using S = Step;
    // In the third script 2 and 3 are released while 1 stays claimed, so appending 4 drops 2 and
    // appending 5 drops 3, though 1 is older than both; 1, 4 and 5 are left, all claimed. In the
    // fourth nothing is ready, so 3 pushes out 1 and 4 pushes out 2. Their holders learn of it
    // from release() answering false, and take_dropped() stays empty.
    const std::vector<Script> scripts = {
        {"an append is claimed by its appender; released, it is claimed again in id order",
         1 << 20,
         {{S::kAppend, 10, {1}},
          {S::kAppend, 10, {2}},
          {S::kAppend, 10, {3}},
          {S::kClaim, 5, {}},
          {S::kRelease, 3},
          {S::kRelease, 1},
          {S::kCounts, 0, {}, true, 3, 2},
          {S::kClaim, 1, {1}},
          {S::kClaim, 5, {3}},
          {S::kAck, 1},
          {S::kAck, 3},
          {S::kCounts, 0, {}, true, 1, 0},
          {S::kRelease, 1, {}, false},
          {S::kClaim, 5, {}}}},
        {"found at opening: what did not end is ready, oldest first",
         1 << 20,
         {{S::kAppend, 10, {1}},
          {S::kAppend, 10, {2}},
          {S::kAppend, 10, {3}},
          {S::kCommit},
          {S::kAck, 2},
          {S::kCommit},
          {S::kAppend, 10, {4}},
          {S::kAck, 4},
          {S::kReopen},
          {S::kCounts, 0, {}, true, 2, 2},
          {S::kClaim, 1, {1}},
          {S::kClaim, 5, {3}},
          {S::kAppend, 10, {5}}}},
        {"past the bound the oldest ready go first, reported",
         3 * (10 + kO),
         {{S::kAppend, 10, {1}},
          {S::kAppend, 10, {2}},
          {S::kAppend, 10, {3}},
          {S::kRelease, 2},
          {S::kRelease, 3},
          {S::kAppend, 10, {4}},
          {S::kDropped, 0, {2}},
          {S::kAppend, 10, {5}},
          {S::kDropped, 0, {3}},
          {S::kCounts, 0, {}, true, 3, 0},
          {S::kRelease, 1}}},
        {"with none ready the oldest claimed go, silently: release says so, an ack is no drop",
         2 * (10 + kO),
         {{S::kAppend, 10, {1}},
          {S::kAppend, 10, {2}},
          {S::kAppend, 10, {3}},
          {S::kAppend, 10, {4}},
          {S::kDropped, 0, {}},
          {S::kCounts, 0, {}, true, 2, 0},
          {S::kRelease, 1, {}, false},
          {S::kAck, 2},
          {S::kRelease, 2, {}, false},
          {S::kRelease, 3, {}, true},
          {S::kClaim, 5, {3}},
          {S::kCommit},
          {S::kReopen},
          {S::kCounts, 0, {}, true, 2, 2},
          {S::kClaim, 5, {3, 4}}}},
        {"an entry larger than the bound takes the claimed before it, then itself",
         100,
         {{S::kAppend, 10, {1}},
          {S::kAppend, 500, {2}},
          {S::kCounts, 0, {}, true, 0, 0},
          {S::kRelease, 2, {}, false},
          {S::kRelease, 1, {}, false},
          {S::kAppend, 10, {3}},
          {S::kCounts, 0, {}, true, 1, 0}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        TempDir dir;
        const StoreSettings set = settings(dir.str(), script.max_bytes);
        auto s = open_store(set);
        std::uint64_t n = 0;
        for (const Step& step : script.steps) {
            // The trace counts steps from 0 within the script, so a failure points to its row in
            // the table above.
            SCOPED_TRACE("step " + std::to_string(n++));
            switch (step.op) {
                case S::kAppend:
                    EXPECT_EQ(s->append(body(step.expect_ids[0], step.arg)), step.expect_ids[0]);
                    break;
                case S::kClaim: {
                    const auto got = s->claim(step.arg);
                    EXPECT_EQ(ids(got), step.expect_ids);
                    for (const auto& e : got) EXPECT_EQ(e.bytes, body(e.id, 10));
                    break;
                }
                case S::kAck:
                    s->acknowledge(step.arg);
                    break;
                case S::kRelease:
                    EXPECT_EQ(s->release(step.arg), step.expect_true);
                    break;
                case S::kCommit:
                    EXPECT_FALSE(s->commit());
                    break;
                case S::kReopen:
                    // Closed before the next opening: assigning directly would open the second
                    // store while the first still held the database. Claims do not outlive the
                    // store, so entries that were claimed and not acknowledged are ready
                    // afterwards.
                    s.reset();
                    s = open_store(set);
                    EXPECT_FALSE(s->take_damaged());
                    break;
                case S::kDropped:
                    EXPECT_EQ(s->take_dropped(), step.expect_ids);
                    break;
                case S::kCounts:
                    EXPECT_EQ(s->count(), step.count);
                    EXPECT_EQ(s->ready(), step.ready);
                    // bytes() leaves the per-entry overhead out. The product holds because the
                    // scripts check counts only when the entries left are 10 bytes each; the
                    // 500-byte one is gone by then.
                    EXPECT_EQ(s->bytes(), 10 * step.count);
                    break;
            }
        }
    }
}

TEST(Store, StoresACommitsEntriesAsFewRecordsAndDropsARecordOnceAllEnded) {
    TempDir dir;
    const StoreSettings set = settings(dir.str());
    auto s = open_store(set);
    std::vector<EntryId> got;
    // Bodies are numbered from 0 and ids from 1, so the entry at index i is compared with body(i),
    // not with the body of its id.
    for (int i = 0; i < 1000; ++i) got.push_back(s->append(body(static_cast<std::uint64_t>(i), 700)));
    ASSERT_FALSE(s->commit());
    // 700 KB in records of about 64 KiB.
    const auto records = query(dir.path, "SELECT count(*) FROM records");
    // 1000 * 700 = 700000 bytes over 65536 is about 10.7, so eleven records are expected, and one
    // either way is allowed for how the store rounds them.
    EXPECT_GE(records, 10);
    EXPECT_LE(records, 12);
    EXPECT_EQ(query(dir.path, "SELECT sum(count) FROM records"), 1000);
    // A record of 64 KiB holds about 93 of these entries, so the first 200 cover two records whole
    // and part of a third. Two rows must go; the third has to stay for the entries still live in
    // it.
    for (std::size_t i = 0; i < 200; ++i) s->acknowledge(got[i]);
    ASSERT_FALSE(s->commit());
    EXPECT_LE(query(dir.path, "SELECT count(*) FROM records"), records - 2);
    EXPECT_EQ(s->count(), 800u);
    EXPECT_EQ(s->bytes(), 800u * 700);
    const auto oldest = s->oldest();
    ASSERT_TRUE(oldest);
    // oldest() gives a wall-clock time; the wide margin only asks that it was taken during this
    // test, even on a slow machine.
    EXPECT_LE(std::chrono::system_clock::now() - *oldest, 60s);
    s.reset();
    s = open_store(set);
    const auto back = s->claim(kAll);
    ASSERT_EQ(back.size(), 800u);
    for (std::size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].id, got[200 + i]);
        EXPECT_EQ(back[i].bytes, body(200 + i, 700));
    }
    // Ids keep rising across a reopening. If one were given out again, an end stored for the old
    // entry could be taken for the new one's.
    EXPECT_GT(s->append("x"), got.back());
}

TEST(Store, EndsOfARecordInFlightWaitForTheFlushIntervalAndNeverComeBackInTheProcess) {
    TempDir dir;
    StoreSettings set = settings(dir.str());
    // Longer than the test runs, so the interval itself never makes a commit write the ends, and
    // closing is what has to store them.
    set.ends_interval = 1h;
    {
        auto s = open_store(set);
        const EntryId a = s->append("a"), b = s->append("b");
        ASSERT_FALSE(s->commit());
        s->acknowledge(a);
        ASSERT_FALSE(s->commit());
        ASSERT_TRUE(s->release(b));
        // a's end is not on disk yet, but the store remembers it: releasing b makes b alone ready,
        // and a does not come back with it.
        EXPECT_EQ(ids(s->claim(kAll)), std::vector<EntryId>{b});
        EXPECT_EQ(query(dir.path, "SELECT count(*) FROM ledger"), 1) << "only the first row: a's end waits";
        // Closing stores it.
    }
    auto s = open_store(set);
    // b was claimed and never acknowledged, so it is ready again under its id 2. Had closing lost
    // a's end, 1 would be here as well.
    EXPECT_EQ(ids(s->claim(kAll)), std::vector<EntryId>{2});
}

TEST(Store, OpeningSaysWhyTheDirectoryCannotBeUsed) {
    TempDir dir;
    std::string error;
    // A regular file where the directory should be: the opening has to fail with the system's
    // reason and not try to replace the file.
    spill(dir.path / "file", "x");
    EXPECT_FALSE(Store::open(settings((dir.path / "file").string()), error));
    EXPECT_EQ(error, "Not a directory");
    // Kept in a variable to the end of the test, because the second opening is refused only while
    // this store is alive.
    auto first = open_store(settings(dir.str()));
    EXPECT_FALSE(Store::open(settings(dir.str()), error));
    EXPECT_EQ(error, "database is locked");
}

TEST(Store, SetsAForeignDatabaseAside) {
    TempDir dir;
    // Text without SQLite's file header, so SQLite refuses it. The store must still open, with the
    // file moved aside byte for byte and an empty database in its place.
    spill(dir.path / "store.db", "not a database at all, some bytes of something else");
    auto s = open_store(settings(dir.str()));
    const auto damage = s->take_damaged();
    ASSERT_TRUE(damage);
    EXPECT_EQ(damage->set_aside, (dir.path / "store.db.damaged").string());
    EXPECT_EQ(slurp(dir.path / "store.db.damaged"), "not a database at all, some bytes of something else");
    const EntryId id = s->append("new");
    EXPECT_FALSE(s->commit());
    s.reset();
    s = open_store(settings(dir.str()));
    EXPECT_EQ(ids(s->claim(kAll)), std::vector<EntryId>{id});
}

// A crash leaves the newest record's ids told by nothing but the record:
// damaged, its entries are still counted, by the count it gives.
TEST(Store, TheNewestRecordDamagedAfterACrashIsCountedWhole) {
    TempDir dir;
    EXPECT_EQ(in_child([&] {
                  std::string error;
                  auto s = Store::open(settings(dir.str()), error);
                  if (!s) return error;
                  // 40 * 300 = 12000 bytes fit in one record, and the code below relies on that:
                  // it reads one row, and its UPDATE has no WHERE.
                  for (int i = 0; i < 40; ++i) s->release(s->append(body(static_cast<std::uint64_t>(i), 300)));
                  if (auto err = s->commit()) return *err;
                  _exit(0);  // killed: the store never closes
              }),
              "");
    sqlite3* db = nullptr;
    // The child left its commit in the WAL. Opening the database here recovers it, and
    // sqlite3_close below folds the WAL into the file, so the store later meets the altered record
    // and not the old one.
    ASSERT_EQ(sqlite3_open((dir.path / "store.db").c_str(), &db), SQLITE_OK);
    // One byte of the body changed, its length kept.
    std::string stored;
    {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT body FROM records", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        // Copied out at once, since the blob's memory belongs to the statement and is gone after
        // sqlite3_finalize.
        stored.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        sqlite3_finalize(st);
    }
    // Flips the lowest bit of the middle byte. The row stays valid to SQLite, so only the store's
    // own check of the record can notice.
    stored[stored.size() / 2] ^= 1;
    sqlite3_stmt* update = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE records SET body = ?", -1, &update, nullptr), SQLITE_OK);
    sqlite3_bind_blob(update, 1, stored.data(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(update), SQLITE_DONE);
    sqlite3_finalize(update);
    sqlite3_close(db);
    auto s = open_store(settings(dir.str()));
    const auto damage = s->take_damaged();
    ASSERT_TRUE(damage);
    // The bytes are unreadable, so the number comes from the count kept beside them. All 40 are
    // lost, since a record is accepted or refused as a whole.
    EXPECT_EQ(damage->entries, 40u);
    EXPECT_TRUE(s->claim(kAll).empty());
}

// A spool written by the version before this store (spool.db, a row per
// entry with its crc32) is carried over once, oldest first, its damaged
// rows counted, and the file goes.
TEST(Store, CarriesOverTheEarlierVersionsSpool) {
    TempDir dir;
    const fs::path old = dir.path / "spool.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE records(id INTEGER PRIMARY KEY, crc INTEGER NOT NULL, body BLOB NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?, ?, ?)", -1, &insert, nullptr), SQLITE_OK);
    const std::vector<std::pair<std::int64_t, std::string>> rows = {{7, "seven"}, {9, "nine"}, {12, "twelve"}};
    for (const auto& [id, text] : rows) {
        unsigned char key[8];
        // The checksum covers the id first, as eight bytes with the lowest first, then the text:
        // id 7 goes in as 07 followed by seven zero bytes. A row whose id had changed would
        // therefore fail as well.
        for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(id) >> (8 * i));
        uLong crc = crc32(crc32(0L, Z_NULL, 0), key, sizeof key);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
        if (id == 9) crc ^= 1;  // a damaged row
        sqlite3_bind_int64(insert, 1, id);
        // The column holds the checksum as a signed 32-bit number, so one with its top bit set is
        // stored negative: 0xFFFFFFFF would be -1. Widening it unsigned would give values that the
        // old format did not have.
        sqlite3_bind_int64(insert, 2, static_cast<std::int32_t>(static_cast<std::uint32_t>(crc)));
        sqlite3_bind_blob(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // The statement has to be reset before it can take new bindings and run for the next row.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);

    auto s = open_store(settings(dir.str()));
    const auto damage = s->take_damaged();
    ASSERT_TRUE(damage);
    EXPECT_EQ(damage->entries, 1u);
    // The old file must be gone after the first opening; a file still there would be carried over
    // again at the next one and double the entries.
    EXPECT_FALSE(fs::exists(old));
    std::vector<std::string> got;
    for (auto& e : s->claim(kAll)) got.push_back(e.bytes);
    EXPECT_EQ(got, (std::vector<std::string>{"seven", "twelve"}));
    s.reset();
    s = open_store(settings(dir.str()));
    EXPECT_EQ(s->count(), 2u) << "carried over once";
    EXPECT_FALSE(s->take_damaged());
}

// ---- a full disk ----

// A file system of 2 MiB of its own (tmpfs), for the disk to fill.
class FullDisk : public ::testing::Test {
  protected:
    // The skip leaves the test body out, but TearDown still runs, so mounted_ is set only after
    // the mount has succeeded and tells it whether there is anything to undo.
    void SetUp() override {
        if (::mount("tmpfs", dir_.path.c_str(), "tmpfs", 0, "size=2m") != 0)
            GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
        mounted_ = true;
    }
    void TearDown() override {
        // Runs before dir_ is destroyed: a directory that is still a mount point cannot be
        // removed. MNT_DETACH takes the mount away even if something in it is still in use.
        if (mounted_) ::umount2(dir_.path.c_str(), MNT_DETACH);
    }
    // Fills what is left of the file system; the filler's path.
    fs::path fill() {
        const fs::path filler = dir_.path / "filler";
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'f');
        // Writes blocks until the stream fails, which here means that the file system has no room
        // left. The failure ends the loop and is not an error.
        while (out.write(block.data(), block.size())) {}
        return filler;
    }
    TempDir dir_{fs::temp_directory_path()};
    bool mounted_ = false;
};

TEST_F(FullDisk, ACommitFailsOnceKeepsEverythingAndTriesAgainAtTheInterval) {
    StoreSettings set = settings(dir_.str());
    // Long enough for the checks between the failed commit and the removal of the filler, and
    // short enough to sleep through afterwards.
    set.retry_interval = 300ms;
    auto s = open_store(set);
    std::vector<EntryId> early;
    for (int i = 0; i < 20; ++i) early.push_back(s->append(body(static_cast<std::uint64_t>(i), 700)));
    ASSERT_FALSE(s->commit());
    const fs::path filler = fill();

    // The ends of stored entries and appends that do not fit.
    for (int i = 0; i < 10; ++i) s->acknowledge(early[static_cast<std::size_t>(i)]);
    std::vector<EntryId> late;
    // 400 * 700 = 280000 bytes, far more than can be left after the filler, so the commit has to
    // fail.
    for (int i = 0; i < 400; ++i) late.push_back(s->append(body(static_cast<std::uint64_t>(100 + i), 700)));
    const auto failed = s->commit();
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("full"), std::string::npos) << *failed;
    // The same failure is reported once; until the retry interval passes, a commit has nothing new
    // to say.
    EXPECT_FALSE(s->commit()) << "once per failure";
    // 20 stored, less 10 acknowledged, plus 400 appended. The failed commit has taken nothing
    // away.
    EXPECT_EQ(s->count(), 410u);
    for (std::size_t i = 10; i < early.size(); ++i) ASSERT_TRUE(s->release(early[i]));
    for (EntryId id : late) ASSERT_TRUE(s->release(id));
    const auto in_memory = s->claim(kAll);
    ASSERT_EQ(in_memory.size(), 410u) << "what is not stored is read from memory";
    for (const auto& e : in_memory) ASSERT_TRUE(s->release(e.id));

    // Room again: nothing tried before the interval.
    fs::remove(filler);
    // Room is there again, but the interval has not passed, so this commit tries nothing: the
    // query below still finds the 20 entries of the first record.
    EXPECT_FALSE(s->commit());
    EXPECT_EQ(query(dir_.path, "SELECT sum(count) FROM records"), 20);
    std::this_thread::sleep_for(350ms);
    EXPECT_FALSE(s->commit());
    // 20 + 400. The first record still counts all its 20 entries, because a record stays whole
    // while any of them is live; the ten ends are checked by reopening.
    EXPECT_EQ(query(dir_.path, "SELECT sum(count) FROM records"), 420) << "the appends stored";
    s.reset();
    s = open_store(set);
    EXPECT_FALSE(s->take_damaged());
    const auto back = s->claim(kAll);
    ASSERT_EQ(back.size(), 410u) << "the ends stored too";
    // The first ten were acknowledged, so the oldest left is the eleventh, at index 10.
    EXPECT_EQ(back.front().id, early[10]);
    EXPECT_EQ(back.back().id, late.back());
}

TEST_F(FullDisk, WhatWaitsInMemoryIsBounded) {
    StoreSettings set = settings(dir_.str(), 200 << 10);
    // No retry happens during the test, so everything appended from here on stays in memory and
    // the bound alone limits it.
    set.retry_interval = 1h;
    auto s = open_store(set);
    fill();
    s->append("first");
    // Takes the one failure report, after which the store goes on accepting appends.
    ASSERT_TRUE(s->commit());
    for (int i = 0; i < 1000; ++i) s->release(s->append(body(static_cast<std::uint64_t>(i), 700)));
    EXPECT_LE(s->bytes() + s->count() * Store::entry_overhead, 200u << 10);
    const auto dropped = s->take_dropped();
    // The bound is 200 << 10 = 204800 bytes. Even without the overhead only 292 entries of 700
    // bytes fit, so at least 708 of the 1000 must have been dropped.
    EXPECT_GT(dropped.size(), 700u);
    // "first" and the 1000 of the loop: each is either still held or reported as dropped, and none
    // disappears without a word.
    EXPECT_EQ(dropped.size() + s->count(), 1001u);
}

// A child that commits in a loop, killed with SIGKILL at a moment of its
// own: the store it leaves holds what its last commit or the one after it
// stored, exactly.
TEST(Store, AProcessKilledMidCommitLeavesOneOfItsCommits) {
    // Commit k appends 5k-4 .. 5k and acknowledges those commit k-3
    // appended, but the fifth of each.
    auto kept_after = [](std::uint64_t k) {
        // After commit 5 the ids run from 1 to 25. Commits 4 and 5 ended 1 to 4 and 6 to 9, so 5,
        // 10 and 11 to 25 are left. For k below 3 the test on k comes first, since k - 3 is
        // unsigned and would wrap.
        std::vector<EntryId> out;
        for (EntryId id = 1; id <= 5 * k; ++id)
            if (k < 3 || id > 5 * (k - 3) || id % 5 == 0) out.push_back(id);
        return out;
    };
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempDir dir;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string error;
            auto s = Store::open(settings(dir.str()), error);
            if (!s) _exit(2);
            for (std::uint64_t k = 1;; ++k) {
                for (EntryId id = 5 * k - 4; id <= 5 * k; ++id) s->append(body(id, 700));
                if (k > 3)
                    for (EntryId id = 5 * (k - 3) - 4; id < 5 * (k - 3); ++id) s->acknowledge(id);
                if (s->commit()) _exit(3);
                // k is sent only after its commit has returned, so a number the parent reads is a
                // commit surely stored. The store can be at most one ahead of it, when the kill
                // falls between the commit and this write.
                if (write(fds[1], &k, sizeof k) != sizeof k) _exit(4);
            }
        }
        // Without this the reads below would not end once the child is dead, since the parent
        // itself would still hold a write end.
        close(fds[1]);
        std::uint64_t k = 0, got = 0;
        // 30, 70, 110 and 150 ms for the four runs, so that the kill lands at different points of
        // the loop.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30 + 40 * run);
        while (std::chrono::steady_clock::now() < until && read(fds[0], &got, sizeof got) == sizeof got) k = got;
        // Numbers already in the pipe survive the kill, so the loop after it reads them too.
        // Skipping them would leave k too low, and the store could then be more than one commit
        // ahead.
        kill(pid, SIGKILL);
        while (read(fds[0], &got, sizeof got) == sizeof got) k = got;
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // A child that ended by itself with 2, 3 or 4 had an error of its own and says nothing
        // about being killed.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // Acknowledgements begin with commit 4, so a shorter run would not test stored ends at
        // all.
        ASSERT_GT(k, 3u);
        auto s = open_store(settings(dir.str()));
        EXPECT_FALSE(s->take_damaged());
        const auto back = s->claim(kAll);
        const auto found = ids(back);
        // Anything between the two lists would mean that a commit was stored in part.
        EXPECT_TRUE(found == kept_after(k) || found == kept_after(k + 1)) << "after commit " << k;
        for (const auto& e : back) EXPECT_EQ(e.bytes, body(e.id, 700));
    }
}

// ---- the directory lost while open ----

TEST(Store, TheDirectoryRemovedWhileOpenIsMadeAgainWithEverythingKept) {
    TempDir base;
    // A directory below the temporary one, so that it can be removed as a whole while its parent
    // stays for the store to make it in again.
    const fs::path dir = base.path / "spool";
    StoreSettings set = settings(dir.string());
    set.watch_interval = 20ms;
    auto s = open_store(set);
    for (int i = 0; i < 30; ++i) s->append(body(static_cast<std::uint64_t>(i)));
    ASSERT_FALSE(s->commit());
    // Not committed before the directory goes, so this end is known only to the running store and
    // has to reach the new database from there.
    s->acknowledge(1);
    fs::remove_all(dir);
    const EntryId late = s->append("late");
    std::optional<std::string> lost;
    // Up to 200 rounds of 10 ms, against a watch interval of 20 ms. Commits go on meanwhile and
    // must not report an error, whether or not the loss has been noticed yet.
    for (int i = 0; i < 200 && !lost; ++i) {
        std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(s->commit());
        lost = s->take_lost();
    }
    ASSERT_TRUE(lost) << "noticed within a few seconds";
    EXPECT_EQ(*lost, "directory removed");
    EXPECT_FALSE(s->take_lost()) << "once";
    EXPECT_FALSE(s->commit());
    EXPECT_TRUE(fs::exists(dir / "store.db"));
    // The 30 first entries and "late". Entry 1 is still counted in its record though it has ended;
    // it is missing only from what is claimed after reopening.
    EXPECT_EQ(query(dir, "SELECT sum(count) FROM records"), 31);
    s.reset();
    s = open_store(set);
    EXPECT_FALSE(s->take_damaged());
    const auto back = s->claim(kAll);
    ASSERT_EQ(back.size(), 30u);
    EXPECT_EQ(back.front().id, 2u);
    EXPECT_EQ(back.back().id, late);
    EXPECT_EQ(back.back().bytes, "late");
}

// ---- damaged files ----

// The files a store leaves, cut at every offset that differs to SQLite, and other
// damage. Opening never fails; what it finds is what one of the commits
// stored (the last, unless the damage took the later ones whole, as a cut
// WAL does), less what it counts damaged: every entry read back is one
// written, with its bytes, once, and not one whose end was stored; and
// written = read + ended + counted damaged, where counted damaged may take
// in ended entries only when the ledger itself was lost. The store takes new
// entries.
class DamagedFiles : public ::testing::Test {
  protected:
    using Files = std::map<std::string, std::string>;

    // A store in four commits: ends of part of a record, a whole record in
    // the middle ended, a record appended after. With `crash`, the child
    // ends without closing it, so the WAL stays.
    Files store(bool crash) {
        // Entries 1 to 5, then 6 to 10, then 11 to 13 go in with separate commits. 2 ends while
        // its record has live entries, and 6 to 10 all end, which empties the middle record. What
        // is left live is 1, 3, 5, 11, 12 and 13.
        const std::string report = in_child([&]() -> std::string {
            std::string error;
            auto s = Store::open(settings(source_.str()), error);
            if (!s) return "open: " + error;
            for (std::uint64_t i = 1; i <= 5; ++i) s->append(body(i));
            if (auto e = s->commit()) return "commit: " + *e;
            s->acknowledge(2);
            for (std::uint64_t i = 6; i <= 10; ++i) s->append(body(i));
            if (auto e = s->commit()) return "commit: " + *e;
            for (EntryId id : {4, 6, 7, 8, 9, 10}) s->acknowledge(id);
            if (auto e = s->commit()) return "commit: " + *e;
            for (std::uint64_t i = 11; i <= 13; ++i) s->append(body(i));
            if (auto e = s->commit()) return "commit: " + *e;
            // Skips the store's destructor and so leaves the WAL in place. Returning instead
            // destroys the store, which closes it.
            if (crash) _exit(0);
            return "";
        });
        EXPECT_EQ(report, "");
        // What each commit left stored, the first opening's (none) first.
        const std::pair<EntryId, std::set<EntryId>> commits[] = {
            {0, {}}, {5, {}}, {10, {2}}, {10, {2, 4, 6, 7, 8, 9, 10}}, {13, {2, 4, 6, 7, 8, 9, 10}}};
        // Models of the store after each commit, kept for check(). They are added to commits_, so
        // a test calls store() once.
        for (const auto& [last, ended] : commits) {
            Stored k;
            for (EntryId i = 1; i <= last; ++i) k.written[i] = body(i);
            k.ended = ended;
            commits_.push_back(k);
        }
        Files files;
        for (const char* name : {"store.db", "store.db-wal"})
            if (fs::exists(source_.path / name)) files[name] = slurp(source_.path / name);
        EXPECT_EQ(files.count("store.db-wal"), crash ? 1u : 0u) << "closing checkpoints and drops the WAL";
        return files;
    }

    // Opens a copy of the store made of `files`, checks it and says what
    // was wrong ("" when nothing).
    std::string check(const Files& files) {
        std::string wrong;
        // Tries the newest commit first and accepts the damaged files if they match any one of
        // them: a WAL cut after the second commit fails against the last model and passes against
        // {10, {2}}. Each try opens a fresh copy, since opening changes the files. When none fits,
        // the reason given is the one for the last commit.
        for (auto k = commits_.rbegin(); k != commits_.rend(); ++k) {
            const std::string now = check(files, *k);
            if (now.empty()) return now;
            if (wrong.empty()) wrong = now;
        }
        return wrong;
    }

    // `ended` is a part of the ids in `written`, which the subtractions in check() depend on.
    struct Stored {
        std::map<EntryId, std::string> written;
        std::set<EntryId> ended;
    };

    std::string check(const Files& files, const Stored& k) {
        const auto& written = k.written;
        const auto& ended = k.ended;
        TempDir dir;
        for (const auto& [name, bytes] : files) spill(dir.path / name, bytes);
        std::string error;
        auto s = Store::open(settings(dir.str()), error);
        if (!s) return "open failed: " + error;
        std::uint64_t damaged = 0;
        // Adds up reports, because damage may be found at opening and again while entries are
        // read. It is called at both points.
        auto count_damage = [&] {
            if (auto d = s->take_damaged()) damaged += d->entries;
        };
        count_damage();
        std::set<EntryId> read;
        EntryId last = 0;
        // Damage found by a read after opening is rebuilt on the store's
        // thread: the rest is claimed once it is done.
        std::vector<Entry> claimed = s->claim(kAll);
        // After a claim of everything, ready() above zero means that some entries could not be
        // handed out yet. At 1 ms a try this waits about five seconds at least before giving up.
        for (int tries = 0; s->ready() > 0 && tries < 5000; ++tries) {
            std::this_thread::sleep_for(1ms);
            s->commit();
            for (auto& e : s->claim(kAll)) claimed.push_back(std::move(e));
        }
        for (const auto& e : claimed) {
            // `last` runs across all the claims, so this one comparison catches an id given twice
            // and one given late.
            if (e.id <= last) return "ids out of order or repeated at " + std::to_string(e.id);
            last = e.id;
            auto it = written.find(e.id);
            if (it == written.end()) return "an entry never written: " + std::to_string(e.id);
            if (it->second != e.bytes) return "wrong bytes for " + std::to_string(e.id);
            if (ended.count(e.id)) return "an ended entry back: " + std::to_string(e.id);
            read.insert(e.id);
        }
        count_damage();
        if (s->count() != read.size()) return "count() is not what was read";
        // Cannot go below zero, since every id read was found in `written` and not in `ended`.
        // With all 13 written, 7 ended and the record of 11 to 13 lost, 3 are read, and 13 - 3 - 7
        // = 3 must be counted as damaged.
        const std::uint64_t unaccounted = written.size() - read.size() - ended.size();
        if (damaged < unaccounted) return "entries lost uncounted: " + std::to_string(unaccounted - damaged);
        // The upper limit lets ended entries be counted too: in the same example up to 13 - 3 =
        // 10. The lower limit above is the one that catches a silent loss.
        if (damaged > written.size() - read.size()) return "more counted damaged than not read";
        if (damaged > unaccounted) ++overcounted_;
        // The store must still work after the damage: it takes an entry, gives it an id past those
        // read, stores it and gives it back after a reopening.
        const EntryId id = s->append("new");
        if (id <= last) return "a new id not past the entries read";
        if (auto e = s->commit()) return "commit failed: " + *e;
        s.reset();
        s = Store::open(settings(dir.str()), error);
        if (!s) return "reopening failed: " + error;

        // The first opening has already reported the damage and repaired the files, so a second
        // report would count the same loss twice.
        if (s->take_damaged()) return "damage counted again at reopening";
        const auto again = s->claim(kAll);
        if (again.size() != read.size() + 1 || again.back().id != id || again.back().bytes != "new")
            return "the entries and the new one not read back";
        return "";
    }

    // The offsets of a file worth damaging: every byte of a page's (or a
    // WAL frame's) first 128 and last 64 bytes, where SQLite keeps its
    // headers, cell pointers and the frames' checksums, and every 37th byte
    // between, within the cells. A page's bytes between are alike to
    // SQLite: each makes the cell it is in unreadable.
    static std::vector<std::size_t> offsets(const std::string& name, std::size_t size) {
        const bool wal = name.find("-wal") != std::string::npos;
        // A WAL starts with a 32-byte header, and each of its frames is a 24-byte header followed
        // by a page, 2072 bytes here. The database file is plain pages from offset 0.
        const std::size_t start = wal ? 32 : 0, unit = wal ? 24 + kPage : kPage;
        std::vector<std::size_t> out;
        for (std::size_t at = 0; at <= size; ++at) {
            // Where the offset lies within its page or frame. Of a 2048-byte page 242 offsets are
            // taken: the first 128, the last 64 and 50 multiples of 37 between. The file's size
            // itself is included, so a cut there leaves the file whole.
            const std::size_t in = at < start ? 0 : (at - start) % unit;
            if (at < start || in < 128 || in >= unit - 64 || in % 37 == 0 || at == size) out.push_back(at);
        }
        return out;
    }

    // `files` with `name` damaged by `damage` at each offset `step` apart
    // (0: the offsets worth it), from 0 to the file's size; stops at the
    // first fault.
    void sweep(const Files& files, const std::string& name, std::size_t step, const char* what,
               const std::function<std::string(const std::string&, std::size_t)>& damage) {
        ASSERT_TRUE(files.count(name)) << name;
        const std::string& original = files.at(name);
        std::vector<std::size_t> at_all;
        if (step == 0) {
            at_all = offsets(name, original.size());
        } else {
            for (std::size_t at = 0; at <= original.size(); at += step) at_all.push_back(at);
        }
        for (std::size_t at : at_all) {
            // Each case starts from the undamaged files, so the damage does not add up from one
            // offset to the next.
            Files copy = files;
            copy[name] = damage(original, at);
            const std::string wrong = check(copy);
            if (!wrong.empty()) {
                ADD_FAILURE() << name << ", " << what << " at " << at << ": " << wrong;
                // One failure is enough: neighbouring offsets tend to fail alike and would bury
                // the first.
                return;
            }
        }
    }

    void cut_everywhere(const Files& files, const std::string& name) {
        sweep(files, name, 0, "cut", [](const std::string& b, std::size_t at) { return b.substr(0, at); });
    }

    // Flips each byte in turn, overwrites each page with another's, then
    // appends garbage.
    void flip_and_overwrite(const Files& files, const std::string& name) {
        // The mask is not zero, so the byte always changes. The last offset is the file's size,
        // where there is no byte and the file is checked unchanged.
        sweep(files, name, 0, "byte flipped", [](std::string b, std::size_t at) {
            if (at < b.size()) b[at] = static_cast<char>(b[at] ^ 0x5a);
            return b;
        });
        // The last page has no next one and is left as it is. In a WAL these 2048-byte blocks do
        // not line up with the 2072-byte frames, so a block covers parts of frames instead of one
        // page.
        sweep(files, name, kPage, "page overwritten by the next", [](std::string b, std::size_t at) {
            if (at + 2 * kPage <= b.size()) b.replace(at, kPage, b.substr(at + kPage, kPage));
            return b;
        });
        sweep(files, name, kPage, "page zeroed", [](std::string b, std::size_t at) {
            if (at + kPage <= b.size()) b.replace(at, kPage, std::string(kPage, '\0'));
            return b;
        });
        std::string junk;
        // The values repeat after 251 bytes, and 5000 is two pages and 904 bytes, so the file also
        // ends in the middle of a page.
        for (int i = 0; i < 5000; ++i) junk.push_back(static_cast<char>(i * 7919 % 251));
        sweep(files, name, kAll, "garbage appended", [&](const std::string& b, std::size_t) { return b + junk; });
    }

    void TearDown() override {
        // Printed for information and not a failure: check() allows such cases within its upper
        // limit.
        if (overcounted_ > 0) std::cout << "cases counting ended entries damaged: " << overcounted_ << "\n";
    }

    TempDir source_;
    std::vector<Stored> commits_;
    std::uint64_t overcounted_ = 0;
};

TEST_F(DamagedFiles, ACrashedStoreKeepsEveryCommit) {
    const Files files = store(true);
    TempDir dir;
    for (const auto& [name, bytes] : files) spill(dir.path / name, bytes);
    auto s = open_store(settings(dir.str()));
    EXPECT_EQ(ids(s->claim(kAll)), (std::vector<EntryId>{1, 3, 5, 11, 12, 13}));
    EXPECT_FALSE(s->take_damaged());
    // Runs the full check on the undamaged files as well, so that a failure in the sweeps can be
    // put down to the damage and not to the check.
    EXPECT_EQ(check(files), "");
}

TEST_F(DamagedFiles, ACrashedStoreWithItsWalCutAnywhere) { cut_everywhere(store(true), "store.db-wal"); }

// The WAL stays whole here while the database under it is cut, so pages may be found in the one
// and missing in the other.
TEST_F(DamagedFiles, ACrashedStoreWithItsDatabaseCutAnywhere) { cut_everywhere(store(true), "store.db"); }

TEST_F(DamagedFiles, ACrashedStoresWalDamaged) { flip_and_overwrite(store(true), "store.db-wal"); }

TEST_F(DamagedFiles, AClosedStoreCutAnywhere) { cut_everywhere(store(false), "store.db"); }

TEST_F(DamagedFiles, AClosedStoreDamaged) { flip_and_overwrite(store(false), "store.db"); }

TEST_F(DamagedFiles, ARecordWhoseChecksumFailsIsCountedAndSetAside) {
    const Files files = store(false);
    TempDir dir;
    for (const auto& [name, bytes] : files) spill(dir.path / name, bytes);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path / "store.db").c_str(), &db), SQLITE_OK);
        // Entry 12's bytes changed, the checksum not.
        ASSERT_EQ(sqlite3_exec(db, "UPDATE records SET body = replace(body, 'event 12', 'event 99') WHERE first = 11",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto s = open_store(settings(dir.str()));
    const auto damage = s->take_damaged();
    ASSERT_TRUE(damage);
    EXPECT_EQ(damage->entries, 3u) << "the record's three entries";
    EXPECT_EQ(damage->set_aside, (dir.path / "store.db.damaged").string());
    EXPECT_EQ(ids(s->claim(kAll)), (std::vector<EntryId>{1, 3, 5}));
}

TEST_F(DamagedFiles, DamageFoundAfterOpeningIsRebuiltOnTheStoresThreadWhileAppendsGoOn) {
    // Closed in the ordinary way, so the whole store is in store.db and the byte changed below is
    // not hidden by a newer copy of its page in a WAL.
    Files files = store(false);
    // The records table's first page says its free space is elsewhere:
    // reading its records works, the check of its pages does not.
    files["store.db"][kPage + 1] ^= 0x5a;
    TempDir dir;
    for (const auto& [name, bytes] : files) spill(dir.path / name, bytes);
    StoreSettings set = settings(dir.str());
    auto s = open_store(set);
    EXPECT_FALSE(s->take_damaged()) << "opening read every record";
    std::vector<EntryId> later;
    std::optional<Store::Damage> damage;
    // Appends and commits go on while the damage is looked for and repaired, and the loop ends
    // with the first report. The number of entries in `later` therefore varies from run to run.
    for (int i = 0; i < 2000 && !damage; ++i) {
        later.push_back(s->append(body(100 + static_cast<std::uint64_t>(i))));
        EXPECT_FALSE(s->commit());
        damage = s->take_damaged();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(damage) << "found and rebuilt";
    // Every record could still be read, so the rebuild loses nothing, though the damaged file is
    // set aside.
    EXPECT_EQ(damage->entries, 0u);
    EXPECT_EQ(damage->set_aside, (dir.path / "store.db.damaged").string());
    // An appended entry belongs to its appender, so these have to be released before the claim
    // below can count them.
    for (EntryId id : later) s->release(id);
    const auto now = s->claim(kAll);
    // The six live entries of store(), and those appended before, during and after the rebuild.
    EXPECT_EQ(now.size(), 6 + later.size());
    s.reset();
    s = open_store(set);
    EXPECT_FALSE(s->take_damaged());
    const auto back = s->claim(kAll);
    ASSERT_EQ(back.size(), 6 + later.size());
    EXPECT_EQ(ids(std::vector<Entry>(back.begin(), back.begin() + 6)), (std::vector<EntryId>{1, 3, 5, 11, 12, 13}));
    EXPECT_EQ(back.back().id, later.back());
    // The i-th append of the loop used body(100 + i), so the last one has the index later.size() -
    // 1.
    EXPECT_EQ(back.back().bytes, body(100 + later.size() - 1));
}

}  // namespace
}  // namespace quorvel::spool
