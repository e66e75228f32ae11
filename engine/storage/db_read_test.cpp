/*
 * Checks how a StorageDb reads blocks back: by header, whole payload or byte range, from the write
 * buffer, the file or the caches. Tests put blocks through the ReadFx fixture and, where cold
 * caches matter, reopen the file. They then compare bytes and error texts, the cached and verified
 * state, the load counter and the file reads counted by a FaultFs. Damage is written straight into
 * the file, so blocks must be flushed first. The last tests fill the caches by hand and check what
 * invalidation drops and what it keeps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/storage/db.h"
#include "engine/storage/db_blocks_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

namespace fsys = std::filesystem;
using db_test::dense_page;
using db_test::kStart;
using db_test::message;
using db_test::pattern;
using platform::FaultFs;

constexpr uint64_t kMiB = 1u << 20;

// Reads from the file itself, so bytes still in the db's write buffer are not seen; flush first. A
// position past the end gives EOF cut to a byte, not an error.
uint8_t file_byte(const fsys::path& p, uint64_t at) {
  std::ifstream f(p, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  return static_cast<uint8_t>(f.get());
}

void set_file_byte(const fsys::path& p, uint64_t at, uint8_t b) {
  // Opening with both in and out keeps the existing content; out alone would truncate the file.
  // The stream's destructor writes the byte out, so a handle opened afterwards sees it.
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(b));
}

config::Config with_block_cache(uint64_t bytes) {
  config::Config c;
  c.cache.block_cache_bytes = bytes;
  return c;
}

// dir is declared before db because db is built from its path; destruction runs in reverse, so the
// handle closes before the directory object goes.
struct ReadFx {
  orvtest::TempDir dir;
  std::unique_ptr<StorageDb> db;

  // A failed open leaves db null instead of stopping here, which is why the tests start with
  // ASSERT_TRUE(fx.db).
  explicit ReadFx(std::optional<config::Config> cfg = std::nullopt) : db(db_test::make_db(dir.path(), cfg)) {}
  fsys::path path() const { return dir / db_test::kDbName; }

  // Appends one block with flags 0 and returns the offset of its header. A failed append is
  // recorded as a test failure and gives 0, an offset the read methods reject.
  uint64_t put(std::span<const uint8_t> payload, uint8_t kind = format::kData) {
    auto r = db->append_block_limit(kind, {payload}, 0, std::nullopt);
    EXPECT_TRUE(r) << message(r);
    return r ? r->first : 0;
  }
  // ASSERT in a helper returns from the helper only: the test is marked failed but runs on.
  void flush() { ASSERT_TRUE(db->storage.flush()); }
  // A fresh handle over the file: empty caches.
  void reopen(std::optional<config::Config> cfg = std::nullopt) {
    // Buffered blocks must reach the file before the old handle is dropped, and that handle must
    // be gone before the next one opens the same path. The config is not carried over: a test with
    // its own cache size has to pass it again.
    flush();
    db.reset();
    db = db_test::reopen(path(), cfg);
    ASSERT_TRUE(db);
  }
  // Tells whether the block's bytes have passed their check, which is separate from whether its
  // payload is still held. It takes its own CacheGuard, so tests that already hold one ask
  // g->blocks directly.
  bool verified(uint64_t at) {
    CacheGuard g(*db->caches);
    return g->blocks.verified_set().contains(at);
  }
  bool cached(uint64_t at) {
    CacheGuard g(*db->caches);
    return g->blocks.cached(at) != nullptr;
  }
  // Counts whole payload loads, not checks: a large block verified by streaming leaves it at 0,
  // while a payload too big to keep adds one each time it is read.
  uint64_t loads() {
    CacheGuard g(*db->caches);
    return g->block_loads;
  }
};

// Flips one bit in one byte at a time and puts it back before the next round, so each error comes
// from a single damaged byte.
TEST(BlockRead, EveryFlippedHeaderOrPayloadByteIsCaught) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const auto payload = pattern(13, 5);
  fx.put(payload, format::kSystemRecord);
  fx.flush();
  // The handle is closed before the file is edited; each round then opens its own, with nothing
  // remembered from the round before.
  fx.db.reset();
  // 32 header bytes and 13 payload bytes make 45 positions. The padding that follows the payload
  // is not tried.
  for (uint64_t i = 0; i < 32 + payload.size(); ++i) {
    const uint64_t at = kStart + i;
    const uint8_t old = file_byte(fx.path(), at);
    set_file_byte(fx.path(), at, old ^ 0x01);
    auto db = db_test::reopen(fx.path());
    ASSERT_TRUE(db);
    // The first five bytes are judged by value before the header checksum, so a flip at 4 reports
    // an invalid field and one at 5 a header CRC mismatch. From 32 on the header is sound, so the
    // payload error can name the block.
    const std::string expected = i < 5    ? "block header magic/version/type invalid"
                                 : i < 32 ? "block header CRC mismatch"
                                          : "block 1: payload CRC mismatch";
    auto r = db->read_block(kStart);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
    EXPECT_EQ(r.error().message(), expected) << "byte " << i;
    // The cached paths report the same and remember nothing.
    auto p = db->block_payload(kStart);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), expected);
    auto range = db->block_range(kStart, 0, 1);
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().message(), expected);
    EXPECT_FALSE(db->verify_block_streaming(kStart));
    {
      CacheGuard g(*db->caches);
      EXPECT_FALSE(g->blocks.verified_set().contains(kStart));
      EXPECT_EQ(g->blocks.cached_count(), 0u);
      EXPECT_EQ(g->blocks.remembered_count(), 0u);
    }
    set_file_byte(fx.path(), at, old);
  }
  // With every byte restored the same block reads well, which shows that the flips alone caused
  // the errors.
  auto db = db_test::reopen(fx.path());
  ASSERT_TRUE(db);
  auto r = db->read_block(kStart);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->second, payload);
}

TEST(BlockRead, InvalidOffsets) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(pattern(8, 1));  // the file ends at 8232
  const uint64_t end = fx.db->storage.len();
  // 0 and kStart - 1 lie before the first block; end - 31 leaves 31 bytes, one short of a header.
  // The last two would wrap if 32 were added: ~0 - 31 gives 0 and ~0 gives 31, both of which look
  // like they lie inside the file. The bounds test must therefore not rely on that sum.
  for (uint64_t off : {uint64_t{0}, kStart - 1, end - 31, end, ~uint64_t{0} - 31, ~uint64_t{0}}) {
    const std::string text = "invalid block offset " + std::to_string(off);
    auto a = fx.db->read_header_at(off);
    ASSERT_FALSE(a) << off;
    EXPECT_EQ(a.error().kind(), error::Kind::Corruption);
    EXPECT_EQ(a.error().message(), text);
    EXPECT_EQ(message(fx.db->read_block(off)), text);
    EXPECT_EQ(message(fx.db->block_header_of(off)), text);
    // Even an empty range needs a valid block, so the offset is checked before the length can make
    // the call trivial.
    EXPECT_EQ(message(fx.db->block_range(off, 0, 0)), text);
    EXPECT_EQ(message(fx.db->verify_block_streaming(off)), text);
  }
}

TEST(BlockRead, PayloadCutByTheFileEndIsAnIncompleteEnd) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(pattern(64, 1));
  // Keeps the 32 header bytes and 8 of the 64 payload bytes: the header is whole, but the end it
  // declares lies past the end of the file.
  ASSERT_TRUE(fx.db->storage.rollback_to(kStart + 40));
  for (const std::string& m : {message(fx.db->read_block(kStart)), message(fx.db->block_payload(kStart)),
                               message(fx.db->block_range(kStart, 0, 1))}) {
    EXPECT_EQ(m, "block 1: end incomplete");
  }
  // Reading only the header fails too, because the block's declared end is compared with the
  // length of the storage.
  auto r = fx.db->read_header_at(kStart);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
}

TEST(BlockRead, UnflushedBlocksAreReadThroughTheWriteBuffer) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const auto payload = pattern(100, 3);
  const uint64_t at = fx.put(payload);
  // Guards the premise: had the append been written out at once, the zero reads below would prove
  // nothing about the buffer.
  ASSERT_GT(fx.db->storage.buffered(), 0u);
  // No fault is set here; the FaultFs only counts operations while the ScopedFs is in place.
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto info = fx.db->read_header_at(at);
  ASSERT_TRUE(info) << message(info);
  EXPECT_EQ(info->block_id, 1u);
  EXPECT_EQ(info->payload_len, 100u);
  // 32 + 100 = 132, rounded up to a multiple of 8. The end is where the next block may start, not
  // where the payload stops.
  EXPECT_EQ(info->end, at + 136);
  EXPECT_EQ(info->kind, format::kData);
  auto p = fx.db->block_payload(at);
  ASSERT_TRUE(p) << message(p);
  EXPECT_EQ(**p, payload);
  EXPECT_EQ(faults.count(FaultFs::Op::Read), 0u);
}

// The first access reads and checks the block; after that three different ways of asking are
// answered from memory, with the read and load counters standing still.
TEST(BlockRead, VerifiedOnceThenServedFromTheCache) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const auto payload = pattern(5000, 2);
  const uint64_t at = fx.put(payload);
  fx.reopen();
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto first = fx.db->block_payload(at);
  ASSERT_TRUE(first) << message(first);
  EXPECT_EQ(**first, payload);
  const uint64_t reads = faults.count(FaultFs::Op::Read);
  EXPECT_GT(reads, 0u);
  EXPECT_TRUE(fx.verified(at));
  EXPECT_EQ(fx.loads(), 1u);

  auto second = fx.db->block_payload(at);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());  // the same shared bytes
  auto access = fx.db->block_access_fresh_len(at, std::nullopt);
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->first.is_cached());
  // The second member says whether this very call loaded or checked the block. Here an earlier
  // call did, so it is false although the payload is at hand.
  EXPECT_FALSE(access->second);
  auto range = fx.db->block_range(at, 10, 20);
  ASSERT_TRUE(range);
  // A range of a cached payload refers to the cached bytes instead of copying them.
  EXPECT_TRUE(range->is_shared());
  EXPECT_EQ(std::vector<uint8_t>(range->bytes().begin(), range->bytes().end()),
            std::vector<uint8_t>(payload.begin() + 10, payload.begin() + 30));
  EXPECT_EQ(faults.count(FaultFs::Op::Read), reads);
  EXPECT_EQ(fx.loads(), 1u);
}

// block_payload_once hands out the payload without leaving it in the cache, yet records that the
// block is verified, so later calls can skip the checksum.
TEST(BlockRead, BlockPayloadOnceMarksVerifiedWithoutCaching) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const auto payload = pattern(300, 4);
  const uint64_t at = fx.put(payload);
  auto p = fx.db->block_payload_once(at);
  ASSERT_TRUE(p) << message(p);
  EXPECT_EQ(**p, payload);
  EXPECT_TRUE(fx.verified(at));
  EXPECT_FALSE(fx.cached(at));
  EXPECT_EQ(fx.loads(), 1u);
  // The next access knows the block: no second check of its bytes.
  auto access = fx.db->block_access_fresh_len(at, std::nullopt);
  ASSERT_TRUE(access);
  EXPECT_FALSE(access->first.is_cached());
  EXPECT_EQ(access->first.payload_len(), 300u);
  EXPECT_FALSE(access->second);
  // A cached payload is served by block_payload_once too.
  ASSERT_TRUE(fx.db->block_payload(at));
  auto again = fx.db->block_payload_once(at);
  ASSERT_TRUE(again);
  // One load by the first block_payload_once and one by block_payload; the last call found the
  // cached payload and added none.
  EXPECT_EQ(fx.loads(), 2u);
}

TEST(BlockRead, BlockHeaderOfUsesTheRememberedFacts) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t at = fx.put(pattern(40, 1));
  // Appended directly because put always passes flags 0, and this test needs to see the flags come
  // back.
  auto r = fx.db->append_block_limit(format::kSparse, {pattern(3, 1)}, format::kFlagLaneNR, std::nullopt);
  ASSERT_TRUE(r);
  fx.reopen();
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto miss = fx.db->block_header_of(r->first);
  ASSERT_TRUE(miss) << message(miss);
  EXPECT_EQ(miss->block_id, 2u);
  EXPECT_EQ(miss->payload_len, 3u);
  EXPECT_EQ(miss->flags, format::kFlagLaneNR);
  EXPECT_EQ(miss->kind, format::kSparse);
  EXPECT_EQ(faults.bytes_read(), 32u);  // the header only

  // Loading the payload also stores the header facts, so the header lookup that follows needs no
  // file read. The miss above was for the other block and teaches nothing about this one.
  ASSERT_TRUE(fx.db->block_payload(at));
  const uint64_t before = faults.count(FaultFs::Op::Read);
  auto hit = fx.db->block_header_of(at);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->block_id, 1u);
  EXPECT_EQ(hit->payload_len, 40u);
  EXPECT_EQ(faults.count(FaultFs::Op::Read), before);
}

// The cap is the largest payload the cache will keep. The cases fit min(b, max(8 MiB, b / 8)): 4
// MiB gives 4, since a payload cannot exceed the whole cache; 64 MiB gives 8; 128 MiB gives 16.
TEST(BlockRead, BlockCacheCap) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {1 * kMiB, 1 * kMiB},   {4 * kMiB, 4 * kMiB},   {8 * kMiB, 8 * kMiB},
      {64 * kMiB, 8 * kMiB},  {128 * kMiB, 16 * kMiB}, {1024 * kMiB, 128 * kMiB},
  };
  orvtest::TempDir dir;
  auto db = db_test::make_db(dir.path());
  ASSERT_TRUE(db);
  for (auto [b, cap] : cases) {
    // Changing the config of an open handle is enough, as the cap is worked out from it at each
    // call.
    db->config.cache.block_cache_bytes = b;
    EXPECT_EQ(db->block_cache_cap(), cap) << b;
  }
}

// A 4 MiB cache has a 4 MiB cap, so a 5 MiB payload is returned but not stored. Both rounds load
// it, giving two loads, while the verified mark stays.
TEST(BlockRead, PayloadsAboveTheCapAreNeverKept) {
  ReadFx fx(with_block_cache(4 * kMiB));
  ASSERT_TRUE(fx.db);
  const uint64_t at = fx.put(pattern(5 * kMiB, 1));
  for (int i = 0; i < 2; ++i) {
    auto p = fx.db->block_payload(at);
    ASSERT_TRUE(p) << message(p);
    EXPECT_EQ((*p)->size(), 5 * kMiB);
    EXPECT_FALSE(fx.cached(at));
  }
  EXPECT_EQ(fx.loads(), 2u);
  EXPECT_TRUE(fx.verified(at));
}

// 128 / 8 gives a cap of 16 MiB, so a 9 MiB block is loaded whole and kept, where the default
// config would only check it in passing.
TEST(BlockRead, LargeCapKeepsBlocksAbove8MiB) {
  ReadFx fx(with_block_cache(128 * kMiB));
  ASSERT_TRUE(fx.db);
  const uint64_t at = fx.put(pattern(9 * kMiB, 1));
  auto access = fx.db->block_access_fresh_len(at, std::nullopt);
  ASSERT_TRUE(access) << message(access);
  EXPECT_TRUE(access->first.is_cached());
  EXPECT_TRUE(access->second);
  EXPECT_TRUE(fx.cached(at));
}

// Blocks above 8 MiB are checked in 1 MiB reads and not held.
TEST(BlockRead, LargeBlocksAreVerifiedStreaming) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const auto payload = pattern(9 * kMiB, 7);
  const uint64_t at = fx.put(payload);
  // The new handle has not verified the block, so the reads counted below belong to the check
  // alone.
  fx.reopen();
  FaultFs faults;
  platform::ScopedFs guard(faults);
  ASSERT_TRUE(fx.db->verify_block_streaming(at));
  EXPECT_EQ(faults.count(FaultFs::Op::Read), 1u + 9);  // header, nine chunks
  EXPECT_EQ(faults.bytes_read(), 32 + 9 * kMiB);
  EXPECT_TRUE(fx.verified(at));
  EXPECT_FALSE(fx.cached(at));
  EXPECT_EQ(fx.loads(), 0u);
  // Verified: nothing is read again.
  ASSERT_TRUE(fx.db->verify_block_streaming(at));
  EXPECT_EQ(faults.count(FaultFs::Op::Read), 10u);
}

// Exactly 8 MiB is still on the loading side of the limit: verification goes through the cache,
// keeps the payload and counts one load.
TEST(BlockRead, BlocksUpTo8MiBAreLoadedByTheVerification) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t at = fx.put(pattern(8 * kMiB, 7));
  fx.reopen();
  ASSERT_TRUE(fx.db->verify_block_streaming(at));
  EXPECT_TRUE(fx.verified(at));
  EXPECT_TRUE(fx.cached(at));
  EXPECT_EQ(fx.loads(), 1u);
}

TEST(BlockRead, StreamedChecksumMismatchNamesTheBlockAndItsOffset) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  // A small block goes first so that the damaged one has id 2 and an offset other than the first
  // block's; a message with fixed values would not pass.
  fx.put(pattern(24, 1));
  const uint64_t at = fx.put(pattern(9 * kMiB, 7));
  fx.flush();
  // Lies in the sixth of the nine 1 MiB chunks, so the checksum must be carried across chunks to
  // notice it.
  const uint64_t damaged = at + 32 + 5 * kMiB + 17;
  set_file_byte(fx.path(), damaged, file_byte(fx.path(), damaged) ^ 0x80);
  fx.reopen();
  const std::string text = "block 2 (byte " + std::to_string(at) + "): payload CRC mismatch";
  auto r = fx.db->verify_block_streaming(at);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
  EXPECT_EQ(r.error().message(), text);
  EXPECT_FALSE(fx.verified(at));
  // A range of one sound byte fails as well: an unverified large block is checked in full before
  // any part of it is given out. The failed check left no verified mark, so this call ran it
  // again.
  EXPECT_EQ(message(fx.db->block_range(at, 0, 1)), text);
  EXPECT_FALSE(fx.verified(at));
}

// For a block above the cap, fresh means that this call did the streamed check. The second call
// finds the verified mark and the remembered length, so it reads nothing.
TEST(BlockRead, LargeBlockAccessIsFreshOnlyOnce) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const auto payload = pattern(9 * kMiB, 3);
  const uint64_t at = fx.put(payload);
  fx.reopen();
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto first = fx.db->block_access_fresh_len(at, std::nullopt);
  ASSERT_TRUE(first) << message(first);
  EXPECT_FALSE(first->first.is_cached());
  EXPECT_EQ(first->first.payload_len(), 9 * kMiB);
  EXPECT_TRUE(first->second);
  const uint64_t read = faults.bytes_read();
  EXPECT_EQ(read, 32 + 9 * kMiB);

  auto second = fx.db->block_access_fresh_len(at, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->first.is_cached());
  EXPECT_EQ(second->first.payload_len(), 9 * kMiB);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(faults.bytes_read(), read);

  // On disk, a range is read as it is asked for.
  auto range = fx.db->access_range(second->first, at, 7 * kMiB, 100);
  ASSERT_TRUE(range) << message(range);
  EXPECT_FALSE(range->is_shared());
  EXPECT_EQ(std::vector<uint8_t>(range->bytes().begin(), range->bytes().end()),
            std::vector<uint8_t>(payload.begin() + 7 * kMiB, payload.begin() + 7 * kMiB + 100));
  // Only the 100 bytes asked for are read: neither the header nor the rest of the payload is
  // needed once the block is verified.
  EXPECT_EQ(faults.bytes_read(), read + 100);
}

// Ranges read through a ReadAhead give the bytes and errors of block_range;
// ascending ranges of a block the cache does not hold share file reads.
TEST(BlockRead, ReadAheadGivesTheBytesOfBlockRange) {
  // With a 1 MiB cap, the 3 MiB and 2 MiB blocks are verified but not kept, while the 4000-byte
  // one is cached, so the cases cover both sources.
  ReadFx fx(with_block_cache(1 * kMiB));
  ASSERT_TRUE(fx.db);
  const auto big = pattern(3 * kMiB, 5);
  const auto other = pattern(2 * kMiB, 9);
  const auto small = pattern(4000, 11);
  const uint64_t a = fx.put(big);
  const uint64_t b = fx.put(other);
  const uint64_t c = fx.put(small);
  fx.reopen(with_block_cache(1 * kMiB));
  struct Case {
    uint64_t block, start, length;
  };
  // Ascending, alternating blocks, backwards, past a span's end, a cached
  // block, empty and whole-block ranges, and ranges outside the payload.
  const Case cases[] = {
      {a, 0, 100},          {a, 300, 50},          {b, 10, 10},        {a, 40000, 5000},
      {a, 35000, 100},      {a, 2 * kMiB, 70000},  {c, 0, 4000},       {c, 100, 10},
      {b, 2 * kMiB - 1, 1}, {a, 3 * kMiB, 0},      {a, 3 * kMiB, 1},   {a, 3 * kMiB - 10, 11},
      {b, 0, 2 * kMiB},     {a, 1, 3 * kMiB - 1},  {c, 4000, 1},       {a, 2 * kMiB + 70000, 16},
  };
  // One ReadAhead serves all the cases, so each starts from the window and position the one before
  // it left, including after a failed range.
  ReadAhead ahead;
  for (const Case& k : cases) {
    // The plain call comes first and so does any checking or loading; the run then meets blocks
    // that are already verified.
    auto want = fx.db->block_range(k.block, k.start, k.length);
    auto got = fx.db->block_range(k.block, k.start, k.length, ahead);
    ASSERT_EQ(message(got), message(want)) << k.block << " " << k.start << "+" << k.length;
    if (!want) continue;
    EXPECT_TRUE(std::ranges::equal(got->bytes(), want->bytes())) << k.block << " " << k.start << "+" << k.length;
  }

  // A run of small ranges in ascending order: one read for the first
  // 32 KiB, then windows twice as long.
  fx.reopen(with_block_cache(1 * kMiB));
  // Checked before the counting starts; otherwise the reads of the streamed check would be counted
  // with the windows.
  ASSERT_TRUE(fx.db->verify_block_streaming(a));
  FaultFs faults;
  platform::ScopedFs guard(faults);
  ReadAhead run;
  for (uint64_t at = 0; at + 200 <= 200000; at += 1000) {
    auto got = fx.db->block_range(a, at, 200, run);
    ASSERT_TRUE(got) << message(got);
    ASSERT_TRUE(std::ranges::equal(got->bytes(), std::span(big).subspan(at, 200))) << at;
  }
  // 32 + 64 + 128 KiB cover 224 KB: three reads, where one per range was 200.
  EXPECT_EQ(faults.count(FaultFs::Op::Read), 3u);
}

// A window's buffer is filled again for the next window only when no range
// read from it is still held: a held range keeps its bytes while the run
// reads on (far ahead, back, and in windows of other sizes).
TEST(BlockRead, ReadAheadKeepsHeldRangesWhileReadingOn) {
  ReadFx fx(with_block_cache(64 * 1024));
  ASSERT_TRUE(fx.db);
  const auto big = pattern(3 * kMiB, 21);
  const uint64_t a = fx.put(big);
  fx.reopen(with_block_cache(64 * 1024));
  ASSERT_TRUE(fx.db->verify_block_streaming(a));
  ReadAhead run;
  std::vector<std::pair<uint64_t, blockcache::BlockBytes>> held;
  // 40000 lies beyond the first 32 KiB window, 5000 jumps back after 2 MiB, and 3 MiB - 300 ends
  // exactly at the payload's end, where a window has to be cut short.
  const uint64_t starts[] = {0, 40000, 100000, 2 * kMiB, 5000, 1 * kMiB, 1 * kMiB + 40000, 3 * kMiB - 300};
  for (size_t i = 0; i < std::size(starts); ++i) {
    auto got = fx.db->block_range(a, starts[i], 300, run);
    ASSERT_TRUE(got) << message(got);
    ASSERT_TRUE(std::ranges::equal(got->bytes(), std::span(big).subspan(starts[i], 300))) << starts[i];
    // Every second range is kept and the others die with their iteration, so the run meets both
    // buffers it may fill again and buffers it must leave alone.
    if (i % 2 == 0) held.emplace_back(starts[i], std::move(*got));
  }
  // Compared only after the whole run: a buffer reused while a range still pointed into it would
  // show the bytes of a later window here.
  for (const auto& [at, bytes] : held) {
    EXPECT_TRUE(std::ranges::equal(bytes.bytes(), std::span(big).subspan(at, 300))) << at;
  }
}

// Neighbouring small blocks the cache does not hold share one window.
TEST(BlockRead, ReadAheadWindowSpansFollowingBlocks) {
  // A 512-byte cap is below the 1000-byte payloads, so none is cached. Each block takes 32 + 1000
  // = 1032 bytes, and 20 of them make 20640, which fits the first 32 KiB window.
  ReadFx fx(with_block_cache(512));
  ASSERT_TRUE(fx.db);
  std::vector<uint64_t> at;
  std::vector<std::vector<uint8_t>> payloads;
  for (uint8_t i = 0; i < 20; ++i) {
    payloads.push_back(pattern(1000, i));
    at.push_back(fx.put(payloads.back()));
  }
  fx.reopen(with_block_cache(512));
  for (uint64_t a : at) ASSERT_TRUE(fx.db->verify_block_streaming(a));
  for (uint64_t a : at) EXPECT_FALSE(fx.cached(a));
  FaultFs faults;
  platform::ScopedFs guard(faults);
  ReadAhead run;
  for (size_t i = 0; i < at.size(); ++i) {
    auto got = fx.db->block_range(at[i], 100 + i, 50, run);
    ASSERT_TRUE(got) << message(got);
    EXPECT_TRUE(std::ranges::equal(got->bytes(), std::span(payloads[i]).subspan(100 + i, 50))) << i;
  }
  EXPECT_EQ(faults.count(FaultFs::Op::Read), 1u);
  // Outside the payload: the error of block_range.
  const uint64_t last = at.back();
  EXPECT_EQ(message(fx.db->block_range(last, 990, 20, run)), message(fx.db->block_range(last, 990, 20)));
}

// Verified blocks inside the window are read with their header from the
// window instead of the cache's header facts: only the block that opens the
// window is looked up. A header damaged after the check is not trusted: that
// block answers as block_range does, from the facts it remembered.
TEST(BlockRead, ReadAheadTakesVerifiedHeadersFromItsWindow) {
  // Runs the same reads twice, with and without one damaged header; the bytes must be equal in
  // both, and only the number of cache lookups differs.
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged header" : "sound");
    ReadFx fx(with_block_cache(512));
    ASSERT_TRUE(fx.db);
    std::vector<uint64_t> at;
    std::vector<std::vector<uint8_t>> payloads;
    for (uint8_t i = 0; i < 20; ++i) {
      payloads.push_back(pattern(900 + 10 * i, i));
      at.push_back(fx.put(payloads.back()));
    }
    fx.reopen(with_block_cache(512));
    for (uint64_t a : at) ASSERT_TRUE(fx.db->verify_block_streaming(a));
    // Byte 20 is covered by the header checksum, so the copy in the window fails its CRC. The
    // damage comes after verification, so the payload still counts as checked.
    if (damaged) set_file_byte(fx.path(), at[7] + 20, static_cast<uint8_t>(file_byte(fx.path(), at[7] + 20) ^ 0x01));
    // partials() grows by one when a verified block without its payload is looked up. Over 20
    // blocks the plain calls add 20 and the run 1, so 21, or 22 when the eighth block must fall
    // back on its remembered facts.
    uint64_t partials = 0;
    {
      CacheGuard g(*fx.db->caches);
      partials = g->blocks.partials();
    }
    ReadAhead run;
    for (size_t i = 0; i < at.size(); ++i) {
      // Starts i bytes in and stops i bytes before the end, so a window that mistook a neighbour's
      // header or length would give wrong bytes.
      const uint64_t length = payloads[i].size() - 2 * i;
      auto want = fx.db->block_range(at[i], i, length);
      auto got = fx.db->block_range(at[i], i, length, run);
      ASSERT_EQ(message(got), message(want)) << i;
      ASSERT_TRUE(got) << i;
      EXPECT_TRUE(std::ranges::equal(got->bytes(), std::span(payloads[i]).subspan(i, length))) << i;
    }
    CacheGuard g(*fx.db->caches);
    // block_range looked up each block once; the run only the first, and
    // the damaged one.
    EXPECT_EQ(g->blocks.partials() - partials, at.size() + (damaged ? 2 : 1));
  }
}

// Small blocks not yet read: a run loads them as block_range does (each
// checked, counted and cached), but from shared windows of the file rather
// than a header read and a payload read per block.
TEST(BlockRead, ReadAheadLoadsUnreadBlocksFromItsWindow) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<uint64_t> at;
  std::vector<std::vector<uint8_t>> payloads;
  for (uint8_t i = 0; i < 60; ++i) {
    payloads.push_back(pattern(700 + 90 * i, i));
    at.push_back(fx.put(payloads.back()));
  }
  // Drops the verified marks and payloads, so the run itself has to check and load the blocks.
  fx.reopen();
  {
    FaultFs faults;
    platform::ScopedFs guard(faults);
    ReadAhead run;
    for (size_t i = 0; i < at.size(); ++i) {
      // Most ranges leave out a few bytes at either end. The block is still loaded whole, since
      // its checksum covers the full payload.
      const uint64_t start = i % 7;
      const uint64_t length = payloads[i].size() - start - i % 5;
      auto got = fx.db->block_range(at[i], start, length, run);
      ASSERT_TRUE(got) << message(got);
      EXPECT_TRUE(std::ranges::equal(got->bytes(), std::span(payloads[i]).subspan(start, length))) << i;
    }
    // About 240 KB: windows of 32, 64 and 128 KiB (then 256), not 120 reads.
    EXPECT_LE(faults.count(FaultFs::Op::Read), 4u);
  }
  // One load per block, the same count as loading them one by one, although the file was read in
  // far fewer steps.
  EXPECT_EQ(fx.loads(), at.size());
  for (uint64_t a : at) EXPECT_TRUE(fx.cached(a) && fx.verified(a)) << a;
  // Cached now: the run takes them from the cache, with no file read.
  FaultFs faults;
  platform::ScopedFs guard(faults);
  ReadAhead again;
  for (size_t i = 0; i < at.size(); ++i) {
    auto got = fx.db->block_range(at[i], 0, payloads[i].size(), again);
    ASSERT_TRUE(got) << message(got);
    EXPECT_TRUE(std::ranges::equal(got->bytes(), payloads[i])) << i;
  }
  EXPECT_EQ(faults.count(FaultFs::Op::Read), 0u);
  EXPECT_EQ(fx.loads(), at.size());
}

// Damage in a block the run loads from its window: the error of
// block_range, for the damaged block only, and nothing cached for it.
TEST(BlockRead, ReadAheadLoadFailsAsBlockRange) {
  struct Damage {
    const char* what;
    size_t block;
    uint64_t offset;  // from the block's header
  };
  // The range read below covers payload bytes 10 to 109, so neither damaged payload byte is in it;
  // the error can only come from checking the whole block. Header byte 4 is among those judged by
  // value.
  const Damage damages[] = {
      {"payload", 3, format::kHeaderSize + 500},
      {"last payload byte", 5, format::kHeaderSize + 999},
      {"header", 2, 4},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    ReadFx fx;
    ASSERT_TRUE(fx.db);
    std::vector<uint64_t> at;
    for (uint8_t i = 0; i < 8; ++i) at.push_back(fx.put(pattern(1000, i)));
    fx.flush();
    const uint64_t where = at[d.block] + d.offset;
    set_file_byte(fx.path(), where, static_cast<uint8_t>(file_byte(fx.path(), where) ^ 0x20));
    fx.reopen();
    std::vector<std::string> want;
    for (uint64_t a : at) want.push_back(message(fx.db->block_range(a, 10, 100)));
    // message() gives "<ok>" for a success, so this makes sure that the damage is noticed at all
    // before the two ways are compared.
    ASSERT_NE(want[d.block], "<ok>");
    // The first pass cached the sound blocks; without a new handle the run would take them from
    // memory and not load them from its window.
    fx.reopen();
    ReadAhead run;
    for (size_t i = 0; i < at.size(); ++i) {
      EXPECT_EQ(message(fx.db->block_range(at[i], 10, 100, run)), want[i]) << i;
      // Only the damaged block stays out of the cache. The blocks after it still load, so a bad
      // header or payload does not stop the run.
      EXPECT_EQ(fx.cached(at[i]), i != d.block) << i;
    }
  }
}

// Follows a verified block as the cache loses more of it: first the payload, then the header
// facts. The verified mark stays, so no access here repeats the check until the block is loaded
// whole again.
TEST(BlockRead, AccessOfAVerifiedBlockWithoutItsPayload) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const auto payload = pattern(1000, 3);
  const uint64_t at = fx.put(payload);
  fx.reopen();
  ASSERT_TRUE(fx.db->block_payload(at));
  {
    CacheGuard g(*fx.db->caches);
    g->blocks.evict_to(0);  // verified, payload gone
  }
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto known = fx.db->block_access_fresh_len(at, std::nullopt);
  ASSERT_TRUE(known);
  EXPECT_FALSE(known->first.is_cached());
  EXPECT_EQ(known->first.payload_len(), 1000u);
  EXPECT_FALSE(known->second);
  EXPECT_EQ(faults.count(FaultFs::Op::Read), 0u);

  // Facts forgotten: a given length is taken as is, else the header is read.
  {
    CacheGuard g(*fx.db->caches);
    g->blocks.forget_headers();
  }
  // The caller's length is used without looking at the file, and it is not stored either: the next
  // call, made without a length, still has to read the header.
  auto given = fx.db->block_access_fresh_len(at, 1000);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->first.payload_len(), 1000u);
  EXPECT_FALSE(given->second);
  EXPECT_EQ(faults.count(FaultFs::Op::Read), 0u);
  auto read = fx.db->block_access_fresh_len(at, std::nullopt);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first.payload_len(), 1000u);
  EXPECT_FALSE(read->second);
  EXPECT_EQ(faults.bytes_read(), 32u);
  {
    CacheGuard g(*fx.db->caches);
    ASSERT_NE(g->blocks.remembered(at), nullptr);
    EXPECT_EQ(g->blocks.remembered(at)->payload_len, 1000u);
  }

  // Asked for often enough, the block is loaded whole again.
  bool cached = false;
  // Repeated access to a verified block without its payload brings it back into the cache within
  // 16 calls. The call that does so reports fresh, because it read the block anew.
  for (int i = 0; i < 16 && !cached; ++i) {
    auto a = fx.db->block_access_fresh_len(at, std::nullopt);
    ASSERT_TRUE(a);
    if (a->first.is_cached()) {
      EXPECT_TRUE(a->second);
      cached = true;
    }
  }
  EXPECT_TRUE(cached);
  EXPECT_TRUE(fx.cached(at));
}

// Unlike the verified block above, this one has not been checked, so a given length does not spare
// the load. 700 bytes are within the cap, so the block is read, checked and cached.
TEST(BlockRead, ExpectedLengthWithinTheCapLoadsTheBlock) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const auto payload = pattern(700, 3);
  const uint64_t at = fx.put(payload);
  auto a = fx.db->block_access_fresh_len(at, 700);
  ASSERT_TRUE(a) << message(a);
  ASSERT_TRUE(a->first.is_cached());
  EXPECT_EQ(*a->first.cached, payload);
  EXPECT_TRUE(a->second);
  EXPECT_TRUE(fx.cached(at));
}

TEST(BlockRead, AccessRangeBounds) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const auto payload = pattern(50, 3);
  const uint64_t at = fx.put(payload);
  auto cached = fx.db->block_access_fresh_len(at, std::nullopt);
  ASSERT_TRUE(cached);
  // Built by hand with no payload, so access_range has to go to the storage. The same bounds and
  // the same error text must hold for both forms.
  const BlockAccess on_disk{nullptr, 50};
  for (const BlockAccess& access : {cached->first, on_disk}) {
    auto whole = fx.db->access_range(access, at, 0, 50);
    ASSERT_TRUE(whole) << message(whole);
    EXPECT_EQ(std::vector<uint8_t>(whole->bytes().begin(), whole->bytes().end()), payload);
    auto tail = fx.db->access_range(access, at, 50, 0);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 0u);
    // The last two wrap when start and length are added: 1 + ~0 gives 0 and ~0 + 2 gives 1, both
    // within 50. {51, 0} is empty but starts past the end, whereas {50, 0} above is allowed.
    const std::pair<uint64_t, uint64_t> bad[] = {{0, 51}, {1, 50}, {51, 0}, {1, ~uint64_t{0}}, {~uint64_t{0}, 2}};
    for (auto [start, len] : bad) {
      auto r = fx.db->access_range(access, at, start, len);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
      EXPECT_EQ(r.error().message(), "block at byte " + std::to_string(at) + ": range " + std::to_string(start) +
                                         "+" + std::to_string(len) + " outside the payload (50 bytes)");
    }
  }
}

// Forgetting a block removes its payload, verified mark, header facts and share of the byte count
// together. The next read therefore loads and checks it again, which makes two loads.
TEST(BlockRead, ForgetVerifiedMakesTheNextReadCheckAgain) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t at = fx.put(pattern(64, 1));
  ASSERT_TRUE(fx.db->block_payload(at));
  StorageDb::forget_verified(*fx.db->caches, at);
  EXPECT_FALSE(fx.verified(at));
  EXPECT_FALSE(fx.cached(at));
  {
    CacheGuard g(*fx.db->caches);
    EXPECT_EQ(g->blocks.bytes_used(), 0u);
    EXPECT_EQ(g->blocks.remembered(at), nullptr);
  }
  ASSERT_TRUE(fx.db->block_payload(at));
  EXPECT_EQ(fx.loads(), 2u);
}

// An empty value for filling the decoded caches; the tests look at keys, counts and sizes, not at
// its content.
struct Decoded1 : Decoded {};

// Entries keyed by a block offset go when that offset is at or after the given one, so b itself is
// dropped. Caches with string keys cannot be matched to an offset and are left alone.
TEST(BlockRead, InvalidateBlocksFromDropsOnlyTheTail) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t a = fx.put(pattern(10, 1));
  const uint64_t b = fx.put(pattern(10, 2));
  const uint64_t c = fx.put(pattern(10, 3));
  for (uint64_t at : {a, b, c}) ASSERT_TRUE(fx.db->block_payload(at));
  const auto v = std::make_shared<const Decoded1>();
  {
    CacheGuard g(*fx.db->caches);
    for (uint64_t at : {a, c}) {
      g->sparse_groups.insert(at, v, 100, 1 << 20);
      g->sec_pages.insert(at, v, 100, 1 << 20);
      directory::AnyPage page = dense_page(at == a ? 3 : 5);
      // The directory totals stand beside the map and are not updated by it, so they are added by
      // hand. Pages of 3 and 5 entries make 8; dropping the one at c must bring that back to 3.
      g->dir_page_entries += directory::page_count(page);
      g->dir_page_bytes += directory::page_bytes(page);
      g->dir_pages[at] = directory::CachedPage{page, 1};
    }
    g->sparse_records.insert("r", v, 10, 1 << 20);
    g->merged_cells.insert("m", v, 10, 1 << 20);
    g->postings.insert("p", v, 10, 1 << 20);
    g->uindex.insert("u", v, 10);
    g->field_meta["f"] = v;
  }
  StorageDb::invalidate_blocks_from(*fx.db->caches, b);
  CacheGuard g(*fx.db->caches);
  EXPECT_NE(g->blocks.cached(a), nullptr);
  EXPECT_TRUE(g->blocks.verified_set().contains(a));
  for (uint64_t at : {b, c}) {
    EXPECT_EQ(g->blocks.cached(at), nullptr);
    EXPECT_FALSE(g->blocks.verified_set().contains(at));
    EXPECT_EQ(g->blocks.remembered(at), nullptr);
  }
  EXPECT_TRUE(g->sparse_groups.entry_size(a));
  EXPECT_FALSE(g->sparse_groups.entry_size(c));
  EXPECT_TRUE(g->sec_pages.entry_size(a));
  EXPECT_FALSE(g->sec_pages.entry_size(c));
  EXPECT_EQ(g->sparse_groups.bytes(), 100 + mempot::kGroupIndexOverhead);
  ASSERT_EQ(g->dir_pages.size(), 1u);
  EXPECT_TRUE(g->dir_pages.count(a));
  EXPECT_EQ(g->dir_page_entries, 3u);
  EXPECT_EQ(g->dir_page_bytes, directory::page_bytes(g->dir_pages.at(a).page));
  // Left as they are.
  EXPECT_EQ(g->sparse_records.size(), 1u);
  EXPECT_EQ(g->merged_cells.size(), 1u);
  EXPECT_EQ(g->postings.size(), 1u);
  EXPECT_EQ(g->uindex.map.size(), 1u);
  EXPECT_EQ(g->field_meta.size(), 1u);
}

TEST(BlockRead, InvalidateFloorsTheDirectoryCounters) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  {
    CacheGuard g(*fx.db->caches);
    g->dir_pages[kStart] = directory::CachedPage{dense_page(32), 1};
    // The totals are unsigned: taking the page's 32 entries from 4 would wrap to a huge number.
    // Invalidation has to stop at 0 instead.
    g->dir_page_entries = 4;  // fewer than the page claims
    g->dir_page_bytes = 10;
  }
  StorageDb::invalidate_blocks_from(*fx.db->caches, kStart);
  CacheGuard g(*fx.db->caches);
  EXPECT_TRUE(g->dir_pages.empty());
  EXPECT_EQ(g->dir_page_entries, 0u);
  EXPECT_EQ(g->dir_page_bytes, 0u);
}

// Clearing empties the field metadata, sparse records, merged cells and uindex. What stays is more
// than the name says: besides block payloads, verified marks and pages, the sparse groups and
// postings survive too.
TEST(BlockRead, ClearDecodeCachesKeepsPayloadsAndPages) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t a = fx.put(pattern(10, 1));
  ASSERT_TRUE(fx.db->block_payload(a));
  const auto v = std::make_shared<const Decoded1>();
  {
    CacheGuard g(*fx.db->caches);
    g->sparse_groups.insert(a, v, 1, 1 << 20);
    g->sec_pages.insert(a, v, 1, 1 << 20);
    g->dir_pages[a] = directory::CachedPage{dense_page(1), 1};
    g->sparse_records.insert("r", v, 10, 1 << 20);
    g->merged_cells.insert("m", v, 10, 1 << 20);
    g->postings.insert("p", v, 10, 1 << 20);
    g->uindex.insert("u", v, 10);
    g->field_meta["f"] = v;
  }
  StorageDb::clear_decode_caches(*fx.db->caches);
  CacheGuard g(*fx.db->caches);
  EXPECT_TRUE(g->field_meta.empty());
  EXPECT_EQ(g->sparse_records.bytes(), 0u);
  EXPECT_EQ(g->merged_cells.bytes(), 0u);
  EXPECT_EQ(g->uindex.bytes, 0u);
  EXPECT_TRUE(g->uindex.map.empty());
  EXPECT_NE(g->blocks.cached(a), nullptr);
  EXPECT_TRUE(g->blocks.verified_set().contains(a));
  EXPECT_EQ(g->sparse_groups.size(), 1u);
  EXPECT_EQ(g->sec_pages.size(), 1u);
  EXPECT_EQ(g->postings.size(), 1u);
  EXPECT_EQ(g->dir_pages.size(), 1u);
}

}  // namespace
}  // namespace orvdb::db
