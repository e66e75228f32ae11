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
#include "testing/testing.h"

namespace orvdb::sparse_test {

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
