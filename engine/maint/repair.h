// Repair of a database whose two superblocks disagree (`repair_file`): the
// way out of the open's ambiguous-boundary refusal, which a power cut during
// a commit's superblock write leaves behind.
//
// The repair keeps the state a read-only open shows: the usable superblock
// the open chooses, once its commit verifies (a read-only open of it and a
// deep verification up to its boundary). It then cuts the bytes after that
// boundary (they were never published by a superblock that survives) and
// writes the kept state with a higher generation into the other slot, each
// step synced before the next, so that the two slots agree again. A crash
// between the steps leaves a file that opens read-only at the same state and
// that a second repair finishes.
//
// It holds the writer lock for its whole run (also when the configuration
// disables locking). Nothing is changed unless the kept commit verifies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/schema/db.h"

namespace orvdb::db::maint {

struct Repaired {
  bool changed = false;     // false: the superblocks were clean, nothing done
  uint64_t slot = 0;        // the slot whose state was kept
  uint64_t generation = 0;  // its generation
  uint64_t commit_boundary = 0;
  uint64_t discarded = 0;       // bytes cut after the boundary
  uint64_t new_generation = 0;  // the generation written into the other slot
  std::string problems;         // what the two slots showed before
};

// Errors: NotFound (the absolute path) for a missing file; the lock's
// errors; Corruption "{problems}; no usable superblock, nothing to keep.
// Nothing was changed"; Corruption "the commit of superblock generation {}
// (slot {}, commit boundary {}) does not verify: {}. Nothing was changed";
// I/O errors of the cut and the superblock write.
Result<Repaired> repair_file(const std::string& path, const OpenOptions& options);

// What keeps the state a read-only open shows from being sound, for a file
// the repair leaves alone because its superblocks agree: the open's refusal,
// else the first error of a deep verification (a damaged block, say); none
// when it verifies. Changes nothing and takes no lock. Fails only where the
// verification itself fails (a read error while it searches past damage).
Result<std::optional<std::string>> damage(const std::string& path, const OpenOptions& options);

}  // namespace orvdb::db::maint
