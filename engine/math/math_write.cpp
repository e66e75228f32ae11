// Writing cells through a MATH layout: checks, realm planning, the write
// step and its undo.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

// The word of a positive integer below 2^64, read in place; false for
// anything else.
inline bool small_positive(const BigInt& b, uint64_t& word) {
  mpz_srcptr z = b.get();
  if (z->_mp_size != 1) return false;
  word = z->_mp_d[0];
  return true;
}

// Nat::from_big without a call for the usual one-word value.
inline Nat to_nat(const BigInt& b) {
  uint64_t w;
  return small_positive(b, w) ? Nat(w) : Nat::from_big(b);
}

// Three-way comparison that compares one-word positive values in place.
inline int compare(const BigInt& a, const BigInt& b) {
  uint64_t x, y;
  if (small_positive(a, x) && small_positive(b, y)) return x < y ? -1 : x > y ? 1 : 0;
  const int c = mpz_cmp(a.get(), b.get());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

inline bool same(const BigInt& a, const BigInt& b) { return compare(a, b) == 0; }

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
  return a.side == b.side && same(a.logical_realm, b.logical_realm) && same(a.u, b.u) && same(a.v_local, b.v_local);
}

using Batch = std::vector<std::pair<mathexpr::MathMapTarget, val::Val>>;

// What one pass over the batch finds: the first item whose logical cell an
// earlier item already names (only looked for when asked), the first item
// whose side is no lane, and the logical realms, one pointer per run.
struct Scan {
  std::optional<size_t> repeat;
  std::optional<size_t> bad_side;
  std::vector<const BigInt*> realm_runs;
};

// Whether a names a logical cell before b in the order (logical realm, u,
// local v, side).
bool before(const mathexpr::MathMapTarget& a, const mathexpr::MathMapTarget& b) {
  if (int c = compare(a.logical_realm, b.logical_realm)) return c < 0;
  if (int c = compare(a.u, b.u)) return c < 0;
  if (int c = compare(a.v_local, b.v_local)) return c < 0;
  return a.side < b.side;
}

// A batch in strictly ascending cell order (as an import or an ordered
// evaluation gives it) cannot name a cell twice, and is seen to be one by
// comparing neighbours. From the first item out of order on, repeats are
// looked for through an open-addressed table of (item index, hash tag): no
// key is copied, and an item is only looked at when its tag matches. The
// table is larger than the caches, so the hashes of the next few items are
// computed ahead and their slots fetched while the current one is placed.
// Stops at the first repeat.
Scan scan_batch(const Batch& targets, bool find_repeats) {
  Scan out;
  const size_t n = targets.size();
  size_t ordered = n;  // items [0, ordered) are strictly ascending
  for (size_t i = 0; i < n; ++i) {
    const mathexpr::MathMapTarget& t = targets[i].first;
    if (!out.bad_side && (t.side < 0 || t.side > 1)) out.bad_side = i;
    const BigInt& r = t.logical_realm;
    if (out.realm_runs.empty() || !same(*out.realm_runs.back(), r)) out.realm_runs.push_back(&r);
    if (find_repeats && ordered == n && i > 0 && !before(targets[i - 1].first, t)) ordered = i;
  }
  if (!find_repeats || ordered == n) return out;

  struct Slot {
    uint32_t tag = 0;
    uint32_t item = UINT32_MAX;  // a batch held in memory has far fewer items
  };
  size_t cap = 16;
  while (cap < n + n / 4) cap *= 2;
  std::vector<Slot> slots(cap);
  const size_t mask = cap - 1;
  constexpr size_t kAhead = 16;  // a power of two
  size_t ahead[kAhead];
  for (size_t j = 0; j < n && j < kAhead; ++j) {
    ahead[j] = hash_target(targets[j].first);
    __builtin_prefetch(&slots[ahead[j] & mask]);
  }
  for (size_t i = 0; i < n; ++i) {
    const mathexpr::MathMapTarget& t = targets[i].first;
    const size_t h = ahead[i & (kAhead - 1)];
    if (i + kAhead < n) {
      const size_t next = hash_target(targets[i + kAhead].first);
      ahead[i & (kAhead - 1)] = next;
      __builtin_prefetch(&slots[next & mask]);
    }
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      if (slots[s].item == UINT32_MAX) {
        slots[s] = Slot{tag, static_cast<uint32_t>(i)};
        break;
      }
      if (slots[s].tag == tag && same_cell(targets[slots[s].item].first, t)) {
        out.repeat = i;
        return out;
      }
    }
  }
  return out;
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

// The sparse-write groups, (physical realm, lane) in order of first
// occurrence, with their sizes and each resolved cell's group.
struct Grouping {
  std::vector<std::pair<Nat, uint8_t>> keys;
  std::vector<size_t> sizes;
  std::vector<uint32_t> group_at;  // a batch held in memory has far fewer items
};

struct Totals {
  int64_t cells = 0, blocks = 0, bytes = 0;
};

// Steps 1 to 10 of the write: realms, state, cells, the MATH block and,
// after planning, the validation. The caller undoes a failure.
Result<Totals> write_step(Db& db, const MathLayoutState& old, const mathlayout::MathRealmMap& new_map,
                          const Planned& plan, const std::vector<ResolvedMathCell>& cells, const Grouping& grouping,
                          const std::vector<std::pair<mathexpr::MathMapTarget, val::Val>>& targets, bool overwrite) {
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

  // The groups, each filled at its final size.
  std::vector<std::pair<std::pair<Nat, uint8_t>, std::vector<sparse::CellInput>>> groups;
  groups.reserve(grouping.keys.size());
  for (size_t g = 0; g < grouping.keys.size(); ++g) {
    groups.emplace_back(grouping.keys[g], std::vector<sparse::CellInput>{});
    groups.back().second.reserve(grouping.sizes[g]);
  }
  const uint8_t type = static_cast<uint8_t>(old.payload_type.code);
  for (size_t i = 0; i < cells.size(); ++i) {
    // Filled in place: a temporary would be moved and destroyed once more.
    sparse::CellInput& c = groups[grouping.group_at[i]].second.emplace_back();
    c.u = cells[i].u;
    c.v = cells[i].v_local;
    c.value = targets[i].second;
    c.type_code = type;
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
  // 1. Repeated cells; with overwrite a repeat is allowed and nothing is
  // checked. The same pass checks the sides and collects the logical realms
  // of step 3.
  Scan scan = scan_batch(targets, !overwrite);
  if (scan.repeat) {
    return fail(Kind::MathCellConflict, "Batch contains target cell more than once: " +
                                            key_text(targets[*scan.repeat].first.logical_cell_key()));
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
  if (scan.bad_side) {
    return fail(error::Error::value("lane must be 0 (NL) or 1 (NR), got " +
                                    std::to_string(targets[*scan.bad_side].first.side)));
  }

  // 3. and 4. The logical realms, resolved until the first unmapped one.
  // Sorted through pointers, one per run of a realm, so that only the
  // distinct realms are copied.
  std::vector<const BigInt*>& realm_refs = scan.realm_runs;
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
  std::vector<std::optional<Nat>> physical_of(logical.size());
  for (size_t k = 0; k < logical.size(); ++k) {
    auto p = new_map.resolve(logical[k]);
    if (p && *p) physical_of[k] = Nat::from_big(std::move(**p));
  }
  // The same pass assigns each cell its sparse-write group: distinct
  // logical realms have distinct physical realms, so (realm index, side)
  // names the group; and notes the runs of one realm for step 8.
  std::vector<ResolvedMathCell> cells;
  cells.reserve(targets.size());
  Grouping grouping;
  grouping.group_at.reserve(targets.size());
  std::vector<uint32_t> group_slot(logical.size() * 2, UINT32_MAX);
  struct Run {
    size_t start, k;
  };
  std::vector<Run> runs;
  size_t k = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const mathexpr::MathMapTarget& t = targets[i].first;
    if (!same(logical[k], t.logical_realm)) {
      k = static_cast<size_t>(std::lower_bound(logical.begin(), logical.end(), t.logical_realm) - logical.begin());
    }
    if (runs.empty() || runs.back().k != k) runs.push_back(Run{i, k});
    if (physical_of[k] && t.u.sign() > 0 && t.v_local.sign() > 0) {
      ResolvedMathCell& c = cells.emplace_back();
      c.physical_realm = *physical_of[k];
      c.u = to_nat(t.u);
      c.v_local = to_nat(t.v_local);
      c.side = t.side;
    } else {
      ORV_ASSIGN(ResolvedMathCell c, mathlayout::resolve_math_target(new_map, t));
      cells.push_back(std::move(c));
    }
    uint32_t& g = group_slot[k * 2 + static_cast<size_t>(t.side)];
    if (g == UINT32_MAX) {
      g = static_cast<uint32_t>(grouping.keys.size());
      grouping.keys.emplace_back(cells.back().physical_realm, static_cast<uint8_t>(t.side));
      grouping.sizes.push_back(0);
    }
    grouping.group_at.push_back(g);
    ++grouping.sizes[g];
  }

  // 8. Occupied cells; realms this batch allocates hold nothing yet. Each
  // realm is looked up once, and the cells of a realm that is not defined
  // are skipped run by run.
  if (!overwrite) {
    std::vector<int8_t> defined(logical.size(), -1);
    for (size_t r = 0; r < runs.size(); ++r) {
      const size_t rk = runs[r].k;
      if (defined[rk] < 0) defined[rk] = db.has_realm(*physical_of[rk]) ? 1 : 0;
      if (defined[rk] == 0) continue;
      const size_t end = r + 1 < runs.size() ? runs[r + 1].start : cells.size();
      for (size_t i = runs[r].start; i < end; ++i) {
        const ResolvedMathCell& c = cells[i];
        ORV_ASSIGN(std::optional<val::Val> held,
                   db.get_cell_value(c.physical_realm, c.u, c.v_local, static_cast<uint8_t>(c.side)));
        if (held) return fail(Kind::MathCellConflict, "Target cell " + cell_text(c) + " is already occupied");
      }
    }
  }

  // 9. The mark, and what the undo reloads.
  const Mark mark = db.mark();
  std::optional<val::Val> undo_schema;
  if (plan.planned) undo_schema = db.export_schema();

  // 10. and 11.
  auto written = write_step(db, state_in, new_map, plan, cells, grouping, targets, overwrite);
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
