// Writing cells through a MATH layout: checks, realm planning, the write
// step and its undo.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/math/math_db.h"
#include "engine/schema/sparse.h"
#include "engine/storage/format.h"

namespace orvdb::db::math {

namespace {

using big::BigInt;
using error::Kind;
using mathexpr::LogicalCellKey;
using mathlayout::ResolvedMathCell;
using nat::Nat;

// Cells of one MATH layout are grouped by this many consecutive u per block
// group.
constexpr uint64_t kMathGroupSize = 100000000;

// Equal integers have equal signs and limbs, so this agrees with ==.
size_t hash_big(const BigInt& b) {
  size_t h = static_cast<size_t>(b.sign() + 1);
  for (size_t i = 0; i < b.limb_count(); ++i) h = h * 0x100000001b3ULL ^ b.limb(i);
  return h;
}

// Spreads the bits so that the low ones index a table well.
size_t mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(x ^ (x >> 31));
}

// Mixed after each part: a plain combine of small coordinates collides a lot.
size_t hash_target(const mathexpr::MathMapTarget& t) {
  size_t h = mix(hash_big(t.logical_realm));
  h = mix(h ^ hash_big(t.u));
  h = mix(h ^ hash_big(t.v_local));
  return mix(h ^ static_cast<uint64_t>(t.side));
}

bool same_cell(const mathexpr::MathMapTarget& a, const mathexpr::MathMapTarget& b) {
  return a.side == b.side && a.logical_realm == b.logical_realm && a.u == b.u && a.v_local == b.v_local;
}

// The index of the first item whose logical cell an earlier item already
// names. An open-addressed table of (item index, hash tag): no key is
// copied, and an item is only looked at when its tag matches.
std::optional<size_t> first_repeat(const std::vector<std::pair<mathexpr::MathMapTarget, val::Val>>& targets) {
  size_t cap = 16;
  while (cap < targets.size() + targets.size() / 4) cap *= 2;  // a table that stays in cache
  struct Slot {
    uint32_t tag = 0;
    uint32_t item = UINT32_MAX;  // a batch held in memory has far fewer items
  };
  std::vector<Slot> slots(cap);
  for (size_t i = 0; i < targets.size(); ++i) {
    const mathexpr::MathMapTarget& t = targets[i].first;
    const size_t h = hash_target(t);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t s = h & (cap - 1);; s = (s + 1) & (cap - 1)) {
      if (slots[s].item == UINT32_MAX) {
        slots[s] = Slot{tag, static_cast<uint32_t>(i)};
        break;
      }
      if (slots[s].tag == tag && same_cell(targets[slots[s].item].first, t)) return i;
    }
  }
  return std::nullopt;
}

std::string key_text(const LogicalCellKey& k) {
  return tuple_repr({std::get<0>(k).to_string(), std::get<1>(k).to_string(), std::get<2>(k).to_string(),
                     std::to_string(std::get<3>(k))});
}

std::string cell_text(const ResolvedMathCell& c) {
  return tuple_repr({c.physical_realm.to_string(), c.u.to_string(), c.v_local.to_string(), std::to_string(c.side)});
}

// A statistics entry; missing or not an integer counts 0.
int64_t stat(const val::Val& stats, std::string_view key) {
  const val::Val* v = stats.get(key);
  const int64_t* i = v ? v->if_int() : nullptr;
  return i ? *i : 0;
}

struct Planned {
  std::vector<mathlayout::MathRealmExtent> new_extents;
  BigInt new_count;
  bool planned = false;
};

struct Totals {
  int64_t cells = 0, blocks = 0, bytes = 0;
};

// Steps 1 to 10 of the write: realms, state, cells, the MATH block and,
// after planning, the validation. The caller undoes a failure.
Result<Totals> write_step(Db& db, const MathLayoutState& old, const mathlayout::MathRealmMap& new_map,
                          const Planned& plan, const std::vector<ResolvedMathCell>& cells,
                          const std::vector<std::pair<mathexpr::MathMapTarget, val::Val>>& targets,
                          bool overwrite) {
  for (const mathlayout::MathRealmExtent& e : plan.new_extents) {
    const Nat end = Nat::from_big(e.physical_end);
    for (Nat r = Nat::from_big(e.physical_start); r <= end; r = Nat::add_u64(r, 1)) {
      if (db.has_realm(r)) return fail(Kind::AllocationConflict, "Realm " + r.to_string() + " is no longer free");
      ORV_TRY(db.store_realm_def(r, "Realm " + r.to_string(), "", std::nullopt, Nat(0)));
    }
  }

  const uint64_t first_write = old.first_write_block_id.value_or(db.next_block_id);
  ORV_ASSIGN(MathLayoutState next, MathLayoutState::make(old.layout_id, old.spec, new_map, old.payload_type.name(),
                                                         true, old.created_block_id, first_write));
  next.max_intermediate_bits = old.max_intermediate_bits;
  State& st = state(db);
  st.math_layouts.insert_or_assign(next.layout_id, next);

  // Groups by (physical realm, lane) in order of first occurrence.
  std::vector<std::pair<std::pair<Nat, uint8_t>, std::vector<sparse::CellInput>>> groups;
  std::map<std::pair<Nat, uint8_t>, size_t> group_of;
  const uint8_t type = static_cast<uint8_t>(old.payload_type.code);
  const ResolvedMathCell* prev = nullptr;  // cells of one group tend to come in runs
  size_t g = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    const ResolvedMathCell& c = cells[i];
    if (!prev || prev->side != c.side || prev->physical_realm != c.physical_realm) {
      std::pair<Nat, uint8_t> key{Nat::from_big(c.physical_realm), static_cast<uint8_t>(c.side)};
      auto [it, fresh] = group_of.try_emplace(key, groups.size());
      if (fresh) groups.emplace_back(std::move(key), std::vector<sparse::CellInput>{});
      g = it->second;
    }
    prev = &c;
    groups[g].second.push_back(sparse::CellInput{Nat::from_big(c.u), Nat::from_big(c.v_local), targets[i].second,
                                                 false, type});
  }

  if (overwrite) {
    // The sparse write takes a cell once per call; of a cell named twice
    // the last value is the one that would stand.
    for (auto& entry : groups) {
      std::vector<sparse::CellInput>& group = entry.second;
      std::map<std::pair<Nat, Nat>, size_t> slot;
      std::vector<sparse::CellInput> kept;
      kept.reserve(group.size());
      for (sparse::CellInput& c : group) {
        auto [it, fresh] = slot.try_emplace({c.u, c.v}, kept.size());
        if (fresh) {
          kept.push_back(std::move(c));
        } else {
          kept[it->second].value = std::move(c.value);
        }
      }
      group = std::move(kept);
    }
  }

  Totals totals;
  for (auto& [key, group] : groups) {
    ORV_ASSIGN(val::Val stats,
               db.put_points_as(key.first, std::move(group), key.second, false, kMathGroupSize, next.layout_id));
    totals.cells += stat(stats, "cells");
    totals.blocks += stat(stats, "blocks");
    totals.bytes += stat(stats, "bytes");
  }

  ORV_ASSIGN(std::string text, next.to_val().to_json());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ORV_TRY(db.append_block_limit(format::kMathLayout, {bytes}, 0, std::nullopt));
  st.math_layouts.insert_or_assign(next.layout_id, std::move(next));

  if (plan.planned) ORV_TRY(validate_math_layout_state(db));
  return totals;
}

}  // namespace

Result<MathWrite> put_math_targets(Db& db, const MathLayoutState& state_in,
                                   const std::vector<std::pair<mathexpr::MathMapTarget, val::Val>>& targets,
                                   bool overwrite, bool commit) {
  // 1. Repeated cells; with overwrite a repeat is allowed and nothing is checked.
  if (!overwrite) {
    if (std::optional<size_t> i = first_repeat(targets)) {
      return fail(Kind::MathCellConflict,
                  "Batch contains target cell more than once: " + key_text(targets[*i].first.logical_cell_key()));
    }
  }

  // 2. Nothing to write: the layout stays as it is.
  if (targets.empty()) {
    if (commit) ORV_TRY(db.commit());
    val::Val report = val::Val::dict();
    report.set("cells", val::Val(0));
    report.set("new_realms", val::Val(0));
    report.set("blocks", val::Val(0));
    return MathWrite{std::move(report), {}};
  }

  // Sides are lanes; anything else would wrap when narrowed to a lane byte.
  for (const auto& item : targets) {
    if (item.first.side < 0 || item.first.side > 1) {
      return fail(error::Error::value("lane must be 0 (NL) or 1 (NR), got " + std::to_string(item.first.side)));
    }
  }

  // 3. and 4. The logical realms, resolved until the first unmapped one.
  // Sorted through pointers, skipping runs of one realm, so that only the
  // distinct realms are copied.
  std::vector<const BigInt*> realm_refs;
  for (const auto& item : targets) {
    const BigInt& r = item.first.logical_realm;
    if (realm_refs.empty() || *realm_refs.back() != r) realm_refs.push_back(&r);
  }
  std::sort(realm_refs.begin(), realm_refs.end(), [](const BigInt* a, const BigInt* b) { return *a < *b; });
  realm_refs.erase(std::unique(realm_refs.begin(), realm_refs.end(),
                               [](const BigInt* a, const BigInt* b) { return *a == *b; }),
                   realm_refs.end());
  std::vector<BigInt> logical;
  logical.reserve(realm_refs.size());
  for (const BigInt* r : realm_refs) logical.push_back(*r);
  realm_refs = {};
  bool unmapped = false;
  for (const BigInt& realm : logical) {
    ORV_ASSIGN(std::optional<BigInt> physical, state_in.realm_map.resolve(realm));
    if (!physical) {
      unmapped = true;
      break;
    }
  }

  // 5. Planning.
  Planned plan;
  plan.new_count = BigInt(0);
  if (unmapped) {
    ORV_ASSIGN(mathlayout::CoreLayoutSnapshot snapshot, math_layout_snapshot(db));
    ORV_ASSIGN(mathlayout::MathAllocationPlan p, mathlayout::plan_math_realms(snapshot, state_in.realm_map, logical));
    if (!p.ok) return fail(Kind::RealmBudget, p.message);
    ORV_TRY(mathlayout::validate_plan(snapshot, state_in.realm_map, p));
    plan.new_extents = std::move(p.new_extents);
    plan.new_count = std::move(p.new_count);
    plan.planned = true;
  }

  // 6. The grown realm map.
  std::vector<mathlayout::MathRealmExtent> merged = state_in.realm_map.extents;
  merged.insert(merged.end(), plan.new_extents.begin(), plan.new_extents.end());
  ORV_ASSIGN(merged, mathlayout::coalesce_math_extents(std::move(merged)));
  ORV_ASSIGN(mathlayout::MathRealmMap new_map,
             mathlayout::MathRealmMap::make(state_in.realm_map.layout_id, state_in.spec.mapping.fingerprint(),
                                            std::move(merged), state_in.realm_map.realm_auto_limit));

  // 7. Physical cells, in batch order.
  // Each logical realm is resolved once; a target whose realm or
  // coordinates would fail goes through the full resolution, which gives the
  // error.
  std::vector<std::optional<BigInt>> physical_of(logical.size());
  for (size_t k = 0; k < logical.size(); ++k) {
    if (auto p = new_map.resolve(logical[k])) physical_of[k] = std::move(*p);
  }
  std::vector<ResolvedMathCell> cells;
  cells.reserve(targets.size());
  size_t k = 0;
  for (const auto& item : targets) {
    const mathexpr::MathMapTarget& t = item.first;
    if (logical[k] != t.logical_realm) {
      k = static_cast<size_t>(std::lower_bound(logical.begin(), logical.end(), t.logical_realm) - logical.begin());
    }
    if (physical_of[k] && t.u.sign() > 0 && t.v_local.sign() > 0) {
      // Filled in place: a temporary would cost three more big integers.
      ResolvedMathCell& c = cells.emplace_back();
      c.physical_realm = *physical_of[k];
      c.u = t.u;
      c.v_local = t.v_local;
      c.side = t.side;
      continue;
    }
    ORV_ASSIGN(ResolvedMathCell c, mathlayout::resolve_math_target(new_map, t));
    cells.push_back(std::move(c));
  }

  // 8. Occupied cells; realms this batch allocates hold nothing yet.
  if (!overwrite) {
    std::unordered_map<Nat, bool, nat::NatHash> defined;
    const BigInt* last = nullptr;  // cells of one realm tend to come in runs
    bool last_defined = false;
    for (const ResolvedMathCell& c : cells) {
      if (!last || *last != c.physical_realm) {
        Nat realm = Nat::from_big(c.physical_realm);
        auto it = defined.find(realm);
        if (it == defined.end()) it = defined.emplace(realm, db.has_realm(realm)).first;
        last = &c.physical_realm;
        last_defined = it->second;
      }
      if (!last_defined) continue;
      Nat realm = Nat::from_big(c.physical_realm);
      ORV_ASSIGN(std::optional<val::Val> held, db.get_cell_value(realm, Nat::from_big(c.u), Nat::from_big(c.v_local),
                                                                 static_cast<uint8_t>(c.side)));
      if (held) return fail(Kind::MathCellConflict, "Target cell " + cell_text(c) + " is already occupied");
    }
  }

  // 9. The mark, and what the undo reloads.
  const Mark mark = db.mark();
  std::optional<val::Val> undo_schema;
  if (plan.planned) undo_schema = db.export_schema();

  // 10. and 11.
  auto written = write_step(db, state_in, new_map, plan, cells, targets, overwrite);
  if (!written) {
    if (!plan.planned) {
      state(db).math_layouts.insert_or_assign(state_in.layout_id, state_in);
      undo_schema = db.export_schema();
    }
    auto undone = db.rollback_math_tail(mark.end, mark.next_block_id, mark.working_end, *undo_schema,
                                        mark.schema_changed);
    if (!undone) {
      // Half reloaded, the handle could write over live data.
      db.state_unclear = true;
      return fail(std::move(undone).error());
    }
    return fail(std::move(written).error());
  }

  // A failed commit may already have published a superblock that points at
  // the blocks written above; cutting them off would break the file.
  if (commit) ORV_TRY(db.commit());

  val::Val report = val::Val::dict();
  report.set("cells", val::Val(written->cells));
  report.set("blocks", val::Val(written->blocks));
  report.set("bytes", val::Val(written->bytes));
  report.set("new_realms", val::Val::from_bigint(plan.new_count));
  report.set("mapped_realms", val::Val::from_bigint(new_map.mapped_count()));
  val::List extents;
  for (const mathlayout::MathRealmExtent& e : new_map.extents) extents.push_back(e.to_val());
  report.set("realm_extents", val::Val(std::move(extents)));
  return MathWrite{std::move(report), std::move(cells)};
}

}  // namespace orvdb::db::math
