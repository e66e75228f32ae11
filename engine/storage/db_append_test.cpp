/*
 * Checks how blocks are appended, how a failed append is undone, and how the size limit and data
 * marks change. Most tests build a fresh database, call the handle directly, then compare its
 * fields and the visible bytes with offsets worked out by hand. A new database ends at kStart
 * (8192) and hands out block id 1 first, and the expected numbers build on that. Write and
 * truncate errors come from a fault-injecting file system installed for a short scope. Handle
 * fields such as max_db_size or readonly are set directly to reach a state without the calls that
 * normally lead there.
 */
#include <gtest/gtest.h>

#include <filesystem>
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
using db_test::kStart;
using db_test::message;
using db_test::pattern;
using platform::FaultFs;

// A fresh database in its own temporary directory. The directory is declared before the handle, so
// the handle is destroyed first, while its file still has a place to live.
struct AppendFx {
  orvtest::TempDir dir;
  std::unique_ptr<StorageDb> db = db_test::make_db(dir.path());
  fsys::path path() const { return dir / db_test::kDbName; }

  Result<std::pair<uint64_t, uint64_t>> put(uint8_t kind, std::span<const uint8_t> payload, uint16_t flags = 0,
                                            std::optional<uint64_t> limit = std::nullopt) {
    return db->append_block_limit(kind, {payload}, flags, limit);
  }
  // The visible bytes (file and write buffer).
  std::vector<uint8_t> bytes(uint64_t offset, uint64_t n) const {
    // A failed read is recorded as a test failure and gives an empty vector, so callers that index
    // into the result need the read to succeed.
    auto v = db->storage.read_vec(offset, n);
    EXPECT_TRUE(v) << message(v);
    return v ? *v : std::vector<uint8_t>{};
  }
};

// With the limit equal to the current length even an empty block would be refused, so success
// shows that schema kinds return before the size check.
TEST(Append, SchemaKindsOnlyMarkTheSchemaDirty) {
  for (uint8_t kind : {1, 2, 3, 8, 9, 11}) {
    AppendFx fx;
    ASSERT_TRUE(fx.db);
    fx.db->max_db_size = fx.db->storage.len();  // already at the limit
    // This differs from the real length, so the returned offset can be seen to come from data_end
    // and not from storage.
    fx.db->data_end = 4242;
    auto r = fx.put(kind, pattern(100, 1));
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(*r, std::pair(uint64_t{4242}, uint64_t{1})) << int(kind);
    EXPECT_TRUE(fx.db->schema_dirty);
    EXPECT_EQ(fx.db->storage.len(), kStart);
    EXPECT_EQ(fx.db->next_block_id, 1u);
    EXPECT_EQ(fx.db->data_end, 4242u);
  }
}

TEST(Append, WrittenKindsCarryAValidHeader) {
  AppendFx fx;
  ASSERT_TRUE(fx.db);
  uint64_t at = kStart;
  uint64_t id = 1;
  for (uint8_t kind : {4, 5, 6, 7, 10, 12, 13, 14, 15}) {
    // Length and flag vary with the kind. Kind 4 gives 12 bytes and flag 0, so its block ends at
    // 8192 + 32 + 12 = 8236, padded to 8240, where kind 5 starts with 15 bytes and flag 1.
    auto payload = pattern(kind * 3, kind);
    auto r = fx.put(kind, payload, kind % 2);
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(*r, std::pair(at, id));
    auto h = format::unpack_block_header(fx.bytes(at, 32));
    ASSERT_TRUE(h) << message(h);
    EXPECT_EQ(h->kind, kind);
    EXPECT_EQ(h->flags, kind % 2);
    EXPECT_EQ(h->block_id, id);
    EXPECT_EQ(h->payload_len, payload.size());
    EXPECT_EQ(h->payload_crc, format::crc32(payload));
    EXPECT_EQ(fx.bytes(at + 32, payload.size()), payload);
    // The expected position is carried forward with block_end, which ties the writer's own
    // rounding to the one in the format code.
    at = format::block_end(at, payload.size());
    ++id;
    EXPECT_EQ(fx.db->data_end, at);
    EXPECT_EQ(fx.db->storage.len(), at);
    EXPECT_EQ(fx.db->next_block_id, id);
  }
  EXPECT_FALSE(fx.db->schema_dirty);
}

TEST(Append, HeaderBytesAreExact) {
  AppendFx fx;
  ASSERT_TRUE(fx.db);
  // Eight different byte values, so an id field that is shifted or cut short cannot compare equal
  // by chance.
  fx.db->next_block_id = 0x0102030405060708ull;
  const std::vector<uint8_t> payload = {'a', 'b', 'c'};
  ASSERT_TRUE(fx.put(format::kData, payload, 1));
  auto h = fx.bytes(kStart, 32);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "ORBL");
  EXPECT_EQ(h[4], 16);
  EXPECT_EQ(h[5], format::kData);
  EXPECT_EQ(format::get_u16(&h[6]), 1);
  EXPECT_EQ(format::get_u64(&h[8]), 0x0102030405060708ull);
  EXPECT_EQ(format::get_u64(&h[16]), 3u);
  EXPECT_EQ(format::get_u32(&h[24]), format::crc32(payload));
  // The header CRC is taken with its own field zero.
  const uint32_t stored = format::get_u32(&h[28]);
  // Works on the local copy. The stored value has to be read first, because this clears it.
  format::put_u32(&h[28], 0);
  EXPECT_EQ(stored, format::crc32(h));
}

TEST(Append, SlicesFormOnePayload) {
  AppendFx fx;
  ASSERT_TRUE(fx.db);
  // The empty middle slice must add nothing: the payload is 7 + 20 = 27 bytes, and its CRC,
  // extended slice by slice, must equal one pass over the joined bytes.
  auto a = pattern(7, 1), b = pattern(0, 2), c = pattern(20, 3);
  auto r = fx.db->append_block_limit(format::kData, {a, b, c}, 0, std::nullopt);
  ASSERT_TRUE(r) << message(r);
  std::vector<uint8_t> joined = a;
  joined.insert(joined.end(), c.begin(), c.end());
  auto block = fx.db->read_block(kStart);
  ASSERT_TRUE(block) << message(block);
  EXPECT_EQ(block->second, joined);
  EXPECT_EQ(block->first.payload_crc, format::crc32(joined));
}

TEST(Append, PaddingToAMultipleOf8) {
  struct Case {
    size_t len;
    uint64_t next;  // bytes from the header to the next block
  };
  // Header plus payload gives 32, 37, 40 and 41 bytes, which round up to 32, 40, 40 and 48. The
  // zero tails are therefore 0, 3, 0 and 7 bytes long, covering both no padding and the longest
  // padding.
  for (Case c : {Case{0, 32}, Case{5, 40}, Case{8, 40}, Case{9, 48}}) {
    AppendFx fx;
    ASSERT_TRUE(fx.db);
    auto payload = pattern(c.len, 9);
    ASSERT_TRUE(fx.put(format::kData, payload));
    EXPECT_EQ(fx.db->storage.len(), kStart + c.next) << c.len;
    auto tail = fx.bytes(kStart + 32 + c.len, c.next - 32 - c.len);
    EXPECT_EQ(tail, std::vector<uint8_t>(c.next - 32 - c.len, 0)) << c.len;
    // An empty payload never changes the running CRC from its starting value of 0, yet the block
    // still has a full header.
    if (c.len == 0) {
      auto h = format::unpack_block_header(fx.bytes(kStart, 32));
      ASSERT_TRUE(h);
      EXPECT_EQ(h->payload_len, 0u);
      EXPECT_EQ(h->payload_crc, 0u);
    }
  }
}

TEST(Append, SizeLimitAcceptsAnExactFitAndRefusesOneByteMore) {
  AppendFx fx;
  ASSERT_TRUE(fx.db);
  // 5 bytes end at 8192 + 40.
  fx.db->max_db_size = kStart + 39;
  auto over = fx.put(format::kData, pattern(5, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), error::Kind::SizeLimit);
  EXPECT_EQ(over.error().message(), "DB maximum exceeded: current=8192, next=8232, limit=8231 bytes");
  EXPECT_EQ(fx.db->storage.len(), kStart);
  EXPECT_EQ(fx.db->next_block_id, 1u);

  // The check refuses only when the padded end is greater than the cap, so an end equal to the
  // limit passes.
  fx.db->max_db_size = kStart + 40;
  ASSERT_TRUE(fx.put(format::kData, pattern(5, 1)));

  // The limit argument replaces the handle's limit for one block.
  auto small = fx.put(format::kData, {}, 0, kStart + 40 + 31);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "DB maximum exceeded: current=8232, next=8264, limit=8263 bytes");
  // A handle limit of 0 would refuse any block, so success shows that the argument replaces the
  // handle's limit and is not combined with it. The empty block ends at 8232 + 32 = 8264, exactly
  // the cap.
  fx.db->max_db_size = 0;
  EXPECT_TRUE(fx.put(format::kData, {}, 0, kStart + 40 + 32));
}

// Tries each refusal with a schema kind and a written kind. Writability is checked before the kind
// is looked at, so a refused schema block must not mark the schema dirty either.
TEST(Append, RefusalsComeBeforeTheKind) {
  struct Case {
    bool closed, readonly, unclear;
    const char* text;
  };
  for (const Case& c : {Case{true, false, false, "database is closed"},
                        Case{false, true, false, "database is opened read-only (readonly=True); writing is not possible"},
                        Case{false, false, true, "security state unclear; reopen the database"}}) {
    for (uint8_t kind : {format::kShapeDef, format::kData}) {
      AppendFx fx;
      ASSERT_TRUE(fx.db);
      fx.db->closed = c.closed;
      fx.db->readonly = c.readonly;
      fx.db->state_unclear = c.unclear;
      auto r = fx.put(kind, pattern(4, 1));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::Orvdb);
      EXPECT_EQ(r.error().message(), c.text);
      EXPECT_FALSE(fx.db->schema_dirty);
      EXPECT_EQ(fx.db->storage.len(), kStart);
    }
  }
  // A handle opened read-only.
  orvtest::TempDir dir;
  // The returned handle is a temporary and is gone by the end of this statement, so the read-only
  // handle opens a file that no writer still holds.
  ASSERT_TRUE(db_test::make_db(dir.path()));
  auto ro = db_test::reopen(dir / db_test::kDbName, std::nullopt, true);
  ASSERT_TRUE(ro);
  auto r = ro->append_block_limit(format::kRealmDef, {}, 0, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is opened read-only (readonly=True); writing is not possible");
  EXPECT_FALSE(ro->schema_dirty);
}

// Puts something into every cache that the cut of the tail must empty.
void seed_tail_caches(StorageDb& db, uint64_t at) {
  // The entries sit at the offset where the block about to fail would start, so they stand for
  // leftovers of a tail that is then cut off.
  CacheGuard g(*db.caches);
  auto payload = std::make_shared<const std::vector<uint8_t>>(pattern(16, 4));
  g->blocks.mark_verified({at, 99, 16, 0, format::kData});
  g->blocks.insert(at, payload, 1 << 20);
  g->sparse_groups.insert(at, std::make_shared<const Decoded>(), 10, 1 << 20);
  g->sec_pages.insert(at, std::make_shared<const Decoded>(), 10, 1 << 20);
}

// An entry left behind would be dangerous because the next block takes the same offset: a read
// could then return the old payload for the new block.
void expect_tail_caches_empty(StorageDb& db, uint64_t at) {
  CacheGuard g(*db.caches);
  EXPECT_EQ(g->blocks.cached(at), nullptr);
  EXPECT_EQ(g->blocks.remembered(at), nullptr);
  EXPECT_FALSE(g->blocks.verified_set().contains(at));
  EXPECT_EQ(g->sparse_groups.size(), 0u);
  EXPECT_EQ(g->sec_pages.size(), 0u);
}

// Runs the same failing append twice, once with nothing of the big block in the file and once with
// its header already there. Both must end in the state before the call, apart from the emptied
// caches.
TEST(Append, FailedWriteRollsBackAndForgetsTheTail) {
  // A payload of 8 MiB goes straight to the file after the buffered header:
  // the first write (the buffer) or the second (the payload) fails.
  for (uint64_t nth : {1, 2}) {
    AppendFx fx;
    ASSERT_TRUE(fx.db);
    ASSERT_TRUE(fx.put(format::kData, pattern(8, 1)));
    // Taken after one good block, so the rollback has data in front of it that must survive and
    // the cut is not at the start of the database.
    const uint64_t current = fx.db->storage.len();
    seed_tail_caches(*fx.db, current);
    const auto big = pattern(8u << 20, 2);
    {
      // The faults apply only inside this scope. The checks and the retry below run on the normal
      // file system.
      FaultFs faults;
      platform::ScopedFs guard(faults);
      faults.fail_nth(FaultFs::Op::Write, nth, ENOSPC);
      auto r = fx.put(format::kData, big);
      ASSERT_FALSE(r) << nth;
      EXPECT_EQ(r.error().kind(), error::Kind::Io);
      EXPECT_EQ(r.error().io_error()->code, ENOSPC);
    }
    EXPECT_EQ(fx.db->storage.len(), current);
    // The file may be shorter than storage.len(), which also counts bytes still in the write
    // buffer. It must not be longer, or part of the failed block would remain on disk.
    EXPECT_LE(fsys::file_size(fx.path()), current);
    // The first block used id 1. The failed one did not use up id 2.
    EXPECT_EQ(fx.db->next_block_id, 2u);
    EXPECT_EQ(fx.db->data_end, current);
    EXPECT_FALSE(fx.db->state_unclear);
    expect_tail_caches_empty(*fx.db, current);

    // The next block takes the same place and id.
    auto again = fx.put(format::kData, pattern(24, 3));
    ASSERT_TRUE(again) << message(again);
    EXPECT_EQ(*again, std::pair(current, uint64_t{2}));
    auto block = fx.db->read_block(current);
    ASSERT_TRUE(block) << message(block);
    EXPECT_EQ(block->second, pattern(24, 3));
  }
}

// When the undo fails too, the file may hold a header without its payload. The handle then refuses
// further appends, because writing after such a tail would place blocks behind a broken one.
TEST(Append, FailedCutBackLatchesTheHandle) {
  AppendFx fx;
  ASSERT_TRUE(fx.db);
  const auto big = pattern(8u << 20, 2);
  {
    FaultFs faults;
    platform::ScopedFs guard(faults);
    // The buffered header reaches the file, the payload write fails, and so
    // does the truncation that should undo the header.
    faults.fail_nth(FaultFs::Op::Write, 2, ENOSPC);
    faults.fail_nth(FaultFs::Op::Truncate, 1, EIO);
    auto r = fx.put(format::kData, big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
  }
  EXPECT_TRUE(fx.db->state_unclear);
  // The id is advanced only at the end of a successful append, so it is unchanged even though the
  // header reached the file.
  EXPECT_EQ(fx.db->next_block_id, 1u);
  auto next = fx.put(format::kData, pattern(3, 1));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "security state unclear; reopen the database");
  // Schema kinds write nothing here, but the writability check comes first and stops them as well.
  auto schema = fx.put(format::kShapeDef, {});
  ASSERT_FALSE(schema);
  EXPECT_FALSE(fx.db->schema_dirty);
}

// Calls cut_back directly. Each block takes 32 + 10 = 42 bytes, padded to 48, so the second starts
// at 8240 and the cut is made there.
TEST(CutBack, CutsTheFileAndTheCaches) {
  AppendFx fx;
  ASSERT_TRUE(fx.db);
  auto first = fx.put(format::kData, pattern(10, 1));
  auto second = fx.put(format::kData, pattern(10, 2));
  ASSERT_TRUE(first && second);
  // Reading both payloads fills the cache, so the later checks can tell an entry that was kept
  // from one that was dropped.
  ASSERT_TRUE(fx.db->block_payload(first->first));
  ASSERT_TRUE(fx.db->block_payload(second->first));
  ASSERT_TRUE(fx.db->cut_back(second->first));
  EXPECT_EQ(fx.db->storage.len(), second->first);
  CacheGuard g(*fx.db->caches);
  // The cut drops entries from its offset onward. Blocks before it are unchanged, so their cached
  // payloads stay.
  EXPECT_NE(g->blocks.cached(first->first), nullptr);
  EXPECT_EQ(g->blocks.cached(second->first), nullptr);
  EXPECT_FALSE(g->blocks.verified_set().contains(second->first));
}

TEST(SetMaxDbSize, RefusalsWriteNothing) {
  AppendFx fx;
  ASSERT_TRUE(fx.db);
  ASSERT_TRUE(fx.put(format::kData, pattern(8, 1)));
  const uint64_t end = fx.db->storage.len();  // 8232
  struct Case {
    uint64_t size;
    bool commit;
    error::Kind kind;
    std::string text;
  };
  // In the last case the JSON text is 60 bytes with a four digit limit: 32 + 60 = 92, padded to
  // 96, so the block would end at 8232 + 96 = 8328. That passes the first size check and is
  // refused by the append.
  const Case cases[] = {
      {0, false, error::Kind::Value, "size_bytes must be a positive integer"},
      {end - 1, false, error::Kind::SizeLimit, "new DB maximum 8231 is below the current file size 8232"},
      // The meta block itself must fit under the new limit.
      {end, false, error::Kind::SizeLimit, "DB maximum exceeded: current=8232, next=8328, limit=8232 bytes"},
  };
  for (const Case& c : cases) {
    auto r = fx.db->set_max_db_size(c.size, c.commit);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(fx.db->storage.len(), end);
    // The limit and config_off are assigned after the append succeeds, so the old values must
    // still be in force.
    EXPECT_EQ(fx.db->max_db_size, kDefaultMaxDbSize);
    EXPECT_EQ(fx.db->dir.config_off, 0u);
  }
}

TEST(SetMaxDbSize, CommitRunsAfterTheMetaBlockAndItsErrorIsReturned) {
  // The hook lambda captures nothing, so what it records and the switch that makes it fail are
  // static.
  static int commits = 0;
  static uint64_t seen_config_off = 0;
  static bool fail_commit = false;
  // Declared before the fixture so that it outlives the handle, which keeps a pointer to it.
  Hooks hooks = Hooks::defaults();
  hooks.commit = [](StorageDb& d) -> Result<uint64_t> {
    ++commits;
    seen_config_off = d.dir.config_off;
    if (fail_commit) return fail(error::Error::orvdb("commit refused"));
    return d.storage.len();
  };
  AppendFx fx;
  ASSERT_TRUE(fx.db);
  fx.db->hooks = &hooks;
  auto r = fx.db->set_max_db_size(1 << 30, true);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(seen_config_off, kStart);  // the block was in place when the commit ran

  fail_commit = true;
  // The limit is lowered at each call but stays far above the file size, so the refusal comes from
  // the hook and not from a size check.
  auto bad = fx.db->set_max_db_size(1 << 29, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "commit refused");
  EXPECT_EQ(commits, 2);

  // Without the schema layer's commit the refusal names what is missing.
  fx.db->hooks = &Hooks::defaults();
  auto none = fx.db->set_max_db_size(1 << 28, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "set_max_db_size(commit=True) needs a commit");
}

TEST(SetMaxDbSize, WritesTheMetaBlockAndAppliesTheLimit) {
  AppendFx fx;
  ASSERT_TRUE(fx.db);
  // The exact text matters because its length fixes the offsets below: 60 bytes end at 8192 + 32 +
  // 60 = 8284, and 4 zero bytes bring that to 8288.
  const std::string json = "{\"contract\":\"ORVDB_DB_CONFIG_V015\",\"max_db_size_bytes\":8400}";
  auto r = fx.db->set_max_db_size(8400, false);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(*r, 8400u);
  EXPECT_EQ(fx.db->max_db_size, 8400u);
  EXPECT_EQ(fx.db->dir.config_off, kStart);
  auto block = fx.db->read_block(kStart);
  ASSERT_TRUE(block) << message(block);
  EXPECT_EQ(block->first.kind, format::kDbConfig);
  EXPECT_EQ(block->first.flags, 0u);
  EXPECT_EQ(std::string(block->second.begin(), block->second.end()), json);
  EXPECT_EQ(fx.db->storage.len(), kStart + 32 + json.size() + 4);  // 8288

  // The new limit is in force for the next block: 8288 + 32 + 81 -> 8408.
  auto over = fx.put(format::kData, pattern(81, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "DB maximum exceeded: current=8288, next=8408, limit=8400 bytes");
  // One byte less than the refused payload: 8288 + 32 + 80 = 8400 needs no padding and meets the
  // limit exactly.
  EXPECT_TRUE(fx.put(format::kData, pattern(80, 1)));
}

TEST(NoteDataBlock, MarksOnlyGrow) {
  AppendFx fx;
  ASSERT_TRUE(fx.db);
  // Same number, different lane, so the two keys must keep separate marks.
  const LaneKey a{nat::Nat(5), 0}, b{nat::Nat(5), 1};
  fx.db->note_data_block(a, 10);
  fx.db->note_data_block(a, 4);
  fx.db->note_data_block(b, 7);
  EXPECT_EQ(fx.db->data_max_bid, 10u);
  EXPECT_EQ(fx.db->lane_data_max_bid.at(a), 10u);
  // Lane b keeps 7 although the overall mark is already 10: a lane's mark follows its own blocks.
  EXPECT_EQ(fx.db->lane_data_max_bid.at(b), 7u);
  // Raises the overall mark and lane b from 10 and 7 to 12, and must leave lane a at 10.
  fx.db->note_data_block(b, 12);
  EXPECT_EQ(fx.db->data_max_bid, 12u);
  EXPECT_EQ(fx.db->lane_data_max_bid.at(a), 10u);
  EXPECT_EQ(fx.db->lane_data_max_bid.at(b), 12u);
}

}  // namespace
}  // namespace orvdb::db
