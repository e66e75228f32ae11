// The MATH stand-ins: state records, ownership, validation, and the MATH
// states' way through the schema snapshot and a roll-back.
#include "engine/math/math_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::math {
namespace {

using nat::Nat;
using val::Val;

const char kBig[] = "1180591620717411303424";  // 2^70

using lifecycle_test::outcome;

std::string json(const Val& v) {
  auto text = v.to_json();
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

using lifecycle_test::math_state;

// A handle with this layer's hook entries; the mark stands after one system
// record and realm 1.
struct Fx {
  orvtest::TempDir dir;
  std::unique_ptr<Db> db = [this] {
    register_hooks();
    auto db = db_test::make_db<Db>(dir.path());
    if (db) db->hooks = &Hooks::current();
    return db;
  }();
  uint64_t position = 0;
  uint64_t next_id = 0;
  uint64_t tail = 0;

  void mark() {
    ASSERT_TRUE(db_test::append_system_record(*db, Val(val::Dict{{"cells", Val::dict()}})));
    ASSERT_EQ(outcome(db->create_realm(Nat(1), "kept", "", std::nullopt, Nat(0))), "<ok>");
    position = db->storage.len();
    next_id = db->next_block_id;
    tail = db->data_end;
  }
};

// ---- MATH stand-ins over an empty and a non-empty table ----

TEST(MathStub, StateKeepsItsValue) {
  Val state = math_state(40, {{Val(3), Val(4)}});
  state.set("extra", Val(val::List{Val(1.5), Val("x")}));
  auto m = MathLayoutState::from_val(state);
  ASSERT_EQ(outcome(m), "<ok>");
  EXPECT_EQ(m->layout_id, 40u);
  EXPECT_EQ(json(m->to_val()), json(state));
  EXPECT_EQ(outcome(MathLayoutState::from_val(Val("x"))), "Key: 'layout_id'");
  EXPECT_EQ(outcome(MathLayoutState::from_val(Val(val::Dict{{"layout_id", Val("7")}}))),
            "Corruption: layout_id: ID '7' outside 0..2^63-1");
}

TEST(MathStub, OwnerAndValidation) {
  Fx fx;
  Db& d = *fx.db;
  EXPECT_EQ(math_owner_of_realm(d, Nat(1)), std::nullopt);
  EXPECT_EQ(outcome(validate_math_layout_state(d)), "<ok>");

  const Val big = Val::from_bigint(*big::BigInt::parse_decimal(kBig));
  for (auto [id, extents] : std::vector<std::pair<uint64_t, std::vector<std::pair<Val, Val>>>>{
           {80, {{Val(4), Val(9)}}},
           {77, {{Val(-5), Val(100)}, {Val(3), Val(4)}, {Val("20"), Val(30)}}},
           {90, {{big, big}}},
       }) {
    auto m = MathLayoutState::from_val(math_state(id, extents));
    ASSERT_EQ(outcome(m), "<ok>");
    state(d).math_layouts.emplace(id, *m);
  }
  const std::vector<std::pair<Val, std::optional<uint64_t>>> cases = {
      {Val(2), std::nullopt}, {Val(3), 77},  {Val(4), 77},           // both ends count; the smaller id wins
      {Val(9), 80},           {Val(10), std::nullopt},                // one past the end
      {Val(25), std::nullopt},                                        // an extent that is no number is skipped
      {big, 90},
  };
  for (const auto& [realm, want] : cases) {
    EXPECT_EQ(math_owner_of_realm(d, *realm.as_nat()), want) << realm.py_repr();
  }
  EXPECT_EQ(outcome(validate_math_layout_state(d)),
            "LayoutState: MATH layouts need the math library, which this build does not have");
}


TEST(MathStub, RollbackRefusesTheRestoredMathState) {
  Fx fx;
  fx.mark();
  Val with_math = fx.db->export_schema();
  with_math.set("math_layouts", Val(val::List{math_state(40, {{Val(5), Val(6)}})}));
  // The schema comes back, and the validation refuses the MATH state.
  EXPECT_EQ(outcome(fx.db->rollback_math_tail(fx.position, fx.next_id, fx.tail, with_math, false)),
            "LayoutState: MATH layouts need the math library, which this build does not have");
  EXPECT_EQ(state(*fx.db).math_layouts.size(), 1u);
  EXPECT_TRUE(fx.db->has_realm(Nat(1)));
}


TEST(MathStub, StatesPassThroughTheSchemaSnapshotUnchanged) {
  Fx fx;
  Val snapshot = fx.db->export_schema();
  const Val b = math_state(9, {{Val(1), Val(2)}});
  Val a = math_state(40, {{Val(100), Val(101)}});
  a.set("extra", Val(val::List{Val(1.5), Val("x")}));
  snapshot.set("math_layouts", Val(val::List{a, b}));
  ASSERT_EQ(outcome(fx.db->import_schema(snapshot)), "<ok>");
  EXPECT_EQ(state(*fx.db).math_layouts.size(), 2u);
  // Ordered by id on the way out, each value as it came in.
  Val want = snapshot;
  want.set("math_layouts", Val(val::List{b, a}));
  EXPECT_EQ(json(fx.db->export_schema()), json(want));
  EXPECT_TRUE(fx.db->hooks->math_has_layout(*fx.db, 40));
  EXPECT_FALSE(fx.db->hooks->math_has_layout(*fx.db, 41));

  // A reset empties the table; a bad entry stops the import.
  fx.db->reset_in_memory_state();
  EXPECT_TRUE(state(*fx.db).math_layouts.empty());
  for (const auto& [item, want_error] : std::vector<std::pair<Val, std::string>>{
           {Val(val::Dict{{"layout_id", Val(-1)}}), "Corruption: layout_id: ID -1 outside 0..2^63-1"},
           {Val(val::List{}), "Key: 'layout_id'"},
       }) {
    Val s = snapshot;
    s.set("math_layouts", Val(val::List{item}));
    EXPECT_EQ(outcome(fx.db->import_schema(s)), want_error);
  }
}

TEST(MathStub, BypassIsTheHandlesOwn) {
  Fx fx;
  EXPECT_FALSE(fx.db->hooks->math_bypass(*fx.db));
  state(*fx.db).math_bypass = true;
  EXPECT_TRUE(fx.db->hooks->math_bypass(*fx.db));
  Fx other;
  EXPECT_FALSE(other.db->hooks->math_bypass(*other.db));
}

}  // namespace
}  // namespace orvdb::db::math
