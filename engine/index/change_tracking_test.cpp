// Change tracking for the index maintenance: range lists, newer directory
// entries, the changed u of a lane against a brute force, the written counts
// and the reset, through a real database and the hook table.
#include "engine/index/change_tracking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/state.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/sparse_testutil.h"

namespace orvdb::db::index::ixmaint {
namespace {

using lifecycle_test::outcome;
using nat::Nat;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// 2^64 + k.
Nat above(uint64_t k) { return Nat::add_u64(Nat(kMax), k + 1); }

std::string text(const URanges& list) {
  std::string out;
  for (const auto& [first, last] : list) out += "(" + first.to_string() + "," + last.to_string() + ")";
  return out;
}

// ---- Range lists ----

TEST(ChangeTracking, MergeRanges) {
  struct Case {
    const char* name;
    URanges in;
    URanges want;
  } cases[] = {
      {"empty", {}, {}},
      {"touching pieces", {{5, 5}, {1, 2}, {3, 4}}, {{1, 5}}},
      {"contained", {{1, 10}, {2, 3}}, {{1, 10}}},
      {"touching", {{1, 3}, {4, 6}}, {{1, 6}}},
      {"one apart", {{1, 3}, {5, 6}}, {{1, 3}, {5, 6}}},
      {"duplicates", {{2, 2}, {2, 2}, {2, 2}}, {{2, 2}}},
      {"same first, longer wins", {{4, 9}, {4, 5}, {1, 1}}, {{1, 1}, {4, 9}}},
      {"chains and gaps", {{20, 30}, {1, 4}, {9, 9}, {2, 8}, {11, 12}}, {{1, 9}, {11, 12}, {20, 30}}},
      {"touching across 2^64", {{above(0), above(5)}, {1, kMax}}, {{1, above(5)}}},
      {"gap above 2^64", {{above(2), above(3)}, {1, above(0)}}, {{1, above(0)}, {above(2), above(3)}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(merge_ranges(c.in)), text(c.want));
  }
}

TEST(ChangeTracking, RangesLenSaturates) {
  struct Case {
    const char* name;
    URanges in;
    uint64_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"two ranges", {{1, 3}, {10, 10}}, 4},
      {"(1, 2^64)", {{1, above(0)}}, kMax},
      {"exactly 2^64 - 1", {{0, kMax - 1}}, kMax},
      {"sum past 2^64 - 1", {{0, kMax - 1}, {5, 5}}, kMax},
      {"large sums", {{1, kMax / 2}, {kMax / 2 + 2, kMax - 1}}, kMax - 2},
      {"big u, small span", {{above(100), above(101)}}, 2},
      {"span of 2^64", {{above(0), above(kMax)}}, kMax},
      {"last before first", {{5, 3}}, kMax},
      {"last before first, then more", {{5, 3}, {1, 1}}, kMax},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranges_len(c.in), c.want);
  }
}

// ---- Newer directory entries ----

// Pages by offset; counts the loads and fails the load of one offset.
struct FakeSource final : segindex::PageSource<directory::DelEntry> {
  std::map<uint64_t, segindex::PagePtr<directory::DelEntry>> pages;
  std::vector<uint64_t> loads;
  std::optional<uint64_t> broken;

  Result<segindex::PagePtr<directory::DelEntry>> load_page(const segindex::PageRef& ref) override {
    loads.push_back(ref.offset);
    if (broken == ref.offset) return fail(error::Kind::Corruption, "page " + std::to_string(ref.offset) + " broken");
    return pages.at(ref.offset);
  }
};

directory::DelEntry del(uint64_t u, uint64_t block) { return directory::DelEntry{Nat(u), block}; }

// A page of delete entries (ascending u) at `offset`, with its summary.
segindex::PageRef add_page(FakeSource& src, uint64_t offset, std::vector<directory::DelEntry> entries) {
  segindex::PageRef ref;
  ref.first_start = entries.front().u;
  ref.offset = offset;
  ref.count = static_cast<uint32_t>(entries.size());
  for (const auto& e : entries) {
    ref.max_end = Nat::max(ref.max_end, e.u);
    ref.max_block = std::max(ref.max_block, e.block_id);
  }
  src.pages[offset] = std::make_shared<const segindex::Page<directory::DelEntry>>(
      segindex::Page<directory::DelEntry>::make(std::move(entries)));
  return ref;
}

std::string text(const std::vector<directory::DelEntry>& es) {
  std::string out;
  for (const auto& e : es) out += "u" + e.u.to_string() + "@" + std::to_string(e.block_id) + " ";
  return out;
}

TEST(ChangeTracking, NewerEntriesLoadOnlyNewerPages) {
  FakeSource src;
  segindex::SegIndex<directory::DelEntry> index;
  // Two runs; page summaries carry the highest block id of their page.
  index.add_run(segindex::RunPart::make(
      1000, {add_page(src, 100, {del(1, 3), del(4, 9)}), add_page(src, 200, {del(5, 2), del(6, 4)})}));
  index.add_run(segindex::RunPart::make(2000, {add_page(src, 300, {del(2, 12), del(3, 11)})}));
  index.push(del(8, 20));
  index.push(del(7, 15));

  struct Case {
    uint64_t since;
    std::string want;
    std::vector<uint64_t> loads;
  } cases[] = {
      {0, "u8@20 u7@15 u1@3 u4@9 u5@2 u6@4 u2@12 u3@11 ", {100, 200, 300}},
      {3, "u8@20 u7@15 u4@9 u6@4 u2@12 u3@11 ", {100, 200, 300}},
      {4, "u8@20 u7@15 u4@9 u2@12 u3@11 ", {100, 300}},
      {9, "u8@20 u7@15 u2@12 u3@11 ", {300}},
      {11, "u8@20 u7@15 u2@12 ", {300}},
      {12, "u8@20 u7@15 ", {}},
      {15, "u8@20 ", {}},
      {20, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    src.loads.clear();
    std::vector<directory::DelEntry> out{del(99, 1)};  // appended to, not replaced
    ASSERT_EQ(outcome(newer_entries<directory::DelEntry>(src, index, c.since, out)), "<ok>");
    EXPECT_EQ(text(out), "u99@1 " + c.want);
    EXPECT_EQ(src.loads, c.loads);
  }

  // A failed load ends the walk with its error.
  src.broken = 100;
  src.loads.clear();
  std::vector<directory::DelEntry> out;
  EXPECT_EQ(outcome(newer_entries<directory::DelEntry>(src, index, 0, out)), "Corruption: page 100 broken");
  EXPECT_EQ(src.loads, (std::vector<uint64_t>{100}));
}

// ---- Through a database ----

struct Registered {
  Registered() { register_hooks(); }
};

// Realm 1 with two shapes (dense_test::DenseFx) on a handle with this
// layer's hook entries.
struct TrackFx : Registered, dense_test::DenseFx {
  const Nat realm{1};

  uint64_t newest(uint8_t lane) const { return lane_data_max(*db, realm, lane); }
  void define_index() {
    schema::IndexDef def;
    def.index_id = 7;
    def.realm_id = realm;
    def.name = "i";
    db->indexes.emplace(def.index_id, def);
  }
  // Writes that follow land in directory pages (1) or stay in memory.
  void flush_every(uint64_t blocks) { db->config.directory.flush_blocks = blocks; }
  void del(uint64_t u, uint8_t lane = 0) {
    ASSERT_EQ(outcome(db->delete_record_block(realm, Nat(u), lane)), "<ok>");
  }
  void cell(uint64_t u, uint8_t lane = 0) { put_cells({sparse_test::cell(u, dense_test::kNoteV, val::Val("x"))}, lane); }
  std::string changed(uint64_t since, uint8_t lane = 0) {
    auto r = ixm_changed_since(*db, realm, lane, since);
    return r ? text(*r) : outcome(r);
  }
  // The lane's maintenance state, or null; makes no index state.
  MaintState* maint(uint8_t lane = 0) {
    if (!find_state(*db)) return nullptr;
    auto& states = state(*db).index_maint;
    auto it = states.find(LaneKey{realm, lane});
    return it == states.end() ? nullptr : &it->second;
  }
  // Drops every cached directory page (and with them the page loads they
  // would save).
  void forget_pages() {
    CacheGuard g(*db->caches);
    directory::evict_dir_pages_to(*g, 0);
  }
  std::set<uint64_t> cached_pages() {
    CacheGuard g(*db->caches);
    std::set<uint64_t> out;
    for (const auto& [off, page] : g->dir_pages) out.insert(off);
    return out;
  }
};

// The examples: a dense segment and a later sparse cell on lane 0, a dense
// segment and a later delete on lane 1; asked while the entries are in
// memory and again once they are in directory pages.
TEST(ChangeTracking, ChangedSinceExamples) {
  TrackFx fx;
  ASSERT_TRUE(fx.db);
  EXPECT_EQ(fx.changed(0), "");
  fx.put(1, dense_test::rows1(1, 10));
  const uint64_t dense0 = fx.newest(0);
  fx.cell(11);
  const uint64_t sparse0 = fx.newest(0);
  fx.put(1, dense_test::rows1(1, 2), std::nullopt, 1);
  const uint64_t dense1 = fx.newest(1);
  fx.del(3, 1);
  const uint64_t del1 = fx.newest(1);
  ASSERT_TRUE(dense0 < sparse0 && sparse0 < dense1 && dense1 < del1);

  struct Case {
    uint8_t lane;
    uint64_t since;
    std::string want;
  } cases[] = {
      {0, 0, "(1,11)"},           {0, dense0 - 1, "(1,11)"}, {0, dense0, "(11,11)"},
      {0, sparse0, ""},           {0, del1, ""},             {1, 0, "(1,3)"},
      {1, dense1 - 1, "(1,3)"},   {1, dense1, "(3,3)"},      {1, del1, ""},
  };
  for (const char* where : {"in memory", "in pages"}) {
    SCOPED_TRACE(where);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.lane) + " since " + std::to_string(c.since));
      EXPECT_EQ(fx.changed(c.since, c.lane), c.want);
      auto len = fx.db->hooks->ixm_changed_len(*fx.db, LaneKey{fx.realm, c.lane}, c.since);
      ASSERT_EQ(outcome(len), "<ok>");
      EXPECT_EQ(*len, ranges_len(*ixm_changed_since(*fx.db, fx.realm, c.lane, c.since)));
    }
    fx.flush_every(1);
    ASSERT_EQ(outcome(fx.db->maybe_flush_directory(0)), "<ok>");
    ASSERT_FALSE(fx.db->dir.runs.empty());
  }
  EXPECT_EQ(fx.changed(0, 0), "(1,11)");
  EXPECT_EQ(fx.changed(0, 2), "");  // a lane without any index
}

// Random dense batches, sparse cells and deletes on two lanes, with the
// directory flushed now and then so entries lie in pages and in memory;
// every answer equals the u written after `since`, and only pages holding
// newer entries are loaded.
TEST(ChangeTracking, ChangedSinceMatchesBruteForceAndLoadsOnlyNewerPages) {
  TrackFx fx;
  ASSERT_TRUE(fx.db);
  std::mt19937_64 rng(20240611);
  // Per lane: (data block, u it wrote).
  std::map<uint8_t, std::vector<std::pair<uint64_t, std::set<uint64_t>>>> writes;
  for (int op = 0; op < 150; ++op) {
    const uint8_t lane = rng() % 4 == 0 ? 1 : 0;
    // The last writes all stay in memory.
    fx.flush_every(op < 100 && rng() % 3 == 0 ? 1 : 65536);
    const uint64_t before = fx.newest(lane);
    std::set<uint64_t> us;
    const uint64_t u = 1 + rng() % 300;
    switch (rng() % 3) {
      case 0: {
        const uint64_t n = 1 + rng() % 6;
        fx.put(u, dense_test::rows1(static_cast<int64_t>(u), static_cast<int64_t>(n)), std::nullopt, lane);
        for (uint64_t k = u; k < u + n; ++k) us.insert(k);
        break;
      }
      case 1: {
        // Cells of a few u with gaps between them: only those u changed.
        std::vector<sparse::CellInput> cells;
        for (uint64_t k = u; k < u + 12; k += 1 + rng() % 4) {
          cells.push_back(sparse_test::cell(k, dense_test::kNoteV, val::Val("c")));
          us.insert(k);
        }
        fx.put_cells(std::move(cells), lane);
        break;
      }
      default:
        fx.del(u, lane);
        us.insert(u);
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const uint64_t block = fx.newest(lane);
    ASSERT_GT(block, before);
    writes[lane].emplace_back(block, std::move(us));
    if (op < 100 && rng() % 20 == 0) {
      ASSERT_EQ(lifecycle_test::message(fx.db->commit()), "<ok>");
    }
  }

  auto brute = [&](uint8_t lane, uint64_t since) {
    std::set<uint64_t> us;
    for (const auto& [block, written] : writes[lane]) {
      if (block > since) us.insert(written.begin(), written.end());
    }
    std::string out;
    for (auto it = us.begin(); it != us.end();) {
      uint64_t last = *it;
      auto next = std::next(it);
      while (next != us.end() && *next == last + 1) last = *next++;
      out += "(" + std::to_string(*it) + "," + std::to_string(last) + ")";
      it = next;
    }
    return out;
  };
  // The pages of lane 0 by offset, with their highest block id.
  std::map<uint64_t, uint64_t> pages;
  const LaneKey lane0{fx.realm, 0};
  auto note_runs = [&](const auto& index) {
    for (const auto& run : index.runs()) {
      for (const auto& ref : run->page_list()) pages[ref.offset] = ref.max_block;
    }
  };
  note_runs(fx.db->dense.at(lane0).segments);
  note_runs(fx.db->sparse.at(lane0).segments);
  note_runs(fx.db->deletes.at(lane0).index);
  ASSERT_GT(pages.size(), 3u);

  const uint64_t top = std::max(fx.newest(0), fx.newest(1));
  std::vector<uint64_t> sinces{0, top, top + 1};
  for (int i = 0; i < 60; ++i) sinces.push_back(rng() % (top + 1));
  for (const auto& [block, us] : writes[0]) {
    sinces.push_back(block - 1);
    sinces.push_back(block);
  }
  size_t loaded = 0;
  size_t skipped = 0;
  for (uint64_t since : sinces) {
    SCOPED_TRACE(since);
    fx.forget_pages();
    EXPECT_EQ(fx.changed(since, 0), brute(0, since));
    std::set<uint64_t> want;
    for (const auto& [off, max_block] : pages) {
      if (max_block > since) want.insert(off);
    }
    EXPECT_EQ(fx.cached_pages(), want);
    loaded += want.size();
    skipped += pages.size() - want.size();
    EXPECT_EQ(fx.changed(since, 1), brute(1, since));
  }
  // Both kinds of page occurred.
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(skipped, 0u);
}

// The errors of page loads and sparse u-index reads pass unchanged; entries
// not newer than `since` are never read.
TEST(ChangeTracking, ChangedSinceReturnsReadErrors) {
  platform::FaultFs fs;
  platform::ScopedFs scoped(fs);
  struct Case {
    const char* name;
    uint64_t flush;
  } cases[] = {{"sparse block read", 65536}, {"directory page load", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs.reset();
    TrackFx fx;
    ASSERT_TRUE(fx.db);
    fx.flush_every(c.flush);
    fx.put(1, dense_test::rows1(1, 3));
    fx.cell(5);
    fx.del(7);
    ASSERT_EQ(lifecycle_test::message(fx.db->commit()), "<ok>");
    ASSERT_EQ(fx.changed(0), "(1,3)(5,5)(7,7)");
    {
      CacheGuard g(*fx.db->caches);
      *g = Caches();
    }
    fs.fail_nth(platform::FaultFs::Op::Read, 1, 5, true);
    EXPECT_EQ(fx.changed(fx.newest(0)), "");
    auto r = ixm_changed_since(*fx.db, fx.realm, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io) << r.error().to_string();
    auto len = fx.db->hooks->ixm_changed_len(*fx.db, LaneKey{fx.realm, 0}, 0);
    ASSERT_FALSE(len);
    EXPECT_EQ(len.error().to_string(), r.error().to_string());
    fs.clear_faults();
    EXPECT_EQ(fx.changed(0), "(1,3)(5,5)(7,7)");
  }
}

// ---- Written counts and the reset ----

TEST(ChangeTracking, NoteWrittenCountsOnlyWhileAnIndexIsDefined) {
  TrackFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(1, dense_test::rows1(1, 4));
  fx.cell(9);
  fx.del(2);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(fx.maint(0), nullptr);
  const State* st = find_state(*fx.db);
  EXPECT_TRUE(!st || st->index_maint.empty());

  // Each registration counts: records of a dense segment, u groups of a
  // sparse block, one per delete.
  fx.define_index();
  fx.put(1, dense_test::rows1(1, 4));
  ASSERT_NE(fx.maint(0), nullptr);
  EXPECT_EQ(fx.maint(0)->changed, 4u);
  EXPECT_FALSE(fx.maint(0)->changed_exact);
  EXPECT_FALSE(fx.maint(0)->decided);
  EXPECT_EQ(fx.maint(0)->note, "");
  EXPECT_FALSE(fx.maint(0)->last_error);
  EXPECT_EQ(fx.maint(0)->changed_seen + fx.maint(0)->retry_at + fx.maint(0)->rebuilds + fx.maint(0)->failures, 0u);
  fx.put_cells({sparse_test::cell(20, dense_test::kNoteV, val::Val("a")),
                sparse_test::cell(20, 13, val::Val("b"), codec::TypeCode::Utf8),
                sparse_test::cell(22, dense_test::kNoteV, val::Val("c"))});
  EXPECT_EQ(fx.maint(0)->changed, 6u);
  fx.del(2);
  EXPECT_EQ(fx.maint(0)->changed, 7u);
  EXPECT_EQ(fx.maint(1), nullptr);
  fx.put(1, dense_test::rows1(1, 2), std::nullopt, 1);
  ASSERT_NE(fx.maint(1), nullptr);
  EXPECT_EQ(fx.maint(1)->changed, 2u);
}

TEST(ChangeTracking, NoteWrittenSaturates) {
  struct Case {
    uint64_t start, add, want;
  } cases[] = {
      {0, kMax, kMax}, {kMax - 5, 5, kMax}, {kMax - 5, 6, kMax}, {kMax, 1, kMax}, {kMax - 5, 4, kMax - 1}, {3, 0, 3},
  };
  TrackFx fx;
  ASSERT_TRUE(fx.db);
  fx.define_index();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.add));
    state(*fx.db).index_maint.clear();
    ixm_note_written(*fx.db, fx.realm, 0, c.start);
    fx.db->hooks->ixm_note_written(*fx.db, LaneKey{fx.realm, 0}, c.add);
    ASSERT_NE(fx.maint(0), nullptr);
    EXPECT_EQ(fx.maint(0)->changed, c.want);
  }
}

// A stand-in for a cached overlay: the cache never looks inside one, so a
// token owned by an int shows whether the cache still holds it.
OverlayCache::Ptr token(const std::shared_ptr<int>& owner) {
  return OverlayCache::Ptr(owner, reinterpret_cast<const Overlay*>(owner.get()));
}

TEST(ChangeTracking, ResetForgetsDerivedFiguresAndOverlays) {
  TrackFx fx;
  ASSERT_TRUE(fx.db);
  fx.define_index();
  auto owner = std::make_shared<int>(1);

  auto prime = [&] {
    State& ix = state(*fx.db);
    MaintState& st = ix.index_maint[LaneKey{fx.realm, 0}];
    st.changed = 9;
    st.changed_exact = true;
    st.changed_seen = 4;
    st.decided = 3;
    st.note = "deferred";
    st.last_error = "disk full";
    st.retry_at = 5;
    st.rebuilds = 2;
    st.deferrals = 1;
    ix.overlays.store_if(OverlayKey{fx.realm, 0, 2}, token(owner), [](const Overlay*) { return true; });
    ix.overlays.store_if(OverlayKey{fx.realm, 1, 2}, token(owner), [](const Overlay*) { return true; });
    ix.index_maint[LaneKey{fx.realm, 1}].changed_exact = true;
  };
  auto expect_reset = [&](uint64_t written) {
    const MaintState& st = *fx.maint(0);
    EXPECT_EQ(st.changed, written);
    EXPECT_FALSE(st.changed_exact);
    EXPECT_EQ(st.changed_seen, 0u);
    EXPECT_FALSE(st.decided);
    EXPECT_EQ(st.note, "deferred");
    EXPECT_EQ(st.last_error, "disk full");
    EXPECT_EQ(st.retry_at, 5u);
    EXPECT_EQ(st.rebuilds, 2u);
    EXPECT_EQ(st.deferrals, 1u);
    EXPECT_FALSE(fx.maint(1)->changed_exact);
    EXPECT_EQ(state(*fx.db).overlays.find(fx.realm, 0, 2), nullptr);
    EXPECT_EQ(state(*fx.db).overlays.find(fx.realm, 1, 2), nullptr);
  };

  prime();
  {
    const OverlayCache::Ptr held = state(*fx.db).overlays.find(fx.realm, 0, 2);
    ASSERT_EQ(owner.use_count(), 4);
    ixm_reset(*fx.db);
    expect_reset(9);
    // Only its holder keeps the overlay now.
    EXPECT_EQ(held.get(), reinterpret_cast<const Overlay*>(owner.get()));
    EXPECT_EQ(owner.use_count(), 2);
  }
  // The undo of a failed write scope resets too; what it wrote stays counted.
  prime();
  ASSERT_EQ(owner.use_count(), 3);
  auto r = fx.db->write_scope([&]() -> Result<void> {
    ORV_TRY(fx.db->delete_record_block(fx.realm, Nat(4), 0));
    return fail(error::Kind::Value, "give up");
  });
  EXPECT_EQ(outcome(r), "Value: give up");
  expect_reset(10);
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_EQ(fx.changed(0), "");  // the delete is gone

  // A handle without index state stays without.
  TrackFx bare;
  ASSERT_TRUE(bare.db);
  bare.db->index_part.reset();
  ixm_reset(*bare.db);
  EXPECT_EQ(find_state(*bare.db), nullptr);
}

}  // namespace
}  // namespace orvdb::db::index::ixmaint
