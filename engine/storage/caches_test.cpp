/*
 * Pins down the byte accounting and eviction order of the caches, and what registering handles
 * with the process pot reports. The cache cases fill a record in memory with entries of chosen
 * sizes, then compare freed bytes, survivors and counters after an eviction. An entry weighs its
 * value size plus the overhead of its class, so changing an overhead shifts the round numbers that
 * many cases rely on. The registration cases touch state shared by the whole process, so they
 * allow for handles or settings that were there before.
 */
#include "engine/storage/caches.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/limiter/limiter.h"
#include "engine/storage/db.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using db_test::dense_page;

constexpr uint64_t kBig = 1 << 30;

struct Value1 : Decoded {};
// One value shared by the entries: the caches are told the size as an argument, so its content
// plays no part.
const std::shared_ptr<const Decoded> kV = std::make_shared<const Value1>();


// Raises the counters by the same functions drop_dir_page lowers them with. The offset must be
// new, or the replaced page would stay in the counts.
void add_dir_page(Caches& c, uint64_t offset, size_t entries, uint64_t tick) {
  directory::AnyPage page = dense_page(entries);
  c.dir_page_entries += directory::page_count(page);
  c.dir_page_bytes += directory::page_bytes(page);
  c.dir_pages[offset] = directory::CachedPage{page, tick};
}

// Marks of `n` blocks in each of `chunks` consecutive 1 MiB chunks.
void add_marks(Caches& c, uint64_t chunks, uint64_t n) {
  for (uint64_t k = 0; k < chunks; ++k) {
    // Offsets lie 8 bytes apart from the start of chunk k, so n must stay at or below 131072 for
    // the marks to remain in their 1 MiB chunk.
    for (uint64_t i = 0; i < n; ++i) c.blocks.mark_verified({(k << 20) + 8 * i, i + 1, 8, 0, 4});
  }
}

TEST(Caches, ClassSizesAndTotal) {
  Caches c;
  EXPECT_EQ(c.accounted_bytes(), 0u);
  c.postings.insert("p", kV, 10, kBig);
  c.sparse_groups.insert(1, kV, 10, kBig);
  c.sparse_records.insert("r", kV, 10, kBig);
  c.merged_cells.insert("m", kV, 10, kBig);
  c.blocks.insert(8192, std::make_shared<const std::vector<uint8_t>>(100, 0), kBig);
  c.sec_pages.insert(2, kV, 10, kBig);
  c.uindex.insert("u", kV, 77);
  add_dir_page(c, 8192, 3, 1);
  c.field_meta["a"] = kV;
  c.field_meta["b"] = kV;
  c.blocks.mark_verified({8192, 1, 100, 0, 4});

  EXPECT_EQ(c.class_bytes(0), 10 + mempot::kPostingOverhead);
  EXPECT_EQ(c.class_bytes(1), 30 + mempot::kGroupIndexOverhead + mempot::kSparseRecordOverhead +
                                  mempot::kMergedCellsOverhead);
  EXPECT_EQ(c.class_bytes(2), 100 + blockcache::kBlockOverhead);
  EXPECT_EQ(c.class_bytes(3), 10 + mempot::kSecPageOverhead);
  EXPECT_EQ(c.class_bytes(4), 77u);
  EXPECT_EQ(c.class_bytes(5), Caches::kPageBaseBytes + 3 * sizeof(DenseSegment));
  EXPECT_EQ(c.class_bytes(6), 2 * Caches::kFieldMetaBytes);
  EXPECT_EQ(c.class_bytes(7), c.blocks.verified_set().bytes() + Caches::kVerifyEntryBytes);
  uint64_t sum = 0;
  for (int k = 0; k < 8; ++k) sum += c.class_bytes(k);
  EXPECT_EQ(c.accounted_bytes(), sum);
}

TEST(CachesShrink, NothingAskedOrNothingHeld) {
  Caches empty;
  EXPECT_EQ(empty.shrink(1000), 0u);
  Caches c;
  c.postings.insert("p", kV, 10, kBig);
  add_marks(c, 2, 3);
  const uint64_t before = c.accounted_bytes();
  EXPECT_EQ(c.shrink(0), 0u);
  EXPECT_EQ(c.accounted_bytes(), before);
}

TEST(CachesShrink, LargestClassFirstAndTiesToTheHigherClass) {
  {
    Caches c;
    c.postings.insert("p", kV, 1000, kBig);  // class 0: 1140
    c.sec_pages.insert(1, kV, 500, kBig);    // class 3: 556
    // A single byte is asked for, but eviction works on whole entries: the largest class holds one
    // posting of 1000 plus 140 overhead, and all of it goes.
    EXPECT_EQ(c.shrink(1), 1140u);
    EXPECT_EQ(c.postings.size(), 0u);
    EXPECT_EQ(c.sec_pages.size(), 1u);
  }
  {
    Caches c;
    // The overheads are subtracted so that both classes come to exactly 1000 and only the tie rule
    // decides.
    c.postings.insert("p", kV, 1000 - mempot::kPostingOverhead, kBig);  // class 0: 1000
    c.sec_pages.insert(1, kV, 1000 - mempot::kSecPageOverhead, kBig);  // class 3: 1000
    EXPECT_EQ(c.shrink(1), 1000u);
    EXPECT_EQ(c.postings.size(), 1u);
    EXPECT_EQ(c.sec_pages.size(), 0u);
  }
}

TEST(CachesShrink, ClassesGiveBackUntilTheNeedIsMet) {
  Caches c;
  for (int i = 0; i < 10; ++i) c.postings.insert("p" + std::to_string(i), kV, 60, kBig);  // 2000
  c.blocks.insert(8192, std::make_shared<const std::vector<uint8_t>>(888, 0), kBig);      // 1000
  c.field_meta["f"] = kV;                                                                  // 248
  // Postings first (largest), then the block payload.
  const uint64_t freed = c.shrink(2500);
  // The postings give 2000, which leaves 500; the block cache is then asked to go down from 1000
  // to 500, but its single payload can only go whole, hence 3000.
  EXPECT_GE(freed, 2500u);
  EXPECT_EQ(c.postings.size(), 0u);
  EXPECT_EQ(c.blocks.cached_count(), 0u);
  EXPECT_EQ(c.field_meta.size(), 1u);
  EXPECT_EQ(freed, 3000u);
}

TEST(CachesShrink, AClassThatGivesNothingIsSkippedForTheRestOfTheCall) {
  Caches c;
  // A byte count with no entries behind it: the eviction frees nothing.
  c.uindex.bytes = 100000;
  c.postings.insert("p", kV, 500, kBig);
  c.field_meta["f"] = kV;
  // The u indexes look largest but give nothing; the postings answer.
  EXPECT_EQ(c.shrink(600), 640u);
  EXPECT_EQ(c.postings.size(), 0u);
  EXPECT_EQ(c.field_meta.size(), 1u);
  EXPECT_EQ(c.uindex.bytes, 100000u);
  // Asked for more, the next class gives too.
  c.postings.insert("p", kV, 500, kBig);
  // The exhausted mark lasts for one call, so the u indexes are tried again first; then 640 from
  // the posting leave 60, which the field metadata covers with its 248.
  EXPECT_EQ(c.shrink(700), 640u + Caches::kFieldMetaBytes);
  EXPECT_TRUE(c.field_meta.empty());
}

TEST(CachesShrink, VerificationRecordsGoLastAndTheNewestChunkStays) {
  Caches c;
  add_marks(c, 4, 100);
  c.field_meta["f"] = kV;
  const uint64_t marks_before = c.class_bytes(7);
  ASSERT_GT(marks_before, Caches::kFieldMetaBytes);
  // Small need: the field metadata answers it although class 7 is larger.
  EXPECT_EQ(c.shrink(1), Caches::kFieldMetaBytes);
  EXPECT_EQ(c.class_bytes(7), marks_before);

  const uint64_t newest = c.blocks.verified_set().order().back();
  // The need can't be met: the headers and three of the four chunks go, the next pass gets
  // nothing, and shrink ends with what it has.
  const uint64_t freed = c.shrink(kBig);
  EXPECT_EQ(freed, marks_before - c.class_bytes(7));
  EXPECT_EQ(c.blocks.remembered_count(), 0u);
  ASSERT_EQ(c.blocks.verified_set().chunk_count(), 1u);
  EXPECT_EQ(c.blocks.verified_set().order().back(), newest);
  for (uint64_t i = 0; i < 100; ++i) EXPECT_TRUE(c.blocks.verified_set().contains((newest << 20) + 8 * i));
  // Nothing more to give.
  EXPECT_EQ(c.shrink(kBig), 0u);
}

TEST(CachesShrink, VerificationChunksDropOldestFirstOnlyAsFarAsNeeded) {
  Caches c;
  add_marks(c, 4, 10);
  // With headers still held, forgetting them would cover the need of 1 and no chunk would be
  // dropped.
  c.blocks.forget_headers();  // the table is empty: only chunks are counted
  const auto order = c.blocks.verified_set().order();
  const uint64_t one_chunk = c.class_bytes(7) / 4;
  EXPECT_EQ(c.shrink(1), one_chunk);
  ASSERT_EQ(c.blocks.verified_set().chunk_count(), 3u);
  EXPECT_EQ(c.blocks.verified_set().chunk(order[0]), nullptr);
  EXPECT_NE(c.blocks.verified_set().chunk(order[1]), nullptr);
}

TEST(CachesShrink, SparseCachesAsOneClass) {
  Caches c;
  for (int i = 0; i < 4; ++i) c.sparse_records.insert("r" + std::to_string(i), kV, 920, kBig);  // 4000
  c.merged_cells.insert("m", kV, 896, kBig);                                                   // 1000
  c.sparse_groups.insert(1, kV, 944, kBig);                                                    // 1000
  // Class 1 holds 6000: the records, the largest member, give back first.
  const uint64_t freed = c.shrink(2000);
  // Records of 920 + 80 make 1000 each. The target for the class is 4000, so the records are cut
  // from 4000 to 2000, which is two entries.
  EXPECT_EQ(freed, 2000u);
  EXPECT_EQ(c.sparse_records.size(), 2u);
  EXPECT_EQ(c.merged_cells.size(), 1u);
  EXPECT_EQ(c.sparse_groups.size(), 1u);
}

TEST(CachesEvictSparseTo, BudgetAboveTheSumDoesNothing) {
  Caches c;
  c.merged_cells.insert("m", kV, 896, kBig);
  EXPECT_EQ(c.evict_sparse_to(1000), 0u);
  EXPECT_EQ(c.evict_sparse_to(5000), 0u);
  EXPECT_EQ(c.merged_cells.size(), 1u);
}

TEST(CachesEvictSparseTo, EqualSizesEvictMergedCellsThenRecordsThenGroups) {
  Caches c;
  c.merged_cells.insert("m", kV, 896, kBig);  // each member 1000
  c.sparse_records.insert("r", kV, 920, kBig);
  c.sparse_groups.insert(1, kV, 944, kBig);
  // One byte over the budget costs a whole entry, which leaves 2000 for the next call.
  EXPECT_EQ(c.evict_sparse_to(2999), 1000u);
  EXPECT_EQ(c.merged_cells.size(), 0u);
  EXPECT_EQ(c.sparse_records.size(), 1u);
  EXPECT_EQ(c.evict_sparse_to(1999), 1000u);
  EXPECT_EQ(c.sparse_records.size(), 0u);
  EXPECT_EQ(c.sparse_groups.size(), 1u);
  EXPECT_EQ(c.evict_sparse_to(0), 1000u);
  EXPECT_EQ(c.evict_sparse_to(0), 0u);
}

TEST(CachesEvictSparseTo, TrimsLargestMembersToTheBudget) {
  Caches c;
  for (int i = 0; i < 10; ++i) c.merged_cells.insert("m" + std::to_string(i), kV, 96, kBig);   // 2000
  for (int i = 0; i < 10; ++i) c.sparse_records.insert("r" + std::to_string(i), kV, 20, kBig);  // 1000
  c.sparse_groups.insert(1, kV, 444, kBig);                                                      // 500
  // The sum is 3500, so 1000 must go; merged cells weigh 200 each and lose five, ending level with
  // the records.
  const uint64_t freed = c.evict_sparse_to(2500);
  EXPECT_EQ(freed, 1000u);
  EXPECT_EQ(c.merged_cells.bytes(), 1000u);
  EXPECT_EQ(c.sparse_records.bytes(), 1000u);
  EXPECT_EQ(c.sparse_groups.bytes(), 500u);
}

TEST(DirPages, EvictOldestTickFirstTiesByOffset) {
  Caches c;
  add_dir_page(c, 9000, 1, 2);
  add_dir_page(c, 9100, 1, 1);
  add_dir_page(c, 8200, 1, 1);
  add_dir_page(c, 9200, 1, 3);
  const uint64_t one = directory::page_bytes(c.dir_pages.at(9000).page);
  EXPECT_EQ(directory::evict_dir_pages_to(c, 4 * one), 0u);
  // The two pages with tick 1 go, 8200 and 9100, although neither was the first to be added.
  EXPECT_EQ(directory::evict_dir_pages_to(c, 2 * one), 2 * one);
  EXPECT_EQ(c.dir_pages.size(), 2u);
  EXPECT_TRUE(c.dir_pages.count(9000) && c.dir_pages.count(9200));
  EXPECT_EQ(c.dir_page_entries, 2u);
  EXPECT_EQ(c.dir_page_bytes, 2 * one);
  EXPECT_EQ(directory::evict_dir_pages_to(c, 2 * one - 1), one);
  EXPECT_TRUE(c.dir_pages.count(9200));
}

TEST(DirPages, CountersNeverGoBelowZero) {
  Caches c;
  add_dir_page(c, 9000, 10, 1);
  add_dir_page(c, 9100, 10, 2);
  // The counters are set lower than the two pages add up to. The first drop takes entries from 5
  // to 0 and bytes down to 1; the second would wrap without the floor.
  c.dir_page_entries = 5;
  const uint64_t bytes = directory::page_bytes(c.dir_pages.at(9000).page) + 1;
  c.dir_page_bytes = bytes;
  EXPECT_EQ(directory::evict_dir_pages_to(c, 0), bytes);
  EXPECT_TRUE(c.dir_pages.empty());
  EXPECT_EQ(c.dir_page_entries, 0u);
  EXPECT_EQ(c.dir_page_bytes, 0u);
  c.drop_dir_page(1234);  // absent: nothing happens
  EXPECT_EQ(c.dir_page_bytes, 0u);
}

TEST(DirPages, PageBytesCountTheEntryRoom) {
  auto p = std::make_shared<segindex::Page<directory::DelEntry>>();
  // Room for 32 entries with only 3 in use tells the two measures apart: bytes follow the
  // capacity, the count follows the length.
  p->entries.reserve(32);
  p->entries.resize(3);
  const directory::AnyPage page = segindex::PagePtr<directory::DelEntry>(p);
  EXPECT_EQ(directory::page_bytes(page), Caches::kPageBaseBytes + 32 * sizeof(directory::DelEntry));
  EXPECT_EQ(directory::page_count(page), 3u);
}

TEST(UIndexCache, EvictionCutsAtTheStampCoveringTheExcess) {
  auto filled = [] {
    UIndexCache u;
    u.insert("a", kV, 10);
    u.insert("b", kV, 20);
    u.insert("c", kV, 30);
    u.insert("d", kV, 40);
    return u;
  };
  struct Case {
    uint64_t target;
    uint64_t freed;
    const char* kept;
  };
  // Targets 90 and 89 sit on either side of a boundary: an excess of 10 is covered by a alone, an
  // excess of 11 takes b as well. At 60 the excess of 40 needs a, b and c, though c only has to
  // cover the last 10.
  for (Case c : {Case{100, 0, "abcd"}, Case{95, 10, "bcd"}, Case{90, 10, "bcd"}, Case{89, 30, "cd"},
                 Case{75, 30, "cd"}, Case{60, 60, "d"}, Case{0, 100, ""}}) {
    UIndexCache u = filled();
    EXPECT_EQ(u.evict_to(c.target), c.freed) << c.target;
    EXPECT_EQ(u.bytes, 100 - c.freed);
    std::string kept;
    for (const char* k : {"a", "b", "c", "d"}) {
      if (u.map.count(k)) kept += k;
    }
    EXPECT_EQ(kept, c.kept) << c.target;
  }
  // A use renews the stamp.
  UIndexCache u = filled();
  EXPECT_EQ(u.get("a"), kV);
  EXPECT_EQ(u.get("zz"), nullptr);
  // The lookup made a the newest, so b is the oldest and its 20 bytes cover the excess of 5.
  EXPECT_EQ(u.evict_to(95), 20u);
  EXPECT_TRUE(u.map.count("a"));
  EXPECT_FALSE(u.map.count("b"));
  // Replacing an entry replaces its size.
  u.insert("a", kV, 1);
  // 80 bytes were left; the old size of 10 goes out and 1 comes in.
  EXPECT_EQ(u.bytes, 71u);
}

TEST(RegisterCaches, AHandleWithAnotherBudgetGetsTheNote) {
  orvtest::TempDir dir;
  std::filesystem::create_directory(dir / "one");
  std::filesystem::create_directory(dir / "two");
  config::Config first_cfg;
  first_cfg.cache.total_bytes = 1 << 30;
  first_cfg.source = "/etc/first.toml";
  config::Config second_cfg;
  second_cfg.cache.total_bytes = 12345678;
  auto first = db_test::make_db(dir / "one", first_cfg);
  auto second = db_test::make_db(dir / "two", second_cfg);
  ASSERT_TRUE(first && second);
  first->internal = second->internal = true;
  const size_t before = mempot::POT.registered();
  ASSERT_TRUE(first->register_caches());
  // The budget comes from the first open handle, so only an empty pot makes this handle's settings
  // the ones in force.
  if (before == 0) {
    EXPECT_TRUE(first->warnings.empty());
  }
  ASSERT_TRUE(second->register_caches());
  EXPECT_EQ(mempot::POT.registered(), before + 2);
  ASSERT_FALSE(second->warnings.empty());
  if (before == 0) {
    EXPECT_EQ(second->warnings[0],
              "cache.total_bytes = 12345678 of this handle ignored: the process cache budget is 1073741824 bytes "
              "from /etc/first.toml (set by the first open handle; change it while no handle is open)");
  }
  second.reset();
  first.reset();
  // The pot holds the records weakly.
  EXPECT_EQ(mempot::POT.registered(), before);
}

TEST(RegisterCaches, AnOrdinaryHandleConfiguresTheProcessLimiter) {
  orvtest::TempDir dir;
  config::Config cfg;
  cfg.limiter.log.enabled = false;
  auto db = db_test::make_db(dir.path(), cfg);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->register_caches());
  // Either this handle's settings are in force or the note says why not.
  const bool noted = std::any_of(db->warnings.begin(), db->warnings.end(),
                                 [](const std::string& w) { return w.rfind("[limiter]", 0) == 0; });
  // The limiter is shared by the process: if another configuration was there first, the settings
  // differ and a warning that starts with [limiter] must say so.
  EXPECT_TRUE(noted || limiter::global().config() == cfg.limiter);
}

}  // namespace
}  // namespace orvdb::db
