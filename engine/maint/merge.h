// The newest-wins merge of all sparse segments of one (realm, lane).
//
// `SparseMerge` sets up a `Core` that yields every (u, v) once, in ascending
// order, with the cell of the newest block; deleted cells are yielded too,
// with no value, so callers can drop or delete the address. Segments are
// opened only when the merge reaches their first u. When more segments
// overlap than one merge step may open (4096), the merge first merges them
// in batches into runs of one unnamed temporary file (spill.h) and then
// merges the runs.
//
// The merge never writes to the database and keeps no reference to the
// handle: each `Core::next` is given it. Blocks appended after set-up are
// not merged. Errors: those of the segment streams (segstream.h), the runs
// (spill.h), the storage reads, and Value "no directory for temporary merge
// runs" when a spill has no folder to go to. After an error the merge is
// dropped. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/maint/segstream.h"
#include "engine/maint/spill.h"
#include "engine/storage/dirent.h"
#include "engine/storage/segindex.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db {
class Db;
}  // namespace orvdb::db

namespace orvdb::db::merge {

// Most sources one merge step opens at once.
inline constexpr size_t kMaxFanIn = 4096;

// One result of `Core::next`.
struct MergedCell {
  nat::Nat u;
  nat::Nat v;
  std::optional<std::vector<uint8_t>> raw;  // the stored value bytes, keep_raw only
  std::optional<uint8_t> type;
  uint8_t flags = 0;              // bit 0 deleted, bit 1 explicit type, bit 2 None
  std::optional<val::Val> value;  // none for a deleted cell
  uint64_t len = 0;               // encoded size (run cells: data + 4)
  uint64_t block = 0;
  // A typed cell of a segment with stored values (Core::stored_values_):
  // its value's stored bytes (of type `type`) stand in for `value`. They
  // are `stored_view`: a view of `stored_bytes` or of the segment stream's
  // window, valid until the next call of the merge.
  bool stored = false;
  std::span<const uint8_t> stored_view;
  std::vector<uint8_t> stored_bytes;
};

// One source: a segment stream or a run stream.
struct Src {
  std::variant<SegStream, TempStream> s;
  // The current cell's key; none at the source's end.
  Result<std::optional<CellKey>> head(Db& db, size_t buf_size);
};

// Where unopened segments come from: the index in start order or a list.
struct Blocks {
  std::optional<segindex::ByStart<SparseSegment>> by_start;
  std::vector<SparseSegment> list;
  size_t next_in_list = 0;
  Result<std::optional<SparseSegment>> next(Db& db);
};

struct Pending {
  Blocks blocks;
  std::optional<SparseSegment> peeked;
  std::optional<nat::Nat> from;
  uint64_t limit = 0;
  bool exhausted = false;
};

class Core {
 public:
  // The next cell in (u, v) order; none at the end.
  Result<std::optional<MergedCell>> next(Db& db);
  // The same into `out` (its parts overwritten, its buffers reused); false
  // at the end.
  Result<bool> next_into(Db& db, MergedCell& out);
  // Admits one source; a source without cells is dropped.
  Result<void> add(Db& db, Src src);

  size_t active() const noexcept { return active_; }
  // True: the cell the last call gave has the u of the cell before it.
  bool same_u() const noexcept { return gave_same_u_; }

  // The cells that wait parsed behind the one the last call gave, at its u
  // and of its block, when a single segment is open: as the next calls of
  // next_into would give them (stored values in the stream's window).
  struct Queued {
    const nat::Nat* u = nullptr;
    const SegStream* stream = nullptr;
    std::span<const Head> heads;  // empty: none, or not a single segment
  };
  Queued queued() const noexcept;
  // Passes over the first n of queued().heads as n calls of next_into would
  // (0 < n <= their number). Views of them die with the call.
  Result<void> skip_queued(Db& db, size_t n);

  // Heap entry of one open source's current cell.
  struct Entry {
    nat::Nat u;
    nat::Nat v;
    uint64_t block = 0;
    size_t slot = 0;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const noexcept;
  };

  // State; set up by build() and empty_core().
  nat::Nat realm_;
  uint8_t lane_ = 0;
  std::optional<Pending> pending_;
  std::vector<std::optional<Src>> slots_;
  std::vector<size_t> free_;
  std::vector<Entry> heap_;  // min-heap through Later
  size_t active_ = 0;
  size_t last_rebalance_ = 0;
  bool check_stream_ = true;
  bool keep_raw_ = false;
  // Typed values of segments come as their stored bytes, not decoded (run
  // cells are always decoded).
  bool stored_values_ = false;

 private:
  std::vector<size_t> taking_;  // the sources at the current (u, v), kept for its capacity
  bool same_u_ = false;  // the one source's next cell has the u of the last
  bool gave_same_u_ = false;  // same_u_ as the last call found it
  Result<void> open_pending(Db& db);
  // Takes the current cell of `winner` into out's value parts.
  Result<void> take_winner(Db& db, Src& winner, MergedCell& out);
  // Copies stored bytes still viewed in a stream's window into the cell,
  // before the stream may replace its window.
  static void keep_stored(MergedCell& out);
};

// A core with no sources.
Core empty_core(nat::Nat realm, uint8_t lane, bool check_stream, bool keep_raw);

// The set-up merge, with the temporary file of its runs when it spilled.
struct SparseMerge {
  Core core;
  std::shared_ptr<TempFile> temp;

  // check_stream = 1; runs go to `temp_dir` only.
  static Result<SparseMerge> with_temp_dir_from(Db& db, const nat::Nat& realm, uint8_t lane,
                                                const std::string& temp_dir, const std::optional<nat::Nat>& from);
  // Runs go to the system's temporary folder, else the database's folder.
  static Result<SparseMerge> new_from(Db& db, const nat::Nat& realm, uint8_t lane, bool check_stream,
                                      const std::optional<nat::Nat>& from);
};

// Set-up with the block id limit and the fan-in of one merge step.
Result<SparseMerge> build(Db& db, const nat::Nat& realm, uint8_t lane, uint64_t limit,
                          const std::optional<nat::Nat>& from, bool check_stream,
                          const std::vector<std::string>& folders, size_t fan_in = kMaxFanIn);

// Drains the core (it keeps raw bytes) into one new run; none when empty.
Result<std::optional<TempRun>> spill(Db& db, Core core, const std::shared_ptr<TempFile>& file);
// Opens every run and admits it to the core.
Result<void> add_runs(Db& db, Core& core, const std::vector<TempRun>& runs);

}  // namespace orvdb::db::merge
