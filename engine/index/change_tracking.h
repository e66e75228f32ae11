// What the index maintenance knows about the data written to a (realm,
// lane): its newest data block, the u that changed after a given block (as a
// u range list in normal form), and the per-lane maintenance state the block
// registration counts written records into.
//
// A u range is (first, last), both inclusive. A range list in normal form is
// sorted by first u, every range has first <= last, and ranges neither
// overlap nor touch (each first u is at least the previous last u plus 2).
//
// Errors: only directory page loads and the u-index reads of sparse blocks
// fail; their errors pass unchanged and no partial list is returned.
//
// The caller guarantees: the handle is not changed while a change query
// runs (queries may share it; page loads go through its caches);
// `ixm_note_written` and `ixm_reset` run with exclusive use of the handle.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::index::ixmaint {

using URange = std::pair<nat::Nat, nat::Nat>;  // (first u, last u), inclusive
using URanges = std::vector<URange>;

// The newest data block (dense, sparse or record delete) of the lane; 0 when
// it holds none.
uint64_t lane_data_max(const Db& db, const nat::Nat& realm, uint8_t lane);

// Adds `count` to the lane's written figure (saturating), creating the
// lane's state on its first count. Does nothing at all while the database
// defines no index.
void ixm_note_written(Db& db, const nat::Nat& realm, uint8_t lane, uint64_t count);

// Empties the overlay cache, then makes every lane's state forget what it
// derived from the data: the changed-u figures and the maintained mark.
// Written counts, notes and counters stay. Nothing happens on a handle
// without index state.
void ixm_reset(Db& db);

// Appends to `out` every entry of `index` with a block id above `since`:
// first the in-memory tail in its order, then the directory pages in run and
// page order. A page whose highest block id is not above `since` is never
// loaded. Instantiated for DenseSegment, SparseSegment and DelEntry.
template <class T>
Result<void> newer_entries(segindex::PageSource<T>& source, const segindex::SegIndex<T>& index, uint64_t since,
                           std::vector<T>& out);

// The u of the lane written after block `since` (dense segment spans, the u
// held by sparse blocks, deleted u), in normal form; empty when the lane has
// none of the three indexes.
Result<URanges> ixm_changed_since(Db& db, const nat::Nat& realm, uint8_t lane, uint64_t since);

// Brings a range list into normal form (exact for any size of u).
URanges merge_ranges(URanges list);

// The number of u a range list covers, saturating at 2^64 - 1; a range
// whose last u lies before its first counts as 2^64 - 1.
uint64_t ranges_len(std::span<const URange> list);

}  // namespace orvdb::db::index::ixmaint
