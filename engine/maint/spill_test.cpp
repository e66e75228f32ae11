/*
 * Exercises temporary merge runs against real files: lifetime of the unnamed file, round trips,
 * damage and I/O failures. Most tests write cells with write_run and read them back with read_run,
 * which also checks that the stream finished exactly at the run's end. The damage tests change
 * bytes behind the stream's back through the file descriptor, then compare the reason that
 * damage_of extracts from the error. The fixture gives each test its own folder and file, so
 * offsets start at 0 unless the test writes an earlier run.
 */
#include "engine/maint/spill.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db::merge {
namespace {

using nat::Nat;
using platform::FaultFs;

struct Cell {
  Nat u;
  Nat v;
  uint64_t block = 0;
  uint8_t flags = 0;
  std::optional<uint8_t> type;
  std::vector<uint8_t> data;
};

// The bytes repeat every 256 positions except for the i >> 9 term, which tells larger shifts
// apart: the byte at 4096 is 8 more than the byte at 0, so data read one 4 KiB window off does not
// match.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return b;
}

Nat big(uint32_t tens, uint64_t plus) { return Nat::add_u64(Nat::pow10(tens), plus); }

// A failed record returns before finish, so the file's end stays where it was and the next run
// starts at the same place.
Result<std::optional<TempRun>> write_run(const std::shared_ptr<TempFile>& f, const std::vector<Cell>& cells) {
  TempWriter w(f);
  for (const Cell& c : cells) ORV_TRY(w.record(c.u, c.v, c.block, c.flags, c.type, c.data));
  return w.finish();
}

// Every record of the run; the data of every `skip_every`-th record is left
// for advance to skip (its data stays empty).
Result<std::vector<Cell>> read_run(const TempRun& run, size_t buf, size_t skip_every = 0) {
  ORV_ASSIGN(TempStream s, TempStream::open(run, buf));
  std::vector<Cell> out;
  while (s.head()) {
    // h refers to the head inside the stream, which advance resets, so its fields are copied into
    // c before moving on.
    const TempHead& h = *s.head();
    Cell c{h.u, h.v, h.block_id, h.flags, h.type, {}};
    // out.size() is the index of the current record: with skip_every 2, records 0, 2, 4 and so on
    // keep their data unread. expect_cells applies the same test to i.
    if (skip_every == 0 || out.size() % skip_every != 0) {
      ORV_ASSIGN(c.data, s.take_bytes(h.data_len, buf));
    }
    out.push_back(std::move(c));
    ORV_TRY(s.advance(buf));
  }
  if (!s.finished() || s.position() != run.end || s.records() != out.size())
    return fail(error::Error::orvdb("stream ended without finishing"));
  return out;
}

void expect_cells(const std::vector<Cell>& got, const std::vector<Cell>& want, size_t skip_every = 0) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].u, want[i].u);
    EXPECT_EQ(got[i].v, want[i].v);
    EXPECT_EQ(got[i].block, want[i].block);
    EXPECT_EQ(got[i].flags, want[i].flags);
    EXPECT_EQ(got[i].type, want[i].type);
    if (skip_every == 0 || i % skip_every != 0) {
      EXPECT_EQ(got[i].data, want[i].data);
    }
  }
}

// Returns the reason between the parentheses, such as "CRC". An error of another kind or wording
// comes back in angle brackets, so it equals none of the expected reasons and still shows in the
// failure output.
std::string damage_of(const error::Error& e) {
  if (e.kind() != error::Kind::Corruption) return "<" + e.to_string() + ">";
  const std::string p = "temporary merge run damaged (";
  const std::string& m = e.message();
  if (m.rfind(p, 0) != 0 || m.back() != ')') return "<" + m + ">";
  return m.substr(p.size(), m.size() - p.size() - 1);
}

// Writes through the descriptor and not through TempFile, so the file's recorded end position is
// unaffected.
void poke(const TempFile& f, uint64_t pos, uint8_t byte) { ASSERT_EQ(::pwrite(f.fd(), &byte, 1, off_t(pos)), 1); }

uint8_t peek_byte(const TempFile& f, uint64_t pos) {
  uint8_t b = 0;
  EXPECT_EQ(::pread(f.fd(), &b, 1, off_t(pos)), 1);
  return b;
}

// The file is created inside dir, so dir has to be declared first; on teardown the file is then
// released before the folder.
struct SpillTest : ::testing::Test {
  orvtest::TempDir dir;
  std::shared_ptr<TempFile> file = TempFile::create(dir.path().string()).value();
};

// ---- the temporary file ----

TEST_F(SpillTest, FileIsUnnamedPrivateAndClosesWithLastReference) {
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  struct stat st {};
  ASSERT_EQ(::fstat(file->fd(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto run = write_run(file, {Cell{1, 2, 3, 0, std::nullopt, {9}}}).value();
  ASSERT_TRUE(run);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The number is kept because file is about to be reset; fcntl can then tell whether the
  // descriptor is still open.
  const int fd = file->fd();
  file.reset();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // the run still holds it
  run.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SpillFile, MissingFolderFails) {
  orvtest::TempDir dir;
  auto f = TempFile::create((dir / "absent").string());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().io_error(), nullptr);
}

// ---- round trips ----

std::vector<Cell> sample_cells() {
  // The values sit on encoding limits: 127 is the last one-byte varint and 128 the first of two
  // bytes (80 01). 10^40 + 3 needs 133 bits, thus 19 bytes, which is more than the 16 that read_vu
  // looks ahead and sends it into its byte-by-byte loop.
  return {
      Cell{0, 0, 0, 0, std::nullopt, {}},                                       // 0 data bytes, no type
      Cell{1, 5, 7, 0b001, std::nullopt, {}},                                   // tombstone
      Cell{1, 6, 7, 0b100, std::nullopt, {}},                                   // None
      Cell{2, 127, 8, 0b010, 1, pattern(3, 1)},                                 // explicit type, low code
      Cell{2, 128, 8, 0b010, 15, pattern(300, 2)},                              // highest type code
      Cell{big(25, 1), big(40, 3), UINT64_MAX, 0, 6, pattern(5, 3)},            // u, v beyond 64 bits
      Cell{big(60, 0), 0, 1, 0, std::nullopt, pattern((3u << 20) + 17, 4)},     // over the buffer
      Cell{big(60, 1), Nat(UINT64_MAX), 2, 0, 7, pattern(kRunBuffer - 40, 5)},  // crosses the flush
      Cell{big(61, 0), 1, 3, 0b110, std::nullopt, {}},
  };
}

TEST_F(SpillTest, CellsRoundTripWithEveryWindowSize) {
  const auto cells = sample_cells();
  auto run = write_run(file, cells).value();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->start, 0u);
  EXPECT_EQ(run->end, file->end());
  struct stat st {};
  ASSERT_EQ(::fstat(file->fd(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), run->end);

  for (size_t buf : {kRunWindowMin, size_t{64} << 10, kRunBuffer}) {
    // Skip 2 leaves out record 6, whose 3 MiB + 17 bytes advance passes over in four pieces: three
    // of 1 MiB and one of 17 bytes.
    for (size_t skip : {size_t{0}, size_t{2}}) {
      SCOPED_TRACE(testing::Message() << "buf " << buf << " skip " << skip);
      auto got = read_run(*run, buf, skip);
      ASSERT_TRUE(got) << got.error().to_string();
      expect_cells(*got, cells, skip);
    }
  }
}

TEST_F(SpillTest, RunsShareTheFileBackToBack) {
  const auto a_cells = sample_cells();
  std::vector<Cell> b_cells = {Cell{3, 4, 5, 0, 2, pattern(10, 9)}, Cell{3, 5, 5, 1, std::nullopt, {}}};
  auto a = write_run(file, a_cells).value();
  ASSERT_TRUE(a);
  auto none = write_run(file, {}).value();
  EXPECT_FALSE(none);  // its bytes stay unused
  const uint64_t after_empty = file->end();
  // An empty run still takes 21 bytes: the 8 of the magic, then 1 for the end marker, 8 for the
  // count and 4 for the CRC.
  EXPECT_EQ(after_empty, a->end + kRunMagic.size() + 13);
  auto b = write_run(file, b_cells).value();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->start, after_empty);
  EXPECT_EQ(b->file, a->file);

  // Read interleaved, as a merge would.
  const size_t buf = run_buffer_size(2);
  auto sa = TempStream::open(*a, buf).value();
  auto sb = TempStream::open(*b, buf).value();
  size_t ia = 0, ib = 0;
  // The two streams keep separate windows and positions over one file. Run a leaves all data to
  // advance while run b takes it first, and b ends after two rounds while a goes on alone.
  while (sa.head() || sb.head()) {
    if (sa.head()) {
      EXPECT_EQ(sa.head()->u, a_cells[ia].u);
      ++ia;
      ASSERT_TRUE(sa.advance(buf));
    }
    if (sb.head()) {
      EXPECT_EQ(sb.head()->v, b_cells[ib].v);
      EXPECT_EQ(sb.take_bytes(sb.head()->data_len, buf).value(), b_cells[ib].data);
      ++ib;
      ASSERT_TRUE(sb.advance(buf));
    }
  }
  EXPECT_EQ(ia, a_cells.size());
  EXPECT_EQ(ib, b_cells.size());
  EXPECT_TRUE(sa.finished() && sb.finished());
}

TEST(SpillBuffer, WindowSizeSharesTheBudget) {
  // 0 runs count as 1. 8192 runs give exactly 4096 bytes, and 100000 would give 335, which is
  // raised to the minimum.
  const std::pair<size_t, size_t> cases[] = {{0, kRunBuffer},        {1, kRunBuffer}, {32, kRunBuffer},
                                             {33, (32u << 20) / 33}, {8192, 4096},    {100000, 4096}};
  for (auto [runs, want] : cases) EXPECT_EQ(run_buffer_size(runs), want) << runs;
}

// ---- damage ----

std::vector<Cell> small_cells() {
  // Together with magic and trailer these make a run of only 58 bytes, short enough to damage each
  // byte in turn. 10^20 lies beyond 64 bits and 300 takes two varint bytes, so longer encodings
  // are covered too.
  return {Cell{1, 2, 3, 0, std::nullopt, {0xAA, 0xBB}}, Cell{big(20, 0), 300, 4, 0b010, 5, {}},
          Cell{7, 8, 9, 0b001, std::nullopt, pattern(4, 7)}};
}

TEST_F(SpillTest, EveryDamagedByteIsReported) {
  const auto cells = small_cells();
  // A run not at the start of the file, so offsets are relative.
  ASSERT_TRUE(write_run(file, {Cell{1, 1, 1, 0, std::nullopt, {1}}}).value());
  auto run = write_run(file, cells).value();
  ASSERT_TRUE(run);
  ASSERT_TRUE(read_run(*run, kRunWindowMin));

  const std::set<std::string> known = {"magic", "record marker", "block id", "type code", "length", "truncated", "CRC"};
  for (uint64_t pos = run->start; pos < run->end; ++pos) {
    const uint8_t old = peek_byte(*file, pos);
    // 0x01 changes a value slightly, 0x80 flips the bit that says whether a varint goes on, and
    // 0xFF inverts the whole byte. Each mask is applied to old, so the damage does not add up.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      SCOPED_TRACE(testing::Message() << "byte " << pos - run->start << " mask " << int(mask));
      poke(*file, pos, old ^ mask);
      auto got = read_run(*run, kRunWindowMin);
      ASSERT_FALSE(got);
      EXPECT_TRUE(known.count(damage_of(got.error()))) << got.error().to_string();
      if (pos < run->start + kRunMagic.size()) {
        EXPECT_EQ(damage_of(got.error()), "magic");
      }
    }
    poke(*file, pos, old);
  }
  // Reading the run once more proves that every byte was restored, so each failure above came from
  // a single changed byte.
  ASSERT_TRUE(read_run(*run, kRunWindowMin));
}

TEST_F(SpillTest, DamagedCrcIsFoundAfterEveryRecord) {
  const auto cells = small_cells();
  auto run = write_run(file, cells).value();
  ASSERT_TRUE(run);
  // Only the stored CRC is changed, so the records themselves decode normally and the error can
  // appear no earlier than the end of the run.
  poke(*file, run->end - 1, peek_byte(*file, run->end - 1) ^ 0x10);
  auto s = TempStream::open(*run, kRunWindowMin).value();
  size_t seen = 0;
  Result<void> r;
  // All three heads are delivered before the third advance fails. A consumer therefore must not
  // treat its results as final until advance has succeeded past the last record.
  while (s.head() && r) {
    ++seen;
    r = s.advance(kRunWindowMin);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(damage_of(r.error()), "CRC");
  EXPECT_EQ(seen, cells.size());
}

TEST_F(SpillTest, CountMismatchIsReportedEvenWithAValidCrc) {
  auto run = write_run(file, small_cells()).value();
  ASSERT_TRUE(run);
  // Rewrite count and CRC consistently: only the count disagrees.
  const uint64_t count_at = run->end - 12;
  std::vector<uint8_t> body(count_at + 8 - run->start);
  ASSERT_EQ(::pread(file->fd(), body.data(), body.size(), off_t(run->start)), ssize_t(body.size()));
  // The run holds 3 records; claiming 4 and recomputing the CRC over magic through count leaves
  // the comparison with count_ as the only one that can fail.
  format::put_u64(body.data() + body.size() - 8, 4);
  uint8_t crc[4];
  format::put_u32(crc, format::crc32(body));
  ASSERT_EQ(::pwrite(file->fd(), body.data() + body.size() - 8, 8, off_t(count_at)), 8);
  ASSERT_EQ(::pwrite(file->fd(), crc, 4, off_t(count_at + 8)), 4);
  auto got = read_run(*run, kRunWindowMin);
  ASSERT_FALSE(got);
  EXPECT_EQ(damage_of(got.error()), "CRC");

  // A run claimed longer than its bytes: the end is not where the CRC ends.
  auto fresh = write_run(file, small_cells()).value();
  ASSERT_TRUE(fresh);
  // The stream's window reaches up to the claimed end, one byte past the real run. This next run
  // supplies that byte, so the read succeeds and the check of pos_ against end_ is what fails.
  ASSERT_TRUE(write_run(file, small_cells()).value());
  TempRun longer{fresh->file, fresh->start, fresh->end + 1};
  got = read_run(longer, kRunWindowMin);
  ASSERT_FALSE(got);
  EXPECT_EQ(damage_of(got.error()), "CRC");
}

TEST_F(SpillTest, WrongMagic) {
  auto run = write_run(file, small_cells()).value();
  ASSERT_TRUE(run);
  // Differs from the expected magic in the last character only, so all eight bytes have to be
  // compared.
  const std::string other = "ORVMRG01";
  ASSERT_EQ(::pwrite(file->fd(), other.data(), 8, off_t(run->start)), 8);
  auto s = TempStream::open(*run, kRunWindowMin);
  ASSERT_FALSE(s);
  EXPECT_EQ(damage_of(s.error()), "magic");
}

TEST_F(SpillTest, TruncatedRuns) {
  auto run = write_run(file, sample_cells()).value();
  ASSERT_TRUE(run);
  // A cut inside a value gives "length", because the head announces more data than the run has
  // left: 2 MiB ends within the 3 MiB value. A cut inside the magic, a head or the trailer gives
  // "truncated".
  const std::set<std::string> cut_reasons = {"truncated", "length"};
  // Runs cut short at a range of lengths, including inside the magic and
  // inside the long values.
  for (uint64_t len : {uint64_t{0}, uint64_t{5}, uint64_t{9}, uint64_t{20}, uint64_t{40}, uint64_t{2} << 20,
                       run->end - run->start - 13, run->end - run->start - 1}) {
    SCOPED_TRACE(len);
    TempRun cut{run->file, run->start, run->start + len};
    auto got = read_run(cut, kRunWindowMin);
    ASSERT_FALSE(got);
    EXPECT_TRUE(cut_reasons.count(damage_of(got.error()))) << got.error().to_string();
  }
  // The file itself cut in the middle of a record.
  for (size_t buf : {kRunWindowMin, kRunBuffer}) {
    // The run still claims its old length, so the checks against end_ pass; the first window read
    // asks for more than the 60 bytes left in the file and comes up short.
    ASSERT_EQ(::ftruncate(file->fd(), off_t(run->start + 60)), 0);
    auto got = read_run(*run, buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(damage_of(got.error()), "truncated");
  }
}

// ---- I/O errors ----

TEST_F(SpillTest, IoErrorsNameTheTemporaryRun) {
  FaultFs faults;
  platform::ScopedFs guard(faults);
  {
    // The small run fits the 1 MiB writer buffer, so its first write to the file happens in finish
    // and not in record.
    faults.fail_nth(FaultFs::Op::Write, 1, ENOSPC);
    auto r = write_run(file, small_cells());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    EXPECT_EQ(r.error().io_error()->code, ENOSPC);
    EXPECT_EQ(r.error().io_error()->text.rfind("temporary merge run: ", 0), 0u) << r.error().to_string();
    EXPECT_EQ(file->end(), 0u);  // a failed run does not move the end
  }
  faults.clear_faults();
  auto run = write_run(file, small_cells()).value();
  ASSERT_TRUE(run);
  // The first read fills the window for the magic, so open itself fails and no stream is returned.
  faults.fail_nth(FaultFs::Op::Read, 1, EIO);
  auto s = TempStream::open(*run, kRunWindowMin);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().io_error()->code, EIO);
  EXPECT_EQ(s.error().io_error()->text.rfind("temporary merge run: ", 0), 0u) << s.error().to_string();
}

}  // namespace
}  // namespace orvdb::db::merge
