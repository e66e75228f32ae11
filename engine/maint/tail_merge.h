// Merging small sparse segments: those of the directory's tail before a
// flush, and those of the runs a directory level merge folds together.
//
// Every cell the store writes becomes a sparse segment of its own, so a u
// written cell by cell is spread over as many blocks, and a cold read of it
// opens each of them. Before a directory flush writes the tail (the segments
// registered since the last flush) into a run, `merge_sparse_tail` rewrites
// each group of at least `kTailMergeAt` tail segments of one (realm, lane)
// whose u ranges overlap one another into as few segments as their cells
// fill (newest cell of each address, tombstones kept), and the tail then
// lists those instead of the ones they replace.
//
// Why that is sound: every tail segment is newer than every segment in the
// runs, and a group is closed under overlap within the tail, so the new
// segments hold exactly what a reader of the tail saw and win over the runs
// where the old ones did. The replaced blocks stay in the file (as every
// superseded block does until a compaction); the directory records their
// number and hash sum per (realm, lane) so that a deep verification still
// accounts for them. A crash before the flush's root is committed leaves
// the old root, under which the scan behind it finds the old segments and
// the merged ones, which read the same.
//
// Dense segments need no rewrite: a tail segment of which every u is covered
// by newer tail segments is never read (a read takes the newest segment that
// covers its u), so the tail simply stops listing it; the store rewrites its
// meta records with every write, one single-record batch each.
//
// The same happens one level up: when a directory level merge folds the
// newest eight runs into one (engine/storage/db_merge.cpp), each group of
// their sparse segments that overlap one another is rewritten by
// `rewrite_sparse` into as few segments, so a u written a little in each of
// many flushes ends in about one segment per directory level instead of one
// per flush. A cell is so rewritten at most once per level.
//
// Left alone: realms owned by a MATH layout, and groups that overlap a dense
// segment of their lane (a sparse cell's age decides against a dense batch,
// and the merge makes cells younger).
//
// A failed merge is undone (file cut back, state reloaded) and the flush
// goes on without it; only a failed undo, which latches the handle, is an
// error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/value/error.h"

namespace orvdb::db {
class StorageDb;
}  // namespace orvdb::db

namespace orvdb::db::maint {

// Fewest overlapping tail segments merged: any two. A merged segment goes
// straight into the run the flush writes, so no cell is rewritten more than
// once whatever the bound, and each segment left unmerged is one more block
// a cold read of its u opens for good.
inline constexpr size_t kTailMergeAt = 2;
// Most payload bytes a group may hold to be merged: the cells of one u are
// gathered in memory, and for large cells the segment count matters little
// beside the bytes read anyway.
inline constexpr uint64_t kTailMergeMaxBytes = uint64_t{64} << 20;
// Payload size at which a merged segment is closed (at a u boundary) and the
// next one started, so that one block stays a modest read.
inline constexpr size_t kTailMergeBlockBytes = size_t{4} << 20;

Result<void> merge_sparse_tail(StorageDb& db);

// Installs merge_sparse_tail and the level merge's sparse rewrite as hooks.
void register_tail_merge_hooks();

}  // namespace orvdb::db::maint
