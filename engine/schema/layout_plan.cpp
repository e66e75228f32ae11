// Layout change planning: how the routing of a realm's u numbers changes
// with a proposed layout, and how much stored data lies where the owner
// changes. Reads only.
//
// Besides the u intervals whose owning layout changes, two kinds of interval
// count where they hold live sparse cells without a type byte, whose values
// are read through the declared field of their address: intervals that had
// no layout before (their cells took the type of the realm's extension
// fields), and intervals of a replaced layout whose new definition maps cells
// differently (kind, shape, params or plug-in). A new declared field would
// misread such cells or leave them unreadable. Dense records carry their
// shape and are not affected there.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "engine/schema/routing.h"
#include "engine/schema/db.h"

namespace orvdb::db {

using layout::RoutingChange;
using layout::RoutingOwner;
using nat::Nat;
using schema::LayoutDef;
using val::Val;

namespace {

constexpr size_t kSampleMax = 12;

std::optional<RoutingOwner> owner_of(const LayoutDef* l) {
  if (!l) return std::nullopt;
  return RoutingOwner::of(*l);
}

// Every stored cell and record of the interval is at risk.
bool relevant(const RoutingChange& c) { return c.old && (!c.new_ || c.new_->layout_id != c.old->layout_id); }

// Only sparse cells that need their declared field are at risk: the
// interval had no layout, or its layout is redefined in place.
bool typing_changes(const RoutingChange& c) {
  return c.new_ && (!c.old || c.old->layout_id == c.new_->layout_id);
}

// Whether two definitions declare the same fields for the same addresses.
bool same_mapping(const LayoutDef& a, const LayoutDef& b) {
  return a.kind == b.kind && a.shape_id == b.shape_id && a.params == b.params && a.plugin == b.plugin;
}

// Whether [lo, hi] meets the change.
bool meets(const RoutingChange& c, const Nat& lo, const Nat& hi) { return c.from <= hi && (!c.to || lo <= *c.to); }

Val impact_val(bool unsafe, const Nat& dense, uint64_t groups, uint64_t cells, const std::set<Nat>& sample,
               uint64_t intervals) {
  Val out = Val::dict();
  out.set("unsafe", Val(unsafe));
  out.set("dense_records_at_risk_upper_bound", Val::nat(dense));
  out.set("sparse_u_groups_at_risk", Val(groups));
  out.set("sparse_cells_at_risk", Val(cells));
  Val list = Val::list();
  for (const Nat& u : sample) list.push(Val::nat(u));
  out.set("sample_u", std::move(list));
  out.set("routing_intervals_at_risk", Val(intervals));
  return out;
}

// A sparse (lane, u) group found in a changed interval.
struct Group {
  uint8_t lane = 0;
  Nat u;
  size_t change = 0;  // index into the changes
};

}  // namespace

std::vector<RoutingChange> Db::routing_change_intervals(const LayoutDef& proposed,
                                                        std::optional<uint64_t> leave_out) const {
  const Nat& realm = proposed.realm_id;
  const std::vector<const LayoutDef*> current = realm_layout_defs(realm);
  std::vector<const LayoutDef*> next;
  next.reserve(current.size() + 1);
  // The replaced definition, when the proposed one maps its cells otherwise.
  const LayoutDef* redefined = nullptr;
  for (const LayoutDef* l : current) {
    if (!leave_out || l->layout_id != *leave_out) {
      next.push_back(l);
    } else if (l->layout_id == proposed.layout_id && !same_mapping(*l, proposed)) {
      redefined = l;
    }
  }
  next.push_back(&proposed);

  std::set<Nat> bounds{Nat(1)};
  auto add = [&](const LayoutDef* l) {
    bounds.insert(l->u_start);
    if (l->u_end) bounds.insert(Nat::add_u64(*l->u_end, 1));
  };
  for (const LayoutDef* l : current) add(l);
  for (const LayoutDef* l : next) add(l);
  bounds.erase(Nat(0));

  std::vector<RoutingChange> out;
  for (auto it = bounds.begin(); it != bounds.end(); ++it) {
    const Nat& from = *it;
    auto after = std::next(it);
    std::optional<Nat> to;
    if (after != bounds.end()) to = *Nat::checked_sub(*after, Nat(1));

    const LayoutDef* was = winner_from(current, realm, from);
    const LayoutDef* will = winner_from(next, realm, from);
    if (!was && !will) continue;
    if (was && will && was->layout_id == will->layout_id && !(was == redefined && will == &proposed)) continue;
    std::optional<RoutingOwner> old = owner_of(was);
    std::optional<RoutingOwner> new_ = owner_of(will);

    if (!out.empty()) {
      RoutingChange& last = out.back();
      if (last.to && Nat::add_u64(*last.to, 1) == from && last.old == old && last.new_ == new_) {
        last.to = std::move(to);
        continue;
      }
    }
    out.push_back(RoutingChange{from, std::move(to), std::move(old), std::move(new_)});
  }
  return out;
}

Result<Val> Db::occupied_routing_impact(const LayoutDef& proposed, std::span<const RoutingChange> changes) {
  const Nat& realm = proposed.realm_id;
  uint64_t relevant_count = 0;
  bool any_typing = false;
  for (const RoutingChange& c : changes) {
    if (relevant(c)) ++relevant_count;
    else if (typing_changes(c)) any_typing = true;
  }
  if (relevant_count == 0 && !any_typing) return impact_val(false, Nat(0), 0, 0, {}, 0);

  // The first values found, kept while fewer than kSampleMax.
  std::set<Nat> sample;
  auto note = [&](const Nat& u) {
    if (sample.size() < kSampleMax) sample.insert(u);
  };

  // Dense records: u positions covered by segments inside relevant changes,
  // each position once per lane.
  Nat dense_total(0);
  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    if (relevant_count == 0) break;
    auto idx = dense.find(LaneKey{realm, lane});
    if (idx == dense.end()) continue;
    ORV_ASSIGN(std::vector<DenseSegment> segs, idx->second.segments.collect_by_start(source<DenseSegment>()));
    std::vector<std::pair<Nat, Nat>> spans;
    for (const DenseSegment& seg : segs) {
      for (const RoutingChange& c : changes) {
        if (!relevant(c)) continue;
        const Nat& lo = Nat::max(seg.u_start, c.from);
        const Nat& hi = c.to && *c.to < seg.u_end ? *c.to : seg.u_end;
        if (hi < lo) continue;
        note(lo);
        spans.emplace_back(lo, hi);
      }
    }
    std::sort(spans.begin(), spans.end());
    std::optional<std::pair<Nat, Nat>> run;
    auto close = [&] {
      if (run) dense_total = Nat::add(dense_total, Nat::add_u64(*Nat::checked_sub(run->second, run->first), 1));
    };
    for (auto& [lo, hi] : spans) {
      if (run && lo <= Nat::add_u64(run->second, 1)) {
        if (run->second < hi) run->second = hi;
        continue;
      }
      close();
      run.emplace(lo, hi);
    }
    close();
  }

  // Sparse groups inside relevant or retyping changes, in block order.
  std::vector<Group> groups;
  std::set<std::pair<uint8_t, Nat>> seen;
  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    auto idx = sparse.find(LaneKey{realm, lane});
    if (idx == sparse.end()) continue;
    ORV_ASSIGN(std::vector<SparseSegment> segs, idx->second.segments.collect_block_order(source<SparseSegment>()));
    for (const SparseSegment& seg : segs) {
      bool touched = false;
      for (const RoutingChange& c : changes) {
        if ((relevant(c) || typing_changes(c)) && meets(c, seg.u_start, seg.u_end)) {
          touched = true;
          break;
        }
      }
      if (!touched) continue;
      ORV_ASSIGN(vindex::GroupIndexPtr index, sparse_block_index(seg));
      for (const sparse::GroupEntry& g : index->entries) {
        for (size_t i = 0; i < changes.size(); ++i) {
          const RoutingChange& c = changes[i];
          if (!(relevant(c) || typing_changes(c)) || !c.contains(g.u)) continue;
          if (seen.emplace(lane, g.u).second) groups.push_back(Group{lane, g.u, i});
          // The other u enter the sample only once found at risk.
          if (relevant(c)) note(g.u);
          break;
        }
      }
    }
  }

  uint64_t groups_at_risk = 0;
  uint64_t cells_at_risk = 0;
  std::set<size_t> typing_at_risk;
  for (const Group& g : groups) {
    uint64_t live = 0;
    if (relevant(changes[g.change])) {
      ORV_ASSIGN(vindex::MergedCellsPtr merged, sparse_updates_for_u(realm, g.u, g.lane));
      for (const auto& [v, cell] : merged->cells) {
        if (!cell.first.is_tombstone()) ++live;
      }
    } else {
      // Newest cell per v with its type-byte flag; a cell is at risk when
      // its value needs the declared field to be read (not a tombstone, not
      // None, no type byte).
      std::vector<SparseSegment> segs;
      ORV_TRY(sparse.find(LaneKey{realm, g.lane})->second.segments.stab(source<SparseSegment>(), g.u, segs));
      std::sort(segs.begin(), segs.end(),
                [](const SparseSegment& a, const SparseSegment& b) { return a.block_id < b.block_id; });
      std::map<Nat, bool> needs_field;
      for (const SparseSegment& seg : segs) {
        ORV_ASSIGN(std::optional<vindex::RecordBytes> bytes, read_sparse_record_bytes(seg, g.u));
        if (!bytes) continue;
        ORV_ASSIGN(std::vector<vindex::DecodedCell> cells, decode_sparse_record(realm, g.u, bytes->bytes.bytes()));
        for (const vindex::DecodedCell& d : cells) {
          needs_field.insert_or_assign(d.v, !d.value.is_tombstone() && !d.value.value.is_none() && !d.explicit_type);
        }
      }
      for (const auto& [v, at_risk] : needs_field) live += at_risk ? 1 : 0;
      if (live > 0) {
        note(g.u);
        typing_at_risk.insert(g.change);
      }
    }
    if (live > 0) {
      ++groups_at_risk;
      cells_at_risk += live;
    }
  }

  const bool unsafe = dense_total != Nat(0) || cells_at_risk != 0;
  return impact_val(unsafe, dense_total, groups_at_risk, cells_at_risk, sample,
                    relevant_count + typing_at_risk.size());
}

Result<Val> Db::plan_layout_candidate(const LayoutDef& proposed, std::optional<uint64_t> leave_out,
                                      std::string_view action) {
  std::vector<RoutingChange> changes = routing_change_intervals(proposed, leave_out);
  ORV_ASSIGN(Val impact, occupied_routing_impact(proposed, changes));
  const Val* flag = impact.is_dict() ? impact.get("unsafe") : nullptr;
  const bool unsafe = flag && flag->is_truthy();
  ORV_ASSIGN(Val spacemap, effective_spacemap(proposed));

  Val prop = Val::dict();
  prop.set("u_start", Val::nat(proposed.u_start));
  prop.set("u_end", proposed.u_end ? Val::nat(*proposed.u_end) : Val());
  prop.set("priority", Val(proposed.priority));
  prop.set("spacemap", std::move(spacemap));
  Val list = Val::list();
  for (const RoutingChange& c : changes) list.push(c.to_val());

  Val plan = Val::dict();
  plan.set("action", Val(action));
  plan.set("layout_id", Val(proposed.layout_id));
  plan.set("layout_name", Val(proposed.name));
  plan.set("kind", Val(proposed.kind.name()));
  plan.set("realm", Val::nat(proposed.realm_id));
  plan.set("proposed", std::move(prop));
  plan.set("routing_changes", std::move(list));
  plan.set("occupied_impact", std::move(impact));
  plan.set("status", Val(unsafe ? "unsafe" : "safe"));
  plan.set("safe", Val(!unsafe));
  return plan;
}

}  // namespace orvdb::db
