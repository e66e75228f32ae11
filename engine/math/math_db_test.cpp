// MATH layouts in the database: creation, ownership, the realm snapshot,
// the open-time validation and the refusals of core writes into MATH realms.
#include "engine/math/math_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/math/math_testutil.h"
#include "engine/schema/sparse_testutil.h"

namespace orvdb::db::math {
namespace {

using big::BigInt;
using lifecycle_test::outcome;
using nat::Nat;
using testutil::DbFx;
using testutil::extent;
using testutil::layout_state;
using testutil::spec;
using val::Val;

// A realm with a one-field shape and a CLASSIC layout over it.
void core_layout(Db& db, uint64_t realm, uint64_t shape, uint64_t layout) {
  // Creates the realm only when it is absent, so a caller may put layouts into a realm that define
  // has already made. A failed ASSERT in a helper returns from the helper alone; the calling test
  // would run on.
  if (!db.has_realm(Nat(realm))) {
    ASSERT_EQ(outcome(db.create_realm(Nat(realm), "c" + std::to_string(realm), "", std::nullopt, Nat(0))), "<ok>");
  }
  codec::FieldDef f;
  f.v = Nat(1);
  f.name = "f1";
  f.type = codec::TypeCode::U32;
  // Names are built from the ids: core_layout(db, 2, 20, 2) makes realm "c2", shape "s20" and
  // layout "l2". MathCreate.IdsAndStoredState relies on "l2" later to test a shared name.
  ASSERT_EQ(outcome(db.create_shape(shape, Nat(realm), "s" + std::to_string(shape), {f}, "")), "<ok>");
  ASSERT_EQ(outcome(db.create_classic_layout(layout, Nat(realm), "l" + std::to_string(layout), shape, Nat(0), Nat(1),
                                             std::nullopt, 0, "")),
            "<ok>");
}

// Files a state straight into the table, as a loaded schema would.
void put_state(Db& db, const MathLayoutState& s) { state(db).math_layouts.insert_or_assign(s.layout_id, s); }

// Gives the core realms that hold no shape, layout or extension, so a MATH state can claim them
// without a conflict. Realms that already exist are left alone.
void define(Db& db, std::initializer_list<uint64_t> realms) {
  for (uint64_t r : realms) {
    if (!db.has_realm(Nat(r))) {
      ASSERT_TRUE(db.create_realm(Nat(r), "x", "", std::nullopt, Nat(0)));
    }
  }
}

// Follows ids and the dirty flag through several creations, then compares the whole table across a
// reopen.
TEST(MathCreate, IdsAndStoredState) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  // Read before the creation, because the new layout must record the id the next block would get,
  // and the counter itself must not move.
  const uint64_t next = fx.db->next_block_id;
  auto first = create_math_layout(*fx.db, spec("a"), std::nullopt, "u8", false);
  ASSERT_EQ(outcome(first), "<ok>");
  EXPECT_EQ(first->layout_id, 1u);
  EXPECT_FALSE(first->frozen);
  EXPECT_EQ(first->created_block_id, next);
  EXPECT_EQ(first->first_write_block_id, std::nullopt);
  EXPECT_EQ(first->realm_map.mapped_count(), BigInt(0));
  // The limit is taken from the handle's configuration here, whereas make alone would leave the
  // built-in 1048576.
  EXPECT_EQ(first->max_intermediate_bits, fx.db->config.math.math_max_intermediate_bits);
  // Kind 11 writes nothing but marks the schema changed.
  EXPECT_TRUE(fx.db->schema_dirty);
  EXPECT_EQ(fx.db->next_block_id, next);

  // Core layouts 2 and 3 and MATH layout 5 leave 4 free.
  core_layout(*fx.db, 2, 20, 2);
  core_layout(*fx.db, 3, 30, 3);
  // An explicit id may leave a gap. With 1, 2, 3 and 5 in use, the next creation without an id
  // must return 4, not 6, so the search covers core and MATH ids together.
  ASSERT_EQ(outcome(create_math_layout(*fx.db, spec("b"), 5, "u8", false)), "<ok>");
  // With true as the last argument the call leaves schema_dirty false, while false left it set
  // after the first creation. The states must be in the file before the reopen below.
  auto fourth = create_math_layout(*fx.db, spec("c"), std::nullopt, "u8", true);
  ASSERT_EQ(outcome(fourth), "<ok>");
  EXPECT_EQ(fourth->layout_id, 4u);
  EXPECT_FALSE(fx.db->schema_dirty);

  // A MATH layout may take a core layout's name.
  ASSERT_EQ(outcome(create_math_layout(*fx.db, spec("l2"), std::nullopt, "u8", true)), "<ok>");

  // The committed states come back equal from the file, and a core layout
  // cannot take a MATH layout's id.
  std::map<uint64_t, MathLayoutState> before = state(*fx.db).math_layouts;
  ASSERT_EQ(outcome(fx.reopen()), "<ok>");
  // Equality covers every field of every state, including realm maps and block ids, so a field
  // lost in the value form would show up here.
  EXPECT_EQ(state(*fx.db).math_layouts, before);
  codec::FieldDef f;
  f.v = Nat(1);
  f.name = "f1";
  f.type = codec::TypeCode::U32;
  // Realm 9 is new and claimed by no MATH layout, so the refusal that follows can only come from
  // layout id 5.
  ASSERT_TRUE(fx.db->create_realm(Nat(9), "n", "", std::nullopt, Nat(0)));
  ASSERT_TRUE(fx.db->create_shape(90, Nat(9), "s", {f}, ""));
  EXPECT_EQ(outcome(fx.db->create_classic_layout(5, Nat(9), "x", 90, Nat(0), Nat(1), std::nullopt, 0, "")),
            "Schema: layout ID 5 already belongs to a MATH layout");
}

// Many cases break more than one rule at once, so the expected text also fixes the order of the
// checks: span, name, id 0, id in use, and payload type last.
TEST(MathCreate, Refusals) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  core_layout(*fx.db, 2, 20, 2);
  ASSERT_EQ(outcome(create_math_layout(*fx.db, spec("taken"), 7, "u8", true)), "<ok>");
  // Measured after the setup has been written, so the comparison after the loop shows that no
  // refused call appended to storage.
  const uint64_t len = fx.db->storage.len();
  // This spec is paired with id 0 and type "U8", both also invalid, yet the span error must win.
  mathexpr::MathMapLayoutSpec odd_span = spec("span");
  odd_span.mapping.realm_span = BigInt(100);
  struct Case {
    const char* what;
    mathexpr::MathMapLayoutSpec spec;
    std::optional<uint64_t> id;
    const char* type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"span before all", odd_span, 0, "U8", "Schema: MATH realm_span must equal REALM_SPAN"},
      {"name taken", spec("taken"), 0, "U8", "Schema: MATH layout name 'taken' already exists"},
      {"id 0", spec("n"), 0, "U8", "Value: layout_id must be > 0"},
      {"core id", spec("n"), 2, "U8", "Schema: Layout ID 2 already exists"},
      {"MATH id", spec("n"), 7, "u8", "Schema: Layout ID 7 already exists"},
      {"upper case type", spec("n"), 8, "U8", "Schema: unknown payload type 'U8'"},
      {"id 2^63", spec("n"), uint64_t{1} << 63, "u8", "Value: layout_id too large (max 2^63-1)"},
  };
  // The single entry is "taken" with id 7. Its creation left schema_dirty false, so a true flag
  // after a refusal could only come from the refused call.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(create_math_layout(*fx.db, c.spec, c.id, c.type, false)), c.want) << c.what;
    EXPECT_EQ(state(*fx.db).math_layouts.size(), 1u) << c.what;
    EXPECT_FALSE(fx.db->schema_dirty) << c.what;
  }
  EXPECT_EQ(fx.db->storage.len(), len);
  // The block file's refusals pass on and leave the table alone.
  fx.db->state_unclear = true;
  EXPECT_EQ(outcome(create_math_layout(*fx.db, spec("n"), std::nullopt, "u8", false)),
            "Orvdb: security state unclear; reopen the database");
  EXPECT_EQ(state(*fx.db).math_layouts.size(), 1u);
}

// Checks both ends of inclusive extents, the gap between them and a realm claimed twice. States
// are filed directly because the overlap has to exist for the lookup to be tested.
TEST(MathOwner, ExtentEndsAndSmallestId) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  // No layout has been filed yet, so the lookup must cope with an empty table.
  EXPECT_EQ(math_owner_of_realm(*fx.db, Nat(1)), std::nullopt);
  // The last two arguments of extent are the physical range: layout 9 claims realms 4 to 6 and
  // realm 20, whatever the logical numbers are.
  put_state(*fx.db, layout_state(9, {extent(1, 3, 4, 6), extent(7, 7, 20, 20)}));
  // Realm 6 is now claimed by 9 and by 5. The lookup must answer 5, the smaller id, even though 5
  // was filed second.
  put_state(*fx.db, layout_state(5, {extent(2, 2, 6, 6)}, "other"));
  const std::vector<std::pair<uint64_t, std::optional<uint64_t>>> cases = {
      {3, std::nullopt}, {4, 9}, {5, 9}, {6, 5}, {7, std::nullopt}, {19, std::nullopt}, {20, 9}, {21, std::nullopt}};
  for (const auto& [realm, want] : cases) EXPECT_EQ(math_owner_of_realm(*fx.db, Nat(realm)), want) << realm;
  // 10^30 does not fit 64 bits, so a lookup that cut the realm down to a machine word could hit a
  // wrong extent.
  EXPECT_EQ(math_owner_of_realm(*fx.db, Nat::pow10(30)), std::nullopt);
}

// Flattens the extents into one string in their stored order, so a single comparison checks
// bounds, owner and order, and a failure prints the whole snapshot.
std::string show(const mathlayout::CoreLayoutSnapshot& s) {
  std::string out;
  for (const auto& e : s.extents) {
    out += e.start.to_string() + ".." + e.end.to_string() + " " + e.owner_kind + ":" + e.owner_id.to_string() + "; ";
  }
  return out;
}

// Realms 2 and 3 form one run because they are adjacent and share an owner. Realm 1 is not defined
// here, yet it must appear as the core's.
TEST(MathSnapshot, OwnersAndRuns) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  define(*fx.db, {2, 3, 5, 6});
  put_state(*fx.db, layout_state(7, {extent(1, 2, 2, 3)}));
  put_state(*fx.db, layout_state(8, {extent(1, 1, 6, 6)}, "b"));
  auto s = math_layout_snapshot(*fx.db);
  ASSERT_EQ(outcome(s), "<ok>");
  // Realm 5 does not join realm 3's run; realm 6 belongs to layout 8.
  EXPECT_EQ(show(*s), "1..1 CORE:1; 2..3 MATH:7; 5..5 CORE:1; 6..6 MATH:8; ");
  EXPECT_EQ(s->revision, BigInt::from_u64(fx.db->next_block_id));

  // A realm the core lacks, and two layouts claiming one realm (the smaller
  // id is the holder).
  put_state(*fx.db, layout_state(9, {extent(1, 2, 40, 41)}, "c"));
  // Layout 9 claims 40 and 41, both unknown to the core; the error names the first.
  EXPECT_EQ(outcome(math_layout_snapshot(*fx.db)), "LayoutState: MATH 9: physical realm 40 missing in the core");
  state(*fx.db).math_layouts.erase(9);
  // Realm 5 is free and realm 6 is held by layout 8, so the error must name 6 and not the start of
  // the new extent.
  put_state(*fx.db, layout_state(9, {extent(1, 2, 5, 6)}, "c"));
  EXPECT_EQ(outcome(math_layout_snapshot(*fx.db)),
            "LayoutState: Realm 6 occupied multiple times: ('MATH', 8) / MATH:9");
  // The same conflict is reported under two kinds: LayoutState when a snapshot is asked for,
  // Corruption when the stored state is validated.
  EXPECT_EQ(outcome(validate_math_layout_state(*fx.db)),
            "Corruption: Realm 6 occupied multiple times: ('MATH', 8) / MATH:9");
}

// Each setup files states directly into the table, bypassing the checks of a normal creation, so
// that the validation meets combinations it has to reject.
TEST(MathValidate, Failures) {
  // The setup returns void because gtest's ASSERT macros, used inside some of the lambdas, need a
  // function without a return value.
  struct Case {
    const char* what;
    std::function<void(Db&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"clean",
       [](Db& d) {
         define(d, {2, 3});
         put_state(d, layout_state(7, {extent(1, 2, 2, 3)}));
       },
       "<ok>"},
      {"ids shared, first eight",
       [](Db& d) {
         // Eleven ids are shared but the message lists eight, which pins the cut-off. For id 3 the
         // core side gets realm 103 and shape 203; the MATH states have no extents, so no realm
         // conflict is added.
         for (uint64_t id = 1; id <= 11; ++id) {
           core_layout(d, 100 + id, 200 + id, id);
           put_state(d, layout_state(id, {}, "m" + std::to_string(id)));
         }
       },
       "Corruption: Layout IDs used by both classic and MATH layouts: [1, 2, 3, 4, 5, 6, 7, 8]"},
      {"missing realm", [](Db& d) { put_state(d, layout_state(7, {extent(1, 1, 30, 30)})); },
       "Corruption: MATH 7: physical realm 30 missing in the core"},
      {"span",
       [](Db& d) {
         // The field is changed on the finished struct, since make refuses any span other than the
         // default.
         MathLayoutState s = layout_state(7);
         s.spec.mapping.realm_span = BigInt(5);
         put_state(d, s);
       },
       "Corruption: MATH 7: realm_span does not match the core"},
      {"core layout in a MATH realm",
       [](Db& d) {
         // The core layout comes first, as the core refuses definitions in a realm once a MATH
         // layout owns it. The helper also puts shape 20 into realm 2, yet the layout is reported,
         // so layouts are checked before shapes.
         core_layout(d, 2, 20, 3);
         put_state(d, layout_state(7, {extent(1, 1, 2, 2)}));
       },
       "Corruption: Layout 3 lies in exclusive MATH realm 2"},
      {"shape in a MATH realm",
       [](Db& d) {
         // Only a shape is defined, with no layout over it; otherwise the layout error would hide
         // the one wanted here.
         define(d, {2});
         codec::FieldDef f;
         f.v = Nat(1);
         f.name = "f";
         f.type = codec::TypeCode::U8;
         ASSERT_TRUE(d.create_shape(44, Nat(2), "s", {f}, ""));
         put_state(d, layout_state(7, {extent(1, 1, 2, 2)}));
       },
       "Corruption: Shape 44 lies in exclusive MATH realm 2"},
      {"extension in a MATH realm",
       [](Db& d) {
         define(d, {2});
         ASSERT_TRUE(d.define_extension(Nat(2), Nat(5), "u8", "e", Val(), "", false));
         put_state(d, layout_state(7, {extent(1, 1, 2, 2)}));
       },
       "Corruption: Extension lies in exclusive MATH realm 2"},
  };
  // A new database for each case keeps the states of one setup from causing the failure expected
  // of another.
  for (const Case& c : cases) {
    DbFx fx;
    ASSERT_TRUE(fx.db);
    c.setup(*fx.db);
    EXPECT_EQ(outcome(validate_math_layout_state(*fx.db)), c.want) << c.what;
  }
}

// A damaged state in the committed schema fails the open with the
// validation's text; the states are trusted only after it.
TEST(MathValidate, DamagedStateFailsTheOpen) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  // Starts from a regular layout, so that the realm map is the only damaged part of what is later
  // published.
  const uint64_t id = fx.create();
  // Publish a state that claims realm 30, which the core never defined.
  MathLayoutState bad = fx.layout(id);
  bad.realm_map = testutil::realm_map(id, bad.spec, {extent(1, 1, 30, 30)});
  // Needed to reach the realm check: loading goes through make, which refuses a mapped layout that
  // is not frozen and would fail the open with a different text.
  bad.frozen = true;
  put_state(*fx.db, bad);
  // put_state changes only the table and does not mark the schema changed, so the flag is set by
  // hand before the commit.
  fx.db->schema_dirty = true;
  ASSERT_TRUE(fx.db->commit());
  // The handle is released first, so the opens below read the state from the file and not from the
  // table in memory.
  fx.db.reset();
  auto r = Db::open_with(fx.path, lifecycle_test::open_options(false));
  EXPECT_EQ(outcome(r), "Corruption: MATH 1: physical realm 30 missing in the core");
  auto ro = Db::open_with(fx.path, lifecycle_test::open_options(true));
  EXPECT_EQ(outcome(ro), "Corruption: MATH 1: physical realm 30 missing in the core");
}

// The core's refusals of definitions and plain sparse writes, against a
// real state.
TEST(MathRealms, CoreWritesAreRefused) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  // Realm 2 must exist before the state claims it, so the refusals below concern ownership and not
  // an unknown realm.
  define(*fx.db, {2});
  put_state(*fx.db, layout_state(7, {extent(1, 1, 2, 2)}));
  codec::FieldDef f;
  f.v = Nat(1);
  f.name = "f";
  f.type = codec::TypeCode::U8;
  // Only the refusal is checked for the two definitions; their wording is left open, unlike the
  // texts of the sparse writes.
  EXPECT_NE(outcome(fx.db->create_shape(44, Nat(2), "s", {f}, "")), "<ok>");
  EXPECT_NE(outcome(fx.db->define_extension(Nat(2), Nat(5), "u8", "e", Val(), "", false)), "<ok>");
  EXPECT_EQ(outcome(fx.db->put_points(Nat(2), {sparse_test::cell(1, 1, Val(1.5), codec::TypeCode::F64)}, 0, false, 10)),
            "Schema: Realm 2 belongs exclusively to MATH layout 7; direct put_points blocked");
  // The last argument is the layout id the write acts for. Id 8 is refused just like a direct
  // write, while 7, the owner, passes with the same cell.
  EXPECT_EQ(outcome(fx.db->put_points_as(Nat(2), {sparse_test::cell(1, 1, Val(1.5), codec::TypeCode::F64)}, 0, false, 10, 8)),
            "Schema: Realm 2 belongs exclusively to MATH layout 7; direct put_points blocked");
  EXPECT_EQ(outcome(fx.db->put_points_as(Nat(2), {sparse_test::cell(1, 1, Val(1.5), codec::TypeCode::F64)}, 0, false, 10, 7)), "<ok>");
  // Realm 1 stays the core's.
  EXPECT_EQ(outcome(fx.db->put_points(Nat(1), {sparse_test::cell(1, 1, Val(1.5), codec::TypeCode::F64)}, 0, false, 10)), "<ok>");
}

// The ownership bypass is compaction's alone: no open sets it, and every
// open starts without it.
TEST(MathRealms, BypassIsClearedByEveryOpen) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  EXPECT_FALSE(fx.db->hooks->math_bypass(*fx.db));
  // Set on the handle's state directly, which proves the hook reads the live flag; the reopen must
  // then start from a state where it is false.
  state(*fx.db).math_bypass = true;
  EXPECT_TRUE(fx.db->hooks->math_bypass(*fx.db));
  ASSERT_EQ(outcome(fx.reopen()), "<ok>");
  EXPECT_FALSE(fx.db->hooks->math_bypass(*fx.db));
  auto ro = Db::open_with(fx.path, lifecycle_test::open_options(true));
  ASSERT_TRUE(ro);
  EXPECT_FALSE((*ro)->hooks->math_bypass(**ro));
  // A rollback keeps the handle's own flag; it never turns it on.
  ASSERT_TRUE(fx.db->rollback());
  EXPECT_FALSE(fx.db->hooks->math_bypass(*fx.db));
}

}  // namespace
}  // namespace orvdb::db::math
