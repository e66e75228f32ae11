/*
 * Checks the live-cell test against small databases whose segments, deletions and sparse cells are
 * set up by hand. The fixture opens a database with realm 1, its helpers add entries, and its
 * query turns the result into a word, so that tables can compare plain text. Dense cases register
 * only index entries with invented block positions, while sparse cases store real cells, because
 * there the newest version has to be read. The last test shows that a damaged block matters only
 * when the query reaches it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/sparse.h"
#include "engine/maint/livecell.h"
#include "engine/schema/db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/storage/db_testutil.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using lifecycle_test::outcome;
using nat::Nat;
using sparse::CellInput;
using val::Val;

// 2 to the power of 70, which does not fit in 64 bits, so the queries with it depend on Nat's full
// range.
const Nat k2_70 = *Nat::parse_decimal("1180591620717411303424");
const auto kU8 = static_cast<uint8_t>(codec::TypeCode::U8);

struct Fx {
  orvtest::TempDir dir;
  // Declared after `dir` because it is built from that path. Members are destroyed in reverse
  // order, so the database goes before its folder.
  std::unique_ptr<Db> db = db_test::make_db<db::Db>(dir.path());

  Fx() { EXPECT_EQ(outcome(db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>"); }

  // A DATA segment entry of realm 1 (the test never reads its block).
  void dense(uint64_t start, uint64_t end, uint64_t block_id, uint8_t lane = 0) {
    DenseSegment s;
    s.realm = Nat(1);
    s.u_start = Nat(start);
    s.u_end = Nat(end);
    // Both ends belong to the segment: 5 to 10 makes 6 records.
    s.count = end - start + 1;
    s.block_id = block_id;
    s.block_off = 8192;
    s.payload_off = 8192 + 32;
    s.lane = lane;
    ASSERT_TRUE(db->register_segment(std::move(s)));
  }
  // The block id decides the order in time: a deletion hides a record only when its block is newer
  // than the record's segment.
  void del(uint64_t u, uint64_t block_id, uint8_t lane = 0) { db->register_delete(Nat(1), lane, Nat(u), block_id); }

  // One sparse block of realm 1.
  void put(const Nat& u, const Nat& v, std::optional<Val> value, uint8_t lane = 0) {
    CellInput c;
    c.u = u;
    c.v = v;
    // No value means a deletion of the cell. This differs from a Val holding None, which is a
    // stored value.
    c.tombstone = !value;
    if (value) {
      c.value = *value;
      c.type_code = kU8;
    }
    auto r = db->put_points(Nat(1), {std::move(c)}, lane, false, 100);
    ASSERT_TRUE(r) << outcome(r);
  }

  // The answer as "live" or "empty", or the error's text, so a failure shows up in the comparison.
  // Without `hi` the range is open upwards.
  std::string live(uint64_t lo, std::optional<uint64_t> hi = std::nullopt) {
    std::optional<Nat> h;
    if (hi) h = Nat(*hi);
    return live_n(Nat(lo), h);
  }
  std::string live_n(const Nat& lo, const std::optional<Nat>& hi) {
    auto r = maint::has_live_cells(*db, Nat(1), lo, hi);
    if (!r) return outcome(r);
    return *r ? "live" : "empty";
  }
};

TEST(LiveCells, DenseSegmentsAndRecordDeletions) {
  struct Query {
    uint64_t lo;
    std::optional<uint64_t> hi;
    std::string want;
  };
  struct Case {
    std::string name;
    std::function<void(Fx&)> setup;
    std::vector<Query> queries;
  };
  const std::vector<Case> cases = {
      {"no segments", [](Fx&) {}, {{1, std::nullopt, "empty"}, {1, 100, "empty"}}},
      {"one segment, bounds inclusive",
       [](Fx& fx) { fx.dense(5, 10, 1); },
       {{10, std::nullopt, "live"},
        {11, std::nullopt, "empty"},
        {1, 4, "empty"},
        {1, 5, "live"},
        {1, std::nullopt, "live"},
        {7, 7, "live"}}},
      {"every record deleted",
       [](Fx& fx) {
         // The segment still overlaps the range, so the answer can only come from resolving 5, 6
         // and 7 one by one.
         fx.dense(5, 7, 1);
         for (uint64_t u : {5, 6, 7}) fx.del(u, 2);
       },
       {{1, std::nullopt, "empty"}, {6, 6, "empty"}}},
      {"some records deleted",
       [](Fx& fx) {
         fx.dense(5, 7, 1);
         fx.del(5, 2);
         fx.del(7, 2);
       },
       {{5, 5, "empty"}, {5, 7, "live"}, {7, 9, "empty"}, {6, std::nullopt, "live"}}},
      {"a deletion older than the segment",
       [](Fx& fx) {
         // Block 1 deletes u 5 before block 2 writes it, so the record is live.
         fx.del(5, 1);
         fx.dense(5, 5, 2);
       },
       {{5, 5, "live"}}},
      {"only on NR", [](Fx& fx) { fx.dense(3, 3, 1, 1); }, {{3, 3, "live"}, {4, std::nullopt, "empty"}}},
      {"deleted on NL, kept on NR",
       [](Fx& fx) {
         // Lane 0 alone would answer "empty"; the record on lane 1 must still be found after it.
         fx.dense(3, 3, 1, 0);
         fx.del(3, 2, 0);
         fx.dense(3, 3, 3, 1);
       },
       {{3, 3, "live"}}},
  };
  for (const Case& c : cases) {
    // A new database for each case, so that no segments or deletions carry over.
    Fx fx;
    c.setup(fx);
    for (const Query& q : c.queries) {
      EXPECT_EQ(fx.live(q.lo, q.hi), q.want)
          << c.name << ": lo " << q.lo << " hi " << (q.hi ? std::to_string(*q.hi) : "none");
    }
  }
}

TEST(LiveCells, SparseNewestVersionDecides) {
  Fx fx;
  EXPECT_EQ(fx.live(1), "empty");
  // u 3: a value, then a newer block deletes it.
  fx.put(3, 1, Val(7));
  EXPECT_EQ(fx.live(3, 3), "live");
  // The same cell in a newer block. The older value is still stored but must no longer count.
  fx.put(3, 1, std::nullopt);
  EXPECT_EQ(fx.live(1), "empty");
  // u 9: a cell holding None is live.
  fx.put(9, 4, Val());
  EXPECT_EQ(fx.live(1, 8), "empty");
  EXPECT_EQ(fx.live(9, 9), "live");
  EXPECT_EQ(fx.live(10), "empty");
  // u 3 again, only on NR.
  fx.put(3, 2, Val(1), 1);
  // The deletion of u 3 was on lane 0, so the value on lane 1 makes the range live again.
  EXPECT_EQ(fx.live(1, 8), "live");
  EXPECT_EQ(fx.live(4, 8), "empty");
  // u beyond 64 bits.
  fx.put(k2_70, 1, Val(5));
  EXPECT_EQ(fx.live_n(k2_70, std::nullopt), "live");
  EXPECT_EQ(fx.live_n(Nat::add_u64(k2_70, 1), std::nullopt), "empty");
  // The range runs from a small number to one beyond 64 bits, and the only cell inside is the one
  // at 2^70.
  EXPECT_EQ(fx.live_n(Nat(10), Nat::add_u64(k2_70, 1)), "live");
}

TEST(LiveCells, BlockErrorsPassThrough) {
  Fx fx;
  SparseSegment s;
  s.realm = Nat(1);
  s.u_start = Nat(3);
  s.u_end = Nat(3);
  s.groups = 1;
  s.cells = 1;
  s.block_id = 1;
  s.block_off = 4096;
  // Lane 0 is empty, so the query has to go on to lane 1 before it meets the damaged block.
  s.lane = 1;
  fx.db->register_sparse_segment(s);
  // The error must come out of the query and not be taken for "empty", which would claim that no
  // cell is there.
  EXPECT_EQ(fx.live(1), "Corruption: invalid block offset 4096");
  // Out of range, the damaged block is never read.
  EXPECT_EQ(fx.live(4), "empty");
}

}  // namespace
}  // namespace orvdb::db
