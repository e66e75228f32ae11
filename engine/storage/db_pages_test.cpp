/*
 * Exercises load_page_any, which serves directory pages from the cache or reads, checks and caches
 * them. Helpers build entries with made-up block positions and write them as real pages, whose
 * references the tests then load. After a load, a snapshot of the cache shows which offsets it
 * holds and whether its running counters agree with its contents. A file system that counts and
 * fails reads tells cache hits from disk reads, and flipped bytes stand for damage on disk.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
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
using nat::Nat;
using platform::FaultFs;
using segindex::PageRef;

const LaneKey kPagesKey{Nat(7), 0};

// A dense entry of `count` records whose payload ends at `block_off` + 32 +
// `payload_len`.
DenseSegment dense(uint64_t u, uint64_t count, uint64_t bid, uint64_t block_off, uint64_t payload_len = 64) {
  DenseSegment s;
  s.realm = kPagesKey.realm;
  s.lane = kPagesKey.lane;
  s.u_start = u;
  s.u_end = u + count - 1;
  s.count = count;
  s.shape = 3;
  s.block_id = bid;
  s.block_off = block_off;
  s.payload_off = block_off + 32;
  s.table_off = s.payload_off;
  // The table has count + 1 offsets of four bytes, so ten records take 44 bytes.
  s.table_end = s.table_off + 4 * (count + 1);
  s.payload_len = payload_len;
  return s;
}

// The payload ends at block_off + 32 + payload_len, the position that the check against the page's
// own offset looks at.
SparseSegment sparse(uint64_t u, uint64_t bid, uint64_t block_off, uint64_t payload_len) {
  SparseSegment s;
  s.realm = kPagesKey.realm;
  s.lane = kPagesKey.lane;
  s.u_start = u;
  s.u_end = u + 4;
  s.groups = 1;
  s.cells = 2;
  s.block_id = bid;
  s.block_off = block_off;
  s.payload_off = block_off + 32;
  s.data_off = s.payload_off;
  s.payload_len = payload_len;
  return s;
}

// Writes the entries as pages of `per_page` through the handle.
template <class T>
std::vector<PageRef> write_pages(StorageDb& db, const std::vector<T>& entries, size_t per_page) {
  directory::PageWriter<T> w(kPagesKey.realm, kPagesKey.lane);
  for (const T& e : entries) {
    w.push(e);
    // With fewer entries than per_page nothing is emitted here and finish writes them as one page,
    // which is how two entries with a per_page of 32 come out.
    if (w.pending() == per_page) {
      EXPECT_TRUE(w.emit(db));
    }
  }
  auto part = std::move(w).finish(db);
  EXPECT_TRUE(part) << message(part);
  // Empty on failure, so callers check the number of references before indexing.
  return part ? part->pages : std::vector<PageRef>{};
}

// `pages` pages of `per_page` dense entries each, over ascending u.
std::vector<PageRef> dense_pages(StorageDb& db, size_t pages, size_t per_page, uint64_t first_u = 1) {
  std::vector<DenseSegment> entries;
  // Each entry spans ten units and the next starts right behind it. Block offset 0 makes every
  // payload end at byte 96, ahead of the pages.
  for (size_t i = 0; i < pages * per_page; ++i) entries.push_back(dense(first_u + 10 * i, 10, 1000 + i, 0));
  return write_pages(db, entries, per_page);
}

struct CacheView {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  uint64_t summed_bytes = 0;  // what the cached pages add up to
  std::set<uint64_t> offsets;
};

// Takes the caches' lock itself, so tests call it outside any guard of their own.
CacheView view(StorageDb& db) {
  CacheGuard g(*db.caches);
  CacheView v;
  v.entries = g->dir_page_entries;
  v.bytes = g->dir_page_bytes;
  for (const auto& [off, cp] : g->dir_pages) {
    v.offsets.insert(off);
    // Summed afresh from the pages, so a counter that drifted on eviction or replacement shows up
    // as a difference from bytes.
    v.summed_bytes += directory::page_bytes(cp.page);
  }
  return v;
}

struct PagesFx {
  // Comes before db so that the directory outlives the database on destruction.
  orvtest::TempDir tmp;
  std::unique_ptr<StorageDb> db;

  explicit PagesFx(uint64_t cache_entries = config::Config{}.directory.cache_entries) {
    config::Config c;
    c.directory.cache_entries = cache_entries;
    db = db_test::make_db(tmp.path(), c);
  }
};

// Settings below 128 are raised to 128 and larger ones are used as given: 10 becomes 128, 129
// stays 129.
TEST(DirectoryPages, CacheLimitIsAtLeast128Entries) {
  struct {
    uint64_t setting, limit;
  } cases[] = {{0, 128}, {10, 128}, {128, 128}, {129, 129}, {262144, 262144}};
  for (auto c : cases) {
    PagesFx fx(c.setting);
    EXPECT_EQ(fx.db->dir_cache_limit(), c.limit) << c.setting;
  }
}

TEST(DirectoryPages, MissReadsAndCachesAHitReadsNothing) {
  PagesFx fx;
  auto refs = dense_pages(*fx.db, 1, 5);
  ASSERT_EQ(refs.size(), 1u);
  ASSERT_TRUE(fx.db->storage.flush());

  // Installed after the page is written and flushed, so the reads counted come from the loads
  // below.
  FaultFs ffs;
  platform::ScopedFs scoped(ffs);
  auto first = fx.db->load_page_any<DenseSegment>(refs[0]);
  ASSERT_TRUE(first) << message(first);
  EXPECT_GT(ffs.count(FaultFs::Op::Read), 0u);
  ASSERT_EQ((*first)->entries.size(), 5u);
  // The third entry: start 1 + 10 * 2 = 21, block id 1000 + 2.
  EXPECT_EQ((*first)->entries[2], dense(21, 10, 1002, 0));
  CacheView v = view(*fx.db);
  EXPECT_EQ(v.entries, 5u);
  EXPECT_EQ(v.offsets, std::set<uint64_t>{refs[0].offset});
  EXPECT_EQ(v.bytes, v.summed_bytes);
  EXPECT_GE(v.bytes, Caches::kPageBaseBytes + 5 * sizeof(DenseSegment));

  const uint64_t reads = ffs.count(FaultFs::Op::Read);
  auto again = fx.db->load_page_any<DenseSegment>(refs[0]);
  ASSERT_TRUE(again) << message(again);
  EXPECT_EQ(again->get(), first->get());  // the cached page itself, shared
  EXPECT_EQ(ffs.count(FaultFs::Op::Read), reads);
  EXPECT_EQ(view(*fx.db).entries, 5u);

  // A cached page that disagrees with the asked summary is refused and kept.
  PageRef other = refs[0];
  // One changed field is enough for the summary check to fail. That check runs on a cache hit
  // before any read, so the read count stays put and the cached page remains.
  other.max_block += 1;
  auto bad = fx.db->load_page_any<DenseSegment>(other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::Corruption);
  EXPECT_EQ(bad.error().message(),
            "block directory: page at byte " + std::to_string(refs[0].offset) + " contradicts its summary");
  EXPECT_EQ(ffs.count(FaultFs::Op::Read), reads);
  EXPECT_EQ(view(*fx.db).offsets, std::set<uint64_t>{refs[0].offset});
}

TEST(DirectoryPages, FullCacheEvictsLeastRecentlyUsedToThreeQuarters) {
  PagesFx fx(1000);
  auto refs = dense_pages(*fx.db, 33, 30);  // 990 entries
  std::vector<DenseSegment> last;
  // Starts lie far above the 9900 units covered by the first 33 pages, and 32 entries fill exactly
  // one page.
  for (uint64_t i = 0; i < 32; ++i) last.push_back(dense(100000 + 10 * i, 10, 5000 + i, 0));
  auto big = write_pages(*fx.db, last, 32);
  ASSERT_EQ(refs.size(), 33u);
  ASSERT_EQ(big.size(), 1u);

  for (const auto& r : refs) ASSERT_TRUE(fx.db->load_page_any<DenseSegment>(r));
  EXPECT_EQ(view(*fx.db).entries, 990u);                     // under the limit: nothing evicted
  ASSERT_TRUE(fx.db->load_page_any<DenseSegment>(refs[0]));  // the oldest becomes the newest

  ASSERT_TRUE(fx.db->load_page_any<DenseSegment>(big[0]));
  // 990 + 32 > 1000: pages go, oldest first, until at most 718 remain; ten
  // pages of 30 leave 690, then the new page adds 32.
  CacheView v = view(*fx.db);
  // The second load gave refs[0] a newer tick, so eviction starts at refs[1]. Nine pages would
  // leave 720, still above 718, so refs[1] to refs[10] go and refs[11] onward stay.
  std::set<uint64_t> want{refs[0].offset, big[0].offset};
  for (size_t i = 11; i < refs.size(); ++i) want.insert(refs[i].offset);
  EXPECT_EQ(v.offsets, want);
  EXPECT_EQ(v.entries, 722u);
  EXPECT_EQ(v.bytes, v.summed_bytes);
}

// The cache is keyed by offset alone, so a page of another kind may sit under the asked one. Such
// an entry counts as a miss and is replaced only once the new page has been decoded.
TEST(DirectoryPages, OtherKindAtTheOffsetIsDecodedAgain) {
  PagesFx fx;
  auto refs = dense_pages(*fx.db, 1, 4);
  ASSERT_EQ(refs.size(), 1u);
  const uint64_t off = refs[0].offset;

  // A sparse page of 3 entries cached under the dense page's offset, as a
  // cut-back file could leave it.
  std::vector<SparseSegment> sp{sparse(1, 1, 0, 40), sparse(2, 2, 0, 40), sparse(3, 3, 0, 40)};
  auto stale = std::make_shared<const segindex::Page<SparseSegment>>(segindex::Page<SparseSegment>::make(sp));
  {
    CacheGuard g(*fx.db->caches);
    directory::AnyPage any{stale};
    // Inserting by hand bypasses load_page_any, so both counters are raised here along with the
    // page; otherwise the totals checked below would be off from the start.
    g->dir_page_entries += 3;
    g->dir_page_bytes += directory::page_bytes(any);
    g->dir_pages[off] = directory::CachedPage{any, ++g->dir_page_tick};
  }

  // Asked as delete entries: the decoder refuses the dense page; the cache
  // keeps what it had.
  auto as_del = fx.db->load_page_any<DelEntry>(refs[0]);
  ASSERT_FALSE(as_del);
  EXPECT_EQ(as_del.error().message(), "block directory: page at byte " + std::to_string(off) + ": kind 1 expected 3");
  CacheView v = view(*fx.db);
  EXPECT_EQ(v.entries, 3u);
  EXPECT_EQ(v.bytes, v.summed_bytes);

  // Asked as dense: read, decoded and cached in place of the sparse page.
  auto page = fx.db->load_page_any<DenseSegment>(refs[0]);
  ASSERT_TRUE(page) << message(page);
  v = view(*fx.db);
  // The three sparse entries are taken off before the four dense ones are added; a plain overwrite
  // would leave 7.
  EXPECT_EQ(v.entries, 4u);
  EXPECT_EQ(v.bytes, directory::page_bytes(directory::AnyPage{*page}));
  EXPECT_EQ(v.bytes, v.summed_bytes);
  CacheGuard g(*fx.db->caches);
  EXPECT_TRUE(std::holds_alternative<segindex::PagePtr<DenseSegment>>(g->dir_pages.at(off).page));
}

TEST(DirectoryPages, DataBlocksMustEndAtOrBeforeThePage) {
  struct Case {
    bool sparse_page;
    uint64_t beyond;  // bytes the last payload reaches past the page offset
  } cases[] = {{false, 0}, {false, 1}, {true, 0}, {true, 1}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << (c.sparse_page ? "sparse" : "dense") << " +" << c.beyond);
    PagesFx fx;
    const uint64_t at = fx.db->storage.len();  // where the page block goes
    // The payload starts at at - 64 + 32 = at - 32, so a length of 32 ends exactly at the page and
    // is accepted, while 33 reaches one byte past it.
    const uint64_t block_off = at - 64;
    std::vector<PageRef> refs;
    // Starts out as success and takes over the error of either page type, so both branches share
    // the checks below.
    Result<void> loaded;
    if (c.sparse_page) {
      // The first entry ends early, at byte 40, and the one at the boundary comes last, so the
      // check has to go through the whole page to find it.
      refs = write_pages(*fx.db, std::vector{sparse(1, 1, 0, 8), sparse(9, 2, block_off, 32 + c.beyond)}, 32);
      ASSERT_EQ(refs.size(), 1u);
      auto r = fx.db->load_page_any<SparseSegment>(refs[0]);
      if (!r) loaded = fail(r.error());
    } else {
      refs = write_pages(*fx.db, std::vector{dense(1, 2, 1, 0, 16), dense(9, 1, 2, block_off, 32 + c.beyond)}, 32);
      ASSERT_EQ(refs.size(), 1u);
      auto r = fx.db->load_page_any<DenseSegment>(refs[0]);
      if (!r) loaded = fail(r.error());
    }
    // The expected boundary was worked out from the file length before writing, so it holds only
    // if the page block landed exactly there.
    ASSERT_EQ(refs[0].offset, at);
    if (c.beyond == 0) {
      EXPECT_TRUE(loaded) << message(loaded);
      EXPECT_EQ(view(*fx.db).entries, 2u);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), error::Kind::Corruption);
      EXPECT_EQ(loaded.error().message(),
                "block directory: page at byte " + std::to_string(at) + " refers to blocks behind it");
      // The position check comes before the insertion, so a refused page leaves no trace in the
      // cache.
      EXPECT_EQ(view(*fx.db).entries, 0u);
    }
  }
}

// Every load here must miss the cache, since a hit would hide the damage. Failed loads cache
// nothing, which lets refs[0] serve first for the I/O error and later for the checksum failure.
TEST(DirectoryPages, ReadFailures) {
  PagesFx fx;
  auto sys = db_test::append_system_record(*fx.db);
  ASSERT_TRUE(sys) << message(sys);
  auto refs = dense_pages(*fx.db, 2, 3);
  ASSERT_EQ(refs.size(), 2u);
  ASSERT_TRUE(fx.db->storage.flush());
  const std::string at0 = std::to_string(refs[0].offset);

  {
    // An I/O error reaches the caller as it is.
    FaultFs ffs;
    platform::ScopedFs scoped(ffs);
    ffs.fail_nth(FaultFs::Op::Read, 1, EIO, true);
    auto r = fx.db->load_page_any<DenseSegment>(refs[0]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->code, EIO);
  }
  EXPECT_EQ(view(*fx.db).entries, 0u);

  // A block that is no directory block.
  PageRef wrong = refs[0];
  // The block there is intact, so reading it succeeds and the load fails on the block kind, before
  // the summary is compared with anything.
  wrong.offset = sys->first;
  auto r = fx.db->load_page_any<DenseSegment>(wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "block directory: block at byte " + std::to_string(sys->first) + " is no directory page");

  // A checksum failure becomes a directory error naming the page.
  auto head = fx.db->read_header_at(refs[0].offset);
  ASSERT_TRUE(head) << message(head);
  // Byte 6 of the payload, behind the 32-byte header. The header was read beforehand to learn the
  // block id that the message names.
  db_test::flip_byte(*fx.db, refs[0].offset + 32 + 6);
  r = fx.db->load_page_any<DenseSegment>(refs[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
  EXPECT_EQ(r.error().message(), "block directory: page at byte " + at0 + ": block " + std::to_string(head->block_id) +
                                     ": payload CRC mismatch");

  // A damaged header likewise, whatever the header check says.
  db_test::flip_byte(*fx.db, refs[1].offset);
  r = fx.db->load_page_any<DenseSegment>(refs[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
  // Compares the prefix only, because the rest depends on which header check fails first.
  EXPECT_EQ(r.error().message().rfind("block directory: page at byte " + std::to_string(refs[1].offset) + ": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(view(*fx.db).entries, 0u);
}

}  // namespace
}  // namespace orvdb::db
