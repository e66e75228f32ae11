// The data pass of an index build. Per realm and lane, four passes:
//   1. the sparse cells of the default-shape fields that are indexed, newest
//      per (u, v) (the overrides of dense fields);
//   2. the dense records, each field value replaced or removed by an
//      override at least as new as its record;
//   3. overrides where no dense record of a shape with that field is in
//      force;
//   4. the sparse cells of the fields outside the default shape.
// Records and cells hidden by newer ones are skipped through claimed sets,
// needed only where segments overlap.
#include "engine/index/build_scan.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/index/posting_codec.h"
#include "engine/schema/sparse.h"
#include "engine/schema/vindex.h"
#include "engine/storage/format.h"
#include "engine/value/codec.h"
#include "engine/value/varint.h"

namespace orvdb::db::index {

using error::Error;
using nat::Nat;

namespace {

// Between two spill checks: at most this many records or groups ...
constexpr uint64_t kCheckEvery = 256;
// ... or this many record or group bytes.
constexpr uint64_t kCheckBytes = 65536;

// One definition as the scan feeds it.
struct Target {
  const schema::IndexDef* def = nullptr;
  Nat v;  // the indexed field
  KeyGen gen;
  ValueMap* maps[2] = {nullptr, nullptr};  // lanes 0 and 1

  Result<void> feed(uint8_t lane, const Nat& u, const val::Val& value) const {
    return append_index_document(*maps[lane], def->kind, gen.ngram, gen.casefold, u, value);
  }
};

struct Group {
  Nat realm;
  std::vector<Target*> targets;
};

// The newest sparse cell of one (u, v) and its block.
struct Override {
  Nat v;
  SVal cell;
  uint64_t block_id = 0;
};
// Per u, the overrides of its indexed default-shape fields (few per u).
using Overrides = std::unordered_map<Nat, std::vector<Override>, nat::NatHash>;

struct UVHash {
  size_t operator()(const std::pair<Nat, Nat>& k) const noexcept { return k.first.hash() * 31 + k.second.hash(); }
};

Error shape_missing(uint64_t shape) {
  return Error::corruption("shape " + std::to_string(shape) + " of the DATA segment missing");
}

Result<void> check_group_start(const SparseSegment& seg, const sparse::GroupEntry& g) {
  if (g.offset < seg.payload_off) {
    return fail(Error::corruption("SPARSE block " + std::to_string(seg.block_id) +
                                  ": group directory outside the block"));
  }
  return {};
}

// The bytes of one group inside the block's payload.
Result<std::span<const uint8_t>> group_bytes(const SparseSegment& seg, std::span<const uint8_t> payload,
                                             const sparse::GroupEntry& g) {
  ORV_TRY(check_group_start(seg, g));
  const uint64_t rel = g.offset - seg.payload_off;
  if (rel > payload.size() || payload.size() - rel < g.len) {
    return fail(Error::corruption("SPARSE block " + std::to_string(seg.block_id) + ": record outside the block"));
  }
  return payload.subspan(static_cast<size_t>(rel), g.len);
}

const Nat& source_v(const schema::IndexDef& d) { return d.source_v ? *d.source_v : d.v; }

class RealmScan {
 public:
  RealmScan(Db& db, Spill& spill, BuildScan& out, const Group& group, bool int_keys)
      : db_(db), spill_(spill), out_(out), realm_(group.realm), int_keys_(int_keys) {
    if (auto r = db.realms.find(realm_); r != db.realms.end() && r->second.default_shape_id) {
      if (auto s = db.shapes.find(*r->second.default_shape_id); s != db.shapes.end()) base_ = &s->second;
    }
    for (Target* t : group.targets) (base_ && base_->by_v(t->v) ? shape_fields_ : free_vs_).push_back(t);
    for (const schema::LayoutDef* l : db.realm_layout_defs(realm_)) {
      if (l->kind != schema::LayoutKind::CLASSIC) layout_test_ = true;
    }
  }

  Result<void> run() {
    for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
      Overrides overrides;
      if (!shape_fields_.empty()) {
        ORV_TRY(collect_overrides(lane, overrides));
        ORV_TRY(dense_pass(lane, overrides));
        if (!overrides.empty()) ORV_TRY(sparse_only_pass(lane, overrides));
      }
      if (!free_vs_.empty()) ORV_TRY(free_v_pass(lane));
    }
    return {};
  }

 private:
  // u routed to a layout that is not CLASSIC are not indexed.
  bool routed_away(const Nat& u) const {
    if (!layout_test_) return false;
    const schema::LayoutDef* l = db_.layout_at(realm_, u);
    return l && l->kind != schema::LayoutKind::CLASSIC;
  }

  Result<void> check() { return spill_.check(out_.maps); }

  // Pass 1: oldest block first, so the newest cell of each (u, v) stays.
  Result<void> collect_overrides(uint8_t lane, Overrides& overrides) {
    auto it = db_.sparse.find(LaneKey{realm_, lane});
    if (it == db_.sparse.end()) return {};
    ORV_ASSIGN(std::vector<SparseSegment> segs,
               it->second.segments.collect_block_order(db_.source<SparseSegment>()));
    for (const SparseSegment& seg : segs) {
      ORV_ASSIGN(vindex::GroupIndexPtr index, db_.sparse_block_index(seg));
      ORV_ASSIGN(blockcache::Payload payload, db_.block_payload_once(seg.block_off));
      for (const sparse::GroupEntry& g : index->entries) {
        ORV_ASSIGN(std::span<const uint8_t> bytes, group_bytes(seg, *payload, g));
        ORV_ASSIGN(std::vector<vindex::DecodedCell> cells, db_.decode_sparse_record(realm_, g.u, bytes));
        for (vindex::DecodedCell& c : cells) {
          if (!is_shape_field(c.v)) continue;
          std::vector<Override>& at = overrides[g.u];
          auto same = std::find_if(at.begin(), at.end(), [&](const Override& o) { return o.v == c.v; });
          if (same == at.end()) {
            at.push_back(Override{std::move(c.v), std::move(c.value), seg.block_id});
          } else {
            same->cell = std::move(c.value);
            same->block_id = seg.block_id;
          }
        }
      }
    }
    return {};
  }

  bool is_shape_field(const Nat& v) const {
    return std::any_of(shape_fields_.begin(), shape_fields_.end(), [&](const Target* t) { return t->v == v; });
  }

  // Pass 2.
  Result<void> dense_pass(uint8_t lane, const Overrides& overrides) {
    const LaneKey key{realm_, lane};
    auto it = db_.dense.find(key);
    if (it == db_.dense.end() || it->second.segments.empty()) return {};
    ORV_ASSIGN(std::vector<DenseSegment> segs, it->second.segments.collect_by_start(db_.source<DenseSegment>()));
    if (segs.empty()) return {};
    // Disjoint segments without deletes: every record is in force.
    bool disjoint = true;
    for (size_t i = 1; i < segs.size() && disjoint; ++i) {
      if (segs[i].u_start <= segs[i - 1].u_end) disjoint = false;  // ends ascend while disjoint
    }
    const bool resolve = !disjoint || db_.has_deletes(key);
    std::vector<bool> flags(segs.size(), false);
    if (resolve) {
      std::stable_sort(segs.begin(), segs.end(),
                       [](const DenseSegment& a, const DenseSegment& b) { return a.block_id > b.block_id; });
      std::vector<std::pair<Nat, Nat>> ranges;
      ranges.reserve(segs.size());
      for (const DenseSegment& s : segs) ranges.emplace_back(s.u_start, s.u_end);
      flags = overlapping(ranges);
    }
    // Distinct VALUE keys are at most one per record: their table is sized
    // once instead of doubling its way there.
    uint64_t records = 0;
    for (const DenseSegment& s : segs) records += s.count;
    for (const Target* t : shape_fields_) {
      if (t->def->kind != schema::IndexDef::VALUE) continue;
      if (int_keys_) t->maps[lane]->use_int_keys();
      t->maps[lane]->reserve_values(records, spill_.limit);
    }
    std::unordered_set<Nat, nat::NatHash> claimed;
    for (size_t k = 0; k < segs.size(); ++k) {
      ORV_TRY(dense_segment(lane, segs[k], resolve, flags[k], claimed, overrides));
    }
    return {};
  }

  struct Planned {
    size_t pos = 0;  // in the shape's field order
    const codec::FieldDef* field = nullptr;
    std::vector<const Target*> targets;
  };

  Result<void> dense_segment(uint8_t lane, const DenseSegment& seg, bool resolve, bool overlaps,
                             std::unordered_set<Nat, nat::NatHash>& claimed, const Overrides& overrides) {
    auto shape_it = db_.shapes.find(seg.shape);
    if (shape_it == db_.shapes.end()) return fail(shape_missing(seg.shape));
    const schema::ShapeDef& shape = shape_it->second;
    std::vector<Planned> plan;
    for (size_t p = 0; p < shape.fields.size(); ++p) {
      Planned f{p, &shape.fields[p], {}};
      for (const Target* t : shape_fields_) {
        if (t->v == f.field->v) f.targets.push_back(t);
      }
      if (!f.targets.empty()) plan.push_back(std::move(f));
    }

    if (plan.empty()) {
      // Nothing to read, but the segment still hides older records.
      if (!resolve || !overlaps) return {};
      Nat u = seg.u_start;
      for (uint64_t i = 0; i < seg.count; ++i, u = Nat::add_u64(u, 1)) {
        ORV_ASSIGN(std::optional<uint64_t> del, db_.delete_block_id(realm_, lane, u));
        if (!(del && *del > seg.block_id)) claimed.insert(u);
      }
      return {};
    }

    ORV_ASSIGN(blockcache::Payload block, db_.block_payload_once(seg.block_off));
    const std::span<const uint8_t> payload(*block);
    ORV_TRY(db_.check_dense_prefix_parts(seg, payload, payload.size(), payload.size()));
    // The prefix check ties the table to the entry; it must also lie inside
    // the payload before it is read.
    using U128 = unsigned __int128;
    if (seg.table_off < seg.payload_off || seg.table_end < seg.payload_off ||
        static_cast<U128>(seg.table_off - seg.payload_off) + 4 * (static_cast<U128>(seg.count) + 1) >
            payload.size()) {
      return fail(Error::corruption("DATA offset table incomplete"));
    }
    const uint8_t* table = payload.data() + (seg.table_off - seg.payload_off);
    const uint64_t area = seg.table_end - seg.payload_off;

    std::vector<val::Val> values(plan.size());
    uint64_t bytes_since = 0;
    Nat u = seg.u_start;
    for (uint64_t i = 0; i < seg.count; ++i) {
      if (i > 0) u = Nat::add_u64(u, 1);
      if (i % kCheckEvery == kCheckEvery - 1 || bytes_since >= kCheckBytes) {
        bytes_since = 0;
        ORV_TRY(check());
      }
      if (resolve) {
        if (overlaps && !claimed.insert(u).second) continue;
        ORV_ASSIGN(std::optional<uint64_t> del, db_.delete_block_id(realm_, lane, u));
        if (del && *del > seg.block_id) continue;
      }
      out_.dense_records_scanned += 1;
      if (routed_away(u)) continue;

      const uint32_t from = format::get_u32(table + 4 * i);
      const uint32_t to = format::get_u32(table + 4 * (i + 1));
      if (to < from || static_cast<U128>(area) + to > payload.size()) {
        return fail(Error::corruption("DATA record offset invalid"));
      }
      const std::span<const uint8_t> rec = payload.subspan(static_cast<size_t>(area + from), to - from);
      // Fields after the last planned one are never touched.
      size_t pos = 0;
      size_t next = 0;
      for (size_t p = 0; p <= plan.back().pos; ++p) {
        const codec::FieldDef& f = shape.fields[p];
        if (plan[next].pos == p) {
          ORV_ASSIGN(values[next], codec::decode_value(f, rec, pos));
          ++next;
        } else {
          ORV_TRY(codec::skip_value(f, rec, pos));
        }
      }
      const std::vector<Override>* over = nullptr;
      if (!overrides.empty()) {
        if (auto o = overrides.find(u); o != overrides.end()) over = &o->second;
      }
      for (size_t j = 0; j < plan.size(); ++j) {
        const val::Val* value = &values[j];
        if (over) {
          auto o = std::find_if(over->begin(), over->end(), [&](const Override& x) { return x.v == plan[j].field->v; });
          if (o != over->end() && o->block_id >= seg.block_id) {
            if (o->cell.tombstone) continue;
            value = &o->cell.value;
          }
        }
        for (const Target* t : plan[j].targets) ORV_TRY(t->feed(lane, u, *value));
      }
      bytes_since += to - from;
    }
    return check();
  }

  // Pass 3: overrides no dense record of a shape with their field takes.
  Result<void> sparse_only_pass(uint8_t lane, const Overrides& overrides) {
    struct Entry {
      const Nat* u;
      const Override* o;
    };
    std::vector<Entry> entries;
    for (const auto& [u, list] : overrides) {
      if (routed_away(u)) continue;
      for (const Override& o : list) {
        if (!o.cell.tombstone) entries.push_back(Entry{&u, &o});
      }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (auto c = Nat::cmp(*a.u, *b.u); c != 0) return c < 0;
      return a.o->v < b.o->v;
    });
    const Nat* at = nullptr;
    const schema::ShapeDef* in_force = nullptr;
    uint64_t fed = 0;
    for (const Entry& e : entries) {
      if (!at || !(*at == *e.u)) {
        at = e.u;
        in_force = nullptr;
        ORV_ASSIGN(std::optional<DenseSegment> seg, db_.resolve_segment(realm_, *e.u, lane));
        if (seg) {
          auto s = db_.shapes.find(seg->shape);
          if (s == db_.shapes.end()) return fail(shape_missing(seg->shape));
          in_force = &s->second;
        }
      }
      if (in_force && in_force->by_v(e.o->v)) continue;  // pass 2 decided it
      for (const Target* t : shape_fields_) {
        if (t->v == e.o->v) ORV_TRY(t->feed(lane, *e.u, e.o->cell.value));
      }
      if (++fed % kCheckEvery == 0) ORV_TRY(check());
    }
    return {};
  }

  // Pass 4: fields outside the default shape, from sparse cells only,
  // newest block first.
  Result<void> free_v_pass(uint8_t lane) {
    auto it = db_.sparse.find(LaneKey{realm_, lane});
    if (it == db_.sparse.end() || it->second.segments.empty()) return {};
    const Nat* max_v = nullptr;
    for (const Target* t : free_vs_) {
      if (!max_v || *max_v < t->v) max_v = &t->v;
    }
    ORV_ASSIGN(std::vector<SparseSegment> segs,
               it->second.segments.collect_block_order(db_.source<SparseSegment>()));
    std::reverse(segs.begin(), segs.end());
    std::vector<std::pair<Nat, Nat>> ranges;
    ranges.reserve(segs.size());
    for (const SparseSegment& s : segs) ranges.emplace_back(s.u_start, s.u_end);
    const std::vector<bool> flags = overlapping(ranges);

    std::unordered_set<std::pair<Nat, Nat>, UVHash> claimed;
    std::vector<vindex::DecodedCell> cells;
    for (size_t k = 0; k < segs.size(); ++k) {
      const SparseSegment& seg = segs[k];
      ORV_ASSIGN(vindex::GroupIndexPtr index, db_.sparse_block_index(seg));
      ORV_ASSIGN(blockcache::Payload payload, db_.block_payload_once(seg.block_off));
      uint64_t group = 0;
      uint64_t bytes_since = 0;
      for (const sparse::GroupEntry& g : index->entries) {
        if (group % kCheckEvery == kCheckEvery - 1) {
          ORV_TRY(check());
        } else if ((bytes_since += g.len) >= kCheckBytes) {
          bytes_since = 0;
          ORV_TRY(check());
        }
        ++group;
        ORV_TRY(check_group_start(seg, g));
        out_.sparse_groups_scanned += 1;
        if (routed_away(g.u)) continue;
        ORV_ASSIGN(std::span<const uint8_t> bytes, group_bytes(seg, *payload, g));
        cells.clear();
        ORV_TRY(decode_wanted(g.u, bytes, *max_v, cells));
        for (vindex::DecodedCell& c : cells) {
          if (flags[k] && !claimed.emplace(g.u, c.v).second) continue;
          if (c.value.tombstone) continue;
          for (const Target* t : free_vs_) {
            if (t->v == c.v) ORV_TRY(t->feed(lane, g.u, c.value.value));
          }
        }
      }
      ORV_TRY(check());
    }
    return {};
  }

  bool is_free_v(const Nat& v) const {
    return std::any_of(free_vs_.begin(), free_vs_.end(), [&](const Target* t) { return t->v == v; });
  }

  // The cells of one group at indexed v, in v order; cells above the
  // largest indexed v are not read, others are stepped over.
  Result<void> decode_wanted(const Nat& u, std::span<const uint8_t> bytes, const Nat& max_v,
                             std::vector<vindex::DecodedCell>& out) {
    if (bytes.empty()) return {};
    size_t pos = 0;
    ORV_ASSIGN(uint64_t n, nat::get_vu_u64(bytes, pos, "SPARSE count"));
    vindex::LazyResolver resolver(db_, realm_, u);
    Nat prev;
    for (uint64_t i = 0; i < n; ++i) {
      ORV_ASSIGN(vindex::CellHead head, vindex::read_head(bytes, pos, prev, &realm_));
      if (max_v < head.v) break;
      if (is_free_v(head.v)) {
        ORV_ASSIGN(SVal value, resolver.decode(head, bytes, pos));
        if (!out.empty() && out.back().v == head.v) {
          out.back().value = std::move(value);
        } else {
          out.push_back(vindex::DecodedCell{head.v, std::move(value), false, 0});
        }
      } else {
        ORV_TRY(resolver.skip(head, bytes, pos));
      }
      prev = std::move(head.v);
    }
    return {};
  }

  Db& db_;
  Spill& spill_;
  BuildScan& out_;
  const Nat& realm_;
  const schema::ShapeDef* base_ = nullptr;
  std::vector<Target*> shape_fields_;  // fields of the default shape
  std::vector<Target*> free_vs_;       // every other field
  bool layout_test_ = false;           // some layout of the realm is not CLASSIC
  bool int_keys_ = false;
};

}  // namespace

std::vector<bool> overlapping(std::span<const std::pair<Nat, Nat>> ranges) {
  std::vector<bool> flags(ranges.size(), false);
  if (ranges.empty()) return flags;
  std::vector<size_t> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ranges[a].first < ranges[b].first; });
  size_t kept = order[0];  // the range with the largest end so far
  for (size_t k = 1; k < order.size(); ++k) {
    const size_t i = order[k];
    if (ranges[i].first <= ranges[kept].second) {
      flags[i] = true;
      flags[kept] = true;
    }
    if (ranges[kept].second < ranges[i].second) kept = i;
  }
  return flags;
}

Result<BuildScan> build_maps(Db& db, std::span<const schema::IndexDef> defs, Spill& spill, bool int_keys) {
  BuildScan out;
  std::vector<Target> targets(defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    Target& t = targets[i];
    t.def = &defs[i];
    t.v = source_v(defs[i]);
    ORV_ASSIGN(t.gen, KeyGen::of(defs[i]));
    // References into an unordered_map survive its rehashing.
    t.maps[0] = &out.maps[IndexLane{defs[i].index_id, 0}];
    t.maps[1] = &out.maps[IndexLane{defs[i].index_id, 1}];
  }
  std::vector<Group> groups;
  for (Target& t : targets) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.realm == t.def->realm_id; });
    if (g == groups.end()) {
      groups.push_back(Group{t.def->realm_id, {}});
      g = groups.end() - 1;
    }
    g->targets.push_back(&t);
  }
  for (const Group& g : groups) {
    RealmScan scan(db, spill, out, g, int_keys);
    ORV_TRY(scan.run());
  }
  for (auto& [key, map] : out.maps) sort_buckets(map.entries);
  return out;
}

}  // namespace orvdb::db::index
