/*
 * Checks when a directory flush runs, what it writes, and that a failed one leaves the handle as
 * it was. FlushFx opens a database in a temporary directory and registers made-up segments, so the
 * tests can drive maybe_flush_directory directly. Failures come from size limits, an entry that
 * cannot be encoded, a flipped byte and injected file errors, and Snapshot compares the state
 * before and after. The last test plays random operations against a brute-force Model in memory,
 * in runs and after loading. Many expected values follow from block ids, which FlushFx hands out
 * in order from 1000.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/storage/db.h"
#include "engine/storage/db_blocks_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using db_test::message;
using directory::DelEntry;
using directory::RunMeta;
using nat::Nat;
using platform::FaultFs;

// Rounds up to a multiple of 8: 33 becomes 40, and 40 stays 40.
uint64_t align8(uint64_t n) { return (n + 7) / 8 * 8; }

// The byte limit defaults to 256 MiB, far beyond what the small entries here add up to, so the
// entry count decides unless a test passes its own limit.
config::Config flush_config(uint64_t flush_blocks, uint64_t flush_bytes = 268435456) {
  config::Config c;
  c.directory.flush_blocks = flush_blocks;
  c.directory.flush_bytes = flush_bytes;
  return c;
}

// A handle with a system record at 8192 and entries whose data blocks are
// made up: offsets below 4096, so every page lies behind them.
struct FlushFx {
  orvtest::TempDir tmp;
  std::unique_ptr<StorageDb> db;
  // The makers below derive shapes, offsets and lengths from this id, so the same calls in the
  // same order give equal entries on two fixtures. A test may set it to choose the next id.
  uint64_t next_bid = 1000;

  // The default threshold of 1 makes a flush due with a single pending entry.
  explicit FlushFx(config::Config c = flush_config(1)) {
    db = db_test::make_db(tmp.path(), std::move(c));
    auto sys = db_test::append_system_record(*db);
    EXPECT_TRUE(sys) << message(sys);
    db->dir.system_off = sys->first;
  }

  // count is the number of u values and must be at least 1: u 1 with count 5 covers 1 to 5.
  DenseSegment dense(const Nat& realm, uint8_t lane, uint64_t u, uint64_t count, uint64_t payload_len = 0) {
    const uint64_t bid = next_bid++;
    DenseSegment s;
    s.realm = realm;
    s.lane = lane;
    s.u_start = u;
    s.u_end = u + count - 1;
    s.count = count;
    s.shape = 1 + bid % 3;
    s.block_id = bid;
    // Id 1000 gives 8 * 200 = 1600, and the largest offset is 8 * 399 = 3192. The factor 8 keeps
    // the offset aligned, without which the page cannot be encoded.
    s.block_off = 8 * (bid % 400);
    s.payload_off = s.block_off + 32;
    s.table_off = s.payload_off + 8;
    s.table_end = s.table_off + 4 * (count + 1);
    // The payload must reach the end of the table: 8 bytes, then count + 1 words of 4. For id 1000
    // and count 5 that is 32, plus a remainder of 6. A larger payload_len wins, which lets a few
    // entries reach a byte threshold.
    s.payload_len = std::max<uint64_t>(payload_len, 8 + 4 * (count + 1) + bid % 7);
    return s;
  }
  // Here span is the distance to the last u, so span 0 still covers one value, unlike the count of
  // a dense segment.
  SparseSegment sparse(const Nat& realm, uint8_t lane, uint64_t u, uint64_t span) {
    const uint64_t bid = next_bid++;
    SparseSegment s;
    s.realm = realm;
    s.lane = lane;
    s.u_start = u;
    s.u_end = u + span;
    s.groups = 1 + bid % 3;
    s.cells = 2 + bid % 5;
    s.block_id = bid;
    s.block_off = 8 * (bid % 400);
    s.payload_off = s.block_off + 32;
    s.data_off = s.payload_off + 5;
    s.payload_len = 20 + bid % 11;
    return s;
  }
  // A failed ASSERT leaves this helper only; the calling test carries on with the failure
  // recorded.
  void add_dense(const Nat& realm, uint8_t lane, uint64_t u, uint64_t count, uint64_t payload_len = 0) {
    auto r = db->register_segment(dense(realm, lane, u, count, payload_len));
    ASSERT_TRUE(r) << message(r);
  }
  Result<void> flush(uint8_t mode = 0) { return db->maybe_flush_directory(mode); }
};

// The root block at `off` as a value.
val::Val read_root(StorageDb& db, uint64_t off) {
  // ASSERT cannot be used in a function that returns a value, so a failed step is recorded by
  // EXPECT and ends in an empty value.
  auto block = db.read_block(off);
  EXPECT_TRUE(block) << message(block);
  if (!block) return val::Val();
  size_t pos = 4;
  auto n = nat::get_vu_u64(block->second, pos, "root length");
  EXPECT_TRUE(n);
  auto root = directory::root_json(block->second, pos);
  EXPECT_TRUE(root) << message(root);
  return root ? *root : val::Val();
}

// Reads the list from the root block and not from dir.runs, so a test can compare what was written
// with what the handle holds.
std::vector<uint64_t> root_runs(StorageDb& db) {
  std::vector<uint64_t> out;
  val::Val root = read_root(db, db.dir.root_off);
  if (const val::Val* runs = root.get("runs"); runs && runs->is_list())
    for (const val::Val& r : *runs->if_list()) out.push_back(static_cast<uint64_t>(*r.as_i64()));
  return out;
}

std::vector<uint32_t> run_levels(const StorageDb& db) {
  std::vector<uint32_t> out;
  for (const RunMeta& r : db.dir.runs) out.push_back(r.level);
  return out;
}

// The state a failed flush must leave as it was.
struct Snapshot {
  // failed_flushes and the retry marks are left out, since an abort changes them on purpose.
  uint64_t len, data_end, next_block_id, dir_bytes, pages_written, merges, pending_entries, pending_bytes, root_off;
  std::vector<RunMeta> runs;

  static Snapshot of(const StorageDb& db) {
    // The values must follow the order of declaration. The nine numbers share one type, so a
    // swapped pair would still compile.
    return {db.storage.len(),     db.data_end,   db.next_block_id,       db.dir.dir_bytes,
            db.dir.pages_written, db.dir.merges, db.dir.pending_entries, db.dir.pending_bytes,
            db.dir.root_off,      db.dir.runs};
  }
  void expect_same(const StorageDb& db) const {
    EXPECT_EQ(db.storage.len(), len);
    EXPECT_EQ(db.data_end, data_end);
    EXPECT_EQ(db.next_block_id, next_block_id);
    EXPECT_EQ(db.dir.dir_bytes, dir_bytes);
    EXPECT_EQ(db.dir.pages_written, pages_written);
    EXPECT_EQ(db.dir.merges, merges);
    EXPECT_EQ(db.dir.pending_entries, pending_entries);
    EXPECT_EQ(db.dir.pending_bytes, pending_bytes);
    EXPECT_EQ(db.dir.root_off, root_off);
    EXPECT_EQ(db.dir.runs, runs);
  }
};

TEST(DirectoryFlush, ThresholdsApplyInEveryMode) {
  // The limits are 64 entries or 5000 bytes. Without an explicit length a payload has at most 38
  // bytes, so even 100 entries stay below 5000 and the count decides; the last two cases turn on
  // the bytes.
  struct Case {
    uint64_t entries, payload_len, retry_entries;
    uint8_t mode;
    bool flushes;
  } cases[] = {
      {10, 0, 0, 0, false},   {10, 0, 0, 1, false},   {10, 0, 0, 2, false}, {10, 0, 0, 3, false},
      {64, 0, 0, 0, true},    {64, 0, 0, 1, true},    {64, 0, 0, 2, true},  {64, 0, 0, 3, true},
      {64, 0, 100, 0, false}, {100, 0, 100, 0, true},  // raised after an aborted flush
      {3, 2000, 0, 0, true},  {2, 2000, 0, 0, false},  // bytes: 6000 and 4000 against 5000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries, mode " << int(c.mode) << ", retry " << c.retry_entries);
    FlushFx fx(flush_config(64, 5000));
    for (uint64_t i = 0; i < c.entries; ++i) fx.add_dense(Nat(1), 0, 1 + 10 * i, 5, c.payload_len);
    // Stands in for the mark an aborted flush leaves behind.
    fx.db->dir.retry_entries = c.retry_entries;
    const uint64_t len = fx.db->storage.len();
    ASSERT_TRUE(fx.flush(c.mode));
    EXPECT_EQ(fx.db->dir.flushes, c.flushes ? 1u : 0u);
    if (c.flushes) {
      EXPECT_EQ(fx.db->dir.pending_entries, 0u);
      EXPECT_EQ(fx.db->dir.pending_bytes, 0u);
      EXPECT_EQ(fx.db->dir.retry_entries, 0u);
      // A page and a run come before the root, so the root lies strictly behind the old end of the
      // file.
      EXPECT_GT(fx.db->dir.root_off, len);
    } else {
      EXPECT_EQ(fx.db->storage.len(), len);
      EXPECT_EQ(fx.db->dir.pending_entries, c.entries);
    }
  }
}

TEST(DirectoryFlush, CheckpointFlushWaitsForEightEntriesPerPair) {
  // These cases ask the predicate alone and write no directory. The 80 MB case is 800 entries of
  // 100000 bytes, which passes the byte cap although the count is too low.
  struct Case {
    uint64_t entries, pairs, payload_len, runs;
    uint8_t mode;
    bool pending;
  } cases[] = {
      // 2000 < 8 * 300, then 2000 >= 8 * 100
      {2000, 300, 0, 0, 2, false},
      {2000, 100, 0, 0, 2, true},
      {2000, 100, 0, 0, 3, true},
      // neither 1024 entries nor 64 MiB pending, then 80 MB
      {800, 1, 0, 0, 2, false},
      {800, 1, 100000, 0, 2, true},
      // mode 3: runs to fold
      {0, 0, 0, 2, 3, true},
      {0, 0, 0, 1, 3, false},
      {1, 1, 0, 1, 3, true},
      {0, 0, 0, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries over " << c.pairs << " pairs, " << c.runs
                                    << " runs, mode " << int(c.mode));
    FlushFx fx(config::Config{});
    // The remainder spreads the entries evenly over the realms. With no entries the loop body does
    // not run, so a pairs value of 0 is never a divisor.
    for (uint64_t i = 0; i < c.entries; ++i) fx.add_dense(Nat(1 + i % c.pairs), 0, 1 + 10 * i, 5, c.payload_len);
    // Made-up offsets are enough, because the predicate counts the runs and reads no block.
    for (uint64_t i = 0; i < c.runs; ++i) fx.db->dir.runs.push_back(RunMeta{9000 + 8 * i, 0});
    EXPECT_EQ(fx.db->directory_checkpoint_pending(c.mode), c.pending);
  }

  // The due pair count ends in a flush with one part per pair.
  FlushFx fx(config::Config{});
  // Twenty entries for each of 100 realms: 2000 / 8 is 250, which covers the 100 pairs.
  for (uint64_t i = 0; i < 2000; ++i) fx.add_dense(Nat(1 + i % 100), 0, 1 + 10 * i, 5);
  ASSERT_TRUE(fx.flush(2));
  ASSERT_EQ(fx.db->dir.runs.size(), 1u);
  auto run = fx.db->read_block(fx.db->dir.runs[0].offset);
  ASSERT_TRUE(run);
  auto decoded = directory::decode_run(run->second, fx.db->dir.runs[0].offset);
  ASSERT_TRUE(decoded) << message(decoded);
  EXPECT_EQ(decoded->second.size(), 100u);
}

TEST(DirectoryFlush, SecondaryPageBacklogWritesARootWithoutPages) {
  // The limit is 1024 pages. Mode 0 ignores the backlog whatever its size, and 1023 in mode 1 is
  // one short.
  struct Case {
    uint64_t tail;
    uint8_t mode;
    bool flushes;
  } cases[] = {{1024, 0, false}, {1023, 1, false}, {1024, 1, true}, {1024, 2, true}, {5000, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tail << " pages, mode " << int(c.mode));
    FlushFx fx(config::Config{});
    // The counter is set by hand and nothing is pending, so a due flush has no parts and appends
    // just a root.
    fx.db->dir.tail_secondary_pages = c.tail;
    ASSERT_TRUE(fx.flush(c.mode));
    EXPECT_EQ(fx.db->dir.flushes, c.flushes ? 1u : 0u);
    if (!c.flushes) continue;
    EXPECT_EQ(fx.db->dir.pages_written, 0u);
    EXPECT_TRUE(fx.db->dir.runs.empty());
    EXPECT_EQ(fx.db->dir.tail_secondary_pages, 0u);
    ASSERT_NE(fx.db->dir.root_off, 0u);
    EXPECT_TRUE(root_runs(*fx.db).empty());
  }
}

TEST(DirectoryFlush, WritesSortedPagesOf32AndCountsTheirBytes) {
  // The threshold equals the number of entries registered below, which is one more than a page
  // holds.
  FlushFx fx(flush_config(33));
  const LaneKey key{Nat(4), 1};
  std::vector<DenseSegment> all;
  // Descending u; two entries share a start, the newer one registered first.
  for (uint64_t i = 0; i < 31; ++i) all.push_back(fx.dense(key.realm, key.lane, 1000 - 20 * i, 10));
  // The ids are 1031 and 1032 before the swap. Afterwards the entry registered first has the
  // higher one, so registration order cannot pass for block id order.
  DenseSegment a = fx.dense(key.realm, key.lane, 50, 3), b = fx.dense(key.realm, key.lane, 50, 7);
  std::swap(a.block_id, b.block_id);
  all.push_back(a);
  all.push_back(b);
  for (const auto& s : all) ASSERT_TRUE(fx.db->register_segment(s));
  const uint64_t start = fx.db->storage.len();

  ASSERT_TRUE(fx.flush(0));
  // The flush empties the tail and hands the same entries to the index as one run.
  const auto& idx = fx.db->dense.at(key).segments;
  EXPECT_TRUE(idx.entries().empty());
  ASSERT_EQ(idx.runs().size(), 1u);
  const auto pages = idx.runs()[0]->page_list();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].count, 32u);
  EXPECT_EQ(pages[1].count, 1u);
  EXPECT_EQ(fx.db->dir.pages_written, 2u);

  std::sort(all.begin(), all.end(), [](const DenseSegment& x, const DenseSegment& y) {
    return x.u_start != y.u_start ? x.u_start < y.u_start : x.block_id < y.block_id;
  });
  auto got = idx.collect_by_start(fx.db->source<DenseSegment>());
  ASSERT_TRUE(got) << message(got);
  EXPECT_EQ(*got, all);

  // File order: two pages, the run, the root; each counted as payload + 32.
  const uint64_t run_off = idx.runs()[0]->offset;
  EXPECT_EQ(fx.db->dir.runs, (std::vector<RunMeta>{{run_off, 0}}));
  EXPECT_EQ(pages[0].offset, start);
  // Steps from header to header. h->end includes the padding, while bytes leaves it out just as
  // dir_bytes does. A stray or missing block would show up in offsets.
  uint64_t bytes = 0, at = start;
  std::vector<uint64_t> offsets;
  while (at < fx.db->storage.len()) {
    auto h = fx.db->read_header_at(at);
    ASSERT_TRUE(h) << message(h);
    EXPECT_EQ(h->kind, format::kDirectory);
    offsets.push_back(at);
    bytes += h->payload_len + 32;
    at = h->end;
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{pages[0].offset, pages[1].offset, run_off, fx.db->dir.root_off}));
  EXPECT_EQ(fx.db->dir.dir_bytes, bytes);
  EXPECT_EQ(root_runs(*fx.db), std::vector<uint64_t>{run_off});
}

TEST(DirectoryFlush, AbortAtAnyStepLeavesFileAndDirectoryAsBefore) {
  FlushFx fx(flush_config(1));
  // The 40 dense entries need two pages, the sparse entries and the deletes one each, so a
  // complete flush appends four pages, a run and a root.
  for (uint64_t i = 0; i < 40; ++i) fx.add_dense(Nat(1), 0, 1 + 10 * i, 10);
  for (uint64_t i = 0; i < 3; ++i) fx.db->register_sparse_segment(fx.sparse(Nat(2), 1, 5 + i, 3));
  fx.db->register_delete(Nat(3), 0, Nat(8), 77);
  fx.db->register_delete(Nat(3), 0, Nat(9), 78);
  const Snapshot before = Snapshot::of(*fx.db);
  const uint64_t pending_bytes = fx.db->dir.pending_bytes;

  // Raise the size limit 8 bytes at a time: every earlier limit stops the
  // flush at some page, the run or the root.
  uint64_t failures = 0;
  for (uint64_t k = 0; fx.db->dir.flushes == 0; ++k) {
    ASSERT_LT(k, 100000u);
    fx.db->max_db_size = before.len + 8 * k;
    // An abort raises the entry mark to 46 against 45 pending, so without this reset the next
    // round would not be due and the limit would never be tested again.
    fx.db->dir.retry_entries = fx.db->dir.retry_bytes = 0;
    // Modes 0, 1 and 2 take turns, so the steps fail under different modes.
    const uint8_t mode = static_cast<uint8_t>(k % 3);
    auto r = fx.flush(mode);
    ASSERT_TRUE(r) << "limit +" << 8 * k << ": " << message(r);  // SizeLimit is dropped in every mode
    if (fx.db->dir.flushes != 0) break;
    ++failures;
    SCOPED_TRACE(testing::Message() << "limit +" << 8 * k);
    before.expect_same(*fx.db);
    EXPECT_EQ(fx.db->dir.failed_flushes, failures);
    EXPECT_EQ(fx.db->dir.retry_entries, before.pending_entries + 1);
    EXPECT_EQ(fx.db->dir.retry_bytes, pending_bytes + 268435456);
    // A size limit is not corruption, so no note is left.
    EXPECT_FALSE(fx.db->dir.flush_note);
    EXPECT_EQ(fx.db->dense.at(LaneKey{Nat(1), 0}).segments.entries().size(), 40u);
    EXPECT_EQ(fx.db->deletes.at(LaneKey{Nat(3), 0}).pending.size(), 2u);
  }
  EXPECT_GT(failures, 6u);                              // four pages, a run and a root each had their turn
  EXPECT_EQ(fx.db->storage.len(), fx.db->max_db_size);  // the root ends exactly at the limit
  EXPECT_EQ(fx.db->dir.pages_written, 4u);
  EXPECT_EQ(fx.db->dir.retry_entries, 0u);
  EXPECT_EQ(fx.db->dir.pending_entries, 0u);
}

TEST(DirectoryFlush, UnencodableEntryAbortsWithAFlushNote) {
  FlushFx fx(flush_config(1));
  fx.add_dense(Nat(1), 0, 1, 4);
  // The other fields move along with the offset: 12 + 32 is 44, 8 more is 52, and five words of 4
  // end at 72. Only the alignment is wrong, and it comes to light when the page is encoded, not at
  // registration.
  DenseSegment odd = fx.dense(Nat(1), 0, 10, 4);
  odd.block_off = 12;
  odd.payload_off = 44;
  odd.table_off = 52;
  odd.table_end = 72;
  ASSERT_TRUE(fx.db->register_segment(odd));
  const Snapshot before = Snapshot::of(*fx.db);

  // Mode 1 returns I/O errors but not corruption, so the call succeeds and the note carries the
  // reason.
  ASSERT_TRUE(fx.flush(1));
  before.expect_same(*fx.db);
  EXPECT_EQ(fx.db->dir.failed_flushes, 1u);
  EXPECT_EQ(fx.db->dir.flush_note,
            "block directory flush aborted, damaged block in the tail: block directory: block offset 12 not "
            "aligned; the directory was not written (run verify())");
  // Two pending entries plus the threshold of 1.
  EXPECT_EQ(fx.db->dir.retry_entries, 3u);
}

// Seven flushes of one entry each: seven runs of level 0.
void seven_runs(FlushFx& fx, const Nat& realm, uint64_t per_flush = 1, const Nat* other = nullptr) {
  // The starts run on across the flushes, so the ranges of a realm touch without overlapping. An
  // eighth level-0 run starts a merge, which is why callers add one more flush themselves.
  for (uint64_t f = 0; f < 7; ++f) {
    for (uint64_t i = 0; i < per_flush; ++i) fx.add_dense(realm, 0, 1 + 10 * (f * per_flush + i), 10);
    if (other) fx.add_dense(*other, 0, 1 + 10 * f, 10);
    ASSERT_TRUE(fx.flush(0));
  }
  ASSERT_EQ(run_levels(*fx.db), std::vector<uint32_t>(7, 0));
}

TEST(DirectoryFlush, IoErrorOfTheMergeFailsOnlyACommitFlush) {
  FlushFx fx(flush_config(1));
  seven_runs(fx, Nat(1));
  // The next flush turns this entry into the eighth run and so reaches the merge.
  fx.add_dense(Nat(1), 0, 1000, 10);
  ASSERT_TRUE(fx.db->storage.flush());  // the merge must read the old pages from the file
  const Snapshot before = Snapshot::of(*fx.db);
  {
    FaultFs ffs;
    platform::ScopedFs scoped(ffs);
    ffs.fail_nth(FaultFs::Op::Read, 1, EIO, true);
    // Mode 0 swallows the error, yet the page and run written before the merge must be gone again.
    ASSERT_TRUE(fx.flush(0));
    before.expect_same(*fx.db);
    EXPECT_EQ(fx.db->dir.failed_flushes, 1u);

    fx.db->dir.retry_entries = 0;
    auto r = fx.flush(1);
    // The same failure is returned in mode 1.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    before.expect_same(*fx.db);
    EXPECT_EQ(fx.db->dir.failed_flushes, 2u);
    // An I/O error must not set the note, or merging would stay off for this handle. That
    // state_unclear is false shows that the cut-back itself worked.
    EXPECT_FALSE(fx.db->dir.merge_note);
    EXPECT_FALSE(fx.db->dir.flush_note);
    EXPECT_FALSE(fx.db->state_unclear);
  }
  // The faults ended with the block above, so the same eight runs now fold into one of level 1.
  fx.db->dir.retry_entries = 0;
  ASSERT_TRUE(fx.flush(1));
  EXPECT_EQ(run_levels(*fx.db), std::vector<uint32_t>{1});
  EXPECT_EQ(fx.db->dir.merges, 1u);
}

TEST(DirectoryFlush, FailedMergeIsUndoneRememberedAndNotRetried) {
  FlushFx fx(flush_config(1));
  // Realm 1 merges first and writes its pages; realm 2 then fails.
  const Nat other(2);
  seven_runs(fx, Nat(1), 1, &other);
  const auto& first_page = fx.db->dense.at(LaneKey{other, 0}).segments.runs()[0]->page(0);
  auto head = fx.db->read_header_at(first_page.offset);
  ASSERT_TRUE(head);
  // Skips the 32-byte header and lands in the payload, so the header still reads and the payload
  // checksum fails.
  db_test::flip_byte(*fx.db, first_page.offset + 32 + 6);
  const std::string page_error = "block directory: page at byte " + std::to_string(first_page.offset) + ": block " +
                                 std::to_string(head->block_id) + ": payload CRC mismatch";

  fx.add_dense(Nat(1), 0, 1000, 10);
  const uint64_t bytes_before = fx.db->dir.dir_bytes;
  // Damage found by a merge does not fail the flush: the level-0 run and the root are still
  // written.
  ASSERT_TRUE(fx.flush(0));
  EXPECT_EQ(fx.db->dir.merge_note, page_error);
  EXPECT_FALSE(fx.db->dir.flush_note);
  EXPECT_EQ(fx.db->dir.failed_flushes, 0u);
  // The first seven flushes wrote 14 pages and this one adds 1, which gives the 15 checked below.
  // Pages the merge had written for realm 1 are taken out of the count again.
  EXPECT_EQ(fx.db->dir.flushes, 8u);
  EXPECT_EQ(fx.db->dir.merges, 0u);
  EXPECT_EQ(run_levels(*fx.db), std::vector<uint32_t>(8, 0));
  // The new page and run stay; the merge's blocks are gone; the root follows.
  EXPECT_EQ(fx.db->dir.pages_written, 15u);
  auto root = fx.db->read_header_at(fx.db->dir.root_off);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->end, fx.db->storage.len());
  auto run = fx.db->read_header_at(fx.db->dir.runs.back().offset);
  ASSERT_TRUE(run);
  // The run ends where the root begins, so nothing of the undone merge lies between them.
  EXPECT_EQ(run->end, fx.db->dir.root_off);
  EXPECT_LT(fx.db->dir.dir_bytes - bytes_before, 3 * 32 + 1000u);  // page, run, root only
  EXPECT_EQ(root_runs(*fx.db).size(), 8u);

  // A ninth run is added without a merge because the note is still set.
  fx.add_dense(Nat(1), 0, 2000, 10);
  ASSERT_TRUE(fx.flush(0));
  EXPECT_EQ(run_levels(*fx.db), std::vector<uint32_t>(9, 0));
  EXPECT_EQ(fx.db->dir.merges, 0u);
  EXPECT_EQ(fx.db->dir.merge_note, page_error);
}

// Fills the write buffer up to `buffered` bytes with one block, from an empty
// buffer.
void fill_buffer(StorageDb& db, uint64_t buffered) {
  // The payload is 32 bytes shorter than the wanted fill because the header goes into the buffer
  // too. The last assertion catches a size that padding would change.
  ASSERT_TRUE(db.storage.flush());
  ASSERT_GE(buffered, 32u);
  db_test::add(db, format::kSecondaryPages, std::vector<uint8_t>(buffered - 32, 0));
  ASSERT_EQ(db.storage.buffered(), buffered);
}

// Encodes a page without appending it, so a test can predict to the byte where later blocks fall.
// The entries must be those of one page, in page order.
template <class T>
uint64_t page_block_size(const LaneKey& key, std::span<const T> entries) {
  auto payload = directory::encode_page<T>(key.realm, key.lane, entries);
  EXPECT_TRUE(payload);
  return align8(32 + payload->size());
}

TEST(DirectoryFlush, FailedCutBackAfterAnAbortLatchesTheHandle) {
  FlushFx fx(flush_config(1));
  const LaneKey key{Nat(1), 0};
  std::vector<DenseSegment> entries;
  // One entry more than a page holds, so the flush writes two pages.
  for (uint64_t i = 0; i < 33; ++i) {
    entries.push_back(fx.dense(key.realm, key.lane, 1 + 10 * i, 10));
    ASSERT_TRUE(fx.db->register_segment(entries.back()));
  }
  const uint64_t p1 = page_block_size<DenseSegment>(key, std::span(entries).first(32));
  const uint64_t p2 = page_block_size<DenseSegment>(key, std::span(entries).last(1));

  // The first page fills the buffer, the second one pushes it into the file,
  // and the run no longer fits under the limit: the cut must shorten the file.
  fill_buffer(*fx.db, storage::kBufferLimit - p1);
  const uint64_t start = fx.db->storage.len();
  // Leaves room for both pages and 8 bytes more, less than the 32-byte header of the run.
  fx.db->max_db_size = start + p1 + p2 + 8;
  FaultFs ffs;
  platform::ScopedFs scoped(ffs);
  ffs.fail_nth(FaultFs::Op::Truncate, 1, EIO, true);

  auto r = fx.flush(0);
  // Mode 0 would swallow the size limit, but the error of the failed cut-back takes its place and
  // is returned in any mode.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_EQ(fx.db->storage.flushed_len(), start + p1);  // the setup did reach the file
  EXPECT_TRUE(fx.db->state_unclear);
  EXPECT_EQ(fx.db->dir.failed_flushes, 1u);
  EXPECT_EQ(fx.db->dir.root_off, 0u);
  // Although the handle is latched, the entries are still in the tail and no root is installed.
  EXPECT_EQ(fx.db->dir.pending_entries, 33u);
  auto later = db_test::append_system_record(*fx.db);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "security state unclear; reopen the database");
}

TEST(DirectoryFlush, FailedCutBackAfterAFailedMergeLatchesTheHandle) {
  const Nat a(1), b(2);
  const LaneKey key_a{a, 0};
  // Seven runs with 40 entries of A and one of B each, B's first page
  // damaged; the eighth flush merges A, then fails on B.
  auto prepare = [&](FlushFx& fx) {
    // Offsets of the size they will have below, so that sizes agree.
    db_test::add(*fx.db, format::kSecondaryPages, std::vector<uint8_t>(2 << 20, 0));
    seven_runs(fx, a, 40, &b);
    // The merge reads this page only after A's, since the pairs go in key order.
    const auto& page = fx.db->dense.at(LaneKey{b, 0}).segments.runs()[0]->page(0);
    db_test::flip_byte(*fx.db, page.offset + 32 + 6);
    // With the 280 entries in runs this makes 320 for A, ten merged pages, so there is a second
    // page to push the first into the file.
    for (uint64_t i = 0; i < 40; ++i) fx.add_dense(a, 0, 5000 + 10 * i, 10);
    fx.add_dense(b, 0, 5000, 10);
    ASSERT_TRUE(fx.db->storage.flush());
  };

  // A twin handle measures where the merge starts: the root of its flush
  // lands there once the failed merge is cut back.
  uint64_t to_merge = 0;
  {
    FlushFx twin(flush_config(1));
    ASSERT_NO_FATAL_FAILURE(prepare(twin));
    const uint64_t start = twin.db->storage.len();
    ASSERT_TRUE(twin.flush(0));
    // The note shows that the twin's merge failed on the damaged page and was cut back. Both
    // handles register equal entries under equal block ids, so the distance measured here holds
    // for the other one.
    ASSERT_TRUE(twin.db->dir.merge_note);
    to_merge = twin.db->dir.root_off - start;
  }

  FlushFx fx(flush_config(1));
  ASSERT_NO_FATAL_FAILURE(prepare(fx));
  // Rebuilds the order of A's merged entries by hand from the seven runs and the tail. The first
  // 32 of them give the size of the first merged page.
  std::vector<DenseSegment> merged;
  for (const auto& run : fx.db->dense.at(key_a).segments.runs()) {
    // A fresh index with a single run returns the entries of that run alone.
    auto part = segindex::SegIndex<DenseSegment>();
    part.set_runs({run});
    auto got = part.collect_by_start(fx.db->source<DenseSegment>());
    ASSERT_TRUE(got);
    merged.insert(merged.end(), got->begin(), got->end());
  }
  for (const auto& e : fx.db->dense.at(key_a).segments.entries()) merged.push_back(e);
  std::sort(merged.begin(), merged.end(), [](const DenseSegment& x, const DenseSegment& y) {
    return x.u_start != y.u_start ? x.u_start < y.u_start : x.block_id < y.block_id;
  });
  const uint64_t q = page_block_size<DenseSegment>(key_a, std::span(merged).first(32));

  // The flush's own blocks and A's first merged page fill the buffer; the
  // second merged page pushes it into the file, behind the merge's start.
  fill_buffer(*fx.db, storage::kBufferLimit - to_merge - q);
  // The failed merge has to be cut back to this offset.
  const uint64_t merge_start = fx.db->storage.len() + to_merge;
  FaultFs ffs;
  platform::ScopedFs scoped(ffs);
  ffs.fail_nth(FaultFs::Op::Truncate, 1, EIO, true);

  auto r = fx.flush(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  // One merged page already lies in the file behind the merge's start, so dropping buffered bytes
  // is not enough and the file must be truncated.
  EXPECT_EQ(fx.db->storage.flushed_len(), merge_start + q);  // the setup did reach the file
  EXPECT_TRUE(fx.db->state_unclear);
  EXPECT_EQ(fx.db->dir.failed_flushes, 1u);
  // The flush aborts before the note would be set, and dir.runs still lists the seven old runs.
  EXPECT_FALSE(fx.db->dir.merge_note);
  EXPECT_EQ(run_levels(*fx.db), std::vector<uint32_t>(7, 0));
}

TEST(DirectoryFlush, RootListsEveryPairAndOrdersSecondaryByText) {
  FlushFx fx(config::Config{});
  // 2^80, a realm that does not fit into 64 bits.
  const Nat big = Nat::mul(Nat(uint64_t{1} << 40), Nat(uint64_t{1} << 40));
  DenseSegment d = fx.dense(Nat(3), 0, 1, 5);
  // Set by hand so that the expected text does not depend on the remainders the maker uses.
  d.shape = 4;
  ASSERT_TRUE(fx.db->register_segment(d));
  SparseSegment s = fx.sparse(big, 1, 10, 2);
  s.groups = 2;
  s.cells = 3;
  fx.db->register_sparse_segment(s);
  fx.db->register_delete(Nat(3), 1, Nat(7), 1002);
  // This pair is known through its max_u alone and must still get a record, with zero counts.
  fx.db->lane_max_u[LaneKey{Nat(9), 0}] = Nat(77);
  db_test::marks(*fx.db).secondary[{2, 0}] = SecondaryRef{8192};
  db_test::marks(*fx.db).secondary[{10, 0}] = SecondaryRef{16384};
  db_test::marks(*fx.db).secondary[{2, 1}] = SecondaryRef{24576};

  // Nothing is written here. The levels 0 and 1 must not appear in the text, where runs holds just
  // the two offsets.
  auto root = fx.db->encode_root(std::vector<RunMeta>{{9000, 0}, {9100, 1}});
  ASSERT_TRUE(root) << message(root);
  auto json = root->to_json();
  ASSERT_TRUE(json);
  // The dense, sparse and delete entries have block ids 1000, 1001 and 1002, so the delete sets
  // the overall data_max_bid. Records go by realm, then lane, which puts the 2^80 realm last.
  // Missing max_u values are null.
  const std::string want =
      R"({"checkpoint_off":0,"config_off":0,"data_max_bid":1002,"has_overlays":true,"keys":[)"
      R"({"data_max_bid":1000,"dense_overlap":false,"dense_records":5,"lane":0,"max_u":5,"overlay":false,)"
      R"("realm":3,"shapes":[4],"sparse_cells":0,"sparse_groups":0},)"
      R"({"data_max_bid":1002,"dense_overlap":false,"dense_records":0,"lane":1,"max_u":null,"overlay":true,)"
      R"("realm":3,"shapes":[],"sparse_cells":0,"sparse_groups":0},)"
      R"({"data_max_bid":0,"dense_overlap":false,"dense_records":0,"lane":0,"max_u":77,"overlay":false,)"
      R"("realm":9,"shapes":[],"sparse_cells":0,"sparse_groups":0},)"
      R"({"data_max_bid":1001,"dense_overlap":false,"dense_records":0,"lane":1,"max_u":null,"overlay":true,)"
      R"("realm":1208925819614629174706176,"shapes":[],"sparse_cells":3,"sparse_groups":2}],)"
      R"("math_constants_stored":false,"runs":[9000,9100],)"
      R"("secondary":[[10,0,16384],[2,0,8192],[2,1,24576]],"system_off":8192,"v":1})";
  EXPECT_EQ(*json, want);
}

// ---------------------------------------------------------------------------
// A brute-force model of the three indexes, checked against the handle in
// memory, in runs and after the file is loaded again.

struct Model {
  std::map<LaneKey, std::vector<DenseSegment>> dense;  // registration order
  std::map<LaneKey, std::vector<SparseSegment>> sparse;
  // Holds the highest block id seen for each u since the last flush.
  std::map<LaneKey, std::map<Nat, uint64_t>> del_pending;
  std::map<LaneKey, std::vector<DelEntry>> del_flushed;  // one entry per u and flush

  // Must follow each completed flush. A u deleted in two flushes leaves two entries here, just as
  // two runs hold one each.
  void flushed() {
    for (auto& [key, m] : del_pending)
      for (auto& [u, bid] : m) del_flushed[key].push_back(DelEntry{u, bid});
    del_pending.clear();
  }
  std::set<LaneKey> keys() const {
    std::set<LaneKey> k;
    for (const auto& kv : dense) k.insert(kv.first);
    for (const auto& kv : sparse) k.insert(kv.first);
    for (const auto& kv : del_flushed) k.insert(kv.first);
    for (const auto& kv : del_pending) k.insert(kv.first);
    return k;
  }
};

// Order of start, then block id, the same as in the pages.
template <class T>
bool start_less(const T& a, const T& b) {
  return a.start() != b.start() ? a.start() < b.start() : a.block_id < b.block_id;
}
// Both ends belong to the range.
template <class T>
bool contains(const T& e, uint64_t u) {
  return e.start() <= Nat(u) && Nat(u) <= e.end();
}

// Starts go up to 1000 and a dense count up to 20, so the last covered value is 1019. Position
// 1020 therefore also tests the answer when nothing covers u and nothing follows.
constexpr uint64_t kMaxU = 1020;

// The model is taken by value because it is sorted here, while the caller keeps registration
// order.
void check_dense(StorageDb& db, const LaneKey& key, std::vector<DenseSegment> model) {
  auto it = db.dense.find(key);
  ASSERT_NE(it, db.dense.end());
  const auto& idx = it->second.segments;
  auto& src = db.source<DenseSegment>();
  uint64_t records = 0;
  std::set<uint64_t> shapes;
  Nat max_u(0);
  for (const auto& s : model) {
    records += s.count;
    shapes.insert(s.shape);
    if (max_u < s.u_end) max_u = s.u_end;
  }
  EXPECT_EQ(it->second.dense_records, records);
  EXPECT_EQ(it->second.shapes, shapes);
  EXPECT_EQ(db.lane_max_u.at(key), max_u);

  std::sort(model.begin(), model.end(), start_less<DenseSegment>);
  for (uint64_t u = 0; u <= kMaxU; ++u) {
    // newest is the covering segment with the highest block id, and after the first one that
    // starts strictly behind u, both found by trying all segments.
    std::optional<DenseSegment> newest, after;
    for (const auto& s : model) {
      if (contains(s, u) && (!newest || s.block_id > newest->block_id)) newest = s;
      if (!after && Nat(u) < s.u_start) after = s;  // model is in (start, block id) order
    }
    auto got = idx.stab_newest(src, Nat(u));
    ASSERT_TRUE(got) << message(got);
    ASSERT_EQ(*got, newest) << "stab_newest " << u;
    auto next = idx.first_start_after(src, Nat(u));
    ASSERT_TRUE(next) << message(next);
    ASSERT_EQ(*next, after) << "first_start_after " << u;
    auto covered = idx.first_covered_from(src, Nat(u));
    ASSERT_TRUE(covered) << message(covered);
    // A covered u is its own answer, otherwise the next start is. With one segment from 10 to 14,
    // u 12 gives 12, u 5 gives 10 and u 15 gives nothing.
    std::optional<Nat> want_cov =
        newest ? std::optional<Nat>(Nat(u)) : (after ? std::optional<Nat>(after->u_start) : std::nullopt);
    ASSERT_EQ(*covered, want_cov) << "first_covered_from " << u;
  }
  auto all = idx.collect_by_start(src);
  ASSERT_TRUE(all) << message(all);
  EXPECT_EQ(*all, model);
}

void check_sparse(StorageDb& db, const LaneKey& key, const std::vector<SparseSegment>& model) {
  auto it = db.sparse.find(key);
  ASSERT_NE(it, db.sparse.end());
  const auto& idx = it->second.segments;
  auto& src = db.source<SparseSegment>();
  uint64_t groups = 0, cells = 0;
  for (const auto& s : model) {
    groups += s.groups;
    cells += s.cells;
  }
  EXPECT_EQ(it->second.sparse_groups, groups);
  EXPECT_EQ(it->second.sparse_cells, cells);
  // Both sides are sorted by block id before comparing, so the check does not depend on the order
  // in which stab returns its hits.
  auto by_bid = [](const SparseSegment& x, const SparseSegment& y) { return x.block_id < y.block_id; };
  for (uint64_t u = 0; u <= kMaxU; ++u) {
    std::vector<SparseSegment> want, got;
    for (const auto& s : model)
      if (contains(s, u)) want.push_back(s);
    auto r = idx.stab(src, Nat(u), got);
    ASSERT_TRUE(r) << message(r);
    std::sort(want.begin(), want.end(), by_bid);
    std::sort(got.begin(), got.end(), by_bid);
    ASSERT_EQ(got, want) << "stab " << u;
  }
  auto order = idx.collect_block_order(src);
  ASSERT_TRUE(order) << message(order);
  std::vector<SparseSegment> want = model;
  // While everything is in memory the index is expected to return registration order; once there
  // are runs, block id order.
  if (!idx.runs().empty()) std::sort(want.begin(), want.end(), by_bid);
  EXPECT_EQ(*order, want);
}

// Pending deletes live beside the index, so they are compared separately, and the index is asked
// about flushed ones alone.
void check_deletes(StorageDb& db, const LaneKey& key, const Model& m) {
  auto it = db.deletes.find(key);
  ASSERT_NE(it, db.deletes.end());
  auto& src = db.source<DelEntry>();
  std::vector<DelEntry> flushed;
  if (auto f = m.del_flushed.find(key); f != m.del_flushed.end()) flushed = f->second;
  std::map<Nat, uint64_t> pending;
  if (auto p = m.del_pending.find(key); p != m.del_pending.end()) pending = p->second;
  // Copied into an ordered map so that the comparison does not depend on how the handle stores
  // them.
  const std::map<Nat, uint64_t> held(it->second.pending.begin(), it->second.pending.end());
  EXPECT_EQ(held, pending);
  for (uint64_t u = 0; u <= kMaxU; ++u) {
    std::optional<DelEntry> want;
    for (const auto& e : flushed)
      if (e.u == Nat(u) && (!want || e.block_id > want->block_id)) want = e;
    auto got = it->second.index.stab_newest(src, Nat(u));
    ASSERT_TRUE(got) << message(got);
    ASSERT_EQ(*got, want) << "delete " << u;
  }
  std::sort(flushed.begin(), flushed.end(), start_less<DelEntry>);
  auto iter = it->second.index.iter_by_start();
  // The iterator must return older entries of the same u as well, not just the newest. An empty
  // result marks the end.
  std::vector<DelEntry> all;
  for (;;) {
    auto e = iter.next(src);
    ASSERT_TRUE(e) << message(e);
    if (!*e) break;
    all.push_back(**e);
  }
  EXPECT_EQ(all, flushed);
}

void check_all(StorageDb& db, const Model& m, const std::string& when) {
  SCOPED_TRACE(when);
  // The wrapped calls stop at the first pair that fails; a plain ASSERT inside a checker would
  // only leave that checker.
  for (const LaneKey& key : m.keys()) {
    SCOPED_TRACE(testing::Message() << "realm " << key.realm.to_string() << " lane " << int(key.lane));
    if (auto d = m.dense.find(key); d != m.dense.end()) {
      ASSERT_NO_FATAL_FAILURE(check_dense(db, key, d->second));
    }
    if (auto s = m.sparse.find(key); s != m.sparse.end()) {
      ASSERT_NO_FATAL_FAILURE(check_sparse(db, key, s->second));
    }
    if (m.del_flushed.contains(key) || m.del_pending.contains(key)) {
      ASSERT_NO_FATAL_FAILURE(check_deletes(db, key, m));
    }
  }
}

TEST(DirectoryModel, EveryAnswerAgreesInMemoryInRunsAndAfterLoading) {
  config::Config cfg = flush_config(1);
  cfg.directory.cache_entries = 128;  // pages keep leaving the cache
  FlushFx fx(cfg);
  // A fixed seed repeats the same operations on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  const Nat big = Nat::mul(Nat(uint64_t{1} << 40), Nat(uint64_t{1} << 40));
  const LaneKey keys[] = {{Nat(1), 0}, {Nat(1), 1}, {Nat(5), 0}, {big, 1}};
  // Gives 0 to n - 1, so n must be at least 1.
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };

  // Operations with unique block ids, registered in random order.
  enum Op { kDense, kSparse, kDelete };
  struct Pending {
    Op op;
    LaneKey key;
    uint64_t u, span, bid;
  };
  // Dense starts are unique per pair: among in-memory entries of one start
  // the index keeps registration order, which the model does not track.
  std::map<LaneKey, std::set<uint64_t>> dense_starts;
  auto make_ops = [&](size_t n) {
    std::vector<Pending> ops;
    for (size_t i = 0; i < n; ++i) {
      // Half of the operations are dense, three tenths sparse and two tenths deletes.
      uint64_t r = pick(10);
      Op op = r < 5 ? kDense : r < 8 ? kSparse : kDelete;
      const LaneKey& key = keys[pick(4)];
      // A dense start already used by the pair is drawn again. About 1650 dense operations over
      // four pairs take some 410 of the 1000 starts each, so a free one is found soon.
      uint64_t u = 1 + pick(1000);
      while (op == kDense && !dense_starts[key].insert(u).second) u = 1 + pick(1000);
      // The span is a count of 1 to 20 for dense and a distance of 0 to 15 for sparse; deletes do
      // not use it.
      ops.push_back({op, key, u, op == kDense ? 1 + pick(20) : pick(16), 0});
    }
    std::vector<uint64_t> bids(n);
    // Ids are handed out and then shuffled, so the newest entry by block id is often not the one
    // registered last.
    for (size_t i = 0; i < n; ++i) bids[i] = fx.next_bid++;
    std::shuffle(bids.begin(), bids.end(), rng);
    for (size_t i = 0; i < n; ++i) ops[i].bid = bids[i];
    return ops;
  };
  Model m;
  auto apply = [&](StorageDb& db, const Pending& p) {
    fx.next_bid = p.bid;  // the fixture's makers take the id from here
    if (p.op == kDense) {
      DenseSegment s = fx.dense(p.key.realm, p.key.lane, p.u, p.span);
      ASSERT_TRUE(db.register_segment(s));
      m.dense[p.key].push_back(s);
    } else if (p.op == kSparse) {
      SparseSegment s = fx.sparse(p.key.realm, p.key.lane, p.u, p.span);
      db.register_sparse_segment(s);
      m.sparse[p.key].push_back(s);
    } else {
      db.register_delete(p.key.realm, p.key.lane, Nat(p.u), p.bid);
      // A new u starts at 0, so the larger of the ids wins whatever the order of registration, as
      // the handle must do too.
      uint64_t& newest = m.del_pending[p.key][Nat(p.u)];
      newest = std::max(newest, p.bid);
    }
  };
  auto flush = [&](StorageDb& db, uint8_t mode) {
    const uint64_t before = db.dir.flushes;
    auto r = db.maybe_flush_directory(mode);
    ASSERT_TRUE(r) << message(r);
    // A swallowed error also returns success, so the counter is what proves that the flush took
    // place before the model follows.
    ASSERT_EQ(db.dir.flushes, before + 1);
    ASSERT_FALSE(db.dir.merge_note);
    m.flushed();
  };

  // The first 200 stay in memory. The other 2813 bring on 70 flushes at intervals of 40, the first
  // of which also takes the 200, and 13 operations are left for the final flush.
  auto ops = make_ops(3013);
  const uint64_t bid_end = fx.next_bid;
  for (size_t i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(apply(*fx.db, ops[i]));
  ASSERT_NO_FATAL_FAILURE(check_all(*fx.db, m, "in memory"));

  size_t next_flush = 200;
  for (size_t i = 200; i < ops.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(apply(*fx.db, ops[i]));
    if (i + 1 == next_flush + 40) {
      ASSERT_NO_FATAL_FAILURE(flush(*fx.db, 0));
      next_flush = i + 1;
    }
    // Met once, halfway between two flushes, when part of the entries is in runs and part still in
    // the tail.
    if (fx.db->dir.flushes == 12 && i + 1 == next_flush + 20) {
      ASSERT_NO_FATAL_FAILURE(check_all(*fx.db, m, "runs and memory"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(flush(*fx.db, 0));
  // apply moved the counter to shuffled ids, so it goes back behind the highest one before more
  // operations are made.
  fx.next_bid = bid_end;
  EXPECT_GE(fx.db->dir.flushes, 65u);
  EXPECT_GE(fx.db->dir.merges, 9u);
  const std::vector<uint32_t> lv = run_levels(*fx.db);
  // Eight merges of level 0 and one of level 1 leave a single run of level 2.
  EXPECT_EQ(std::count(lv.begin(), lv.end(), 2u), 1);
  ASSERT_NO_FATAL_FAILURE(check_all(*fx.db, m, "after flushes"));

  // Reopen and load the state from the root.
  const std::vector<RunMeta> runs = fx.db->dir.runs;
  const uint64_t root = fx.db->dir.root_off;
  // The second handle reads the file, so buffered blocks must get there first.
  ASSERT_TRUE(fx.db->storage.flush());
  auto db2 = db_test::reopen(fx.tmp / db_test::kDbName, cfg);
  ASSERT_TRUE(db2);
  // The root offset is passed on by hand, since the test has not recorded it anywhere for the
  // loader to find.
  db2->current_super.dir_root = root;
  auto loaded = db2->load_storage_state(db2->storage.len());
  ASSERT_TRUE(loaded) << message(loaded);
  // front() is evaluated only if the expectation fails, so an empty list is no problem.
  EXPECT_TRUE(db2->warnings.empty()) << db2->warnings.front();
  EXPECT_TRUE(db2->dir.from_root);
  EXPECT_EQ(db2->dir.runs, runs);
  EXPECT_EQ(db2->dir.pending_entries, 0u);
  ASSERT_NO_FATAL_FAILURE(check_all(*db2, m, "after loading"));

  // More entries on the loaded handle, then a full merge.
  for (const auto& p : make_ops(300)) ASSERT_NO_FATAL_FAILURE(apply(*db2, p));
  ASSERT_NO_FATAL_FAILURE(check_all(*db2, m, "loaded runs and memory"));
  // Mode 3 folds the loaded runs and the new tail together, whatever their levels.
  ASSERT_NO_FATAL_FAILURE(flush(*db2, 3));
  EXPECT_EQ(db2->dir.runs.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(check_all(*db2, m, "after a full merge"));
}

}  // namespace
}  // namespace orvdb::db
