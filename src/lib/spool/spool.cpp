// The spool as one SQLite database in WAL mode, DIR/spool.db. Its records
// are a plain table an operator reads with the sqlite3 shell, while the
// daemon runs too (readers do not hold up a WAL writer, nor it them):
//
//   sqlite3 -readonly DIR/spool.db 'SELECT id, length(body) FROM records ORDER BY id LIMIT 20'
//   sqlite3 -readonly DIR/spool.db 'SELECT CAST(body AS TEXT) FROM records WHERE id = 1234'
//
// `crc` is zlib's crc32 of the id (8 bytes, little-endian) and the body,
// kept as a signed 32-bit value (what fits a 4-byte SQLite integer).
// `next_id` holds the next id to give where the records table alone cannot
// tell it (its newest record was removed).
//
// Cost. What a turn of the event loop pays is the WAL frames its commit
// writes, one per page it changed: measured with bench/spool_bench at five
// 700-byte records a turn (1,000 a second over 200 turns), each removed ten
// turns later, about 9 us of CPU and 1.9 KiB written per record (on a
// shared 2-core VM, where a system call costs several microseconds; 4 KiB
// pages and SQLite's own writes were 21 us and 5 KiB). What brought it
// there:
// - 1 KiB pages: such a record fills a page alone, so a commit writes the
//   pages of its appends, the parent, the free list and the header page;
//   with 4 KiB pages removing records from the oldest page rebalanced it
//   with its neighbours at nearly every commit (six 4 KiB frames).
// - The WAL's writes of a commit gathered into one (GatheringVfs).
// SQLite's exclusive locking mode would save the six fcntl locks of a
// transaction (about 1.5 us a record here) but keep the operator's readers
// out while the daemon runs.
//
// Durability. synchronous=NORMAL: a commit writes its frames to the WAL
// with write(2) and no fsync, so it survives a crash of the process (the
// kernel has the bytes) but not a power cut. sync() makes everything
// committed so far durable with one passive checkpoint: SQLite fsyncs the
// WAL once (what makes the commits durable), copies the pages into the
// database file and fsyncs that, after which the next commit writes the
// WAL from its start again. Against a WAL fdatasync alone with a checkpoint
// only past 4 MiB of WAL, the CPU per record and the time the flush takes
// (12 to 17 ms here, far longer on a busy disk) were the same within noise;
// the checkpoint each second keeps the WAL at a second's worth of frames
// and recovery after a crash short. (A reader in the middle of a
// transaction holds the checkpoint back from the frames it reads; the WAL
// sync that makes commits durable comes first all the same.) SQLite's own
// checkpoint after a commit is left as a backstop far above a second's
// frames, so a commit waits for the disk only if sync() is not called for a
// long time.
//
// The flush runs on a thread of the store's own (Flusher), with a
// connection of its own to the same database: the thread that commits is
// the daemon's event loop, which must not stand still for the disk. In WAL
// mode with normal locking a passive checkpoint from another connection
// runs beside the writer's commits (it copies only frames no reader still
// needs, and takes no lock a commit waits for), and its sync of the WAL
// makes every commit made before it durable. sync() only asks for one;
// closing the store stops the thread and checkpoints once more on the
// writer's connection, so that a clean stop leaves everything durable.
#include "lib/spool/spool.hpp"

#include "lib/spool/test_hooks.hpp"

#include <sqlite3.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvel::spool {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDatabase = "spool.db";
// A damaged database's file set aside (with its WAL, as
// spool.db.damaged-wal, so that the sqlite3 shell opens them together).
constexpr const char* kDamaged = "spool.db.damaged";
// Where the readable rows of a damaged database are gathered before the new
// database takes its name.
constexpr const char* kSalvage = "spool.db.salvage";

// SQLite's checkpoint after a commit, as a backstop only: 16,384 frames of
// 1 KiB. A second at 1,000 records a second writes about 1,900.
constexpr int kAutoCheckpointPages = 16384;
// Records stored between two flushes at most (see flush_if_many): about
// 3,000 frames, a few milliseconds of the backstop's work when it comes.
constexpr std::size_t kFlushRecords = 2048;
// After a checkpoint the WAL is reused from its start; one that grew past
// this (a backlog written or drained at once) is cut back to it.
constexpr std::int64_t kWalKeepBytes = std::int64_t{4} << 20;
// Probes into a damaged table's id range between unreadable stretches, at
// most, while salvaging it.
constexpr int kSalvageProbes = 256;
// Ids this store can give: from 1 to far below where adding one could
// overflow. A larger one in a file was not written by the store.
constexpr Id kIdLimit = Id{1} << 62;

// crc32 of the record's id (8 bytes, little-endian) then its bytes: a row
// whose key was damaged fails it as one whose body was.
std::uint32_t checksum(Id id, const void* data, std::size_t n) {
    unsigned char key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(id) >> (8 * i));
    uLong crc = crc32(crc32(0L, Z_NULL, 0), key, sizeof key);
    const auto* p = static_cast<const Bytef*>(data);
    while (n > 0) {
        const auto step = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
        crc = crc32(crc, p, step);
        p += step;
        n -= step;
    }
    return static_cast<std::uint32_t>(crc);
}

// The checksum as the table keeps it: the same 32 bits, signed, so that
// SQLite stores 4 bytes rather than 6.
std::int64_t stored_crc(std::uint32_t crc) { return static_cast<std::int32_t>(crc); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// SQLite's message, and the system's where a system call failed ("disk I/O
// error (No space left on device)").
std::string reason(sqlite3* db) {
    if (db == nullptr) return "out of memory";
    std::string text = sqlite3_errmsg(db);
    if (const int err = sqlite3_system_errno(db); err != 0) text += " (" + errno_text(err) + ")";
    return text;
}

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

// Called before each sync of a WAL to the disk (test_hooks.hpp).
std::atomic<bool (*)()> before_wal_sync{nullptr};

// A VFS over the system's that writes each commit's WAL frames with one
// system call. SQLite writes a frame as two (its 24-byte header, then the
// page): a commit of six pages was twelve pwrite calls, most of the spool's
// CPU. Writes that follow one another are gathered in memory and written
// when the commit's last frame is complete (its header carries the
// database's size, which only a commit frame does), so the commit returns
// with every byte in the kernel as before and a failure of the write is the
// commit's. Anything else done to the file (a read, a sync, a truncation, a
// write elsewhere) writes what was gathered first.
class GatheringVfs {
  public:
    static const char* name() {
        static GatheringVfs instance;
        return instance.registered_ ? kName : nullptr;
    }

  private:
    static constexpr const char* kName = "quorvel-spool";
    static constexpr int kFrameHeader = 24;
    static constexpr std::size_t kMaxWrite = std::size_t{64} << 10;
    static constexpr std::size_t kMaxGathered = kMaxWrite;

    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        std::string* gathered;
        sqlite3_int64 start;  // the file offset of gathered's first byte
        bool commit_page_next;
    };

    static sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
    static File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    // In writes of at most kMaxWrite: the system's VFS takes no more at a
    // time (it writes the low 17 bits of a larger count).
    static int flush(File* f) {
        const std::string& g = *f->gathered;
        int rc = SQLITE_OK;
        for (std::size_t done = 0; done < g.size() && rc == SQLITE_OK; done += kMaxWrite) {
            const std::size_t n = std::min(kMaxWrite, g.size() - done);
            rc = f->real->pMethods->xWrite(f->real, g.data() + done, static_cast<int>(n),
                                           f->start + static_cast<sqlite3_int64>(done));
        }
        f->gathered->clear();
        return rc;
    }

    static int xClose(sqlite3_file* file) {
        File* f = self(file);
        const int flushed = flush(f);
        const int rc = f->real->pMethods->xClose(f->real);
        delete f->gathered;
        f->gathered = nullptr;
        return flushed != SQLITE_OK ? flushed : rc;
    }
    static int xRead(sqlite3_file* file, void* out, int n, sqlite3_int64 at) {
        File* f = self(file);
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
        return f->real->pMethods->xRead(f->real, out, n, at);
    }
    static int xWrite(sqlite3_file* file, const void* data, int n, sqlite3_int64 at) {
        File* f = self(file);
        std::string& g = *f->gathered;
        if (!g.empty() && at != f->start + static_cast<sqlite3_int64>(g.size())) {
            if (int rc = flush(f); rc != SQLITE_OK) return rc;
        }
        if (g.empty()) f->start = at;
        const auto* bytes = static_cast<const unsigned char*>(data);
        g.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
        if (f->commit_page_next || g.size() >= kMaxGathered) {
            f->commit_page_next = false;
            return flush(f);
        }
        // A frame header whose database size is not zero: a commit's last.
        if (n == kFrameHeader && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0) f->commit_page_next = true;
        return SQLITE_OK;
    }
    static int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
        File* f = self(file);
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
        return f->real->pMethods->xTruncate(f->real, size);
    }
    static int xSync(sqlite3_file* file, int flags) {
        File* f = self(file);
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
        if (auto hook = before_wal_sync.load(std::memory_order_acquire); hook && !hook()) return SQLITE_IOERR_FSYNC;
        return f->real->pMethods->xSync(f->real, flags);
    }
    static int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
        File* f = self(file);
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
        return f->real->pMethods->xFileSize(f->real, size);
    }
    static int xLock(sqlite3_file* file, int lock) { return self(file)->real->pMethods->xLock(self(file)->real, lock); }
    static int xUnlock(sqlite3_file* file, int lock) {
        return self(file)->real->pMethods->xUnlock(self(file)->real, lock);
    }
    static int xCheckReservedLock(sqlite3_file* file, int* out) {
        return self(file)->real->pMethods->xCheckReservedLock(self(file)->real, out);
    }
    static int xFileControl(sqlite3_file* file, int op, void* arg) {
        File* f = self(file);
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
        return f->real->pMethods->xFileControl(f->real, op, arg);
    }
    static int xSectorSize(sqlite3_file* file) { return self(file)->real->pMethods->xSectorSize(self(file)->real); }
    static int xDeviceCharacteristics(sqlite3_file* file) {
        return self(file)->real->pMethods->xDeviceCharacteristics(self(file)->real);
    }

    static constexpr sqlite3_io_methods kWalMethods = {
        1,
        xClose,
        xRead,
        xWrite,
        xTruncate,
        xSync,
        xFileSize,
        xLock,
        xUnlock,
        xCheckReservedLock,
        xFileControl,
        xSectorSize,
        xDeviceCharacteristics,
        // Version 1: a WAL is never mapped nor shared memory.
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };

    // The WAL gathers; every other file is the system's own, opened in place.
    static int xOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        if ((flags & SQLITE_OPEN_WAL) == 0) return below(vfs)->xOpen(below(vfs), name, file, flags, out_flags);
        File* f = self(file);
        f->base.pMethods = nullptr;
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        const int rc = below(vfs)->xOpen(below(vfs), name, f->real, flags, out_flags);
        if (rc != SQLITE_OK) {
            if (f->real->pMethods) f->real->pMethods->xClose(f->real);
            return rc;
        }
        f->gathered = new (std::nothrow) std::string();
        if (f->gathered == nullptr) {
            f->real->pMethods->xClose(f->real);
            return SQLITE_NOMEM;
        }
        f->start = 0;
        f->commit_page_next = false;
        f->base.pMethods = &kWalMethods;
        return SQLITE_OK;
    }
    static int xDelete(sqlite3_vfs* vfs, const char* name, int sync) {
        return below(vfs)->xDelete(below(vfs), name, sync);
    }
    static int xAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
        return below(vfs)->xAccess(below(vfs), name, flags, out);
    }
    static int xFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
        return below(vfs)->xFullPathname(below(vfs), name, n, out);
    }
    static int xRandomness(sqlite3_vfs* vfs, int n, char* out) { return below(vfs)->xRandomness(below(vfs), n, out); }
    static int xSleep(sqlite3_vfs* vfs, int us) { return below(vfs)->xSleep(below(vfs), us); }
    static int xCurrentTime(sqlite3_vfs* vfs, double* out) { return below(vfs)->xCurrentTime(below(vfs), out); }
    static int xGetLastError(sqlite3_vfs* vfs, int n, char* out) {
        return below(vfs)->xGetLastError(below(vfs), n, out);
    }
    static int xCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
        return below(vfs)->xCurrentTimeInt64(below(vfs), out);
    }

    GatheringVfs() {
        sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
        if (system == nullptr || system->iVersion < 2) return;
        vfs_.iVersion = 2;
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + system->szOsFile;
        vfs_.mxPathname = system->mxPathname;
        vfs_.zName = kName;
        vfs_.pAppData = system;
        vfs_.xOpen = xOpen;
        vfs_.xDelete = xDelete;
        vfs_.xAccess = xAccess;
        vfs_.xFullPathname = xFullPathname;
        // No extensions are loaded through this VFS.
        vfs_.xRandomness = xRandomness;
        vfs_.xSleep = xSleep;
        vfs_.xCurrentTime = xCurrentTime;
        vfs_.xGetLastError = xGetLastError;
        vfs_.xCurrentTimeInt64 = xCurrentTimeInt64;
        registered_ = sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
    }

    sqlite3_vfs vfs_{};
    bool registered_ = false;
};

class Statement {
  public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepare(sqlite3* db, const char* sql) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    }
    void finalize() {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
    sqlite3_stmt* get() const { return stmt_; }
    // Steps to the end, for a statement that returns no rows.
    int run() {
        int rc;
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {}
        sqlite3_reset(stmt_);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL without rows to read; the first failure's code.
int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The single text or integer a statement answers, as text.
int query_text(sqlite3* db, const char* sql, std::string& out) {
    Statement s;
    int rc = s.prepare(db, sql);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        out = text ? text : "";
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records(id INTEGER PRIMARY KEY, crc INTEGER NOT NULL, body BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS next_id(next INTEGER NOT NULL);";

// Opens a connection with the settings both the store and the salvage use:
// extended codes, no trigger or view code from the file run, no
// memory-mapped reads (a file cut short under a mapping faults), 1 KiB
// pages for a new database (see the top of the file).
int connect(const std::string& path, int flags, sqlite3*& db) {
    db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, GatheringVfs::name());
    if (db == nullptr) return SQLITE_NOMEM;
    if (rc != SQLITE_OK) return rc;
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    return exec(db, "PRAGMA page_size=1024; PRAGMA mmap_size=0; PRAGMA cell_size_check=ON");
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

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Process-wide settings, before SQLite's first use (the first store opened;
// later, or after another user of SQLite started it, SQLite refuses them and
// keeps its defaults). Its count of the memory it holds takes a mutex at
// every allocation, about a microsecond a record (bench/spool_bench); no
// one reads it.
bool configure_sqlite() { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }

// The store's connection and the flushing one meet on the WAL's locks: a
// checkpoint that reads the WAL index as a commit rewrites it takes the
// write lock for a moment to read it again, and a commit that begins then
// finds the database locked. The commit waits that moment out (its first
// tries yield the processor to the checkpoint, then sleep briefly) rather
// than fail, up to about 13 ms for a checkpoint the system stopped holding
// it; the flush waits out a commit (or SQLite's own checkpoint after one)
// before it reads the WAL, up to a second.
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

// A passive checkpoint: what is committed made durable and copied into the
// database file, as far as readers let it. Busy to the end is another
// checkpoint (SQLite's own after a commit) under way, which flushes as well.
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

// The store's flushes to the disk, on a thread of their own with a
// connection of their own (see the top of the file). One flush at a time;
// the asks made while one runs are one more after it. The connection is
// opened on the thread, at its first flush, and kept until it stops.
class Flusher {
  public:
    explicit Flusher(std::string path) : path_(std::move(path)) {}
    ~Flusher() { stop(); }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Asks for a flush of everything committed so far, starting the thread
    // where it does not run. False when no thread can be started.
    bool ask() {
        {
            std::lock_guard lock(mutex_);
            wanted_ = true;
        }
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                std::lock_guard lock(mutex_);
                wanted_ = false;
                return false;
            }
        }
        wake_.notify_one();
        return true;
    }

    // Why the last finished flush failed, once; nothing when it did not.
    std::optional<std::string> take_error() {
        std::lock_guard lock(mutex_);
        return std::exchange(error_, std::nullopt);
    }

    // A failure of a flush made without the thread, for take_error().
    void keep_error(std::string why) {
        std::lock_guard lock(mutex_);
        error_ = std::move(why);
    }

    // Waits for a flush under way, drops one asked for and not started (the
    // caller flushes itself next), and ends the thread and its connection.
    // The next ask() starts them again.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        std::lock_guard lock(mutex_);
        stopping_ = false;
        wanted_ = false;
    }

  private:
    void run() {
        sqlite3* db = nullptr;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return wanted_ || stopping_; });
            if (stopping_) break;
            wanted_ = false;
            lock.unlock();
            std::optional<std::string> failed = flush(db);
            lock.lock();
            if (failed) error_ = std::move(failed);
        }
        lock.unlock();
        close_db(db);
    }

    // A connection that has not read the database yet does not know it is
    // in WAL mode and checkpoints nothing: it reads the schema first. After
    // a failure the next flush starts from a new connection.
    std::optional<std::string> flush(sqlite3*& db) {
        if (db == nullptr) {
            int rc = connect(path_, SQLITE_OPEN_READWRITE, db);
            if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 1000);
            if (rc == SQLITE_OK) rc = exec(db, "PRAGMA synchronous=NORMAL; SELECT count(*) FROM sqlite_schema");
            if (rc != SQLITE_OK) {
                std::string why = reason(db);
                close_db(db);
                return why;
            }
        }
        std::optional<std::string> failed = checkpoint(db);
        if (failed) close_db(db);
        return failed;
    }

    const std::string path_;
    std::thread thread_;  // used by the store's thread alone
    std::mutex mutex_;
    std::condition_variable wake_;
    // Under mutex_.
    bool wanted_ = false;
    bool stopping_ = false;
    std::optional<std::string> error_;
};

// Copies the rows SQLite can still read from a damaged database into a new
// file: ascending from the start until a fault, descending from the end
// until a fault, then probes into what lies between. Only rows whose
// checksum holds are kept; the others are counted.
class Salvage {
  public:
    Salvage(sqlite3* from, sqlite3* to) : from_(from), to_(to) {}

    bool run() {
        if (insert_.prepare(to_, "INSERT OR IGNORE INTO records(id, crc, body) VALUES(?1, ?2, ?3)") != SQLITE_OK)
            return false;
        if (from_ != nullptr && up_.prepare(from_,
                                            "SELECT id, crc, body FROM records WHERE id > ?1 AND id < ?2 "
                                            "ORDER BY id") == SQLITE_OK) {
            down_.prepare(from_, "SELECT id, crc, body FROM records WHERE id > ?1 AND id < ?2 ORDER BY id DESC");
            gaps_.push_back({0, kIdLimit});
            while (!gaps_.empty() && ok_) {
                auto [lo, hi] = gaps_.back();
                gaps_.pop_back();
                fill(lo, hi);
            }
            // The id the old store would have given next, where it reads.
            std::string next;
            if (query_text(from_, "SELECT max(next) FROM next_id", next) == SQLITE_OK && !next.empty()) {
                const Id stored = std::strtoll(next.c_str(), nullptr, 10);
                if (stored > 0 && stored <= kIdLimit) next_ = std::max(next_, stored);
            }
        }
        return ok_;
    }

    Id next() const { return next_; }
    std::uint64_t damaged() const { return damaged_; }

  private:
    // Rows strictly between lo and hi, none of them read yet.
    void fill(Id lo, Id hi) {
        if (hi - lo < 2) return;
        const Id up = scan(up_, lo, hi, true);
        if (up == hi) return;
        const Id down = scan(down_, up, hi, false);
        // (up, down) could not be read through: look inside it a few times
        // before giving it up.
        if (down - up < 2 || probes_ <= 0) return;
        --probes_;
        const Id mid = up + (down - up) / 2;
        gaps_.push_back({up, mid + 1});
        gaps_.push_back({mid, down});
    }

    // Reads rows between lo and hi in one direction until the end or a
    // fault; returns how far it got: hi (or lo, descending) at the end, else
    // the last id read (or the start).
    Id scan(Statement& s, Id lo, Id hi, bool ascending) {
        sqlite3_stmt* st = s.get();
        sqlite3_bind_int64(st, 1, lo);
        sqlite3_bind_int64(st, 2, hi);
        Id reached = ascending ? lo : hi;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const Id id = sqlite3_column_int64(st, 0);
            // A damaged tree can answer out of order; what is not beyond
            // the last row read is not trusted to be new.
            if (ascending ? id <= reached || id >= hi : id >= reached || id <= lo) break;
            reached = id;
            keep(id, sqlite3_column_int64(st, 1), sqlite3_column_blob(st, 2), sqlite3_column_bytes(st, 2));
            if (!ok_) break;
        }
        sqlite3_reset(st);
        if (rc == SQLITE_DONE) return ascending ? hi : lo;
        return reached;
    }

    void keep(Id id, std::int64_t crc, const void* body, int size) {
        next_ = std::max(next_, id + 1);
        if (size < 0 || stored_crc(checksum(id, body, static_cast<std::size_t>(size))) != crc) {
            ++damaged_;
            return;
        }
        sqlite3_stmt* st = insert_.get();
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_int64(st, 2, crc);
        sqlite3_bind_blob(st, 3, size > 0 ? body : "", size, SQLITE_TRANSIENT);
        if (insert_.run() != SQLITE_OK) ok_ = false;
    }

    sqlite3* from_;
    sqlite3* to_;
    Statement up_, down_, insert_;
    std::vector<std::pair<Id, Id>> gaps_;
    int probes_ = kSalvageProbes;
    Id next_ = 1;
    std::uint64_t damaged_ = 0;
    bool ok_ = true;
};

}  // namespace

struct Spool::Impl {
    struct Pending {
        Id id;
        std::size_t offset;  // into pending_bytes
        std::size_t size;
        std::uint32_t crc;
    };

    Settings settings;
    std::string path;  // the database
    sqlite3* db = nullptr;
    Statement begin, commit, rollback, insert, remove, oldest, drop_upto, set_next, select;

    // Appends since the last commit, their bodies end to end.
    std::vector<Pending> pending;
    std::string pending_bytes;
    std::vector<Id> removals;
    // Records read() found damaged, awaiting their removal (counted once).
    std::vector<Id> damaged_pending;

    Id next_id = 1;
    // What the next_id table holds, and the newest record in the table when
    // known to be there: the next id at opening is the greater of the two.
    Id stored_next = 0;
    Id newest = 0;
    bool newest_stored = false;

    std::uint64_t count = 0, bytes = 0, dropped = 0, damaged = 0;
    // Commits since the last flush was asked for; a flush asked for since
    // the database was opened (closing makes sure of it).
    bool unsynced = false;
    bool flush_asked = false;
    // Records stored since a flush was last asked for.
    std::size_t appended_since_flush = 0;
    std::string set_aside;
    // Started at the first sync(); stopped whenever the database closes.
    std::unique_ptr<Flusher> flusher;

    // A lock on the directory: one store in it at a time.
    int directory_lock = -1;

    ~Impl() {
        close();
        if (directory_lock >= 0) ::close(directory_lock);
    }

    // Stops the flushes and makes durable what they may not have: the
    // last one asked for, commits since. The error of this flush has no one
    // to be told to; SQLite's checkpoint as the last connection closes
    // tries again (where no operator's reader has the file open).
    void close() {
        if (flusher) flusher->stop();
        if (db != nullptr && (unsynced || flush_asked)) checkpoint(db);
        unsynced = false;
        flush_asked = false;
        for (Statement* s : {&begin, &commit, &rollback, &insert, &remove, &oldest, &drop_upto, &set_next, &select})
            s->finalize();
        close_db(db);
    }

    std::optional<std::string> sync() {
        std::optional<std::string> failed = flusher ? flusher->take_error() : std::nullopt;
        if (!unsynced || db == nullptr) return failed;
        if (auto now = ask_flush()) failed = std::move(now);
        unsynced = false;
        return failed;
    }

    std::optional<std::string> ask_flush() {
        appended_since_flush = 0;
        if (!flusher) flusher = std::make_unique<Flusher>(path);
        if (flusher->ask()) {
            flush_asked = true;
            return std::nullopt;
        }
        // No thread for it (the process is out of them): better the loop
        // waits for the disk than the records not made durable.
        return checkpoint(db);
    }

    // A storm's commits fill the WAL faster than a flush a second copies it
    // out, and SQLite's own checkpoint after a commit, the backstop, then
    // copied and synced the rest on the committing thread: at 10,000
    // records a second the event loop stood still for 100 ms and more at
    // a time (15 MiB of frames). Every kFlushRecords records stored ask for
    // a flush, so that the backstop finds little left to do. A failure is
    // told by the next sync().
    void flush_if_many(std::size_t appended) {
        appended_since_flush += appended;
        if (appended_since_flush < kFlushRecords) return;
        if (auto failed = ask_flush()) flusher->keep_error(std::move(*failed));
    }

    // Opens the database and reads what the store needs to know of it.
    // Returns SQLite's code; `error` says why when it is not the content.
    int start(std::string& error) {
        int rc = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db);
        if (rc == SQLITE_OK) rc = check_names();
        if (rc == SQLITE_OK) rc = configure();
        // One transaction from the check to the first write: each takes
        // the file's locks again otherwise.
        if (rc == SQLITE_OK) rc = exec(db, "BEGIN IMMEDIATE");
        if (rc == SQLITE_OK) rc = check();
        if (rc == SQLITE_OK) rc = load();
        if (rc == SQLITE_OK) rc = prepare();
        if (rc == SQLITE_OK) rc = claim();
        if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
        if (rc != SQLITE_OK) {
            const int err = db ? sqlite3_system_errno(db) : 0;
            error = err != 0 ? errno_text(err) : reason(db);
            close();
        }
        return rc;
    }

    int configure() {
        std::string mode;
        int rc = query_text(db, "PRAGMA journal_mode=WAL", mode);
        if (rc != SQLITE_OK) return rc;
        // SQLite answers with the mode it stayed in when it cannot make the
        // WAL (no room, no right to create it).
        if (mode != "wal") return SQLITE_CANTOPEN;
        sqlite3_busy_handler(db, commit_busy, nullptr);
        const std::string pragmas = "PRAGMA synchronous=NORMAL; PRAGMA secure_delete=OFF; PRAGMA wal_autocheckpoint=" +
                                    std::to_string(kAutoCheckpointPages) +
                                    "; PRAGMA journal_size_limit=" + std::to_string(kWalKeepBytes);
        return exec(db, pragmas.c_str());
    }

    // The file holds this store's tables and nothing else: another
    // program's database is set aside untouched.
    int check_names() {
        Statement names;
        int rc = names.prepare(db, "SELECT name FROM sqlite_schema");
        if (rc != SQLITE_OK) return rc;
        while ((rc = sqlite3_step(names.get())) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(names.get(), 0));
            if (name == nullptr || (std::strcmp(name, "records") != 0 && std::strcmp(name, "next_id") != 0))
                return SQLITE_NOTADB;
        }
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // The tables, made where missing, are this store's. Their pages are not
    // checked here (PRAGMA quick_check took 2.3 s of CPU on a full 256 MiB
    // store): load() reads every page of the records, and a fault found
    // later, in a page of the free list a commit takes or one a read
    // reaches, rebuilds the store then (recover()).
    int check() {
        int rc = exec(db, kSchema);
        if (rc != SQLITE_OK) return rc;
        // Tables of the same names but another shape.
        Statement shape;
        rc = shape.prepare(db, "SELECT id, crc, body FROM records, next_id WHERE next = id");
        return rc;
    }

    int load() {
        Statement s;
        int rc = s.prepare(db,
                           "SELECT count(*), coalesce(sum(length(body)), 0), coalesce(max(id), 0), "
                           "(SELECT coalesce(max(next), 0) FROM next_id), min(id) FROM records");
        if (rc != SQLITE_OK) return rc;
        rc = sqlite3_step(s.get());
        if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
        count = static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
        bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 1));
        newest = sqlite3_column_int64(s.get(), 2);
        stored_next = sqlite3_column_int64(s.get(), 3);
        newest_stored = count > 0;
        if (newest < 0 || newest >= kIdLimit || stored_next < 0 || stored_next > kIdLimit) return SQLITE_CORRUPT;
        if (count > 0 && sqlite3_column_int64(s.get(), 4) < 1) return SQLITE_CORRUPT;
        // Ids given before a rebuild of the open store stay given.
        next_id = std::max({next_id, Id{1}, newest + 1, stored_next});
        return SQLITE_OK;
    }

    int prepare() {
        const std::pair<Statement*, const char*> all[] = {
            {&begin, "BEGIN IMMEDIATE"},
            {&commit, "COMMIT"},
            {&rollback, "ROLLBACK"},
            {&insert, "INSERT INTO records(id, crc, body) VALUES(?1, ?2, ?3)"},
            {&remove, "DELETE FROM records WHERE id = ?1 RETURNING length(body)"},
            {&oldest, "SELECT id, length(body) FROM records ORDER BY id"},
            {&drop_upto, "DELETE FROM records WHERE id <= ?1"},
            {&set_next, "INSERT INTO next_id(rowid, next) VALUES(1, ?1) ON CONFLICT DO UPDATE SET next = ?1"},
            {&select, "SELECT id, crc, body FROM records WHERE id > ?1 AND id < ?2 ORDER BY id"},
        };
        for (auto [stmt, sql] : all)
            if (int rc = stmt->prepare(db, sql); rc != SQLITE_OK) return rc;
        return SQLITE_OK;
    }

    // Writes the next id once: the file can be written, which reading it
    // did not show (a file format SQLite reads but does not write, pages
    // it reads but cannot allocate).
    int claim() {
        sqlite3_bind_int64(set_next.get(), 1, next_id);
        const int rc = set_next.run();
        if (rc == SQLITE_OK) stored_next = next_id;
        return rc;
    }

    // Gathers the readable rows of the database into a new file, sets the
    // damaged one aside and puts the new one in its place. False, with the
    // reason, when the directory refuses.
    bool rebuild(std::string& error) {
        const std::string dir = settings.directory;
        const std::string salvage = (fs::path(dir) / kSalvage).string();
        const std::string damaged_path = (fs::path(dir) / kDamaged).string();
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((salvage + suffix).c_str());

        sqlite3* to = nullptr;
        int rc = connect(salvage, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, to);
        // The file is thrown away if this is cut short, so no journal;
        // synchronous=FULL for the one fsync of the finished file.
        if (rc == SQLITE_OK) rc = exec(to, "PRAGMA journal_mode=OFF; PRAGMA synchronous=FULL; BEGIN");
        if (rc == SQLITE_OK) rc = exec(to, kSchema);
        if (rc != SQLITE_OK) {
            error = to && sqlite3_system_errno(to) ? errno_text(sqlite3_system_errno(to)) : reason(to);
            close_db(to);
            return false;
        }

        // The damaged file is read as it is: no checkpoint into it when
        // this connection closes.
        sqlite3* from = nullptr;
        if (connect(path, SQLITE_OPEN_READWRITE, from) != SQLITE_OK) close_db(from);
        if (from) sqlite3_db_config(from, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        Salvage salvaged(from, to);
        bool ok = salvaged.run();
        close_db(from);
        damaged += salvaged.damaged();

        if (ok) {
            Statement next;
            ok = next.prepare(to, "INSERT INTO next_id(next) VALUES(?1)") == SQLITE_OK;
            if (ok) sqlite3_bind_int64(next.get(), 1, salvaged.next());
            ok = ok && next.run() == SQLITE_OK;
        }
        ok = ok && exec(to, "COMMIT") == SQLITE_OK;
        if (!ok) {
            const int err = sqlite3_system_errno(to);
            error = err ? errno_text(err) : reason(to);
        }
        close_db(to);
        if (!ok) {
            ::unlink(salvage.c_str());
            return false;
        }

        // The damaged file keeps its name until the new one replaces it in
        // one rename, so a crash in between finds it again; its WAL goes
        // with it first, as the new database must not read the old WAL.
        ::unlink(damaged_path.c_str());
        ::unlink((damaged_path + "-wal").c_str());
        if (::link(path.c_str(), damaged_path.c_str()) != 0) ::rename(path.c_str(), damaged_path.c_str());
        if (exists(path + "-wal")) {
            if (::link((path + "-wal").c_str(), (damaged_path + "-wal").c_str()) != 0 && errno != ENOENT)
                ::rename((path + "-wal").c_str(), (damaged_path + "-wal").c_str());
            ::unlink((path + "-wal").c_str());
        }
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

    // A fault of the file found after opening (a page of the free list a
    // commit takes, a page a read reaches): the store is rebuilt from what
    // can be read, as at opening, keeping what is in memory.
    bool recover() {
        close();
        std::string error;
        if (!rebuild(error)) return false;
        return start(error) == SQLITE_OK;
    }

    // Opens the database again where an earlier rebuild left it closed.
    bool ready(std::string& why) {
        if (db != nullptr) return true;
        const int rc = start(why);
        if (rc != SQLITE_OK && content_fault(rc)) recover();
        return db != nullptr;
    }

    void read(Id after, Id before, std::size_t n, std::vector<Record>& out, bool may_recover) {
        std::string why;
        if (n == 0 || before <= after || !ready(why)) return;
        sqlite3_stmt* st = select.get();
        sqlite3_bind_int64(st, 1, after);
        sqlite3_bind_int64(st, 2, before);
        const std::size_t want = out.size() + n;
        int rc = SQLITE_ROW;
        while (out.size() < want && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            const Id id = sqlite3_column_int64(st, 0);
            const std::int64_t crc = sqlite3_column_int64(st, 1);
            const void* body = sqlite3_column_blob(st, 2);
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 2));
            after = id;
            if (stored_crc(checksum(id, body, size)) != crc) {
                if (std::find(damaged_pending.begin(), damaged_pending.end(), id) == damaged_pending.end()) {
                    ++damaged;
                    damaged_pending.push_back(id);
                    removals.push_back(id);
                }
                continue;
            }
            out.push_back({id, std::string(static_cast<const char*>(body), size)});
        }
        sqlite3_reset(st);
        // The rest of the window from the rebuilt store.
        if (may_recover && damage(rc) && recover()) read(after, before, want - out.size(), out, false);
    }

    static bool damage(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

    // The next id as the next opening would find it.
    Id readable_next() const { return std::max(stored_next, newest_stored ? newest + 1 : 0); }

    std::optional<std::string> commit_pending(bool may_recover = true) {
        // Ids given to appends removed before they were stored still count.
        if (pending.empty() && removals.empty() && (db == nullptr || readable_next() >= next_id)) return std::nullopt;
        std::string why;
        if (!ready(why)) {
            pending.clear();
            pending_bytes.clear();
            return why;
        }
        const std::uint64_t overhead = Spool::record_overhead;

        auto fail = [&]() -> std::optional<std::string> {
            const int code = sqlite3_errcode(db);
            std::string text = reason(db);
            if (sqlite3_get_autocommit(db) == 0) rollback.run();
            if (may_recover && damage(code) && recover()) return commit_pending(false);
            pending.clear();
            pending_bytes.clear();
            return text;
        };

        if (begin.run() != SQLITE_OK) return fail();

        std::uint64_t removed = 0, removed_bytes = 0;
        bool newest_gone = false;
        sqlite3_stmt* rm = remove.get();
        for (Id id : removals) {
            sqlite3_bind_int64(rm, 1, id);
            int rc;
            while ((rc = sqlite3_step(rm)) == SQLITE_ROW) {
                ++removed;
                removed_bytes += static_cast<std::uint64_t>(sqlite3_column_int64(rm, 0));
                if (id == newest) newest_gone = true;
            }
            sqlite3_reset(rm);
            if (rc != SQLITE_DONE) return fail();
        }

        // Room for the appends within the bound, the oldest records first.
        std::uint64_t kept = count - removed;
        std::uint64_t kept_bytes = bytes - removed_bytes;
        std::uint64_t adding = 0;
        for (const Pending& p : pending) adding += p.size + overhead;
        const std::uint64_t stored_cost = kept_bytes + kept * overhead;
        std::uint64_t dropped_now = 0;
        std::size_t first_append = 0;
        if (stored_cost + adding > settings.max_bytes) {
            std::uint64_t need = stored_cost + adding - settings.max_bytes, freed = 0;
            sqlite3_stmt* old = oldest.get();
            Id upto = 0;
            std::uint64_t n = 0, nbytes = 0;
            int rc = SQLITE_ROW;
            while (freed < need && (rc = sqlite3_step(old)) == SQLITE_ROW) {
                upto = sqlite3_column_int64(old, 0);
                const auto size = static_cast<std::uint64_t>(sqlite3_column_int64(old, 1));
                freed += size + overhead;
                nbytes += size;
                ++n;
            }
            sqlite3_reset(old);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
            if (n > 0) {
                sqlite3_bind_int64(drop_upto.get(), 1, upto);
                if (drop_upto.run() != SQLITE_OK) return fail();
                if (upto >= newest) newest_gone = true;
                kept -= n;
                kept_bytes -= nbytes;
                dropped_now += n;
            }
            while (freed < need && first_append < pending.size()) {
                freed += pending[first_append].size + overhead;
                ++first_append;
                ++dropped_now;
            }
        }

        sqlite3_stmt* ins = insert.get();
        for (std::size_t i = first_append; i < pending.size(); ++i) {
            const Pending& p = pending[i];
            sqlite3_bind_int64(ins, 1, p.id);
            sqlite3_bind_int64(ins, 2, stored_crc(p.crc));
            sqlite3_bind_blob(ins, 3, pending_bytes.data() + p.offset, static_cast<int>(p.size), SQLITE_STATIC);
            const int rc = sqlite3_step(ins);
            sqlite3_reset(ins);
            if (rc != SQLITE_DONE) return fail();
            ++kept;
            kept_bytes += p.size;
        }
        sqlite3_clear_bindings(ins);

        // The next id must be readable at the next opening: from the newest
        // record when it is the last id given, else from next_id.
        const bool inserted = first_append < pending.size();
        const Id table_newest = inserted ? pending.back().id : newest;
        const bool table_newest_stored = inserted || (newest_stored && !newest_gone);
        const Id readable_next = std::max(stored_next, table_newest_stored ? table_newest + 1 : 0);
        if (readable_next < next_id) {
            sqlite3_bind_int64(set_next.get(), 1, next_id);
            if (set_next.run() != SQLITE_OK) return fail();
        }

        if (commit.run() != SQLITE_OK) return fail();

        count = kept;
        bytes = kept_bytes;
        dropped += dropped_now;
        newest = table_newest;
        newest_stored = table_newest_stored;
        if (readable_next < next_id) stored_next = next_id;
        const std::size_t appended = pending.size() - first_append;
        pending.clear();
        pending_bytes.clear();
        removals.clear();
        damaged_pending.clear();
        unsynced = true;
        flush_if_many(appended);
        return std::nullopt;
    }
};

std::unique_ptr<Spool> Spool::open(const Settings& settings, std::string& error) {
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
        impl->settings.directory = dir.string();
        impl->path = (dir / kDatabase).string();

        // Another process writing the same store would give the same ids.
        // The directory's own lock (flock), as SQLite's locks on the
        // database are released between transactions for the operator's
        // readers.
        impl->directory_lock = ::open(impl->settings.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (impl->directory_lock >= 0 && ::flock(impl->directory_lock, LOCK_EX | LOCK_NB) != 0 &&
            errno == EWOULDBLOCK) {
            error = "database is locked";
            return nullptr;
        }

        // Whether the files can be written and the WAL created beside them,
        // with the system's reason when not, before SQLite hides it behind
        // its own. Asked, not tried: closing a descriptor of the database
        // would drop the locks this process may hold on it through another.
        struct stat st;
        int refused = 0;
        if (::stat(impl->path.c_str(), &st) == 0)
            refused = S_ISDIR(st.st_mode) ? EISDIR : ::access(impl->path.c_str(), R_OK | W_OK) != 0 ? errno : 0;
        else if (errno != ENOENT)
            refused = errno;
        if (refused == 0 && ::access(impl->settings.directory.c_str(), W_OK | X_OK) != 0) refused = errno;
        if (refused != 0) {
            error = errno_text(refused);
            return nullptr;
        }

        // What a rebuild cut short by a crash left.
        const std::string salvage = (dir / kSalvage).string();
        ::unlink(salvage.c_str());
        ::unlink((salvage + "-journal").c_str());

        std::string why;
        int rc = impl->start(why);
        if (rc != SQLITE_OK && content_fault(rc)) {
            if (!impl->rebuild(error)) return nullptr;
            rc = impl->start(why);
        }
        if (rc != SQLITE_OK) {
            error = why;
            return nullptr;
        }
        return std::unique_ptr<Spool>(new Spool(std::move(impl)));
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

Spool::Spool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Spool::~Spool() {
    try {
        impl_->commit_pending();
    } catch (...) {}
}

Id Spool::append(std::string_view bytes) {
    Impl& s = *impl_;
    const Id id = s.next_id++;
    s.pending.push_back({id, s.pending_bytes.size(), bytes.size(), checksum(id, bytes.data(), bytes.size())});
    s.pending_bytes.append(bytes);
    return id;
}

void Spool::remove(Id id) {
    Impl& s = *impl_;
    // Not stored yet: it never will be.
    if (!s.pending.empty() && id >= s.pending.front().id) {
        auto it = std::lower_bound(s.pending.begin(), s.pending.end(), id,
                                   [](const Impl::Pending& p, Id i) { return p.id < i; });
        if (it != s.pending.end() && it->id == id) s.pending.erase(it);
        return;
    }
    s.removals.push_back(id);
}

std::optional<std::string> Spool::commit() {
    try {
        return impl_->commit_pending();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::optional<std::string> Spool::sync() {
    try {
        return impl_->sync();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::vector<Record> Spool::read(Id after, Id before, std::size_t n) {
    std::vector<Record> out;
    try {
        impl_->read(after, before, n, out, true);
    } catch (const std::exception&) {}
    return out;
}

std::uint64_t Spool::count() const { return impl_->count; }
std::uint64_t Spool::bytes() const { return impl_->bytes; }

std::uint64_t Spool::take_dropped() { return std::exchange(impl_->dropped, 0); }

std::uint64_t Spool::damaged() const { return impl_->damaged; }

const std::string& Spool::set_aside() const { return impl_->set_aside; }

namespace test_hooks {
void set_before_wal_sync(bool (*hook)()) { before_wal_sync.store(hook, std::memory_order_release); }
}  // namespace test_hooks

}  // namespace quorvel::spool
