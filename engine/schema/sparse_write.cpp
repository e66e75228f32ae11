// Sparse writes: input cells grouped by u into "SP28" blocks (see sparse.h
// for the payload), encoded, appended, registered and their group indexes
// cached. A call writes all of its blocks or, after a rollback to the mark
// taken before the first, none.
#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/limiter/job.h"
#include "engine/schema/db.h"
#include "engine/schema/sparse.h"
#include "engine/schema/vindex.h"
#include "engine/storage/format.h"
#include "engine/value/address.h"
#include "engine/value/codec.h"
#include "engine/value/varint.h"
#include "engine/schema/internal.h"

namespace orvdb::db {

namespace {

using internal::schema_error;
using internal::kMeterStep;

using error::Error;
using error::Kind;
using nat::Nat;
using sparse::CellInput;
using val::Val;

// A lane other than NL and NR has no header flag and no directory form: its
// blocks would come back in NL after a reopen, its directory pages not at all.
Result<void> check_lane(uint8_t lane) {
  if (lane > 1) return fail(Error::value("lane must be 0 (NL) or 1 (NR), got " + std::to_string(lane)));
  return {};
}

// Whether the u's cells can take their fields from the realm's extension
// definitions alone: no imposed type, only tombstones and extension fields,
// and no layout of the realm can declare any of these v.
bool extension_context(const Db& db, const Nat& realm, std::span<const CellInput> cells) {
  // A tombstone needs no extension of its own, since it stores no value to encode. One cell with a
  // type code, or one value outside the extensions, sends the whole u through the field resolver.
  for (const CellInput& c : cells) {
    if (c.type_code != 0) return false;
    if (!c.tombstone && !db.extensions.contains(std::make_pair(realm, c.v))) return false;
  }
  // With an entry for the realm, the sorted list decides: no cell's v may be in it. An entry
  // holding a null list answers false. Without an entry, the answer is true only when the realm
  // has no layouts.
  if (auto cs = db.classic_shape_vs.find(realm); cs != db.classic_shape_vs.end()) {
    if (!cs->second) return false;
    const std::vector<Nat>& declared = *cs->second;
    return std::none_of(cells.begin(), cells.end(),
                        [&](const CellInput& c) { return std::binary_search(declared.begin(), declared.end(), c.v); });
  }
  auto ids = db.realm_layouts.find(realm);
  return ids == db.realm_layouts.end() || ids->second.empty();
}

// Appends the record of one u; its cells come sorted by v.
Result<void> encode_record(const Db& db, const Nat& realm, const Nat& u, std::span<const CellInput> cells,
                           std::vector<uint8_t>& out) {
  // Decided once per u, so the resolver is built only when some cell may need it, and all cells of
  // the record take their fields from the same source.
  const bool ext_only = extension_context(db, realm, cells);
  std::optional<layout::FieldResolver> resolver;
  bool custom = false;
  if (!ext_only) {
    resolver = db.field_resolver(realm, u);
    const schema::LayoutDef* in_force = db.layout_at(realm, u);
    custom = in_force && in_force->kind == schema::LayoutKind::CUSTOM;
  }

  // The record opens with its cell count. The cells follow as differences between successive v, so
  // each one can be read only after those before it.
  nat::put_vu64(out, cells.size());
  Nat prev(0);
  for (const CellInput& c : cells) {
    // Starting from prev 0, v values 3, 7, 7 give deltas 3, 4, 0, and the third cell is refused.
    // The same test refuses v 0 as the first cell, and an unsorted input, where the subtraction
    // has no result.
    std::optional<Nat> delta = Nat::checked_sub(c.v, prev);
    if (!delta || *delta == Nat(0)) return fail(schema_error("Sparse v must be strictly ascending per u"));

    layout::FieldRef declared;
    if (ext_only) {
      // The lookup may miss for a tombstone. Its field then stays empty, which the checks below
      // accept.
      auto e = db.extensions.find(std::make_pair(realm, c.v));
      if (e != db.extensions.end()) declared = layout::FieldRef::shared(&e->second.field);
    } else {
      ORV_ASSIGN(declared, resolver->get(db, realm, u, c.v));
    }

    uint8_t flags = 0;
    std::optional<codec::TypeCode> explicit_type;
    // An input type wins over the declared field, and is checked for a tombstone too.
    if (c.type_code != 0) {
      // A byte outside 1..15 would make the block unreadable.
      explicit_type = codec::TypeCode::from_code(c.type_code);
      if (!explicit_type) {
        return fail(Error::value("unknown type code " + std::to_string(c.type_code) + " (allowed 1..15)"));
      }
      flags |= sparse::kFlagTyped;
    } else if (declared) {
      // Under a CUSTOM layout a value cell carries its declared type in the record itself. Under
      // other layouts, and for extension fields, a declared cell is written without a type byte.
      if (custom && !c.tombstone) {
        explicit_type = declared->type;
        flags |= sparse::kFlagTyped;
      }
    } else if (!c.tombstone) {
      return fail(schema_error("R" + realm.to_string() + ",u" + u.to_string() + ",v" + c.v.to_string() +
                               ": cannot derive a data type; specify type=..."));
    }
    // The tombstone flag comes first, because a tombstone's value is usually none as well. The two
    // flags are never set together.
    if (c.tombstone) flags |= sparse::kFlagTombstone;
    else if (c.value.is_none()) flags |= sparse::kFlagNone;

    sparse::put_cell_head(out, *delta, flags);
    // A tombstone consists of its head alone: no type byte follows, even with kFlagTyped set, and
    // its value is ignored. prev must still advance, as the next delta is counted from this v.
    if (c.tombstone) {
      prev = c.v;
      continue;
    }
    // The type byte goes between head and value. A typed none cell has the type byte but no value
    // bytes.
    if (explicit_type) out.push_back(static_cast<uint8_t>(explicit_type->code));
    if (!(flags & sparse::kFlagNone)) {
      if (explicit_type) {
        // The field is built from the cell, because an input type may come without any declared
        // field or differ from the declared one. For v 7 its name is "v7".
        codec::FieldDef f;
        f.v = c.v;
        f.name = 'v' + c.v.to_string();
        f.type = *explicit_type;
        ORV_TRY(codec::encode_value(f, c.value, out));
      } else {
        ORV_TRY(codec::encode_value(*declared, c.value, out));
      }
    }
    prev = c.v;
  }
  return {};
}

// The cells of one u, sorted by v.
struct URun {
  // Both members borrow from the caller's cells or map keys, which must stay in place until the
  // run is encoded.
  const Nat* u;
  std::span<const CellInput> cells;
};

// One group's payload from its u's in ascending order; none when no u has a
// cell.
Result<std::optional<sparse::EncodedSparse>> encode_runs(const Db& db, const Nat& realm, std::span<const URun> runs) {
  sparse::SegmentBuilder builder;
  std::vector<uint8_t> record;
  for (const auto& [u_ptr, cells] : runs) {
    const Nat& u = *u_ptr;
    if (cells.empty()) continue;
    record.clear();
    ORV_TRY(encode_record(db, realm, u, cells, record));
    // Must be checked before add, which narrows the record length to 32 bits.
    if (record.size() > sparse::kMaxRecordLen) {
      return fail(Error::value("sparse cells of u=" + u.to_string() + " exceed 4 GiB in one group"));
    }
    builder.add(u, record, cells.size());
  }
  if (builder.empty()) return std::optional<sparse::EncodedSparse>();
  return std::optional<sparse::EncodedSparse>(builder.finish(realm));
}

// The group of a u: (u - 1) div g.
Nat group_of(const Nat& u, uint64_t g) {
  // With g 10, u 1 to 10 fall into group 0 and u 11 into group 1. Requires u at least 1 and g
  // nonzero: the subtraction has no valid result for u 0.
  return u.is_small() ? Nat((u.small() - 1) / g) : Nat::div_rem(*Nat::checked_sub(u, Nat(1)), Nat(g)).first;
}

// Sorts the cells by u, then v, keeping the input order among equal (u, v),
// in place: only a key per cell is allocated besides them, so a large batch
// is never held twice.
void sort_by_u_v(std::vector<CellInput>& cells) {
  const size_t n = cells.size();
  std::vector<size_t> order(n);
  const bool all_small =
      std::all_of(cells.begin(), cells.end(), [](const CellInput& c) { return c.u.is_small() && c.v.is_small(); });
  if (all_small) {
    struct Flat {
      uint64_t u, v;
      size_t at;
    };
    // The keys are copied out next to their positions, so that comparisons need not go through the
    // much larger cells. The position as last key makes the unstable std::sort keep the input
    // order of equal cells.
    std::vector<Flat> flat;
    flat.reserve(n);
    for (size_t i = 0; i < n; ++i) flat.push_back(Flat{cells[i].u.small(), cells[i].v.small(), i});
    std::sort(flat.begin(), flat.end(),
              [](const Flat& a, const Flat& b) { return std::tie(a.u, a.v, a.at) < std::tie(b.u, b.v, b.at); });
    for (size_t i = 0; i < n; ++i) order[i] = flat[i].at;
  } else {
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Only the positions are sorted here. The comparison reads the cells, so they must not move
    // until the order is final.
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      if (auto c = Nat::cmp(cells[x].u, cells[y].u); c != 0) return c < 0;
      if (auto c = Nat::cmp(cells[x].v, cells[y].v); c != 0) return c < 0;
      return x < y;
    });
  }
  // Position i takes the cell at order[i]: follow each cycle once.
  for (size_t i = 0; i < n; ++i) {
    if (order[i] == i) continue;
    // With order 2, 0, 1 the first cell is held, position 0 takes cell 2, position 2 takes cell 1,
    // and position 1 takes the held cell. Setting order[j] to j marks a position as settled, so
    // the outer loop skips it later.
    CellInput held = std::move(cells[i]);
    size_t j = i;
    while (order[j] != i) {
      const size_t k = order[j];
      cells[j] = std::move(cells[k]);
      order[j] = j;
      j = k;
    }
    cells[j] = std::move(held);
    order[j] = j;
  }
}

}  // namespace

// The head is delta times 8 plus flags, so flags must stay below 8: delta 5 with flags 2 is
// written as 42. The largest delta of the short form, 2^61 - 1, gives at most 2^64 - 1 and cannot
// overflow the word.
void sparse::put_cell_head(std::vector<uint8_t>& out, const Nat& delta, uint8_t flags) {
  // One word while delta has at most 61 bits.
  if (delta.is_small() && delta.small() < (uint64_t{1} << 61)) {
    nat::put_vu64(out, delta.small() * 8 + flags);
    return;
  }
  Nat::add_u64(Nat::mul(delta, Nat(8)), flags).put_vu(out);
}

void sparse::SegmentBuilder::add(const Nat& u, std::span<const uint8_t> record, uint64_t cells) {
  // Each u is stored as its distance from the one before, and the first as 0, since u_lo stands in
  // the prefix: u values 5, 9, 12 give 0, 4, 3. The caller must add them in ascending order,
  // because the result of the subtraction is used unchecked.
  if (enc_.u_groups == 0) {
    stream_.push_back(0);
    enc_.u_lo = u;
  } else {
    Nat::checked_sub(u, enc_.u_hi)->put_vu(stream_);
  }
  nat::put_vu64(stream_, record.size());
  // Taken after the length is written, so the offset points at the record's first byte. It counts
  // from the start of the stream, not of the payload; append_sparse_segment turns it into a file
  // position.
  enc_.groups.push_back(sparse::GroupEntry{u, stream_.size(), static_cast<uint32_t>(record.size())});
  stream_.insert(stream_.end(), record.begin(), record.end());
  enc_.u_hi = u;
  enc_.cells += cells;
  ++enc_.u_groups;
}

sparse::EncodedSparse sparse::SegmentBuilder::finish(const Nat& realm) {
  // The prefix can be written only now, because u_hi and the counts are known after the last add.
  // Resetting enc_ and stream_ leaves the builder empty and ready for another segment.
  EncodedSparse enc = std::move(enc_);
  enc_ = EncodedSparse{};
  enc.payload.reserve(stream_.size() + 32);
  enc.payload.insert(enc.payload.end(), kTag, kTag + 4);
  realm.put_vu(enc.payload);
  enc.u_lo.put_vu(enc.payload);
  enc.u_hi.put_vu(enc.payload);
  nat::put_vu64(enc.payload, enc.u_groups);
  nat::put_vu64(enc.payload, enc.cells);
  format::seal_prefix(enc.payload);
  // Measured after sealing, so that bytes added by the seal count as prefix and the group offsets
  // start exactly at the stream.
  enc.prefix_len = enc.payload.size();
  enc.payload.insert(enc.payload.end(), stream_.begin(), stream_.end());
  // The swap releases the buffer, where clear() would keep its capacity allocated.
  std::vector<uint8_t>().swap(stream_);
  return enc;
}

Result<std::optional<sparse::EncodedSparse>> Db::encode_sparse_segment(
    const Nat& realm, std::map<Nat, std::vector<CellInput>> cells_by_u) {
  std::vector<URun> runs;
  // The map already yields u in ascending order, so only v needs sorting. Equal v stay side by
  // side and are refused by encode_record. All u go into one segment, without splitting by group
  // size.
  runs.reserve(cells_by_u.size());
  for (auto& [u, cells] : cells_by_u) {
    std::stable_sort(cells.begin(), cells.end(), [](const CellInput& a, const CellInput& b) { return a.v < b.v; });
    runs.push_back(URun{&u, cells});
  }
  return encode_runs(*this, realm, runs);
}

Result<val::Val> Db::write_sparse_segment(const Nat& realm, sparse::EncodedSparse encoded, uint8_t lane) {
  // Read before encoded is moved away, as are the segment's fields below. The segment is
  // registered only once its block has been appended; undoing earlier blocks is left to the
  // caller.
  const uint64_t cells = encoded.cells, groups = encoded.u_groups;
  ORV_ASSIGN(SparseSegment seg, append_sparse_segment(realm, std::move(encoded), lane));
  const uint64_t block_off = seg.block_off, block_id = seg.block_id, payload_len = seg.payload_len;
  register_sparse_segment(std::move(seg));

  Val out = Val::dict();
  out.set("cells", Val(cells));
  out.set("records", Val(groups));
  out.set("u_groups", Val(groups));
  out.set("block_offset", Val(block_off));
  out.set("block_id", Val(block_id));
  out.set("bytes", Val(payload_len));
  return out;
}

Result<SparseSegment> Db::append_sparse_segment(const Nat& realm, sparse::EncodedSparse encoded, uint8_t lane) {
  ORV_TRY(check_lane(lane));
  const uint16_t flags = lane == 1 ? format::kFlagLaneNR : 0;
  ORV_ASSIGN(auto placed, append_block_limit(sparse::kBlockKind, {std::span<const uint8_t>(encoded.payload)}, flags,
                                             max_db_size));
  const auto [block_off, block_id] = placed;
  const uint64_t payload_off = block_off + format::kHeaderSize;
  const uint64_t data_off = payload_off + encoded.prefix_len;
  const uint64_t payload_len = encoded.payload.size();

  SparseSegment seg;
  seg.realm = realm;
  seg.u_start = encoded.u_lo;
  seg.u_end = encoded.u_hi;
  seg.groups = encoded.u_groups;
  seg.cells = encoded.cells;
  seg.block_id = block_id;
  seg.block_off = block_off;
  seg.payload_off = payload_off;
  seg.data_off = data_off;
  seg.payload_len = payload_len;
  seg.lane = lane;

  auto index = std::make_shared<vindex::GroupIndex>();
  index->entries.reserve(encoded.groups.size());
  for (sparse::GroupEntry& g : encoded.groups) {
    // Rebased from stream offsets to file positions, so a lookup can read a record without knowing
    // the block's prefix length.
    index->entries.push_back(sparse::GroupEntry{std::move(g.u), data_off + g.offset, g.len});
  }
  {
    // One lock covers both steps. Merged cells cached for the written u would lack the new cells,
    // so they are dropped here; entries of other u and of the other lane stay.
    CacheGuard g(*caches);
    if (!g->merged_cells.empty()) {
      for (const sparse::GroupEntry& e : index->entries) g->merged_cells.remove(sparse::cell_cache_key(realm, lane, e.u));
    }
    if (cache_written_indexes) {
      vindex::cache_group_index(*g, block_off, std::move(index), config.cache.sparse_cache_bytes);
    }
  }
  return seg;
}

Result<val::Val> Db::put_points(const Nat& realm, std::vector<CellInput> cells, uint8_t lane, bool commit,
                                uint64_t group_size) {
  return put_points_as(realm, std::move(cells), lane, commit, group_size, std::nullopt);
}

Result<val::Val> Db::put_points_as(const Nat& realm, std::vector<CellInput> cells, uint8_t lane, bool commit,
                                   uint64_t group_size, std::optional<uint64_t> owner) {
  if (!has_realm(realm)) return fail(schema_error("realm missing"));
  // A realm owned by a MATH layout accepts cells only when that same layout is passed as owner, or
  // while the bypass is on. put_points passes no owner and is therefore refused there.
  if (auto math = hooks->math_owner_of_realm(*this, realm); math && owner != math && !hooks->math_bypass(*this)) {
    return fail(schema_error("Realm " + realm.to_string() + " belongs exclusively to MATH layout " +
                             std::to_string(*math) + "; direct put_points blocked"));
  }
  // An empty batch writes no block, but a requested commit still runs for what earlier calls left
  // pending.
  if (cells.empty()) {
    if (commit) ORV_TRY(this->commit());
    Val out = Val::dict();
    out.set("cells", Val(0));
    out.set("blocks", Val(0));
    out.set("bytes", Val(0));
    return out;
  }
  ORV_TRY(check_lane(lane));

  // Group (u - 1) div g, then u, each ascending; input order kept per u.
  const uint64_t g = std::max<uint64_t>(group_size, 1);
  // The whole batch is checked before the mark is taken and anything is written. Rejecting u 0
  // here is what group_of relies on.
  for (const CellInput& c : cells) {
    if (c.u == Nat(0)) return fail(Error::value("u must be > 0"));
    ORV_TRY(address::validate_local_v(c.v, &realm));
  }
  sort_by_u_v(cells);

  const Mark m = mark();
  limiter::job::Meter meter(limiter::job::RIGID, limiter::job::JobPath::Write, nullptr, kMeterStep);
  uint64_t total_cells = 0, total_groups = 0, total_bytes = 0, blocks = 0;
  auto write_all = [&]() -> Result<void> {
    std::vector<URun> runs;
    for (size_t first = 0; first < cells.size();) {
      const Nat group = group_of(cells[first].u, g);
      runs.clear();
      size_t end = first;
      // With g 10 and cells at u 3, 3, 9, 11, the first pass collects runs for u 3 (two cells) and
      // u 9, and stops at 11, which opens the second block. The sort guarantees that a group's
      // cells are adjacent.
      while (end < cells.size() && (end == first || group_of(cells[end].u, g) == group)) {
        size_t u_end = end + 1;
        while (u_end < cells.size() && cells[u_end].u == cells[end].u) ++u_end;
        runs.push_back(URun{&cells[end].u, std::span<const CellInput>(cells).subspan(end, u_end - end)});
        end = u_end;
      }
      ORV_ASSIGN(std::optional<sparse::EncodedSparse> enc, encode_runs(*this, realm, runs));
      // The group's texts are in the payload now.
      for (size_t k = first; k < end; ++k) cells[k].value = Val();
      first = end;
      if (!enc) continue;
      // The sizes are saved because the next call moves the payload away.
      const uint64_t n_cells = enc->cells, n_groups = enc->u_groups, n_bytes = enc->payload.size();
      ORV_TRY(write_sparse_segment(realm, std::move(*enc), lane));
      total_cells += n_cells;
      total_groups += n_groups;
      total_bytes += n_bytes;
      ++blocks;
      ORV_TRY(meter.grow(n_bytes));
    }
    // Flushing inside the lambda puts a failure here under the same rollback as a failed block.
    return maybe_flush_directory(0);
  };
  if (auto done = write_all(); !done) {
    undo_to_mark(m);
    return fail(std::move(done).error());
  }
  if (commit) ORV_TRY(this->commit());

  Val out = Val::dict();
  out.set("cells", Val(total_cells));
  out.set("u_groups", Val(total_groups));
  out.set("blocks", Val(blocks));
  out.set("bytes", Val(total_bytes));
  out.set("lane", Val(static_cast<int>(lane)));
  out.set("lane_name", Val::str(lane == 1 ? "NR" : "NL"));
  return out;
}

}  // namespace orvdb::db
