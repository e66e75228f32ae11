// Test helpers for sparse cells: a created database in a temporary folder
// with realm 1 (no layouts, no shapes), into which tests put cells without
// committing.
//
// Only for tests. A creation the engine refuses fails the test and leaves
// `db` null; tests check it before use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/storage/db.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::sparse_test {

// A cell with a value (type 0: the field resolution decides).
inline db::sparse::CellInput cell(uint64_t u, uint64_t v, val::Val value, uint8_t type_code = 0) {
  // Assigned, not moved into the aggregate: g++ 12 takes that move for a read
  // of uninitialized variant storage (-Wmaybe-uninitialized).
  db::sparse::CellInput c{nat::Nat(u), nat::Nat(v), val::Val(), false, type_code};
  c.value = std::move(value);
  return c;
}
inline db::sparse::CellInput cell(uint64_t u, uint64_t v, val::Val value, codec::TypeCode type) {
  return cell(u, v, std::move(value), static_cast<uint8_t>(type.code));
}
inline db::sparse::CellInput tomb(uint64_t u, uint64_t v) {
  return db::sparse::CellInput{nat::Nat(u), nat::Nat(v), val::Val(), true, 0};
}

// Makes MATH layout `layout_id` own the realms [first, last] of the handle's
// MATH table.
inline void claim_for_math(db::Db& db, uint64_t layout_id, uint64_t first, uint64_t last) {
  val::Val extent = val::Val::dict();
  extent.set("physical_start", val::Val(first));
  extent.set("physical_end", val::Val(last));
  val::Val extents = val::Val::list();
  extents.push(std::move(extent));
  val::Val realm_map = val::Val::dict();
  realm_map.set("extents", std::move(extents));
  val::Val state = val::Val::dict();
  state.set("layout_id", val::Val(layout_id));
  state.set("realm_map", std::move(realm_map));
  db.math_layouts[layout_id] = db::math::MathLayoutState{layout_id, std::move(state)};
}

struct RealmFx {
  orvtest::TempDir dir;
  db::Db::Handle db = lifecycle_test::create_db(dir);

  RealmFx() {
    if (db) {
      EXPECT_EQ(lifecycle_test::outcome(db->create_realm(nat::Nat(1), "r1", "", std::nullopt, nat::Nat(0))), "<ok>");
    }
  }

  // Puts cells into realm 1 without a commit.
  void put(std::vector<db::sparse::CellInput> cells, uint8_t lane = 0) {
    auto r = db->put_points(nat::Nat(1), std::move(cells), lane, false, 10000);
    ASSERT_TRUE(r) << r.error().to_string();
  }
};

}  // namespace orvdb::sparse_test
