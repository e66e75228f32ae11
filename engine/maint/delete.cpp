// Record and area deletes: validation, the walk over the sparse merge and the
// dense records of an area, the per-u choice between a record delete and
// tombstones, and the batched tombstone writes.
#include "engine/maint/delete.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/maint/merge.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/value/address.h"
#include "engine/value/codec.h"

namespace orvdb::db {

namespace {

using error::Error;
using error::Kind;
using nat::Nat;

sparse::CellInput tombstone(const Nat& u, const Nat& v) { return sparse::CellInput{u, v, val::Val(), true, 0}; }

bool inside(const Nat& v, const Nat& lo, const Nat& hi) { return Nat::cmp(lo, v) <= 0 && Nat::cmp(v, hi) <= 0; }

// The v of the extension area of the record of u, ascending. Records copied
// from raw input may carry one; the shape alone does not show those cells.
Result<std::vector<Nat>> extension_area_vs(Db& db, const DenseSegment& seg, const schema::ShapeDef& shape,
                                           const Nat& u) {
  ORV_ASSIGN(blockcache::BlockBytes rec, db.dense_record_bytes(seg, u));
  const std::span<const uint8_t> bytes = rec.bytes();
  size_t pos = 0;
  for (const codec::FieldDef& f : shape.fields) ORV_TRY(codec::skip_value(f, bytes, pos));
  std::vector<Nat> out;
  if (pos == bytes.size()) return out;
  ORV_ASSIGN(auto ext, db.decode_extensions(seg, bytes, pos));
  out.reserve(ext.first.size());
  for (auto& [v, value] : ext.first) out.push_back(std::move(v));
  return out;
}

}  // namespace

namespace delete_ {

Result<void> AreaDelete::flush(Db& db) {
  if (pending.empty()) return {};
  std::vector<sparse::CellInput> cells = std::move(pending);
  pending.clear();
  ORV_TRY(meter.grow(kBytesPerCell * cells.size()));
  // A large delete must not push cached data out with indexes of blocks
  // nobody is about to read.
  const bool cache_indexes = db.cache_written_indexes;
  db.cache_written_indexes = false;
  auto r = db.put_points_as(realm, std::move(cells), lane, false, std::numeric_limits<uint64_t>::max(),
                            std::nullopt);
  db.cache_written_indexes = cache_indexes;
  if (!r) return fail(std::move(r).error());
  return {};
}

}  // namespace delete_

namespace maint {

Result<void> check_delete_target(const Db& db, const Nat& realm) {
  ORV_TRY(db.check_writable());
  if (!db.has_realm(realm)) return fail(Error(Kind::Schema, "realm missing"));
  if (auto owner = db.hooks->math_owner_of_realm(db, realm); owner && !db.hooks->math_bypass(db)) {
    return fail(Error(Kind::Schema, "Realm " + realm.to_string() + " belongs exclusively to MATH layout " +
                                        std::to_string(*owner) + "; direct deletes blocked"));
  }
  return {};
}

Result<uint64_t> delete_area(Db& db, const Nat& realm, const Nat& u_from, const Nat& u_to, const Nat& v_from,
                             const Nat& v_to, uint8_t lane, bool commit) {
  ORV_TRY(check_delete_target(db, realm));
  if (u_from == Nat(0)) return fail(Error::value("u_from must be > 0"));
  if (u_to == Nat(0)) return fail(Error::value("u_to must be > 0"));
  ORV_TRY(address::validate_local_v(v_from, &realm));
  ORV_TRY(address::validate_local_v(v_to, &realm));
  if (Nat::cmp(u_from, u_to) > 0) {
    return fail(Error::value("u_from (" + u_from.to_string() + ") must not be greater than u_to (" +
                             u_to.to_string() + ")"));
  }
  if (Nat::cmp(v_from, v_to) > 0) {
    return fail(Error::value("v_from (" + v_from.to_string() + ") must not be greater than v_to (" +
                             v_to.to_string() + ")"));
  }

  ORV_ASSIGN(uint64_t count, db.write_scope([&]() -> Result<uint64_t> {
               delete_::AreaDelete area(realm, lane);
               ORV_TRY(delete_area_into(db, realm, u_from, u_to, v_from, v_to, lane, area));
               ORV_TRY(area.flush(db));
               return area.count;
             }));
  if (commit) ORV_TRY(db.commit());
  return count;
}

Result<void> delete_area_into(Db& db, const Nat& realm, const Nat& u_from, const Nat& u_to, const Nat& v_from,
                              const Nat& v_to, uint8_t lane, delete_::AreaDelete& area) {
  const LaneKey key{realm, lane};

  // Sparse stream: merged cells in (u, v) order within [u_from, u_to]. The
  // merge ignores blocks appended after its set-up, so the tombstones this
  // walk writes never come back to it.
  std::optional<merge::SparseMerge> sm;
  if (db.sparse.contains(key)) {
    ORV_ASSIGN(merge::SparseMerge m, merge::SparseMerge::new_from(db, realm, lane, false, u_from));
    sm.emplace(std::move(m));
  }
  std::optional<merge::MergedCell> cur;
  auto advance_sparse = [&]() -> Result<void> {
    cur.reset();
    while (sm) {
      ORV_ASSIGN(std::optional<merge::MergedCell> c, sm->core.next(db));
      if (!c || Nat::cmp(c->u, u_to) > 0) {
        sm.reset();
        break;
      }
      if (Nat::cmp(c->u, u_from) < 0) continue;
      cur = std::move(c);
      break;
    }
    return {};
  };
  ORV_TRY(advance_sparse());

  // Dense stream: the next u in [from, u_to] a dense segment covers.
  const bool has_dense = db.dense.contains(key);
  std::optional<Nat> dense_u;
  auto seek_dense = [&](const Nat& from) -> Result<void> {
    dense_u.reset();
    if (!has_dense || Nat::cmp(from, u_to) > 0) return {};
    ORV_ASSIGN(std::optional<Nat> n, db.next_dense_u_checked(realm, lane, from, u_to));
    if (n && Nat::cmp(*n, u_to) <= 0) dense_u = std::move(n);
    return {};
  };
  ORV_TRY(seek_dense(u_from));

  std::vector<delete_::UCell> cells;
  while (cur || dense_u) {
    Nat u = !cur ? *dense_u : !dense_u ? cur->u : Nat::cmp(cur->u, *dense_u) <= 0 ? cur->u : *dense_u;
    cells.clear();
    while (cur && cur->u == u) {
      cells.push_back(delete_::UCell{std::move(cur->v), (cur->flags & sparse::kFlagTombstone) != 0, cur->block});
      ORV_TRY(advance_sparse());
    }
    ORV_TRY(delete_area_u(db, u, cells, v_from, v_to, area));
    if (dense_u && *dense_u == u) ORV_TRY(seek_dense(Nat::add_u64(u, 1)));

    ORV_TRY(area.meter.grow(delete_::kBytesPerU));
    if (area.pending.size() >= delete_::kFlushCells) ORV_TRY(area.flush(db));
  }
  return {};
}

Result<void> delete_area_u(Db& db, const Nat& u, std::span<const delete_::UCell> cells, const Nat& v_from,
                           const Nat& v_to, delete_::AreaDelete& area) {
  ORV_ASSIGN(std::optional<DenseSegment> seg, db.resolve_segment(area.realm, u, area.lane));

  // The live v of u, ascending.
  std::vector<Nat> live;
  if (!seg) {
    for (const delete_::UCell& c : cells)
      if (!c.tombstone) live.push_back(c.v);
  } else {
    ORV_ASSIGN(const schema::ShapeDef* shape, db.shape_of(seg->shape));
    std::set<Nat> s;
    for (const codec::FieldDef& f : shape->fields) s.insert(f.v);
    ORV_ASSIGN(std::vector<Nat> ext, extension_area_vs(db, *seg, *shape, u));
    for (Nat& v : ext) s.insert(std::move(v));
    for (const delete_::UCell& c : cells) {
      // The dense record is newer than this cell at its own fields.
      if (c.block < seg->block_id && shape->by_v(c.v)) continue;
      if (c.tombstone) {
        s.erase(c.v);
      } else {
        s.insert(c.v);
      }
    }
    live.assign(s.begin(), s.end());
  }

  std::vector<Nat> doomed;
  for (const Nat& v : live)
    if (inside(v, v_from, v_to)) doomed.push_back(v);
  if (doomed.empty()) return {};
  area.count += doomed.size();

  if (!seg || doomed.size() < live.size()) {
    for (const Nat& v : doomed) area.pending.push_back(tombstone(u, v));
    return {};
  }
  // Everything at u goes: one record delete, and tombstones for every stored
  // sparse value so that none shows through once the record is gone.
  ORV_TRY(db.delete_record_block(area.realm, u, area.lane));
  for (const delete_::UCell& c : cells)
    if (!c.tombstone) area.pending.push_back(tombstone(u, c.v));
  return {};
}

Result<bool> delete_(Db& db, const Nat& realm, const Nat& u, uint8_t lane, bool commit) {
  // A closed handle has no file to read the record from.
  if (db.closed) return fail(Error::orvdb("database is closed"));
  ORV_ASSIGN(std::optional<dense::DenseRecord> rec, db.get_internal(realm, u, lane));
  if (!rec) return false;
  ORV_TRY(db.delete_record_block(realm, u, lane));
  if (commit) ORV_TRY(db.commit());
  return true;
}

}  // namespace maint

}  // namespace orvdb::db
