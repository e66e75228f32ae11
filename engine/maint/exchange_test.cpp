// The exchange folder: which entries count, expiry with pins, locks and the
// file to keep, the import folder's first-seen marker (also hostile ones),
// quota eviction and refusal through the export budget, names, and the
// upkeep a writable open runs. Clocks are passed in; file times are set.
#include "engine/maint/exchange.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/limiter/config.h"
#include "engine/maint/maint_testutil.h"
#include "engine/maint/register.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/lifecycle_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::exchange {
namespace {

namespace fs = std::filesystem;
using lifecycle_test::outcome;
using platform::FaultFs;
using val::Val;

constexpr int64_t kT = 1'800'000'000;  // "now" of the tests, in seconds

Time at(int64_t secs) { return Time(std::chrono::seconds(secs)); }

// A file of `size` bytes modified at `mtime` seconds.
void put(const fs::path& p, uint64_t size, int64_t mtime) {
  // Parent folders are made on demand, so a test can start from a folder that does not exist yet.
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, before utimensat runs. A write
  // that reached the file later would replace the modification time set below.
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// The names of all entries, whatever their type, so a comparison also catches a leftover marker or
// temporary. With the error code, a folder that cannot be opened gives an empty set instead of an
// exception.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A missing or non-integer entry gives UINT64_MAX, so a check against a small count fails instead
// of mistaking the gap for 0.
uint64_t num(const Val& report, const char* key) {
  const Val* v = report.get(key);
  return v && v->as_i64() ? static_cast<uint64_t>(*v->as_i64()) : UINT64_MAX;
}

// Dicts in their own key order.
std::string report_text(const Val& v) { return v.py_repr(); }

// A shared lock on the file through an open of its own, as a reader holds it.
struct SharedLock {
  int fd = -1;
  explicit SharedLock(const fs::path& p) {
    // flock locks belong to the open file description, not to the process. This separate open
    // therefore conflicts with an exclusive lock tried through another open, even inside the same
    // test process.
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
  }
  // Closing the only descriptor of this open also drops the lock, so the file is held exactly as
  // long as the object lives.
  ~SharedLock() { ::close(fd); }
};

TEST(ExchangeFiles, OnlyRegularExchangeFilesCount) {
  orvtest::TempDir dir;
  const fs::path f = dir / "export";
  put(f / "a.orvx", 3, kT);
  put(f / "b.orvx.part", 4, kT);
  put(f / "c.pinned.orvx", 5, kT);
  put(f / "notes.txt", 6, kT);
  put(f / "d.orvx.bak", 6, kT);
  put(dir / "outside.orvx", 7, kT);
  // Both names end in .orvx, so only the type of the entry can rule them out. The link points to a
  // real exchange file, which shows that links are not followed.
  fs::create_directory(f / "e.orvx");
  fs::create_symlink(dir / "outside.orvx", f / "link.orvx");
  auto files = exchange_files(f.string());
  ASSERT_TRUE(files) << outcome(files);
  std::set<std::string> got;
  for (const DirFile& x : *files) {
    got.insert(x.name + (x.pinned ? " pinned " : " ") + std::to_string(x.size));
    EXPECT_EQ(x.path, (f / x.name).string());
    EXPECT_EQ(x.modified, at(kT));
    // No marker is involved here, so the first-seen time falls back to the modification time.
    EXPECT_EQ(x.seen, x.modified);
  }
  EXPECT_EQ(got, (std::set<std::string>{"a.orvx 3", "b.orvx.part 4", "c.pinned.orvx pinned 5"}));

  // A missing folder is empty; a link in place of the folder is refused.
  auto none = exchange_files((dir / "nothing").string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  fs::create_directory_symlink(f, dir / "linked");
  auto linked = exchange_files((dir / "linked").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), error::Kind::IoPath);
  Upkeep u;
  // With 0 seconds to keep, a run that followed the link would remove a.orvx. Its survival shows
  // that the refusal comes before any removal.
  u.keep_seconds = 0;
  EXPECT_FALSE(u.run((dir / "linked").string()));
  EXPECT_TRUE(fs::exists(f / "a.orvx"));
}

TEST(Upkeep, ExpiryKeepsPinnedLockedKeptAndYoungFiles) {
  orvtest::TempDir dir;
  const fs::path f = dir / "export";
  const int64_t old = kT - 7200, young = kT - 60;
  struct Case {
    const char* name;
    int64_t mtime;
    bool gone;
  };
  // A file goes once its age reaches keep_seconds: edge.orvx is exactly 3600 seconds old and
  // expires, while young.orvx at 60 seconds stays. A time in the future does not count as old.
  const Case cases[] = {
      {"old.orvx", old, true},           {"old.orvx.part", old, true},   {"young.orvx", young, false},
      {"old.pinned.orvx", old, false},   {"locked.orvx", old, false},    {"kept.orvx", old, false},
      {"future.orvx", kT + 9999, false}, {"edge.orvx", kT - 3600, true},
  };
  for (const Case& c : cases) put(f / c.name, 10, c.mtime);
  // Held until the end of the test, because the second run below must find the file locked too.
  SharedLock lock(f / "locked.orvx");
  Upkeep u;
  u.keep_seconds = 3600;
  u.quota = 1 << 20;
  u.now = at(kT);
  // The file to keep may be named through another spelling of the path.
  u.keep = (dir / "export" / "." / "kept.orvx").string();
  auto r = u.run(f.string());
  ASSERT_TRUE(r) << outcome(r);
  // Three of the eight files go: old.orvx, old.orvx.part and edge.orvx. The five others, 10 bytes
  // each, make up the 50 used bytes, far below the quota, so nothing is evicted.
  EXPECT_EQ(report_text(*r), R"({'expired': 3, 'evicted': 0, 'used_bytes': 50, 'quota_bytes': 1048576})");
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(f / c.name), c.gone) << c.name;

  // keep_seconds 0: everything unpinned and unlocked goes, the future file too.
  u.keep_seconds = 0;
  // Without the exemption kept.orvx is an ordinary file again. It goes together with young.orvx
  // and future.orvx, which gives the 3 expired files checked below.
  u.keep.reset();
  r = u.run(f.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(names_in(f), (std::set<std::string>{"old.pinned.orvx", "locked.orvx"}));
  EXPECT_EQ(num(*r, "expired"), 3u);
}

TEST(Upkeep, FileHeldByAnotherProcessSurvivesExpiryAndEviction) {
  orvtest::TempDir dir;
  const fs::path f = dir / "export";
  put(f / "held.orvx", 500, kT - 7200);
  put(f / "free.orvx", 500, kT - 7100);
  // The child reports through `ready` that it has the lock and then blocks on `done`, so the lock
  // stays held until the parent has made its checks.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither runs the destructor of the inherited TempDir,
  // which belongs to the parent, nor returns into the test runner.
  if (pid == 0) {
    int fd = ::open((f / "held.orvx").c_str(), O_RDONLY);
    char c = (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried its lock. Without this wait the upkeep could run before the
  // file is held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Upkeep u;
  u.keep_seconds = 3600;
  u.quota = 0;  // everything must go for the quota as well
  u.now = at(kT);
  auto r = u.run(f.string());
  ASSERT_TRUE(r) << outcome(r);
  // Both files are past the hour and over the quota. Only free.orvx goes, counted once as expired,
  // and the held file's 500 bytes still count as used although the quota is 0.
  EXPECT_EQ(report_text(*r), R"({'expired': 1, 'evicted': 0, 'used_bytes': 500, 'quota_bytes': 0})");
  EXPECT_TRUE(fs::exists(f / "held.orvx"));
  EXPECT_FALSE(remove_if_free((f / "held.orvx").string()));
  (void)!::write(done[1], "x", 1);
  // Waiting for the child ensures that its descriptor, and with it the lock, is gone before the
  // next run.
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  // Released: the next upkeep takes it.
  r = u.run(f.string());
  ASSERT_TRUE(r);
  // The quota of 0 would take the file as well, but expiry comes first, so it is counted there.
  EXPECT_EQ(num(*r, "expired"), 1u);
  EXPECT_TRUE(names_in(f).empty());
}

TEST(Upkeep, ImportMarkerCountsAgeFromFirstSight) {
  orvtest::TempDir dir;
  const fs::path f = dir / "import";
  const int64_t year_ago = kT - 365 * 86400;
  // By its modification time the file is a year old, far past the hour to keep. It survives the
  // first run only because its age counts from the moment the upkeep first saw it.
  put(f / "a.orvx", 7, year_ago);
  Upkeep u;
  u.keep_seconds = 3600;
  u.quota = 1 << 20;
  u.import_marker = true;
  u.now = at(kT);
  auto r = u.run(f.string());
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(num(*r, "expired"), 0u);
  // A marker line holds the first-seen time in seconds, the size, the modification time in
  // nanoseconds and the name, separated by tabs. Size and modification time tie the line to this
  // very file.
  const std::string line =
      std::to_string(kT) + "\t7\t" + std::to_string(year_ago) + "000000000\ta.orvx\n";
  EXPECT_EQ(orvtest::read_file(f / kMarkerName), line);
  struct stat st;
  ASSERT_EQ(::stat((f / kMarkerName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One second short of the hour since first sight the file stays; at kT + 3600, with the age
  // equal to keep_seconds, it goes.
  u.now = at(kT + 3599);
  ASSERT_TRUE(u.run(f.string()));
  EXPECT_TRUE(fs::exists(f / "a.orvx"));
  EXPECT_EQ(orvtest::read_file(f / kMarkerName), line);  // unchanged: not rewritten

  u.now = at(kT + 3600);
  r = u.run(f.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(num(*r, "expired"), 1u);
  EXPECT_FALSE(fs::exists(f / "a.orvx"));

  // A new file replaces the old one's line; the gone file's line is dropped.
  put(f / "b.orvx", 1, kT);
  // b.orvx was modified 4000 seconds before this run, more than the 3600 to keep. It still gets a
  // line, starting at kT + 4000, because it is new to the marker.
  u.now = at(kT + 4000);
  ASSERT_TRUE(u.run(f.string()));
  EXPECT_EQ(orvtest::read_file(f / kMarkerName),
            std::to_string(kT + 4000) + "\t1\t" + std::to_string(kT) + "000000000\tb.orvx\n");
  // The export folder keeps no marker and counts from the modification time.
  put(dir / "export" / "c.orvx", 1, year_ago);
  // The same year-old modification time that did not matter in the import folder now expires the
  // file at once.
  u.import_marker = false;
  r = u.run((dir / "export").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(num(*r, "expired"), 1u);
  EXPECT_FALSE(fs::exists(dir / "export" / kMarkerName));
}

TEST(Upkeep, MarkerLinesAsTable) {
  // Each marker text against whether "a.orvx" (3 bytes, modified at kT - 10)
  // counts as first seen two hours ago (expires) or is new (stays).
  const std::string mt = std::to_string(kT - 10) + "000000000";
  // Twice the 3600 seconds to keep, so an accepted line expires the file. By its own modification
  // time it is only 10 seconds old, so an ignored line leaves it in place.
  const std::string two_hours = std::to_string(kT - 7200);
  struct Case {
    std::string text;
    bool expires;
  };
  // Plus signs and a carriage return before the line feed are accepted. A line whose size, time or
  // name differs from the file's is no match, and one whose numbers are negative or too large is
  // skipped like junk.
  const Case cases[] = {
      {two_hours + "\t3\t" + mt + "\ta.orvx\n", true},
      {"+" + two_hours + "\t+3\t+" + mt + "\ta.orvx\r\n", true},
      {two_hours + "\t3\t" + mt + "\ta.orvx", true},                 // no final line feed
      {"junk\n\n" + two_hours + "\t3\t" + mt + "\ta.orvx\n", true},  // bad lines ignored
      {two_hours + "\t4\t" + mt + "\ta.orvx\n", false},              // other size
      {two_hours + "\t3\t" + mt + "1\ta.orvx\n", false},             // other time
      {two_hours + "\t3\t" + mt + "\ta.orvx\tx\n", false},           // the name keeps its tab
      {"-1\t3\t" + mt + "\ta.orvx\n", false},
      {"99999999999999999999\t3\t" + mt + "\ta.orvx\n", false},  // above 64 bits
      {two_hours + "\t3\t" + mt + "\n", false},                  // three fields
      {std::to_string(kT + 99999) + "\t3\t" + mt + "\ta.orvx\n", false},  // later than now: now
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, since a run may remove the file and rewrite the marker.
    orvtest::TempDir dir;
    const fs::path f = dir / "import";
    put(f / "a.orvx", 3, kT - 10);
    std::ofstream(f / kMarkerName, std::ios::binary) << c.text;
    Upkeep u;
    u.keep_seconds = 3600;
    u.quota = 1 << 20;
    u.import_marker = true;
    u.now = at(kT);
    auto r = u.run(f.string());
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(!fs::exists(f / "a.orvx"), c.expires) << c.text;
  }
}

TEST(Upkeep, HostileOrUnreadableMarkerIsNeverWrittenThrough) {
  orvtest::TempDir dir;
  const fs::path f = dir / "import";
  // Two hours old by modification time, so it would expire if the upkeep fell back to that time
  // whenever the marker cannot be used.
  put(f / "a.orvx", 3, kT - 7200);
  // The target of the planted links. Its five bytes must still be there after each run, as any
  // write through a link would change them.
  put(dir / "victim", 5, kT);
  Upkeep u;
  u.keep_seconds = 3600;
  u.quota = 1 << 20;
  u.import_marker = true;
  u.now = at(kT);

  // A marker that is a link: not read, not followed, not replaced.
  fs::create_symlink(dir / "victim", f / kMarkerName);
  ASSERT_TRUE(u.run(f.string()));
  EXPECT_TRUE(fs::is_symlink(f / kMarkerName));
  EXPECT_EQ(orvtest::read_file(dir / "victim"), "xxxxx");
  EXPECT_TRUE(fs::exists(f / "a.orvx"));  // unknown age: counted from now
  // The next step needs a free marker name; otherwise the stream below would follow the link and
  // write into the victim itself.
  fs::remove(f / kMarkerName);

  // Text that is not UTF-8 stays as it is.
  const std::string bad = "\xff\xfe garbage\n";
  std::ofstream(f / kMarkerName, std::ios::binary) << bad;
  ASSERT_TRUE(u.run(f.string()));
  EXPECT_EQ(orvtest::read_file(f / kMarkerName), bad);
  fs::remove(f / kMarkerName);

  // A link planted under the temporary name is removed, never written through.
  const std::string tmp = std::string(kMarkerName) + "." + std::to_string(::getpid()) + ".tmp";
  fs::create_symlink(dir / "victim", f / tmp);
  ASSERT_TRUE(u.run(f.string()));
  EXPECT_EQ(orvtest::read_file(dir / "victim"), "xxxxx");
  // symlink_status looks at the entry itself. A plain exists on the path would follow a link and
  // answer for its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f / tmp)));
  EXPECT_NE(orvtest::read_file(f / kMarkerName).find("\ta.orvx\n"), std::string::npos);
}

TEST(Upkeep, MarkerFailuresAreSilentAndLeaveNoTemporary) {
  orvtest::TempDir dir;
  const fs::path f = dir / "import";
  put(f / "a.orvx", 3, kT);
  for (FaultFs::Op op : {FaultFs::Op::Write, FaultFs::Op::Rename}) {
    FaultFs ffs;
    // The first write, then in the second round the first rename, fails. This covers both an
    // unfinished temporary and a finished one that never got its final name.
    ffs.fail_nth(op, 1);
    Upkeep u;
    u.quota = 1 << 20;
    u.import_marker = true;
    u.now = at(kT);
    {
      // The faulty file layer is in place only inside this block, so it covers the run and not the
      // checks after it.
      platform::ScopedFs scoped(ffs);
      auto r = u.run(f.string());
      ASSERT_TRUE(r) << outcome(r);
    }
    // Neither a marker nor a temporary is left, and the exchange file itself is untouched.
    EXPECT_EQ(names_in(f), std::set<std::string>{"a.orvx"});
    // The layer saw the calls made through the folder descriptor.
    bool saw = false;
    // Proves that the planned fault was really hit, since a run that never reached it would pass
    // the checks above. The temporary's name begins with the marker's, so the search matches
    // either.
    for (const auto& e : ffs.events())
      saw = saw || (e.op == op && e.err != 0 && e.path.find(kMarkerName) != std::string::npos);
    EXPECT_TRUE(saw);
  }
}

TEST(Upkeep, RemovalFailuresLeaveFilesUncounted) {
  orvtest::TempDir dir;
  const fs::path f = dir / "export";
  put(f / "a.orvx", 3, kT - 7200);
  // A removal opens the file, locks it and unlinks it, and each round breaks one of these steps.
  // As no round may remove a.orvx, the same file serves all three.
  for (FaultFs::Op op : {FaultFs::Op::Open, FaultFs::Op::Lock, FaultFs::Op::Unlink}) {
    FaultFs ffs;
    ffs.fail_nth(op, op == FaultFs::Op::Open ? 3 : 1);  // the folder's own opens come first
    Upkeep u;
    u.keep_seconds = 0;
    u.quota = 1 << 20;
    // The lambda ends the faulty layer as soon as the run returns, while its result lives on for
    // the checks.
    auto r = [&] {
      platform::ScopedFs scoped(ffs);
      return u.run(f.string());
    }();
    ASSERT_TRUE(r) << outcome(r);
    // A file that could not be removed is not reported as expired, and its 3 bytes stay in the
    // used count.
    EXPECT_EQ(report_text(*r), R"({'expired': 0, 'evicted': 0, 'used_bytes': 3, 'quota_bytes': 1048576})") << int(op);
    EXPECT_TRUE(fs::exists(f / "a.orvx"));
  }
}

TEST(FolderBudget, EvictsOldestOrRejects) {
  for (bool evict : {true, false}) {
    orvtest::TempDir dir;
    const fs::path f = dir / "export";
    // The budget is given no clock, so the file times are set relative to the system time. The
    // oldest is 900 seconds old, below the 3600 to keep, so expiry takes nothing and only eviction
    // is tested.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    put(f / "a.orvx", 400, now - 300);
    put(f / "b.orvx", 400, now - 200);
    put(f / "c.orvx", 400, now - 100);
    put(f / "d.pinned.orvx", 0, now - 900);
    auto b = FolderBudget::create(f.string(), 1000, evict, 3600);
    ASSERT_TRUE(b) << outcome(b);
    // Creating the budget only counts. The folder is already 200 bytes over its quota, yet nothing
    // is removed before a reservation.
    EXPECT_EQ((*b)->used(), 1200u);
    auto r = (*b)->reserve(300);
    if (evict) {
      ASSERT_TRUE(r) << outcome(r);
      // The reservation raises the count from 1200 to 1500. Removing a.orvx leaves 1100, still too
      // much, and removing b.orvx leaves 700, so c.orvx stays. The pinned file is the oldest but
      // is passed over.
      EXPECT_EQ((*b)->used(), 700u);
      EXPECT_EQ(names_in(f), (std::set<std::string>{"c.orvx", "d.pinned.orvx"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::Exchange);
      EXPECT_STREQ(r.error().code(), "EXCHANGE_QUOTA_EXCEEDED");
      EXPECT_EQ(r.error().message(), "export folder " + f.string() +
                                         ": quota of 1000 bytes exceeded; remove or unpin exchange files, or raise "
                                         "[exchange] quota_bytes");
      EXPECT_EQ((*b)->used(), 1200u);
      EXPECT_EQ(names_in(f).size(), 4u);
    }
  }
}

TEST(FolderBudget, RefusalRestoresUsedAndReleaseStopsAtZero) {
  orvtest::TempDir dir;
  const fs::path f = dir / "export";
  // Modified at the start of the epoch, so the file is both long expired and first in line for
  // eviction. Only the shared lock below keeps it.
  put(f / "held.orvx", 1000, 0);
  SharedLock lock(f / "held.orvx");
  auto b = FolderBudget::create(f.string(), 1000, true, 3600);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->used(), 1000u);
  // Nothing can be evicted or expired: the held file stays, the count is as
  // before.
  auto r = (*b)->reserve(1);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().code(), "EXCHANGE_QUOTA_EXCEEDED");
  EXPECT_EQ((*b)->used(), 1000u);
  EXPECT_TRUE(fs::exists(f / "held.orvx"));
  (*b)->release(5000);
  // Releasing more than is reserved ends at 0. An unsigned count that wrapped around would refuse
  // every later reservation.
  EXPECT_EQ((*b)->used(), 0u);
  // A folder that cannot be listed.
  fs::create_directory_symlink(f, dir / "linked");
  EXPECT_FALSE(FolderBudget::create((dir / "linked").string(), 1000, true, 3600));
}

TEST(ExchangeNames, NamesPinsPathsAndHeaderLists) {
  std::string a = new_export_path("/x/export");
  std::string b = new_export_path("/x/export/");
  const std::string prefix = "/x/export/export-";
  ASSERT_EQ(a.rfind(prefix, 0), 0u);
  ASSERT_EQ(b.rfind(prefix, 0), 0u);
  // export-{secs}-{pid}-{seq}.orvx
  auto seq_of = [](const std::string& p) { return std::stoull(p.substr(p.rfind('-') + 1)); };
  // The sequence grows by one with each call in the process, so two names made within the same
  // second still differ. The trailing slash of the folder makes no difference to the prefix.
  EXPECT_EQ(seq_of(b), seq_of(a) + 1);
  EXPECT_NE(a.find("-" + std::to_string(::getpid()) + "-"), std::string::npos);

  struct NameCase {
    const char* path;
    bool free;
  };
  // A free name ends in .orvx and is not pinned. The bare suffix ".orvx" is enough, while a
  // partial file's ".orvx.part" is not.
  for (const NameCase& c : {NameCase{"/a/x.orvx", true}, NameCase{"x.pinned.orvx", false},
                            NameCase{"x.orvx.part", false}, NameCase{".orvx", true}, NameCase{"x.orv", false}})
    EXPECT_EQ(is_free_exchange_name(c.path), c.free) << c.path;

  EXPECT_TRUE(same_file_path("/a/b/../b/c", "/a/b/../b//c"));
  // A relative path is resolved against the current folder before the two are compared.
  EXPECT_TRUE(same_file_path("rel/x", fs::current_path().string() + "/rel/x"));
  EXPECT_FALSE(same_file_path("/a/x", "/a/y"));
  EXPECT_TRUE(same_file_path("", ""));

  Val header = Val::dict();
  header.set("sections", Val(val::List{Val(1)}));
  header.set("app", Val("x"));
  auto ok = list(header, "sections");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  // "app" is present but holds a string, "nothing" is absent. Both give the same error, so callers
  // need not tell a wrong type from a missing entry.
  for (const char* key : {"app", "nothing"}) {
    auto bad = list(header, key);
    ASSERT_FALSE(bad);
    EXPECT_STREQ(bad.error().code(), "STREAM_CORRUPT");
    EXPECT_EQ(bad.error().message(), std::string("export stream: header: '") + key + "' missing");
  }
  // A header that is not a dict is refused too.
  EXPECT_FALSE(list(Val(val::List{}), "sections"));
}

TEST(DatabaseUpkeep, DefaultFolderReportsAndOpenRunsIt) {
  maint::register_hooks();
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::created_path(dir);
  const fs::path root = path + ".exchange";
  {
    auto db = lifecycle_test::open_db(path, true);
    ASSERT_TRUE(db);
    ExchangeDirs d = exchange_dirs(*db);
    EXPECT_EQ(d.import, (root / "import").string());
    EXPECT_EQ(d.export_, (root / "export").string());
    auto r = exchange_upkeep(*db, std::nullopt);
    ASSERT_TRUE(r) << outcome(r);
    // Without a configured quota, each folder's limit is the database's own size limit.
    const std::string empty = "{'expired': 0, 'evicted': 0, 'used_bytes': 0, 'quota_bytes': " +
                              std::to_string(db->max_db_size) + "}";
    EXPECT_EQ(report_text(*r), "{'import': " + empty + ", 'export': " + empty + "}");
    EXPECT_FALSE(fs::exists(root));  // nothing is created
  }
  // The upkeep of an open uses the real clock, so the age of two hours is set relative to the
  // system time.
  const int64_t old = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      7200;
  put(root / "export" / "old.orvx", 3, old);
  put(root / "export" / "old.pinned.orvx", 3, old);
  {
    // Opening for reading must not remove anything, even though old.orvx is already due. The
    // writable open below then takes it and spares the pinned one.
    auto ro = lifecycle_test::open_db(path, true);  // a reader leaves the folder alone
    ASSERT_TRUE(ro);
    EXPECT_TRUE(fs::exists(root / "export" / "old.orvx"));
  }
  {
    auto rw = lifecycle_test::open_db(path, false);
    ASSERT_TRUE(rw);
    EXPECT_FALSE(fs::exists(root / "export" / "old.orvx"));
    EXPECT_TRUE(fs::exists(root / "export" / "old.pinned.orvx"));
    ASSERT_TRUE(rw->close(false));
    // The object outlives its close, so the call must notice the closed state and return an error.
    auto closed = cleanup_exchange(*rw);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), error::Kind::Orvdb);
    EXPECT_EQ(closed.error().message(), "database is closed");
  }
  // A link in place of the import folder fails the call (the open ignores it).
  fs::create_directory_symlink(dir.path(), root / "import");
  // The open succeeds in spite of the link; only the explicit call reports it.
  auto db = lifecycle_test::open_db(path, true);
  ASSERT_TRUE(db);
  auto r = exchange_upkeep(*db, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::IoPath);
}

TEST(DatabaseUpkeep, ConfigBesideTheDatabaseKeepsTheFolderInside) {
  orvtest::TempDir dir;
  const std::string db_path = (dir / "t.orvdb").string();
  struct Case {
    std::string dir;
    bool ok;
  };
  // The folder is judged by where its path leads: "a/../exch" comes back inside and passes, while
  // ".." followed by another name leaves the database folder.
  const Case cases[] = {
      {(dir / "exch").string(), true},
      {(dir / "a" / ".." / "exch").string(), true},
      {"/tmp/elsewhere", false},
      {(dir / ".." / "x").string(), false},
  };
  for (const Case& c : cases) {
    auto cfg = config::Config::from_toml_str("[exchange]\ndir = \"" + c.dir + "\"\n");
    ASSERT_TRUE(cfg) << outcome(cfg);
    // A configuration not marked as lying beside the database may name a folder anywhere, so each
    // case passes here, even those refused after beside_db is set.
    EXPECT_TRUE(cfg->check_confined(db_path)) << "not confined: " << c.dir;
    cfg->beside_db = true;
    auto r = cfg->check_confined(db_path);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.dir;
    if (!r) {
      EXPECT_NE(r.error().message().find("orvdb_config.toml: 'exchange.dir' must stay inside the database folder"),
                std::string::npos)
          << r.error().message();
    }
  }
}

}  // namespace
}  // namespace orvdb::db::exchange
