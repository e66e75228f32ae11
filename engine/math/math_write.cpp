// Writing cells through a MATH layout: checks, realm planning, the write
// step and its undo.
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

size_t hash_big(const BigInt& b) {
  if (b.fits_i64()) return std::hash<int64_t>()(b.to_i64());
  return std::hash<std::string>()(b.to_string());
}

struct KeyHash {
  size_t operator()(const LogicalCellKey& k) const noexcept {
    size_t h = hash_big(std::get<0>(k));
    for (size_t x : {hash_big(std::get<1>(k)), hash_big(std::get<2>(k)), std::hash<int64_t>()(std::get<3>(k))}) {
      h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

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
  for (size_t i = 0; i < cells.size(); ++i) {
    const ResolvedMathCell& c = cells[i];
    std::pair<Nat, uint8_t> key{Nat::from_big(c.physical_realm), static_cast<uint8_t>(c.side)};
    auto [it, fresh] = group_of.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back(std::move(key), std::vector<sparse::CellInput>{});
    sparse::CellInput in{Nat::from_big(c.u), Nat::from_big(c.v_local), val::Val(), false, type};
    in.value = targets[i].second;
    groups[it->second].second.push_back(std::move(in));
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
  // 1. Repeated cells.
  {
    std::unordered_set<LogicalCellKey, KeyHash> seen;
    seen.reserve(targets.size());
    for (const auto& item : targets) {
      LogicalCellKey key = item.first.logical_cell_key();
      if (!seen.insert(key).second && !overwrite) {
        return fail(Kind::MathCellConflict, "Batch contains target cell more than once: " + key_text(key));
      }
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
  std::vector<BigInt> logical;
  logical.reserve(targets.size());
  for (const auto& item : targets) logical.push_back(item.first.logical_realm);
  std::sort(logical.begin(), logical.end());
  logical.erase(std::unique(logical.begin(), logical.end()), logical.end());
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
  std::vector<ResolvedMathCell> cells;
  cells.reserve(targets.size());
  for (const auto& item : targets) {
    ORV_ASSIGN(ResolvedMathCell c, mathlayout::resolve_math_target(new_map, item.first));
    cells.push_back(std::move(c));
  }

  // 8. Occupied cells; realms this batch allocates hold nothing yet.
  if (!overwrite) {
    std::unordered_map<Nat, bool, nat::NatHash> defined;
    for (const ResolvedMathCell& c : cells) {
      Nat realm = Nat::from_big(c.physical_realm);
      auto it = defined.find(realm);
      if (it == defined.end()) it = defined.emplace(realm, db.has_realm(realm)).first;
      if (!it->second) continue;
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
