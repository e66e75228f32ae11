// The cell copy against the source it copies: random workloads (overlapping
// dense batches of two shapes on both lanes, extension values as cells and
// inside records, sparse overrides and deletions, record and area deletes, a
// sparse-only realm and MATH-owned realms) are copied key by key into a fresh
// database, which must read identically, cell by cell and record by record,
// before and after a reopen.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/maint/cell_copy.h"
#include "engine/maint/copy_model_testutil.h"
#include "engine/maint/delete.h"
#include "engine/maint/register.h"
#include "engine/math/math_db.h"
#include "engine/math/math_state.h"
#include "engine/math/math_testutil.h"
#include "engine/schema/dense.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::db::maint {
namespace {

using namespace copy_model;
using lifecycle_test::outcome;
using nat::Nat;
using val::Val;

TEST(CellCopyModel, RandomWorkloadsReadTheSameAfterTheCopy) {
  register_hooks();
  Seen seen;
  uint64_t overlapping = 0, deleting = 0, deletes_in_runs = 0;
  // From seed 11 on the source's directory is flushed every few blocks, so
  // that segments and DELETE entries lie in directory runs beside pending
  // ones.
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    CopyRun run(seed);
    run.setup();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    if (seed > 10) run.fx.db->config.directory.flush_blocks = 3;
    run.workload(45);
    ASSERT_FALSE(testing::Test::HasFatalFailure()) << run.where();
    for (const auto& [key, idx] : run.fx.db->deletes) deletes_in_runs += !idx.index.runs().empty();

    orvtest::TempDir dir;
    const std::string path = lifecycle_test::db_path(dir);
    Db::Handle target = lifecycle_test::create_db(dir);
    ASSERT_TRUE(target);
    CopyStats stats;
    const uint64_t batch = seed % 2 ? 3 : 4096;
    copy_all(*run.fx.db, *target, dir.path().string(), batch, stats);
    ASSERT_FALSE(testing::Test::HasFatalFailure()) << run.where();
    expect_same(*run.fx.db, *target, "seed " + std::to_string(seed) + " copied", run.where(), &seen);
    for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
      overlapping += run.fx.db->overlap_lanes.contains(LaneKey{Nat(1), lane});
      deleting += run.fx.db->has_deletes(LaneKey{Nat(1), lane});
    }

    // The copy holds each live record once, in batches of consecutive u.
    uint64_t segments = 0, records = 0;
    for (const auto& [key, idx] : target->dense) {
      EXPECT_FALSE(target->overlap_lanes.contains(key)) << "seed " << seed;
      segments += idx.segments.entries().size() + idx.segments.run_total();
      records += idx.dense_records;
    }
    EXPECT_EQ(records, stats.records) << "seed " << seed;
    EXPECT_EQ(stats.records, stats.lane_nl + stats.lane_nr);
    EXPECT_LE(stats.batches, segments) << "seed " << seed;

    ASSERT_TRUE(target->close(false));
    target.reset();
    Db::Handle reopened = lifecycle_test::open_db(path);
    ASSERT_TRUE(reopened);
    expect_same(*run.fx.db, *reopened, "seed " + std::to_string(seed) + " reopened", run.where());
    if (HasFailure()) break;
  }
  // The workloads reached what the copy has to resolve.
  EXPECT_GT(seen.records, 100u);
  EXPECT_GT(seen.cells, 500u);
  EXPECT_GT(seen.ext_values, 10u);
  EXPECT_GT(seen.math_cells, 10u);
  EXPECT_GT(overlapping, 3u);
  EXPECT_GT(deleting, 3u);
  EXPECT_GE(deletes_in_runs, 3u);
  RecordProperty("records", static_cast<int>(seen.records));
  RecordProperty("cells", static_cast<int>(seen.cells));
}

// Scoped copies (as an export makes them): inside [from, to] the copy reads
// as the source, outside it holds nothing.
TEST(CellCopyModel, ScopedCopiesHoldTheirRangeOnly) {
  register_hooks();
  for (uint32_t seed = 21; seed <= 26; ++seed) {
    CopyRun run(seed);
    run.setup();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    run.workload(40);
    ASSERT_FALSE(testing::Test::HasFatalFailure()) << run.where();
    CopyScope scope;
    scope.path = limiter::job::JobPath::Export;
    scope.from = Nat(run.pick(1, kMaxU / 2));
    if (seed % 3) scope.to = Nat::add_u64(*scope.from, run.pick(0, kMaxU / 2));
    orvtest::TempDir dir;
    Db::Handle target = lifecycle_test::create_db(dir);
    ASSERT_TRUE(target);
    CopyStats stats;
    copy_all(*run.fx.db, *target, dir.path().string(), kExportBatchRecords, stats, scope);
    ASSERT_FALSE(testing::Test::HasFatalFailure()) << run.where();
    const std::string what = "seed " + std::to_string(seed) + " scope " + scope.from->to_string() + ".." +
                             (scope.to ? scope.to->to_string() : std::string());
    expect_same(*run.fx.db, *target, what, run.where(), nullptr, scope);
    if (HasFailure()) break;
  }
}

// More overlapping sparse segments than one merge step opens: the merge
// spills its runs into the folder the copy is given, and the copy still
// reads as the source. Without a usable folder the copy fails.
TEST(CellCopyModel, SpilledMergeUsesTheGivenFolder) {
  register_hooks();
  constexpr uint64_t kSegments = merge::kMaxFanIn + 4;
  constexpr uint64_t kShared = kSegments + 10;
  sparse_test::RealmFx src;
  ASSERT_TRUE(src.db);
  for (uint64_t k = 0; k < kSegments; ++k) {
    sparse::CellInput own = sparse_test::cell(1 + k, 1, Val(static_cast<int64_t>(k % 60000)), TypeCode::U32);
    sparse::CellInput shared = k % 5 == 0 ? sparse_test::tomb(kShared, 1 + k % 3)
                                          : sparse_test::cell(kShared, 1 + k % 3, Val("s" + std::to_string(k)),
                                                              TypeCode::Utf8);
    src.put({own, shared});
    ASSERT_FALSE(testing::Test::HasFatalFailure());
  }
  {
    orvtest::TempDir dir;
    Db::Handle target = lifecycle_test::create_db(dir);
    ASSERT_TRUE(target);
    const std::string missing = (dir.path() / "no such folder").string();
    CopyStats stats;
    DbSink sink(*target);
    auto imported = target->import_schema(src.db->export_schema());
    ASSERT_TRUE(imported) << outcome(imported);
    // Only a spilling merge needs the folder.
    auto r = compact_key(*src.db, sink, LaneKey{Nat(1), 0}, 4096, missing, stats, CopyScope{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io() || r.error().kind() == error::Kind::Value) << outcome(r);
  }
  orvtest::TempDir dir;
  Db::Handle target = lifecycle_test::create_db(dir);
  ASSERT_TRUE(target);
  CopyStats stats;
  copy_all(*src.db, *target, dir.path().string(), 4096, stats);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_EQ(stats, CopyStats{});
  for (uint64_t u : {uint64_t{1}, uint64_t{2}, kSegments / 2, kSegments, kShared}) {
    for (uint64_t v = 1; v <= 3; ++v) {
      auto a = src.db->get_cell_value(Nat(1), Nat(u), Nat(v), 0);
      auto b = target->get_cell_value(Nat(1), Nat(u), Nat(v), 0);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(show(*b), show(*a)) << "u" << u << " v" << v;
    }
  }
  auto last = target->get_cell_value(Nat(1), Nat(kShared), Nat(1 + (kSegments - 1) % 3), 0);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->py_repr(), "'s" + std::to_string(kSegments - 1) + "'");
  // The runs lived in unnamed files: the folder holds the database's files only.
  EXPECT_EQ(lifecycle_test::folder_names(dir.path()),
            (std::vector<std::string>{"t.orvdb", "t.orvdb.layout.enc", "t.orvdb.layout.key", "t.orvdb.lock"}));
}

}  // namespace
}  // namespace orvdb::db::maint
