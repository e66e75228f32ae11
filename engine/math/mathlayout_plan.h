// Realm planning of MATH layouts: physical realms for new logical realms.
//
// A physical realm has at most one owner, the core schema ("CORE") or one
// MATH layout ("MATH" and its id). A `CoreLayoutSnapshot` lists every owned
// range of physical realms at one revision of the database's layout state.
// `plan_math_realms` finds the requested logical realms a realm map does not
// map yet, applies the layout's realm auto limit and gives each run of them
// the lowest free physical realms, first fit from 1. `validate_plan` proves
// a plan still fits the current snapshot and map before it is applied;
// `resolve_math_target` turns a target into its physical cell.
//
// Snapshots and plans are values made for one write and dropped after it;
// a snapshot must come from `make` (its lookups rely on the sorted,
// disjoint extents). Nothing here is persisted, and a failed call leaves its inputs untouched.
// An over-budget plan is a result (`ok` false), not an error. All numbers
// are big integers and all ranges inclusive; no call enumerates realm
// numbers beyond the extents it is given.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/math/mathexpr_map.h"
#include "engine/math/mathlayout.h"
#include "engine/value/nat.h"

namespace orvdb::mathlayout {

struct OwnedRealmExtent {
  BigInt start;
  BigInt end;
  std::string owner_kind;  // "MATH" or "CORE"; stored untrimmed, not blank
  BigInt owner_id;

  // LayoutState "start must be a positive integer", "end must be a positive
  // integer", "OwnedRealmExtent: end < start", "owner_kind must not be
  // empty", "owner_id must be a positive integer".
  static Result<OwnedRealmExtent> make(BigInt start, BigInt end, std::string owner_kind, BigInt owner_id);
  // Whether the extent shares a realm with start..end.
  bool overlaps(const BigInt& lo, const BigInt& hi) const { return start <= hi && lo <= end; }

  friend bool operator==(const OwnedRealmExtent&, const OwnedRealmExtent&) = default;
};

struct CoreLayoutSnapshot {
  std::vector<OwnedRealmExtent> extents;  // sorted by (start, end), disjoint
  BigInt revision;                        // >= 0

  // Sorts the extents (touching extents of one owner stay apart).
  // LayoutState "revision must be >= 0", "core snapshot has overlapping
  // realm allocations".
  static Result<CoreLayoutSnapshot> make(BigInt revision, std::vector<OwnedRealmExtent> extents);
  // Whether no extent overlaps start..end. LayoutState "start must be a
  // positive integer", "end must be a positive integer", "end < start".
  Result<bool> is_free(const BigInt& start, const BigInt& end) const;
  // The extent holding the realm, or null. LayoutState "realm_id must be a
  // positive integer".
  Result<const OwnedRealmExtent*> owner_at(const BigInt& realm) const;
};

// Sorted by (start, end); extents of one owner (kind compared exactly) that
// continue each other are merged. LayoutState "overlapping realm allocation
// on commit".
Result<std::vector<OwnedRealmExtent>> coalesce_owned(std::vector<OwnedRealmExtent> extents);

struct MathAllocationPlan {
  std::string message;  // "OK", or the budget message when !ok
  std::string map_state_fingerprint;
  std::string mapping_fingerprint;
  std::vector<BigInt> requested;  // ascending, unique
  std::vector<BigInt> missing;    // requested and unmapped, ascending
  std::vector<std::pair<BigInt, BigInt>> missing_ranges;
  std::vector<MathRealmExtent> new_extents;        // one per missing range; empty when !ok
  std::vector<MathRealmExtent> resulting_extents;  // the map's when !ok
  BigInt core_revision;
  BigInt layout_id;
  BigInt existing_count;
  BigInt new_count;
  BigInt resulting_count;
  BigInt realm_auto_limit;
  bool ok = false;

  friend bool operator==(const MathAllocationPlan&, const MathAllocationPlan&) = default;
};

// The three coordinates are positive integers of any size, held as natural
// numbers: a value below 2^64 needs no allocation, so a batch of resolved
// cells costs no big integer per cell.
struct ResolvedMathCell {
  nat::Nat physical_realm;
  nat::Nat u;
  nat::Nat v_local;  // the v of the cell within the physical realm
  int64_t side = 0;

  friend bool operator==(const ResolvedMathCell&, const ResolvedMathCell&) = default;
};

// Every physical realm of the map is owned by MATH (any case) with the map's
// layout id. LayoutState "persisted MATH realm {r} is missing from the core
// allocation", "persisted MATH realm {r} belongs to {kind}:{id}, not
// MATH:{layout id}".
Result<void> validate_map_against_snapshot(const CoreLayoutSnapshot& snapshot, const MathRealmMap& map);

// The errors of validate_map_against_snapshot; LayoutState "logical_realm
// must be a positive integer". Over budget: ok false with the message
// "MATH realm auto limit exceeded: existing={}, new={}, resulting={}, limit={}".
Result<MathAllocationPlan> plan_math_realms(const CoreLayoutSnapshot& snapshot, const MathRealmMap& map,
                                            const std::vector<BigInt>& logical_realms);

// RealmBudget (the plan's message) for an over-budget plan;
// StalePlan "core revision changed: plan={}, current={}",
// "persisted Math RealmMap has changed since planning",
// "layout ID does not match the plan",
// "mapping fingerprint does not match the plan";
// the errors of validate_map_against_snapshot;
// AllocationConflict "physical realms {}..{} are no longer free",
// "logical realm {} has been mapped in the meantime";
// LayoutState "plan resulting_extents do not match the current state".
Result<void> validate_plan(const CoreLayoutSnapshot& snapshot, const MathRealmMap& map,
                           const MathAllocationPlan& plan);

// LayoutState "logical_realm must be a positive integer", "logical realm {}
// is not mapped for MATH layout {}", "u must be a positive integer",
// "v_local must be a positive integer".
Result<ResolvedMathCell> resolve_math_target(const MathRealmMap& map, const mathexpr::MathMapTarget& target);

}  // namespace orvdb::mathlayout
