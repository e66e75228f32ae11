/*
 * Checks an append-only storage that collects appended bytes in a memory buffer in front of a
 * file. The tests append, flush, roll back or sync through a Storage and then compare its counters
 * with the file as read back from disk, so a byte that is only buffered shows up as missing there.
 * len() is flushed_len() plus buffered(), and much of the checking is about which of the two a
 * step changes. The StorageFaults tests put a fault layer under the storage that makes a chosen
 * system call fail, or drops unsynced operations as a crash would. The last test checks that layer
 * on its own.
 */
#include "engine/storage/storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "engine/platform/fs.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/platform.h"
#include "testing/testing.h"

namespace orvdb::storage {
namespace {

namespace fsys = std::filesystem;
using platform::Durability;
using platform::FaultFs;

// Both the default buffer limit and the size from which an append that does not fit skips the
// buffer. Tests use it exactly and one byte above it, because the comparisons at that edge differ.
constexpr size_t kMiB8 = 8388608;

// Bytes that show a misplaced or repeated range. The term i * 7 alone repeats after 256 bytes, so
// i >> 11 adds one more step per 2048 bytes: with seed 1, v[0] is 1 and v[2048] is 2, since 2048 *
// 7 is a multiple of 256. Different seeds tell neighbouring appends apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 11));
  return v;
}

// Asks the file system and not the Storage, so buffered bytes do not count.
uint64_t disk_size(const fsys::path& p) { return fsys::file_size(p); }

std::string disk_bytes(const fsys::path& p) { return orvtest::read_file(p); }

std::string as_string(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A storage over a new file in a temporary folder.
struct Fixture {
  // The order of the members matters: path is built from dir, and st opens path in its
  // initializer. Destruction runs backwards, so the storage goes before the folder object.
  orvtest::TempDir dir;
  fsys::path path = dir / "db";
  Storage st = open(false);

  // The first call, from the initializer of st, creates the file; later calls open the same file
  // again, which gives a test a second Storage beside fx.st or after its close.
  Storage open(bool readonly) {
    if (!fsys::exists(path)) {
      auto f = platform::create_new(path.string(), true);
      EXPECT_TRUE(f);
    }
    auto fd = platform::open_existing(path.string(), !readonly);
    EXPECT_TRUE(fd) << fd.error().to_string();
    // The storage is told its starting length, so the size is taken from the disk right before.
    // Bytes still buffered in another Storage are not part of it: flush or close that one first.
    uint64_t size = disk_size(path);
    // release() gives up the descriptor here, which leaves the Storage to close it.
    return Storage(fd->release(), size, Durability::Fsync, readonly);
  }
};

// Takes an expected of whatever value type. The success branch keeps error() from being called on
// a result that holds a value.
std::string message(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

TEST(Storage, BufferHoldsExactly8MiB) {
  Fixture fx;
  auto a = pattern(kMiB8, 1);
  // 0 + 8388608 bytes equal the limit and do not exceed it, so the append stays in memory although
  // it is as large as the whole buffer.
  ASSERT_TRUE(fx.st.append(a));
  EXPECT_EQ(fx.st.buffered(), kMiB8);
  EXPECT_EQ(fx.st.flushed_len(), 0u);
  EXPECT_EQ(disk_size(fx.path), 0u);
  // One byte more: the 8 MiB go to the file first, the byte is buffered.
  uint8_t one = 0xAB;
  // 8388608 + 1 is over the limit, so the full buffer is flushed. The new byte is far smaller than
  // the limit and therefore starts the next buffer.
  ASSERT_TRUE(fx.st.append({&one, 1}));
  EXPECT_EQ(disk_size(fx.path), kMiB8);
  EXPECT_EQ(fx.st.flushed_len(), kMiB8);
  EXPECT_EQ(fx.st.buffered(), 1u);
  EXPECT_EQ(fx.st.len(), kMiB8 + 1);
  EXPECT_EQ(disk_bytes(fx.path), as_string(a));
}

TEST(Storage, LargeAppendsGoStraightToTheFile) {
  Fixture fx;
  uint8_t one = 0x11;
  ASSERT_TRUE(fx.st.append({&one, 1}));
  auto a = pattern(kMiB8, 2);
  // The payload would fit an empty buffer, but 1 + 8388608 does not fit this one. After the flush
  // the payload is as large as the limit and is written without being copied into the buffer; the
  // order keeps the single byte in front.
  ASSERT_TRUE(fx.st.append(a));  // writes the byte, then 8 MiB directly
  EXPECT_EQ(fx.st.buffered(), 0u);
  EXPECT_EQ(fx.st.flushed_len(), kMiB8 + 1);
  auto b = pattern(kMiB8 + 12345, 3);  // more than 8 MiB, empty buffer
  ASSERT_TRUE(fx.st.append(b));
  EXPECT_EQ(fx.st.buffered(), 0u);
  // 1 + 8388608 + 8388608 + 12345 bytes.
  EXPECT_EQ(disk_size(fx.path), 2 * kMiB8 + 12346);
  std::string want = std::string(1, char(0x11)) + as_string(a) + as_string(b);
  EXPECT_EQ(disk_bytes(fx.path), want);
  EXPECT_LE(fx.st.buffer_capacity(), kMiB8);  // never grew
}

TEST(Storage, ALowerLimitWritesEarlierAndMovesWithTheStorage) {
  Fixture fx;
  fx.st.set_buffer_limit(16);
  auto a = pattern(10, 1), b = pattern(10, 2), c = pattern(16, 3);
  ASSERT_TRUE(fx.st.append(a));
  EXPECT_EQ(fx.st.buffered(), 10u);
  ASSERT_TRUE(fx.st.append(b));  // 20 > 16: the first 10 go out
  EXPECT_EQ(fx.st.flushed_len(), 10u);
  EXPECT_EQ(fx.st.buffered(), 10u);
  // The ten buffered bytes and the limit of 16 both have to travel with the move. With the default
  // limit, the next append would make 26 buffered bytes and write nothing.
  Storage moved = std::move(fx.st);
  ASSERT_TRUE(moved.append(c));  // at the limit: straight to the file
  EXPECT_EQ(moved.buffered(), 0u);
  EXPECT_EQ(disk_bytes(fx.path), as_string(a) + as_string(b) + as_string(c));
  moved.set_buffer_limit(kMiB8 + 1);  // never above the buffer's size
  ASSERT_TRUE(moved.append(pattern(kMiB8, 4)));
  EXPECT_EQ(moved.buffered(), kMiB8);
  uint8_t one = 5;
  ASSERT_TRUE(moved.append({&one, 1}));
  // 36 is 10 + 10 + 16 from the three small appends; the full buffer went out in front of the last
  // byte.
  EXPECT_EQ(moved.flushed_len(), 36u + kMiB8);
  EXPECT_EQ(moved.buffered(), 1u);
}

TEST(Storage, SmallAppendsAccumulateAndFlush) {
  Fixture fx;
  std::vector<uint8_t> all;
  for (int i = 0; i < 100; ++i) {
    // Growing lengths and 0 to 7 zeros keep the pieces off a common alignment. When i % 8 is 0,
    // append_zeros gets a length of zero and must succeed without adding anything.
    auto p = pattern(1000 + i, uint8_t(i));
    ASSERT_TRUE(fx.st.append(p));
    ASSERT_TRUE(fx.st.append_zeros(i % 8));
    all.insert(all.end(), p.begin(), p.end());
    all.insert(all.end(), i % 8, 0);
  }
  // The loop adds 104950 pattern bytes and 342 zeros, 105292 in total. That is far below the
  // limit, so nothing may have reached the file yet.
  EXPECT_EQ(disk_size(fx.path), 0u);
  EXPECT_EQ(fx.st.len(), all.size());
  ASSERT_TRUE(fx.st.flush());
  EXPECT_EQ(fx.st.buffered(), 0u);
  EXPECT_EQ(fx.st.flushed_len(), all.size());
  EXPECT_EQ(disk_bytes(fx.path), as_string(all));
  ASSERT_TRUE(fx.st.flush());  // empty: nothing
}

TEST(Storage, ReadsSpanFileAndBuffer) {
  Fixture fx;
  auto a = pattern(5000, 9), b = pattern(3000, 77);
  ASSERT_TRUE(fx.st.append(a));
  ASSERT_TRUE(fx.st.flush());
  ASSERT_TRUE(fx.st.append(b));
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  // Bytes 0 to 4999 lie in the file and 5000 to 7999 in the buffer. The range {4990, 20} takes ten
  // bytes from each, and {8000, 0} shows that an empty read right at the end is allowed.
  struct {
    uint64_t off, len;
  } ranges[] = {{0, 8000}, {4990, 20}, {0, 5000}, {5000, 3000}, {123, 0}, {8000, 0}, {6000, 100}, {10, 10}};
  for (auto r : ranges) {
    auto got = fx.st.read_vec(r.off, r.len);
    ASSERT_TRUE(got) << message(got);
    EXPECT_EQ(*got, std::vector<uint8_t>(all.begin() + r.off, all.begin() + r.off + r.len)) << r.off;
  }
  std::vector<uint8_t> dest(10);
  // The read would end at 8005, five bytes too far. It fails as a whole and counts as corruption,
  // not as an I/O error, because a caller asked for bytes that the store does not have.
  auto past = fx.st.read_exact_at(7995, dest);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), error::Kind::Corruption);
  EXPECT_EQ(past.error().message(), "read 7995..8005 beyond end of file 8000");
  auto vec = fx.st.read_vec(7999, 2);
  ASSERT_FALSE(vec);
  EXPECT_EQ(vec.error().message(), "read at 7999 (length 2) beyond end of file 8000");
  // 10 + UINT64_MAX wraps round to 9, which looks like an end inside the file. A check that
  // compares the plain sum with the length would let this through.
  auto wrap = fx.st.read_vec(10, UINT64_MAX);
  ASSERT_FALSE(wrap);
  EXPECT_EQ(wrap.error().message(), "read at 10 (length 18446744073709551615) beyond end of file 8000");
}

TEST(Storage, RollbackIntoBufferAndIntoFile) {
  Fixture fx;
  auto a = pattern(4000, 1), b = pattern(2000, 2);
  ASSERT_TRUE(fx.st.append(a));
  ASSERT_TRUE(fx.st.flush());
  ASSERT_TRUE(fx.st.append(b));
  // Within the buffer: the file is untouched.
  ASSERT_TRUE(fx.st.rollback_to(5000));
  EXPECT_EQ(fx.st.len(), 5000u);
  EXPECT_EQ(fx.st.buffered(), 1000u);
  EXPECT_EQ(disk_size(fx.path), 4000u);
  // Beyond the visible end: nothing changes.
  ASSERT_TRUE(fx.st.rollback_to(9000));
  EXPECT_EQ(fx.st.len(), 5000u);
  // Into the file: buffer dropped, file cut.
  ASSERT_TRUE(fx.st.rollback_to(1500));
  EXPECT_EQ(fx.st.len(), 1500u);
  EXPECT_EQ(fx.st.buffered(), 0u);
  EXPECT_EQ(disk_size(fx.path), 1500u);
  EXPECT_EQ(disk_bytes(fx.path), as_string(std::vector<uint8_t>(a.begin(), a.begin() + 1500)));
  // Appends continue at the new end.
  ASSERT_TRUE(fx.st.append(b));
  ASSERT_TRUE(fx.st.flush());
  // 1500 bytes kept plus 2000 appended. A write position left at 4000 would give a longer file
  // with a gap.
  EXPECT_EQ(disk_size(fx.path), 3500u);
}

TEST(Storage, TruncateFlushesFirst) {
  Fixture fx;
  ASSERT_TRUE(fx.st.append(pattern(3000, 5)));
  // Nothing is on disk before this call, so the 1000 bytes found there afterwards must come from a
  // flush that ran before the cut.
  ASSERT_TRUE(fx.st.truncate(1000));
  EXPECT_EQ(fx.st.len(), 1000u);
  EXPECT_EQ(fx.st.buffered(), 0u);
  EXPECT_EQ(disk_size(fx.path), 1000u);
  auto p = pattern(3000, 5);
  EXPECT_EQ(disk_bytes(fx.path), as_string(std::vector<uint8_t>(p.begin(), p.begin() + 1000)));
}

TEST(Storage, WriteFileAtBypassesTheBuffer) {
  Fixture fx;
  ASSERT_TRUE(fx.st.append(std::vector<uint8_t>(8192, 0)));
  ASSERT_TRUE(fx.st.flush());
  ASSERT_TRUE(fx.st.append(pattern(100, 3)));
  auto slot = pattern(4096, 42);
  // The target, 4096 to 8191, lies wholly in the flushed part. The write goes there at once and
  // leaves the 100 pending bytes and the append position alone.
  ASSERT_TRUE(fx.st.write_file_at(slot, 4096));
  EXPECT_EQ(fx.st.buffered(), 100u);
  auto back = fx.st.read_vec(4096, 4096);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, slot);
}

TEST(Storage, ReadOnlyRefusesWrites) {
  Fixture fx;
  ASSERT_TRUE(fx.st.append(pattern(100, 1)));
  // Closing writes the 100 buffered bytes; without it the read-only storage would open an empty
  // file.
  ASSERT_TRUE(fx.st.close());
  Storage ro = fx.open(true);
  const std::string msg = "database is opened read-only (readonly=True); writing is not possible";
  uint8_t x = 0;
  // The four calls run here, before the loop looks at a result. The list deduces one element type,
  // so a call with a different return type cannot be added to it.
  auto checks = {
      ro.append({&x, 1}), ro.write_file_at({&x, 1}, 0), ro.rollback_to(10), ro.truncate(10),
  };
  for (const auto& r : checks) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Orvdb);
    EXPECT_EQ(r.error().message(), msg);
  }
  // Success and the flag are separate answers: a read-only storage has nothing to make durable, so
  // the call succeeds but reports no barrier.
  auto barrier = ro.fsync_barrier();
  ASSERT_TRUE(barrier);
  EXPECT_FALSE(*barrier);
  EXPECT_TRUE(ro.sync());
  auto got = ro.read_vec(0, 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pattern(100, 1));
}

TEST(Storage, ExtendView) {
  Fixture fx;
  ASSERT_TRUE(fx.st.append(pattern(100, 1)));
  auto writable = fx.st.extend_view(100);
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().message(), "extend_view requires a read-only storage");
  // The second storage takes its length from the disk, so the 100 bytes have to be there first.
  ASSERT_TRUE(fx.st.flush());
  Storage ro = fx.open(true);
  ASSERT_TRUE(ro.extend_view(40));  // never lowers
  EXPECT_EQ(ro.len(), 100u);
  ASSERT_TRUE(fx.st.append(pattern(50, 2)));
  ASSERT_TRUE(fx.st.flush());
  // The reader keeps its old length while the file grows and sees the new bytes only once told the
  // new boundary. That boundary is checked against the present file size, which is why 150 passes
  // and 151 does not.
  ASSERT_TRUE(ro.extend_view(150));  // another writer's newer commit
  EXPECT_EQ(ro.len(), 150u);
  auto beyond = ro.extend_view(151);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), error::Kind::Corruption);
  EXPECT_EQ(beyond.error().message(), "commit boundary 151 lies outside the file (150 bytes)");
}

TEST(Storage, CloseWritesBufferAndIsFinal) {
  Fixture fx;
  ASSERT_TRUE(fx.st.append(pattern(300, 4)));
  ASSERT_TRUE(fx.st.close());
  ASSERT_TRUE(fx.st.close());  // twice
  EXPECT_EQ(disk_bytes(fx.path), as_string(pattern(300, 4)));
  EXPECT_TRUE(fx.st.is_closed());
  std::vector<uint8_t> dest(10);
  // The range was valid before the close, so only a check of the closed state can refuse it.
  auto r = fx.st.read_exact_at(0, dest);  // inside the former visible length
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is closed");
  uint8_t x = 0;
  EXPECT_EQ(fx.st.append({&x, 1}).error().message(), "database is closed");
  EXPECT_EQ(fx.st.fsync_barrier().error().message(), "database is closed");
  EXPECT_EQ(fx.st.rollback_to(0).error().message(), "database is closed");
  EXPECT_TRUE(fx.st.flush());  // empty buffer: no-op even when closed
}

TEST(Storage, BarrierAndSync) {
  Fixture fx;
  ASSERT_TRUE(fx.st.append(pattern(10, 1)));
  ASSERT_TRUE(fx.st.flush());
  auto b = fx.st.fsync_barrier();
  ASSERT_TRUE(b) << message(b);
  EXPECT_TRUE(*b);
  EXPECT_TRUE(fx.st.sync());
}

// ---- through the fault layer ----

TEST(StorageFaults, FailedBufferWriteKeepsBufferForRetry) {
  Fixture fx;
  FaultFs faults;
  // Installed after the fixture, so creating and opening the file do not pass through the fault
  // layer and are not counted.
  platform::ScopedFs guard(faults);
  auto a = pattern(1000, 1);
  ASSERT_TRUE(fx.st.append(a));
  // Counting starts at this call: 1 means the next write, however many went before. The fault
  // fires once, so the retry below gets through.
  faults.fail_nth(FaultFs::Op::Write, 1, ENOSPC);
  auto r = fx.st.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_EQ(r.error().io_error()->code, ENOSPC);
  EXPECT_EQ(fx.st.buffered(), 1000u);
  EXPECT_EQ(fx.st.flushed_len(), 0u);
  EXPECT_FALSE(fx.st.is_failed());  // a write error is not a lost sync
  ASSERT_TRUE(fx.st.flush());
  EXPECT_EQ(disk_bytes(fx.path), as_string(a));
  // A failed direct write of a large append leaves the flushed length.
  faults.fail_nth(FaultFs::Op::Write, 1, EIO);
  // One byte more than the buffer can hold, so this is a direct write. Its failure must leave the
  // length at 1000, or later appends would follow bytes that may not be there.
  EXPECT_FALSE(fx.st.append(pattern(kMiB8 + 1, 2)));
  EXPECT_EQ(fx.st.len(), 1000u);
  EXPECT_EQ(fx.st.buffered(), 0u);
}

// Long writes go out in pieces: a fault on a later piece fails the whole
// flush or direct write, which leaves the flushed length where it was, and a
// retry writes every byte again.
TEST(StorageFaults, FaultOnALaterPieceOfALongWrite) {
  Fixture fx;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto a = pattern(kMiB8, 4);
  ASSERT_TRUE(fx.st.append(a));
  // Pieces one and two have gone out when the third fails. The flushed length still says 0, so the
  // retry starts at offset 0 and overwrites them with the same bytes.
  faults.fail_nth(FaultFs::Op::Write, 3, EIO);
  EXPECT_FALSE(fx.st.flush());
  EXPECT_EQ(fx.st.buffered(), kMiB8);
  EXPECT_EQ(fx.st.flushed_len(), 0u);
  ASSERT_TRUE(fx.st.flush());
  EXPECT_EQ(fx.st.flushed_len(), kMiB8);

  auto b = pattern(kMiB8 + 777, 5);  // straight to the file
  faults.fail_nth(FaultFs::Op::Write, 7, ENOSPC);
  EXPECT_FALSE(fx.st.append(b));
  EXPECT_EQ(fx.st.len(), kMiB8);
  ASSERT_TRUE(fx.st.append(b));
  ASSERT_TRUE(fx.st.flush());
  EXPECT_EQ(fx.st.len(), 2 * kMiB8 + 777);
  EXPECT_EQ(disk_bytes(fx.path), as_string(a) + as_string(b));
}

TEST(StorageFaults, FailedSyncSurfacesAndRefusesFurtherWrites) {
  // Both ways to sync must leave the storage in the same failed state.
  for (bool barrier : {false, true}) {
    Fixture fx;
    FaultFs faults;
    platform::ScopedFs guard(faults);
    ASSERT_TRUE(fx.st.append(pattern(100, 1)));
    ASSERT_TRUE(fx.st.flush());
    faults.fail_nth(FaultFs::Op::Sync, 1, EIO);
    if (barrier) {
      auto r = fx.st.fsync_barrier();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().io_error()->code, EIO);
    } else {
      auto r = fx.st.sync();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().io_error()->code, EIO);
    }
    // The state outlasts the single injected fault: after a failed fsync the kernel may drop the
    // dirty pages or mark them clean, so a later sync that succeeds would prove nothing about the
    // earlier bytes.
    EXPECT_TRUE(fx.st.is_failed());
    const std::string refused =
        "durability state unclear after a failed sync or cut-back of the database file; reopen the database";
    uint8_t x = 1;
    auto ap = fx.st.append({&x, 1});
    ASSERT_FALSE(ap);
    EXPECT_EQ(ap.error().kind(), error::Kind::Orvdb);
    EXPECT_EQ(ap.error().message(), refused);
    EXPECT_EQ(fx.st.write_file_at({&x, 1}, 0).error().message(), refused);
    EXPECT_EQ(fx.st.sync().error().message(), refused);
    EXPECT_EQ(fx.st.fsync_barrier().error().message(), refused);
    EXPECT_EQ(fx.st.rollback_to(0).error().message(), refused);
    EXPECT_EQ(fx.st.truncate(0).error().message(), refused);
    // Reads still work; closing reports the state; a fresh open is
    // writable again.
    EXPECT_TRUE(fx.st.read_vec(0, 100));
    EXPECT_EQ(fx.st.close().error().message(), refused);
    // The failed state belongs to the Storage object and not to the file, so a new one over the
    // same path starts without it.
    Storage again = fx.open(false);
    EXPECT_TRUE(again.append({&x, 1}));
  }
}

// Bytes still buffered when a sync fails are never written: close must not
// pass that off as a clean close.
TEST(StorageFaults, CloseAfterAFailedSyncReportsTheLostBytes) {
  Fixture fx;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto a = pattern(100, 1);
  ASSERT_TRUE(fx.st.append(a));
  ASSERT_TRUE(fx.st.flush());
  ASSERT_TRUE(fx.st.append(pattern(50, 2)));  // buffered
  faults.fail_nth(FaultFs::Op::Sync, 1, EIO);
  ASSERT_FALSE(fx.st.sync());
  auto r = fx.st.close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Orvdb);
  EXPECT_EQ(r.error().message(),
            "durability state unclear after a failed sync or cut-back of the database file; reopen the database");
  EXPECT_TRUE(fx.st.is_closed());
  // The 50 pending bytes are discarded, not kept for a retry, and the error from close is the
  // caller's only notice of that. The file keeps just the first 100.
  EXPECT_EQ(fx.st.buffered(), 0u);
  EXPECT_EQ(disk_bytes(fx.path), as_string(a));
  EXPECT_TRUE(fx.st.close());  // the second close has nothing left to say
}

TEST(StorageFaults, FailingCloseIsReported) {
  Fixture fx;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  ASSERT_TRUE(fx.st.append(pattern(10, 1)));
  faults.fail_nth(FaultFs::Op::Close, 1, EIO);
  // The buffer is written before the descriptor is closed, so the ten bytes are in the file
  // although the call reports EIO. The storage counts as closed all the same.
  auto r = fx.st.close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->code, EIO);
  EXPECT_TRUE(fx.st.is_closed());
  EXPECT_EQ(disk_bytes(fx.path), as_string(pattern(10, 1)));
}

TEST(StorageFaults, ReadErrorsPassThrough) {
  Fixture fx;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto a = pattern(4000, 1), b = pattern(1000, 2);
  ASSERT_TRUE(fx.st.append(a));
  ASSERT_TRUE(fx.st.flush());
  ASSERT_TRUE(fx.st.append(b));
  faults.fail_nth(FaultFs::Op::Read, 1, EIO);
  std::vector<uint8_t> dest(200);
  // From the buffer alone: no read of the file, the fault stays armed.
  ASSERT_TRUE(fx.st.read_exact_at(4500, dest));
  EXPECT_EQ(faults.count(FaultFs::Op::Read), 0u);
  // With a length of 200, offset 100 stays in the file, while 3900 needs 100 bytes from the file
  // and 100 from the buffer. A failing file part must fail the mixed read too.
  for (uint64_t off : {uint64_t{100}, uint64_t{3900}}) {  // the file, and the file plus the buffer
    faults.fail_nth(FaultFs::Op::Read, 1, EIO);
    auto r = fx.st.read_exact_at(off, dest);
    ASSERT_FALSE(r) << off;
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    EXPECT_EQ(r.error().io_error()->code, EIO);
    auto v = fx.st.read_vec(off, 200);
    ASSERT_TRUE(v) << message(v);
  }
  auto v = fx.st.read_vec(3900, 200);
  std::vector<uint8_t> want(a.begin() + 3900, a.end());
  want.insert(want.end(), b.begin(), b.begin() + 100);
  EXPECT_EQ(*v, want);
}

TEST(StorageFaults, BarrierFallsBackToFullSync) {
  Fixture fx;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  // EINVAL means that this kind of sync is not supported, unlike EIO, so the storage tries a full
  // sync and does not enter the failed state. The flag is false because the barrier itself did not
  // do the work.
  faults.fail_nth(FaultFs::Op::Sync, 1, EINVAL);  // fdatasync refused, fsync runs
  auto r = fx.st.fsync_barrier();
  ASSERT_TRUE(r) << message(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(faults.count(FaultFs::Op::Sync), 2u);
  EXPECT_FALSE(fx.st.is_failed());
}

TEST(StorageFaults, FailedCutBackIsReportedAndRefusesWrites) {
  Fixture fx;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  ASSERT_TRUE(fx.st.append(pattern(500, 1)));
  ASSERT_TRUE(fx.st.flush());
  faults.fail_nth(FaultFs::Op::Truncate, 1, EIO);
  // The file may still hold the 400 bytes that were to go, so its end no longer surely matches the
  // storage's length, and further appends are refused.
  auto r = fx.st.rollback_to(100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_TRUE(fx.st.is_failed());
  uint8_t x = 0;
  EXPECT_FALSE(fx.st.append({&x, 1}));

  Fixture fx2;
  // Armed before the append on purpose: neither the append nor the flush inside truncate() cuts
  // the file, so the fault waits for the cut itself.
  faults.fail_nth(FaultFs::Op::Truncate, 1, EIO);
  ASSERT_TRUE(fx2.st.append(pattern(500, 1)));
  EXPECT_FALSE(fx2.st.truncate(100));
  EXPECT_TRUE(fx2.st.is_failed());
}

TEST(StorageFaults, CrashAfterUnsyncedAppendKeepsOnlySyncedBytes) {
  Fixture fx;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto a = pattern(3000, 1), b = pattern(2000, 2);
  ASSERT_TRUE(fx.st.append(a));
  ASSERT_TRUE(fx.st.flush());
  ASSERT_TRUE(fx.st.sync());
  ASSERT_TRUE(fx.st.append(b));
  ASSERT_TRUE(fx.st.flush());
  ASSERT_TRUE(fx.st.write_file_at(pattern(16, 9), 100));  // unsynced overwrite
  // One write for the flushed 2000 bytes and one for the 16-byte overwrite. The crash has to undo
  // both, which includes putting back the old bytes at offset 100.
  EXPECT_EQ(faults.unsynced_ops(), 2u);
  faults.crash_to_synced();
  EXPECT_EQ(disk_bytes(fx.path), as_string(a));
  // The dead process writes nothing more.
  ASSERT_TRUE(fx.st.append(b));  // buffered only
  EXPECT_FALSE(fx.st.flush());
  EXPECT_FALSE(fx.st.close());
  EXPECT_EQ(disk_bytes(fx.path), as_string(a));
}

TEST(StorageFaults, CrashKeepsAPrefixAndTearsTheNextWrite) {
  Fixture fx;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto a = pattern(1000, 1), b = pattern(1000, 2), c = pattern(1000, 3);
  ASSERT_TRUE(fx.st.append(a));
  // sync() covers what is in the file and does not flush first. To make appended bytes durable a
  // caller needs flush() and then sync(), in that order.
  ASSERT_TRUE(fx.st.sync());  // the buffer is not flushed: nothing synced yet
  ASSERT_TRUE(fx.st.flush());
  ASSERT_TRUE(fx.st.sync());
  ASSERT_TRUE(fx.st.append(b));
  ASSERT_TRUE(fx.st.flush());
  ASSERT_TRUE(fx.st.append(c));
  ASSERT_TRUE(fx.st.flush());
  size_t seen_ops = 0;
  // The callback gets the number of unsynced operations for the path, here the writes of b and c,
  // and picks the cut: one operation kept whole and 300 bytes of the next, which leaves 1000 +
  // 1000 + 300 bytes.
  faults.crash([&](const std::string& path, size_t ops) {
    EXPECT_EQ(path, fx.path.string());
    seen_ops = ops;
    return FaultFs::Cut{1, 300};  // b whole, the first 300 bytes of c
  });
  EXPECT_EQ(seen_ops, 2u);
  std::string want = as_string(a) + as_string(b) + as_string(std::vector<uint8_t>(c.begin(), c.begin() + 300));
  EXPECT_EQ(disk_bytes(fx.path), want);
}

TEST(StorageFaults, CrashUndoesUnsyncedCutBack) {
  Fixture fx;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto a = pattern(4000, 1);
  ASSERT_TRUE(fx.st.append(a));
  ASSERT_TRUE(fx.st.flush());
  ASSERT_TRUE(fx.st.sync());
  // A cut is durable only after a sync, just like a write. The crash brings back the full 4000
  // bytes, including the first 500 that were overwritten after the cut.
  ASSERT_TRUE(fx.st.rollback_to(1000));
  ASSERT_TRUE(fx.st.append(pattern(500, 7)));
  ASSERT_TRUE(fx.st.flush());
  faults.crash_to_synced();
  EXPECT_EQ(disk_bytes(fx.path), as_string(a));
}

TEST(StorageFaults, RandomCrashesAlwaysLeaveSyncedPrefixPlusWholeWrites) {
  // Fixed seeds make a failing case repeatable; the seed is printed with the failure.
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    Fixture fx;
    FaultFs faults;
    platform::ScopedFs guard(faults);
    std::vector<uint8_t> synced;
    std::vector<std::vector<uint8_t>> writes;
    for (int i = 0; i < 6; ++i) {
      // Lengths run from 700 to 1200. The first three, 2400 bytes, get synced and the other 3300
      // do not, so the file must end up with 2400 to 5700 bytes.
      auto p = pattern(700 + 100 * i, uint8_t(seed * 10 + i));
      ASSERT_TRUE(fx.st.append(p));
      ASSERT_TRUE(fx.st.flush());
      writes.push_back(p);
      if (i == 2) {  // the first three writes become durable
        ASSERT_TRUE(fx.st.sync());
        for (auto& w : writes) synced.insert(synced.end(), w.begin(), w.end());
        writes.clear();
      }
    }
    faults.crash_random(seed);
    std::string got = disk_bytes(fx.path);
    // Has to stop the test on failure: the subtractions below are unsigned and would wrap if
    // synced bytes were missing.
    ASSERT_GE(got.size(), synced.size());
    EXPECT_EQ(got.substr(0, synced.size()), as_string(synced)) << seed;
    // What follows is a prefix of the unsynced writes in order.
    std::vector<uint8_t> rest;
    for (auto& w : writes) rest.insert(rest.end(), w.begin(), w.end());
    ASSERT_LE(got.size() - synced.size(), rest.size()) << seed;
    // The cut may fall inside a write, so this compares bytes and does not ask for whole writes.
    EXPECT_EQ(got.substr(synced.size()), as_string(rest).substr(0, got.size() - synced.size())) << seed;
  }
}

TEST(FaultFs, FailsTheNthCallOnlyAndCountsEvents) {
  orvtest::TempDir dir;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto f = platform::create_new((dir / "f").string(), true);
  ASSERT_TRUE(f);
  faults.fail_nth(FaultFs::Op::Write, 3, EIO);
  int fails = 0;
  for (int i = 0; i < 5; ++i)
    if (platform::fs().pwrite(f->get(), "x", 1, i) < 0) ++fails;
  EXPECT_EQ(fails, 1);
  // The failed call counts as well, so the number is that of attempts and not of successes.
  EXPECT_EQ(faults.count(FaultFs::Op::Write), 5u);
  // A sticky fault fails the chosen call and those after it until clear_faults().
  faults.fail_nth(FaultFs::Op::Write, 1, EIO, /*sticky=*/true);
  EXPECT_LT(platform::fs().pwrite(f->get(), "x", 1, 0), 0);
  EXPECT_LT(platform::fs().pwrite(f->get(), "x", 1, 0), 0);
  faults.clear_faults();
  EXPECT_EQ(platform::fs().pwrite(f->get(), "x", 1, 0), 1);
  auto ev = faults.events();
  size_t failed_writes = 0;
  for (auto& e : ev)
    if (e.op == FaultFs::Op::Write && e.err == EIO) ++failed_writes;
  // One from the single fault and two from the sticky one.
  EXPECT_EQ(failed_writes, 3u);
  faults.fail_nth(FaultFs::Op::Rename, 1, EXDEV);
  auto r = platform::rename_no_replace((dir / "f").string(), (dir / "g").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->code, EXDEV);
  // A refused rename must leave the source in place.
  EXPECT_TRUE(fsys::exists(dir / "f"));
}

}  // namespace
}  // namespace orvdb::storage
