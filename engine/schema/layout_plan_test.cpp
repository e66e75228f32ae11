/*
 * Checks how a proposed layout is planned: which u intervals change owner, how much stored data
 * lies in them, and whether create_layout refuses on that ground. PlanFx renders the intervals and
 * the impact as short texts, so the fixed cases compare one string each. Asking for a plan changes
 * nothing, so a test can put several proposals to the same database. The last test is a property
 * test: seeded random writes and layout requests run against one database, and a snapshot of the
 * reads must be the same before and after each request.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/schema/dense_testutil.h"
#include "engine/schema/layout_create.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"

namespace orvdb::db {
namespace {

using lifecycle_test::outcome;
using nat::Nat;
using schema::LayoutDef;
using sparse::CellInput;
using val::Val;

using sparse_test::cell;
using sparse_test::kUtf8;
using sparse_test::tomb;

std::optional<Nat> end_of(std::optional<uint64_t> to) { return to ? std::optional<Nat>(Nat(*to)) : std::nullopt; }

// Realm 1 of the dense fixture (default shape 1 = v1..v8, reserve 10,
// extension v12 "note" utf8), without layouts.
struct PlanFx : dense_test::DenseFx {
  // A CLASSIC layout of shape 1, created through the public path.
  void add(uint64_t id, uint64_t from, std::optional<uint64_t> to, int64_t priority = 0) {
    // This path runs the occupancy check too, so a test adds its layouts before writing data, or
    // over data that the layout does not put at risk.
    auto r = db->create_classic_layout(id, Nat(1), "L" + std::to_string(id), dense_test::kShape1, Nat(0), Nat(from),
                                       end_of(to), priority, "");
    // A fatal failure here returns from add only; the calling test carries on.
    ASSERT_TRUE(r) << r.error().to_string();
  }

  static LayoutDef def(uint64_t id, uint64_t from, std::optional<uint64_t> to, int64_t priority = 0,
                       std::string name = "") {
    // The default name is the one add gives the same ID, so a proposal differs from the stored
    // layout only in what the case sets.
    if (name.empty()) name = "L" + std::to_string(id);
    // Builds the definition on its own, without a database. Nothing is stored, and a test may give
    // it values before planning with it.
    auto r = LayoutDef::make(id, Nat(1), name, "CLASSIC", Nat(from), end_of(to), priority, dense_test::kShape1,
                             Nat(0), Val::dict(), Val::dict(), "", "");
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r) << r.error().to_string();
    return *r;
  }

  // "from-to old>new" per change; "*" for no upper end, "-" for no owner.
  std::string changes(const LayoutDef& proposed, std::optional<uint64_t> leave_out = std::nullopt) {
    // Layout 1 giving up u 11..20 to layout 2 reads "11-20 1>2". An empty string means that no
    // interval changes.
    std::string out;
    for (const layout::RoutingChange& c : db->routing_change_intervals(proposed, leave_out)) {
      if (!out.empty()) out += ", ";
      out += c.from.to_string() + "-" + (c.to ? c.to->to_string() : "*") + " " +
             (c.old ? std::to_string(c.old->layout_id) : "-") + ">" +
             (c.new_ ? std::to_string(c.new_->layout_id) : "-");
    }
    return out;
  }

  // The impact dict in a short form, or the error.
  std::string impact(const LayoutDef& proposed, std::optional<uint64_t> leave_out = std::nullopt) {
    // Goes through the whole plan and not just the impact step, so an error anywhere in planning
    // appears as its text in the comparison.
    auto plan = db->plan_layout_candidate(proposed, leave_out, "create");
    if (!plan) return outcome(plan);
    const Val& i = *plan->get("occupied_impact");
    // py_repr writes a true flag as "True" and a list as "[11, 12]", which explains the string
    // comparison below.
    auto at = [&](const char* key) { return i.get(key)->py_repr(); };
    return std::string(at("unsafe") == "True" ? "unsafe" : "safe") + " dense=" +
           at("dense_records_at_risk_upper_bound") + " groups=" + at("sparse_u_groups_at_risk") +
           " cells=" + at("sparse_cells_at_risk") + " sample=" + at("sample_u") +
           " intervals=" + at("routing_intervals_at_risk");
  }
};

// The impact when no interval counts. It differs from a safe result with intervals=1, where an
// owned interval changes hands but holds no live data.
constexpr char kZero[] = "safe dense=0 groups=0 cells=0 sample=[] intervals=0";

TEST(LayoutPlan, RoutingChangeIntervals) {
  struct Case {
    const char* what;
    // ID, first u, last u and priority, in the order of the parameters of add.
    std::vector<std::tuple<uint64_t, uint64_t, std::optional<uint64_t>, int64_t>> existing;
    LayoutDef proposed;
    std::optional<uint64_t> leave_out;
    const char* want;
  };
  // In the last case the bounds are 1, 5 and 10. At 1 nobody owned the space, at 5 the bounded
  // proposal beats the unbounded layout 1, and from 10 on layout 1 stays, so that part is not
  // listed. In "neighbours merge" layout 2 never wins because of its priority -1; the bounds 50
  // and 61 still cut the range, and the pieces join again because both owners are equal.
  const Case cases[] = {
      {"first layout", {}, PlanFx::def(1, 1, 100), std::nullopt, "1-100 ->1"},
      {"inside a higher priority", {{1, 1, std::nullopt, 5}}, PlanFx::def(2, 10, 20), std::nullopt, ""},
      {"name-only replace", {{1, 1, 100, 0}}, PlanFx::def(1, 1, 100, 0, "renamed"), 1, ""},
      {"narrower, equal priority", {{1, 1, 100, 0}}, PlanFx::def(2, 11, 20), std::nullopt, "11-20 1>2"},
      {"boundaries 1 and 101",
       {{1, 1, 100, 0}, {2, 101, std::nullopt, 0}},
       PlanFx::def(3, 1, std::nullopt, 1),
       std::nullopt,
       "1-100 1>3, 101-* 2>3"},
      {"neighbours merge",
       {{1, 1, std::nullopt, 0}, {2, 50, 60, -1}},
       PlanFx::def(3, 1, std::nullopt, 1),
       std::nullopt,
       "1-* 1>3"},
      {"replace shrinks", {{1, 1, 100, 0}}, PlanFx::def(1, 1, 50), 1, "51-100 1>-"},
      {"bounded beats unbounded", {{1, 5, std::nullopt, 0}}, PlanFx::def(2, 1, 9), std::nullopt, "1-4 ->2, 5-9 1>2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanFx fx;
    ASSERT_TRUE(fx.db);
    // The database holds no cells or records of the test at this point, so adding overlapping
    // layouts is not refused.
    for (const auto& [id, from, to, prio] : c.existing) fx.add(id, from, to, prio);
    EXPECT_EQ(fx.changes(c.proposed, c.leave_out), c.want);
  }
}

TEST(LayoutPlan, FirstLayoutPlanIsSafeAndListsItsIntervals) {
  PlanFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(10, dense_test::rows1(0, 3));  // dense records carry their shape
  auto plan = fx.db->plan_layout_candidate(PlanFx::def(4, 1, 100), std::nullopt, "create");
  ASSERT_TRUE(plan) << plan.error().to_string();
  // The records at u 10..12 lie inside the proposed range, yet the impact is zero: the interval
  // had no owner before, and such intervals count only for untyped sparse cells. The text also
  // pins the order of the keys.
  EXPECT_EQ(*plan->to_json_unsorted(),
            R"({"action":"create","layout_id":4,"layout_name":"L4","kind":"CLASSIC","realm":1,)"
            R"("proposed":{"u_start":1,"u_end":100,"priority":0,)"
            R"("spacemap":{"record":"u","field":"v","anchor":"v=1"}},)"
            R"("routing_changes":[{"from":1,"to":100,"old_layout_id":null,"old_layout_name":null,)"
            R"("old_kind":null,"new_layout_id":4,"new_layout_name":"L4","new_kind":"CLASSIC"}],)"
            R"("occupied_impact":{"unsafe":false,"dense_records_at_risk_upper_bound":0,)"
            R"("sparse_u_groups_at_risk":0,"sparse_cells_at_risk":0,"sample_u":[],"routing_intervals_at_risk":0},)"
            R"("status":"safe","safe":true})");
}

TEST(LayoutPlan, DenseUPositionsCountOncePerLane) {
  // Layout 1 is unbounded, so the bounded proposal 11..20 takes over that interval at equal
  // priority. Lane 0 covers u 10..16, of which 11..16 lies inside. The sample holds the lower end
  // of each clipped segment: 11 for the first, 12 for the other two.
  PlanFx fx;
  ASSERT_TRUE(fx.db);
  fx.add(1, 1, std::nullopt);
  fx.put(10, dense_test::rows1(0, 5));        // lane 0: u 10..14
  fx.put(12, dense_test::rows1(5, 5));        // lane 0: u 12..16, overlapping
  fx.put(12, dense_test::rows1(0, 2), 1, 1);  // lane 1: u 12..13
  fx.put(30, dense_test::rows1(0, 2));        // outside the change
  // 11..16 in lane 0 (6) and 12..13 in lane 1 (2).
  EXPECT_EQ(fx.impact(PlanFx::def(2, 11, 20)), "unsafe dense=8 groups=0 cells=0 sample=[11, 12] intervals=1");
  // The interval still changes owner and is counted, but no segment reaches into it.
  EXPECT_EQ(fx.impact(PlanFx::def(2, 40, 50)), "safe dense=0 groups=0 cells=0 sample=[] intervals=1");

  // The same proposal through the public path is refused with the figures of the plan, and the
  // lines below check that nothing was stored.
  auto r = fx.db->create_classic_layout(2, Nat(1), "L2", dense_test::kShape1, Nat(0), Nat(11), Nat(20), 0, "");
  EXPECT_EQ(outcome(r),
            "Schema: layout change would re-route already materialized space (dense<=8, sparse_cells=0, "
            "sample_u=[11, 12]). Check the routing/migration plan first.");
  EXPECT_FALSE(fx.db->layouts.contains(2));
  EXPECT_EQ(fx.db->realm_layouts.at(Nat(1)), std::vector<uint64_t>{1});
}

TEST(LayoutPlan, SparseGroupsCountLiveMergedCells) {
  PlanFx fx;
  ASSERT_TRUE(fx.db);
  fx.add(1, 1, std::nullopt);
  // The tombstone at u 32 forms a group of its own without any live cell, so it can appear in the
  // sample but not in the counts.
  fx.put_cells({cell(30, 1, Val(5)), cell(30, 2, Val("x")), cell(31, 1, Val(1)), tomb(32, 1)});
  fx.put_cells({tomb(31, 1)});  // u 31: every merged cell a tombstone now
  // The same u in the other lane counts as a separate group, while the sample, being a set of u,
  // lists 30 just once.
  fx.put_cells({cell(30, 1, Val(7))}, 1);
  fx.put_cells({cell(60, 1, Val(7))});  // outside the change
  // Lane 0 u 30 (2 cells) and lane 1 u 30 (1); all-tombstone u only in the
  // sample.
  EXPECT_EQ(fx.impact(PlanFx::def(2, 25, 40)), "unsafe dense=0 groups=2 cells=3 sample=[30, 31, 32] intervals=1");
  // This range holds only groups whose cells are all tombstones, so the change is safe even though
  // the sample is not empty.
  EXPECT_EQ(fx.impact(PlanFx::def(2, 31, 40)), "safe dense=0 groups=0 cells=0 sample=[31, 32] intervals=1");
}

TEST(LayoutPlan, SampleKeepsTheFirstTwelveFoundDenseFirst) {
  PlanFx fx;
  ASSERT_TRUE(fx.db);
  fx.add(1, 1, std::nullopt);
  // These three are noted first and take three of the twelve places. The cells then fill the other
  // nine with u 1..9, and u 10..20 find no room although they are counted.
  for (uint64_t u : {100, 102, 104}) fx.put(u, dense_test::rows1(0, 1));
  std::vector<CellInput> cells;
  for (uint64_t u = 1; u <= 20; ++u) cells.push_back(cell(u, 1, Val(static_cast<int64_t>(u))));
  fx.put_cells(std::move(cells));
  // The sample is a sorted set, so the dense u that were found first are printed last.
  EXPECT_EQ(fx.impact(PlanFx::def(2, 1, 200, 1)),
            "unsafe dense=3 groups=20 cells=20 sample=[1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 102, 104] intervals=1");
}

// Sparse cells written where no layout was get their type from the realm's
// extension fields; a layout there would give them another declared field.
TEST(LayoutPlan, UntypedCellsWithoutALayoutCountAsOccupied) {
  PlanFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(20, dense_test::rows1(0, 3));                      // dense: not at risk here
  // v12 is an extension of the realm, so its cells can be written without a type even where no
  // layout exists. The cell at v13 carries a type code of its own.
  fx.put_cells({cell(5, 12, Val("a")),                      // untyped: at risk
                cell(6, 13, Val("t"), kUtf8),               // type byte: safe
                cell(7, 12, Val()),                         // None reads without a type
                cell(8, 12, Val("b")), cell(9, 12, Val("c"), kUtf8), cell(10, 12, Val("d"))});
  // Overwrites three cells so that the old and the new version disagree: u 8 becomes a tombstone,
  // u 9 loses its type byte and u 10 gains one. Only u 9 ends up at risk, since the newest version
  // decides.
  fx.put_cells({tomb(8, 12), cell(9, 12, Val("c2")), cell(10, 12, Val("e"), kUtf8)});
  fx.put_cells({cell(5, 12, Val("z"))}, 1);
  // Lane 0 u 5 and u 9 (the newest cell of v12 is untyped), lane 1 u 5.
  EXPECT_EQ(fx.impact(PlanFx::def(1, 1, std::nullopt)), "unsafe dense=0 groups=3 cells=3 sample=[5, 9] intervals=1");
  // Only the dense records at u 20..22 lie here, and they are not affected where no layout was
  // before.
  EXPECT_EQ(fx.impact(PlanFx::def(1, 11, std::nullopt)), kZero);

  // The refusal reports the same three cells and the same sample as the plan.
  auto r = fx.db->create_classic_layout(1, Nat(1), "L1", dense_test::kShape1, Nat(0), Nat(1), std::nullopt, 0, "");
  EXPECT_EQ(outcome(r),
            "Schema: layout change would re-route already materialized space (dense<=0, sparse_cells=3, "
            "sample_u=[5, 9]). Check the routing/migration plan first.");
  EXPECT_TRUE(fx.db->layouts.empty());

  // Both kinds of interval in one change: u 1..10 had no layout, u 11.. had
  // layout 1 (with the dense records at 20..22).
  fx.add(1, 11, std::nullopt);
  // Priority 1 makes the proposal win over layout 1 from u 11 on, so both intervals are part of
  // one change.
  EXPECT_EQ(fx.changes(PlanFx::def(2, 1, std::nullopt, 1)), "1-10 ->2, 11-* 1>2");
  // The retyped interval adds the three cells at u 5 and u 9, the re-routed one the dense records
  // at 20..22. It counts as two intervals because the first really holds cells at risk.
  EXPECT_EQ(fx.impact(PlanFx::def(2, 1, std::nullopt, 1)),
            "unsafe dense=3 groups=3 cells=3 sample=[5, 9, 20] intervals=2");
}

// A replace that keeps the id but maps cells otherwise re-types the untyped
// cells of its range.
TEST(LayoutPlan, RedefinedLayoutRetypesUntypedCells) {
  PlanFx fx;
  ASSERT_TRUE(fx.db);
  fx.add(1, 1, 100);
  fx.put(20, dense_test::rows1(0, 3));
  // Two cells of the same field, one untyped and one with a type code. Only the first relies on
  // the layout to be read, so just one is counted.
  fx.put_cells({cell(30, 1, Val(5)), cell(31, 1, Val(6), 3)});
  // def builds CLASSIC definitions only, so the kind is changed afterwards and the shape dropped.
  LayoutDef column = PlanFx::def(1, 1, 100);
  column.kind = schema::LayoutKind::COLUMN;
  column.shape_id.reset();
  // Owner and range are the same on both sides; the interval is listed because the new definition
  // maps its cells differently.
  EXPECT_EQ(fx.changes(column, 1), "1-100 1>1");
  // The records at u 20..22 are not counted, as an interval redefined in place puts only untyped
  // cells at risk.
  EXPECT_EQ(fx.impact(column, 1), "unsafe dense=0 groups=1 cells=1 sample=[30] intervals=1");
  // Name and description alone change nothing.
  EXPECT_EQ(fx.changes(PlanFx::def(1, 1, 100, 0, "other"), 1), "");
}

// ---- Property: accepted layout changes never change what reads return ----

// A value of the given type.
Val value_of(codec::TypeCode t, std::mt19937_64& rng) {
  // Values from 0 to 99 fit even the narrowest integer type, and adding 0.5 stays exact in a
  // 32-bit float, so no value is altered by being stored.
  const int64_t k = static_cast<int64_t>(rng() % 100);
  switch (t.code) {
    case codec::TypeCode::F32:
    case codec::TypeCode::F64:
      return Val(static_cast<double>(k) + 0.5);
    case codec::TypeCode::Bool:
      return Val(k % 2 == 0);
    case codec::TypeCode::Utf8:
      return Val("s" + std::to_string(k));
    case codec::TypeCode::Bytes:
      return Val(val::Bytes{static_cast<uint8_t>(k)});
    default:
      return Val(k);
  }
}

// The addresses written so far. The sets grow through a run and drop duplicates, and their sorted
// order keeps the entries of two snapshots aligned.
struct Reads {
  std::set<std::pair<uint8_t, uint64_t>> records;                  // (lane, u)
  std::set<std::tuple<uint8_t, uint64_t, uint64_t>> cells;         // (lane, u, v)
};

// Every read of the touched records and cells, as texts.
std::vector<std::string> snapshot(Db& db, const Reads& reads) {
  // An absent value and an error are recorded as texts too. A read that starts to fail, stops
  // failing or fails differently is therefore a difference like any other.
  std::vector<std::string> out;
  for (const auto& [lane, u] : reads.records) {
    auto r = db.get(Nat(1), Nat(u), lane, std::nullopt, std::nullopt, true);
    out.push_back(r ? (*r ? (*r)->py_repr() : "none") : outcome(r));
  }
  for (const auto& [lane, u, v] : reads.cells) {
    auto r = db.get_cell_value(Nat(1), Nat(u), Nat(v), lane);
    out.push_back(r ? (*r ? (*r)->py_repr() : "none") : outcome(r));
  }
  return out;
}

// Random cells of realm 1, untyped where the address has a declared field
// that needs no enum label, else with a type byte.
void write_cells(PlanFx& fx, Reads& reads, std::mt19937_64& rng) {
  const uint8_t lane = static_cast<uint8_t>(rng() % 2);
  // Keyed by address, so if the random draw hits the same (u, v) twice in a batch, the later cell
  // replaces the earlier one.
  std::map<std::pair<uint64_t, uint64_t>, CellInput> cells;
  for (int i = 0; i < 6; ++i) {
    const uint64_t u = 1 + rng() % 60;
    // Mixes addresses inside shape 1 with the extension v12 and with v20, which lies beyond both.
    static constexpr uint64_t kVs[] = {1, 2, 4, 12, 20};
    const uint64_t v = kVs[rng() % 5];
    CellInput c{Nat(u), Nat(v), Val(), false, 0};
    if (rng() % 6 == 0) {
      c.tombstone = true;
    } else {
      auto declared = fx.db->field_meta_for_address(Nat(1), Nat(u), Nat(v));
      // Leaves write_cells only; the test looks for a fatal failure after the writes.
      ASSERT_TRUE(declared) << declared.error().to_string();
      // Where the field allows it, two cells in three go in untyped. These are the ones that a
      // layout change could misread.
      if (*declared && !(*declared)->enum_ && rng() % 3 != 0) {
        c.value = value_of((*declared)->type, rng);
      } else {
        // The code is chosen first because the value is generated to match it.
        c.type_code = rng() % 2 ? kUtf8 : 8;
        c.value = value_of(*codec::TypeCode::from_code(c.type_code), rng);
      }
    }
    // Tombstones are recorded as well, so an address that reads as empty must stay so.
    reads.cells.emplace(lane, u, v);
    cells.insert_or_assign({u, v}, std::move(c));
  }
  std::vector<CellInput> list;
  for (auto& [k, c] : cells) list.push_back(std::move(c));
  fx.put_cells(std::move(list), lane);
}

// Writes one to three consecutive records of shape 1 or shape 2 in one lane. With a start of at
// most 60 they reach u 62 at the furthest.
void write_records(PlanFx& fx, Reads& reads, std::mt19937_64& rng) {
  const uint8_t lane = static_cast<uint8_t>(rng() % 2);
  const uint64_t u = 1 + rng() % 60;
  const int64_t n = 1 + static_cast<int64_t>(rng() % 3);
  if (rng() % 2) {
    fx.put(u, dense_test::rows1(static_cast<int64_t>(rng() % 50), n), dense_test::kShape1, lane);
  } else {
    std::vector<std::vector<Val>> rows;
    for (int64_t k = 0; k < n; ++k) rows.push_back(dense_test::row2(k));
    fx.put(u, dense_test::rows_of(std::move(rows)), dense_test::kShape2, lane);
  }
  for (int64_t k = 0; k < n; ++k) {
    reads.records.emplace(lane, u + k);
    // Besides the whole record a few single addresses are read back. v 9 lies past the last field
    // of shape 1 and v 12 is the extension, so reads outside the plain fields are compared as
    // well.
    for (uint64_t v : {1, 2, 9, 12}) reads.cells.emplace(lane, u + k, v);
  }
}

// A random layout request over u 1..70 (ids 1..3, replacing when the id is
// taken).
layout::LayoutSpec random_spec(const Db& db, std::mt19937_64& rng) {
  static const char* const kKinds[] = {"CLASSIC", "COLUMN", "PACKED", "CUSTOM"};
  static const char* const kTypes[] = {"u32", "utf8", "i16", "bytes"};
  const uint64_t id = 1 + rng() % 3;
  const std::string kind = kKinds[rng() % 4];
  layout::LayoutSpec spec = layout::LayoutSpec::make(id, Nat(1), "L" + std::to_string(id), kind);
  // Starting at 1 is made more likely than chance, because only such a range without an end covers
  // the whole realm.
  const uint64_t from = rng() % 4 == 0 ? 1 : 1 + rng() % 70;
  spec.u_start = Nat(from);
  // One request in three stays unbounded. Otherwise the end is at least the start, so the range is
  // never empty.
  if (rng() % 3) spec.u_end = Nat(from + rng() % 30);
  spec.priority = static_cast<int64_t>(rng() % 3) - 1;
  // Without this flag a taken ID would be refused as a duplicate, and the data check would not be
  // reached.
  spec.replace = db.layouts.contains(id);
  Val fields = Val::list();
  if (kind == "CLASSIC") {
    spec.shape_id = rng() % 3 ? dense_test::kShape1 : dense_test::kShape2;
  } else if (kind == "COLUMN") {
    // The condition draws again on each pass: i = 0 always passes, i = 1 passes half the time and
    // i = 2 never does, which gives one or two columns.
    for (uint64_t i = 0; i < 1 + rng() % 2; ++i) {
      Val f = Val::dict();
      f.set("u", Val(from + i));
      f.set("name", Val("c" + std::to_string(i)));
      f.set("type", Val(kTypes[rng() % 4]));
      fields.push(std::move(f));
    }
  } else if (kind == "PACKED") {
    const uint64_t span = 1 + rng() % 4;
    spec.params.set("span", Val(span));
    // Offsets 0 to span-1, so each position of the packed record has a declared field.
    for (uint64_t o = 0; o < span; ++o) {
      Val f = Val::dict();
      f.set("offset", Val(o));
      f.set("name", Val("p" + std::to_string(o)));
      f.set("type", Val(kTypes[rng() % 4]));
      fields.push(std::move(f));
    }
  } else {
    spec.plugin = "demo";
  }
  // CUSTOM passes an empty list here, while CLASSIC takes its fields from the shape and gets no
  // such key.
  if (kind != "CLASSIC") spec.params.set("fields", std::move(fields));
  return spec;
}

TEST(LayoutPlan, AcceptedChangesKeepEveryRead) {
  uint64_t accepted = 0;
  uint64_t refused_unsafe = 0;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    PlanFx fx;
    ASSERT_TRUE(fx.db);
    Reads reads;
    // New data is written at every third step, so several layout requests in a row act on the same
    // stored cells.
    for (int step = 0; step < 24; ++step) {
      if (step % 3 == 0) {
        write_cells(fx, reads, rng);
        write_records(fx, reads, rng);
        if (::testing::Test::HasFatalFailure()) return;
      }
      // Taken after the writes and before the request, so any difference is due to the request
      // alone.
      const std::vector<std::string> before = snapshot(*fx.db, reads);
      const auto layouts_before = fx.db->layouts.size();
      auto r = fx.db->create_layout(random_spec(*fx.db, rng));
      if (r) {
        ++accepted;
      } else {
        // message() comes without the category prefix that outcome() puts in front. Requests
        // refused for other reasons are not counted here.
        if (r.error().message().starts_with("layout change would re-route")) ++refused_unsafe;
        EXPECT_EQ(fx.db->layouts.size(), layouts_before);
      }
      // Holds for both outcomes: an accepted layout must leave all the reads as they were, and a
      // refused one must not have changed anything on its way out.
      ASSERT_EQ(snapshot(*fx.db, reads), before) << "step " << step << ": " << outcome(r);
    }
    const std::vector<std::string> before = snapshot(*fx.db, reads);
    // The loop never commits, so the snapshot below also shows that the layouts and data pending
    // at the close survive the reopen.
    ASSERT_EQ(lifecycle_test::message(fx.db->close(true)), "<ok>");
    fx.db = lifecycle_test::open_db(lifecycle_test::db_path(fx.dir));
    ASSERT_TRUE(fx.db);
    EXPECT_EQ(snapshot(*fx.db, reads), before);
  }
  // Both outcomes were exercised.
  EXPECT_GT(accepted, 10u);
  // Guards against a generator whose requests all go one way, which would let the property hold
  // without testing anything. The seeds are fixed, so the counts do not vary from run to run.
  EXPECT_GT(refused_unsafe, 10u);
}

}  // namespace
}  // namespace orvdb::db
