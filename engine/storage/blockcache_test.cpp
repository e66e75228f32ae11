/*
 * Checks the cache and the verified set through their public calls, with sizes chosen so that each
 * expected total can be worked out by hand. Payload costs are the length plus 112 bytes, and most
 * budgets sit just above or below a sum of such costs. The promotion tests drive partial until it
 * answers load_whole and then insert at the same offset, an order that matters because the next
 * insert uses up the hint. The set tests compare counts and accounted bytes on both sides of the
 * change from list to bitmap.
 */
#include "engine/storage/blockcache.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvdb::db::blockcache {
namespace {

// Parentheses matter: they give n copies of fill, where braces would make a list of two bytes.
Payload bytes_of(size_t n, uint8_t fill = 0xAB) { return std::make_shared<const std::vector<uint8_t>>(n, fill); }

// Of these facts the tests read back only payload_len; the other values just fill the fields.
BlockFacts facts(uint64_t offset, uint64_t len, uint64_t bid = 1) {
  BlockFacts f;
  f.offset = offset;
  f.block_id = bid;
  f.payload_len = len;
  f.flags = 1;
  f.kind = 10;
  return f;
}

TEST(BlockCache, InsertRespectsTheBudget) {
  BlockCache c;
  EXPECT_FALSE(c.insert(8192, bytes_of(900), 1000));  // 900 + 112 > 1000
  // A refused payload leaves nothing charged.
  EXPECT_EQ(c.bytes_used(), 0u);
  EXPECT_TRUE(c.insert(8192, bytes_of(800), 1000));
  EXPECT_EQ(c.bytes_used(), 912u);
  // Replacing an entry first takes the old one out.
  EXPECT_TRUE(c.insert(8192, bytes_of(700), 1000));
  EXPECT_EQ(c.bytes_used(), 812u);
  EXPECT_EQ(c.cached_count(), 1u);
  // A replacement is not an eviction. Were the old 912 bytes still counted, 912 + 812 would pass
  // the budget and force one.
  EXPECT_EQ(c.evictions(), 0u);
}

TEST(BlockCache, EvictionInInsertGoesToThreeQuartersLeastRecentFirst) {
  BlockCache c;
  const uint64_t budget = 10000;
  // 888 + 112 makes each entry cost exactly 1000, so ten of them fill the budget to the byte.
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(c.insert(8192 + 1024 * i, bytes_of(888), budget));  // 1000 each
  EXPECT_EQ(c.bytes_used(), 10000u);
  ASSERT_NE(c.get(8192), nullptr);  // the oldest becomes the newest
  EXPECT_EQ(c.hits(), 1u);

  // 10000 + 1000 > budget: evict until 1000 more fits in 7500.
  ASSERT_TRUE(c.insert(1 << 20, bytes_of(888), budget));
  // The target is 7500 - 1000 = 6500. Three evictions leave 7000, still too much, so a fourth
  // brings it to 6000 and the new entry makes 7000.
  EXPECT_EQ(c.evictions(), 4u);
  EXPECT_EQ(c.bytes_used(), 7000u);
  // The get above gave this entry a newer tick, so the victims start at the second one.
  EXPECT_NE(c.cached(8192), nullptr);
  for (uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(c.cached(8192 + 1024 * i), nullptr) << i;
  EXPECT_NE(c.cached(8192 + 1024 * 5), nullptr);

  // A payload larger than three quarters empties the cache first.
  ASSERT_TRUE(c.insert(2 << 20, bytes_of(7888), budget));
  // 7888 + 112 = 8000 is above 7500, so the target becomes 0, yet the payload still fits the full
  // 10000.
  EXPECT_EQ(c.cached_count(), 1u);
  EXPECT_EQ(c.bytes_used(), 8000u);
}

TEST(BlockCache, EvictToFreesLeastRecentlyUsed) {
  BlockCache c;
  for (uint64_t i = 0; i < 4; ++i) c.insert(8 * i, bytes_of(88), 1 << 20);  // 200 each
  c.get(0);
  // Four entries of 200 are exactly 800, and a total equal to the target evicts nothing.
  EXPECT_EQ(c.evict_to(800), 0u);
  // Whole payloads go: 800 falls to 600, then to 400, so 400 bytes are freed although 300 would
  // have reached the target.
  EXPECT_EQ(c.evict_to(500), 400u);
  EXPECT_NE(c.cached(0), nullptr);
  EXPECT_EQ(c.cached(8), nullptr);
  EXPECT_EQ(c.cached(16), nullptr);
  EXPECT_EQ(c.evict_to(0), 400u);
  EXPECT_EQ(c.cached_count(), 0u);
  // These entries came in without a hint, and evict_to does not touch the level in any case.
  EXPECT_EQ(c.level(), 0u);
}

TEST(BlockCache, Thresholds) {
  const uint64_t u32max = std::numeric_limits<uint32_t>::max();
  struct Case {
    uint64_t len;
    uint64_t t, four;
  };
  // 1 MiB >> 14 is 64, equal to the floor, and another 16 KiB gives 65. At 2^44 the threshold is
  // 2^30, whose fourfold is 2^32, one above the cap; a byte less gives 2^32 - 4, which still fits.
  for (Case c : {Case{0, 64, 256}, Case{1 << 20, 64, 256}, Case{(1 << 20) + (1 << 14), 65, 260},
                 Case{1ull << 24, 1024, 4096}, Case{(1ull << 44) - 1, (1ull << 30) - 1, 4 * ((1ull << 30) - 1)},
                 Case{1ull << 44, 1ull << 30, u32max}, Case{1ull << 50, u32max, u32max}}) {
    EXPECT_EQ(BlockCache::hit_threshold(c.len), c.t) << c.len;
    EXPECT_EQ(BlockCache::fourfold_threshold(c.len), c.four) << c.len;
  }
}

TEST(BlockCache, PartialPromotesAfterEightTimesTwoToTheLevel) {
  BlockCache c;
  const uint64_t off = 8192, len = 100000;
  EXPECT_EQ(c.partial(off, 1 << 20), (Access{Access::load, 0}));  // not verified
  // Marks the offset without any facts, the state in which partial must answer unknown.
  c.verified_set().insert(off);
  EXPECT_EQ(c.partial(off, 1 << 20), (Access{Access::unknown, 0}));
  c.remember(facts(off, len));
  // The second round needs eight partial answers again, which shows that a promotion resets the
  // count.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(c.partial(off, 1 << 20), (Access{Access::partial, len})) << round << "/" << i;
    ASSERT_EQ(c.partial(off, 1 << 20), (Access{Access::load_whole, len})) << round;
  }
  // Neither the first load answer nor the two load_whole answers are counted.
  EXPECT_EQ(c.partials(), 1u + 16u);  // the unknown answer counts too

  // Longer than the caller will cache: always partial.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(c.partial(off, len - 1).kind, Access::partial);
}

TEST(BlockCache, AdmissionLevelFollowsTheFateOfPromotedBlocks) {
  BlockCache c;
  const uint64_t off = 8192, len = 1000;
  c.mark_verified(facts(off, len));
  // Returns how many partial answers came before load_whole, or -1 if 1000 calls did not reach it.
  // It leaves the hint set for the next insert.
  auto promote = [&] {
    for (int i = 0; i < 1000; ++i)
      if (c.partial(off, 1 << 20).kind == Access::load_whole) return i;
    return -1;
  };
  EXPECT_EQ(promote(), 8);
  ASSERT_TRUE(c.insert(off, bytes_of(len), 1 << 20));
  EXPECT_TRUE(c.cached(off)->admitted);

  // Evicted by an insert before it was used T = 64 times: the level rises by 2.
  ASSERT_TRUE(c.insert(1 << 20, bytes_of(1 << 19), 525000));
  // The newcomer costs 524288 + 112 = 524400. With the 1112 bytes held that passes 525000, and
  // being above three quarters of the budget it clears the cache.
  EXPECT_EQ(c.cached(off), nullptr);
  EXPECT_EQ(c.level(), 2u);
  EXPECT_EQ(promote(), 32);  // 8 << 2

  // Without the hint, or with the hint for another offset, nothing is admitted.
  ASSERT_TRUE(c.insert(off, bytes_of(len), 1 << 20));
  // The insert just before used up the hint, so this neighbour enters as an ordinary block.
  ASSERT_TRUE(c.insert(off + 8, bytes_of(len), 1 << 20));
  EXPECT_TRUE(c.cached(off)->admitted);
  EXPECT_FALSE(c.cached(off + 8)->admitted);

  // Used four times its threshold (4 x 64 hits): the level falls by one, once.
  for (int i = 0; i < 255; ++i) c.get(off);
  // 255 hits are one short of 4 x 64; the lookups through cached() above did not count.
  EXPECT_EQ(c.level(), 2u);
  c.get(off);
  EXPECT_EQ(c.level(), 1u);
  // The level falls when hits equals 256 exactly, so going past it changes nothing more.
  for (int i = 0; i < 100; ++i) c.get(off);
  EXPECT_EQ(c.level(), 1u);
  for (int i = 0; i < 300; ++i) c.get(off + 8);  // not admitted: no effect
  EXPECT_EQ(c.level(), 1u);

  // evict_to leaves the level alone even for an unused promoted block.
  EXPECT_EQ(promote(), 16);
  ASSERT_TRUE(c.insert(off, bytes_of(len), 1 << 20));
  // Replacing the block gave it a new entry with 0 hits, so an insert evicting it here would have
  // raised the level.
  c.evict_to(0);
  EXPECT_EQ(c.level(), 1u);
}

TEST(BlockCache, LevelIsCappedAtSixteen) {
  BlockCache c;
  // Nine rounds at +2 would reach 18, so the last one meets the cap. The last promotion starts at
  // level 16 and takes 524288 partial answers.
  for (uint64_t i = 0; i < 9; ++i) {
    uint64_t off = 8192 + 8 * i;
    c.mark_verified(facts(off, 10));
    while (c.partial(off, 1 << 20).kind != Access::load_whole) {
    }
    // The promoted block costs 122 and the next insert 1012. Together they make 1134, above 1100,
    // so the promoted block is evicted with no hits.
    ASSERT_TRUE(c.insert(off, bytes_of(10), 1 << 20));
    ASSERT_TRUE(c.insert(1 << 30, bytes_of(900), 1100));  // evicts the promoted block unused
  }
  EXPECT_EQ(c.level(), 16u);
}

TEST(BlockCache, PayloadsOutliveEviction) {
  BlockCache c;
  c.insert(64, bytes_of(100, 7), 1 << 20);
  // This reference keeps the bytes alive after the cache drops its own.
  Payload held = c.get(64);
  BlockBytes window = BlockBytes::view(held, 90, 50);  // clipped to the payload
  c.evict_to(0);
  EXPECT_EQ(c.get(64), nullptr);
  ASSERT_EQ(window.size(), 10u);
  EXPECT_TRUE(window.is_shared());
  // Index 9 of the window is byte 99, the payload's last.
  EXPECT_EQ(window.bytes()[9], 7);
  // A start beyond the end is clipped to the end, which leaves an empty window.
  EXPECT_EQ(BlockBytes::view(held, 200, 5).size(), 0u);

  BlockBytes own = BlockBytes::owned({1, 2, 3});
  EXPECT_FALSE(own.is_shared());
  EXPECT_EQ(std::vector<uint8_t>(own.bytes().begin(), own.bytes().end()), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(VerifiedSet, ListBecomesBitmapAbove4096Marks) {
  VerifiedSet v;
  const uint64_t base = 5ull << 20;
  // Steps of 16 bytes fill every second slot, so the gaps show whether the conversion sets a wrong
  // bit.
  for (uint64_t i = 0; i < 4096; ++i) v.insert(base + 16 * i);
  const VerifiedSet::Chunk* ch = v.chunk(5);
  ASSERT_NE(ch, nullptr);
  EXPECT_FALSE(ch->is_bitmap());
  EXPECT_EQ(v.bytes(), 48 + 4 * ch->list.capacity());
  // Records the answers of the list, to be compared with those of the bitmap over the same range.
  std::vector<bool> before;
  for (uint64_t x = base; x < base + 16 * 4200; x += 8) before.push_back(v.contains(x));

  // Lands on slot 8193, an odd one that the loop above left free.
  v.insert(base + 16 * 4096 + 8);  // the 4097th mark
  ASSERT_TRUE(v.chunk(5)->is_bitmap());
  EXPECT_EQ(v.bytes(), 48u + 16384u);
  EXPECT_EQ(v.count(), 4097u);
  size_t i = 0;
  for (uint64_t x = base; x < base + 16 * 4200; x += 8, ++i)
    EXPECT_EQ(v.contains(x), before[i] || x == base + 16 * 4096 + 8) << x;

  v.insert(base);  // present: no change
  EXPECT_EQ(v.count(), 4097u);
  v.remove(base);
  // The second removal finds the bit clear and must not lower the count again.
  v.remove(base);
  EXPECT_FALSE(v.contains(base));
  EXPECT_EQ(v.count(), 4096u);
  // At 4096 marks the chunk would fit a list again, but it stays a bitmap and is charged as one.
  EXPECT_EQ(v.bytes(), 48u + 16384u);
}

TEST(VerifiedSet, UnalignedOffsetsAndRemoval) {
  VerifiedSet v;
  v.insert(8200);
  v.insert(8201);  // not a block offset
  EXPECT_TRUE(v.contains(8200));
  EXPECT_FALSE(v.contains(8201));
  // 8204 shares slot 1025 with 8200, so only the alignment test tells them apart.
  EXPECT_FALSE(v.contains(8204));
  EXPECT_EQ(v.count(), 1u);
  v.insert(8208);
  v.insert(8216);
  uint64_t bytes = v.bytes();
  v.remove(8208);
  // Ignored as unaligned, so the count falls by one for the two calls.
  v.remove(8209);
  EXPECT_EQ(v.count(), 2u);
  EXPECT_EQ(v.bytes(), bytes);  // the list keeps its capacity
  EXPECT_FALSE(v.contains(8208));
  EXPECT_TRUE(v.contains(8216));

  BlockCache c;
  c.mark_verified(facts(8203, 50));
  EXPECT_FALSE(c.verified_set().contains(8203));
  ASSERT_NE(c.remembered(8203), nullptr);  // the facts are kept all the same
  EXPECT_EQ(c.remembered(8203)->payload_len, 50u);
}

TEST(VerifiedSet, DropChunkAndTheOldestFirstBound) {
  VerifiedSet v;
  v.insert(3 << 20);
  v.insert((1 << 20) + 8);
  v.insert((1 << 20) + 16);
  // First marked comes first, whatever the chunk number.
  EXPECT_EQ(v.order(), (std::deque<uint64_t>{3, 1}));
  v.drop_chunk(1);
  EXPECT_EQ(v.count(), 1u);
  EXPECT_EQ(v.order(), (std::deque<uint64_t>{3}));
  // One chunk with a single 4-byte list entry remains.
  EXPECT_EQ(v.bytes(), 48u + 4u);
  v.drop_chunk(3);
  EXPECT_EQ(v.bytes(), 0u);
  EXPECT_EQ(v.count(), 0u);

  // Fill bitmap chunks until more than 64 MiB are accounted: the oldest
  // chunks go, the newest stays.
  const uint64_t per_chunk = 48 + 16384;
  // 67108864 / 16432 leaves a remainder of 576 bytes, too little for another bitmap chunk.
  const uint64_t fit = (64ull << 20) / per_chunk;  // 4084 bitmap chunks fit
  // Runs through `fit` inclusive, one chunk too many, with 4097 marks each so that every chunk
  // becomes a bitmap. Chunk 0 has to give way.
  for (uint64_t ch = 0; ch <= fit; ++ch)
    for (uint64_t s = 0; s <= 4096; ++s) v.insert((ch << 20) + 8 * s);
  EXPECT_LE(v.bytes(), 64ull << 20);
  EXPECT_EQ(v.chunk_count(), fit);
  EXPECT_EQ(v.order().front(), 1u);
  EXPECT_EQ(v.order().back(), fit);
  EXPECT_FALSE(v.contains(0));
  EXPECT_TRUE(v.contains((fit << 20) + 8 * 4096));
  EXPECT_EQ(v.count(), fit * 4097);
}

TEST(BlockCache, InvalidateFromForgetsEverythingAtOrBeyond) {
  for (bool bitmap : {false, true}) {
    SCOPED_TRACE(bitmap ? "bitmap" : "list");
    BlockCache c;
    // The cut falls at slot 512 of chunk 2, on a bitmap word boundary.
    const uint64_t cut = (2ull << 20) + 4096;
    // Chunk 2 as a list or a bitmap, plus chunks 1 and 3.
    uint64_t n = bitmap ? 5000 : 100;
    for (uint64_t i = 0; i < n; ++i) c.mark_verified(facts((2ull << 20) + 8 * i, 10));
    // For the bitmap these four are already marked by the loop; for the list they add slots 510 to
    // 513.
    for (uint64_t off : {cut - 16, cut - 8, cut, cut + 8}) c.mark_verified(facts(off, 10));
    c.mark_verified(facts(1ull << 20, 10));
    c.mark_verified(facts(3ull << 20, 10));
    c.insert(cut - 8, bytes_of(10), 1 << 20);
    c.insert(cut, bytes_of(10), 1 << 20);
    c.insert(3ull << 20, bytes_of(10), 1 << 20);
    ASSERT_EQ(c.verified_set().chunk(2)->is_bitmap(), bitmap);

    c.invalidate_from(cut);
    const VerifiedSet& v = c.verified_set();
    EXPECT_TRUE(v.contains(cut - 8));
    EXPECT_FALSE(v.contains(cut));
    EXPECT_EQ(v.contains(cut + 8), false);
    EXPECT_TRUE(v.contains(1ull << 20));
    EXPECT_FALSE(v.contains(3ull << 20));
    EXPECT_EQ(v.order(), (std::deque<uint64_t>{2, 1}));
    // Chunk 1 gives the 1. The list keeps its first 100 marks plus slots 510 and 511; the bitmap
    // keeps slots 0 to 511.
    EXPECT_EQ(v.count(), 1u + (bitmap ? 512u : 102u));
    EXPECT_NE(c.cached(cut - 8), nullptr);
    EXPECT_EQ(c.cached(cut), nullptr);
    EXPECT_EQ(c.cached(3ull << 20), nullptr);
    // Only the payload at cut - 8 is left: 10 + 112.
    EXPECT_EQ(c.bytes_used(), 122u);
    EXPECT_NE(c.remembered(cut - 8), nullptr);
    EXPECT_EQ(c.remembered(cut), nullptr);
    EXPECT_EQ(c.remembered(3ull << 20), nullptr);

    // An offset between two block offsets: a list keeps the mark below it,
    // a bitmap clears from that offset rounded down to a multiple of 8.
    c.invalidate_from(cut - 8 - 3);
    EXPECT_EQ(v.contains(cut - 16), !bitmap);
    EXPECT_FALSE(v.contains(cut - 8));
    if (bitmap) {
      EXPECT_TRUE(v.contains(cut - 24));
    }
    // The new cut is 4085 bytes into the chunk. The list starts erasing at slot 511 and loses one
    // mark; the bitmap starts at slot 510 and loses two.
    EXPECT_EQ(v.count(), bitmap ? 511u : 102u);
  }
}

TEST(BlockCache, RememberedHeadersAreHalvedAtTheBound) {
  BlockCache c;
  for (uint64_t i = 0; i < kRememberedMax; ++i) c.mark_verified(facts(8 * i, 100));
  ASSERT_EQ(c.remembered_count(), 49152u);
  // Touch a few of the oldest: they survive the halving.
  for (uint64_t i = 0; i < 10; ++i) ASSERT_EQ(c.partial(8 * i, 1 << 20).kind, Access::partial);
  c.remember(facts(8, 100));  // present: replaced, no halving
  EXPECT_EQ(c.remembered_count(), 49152u);
  c.remember(facts(8 * kRememberedMax, 100));
  // Half of the 49152 entries go, then the new one is added.
  EXPECT_EQ(c.remembered_count(), 49152u / 2 + 1);
  for (uint64_t i = 0; i < 10; ++i) EXPECT_NE(c.remembered(8 * i), nullptr) << i;
  // Offset 80 is entry 10, the first one not touched again, so it has the lowest tick.
  EXPECT_EQ(c.remembered(80), nullptr);
  EXPECT_NE(c.remembered(8 * (kRememberedMax - 1)), nullptr);
  EXPECT_NE(c.remembered(8 * kRememberedMax), nullptr);
  // The partial call had raised this to 1; remembering the block again set it back.
  EXPECT_EQ(c.remembered(8)->hits, 0u);
  // Forgotten headers, marks kept: the block is verified but unknown.
  EXPECT_EQ(c.partial(80, 1 << 20).kind, Access::unknown);
}

TEST(BlockCache, ForgetDropsMarkHeaderAndPayload) {
  BlockCache c;
  c.mark_verified(facts(4096 * 8, 100));
  c.insert(4096 * 8, bytes_of(100), 1 << 20);
  c.forget(4096 * 8);
  // With the mark gone the answer is load, not unknown, so the block has to be verified again.
  EXPECT_EQ(c.partial(4096 * 8, 1 << 20).kind, Access::load);
  EXPECT_EQ(c.get(4096 * 8), nullptr);
  EXPECT_EQ(c.bytes_used(), 0u);
  EXPECT_EQ(c.remembered_count(), 0u);
}

}  // namespace
}  // namespace orvdb::db::blockcache
