// A durable first-in first-out store of byte records in one directory: what
// is appended survives a crash of the process once committed, and a power
// cut once synced. Records leave when acknowledged (removed) or, when the
// store reaches its bound, oldest first (counted). Opening never fails on
// what it finds: a damaged or foreign file costs the records that cannot be
// read (counted), never the store.
//
// The store knows nothing of what its records mean. It is used from one
// thread; nothing here blocks longer than the disk does, and sync() not even
// that: the flushes to the disk run on a thread of the store's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::spool {

struct Settings {
    // The directory that holds the store, created (with its parents) where
    // missing. Other files in it are left alone.
    std::string directory;
    // The largest size of the records kept, in bytes, each record counted
    // as its bytes plus Spool::record_overhead; past it the oldest records
    // are dropped to make room.
    std::uint64_t max_bytes = std::uint64_t{256} << 20;
};

// A record's place in the order: every id is greater than every id given
// before, across reopenings too (there: every id given before the last
// successful commit, so every id of a record that may be stored).
using Id = std::int64_t;

struct Record {
    Id id = 0;
    std::string bytes;
};

class Spool {
  public:
    // Opens the store, or says why it cannot be written (the directory
    // cannot be created, or a file cannot be created or written in it, or
    // another process has the store open): the reason alone, as
    // "Permission denied" or "database is locked".
    static std::unique_ptr<Spool> open(const Settings& settings, std::string& error);

    // Commits what is pending, waits for a flush under way and flushes once
    // more (what was committed survives a power cut), and closes.
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Adds a record and returns its id. It is stored at the next commit().
    Id append(std::string_view bytes);

    // Removes a record, at the next commit(); an id not (or no longer)
    // stored is ignored.
    void remove(Id id);

    // Stores the appends and removals since the last commit in one
    // transaction, dropping the oldest records first where the bound asks
    // for room. Once it returns, they survive a crash of the process. On
    // failure (a full disk) the appends are not stored and the reason is
    // returned; the removals are kept for the next commit.
    std::optional<std::string> commit();

    // Makes what was committed survive a power cut: asks the store's thread
    // for one flush to the disk of everything committed so far, and returns
    // without waiting for it. Asked while a flush runs, it is one more after
    // that one (however often asked). What it returns is why a flush that
    // finished since the last call failed, if one did.
    std::optional<std::string> sync();

    // Up to `n` stored (committed) records with `after` < id < `before`,
    // oldest first. A record whose checksum fails is skipped, counted in
    // damaged() and removed at the next commit.
    std::vector<Record> read(Id after, Id before, std::size_t n);

    // Records stored (committed, not removed), and their bytes.
    std::uint64_t count() const;
    std::uint64_t bytes() const;

    // Records dropped to stay within the bound since the last call.
    std::uint64_t take_dropped();

    // Records that could not be read, and were skipped: found at opening,
    // by read() (which removes them at the next commit), or when damage
    // found later had the database rebuilt.
    std::uint64_t damaged() const;

    // Where the database file was last set aside because it could not be
    // used as it was, at opening or when a commit or read found it damaged
    // (its readable records were carried over to a new one); empty when it
    // never was.
    const std::string& set_aside() const;

    // What a record costs against Settings::max_bytes beyond its bytes: its
    // row's key, checksum and header (about 16 bytes), its share of the
    // tree's inner pages and of the space pages leave unused between small
    // records, so that a flood of tiny records is bounded too. The file can
    // still be larger than the bound by the part of a page a record leaves
    // unused: about a third for records of 700 bytes, which fill a 1 KiB
    // page each (a full 256 MiB store of them is a 350 MiB file).
    static constexpr std::uint64_t record_overhead = 64;

  private:
    struct Impl;
    explicit Spool(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::spool
