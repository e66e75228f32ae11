// The u index of sparse cells: per (realm, lane, u) an in-memory map from v
// to the record that holds the newest stored cell of v, so that a lookup
// does not decode every sparse segment of the u.
//
// A `UIndex` is built by scanning the u's record in every sparse segment
// that contains the u (`Db::scan_block_groups`): a record of one cell
// becomes a `Single`, every longer record a `RecSpan` with marks (`Ck`)
// when it holds more than 128 cells or 64 KiB: before cell 0, then before
// the cell 128 cells or 16 KiB past the last mark, whichever comes first.
// The handle
// keeps the indexes in the u-index cache of its `Caches` (class 4), keyed
// by `sparse::cell_cache_key(realm, lane, u)`, weighed by `weight()`, and
// bounded by the "cache" settings "vindex_max_marks" (x 48 bytes) and
// "vindex_max_indexes" (entries). `Db::sparse_uindex` answers the cached
// index while no segment was added to the lane since it was built, else
// refreshes it with only the new segments.
//
// Promises: a stored index is never changed while anyone else holds it (a
// refresh updates a copy then), so readers keep a consistent index even when
// it is replaced or evicted meanwhile. A failed build or refresh stores
// nothing.
//
// Errors of the scan (Corruption): "SPARSE record trailing bytes" (bytes
// left after the last cell, or after a count of 0), "SPARSE record too
// large" (record offset, length or a mark position beyond 32 bits); the
// varuint errors of the count (labelled "SPARSE count"), of the cell heads
// and values, of the segment walks and of the group index pass unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/storage/caches.h"
#include "engine/storage/interval.h"
#include "engine/value/nat.h"

namespace orvdb::db::vindex {

// A record of the u that holds exactly one cell.
struct Single {
  uint64_t block_off = 0;  // block header; the payload starts 32 bytes later
  uint64_t block_id = 0;   // higher = newer
  uint32_t rec_off = 0;    // record offset within the payload
  uint32_t rec_len = 0;
  bool operator==(const Single&) const = default;
};

// A place inside a long record to start decoding from.
struct Ck {
  nat::Nat v;          // v of the cell at the mark
  nat::Nat prev_v;     // v of the cell before it (0 for cell 0): the delta base
  uint64_t index = 0;  // ordinal of the cell in the record
  uint32_t pos = 0;    // offset of the cell's head from the record start
  bool operator==(const Ck&) const = default;
};

// Cells per mark: a record of more cells gets a mark before cells 0, 128, ...
inline constexpr uint64_t kMarkEvery = 128;
// A record longer than kMarkedBytes gets marks too, and a mark also goes
// before the first cell kMarkBytes or more past the one before: a point
// read of a record of few large cells then reads about kMarkBytes, not the
// whole record.
inline constexpr uint64_t kMarkBytes = uint64_t{16} << 10;
inline constexpr uint64_t kMarkedBytes = uint64_t{64} << 10;

// A record of the u with more than one cell.
struct RecSpan {
  nat::Nat lo;            // v of the first cell
  nat::Nat hi;            // v of the last cell
  std::vector<Ck> marks;  // ascending v; may be empty
  uint64_t block_off = 0;
  uint64_t block_id = 0;
  uint64_t cells = 0;  // tombstones included
  uint32_t rec_off = 0;
  uint32_t rec_len = 0;
  bool operator==(const RecSpan&) const = default;
};

// One record found by a scan: a span, or the v and place of a one-cell record.
struct Scanned {
  struct One {
    nat::Nat v;
    Single single;
    bool operator==(const One&) const = default;
  };
  std::variant<RecSpan, One> item;

  uint64_t block_id() const noexcept;
  bool operator==(const Scanned&) const = default;
};

struct UIndex;

// Where the last look-up of a run of v's ended, so that the next, larger v
// is looked for from there rather than over the whole index. Belongs to one
// index; handed another, it starts over.
struct SingleHint {
  const UIndex* index = nullptr;
  size_t at = 0;                                   // lower bound of the last v in `singles`
  std::map<nat::Nat, Single>::const_iterator late;  // and in `late_singles`
};

// The index of one (realm, lane, u).
struct UIndex final : Decoded {
  // Accounting weights per element (bytes).
  static constexpr uint64_t kSingleWeight = 40;
  static constexpr uint64_t kLateWeight = 64;
  static constexpr uint64_t kSpanWeight = 152;
  static constexpr uint64_t kMarkWeight = 48;

  std::vector<std::pair<nat::Nat, Single>> singles;  // ascending v, one per v
  std::map<nat::Nat, Single> late_singles;           // added by refreshes; wins over `singles`
  std::vector<RecSpan> spans;                        // ascending block id; position = id in span_index
  interval::IntervalIndex span_index;                // [lo, hi] -> position in spans
  uint64_t segments_seen = 0;                        // the lane's segment version when built or refreshed
  uint64_t dropped_seen = 0;                         // the lane's merged-away segments then
  uint64_t max_block = 0;                            // block id up to which segments are covered
  uint64_t mark_count = 0;                           // marks of all spans

  // A one-cell record goes in unless an older-than-current one; a span is
  // appended.
  void add(Scanned s);
  // The newest one-cell record of v, or none.
  std::optional<Single> single(const nat::Nat& v) const;
  // The same answer; cheap for v's in ascending order.
  std::optional<Single> single(const nat::Nat& v, SingleHint& hint) const;
  // Merges the late singles into `singles` once they are many, at least
  // kFoldLate and a kFoldShare-th of `singles`: a look-up in a large map
  // chases a pointer per level, the sorted vector does not. A late single
  // wins over the one of its v in `singles`, as in single().
  static constexpr size_t kFoldLate = 256;
  static constexpr size_t kFoldShare = 8;
  void fold_late();
  void push_rec(RecSpan span);
  // Approximate memory in bytes, the unit of the cache budget.
  uint64_t weight() const noexcept;
};
using UIndexPtr = std::shared_ptr<const UIndex>;

// Evicts u indexes, oldest first, until the cache's weight is at most
// `target` (the last one reached goes too). Returns the bytes freed. The
// caller holds the caches lock.
uint64_t evict_uindex_to(Caches& caches, uint64_t target);

}  // namespace orvdb::db::vindex
