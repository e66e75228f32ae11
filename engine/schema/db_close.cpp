// Closing a handle: an optional last commit (which also flushes a directory
// tail of kCloseFlushEntries or more entries), the final superblock copied
// into the other slot so that both describe the same state, then the file,
// the lock and the caches are let go.
#include <utility>

#include "engine/schema/db.h"
#include "engine/storage/flush_mode.h"
#include "engine/storage/mempot.h"

namespace orvdb::db {

namespace {

// Lets go of the file and the lock; the storage's result.
Result<void> release_file(Db& db) {
  // Without the writer lock another writer may own the end of the file by
  // now: bytes never committed are dropped, not written over its blocks.
  if (!db.lock.held() && !db.lock.exempt) db.storage.discard_buffer();
  auto r = db.storage.close();
  db.closed = true;
  db.lock.release();
  return r;
}

bool same_published_state(const format::SuperState& a, const format::SuperState& b) {
  return a.commit_boundary == b.commit_boundary && a.checkpoint == b.checkpoint &&
         a.next_block_id == b.next_block_id && a.dir_root == b.dir_root;
}

}  // namespace

Result<void> Db::close(bool commit_requested) {
  if (closed) return {};

  // A failure that latched the handle closes it; any other leaves it open so
  // that the caller may try again.
  auto give_up = [&](error::Error err) -> Result<void> {
    if (state_unclear) (void)release_file(*this);
    return fail(std::move(err));
  };

  if (commit_requested && !readonly) {
    if (pending_flush_mode == kFlushNone) pending_flush_mode = kFlushClose;
    if (auto c = commit(); !c) return give_up(std::move(c).error());

    const bool second_copy_needed = super_written &&
                                    (!previous_super || !same_published_state(*previous_super, current_super)) &&
                                    current_super.commit_boundary == data_end && data_end == storage.len() &&
                                    pending_checkpoint == current_super.checkpoint;
    if (second_copy_needed) {
      auto writer = concurrent_writer();
      if (!writer) return give_up(std::move(writer).error());
      if (!*writer) {
        if (auto s = commit_super(); !s) {
          state_unclear = true;
          return give_up(std::move(s).error());
        }
      }
    }
  }

  auto result = release_file(*this);
  {
    CacheGuard g(*caches);
    *g = Caches();
  }
  mempot::POT.unregister(caches, !internal);
  return result;
}

}  // namespace orvdb::db
