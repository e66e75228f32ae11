// The cell copy: every live cell of one key (realm, lane) of a source
// database, handed to a copy target (`CopySink`) in the engine's two storage
// forms, each resolved once as a reader of the source sees it: dense records
// in batches of consecutive u (raw BASE bytes, never decoded), sparse cells
// in chunks, and the extension values of dense records turned into cells.
//
// Users: compaction with the fresh database as target (`DbSink`), job path
// `compact`, max(batch_records, 1) records per batch and the work file's
// folder for merge runs:
//
//   maint::DbSink sink(*target);
//   maint::CopyStats stats;
//   ORV_TRY(maint::compact_key(*source, sink, LaneKey{realm, lane}, batch, folder, stats,
//                              maint::CopyScope{}));  // whole key, JobPath::Compact
//
// and export with its exchange sinks, 4096 records per batch and the job
// path `export`.
//
// Order of writes: a chunk of sparse cells is never handed to the target
// before the dense batch whose records precede those cells; extension cells
// may be handed before the batch holding their records.
//
// Errors of `compact_key`: those of the sparse merge (merge.h), the segment
// and DELETE indexes, the record reads, the field codec, the target's two
// operations and the limiter's cancellation, unchanged; and
//   Corruption "shape {shape id} of the DATA segment missing"
//   Corruption "Dense record trailing bytes"
//   Value "a DATA batch may contain at most 4 GiB of record data"
// After an error what was already handed to the target stays there; the
// caller discards the target.
//
// The caller guarantees: one thread; the source is only read (its schema
// maps stay unchanged) and the target is not the source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/limiter/codes.h"
#include "engine/maint/merge.h"
#include "engine/schema/db.h"
#include "engine/schema/defs.h"
#include "engine/schema/dense.h"
#include "engine/schema/sparse.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::maint {

// A chunk is handed on at this many cells or bytes of encoded values.
inline constexpr size_t kChunkCells = 50000;
inline constexpr uint64_t kChunkBytes = uint64_t{1} << 25;  // 32 MiB
// The meter's checkpoint interval.
inline constexpr uint64_t kCopyMeterStep = 1048576;
// Largest record byte count of one dense batch.
inline constexpr uint64_t kMaxBatchBytes = 4294967295ULL;
// Records per batch of an export.
inline constexpr uint64_t kExportBatchRecords = 4096;

// One kept cell for a target that takes cells one at a time.
struct CellOut {
  const nat::Nat& u;
  const nat::Nat& v;
  bool tombstone = false;
  uint8_t type_code = 0;              // as in sparse::CellInput
  const val::Val* value = nullptr;    // null for a tombstone and a stored value
  std::span<const uint8_t> stored;    // else: the value's stored bytes, of type `type_code`
};

// The copy target. A target may ignore `realm` when it knows its realm.
class CopySink {
 public:
  virtual ~CopySink() = default;
  // True: the kept sparse cells (not the extension cells) come one at a time
  // through `cell`, each chunk closed by `end_cells` where `points` would
  // have had it, and typed values as their stored bytes; the target keeps a
  // chunk's cells behind the dense batch that `end_cells` follows.
  virtual bool takes_cells() const { return false; }
  virtual Result<void> cell(const nat::Nat& realm, const CellOut& cell, uint8_t lane);
  // Several kept cells in their order, as `cell` for each (which the
  // default calls).
  virtual Result<void> cells(const nat::Nat& realm, std::span<const CellOut> cells, uint8_t lane);
  virtual Result<void> end_cells(const nat::Nat& realm, uint8_t lane);
  // Writes a batch of consecutive dense records: `records.area` holds the
  // BASE bytes of the records back to back, `records.offsets` the n + 1
  // offsets (0 first). The target may take the vectors' contents; the
  // caller empties them afterwards.
  virtual Result<void> dense(const nat::Nat& realm, const nat::Nat& first_u, dense::DenseRows::Raw& records,
                             std::optional<uint64_t> shape_id, uint8_t lane) = 0;
  // Writes a chunk of cells (taken over by the target).
  virtual Result<void> points(const nat::Nat& realm, std::vector<sparse::CellInput> cells, uint8_t lane) = 0;
};

// The database as copy target: `dense` writes one DATA batch
// (`Db::put_dense_batch`, raw records, no commit), `points` the cells with
// `Db::put_points_as` in one group, no commit, no MATH owner (a MATH-owned
// realm needs the target's `math::State::math_bypass`).
class DbSink final : public CopySink {
 public:
  explicit DbSink(Db& db) : db_(&db) {}
  Result<void> dense(const nat::Nat& realm, const nat::Nat& first_u, dense::DenseRows::Raw& records,
                     std::optional<uint64_t> shape_id, uint8_t lane) override;
  Result<void> points(const nat::Nat& realm, std::vector<sparse::CellInput> cells, uint8_t lane) override;

 private:
  Db* db_;
};

// What part of a key is copied. Without `from` the whole key (`to` is then
// not consulted); with it u >= from and, when given, u <= to.
struct CopyScope {
  std::optional<nat::Nat> from;
  std::optional<nat::Nat> to;
  limiter::job::JobPath path = limiter::job::JobPath::Compact;

  bool contains(const nat::Nat& u) const;
  // Both bounds given: no u above `to` can be in scope.
  bool past_end(const nat::Nat& u) const { return from && to && *to < u; }
};

// Counters the copy only adds to (dense records only).
struct CopyStats {
  uint64_t lane_nl = 0;
  uint64_t lane_nr = 0;
  uint64_t records = 0;
  uint64_t batches = 0;
  bool operator==(const CopyStats&) const = default;
};

// The limits of a chunk: true once `cells` or `bytes` reached one.
inline bool chunk_full(size_t cells, uint64_t bytes) { return bytes >= kChunkBytes || cells >= kChunkCells; }

// Cells on their way to a target.
struct CellChunk {
  std::vector<sparse::CellInput> cells;
  uint64_t bytes = 0;

  // Appends the cell and adds `size`; true when the chunk reached its limit
  // (kChunkBytes or kChunkCells) and must be handed on.
  bool append(sparse::CellInput&& cell, uint64_t size);
  // append; at the limit hands the whole list to `points`.
  Result<void> push(CopySink& target, const nat::Nat& realm, uint8_t lane, sparse::CellInput&& cell,
                    uint64_t size);
  // Hands a non-empty list to `points`; the bytes become 0.
  Result<void> flush(CopySink& target, const nat::Nat& realm, uint8_t lane);
};

// The dense record at a merged cell's u, for `sparse_cell_out`.
struct CellContext {
  const schema::ShapeDef* shape = nullptr;  // null: no dense record at the u
  std::span<const nat::Nat> ext_vs;         // the record's extension v, ascending
  uint64_t block_id = 0;                    // the DATA batch the record comes from
};

// One merged cell as the cell to write, or nothing when it is dropped (an
// older value of a BASE field the record stands over, or a deletion with
// nothing to delete).
std::optional<sparse::CellInput> sparse_cell_out(const merge::MergedCell& cell, const CellContext& context);
// The same, taking the cell's value over rather than copying it.
std::optional<sparse::CellInput> sparse_cell_out(merge::MergedCell&& cell, const CellContext& context);

// Copies the live cells of `key` of `source` in `scope` into `target`.
// `max_records` below 1 counts as 1; `temp_dir` takes the merge's runs.
Result<void> compact_key(Db& source, CopySink& target, const LaneKey& key, uint64_t max_records,
                         const std::string& temp_dir, CopyStats& stats, const CopyScope& scope);

}  // namespace orvdb::db::maint
