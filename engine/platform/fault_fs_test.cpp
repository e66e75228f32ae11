// The fault layer's model of folder entries: a name made, moved or removed
// lasts only once its folder is synced, and the engine's durable primitives
// sync what they must.
#include "engine/platform/fault_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "testing/testing.h"

namespace orvdb::platform {
namespace {

namespace fsys = std::filesystem;
using orvtest::TempDir;
using Entries = FaultFs::Entries;

// Every name under root: a file's contents, "/" for a folder.
using Listing = std::map<std::string, std::string>;

Listing listing(const fsys::path& root) {
  Listing out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    std::string rel = fsys::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "/" : orvtest::read_file(e.path());
  }
  return out;
}

// A new file through the seam, its bytes synced but not its name.
void create_synced(const fsys::path& p, std::string_view text) {
  int fd = fs().open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(fs().pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(fs().fsync(fd), 0);
  ASSERT_EQ(fs().close(fd), 0);
}

void sync_folder(const fsys::path& p) { ASSERT_TRUE(fileutil::sync_dir(p.string(), Durability::Fsync)); }

// Each change on a folder holding a = "A" and b = "B" from before the layer:
// undone or kept by a crash while its folder is unsynced, kept after a sync.
TEST(FaultFsEntries, ChangesLastOnlyOnceTheirFolderIsSynced) {
  struct Case {
    const char* what;
    std::function<void(const fsys::path&)> change;
    Listing undone, kept;
  };
  const Listing start{{"a", "A"}, {"b", "B"}};
  const Case cases[] = {
      {"create", [](const fsys::path& d) { create_synced(d / "c", "C"); }, start,
       {{"a", "A"}, {"b", "B"}, {"c", "C"}}},
      {"mkdir", [](const fsys::path& d) { EXPECT_EQ(fs().mkdir((d / "d").c_str(), 0700), 0); }, start,
       {{"a", "A"}, {"b", "B"}, {"d", "/"}}},
      // The new folder was synced, its own name in the parent was not.
      {"file in a new folder",
       [](const fsys::path& d) {
         ASSERT_EQ(fs().mkdir((d / "d").c_str(), 0700), 0);
         create_synced(d / "d" / "f", "F");
         sync_folder(d / "d");
       },
       start, {{"a", "A"}, {"b", "B"}, {"d", "/"}, {"d/f", "F"}}},
      {"link", [](const fsys::path& d) { EXPECT_EQ(fs().link((d / "a").c_str(), (d / "c").c_str()), 0); }, start,
       {{"a", "A"}, {"b", "B"}, {"c", "A"}}},
      {"rename", [](const fsys::path& d) { EXPECT_EQ(fs().rename((d / "a").c_str(), (d / "c").c_str()), 0); },
       start, {{"b", "B"}, {"c", "A"}}},
      {"rename over a file",
       [](const fsys::path& d) { EXPECT_EQ(fs().rename((d / "a").c_str(), (d / "b").c_str()), 0); }, start,
       {{"b", "A"}}},
      {"rename without replacing",
       [](const fsys::path& d) { EXPECT_TRUE(fileutil::rename_no_replace((d / "a").string(), (d / "c").string())); },
       start, {{"b", "B"}, {"c", "A"}}},
      // The name comes back with the durable bytes, not the unsynced write.
      {"unlink after an unsynced write",
       [](const fsys::path& d) {
         int fd = fs().open((d / "a").c_str(), O_WRONLY | O_CLOEXEC, 0);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(fs().pwrite(fd, "XX", 2, 0), 2);
         EXPECT_EQ(fs().close(fd), 0);
         EXPECT_EQ(fs().unlink((d / "a").c_str()), 0);
       },
       start, {{"b", "B"}}},
      {"create, then rename over",
       [](const fsys::path& d) {
         create_synced(d / "b.part", "B2");
         EXPECT_EQ(fs().rename((d / "b.part").c_str(), (d / "b").c_str()), 0);
       },
       start, {{"a", "A"}, {"b", "B2"}}},
  };
  enum Mode { Undo, Keep, SyncedThenUndo };
  for (const Case& c : cases) {
    for (Mode mode : {Undo, Keep, SyncedThenUndo}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", mode " << mode);
      TempDir dir;
      orvtest::write_file(dir / "a", "A");
      orvtest::write_file(dir / "b", "B");
      FaultFs faults;
      ScopedFs guard(faults);
      c.change(dir.path());
      EXPECT_GT(faults.unsynced_entries(), 0u);
      if (mode == SyncedThenUndo) {
        sync_folder(dir.path());
        EXPECT_EQ(faults.unsynced_entries(), 0u);
      }
      faults.crash_to_synced(mode == Keep ? Entries::Keep : Entries::Undo);
      EXPECT_EQ(listing(dir.path()), mode == Undo ? c.undone : c.kept);
    }
  }
}

// Three changes in one folder, each kept or undone on its own: every one of
// the eight outcomes is reachable by choice, and a seeded crash lands on one
// of them, the same one for the same seed.
TEST(FaultFsEntries, EachChangeIsKeptOrUndoneOnItsOwn) {
  auto run = [](const std::function<void(FaultFs&, const fsys::path&)>& crash) {
    TempDir dir;
    orvtest::write_file(dir / "a", "A");
    orvtest::write_file(dir / "b", "B");
    FaultFs faults;
    ScopedFs guard(faults);
    EXPECT_EQ(fs().rename((dir / "a").c_str(), (dir / "c").c_str()), 0);
    EXPECT_EQ(fs().unlink((dir / "b").c_str()), 0);
    create_synced(dir / "d", "D");
    EXPECT_EQ(faults.unsynced_entries(), 3u);
    crash(faults, dir.path());
    return listing(dir.path());
  };
  auto expected = [](unsigned mask) {  // bit 0: the rename, 1: the unlink, 2: the creation
    Listing l;
    l[(mask & 1) ? "c" : "a"] = "A";
    if (!(mask & 2)) l["b"] = "B";
    if (mask & 4) l["d"] = "D";
    return l;
  };
  std::map<Listing, unsigned> outcomes;
  for (unsigned mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    std::vector<FaultFs::EntryChange> seen;
    Listing got = run([&](FaultFs& f, const fsys::path&) {
      f.crash([](const std::string&, size_t) { return FaultFs::Cut{}; },
              [&](const FaultFs::EntryChange& c) {
                seen.push_back(c);
                unsigned bit = c.op == FaultFs::Op::Rename ? 1 : c.op == FaultFs::Op::Unlink ? 2 : 4;
                return (mask & bit) != 0;
              });
    });
    EXPECT_EQ(got, expected(mask));
    outcomes[got] = mask;
    ASSERT_EQ(seen.size(), 3u);  // in call order
    EXPECT_EQ(seen[0].op, FaultFs::Op::Rename);
    EXPECT_EQ(fsys::path(seen[0].path).filename(), "a");
    EXPECT_EQ(fsys::path(seen[0].to).filename(), "c");
    EXPECT_EQ(seen[1].op, FaultFs::Op::Unlink);
    EXPECT_EQ(seen[2].op, FaultFs::Op::Open);
    EXPECT_EQ(fsys::path(seen[2].path).filename(), "d");
  }
  ASSERT_EQ(outcomes.size(), 8u);

  unsigned kept_somewhere = 0, undone_somewhere = 0;
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    Listing got = run([&](FaultFs& f, const fsys::path&) { f.crash_random(seed); });
    auto it = outcomes.find(got);
    ASSERT_NE(it, outcomes.end()) << seed;
    kept_somewhere |= it->second;
    undone_somewhere |= ~it->second & 7u;
    EXPECT_EQ(run([&](FaultFs& f, const fsys::path&) { f.crash_random(seed); }), got) << seed;
  }
  EXPECT_EQ(kept_somewhere, 7u);
  EXPECT_EQ(undone_somewhere, 7u);
}

// A folder sync makes that folder's entries durable and no other's.
TEST(FaultFsEntries, ASyncCoversItsOwnFolderOnly) {
  TempDir dir;
  fsys::create_directory(dir / "sub");
  orvtest::write_file(dir / "a", "A");
  FaultFs faults;
  ScopedFs guard(faults);
  create_synced(dir / "top", "T");
  create_synced(dir / "sub" / "inner", "I");
  // Across folders: the new name is synced below, the old one's removal not.
  ASSERT_EQ(fs().rename((dir / "a").c_str(), (dir / "sub" / "a").c_str()), 0);
  sync_folder(dir / "sub");
  EXPECT_EQ(faults.unsynced_entries(), 2u);  // the creation of top, the rename's old name
  faults.crash_to_synced();
  EXPECT_EQ(listing(dir.path()), (Listing{{"a", "A"}, {"sub", "/"}, {"sub/a", "A"}, {"sub/inner", "I"}}));
  EXPECT_TRUE(fsys::equivalent(dir / "a", dir / "sub" / "a"));
}

// Passes every call to the fault layer and crashes it just before call
// number `at` (1-based; 0: never).
class CrashAt final : public Fs {
 public:
  CrashAt(FaultFs& f, std::function<void()> crash) : f_(f), crash_(std::move(crash)) {}
  uint64_t at = 0;
  uint64_t calls = 0;

  int open(const char* p, int fl, mode_t m) override { return step(), f_.open(p, fl, m); }
  int close(int fd) override { return step(), f_.close(fd); }
  ssize_t pread(int fd, void* x, size_t n, off_t o) override { return step(), f_.pread(fd, x, n, o); }
  ssize_t pwrite(int fd, const void* x, size_t n, off_t o) override { return step(), f_.pwrite(fd, x, n, o); }
  int fsync(int fd) override { return step(), f_.fsync(fd); }
  int fdatasync(int fd) override { return step(), f_.fdatasync(fd); }
  int ftruncate(int fd, off_t l) override { return step(), f_.ftruncate(fd, l); }
  int fstat(int fd, struct stat* s) override { return step(), f_.fstat(fd, s); }
  int fchmod(int fd, mode_t m) override { return step(), f_.fchmod(fd, m); }
  int flock(int fd, int op) override { return step(), f_.flock(fd, op); }
  int stat(const char* p, struct stat* s) override { return step(), f_.stat(p, s); }
  int lstat(const char* p, struct stat* s) override { return step(), f_.lstat(p, s); }
  int rename(const char* a, const char* b) override { return step(), f_.rename(a, b); }
  int rename_noreplace(const char* a, const char* b) override { return step(), f_.rename_noreplace(a, b); }
  int link(const char* a, const char* b) override { return step(), f_.link(a, b); }
  int unlink(const char* p) override { return step(), f_.unlink(p); }
  int mkdir(const char* p, mode_t m) override { return step(), f_.mkdir(p, m); }
  int statvfs(const char* p, struct statvfs* s) override { return step(), f_.statvfs(p, s); }

 private:
  void step() {
    if (++calls == at) crash_();
  }
  FaultFs& f_;
  std::function<void()> crash_;
};

// The durable primitives, crashed before every call they make: whatever a
// primitive reported done is there after the crash, whatever it was doing is
// old or new, never lost or torn; under every choice of kept entries. The
// copy alone writes under its final name, so a copy cut short may leave a
// prefix there.
TEST(FaultFsEntries, DurablePrimitivesSurviveACrashAtEveryStep) {
  struct Step {
    std::string name;  // under the folder
    std::string text;  // what it holds afterwards
    bool whole;        // cut short, the name holds the old or the new text only
    std::function<Result<void>(const fsys::path&)> run;
  };
  auto replace_via_temp = [](std::string temp, std::string text) {
    return [temp, text](const fsys::path& d) -> Result<void> {
      std::string t = (d / temp).string();
      ORV_ASSIGN(fileutil::Fd fd, fileutil::create_exclusive(t));
      ORV_TRY(fileutil::pwrite_all(fd.get(), text.data(), text.size(), 0));
      ORV_TRY(fileutil::sync_file(fd.get(), Durability::Fsync));
      ORV_TRY(fd.close(t));
      return atomic_replace(t, (d / "b").string(), Durability::Fsync);
    };
  };
  const std::vector<Step> steps = {
      {"a", "a1", true, [](const fsys::path& d) { return fileutil::write_file_durable((d / "a").string(), "a1", true); }},
      {"a", "a2", true, [](const fsys::path& d) { return fileutil::write_file_durable((d / "a").string(), "a2", false); }},
      {"b", "b1", true, replace_via_temp("b1.tmp", "b1")},
      {"b", "b2", true, replace_via_temp("b2.tmp", "b2")},
      {"c", "c1", true,
       [](const fsys::path& d) -> Result<void> {
         std::string part = (d / "c.part").string();
         ORV_ASSIGN(fileutil::Fd fd, fileutil::create_exclusive(part));
         ORV_TRY(fileutil::pwrite_all(fd.get(), "c1", 2, 0));
         ORV_TRY(fileutil::sync_file(fd.get(), Durability::Fsync));
         ORV_TRY(fd.close(part));
         ORV_TRY(fileutil::rename_no_replace(part, (d / "c").string()));
         return fileutil::sync_dir(d.string(), Durability::Fsync);
       }},
      {"e", "a2", false,
       [](const fsys::path& d) { return durable_copy((d / "a").string(), (d / "e").string(), Durability::Fsync); }},
      {"sub/deep/f", "f1", true,
       [](const fsys::path& d) -> Result<void> {
         ORV_TRY(fileutil::create_dirs((d / "sub" / "deep").string(), 0700));
         return fileutil::write_file_durable((d / "sub" / "deep" / "f").string(), "f1", true);
       }},
  };
  enum Mode { Undo, Keep, Random };
  // Runs the steps with a crash before call `at`; checks what is left.
  auto run = [&](uint64_t at, Mode mode) -> uint64_t {
    TempDir dir;
    FaultFs faults;
    auto crash = [&] {
      if (mode == Random)
        faults.crash_random(at);
      else
        faults.crash_to_synced(mode == Keep ? Entries::Keep : Entries::Undo);
    };
    CrashAt crasher(faults, crash);
    crasher.at = at;
    std::map<std::string, std::set<std::optional<std::string>>> allowed;
    for (const Step& s : steps) allowed[s.name] = {std::nullopt};
    {
      ScopedFs guard(crasher);
      for (const Step& s : steps) {
        bool after_crash = faults.crashed();
        auto r = s.run(dir.path());
        if (r)
          allowed[s.name] = {s.text};
        else if (!after_crash)  // cut short: old or new
          for (size_t n = s.whole ? s.text.size() : 0; n <= s.text.size(); ++n) allowed[s.name].insert(s.text.substr(0, n));
        EXPECT_TRUE(r || at > 0) << r.error().to_string();
      }
      // Past the last call: the crash comes after everything.
      if (!faults.crashed()) crash();
    }
    EXPECT_TRUE(faults.crashed());
    for (const auto& [name, ok] : allowed) {
      fsys::path p = dir / name;
      std::optional<std::string> got;
      if (fsys::exists(fsys::symlink_status(p))) got = orvtest::read_file(p);
      EXPECT_TRUE(ok.count(got)) << "crash before call " << at << ", mode " << mode << ": " << name << " holds "
                                 << got.value_or("(nothing)");
    }
    return crasher.calls;
  };
  // A run without a crash on the way counts the calls.
  uint64_t calls = run(0, Keep);
  ASSERT_GT(calls, 20u);
  for (uint64_t at = 1; at <= calls + 1; ++at)
    for (Mode mode : {Undo, Keep, Random}) run(at, mode);
}

}  // namespace
}  // namespace orvdb::platform
