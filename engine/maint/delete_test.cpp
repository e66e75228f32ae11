#include "engine/maint/delete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/job.h"
#include "engine/schema/dense.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "engine/value/varint.h"

namespace orvdb::db {
namespace {

using lifecycle_test::outcome;
using nat::Nat;
using sparse::CellInput;
using val::Val;

// A shape of five fields, v1 .. v5.
constexpr uint64_t kFive = 3;
constexpr uint8_t kU32 = 3;
constexpr uint8_t kUtf8 = 14;

using sparse_test::cell;
using sparse_test::tomb;

Nat realm_span() { return Nat::pow10(100); }

std::vector<codec::FieldDef> five_fields() {
  using T = codec::TypeCode;
  return {dense_test::field(1, "a", T::U32), dense_test::field(2, "b", T::Utf8), dense_test::field(3, "c", T::U32),
          dense_test::field(4, "d", T::U32), dense_test::field(5, "e", T::Utf8)};
}

std::vector<Val> row5(int64_t k) {
  return {Val(k), Val("b" + std::to_string(k)), Val(k + 1), Val(k + 2), Val("e" + std::to_string(k))};
}

// Realm 1 of the dense fixture plus the five-field shape, and realm 2
// without shapes for sparse-only areas; all committed.
struct DelFx : dense_test::DenseFx {
  uint64_t since = 0;  // blocks with a greater id were written after start()

  DelFx() {
    if (!db) return;
    EXPECT_EQ(outcome(db->create_shape(kFive, Nat(1), "five", five_fields(), "")), "<ok>");
    EXPECT_EQ(outcome(db->create_realm(Nat(2), "r2", "", std::nullopt, Nat(0))), "<ok>");
    EXPECT_EQ(outcome(db->commit()), "<ok>");
  }

  // Records u .. u + n - 1 of the five-field shape, row5(u) ...
  void put5(uint64_t u, uint64_t n, uint8_t lane = 0) {
    std::vector<std::vector<Val>> rows;
    for (uint64_t k = u; k < u + n; ++k) rows.push_back(row5(static_cast<int64_t>(k)));
    put_rows(u, std::move(rows), kFive, lane);
  }
  void put_sparse(uint64_t realm, std::vector<CellInput> cells, uint8_t lane = 0) {
    auto r = db->put_points(Nat(realm), std::move(cells), lane, false, 10000);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  void start() { since = db->next_block_id - 1; }

  Result<uint64_t> del(uint64_t u_from, uint64_t u_to, const Nat& v_from, const Nat& v_to, uint8_t lane = 0,
                       uint64_t realm = 1, bool commit = false) {
    return maint::delete_area(*db, Nat(realm), Nat(u_from), Nat(u_to), v_from, v_to, lane, commit);
  }

  // Whether a record delete of u was written after start().
  bool record_deleted(uint64_t u, uint8_t lane = 0, uint64_t realm = 1) {
    auto r = db->delete_block_id(Nat(realm), lane, Nat(u));
    EXPECT_TRUE(r) << r.error().to_string();
    return r && *r && **r > since;
  }

  // The v of u whose newest sparse state is a tombstone written after start().
  std::vector<uint64_t> new_tombstones(uint64_t u, uint8_t lane = 0, uint64_t realm = 1) {
    std::vector<uint64_t> out;
    if (!db->sparse.contains(LaneKey{Nat(realm), lane})) return out;
    auto m = db->sparse_updates_for_u(Nat(realm), Nat(u), lane);
    if (!m) {
      ADD_FAILURE() << m.error().to_string();
      return out;
    }
    for (const auto& [v, state] : (*m)->cells)
      if (state.first.is_tombstone() && state.second > since) out.push_back(v.to_u64().value_or(0));
    return out;
  }

  // The cell as a read answers it: "-" for no value, else its repr.
  std::string read(uint64_t u, uint64_t v, uint8_t lane = 0, uint64_t realm = 1) {
    auto r = db->get_cell_value(Nat(realm), Nat(u), Nat(v), lane);
    if (!r) return "error: " + r.error().to_string();
    return *r ? (*r)->py_repr() : "-";
  }

  // The sparse segments of a lane written after start(), in block order.
  std::vector<SparseSegment> new_sparse_segments(uint64_t realm = 1, uint8_t lane = 0) {
    std::vector<SparseSegment> out;
    auto it = db->sparse.find(LaneKey{Nat(realm), lane});
    if (it == db->sparse.end()) return out;
    auto all = it->second.segments.collect_block_order(db->source<SparseSegment>());
    EXPECT_TRUE(all) << all.error().to_string();
    if (!all) return out;
    for (SparseSegment& s : *all)
      if (s.block_id > since) out.push_back(std::move(s));
    return out;
  }
};

// The cases of the record at u 5 (records at u 4 .. 6): which deletion an area
// over u 5 writes, depending on the sparse cells beside the record.
TEST(AreaDelete, RecordDeleteOrTombstonesPerU) {
  struct Case {
    const char* name;
    std::vector<CellInput> before;  // sparse cells written before the records
    std::vector<CellInput> after;   // ... and after them
    uint64_t v_from, v_to;
    uint64_t count;
    bool record;
    std::vector<uint64_t> tombstones;
    uint8_t lane = 0;
  };
  const std::vector<Case> cases = {
      {"whole record", {}, {}, 1, 5, 5, true, {}},
      {"whole record NR", {}, {}, 1, 5, 5, true, {}, 1},
      {"whole record, wide v range", {}, {}, 1, 1000, 5, true, {}},
      {"fields 1 to 3", {}, {}, 1, 3, 3, false, {1, 2, 3}},
      {"newer tombstone at v2", {}, {tomb(5, 2)}, 1, 5, 4, true, {}},
      {"older live cell at v2", {cell(5, 2, Val("old"), kUtf8)}, {}, 1, 5, 5, true, {2}},
      {"older tombstone at v2", {tomb(5, 2)}, {}, 1, 5, 5, true, {}},
      {"older tombstone at v2, fields 2 to 3", {tomb(5, 2)}, {}, 2, 3, 2, false, {2, 3}},
      {"live non-shape cell outside the area", {}, {cell(5, 12, Val("n"), kUtf8)}, 1, 5, 5, false, {1, 2, 3, 4, 5}},
      // Outside the batch shape the sparse cell counts whatever its age.
      {"older non-shape cell inside the area", {cell(5, 12, Val("n"), kUtf8)}, {}, 1, 12, 6, true, {12}},
      {"area beside the record's v", {}, {}, 6, 11, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelFx fx;
    ASSERT_TRUE(fx.db);
    if (!c.before.empty()) fx.put_sparse(1, c.before, c.lane);
    fx.put5(4, 3, c.lane);
    if (!c.after.empty()) fx.put_sparse(1, c.after, c.lane);

    fx.start();
    const uint64_t len = fx.db->storage.len();
    auto n = fx.del(5, 5, Nat(c.v_from), Nat(c.v_to), c.lane);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, c.count);
    EXPECT_EQ(fx.record_deleted(5, c.lane), c.record);
    EXPECT_EQ(fx.new_tombstones(5, c.lane), c.tombstones);
    if (c.count == 0) {
      EXPECT_EQ(fx.db->storage.len(), len);
    }

    // Nothing live is left in the area, and the neighbours are untouched.
    fx.start();
    auto again = fx.del(5, 5, Nat(c.v_from), Nat(c.v_to), c.lane);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, 0u);
    EXPECT_TRUE(fx.new_sparse_segments(1, c.lane).empty());
    for (uint64_t v = c.v_from; v <= std::min<uint64_t>(c.v_to, 12); ++v) {
      const std::string got = fx.read(5, v, c.lane);
      EXPECT_TRUE(got == "-" || got == "None") << "v" << v << ": " << got;
    }
    EXPECT_EQ(fx.read(4, 1, c.lane), "4");
    EXPECT_EQ(fx.read(6, 5, c.lane), "'e6'");
    EXPECT_FALSE(fx.record_deleted(4, c.lane) || fx.record_deleted(6, c.lane));
  }
}

// Fields outside the area keep their values; the record stays.
TEST(AreaDelete, PartialAreaLeavesTheRestOfTheRecord) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  fx.put5(1, 10);
  fx.put_sparse(1, {cell(4, 12, Val("n4"), kUtf8)});
  auto n = fx.del(3, 5, Nat(2), Nat(3));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 6u);
  for (uint64_t u : {2, 6}) EXPECT_EQ(fx.read(u, 2), "'b" + std::to_string(u) + "'");
  for (uint64_t u : {3, 4, 5}) {
    EXPECT_EQ(fx.read(u, 1), std::to_string(u));
    EXPECT_EQ(fx.read(u, 2), "None");
    EXPECT_EQ(fx.read(u, 3), "None");
    EXPECT_EQ(fx.read(u, 4), std::to_string(u + 2));
  }
  EXPECT_EQ(fx.read(4, 12), "'n4'");
}

// Without dense records only the live cells in range go.
TEST(AreaDelete, SparseOnlyAreaSkipsTombstonesAndOutsideCells) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_sparse(2, {cell(1, 1, Val(1), kU32), cell(1, 2, Val(2), kU32), cell(1, 3, Val(3), kU32),
                    cell(2, 2, Val(20), kU32), cell(3, 5, Val(5), kU32), cell(4, 3, Val(43), kU32)});
  fx.put_sparse(2, {tomb(1, 2), tomb(3, 5)});
  fx.start();
  auto n = fx.del(1, 3, Nat(2), Nat(5), 0, 2);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(fx.new_tombstones(1, 0, 2), (std::vector<uint64_t>{3}));
  EXPECT_EQ(fx.new_tombstones(2, 0, 2), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(fx.new_tombstones(3, 0, 2).empty());
  EXPECT_FALSE(fx.db->has_deletes(LaneKey{Nat(2), 0}));
  EXPECT_EQ(fx.read(1, 1, 0, 2), "1");
  EXPECT_EQ(fx.read(1, 3, 0, 2), "-");
  EXPECT_EQ(fx.read(2, 2, 0, 2), "-");
  EXPECT_EQ(fx.read(4, 3, 0, 2), "43");
}

// A record hidden by an earlier record delete counts as absent: only its
// sparse cells are left to delete.
TEST(AreaDelete, DeletedRecordLeavesOnlyItsSparseCells) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  fx.put5(1, 1);
  fx.put_sparse(1, {cell(1, 12, Val("n"), kUtf8)});
  ASSERT_EQ(outcome(maint::delete_(*fx.db, Nat(1), Nat(1), 0, false)), "<ok>");
  fx.start();
  auto n = fx.del(1, 1, Nat(1), Nat(100));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(fx.record_deleted(1));
  EXPECT_EQ(fx.new_tombstones(1), (std::vector<uint64_t>{12}));
}

// An area without live cells returns 0 and appends nothing.
TEST(AreaDelete, EmptyAreaWritesNothing) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  fx.put5(4, 3);
  fx.put_sparse(1, {cell(20, 12, Val("n"), kUtf8), tomb(10, 12)});
  struct Case {
    uint64_t u_from, u_to, v_from, v_to, realm;
  };
  for (const Case& c : {Case{7, 19, 1, 100, 1}, Case{1, 3, 1, 100, 1}, Case{4, 6, 13, 100, 1},
                        Case{10, 10, 1, 100, 1}, Case{1, 100, 1, 100, 2}}) {
    SCOPED_TRACE(testing::Message() << "u " << c.u_from << ".." << c.u_to << " realm " << c.realm);
    const uint64_t len = fx.db->storage.len(), next = fx.db->next_block_id;
    auto n = fx.del(c.u_from, c.u_to, Nat(c.v_from), Nat(c.v_to), 0, c.realm);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(fx.db->storage.len(), len);
    EXPECT_EQ(fx.db->next_block_id, next);
  }
  EXPECT_FALSE(fx.db->has_deletes(LaneKey{Nat(1), 0}));
}

// The validation runs in its order and writes nothing.
TEST(AreaDelete, ValidationMessagesInOrder) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  fx.put5(1, 3);
  const Nat span = realm_span();
  const Nat above = Nat::add_u64(span, 1);
  struct Case {
    uint64_t realm, u_from, u_to;
    Nat v_from, v_to;
    std::string want;
  };
  const std::vector<Case> cases = {
      {9, 0, 0, Nat(0), Nat(0), "Schema: realm missing"},
      {1, 0, 0, Nat(0), Nat(0), "Value: u_from must be > 0"},
      {1, 10, 0, Nat(0), Nat(0), "Value: u_to must be > 0"},
      {1, 10, 9, Nat(0), above, "RealmLimit: local v must start at 1"},
      {1, 10, 9, Nat(1), above,
       "RealmLimit: Realm 1: local v limit reached. Allowed range is 1..10^100; use the next realm for further v "
       "positions."},
      {1, 10, 9, Nat(3), Nat(2), "Value: u_from (10) must not be greater than u_to (9)"},
      {1, 1, 3, Nat(3), Nat(2), "Value: v_from (3) must not be greater than v_to (2)"},
      {1, 1, 3, Nat(1), span, "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const uint64_t len = fx.db->storage.len();
    auto r = maint::delete_area(*fx.db, Nat(c.realm), Nat(c.u_from), Nat(c.u_to), c.v_from, c.v_to, 0, false);
    EXPECT_EQ(outcome(r), c.want);
    if (!r) {
      EXPECT_EQ(fx.db->storage.len(), len);
    }
  }
}

TEST(AreaDelete, MathOwnedRealmIsRefusedUnlessBypassed) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  fx.put5(1, 1);
  sparse_test::claim_for_math(*fx.db, 77, 1, 1);

  const uint64_t len = fx.db->storage.len();
  EXPECT_EQ(outcome(fx.del(0, 0, Nat(0), Nat(0))),
            "Schema: Realm 1 belongs exclusively to MATH layout 77; direct deletes blocked");
  EXPECT_EQ(outcome(maint::check_delete_target(*fx.db, Nat(2))), "<ok>");
  EXPECT_EQ(fx.db->storage.len(), len);
  sparse_test::fake_math(*fx.db).bypass = true;
  auto n = fx.del(1, 1, Nat(1), Nat(5));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 5u);
}

TEST(AreaDelete, ClosedAndReadOnlyHandlesAreRefused) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  fx.put5(1, 1);
  ASSERT_EQ(outcome(fx.db->close(true)), "<ok>");
  EXPECT_EQ(outcome(fx.del(0, 0, Nat(0), Nat(0), 0, 9)), "Orvdb: database is closed");
  EXPECT_EQ(outcome(maint::delete_(*fx.db, Nat(1), Nat(1), 0, false)), "Orvdb: database is closed");

  auto ro = lifecycle_test::open_db(lifecycle_test::db_path(fx.dir), true);
  ASSERT_TRUE(ro);
  const uint64_t len = ro->storage.len();
  EXPECT_EQ(outcome(maint::delete_area(*ro, Nat(9), Nat(0), Nat(0), Nat(0), Nat(0), 0, false)),
            "Orvdb: database is opened read-only (readonly=True); writing is not possible");
  EXPECT_EQ(outcome(maint::delete_(*ro, Nat(1), Nat(1), 0, false)),
            "Orvdb: database is opened read-only (readonly=True); writing is not possible");
  // Nothing to delete: nothing to refuse.
  EXPECT_EQ(outcome(maint::delete_(*ro, Nat(1), Nat(2), 0, false)), "<ok>");
  EXPECT_EQ(ro->storage.len(), len);
}

// The single-record delete removes the dense record only.
TEST(RecordDelete, RemovesTheRecordAndKeepsSparseCells) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  fx.put5(4, 3);
  fx.put_sparse(1, {cell(5, 12, Val("n"), kUtf8), cell(5, 2, Val("newer"), kUtf8), cell(9, 1, Val(9), kU32)});

  fx.start();
  uint64_t len = fx.db->storage.len();
  for (uint64_t u : {3, 7, 9}) {
    auto none = maint::delete_(*fx.db, Nat(1), Nat(u), 0, false);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_FALSE(*none) << "u" << u;
  }
  EXPECT_EQ(fx.db->storage.len(), len);

  auto yes = maint::delete_(*fx.db, Nat(1), Nat(5), 0, false);
  ASSERT_TRUE(yes) << yes.error().to_string();
  EXPECT_TRUE(*yes);
  EXPECT_GT(fx.db->storage.len(), len);
  EXPECT_TRUE(fx.record_deleted(5));
  EXPECT_TRUE(fx.new_sparse_segments().empty());
  auto rec = fx.db->get_internal(Nat(1), Nat(5), 0);
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_FALSE(*rec);
  EXPECT_EQ(fx.read(5, 1), "-");
  EXPECT_EQ(fx.read(5, 2), "'newer'");
  EXPECT_EQ(fx.read(5, 12), "'n'");
  EXPECT_EQ(fx.read(4, 1), "4");

  len = fx.db->storage.len();
  auto twice = maint::delete_(*fx.db, Nat(1), Nat(5), 0, false);
  ASSERT_TRUE(twice) << twice.error().to_string();
  EXPECT_FALSE(*twice);
  EXPECT_EQ(fx.db->storage.len(), len);

  auto committed = maint::delete_(*fx.db, Nat(1), Nat(6), 0, true);
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_TRUE(*committed);
  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  fx.db = lifecycle_test::open_db(lifecycle_test::db_path(fx.dir));
  ASSERT_TRUE(fx.db);
  EXPECT_EQ(fx.read(6, 1), "-");
  EXPECT_EQ(fx.read(5, 12), "'n'");
  EXPECT_EQ(fx.read(4, 1), "4");
}

// 3 u of 3000 cells fill the list past 8192: one flush after the third u,
// one at the end; neither block's group index enters the cache.
TEST(AreaDelete, FlushesBetweenUWithoutCachingIndexes) {
  for (bool cache_flag : {true, false}) {
    SCOPED_TRACE(cache_flag ? "indexes cached" : "indexes not cached");
    DelFx fx;
    ASSERT_TRUE(fx.db);
    std::vector<CellInput> cells;
    for (uint64_t u = 1; u <= 3; ++u)
      for (uint64_t v = 1; v <= 3000; ++v) cells.push_back(cell(u, v, Val(static_cast<int64_t>(v)), kU32));
    for (uint64_t v = 1; v <= 10; ++v) cells.push_back(cell(4, v, Val(static_cast<int64_t>(v)), kU32));
    fx.put_sparse(2, std::move(cells));
    fx.db->cache_written_indexes = cache_flag;

    fx.start();
    auto n = fx.del(1, 4, Nat(1), realm_span(), 0, 2);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 9010u);
    EXPECT_EQ(fx.db->cache_written_indexes, cache_flag);
    const std::vector<SparseSegment> segs = fx.new_sparse_segments(2);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].u_start, Nat(1));
    EXPECT_EQ(segs[0].u_end, Nat(3));
    EXPECT_EQ(segs[0].cells, 9000u);
    EXPECT_EQ(segs[1].u_start, Nat(4));
    EXPECT_EQ(segs[1].cells, 10u);
    for (const SparseSegment& s : segs) EXPECT_FALSE(Db::cached_block_index(*fx.db->caches, s.block_off));
    EXPECT_EQ(fx.read(2, 1500, 0, 2), "-");
    EXPECT_EQ(fx.read(4, 10, 0, 2), "-");
  }
}

// Cells for the rollback tests: the record at u 1 plus 3000 sparse cells at
// each of u 1 .. 6, so that the walk writes a record delete, flushes after
// u 3 and again after u 6.
void put_big_area(DelFx& fx) {
  fx.put5(1, 1);
  std::vector<CellInput> cells;
  for (uint64_t u = 1; u <= 6; ++u)
    for (uint64_t v = 101; v <= 3100; ++v) cells.push_back(cell(u, v, Val(static_cast<int64_t>(u * v)), kU32));
  fx.put_sparse(1, std::move(cells));
}

void expect_big_area_intact(DelFx& fx, uint64_t len, uint64_t next_block_id) {
  EXPECT_EQ(fx.db->storage.len(), len);
  EXPECT_EQ(fx.db->next_block_id, next_block_id);
  EXPECT_FALSE(fx.db->has_deletes(LaneKey{Nat(1), 0}));
  EXPECT_TRUE(fx.new_sparse_segments().empty());
  EXPECT_TRUE(fx.db->cache_written_indexes);
  EXPECT_EQ(fx.read(1, 1), "1");
  EXPECT_EQ(fx.read(1, 101), "101");
  EXPECT_EQ(fx.read(3, 3100, 0, 1), std::to_string(3 * 3100));
  EXPECT_EQ(fx.read(6, 200), "1200");
}

// The meter takes 64 bytes per u and 72 per flushed cell: the second flush
// crosses 1 MiB, and a cancelled job stops the delete there.
TEST(AreaDelete, CancellationMidDeleteRollsBack) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  put_big_area(fx);
  fx.start();
  const uint64_t len = fx.db->storage.len(), next = fx.db->next_block_id;
  {
    limiter::job::Meter outer(limiter::job::ELASTIC, limiter::job::JobPath::Collect);
    auto [slot, may_shrink] = outer.slot();
    (void)may_shrink;
    const uint64_t checkpoints = slot->checkpoints.load();
    ASSERT_TRUE(slot->signal(limiter::job::CANCEL, limiter::job::REASON_APP));
    auto r = fx.del(1, 6, Nat(1), realm_span());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::ResourceLimit);
    EXPECT_EQ(slot->checkpoints.load(), checkpoints + 1);
  }
  expect_big_area_intact(fx, len, next);

  auto n = fx.del(1, 6, Nat(1), realm_span());
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 5u + 6 * 3000);
  EXPECT_TRUE(fx.record_deleted(1));
  EXPECT_EQ(fx.read(6, 200), "-");
}

// A write that fails after the record delete and before the flush: the size
// limit stops the first tombstone block.
TEST(AreaDelete, FailingWriteMidDeleteRollsBack) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  put_big_area(fx);
  fx.start();
  const uint64_t len = fx.db->storage.len(), next = fx.db->next_block_id;
  const uint64_t limit = fx.db->max_db_size;
  fx.db->max_db_size = len + 256;  // room for record deletes, not for a block of tombstones
  auto r = fx.del(1, 6, Nat(1), realm_span());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::SizeLimit) << r.error().to_string();
  fx.db->max_db_size = limit;
  expect_big_area_intact(fx, len, next);
}

// The deletion survives commit and reopen; cells outside the area too.
TEST(AreaDelete, CommitAndReopenKeepTheDeletion) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  fx.put5(1, 4);
  fx.put_sparse(1, {cell(2, 12, Val("n2"), kUtf8), cell(3, 12, Val("n3"), kUtf8)});
  fx.put_sparse(2, {cell(7, 7, Val(7), kU32)});
  auto n = fx.del(2, 3, Nat(1), Nat(5), 0, 1, true);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 10u);
  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  fx.db = lifecycle_test::open_db(lifecycle_test::db_path(fx.dir));
  ASSERT_TRUE(fx.db);
  for (uint64_t u : {2, 3}) {
    EXPECT_EQ(fx.read(u, 1), "None");
    EXPECT_EQ(fx.read(u, 5), "None");
    EXPECT_EQ(fx.read(u, 12), "'n" + std::to_string(u) + "'");
  }
  EXPECT_EQ(fx.read(1, 2), "'b1'");
  EXPECT_EQ(fx.read(4, 5), "'e4'");
  EXPECT_EQ(fx.read(7, 7, 0, 2), "7");
  auto again = fx.del(2, 3, Nat(1), Nat(5));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, 0u);
}

// A record that carries an extension area (raw input) holds cells the shape
// does not list: a record delete would take them along even when they lie
// outside the area, so they count as live content of the u.
TEST(AreaDelete, ExtensionAreaOfARecordCountsAsLiveContent) {
  DelFx fx;
  ASSERT_TRUE(fx.db);
  // Records 5 and 6: the five fields, then 0xEA, one entry v12 with a value.
  dense::DenseRows::Raw raw;
  raw.offsets.push_back(0);
  for (int64_t k : {5, 6}) {
    const std::vector<Val> row = row5(k);
    const std::vector<codec::FieldDef> fields = five_fields();
    for (size_t i = 0; i < fields.size(); ++i) ASSERT_TRUE(codec::encode_value(fields[i], row[i], raw.area));
    raw.area.push_back(dense::kExtTag);
    raw.area.push_back(1);
    raw.area.push_back(12 * 2 + 1);
    ASSERT_TRUE(codec::encode_value(dense_test::field(12, "note", codec::TypeCode::Utf8),
                                    Val("x" + std::to_string(k)), raw.area));
    raw.offsets.push_back(static_cast<uint32_t>(raw.area.size()));
  }
  fx.put(5, dense::DenseRows{std::move(raw)}, kFive);
  ASSERT_EQ(fx.read(5, 12), "'x5'");

  fx.start();
  auto n = fx.del(5, 5, Nat(1), Nat(5));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 5u);
  EXPECT_FALSE(fx.record_deleted(5));
  EXPECT_EQ(fx.new_tombstones(5), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(fx.read(5, 12), "'x5'");

  // With the extension cell inside the area the record goes as a whole.
  auto m = fx.del(5, 6, Nat(1), Nat(12));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(*m, 1u + 6u);
  EXPECT_TRUE(fx.record_deleted(5));
  EXPECT_TRUE(fx.record_deleted(6));
  EXPECT_EQ(fx.read(5, 12), "-");
  EXPECT_EQ(fx.read(6, 12), "-");
}

}  // namespace
}  // namespace orvdb::db
