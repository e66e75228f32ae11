// Runs of sparse point reads in ascending v over one u's index, as
// `Db::get_cell_values` makes them.
//
// A long record is decoded cell by cell from a mark (one every 128 cells).
// A run keeps, per record, where its last walk stopped (`Cursor`), and the
// next lookup of a greater v goes on from there instead of decoding again
// from the mark; together with `ReadAhead` a run over a record decodes each
// cell head about once. Answers and errors are those of `Db::sparse_point`:
// a walk from a cursor decodes a subset of the cells the walk from the mark
// would, and the cells in between were decoded by earlier walks of the run.
//
// The caller guarantees: the keys of one run are one u's, asked in
// ascending v (repeats allowed); the cursors are cleared before another u,
// and the index outlives them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/schema/db.h"
#include "engine/schema/sparse_lookup.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::vindex {

// Where a walk through a long record stopped: the head of cell `index` at
// `pos` (from the record start), decoded against `prev_v`. Every cell before
// it has a v at most `prev_v`.
struct Cursor {
  uint64_t index = 0;
  uint32_t pos = 0;
  nat::Nat prev_v;
};

// The cursors of one u's long records, by position in `UIndex::spans`.
struct Cursors {
  std::vector<std::pair<uint64_t, Cursor>> at;
  SingleHint single;  // of the u's one-cell records

  const Cursor* find(uint64_t span_id) const noexcept;
  void set(uint64_t span_id, Cursor c);
  void clear() noexcept {
    at.clear();
    single = SingleHint();
  }
};

// A hit whose value is a text, handed on as a view of the bytes read:
// `view` lies in `keep`. The SVal answered beside it is a placeholder. The
// caller lets go of `keep` before its next read, so that the read-ahead
// window's buffer is filled again rather than replaced.
struct TextOut {
  blockcache::BlockBytes keep;
  std::string_view view;
  bool set = false;
};

// `w` moved to start at `c` when c lies inside it and before v (every cell
// it skips has a v below v); else `w` unchanged.
Window resume(const Window& w, const Cursor& c, const nat::Nat& v);

// `find_in_record` that also tells where the walk stopped: after the cell
// found, at the first cell past v, or at the window's end.
// With `text`, a text hit is a view there (its `keep` is the caller's).
Result<std::optional<SVal>> find_in_record_at(const Window& w, std::span<const uint8_t> bytes, const nat::Nat& v,
                                              const nat::Nat& realm, LazyResolver& resolver, Cursor& stop,
                                              TextOut* text = nullptr);

}  // namespace orvdb::db::vindex

namespace orvdb::db {

// `Db::sparse_point_in` for one key of an ascending run.
Result<std::optional<SVal>> sparse_point_run(Db& db, const vindex::UIndex& index, const nat::Nat& realm,
                                             const nat::Nat& v, vindex::LazyResolver& resolver, ReadAhead& ahead,
                                             vindex::Cursors& cursors, vindex::TextOut* text = nullptr);

}  // namespace orvdb::db
