// The cell copy of one key into a copy target: the sparse merge and the
// dense segments walked side by side in ascending u.
#include "engine/maint/cell_copy.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/limiter/job.h"
#include "engine/storage/format.h"
#include "engine/value/codec.h"

namespace orvdb::db::maint {

using nat::Nat;
using sparse::CellInput;

namespace {

constexpr uint8_t kDeleted = 1;
constexpr uint8_t kTyped = 2;

// The merge's cells in scope, one waiting at a time. The waiting cell lives
// in one slot that every step refills, so that a cell is not moved from
// object to object on its way.
class CellSource {
 public:
  CellSource(merge::SparseMerge* merge, const CopyScope& scope) : merge_(merge), scope_(&scope) {}

  // The next cell, or null at the end.
  Result<const merge::MergedCell*> peek(Db& db) {
    if (waiting_) return &slot_;
    if (!merge_ || done_) return nullptr;
    for (;;) {
      ORV_ASSIGN(const bool got, merge_->core.next_into(db, slot_));
      if (!got) {
        done_ = true;
        return nullptr;
      }
      // Scope depends on u alone: a cell at the u of one in scope is too.
      if (!(in_scope_ && merge_->core.same_u())) {
        in_scope_ = false;
        if (scope_->past_end(slot_.u)) {
          done_ = true;
          return nullptr;
        }
        if (!scope_->contains(slot_.u)) continue;
        in_scope_ = true;
      }
      waiting_ = true;
      return &slot_;
    }
  }
  // The waiting cell, to be moved from before the next peek.
  merge::MergedCell&& take() {
    waiting_ = false;
    return std::move(slot_);
  }

 private:
  merge::SparseMerge* merge_;
  const CopyScope* scope_;
  merge::MergedCell slot_;
  bool waiting_ = false;
  bool done_ = false;
  bool in_scope_ = false;  // the last cell from the merge was in scope
};

bool has_v(std::span<const Nat> sorted, const Nat& v) { return std::binary_search(sorted.begin(), sorted.end(), v); }

// The dense segment in force at each u of one key, as `Db::resolve_segment`
// answers it (the newest segment covering u, hidden by a newer DELETE entry),
// for u asked in strictly ascending order: one pass over the key's segments
// and DELETE entries instead of two directory searches per u. Holds the
// segments covering the current u, the pending DELETE entries (bounded by
// the directory's flush threshold) and one page per run.
class Resolver {
 public:
  Resolver(Db& db, const LaneKey& key) : overlaps_(db.overlap_lanes.contains(key)) {
    if (overlaps_) {
      if (auto it = db.dense.find(key); it != db.dense.end()) dense_ = it->second.segments.iter_by_start();
    }
    if (auto it = db.deletes.find(key); it != db.deletes.end()) {
      has_deletes_ = true;
      pending_.assign(it->second.pending.begin(), it->second.pending.end());
      std::sort(pending_.begin(), pending_.end());
      deletes_ = it->second.index.iter_by_start();
    }
  }

  // The segment in force at u, or null; `walked` is the segment of the walk
  // that covers u (the only one when the key has no overlaps). The answer
  // stays valid until the next call.
  Result<const DenseSegment*> at(Db& db, const Nat& u, const DenseSegment& walked) {
    const DenseSegment* seg = &walked;
    if (overlaps_) {
      ORV_ASSIGN(seg, newest_covering(db, u));
    }
    if (!seg || !has_deletes_) return seg;
    ORV_ASSIGN(const std::optional<uint64_t> deleted, newest_delete(db, u));
    // A delete written after the segment hides its record; a later batch shows it again.
    if (deleted && *deleted > seg->block_id) return nullptr;
    return seg;
  }

 private:
  Result<const DenseSegment*> newest_covering(Db& db, const Nat& u) {
    bool changed = false;
    for (;;) {
      if (!dense_next_ && !dense_done_) {
        ORV_ASSIGN(dense_next_, dense_.next(db.source<DenseSegment>()));
        if (!dense_next_) dense_done_ = true;
      }
      if (!dense_next_ || u < dense_next_->u_start) break;
      if (!(dense_next_->u_end < u)) active_.push_back(std::move(*dense_next_));
      dense_next_.reset();
      changed = true;
    }
    if (!active_.empty() && min_end_ < u) {
      std::erase_if(active_, [&](const DenseSegment& s) { return s.u_end < u; });
      changed = true;
    }
    if (changed) {
      best_ = nullptr;
      for (const DenseSegment& s : active_) {
        if (!best_ || s.block_id > best_->block_id) best_ = &s;
        if (&s == &active_.front() || s.u_end < min_end_) min_end_ = s.u_end;
      }
    }
    return best_;
  }

  Result<std::optional<uint64_t>> newest_delete(Db& db, const Nat& u) {
    std::optional<uint64_t> newest;
    auto take = [&](uint64_t block_id) {
      if (!newest || *newest < block_id) newest = block_id;
    };
    while (next_pending_ < pending_.size() && pending_[next_pending_].first < u) ++next_pending_;
    for (; next_pending_ < pending_.size() && pending_[next_pending_].first == u; ++next_pending_)
      take(pending_[next_pending_].second);
    for (;;) {
      if (!del_next_ && !del_done_) {
        ORV_ASSIGN(del_next_, deletes_.next(db.source<directory::DelEntry>()));
        if (!del_next_) del_done_ = true;
      }
      if (!del_next_ || u < del_next_->u) break;
      if (del_next_->u == u) take(del_next_->block_id);
      del_next_.reset();
    }
    return newest;
  }

  const bool overlaps_;
  segindex::ByStart<DenseSegment> dense_;
  std::optional<DenseSegment> dense_next_;
  bool dense_done_ = false;
  std::vector<DenseSegment> active_;  // the segments covering the last u
  const DenseSegment* best_ = nullptr;
  Nat min_end_;

  bool has_deletes_ = false;
  std::vector<std::pair<Nat, uint64_t>> pending_;  // ascending u
  size_t next_pending_ = 0;
  segindex::ByStart<directory::DelEntry> deletes_;
  std::optional<directory::DelEntry> del_next_;
  bool del_done_ = false;
};

// How each BASE field of a shape is stepped over: its fixed width, else a
// length prefix (a text or byte string) or the codec (any other type).
// Fixed widths and one-byte length prefixes that fit are stepped over here;
// everything else, faults included, goes through the codec.
class BaseFields {
 public:
  void of(const schema::ShapeDef& shape) {
    steps_.clear();
    for (const codec::FieldDef& f : shape.fields) {
      const size_t w = f.type.fixed_width();
      steps_.push_back(w ? static_cast<uint8_t>(w)
                         : (f.type == codec::TypeCode::Utf8 || f.type == codec::TypeCode::Bytes) ? kPrefixed
                                                                                                   : kCodec);
    }
    lead_fields_ = 0;
    lead_bytes_ = 0;
    while (lead_fields_ < steps_.size() && steps_[lead_fields_] != kPrefixed && steps_[lead_fields_] != kCodec)
      lead_bytes_ += steps_[lead_fields_++];
    prefixed_last_ = lead_fields_ + 1 == steps_.size() && steps_.back() == kPrefixed;
  }

  // end() for the usual shapes, inline: fixed widths with at most one text
  // or byte string last, its length prefix one byte. None where end() must
  // judge.
  std::optional<size_t> quick_end(std::span<const uint8_t> bytes) const noexcept { return quick().end(bytes); }
  // What quick_end needs, as a value a loop can keep in registers.
  struct Quick {
    size_t lead = 0;            // the fixed-width fields' widths in front
    bool fixed_only = false;    // no field after them
    bool prefixed_last = false;  // one length-prefixed field after them
    std::optional<size_t> end(std::span<const uint8_t> bytes) const noexcept {
      if (lead > bytes.size()) return std::nullopt;
      if (fixed_only) return lead;
      if (!prefixed_last || lead == bytes.size()) return std::nullopt;
      const uint8_t n = bytes[lead];
      if (n >= 0x80 || n >= bytes.size() - lead) return std::nullopt;
      return lead + 1 + n;
    }
  };
  Quick quick() const noexcept { return Quick{lead_bytes_, lead_fields_ == steps_.size(), prefixed_last_}; }

  // The end of the BASE fields in `bytes`.
  Result<size_t> end(const schema::ShapeDef& shape, std::span<const uint8_t> bytes) const {
    size_t pos = 0;
    size_t i = 0;
    // The fixed-width fields in front are stepped over at once.
    if (lead_bytes_ <= bytes.size()) {
      pos = lead_bytes_;
      i = lead_fields_;
    }
    for (; i < steps_.size(); ++i) {
      const size_t left = bytes.size() - pos;
      const uint8_t step = steps_[i];
      if (step == kPrefixed) {
        if (left > 0 && bytes[pos] < 0x80 && bytes[pos] < left) {
          pos += 1 + bytes[pos];
          continue;
        }
      } else if (step != kCodec && step <= left) {
        pos += step;
        continue;
      }
      ORV_TRY(codec::skip_value(shape.fields[i], bytes, pos));
    }
    return pos;
  }

 private:
  static constexpr uint8_t kPrefixed = 0xFE;
  static constexpr uint8_t kCodec = 0xFF;
  std::vector<uint8_t> steps_;
  size_t lead_fields_ = 0;  // the fixed-width fields in front
  size_t lead_bytes_ = 0;   // and their widths' sum
  bool prefixed_last_ = false;  // one length-prefixed field after them, the last
};

// The records of one DATA payload through its offset table, read as
// Db::dense_record_in reads them, for the records of a run one after the
// other; none wherever that call must judge (it then tells what is wrong).
class RecordTable {
 public:
  RecordTable(const DenseSegment& seg, std::span<const uint8_t> payload) : payload_(payload) {
    ok_ = seg.table_off >= seg.payload_off && seg.table_end >= seg.payload_off;
    if (ok_) {
      table_ = seg.table_off - seg.payload_off;
      area_ = seg.table_end - seg.payload_off;
      ok_ = table_ <= payload.size() && area_ <= payload.size();
    }
  }
  std::optional<std::span<const uint8_t>> at(uint64_t index) const noexcept {
    // Offsets index and index + 1 lie inside the payload.
    const uint64_t room = payload_.size() - table_;
    if (!ok_ || room < 8 || index > (room - 8) / 4) return std::nullopt;
    const size_t slot = static_cast<size_t>(table_ + 4 * index);
    const uint32_t a = format::get_u32(payload_.data() + slot);
    const uint32_t b = format::get_u32(payload_.data() + slot + 4);
    if (b < a || b > payload_.size() - area_) return std::nullopt;
    return payload_.subspan(static_cast<size_t>(area_ + a), b - a);
  }

 private:
  std::span<const uint8_t> payload_;
  uint64_t table_ = 0, area_ = 0;
  bool ok_ = false;
};

}  // namespace

// ---- targets, scope, chunks ----

Result<void> DbSink::dense(const Nat& realm, const Nat& first_u, dense::DenseRows::Raw& records,
                           std::optional<uint64_t> shape_id, uint8_t lane) {
  dense::DenseRows rows{std::move(records)};
  auto written = db_->put_dense_batch(realm, first_u, rows, shape_id, {}, lane, false);
  // Hands the buffers back so that the caller keeps their capacity.
  records = std::move(std::get<dense::DenseRows::Raw>(rows.form));
  if (!written) return fail(std::move(written).error());
  return {};
}

Result<void> DbSink::points(const Nat& realm, std::vector<CellInput> cells, uint8_t lane) {
  ORV_TRY(db_->put_points_as(realm, std::move(cells), lane, false, std::numeric_limits<uint64_t>::max(),
                             std::nullopt));
  return {};
}

bool CopyScope::contains(const Nat& u) const {
  if (!from) return true;
  if (u < *from) return false;
  if (!to) return true;
  return u <= *to;
}

Result<void> CopySink::cell(const Nat&, const CellOut&, uint8_t) {
  return fail(error::Error::value("copy target takes no single cells"));
}

Result<void> CopySink::cells(const Nat& realm, std::span<const CellOut> cells, uint8_t lane) {
  for (const CellOut& c : cells) ORV_TRY(cell(realm, c, lane));
  return {};
}

Result<void> CopySink::end_cells(const Nat&, uint8_t) { return {}; }

namespace {

// Records first + k, first + k + 1, ... (up to first + stop) of a run into a
// batch they extend, while each is whole by quick_end and fits the batch:
// the per-record steps of the run without its other cases, in a function
// of its own so that they keep their values in registers. Record bytes
// lying back to back wait in [from, from + held). The first k not taken.
uint64_t extend_batch(const RecordTable& records, const BaseFields& base, uint64_t first, uint64_t k,
                      uint64_t stop, const uint8_t*& held_from, size_t& held_bytes, dense::DenseRows::Raw& batch) {
  // Copies in locals: stores into the batch could alias the originals.
  const RecordTable table = records;
  const BaseFields::Quick fields = base.quick();
  const uint8_t* from = held_from;
  size_t held = held_bytes;
  size_t area = batch.area.size();
  for (; k < stop; ++k) {
    const std::optional<std::span<const uint8_t>> bytes = table.at(first + k);
    if (!bytes) break;
    const std::optional<size_t> pos = fields.end(*bytes);
    if (!pos || *pos != bytes->size() || area + held + *pos > kMaxBatchBytes) break;
    if (held && from + held == bytes->data()) {
      held += bytes->size();
    } else {
      if (held) batch.area.insert(batch.area.end(), from, from + held);
      area += held;
      from = bytes->data();
      held = bytes->size();
    }
    batch.offsets.push_back(static_cast<uint32_t>(area + held));
  }
  held_from = from;
  held_bytes = held;
  return k;
}

uint64_t add_bytes(uint64_t bytes, uint64_t size) {
  return bytes + size < bytes ? std::numeric_limits<uint64_t>::max() : bytes + size;
}

}  // namespace

bool CellChunk::append(CellInput&& cell, uint64_t size) {
  // A chunk handed on leaves an empty list behind; growing it again cell by
  // cell would move every cell several times.
  if (cells.capacity() == 0) cells.reserve(kChunkCells);
  cells.push_back(std::move(cell));
  bytes = add_bytes(bytes, size);
  return chunk_full(cells.size(), bytes);
}

Result<void> CellChunk::push(CopySink& target, const Nat& realm, uint8_t lane, CellInput&& cell, uint64_t size) {
  if (!append(std::move(cell), size)) return {};
  return flush(target, realm, lane);
}

Result<void> CellChunk::flush(CopySink& target, const Nat& realm, uint8_t lane) {
  bytes = 0;
  if (cells.empty()) return {};
  std::vector<CellInput> out = std::move(cells);
  cells.clear();
  return target.points(realm, std::move(out), lane);
}

// ---- cell selection ----

std::optional<CellInput> sparse_cell_out(const merge::MergedCell& cell, const CellContext& context) {
  merge::MergedCell copy = cell;
  return sparse_cell_out(std::move(copy), context);
}

namespace {

enum class Fate : uint8_t { Drop, Delete, Keep };

[[gnu::always_inline]] inline Fate fate_of(const merge::MergedCell& cell, const CellContext& context) {
  const bool base = context.shape && context.shape->by_v(cell.v) != nullptr;
  // 1. The dense record was written later: its BASE value stands.
  if (base && cell.block < context.block_id) return Fate::Drop;
  // 2. A deletion matters only where the record has something at v.
  if ((cell.flags & kDeleted) || (!cell.value && !cell.stored)) {
    if (!context.shape) return Fate::Drop;
    if (!base && !has_v(context.ext_vs, cell.v)) return Fate::Drop;
    return Fate::Delete;
  }
  // 3. Any other cell.
  return Fate::Keep;
}

uint8_t type_of(const merge::MergedCell& cell) { return (cell.flags & kTyped) && cell.type ? *cell.type : 0; }

}  // namespace

std::optional<CellInput> sparse_cell_out(merge::MergedCell&& cell, const CellContext& context) {
  switch (fate_of(cell, context)) {
    case Fate::Drop:
      return std::nullopt;
    case Fate::Delete:
      return CellInput{std::move(cell.u), std::move(cell.v), val::Val(), true, 0};
    case Fate::Keep:
      break;
  }
  return CellInput{std::move(cell.u), std::move(cell.v), std::move(*cell.value), false, type_of(cell)};
}

// ---- the copy of one key ----

Result<void> compact_key(Db& source, CopySink& target, const LaneKey& key, uint64_t max_records,
                         const std::string& temp_dir, CopyStats& stats, const CopyScope& scope) {
  const uint64_t max = std::max<uint64_t>(max_records, 1);
  const Nat& realm = key.realm;
  const uint8_t lane = key.lane;

  // 1. The job ends with the meter, also on failure.
  limiter::job::Meter meter(limiter::job::RIGID, scope.path, nullptr, kCopyMeterStep);

  // 2. The sparse source.
  std::optional<merge::SparseMerge> merge;
  if (source.sparse.contains(key)) {
    ORV_ASSIGN(merge::SparseMerge m, merge::SparseMerge::with_temp_dir_from(source, realm, lane, temp_dir, scope.from));
    merge.emplace(std::move(m));
  }
  // A target taking single cells gets typed values as their stored bytes.
  const bool one_by_one = target.takes_cells();
  if (merge && one_by_one) merge->core.stored_values_ = true;
  CellSource next(merge ? &*merge : nullptr, scope);

  // 3. The chunks and the pending dense batch.
  CellChunk cells;
  CellChunk exts;
  // The chunk handed to a single-cell target: its cells and bytes so far.
  size_t open_cells = 0;
  uint64_t open_bytes = 0;
  dense::DenseRows::Raw batch;
  batch.offsets.assign(1, 0);
  std::optional<Nat> first_u;
  std::optional<uint64_t> batch_shape;
  std::optional<Nat> prev_u;
  auto pending = [&] { return static_cast<uint64_t>(batch.offsets.size() - 1); };

  auto write_batch = [&]() -> Result<void> {
    const uint64_t n = pending();
    if (n == 0) return {};
    const uint64_t bytes = batch.area.size();
    ORV_TRY(target.dense(realm, *first_u, batch, batch_shape, lane));
    ORV_TRY(meter.grow(bytes));
    batch.area.clear();
    batch.offsets.assign(1, 0);
    (lane == 0 ? stats.lane_nl : stats.lane_nr) += n;
    stats.records += n;
    stats.batches += 1;
    return {};
  };
  // A kept cell into the cell chunk; at its limit the pending batch goes
  // first, so that the cells are newer than the records they overlay.
  // A kept cell to a single-cell target; true when its chunk is full.
  auto hand_cell = [&](const merge::MergedCell& cell, const CellContext& context) -> Result<bool> {
    const Fate fate = fate_of(cell, context);
    if (fate == Fate::Drop) return false;
    CellOut out{cell.u, cell.v, false, 0, nullptr, {}};
    if (fate == Fate::Delete) {
      out.tombstone = true;
    } else {
      out.type_code = type_of(cell);
      if (cell.stored)
        out.stored = cell.stored_view;
      else
        out.value = &*cell.value;
    }
    ORV_TRY(target.cell(realm, out, lane));
    open_bytes = add_bytes(open_bytes, cell.len);
    return chunk_full(++open_cells, open_bytes);
  };
  auto end_cells = [&]() -> Result<void> {
    open_cells = 0;
    open_bytes = 0;
    return target.end_cells(realm, lane);
  };
  // The stored cells that wait parsed behind the cell just handed, at its u
  // (so in scope) and without a dense record there: straight from the
  // segment's queue to the target, as hand_cell hands them one at a time.
  // Stops before any other cell, which then comes the usual way.
  std::vector<CellOut> outs;  // kept for its capacity
  auto hand_queued = [&]() -> Result<void> {
    const merge::Core::Queued q = merge->core.queued();
    size_t n = 0;
    outs.clear();
    for (const merge::Head& h : q.heads) {
      const uint8_t* at = h.stored ? q.stream->stored_in_window(h) : nullptr;
      if (!at) break;
      outs.push_back(CellOut{*q.u, h.v, false, h.type.value_or(0), nullptr,
                             std::span<const uint8_t>(at, static_cast<size_t>(h.value_end - h.value_start))});
      ++n;
      open_bytes = add_bytes(open_bytes, h.value_end - h.cell_start);
      if (chunk_full(++open_cells, open_bytes)) {
        ORV_TRY(target.cells(realm, outs, lane));
        outs.clear();
        ORV_TRY(end_cells());
      }
    }
    if (!outs.empty()) ORV_TRY(target.cells(realm, outs, lane));
    if (n == 0) return {};
    return merge->core.skip_queued(source, n);
  };
  auto keep_cell = [&](merge::MergedCell&& cell, const CellContext& context) -> Result<void> {
    if (one_by_one) {
      ORV_ASSIGN(const bool full, hand_cell(cell, context));
      if (!full) return {};
      ORV_TRY(write_batch());
      return end_cells();
    }
    const uint64_t len = cell.len;
    std::optional<CellInput> out = sparse_cell_out(std::move(cell), context);
    if (!out) return {};
    if (!cells.append(std::move(*out), len)) return {};
    ORV_TRY(write_batch());
    return cells.flush(target, realm, lane);
  };

  // 4. The dense source.
  if (auto dit = source.dense.find(key); dit != source.dense.end()) {
    const bool as_stored = !source.overlap_lanes.contains(key) && !source.has_deletes(key);
    std::optional<Resolver> resolver;
    if (!as_stored) resolver.emplace(source, key);
    segindex::ByStart<DenseSegment> walk = dit->second.segments.iter_by_start();
    std::optional<Nat> covered;
    bool ended = false;
    // The payload of the block the last record came from: records are read
    // from it in place, one block read (and check) for all of its records.
    Db::ScanWindow window;
    std::span<const uint8_t> payload;
    std::optional<uint64_t> payload_of;
    const schema::ShapeDef* last_shape = nullptr;
    BaseFields base_fields;
    // Outside the loop: building them afresh per record is not free.
    std::optional<DenseSegment> resolved;
    std::vector<std::pair<Nat, val::Val>> ext;
    std::vector<Nat> ext_vs;
    std::vector<bool> overridden;
    while (!ended) {
      ORV_ASSIGN(std::optional<DenseSegment> seg, walk.next(source.source<DenseSegment>()));
      if (!seg) break;
      if (scope.from && seg->u_end < *scope.from) continue;
      if (scope.from && scope.to && *scope.to < seg->u_start) break;
      Nat cursor = seg->u_start;
      if (covered && cursor < *covered) cursor = *covered;
      if (scope.from && cursor < *scope.from) cursor = *scope.from;
      for (;; cursor = Nat::add_u64(cursor, 1)) {
        if (seg->u_end < cursor) {
          covered = cursor;
          break;
        }
        if (scope.past_end(cursor)) {
          ended = true;
          break;
        }
        // A run of the segment's records up to the next cell (and the
        // scope's end), each without an extension area, goes into the batch
        // without the per-record steps below; it gives the batches those
        // steps give. A record they must judge ends the run.
        if (as_stored && seg->u_start.is_small() && seg->u_end.is_small() && cursor.is_small()) {
          uint64_t last = seg->u_end.small();
          bool run = true;
          ORV_ASSIGN(const merge::MergedCell* c, next.peek(source));
          if (c && c->u.is_small()) {
            run = cursor.small() < c->u.small();
            last = std::min(last, c->u.small() - 1);
          }
          if (scope.from && scope.to && scope.to->is_small()) last = std::min(last, scope.to->small());
          auto sit = source.shapes.find(seg->shape);
          if (run && cursor.small() <= last && sit != source.shapes.end()) {
            if (!last_shape || last_shape->shape_id != seg->shape) {
              last_shape = &sit->second;
              base_fields.of(*last_shape);
            }
            const uint64_t shape_id = seg->shape;
            const uint64_t first = cursor.small() - seg->u_start.small();
            const uint64_t n = last - cursor.small() + 1;
            if (payload_of != seg->block_off) {
              payload_of.reset();
              ORV_ASSIGN(payload, source.scan_dense_payload(*seg, window));
              payload_of = seg->block_off;
            }
            // Records lying back to back in the payload are appended to the
            // batch in one piece: [from, from + held) waits to be appended.
            const uint8_t* from = nullptr;
            size_t held = 0;
            auto append_held = [&] {
              if (held) batch.area.insert(batch.area.end(), from, from + held);
              held = 0;
            };
            const RecordTable table(*seg, payload);
            uint64_t k = 0;
            const uint64_t in_run = first < seg->count ? std::min<uint64_t>(n, seg->count - first) : 0;
            for (; k < in_run; ++k) {
              // Records that extend the batch, up to its size, in one go;
              // the record after them takes the steps below.
              if (k > 0 && pending() > 0 && pending() < max) {
                const uint64_t room = max - pending();
                k = extend_batch(table, base_fields, first, k, room < in_run - k ? k + room : in_run, from, held,
                                 batch);
                if (pending() >= max) {
                  append_held();
                  ORV_TRY(write_batch());
                }
                if (k == in_run) break;
              }
              const std::optional<std::span<const uint8_t>> bytes = table.at(first + k);
              if (!bytes) break;
              std::optional<size_t> pos = base_fields.quick_end(*bytes);
              if (!pos) {
                auto judged = base_fields.end(*last_shape, *bytes);
                if (judged) pos = *judged;
              }
              if (!pos || *pos != bytes->size() || batch.area.size() + held + *pos > kMaxBatchBytes) break;
              // Inside the run every record extends the batch it follows.
              const bool extend = k > 0 || (batch_shape == shape_id && prev_u &&
                                            cursor == Nat::add_u64(*prev_u, 1) && pending() < max);
              if (pending() > 0 && !extend) {
                append_held();
                ORV_TRY(write_batch());
              }
              if (pending() == 0) {
                first_u = Nat(cursor.small() + k);
                batch_shape = shape_id;
              }
              if (held && from + held == bytes->data()) {
                held += bytes->size();
              } else {
                append_held();
                from = bytes->data();
                held = bytes->size();
              }
              batch.offsets.push_back(static_cast<uint32_t>(batch.area.size() + held));
              if (pending() >= max) {
                append_held();
                ORV_TRY(write_batch());
              }
            }
            append_held();
            if (k > 0) {
              prev_u = Nat(cursor.small() + k - 1);
              cursor = *prev_u;
              continue;
            }
          }
        }
        const DenseSegment* rec = &*seg;
        if (!as_stored) {
          ORV_ASSIGN(rec, resolver->at(source, cursor, *seg));
          if (!rec) continue;
        }

        // Cells before the record.
        for (;;) {
          ORV_ASSIGN(const merge::MergedCell* c, next.peek(source));
          if (!c || !(c->u < cursor)) break;
          ORV_TRY(keep_cell(next.take(), CellContext{}));
        }

        // The record's shape and its batch.
        if (!last_shape || last_shape->shape_id != rec->shape) {
          auto sit = source.shapes.find(rec->shape);
          if (sit == source.shapes.end()) {
            return fail(error::Error::corruption("shape " + std::to_string(rec->shape) +
                                                 " of the DATA segment missing"));
          }
          last_shape = &sit->second;
          base_fields.of(*last_shape);
        }
        const schema::ShapeDef& shape = *last_shape;
        if (pending() > 0) {
          const bool extend = batch_shape == shape.shape_id && prev_u && cursor == Nat::add_u64(*prev_u, 1) &&
                              pending() < max;
          if (!extend) ORV_TRY(write_batch());
        }
        if (pending() == 0) {
          first_u = cursor;
          batch_shape = shape.shape_id;
        }

        // The BASE bytes into the batch, the extension area decoded.
        std::optional<Nat> index = Nat::checked_sub(cursor, rec->u_start);
        if (!index || !index->is_small() || index->small() >= rec->count) {
          return fail(error::Error::corruption("DATA block " + std::to_string(rec->block_id) + ": u=" +
                                               cursor.to_string() + " outside the segment (u_start=" +
                                               rec->u_start.to_string() + ", count=" + std::to_string(rec->count) +
                                               ")"));
        }
        if (payload_of != rec->block_off) {
          payload_of.reset();
          ORV_ASSIGN(payload, source.scan_dense_payload(*rec, window));
          payload_of = rec->block_off;
        }
        ORV_ASSIGN(const std::span<const uint8_t> bytes, Db::dense_record_in(*rec, payload, index->small()));
        ORV_ASSIGN(const size_t pos, base_fields.end(shape, bytes));
        // A record without an extension area (most of them) skips the
        // decoder and the lists below.
        ext.clear();
        ext_vs.clear();
        overridden.clear();
        if (pos != bytes.size()) {
          ORV_ASSIGN(auto decoded, source.decode_extensions(*rec, bytes, pos));
          if (decoded.second != bytes.size()) return fail(error::Error::corruption("Dense record trailing bytes"));
          ext = std::move(decoded.first);
        }
        if (batch.area.size() + pos > kMaxBatchBytes) {
          return fail(error::Error::value("a DATA batch may contain at most 4 GiB of record data"));
        }
        batch.area.insert(batch.area.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos));
        batch.offsets.push_back(static_cast<uint32_t>(batch.area.size()));

        if (!ext.empty()) {
          std::stable_sort(ext.begin(), ext.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
          for (const auto& [v, value] : ext) ext_vs.push_back(v);
          overridden.assign(ext.size(), false);
        }

        // Cells at the record's u.
        const CellContext context{&shape, ext_vs, rec->block_id};
        for (;;) {
          ORV_ASSIGN(const merge::MergedCell* c, next.peek(source));
          if (!c || !(c->u == cursor)) break;
          merge::MergedCell&& cell = next.take();
          auto at = std::lower_bound(ext_vs.begin(), ext_vs.end(), cell.v);
          if (at != ext_vs.end() && *at == cell.v) overridden[static_cast<size_t>(at - ext_vs.begin())] = true;
          ORV_TRY(keep_cell(std::move(cell), context));
        }

        // The record's own extension values, unless a sparse cell overrides them.
        for (size_t i = 0; i < ext.size(); ++i) {
          if (overridden[i]) continue;
          ORV_TRY(exts.push(target, realm, lane, CellInput{cursor, ext[i].first, std::move(ext[i].second), false, 0},
                            0));
        }

        prev_u = cursor;
        if (pending() >= max) ORV_TRY(write_batch());
      }
    }
    ORV_TRY(write_batch());
  }

  // 5. The remaining cells.
  for (;;) {
    ORV_ASSIGN(const merge::MergedCell* c, next.peek(source));
    if (!c) break;
    merge::MergedCell&& cell = next.take();
    if (one_by_one) {
      ORV_ASSIGN(const bool full, hand_cell(cell, CellContext{}));
      if (full) ORV_TRY(end_cells());
      ORV_TRY(hand_queued());
      continue;
    }
    const uint64_t len = cell.len;
    if (std::optional<CellInput> out = sparse_cell_out(std::move(cell), CellContext{}))
      ORV_TRY(cells.push(target, realm, lane, std::move(*out), len));
  }

  // 6. The extension chunk, then the cell chunk.
  ORV_TRY(exts.flush(target, realm, lane));
  if (one_by_one) return end_cells();
  ORV_TRY(cells.flush(target, realm, lane));
  return {};
}

}  // namespace orvdb::db::maint
