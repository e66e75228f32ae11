#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using nat::Nat;
using lifecycle_test::outcome;
using sparse::CellInput;

using sparse_test::cell;
using sparse_test::tomb;

// "-" for no value, else the value's repr.
std::string read(Db& db, uint64_t u, uint64_t v, uint8_t lane = 0) {
  auto r = db.get_cell_value(Nat(1), Nat(u), Nat(v), lane);
  if (!r) return outcome(r);
  return *r ? (*r)->py_repr() : "-";
}

using sparse_test::RealmFx;

TEST(CellRead, AnswersTheNewestSparseValue) {
  RealmFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  fx.put({cell(1, 1, val::Val("a"), 14), cell(1, 2, val::Val(5), 8), cell(1, 3, val::Val(), 14), tomb(1, 4)});
  fx.put({cell(1, 1, val::Val("b"), 14)}, 1);
  struct Case {
    uint64_t u, v;
    uint8_t lane;
    const char* want;
  };
  const Case cases[] = {
      {1, 1, 0, "'a'"},
      {1, 2, 0, "5"},
      {1, 3, 0, "None"},  // a stored None is a value
      {1, 4, 0, "-"},     // a tombstone is no value
      {1, 5, 0, "-"},     // never written
      {2, 1, 0, "-"},
      {1, 1, 1, "'b'"},   // lanes are apart
      {1, 2, 1, "-"},
      {0, 1, 0, "-"},     // u = 0 and v = 0 read nothing
      {1, 0, 0, "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(db, c.u, c.v, c.lane), c.want) << "u=" << c.u << " v=" << c.v << " lane=" << int(c.lane);
  }
  // A tombstone over a value, then a value over the tombstone.
  fx.put({tomb(1, 1)});
  EXPECT_EQ(read(db, 1, 1), "-");
  fx.put({cell(1, 1, val::Val("c"), 14)});
  EXPECT_EQ(read(db, 1, 1), "'c'");
}

TEST(CellRead, ClosedHandleRefuses) {
  RealmFx fx;
  ASSERT_TRUE(fx.db);
  fx.put({cell(1, 1, val::Val("a"), 14)});
  ASSERT_EQ(outcome(fx.db->close(true)), "<ok>");
  EXPECT_EQ(outcome(fx.db->get_cell_value(Nat(1), Nat(1), Nat(1), 0)), "Orvdb: database is closed");
  // Also for the reads that would answer without looking.
  EXPECT_EQ(outcome(fx.db->get_cell_value(Nat(1), Nat(0), Nat(1), 0)), "Orvdb: database is closed");
}

TEST(CellRead, ReadsWhatACommitKeptAfterReopen) {
  RealmFx fx;
  ASSERT_TRUE(fx.db);
  fx.put({cell(7, 9, val::Val("kept"), 14)});
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  fx.put({cell(7, 9, val::Val("lost"), 14)});
  EXPECT_EQ(read(*fx.db, 7, 9), "'lost'");
  const std::string path = fx.db->path;
  fx.db.reset();
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  EXPECT_EQ(read(*fx.db, 7, 9), "'kept'");
}

}  // namespace
}  // namespace orvdb::db
