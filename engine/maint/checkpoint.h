// The checkpoint: a summary of the handle's storage state written into the
// database file as one block of kind 6 and committed.
//
// The record is informational: the handle keeps it (`checkpoint_info`, also
// read back from the newest kind-6 block an open reads) and the block's
// offset reaches the superblock's last-checkpoint field with the commit; no
// engine decision depends on its values. Compaction writes one into its
// fresh file after requesting the level-3 directory flush:
//
//   db.pending_flush_mode = maint::kFlushCompaction;
//   ORV_ASSIGN(uint64_t offset, maint::checkpoint(db));
//
// Payload: "CP10" followed by compact JSON with keys sorted at every level:
//   {"data_max_block_id":N,
//    "realms":{"<realm>":{"NL":{"max_u":U,"segments":S},"NR":{...}},...},
//    "secondary_source_block":{"<index id>:<lane>":B,...},
//    "version":11}
// with integers of any size as plain decimal numbers.
//
// Errors of `checkpoint`: the block append's (Orvdb "database is closed",
// Orvdb "database is opened read-only (readonly=True); writing is not
// possible", the unclear-state refusal, SizeLimit "DB maximum exceeded: ...",
// I/O after the cut-back), which leave the handle's checkpoint state
// unchanged; and the commit's, returned after the handle has recorded the
// new offset and record (a commit that failed after writing latches the
// handle until it is reopened).
//
// The caller guarantees: a writable handle used by one thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::db::maint {

inline constexpr char kCheckpointTag[] = "CP10";
inline constexpr int64_t kCheckpointVersion = 11;
// Directory flush levels a commit can be asked for (`pending_flush_mode`).
inline constexpr uint8_t kFlushCheckpoint = 2;
inline constexpr uint8_t kFlushCompaction = 3;

// The record of the handle's current storage state.
val::Val checkpoint_record(const Db& db);
// "CP10" followed by the record's compact, key-sorted JSON.
Result<std::string> checkpoint_payload(const val::Val& record);
// Writes the checkpoint block, commits, and returns the block's offset.
Result<uint64_t> checkpoint(Db& db);

}  // namespace orvdb::db::maint
