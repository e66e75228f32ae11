// Sparse cell lookups: which stored cell of a v is the newest for one
// (realm, lane, u), and what it holds.
//
// Over the u index (engine/schema/uindex.h) and the block readers
// (engine/schema/vindex.h) the handle answers a point (`Db::sparse_point`),
// a v range (`Db::sparse_updates_for_u_range`) and the merged view of every
// sparse cell of a u (`Db::sparse_updates_for_u`, v -> newest value and its
// block id). This header holds the record walks those lookups share: the
// window of a long record that a v range needs (`window`, between two marks
// when the record has them) and the scans of a window's bytes
// (`find_in_record`, `range_in_record`), plus the two cached forms of the
// merged view: the decoded cells of one record of one block (`RecordCells`,
// keyed by (block id, u), never stale) and the merged map of one u
// (`MergedCells`, keyed by (realm, lane, u), dropped by the sparse writer
// for every u of a block it writes).
//
// Order of v everywhere is numeric. A lookup tells three outcomes apart: no
// cell (empty optional), a tombstone, a value (both an `SVal`).
//
// Errors: Corruption "SPARSE record changed under the v index" when a
// one-cell record no longer holds exactly the indexed cell; "SPARSE count"
// varuint errors of its count; the errors of the cell heads, value codec,
// block reads, u index and group index pass unchanged. A failed merged view
// caches nothing beyond the decoded records it already inserted.
//
// Promises: what the caches hand out is shared and never modified; a reader
// keeps it when the cache evicts or replaces it.
//
// The caller guarantees: one thread uses the handle at a time; the caches
// are reached only under their lock, which no lookup holds across a block
// read or a decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/schema/sparse.h"
#include "engine/schema/uindex.h"
#include "engine/schema/vindex.h"
#include "engine/storage/caches.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::vindex {

// The part of a long record that a v range needs: from `start` (cell
// `first_index`, decoded against `prev_v`) up to `end` (cell `end_index`),
// byte offsets from the record start.
struct Window {
  nat::Nat prev_v;
  uint32_t start = 0;
  uint64_t first_index = 0;
  uint32_t end = 0;
  uint64_t end_index = 0;

  bool empty() const noexcept { return end_index <= first_index || end <= start; }
};

// The window of the span for [lo, hi]: the whole record without marks, else
// from the last mark at or below lo to the first mark above hi.
Window window(const RecSpan& span, const nat::Nat& lo, const nat::Nat& hi);

// The cell of v in the window's bytes (position 0 = w.start), or none.
Result<std::optional<SVal>> find_in_record(const Window& w, std::span<const uint8_t> bytes, const nat::Nat& v,
                                           const nat::Nat& realm, LazyResolver& resolver);

// Inserts (or replaces) every cell of [lo, hi] in the window's bytes.
Result<void> range_in_record(const Window& w, std::span<const uint8_t> bytes, const nat::Nat& lo,
                             const nat::Nat& hi, const nat::Nat& realm, LazyResolver& resolver,
                             std::map<nat::Nat, SVal>& out);

// Lists and maps above this many cells are used but never cached.
inline constexpr size_t kMaxCachedCells = 65536;

// The decoded cells of one record of one block, in record (ascending v)
// order; the value of the decoded-record cache.
struct RecordCells final : Decoded {
  std::vector<std::pair<nat::Nat, SVal>> cells;
};
using RecordCellsPtr = std::shared_ptr<const RecordCells>;

// v -> (newest value, its block id) over every sparse segment of one u; the
// value of the merged-cells cache.
struct MergedCells final : Decoded {
  std::map<nat::Nat, std::pair<SVal, uint64_t>> cells;
};
using MergedCellsPtr = std::shared_ptr<const MergedCells>;

// Heap bytes of a v: 0 within 64 bits, else 32 + its bit length / 8.
uint64_t nat_heap(const nat::Nat& v) noexcept;
// Cache charges (before the map's fixed per-entry overhead):
// 48 + 48 per cell, and 48 + 84 per cell, plus each cell's v and value heap.
uint64_t record_cells_charge(const RecordCells& r);
uint64_t merged_cells_charge(const MergedCells& m);

}  // namespace orvdb::db::vindex
