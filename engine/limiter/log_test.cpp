/*
 * Exercises the limiter's log writer at three levels: the stamp and ZIP helpers alone, a running
 * writer thread against real files, and the records that a Limiter sends through it. Tests with a
 * writer offer lines, then use flush, stop or polling to know that the thread is done before they
 * look at the folder. Clocks are fixed or faked, so archive names and record times can be compared
 * exactly. check_zip reads the archives back with its own field offsets, independently of the code
 * that wrote them, and LogState, shared with the writer thread, is read under its mutex while that
 * thread may run.
 */
#include "engine/limiter/log.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/limiter/limiter.h"
#include "engine/limiter/test_env.h"
#include "engine/platform/fs.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvdb::limiter::log {
namespace {

using testenv::at;
using testenv::eventually;
using testenv::Fake;
using testenv::MiB;
using testenv::num;
using testenv::text;
namespace fs = std::filesystem;

// The writers that rotate here get this one instant as their clock, so the stamp in archive names
// is 20260102T030405Z and repeated rotations must fall back on a counter.
constexpr int64_t kT0 = 1767323045;  // 2026-01-02T03:04:05Z

Wall at_s(int64_t s) { return Wall(std::chrono::seconds(s)); }

// Permission bits only. A path that cannot be stat'ed gives 0, which fails the comparisons with
// 0700 and 0600 rather than passing unnoticed.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The line feed at the end of the file adds no empty line, so the size is the number of records. A
// file that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream f(p);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// Each byte goes through uint8_t first, because a plain char may be signed and a byte from 0x80 up
// would otherwise spread ones over the higher bits. The bytes 50 4b 03 04 give 0x04034b50.
uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// Window bits of -15 select raw deflate, without zlib's header and checksum, which is how a ZIP
// entry stores its data. The output buffer has exactly the expected size, and both conditions on
// the result are needed: content that is too long never reaches Z_STREAM_END, and content that is
// too short leaves avail_out above 0.
std::string inflate_raw(const std::string& data, size_t expect) {
  std::string out(expect, '\0');
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return "<init>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || z.avail_out != 0) return "<inflate failed>";
  return out;
}

// Reads a one-entry archive back field by field; returns its content.
std::string check_zip(const std::string& zip, const std::string& name, DosTime when) {
  // The fixed parts are 30 bytes of local header, 46 of directory entry and 22 of end record, and
  // the name appears twice. With an 11-byte name no archive is shorter than 120 bytes.
  size_t n = name.size();
  EXPECT_GE(zip.size(), 30 + n + 46 + n + 22);
  EXPECT_EQ(le32(zip, 0), 0x04034b50u);
  EXPECT_EQ(le16(zip, 4), 20);
  // No flag bits: in particular no data descriptor follows the content, so the CRC and both sizes
  // must stand in the local header itself.
  EXPECT_EQ(le16(zip, 6), 0);
  // Method 8 is deflate. It is expected for empty content too, which is not switched to stored.
  EXPECT_EQ(le16(zip, 8), 8);
  EXPECT_EQ(le16(zip, 10), when.time);
  EXPECT_EQ(le16(zip, 12), when.date);
  uint32_t crc = le32(zip, 14);
  uint32_t c = le32(zip, 18);
  uint32_t u = le32(zip, 22);
  EXPECT_EQ(le16(zip, 26), n);
  EXPECT_EQ(le16(zip, 28), 0);
  EXPECT_EQ(zip.substr(30, n), name);
  // The directory begins right after the packed data: an 11-byte name and 100 packed bytes put it
  // at 141. The size check that follows also rules out stray bytes after the end record.
  size_t d = 30 + n + c;
  EXPECT_EQ(zip.size(), d + 46 + n + 22);
  EXPECT_EQ(le32(zip, d), 0x02014b50u);
  EXPECT_EQ(le16(zip, d + 4), 20);
  EXPECT_EQ(le16(zip, d + 6), 20);
  EXPECT_EQ(le16(zip, d + 10), 8);
  // The directory repeats CRC and sizes. They must agree with the local header, which the
  // streaming writer fills in a second time once the values are known.
  EXPECT_EQ(le32(zip, d + 16), crc);
  EXPECT_EQ(le32(zip, d + 20), c);
  EXPECT_EQ(le32(zip, d + 24), u);
  // Offset of the local header, 0 because the single entry opens the archive.
  EXPECT_EQ(le32(zip, d + 42), 0u);
  EXPECT_EQ(zip.substr(d + 46, n), name);
  size_t e = d + 46 + n;
  EXPECT_EQ(le32(zip, e), 0x06054b50u);
  EXPECT_EQ(le16(zip, e + 8), 1);
  EXPECT_EQ(le16(zip, e + 10), 1);
  // Size and offset of the directory, by which ordinary ZIP readers find the entry starting from
  // the end of the file.
  EXPECT_EQ(le32(zip, e + 12), 46 + n);
  EXPECT_EQ(le32(zip, e + 16), d);
  std::string content = inflate_raw(zip.substr(30 + n, c), u);
  // The CRC is taken over the unpacked bytes, so this ties the header to the content and not to
  // its packed form.
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())), crc);
  return content;
}

TEST(LimiterLog, UtcStampAndDosTime) {
  struct Case {
    int64_t secs;
    const char* stamp;
    uint16_t time, date;
  };
  // A DOS date is (year - 1980) * 512 + month * 32 + day, and a DOS time hour * 2048 + minute * 32
  // + second / 2. For 2026-01-02 03:04:05 that is 46 * 512 + 32 + 2 = 23586 and 6144 + 128 + 2 =
  // 6274, the odd second being lost. The last case follows a February of 28 days, since 2100 is no
  // leap year.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", 0, 33},  // before 1980: 1 January 1980
      {-5, "1970-01-01T00:00:00Z", 0, 33},
      {315532800, "1980-01-01T00:00:00Z", 0, 33},
      {951868799, "2000-02-29T23:59:59Z", 49021, 10333},
      {kT0, "2026-01-02T03:04:05Z", 6274, 23586},
      {4107542400, "2100-03-01T00:00:00Z", 0, 120 * 512 + 3 * 32 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utc_stamp(at_s(c.secs)), c.stamp) << c.secs;
    DosTime d = dos_time(at_s(c.secs));
    EXPECT_EQ(d.time, c.time) << c.secs;
    EXPECT_EQ(d.date, c.date) << c.secs;
  }
  EXPECT_EQ(utc_stamp(at_s(kT0) + std::chrono::milliseconds(999)), "2026-01-02T03:04:05Z");  // truncated
}

// Without a path the log goes beside the database. A path ending in .TXT is taken as the file
// itself, other paths as a folder that receives limiter.txt, and a relative one starts from the
// database's folder when there is a database. With neither path nor database there is no log.
TEST(LimiterLog, FileFor) {
  auto f = [](std::optional<std::string> path, std::optional<std::string> db) {
    LogConfig c;
    c.path = std::move(path);
    return c.file_for(db).value_or("<none>");
  };
  EXPECT_EQ(f(std::nullopt, "/data/main.odb"), "/data/limiter.txt");
  EXPECT_EQ(f(std::nullopt, "main.odb"), "./limiter.txt");
  EXPECT_EQ(f(std::nullopt, std::nullopt), "<none>");
  EXPECT_EQ(f("/var/log/orv", "/data/main.odb"), "/var/log/orv/limiter.txt");
  EXPECT_EQ(f("/var/log/Health.TXT", "/data/main.odb"), "/var/log/Health.TXT");
  EXPECT_EQ(f("logs", "/data/main.odb"), "/data/logs/limiter.txt");
  EXPECT_EQ(f("logs", std::nullopt), "logs/limiter.txt");
}

// The "logs" folder is not created here, so its mode of 0700 is the writer's doing. Each batch
// ends exactly on a rotation, which lets the content of an archive be compared with the batch that
// filled it.
TEST(LimiterLog, RotationWritesAValidArchiveAndStartsAFreshFile) {
  orvtest::TempDir dir;
  fs::path log_path = dir / "logs" / "limiter.txt";
  LogConfig cfg;
  cfg.max_bytes = 1024;
  cfg.buffer_records = 100;
  auto logger = Logger::start(log_path.string(), cfg, [] { return at_s(kT0); });
  ASSERT_TRUE(logger);

  // Eleven lines of 101 bytes: the eleventh passes 1024 and rotates.
  auto batch = [&](char fill) {
    std::string all;
    for (int i = 0; i < 11; ++i) {
      // The padding gives up one character when the number gets its second digit, so each line
      // stays at 100 bytes plus the line feed. Ten lines make 1010 bytes, still under the limit of
      // 1024, and the eleventh makes 1111.
      std::string line = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(84 - (i >= 10), fill) + "\"}";
      EXPECT_EQ(line.size(), 100u);
      all += line + "\n";
      EXPECT_TRUE(logger->offer(line));
    }
    // The acknowledgement comes only after the writer has processed the eleventh line, rotation
    // included, so the files can be examined without polling.
    EXPECT_TRUE(logger->flush(testenv::kHangGuard));
    return all;
  };
  std::string first = batch('a');
  fs::path archive = dir / "logs" / "limiter_20260102T030405Z.zip";
  ASSERT_TRUE(fs::exists(archive));
  // After a rotation the log's name stays free until the next line arrives; the writer does not
  // leave an empty file there.
  EXPECT_FALSE(fs::exists(log_path));
  EXPECT_FALSE(fs::exists(archive.string() + ".part"));
  EXPECT_EQ(mode_of(dir / "logs"), 0700u);
  EXPECT_EQ(mode_of(archive), 0600u);
  EXPECT_EQ(check_zip(orvtest::read_file(archive), "limiter.txt", dos_time(at_s(kT0))), first);

  std::string cmd = "unzip -tq '" + archive.string() + "' >/dev/null 2>&1";
  // A second opinion from the system's unzip, which must be installed for this test to pass.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string extract = "unzip -p '" + archive.string() + "' limiter.txt > '" + (dir / "out.txt").string() + "'";
  ASSERT_EQ(std::system(extract.c_str()), 0);
  EXPECT_EQ(orvtest::read_file(dir / "out.txt"), first);

  // Rotations within the same second add a counter to the name.
  std::string second = batch('b');
  fs::path archive1 = dir / "logs" / "limiter_20260102T030405Z_1.zip";
  ASSERT_TRUE(fs::exists(archive1));
  EXPECT_EQ(check_zip(orvtest::read_file(archive1), "limiter.txt", dos_time(at_s(kT0))), second);
  batch('c');
  EXPECT_TRUE(fs::exists(dir / "logs" / "limiter_20260102T030405Z_2.zip"));

  EXPECT_TRUE(logger->offer("{}"));
  EXPECT_TRUE(logger->flush(testenv::kHangGuard));
  EXPECT_EQ(orvtest::read_file(log_path), "{}\n");
  EXPECT_EQ(mode_of(log_path), 0600u);
  std::lock_guard lk(logger->state()->mu);
  // Three batches of eleven lines and the single "{}" line make 34.
  EXPECT_EQ(logger->state()->lines_written, 34u);
  EXPECT_EQ(logger->state()->rotations, 3u);
  EXPECT_FALSE(logger->state()->last_error);
}

// Several processes append to one log and each rotates it again and again:
// every line ends up exactly once, in the log or in one of the archives.
TEST(LimiterLog, ProcessesSharingALogLoseNoLine) {
  orvtest::TempDir dir;
  const std::string path = (dir / "limiter.txt").string();
  constexpr int kWriters = 3;
  constexpr int kLines = 1000;
  constexpr uint64_t kMaxBytes = 1024;  // a rotation every 16 lines or so
  // The pipe is a starting gate. Nothing is ever written to it: a read returns at end of file, and
  // that comes only when every copy of the write end is closed. Each child therefore closes its
  // inherited copy before it reads, and the parent closes its own after the last fork.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      // Room for every line, because nothing takes messages out until helper runs further down and
      // try_send does not wait.
      auto [tx, rx] = channel(kLines);
      bool queued = true;
      for (int i = 0; i < kLines; ++i)
        queued &= tx.try_send(Msg{"{\"w\":" + std::to_string(w) + ",\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                                      std::string(40, char('a' + w)) + "\"}",
                                  nullptr});
      { Sender last = std::move(tx); }  // the writer ends once the queue is empty
      char c;
      (void)!::read(start[0], &c, 1);  // all start together
      auto state = std::make_shared<LogState>();
      // Runs the writer's body on the child's only thread. It returns by itself, since the last
      // sending end is already gone, and the state can then be read without its lock.
      helper(std::move(rx), path, kMaxBytes, state, [] { return at_s(kT0); });
      // Each child must have rotated at least once, or the processes would not have competed for
      // the rotation. The verdict travels as the exit status, and _exit keeps the child from
      // returning into the test runner or destroying its copy of `dir`.
      bool ok = queued && !state->last_error && state->lines_written == kLines && state->rotations > 0;
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // go
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::string all;
  size_t archives = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name == "limiter.txt") {
      all += orvtest::read_file(e.path());
    } else {
      ASSERT_EQ(e.path().extension(), ".zip") << name;  // no ".part" left behind
      // Passing every archive through check_zip shows that a rotation by one process never left a
      // damaged file for another.
      all += check_zip(orvtest::read_file(e.path()), "limiter.txt", dos_time(at_s(kT0)));
      ++archives;
    }
  }
  // With 63 to 65 bytes a line, 16 or 17 lines reach 1024 bytes, so 3000 lines make some 180
  // archives. The bound of 150 leaves slack.
  EXPECT_GT(archives, size_t{kWriters * kLines / 20});
  std::vector<std::vector<int>> seen(kWriters, std::vector<int>(kLines, 0));
  size_t total = 0;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line); ++total) {
    auto v = val::Val::from_json(line);
    ASSERT_TRUE(v) << line;
    int64_t w = num(*v, "w"), n = num(*v, "n");
    // The range check must come before the indexing below, since w and n are taken from the file.
    ASSERT_TRUE(w >= 0 && w < kWriters && n >= 0 && n < kLines) << line;
    ++seen[static_cast<size_t>(w)][static_cast<size_t>(n)];
  }
  EXPECT_EQ(total, size_t{kWriters * kLines});
  // The total alone would not do: one line lost and another written twice still add up to 3000.
  int lost = 0, doubled = 0;
  for (const auto& lines : seen)
    for (int times : lines) {
      lost += times == 0;
      doubled += times > 1;
    }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
}

// Empty content still needs a complete deflate stream, and the entry's name and time fields must
// come through as given.
TEST(LimiterLog, ZipOfEmptyAndOtherNames) {
  auto zip = zip_one("health.log", "", DosTime{1, 2});
  ASSERT_TRUE(zip);
  EXPECT_EQ(check_zip(*zip, "health.log", DosTime{1, 2}), "");
}

// Log-like text that changes all along, so a piece of the stream read twice
// or skipped shows in the archive.
std::string sample_log(size_t bytes) {
  std::string s;
  // A fixed, nonzero seed for a xorshift generator. The same text results on every run, which the
  // recorded hashes below depend on; a state of zero would stay zero.
  uint64_t x = 88172645463325252ull;
  while (s.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += "{\"ts\":\"2026-01-02T03:04:05Z\",\"level_bytes\":" + std::to_string(x % 1000000007) + ",\"zone\":\"" +
         ((x & 1) ? "green" : "yellow") + "\"}\n";
  }
  // Cuts to the exact size, usually in the middle of a line, so callers that need whole lines must
  // trim the end themselves.
  s.resize(bytes);
  return s;
}

std::string sha256_of(const std::string& s) {
  return crypto::sha256_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The archives of the writer that took the whole log into memory, recorded
// before rotation streamed: the bytes must not change.
TEST(LimiterLog, StreamedArchivesKeepTheirBytes) {
  // Three MiB is many times the 64 KiB buffers, so the content crosses the edge between pieces
  // again and again.
  const std::string content = sample_log(size_t{3} << 20);
  auto zip = zip_one("limiter.txt", content, DosTime{0x1234, 0x5678});
  ASSERT_TRUE(zip);
  // The hash also pins the exact output of zlib's deflate. A zlib that compresses differently
  // changes it even though the archive remains valid, which check_zip below tells apart.
  EXPECT_EQ(sha256_of(*zip), "895cb19e879bde57f0e480137bceca145e1562a3818695dbe7e93697d1435239");
  EXPECT_EQ(zip->size(), 290898u);
  EXPECT_EQ(check_zip(*zip, "limiter.txt", DosTime{0x1234, 0x5678}), content);
  auto empty = zip_one("limiter.txt", "", DosTime{0x1234, 0x5678});
  ASSERT_TRUE(empty);
  EXPECT_EQ(sha256_of(*empty), "3878ff7f2b55d81fc75754534597b98f4a162f0944e31beaf0abca781c573060");

  // A rotation writes the archive of the same bytes (whole lines) alike.
  const std::string lines = content.substr(0, content.rfind('\n') + 1);
  orvtest::TempDir dir;
  const fs::path log_path = dir / "limiter.txt";
  // The log holds all but the last line, which the writer appends.
  const size_t cut = lines.rfind('\n', lines.size() - 2) + 1;
  { std::ofstream(log_path, std::ios::binary) << lines.substr(0, cut); }
  LogConfig cfg;
  cfg.max_bytes = 1024;
  const Wall when = at_s(kT0);
  auto logger = Logger::start(log_path.string(), cfg, [when] { return when; });
  ASSERT_TRUE(logger);
  // The line goes without its line feed, which the writer adds. As a small example, in "a\nb\n"
  // the search from index 2 finds the line feed at 1, so cut is 2 and the offered text is the one
  // character "b".
  ASSERT_TRUE(logger->offer(lines.substr(cut, lines.size() - 1 - cut)));
  ASSERT_TRUE(logger->flush(testenv::kHangGuard));
  EXPECT_EQ(orvtest::read_file(dir / "limiter_20260102T030405Z.zip"), *zip_one("limiter.txt", lines, dos_time(when)));
}

// Heap bytes in use now: the sanitizer's count in the test build, malloc's
// otherwise.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
uint64_t heap_in_use() {
  // A weak symbol has a null address when no sanitizer runtime is linked in, so it must be tested
  // before the call.
  if (&__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  struct mallinfo2 m = mallinfo2();
  // Blocks that malloc maps directly are counted in hblkhd, not in uordblks. A buffer for a whole
  // log would be such a block and would be missed without the sum.
  return m.uordblks + m.hblkhd;
}

// Passes every call to the kernel; notes the bytes read and the most heap in
// use at any read or write.
class HeapWatchFs final : public platform::Fs {
 public:
  // Atomic because the writer thread updates both values while the test's thread reads them.
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> peak{0};
  int open(const char* p, int f, mode_t m) override { return real().open(p, f, m); }
  int close(int fd) override { return real().close(fd); }
  ssize_t pread(int fd, void* b, size_t n, off_t o) override {
    ssize_t r = real().pread(fd, b, n, o);
    // Adds what was actually read: an end of file or an error, 0 or -1, leaves the sum alone.
    if (r > 0) read += static_cast<uint64_t>(r);
    note();
    return r;
  }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
    note();
    return real().pwrite(fd, b, n, o);
  }
  int fsync(int fd) override { return real().fsync(fd); }
  int fdatasync(int fd) override { return real().fdatasync(fd); }
  int ftruncate(int fd, off_t l) override { return real().ftruncate(fd, l); }
  int fstat(int fd, struct stat* st) override { return real().fstat(fd, st); }
  int fchmod(int fd, mode_t m) override { return real().fchmod(fd, m); }
  int flock(int fd, int op) override { return real().flock(fd, op); }
  int stat(const char* p, struct stat* st) override { return real().stat(p, st); }
  int lstat(const char* p, struct stat* st) override { return real().lstat(p, st); }
  int rename(const char* a, const char* b) override { return real().rename(a, b); }
  int rename_noreplace(const char* a, const char* b) override { return real().rename_noreplace(a, b); }
  int link(const char* a, const char* b) override { return real().link(a, b); }
  int unlink(const char* p) override { return real().unlink(p); }
  int mkdir(const char* p, mode_t m) override { return real().mkdir(p, m); }
  int statvfs(const char* p, struct statvfs* st) override { return real().statvfs(p, st); }

 private:
  // Names the real file system directly. While this object is installed, going through the current
  // one would lead straight back here.
  static platform::Fs& real() { return platform::real_fs(); }
  void note() {
    const uint64_t now = heap_in_use();
    uint64_t cur = peak.load();
    // Raises peak to now if now is larger. A failed exchange reloads cur, so the loop ends either
    // with the new value stored or on finding that another thread has stored one at least as
    // large.
    while (cur < now && !peak.compare_exchange_weak(cur, now)) {
    }
  }
};

// A log of 512 MiB (sparse, with marks spread over it) rotates through two
// buffers: the heap never grows by more than a few MiB, and the archive
// unpacks to the very bytes of the log.
TEST(LimiterLog, RotationOfAHugeLogKeepsMemoryBounded) {
  orvtest::TempDir dir;
  const fs::path log_path = dir / "limiter.txt";
  const uint64_t size = uint64_t{512} << 20;
  {
    std::ofstream f(log_path, std::ios::binary);
    // Marks at 0, 37, 74 and so on up to 481 MiB, 14 in all. The rest are holes that read as zeros
    // and need hardly any disk space.
    for (uint64_t at = 0; at < size; at += 37 * MiB) {
      f.seekp(static_cast<std::streamoff>(at));
      f << "mark at " << at << "\n";
    }
  }
  fs::resize_file(log_path, size - 3);  // the line "{}" and its line feed make it whole
  uLong crc = crc32(0L, Z_NULL, 0);
  {
    std::ifstream f(log_path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    // The last piece is 3 bytes short of the buffer, so read reports failure although it delivered
    // data; gcount lets that piece in. The next read delivers nothing and ends the loop.
    while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0)
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(f.gcount()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>("{}\n"), 3);
  }

  // The order of declarations matters: locals go in reverse, so the logger stops its thread before
  // guard takes the watch out and before watch itself is destroyed.
  HeapWatchFs watch;
  platform::ScopedFs guard(watch);
  LogConfig cfg;
  cfg.max_bytes = 1024;
  auto logger = Logger::start(log_path.string(), cfg, [] { return at_s(kT0); });
  ASSERT_TRUE(logger);
  // The baseline is taken once the logger exists and before the line that sets off the rotation,
  // so what the test already holds is not charged to it.
  const uint64_t before = heap_in_use();
  ASSERT_TRUE(logger->offer("{}"));
  ASSERT_TRUE(logger->flush(testenv::kHangGuard));
  logger->stop();
  {
    std::lock_guard lk(logger->state()->mu);
    EXPECT_FALSE(logger->state()->last_error) << *logger->state()->last_error;
    EXPECT_EQ(logger->state()->rotations, 1u);
  }
  // Proves that the rotation did read the log through the watched calls; without this the memory
  // bound could hold for a rotation that bypassed them.
  EXPECT_GE(watch.read.load(), size);
  // Two 64 KiB buffers and zlib's own state fit easily into 8 MiB, while holding any large part of
  // the 512 MiB would not.
  EXPECT_LT(watch.peak.load(), before + 8 * MiB) << "heap grew by " << (watch.peak.load() - before) / MiB << " MiB";

  const std::string zip = orvtest::read_file(dir / "limiter_20260102T030405Z.zip");
  ASSERT_GE(zip.size(), 30u + 11);
  EXPECT_EQ(le32(zip, 14), static_cast<uint32_t>(crc));
  EXPECT_EQ(le32(zip, 22), static_cast<uint32_t>(size));
  // Unpacked a piece at a time: the same CRC and length.
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  const uint32_t packed = le32(zip, 18);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + 30 + 11));
  z.avail_in = packed;
  std::vector<char> out(1 << 20);
  uLong got_crc = crc32(0L, Z_NULL, 0);
  uint64_t got = 0;
  int rc = Z_OK;
  // The input is handed over once and the output buffer is emptied on every turn. Packed data that
  // is damaged or ends too early gives a code other than Z_OK, so the loop ends and the check for
  // Z_STREAM_END reports it.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t n = out.size() - z.avail_out;
    got_crc = crc32(got_crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(n));
    got += n;
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(got, size);
  EXPECT_EQ(got_crc, crc);
  EXPECT_FALSE(fs::exists(log_path));
}

// A log too large for an archive without ZIP64 is refused by its size: not a
// byte of it is read, and it stays where it is.
TEST(LimiterLog, ALogBeyondFourGiBIsNotRead) {
  orvtest::TempDir dir;
  const fs::path log_path = dir / "limiter.txt";
  { std::ofstream(log_path) << "x"; }
  // Five GiB lies beyond the 32-bit size field, which ends just below 4 GiB. The file is sparse,
  // so the test does not need that much disk space.
  fs::resize_file(log_path, uint64_t{5} << 30);
  HeapWatchFs watch;
  platform::ScopedFs guard(watch);
  LogConfig cfg;
  cfg.max_bytes = 1024;
  auto logger = Logger::start(log_path.string(), cfg, [] { return at_s(kT0); });
  ASSERT_TRUE(logger);
  ASSERT_TRUE(logger->offer("{}"));
  // A flush confirms that the messages were processed, not that they succeeded; the failed
  // rotation shows only in last_error.
  ASSERT_TRUE(logger->flush(testenv::kHangGuard));
  logger->stop();
  std::lock_guard lk(logger->state()->mu);
  EXPECT_EQ(logger->state()->last_error, log_path.string() + ": log file too large for a ZIP archive without ZIP64");
  EXPECT_EQ(watch.read.load(), 0u);
  EXPECT_TRUE(fs::exists(log_path));
}

// Stopping the writer while it rotates waits for the rotation: the archive
// is whole and the log gone when stop returns, and later lines are refused.
TEST(LimiterLog, StopWaitsForARotationInProgress) {
  orvtest::TempDir dir;
  const fs::path log_path = dir / "limiter.txt";
  // Large enough that compressing it takes a while, so that stop, called right after the offer
  // with no flush between, is likely to meet a rotation still under way.
  const std::string content = sample_log(size_t{8} << 20);
  { std::ofstream(log_path, std::ios::binary) << content; }
  LogConfig cfg;
  cfg.max_bytes = 1024;
  auto logger = Logger::start(log_path.string(), cfg, [] { return at_s(kT0); });
  ASSERT_TRUE(logger);
  ASSERT_TRUE(logger->offer("{}"));
  logger->stop();
  const fs::path archive = dir / "limiter_20260102T030405Z.zip";
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(archive.string() + ".part"));
  EXPECT_FALSE(fs::exists(log_path));
  // The sample ends in the middle of a line, and the writer appends straight after it without
  // adding a line feed first.
  EXPECT_EQ(check_zip(orvtest::read_file(archive), "limiter.txt", dos_time(at_s(kT0))), content + "{}\n");
  EXPECT_FALSE(logger->offer("{}"));
  EXPECT_FALSE(logger->flush(std::chrono::milliseconds(1)));
}

// A regular file stands where the path needs a folder, so the log cannot be opened. Starting the
// logger, offering and flushing still succeed; the failure appears in last_error as the path and
// the system's message, and the line is not counted as written.
TEST(LimiterLog, WriteFailuresBecomeTheLastError) {
  orvtest::TempDir dir;
  { std::ofstream(dir / "blocker") << "x"; }
  std::string path = (dir / "blocker" / "limiter.txt").string();
  LogConfig cfg;
  auto logger = Logger::start(path, cfg);
  ASSERT_TRUE(logger);
  EXPECT_TRUE(logger->offer("{}"));
  EXPECT_TRUE(logger->flush(testenv::kHangGuard));
  std::lock_guard lk(logger->state()->mu);
  EXPECT_EQ(logger->state()->last_error, path + ": Not a directory");
  EXPECT_EQ(logger->state()->lines_written, 0u);
}

// The byte 0xff never occurs in UTF-8. In the message it becomes U+FFFD, the bytes ef bf bd, while
// the file system is still given the path with its raw byte.
TEST(LimiterLog, LastErrorOfANonUtf8PathIsText) {
  orvtest::TempDir dir;
  std::string blocker = (dir / "blocker").string() + "\xff";
  { std::ofstream(blocker) << "x"; }
  std::string path = blocker + "/limiter.txt";
  auto logger = Logger::start(path, LogConfig{});
  ASSERT_TRUE(logger);
  EXPECT_TRUE(logger->offer("{}"));
  EXPECT_TRUE(logger->flush(testenv::kHangGuard));
  std::lock_guard lk(logger->state()->mu);
  ASSERT_TRUE(logger->state()->last_error);
  EXPECT_EQ(*logger->state()->last_error, (dir / "blocker").string() + "\xef\xbf\xbd/limiter.txt: Not a directory");
}

TEST(LimiterLog, WriterThreadCarriesItsName) {
  orvtest::TempDir dir;
  auto logger = Logger::start((dir / "limiter.txt").string(), LogConfig{});
  ASSERT_TRUE(logger);
  auto has_thread = [](const std::string& name) {
    bool found = false;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) {
        // Linux lists each thread of the process as a folder whose comm file holds its name.
        // Entries that cannot be read, such as a thread that has just ended, are passed over.
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        if (std::getline(f, comm) && comm == name) found = true;
      }
      closedir(d);
    }
    return found;
  };
  // "orvdb-limiter-log" cut to the 15 bytes the kernel keeps.
  EXPECT_TRUE(eventually([&] { return has_thread("orvdb-limiter-l"); }));
}

// A limiter whose log writes beside a database in a temporary folder.
struct LoggedLimiter {
  // Members are destroyed in reverse order, so the limiter and its logger go before the fake clock
  // and the folder they use.
  orvtest::TempDir dir;
  Fake f;
  std::unique_ptr<Limiter> l;
  // Only a path, from which the log's place is derived; no database file is made here.
  std::string db = (dir / "main.odb").string();

  explicit LoggedLimiter(Env env = {}) {
    // An Env without a footprint source counts as not given and is replaced by the fake's. A
    // caller that passes its own Env must keep the Fake behind it alive.
    if (!env.footprint) env = f.env();
    l = std::make_unique<Limiter>(std::move(env));
    LimiterConfig cfg;
    cfg.log.interval_min = 5;
    EXPECT_FALSE(l->configure_for(cfg, std::nullopt, db));
  }
};

// Three records at 60, 30 and 1 seconds on the fake clock show that each one covers the time since
// the one before. The two jobs stay registered throughout, so jobs_now is 2 in each record while
// jobs_registered counts them only in the first.
TEST(LimiterLogRecords, KeysTypesAndIntervals) {
  LoggedLimiter t;
  Limiter& l = *t.l;
  t.f.advance_s(60);
  l.register_job(job::ELASTIC, static_cast<uint8_t>(job::JobPath::Sort));
  l.register_job(job::ELASTIC, static_cast<uint8_t>(job::JobPath::Sort));
  t.f.footprint = 200 * MiB;
  // The tick takes the footprint of 200 MiB into the level and the peak. No further tick follows,
  // which is why the peak of the second record is 0.
  l.tick(t.f.mono());
  ASSERT_TRUE(l.log_record(false));
  t.f.advance_s(30);
  ASSERT_TRUE(l.log_record(false));
  t.f.advance_s(1);
  l.log_final();
  // log_final waits for the writer only so long; the test waits for the line.
  ASSERT_TRUE(eventually([&] { return num(at(l.status(), "log"), "lines_written") == 3; }));

  auto lines = lines_of(t.dir / "limiter.txt");
  ASSERT_EQ(lines.size(), 3u);
  // Compact JSON, keys in their fixed order.
  EXPECT_EQ(lines[0].rfind("{\"ts\":\"2026-01-02T03:05:05Z\",\"from\":\"2026-01-02T03:04:05Z\",\"interval_s\":60,"
                           "\"final\":false,\"pid\":",
                           0),
            0u)
      << lines[0];
  std::vector<val::Val> recs;
  for (const auto& line : lines) {
    auto v = val::Val::from_json(line);
    ASSERT_TRUE(v) << line;
    recs.push_back(*v);
  }
  const std::vector<std::string> kKeys = {"ts",           "from",        "interval_s",   "final",      "pid",
                                          "db",           "mode",        "source",       "ram_bytes",  "limit_bytes",
                                          "yellow_bytes", "level_bytes", "zone",         "jobs_now",   "log_dropped",
                                          "counters",     "paths"};
  for (const val::Val& r : recs) {
    std::vector<std::string> keys;
    // Compared as a list and not as a set, so a changed order fails as well as a missing key.
    for (const auto& [k, v] : *r.if_dict()) keys.push_back(k);
    EXPECT_EQ(keys, kKeys);
    EXPECT_EQ(num(r, "pid"), ::getpid());
    EXPECT_EQ(text(r, "db"), t.db);
    EXPECT_EQ(text(r, "mode"), "active");
    EXPECT_EQ(text(r, "source"), "phys_footprint");
    EXPECT_EQ(num(r, "ram_bytes"), static_cast<int64_t>(testenv::GiB));
    EXPECT_EQ(num(r, "jobs_now"), 2);
    EXPECT_EQ(num(r, "log_dropped"), 0);
    const val::Dict* counters = at(r, "counters").if_dict();
    ASSERT_TRUE(counters);
    ASSERT_EQ(counters->size(), kCounterCount);
    // The counters must appear in index order under the names the Counters class gives them, so a
    // counter added there is expected here without a change to the test.
    for (size_t i = 0; i < kCounterCount; ++i) EXPECT_EQ((*counters)[i].first, Counters::name(i));
    const val::Dict* paths = at(r, "paths").if_dict();
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->size(), 11u);
    EXPECT_EQ(paths->front().first, "collect");
    EXPECT_EQ(paths->back().first, "import");
    for (const auto& [name, p] : *paths) {
      std::vector<std::string> pk;
      for (const auto& [k, v] : *p.if_dict()) pk.push_back(k);
      EXPECT_EQ(pk, (std::vector<std::string>{"registered", "checkpoints"}));
    }
  }
  EXPECT_EQ(text(recs[0], "from"), "2026-01-02T03:04:05Z");  // when the log started
  EXPECT_EQ(text(recs[0], "ts"), "2026-01-02T03:05:05Z");
  EXPECT_EQ(num(recs[0], "interval_s"), 60);
  EXPECT_EQ(text(recs[1], "from"), "2026-01-02T03:05:05Z");
  EXPECT_EQ(num(recs[1], "interval_s"), 30);
  EXPECT_EQ(num(recs[2], "interval_s"), 1);
  EXPECT_FALSE(*at(recs[0], "final").if_bool());
  EXPECT_FALSE(*at(recs[1], "final").if_bool());
  EXPECT_TRUE(*at(recs[2], "final").if_bool());
  EXPECT_EQ(num(recs[0], "level_bytes"), static_cast<int64_t>(200 * MiB));
  // Counters are increases since the previous record, peaks are maxima
  // since then.
  EXPECT_EQ(num(at(recs[0], "counters"), "jobs_registered"), 2);
  EXPECT_EQ(num(at(recs[1], "counters"), "jobs_registered"), 0);
  EXPECT_EQ(num(at(recs[0], "counters"), "ticks"), 1);
  EXPECT_EQ(num(at(recs[0], "counters"), "peak_level"), static_cast<int64_t>(200 * MiB));
  EXPECT_EQ(num(at(recs[1], "counters"), "peak_level"), 0);
  EXPECT_EQ(num(at(at(recs[0], "paths"), "sort"), "registered"), 2);
  EXPECT_EQ(num(at(at(recs[1], "paths"), "sort"), "registered"), 0);
  // The limiter's own counter keeps its running maximum.
  EXPECT_EQ(l.counters().get(C::peak_level), 200 * MiB);

  val::Val st = l.status();
  const val::Val& log = at(st, "log");
  EXPECT_EQ(text(log, "file"), (t.dir / "limiter.txt").string());
  EXPECT_EQ(num(log, "interval_min"), 5);
  EXPECT_EQ(num(log, "lines_written"), 3);
  EXPECT_EQ(num(log, "rotations"), 0);
  EXPECT_TRUE(at(log, "last_error").is_none());
}

// Replaces the logger by one whose writer does not run and whose queue holds a single record. The
// receiver is kept aside in rx, and handing it to helper later plays the part of a stuck writer
// that comes back to life.
TEST(LimiterLogRecords, AFullQueueDropsRecordsWithoutWaiting) {
  Fake f;
  std::optional<Receiver> rx;
  Env env = f.env();
  env.start_logger = [&](const std::string& path, const LogConfig& cfg) -> std::optional<Logger> {
    LogConfig one = cfg;
    one.buffer_records = 1;
    auto [logger, r] = Logger::unstarted(path, one);
    rx.emplace(std::move(r));
    return logger;
  };
  LoggedLimiter t(env);
  Limiter& l = *t.l;
  ASSERT_TRUE(rx);
  EXPECT_TRUE(l.log_record(false));
  EXPECT_FALSE(l.log_record(false));  // the writer is stuck: dropped at once
  EXPECT_FALSE(l.log_record(false));
  EXPECT_EQ(num(at(l.status(), "log"), "dropped"), 2);

  std::string path = (t.dir / "limiter.txt").string();
  auto state = std::make_shared<LogState>();
  // The writer counts into a state of its own, not the logger's, so the wait below looks at that
  // one.
  std::thread writer(
      [&, st = state] { helper(std::move(*rx), path, 60000000, st, [] { return at_s(kT0); }); });
  // The only slot must be free before log_final, or the final record would be dropped like the two
  // before it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(state->mu);
    return state->lines_written == 1;
  }));
  l.log_final();
  // The writer's loop ends only when no sending end is left, so without this the join below would
  // wait forever.
  t.l.reset();  // the last sending end goes: the writer ends
  writer.join();
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u);
  auto last = val::Val::from_json(lines[1]);
  ASSERT_TRUE(last);
  EXPECT_EQ(num(*last, "log_dropped"), 2);  // the next record reports the loss
  EXPECT_TRUE(*at(*last, "final").if_bool());
}

// Three ways to have no log: a limiter never configured, a configuration with neither path nor
// database, and a log switched off although a database would give it a place. Asking for a record
// then returns false, and log_final is harmless.
TEST(LimiterLogRecords, NoLogWithoutALogFile) {
  Fake f;
  Limiter unconfigured(f.env());
  EXPECT_FALSE(unconfigured.log_record(false));
  unconfigured.log_final();
  EXPECT_EQ(unconfigured.counters().get(C::ticks), 0u);

  Limiter no_db(f.env());
  no_db.configure_for(LimiterConfig{}, std::nullopt, std::nullopt);
  EXPECT_TRUE(at(no_db.status(), "log").is_none());
  EXPECT_FALSE(no_db.log_record(true));

  orvtest::TempDir dir;
  Limiter disabled(f.env());
  LimiterConfig off;
  off.log.enabled = false;
  disabled.configure_for(off, std::nullopt, (dir / "main.odb").string());
  EXPECT_TRUE(at(disabled.status(), "log").is_none());
}

}  // namespace
}  // namespace orvdb::limiter::log
