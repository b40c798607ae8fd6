// For tests of the spool alone: a way into what the store does on the disk.
#pragma once

namespace quorvel::spool::test_hooks {

// `hook` is called before every sync of the store's WAL to the disk, on the
// thread that flushes (the store's own, or the one closing it): a test holds
// a flush there, or fails it as the disk would (returning false). nullptr
// for none. Set while no store flushes.
void set_before_wal_sync(bool (*hook)());

}  // namespace quorvel::spool::test_hooks
