/*
 * Checks realm ownership, planning, plan validation and target resolution, first on hand-written
 * cases and then on random worlds compared with a simple model. Small builders turn plain integers
 * into snapshots and maps, and lists of extents are compared as text, so one string states a whole
 * layout. The model test draws a World, derives a snapshot and a realm map from it, and compares
 * the planner with a bitmap first fit. It then alters the plan, map or snapshot so that one
 * particular check of validate_plan has to answer. All draws share one generator, so an added or
 * moved draw changes the worlds after it.
 */
#include "engine/math/mathlayout_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/math/math_testutil.h"

namespace orvdb::mathlayout {
namespace {

using db::math::testutil::expect_error;
using db::math::testutil::extent;
using db::math::testutil::show;
using mathexpr::MathMapTarget;

// Mapping fingerprint of the maps built by realm_map; plans made from them must carry it, and the
// stale cases swap it for another string.
const std::string kPlanFp(64, 'f');

// Takes the value of make without a check, so the arguments must be valid; the tests of bad input
// call make directly.
OwnedRealmExtent owned(int64_t start, int64_t end, const char* kind, int64_t id) {
  return OwnedRealmExtent::make(BigInt(start), BigInt(end), kind, BigInt(id)).value();
}

// The extents may come in any order but must be disjoint, since a refused snapshot has no value to
// take.
CoreLayoutSnapshot snap(std::vector<OwnedRealmExtent> extents, int64_t revision = 0) {
  return CoreLayoutSnapshot::make(BigInt(revision), std::move(extents)).value();
}

// The default limit of 4096 is far above what the example plans need, so the budget only matters
// in tests that pass a limit.
MathRealmMap realm_map(int64_t layout, std::vector<MathRealmExtent> extents, int64_t limit = 4096) {
  return MathRealmMap::make(BigInt(layout), kPlanFp, std::move(extents), BigInt(limit)).value();
}

// Keeps order and duplicates as given, so that sorting and removing repeats is left to the
// planner.
std::vector<BigInt> nums(std::initializer_list<int64_t> xs) {
  std::vector<BigInt> v;
  for (int64_t x : xs) v.emplace_back(x);
  return v;
}

// Prints the owner kind as stored, so MATH and math stay distinguishable in expected strings; an
// empty list gives an empty string.
std::string show(const std::vector<OwnedRealmExtent>& list) {
  std::string s;
  for (const OwnedRealmExtent& e : list)
    s += "[" + e.start.to_string() + ".." + e.end.to_string() + " " + e.owner_kind + ":" + e.owner_id.to_string() + "]";
  return s;
}

TEST(MathOwnership, ExtentsAndSnapshot) {
  struct Bad {
    int64_t start, end;
    const char* kind;
    int64_t id;
    const char* message;
  };
  // The row 1..0 breaks two rules, since its end is neither positive nor at least the start; its
  // message fixes that the sign of the end is checked before the order.
  for (const Bad& c : std::vector<Bad>{{0, 1, "CORE", 1, "start must be a positive integer"},
                                       {1, 0, "CORE", 1, "end must be a positive integer"},
                                       {3, 2, "CORE", 1, "OwnedRealmExtent: end < start"},
                                       {1, 2, " \t", 1, "owner_kind must not be empty"},
                                       {1, 2, "MATH", 0, "owner_id must be a positive integer"}}) {
    auto r = OwnedRealmExtent::make(BigInt(c.start), BigInt(c.end), c.kind, BigInt(c.id));
    ASSERT_FALSE(r) << c.message;
    expect_error(r.error(), error::Kind::LayoutState, c.message);
  }
  // Padding around a kind is kept, although a kind made of whitespace alone is refused above.
  EXPECT_EQ(owned(1, 2, " MATH ", 1).owner_kind, " MATH ");
  // Both ends are inclusive: 3..5 and 5..9 share realm 5, while 3..5 and 6..9 only touch.
  EXPECT_TRUE(owned(3, 5, "CORE", 1).overlaps(BigInt(5), BigInt(9)));
  EXPECT_FALSE(owned(3, 5, "CORE", 1).overlaps(BigInt(6), BigInt(9)));

  expect_error(CoreLayoutSnapshot::make(BigInt(-1), {}).error(), error::Kind::LayoutState, "revision must be >= 0");
  // Realm 5 lies in both extents. Having the same owner does not excuse the overlap, and it must
  // be found although the extents arrive unsorted.
  expect_error(CoreLayoutSnapshot::make(BigInt(0), {owned(5, 9, "CORE", 1), owned(1, 5, "CORE", 1)}).error(),
               error::Kind::LayoutState, "core snapshot has overlapping realm allocations");
  CoreLayoutSnapshot s = snap({owned(6, 9, "CORE", 1), owned(1, 5, "CORE", 1), owned(20, 20, "MATH", 3)}, 4);
  EXPECT_EQ(show(s.extents), "[1..5 CORE:1][6..9 CORE:1][20..20 MATH:3]");  // touching extents stay apart
  EXPECT_EQ(s.revision, BigInt(4));

  // The lookups cover a realm inside an extent, one in the gap 10..19, one past the last extent,
  // and a single-realm extent hit exactly.
  EXPECT_EQ(s.owner_at(BigInt(7)).value()->start, BigInt(6));
  EXPECT_EQ(s.owner_at(BigInt(15)).value(), nullptr);
  EXPECT_EQ(s.owner_at(BigInt(21)).value(), nullptr);
  EXPECT_EQ(s.owner_at(BigInt(20)).value()->owner_kind, "MATH");
  expect_error(s.owner_at(BigInt(0)).error(), error::Kind::LayoutState, "realm_id must be a positive integer");

  // 10..19 fills the gap exactly; reaching one further to 20 meets MATH:3, and 9 is the last realm
  // of 6..9.
  EXPECT_TRUE(s.is_free(BigInt(10), BigInt(19)).value());
  EXPECT_FALSE(s.is_free(BigInt(10), BigInt(20)).value());
  EXPECT_FALSE(s.is_free(BigInt(9), BigInt(9)).value());
  expect_error(s.is_free(BigInt(3), BigInt(2)).error(), error::Kind::LayoutState, "end < start");
  expect_error(s.is_free(BigInt(0), BigInt(2)).error(), error::Kind::LayoutState, "start must be a positive integer");
  // 1..0 is reversed as well, but the error about a positive end has to come first, as it does in
  // OwnedRealmExtent::make.
  expect_error(s.is_free(BigInt(1), BigInt(0)).error(), error::Kind::LayoutState, "end must be a positive integer");
}

TEST(MathOwnership, CoalesceOwned) {
  struct Case {
    std::vector<OwnedRealmExtent> in;
    std::string want;
  };
  // Merging needs the same id, the same spelling of the kind and a start right after the previous
  // end. In the CORE row the middle extent 4..4 comes last, so the three join only after sorting;
  // in the last row realm 3 is held twice, which is an error even for one owner.
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{owned(4, 6, "MATH", 2), owned(1, 3, "MATH", 2)}, "[1..6 MATH:2]"},
           {{owned(1, 3, "MATH", 2), owned(4, 6, "MATH", 3)}, "[1..3 MATH:2][4..6 MATH:3]"},
           {{owned(1, 3, "MATH", 2), owned(4, 6, "math", 2)}, "[1..3 MATH:2][4..6 math:2]"},
           {{owned(1, 3, "CORE", 1), owned(5, 6, "CORE", 1), owned(4, 4, "CORE", 1)}, "[1..6 CORE:1]"},
           {{owned(1, 3, "MATH", 2), owned(3, 6, "MATH", 2)}, "overlapping realm allocation on commit"},
       }) {
    auto r = coalesce_owned(c.in);
    // A prefix test: the want string holds either the expected error or the expected extents, and
    // only the error begins with this word.
    if (c.want.rfind("overlapping", 0) == 0) {
      ASSERT_FALSE(r);
      expect_error(r.error(), error::Kind::LayoutState, c.want);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(show(*r), c.want);
    }
  }
}

TEST(MathPlanning, ExamplePlans) {
  // Empty snapshot and map.
  auto p = plan_math_realms(snap({}), realm_map(9, {}), nums({3, 1, 2, 2, 7})).value();
  // The request 3, 1, 2, 2, 7 becomes 1, 2, 3, 7, which forms the runs 1..3 and 7..7; the repeated
  // 2 counts once in new_count.
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.message, "OK");
  EXPECT_EQ(p.requested, nums({1, 2, 3, 7}));
  EXPECT_EQ(p.missing, nums({1, 2, 3, 7}));
  ASSERT_EQ(p.missing_ranges.size(), 2u);
  EXPECT_EQ(p.missing_ranges[1], std::make_pair(BigInt(7), BigInt(7)));
  // The first run takes physical 1..3, and 7 gets 4 because realms given out earlier in the same
  // plan are no longer free for later runs.
  EXPECT_EQ(show(p.new_extents), "[1..3->1..3][7..7->4..4]");
  EXPECT_EQ(show(p.resulting_extents), "[1..3->1..3][7..7->4..4]");
  EXPECT_EQ(p.existing_count, BigInt(0));
  EXPECT_EQ(p.new_count, BigInt(4));
  EXPECT_EQ(p.resulting_count, BigInt(4));
  EXPECT_EQ(p.layout_id, BigInt(9));
  EXPECT_EQ(p.mapping_fingerprint, kPlanFp);
  // The map is built a second time here, so the state fingerprint has to depend on the map's
  // contents and not on the object.
  EXPECT_EQ(p.map_state_fingerprint, realm_map(9, {}).state_fingerprint());

  // First fit around a CORE run and another layout's realm.
  CoreLayoutSnapshot s = snap({owned(1, 10, "CORE", 1), owned(12, 12, "MATH", 5)}, 3);
  // Realm 11 is free but 12 is not, so a run of two skips that gap and lands on 13..14; a run is
  // not split to fill it. The single realm in the next check does fit into 11.
  EXPECT_EQ(show(plan_math_realms(s, realm_map(9, {}), nums({1, 2}))->new_extents), "[1..2->13..14]");
  EXPECT_EQ(show(plan_math_realms(s, realm_map(9, {}), nums({4}))->new_extents), "[4..4->11..11]");
  EXPECT_EQ(plan_math_realms(s, realm_map(9, {}), nums({4}))->core_revision, BigInt(3));

  // A map at 20..22 gets realm 1 for a new logical realm; with 1..19 taken,
  // 23, and the extents merge.
  MathRealmMap m = realm_map(9, {extent(1, 3, 20, 22)});
  // First fit takes the lowest free realm even when 23 would continue the existing extent. Logical
  // 4 follows 3, but physical 1 does not follow 22, so the two extents stay apart.
  EXPECT_EQ(show(plan_math_realms(snap({owned(20, 22, "MATH", 9)}), m, nums({4}))->resulting_extents),
            "[1..3->20..22][4..4->1..1]");
  auto merged = plan_math_realms(snap({owned(1, 19, "CORE", 1), owned(20, 22, "MATH", 9)}), m, nums({4})).value();
  EXPECT_EQ(show(merged.new_extents), "[4..4->23..23]");
  EXPECT_EQ(show(merged.resulting_extents), "[1..4->20..23]");

  // Only mapped realms requested: nothing new.
  auto none = plan_math_realms(snap({owned(20, 22, "MATH", 9)}), m, nums({2, 3})).value();
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.new_extents.empty());
  EXPECT_TRUE(none.missing.empty());
  EXPECT_EQ(none.resulting_extents, m.extents);
  // A plan without new extents still passes validation while the snapshot and the map are
  // unchanged.
  EXPECT_TRUE(validate_plan(snap({owned(20, 22, "MATH", 9)}), m, none));

  // Numbers beyond 64 bits.
  const BigInt huge = BigInt(1).shl(80);
  // The logical run starts at 2^80, yet its physical realms are the lowest free ones: CORE holds
  // 1, so the run gets 2..3.
  auto wide = plan_math_realms(snap({owned(1, 1, "CORE", 1)}), realm_map(9, {}), {huge, huge + BigInt(1)}).value();
  ASSERT_EQ(wide.new_extents.size(), 1u);
  EXPECT_EQ(wide.new_extents[0], MathRealmExtent::make(huge, huge + BigInt(1), BigInt(2), BigInt(3)).value());
}

TEST(MathPlanning, Budget) {
  MathRealmMap m = realm_map(9, {extent(1, 3, 1, 3)}, 4);
  CoreLayoutSnapshot s = snap({owned(1, 3, "MATH", 9)});
  // Logical 1 is already mapped and costs nothing, so 4 and 5 are the two new realms and 3 + 2 = 5
  // exceeds the limit of 4.
  auto over = plan_math_realms(s, m, nums({4, 5, 1})).value();
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.message, "MATH realm auto limit exceeded: existing=3, new=2, resulting=5, limit=4");
  EXPECT_TRUE(over.new_extents.empty());
  EXPECT_EQ(over.resulting_extents, m.extents);
  // An over-budget plan still reports what is missing and the count it would have reached; only
  // the allocation is left out.
  EXPECT_EQ(over.missing, nums({4, 5}));
  EXPECT_EQ(over.resulting_count, BigInt(5));
  expect_error(validate_plan(s, m, over).error(), error::Kind::RealmBudget, over.message);

  // 3 + 1 = 4 meets the limit exactly, which is allowed.
  auto fits = plan_math_realms(s, m, nums({4})).value();  // equal to the limit
  EXPECT_TRUE(fits.ok);
  EXPECT_TRUE(validate_plan(s, m, fits));
}

TEST(MathPlanning, MapAgainstSnapshot) {
  MathRealmMap m = realm_map(9, {extent(1, 3, 5, 7)});
  struct Case {
    std::vector<OwnedRealmExtent> owners;
    std::string want;  // empty: passes
  };
  // The map uses physical realms 5..7. Ownership may be split over several extents, be wider than
  // the map and spell MATH in any case, but the kind must match as a whole word, so MATHS fails.
  // The error names the first bad realm: with only 5..6 owned it is 7, and with CORE on 6..7 it is
  // 6.
  for (const Case& c : std::vector<Case>{
           {{owned(5, 7, "MATH", 9)}, ""},
           {{owned(5, 5, "math", 9), owned(6, 7, "Math", 9)}, ""},
           {{owned(1, 100, "MATH", 9)}, ""},
           {{owned(5, 6, "MATH", 9)}, "persisted MATH realm 7 is missing from the core allocation"},
           {{owned(5, 5, "MATH", 9), owned(6, 7, "CORE", 1)}, "persisted MATH realm 6 belongs to CORE:1, not MATH:9"},
           {{owned(5, 7, "MATH", 4)}, "persisted MATH realm 5 belongs to MATH:4, not MATH:9"},
           {{owned(5, 7, "MATHS", 9)}, "persisted MATH realm 5 belongs to MATHS:9, not MATH:9"},
           {{}, "persisted MATH realm 5 is missing from the core allocation"},
       }) {
    CoreLayoutSnapshot s = snap(c.owners);
    auto r = validate_map_against_snapshot(s, m);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << show(c.owners) << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << show(c.owners);
      expect_error(r.error(), error::Kind::LayoutState, c.want);
      // Planning and the plan check refuse the same way.
      expect_error(plan_math_realms(s, m, nums({1})).error(), error::Kind::LayoutState, c.want);
    }
  }
  // The zero stands behind a valid realm, so the whole request has to be checked and not just its
  // first entry.
  expect_error(plan_math_realms(snap({}), realm_map(9, {}), nums({2, 0})).error(), error::Kind::LayoutState,
               "logical_realm must be a positive integer");
}

TEST(MathPlanning, ResolveTarget) {
  MathRealmMap m = realm_map(9, {extent(2, 3, 10, 11)});
  // Reorders the arguments to the field order of MathMapTarget, where u comes before the realm and
  // the local v after it. The field between u and the realm is set to 0 and has no counterpart in
  // the resolved cell.
  auto target = [](int64_t realm, int64_t u, int64_t v, int64_t side) {
    return MathMapTarget{{}, BigInt(u), BigInt(0), BigInt(realm), BigInt(v), side};
  };
  // Logical 3 is one past the extent's logical start 2, so it resolves to 10 + 1 = 11; u, v and
  // side pass through unchanged.
  EXPECT_EQ(resolve_math_target(m, target(3, 4, 5, 1)).value(),
            (ResolvedMathCell{nat::Nat(11), nat::Nat(4), nat::Nat(5), 1}));
  struct Bad {
    MathMapTarget t;
    const char* message;
  };
  // The third row has an unmapped realm together with a zero u and v and expects the mapping
  // error, so the realm is looked up before the coordinates are checked.
  for (const Bad& c : std::vector<Bad>{{target(0, 1, 1, 0), "logical_realm must be a positive integer"},
                                       {target(4, 1, 1, 0), "logical realm 4 is not mapped for MATH layout 9"},
                                       {target(1, 0, 0, 0), "logical realm 1 is not mapped for MATH layout 9"},
                                       {target(2, 0, 1, 0), "u must be a positive integer"},
                                       {target(2, 1, -1, 0), "v_local must be a positive integer"}}) {
    auto r = resolve_math_target(m, c.t);
    ASSERT_FALSE(r) << c.message;
    expect_error(r.error(), error::Kind::LayoutState, c.message);
  }
}

// ---- Model test ------------------------------------------------------------
//
// Random ownership of physical realms 1..kRealms, a realm map of layout 5
// inside its own realms, random requests and limits. The planner must agree
// with a first fit over a bitmap of owned realms; every stale plan must be
// refused with its own error.

constexpr int64_t kLayout = 5;
// Requests hold at most seven realms, so even with all of 1..40 owned a plan ends at physical 47
// or below. The bitmap of 3 * kRealms entries and the realms from 120 up used further down rely on
// this.
constexpr int64_t kRealms = 40;

// The model's whole state, from which snapshot and map are derived. The owner vector is indexed by
// realm number, so entry 0 is unused.
struct World {
  // owner of each physical realm: 0 free, 1 CORE, 2 this layout, 3 another layout
  std::vector<int> owner = std::vector<int>(kRealms + 1, 0);
  std::map<int64_t, int64_t> logical;  // logical -> physical of this layout
  int64_t limit = 1;
  std::vector<BigInt> request;
};

World random_world(std::mt19937_64& rng) {
  auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  World w;
  // pick(n) yields 0 to n - 1, so a realm is free in two of five draws and otherwise goes to one
  // of the three owners with equal chance.
  for (int64_t r = 1; r <= kRealms; ++r) w.owner[static_cast<size_t>(r)] = pick(5) < 2 ? 0 : static_cast<int>(1 + pick(3));

  // Runs of consecutive owned realms keep runs of consecutive logical realms.
  int64_t next_logical = 1 + pick(4);
  for (int64_t r = 1; r <= kRealms; ++r) {
    // One in four of the layout's own realms stays unmapped. Such a realm is owned but absent from
    // the map, and the planner must not hand it out.
    if (w.owner[static_cast<size_t>(r)] != 2 || pick(4) == 0) continue;
    w.logical[next_logical] = r;
    // Logical numbers sometimes jump by up to 3. If 4 sits at physical 10 and 5 at 11 they form
    // one extent, while 7 at 12 starts another.
    next_logical += pick(3) == 0 ? 1 + pick(3) : 1;
  }
  const int64_t n = pick(8);
  // Between none and seven requests, which may repeat or name realms that are already mapped.
  for (int64_t i = 0; i < n; ++i) w.request.emplace_back(1 + pick(kRealms));
  // Adds 0 to 6 to the mapped count, so the existing map fits its own limit while a larger request
  // can exceed it. With nothing mapped and both additions zero the limit would be 0, which the
  // next line raises to 1.
  w.limit = static_cast<int64_t>(w.logical.size()) + pick(6) + (pick(3) == 0 ? 0 : 1);
  if (w.limit < 1) w.limit = 1;
  return w;
}

CoreLayoutSnapshot snapshot_of(const World& w, std::mt19937_64& rng, int64_t revision) {
  static const char* kKinds[] = {"", "CORE", "MATH", "MATH"};
  std::vector<OwnedRealmExtent> list;
  // Runs to the size of the vector and not to kRealms, because a stale case below extends the
  // vector past 40.
  for (int64_t r = 1; r < static_cast<int64_t>(w.owner.size()); ++r) {
    const int o = w.owner[static_cast<size_t>(r)];
    if (o == 0) continue;
    const int64_t id = o == 1 ? 1 : o == 2 ? kLayout : 8;
    // About a third of this layout's realms are spelled in lower case, which also splits extents,
    // as an extent holds one spelling. Free realms were skipped above, so the empty first entry of
    // kKinds is not used.
    const char* kind = o == 2 && rng() % 3 == 0 ? "math" : kKinds[o];
    // Extend the last extent, or start a new one at random even when the
    // owner stays the same (snapshots may hold touching extents).
    if (!list.empty() && list.back().end + BigInt(1) == BigInt(r) && list.back().owner_id == BigInt(id) &&
        list.back().owner_kind == kind && rng() % 4 != 0) {
      list.back().end = BigInt(r);
    } else {
      list.push_back(owned(r, r, kind, id));
    }
  }
  // make has to restore the order, since the planner's lookups depend on sorted extents.
  std::shuffle(list.begin(), list.end(), rng);
  return CoreLayoutSnapshot::make(BigInt(revision), std::move(list)).value();
}

// The map's extents: single realms, merged by the map itself.
MathRealmMap random_realm_map(const World& w, std::mt19937_64& rng) {
  std::vector<MathRealmExtent> list;
  for (const auto& [l, p] : w.logical) list.push_back(extent(l, l, p, p));
  // The map must come out the same whatever the order of its input; the model test compares it
  // with model_extents.
  std::shuffle(list.begin(), list.end(), rng);
  return realm_map(kLayout, std::move(list), w.limit);
}

// Runs of consecutive pairs as extents.
std::string model_extents(const std::map<int64_t, int64_t>& logical) {
  std::vector<MathRealmExtent> list;
  // The std::map yields logical realms in ascending order, so comparing with the last extent is
  // enough. Both sides must continue: 4 at 10 and 5 at 11 merge, but 6 at 13 starts a new extent.
  for (const auto& [l, p] : logical) {
    if (!list.empty() && list.back().logical_end + BigInt(1) == BigInt(l) &&
        list.back().physical_end + BigInt(1) == BigInt(p)) {
      list.back().logical_end = BigInt(l);
      list.back().physical_end = BigInt(p);
    } else {
      list.push_back(extent(l, l, p, p));
    }
  }
  return show(list);
}

TEST(MathPlanning, ModelFirstFit) {
  // The fixed seed makes a failure recur when the same build is run again.
  std::mt19937_64 rng(20240611);
  int planned = 0, over = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    World w = random_world(rng);
    // The iteration number serves as the revision, so the stale cases can tell the same revision
    // from the next one.
    const CoreLayoutSnapshot s = snapshot_of(w, rng, iter);
    const MathRealmMap m = random_realm_map(w, rng);
    SCOPED_TRACE("iteration " + std::to_string(iter) + " snapshot " + show(s.extents) + " map " + show(m.extents));
    EXPECT_EQ(show(m.extents), model_extents(w.logical));

    // The model.
    std::vector<int64_t> requested;
    for (const BigInt& r : w.request) requested.push_back(r.to_i64());
    std::sort(requested.begin(), requested.end());
    requested.erase(std::unique(requested.begin(), requested.end()), requested.end());
    std::vector<int64_t> missing;
    for (int64_t r : requested)
      if (!w.logical.count(r)) missing.push_back(r);
    const int64_t resulting = static_cast<int64_t>(w.logical.size() + missing.size());

    auto plan = plan_math_realms(s, m, w.request);
    ASSERT_TRUE(plan) << plan.error().to_string();
    std::vector<BigInt> want_requested, want_missing;
    for (int64_t r : requested) want_requested.emplace_back(r);
    for (int64_t r : missing) want_missing.emplace_back(r);
    EXPECT_EQ(plan->requested, want_requested);
    EXPECT_EQ(plan->missing, want_missing);
    EXPECT_EQ(plan->resulting_count, BigInt(resulting));
    if (resulting > w.limit) {
      ++over;
      EXPECT_FALSE(plan->ok);
      EXPECT_TRUE(plan->new_extents.empty());
      EXPECT_EQ(plan->resulting_extents, m.extents);
      expect_error(validate_plan(s, m, *plan).error(), error::Kind::RealmBudget, plan->message);
      // Without an allocation there is no placement to compare and no new extent for the stale
      // cases to alter.
      continue;
    }
    ASSERT_TRUE(plan->ok);

    // First fit over a bitmap, run by run.
    std::vector<bool> taken(kRealms * 3, false);
    // Realms owned by this layout but not mapped count as taken too; entries above 40 stay free,
    // which guarantees that the search finds a place.
    for (int64_t r = 1; r <= kRealms; ++r) taken[static_cast<size_t>(r)] = w.owner[static_cast<size_t>(r)] != 0;
    std::map<int64_t, int64_t> after = w.logical;
    std::vector<MathRealmExtent> want_new;
    // Each pass handles one run of consecutive numbers, with j as its last index: 4, 5, 8 gives
    // the runs 4..5 and 8..8.
    for (size_t i = 0; i < missing.size();) {
      size_t j = i;
      while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) ++j;
      const int64_t need = missing[j] - missing[i] + 1;
      int64_t start = 1;
      // Tries start positions from 1 upwards and stops at the first one where the whole run fits.
      for (;; ++start) {
        bool free = true;
        for (int64_t k = 0; k < need && free; ++k) free = !taken[static_cast<size_t>(start + k)];
        if (free) break;
      }
      // Marking the realms at once keeps later runs off them, and after collects the mapping
      // expected once the plan is applied.
      for (int64_t k = 0; k < need; ++k) {
        taken[static_cast<size_t>(start + k)] = true;
        after[missing[i] + k] = start + k;
      }
      want_new.push_back(extent(missing[i], missing[j], start, start + need - 1));
      i = j + 1;
    }
    EXPECT_EQ(show(plan->new_extents), show(want_new));
    EXPECT_EQ(show(plan->resulting_extents), model_extents(after));
    ASSERT_TRUE(validate_plan(s, m, *plan)) << validate_plan(s, m, *plan).error().to_string();
    // The cases below use the first and last new extent, which need a list that is not empty.
    if (plan->new_extents.empty()) continue;
    ++planned;

    // The rebuilt map resolves every requested realm as the model does.
    std::vector<MathRealmExtent> grown = m.extents;
    // Old and new extents are simply joined, and make has to sort and merge them as it would when
    // the plan is applied.
    grown.insert(grown.end(), plan->new_extents.begin(), plan->new_extents.end());
    MathRealmMap next = MathRealmMap::make(m.layout_id, m.mapping_fingerprint, grown, m.realm_auto_limit).value();
    for (int64_t r : requested) {
      auto target = resolve_math_target(next, MathMapTarget{{}, BigInt(1), BigInt(1), BigInt(r), BigInt(1), 0});
      ASSERT_TRUE(target);
      EXPECT_EQ(target->physical_realm, nat::Nat(static_cast<uint64_t>(after.at(r))));
    }

    // Stale cases, each refused with its own error.
    const MathRealmExtent first = plan->new_extents.front();
    // A failed ASSERT in this lambda leaves only the lambda, so the remaining stale cases of the
    // iteration still run.
    auto refused = [&](const CoreLayoutSnapshot& s2, const MathRealmMap& m2, const MathAllocationPlan& p2,
                       error::Kind kind, const std::string& message) {
      auto r = validate_plan(s2, m2, p2);
      ASSERT_FALSE(r) << message;
      expect_error(r.error(), kind, message);
    };
    {
      MathAllocationPlan p2 = *plan;
      p2.ok = false;
      p2.message = "budget";
      refused(s, m, p2, error::Kind::RealmBudget, "budget");
    }
    // The extents may be cut differently from those in s, but ownership is the same, so the
    // revision alone makes the plan stale.
    refused(snapshot_of(w, rng, iter + 1), m, *plan, error::Kind::StalePlan,
            "core revision changed: plan=" + std::to_string(iter) + ", current=" + std::to_string(iter + 1));
    // The extents are unchanged; a different limit alone already counts as a changed map.
    refused(s, realm_map(kLayout, m.extents, w.limit + 1), *plan, error::Kind::StalePlan,
            "persisted Math RealmMap has changed since planning");
    {
      // The map gained the first new extent since planning.
      std::vector<MathRealmExtent> gained = m.extents;
      gained.push_back(first);
      // The snapshot does not yet list the gained realms as MATH, so the ownership check would
      // fail too. The expected error fixes that the map's fingerprint is compared first.
      refused(s, realm_map(kLayout, gained, w.limit), *plan, error::Kind::StalePlan,
              "persisted Math RealmMap has changed since planning");
    }
    {
      MathAllocationPlan p2 = *plan;
      p2.layout_id = BigInt(kLayout + 1);
      refused(s, m, p2, error::Kind::StalePlan, "layout ID does not match the plan");
      p2 = *plan;
      p2.mapping_fingerprint = "other";
      refused(s, m, p2, error::Kind::StalePlan, "mapping fingerprint does not match the plan");
      p2 = *plan;
      // The plan still says ok, so this is refused only because validation compares the count with
      // the limit again.
      p2.resulting_count = BigInt(w.limit + 1);
      p2.message = "too many";
      refused(s, m, p2, error::Kind::RealmBudget, "too many");
      p2 = *plan;
      p2.resulting_extents.pop_back();
      refused(s, m, p2, error::Kind::LayoutState, "plan resulting_extents do not match the current state");
    }
    {
      // Same revision, but a mapped realm lost to the core.
      if (!w.logical.empty()) {
        World w2 = w;
        // Physical realms rise with logical ones in the model, so the first entry also holds the
        // lowest mapped physical realm, and that is the one the error names.
        const int64_t lost = w.logical.begin()->second;
        w2.owner[static_cast<size_t>(lost)] = 1;
        refused(snapshot_of(w2, rng, iter), m, *plan, error::Kind::LayoutState,
                "persisted MATH realm " + std::to_string(lost) + " belongs to CORE:1, not MATH:" +
                    std::to_string(kLayout));
      }
    }
    {
      // Same revision, a planned realm taken meanwhile.
      World w2 = w;
      // The last new extent may lie above 40. If realm 43 is taken, the owner vector grows from 41
      // to 44 entries, with the added ones free until the next line claims 43. The earlier new
      // extents stay free, so the error names the last extent, in full.
      const int64_t taken_realm = plan->new_extents.back().physical_end.to_i64();
      if (w2.owner.size() <= static_cast<size_t>(taken_realm)) w2.owner.resize(static_cast<size_t>(taken_realm) + 1, 0);
      w2.owner[static_cast<size_t>(taken_realm)] = 3;
      const MathRealmExtent& last = plan->new_extents.back();
      refused(snapshot_of(w2, rng, iter), m, *plan, error::Kind::AllocationConflict,
              "physical realms " + last.physical_start.to_string() + ".." + last.physical_end.to_string() +
                  " are no longer free");
    }
    {
      // A planned logical realm mapped meanwhile to a realm outside the plan,
      // with the plan's map fingerprint brought up to date.
      const MathRealmExtent& last = plan->new_extents.back();
      const int64_t logical = last.logical_end.to_i64();
      // 120 to 124 lies above any planned realm, so the planned physical realms remain free and
      // only the logical check can refuse the plan.
      const int64_t physical = 3 * kRealms + static_cast<int64_t>(rng() % 5);
      std::vector<MathRealmExtent> grown2 = m.extents;
      grown2.push_back(extent(logical, logical, physical, physical));
      MathRealmMap m2 = realm_map(kLayout, grown2, w.limit);
      MathAllocationPlan p2 = *plan;
      // Without this the plan would be refused as stale before the check for mapped logical realms
      // is reached.
      p2.map_state_fingerprint = m2.state_fingerprint();
      std::vector<OwnedRealmExtent> owners = s.extents;
      // The new physical realm must belong to this layout in the snapshot, or the ownership check
      // would answer first.
      owners.push_back(owned(physical, physical, "MATH", kLayout));
      CoreLayoutSnapshot s2 = CoreLayoutSnapshot::make(BigInt(iter), owners).value();
      const std::string want = "logical realm " + std::to_string(logical) + " has been mapped in the meantime";
      refused(s2, m2, p2, error::Kind::AllocationConflict, want);
    }
  }
  // The random worlds reach both outcomes often.
  EXPECT_GT(planned, 300);
  EXPECT_GT(over, 50);
}

}  // namespace
}  // namespace orvdb::mathlayout
