// The index layer's state on the handle: overlay marks from the writes, their
// way through the directory root, and what a reset keeps.
#include "engine/index/state.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using nat::Nat;

// One block is enough to trigger a directory flush, so a single commit in a test already leaves a
// directory root to reopen from.
OpenOptions flush_every_commit() {
  config::Config cfg;
  cfg.directory.flush_blocks = 1;
  cfg.limiter.log.enabled = false;
  OpenOptions o;
  o.preloaded_config = cfg;
  return o;
}

TEST(IndexState, OverlayMarksGoThroughTheDirectoryRoot) {
  register_hooks();
  orvtest::TempDir dir;
  auto db = lifecycle_test::create_db(dir, lifecycle_test::kDbName, flush_every_commit());
  ASSERT_TRUE(db);
  // Checked with `find_state`, since `state` would create the very object whose absence is tested.
  EXPECT_EQ(find_state(*db), nullptr);
  ASSERT_TRUE(db->create_realm(Nat(1), "r", "", std::nullopt, Nat(0)));
  std::vector<sparse::CellInput> cells{sparse::CellInput{Nat(1), Nat(1), val::Val(1), false, 1}};
  auto put = db->put_points(Nat(1), std::move(cells), 1, true, 10);
  ASSERT_TRUE(put) << put.error().to_string();
  ASSERT_NE(find_state(*db), nullptr);
  EXPECT_TRUE(state(*db).has_overlays);
  EXPECT_EQ(state(*db).overlay_lanes, (LaneSet{LaneKey{Nat(1), 1}}));
  // A zero offset would mean no root was written, and the reopen below would not test the root at
  // all.
  ASSERT_NE(db->dir.root_off, 0u);
  ASSERT_TRUE(db->close(false));

  auto again = Db::open_with(lifecycle_test::db_path(dir), flush_every_commit());
  ASSERT_TRUE(again) << again.error().to_string();
  // Shows that the marks below were carried by the root and not rebuilt some other way.
  EXPECT_TRUE((*again)->dir.from_root);
  EXPECT_TRUE(state(**again).has_overlays);
  EXPECT_EQ(state(**again).overlay_lanes, (LaneSet{LaneKey{Nat(1), 1}}));
}

TEST(IndexState, ResetDropsPersistedIndexesAndMarksButKeepsNotesAndFigures) {
  register_hooks();
  orvtest::TempDir dir;
  auto db = lifecycle_test::create_db(dir);
  ASSERT_TRUE(db);
  State& st = state(*db);
  const LaneKey key{Nat(3), 0};
  // Entries are put in by hand, with no tree behind them: the reset has to clear the maps without
  // needing the blocks.
  st.secondary[{1, 0}] = SecondaryMeta{.index_id = 1, .root_offset = 8192};
  st.index_built[{1, 0}] = 2;
  st.overlay_lanes.insert(key);
  st.has_overlays = true;
  st.created_indexes.insert(4);
  st.index_maint[key].changed = 7;

  // `st` is still used after this call, so the reset must clear the state in place; replacing
  // `index_part` would leave the reference dangling.
  db->reset_in_memory_state();
  EXPECT_TRUE(st.secondary.empty() && st.index_built.empty() && st.overlay_lanes.empty());
  EXPECT_FALSE(st.has_overlays);
  EXPECT_TRUE(st.created_indexes.contains(4));
  // `at` throws if the lane was dropped, where `[]` would quietly insert a new entry.
  EXPECT_EQ(st.index_maint.at(key).changed, 7u);
}

}  // namespace
}  // namespace orvdb::db::index
