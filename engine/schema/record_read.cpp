// Record and cell reads: the record of (realm, u, lane) from the dense batch
// in force with its sparse cells applied, its public Dict form with derived
// addresses on request, the read of one cell and the records of a u range.
//
// Precedence: a sparse cell at a v of the batch shape counts only when its
// block is not older than the batch; at every other v the newest sparse
// cell counts. Without a dense batch in force there is no record, whatever
// sparse cells exist.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "engine/schema/dense.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_lookup.h"
#include "engine/schema/sparse_run.h"
#include "engine/schema/db.h"
#include "engine/value/address.h"
#include "engine/schema/internal.h"

namespace orvdb::db {

using error::Error;
using nat::Nat;

namespace {

using internal::closed_error;
using internal::is_zero;

}  // namespace

// Reads the segment in force, decodes its record and lays the merged sparse cells over it in
// place. The record keeps its values by name in fields and by v in base and extensions.
// record_dict reads fields and extensions, get_cell_value reads base and extensions, so a change
// to the merge must keep all three in step.
Result<std::optional<dense::DenseRecord>> Db::get_internal(const Nat& realm, const Nat& u, uint8_t lane) {
  ORV_ASSIGN(std::optional<DenseSegment> seg, resolve_segment(realm, u, lane));
  if (!seg) {
    // No segment does not yet mean "no record": this check can fail, and its error must reach the
    // caller instead of an empty answer.
    ORV_TRY(check_uncovered_u(realm, u, lane));
    return std::optional<dense::DenseRecord>();
  }
  ORV_ASSIGN(blockcache::BlockBytes bytes, dense_record_bytes(*seg, u));
  ORV_ASSIGN(dense::DenseRecord rec, decode_dense_record(*seg, bytes.bytes()));
  if (sparse.contains(LaneKey{realm, lane})) {
    ORV_ASSIGN(vindex::MergedCellsPtr merged, sparse_updates_for_u(realm, u, lane));
    if (!merged->cells.empty()) {
      // The batch shape decides whether a cell's age matters; the current base shape, which may be
      // null, only decides whether a v outside the batch is a named field or an extension.
      ORV_ASSIGN(const schema::ShapeDef* batch, shape_of(rec.shape_id));
      const schema::ShapeDef* current = current_base_shape(realm);
      for (const auto& [v, cell] : merged->cells) {
        const auto& [sval, block_id] = cell;
        const codec::FieldDef* f = batch->by_v(v);
        // The batch is newer than this cell.
        if (f && block_id < seg->block_id) continue;
        // The two maps are treated differently on purpose. A tombstoned batch field leaves base
        // but keeps its name in fields as None, so the Dict still lists it; a tombstoned extension
        // disappears completely.
        if (sval.tombstone) {
          rec.extensions.erase(v);
          if (f) {
            rec.base.erase(v);
            dense::set_value(rec.fields, f->name, val::Val());
          }
          continue;
        }
        if (f) {
          rec.base.insert_or_assign(v, sval.value);
          dense::set_value(rec.fields, f->name, sval.value);
          continue;
        }
        // A field the realm gained or kept outside the batch shape. The decoded fields may have no
        // entry of that name, so it is pushed where a batch field is only set.
        const codec::FieldDef* g = current ? current->by_v(v) : nullptr;
        if (g) {
          rec.base.insert_or_assign(v, sval.value);
          dense::set_or_push(rec.fields, g->name, sval.value);
          continue;
        }
        rec.extensions.insert_or_assign(v, sval.value);
      }
    }
  }
  rec.u = u;
  rec.lane = lane;
  return std::optional<dense::DenseRecord>(std::move(rec));
}

// Key order follows the steps: the underscore keys, the record's fields, None for absent
// default-shape fields, then extensions. Callers can see this order.
val::Val Db::record_dict(const Nat& realm, const Nat& u, uint8_t lane, const dense::DenseRecord& rec,
                         bool include_extensions) const {
  val::Val out = val::Val::dict();
  read::set_or_push(out, "_realm", val::Val::nat(realm));
  read::set_or_push(out, "_u", val::Val::nat(u));
  read::set_or_push(out, "_lane", val::Val(static_cast<int>(lane)));
  read::set_or_push(out, "_lane_name", val::Val::str(lane == 1 ? "NR" : "NL"));
  read::set_or_push(out, "_shape", val::Val(rec.shape_id));
  for (const auto& [name, value] : rec.fields) read::set_or_push(out, name, value);
  // Fields of the realm's default shape that this record lacks read as None.
  auto realm_def = realms.find(realm);
  // A realm without an entry, a default shape or a known shape definition just gets no None fill;
  // this function has no way to report an error.
  if (realm_def != realms.end() && realm_def->second.default_shape_id) {
    auto base = shapes.find(*realm_def->second.default_shape_id);
    if (base != shapes.end()) {
      for (const codec::FieldDef& f : base->second.fields) {
        if (!out.contains_key(f.name)) read::set_or_push(out, f.name, val::Val());
      }
    }
  }
  // The boundary itself still counts as inside. With a boundary of 10, v 9 and v 10 are shown by
  // default and v 11 needs include_extensions.
  const Nat boundary = extension_boundary(realm);
  for (const auto& [v, value] : rec.extensions) {
    if (!include_extensions && v > boundary) continue;
    read::set_or_push(out, extension_label(realm, v), value);
  }
  return out;
}

// The record is read before the mode is parsed, so a u without a record answers empty even when
// the mode text is invalid. Arguments of the call win over dyn_mode_default and dyn_v_default.
Result<std::optional<val::Val>> Db::get(const Nat& realm, const Nat& u, uint8_t lane,
                                        std::optional<std::string_view> dyn_mode, const std::optional<Nat>& dyn_v,
                                        bool include_extensions) {
  if (closed) return fail(closed_error());
  ORV_ASSIGN(std::optional<dense::DenseRecord> found, get_internal(realm, u, lane));
  if (!found) return std::optional<val::Val>();
  const dense::DenseRecord& rec = *found;
  val::Val out = record_dict(realm, u, lane, rec, include_extensions);

  DynMode mode = dyn_mode_default;
  if (dyn_mode) {
    ORV_ASSIGN(mode, parse_dyn_mode(*dyn_mode));
  }
  const std::optional<Nat>& at = dyn_v ? dyn_v : dyn_v_default;
  // Only Once needs a v. Off and Auto ignore a dyn_v that is given.
  if (mode == DynMode::Once && !at) return fail(Error::value("dyn-address once requires dyn_v"));
  auto realm_missing = [] { return Error(error::Kind::Schema, "realm missing"); };
  switch (mode) {
    case DynMode::Off:
      break;
    case DynMode::Once: {
      // The local v is checked before the realm, so a v of 0 reports its own error. The address
      // keys then go straight into the record's Dict, whereas Auto nests them under one key.
      ORV_TRY(address::validate_local_v(*at));
      if (!realms.contains(realm)) return fail(realm_missing());
      ORV_ASSIGN(address::DynAddress addr, address::dynadron_address(realm, u, *at));
      addr.flatten_into(out);
      break;
    }
    case DynMode::Auto: {
      val::Val addrs = val::Val::dict();
      // Addresses follow the batch shape, not the keys shown. A field added by the None fill, or
      // by a sparse cell of the current base shape, gets none, while each extension gets one even
      // when the boundary hides it.
      ORV_ASSIGN(const schema::ShapeDef* batch, shape_of(rec.shape_id));
      for (const codec::FieldDef& f : batch->fields) {
        if (!realms.contains(realm)) return fail(realm_missing());
        ORV_ASSIGN(address::DynAddress addr, address::dynadron_address(realm, u, f.v));
        read::set_or_push(addrs, f.name, addr.to_val());
      }
      for (const auto& [v, value] : rec.extensions) {
        ORV_ASSIGN(address::DynAddress addr, address::dynadron_address(realm, u, v));
        read::set_or_push(addrs, extension_label(realm, v), addr.to_val());
      }
      read::set_or_push(out, "_dyn_addresses", std::move(addrs));
      break;
    }
  }
  return std::optional<val::Val>(std::move(out));
}

// Tells three answers apart: an empty optional for no cell, a None value for a shape field without
// a value, and the value itself. It tries a read of the one field first and falls back to the
// whole merged record.
Result<std::optional<val::Val>> Db::get_cell_value(const Nat& realm, const Nat& u, const Nat& v, uint8_t lane) {
  if (closed) return fail(closed_error());
  if (is_zero(u) || is_zero(v)) return std::optional<val::Val>();
  ORV_ASSIGN(std::optional<DenseSegment> seg, resolve_segment(realm, u, lane));
  if (seg) {
    // An empty result here means the short way does not apply, not that the cell is missing, so
    // the full merge below must still run.
    ORV_ASSIGN(std::optional<val::Val> fast, dense_base_value(*seg, realm, u, v, lane));
    if (fast) return fast;
  }
  ORV_ASSIGN(std::optional<dense::DenseRecord> rec, get_internal(realm, u, lane));
  // Without a record the sparse cell answers alone, which is where this read differs from get:
  // after a record delete, get finds nothing while a sparse cell at that u is still returned.
  if (!rec) {
    ORV_ASSIGN(std::optional<SVal> cell, sparse_point(realm, u, v, lane));
    if (!cell || cell->tombstone) return std::optional<val::Val>();
    return std::optional<val::Val>(std::move(cell->value));
  }
  ORV_ASSIGN(const schema::ShapeDef* batch, shape_of(rec->shape_id));
  const schema::ShapeDef* current = current_base_shape(realm);
  // A v known to either shape reads as None when base lacks it, for instance after a tombstone. An
  // extension that is missing reads as no cell instead.
  if (batch->by_v(v) || (current && current->by_v(v))) {
    auto it = rec->base.find(v);
    return std::optional<val::Val>(it == rec->base.end() ? val::Val() : std::move(it->second));
  }
  auto it = rec->extensions.find(v);
  if (it == rec->extensions.end()) return std::optional<val::Val>();
  return std::optional<val::Val>(std::move(it->second));
}

// Visits arrive in sorted order, so r.index puts each answer back in the caller's slot. Text is
// copied because its view ends with the visit.
Result<std::vector<std::optional<val::Val>>> Db::get_cell_values(std::span<const CellKey> cells) {
  std::vector<std::optional<val::Val>> out(cells.size());
  ORV_TRY(visit_cell_values(cells, [&](CellRead& r) -> Result<void> {
    if (r.text) out[r.index] = val::Val(std::string(*r.text));
    else out[r.index] = std::move(*r.value);
    return {};
  }));
  return out;
}

// Sorts the requests by realm, lane, u and v so that the segment and sparse index are looked up
// once per u, and sparse reads of a u run through ascending v. Each cell is visited once,
// duplicates included, unless an error, from a read or from visit, ends the walk. A visitor must
// not keep the text view or the value pointer after it returns.
Result<void> Db::visit_cell_values(std::span<const CellKey> cells, const std::function<Result<void>(CellRead&)>& visit) {
  if (closed) return fail(closed_error());
  // Hands on one answer that is not a text view.
  auto answer = [&](size_t at, std::optional<val::Val> value) -> Result<void> {
    CellRead r{at, std::nullopt, &value};
    return visit(r);
  };
  // Only these indexes are sorted. The keys stay where they are, so the references into cells
  // taken below remain valid.
  std::vector<size_t> order(cells.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto same_u = [&](const CellKey& a, const CellKey& b) { return a.lane == b.lane && a.realm == b.realm && a.u == b.u; };
  // One number that is not small in any key sends the whole request to the Nat comparison below.
  const bool all_small = std::all_of(cells.begin(), cells.end(), [](const CellKey& k) {
    return k.realm.is_small() && k.u.is_small() && k.v.is_small();
  });
  if (all_small) {
    // The same order over plain integers: far cheaper to compare.
    struct Flat {
      uint64_t realm, u, v;
      uint8_t lane;
      size_t at;
    };
    std::vector<Flat> flat;
    flat.reserve(cells.size());
    for (size_t x = 0; x < cells.size(); ++x) {
      const CellKey& k = cells[x];
      flat.push_back(Flat{k.realm.small(), k.u.small(), k.v.small(), k.lane, x});
    }
    // The request index is the last sort key, so equal cells keep the caller's order although
    // std::sort is not stable. The other branch ends with the same tie-break.
    std::sort(flat.begin(), flat.end(), [](const Flat& a, const Flat& b) {
      return std::tie(a.realm, a.lane, a.u, a.v, a.at) < std::tie(b.realm, b.lane, b.u, b.v, b.at);
    });
    for (size_t x = 0; x < flat.size(); ++x) order[x] = flat[x].at;
  } else {
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const CellKey& a = cells[x];
      const CellKey& b = cells[y];
      if (auto c = Nat::cmp(a.realm, b.realm); c != 0) return c < 0;
      if (a.lane != b.lane) return a.lane < b.lane;
      if (auto c = Nat::cmp(a.u, b.u); c != 0) return c < 0;
      if (auto c = Nat::cmp(a.v, b.v); c != 0) return c < 0;
      return x < y;
    });
  }
  ReadAhead ahead;
  vindex::Cursors cursors;  // of the current u's records
  size_t i = 0;
  while (i < order.size()) {
    const CellKey& first = cells[order[i]];
    size_t end = i + 1;
    while (end < order.size() && same_u(cells[order[end]], first)) ++end;
    // v = 0 sorts first and reads as no cell; so does every v of u = 0.
    for (; i < end && (is_zero(first.u) || is_zero(cells[order[i]].v)); ++i) ORV_TRY(answer(order[i], std::nullopt));
    if (i == end) continue;
    const Nat& realm = first.realm;
    const Nat& u = first.u;
    const uint8_t lane = first.lane;
    ORV_ASSIGN(std::optional<DenseSegment> seg, resolve_segment(realm, u, lane));
    if (seg) {
      // A dense record in force decides; its reads are the point reads'.
      for (; i < end; ++i) {
        ORV_ASSIGN(std::optional<val::Val> value, get_cell_value(realm, u, cells[order[i]].v, lane));
        ORV_TRY(answer(order[i], std::move(value)));
      }
      continue;
    }
    // What get_internal checks before it answers "no record".
    ORV_TRY(check_uncovered_u(realm, u, lane));
    ORV_ASSIGN(vindex::UIndexPtr index, sparse_uindex(realm, u, lane));
    if (!index) {
      for (; i < end; ++i) ORV_TRY(answer(order[i], std::nullopt));
      continue;
    }
    vindex::LazyResolver resolver(*this, realm, u);
    // The cursors belong to one u's records and must not carry over to the next; the read-ahead
    // window is shared by the whole walk.
    cursors.clear();
    for (; i < end; ++i) {
      vindex::TextOut text;
      ORV_ASSIGN(std::optional<SVal> cell, sparse_point_run(*this, *index, realm, cells[order[i]].v, resolver, ahead,
                                                            cursors, &text));
      if (text.set) {
        CellRead r{order[i], text.view, nullptr};
        Result<void> visited = visit(r);
        // Let go of the bytes before the next read, which then fills the
        // read-ahead window's buffer again.
        text = vindex::TextOut();
        // The visitor's error is held back until here so that the view is dropped first on failure
        // as well.
        ORV_TRY(visited);
        continue;
      }
      std::optional<val::Val> value;
      // A tombstone and a cell that was never written give the same empty answer.
      if (cell && !cell->tombstone) value = std::move(cell->value);
      ORV_TRY(answer(order[i], std::move(value)));
    }
  }
  return {};
}

// Both ends are included. The first error from a lookup or from get discards the records gathered
// so far.
Result<val::List> Db::range(const Nat& realm, const Nat& from, const Nat& to, uint8_t lane,
                            std::optional<std::string_view> dyn_mode, const std::optional<Nat>& dyn_v,
                            bool include_extensions) {
  if (closed) return fail(closed_error());
  val::List out;
  Nat cursor = from;
  for (;;) {
    ORV_ASSIGN(std::optional<Nat> next, next_dense_u_checked(realm, lane, cursor, to));
    // The lookup may return a covered u beyond the range, so the upper end is tested here.
    if (!next || *next > to) break;
    ORV_ASSIGN(std::optional<val::Val> rec, get(realm, *next, lane, dyn_mode, dyn_v, include_extensions));
    // A covered u can have no record, for instance after a delete. It is skipped, and the cursor
    // still moves past it.
    if (rec) out.push_back(std::move(*rec));
    cursor = Nat::add_u64(*next, 1);
  }
  return out;
}

// Returns the first covered u at or after from, even one beyond to, and covered does not promise a
// record. The check for uncovered u runs only when a non-empty range holds no covered u.
Result<std::optional<Nat>> Db::next_dense_u_checked(const Nat& realm, uint8_t lane, const Nat& from, const Nat& to) {
  // A u of 0 never holds a record, so the search starts at 1.
  const Nat start = is_zero(from) ? Nat(1) : from;
  std::optional<Nat> first;
  auto it = dense.find(LaneKey{realm, lane});
  if (it != dense.end()) {
    ORV_ASSIGN(first, it->second.segments.first_covered_from(source<DenseSegment>(), start));
  }
  if (start > to) return first;
  if (first && *first <= to) return first;
  ORV_TRY(check_uncovered_u(realm, start, lane));
  return first;
}

}  // namespace orvdb::db
