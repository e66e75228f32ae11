/*
 * Plans which physical realms a MATH layout gets for logical realms it has not mapped yet, and
 * checks such a plan again before use. plan_math_realms compares the map with a snapshot of all
 * realm owners, places each missing run in free space, and records the revision and fingerprints
 * it worked from. validate_plan takes the then current snapshot and map, compares them with that
 * record and derives the result anew. Neither changes the snapshot or the map. The searches rely
 * on extent lists that are sorted and disjoint, as CoreLayoutSnapshot::make leaves them.
 */
#include "engine/math/mathlayout_plan.h"

#include <algorithm>
#include <iterator>

#include "engine/math/mathexpr.h"
#include "engine/value/unicode.h"

namespace orvdb::mathlayout {

namespace {

error::Error layout_state_error(std::string m) { return error::Error(error::Kind::LayoutState, std::move(m)); }
error::Error stale(std::string m) { return error::Error(error::Kind::StalePlan, std::move(m)); }
error::Error conflict(std::string m) { return error::Error(error::Kind::AllocationConflict, std::move(m)); }

bool by_range(const OwnedRealmExtent& a, const OwnedRealmExtent& b) {
  if (a.start != b.start) return a.start < b.start;
  return a.end < b.end;
}

// The kind is compared as exact text, so "MATH" and "math" count as different owners here,
// although validate_map_against_snapshot ignores case.
bool same_owner(const OwnedRealmExtent& a, const OwnedRealmExtent& b) {
  return a.owner_kind == b.owner_kind && a.owner_id == b.owner_id;
}

// The first extent of a sorted disjoint list whose end is at or above x.
std::vector<OwnedRealmExtent>::const_iterator first_ending_at_or_after(const std::vector<OwnedRealmExtent>& list,
                                                                      const BigInt& x) {
  // In a sorted disjoint list the ends ascend as well, which lets the binary search use them. For
  // 1..3 and 6..10, x = 4 finds 6..10, so the caller must still compare x with the start.
  return std::lower_bound(list.begin(), list.end(), x,
                          [](const OwnedRealmExtent& e, const BigInt& v) { return e.end < v; });
}

// Puts a new extent, which lies in a gap of the sorted disjoint list, at its
// place and merges it with neighbours of the same owner that it touches:
// the same list coalesce_owned would give, without sorting all of it again.
void insert_owned(std::vector<OwnedRealmExtent>& list, OwnedRealmExtent e) {
  const BigInt one(1);
  auto at = first_ending_at_or_after(list, e.start);
  // An index is kept rather than the iterator, because the insert below may reallocate the list.
  auto pos = static_cast<size_t>(at - list.begin());
  // With 1..3 and 8..9 of one owner, adding 4..7 first grows the left extent to 1..7; the check
  // after this branch then joins it with 8..9 to give 1..9.
  if (pos > 0 && same_owner(list[pos - 1], e) && list[pos - 1].end + one == e.start) {
    list[pos - 1].end = std::move(e.end);
    --pos;
  } else {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), std::move(e));
  }
  // Here pos names the extent that holds the new range, whether it was inserted or merged to the
  // left, so one check covers the right neighbour in both cases.
  if (pos + 1 < list.size() && same_owner(list[pos], list[pos + 1]) && list[pos].end + one == list[pos + 1].start) {
    list[pos].end = std::move(list[pos + 1].end);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(pos + 1));
  }
}

// The lowest start of `need` consecutive realms, counted from 1, that no
// extent of the sorted list holds.
BigInt first_fit(const std::vector<OwnedRealmExtent>& list, const BigInt& need) {
  const BigInt one(1);
  BigInt candidate(1);
  for (const OwnedRealmExtent& e : list) {
    if (e.end < candidate) continue;
    if (candidate < e.start && e.start - candidate >= need) return candidate;
    candidate = std::max(candidate, e.end + one);
  }
  return candidate;
}

}  // namespace

Result<OwnedRealmExtent> OwnedRealmExtent::make(BigInt start, BigInt end, std::string owner_kind, BigInt owner_id) {
  ORV_TRY(require_positive("start", start));
  ORV_TRY(require_positive("end", end));
  if (end < start) return fail(layout_state_error("OwnedRealmExtent: end < start"));
  if (unicode::trim_space(owner_kind).empty()) return fail(layout_state_error("owner_kind must not be empty"));
  ORV_TRY(require_positive("owner_id", owner_id));
  return OwnedRealmExtent{std::move(start), std::move(end), std::move(owner_kind), std::move(owner_id)};
}

Result<CoreLayoutSnapshot> CoreLayoutSnapshot::make(BigInt revision, std::vector<OwnedRealmExtent> extents) {
  if (revision.sign() < 0) return fail(layout_state_error("revision must be >= 0"));
  // Sorting lets the loop find overlaps by comparing neighbours, and gives the order that is_free
  // and owner_at search by. Touching extents of one owner are not merged.
  std::stable_sort(extents.begin(), extents.end(), by_range);
  BigInt last(0);
  for (const OwnedRealmExtent& e : extents) {
    if (e.start <= last) return fail(layout_state_error("core snapshot has overlapping realm allocations"));
    last = e.end;
  }
  return CoreLayoutSnapshot{std::move(extents), std::move(revision)};
}

Result<bool> CoreLayoutSnapshot::is_free(const BigInt& start, const BigInt& end) const {
  ORV_TRY(require_positive("start", start));
  ORV_TRY(require_positive("end", end));
  if (end < start) return fail(layout_state_error("end < start"));
  // One extent decides the answer: those before it end below start, and those after it begin later
  // still, so if this one does not overlap the range, none does.
  auto at = first_ending_at_or_after(extents, start);
  return at == extents.end() || !at->overlaps(start, end);
}

Result<const OwnedRealmExtent*> CoreLayoutSnapshot::owner_at(const BigInt& realm) const {
  ORV_TRY(require_positive("realm_id", realm));
  auto at = first_ending_at_or_after(extents, realm);
  // A realm in a gap finds the next extent to the right, which does not hold it, so null means
  // unowned rather than an error. Otherwise the pointer leads into this snapshot's own list and
  // must not outlive it.
  if (at == extents.end() || realm < at->start) return nullptr;
  return &*at;
}

Result<std::vector<OwnedRealmExtent>> coalesce_owned(std::vector<OwnedRealmExtent> extents) {
  std::stable_sort(extents.begin(), extents.end(), by_range);
  std::vector<OwnedRealmExtent> out;
  out.reserve(extents.size());
  const BigInt one(1);
  for (OwnedRealmExtent& e : extents) {
    if (out.empty()) {
      out.push_back(std::move(e));
      continue;
    }
    OwnedRealmExtent& last = out.back();
    // Unlike a shared border, which is merged or kept below, a shared realm is an error even when
    // both extents have the same owner.
    if (e.start <= last.end) return fail(layout_state_error("overlapping realm allocation on commit"));
    if (last.end + one == e.start && same_owner(last, e)) {
      ORV_ASSIGN(last, OwnedRealmExtent::make(last.start, std::move(e.end), last.owner_kind, last.owner_id));
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Proves that each physical realm of the map belongs to this layout in the snapshot. It steps by
// owner extent, not by realm: for 5..20 with owners 5..9 and 10..30 it looks up 5, then 10, and
// stops at 21. A mapped extent may therefore span several owner extents.
Result<void> validate_map_against_snapshot(const CoreLayoutSnapshot& snapshot, const MathRealmMap& map) {
  const BigInt one(1);
  for (const MathRealmExtent& e : map.extents) {
    BigInt realm = e.physical_start;
    while (realm <= e.physical_end) {
      ORV_ASSIGN(const OwnedRealmExtent* owner, snapshot.owner_at(realm));
      if (!owner)
        return fail(layout_state_error("persisted MATH realm " + realm.to_string() + " is missing from the core allocation"));
      if (unicode::upper(owner->owner_kind) != "MATH" || owner->owner_id != map.layout_id)
        return fail(layout_state_error("persisted MATH realm " + realm.to_string() + " belongs to " + owner->owner_kind +
                                 ":" + owner->owner_id.to_string() + ", not MATH:" + map.layout_id.to_string()));
      realm = std::min(owner->end, e.physical_end) + one;
    }
  }
  return {};
}

// A plan over the limit is still returned as a successful result, with ok false and the counts in
// its message; errors are kept for bad input and for a map that disagrees with the snapshot.
Result<MathAllocationPlan> plan_math_realms(const CoreLayoutSnapshot& snapshot, const MathRealmMap& map,
                                            const std::vector<BigInt>& logical_realms) {
  ORV_TRY(validate_map_against_snapshot(snapshot, map));
  for (const BigInt& r : logical_realms) ORV_TRY(require_positive("logical_realm", r));

  MathAllocationPlan plan;
  plan.requested = logical_realms;
  // Sorting and removing duplicates keeps a realm that is asked for twice from being counted or
  // placed twice: 5, 3, 5 becomes 3, 5.
  std::sort(plan.requested.begin(), plan.requested.end());
  plan.requested.erase(std::unique(plan.requested.begin(), plan.requested.end()), plan.requested.end());
  for (const BigInt& r : plan.requested) {
    ORV_ASSIGN(std::optional<BigInt> physical, map.resolve(r));
    if (!physical) plan.missing.push_back(r);
  }
  plan.missing_ranges = mathexpr::coalesce(plan.missing);
  plan.existing_count = map.mapped_count();
  plan.new_count = BigInt(static_cast<int64_t>(plan.missing.size()));
  plan.resulting_count = plan.existing_count + plan.new_count;
  // These fields record the state the plan was made from; validate_plan compares most of them with
  // the current state.
  plan.map_state_fingerprint = map.state_fingerprint();
  plan.mapping_fingerprint = map.mapping_fingerprint;
  plan.layout_id = map.layout_id;
  plan.realm_auto_limit = map.realm_auto_limit;
  plan.core_revision = snapshot.revision;

  // Reaching the limit exactly is allowed: with a limit of 4096, 4095 existing and 1 new realm
  // pass, and 2 new ones do not.
  if (plan.resulting_count > plan.realm_auto_limit) {
    plan.ok = false;
    plan.message = "MATH realm auto limit exceeded: existing=" + plan.existing_count.to_string() +
                   ", new=" + plan.new_count.to_string() + ", resulting=" + plan.resulting_count.to_string() +
                   ", limit=" + plan.realm_auto_limit.to_string();
    plan.resulting_extents = map.extents;
    return plan;
  }

  // Each placement is added to this copy, so the next range sees it as taken; searching the
  // snapshot itself could hand the same gap to two ranges.
  std::vector<OwnedRealmExtent> working = snapshot.extents;
  const BigInt one(1);
  for (const auto& [first, last] : plan.missing_ranges) {
    const BigInt need = last - first + one;
    // A missing range is placed whole in one physical run and is never split over smaller gaps.
    // For 4..6 the need is 6 - 4 + 1 = 3 consecutive realms.
    BigInt start = first_fit(working, need);
    BigInt end = start + need - one;
    // start and end are copied here because the owned extent below still needs them and then takes
    // them by move.
    ORV_ASSIGN(MathRealmExtent extent, MathRealmExtent::make(first, last, start, end));
    plan.new_extents.push_back(std::move(extent));
    ORV_ASSIGN(OwnedRealmExtent owned, OwnedRealmExtent::make(std::move(start), std::move(end), "MATH", map.layout_id));
    insert_owned(working, std::move(owned));
  }

  std::vector<MathRealmExtent> all = map.extents;
  all.insert(all.end(), plan.new_extents.begin(), plan.new_extents.end());
  // New runs that continue old ones are merged, so the result may hold fewer extents than the map
  // and the plan's new ones together.
  ORV_ASSIGN(plan.resulting_extents, coalesce_math_extents(std::move(all)));
  plan.message = "OK";
  plan.ok = true;
  return plan;
}

// Must be given the current snapshot and map, not those used for planning. Refused or outdated
// plans are turned away first, before the checks that walk the extents.
Result<void> validate_plan(const CoreLayoutSnapshot& snapshot, const MathRealmMap& map,
                           const MathAllocationPlan& plan) {
  if (!plan.ok) return fail(error::Error(error::Kind::RealmBudget, plan.message));
  if (snapshot.revision != plan.core_revision)
    return fail(stale("core revision changed: plan=" + plan.core_revision.to_string() +
                      ", current=" + snapshot.revision.to_string()));
  if (map.state_fingerprint() != plan.map_state_fingerprint)
    return fail(stale("persisted Math RealmMap has changed since planning"));
  if (map.layout_id != plan.layout_id) return fail(stale("layout ID does not match the plan"));
  if (map.mapping_fingerprint != plan.mapping_fingerprint) return fail(stale("mapping fingerprint does not match the plan"));
  ORV_TRY(validate_map_against_snapshot(snapshot, map));
  if (plan.resulting_count > map.realm_auto_limit) return fail(error::Error(error::Kind::RealmBudget, plan.message));

  for (const MathRealmExtent& e : plan.new_extents) {
    // Tests against the core allocation itself, so an extent is refused if anyone owns part of it,
    // this layout included.
    ORV_ASSIGN(bool free, snapshot.is_free(e.physical_start, e.physical_end));
    if (!free)
      return fail(conflict("physical realms " + e.physical_start.to_string() + ".." + e.physical_end.to_string() +
                           " are no longer free"));
    // The lowest mapped logical realm inside the extent, found from the
    // map's extents rather than by visiting every realm of the range.
    for (const MathRealmExtent& m : map.extents) {
      // The map's extents are sorted by logical start, so those that end too early are skipped and
      // the search stops at the first that starts beyond the range.
      if (m.logical_end < e.logical_start) continue;
      if (m.logical_start > e.logical_end) break;
      // The larger start is the first shared realm: for a new range 10..20, a mapped 15..30 gives
      // 15 and a mapped 5..12 gives 10.
      const BigInt& hit = std::max(m.logical_start, e.logical_start);
      return fail(conflict("logical realm " + hit.to_string() + " has been mapped in the meantime"));
    }
  }

  std::vector<MathRealmExtent> all = map.extents;
  all.insert(all.end(), plan.new_extents.begin(), plan.new_extents.end());
  ORV_ASSIGN(std::vector<MathRealmExtent> merged, coalesce_math_extents(std::move(all)));
  // Plain comparison works because both lists come out of the same normalisation; a difference
  // means that resulting_extents does not follow from the map and new_extents.
  if (merged != plan.resulting_extents) return fail(layout_state_error("plan resulting_extents do not match the current state"));
  return {};
}

// MathRealmMap::resolve reports an unmapped realm as no value, but a target needs a physical
// realm, so here it becomes an error. u, v_local and side do not depend on the map and pass
// through with their values unchanged.
Result<ResolvedMathCell> resolve_math_target(const MathRealmMap& map, const mathexpr::MathMapTarget& target) {
  ORV_TRY(require_positive("logical_realm", target.logical_realm));
  ORV_ASSIGN(std::optional<BigInt> physical, map.resolve(target.logical_realm));
  if (!physical)
    return fail(layout_state_error("logical realm " + target.logical_realm.to_string() + " is not mapped for MATH layout " +
                             map.layout_id.to_string()));
  ORV_TRY(require_positive("u", target.u));
  ORV_TRY(require_positive("v_local", target.v_local));
  return ResolvedMathCell{nat::Nat::from_big(std::move(*physical)), nat::Nat::from_big(target.u),
                          nat::Nat::from_big(target.v_local), target.side};
}

}  // namespace orvdb::mathlayout
