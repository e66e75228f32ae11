// Secondary tree access: random trees walked from random start keys and
// their postings read per codec against the sorted key list they were
// written from; the page checks, the page cache and the payload checks.
#include "engine/index/sectree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/lookup.h"
#include "engine/index/sectree_testutil.h"
#include "engine/index/state.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/lifecycle_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using namespace sectree_test;
using platform::FaultFs;
using secindex::SecEntry;
using secindex::SecLocation;

// Adds page cache views and a collecting walk to the shared tree fixture. Each cache helper holds
// the caches guard only until it returns, so tests can mix them with library calls that take the
// same lock.
struct TreeFx : TreeDbFx {
  size_t cached_pages() {
    CacheGuard g(*db->caches);
    return g->sec_pages.size();
  }
  // Empties only the decoded pages, so that a following walk has to load its pages again and
  // `page_loads()` can be compared before and after. The other caches keep their contents.
  void clear_pages() {
    CacheGuard g(*db->caches);
    g->sec_pages.clear();
  }
  // Entries from `start` (all without), at most `limit`.
  Result<std::vector<SecEntry>> scan(const SecondaryMeta& meta, std::optional<Bytes> start, size_t limit = SIZE_MAX,
                                     bool store = true) {
    std::vector<SecEntry> out;
    std::optional<std::span<const uint8_t>> from;
    // The span views the by-value `start` parameter, which lives until the walk has returned.
    if (start) from = std::span<const uint8_t>(*start);
    ORV_TRY(sec_scan_meta(*db, meta, from, store, [&](const SecEntry& e) -> Result<bool> {
      // The entry is taken before the limit is tested: with limit 1 the first entry is kept, 1 < 1
      // is false and the walk stops. A limit of 0 would therefore still yield one entry.
      out.push_back(e);
      return out.size() < limit;
    }));
    return out;
  }
};

// The tree's top page, loaded once.
secindex::SecPage top_of(TreeFx& fx, const SecondaryMeta& meta) {
  // Loaded with `store` false, so that looking at the top page does not fill the cache that the
  // tests count. The page is returned as a copy that does not depend on the cache.
  auto top = sec_top(*fx.db, meta, false);
  EXPECT_TRUE(top) << outcome(top);
  return top ? **top : secindex::SecPage{};
}

// ---- The model ----

struct ModelCase {
  // One generated tree. The seed makes a failing case repeatable. `n` counts the generated leaves,
  // while the checks use the size of the sorted list.
  const char* name;
  uint64_t seed;
  size_t n;
  enum Shape { Mixed, Numbers, LongTexts } shape;
};

// Draws `n` values of the case's shape with a codec and a posting each, then hands them to
// `sorted_leaves`. The result is both the input of the tree writer and the model that walks are
// compared with, so its order must be the key order.
std::vector<Leaf> random_leaves(const ModelCase& c) {
  ValueGen gen(c.seed);
  std::vector<Leaf> leaves;
  for (size_t i = 0; i < c.n; ++i) {
    Val v;
    switch (c.shape) {
      case ModelCase::Mixed: v = gen.any(); break;
      case ModelCase::Numbers:
        // Integers and halves share one range: 7 / 2 gives 3.5, which sorts between 3 and 4, while
        // 8 / 2 gives 4.0, numerically the same as the integer 4. Neighbouring keys of a tree thus
        // come from both number types.
        v = gen.below(2) ? Val(static_cast<int64_t>(gen.below(4'000'000))) : Val(static_cast<double>(gen.below(8'000'000)) / 2);
        break;
      // The 900 equal leading bytes make every key long and leave the difference to its end. Few
      // such keys fit on a page, so 150 entries are enough for a tree of several levels.
      case ModelCase::LongTexts: v = Val(std::string(900, 'k') + std::to_string(gen.below(1'000'000))); break;
    }
    const uint8_t codec = gen.codec();
    // Large trees keep small postings: the walk is what they test.
    std::vector<Nat> us = c.n > 10'000 ? std::vector<Nat>{Nat(i + 1)} : gen.posting(codec);
    // A large tree replaces the drawn codec too: its single u is at most 100'000 and fits the
    // 4-byte codec. The codec was still drawn above, so the generator advances in the same way for
    // each leaf.
    leaves.push_back(Leaf{std::move(v), {}, std::move(us), c.n > 10'000 ? kCodecU32 : codec});
  }
  return sorted_leaves(std::move(leaves));
}

// Writes all cases into one database under index ids 1 to 6, so that each walk must stay inside
// its own tree while others lie beside it. Every tree is compared with its sorted leaves three
// ways: a full walk, its postings, and walks and lookups from random starts.
TEST(SecTree, ScansAndPostingsMatchTheSortedKeys) {
  const ModelCase cases[] = {
      {"one entry", 1, 1, ModelCase::Mixed},
      {"a few", 2, 12, ModelCase::Mixed},
      {"one level", 3, 400, ModelCase::Mixed},
      {"two levels", 4, 6000, ModelCase::Mixed},
      {"long keys, three levels", 5, 150, ModelCase::LongTexts},
      {"10^5 mixed numbers", 6, 100'000, ModelCase::Numbers},
  };
  TreeFx fx;
  ASSERT_TRUE(fx.db);
  std::set<uint64_t> heights;
  uint64_t index_id = 0;
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Leaf> leaves = random_leaves(c);
    ASSERT_FALSE(leaves.empty());
    ++index_id;
    // `index_id % 2` alternates the lanes: odd ids go to lane 1, even ids to lane 0.
    auto meta = write_registered(*fx.db, index_id, index_id % 2, 77, leaves);
    ASSERT_TRUE(meta) << outcome(meta);
    EXPECT_EQ(meta->entries, leaves.size());
    // The heights are collected over the cases and compared once at the end, which shows that the
    // sizes above really cover the shapes they are meant to cover.
    heights.insert(meta->height);

    // Every entry, in key order.
    auto all = fx.scan(*meta, std::nullopt);
    ASSERT_TRUE(all) << outcome(all);
    ASSERT_EQ(all->size(), leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) {
      ASSERT_EQ((*all)[i].key, leaves[i].key) << i;
      ASSERT_EQ((*all)[i].count, leaves[i].us.size()) << i;
      ASSERT_EQ((*all)[i].codec, leaves[i].codec) << i;
    }

    // Postings per codec; chunked ones read back through their chunk.
    std::map<std::pair<uint8_t, bool>, int> kinds;
    // Limits the payload reads of big trees: 100'000 leaves give a step of 50 and 2000 reads.
    // Below 2000 leaves the division gives 0, and the maximum with 1 keeps the loop advancing.
    const size_t step = std::max<size_t>(1, leaves.size() / 2000);
    for (size_t i = 0; i < leaves.size(); i += step) {
      const SecEntry& e = (*all)[i];
      const bool chunked = e.location.kind == SecLocation::Kind::Chunk;
      kinds[{e.codec, chunked}] += 1;
      auto us = sec_posting_us(*fx.db, meta->lane, e);
      ASSERT_TRUE(us) << outcome(us) << " at " << i;
      ASSERT_EQ(*us, leaves[i].us) << i;
      // Gathered for a union: the same u, big ones apart.
      std::vector<uint64_t> small{7};
      std::vector<Nat> big;
      ASSERT_TRUE(sec_posting_gather(*fx.db, meta->lane, e, small, big));
      std::vector<Nat> gathered;
      // `small` starts with a 7 that stands for a u gathered earlier, and subspan(1) skips it. A
      // gather that overwrote the list instead of appending would lose its first u here and fail
      // the comparison.
      for (uint64_t u : std::span(small).subspan(1)) gathered.emplace_back(u);
      // Everything in `big` is at least 2^64 and so larger than everything in `small`. Putting it
      // last restores the ascending order of the model.
      for (const Nat& u : big) gathered.push_back(u);
      ASSERT_EQ(gathered, leaves[i].us) << i;
      if (chunked) {
        auto raw = sec_posting_raw(*fx.db, meta->lane, e.location);
        ASSERT_TRUE(raw) << outcome(raw);
        EXPECT_EQ(*raw, payload_of(leaves[i].us, leaves[i].codec));
      }
    }
    // Only the 400 and 6000 leaf cases must show every codec both inline and chunked. Smaller
    // cases may miss a combination by chance, and the largest one uses a single codec.
    if (c.n >= 400 && c.n <= 10'000) {
      for (uint8_t codec : {kCodecU32, kCodecU64, kCodecBigU}) {
        // Indexing the map creates a zero for a combination that never occurred, so a missing one
        // fails the check below.
        const int inline_ones = kinds[{codec, false}];
        const int chunked_ones = kinds[{codec, true}];
        EXPECT_GT(inline_ones, 0) << "inline codec " << int(codec);
        EXPECT_GT(chunked_ones, 0) << "chunked codec " << int(codec);
      }
    }

    // From random start keys: present keys, keys between them, keys of
    // other classes; the walk stops after up to 40 entries.
    ValueGen gen(c.seed * 1000);
    for (int probe = 0; probe < 60; ++probe) {
      Bytes start;
      // Every third probe starts at a present key. For long texts another third takes a random
      // text with the same 900-byte prefix, because a value of the general generator would rarely
      // land between such keys.
      if (probe % 3 == 0) {
        start = leaves[gen.below(leaves.size())].key;
      } else {
        auto k = secindex::encode_key_vec(c.shape == ModelCase::LongTexts && probe % 3 == 1
                                              ? Val(std::string(900, 'k') + std::to_string(gen.below(1'000'000)))
                                              : gen.any());
        // A value that has no key encoding cannot be a start key, so the probe is skipped.
        if (!k) continue;
        start = std::move(*k);
      }
      // The limit is at least 1, so `got` holds an entry whenever a key at or after the start
      // exists. The use of `got->front()` below depends on that.
      const size_t limit = 1 + gen.below(40);
      auto got = fx.scan(*meta, start, limit);
      ASSERT_TRUE(got) << outcome(got);
      // The model's answer: the first leaf whose key is not less than the start. The binary search
      // needs the leaves sorted by the same `cmp_keys`.
      auto first = std::partition_point(leaves.begin(), leaves.end(),
                                        [&](const Leaf& l) { return secindex::cmp_keys(l.key, start) < 0; });
      // Close to the end fewer entries remain than asked for: with limit 40 and three leaves left,
      // three are expected.
      const size_t expect = std::min<size_t>(limit, static_cast<size_t>(leaves.end() - first));
      ASSERT_EQ(got->size(), expect) << "probe " << probe;
      for (size_t i = 0; i < expect; ++i) ASSERT_EQ((*got)[i].key, first[static_cast<ptrdiff_t>(i)].key);
      // The point lookup finds the walk's first entry exactly when its key
      // equals the start.
      SecEntry found;
      auto hit = sec_find_meta(*fx.db, *meta, start, found);
      ASSERT_TRUE(hit) << outcome(hit);
      const bool equal = first != leaves.end() && secindex::cmp_keys(first->key, start) == 0;
      ASSERT_EQ(*hit, equal) << "probe " << probe;
      // `found` is compared only on a hit, since after a miss it holds whatever entry was read
      // last.
      if (equal) {
        ASSERT_EQ(found, got->front()) << "probe " << probe;
      }
    }
  }
  // Exact equality, so a change of page capacity or key size that loses one of the four heights
  // fails here instead of quietly narrowing the test.
  EXPECT_EQ(heights, (std::set<uint64_t>{0, 1, 2, 3}));
}

// ---- Walks ----

TEST(SecTree, WalkEdges) {
  TreeFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<Val> small_values, values;
  for (int i = 1; i <= 5; ++i) small_values.emplace_back(i);
  for (int i = 1; i <= 3000; ++i) values.emplace_back(i);
  auto flat = write_registered(*fx.db, 1, 0, 1, leaves_of(small_values));
  auto tall = write_registered(*fx.db, 2, 0, 1, leaves_of(values));
  ASSERT_TRUE(flat && tall);
  // The page counts below follow from these heights: a walk to its first entry loads one page per
  // level, so height 0 costs one load and height 1 costs two.
  ASSERT_EQ(flat->height, 0u);
  ASSERT_EQ(tall->height, 1u);
  auto key = [](int64_t v) { return secindex::encode_key_vec(Val(v)).value(); };

  // A height-0 tree is read from its root alone.
  fx.clear_pages();
  const uint64_t before = fx.page_loads();
  auto all = fx.scan(*flat, key(0));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(fx.page_loads() - before, 1u);

  // A start above every key visits nothing.
  auto none = fx.scan(*tall, key(3001));
  // 3001 is one above the largest key. Running off the end of the tree is a success with no
  // entries, not an error.
  ASSERT_TRUE(none) << outcome(none);
  EXPECT_TRUE(none->empty());

  // A start lower than all keys visits every entry; stopping after the first
  // reads one page per level.
  auto every = fx.scan(*tall, key(-5));
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 3000u);
  fx.clear_pages();
  const uint64_t loads = fx.page_loads();
  auto one = fx.scan(*tall, key(-5), 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().key, key(1));
  EXPECT_EQ(fx.page_loads() - loads, 2u);

  // A start equal to the second fence goes into the second child: two page
  // reads, none for the first leaf.
  const secindex::SecPage top = top_of(fx, *tall);
  ASSERT_GE(top.size(), 2u);
  // The fence is copied out of the page, since it is used as a start key and for comparisons
  // further down.
  const Bytes fence(top.key_at(1)->begin(), top.key_at(1)->end());
  fx.clear_pages();
  const uint64_t at_fence = fx.page_loads();
  auto second = fx.scan(*tall, fence, 1);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  // The fence is itself a stored key, namely the first one of the second child, so the walk must
  // return exactly it.
  EXPECT_EQ(second->front().key, fence);
  EXPECT_EQ(fx.page_loads() - at_fence, 2u);

  // Point lookups around that fence: the fence and the key before it are
  // found; a key between them lies past the end of the first leaf.
  auto fence_value = secindex::decode_key(fence);
  ASSERT_TRUE(fence_value && fence_value->is_int());
  // The values are consecutive integers, so f - 1 is the last key of the first leaf and f - 0.5
  // belongs to no entry. The remaining points are the last key, 3000, and the misses just outside
  // both ends, 0 and 3001.
  const int64_t f = *fence_value->if_int();
  const struct {
    Val value;
    bool found;
  } points[] = {{Val(f), true}, {Val(f - 1), true}, {Val(static_cast<double>(f) - 0.5), false},
                {Val(int64_t{0}), false}, {Val(int64_t{3000}), true}, {Val(int64_t{3001}), false}};
  for (const auto& p : points) {
    SecEntry entry;
    auto k = secindex::encode_key_vec(p.value);
    ASSERT_TRUE(k);
    auto hit = sec_find_meta(*fx.db, *tall, *k, entry);
    ASSERT_TRUE(hit) << outcome(hit);
    EXPECT_EQ(*hit, p.found) << p.value.py_repr();
    if (p.found) {
      EXPECT_TRUE(secindex::cmp_keys(entry.key, *k) == 0) << p.value.py_repr();
    }
  }

  // A visitor's error ends the walk unchanged.
  int seen = 0;
  auto stopped = sec_scan_meta(*fx.db, *tall, std::nullopt, true, [&](const SecEntry&) -> Result<bool> {
    // The error comes at the third entry. The count must stay at 3, which shows that no entry is
    // visited after it, and the text must arrive without any added context.
    if (++seen == 3) return fail(error::Error::value("enough"));
    return true;
  });
  EXPECT_EQ(outcome(stopped), "Value: enough");
  EXPECT_EQ(seen, 3);

  // No tree registered: nothing to visit.
  auto missing = sec_scan(*fx.db, 9, 0, std::nullopt, [](const SecEntry&) -> Result<bool> {
    ADD_FAILURE() << "visited";
    return true;
  });
  EXPECT_EQ(outcome(missing), "<ok>");
}

// Asks for pages with one fact of the reference or the tree wrong at a time. The expected texts
// show the order of the checks: first the offset range, without a read, then the block against its
// parent's entry, then the index and level written in the page.
TEST(SecTree, PageChecks) {
  TreeFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<Val> values;
  for (int i = 1; i <= 3000; ++i) values.emplace_back(std::string(100, 'p') + std::to_string(i));
  auto meta = write_registered(*fx.db, 3, 1, 1, leaves_of(values));
  ASSERT_TRUE(meta) << outcome(meta);
  // Height 2 is needed to have both a level-1 page and a leaf below it as sources for the cases.
  ASSERT_EQ(meta->height, 2u);
  // Reads from now on reach the file, not the write buffer.
  ASSERT_TRUE(fx.db->commit());
  const secindex::SecPage top = top_of(fx, *meta);
  // A child reference is a pair of byte offset and block id, in the order `sec_child` takes them.
  const auto inner = *top.child(0);  // a level-1 page
  auto inner_page = sec_child(*fx.db, *meta, inner.first, inner.second, 1, false);
  ASSERT_TRUE(inner_page) << outcome(inner_page);
  const auto leaf = *(*inner_page)->child(0);
  const std::string at = "Corruption: SECONDARY page at byte ";

  // The pages in the file stay correct. Only the caller's idea of the tree is changed, one field
  // per copy.
  SecondaryMeta other_index = *meta;
  other_index.index_id = 4;
  SecondaryMeta other_lane = *meta;
  other_lane.lane = 0;
  struct Case {
    const char* name;
    SecondaryMeta meta;
    uint64_t offset, block_id, level;
    std::string error;
    // Whether the fault is found only after reading the block. An offset outside the index must be
    // refused without touching the file.
    bool reads;
  } cases[] = {
      {"below the first block", *meta, 0, inner.second, 1, at + "0 (index 3): outside the index", false},
      {"just below the first block", *meta, 8191, inner.second, 1, at + "8191 (index 3): outside the index", false},
      {"at the root", *meta, meta->root_offset, inner.second, 1,
       at + std::to_string(meta->root_offset) + " (index 3): outside the index", false},
      {"after the root", *meta, meta->root_offset + 8, inner.second, 1,
       at + std::to_string(meta->root_offset + 8) + " (index 3): outside the index", false},
      {"another block id", *meta, inner.first, inner.second + 1, 1,
       at + std::to_string(inner.first) + " (index 3): does not match its parent entry", true},
      {"a leaf where an inner page is expected", *meta, leaf.first, leaf.second, 1,
       at + std::to_string(leaf.first) + " (index 3): does not match its parent entry", true},
      {"another lane", other_lane, inner.first, inner.second, 1,
       at + std::to_string(inner.first) + " (index 3): does not match its parent entry", true},
      {"another level", *meta, inner.first, inner.second, 2,
       at + std::to_string(inner.first) + " (index 3): belongs to another index or level", true},
      {"another index", other_index, inner.first, inner.second, 1,
       at + std::to_string(inner.first) + " (index 4): belongs to another index or level", true},
  };
  // Starts from an empty page cache, so that no case is served from it and the count of 0 in each
  // case means that the failed load stored nothing.
  fx.clear_pages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs faults;
    // Declared after `faults`, so the scope ends before the object it refers to. A new pair per
    // case also starts the read count at zero.
    platform::ScopedFs guard(faults);
    // `store` is true on purpose: even a caller that asks for caching must get nothing cached from
    // a failed load.
    auto page = sec_child(*fx.db, c.meta, c.offset, c.block_id, c.level, true);
    EXPECT_EQ(outcome(page), c.error);
    EXPECT_EQ(faults.count(FaultFs::Op::Read) > 0, c.reads);
    EXPECT_EQ(fx.cached_pages(), 0u);
  }

  // The top page: the root block must still be the registered one.
  SecondaryMeta moved = *meta;
  // The offset still leads to the real root, but the block there carries another id, so the header
  // check fails before the root head is compared.
  moved.root_block_id += 1;
  SecondaryMeta grown = *meta;
  // Offset and block id are right here. Only the entry count in the root head differs, which gives
  // the other text, "root changed".
  grown.entries += 1;
  SecondaryMeta not_a_root = *meta;
  // Offset and id agree with each other but belong to an inner page, so the block is refused
  // although its id is the expected one.
  not_a_root.root_offset = inner.first;
  not_a_root.root_block_id = inner.second;
  const std::string block = "Corruption: SECONDARY block ";
  EXPECT_EQ(outcome(sec_top(*fx.db, moved, true)), block + std::to_string(moved.root_block_id) + ": header changed");
  EXPECT_EQ(outcome(sec_top(*fx.db, grown, true)), block + std::to_string(meta->root_block_id) + ": root changed");
  EXPECT_EQ(outcome(sec_top(*fx.db, not_a_root, true)), block + std::to_string(inner.second) + ": header changed");
  EXPECT_EQ(fx.cached_pages(), 0u);
}

TEST(SecTree, CachedPageOfAnotherLevelIsIgnored) {
  TreeFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<Val> values;
  for (int i = 1; i <= 3000; ++i) values.emplace_back(i);
  auto meta = write_registered(*fx.db, 1, 0, 1, leaves_of(values));
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->height, 1u);
  const secindex::SecPage top = top_of(fx, *meta);
  const auto leaf = *top.child(1);
  auto page = sec_child(*fx.db, *meta, leaf.first, leaf.second, 0, true);
  ASSERT_TRUE(page) << outcome(page);
  // Pointer equality: the cache holds the very page object that the load returned.
  EXPECT_EQ(sec_page_cached(*fx.db, leaf.first), *page);

  // A leaf cached where the walk expects a level-1 page is not taken: the
  // block is read again (and found to be a leaf).
  const uint64_t loads = fx.page_loads();
  EXPECT_EQ(outcome(sec_child(*fx.db, *meta, leaf.first, leaf.second, 1, true)),
            "Corruption: SECONDARY page at byte " + std::to_string(leaf.first) +
                " (index 1): does not match its parent entry");
  // At level 0 the cached page serves without a read.
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto again = sec_child(*fx.db, *meta, leaf.first, leaf.second, 0, true);
  ASSERT_TRUE(again);
  // The same object again, so the failed level-1 request above left the cached leaf in place.
  EXPECT_EQ(*again, *page);
  EXPECT_EQ(faults.count(FaultFs::Op::Read), 0u);
  // Neither the cached answer nor the refused request counts as a page load.
  EXPECT_EQ(fx.page_loads(), loads);

  // A level-1 page stored under a leaf's offset by mistake: ignored, and
  // the leaf read from its block.
  auto top_page = sec_top(*fx.db, *meta, false);
  ASSERT_TRUE(top_page);
  // Replaces the good leaf under its offset, so the next request meets a page of the wrong level
  // in the cache.
  sec_page_store(*fx.db, leaf.first, *top_page);
  auto reread = sec_child(*fx.db, *meta, leaf.first, leaf.second, 0, true);
  ASSERT_TRUE(reread) << outcome(reread);
  EXPECT_EQ((*reread)->level, 0u);
  // Two loads since the mark: the top page, which `top_of` had not stored, and the leaf read again
  // from its block.
  EXPECT_EQ(fx.page_loads(), loads + 2);
}

TEST(SecTree, PageCacheCostsStoreFlagAndBudget) {
  TreeFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<Val> values;
  for (int i = 1; i <= 20000; ++i) values.emplace_back(i);
  auto meta = write_registered(*fx.db, 1, 0, 1, leaves_of(values));
  ASSERT_TRUE(meta);

  // Walks that do not store leave the cache as it was.
  auto quiet = fx.scan(*meta, std::nullopt, SIZE_MAX, false);
  // 20'000 entries were walked, so many pages were loaded; with `store` false none of them may
  // remain.
  ASSERT_TRUE(quiet);
  EXPECT_EQ(fx.cached_pages(), 0u);

  auto top = sec_top(*fx.db, *meta, true);
  ASSERT_TRUE(top);
  const secindex::SecPage& p = **top;
  // The memory a page is charged for, by capacity because that is what its vectors really hold. A
  // body of 4000 bytes, 100 offset slots and 10 chunk slots would cost 4000 + 400 + 160 + 96 =
  // 4656 bytes, before the cache's overhead per entry.
  const uint64_t cost = p.body.capacity() + 4 * p.offsets.capacity() + 16 * p.chunks.capacity() + 96;
  {
    // The inner block releases the guard before the next `sec_top`, which takes the lock itself.
    CacheGuard g(*fx.db->caches);
    EXPECT_EQ(g->sec_pages.entry_size(meta->root_offset), cost + mempot::kSecPageOverhead);
  }
  // Cached pages are shared, not copied.
  EXPECT_EQ(sec_top(*fx.db, *meta, true)->get(), top->get());

  // A budget of a few pages holds while a walk passes every page.
  fx.clear_pages();
  // Room for three pages of the root's cost. Other pages may cost more or less, so the check below
  // compares bytes and not a number of pages.
  fx.db->config.cache.index_page_cache_bytes = 3 * (cost + mempot::kSecPageOverhead);
  auto all = fx.scan(*meta, std::nullopt);
  ASSERT_TRUE(all);
  // Eviction during the walk must not lose entries: a page dropped from the cache stays alive for
  // as long as a reader holds its shared pointer.
  EXPECT_EQ(all->size(), 20000u);
  CacheGuard g(*fx.db->caches);
  EXPECT_LE(g->sec_pages.bytes(), fx.db->config.cache.index_page_cache_bytes);
  // An empty cache would also satisfy the bound above, so some pages must have stayed.
  EXPECT_GT(g->sec_pages.size(), 0u);
}

// ---- Payloads ----

TEST(SecTree, PostingChecks) {
  TreeFx fx;
  ASSERT_TRUE(fx.db);
  // One chunked entry on lane 0.
  std::vector<Nat> many;
  // 200 values of 4 bytes make an 800-byte payload, large enough to be stored as a chunk, which is
  // asserted below.
  for (uint64_t u = 1; u <= 200; ++u) many.emplace_back(u * 3);
  std::vector<Leaf> leaves{Leaf{Val(1), {}, many, kCodecU32}};
  auto meta = write_registered(*fx.db, 1, 0, 1, sorted_leaves(leaves));
  ASSERT_TRUE(meta);
  auto entries = fx.scan(*meta, std::nullopt);
  ASSERT_TRUE(entries && entries->size() == 1);
  const SecEntry chunked = entries->front();
  ASSERT_EQ(chunked.location.kind, SecLocation::Kind::Chunk);

  // Builds an entry whose payload lies in the entry itself, leaving the location kind at its
  // default. Count, codec and bytes can be made to disagree without writing anything to the file.
  auto inline_entry = [](uint64_t count, uint8_t codec, Bytes payload) {
    SecEntry e;
    e.key = {3, 2};
    e.count = count;
    e.codec = codec;
    e.location.payload = std::move(payload);
    return e;
  };
  // Copies the good chunked entry and changes only its location, so a failure can come from
  // nothing but that change.
  auto with = [&](auto change) {
    SecEntry e = chunked;
    change(e.location);
    return e;
  };
  const std::string chunk_at = "Corruption: SECONDARY posting chunk at byte " +
                               std::to_string(chunked.location.block_offset) + ": does not match its leaf entry";
  const std::string typed = "Schema: typed FULLTEXT payload is not a plain document ID posting list";
  struct Case {
    const char* name;
    uint8_t lane;
    SecEntry entry;
    std::string error;
  } cases[] = {
      {"codec 4, 10 bytes", 0, inline_entry(2, kCodecU32, Bytes(10, 1)), "Corruption: Posting count mismatch"},
      {"codec 4, count 3 over 2 values", 0, inline_entry(3, kCodecU32, Bytes(8, 1)),
       "Corruption: Posting count mismatch"},
      {"codec 8, count 1 over 2 values", 0, inline_entry(1, kCodecU64, Bytes(16, 1)),
       "Corruption: Posting count mismatch"},
      {"codec 0, trailing bytes", 0, inline_entry(1, kCodecBigU, Bytes{1, 1}),
       "Corruption: Big-u posting trailing bytes"},
      {"codec 1", 0, inline_entry(1, 1, Bytes{1}), typed},
      {"codec 2", 0, inline_entry(1, 2, Bytes{1}), typed},
      {"codec 3", 0, inline_entry(1, 3, Bytes{1}), typed},
      {"codec 5", 0, inline_entry(1, 5, Bytes{1}), typed},
      {"chunk of another lane", 1, chunked, chunk_at},
      {"chunk with another block id", 0, with([](SecLocation& l) { l.block_id += 1; }), chunk_at},
      {"stream cut short", 0, with([](SecLocation& l) { l.clen -= 4; }), "Corruption: Index payload zlib-corrupt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(sec_posting_us(*fx.db, c.lane, c.entry));
    // Only the beginning is compared, because the zlib fault ends with text from the library. A
    // success also fails here, as "<ok>" differs from each expected prefix.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error);
    // New lists for each case, since a failed gather may leave part of a posting in them.
    std::vector<uint64_t> small;
    std::vector<Nat> big;
    const std::string gathered = outcome(sec_posting_gather(*fx.db, c.lane, c.entry, small, big));
    EXPECT_EQ(gathered.substr(0, c.error.size()), c.error);
    // Read and inflated in two steps: the same fault at one step or the other.
    if (c.entry.location.kind == SecLocation::Kind::Chunk) {
      auto stored = sec_posting_stored(*fx.db, c.lane, c.entry.location);
      const std::string two = stored ? outcome(sec_inflate_stored(std::move(*stored))) : outcome(stored);
      EXPECT_EQ(two.substr(0, c.error.size()), c.error);
    }
  }
  // The good chunk in two steps: its payload and stream as read in one.
  auto one = sec_posting_payload(*fx.db, 0, chunked.location);
  auto stored = sec_posting_stored(*fx.db, 0, chunked.location);
  ASSERT_TRUE(one && stored);
  // Must come before the next step, which moves the stream out of `stored`.
  EXPECT_EQ(*stored, one->stored);
  auto two = sec_inflate_stored(std::move(*stored));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->raw, one->raw);
  EXPECT_EQ(two->stored, one->stored);
  EXPECT_EQ(two->raw.size(), 200u * 4);
  // The good ones.
  EXPECT_EQ(*sec_posting_us(*fx.db, 0, chunked), many);
  // Little-endian 4-byte values: 5, 0, 0, 0 is 5 and 0, 1, 0, 0 is 256.
  EXPECT_EQ(*sec_posting_us(*fx.db, 0, inline_entry(2, kCodecU32, Bytes{5, 0, 0, 0, 0, 1, 0, 0})),
            (std::vector<Nat>{Nat(5), Nat(256)}));
  // A count of 0 over an empty payload is a valid, empty posting.
  EXPECT_EQ(*sec_posting_us(*fx.db, 0, inline_entry(0, kCodecU64, {})), std::vector<Nat>{});
  // The raw read neither checks the length against the codec nor uses the lane for an inline
  // payload: two bytes come back as they are, although codec 4 could not decode them.
  EXPECT_EQ(*sec_posting_raw(*fx.db, 1, inline_entry(1, kCodecU32, Bytes{9, 9}).location), (Bytes{9, 9}));
}

// ---- Failed reads ----

TEST(SecTree, FailedReadsPassOnAndCacheNothing) {
  TreeFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<Val> values;
  for (int i = 1; i <= 3000; ++i) values.emplace_back(i);
  std::vector<Leaf> leaves = leaves_of(values);
  // Adds u 1001 to 1200 to the first leaf, so that the first entry of the walk has a chunk whose
  // read can fail as well.
  for (uint64_t u = 1; u <= 200; ++u) leaves[0].us.push_back(Nat(1000 + u));  // chunked
  auto meta = write_registered(*fx.db, 1, 0, 1, leaves);
  ASSERT_TRUE(meta);
  auto entries = fx.scan(*meta, std::nullopt, 1, false);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->front().location.kind, SecLocation::Kind::Chunk);
  // Reads from now on reach the file, not the write buffer.
  ASSERT_TRUE(fx.db->commit());

  // Each block read is a header read and a payload read: the third read
  // fails after the top page was read and decoded whole.
  for (uint64_t nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    {
      // Resets all caches and not just the pages, because a block served from memory would shift
      // which read is the nth. The guard ends with this block, before the walk needs the lock.
      CacheGuard g(*fx.db->caches);
      *g = Caches();
    }
    FaultFs faults;
    platform::ScopedFs guard(faults);
    // The fault remains after the nth read: the posting read that follows the failed walk must
    // fail too.
    faults.fail_nth(FaultFs::Op::Read, nth, 5, true);
    auto walk = fx.scan(*meta, std::nullopt);
    ASSERT_FALSE(walk);
    EXPECT_TRUE(walk.error().is_io()) << walk.error().to_string();
    auto raw = sec_posting_raw(*fx.db, 0, entries->front().location);
    ASSERT_FALSE(raw);
    EXPECT_TRUE(raw.error().is_io()) << raw.error().to_string();
    // Reads 1 and 2 are the header and payload of the root block, so nothing is decoded when one
    // of them fails. Read 3 is the header of the first leaf, when the top page is already cached.
    EXPECT_EQ(fx.cached_pages(), nth < 3 ? 0u : 1u);
    CacheGuard g(*fx.db->caches);
    EXPECT_EQ(g->blocks.bytes_used(), 0u);
  }
}

// ---- Registry and freshness ----

// The registry and source map as the handle holds them.
struct Registry {
  // Both maps are keyed by (index id, lane): the registered tree, and the source block id it was
  // built from. They have to change together, so tests compare them as one value.
  std::map<std::pair<uint64_t, uint8_t>, SecondaryMeta> secondary;
  std::map<std::pair<uint64_t, uint8_t>, uint64_t> sources;
  bool operator==(const Registry&) const = default;
};
// Copies both maps, so the snapshot stays as it was through later registrations and even after the
// handle is closed.
Registry registry_of(Db& db) { return Registry{state(db).secondary, state(db).index_built}; }

// A kind-7 block with the given payload; its header facts.
BlockInfo append_root(Db& db, const Bytes& payload, uint8_t lane) {
  // Appends the block without registering it, so that a test can pass its header to
  // `parse_secondary_directory` itself. Any lane other than 0 sets the lane flag.
  auto at = db.append_block_limit(format::kSecondaryRoot, {std::span<const uint8_t>(payload)},
                                  lane ? format::kFlagLaneNR : 0, std::nullopt);
  EXPECT_TRUE(at) << outcome(at);
  return db.read_header_at(at->first).value();
}

TEST(SecRegistry, BadRootsLeaveTheEarlierRegistration) {
  TreeFx fx;
  ASSERT_TRUE(fx.db);
  auto first = write_registered(*fx.db, 1, 0, 5, leaves_of({Val(1), Val(2)}));
  ASSERT_TRUE(first);
  // The state that must survive every bad root below. It is compared after each case, so the first
  // one that changes anything is named by the trace.
  const Registry before = registry_of(*fx.db);
  ASSERT_EQ(before.secondary.size(), 1u);
  EXPECT_EQ(before.sources.at({1, 0}), 5u);

  Bytes leaf_magic = orvtest::bytes("SL28");
  for (uint8_t b : {1, 9, 2, 0}) leaf_magic.push_back(b);
  Bytes too_high = orvtest::bytes("SI28");
  // The last byte is the height: 65 is the smallest value above the limit of 64.
  for (uint8_t b : {1, 9, 2, 65}) too_high.push_back(b);
  Bytes endless = orvtest::bytes("SI28");
  endless.insert(endless.end(), 11, 0xff);
  struct Case {
    const char* name;
    Bytes payload;
    std::string error;  // after "Corruption: "
  } cases[] = {
      {"three bytes", orvtest::bytes("SI2"), "wrong tag"},
      {"a leaf page's tag", leaf_magic, "wrong tag"},
      {"empty", {}, "wrong tag"},
      {"height above 64", too_high, "SECONDARY tree height invalid"},
      {"an endless varint", endless, "SECONDARY index: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockInfo info = append_root(*fx.db, c.payload, 0);
    std::string want = "Corruption: " + c.error;
    // The block id is known only after the append, so the full text is put together here.
    if (c.error == "wrong tag") want = "Corruption: SECONDARY block " + std::to_string(info.block_id) + ": wrong tag";
    const std::string got = outcome(parse_secondary_directory(*fx.db, info));
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_EQ(registry_of(*fx.db), before);
  }
}

// Fills the posting and overlay caches with entries that depend on the old root and with near
// neighbours that do not, registers a new root for index 1 at lane 0, and checks that exactly the
// dependent ones are gone.
TEST(SecRegistry, RegistrationReplacesTheRootAndDropsWhatStemsFromTheOldOne) {
  TreeFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  schema::IndexDef def;
  // Indexes 1 and 2 share realm 1 and index 3 is in realm 2. Overlays belong to a realm and not to
  // an index, so whether one is still usable depends on every index of its realm.
  def.realm_id = Nat(1);
  for (uint64_t id : {1, 2}) {
    def.index_id = id;
    db.indexes.emplace(id, def);
  }
  def.index_id = 3;
  def.realm_id = Nat(2);
  db.indexes.emplace(3, def);

  auto old_root = write_registered(db, 1, 0, 5, leaves_of({Val(1)}));
  ASSERT_TRUE(write_registered(db, 2, 0, 4, leaves_of({Val(1)})));
  ASSERT_TRUE(old_root);

  // Cached postings of every form, of this index and lane and of others.
  auto posting = [](uint64_t u) {
    PostVal v;
    v.us = std::make_shared<const std::vector<Nat>>(std::vector<Nat>{Nat(u)});
    return v;
  };
  PostKey term;
  term.form = PostKey::Form::FtTerm;
  term.index_id = 1;
  term.key_bytes = "w";
  PostKey overlay = PostKey::of_value(Val(1), 1, 0);
  overlay.form = PostKey::Form::OverlayValue;
  overlay.overlay_serial = 3;
  const std::vector<PostKey> dropped{PostKey::of_value(Val(1), 1, 0), term, overlay};
  // The neighbours differ from the dropped index and lane in one respect each: the other lane,
  // another index, and index 257, whose low byte equals that of index 1. A drop that compared only
  // part of the id would wrongly take the last.
  const std::vector<PostKey> kept{PostKey::of_value(Val(1), 1, 1), PostKey::of_value(Val(1), 2, 0),
                                  PostKey::of_value(Val(1), 256 + 1, 0)};
  for (const auto& k : dropped) posting_cache_put(db, k, posting(1));
  for (const auto& k : kept) posting_cache_put(db, k, posting(1));

  // Overlays of realm 1 lane 0 on base 5 (the old root's source), 4 (index
  // 2's) and 9 (the new root's); and of other lanes and realms.
  auto& overlays = state(db).overlays;
  // `ov` shares ownership of an int and only presents its address as an overlay. No overlay exists
  // behind it, so nothing in this test may look through the pointer; only the bases are read.
  const auto holder = std::make_shared<int>(0);
  const ixmaint::OverlayCache::Ptr ov(holder, reinterpret_cast<const ixmaint::Overlay*>(holder.get()));
  auto put = [&](uint64_t realm, uint8_t lane, uint64_t base) {
    // The condition is always true, so the entry is stored whatever is there already.
    overlays.store_if(ixmaint::OverlayKey{Nat(realm), lane, base}, ov, [](const auto*) { return true; });
  };
  // Lists bases in the order they are visited. The expected lists below are ascending, so that
  // order matters.
  auto bases = [&](uint64_t realm, uint8_t lane) {
    std::vector<uint64_t> out;
    overlays.visit(Nat(realm), lane, [&](uint64_t base, const auto&) { out.push_back(base); });
    return out;
  };
  for (uint64_t base : {4, 5, 9}) put(1, 0, base);
  put(1, 1, 5);
  put(2, 0, 5);

  auto new_root = write_registered(db, 1, 0, 9, leaves_of({Val(1), Val(2)}));
  ASSERT_TRUE(new_root);
  EXPECT_NE(new_root->root_offset, old_root->root_offset);
  EXPECT_EQ(new_root->source, 9u);
  EXPECT_EQ(new_root->entries, 2u);
  EXPECT_EQ(state(db).index_built.at({1, 0}), 9u);
  EXPECT_EQ(*secondary_meta(db, 1, 0), *new_root);

  // All three forms must miss: the plain value, the term and the value under an overlay.
  for (const auto& k : dropped) EXPECT_FALSE(posting_cache_get(db, k)) << k.bytes();
  uint64_t kept_bytes = 0;
  for (const auto& k : kept) {
    EXPECT_TRUE(posting_cache_get(db, k)) << k.bytes();
    CacheGuard g(*db.caches);
    kept_bytes += g->postings.entry_size(k.bytes()).value_or(0);
  }
  {
    CacheGuard g(*db.caches);
    // The total equals the sum of the kept entries, so the dropped ones have also given back the
    // bytes they were charged.
    EXPECT_EQ(g->postings.bytes(), kept_bytes);
  }

  // Base 5 goes because index 1 moved from source 5 to 9 and index 2 stands on 4. Bases 4 and 9
  // are each still the source of an index of the realm.
  EXPECT_EQ(bases(1, 0), (std::vector<uint64_t>{4, 9}));
  // No index has source 5 at this lane, yet the overlay stays: a registration cleans up only its
  // own realm and lane. The same holds for realm 2 below.
  EXPECT_EQ(bases(1, 1), (std::vector<uint64_t>{5}));
  EXPECT_EQ(bases(2, 0), (std::vector<uint64_t>{5}));
}

TEST(SecRegistry, Freshness) {
  TreeFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  ASSERT_TRUE(db.create_realm(Nat(1), "r", "", std::nullopt, Nat(0)));
  schema::IndexDef def;
  def.index_id = 1;
  def.realm_id = Nat(1);
  db.indexes.emplace(1, def);
  // Asks the function and the handle's hook and expects the same answer, so each state below is
  // checked through both ways in.
  auto fresh = [&](uint64_t id, uint8_t lane) {
    const bool direct = index_is_fresh(db, id, lane);
    EXPECT_EQ(db.hooks->index_is_fresh(db, id, lane), direct);
    return direct;
  };

  EXPECT_FALSE(fresh(2, 0)) << "an index that is not defined";
  EXPECT_TRUE(fresh(1, 0)) << "no data, no tree";

  db.indexes.clear();  // the writes start no index upkeep
  std::vector<sparse::CellInput> cells{sparse::CellInput{Nat(1), Nat(1), Val(1), false, 1}};
  ASSERT_TRUE(db.put_points(Nat(1), std::move(cells), 0, true, 10));
  db.indexes.emplace(1, def);
  const uint64_t newest = db.lane_data_max(LaneKey{Nat(1), 0});
  // A data block must exist, and a value above 0 also keeps `newest - 1` below from wrapping
  // around.
  ASSERT_GT(newest, 0u);

  EXPECT_FALSE(fresh(1, 0)) << "data, no tree";
  EXPECT_TRUE(fresh(1, 1)) << "the other lane holds nothing";
  ASSERT_TRUE(write_registered(db, 1, 0, newest - 1, leaves_of({Val(1)})));
  EXPECT_FALSE(fresh(1, 0)) << "a tree of older data";
  ASSERT_TRUE(write_registered(db, 1, 1, newest, leaves_of({Val(1)})));
  EXPECT_FALSE(fresh(1, 0)) << "a tree of the other lane";
  ASSERT_TRUE(write_registered(db, 1, 0, newest, leaves_of({Val(1)})));
  EXPECT_TRUE(fresh(1, 0));
  // A source beyond the newest data counts as fresh too. The rule is "not older than", not
  // equality: `newest - 1` was stale, `newest` and `newest + 5` are not.
  ASSERT_TRUE(write_registered(db, 1, 0, newest + 5, leaves_of({Val(1)})));
  EXPECT_TRUE(fresh(1, 0));
}

// Registers several roots per index and lane, closes the file and opens it twice, once through the
// directory and once by reading every block. Both must rebuild the registry held before the close.
TEST(SecRegistry, OpenFromTheDirectoryAndByFullScanAgree) {
  register_hooks();
  orvtest::TempDir dir;
  config::Config cfg;
  cfg.directory.flush_blocks = 1;
  OpenOptions options;
  options.preloaded_config = cfg;
  auto db = lifecycle_test::create_db(dir, lifecycle_test::kDbName, options);
  ASSERT_TRUE(db);

  ASSERT_TRUE(db->create_realm(Nat(1), "r", "", std::nullopt, Nat(0)));
  // A data write: the commit writes a directory root that lists the
  // registered roots.
  auto write_data = [&](uint64_t u) {
    std::vector<sparse::CellInput> cells{sparse::CellInput{Nat(u), Nat(1), Val(1), false, 1}};
    // A fatal assertion inside a lambda leaves only the lambda, so the test goes on after a failed
    // write.
    ASSERT_EQ(outcome(db->put_points(Nat(1), std::move(cells), 0, true, 10)), "<ok>");
  };

  // Several roots per index and lane, over several commits, before the
  // last directory root and after it; the newest of each stays registered.
  const std::pair<uint64_t, uint8_t> roots[] = {{1, 0}, {1, 1}, {10, 0}, {1, 0}, {2, 1}, {1, 1}, {1, 0}, {10, 0}};
  // Serves as both source id and tree size: the nth root has source n and n + 1 entries, so either
  // number tells which root was read back.
  uint64_t source = 0;
  for (const auto& [id, lane] : roots) {
    ++source;
    std::vector<Val> values;
    for (uint64_t i = 0; i <= source; ++i) values.emplace_back(static_cast<int64_t>(i * 10 + id));
    ASSERT_TRUE(write_registered(*db, id, lane, source, leaves_of(values)));
    if (source % 3 == 0) {
      ASSERT_TRUE(db->commit());
    }
    // The data writes follow roots 4 and 6, so roots 7 and 8 come after the last of them. An open
    // through the directory has to pick those up from the blocks behind it.
    if (source == 4 || source == 6) {
      write_data(source);
    }
  }
  ASSERT_TRUE(db->commit());
  ASSERT_NE(db->dir.root_off, 0u);
  const Registry written = registry_of(*db);
  // Eight roots over four distinct pairs. Index 1 at lane 0 was written as roots 1, 4 and 7, so
  // source 7 must be the one left.
  ASSERT_EQ(written.secondary.size(), 4u);
  EXPECT_EQ(written.sources.at({1, 0}), 7u);
  EXPECT_EQ(written.sources.at({1, 1}), 6u);
  EXPECT_EQ(written.sources.at({10, 0}), 8u);
  EXPECT_EQ(written.sources.at({2, 1}), 5u);
  // The directory root carries the registered roots' offsets.
  const IndexMarks marks = db->hooks->index_marks(*db);
  ASSERT_EQ(marks.secondary.size(), 4u);
  for (const auto& [key, meta] : written.secondary) EXPECT_EQ(marks.secondary.at(key).root_off, meta.root_offset);
  ASSERT_TRUE(db->close(false));

  for (bool full_scan : {false, true}) {
    SCOPED_TRACE(full_scan ? "full scan" : "directory");
    OpenOptions o = options;
    o.full_scan = full_scan;
    auto again = Db::open_with(lifecycle_test::db_path(dir), o);
    ASSERT_TRUE(again) << again.error().to_string();
    // Confirms that the two rounds really took different routes; otherwise their agreement would
    // prove nothing.
    EXPECT_EQ((*again)->dir.from_root, !full_scan);
    // rfind with position 0 tests for a prefix: only warnings that begin with "[limiter]" are
    // accepted.
    for (const std::string& w : (*again)->warnings) EXPECT_EQ(w.rfind("[limiter]", 0), 0u) << w;
    EXPECT_EQ(registry_of(**again), written);
    // The newest tree of (1, 0) is the one read.
    std::vector<Bytes> keys;
    ASSERT_TRUE(sec_scan(**again, 1, 0, std::nullopt, [&](const SecEntry& e) -> Result<bool> {
      keys.push_back(e.key);
      return true;
    }));
    // Root 7 holds the values for i = 0 to 7, eight keys. The older trees of this pair, roots 1
    // and 4, have 2 and 5.
    EXPECT_EQ(keys.size(), 8u);
    ASSERT_TRUE((*again)->close(false));
  }
}

}  // namespace
}  // namespace orvdb::db::index
