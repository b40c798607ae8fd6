// The spool's store: a durable first-in first-out queue of byte entries with
// one reader, its state kept here.
//
// Entries have consecutive ids (every id greater than every id given before,
// across reopenings too; 0 is never one). What is appended between two
// commits is stored as few records (many entries each, ids consecutive
// within one); a record leaves the disk once every entry of it ended.
//
// An entry is, at any time, exactly one of:
//   claimed   held by the reader (append() hands the appender its entry
//             claimed: the caller delivers a fresh entry from memory first);
//   ready     to be claimed (released, or found at opening);
//   ended     acknowledged, dropped by the bound, or counted damaged; gone.
//
// Used from one thread; no call waits for the disk beyond a write to the
// page cache: durability (once a second) and the watch on the directory run
// on a thread of the store's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::spool {

struct StoreSettings {
    // The directory that holds the store, created (with its parents) where
    // missing. Other files in it are left alone.
    std::string directory;
    // The largest size of what is kept, in bytes (entries' bytes plus
    // Store::entry_overhead each); past it the oldest entries are dropped to
    // make room, unclaimed ones first.
    std::uint64_t max_bytes = std::uint64_t{256} << 20;
    // After a failed commit (a full disk), the next one that tries again;
    // commits before return at once.
    std::chrono::milliseconds retry_interval{5000};
    // How often the store's thread makes what was committed durable, and
    // how often it looks whether its files are still where it opened them.
    std::chrono::milliseconds flush_interval{1000};
    std::chrono::milliseconds watch_interval{2000};
    // How long the ends of a record whose other entries are still kept may
    // wait in memory for a commit to store them (a record whose entries all
    // ended leaves at the next commit).
    std::chrono::milliseconds ends_interval{1000};
};

using EntryId = std::uint64_t;  // 0 is never an entry's id

struct Entry {
    EntryId id = 0;
    std::string bytes;
};

class Store {
  public:
    // What an entry costs against max_bytes beyond its bytes.
    static constexpr std::uint64_t entry_overhead = 32;

    // Opens the store, or says why it cannot be written (the reason alone,
    // as "Permission denied" or "database is locked"). Whatever it finds is
    // opened: what cannot be read is counted in take_damaged().
    static std::unique_ptr<Store> open(const StoreSettings& settings, std::string& error);
    // Commits what is pending (if the disk lets it), flushes, closes.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Adds an entry, claimed by the caller; stored at the next commit().
    EntryId append(std::string_view bytes);

    // Up to `n` of the oldest ready entries, now claimed, oldest first.
    std::vector<Entry> claim(std::size_t n);

    // A claimed entry ended (delivered, or refused for good): it leaves.
    // Its end is stored at a later commit(); until then, and while the disk
    // refuses it, the store never hands it out again.
    void acknowledge(EntryId id);

    // A claimed entry goes back to be claimed again (its delivery failed).
    // False when it is no longer kept: the bound dropped it while it was
    // claimed (not reported by take_dropped()), so its end is the caller's
    // to count.
    bool release(EntryId id);

    // Stores the appends and ends since the last commit in one transaction.
    // On failure (a full disk) nothing is lost from memory: they wait for a
    // later commit, tried at most once a retry_interval (the calls between
    // return nothing at once); the reason is returned once per failure, at
    // the first try that fails after one that did not.
    std::optional<std::string> commit();
    // Whether the latest commit that tried failed: what came since waits in
    // memory for the disk.
    bool failing() const;

    // Entries kept (claimed or ready) and their bytes; the ready ones; when
    // the oldest kept entry was appended (none when empty).
    std::uint64_t count() const;
    std::uint64_t bytes() const;
    std::uint64_t ready() const;
    std::optional<std::chrono::system_clock::time_point> oldest() const;
    std::uint64_t max_bytes() const;

    // Ids of unclaimed entries the bound dropped since the last call,
    // oldest first.
    std::vector<EntryId> take_dropped();

    // Entries counted damaged since the last call, and the database file
    // set aside for it, if one was.
    struct Damage {
        std::uint64_t entries = 0;
        std::string set_aside;
    };
    std::optional<Damage> take_damaged();

    // Why the store's files were lost (the directory removed or replaced
    // while open: "directory removed", "No such file or directory",
    // "database replaced by another file"), once: the store made new ones in
    // their place and stores there what it holds.
    std::optional<std::string> take_lost();

    // Why a flush to the disk failed since the last call, once per failure.
    std::optional<std::string> take_error();

  private:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::spool
