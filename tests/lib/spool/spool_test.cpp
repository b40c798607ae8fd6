#include "lib/spool/spool.hpp"

#include "lib/spool/test_hooks.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::spool {
namespace {

namespace fs = std::filesystem;

constexpr Id kEnd = std::numeric_limits<Id>::max();

// A directory of its own, gone with the test. `base` picks the file
// system: the sweeps over damaged copies open thousands of stores, which
// memory-backed /dev/shm makes quick where it exists.
struct TempDir {
    explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
        std::string pattern = (base / "spool_test.XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const char* name) const { return path / name; }
    std::string str() const { return path.string(); }
    fs::path path;
};

fs::path fast_base() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                             : fs::temp_directory_path();
}

std::unique_ptr<Spool> open_spool(const std::string& dir, std::uint64_t max_bytes = std::uint64_t{256} << 20) {
    std::string error;
    auto spool = Spool::open({dir, max_bytes}, error);
    EXPECT_TRUE(spool) << error;
    return spool;
}

std::vector<Record> all(Spool& s) { return s.read(0, kEnd, std::numeric_limits<std::size_t>::max()); }

std::vector<Id> ids(const std::vector<Record>& records) {
    std::vector<Id> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

// Record bytes that differ in content and length, binary included.
std::string body(int i, std::size_t size = 0) {
    std::string b = "event " + std::to_string(i) + ":";
    b.push_back('\0');
    b.append(size ? size : 20 + (i * 37) % 90, static_cast<char>('a' + i % 26));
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

// Runs `body` in a forked child: what it returns is the list of what went
// wrong, empty when all held. The child ends with _exit, leaving its files
// as a crash would.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string report = body();
        if (!report.empty() && write(fds[1], report.data(), report.size()) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " child ended with status " + std::to_string(status);
    return report;
}

TEST(Spool, KeepsOrderAndIdsAcrossReopening) {
    TempDir dir;
    std::vector<Id> first;
    {
        auto s = open_spool(dir.str());
        for (int i = 0; i < 3; ++i) first.push_back(s->append(body(i)));
        EXPECT_EQ(s->count(), 0u) << "stored only at commit";
        EXPECT_TRUE(all(*s).empty());
        EXPECT_FALSE(s->commit());
        EXPECT_EQ(s->count(), 3u);
        EXPECT_EQ(s->bytes(), body(0).size() + body(1).size() + body(2).size());
        // Left pending: the destructor commits it.
        first.push_back(s->append(body(3)));
    }
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()) && first.front() > 0);
    {
        auto s = open_spool(dir.str());
        const auto got = all(*s);
        EXPECT_EQ(ids(got), first);
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, body(static_cast<int>(i)));
        EXPECT_EQ(s->count(), 4u);
        // Every record gone, the newest included: the next id still follows.
        for (Id id : first) s->remove(id);
        EXPECT_FALSE(s->commit());
        EXPECT_EQ(s->count(), 0u);
        EXPECT_EQ(s->bytes(), 0u);
    }
    for (int round = 0; round < 2; ++round) {
        auto s = open_spool(dir.str());
        EXPECT_TRUE(all(*s).empty());
        const Id id = s->append("after");
        EXPECT_GT(id, first.back());
        first.push_back(id);
        // The record is dropped (too large for the bound) or removed before
        // it was stored: its id is given all the same, never again.
        s->remove(id);
        EXPECT_FALSE(s->commit());
    }
}

TEST(Spool, StoresLargeCommits) {
    struct Case {
        const char* what;
        int records;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"thousands of records", 3000, 700},
        {"a record of megabytes", 1, 3 << 20},
        {"records of a page and more", 40, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<Id> id;
        {
            auto s = open_spool(dir.str());
            for (int i = 0; i < c.records; ++i) id.push_back(s->append(body(i, c.size)));
            EXPECT_FALSE(s->commit());
            EXPECT_EQ(s->count(), id.size());
            EXPECT_FALSE(s->sync());
        }
        auto s = open_spool(dir.str());
        const auto got = all(*s);
        ASSERT_EQ(ids(got), id);
        for (int i = 0; i < c.records; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].bytes, body(i, c.size));
    }
}

TEST(Spool, ReadsAWindowOfIds) {
    TempDir dir;
    auto s = open_spool(dir.str());
    std::vector<Id> id;
    for (int i = 0; i < 6; ++i) id.push_back(s->append(body(i)));
    ASSERT_FALSE(s->commit());
    s->append("pending, not read");
    struct Case {
        const char* what;
        Id after, before;
        std::size_t n;
        std::vector<Id> want;
    };
    const std::vector<Case> cases = {
        {"everything", 0, kEnd, 100, id},
        {"at most n", 0, kEnd, 2, {id[0], id[1]}},
        {"after excludes its id", id[2], kEnd, 100, {id[3], id[4], id[5]}},
        {"before excludes its id", id[0], id[3], 100, {id[1], id[2]}},
        {"an empty window", id[2], id[3], 100, {}},
        {"a reversed window", id[4], id[1], 100, {}},
        {"none asked", 0, kEnd, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = s->read(c.after, c.before, c.n);
        EXPECT_EQ(ids(got), c.want);
        for (const auto& r : got) EXPECT_EQ(r.bytes, body(static_cast<int>(r.id - id[0])));
    }
}

TEST(Spool, RemovesStoredAndPendingRecords) {
    TempDir dir;
    auto s = open_spool(dir.str());
    const Id a = s->append(body(1)), b = s->append(body(2)), c = s->append(body(3));
    ASSERT_FALSE(s->commit());
    const Id d = s->append(body(4)), e = s->append(body(5));
    s->remove(b);
    s->remove(d);  // pending: never stored
    s->remove(b);  // twice
    s->remove(e + 100);
    s->remove(0);
    EXPECT_EQ(s->count(), 3u) << "removed at commit";
    ASSERT_FALSE(s->commit());
    EXPECT_EQ(ids(all(*s)), (std::vector<Id>{a, c, e}));
    EXPECT_EQ(s->count(), 3u);
    EXPECT_EQ(s->bytes(), body(1).size() + body(3).size() + body(5).size());
    s.reset();
    EXPECT_EQ(ids(all(*open_spool(dir.str()))), (std::vector<Id>{a, c, e}));
}

TEST(Spool, DropsTheOldestPastTheBound) {
    const std::uint64_t each = 100 + Spool::record_overhead;
    struct Case {
        const char* what;
        int stored;  // 100-byte records committed first
        int added;   // then appended and committed together
        std::uint64_t max_bytes;
        std::vector<int> kept;  // by order of appending, counting from 0
    };
    const std::vector<Case> cases = {
        {"within the bound", 2, 1, 3 * each, {0, 1, 2}},
        {"stored records make room", 3, 2, 3 * each, {2, 3, 4}},
        {"appends alone past the bound", 0, 5, 2 * each, {3, 4}},
        {"everything stored and some appended", 2, 4, 3 * each, {3, 4, 5}},
        {"a record larger than the bound", 1, 1, each - 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto s = open_spool(dir.str(), c.max_bytes);
        std::vector<Id> id;
        for (int i = 0; i < c.stored; ++i) id.push_back(s->append(body(i, 100)));
        ASSERT_FALSE(s->commit());
        const std::uint64_t dropped_first = s->take_dropped();
        for (int i = 0; i < c.added; ++i) id.push_back(s->append(body(c.stored + i, 100)));
        ASSERT_FALSE(s->commit());
        std::vector<Id> want;
        for (int k : c.kept) want.push_back(id[static_cast<std::size_t>(k)]);
        EXPECT_EQ(ids(all(*s)), want);
        EXPECT_EQ(dropped_first + s->take_dropped(), id.size() - want.size());
        EXPECT_EQ(s->take_dropped(), 0u);
        EXPECT_EQ(s->count(), want.size());
        EXPECT_EQ(s->bytes(), 100 * want.size());
        EXPECT_LE(s->bytes() + s->count() * Spool::record_overhead, c.max_bytes);
    }
}

TEST(Spool, FailedCommitStoresNoAppendsAndKeepsRemovals) {
    TempDir dir;
    // In a child: the lowered file size limit is the whole process's.
    const std::string report = in_child([&]() -> std::string {
        std::string wrong;
        auto expect = [&](bool ok, const char* what) {
            if (!ok) wrong += std::string(what) + "; ";
        };
        std::string error;
        auto s = Spool::open({dir.str()}, error);
        if (!s) return "open: " + error;
        const Id a = s->append(body(1)), b = s->append(body(2));
        expect(!s->commit(), "first commit");

        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit full = limit;
        limit.rlim_cur = 64 << 10;
        setrlimit(RLIMIT_FSIZE, &limit);
        s->remove(a);
        const Id big = s->append(std::string(1 << 20, 'x'));
        const auto failed = s->commit();
        expect(failed.has_value() && !failed->empty(), "the commit fails with a reason");
        expect(s->count() == 2 && s->bytes() == body(1).size() + body(2).size(), "count and bytes unchanged");
        expect(ids(all(*s)) == std::vector<Id>{a, b}, "nothing of it stored");

        setrlimit(RLIMIT_FSIZE, &full);
        expect(!s->commit(), "the next commit");
        expect(ids(all(*s)) == std::vector<Id>{b}, "the removal kept for it, the append not");
        expect(s->append("later") > big, "ids go on");
        s.reset();
        s = Spool::open({dir.str()}, error);
        expect(s && s->count() == 2, "reopened");
        return wrong;
    });
    EXPECT_EQ(report, "");
}

TEST(Spool, OpeningSaysWhyTheDirectoryCannotBeUsed) {
    TempDir dir;
    spill(dir / "file", "a regular file");
    fs::create_directories(dir / "d" / "spool.db");
    struct Case {
        const char* what;
        fs::path directory;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"below a regular file", dir / "file" / "spool", "Not a directory"},
        {"a regular file", dir / "file", "Not a directory"},
        {"the database a directory", dir / "d", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(Spool::open({c.directory.string()}, error));
        EXPECT_EQ(error, c.error);
    }
    // Created with its parents where missing.
    auto first = open_spool((dir / "a" / "b").string());
    ASSERT_TRUE(first);
    // One store at a time in a directory: it holds the database's lock.
    std::string error;
    EXPECT_FALSE(Spool::open({(dir / "a" / "b").string()}, error));
    EXPECT_EQ(error, "database is locked");
    const Id id = first->append("still its own");
    EXPECT_FALSE(first->commit());
    EXPECT_EQ(ids(all(*first)), std::vector<Id>{id});
}

TEST(Spool, SetsAForeignDatabaseFileAside) {
    sqlite3* other = nullptr;
    TempDir made;
    ASSERT_EQ(sqlite3_open((made / "other.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE accounts(name TEXT); INSERT INTO accounts VALUES('x')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"text", "not a database, but a list of things to do\n"},
        {"zeros", std::string(8192, '\0')},
        {"another SQLite database", slurp(made / "other.db")},
        {"a truncated SQLite header", slurp(made / "other.db").substr(0, 60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        spill(dir / "spool.db.damaged", "an earlier one");
        spill(dir / "notes.txt", "the operator's");
        spill(dir / "spool.db", c.bytes);
        auto s = open_spool(dir.str());
        ASSERT_TRUE(s);
        EXPECT_TRUE(all(*s).empty());
        const Id id = s->append("first");
        EXPECT_FALSE(s->commit());
        EXPECT_EQ(ids(all(*s)), std::vector<Id>{id});
        s.reset();
        EXPECT_EQ(slurp(dir / "notes.txt"), "the operator's");
        // A database of zero pages is an empty one, used as it is.
        if (c.bytes.find_first_not_of('\0') != std::string::npos) {
            EXPECT_TRUE(slurp(dir / "spool.db.damaged") == c.bytes) << "set aside as it was";
        }
        EXPECT_EQ(ids(all(*open_spool(dir.str()))), std::vector<Id>{id});
    }
}

// What an operator does with the sqlite3 shell while the daemon runs.
TEST(Spool, AReaderOfTheDatabaseHoldsUpNothing) {
    TempDir dir;
    auto s = open_spool(dir.str());
    const Id a = s->append(body(1));
    ASSERT_FALSE(s->commit());
    sqlite3* reader = nullptr;
    const std::string uri = "file:" + (dir / "spool.db").string() + "?mode=ro";
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
    auto count = [&] {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(reader, "SELECT count(*) FROM records", -1, &st, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        const int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    EXPECT_EQ(count(), 1);
    // In the middle of a read: commits, a sync, a close and an opening go on.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(count(), 1);
    const Id b = s->append(body(2));
    EXPECT_FALSE(s->commit());
    EXPECT_FALSE(s->sync());
    s.reset();
    s = open_spool(dir.str());
    EXPECT_EQ(ids(all(*s)), (std::vector<Id>{a, b}));
    EXPECT_EQ(count(), 1) << "the reader's snapshot";
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(count(), 2);
    sqlite3_close(reader);
}

// The syncs of the WAL the Flushing tests see, hold and fail.
struct WalSyncs {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool fail = false;
    int reached = 0;
    std::thread::id thread;
};
WalSyncs wal_syncs;

bool at_wal_sync() {
    std::unique_lock lock(wal_syncs.mutex);
    ++wal_syncs.reached;
    wal_syncs.thread = std::this_thread::get_id();
    wal_syncs.changed.notify_all();
    wal_syncs.changed.wait(lock, [] { return !wal_syncs.held; });
    return !wal_syncs.fail;
}

// sync() on the daemon's event loop: the flush to the disk runs on the
// store's own thread, held here where it syncs the WAL as a slow disk would
// hold it, or failed as a failing disk would.
class Flushing : public ::testing::Test {
  protected:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kPatience = std::chrono::seconds(20);

    void SetUp() override {
        std::lock_guard lock(wal_syncs.mutex);
        wal_syncs.held = wal_syncs.fail = false;
        wal_syncs.reached = 0;
        test_hooks::set_before_wal_sync(&at_wal_sync);
    }
    // Released first, so that a failed test does not leave a flush waiting.
    void TearDown() override {
        release();
        spool_.reset();
        test_hooks::set_before_wal_sync(nullptr);
    }

    void hold() {
        std::lock_guard lock(wal_syncs.mutex);
        wal_syncs.held = true;
    }
    void release() {
        {
            std::lock_guard lock(wal_syncs.mutex);
            wal_syncs.held = false;
        }
        wal_syncs.changed.notify_all();
    }
    void fail_syncs(bool fail) {
        std::lock_guard lock(wal_syncs.mutex);
        wal_syncs.fail = fail;
    }
    // Waits until `n` syncs of the WAL have begun; false when they do not.
    bool reached(int n) {
        std::unique_lock lock(wal_syncs.mutex);
        return wal_syncs.changed.wait_for(lock, kPatience, [&] { return wal_syncs.reached >= n; });
    }
    int syncs() {
        std::lock_guard lock(wal_syncs.mutex);
        return wal_syncs.reached;
    }
    std::thread::id last_syncing_thread() {
        std::lock_guard lock(wal_syncs.mutex);
        return wal_syncs.thread;
    }

    // Runs `call` on another thread: whether it returned within `within`
    // (the test goes on either way once the flush is released).
    template <typename F>
    bool returns(F call, std::chrono::milliseconds within = std::chrono::seconds(5)) {
        auto done = std::async(std::launch::async, call);
        const bool in_time = done.wait_for(within) == std::future_status::ready;
        if (!in_time) release();
        done.get();
        return in_time;
    }

    // The ids in a database file, read by SQLite alone (the store's own
    // files would be flushed, and seen here, as it closes).
    static std::vector<Id> stored_ids(const fs::path& file) {
        std::vector<Id> out;
        sqlite3* db = nullptr;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT id FROM records ORDER BY id", -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    // The records a power cut leaves at worst once the flush is done: the
    // database file alone, without the WAL whose unsynced part is lost.
    // Waits for the flush to have put them there; the ids read last.
    std::vector<Id> database_file_holds(const std::vector<Id>& want) {
        std::vector<Id> got;
        for (const auto until = Clock::now() + kPatience; Clock::now() < until;) {
            TempDir copy;
            spill(copy / "spool.db", slurp(dir_ / "spool.db"));
            got = stored_ids(copy / "spool.db");
            if (got == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return got;
    }

    std::vector<Id> add(int n) {
        std::vector<Id> added;
        for (int i = 0; i < n; ++i) added.push_back(spool_->append(body(next_body_++, 700)));
        EXPECT_FALSE(spool_->commit());
        return added;
    }

    TempDir dir_;
    std::unique_ptr<Spool> spool_ = open_spool(dir_.str());
    int next_body_ = 0;
};

TEST_F(Flushing, SyncReturnsWhileTheFlushWaitsForTheDisk) {
    std::vector<Id> want = add(20);
    hold();
    const auto t0 = Clock::now();
    EXPECT_TRUE(returns([&] { EXPECT_FALSE(spool_->sync()); })) << "sync() waited for the disk";
    const auto waited = Clock::now() - t0;
    ASSERT_TRUE(reached(1)) << "no flush began";
    EXPECT_NE(last_syncing_thread(), std::this_thread::get_id());
    EXPECT_LT(waited, std::chrono::seconds(1));

    // The store goes on while the disk holds the flush: commits, reads, and
    // more asks for a flush, which are one more after this one.
    std::vector<Id> later;
    EXPECT_TRUE(returns([&] {
        later = add(20);
        EXPECT_FALSE(spool_->sync());
        later.push_back(add(1).front());
        EXPECT_FALSE(spool_->sync());
        EXPECT_FALSE(spool_->sync());
    })) << "the store waited for the flush";
    want.insert(want.end(), later.begin(), later.end());
    EXPECT_EQ(ids(all(*spool_)), want);
    EXPECT_EQ(syncs(), 1);

    release();
    ASSERT_TRUE(reached(2)) << "the flush asked for during the first did not follow it";
    EXPECT_EQ(database_file_holds(want), want);
    EXPECT_EQ(syncs(), 2) << "the asks made during one flush are one flush";
    EXPECT_FALSE(spool_->sync()) << "nothing failed";
    EXPECT_EQ(syncs(), 2) << "nothing committed since, nothing to flush";
}

// Closing waits for the flush under way, then flushes what it may not have:
// the commits after it began and a flush asked for and not begun. An
// operator's reader keeps SQLite from checkpointing as the store's
// connection closes: the store's own flush is all there is.
TEST_F(Flushing, ClosingFlushesEverythingCommitted) {
    sqlite3* reader = nullptr;
    const std::string uri = "file:" + (dir_ / "spool.db").string() + "?mode=ro";
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM records", nullptr, nullptr, nullptr), SQLITE_OK);

    std::vector<Id> want = add(20);
    hold();
    EXPECT_FALSE(spool_->sync());
    ASSERT_TRUE(reached(1));
    for (Id id : add(10)) want.push_back(id);
    EXPECT_FALSE(spool_->sync());
    for (Id id : add(10)) want.push_back(id);

    auto closed = std::async(std::launch::async, [&] { spool_.reset(); });
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "closed with a flush under way";
    release();
    EXPECT_EQ(closed.wait_for(kPatience), std::future_status::ready);
    closed.get();
    EXPECT_EQ(syncs(), 2) << "one flush on closing, the one asked for and not begun with it";
    EXPECT_EQ(database_file_holds(want), want);
    sqlite3_close(reader);

    // Closed with nothing asked for: flushed all the same.
    spool_ = open_spool(dir_.str());
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM records", nullptr, nullptr, nullptr), SQLITE_OK);
    for (Id id : add(5)) want.push_back(id);
    spool_.reset();
    EXPECT_EQ(database_file_holds(want), want);
    sqlite3_close(reader);
}

// A storm commits faster than a flush a second copies out of the WAL:
// every 2,048 records stored ask for a flush themselves, on the store's
// thread, so that SQLite's own checkpoint after a commit finds little left
// to copy and sync on the committing one (the daemon's event loop).
TEST_F(Flushing, AStormsCommitsAskForFlushesThemselves) {
    std::vector<Id> want = add(2047);
    EXPECT_EQ(syncs(), 0) << "fewer records ask for nothing";
    hold();
    EXPECT_TRUE(returns([&] {
        for (Id id : add(1)) want.push_back(id);
    })) << "the commit waited for the flush";
    ASSERT_TRUE(reached(1)) << "no flush began";
    EXPECT_NE(last_syncing_thread(), std::this_thread::get_id());
    release();
    EXPECT_EQ(database_file_holds(want), want);
    EXPECT_FALSE(spool_->sync()) << "nothing failed";
}

TEST_F(Flushing, AFailedFlushIsToldByTheNextSync) {
    add(5);
    fail_syncs(true);
    hold();
    EXPECT_FALSE(spool_->sync()) << "nothing finished yet";
    ASSERT_TRUE(reached(1));
    release();
    std::optional<std::string> told;
    for (const auto until = Clock::now() + kPatience; !told && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        told = spool_->sync();
    }
    ASSERT_TRUE(told) << "the failure never told";
    EXPECT_NE(told->find("disk I/O error"), std::string::npos) << *told;
    EXPECT_FALSE(spool_->sync()) << "told once";
    EXPECT_EQ(syncs(), 1) << "nothing committed since, nothing asked";

    // The disk recovers: the next flush, from a connection of its own again.
    fail_syncs(false);
    std::vector<Id> want = ids(all(*spool_));
    for (Id id : add(5)) want.push_back(id);
    EXPECT_FALSE(spool_->sync());
    EXPECT_EQ(database_file_holds(want), want);
    EXPECT_FALSE(spool_->sync());
}

TEST(Spool, SkipsAndRemovesARecordWhoseChecksumFails) {
    TempDir dir;
    Id a, b, c;
    {
        auto s = open_spool(dir.str());
        a = s->append(body(1));
        b = s->append(body(2));
        c = s->append(body(3));
        ASSERT_FALSE(s->commit());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "spool.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE records SET body = CAST('tampered' AS BLOB) WHERE id = " + std::to_string(b);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto s = open_spool(dir.str());
    EXPECT_EQ(ids(all(*s)), (std::vector<Id>{a, c}));
    EXPECT_EQ(ids(s->read(a, kEnd, 1)), std::vector<Id>{c}) << "n counts records returned";
    EXPECT_EQ(s->damaged(), 1u) << "counted once";
    EXPECT_EQ(s->count(), 3u);
    ASSERT_FALSE(s->commit());
    EXPECT_EQ(s->count(), 2u);
    EXPECT_EQ(s->bytes(), body(1).size() + body(3).size());
    EXPECT_EQ(ids(all(*s)), (std::vector<Id>{a, c}));
    EXPECT_EQ(s->damaged(), 1u);
}

// Every byte offset of the files a store leaves, cut there, and other
// damage: opening never fails, every record read back is one written with
// its bytes, none twice, and the store takes new records. Each file and kind
// of damage is a case of its own, as each opens thousands of copies.
class DamagedFiles : public ::testing::Test {
  protected:
    using Files = std::map<std::string, std::string>;

    // A store written in two commits with a record removed; with `crash`,
    // the child ends without closing it, so the WAL stays. Its files.
    Files store(bool crash) {
        const std::string report = in_child([&]() -> std::string {
            std::string error;
            auto s = Spool::open({source_.str()}, error);
            if (!s) return "open: " + error;
            for (int i = 0; i < 3; ++i) s->append(body(i));
            if (auto e = s->commit()) return "commit: " + *e;
            for (int i = 3; i < 6; ++i) s->append(body(i));
            s->remove(2);
            if (auto e = s->commit()) return "commit: " + *e;
            if (crash) _exit(0);
            return "";
        });
        EXPECT_EQ(report, "");
        // Ids count from 1 in a new store: record i is body(i - 1).
        for (int i = 0; i < 6; ++i) written_[i + 1] = body(i);
        Files files;
        for (const char* name : {"spool.db", "spool.db-wal"})
            if (fs::exists(source_ / name)) files[name] = slurp(source_ / name);
        EXPECT_EQ(files.count("spool.db-wal"), crash ? 1u : 0u) << "closing leaves the database alone";
        return files;
    }

    // Opens a copy of the store made of `files`, checks it and says what
    // was wrong ("" when nothing).
    std::string check(const Files& files) {
        TempDir dir(fast_base());
        for (const auto& [name, bytes] : files) spill(dir.path / name, bytes);
        std::string error;
        auto s = Spool::open({dir.str()}, error);
        if (!s) return "open failed: " + error;
        Id last = 0;
        for (const auto& r : all(*s)) {
            if (r.id <= last) return "ids out of order or repeated at " + std::to_string(r.id);
            last = r.id;
            auto it = written_.find(r.id);
            if (it == written_.end()) return "a record never written: " + std::to_string(r.id);
            if (it->second != r.bytes) return "wrong bytes for " + std::to_string(r.id);
        }
        const Id id = s->append("new");
        if (id <= last) return "a new id not past the records read";
        if (auto e = s->commit()) return "commit failed: " + *e;
        const auto again = s->read(last, kEnd, 10);
        if (again.size() != 1 || again[0].id != id || again[0].bytes != "new") return "the new record not read back";
        return "";
    }

    // `files` with `name` damaged by `damage` at each offset `step` apart,
    // from 0 to the file's size; stops at the first fault.
    void sweep(const Files& files, const std::string& name, std::size_t step, const char* what,
               const std::function<std::string(const std::string&, std::size_t)>& damage) {
        const std::string& original = files.at(name);
        for (std::size_t at = 0; at <= original.size(); at += step) {
            Files copy = files;
            copy[name] = damage(original, at);
            const std::string wrong = check(copy);
            if (!wrong.empty()) {
                ADD_FAILURE() << name << ", " << what << " at " << at << ": " << wrong;
                return;
            }
        }
    }

    void cut_everywhere(const Files& files, const std::string& name) {
        sweep(files, name, 1, "cut", [](const std::string& b, std::size_t at) { return b.substr(0, at); });
    }

    // Flips each byte in turn, then appends garbage.
    void flip_and_append(const Files& files, const std::string& name) {
        sweep(files, name, 1, "byte flipped", [](std::string b, std::size_t at) {
            if (at < b.size()) b[at] = static_cast<char>(b[at] ^ 0x5a);
            return b;
        });
        std::string junk;
        for (int i = 0; i < 5000; ++i) junk.push_back(static_cast<char>(i * 7919 % 251));
        sweep(files, name, std::numeric_limits<std::size_t>::max(), "garbage appended",
              [&](const std::string& b, std::size_t) { return b + junk; });
        sweep(files, name, std::numeric_limits<std::size_t>::max(), "zeros appended",
              [](const std::string& b, std::size_t) { return b + std::string(4096, '\0'); });
    }

    TempDir source_{fast_base()};
    std::map<Id, std::string> written_;
};

TEST_F(DamagedFiles, ACrashedStoreKeepsEveryCommit) {
    const Files files = store(true);
    TempDir dir(fast_base());
    for (const auto& [name, bytes] : files) spill(dir.path / name, bytes);
    auto s = open_spool(dir.str());
    EXPECT_EQ(ids(all(*s)), (std::vector<Id>{1, 3, 4, 5, 6}));
    EXPECT_EQ(s->damaged(), 0u);
    EXPECT_EQ(s->set_aside(), "");
}

TEST_F(DamagedFiles, ACrashedStoreWithItsWalCutAnywhere) { cut_everywhere(store(true), "spool.db-wal"); }

TEST_F(DamagedFiles, ACrashedStoreWithItsDatabaseCutAnywhere) { cut_everywhere(store(true), "spool.db"); }

TEST_F(DamagedFiles, ACrashedStoreWithBytesFlippedOrAppended) {
    const Files files = store(true);
    flip_and_append(files, "spool.db-wal");
    flip_and_append(files, "spool.db");
}

TEST_F(DamagedFiles, AClosedStoreCutAnywhere) { cut_everywhere(store(false), "spool.db"); }

TEST_F(DamagedFiles, AClosedStoreWithBytesFlippedOrAppended) { flip_and_append(store(false), "spool.db"); }

}  // namespace
}  // namespace quorvel::spool
