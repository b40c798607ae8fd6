// The store as one SQLite database in WAL mode, DIR/store.db, used as
// SQLite: synchronous=NORMAL (a commit is in the kernel when it returns and
// survives a crash of the process), a passive checkpoint once a second from
// the store's own thread (what makes the commits durable).
//
// Tables:
//   records(first, count, head, appended, crc, body)
//     What one commit appended: the entries first .. first+count-1, each in
//     `body` as its size in decimal, a colon, its bytes and a line feed.
//     `appended` is the wall-clock time of the commit in milliseconds since
//     1970; `head` the lowest id kept when it was stored (every id below had
//     ended); `crc` zlib's crc32 of first (8 bytes, little-endian), count
//     (4), head (8), appended (8) and body, kept as a signed 32-bit value.
//   ledger(first, ended, crc)
//     first = 0: `ended` is the head, the next id to give and the count of
//     the other rows (8 bytes each, little-endian), written by the commits
//     that change the other rows or store no record.
//     Otherwise the entries of the record `first` that ended: a count (4
//     bytes, little-endian) and a bit per entry (entry i ended: bit i%8 of
//     byte i/8), or the count alone when all of them did (the record itself
//     is gone then, kept as a row here so that its ids are known ended).
//     `crc` is crc32 of first (8 bytes) and ended.
// Every id from the head to the next is in a record or a ledger row; an id
// in neither, or in a record whose checksum fails and not ended in the
// ledger, is counted damaged.
//
// What an operator reads, while the daemon runs too (readers do not hold up
// a WAL writer):
//
//   sqlite3 -readonly DIR/store.db 'SELECT sum(count), sum(length(body)) FROM records'
//   sqlite3 -readonly DIR/store.db "SELECT first, count, datetime(appended / 1000, 'unixepoch') FROM records"
//   sqlite3 -readonly DIR/store.db 'SELECT CAST(body AS TEXT) FROM records WHERE first = 1234'
//   sqlite3 -readonly DIR/store.db 'SELECT first, hex(ended) FROM ledger'
//
// (the entries of a record that the ledger lists as ended are gone though
// still in the body).
//
// Cost. A commit of the steady state inserts one record and deletes the
// record whose entries all ended: a few pages of the WAL. The ends of a
// record that still has entries in flight are stored at most once an
// ends_interval (or when the record is gone, or at closing): a crash may
// hand such entries out again, never one whose end was stored.
#include "lib/spool/store.hpp"

#include <sqlite3.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvel::spool {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDatabase = "store.db";
// A damaged database set aside (with its WAL as store.db.damaged-wal, so
// that the sqlite3 shell opens them together).
constexpr const char* kDamaged = "store.db.damaged";
// A database found in the directory's place when its files were lost.
constexpr const char* kFound = "store.db.found";
// Where a rebuild gathers what it could read before taking the name.
constexpr const char* kSalvage = "store.db.salvage";

// A record takes what is appended between two commits up to this size;
// the rest goes to the next.
constexpr std::size_t kRecordBytes = std::size_t{64} << 10;
// What waits in memory for a commit, at most (or max_bytes when smaller).
constexpr std::uint64_t kPendingBytes = std::uint64_t{16} << 20;
// Entries stored between two flushes at most, however often the clock asks.
constexpr std::uint64_t kFlushEntries = 4096;
// SQLite's checkpoint after a commit, as a backstop only.
constexpr int kAutoCheckpointPages = 16384;
constexpr std::int64_t kWalKeepBytes = std::int64_t{4} << 20;
// Ids far below where adding to one could overflow; a larger one in a file
// was not written by the store.
constexpr EntryId kIdLimit = EntryId{1} << 62;

enum State : std::uint8_t { kReady, kClaimed, kEnded, kDropped /* ended by the bound while claimed */ };

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t get_le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

std::uint32_t crc_more(std::uint32_t crc, const void* data, std::size_t n) {
    const auto* p = static_cast<const Bytef*>(data);
    uLong c = crc;
    while (n > 0) {
        const auto step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        c = crc32(c, p, step);
        p += step;
        n -= step;
    }
    return static_cast<std::uint32_t>(c);
}

std::int64_t stored_crc(std::uint32_t crc) { return static_cast<std::int32_t>(crc); }

std::int64_t record_crc(EntryId first, std::uint32_t count, EntryId head, std::int64_t appended, const void* body,
                        std::size_t size) {
    std::string key;
    put_le(key, first, 8);
    put_le(key, count, 4);
    put_le(key, head, 8);
    put_le(key, static_cast<std::uint64_t>(appended), 8);
    return stored_crc(crc_more(crc_more(0, key.data(), key.size()), body, size));
}

std::int64_t ledger_crc(EntryId first, const void* blob, std::size_t size) {
    std::string key;
    put_le(key, first, 8);
    return stored_crc(crc_more(crc_more(0, key.data(), key.size()), blob, size));
}

// The sizes of a record's entries from its body; false when it does not
// hold exactly `count` of them.
bool parse_body(const unsigned char* body, std::size_t size, std::uint32_t count, std::vector<std::uint32_t>& sizes) {
    sizes.clear();
    sizes.reserve(count);
    const char* p = reinterpret_cast<const char*>(body);
    const char* end = p + size;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t n = 0;
        auto [next, ec] = std::from_chars(p, end, n);
        if (ec != std::errc() || next == p || next == end || *next != ':') return false;
        p = next + 1;
        if (static_cast<std::size_t>(end - p) < std::size_t{n} + 1 || p[n] != '\n') return false;
        p += n + 1;
        sizes.push_back(n);
    }
    return p == end;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string reason(sqlite3* db) {
    if (db == nullptr) return "out of memory";
    std::string text = sqlite3_errmsg(db);
    if (const int err = sqlite3_system_errno(db); err != 0) text += " (" + errno_text(err) + ")";
    return text;
}

bool damage(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// A failure that says what is in the file rather than what the system
// refused: the database is set aside and a new one started.
bool content_fault(int rc) {
    switch (rc & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
        case SQLITE_SCHEMA:
        case SQLITE_ERROR:  // no such table or column: a database of something else
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
        case SQLITE_CONSTRAINT:
        case SQLITE_READONLY:  // a file format newer than this SQLite writes
            return true;
        default:
            return false;
    }
}

class Statement {
  public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepare(sqlite3* db, const char* sql) {
        finalize();
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    }
    void finalize() {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
    sqlite3_stmt* get() const { return stmt_; }
    // The one integer a query answers.
    int step_one(std::int64_t& out) {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) out = sqlite3_column_int64(stmt_, 0);
        sqlite3_reset(stmt_);
        return rc == SQLITE_ROW ? SQLITE_OK : rc;
    }
    // Steps to the end, for a statement that returns no rows.
    int run() {
        int rc;
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {}
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The tables as SQLite keeps their definitions.
constexpr const char* kRecordsTable =
    "CREATE TABLE records(first INTEGER PRIMARY KEY, count INTEGER NOT NULL, head INTEGER NOT NULL, "
    "appended INTEGER NOT NULL, crc INTEGER NOT NULL, body BLOB NOT NULL)";
constexpr const char* kLedgerTable =
    "CREATE TABLE ledger(first INTEGER PRIMARY KEY, ended BLOB NOT NULL, crc INTEGER NOT NULL)";
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records(first INTEGER PRIMARY KEY, count INTEGER NOT NULL, head INTEGER NOT NULL, "
    "appended INTEGER NOT NULL, crc INTEGER NOT NULL, body BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ledger(first INTEGER PRIMARY KEY, ended BLOB NOT NULL, crc INTEGER NOT NULL);";

// The readings of a file that may be damaged take the columns by their
// place, and the id as the rowid: a damaged schema's names do not hide its
// rows.
constexpr const char* kSelectRecords = "SELECT rowid, * FROM records WHERE rowid > ?1 AND rowid < ?2 ORDER BY rowid";
constexpr const char* kSelectRecord = "SELECT rowid, * FROM records WHERE rowid = ?1";
constexpr const char* kSelectIds = "SELECT rowid FROM records WHERE rowid > ?1 AND rowid < ?2 ORDER BY rowid";
constexpr const char* kSelectIdsDown = "SELECT rowid FROM records WHERE rowid > ?1 AND rowid < ?2 ORDER BY rowid DESC";
constexpr int kRecordColumns = 7;

// Extended codes, no code from the file run, no memory-mapped reads (a file
// cut short under a mapping faults).
int connect(const std::string& path, int flags, sqlite3*& db) {
    db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    if (db == nullptr) return SQLITE_NOMEM;
    if (rc != SQLITE_OK) return rc;
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    return exec(db, "PRAGMA mmap_size=0; PRAGMA cell_size_check=ON");
}

void close_db(sqlite3*& db) {
    sqlite3_close_v2(db);
    db = nullptr;
}

void fsync_path(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// SQLite's count of the memory it holds takes a mutex at every allocation;
// no one reads it. Refused once SQLite started (the settings stay).
bool configure_sqlite() { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }

// The store's connection and the flushing one meet on the WAL's locks for a
// moment; a commit waits that out (yielding, then briefly sleeping) rather
// than fail, about 13 ms at most.
constexpr int kCommitYields = 8;
constexpr int kCommitTries = 40;
constexpr int kFlushTries = 1000;

int commit_busy(void*, int tries) {
    if (tries >= kCommitTries) return 0;
    if (tries < kCommitYields)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(25 * (tries - kCommitYields + 1)));
    return 1;
}

// A passive checkpoint: the WAL synced (what makes the commits durable) and
// copied into the database file, as far as readers let it.
std::optional<std::string> checkpoint(sqlite3* db) {
    int rc = SQLITE_OK;
    for (int tries = 0; tries < kFlushTries; ++tries) {
        rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if ((rc & 0xff) != SQLITE_BUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) return reason(db);
    return std::nullopt;
}

struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
};

std::optional<FileKey> key_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileKey{st.st_dev, st.st_ino};
}

// What a store's file holds, read at opening or for a rebuild.
struct Found {
    struct Record {
        EntryId first = 0;
        std::uint32_t count = 0;
        EntryId head = 0;
        std::int64_t appended = 0;
        std::vector<std::uint32_t> sizes;
    };
    struct Ends {
        std::uint32_t count = 0;
        bool all = false;
        std::string bits;
        bool sound = true;
        bool ended(std::uint32_t i) const {
            return all || (i / 8 < bits.size() && (static_cast<unsigned char>(bits[i / 8]) >> (i % 8)) & 1);
        }
    };
    std::map<EntryId, Record> records;  // those whose checksum holds
    std::map<EntryId, Ends> ledger;
    EntryId head = 0, next = 1;
    // Past the ids of rows whose checksum failed: not given again where
    // they may have been ours (within 2^32 of next).
    EntryId seen = 0;
    // Past the ids of rows whose checksum failed by the count they give,
    // where it is one their bodies can hold (every entry at least "0:" and
    // a line feed): the entries of a damaged last record are counted
    // damaged though nothing after it tells where its ids end.
    EntryId unsound_end = 0;
    bool ledger_sound = true;
    bool row0 = false;
    std::uint64_t rows = 0;  // read, sound or not
    // A read failed, a checksum failed or a row is not the store's: the file
    // is rebuilt from what could be read.
    bool faulty = false;
};

// Reads the ledger and the records, the latter ascending until a fault,
// descending from the end until one, then probing what lies between.
class Reader {
  public:
    explicit Reader(sqlite3* db, Found& found) : db_(db), found_(found) {}

    int run() {
        if (int rc = read_ledger(); rc != SQLITE_OK) return rc;
        if (up_.prepare(db_, kSelectRecords) != SQLITE_OK || sqlite3_column_count(up_.get()) != kRecordColumns) {
            found_.faulty = true;
            return SQLITE_OK;
        }
        // Ascending to the end, or to a fault; past one, the ids alone
        // (the tree's pages without the records' overflow pages), then each
        // record by its id, so that a damaged record costs itself alone.
        const EntryId up = scan(up_, 0, kIdLimit, true, false);
        if (up != kIdLimit) {
            found_.faulty = true;
            if (ids_up_.prepare(db_, kSelectIds) == SQLITE_OK && ids_down_.prepare(db_, kSelectIdsDown) == SQLITE_OK &&
                one_.prepare(db_, kSelectRecord) == SQLITE_OK) {
                walk(up);
                std::sort(ids_.begin(), ids_.end());
                ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
                for (EntryId id : ids_) read_one(id);
            }
        }
        // A new store has no rows at all; one with rows has the first.
        if (!found_.row0 && (found_.rows > 0 || found_.faulty)) {
            found_.ledger_sound = false;
            found_.faulty = true;
        }
        return SQLITE_OK;
    }

  private:
    int read_ledger() {
        Statement s;
        int rc = s.prepare(db_, "SELECT rowid, * FROM ledger ORDER BY rowid");
        if (rc != SQLITE_OK || sqlite3_column_count(s.get()) != 4) {
            found_.ledger_sound = false;
            found_.faulty = true;
            return damage(rc) ? rc : SQLITE_OK;
        }
        bool row0 = false;
        EntryId last = 0;
        bool any = false;
        std::uint64_t rows_said = 0, rows_read = 0;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            const auto first = static_cast<EntryId>(sqlite3_column_int64(s.get(), 0));
            const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s.get(), 2));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 2));
            const std::int64_t crc = sqlite3_column_int64(s.get(), 3);
            if (any && first <= last) break;  // a damaged tree out of order
            any = true;
            last = first;
            const bool sound = first < kIdLimit && ledger_crc(first, blob, size) == crc;
            if (first == 0) {
                if (sound && size == 24) {
                    found_.head = get_le(blob, 8);
                    found_.next = std::max(found_.next, get_le(blob + 8, 8));
                    rows_said = get_le(blob + 16, 8);
                    row0 = found_.head < kIdLimit && found_.next <= kIdLimit;
                }
                continue;
            }
            ++rows_read;
            Found::Ends e;
            if (!sound || size < 4) {
                found_.faulty = true;
                e.sound = false;
                found_.ledger[first] = e;
                continue;
            }
            e.count = static_cast<std::uint32_t>(get_le(blob, 4));
            e.all = size == 4;
            e.bits.assign(reinterpret_cast<const char*>(blob) + 4, size - 4);
            if (!e.all && e.bits.size() != (std::size_t{e.count} + 7) / 8) e.sound = false;
            if (e.count == 0 || first + e.count > kIdLimit) e.sound = false;
            if (!e.sound) found_.faulty = true;
            found_.ledger[first] = e;
            if (e.sound) found_.next = std::max(found_.next, first + e.count);
        }
        found_.row0 = row0;
        found_.rows += any ? 1 : 0;
        // A row gone without a fault SQLite sees (a page's cell count
        // damaged) would hand its record's ended entries out again.
        if (row0 && rows_read != rows_said) {
            found_.ledger_sound = false;
            found_.faulty = true;
        }
        if (rc != SQLITE_DONE) {
            found_.ledger_sound = false;
            found_.faulty = true;
        }
        // Stopped by what the file holds (out of order, damaged) rather
        // than by the system: the rest is the rebuild's.
        return rc == SQLITE_DONE || rc == SQLITE_ROW || content_fault(rc) ? SQLITE_OK : rc;
    }

    // The ids past `from`, as far as the tree can be walked: ascending to
    // a fault, then probing further and further past it (1, 2, 4... ids)
    // for the next readable one, and descending from there back to the
    // fault for those between.
    void walk(EntryId from) {
        EntryId cursor = from;
        while (cursor < kIdLimit) {
            const EntryId r = scan(ids_up_, cursor, kIdLimit, true, true);
            if (r == kIdLimit) return;
            cursor = kIdLimit;
            for (EntryId step = 1; r + step < kIdLimit; step *= 2) {
                const EntryId probe = r + step;
                const EntryId q = scan(ids_up_, probe, kIdLimit, true, true);
                if (q == probe) continue;  // still in the fault
                scan(ids_down_, r, probe + 1, false, true);
                cursor = q;
                break;
            }
        }
    }

    void read_one(EntryId id) {
        sqlite3_stmt* st = one_.get();
        sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(id));
        if (sqlite3_step(st) == SQLITE_ROW && static_cast<EntryId>(sqlite3_column_int64(st, 0)) == id) keep(st, id);
        sqlite3_reset(st);
    }

    EntryId scan(Statement& s, EntryId lo, EntryId hi, bool ascending, bool ids_only) {
        sqlite3_stmt* st = s.get();
        sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(lo));
        sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(hi));
        EntryId reached = ascending ? lo : hi;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const auto id = static_cast<EntryId>(sqlite3_column_int64(st, 0));
            if (ascending ? id <= reached || id >= hi : id >= reached || id <= lo) break;
            reached = id;
            if (ids_only)
                ids_.push_back(id);
            else
                keep(st, id);
        }
        sqlite3_reset(st);
        if (rc == SQLITE_DONE) return ascending ? hi : lo;
        return reached;
    }

    void keep(sqlite3_stmt* st, EntryId first) {
        ++found_.rows;
        const std::int64_t count = sqlite3_column_int64(st, 2);
        const std::int64_t head = sqlite3_column_int64(st, 3);
        const std::int64_t appended = sqlite3_column_int64(st, 4);
        const std::int64_t crc = sqlite3_column_int64(st, 5);
        const auto* body = static_cast<const unsigned char*>(sqlite3_column_blob(st, 6));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 6));
        Found::Record r;
        r.first = first;
        r.count = static_cast<std::uint32_t>(count);
        r.head = static_cast<EntryId>(head);
        r.appended = appended;
        const bool sound = count > 0 && count <= (std::int64_t{1} << 31) && head >= 0 &&
                           static_cast<EntryId>(head) < kIdLimit && first + static_cast<EntryId>(count) <= kIdLimit &&
                           record_crc(first, r.count, r.head, appended, body, size) == crc &&
                           parse_body(body, size, r.count, r.sizes);
        if (!sound) {
            // Its first id given all the same, not counted (neither it nor
            // its count is to be trusted: the ledger's first row tells the
            // next id).
            if (first < kIdLimit) found_.seen = std::max(found_.seen, first + 1);
            if (first < kIdLimit && count > 0 && static_cast<std::uint64_t>(count) <= size / 3 &&
                count <= (std::int64_t{1} << 20))
                found_.unsound_end = std::max(found_.unsound_end, first + static_cast<EntryId>(count));
            found_.faulty = true;
            return;
        }
        found_.next = std::max(found_.next, first + r.count);
        found_.head = std::max(found_.head, r.head);
        found_.records.emplace(first, std::move(r));
    }

    sqlite3* db_;
    Found& found_;
    Statement up_, ids_up_, ids_down_, one_;
    std::vector<EntryId> ids_;
};

// The store's thread: flushes once a flush_interval (or sooner after many
// entries), and looks whether the database is still where it was opened.
class Worker {
  public:
    Worker(const StoreSettings& settings, std::string path, FileKey key, int dir_fd)
        : flush_every_(settings.flush_interval), watch_every_(settings.watch_interval) {
        set_files(std::move(path), key, dir_fd);
        thread_ = std::thread([this] { run(); });
    }
    ~Worker() { stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void committed(std::uint64_t entries) {
        std::lock_guard lock(mutex_);
        unflushed_ = true;
        entries_ += entries;
        if (entries_ >= kFlushEntries) wake_.notify_one();
    }

    // Stops using the database (no flush runs once it returns) until
    // resume(): the store replaces its file.
    void pause() {
        std::unique_lock lock(mutex_);
        paused_ = true;
        idle_.wait(lock, [this] { return !busy_; });
        close_db(db_);
    }
    void resume(std::string path, FileKey key, int dir_fd) {
        std::lock_guard lock(mutex_);
        set_files(std::move(path), key, dir_fd);
        paused_ = false;
        lost_.reset();
        unflushed_ = true;
    }

    // Runs `job` on the thread, paused or not.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    std::optional<std::string> take_error() {
        std::lock_guard lock(mutex_);
        return std::exchange(error_, std::nullopt);
    }
    // Why the files are no longer where they were opened, while so.
    std::optional<std::string> lost() {
        std::lock_guard lock(mutex_);
        return lost_;
    }

    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        close_db(db_);
    }

  private:
    void set_files(std::string path, FileKey key, int dir_fd) {
        path_ = std::move(path);
        key_ = key;
        dir_fd_ = dir_fd;
    }

    void run() {
        std::unique_lock lock(mutex_);
        auto flush_at = Clock::now() + flush_every_;
        auto watch_at = Clock::now() + watch_every_;
        while (!stopping_ || !jobs_.empty()) {
            wake_.wait_until(lock, std::min(flush_at, watch_at),
                             [this] { return stopping_ || !jobs_.empty() || (!paused_ && entries_ >= kFlushEntries); });
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                lock.lock();
                continue;
            }
            if (stopping_ || paused_) continue;
            const auto now = Clock::now();
            if (unflushed_ && (now >= flush_at || entries_ >= kFlushEntries)) {
                unflushed_ = false;
                entries_ = 0;
                busy_ = true;
                lock.unlock();
                std::optional<std::string> failed = flush();
                lock.lock();
                busy_ = false;
                idle_.notify_all();
                if (failed) error_ = std::move(failed);
            }
            if (now >= flush_at) flush_at = now + flush_every_;
            if (now >= watch_at) {
                watch_at = now + watch_every_;
                if (!lost_) lost_ = watch();
            }
        }
    }

    std::optional<std::string> flush() {
        if (db_ == nullptr) {
            int rc = connect(path_, SQLITE_OPEN_READWRITE, db_);
            if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db_, 1000);
            if (rc == SQLITE_OK) rc = exec(db_, "PRAGMA synchronous=NORMAL; SELECT count(*) FROM sqlite_schema");
            if (rc != SQLITE_OK) {
                std::string why = reason(db_);
                close_db(db_);
                return why;
            }
        }
        std::optional<std::string> failed = checkpoint(db_);
        if (failed) close_db(db_);
        return failed;
    }

    std::optional<std::string> watch() const {
        struct stat st;
        if (dir_fd_ >= 0 && ::fstat(dir_fd_, &st) == 0 && st.st_nlink == 0) return "directory removed";
        if (::stat(path_.c_str(), &st) != 0) return errno_text(errno);
        if (st.st_dev != key_.dev || st.st_ino != key_.ino) return "database replaced by another file";
        return std::nullopt;
    }

    const std::chrono::milliseconds flush_every_, watch_every_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    // Under mutex_.
    std::string path_;
    FileKey key_;
    int dir_fd_ = -1;
    bool unflushed_ = false, stopping_ = false, paused_ = false, busy_ = false;
    std::uint64_t entries_ = 0;
    std::optional<std::string> error_, lost_;
    std::deque<std::function<void()>> jobs_;
    sqlite3* db_ = nullptr;  // the thread's own; closed by pause() and stop()
};

// Reads what it can of the database at `path`, writes the sound records to
// a new file, sets the damaged one aside and puts the new one in its place.
// `copied`: the first ids of the records kept, ascending; `wanted`, when
// given: the only ones to keep. False, with the reason, when the directory
// refuses.
bool salvage(const std::string& dir, const std::string& path, const std::vector<EntryId>* wanted,
             std::vector<EntryId>& copied, std::string& set_aside, std::string& error) {
    const std::string salvage = (fs::path(dir) / kSalvage).string();
    const std::string damaged_path = (fs::path(dir) / kDamaged).string();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((salvage + suffix).c_str());
    sqlite3* to = nullptr;
    int rc = connect(salvage, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, to);
    // Thrown away if cut short, so no journal; synchronous=FULL for the one
    // fsync of the finished file.
    if (rc == SQLITE_OK) rc = exec(to, "PRAGMA page_size=2048; PRAGMA journal_mode=OFF; PRAGMA synchronous=FULL");
    if (rc == SQLITE_OK) rc = exec(to, "BEGIN");
    if (rc == SQLITE_OK) rc = exec(to, kSchema);
    Statement copy, select;
    if (rc == SQLITE_OK)
        rc = copy.prepare(
            to, "INSERT INTO records(first, count, head, appended, crc, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");

    sqlite3* from = nullptr;
    if (connect(path, SQLITE_OPEN_READWRITE, from) != SQLITE_OK) close_db(from);
    if (from) sqlite3_db_config(from, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    Found found;
    if (rc == SQLITE_OK && from && exec(from, "BEGIN") == SQLITE_OK) {
        Reader reader(from, found);
        reader.run();
        if (select.prepare(from, kSelectRecord) == SQLITE_OK && sqlite3_column_count(select.get()) == kRecordColumns) {
            for (const auto& [first, record] : found.records) {
                if (rc != SQLITE_OK) break;
                if (wanted && !std::binary_search(wanted->begin(), wanted->end(), first)) continue;
                sqlite3_stmt* st = select.get();
                sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(first));
                if (sqlite3_step(st) == SQLITE_ROW) {
                    sqlite3_stmt* in = copy.get();
                    sqlite3_bind_int64(in, 1, static_cast<std::int64_t>(first));
                    for (int c = 2; c < 6; ++c) sqlite3_bind_value(in, c, sqlite3_column_value(st, c));
                    sqlite3_bind_blob(in, 6, sqlite3_column_blob(st, 6), sqlite3_column_bytes(st, 6), SQLITE_TRANSIENT);
                    rc = copy.run();
                    if (rc == SQLITE_OK) copied.push_back(first);
                }
                sqlite3_reset(st);
            }
        }
        exec(from, "COMMIT");
    }
    select.finalize();
    close_db(from);
    if (rc == SQLITE_OK) rc = exec(to, "COMMIT");
    if (rc != SQLITE_OK) {
        const int err = to ? sqlite3_system_errno(to) : 0;
        error = err ? errno_text(err) : reason(to);
    }
    copy.finalize();
    close_db(to);
    if (rc != SQLITE_OK) {
        ::unlink(salvage.c_str());
        return false;
    }
    // The damaged file keeps its name until the new one replaces it in one
    // rename, so a crash in between finds it again; its WAL goes with it
    // first, as the new database must not read the old WAL.
    ::unlink(damaged_path.c_str());
    ::unlink((damaged_path + "-wal").c_str());
    if (::link(path.c_str(), damaged_path.c_str()) != 0) ::rename(path.c_str(), damaged_path.c_str());
    if (::link((path + "-wal").c_str(), (damaged_path + "-wal").c_str()) != 0 && errno != ENOENT)
        ::rename((path + "-wal").c_str(), (damaged_path + "-wal").c_str());
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    if (::rename(salvage.c_str(), path.c_str()) != 0) {
        error = errno_text(errno);
        ::unlink(salvage.c_str());
        return false;
    }
    fsync_path(dir, O_RDONLY | O_DIRECTORY);
    set_aside = damaged_path;
    return true;
}

}  // namespace

struct Store::Impl {
    // A rebuild on the store's thread, and what it found.
    struct Repair {
        std::mutex mutex;
        bool done = false, ok = false;
        std::vector<EntryId> copied;
        std::string set_aside, error;
    };

    // What one commit appended (or will): a record, or the ledger row of
    // one gone whose ids are all ended (a tombstone).
    struct Batch {
        EntryId first = 0;
        std::uint32_t count = 0;
        std::int64_t appended = 0;  // ms since 1970
        std::vector<std::uint32_t> sizes;
        std::vector<std::uint8_t> state;
        std::uint32_t live = 0, ready = 0, claimed = 0;
        bool stored = false;      // its record is in the database
        bool tombstone = false;   // no record; every id ended
        bool ledger_row = false;  // a ledger row of it may be in the database
        bool dirty = false;       // listed in `dirty`
        std::string body;         // while not stored
        EntryId end() const { return first + count; }
        std::uint32_t ended() const { return count - live; }
    };

    StoreSettings settings;
    std::string dir, path;
    sqlite3* db = nullptr;
    Statement begin, commit_stmt, rollback, insert_record, delete_record, put_ledger, delete_ledger, select_record,
        count_rows;
    int dir_fd = -1;
    std::unique_ptr<Worker> worker;

    std::deque<Batch> batches;
    std::vector<EntryId> dirty;  // batches with something to store
    EntryId next_id = 1;
    EntryId ready_from = 1;  // no ready entry below
    std::uint64_t kept = 0, kept_bytes = 0, ready_n = 0, pending_bytes = 0;
    EntryId stored_head = 0, stored_next = 0;  // as the ledger's first row says

    std::vector<EntryId> dropped;
    std::uint64_t damaged = 0;
    std::string set_aside;
    bool damage_news = false;
    std::optional<std::string> lost_news;
    bool lost_pending = false;

    std::shared_ptr<Repair> repair;  // while the store's thread rebuilds
    struct Check {
        std::mutex mutex;
        bool done = false, sound = true;
    };
    std::shared_ptr<Check> check;  // while the store's thread checks the file
    bool schema_differs = false;   // the tables' definitions are not the store's
    // Closing: the first row of the ledger is written whatever the commit
    // stores, so that the next opening knows the next id from it alone.
    bool closing = false;
    bool failing = false;
    int last_code = SQLITE_OK;  // of the last failed store()
    Clock::time_point retry_at{};
    Clock::time_point ends_at{};

    ~Impl() {
        if (worker) worker->stop();
        if (db) checkpoint(db);
        finalize();
        close_db(db);
        if (dir_fd >= 0) ::close(dir_fd);
    }

    void finalize() {
        for (Statement* s : {&begin, &commit_stmt, &rollback, &insert_record, &delete_record, &put_ledger,
                             &delete_ledger, &select_record, &count_rows})
            s->finalize();
    }

    std::uint64_t cost() const { return kept_bytes + kept * entry_overhead; }
    std::uint64_t pending_limit() const { return std::min(kPendingBytes, settings.max_bytes); }

    // The batch holding `id`, or nullptr.
    Batch* find(EntryId id) {
        auto it =
            std::upper_bound(batches.begin(), batches.end(), id, [](EntryId i, const Batch& b) { return i < b.first; });
        if (it == batches.begin()) return nullptr;
        --it;
        return id < it->end() ? &*it : nullptr;
    }

    // The first batch whose ids reach past `id`.
    std::size_t index_from(EntryId id) const {
        auto it =
            std::upper_bound(batches.begin(), batches.end(), id, [](EntryId i, const Batch& b) { return i < b.end(); });
        return static_cast<std::size_t>(it - batches.begin());
    }

    void mark(Batch& b) {
        if (b.dirty) return;
        b.dirty = true;
        dirty.push_back(b.first);
    }

    // An entry leaves: ended by its reader, the bound or damage.
    void end_entry(Batch& b, std::uint32_t i, State to) {
        const std::uint8_t was = b.state[i];
        if (was == kEnded || was == kDropped) return;
        if (was == kReady) --b.ready, --ready_n;
        if (was == kClaimed) --b.claimed;
        b.state[i] = to;
        --b.live;
        --kept;
        kept_bytes -= b.sizes[i];
        if (!b.stored) pending_bytes -= b.sizes[i];
        mark(b);
    }

    // ---- opening ----

    int configure() {
        Statement mode;
        int rc = mode.prepare(db, "PRAGMA journal_mode=WAL");
        if (rc != SQLITE_OK) return rc;
        rc = sqlite3_step(mode.get());
        if (rc != SQLITE_ROW) return rc;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0));
        // SQLite stays in its mode when it cannot make the WAL.
        if (text == nullptr || std::strcmp(text, "wal") != 0) return SQLITE_CANTOPEN;
        mode.finalize();
        sqlite3_busy_handler(db, commit_busy, nullptr);
        const std::string pragmas = "PRAGMA synchronous=NORMAL; PRAGMA secure_delete=OFF; PRAGMA wal_autocheckpoint=" +
                                    std::to_string(kAutoCheckpointPages) +
                                    "; PRAGMA journal_size_limit=" + std::to_string(kWalKeepBytes);
        return exec(db, pragmas.c_str());
    }

    // The file holds this store's tables and nothing else.
    int check_names() {
        Statement names;
        int rc = names.prepare(db, "SELECT name, sql FROM sqlite_schema");
        if (rc != SQLITE_OK) return rc;
        schema_differs = false;
        while ((rc = sqlite3_step(names.get())) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(names.get(), 0));
            const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(names.get(), 1));
            const bool records = name && std::strcmp(name, "records") == 0;
            if (!records && (name == nullptr || std::strcmp(name, "ledger") != 0)) return SQLITE_NOTADB;
            // Ours, damaged: read by the columns' places, then rebuilt.
            if (sql == nullptr || std::strcmp(sql, records ? kRecordsTable : kLedgerTable) != 0) schema_differs = true;
        }
        if (rc != SQLITE_DONE) return rc;
        return exec(db, kSchema);
    }

    // The tables have the columns the store writes by their names.
    int prepare() {
        Statement shape;
        if (int rc = shape.prepare(db,
                                   "SELECT first, count, head, appended, crc, body FROM records UNION ALL "
                                   "SELECT first, ended, crc, 0, 0, 0 FROM ledger");
            rc != SQLITE_OK)
            return rc;
        const std::pair<Statement*, const char*> all[] = {
            {&begin, "BEGIN IMMEDIATE"},
            {&commit_stmt, "COMMIT"},
            {&rollback, "ROLLBACK"},
            {&insert_record,
             "INSERT OR REPLACE INTO records(first, count, head, appended, crc, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"},
            {&delete_record, "DELETE FROM records WHERE first = ?1"},
            {&put_ledger, "INSERT OR REPLACE INTO ledger(first, ended, crc) VALUES(?1, ?2, ?3)"},
            {&delete_ledger, "DELETE FROM ledger WHERE first = ?1"},
            {&select_record, "SELECT count, head, appended, crc, body FROM records WHERE first = ?1"},
            {&count_rows, "SELECT count(*) FROM ledger WHERE first > 0"},
        };
        for (auto [stmt, sql] : all)
            if (int rc = stmt->prepare(db, sql); rc != SQLITE_OK) return rc;
        return SQLITE_OK;
    }

    // Opens the database, the file as it is. SQLite's code.
    int start(bool prepared = true) {
        int rc = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db);
        // 2 KiB pages for a new file: at ten 700-byte entries a commit, a
        // third fewer bytes written than with 4 KiB and about 15 % less CPU
        // (bench/spool_bench); 1 KiB pages cost more frames, 8 KiB and up
        // more bytes.
        if (rc == SQLITE_OK) rc = exec(db, "PRAGMA page_size=2048");
        if (rc == SQLITE_OK) rc = configure();
        if (rc == SQLITE_OK) rc = check_names();
        if (rc == SQLITE_OK && prepared) rc = prepare();
        if (rc != SQLITE_OK) {
            finalize();
            if (db) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            close_db(db);
        }
        return rc;
    }

    // What the entries found are, from the head to the next id: the memory's
    // batches, and the count of those damaged.
    void adopt(const Found& f) {
        const EntryId head = std::max<EntryId>(f.head, 1);
        const EntryId counted = std::max({f.next, head, f.unsound_end});
        next_id = std::max({next_id, counted, std::min(f.seen, counted + UINT32_MAX)});
        if (!f.ledger_sound) {
            // What ended is not known: nothing is handed out again.
            count_damaged(counted - head);
            ready_from = next_id;
            return;
        }
        EntryId cursor = head;
        auto rec = f.records.begin();
        auto led = f.ledger.begin();
        auto gap_to = [&](EntryId to) {
            if (to > cursor) count_damaged(to - cursor);
        };
        while (rec != f.records.end() || led != f.ledger.end()) {
            // The next one in id order; a record before its own ledger row.
            const bool take_record = rec != f.records.end() && (led == f.ledger.end() || rec->first <= led->first);
            const EntryId first = take_record ? rec->first : led->first;
            const auto* ends = take_record ? nullptr : &led->second;
            const Found::Record* r = take_record ? &rec->second : nullptr;
            if (take_record) {
                if (led != f.ledger.end() && led->first == first) ends = &(led++)->second;
                ++rec;
            } else {
                ++led;
            }
            const std::uint32_t count = r ? r->count : ends->count;
            if (first + count <= head && (r || ends->sound)) {
                // Every id of it ended (below the head): it leaves the file
                // at the first commit.
                Batch dead;
                dead.first = first;
                dead.count = count;
                dead.stored = r != nullptr;
                dead.tombstone = r == nullptr;
                dead.ledger_row = ends != nullptr;
                if (r) dead.state.assign(count, kEnded), dead.sizes.assign(count, 0);
                mark(dead);
                batches.push_back(std::move(dead));
                continue;
            }
            if (first < cursor || (!r && !ends->sound)) continue;  // overlapping what came before, or unknown
            gap_to(first);
            Batch b;
            b.first = first;
            b.count = count;
            if (r) {
                b.appended = r->appended;
                b.sizes = r->sizes;
                b.state.assign(count, kEnded);
                b.stored = true;
                b.ledger_row = ends != nullptr;
                std::uint64_t lost = 0;
                for (std::uint32_t i = 0; i < count; ++i) {
                    if (first + i < head || (ends && ends->sound && ends->count == count && ends->ended(i))) continue;
                    if (ends && (!ends->sound || ends->count != count)) {
                        ++lost;
                        continue;
                    }
                    b.state[i] = kReady;
                    ++b.live;
                    ++b.ready;
                    ++kept;
                    ++ready_n;
                    kept_bytes += b.sizes[i];
                }
                count_damaged(lost);
                if (lost > 0 || b.live == 0) mark(b);
            } else {
                // The ids of a record gone: what did not end is damaged.
                std::uint64_t lost = 0;
                for (std::uint32_t i = 0; i < count; ++i)
                    if (first + i >= head && !ends->ended(i)) ++lost;
                count_damaged(lost);
                b.tombstone = true;
                b.ledger_row = true;
                if (lost > 0) mark(b);
            }
            cursor = first + count;
            batches.push_back(std::move(b));
        }
        gap_to(counted);
        cursor = std::max(cursor, counted);
        // The gaps counted damaged become ended ids for the file.
        fill_gaps(head);
        ready_from = head;
        stored_head = head;
        stored_next = f.next;
    }

    // Ledger rows for the ids between batches that ended (counted damaged):
    // the next opening must not count them again.
    void fill_gaps(EntryId head) {
        std::deque<Batch> all;
        EntryId cursor = head;
        auto add_gap = [&](EntryId to) {
            if (to <= cursor) return;
            Batch g;
            g.first = cursor;
            g.count = static_cast<std::uint32_t>(std::min<EntryId>(to - cursor, UINT32_MAX));
            g.tombstone = true;
            g.dirty = true;
            all.push_back(std::move(g));
            cursor += all.back().count;
        };
        for (Batch& b : batches) {
            while (cursor < b.first) add_gap(b.first);
            cursor = std::max(cursor, b.end());
            all.push_back(std::move(b));
        }
        while (cursor < next_id) add_gap(next_id);
        batches = std::move(all);
        dirty.clear();
        for (Batch& b : batches)
            if (b.dirty) dirty.push_back(b.first);
    }

    // A stored record that can no longer be read: its ready entries are
    // counted damaged; with `claimed_too` it is gone from the file, and its
    // claimed entries are the reader's (release() says they are gone).
    void lose(Batch& b, bool claimed_too) {
        std::uint64_t lost = 0;
        for (std::uint32_t i = 0; i < b.count; ++i) {
            if (b.state[i] == kReady) {
                end_entry(b, i, kEnded);
                ++lost;
            } else if (b.state[i] == kClaimed && claimed_too) {
                end_entry(b, i, kDropped);
            }
        }
        count_damaged(lost);
        if (claimed_too) b.stored = false;
    }

    void count_damaged(std::uint64_t n) {
        if (n == 0) return;
        damaged += n;
        damage_news = true;
    }

    // Reads the file into memory; when it was not sound, writes what could
    // be read to a new file, sets the damaged one aside and puts the new one
    // in its place. False, with the reason, when the directory refuses.
    bool load(std::string& error) {
        Found found;
        int rc = start(false);
        if (rc == SQLITE_OK) {
            rc = exec(db, "BEGIN");
            Reader reader(db, found);
            if (rc == SQLITE_OK) rc = reader.run();
            exec(db, "COMMIT");
            if (rc == SQLITE_OK) rc = prepare();
            if (schema_differs) found.faulty = true;
        }
        if (rc != SQLITE_OK && !content_fault(rc)) {
            const int err = db ? sqlite3_system_errno(db) : 0;
            error = err != 0 ? errno_text(err) : sqlite3_errstr(rc);
            return false;
        }
        if (rc != SQLITE_OK) found.faulty = true;
        adopt(found);
        if (found.faulty && !rebuild(error)) return false;
        // Writes the ledger once: the file can be written, which reading it
        // did not show (a file format SQLite reads but does not write, pages
        // it reads but cannot allocate).
        stored_head = stored_next = 0;
        std::optional<std::string> failed = store_all();
        if (failed && !found.faulty && content_fault(last_code)) {
            if (!rebuild(error)) return false;
            stored_head = stored_next = 0;
            failed = store_all();
        }
        if (failed) {
            error = *failed;
            return false;
        }
        return true;
    }

    // The file set aside and rebuilt from what can be read of it, here (at
    // opening). False, with the reason, when the directory refuses.
    bool rebuild(std::string& error) {
        close_for_repair();
        std::vector<EntryId> copied;
        std::string aside;
        std::vector<EntryId> wanted;
        for (const Batch& b : batches)
            if (b.stored && b.live > 0) wanted.push_back(b.first);
        if (!salvage(dir, path, &wanted, copied, aside, error)) return false;
        adopt_salvage(copied, aside);
        const int rc = start();
        if (rc != SQLITE_OK) error = reason(db);
        return rc == SQLITE_OK;
    }

    void close_for_repair() {
        finalize();
        // The damaged file is read as it is: no checkpoint into it.
        if (db) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        close_db(db);
    }

    // Memory after a rebuild that kept the records `copied`: the ready
    // entries of the others are counted damaged, the claimed ones are the
    // reader's (release() says they are gone). The ledger is written anew.
    void adopt_salvage(const std::vector<EntryId>& copied, const std::string& aside) {
        for (Batch& b : batches) {
            b.ledger_row = false;
            mark(b);
            if (b.stored && !std::binary_search(copied.begin(), copied.end(), b.first)) lose(b, true);
        }
        set_aside = aside;
        damage_news = true;
        stored_head = stored_next = 0;
    }

    // A fault of the file found after opening (a commit or a read said
    // so): the store's thread rebuilds it while memory goes on.
    void start_repair() {
        if (repair) return;
        close_for_repair();
        worker->pause();
        repair = std::make_shared<Repair>();
        worker->post([r = repair, d = dir, p = path] {
            std::vector<EntryId> copied;
            std::string aside, error;
            const bool ok = salvage(d, p, nullptr, copied, aside, error);
            std::lock_guard lock(r->mutex);
            r->ok = ok;
            r->copied = std::move(copied);
            r->set_aside = std::move(aside);
            r->error = std::move(error);
            r->done = true;
        });
    }

    // The pages reading the entries did not reach (the free list, the
    // tree's inner pages) checked on the store's thread: a fault there
    // has the store rebuilt, as one a commit finds.
    void start_check() {
        check = std::make_shared<Check>();
        worker->post([c = check, p = path] {
            sqlite3* db = nullptr;
            bool sound = true;
            if (connect(p, SQLITE_OPEN_READONLY, db) == SQLITE_OK) {
                Statement q;
                if (q.prepare(db, "PRAGMA quick_check") == SQLITE_OK && sqlite3_step(q.get()) == SQLITE_ROW) {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0));
                    sound = text != nullptr && std::strcmp(text, "ok") == 0;
                } else {
                    sound = !damage(sqlite3_errcode(db));
                }
            }
            close_db(db);
            std::lock_guard lock(c->mutex);
            c->sound = sound;
            c->done = true;
        });
    }

    // Whether the check found a fault (once); `wait`: for its end.
    bool check_failed(bool wait) {
        if (!check) return false;
        for (;;) {
            {
                std::lock_guard lock(check->mutex);
                if (check->done) break;
            }
            if (!wait) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const bool failed = !check->sound;
        check.reset();
        return failed;
    }

    // Takes the rebuilt file once the thread is done; `wait`: for it.
    // True when the store has its database again.
    bool finish_repair(bool wait) {
        if (!repair) return db != nullptr;
        for (;;) {
            {
                std::lock_guard lock(repair->mutex);
                if (repair->done) break;
            }
            if (!wait) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::shared_ptr<Repair> r = std::move(repair);
        repair.reset();
        if (r->ok) adopt_salvage(r->copied, r->set_aside);
        if (start() != SQLITE_OK) {
            // Tried again at the next retry.
            failing = true;
            retry_at = Clock::now() + settings.retry_interval;
            return false;
        }
        worker->resume(path, key_of(path).value_or(FileKey{}), dir_fd);
        if (!r->ok) {
            // The old file again, until the directory lets a rebuild be.
            failing = true;
            retry_at = Clock::now() + settings.retry_interval;
        }
        return true;
    }

    // ---- committing ----

    bool bind_ledger(EntryId first, const std::string& blob) {
        sqlite3_stmt* st = put_ledger.get();
        sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(first));
        sqlite3_bind_blob(st, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, ledger_crc(first, blob.data(), blob.size()));
        return put_ledger.run() == SQLITE_OK;
    }

    static std::string ends_blob(const Batch& b) {
        std::string blob;
        put_le(blob, b.count, 4);
        if (b.live == 0) return blob;
        std::string bits((b.count + 7) / 8, '\0');
        for (std::uint32_t i = 0; i < b.count; ++i)
            if (b.state[i] == kEnded || b.state[i] == kDropped) bits[i / 8] |= static_cast<char>(1 << (i % 8));
        return blob + bits;
    }

    bool run_id(Statement& s, EntryId first) {
        sqlite3_bind_int64(s.get(), 1, static_cast<std::int64_t>(first));
        return s.run() == SQLITE_OK;
    }

    bool insert(const Batch& b, EntryId head, std::int64_t now_ms) {
        sqlite3_stmt* st = insert_record.get();
        sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(b.first));
        sqlite3_bind_int64(st, 2, b.count);
        sqlite3_bind_int64(st, 3, static_cast<std::int64_t>(head));
        sqlite3_bind_int64(st, 4, now_ms);
        sqlite3_bind_int64(st, 5, record_crc(b.first, b.count, head, now_ms, b.body.data(), b.body.size()));
        sqlite3_bind_blob(st, 6, b.body.data(), static_cast<int>(b.body.size()), SQLITE_STATIC);
        return insert_record.run() == SQLITE_OK;
    }

    // Everything memory holds, rewritten into the file: after opening.
    std::optional<std::string> store_all() {
        for (Batch& b : batches) mark(b);
        return store(true);
    }

    // One transaction of what is dirty. `all_ends`: the ends of records
    // still in flight too.
    std::optional<std::string> store(bool all_ends) {
        if (db == nullptr) return std::string("database closed");
        const auto now_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // The batches whose every id ended at the front leave the file.
        std::size_t front = 0;
        while (front < batches.size() && batches[front].live == 0) ++front;
        const EntryId head = front < batches.size() ? batches[front].first : next_id;
        std::sort(dirty.begin(), dirty.end());
        dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());

        struct Done {
            Batch* b;
            bool inserted, ends, tombstone;
        };
        const bool head_moves = head != stored_head || next_id != stored_next;
        if (!head_moves && front == 0 && !all_ends && std::none_of(dirty.begin(), dirty.end(), [&](EntryId first) {
                const Batch* b = find(first);
                return b && (b->live == 0 || !b->stored);
            }))
            return std::nullopt;
        std::vector<Done> done;
        bool inserted_any = false;
        std::uint64_t entries = 0;
        auto fail = [&]() -> std::optional<std::string> {
            last_code = sqlite3_extended_errcode(db);
            std::string text = reason(db);
            if (sqlite3_get_autocommit(db) == 0) rollback.run();
            return text;
        };
        if (begin.run() != SQLITE_OK) return fail();
        bool ledger_changed = false;  // the first row then counts the others again
        for (std::size_t i = 0; i < front; ++i) {
            Batch& b = batches[i];
            if (b.stored && !run_id(delete_record, b.first)) return fail();
            if (b.ledger_row && !run_id(delete_ledger, b.first)) return fail();
            ledger_changed |= b.ledger_row;
        }
        for (EntryId first : dirty) {
            Batch* b = find(first);
            if (b == nullptr || b->first != first || (first < head && b->live == 0)) continue;
            Done d{b, false, false, false};
            if (b->live == 0) {
                if (b->stored && !run_id(delete_record, b->first)) return fail();
                if (!b->tombstone || !b->ledger_row) {
                    if (!bind_ledger(b->first, ends_blob(*b))) return fail();
                    ledger_changed = true;
                }
                d.tombstone = true;
            } else {
                if (!b->stored) {
                    if (!insert(*b, head, now_ms)) return fail();
                    d.inserted = inserted_any = true;
                    entries += b->count;
                }
                if (b->ended() > 0 && (all_ends || d.inserted)) {
                    if (!bind_ledger(b->first, ends_blob(*b))) return fail();
                    d.ends = ledger_changed = true;
                } else if (b->ended() == 0 && b->ledger_row && all_ends) {
                    if (!run_id(delete_ledger, b->first)) return fail();
                    d.ends = ledger_changed = true;
                }
            }
            done.push_back(d);
        }
        // The first row is written where a new file may lack it, and where
        // no record stored now tells the head.
        const bool row0_unknown = (stored_head == 0 && stored_next == 0) || closing;
        if ((!inserted_any && head_moves) || row0_unknown || ledger_changed) {
            std::string blob;
            put_le(blob, head, 8);
            put_le(blob, next_id, 8);
            std::int64_t rows = 0;
            if (count_rows.step_one(rows) != SQLITE_OK) return fail();
            put_le(blob, static_cast<std::uint64_t>(rows), 8);
            if (!bind_ledger(0, blob)) return fail();
        }
        if (commit_stmt.run() != SQLITE_OK) return fail();

        // Stored: memory follows.
        std::vector<EntryId> still;
        for (const Done& d : done) {
            Batch& b = *d.b;
            if (d.inserted) {
                b.stored = true;
                b.appended = now_ms;
                pending_bytes -= std::min<std::uint64_t>(pending_bytes, live_bytes(b));
                std::string().swap(b.body);
            }
            if (d.tombstone) {
                b.stored = false;
                b.tombstone = true;
                b.ledger_row = true;
                std::string().swap(b.body);
                std::vector<std::uint32_t>().swap(b.sizes);
                std::vector<std::uint8_t>().swap(b.state);
            } else if (d.ends) {
                b.ledger_row = b.ended() > 0;
            }
            b.dirty = !d.tombstone && b.ended() > 0 && !d.ends;
            if (b.dirty) still.push_back(b.first);
        }
        dirty = std::move(still);
        for (std::size_t i = 0; i < front; ++i) batches.pop_front();
        if (inserted_any || head_moves) {
            stored_head = head;
            stored_next = next_id;
        }
        if (worker) worker->committed(entries);
        return std::nullopt;
    }

    static std::uint64_t live_bytes(const Batch& b) {
        std::uint64_t n = 0;
        for (std::uint32_t i = 0; i < b.count; ++i)
            if (b.state[i] == kReady || b.state[i] == kClaimed) n += b.sizes[i];
        return n;
    }

    // ---- the bound ----

    // The oldest ready entry, from ready_from on.
    std::optional<std::pair<Batch*, std::uint32_t>> oldest_ready() {
        if (ready_n == 0) return std::nullopt;
        for (std::size_t bi = index_from(ready_from); bi < batches.size(); ++bi) {
            Batch& b = batches[bi];
            if (b.ready == 0) continue;
            const std::uint32_t from = ready_from > b.first ? static_cast<std::uint32_t>(ready_from - b.first) : 0;
            for (std::uint32_t i = from; i < b.count; ++i)
                if (b.state[i] == kReady) {
                    ready_from = b.first + i;
                    return std::make_pair(&b, i);
                }
        }
        return std::nullopt;
    }

    bool drop_oldest(bool pending_only) {
        if (auto r = oldest_ready(); r && (!pending_only || !r->first->stored)) {
            dropped.push_back(r->first->first + r->second);
            end_entry(*r->first, r->second, kEnded);
            return true;
        }
        std::size_t from = 0;
        if (pending_only) {
            from = batches.size();
            while (from > 0 && !batches[from - 1].stored) --from;
        }
        for (std::size_t bi = from; bi < batches.size(); ++bi) {
            Batch& b = batches[bi];
            if (b.claimed == 0 || (pending_only && b.stored)) continue;
            for (std::uint32_t i = 0; i < b.count; ++i)
                if (b.state[i] == kClaimed) {
                    end_entry(b, i, kDropped);
                    return true;
                }
        }
        return false;
    }

    void bound() {
        while (cost() > settings.max_bytes && drop_oldest(false)) {}
        while (pending_bytes > pending_limit() && drop_oldest(true)) {}
    }

    // ---- reading ----

    // The bytes of a stored record, checked; empty when it cannot be read.
    std::optional<std::string> read_body(Batch& b) {
        if (db == nullptr) return std::nullopt;
        sqlite3_stmt* st = select_record.get();
        sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(b.first));
        std::optional<std::string> out;
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const auto* body = static_cast<const char*>(sqlite3_column_blob(st, 4));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 4));
            const bool sound = sqlite3_column_int64(st, 0) == b.count &&
                               record_crc(b.first, b.count, static_cast<EntryId>(sqlite3_column_int64(st, 1)),
                                          sqlite3_column_int64(st, 2), body, size) == sqlite3_column_int64(st, 3);
            if (sound) out.emplace(body, size);
        }
        sqlite3_reset(st);
        if (damage(rc)) {
            start_repair();
            return std::nullopt;
        }
        // Gone or damaged since opening: what it kept ready is lost.
        if (!out && (rc == SQLITE_ROW || rc == SQLITE_DONE)) lose(b, false);
        return out;
    }

    std::vector<Entry> claim(std::size_t n) {
        std::vector<Entry> out;
        if (repair) finish_repair(false);
        while (out.size() < n && ready_n > 0) {
            auto r = oldest_ready();
            if (!r) break;
            Batch& b = *r->first;
            std::optional<std::string> stored;
            if (b.stored) {
                const std::uint64_t before = ready_n;
                stored = read_body(b);
                if (!stored && ready_n < before) continue;  // counted damaged
                if (!stored) break;                         // the disk refuses; later
            }
            const std::string& body = b.stored ? *stored : b.body;
            std::size_t at = 0;
            for (std::uint32_t i = 0; i < b.count && out.size() < n; ++i) {
                const std::size_t digits = std::to_string(b.sizes[i]).size();
                const std::size_t start = at + digits + 1;
                at = start + b.sizes[i] + 1;
                if (b.state[i] != kReady) continue;
                out.push_back({b.first + i, body.substr(start, b.sizes[i])});
                b.state[i] = kClaimed;
                --b.ready, --ready_n, ++b.claimed;
            }
        }
        return out;
    }

    // ---- the files lost ----

    // Copies the open database (its files gone from the directory) to a new
    // one in the directory, through the old connection, which still reads
    // them.
    bool replace_lost() {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return false;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        worker->pause();
        // A database another put there is set aside, not written into.
        const std::string found = (fs::path(dir) / kFound).string();
        if (::rename(path.c_str(), found.c_str()) == 0) ::rename((path + "-wal").c_str(), (found + "-wal").c_str());
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
        bool ok = false;
        if (db != nullptr) {
            const std::string attach = "ATTACH " + quoted(path) + " AS fresh";
            ok = exec(db, attach.c_str()) == SQLITE_OK;
            if (ok)
                ok = exec(db,
                          "PRAGMA fresh.page_size=2048; PRAGMA fresh.journal_mode=WAL; BEGIN;"
                          "CREATE TABLE fresh.records(first INTEGER PRIMARY KEY, count INTEGER NOT NULL, head INTEGER "
                          "NOT NULL, appended INTEGER NOT NULL, crc INTEGER NOT NULL, body BLOB NOT NULL);"
                          "CREATE TABLE fresh.ledger(first INTEGER PRIMARY KEY, ended BLOB NOT NULL, crc INTEGER NOT "
                          "NULL);"
                          "INSERT INTO fresh.records SELECT * FROM main.records;"
                          "INSERT INTO fresh.ledger SELECT * FROM main.ledger; COMMIT") == SQLITE_OK;
            if (!ok && sqlite3_get_autocommit(db) == 0) exec(db, "ROLLBACK");
            exec(db, "DETACH fresh");
        }
        if (!ok) {
            // What the old files held is no longer readable: memory's
            // records start again from what is pending.
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
        }
        finalize();
        if (db) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        close_db(db);
        if (start() != SQLITE_OK) {
            ::close(fd);
            worker->resume(path, {}, dir_fd);
            return false;
        }
        if (!ok) forget_stored();
        if (dir_fd >= 0) ::close(dir_fd);
        dir_fd = fd;
        worker->resume(path, key_of(path).value_or(FileKey{}), dir_fd);
        stored_head = stored_next = 0;
        for (Batch& b : batches) {
            b.ledger_row = ok;
            mark(b);
        }
        return true;
    }

    // The records the old file held, unreadable now: their ready entries
    // count damaged, as a rebuild would.
    void forget_stored() {
        for (Batch& b : batches)
            if (b.stored) lose(b, true);
    }

    static std::string quoted(const std::string& s) {
        std::string out = "'";
        for (char c : s) {
            out += c;
            if (c == '\'') out += '\'';
        }
        return out + "'";
    }

    std::optional<std::string> commit() {
        if (!lost_pending) {
            if (auto why = worker->lost()) {
                lost_news = *why;
                lost_pending = true;
            }
        }
        if (check_failed(false)) start_repair();
        if (repair && !finish_repair(false)) return std::nullopt;
        const auto now = Clock::now();
        if (failing && now < retry_at) return std::nullopt;
        if (db == nullptr && !finish_repair(false)) return std::nullopt;
        if (lost_pending) {
            if (!replace_lost()) {
                failing = true;
                retry_at = now + settings.retry_interval;
                return std::nullopt;
            }
            lost_pending = false;
        }
        if (dirty.empty() && stored_next == next_id) {
            failing = false;
            return std::nullopt;
        }
        const bool all_ends = now >= ends_at;
        std::optional<std::string> failed = store(all_ends);
        if (!failed) {
            if (all_ends) ends_at = now + settings.ends_interval;
            failing = false;
            return std::nullopt;
        }
        if (damage(last_code)) {
            start_repair();
            return std::nullopt;
        }
        const bool first_failure = !failing;
        failing = true;
        retry_at = now + settings.retry_interval;
        return first_failure ? failed : std::nullopt;
    }
};

namespace {

// The spool of the version before this store: DIR/spool.db, one row per
// entry in records(id, crc, body), `crc` zlib's crc32 of the id (8 bytes,
// little-endian) then the body, as a signed 32-bit value. Its entries are
// appended here, oldest first, ready to be claimed, and the file goes once
// they are stored. A file of another kind under that name is left alone.
// Returns the entries whose checksum failed.
std::uint64_t carry_over_earlier(Store& store, const fs::path& dir) {
    const std::string path = (dir / "spool.db").string();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    sqlite3* db = nullptr;
    // Read-write: SQLite brings in what its WAL holds.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    sqlite3_stmt* rows = nullptr;
    std::uint64_t carried = 0;
    std::uint64_t damaged = 0;
    if (sqlite3_prepare_v2(db, "SELECT id, crc, body FROM records ORDER BY id", -1, &rows, nullptr) == SQLITE_OK) {
        int rc;
        while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
            const auto id = static_cast<std::uint64_t>(sqlite3_column_int64(rows, 0));
            const std::int64_t crc = sqlite3_column_int64(rows, 1);
            const void* body = sqlite3_column_blob(rows, 2);
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(rows, 2));
            unsigned char key[8];
            for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(id >> (8 * i));
            if (stored_crc(crc_more(crc_more(0, key, sizeof key), body, size)) != crc) {
                ++damaged;
                continue;
            }
            store.release(store.append(std::string_view(static_cast<const char*>(body), size)));
            ++carried;
        }
        sqlite3_finalize(rows);
        if (rc != SQLITE_DONE) {
            // What could not be read stays in the file, looked at again
            // at the next start.
            sqlite3_close(db);
            return damaged;
        }
    } else {
        sqlite3_close(db);
        return 0;
    }
    sqlite3_close(db);
    if (carried > 0 && store.commit()) return damaged;
    ::unlink(path.c_str());
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    return damaged;
}

}  // namespace

std::unique_ptr<Store> Store::open(const StoreSettings& settings, std::string& error) {
    [[maybe_unused]] static const bool configured = configure_sqlite();
    try {
        auto impl = std::make_unique<Impl>();
        impl->settings = settings;
        const fs::path dir(settings.directory.empty() ? "." : settings.directory);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            error = ec.message();
            return nullptr;
        }
        if (!fs::is_directory(dir, ec)) {
            error = errno_text(ENOTDIR);
            return nullptr;
        }
        impl->dir = dir.string();
        impl->path = (dir / kDatabase).string();
        // Another process writing the same store would give the same ids.
        impl->dir_fd = ::open(impl->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (impl->dir_fd >= 0 && ::flock(impl->dir_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            error = "database is locked";
            return nullptr;
        }
        struct stat st;
        int refused = 0;
        if (::stat(impl->path.c_str(), &st) == 0)
            refused = S_ISDIR(st.st_mode) ? EISDIR : ::access(impl->path.c_str(), R_OK | W_OK) != 0 ? errno : 0;
        else if (errno != ENOENT)
            refused = errno;
        if (refused == 0 && ::access(impl->dir.c_str(), W_OK | X_OK) != 0) refused = errno;
        if (refused != 0) {
            error = errno_text(refused);
            return nullptr;
        }
        const std::string salvage = (dir / kSalvage).string();
        ::unlink(salvage.c_str());
        ::unlink((salvage + "-journal").c_str());
        if (!impl->load(error)) return nullptr;
        impl->worker =
            std::make_unique<Worker>(settings, impl->path, key_of(impl->path).value_or(FileKey{}), impl->dir_fd);
        impl->start_check();
        impl->ends_at = Clock::now() + settings.ends_interval;
        std::unique_ptr<Store> store(new Store(std::move(impl)));
        if (const std::uint64_t damaged = carry_over_earlier(*store, dir); damaged > 0) {
            store->impl_->damaged += damaged;
            store->impl_->damage_news = true;
        }
        return store;
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
    try {
        Impl& s = *impl_;
        if (s.check_failed(true)) s.start_repair();
        if (s.repair) s.finish_repair(true);
        if (s.db == nullptr) return;
        if (s.lost_pending || s.worker->lost()) s.replace_lost();
        s.closing = true;
        s.store(true);
    } catch (...) {}
}

EntryId Store::append(std::string_view bytes) {
    Impl& s = *impl_;
    const EntryId id = s.next_id++;
    Impl::Batch* b = s.batches.empty() ? nullptr : &s.batches.back();
    if (b == nullptr || b->stored || b->tombstone || b->end() != id || b->body.size() >= kRecordBytes) {
        if (b && !b->stored && !b->tombstone && b->live == 0) std::string().swap(b->body);
        Impl::Batch fresh;
        fresh.first = id;
        fresh.appended =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        s.batches.push_back(std::move(fresh));
        b = &s.batches.back();
        s.mark(*b);
    }
    const auto size = static_cast<std::uint32_t>(bytes.size());
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size);
    b->body.append(digits, end);
    b->body.push_back(':');
    b->body.append(bytes);
    b->body.push_back('\n');
    b->sizes.push_back(size);
    b->state.push_back(kClaimed);
    ++b->count;
    ++b->live;
    ++b->claimed;
    ++s.kept;
    s.kept_bytes += size;
    s.pending_bytes += size;
    s.bound();
    return id;
}

std::vector<Entry> Store::claim(std::size_t n) {
    try {
        return impl_->claim(n);
    } catch (const std::exception&) {
        return {};
    }
}

void Store::acknowledge(EntryId id) {
    Impl& s = *impl_;
    Impl::Batch* b = s.find(id);
    if (b == nullptr || b->tombstone) return;
    const auto i = static_cast<std::uint32_t>(id - b->first);
    if (b->state[i] == kDropped) {
        b->state[i] = kEnded;
        return;
    }
    s.end_entry(*b, i, kEnded);
}

bool Store::release(EntryId id) {
    Impl& s = *impl_;
    Impl::Batch* b = s.find(id);
    if (b == nullptr || b->tombstone) return false;
    const auto i = static_cast<std::uint32_t>(id - b->first);
    switch (b->state[i]) {
        case kClaimed:
            b->state[i] = kReady;
            --b->claimed;
            ++b->ready;
            ++s.ready_n;
            s.ready_from = std::min(s.ready_from, id);
            return true;
        case kReady:
            return true;
        case kDropped:
            b->state[i] = kEnded;
            return false;
        default:
            return false;
    }
}

std::optional<std::string> Store::commit() {
    try {
        return impl_->commit();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

bool Store::failing() const { return impl_->failing; }

std::uint64_t Store::count() const { return impl_->kept; }
std::uint64_t Store::bytes() const { return impl_->kept_bytes; }
std::uint64_t Store::ready() const { return impl_->ready_n; }
std::uint64_t Store::max_bytes() const { return impl_->settings.max_bytes; }

std::optional<std::chrono::system_clock::time_point> Store::oldest() const {
    for (const Impl::Batch& b : impl_->batches)
        if (b.live > 0) return std::chrono::system_clock::time_point(std::chrono::milliseconds(b.appended));
    return std::nullopt;
}

std::vector<EntryId> Store::take_dropped() { return std::exchange(impl_->dropped, {}); }

std::optional<Store::Damage> Store::take_damaged() {
    Impl& s = *impl_;
    if (!s.damage_news) return std::nullopt;
    s.damage_news = false;
    Damage d{std::exchange(s.damaged, 0), std::exchange(s.set_aside, {})};
    if (d.entries == 0 && d.set_aside.empty()) return std::nullopt;
    return d;
}

std::optional<std::string> Store::take_lost() { return std::exchange(impl_->lost_news, std::nullopt); }

std::optional<std::string> Store::take_error() { return impl_->worker->take_error(); }

}  // namespace quorvel::spool
