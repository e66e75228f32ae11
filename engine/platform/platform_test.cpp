/*
 * Exercises the platform primitives and the lock file on real temporary folders, including the
 * failure paths an ordinary disk seldom shows. Failures are injected by putting another Fs in
 * place with ScopedFs: FaultFs makes a chosen call fail and counts calls, while two small
 * forwarding classes imitate file systems that lack a feature. Tests then check both the returned
 * error and what is left on disk, since many of the promises concern which files survive a
 * failure. The lock tests use a second handle for exclusion within the process and a forked child,
 * steered through pipes, for exclusion between processes.
 */
#include "engine/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "engine/platform/fs.h"
#include "engine/platform/fault_fs.h"
#include "testing/testing.h"

namespace orvdb::platform {
namespace {

namespace fsys = std::filesystem;
using orvtest::TempDir;

// Keeps the permission, set-id and sticky bits and drops the file type, so that results compare
// directly with 0600.
mode_t mode_of(const fsys::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs with a wide umask so that the modes we see are the ones we asked for.
class WideUmask {
 public:
  // umask returns the previous mask while setting the new one, and the destructor puts it back.
  // The mask belongs to the whole process, so it would otherwise leak into later tests. With a
  // mask of 0, a file created as 0666 would show up as 0666 and not be hidden as 0644.
  WideUmask() : old_(::umask(0)) {}
  ~WideUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Platform, CreateNewIsPrivateAndExclusive) {
  TempDir dir;
  WideUmask um;
  // Both kinds must come out as 0600: the flag adds the fchmod but does not change the mode
  // requested at creation.
  for (bool priv : {true, false}) {
    fsys::path p = dir / (priv ? "private" : "plain");
    auto f = create_new(p.string(), priv);
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(mode_of(p), 0600u);
    auto again = create_new(p.string(), priv);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), error::Kind::Exists);
    EXPECT_EQ(again.error().to_string(), "[Errno 17] File exists: '" + p.string() + "'");
  }
  // The error is Io and not IoPath, because create_new attaches no path; its callers do that where
  // they need it.
  auto missing = create_new((dir / "no/such/dir/f").string(), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_EQ(missing.error().io_error()->code, ENOENT);
}

TEST(Platform, CreateNewRemovesAFileItCannotMakePrivate) {
  TempDir dir;
  fsys::path p = dir / "secret";
  FaultFs faults;
  ScopedFs guard(faults);
  // The file already exists when fchmod fails, so create_new has to undo its own creation before
  // reporting EPERM.
  faults.fail_nth(FaultFs::Op::Chmod, 1, EPERM);
  auto f = create_new(p.string(), true);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), error::Kind::Io);
  EXPECT_EQ(f.error().io_error()->code, EPERM);
  EXPECT_FALSE(fsys::exists(p));
  // The fault covered one call, so this attempt goes through. It would also fail with Exists if
  // the first one had left its file behind.
  EXPECT_TRUE(create_new(p.string(), true));
}

TEST(Platform, SyncFileAndDir) {
  TempDir dir;
  auto f = create_new((dir / "f").string(), true);
  ASSERT_TRUE(f);
  EXPECT_TRUE(sync_file(f->get(), Durability::Fsync));
  EXPECT_TRUE(sync_file(f->get(), Durability::Full));
  EXPECT_TRUE(sync_dir(dir.path().string(), Durability::Full));
  // A folder that cannot be opened is a failure too, not a sync with nothing to do.
  auto bad = sync_dir((dir / "missing").string(), Durability::Fsync);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::Io);
}

TEST(Platform, SyncFailureTexts) {
  TempDir dir;
  auto f = create_new((dir / "f").string(), true);
  ASSERT_TRUE(f);
  FaultFs faults;
  ScopedFs guard(faults);
  faults.fail_nth(FaultFs::Op::Sync, 1, EIO);
  auto plain = sync_file(f->get(), Durability::Fsync);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), error::Kind::Io);
  EXPECT_EQ(plain.error().io_error()->code, EIO);
  // The first fault is used up by the sync above, so it is armed again for this one.
  faults.fail_nth(FaultFs::Op::Sync, 1, EIO);
  auto full = sync_file(f->get(), Durability::Full);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), error::Kind::Io);
  EXPECT_EQ(full.error().io_error()->code, EIO);
  // Both durabilities report the same kind and code; the stronger one adds a text saying that its
  // guarantee was not met.
  EXPECT_EQ(full.error().to_string(),
            "F_FULLFSYNC failed (durability='full' not guaranteed on this file system): " +
                error::IoError::from_errno(EIO).text);
}

TEST(Platform, RenameNoReplace) {
  TempDir dir;
  fsys::path a = dir / "a", b = dir / "b", c = dir / "c";
  orvtest::write_file(a, "A");
  orvtest::write_file(b, "B");
  // A refused rename must leave both files as they were, which the contents "A" and "B" show; the
  // same call with a free name then moves the file.
  auto r = rename_no_replace(a.string(), b.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->code, EEXIST);
  EXPECT_EQ(orvtest::read_file(a), "A");
  EXPECT_EQ(orvtest::read_file(b), "B");
  ASSERT_TRUE(rename_no_replace(a.string(), c.string()));
  EXPECT_FALSE(fsys::exists(a));
  EXPECT_EQ(orvtest::read_file(c), "A");
}

// A file system without RENAME_NOREPLACE: the link + unlink road.
class NoRenameFlagFs final : public Fs {
 public:
  // Every call except rename_noreplace and link is passed on unchanged, so the files involved are
  // real ones.
  Fs& b = real_fs();
  int open(const char* p, int f, mode_t m) override { return b.open(p, f, m); }
  int close(int fd) override { return b.close(fd); }
  ssize_t pread(int fd, void* x, size_t n, off_t o) override { return b.pread(fd, x, n, o); }
  ssize_t pwrite(int fd, const void* x, size_t n, off_t o) override { return b.pwrite(fd, x, n, o); }
  int fsync(int fd) override { return b.fsync(fd); }
  int fdatasync(int fd) override { return b.fdatasync(fd); }
  int ftruncate(int fd, off_t l) override { return b.ftruncate(fd, l); }
  int fstat(int fd, struct stat* s) override { return b.fstat(fd, s); }
  int fchmod(int fd, mode_t m) override { return b.fchmod(fd, m); }
  int flock(int fd, int op) override { return b.flock(fd, op); }
  int stat(const char* p, struct stat* s) override { return b.stat(p, s); }
  int lstat(const char* p, struct stat* s) override { return b.lstat(p, s); }
  int rename(const char* f, const char* t) override { return b.rename(f, t); }
  // EINVAL is how Linux reports a rename flag the file system does not support. The real call is
  // not made, so nothing has moved when the caller turns to its fallback.
  int rename_noreplace(const char*, const char*) override {
    errno = EINVAL;
    return -1;
  }
  int link(const char* f, const char* t) override {
    // EPERM is what link(2) gives on file systems without hard links. With this set, neither the
    // flagged rename nor the link is available.
    if (no_links) {
      errno = EPERM;
      return -1;
    }
    return b.link(f, t);
  }
  int unlink(const char* p) override { return b.unlink(p); }
  int mkdir(const char* p, mode_t m) override { return b.mkdir(p, m); }
  int statvfs(const char* p, struct statvfs* s) override { return b.statvfs(p, s); }
  bool no_links = false;
};

TEST(Platform, RenameNoReplaceFallbacks) {
  TempDir dir;
  NoRenameFlagFs nofs;
  ScopedFs guard(nofs);
  // The first round can use hard links, the second cannot. Both have to keep the same promise: an
  // existing target is refused and a free one is taken.
  for (bool no_links : {false, true}) {
    nofs.no_links = no_links;
    fsys::path a = dir / "a", b = dir / "b", c = dir / "c";
    // The first round leaves its result at c, where it would count as an existing target in the
    // second. Removing a missing file is not an error, so the first round passes here as well.
    fsys::remove(c);
    orvtest::write_file(a, "A");
    orvtest::write_file(b, "B");
    auto r = rename_no_replace(a.string(), b.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io_error()->code, EEXIST);
    EXPECT_EQ(orvtest::read_file(b), "B");
    ASSERT_TRUE(rename_no_replace(a.string(), c.string()));
    EXPECT_FALSE(fsys::exists(a));
    EXPECT_EQ(orvtest::read_file(c), "A");
  }
}

// The link road when the old name cannot be removed: the result says
// exactly where the file is.
TEST(Platform, RenameNoReplaceLinkRoadReportsWhatHappened) {
  TempDir dir;
  fsys::path a = dir / "a", c = dir / "c";
  orvtest::write_file(a, "A");
  FaultFs faults;
  ScopedFs guard(faults);
  // Each fault hits a single call, so this is repeated before every rename that should take the
  // link road.
  auto no_flag = [&] { faults.fail_nth(FaultFs::Op::Rename, 1, EINVAL); };

  // The unlink fails once: the link is taken back, nothing moved.
  no_flag();
  // The first unlink is the removal of the old name. The next one, which takes the new link back,
  // works, so the file ends up at a alone.
  faults.fail_nth(FaultFs::Op::Unlink, 1, EIO);
  auto r = rename_no_replace(a.string(), c.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->code, EIO);
  EXPECT_EQ(orvtest::read_file(a), "A");
  EXPECT_FALSE(fsys::exists(c));

  // Unlinks keep failing: the file stays at both names, the error says so...
  no_flag();
  // Sticky makes the later unlinks fail as well: neither the old name nor the new link can be
  // removed.
  faults.fail_nth(FaultFs::Op::Unlink, 1, EACCES, /*sticky=*/true);
  r = rename_no_replace(a.string(), c.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->code, EACCES);
  EXPECT_TRUE(fsys::exists(a));
  // Tests for the same file, not for equal contents: the two names are hard links to one inode.
  EXPECT_TRUE(fsys::equivalent(a, c));
  // ...and a retry finishes the move instead of calling its own half an
  // existing target.
  faults.clear_faults();
  no_flag();
  // Both names still exist at this point, so success requires recognising c as the same file as a
  // and removing only the old name.
  ASSERT_TRUE(rename_no_replace(a.string(), c.string()));
  EXPECT_FALSE(fsys::exists(a));
  EXPECT_EQ(orvtest::read_file(c), "A");

  // Another file at the target: EEXIST, both untouched.
  orvtest::write_file(a, "new");
  no_flag();
  r = rename_no_replace(a.string(), c.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->code, EEXIST);
  EXPECT_EQ(orvtest::read_file(a), "new");
  EXPECT_EQ(orvtest::read_file(c), "A");
}

TEST(Platform, AtomicReplaceAndDurableCopy) {
  TempDir dir;
  // Makes the mode check on the copy below meaningful: the mask takes no bits away, so 0600 is the
  // mode that was asked for.
  WideUmask um;
  fsys::path tmp = dir / "t", target = dir / "target", copy = dir / "copy";
  orvtest::write_file(tmp, "new");
  orvtest::write_file(target, "old");
  ASSERT_TRUE(atomic_replace(tmp.string(), target.string(), Durability::Fsync));
  EXPECT_EQ(orvtest::read_file(target), "new");
  EXPECT_FALSE(fsys::exists(tmp));

  std::string big(3 << 20, 'x');
  // Places a letter every 4093 bytes: 'a' at 0, 'l' at 4093 (4093 % 26 = 11), 'w' at 8186. The
  // step does not divide a power of two, so a piece written at a wrong offset would not blend in
  // with plain 'x' bytes.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = char('a' + i % 26);
  orvtest::write_file(target, big);
  ASSERT_TRUE(durable_copy(target.string(), copy.string(), Durability::Full));
  EXPECT_EQ(orvtest::read_file(copy), big);
  EXPECT_EQ(mode_of(copy), 0600u);

  // The copy made above is now in the way. The kind stays Exists, so callers can tell a taken name
  // from a disk error.
  auto exists = durable_copy(target.string(), copy.string(), Durability::Fsync);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind(), error::Kind::Exists);
  auto nosrc = durable_copy((dir / "missing").string(), (dir / "x").string(), Durability::Fsync);
  ASSERT_FALSE(nosrc);
  EXPECT_EQ(nosrc.error().kind(), error::Kind::IoPath);
  // A source that cannot be opened is reported under its own path, and not under the
  // destination's.
  EXPECT_EQ(*nosrc.error().path(), (dir / "missing").string());
}

TEST(Platform, DurableCopyRemovesTheCopyWhenItsSyncFails) {
  TempDir dir;
  fsys::path src = dir / "src", dst = dir / "dst";
  orvtest::write_file(src, "data");
  FaultFs faults;
  ScopedFs guard(faults);
  // The first sync of a copy is that of the new file; the one for the folder comes second.
  faults.fail_nth(FaultFs::Op::Sync, 1, EIO);
  auto r = durable_copy(src.string(), dst.string(), Durability::Fsync);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::IoPath);
  EXPECT_EQ(*r.error().path(), dst.string());
  EXPECT_FALSE(fsys::exists(dst));
  // A failed folder sync (the second sync) keeps the synced copy.
  faults.fail_nth(FaultFs::Op::Sync, 2, EIO);
  // This run can create dst again only because the failed one above removed it.
  auto r2 = durable_copy(src.string(), dst.string(), Durability::Fsync);
  ASSERT_FALSE(r2);
  EXPECT_EQ(orvtest::read_file(dst), "data");
}

TEST(Platform, DurableCopyReadErrorRemovesTheCopy) {
  TempDir dir;
  fsys::path src = dir / "src", dst = dir / "dst";
  orvtest::write_file(src, "data");
  FaultFs faults;
  ScopedFs guard(faults);
  // The copy already exists when the first read fails, so the cleanup has to run even though no
  // byte was written.
  faults.fail_nth(FaultFs::Op::Read, 1, EIO);
  auto r = durable_copy(src.string(), dst.string(), Durability::Fsync);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::IoPath);
  EXPECT_EQ(r.error().io_error()->code, EIO);
  // The path is the destination's although the failing read was on the source: every error after
  // the creation is reported that way.
  EXPECT_EQ(*r.error().path(), dst.string());
  EXPECT_FALSE(fsys::exists(dst));
}

TEST(Platform, AnonymousTempLeavesNoName) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    auto f = anonymous_temp(dir.path().string(), "orvdb_index");
    ASSERT_TRUE(f) << f.error().to_string();
    // Writes and reads back through the one descriptor, which shows that it is open both ways;
    // there is no name to open the file by a second time.
    ASSERT_EQ(::pwrite(f->get(), "abc", 3, 0), 3);
    char buf[3];
    ASSERT_EQ(::pread(f->get(), buf, 3, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    struct stat st;
    ASSERT_EQ(::fstat(f->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Holds with either road, since the named one removes its name before returning.
  EXPECT_TRUE(fsys::is_empty(dir.path()));
  auto bad = anonymous_temp((dir / "missing").string(), "t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::IoPath);
  // The path comes from the named attempt. The O_TMPFILE attempt before it fails silently, as it
  // cannot tell a missing feature from a missing folder.
  EXPECT_NE(bad.error().path()->find("/missing/.t_" + std::to_string(::getpid()) + "_"), std::string::npos);
}

// The named road taken when O_TMPFILE is refused.
class NoTmpfileFs final : public Fs {
 public:
  Fs& b = real_fs();
  std::vector<std::string> created;
  int open(const char* p, int f, mode_t m) override {
    // O_TMPFILE contains the bits of O_DIRECTORY on Linux, so all its bits have to be compared;
    // testing for a nonzero result would also refuse ordinary folder opens.
    if ((f & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    // Records the path at creation, because the name is gone again by the time the test can look
    // at the folder.
    if (f & O_CREAT) created.push_back(p);
    return b.open(p, f, m);
  }
  int close(int fd) override { return b.close(fd); }
  ssize_t pread(int fd, void* x, size_t n, off_t o) override { return b.pread(fd, x, n, o); }
  ssize_t pwrite(int fd, const void* x, size_t n, off_t o) override { return b.pwrite(fd, x, n, o); }
  int fsync(int fd) override { return b.fsync(fd); }
  int fdatasync(int fd) override { return b.fdatasync(fd); }
  int ftruncate(int fd, off_t l) override { return b.ftruncate(fd, l); }
  int fstat(int fd, struct stat* s) override { return b.fstat(fd, s); }
  int fchmod(int fd, mode_t m) override { return b.fchmod(fd, m); }
  int flock(int fd, int op) override { return b.flock(fd, op); }
  int stat(const char* p, struct stat* s) override { return b.stat(p, s); }
  int lstat(const char* p, struct stat* s) override { return b.lstat(p, s); }
  int rename(const char* f, const char* t) override { return b.rename(f, t); }
  int rename_noreplace(const char* f, const char* t) override { return b.rename_noreplace(f, t); }
  int link(const char* f, const char* t) override { return b.link(f, t); }
  int unlink(const char* p) override { return b.unlink(p); }
  int mkdir(const char* p, mode_t m) override { return b.mkdir(p, m); }
  int statvfs(const char* p, struct statvfs* s) override { return b.statvfs(p, s); }
};

TEST(Platform, AnonymousTempNamedFallback) {
  TempDir dir;
  NoTmpfileFs nofs;
  ScopedFs guard(nofs);
  auto f = anonymous_temp(dir.path().string(), "orvdb_merge");
  ASSERT_TRUE(f) << f.error().to_string();
  // One creation means that the first name was free and no retry took place.
  ASSERT_EQ(nofs.created.size(), 1u);
  std::string name = fsys::path(nofs.created[0]).filename().string();
  std::string head = ".orvdb_merge_" + std::to_string(::getpid()) + "_";
  EXPECT_EQ(name.rfind(head, 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  // The name ends in "_", 8 hex digits and ".tmp", which is 1 + 8 + 4 = 13 characters, so the
  // underscore is 13 from the end.
  EXPECT_EQ(name[name.size() - 13], '_');  // then 8 hex digits
  // The file is still open through f here, yet the folder lists nothing.
  EXPECT_TRUE(fsys::is_empty(dir.path()));
}

TEST(Platform, FreeSpace) {
  TempDir dir;
  auto n = free_space(dir.path().string());
  ASSERT_TRUE(n.has_value());
  EXPECT_GT(*n, 0u);
  EXPECT_FALSE(free_space((dir / "missing").string()).has_value());
  // The explicit length of 3 keeps the zero byte; built from the literal alone, the string would
  // be just "a".
  EXPECT_FALSE(free_space(std::string("a\0b", 3)).has_value());
}

TEST(Platform, Paths) {
  // Covers bare names, nested and absolute paths, repeated and trailing slashes, and paths without
  // a name. Both functions run on each row, so a change to how one of them splits a path shows up
  // beside the other.
  struct {
    const char* in;
    const char* parent;
    const char* name;
  } cases[] = {
      {"data.orvdb", ".", "data.orvdb"},
      {"dir/data.orvdb", "dir", "data.orvdb"},
      {"/abs/dir/data.orvdb", "/abs/dir", "data.orvdb"},
      {"/data.orvdb", "/", "data.orvdb"},
      {"dir//sub/", "dir", "sub"},
      {"", ".", ""},
      {"/", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_dir(c.in), c.parent) << c.in;
    EXPECT_EQ(file_name(c.in), c.name) << c.in;
  }
  auto empty = absolute("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), error::Kind::Value);
  EXPECT_EQ(empty.error().message(), "path must not be empty");
  // The path need not exist: an absolute one is returned as given, and a relative one is only
  // joined to the current folder.
  EXPECT_EQ(*absolute("/x/y"), "/x/y");
  EXPECT_EQ(*absolute("rel/f"), fsys::current_path().string() + "/rel/f");
}

TEST(Platform, StoredNameIs) {
  TempDir dir;
  fsys::path p = dir / "data.orvdb";
  orvtest::write_file(p, "x");
  // Answered by comparing the text of the last component alone.
  EXPECT_TRUE(stored_name_is(p.string(), "data.orvdb"));
  // Another spelling of the same file (a hard link stands in for a
  // case-insensitive volume).
  fsys::create_hard_link(p, dir / "Data.orvdb");
  // The texts differ, so the folder is scanned: the entry "data.orvdb" exists and has the same
  // inode as the path asked about.
  EXPECT_TRUE(stored_name_is((dir / "Data.orvdb").string(), "data.orvdb"));
  orvtest::write_file(dir / "other.orvdb", "y");
  // An entry of that name exists but is a different file, so the spelling alone is not enough.
  EXPECT_FALSE(stored_name_is((dir / "other.orvdb").string(), "data.orvdb"));
  EXPECT_FALSE(stored_name_is((dir / "Data.orvdb").string(), "nothere.orvdb"));
  // The path itself leads to no file, so there is nothing the existing "data.orvdb" could be the
  // same as.
  EXPECT_FALSE(stored_name_is((dir / "missing").string(), "data.orvdb"));
}

TEST(Platform, LocalTimestampShape) {
  std::string t = local_timestamp();
  // 8 digits of date, the underscore at index 8 and 6 digits of time make 15.
  ASSERT_EQ(t.size(), 15u) << t;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8)
      EXPECT_EQ(t[i], '_');
    else
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(t[i]))) << t;
  }
  // Comparing as text works because the year is four digits wide and padded with zeros.
  EXPECT_GE(t.substr(0, 4), "2024");
}

// ---- lock file ----

TEST(DbLock, PathsAndNone) {
  EXPECT_EQ(DbLock::lock_path("dir/data.orvdb"), "dir/data.orvdb.lock");
  DbLock n = DbLock::none("dir/data.orvdb");
  EXPECT_EQ(n.path(), "dir/data.orvdb.lock");
  EXPECT_EQ(n.fd(), -1);
  EXPECT_FALSE(n.exempt);
  // The folder does not exist, so opening a lock file there would fail. Success shows that
  // disabled locking does not try.
  auto off = DbLock::acquire("dir/that/does/not/exist.orvdb", 0, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->held());
}

TEST(DbLock, ExcludesSecondHandleAndStaysOnDisk) {
  TempDir dir;
  WideUmask um;
  std::string db = (dir / "data.orvdb").string();
  {
    auto first = DbLock::acquire(db, 0, true);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(mode_of(dir / "data.orvdb.lock"), 0600u);
    // flock belongs to the open file: a second handle of this process is refused.
    FaultFs counting;
    // Declared outside the inner block so that the result outlives the guard, which is there to
    // count the calls of this one attempt.
    std::optional<Result<DbLock>> second;
    {
      ScopedFs guard(counting);
      second = DbLock::acquire(db, 0, true);
    }
    ASSERT_FALSE(*second);
    EXPECT_EQ(counting.count(FaultFs::Op::Lock), 1u);  // a time-out of 0: one attempt
    EXPECT_EQ(second->error().kind(), error::Kind::Locked);
    EXPECT_EQ(second->error().message(),
              "database is already being written by another process (lock " + db + ".lock not acquired after 0 ms)");
    // The object called first is still alive when the third handle gets the lock: the release
    // frees it, not the end of the object's life.
    first->release();
    first->release();  // twice is harmless
    EXPECT_TRUE(fsys::exists(db + ".lock"));
    auto third = DbLock::acquire(db, 0, true);
    ASSERT_TRUE(third);
  }
  // Checked again after the destructors have run, since they release the lock too and must leave
  // the file in place.
  EXPECT_TRUE(fsys::exists(db + ".lock"));
}

TEST(DbLock, TimesOutAgainstAnotherProcess) {
  TempDir dir;
  std::string db = (dir / "data.orvdb").string();
  // The child reports through ready whether it has the lock and holds it until a byte arrives on
  // done.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return into the test: _exit skips the destructors, among them that of the
  // TempDir copy, which would act on the folder the parent still uses.
  if (pid == 0) {
    auto l = DbLock::acquire(db, 0, true);
    char c = l ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);  // hold until the parent is through
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has made its attempt, so the parent cannot get to the lock first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The child keeps the lock throughout, so the retries run until the 100 ms are over and the
  // error names that time-out.
  auto r = DbLock::acquire(db, 100, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Locked);
  EXPECT_EQ(r.error().message(),
            "database is already being written by another process (lock " + db + ".lock not acquired after 100 ms)");
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  // The child has to be gone before the next acquire, because its lock lasts as long as its
  // descriptor is open.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The holder is gone: the lock is free again.
  auto after = DbLock::acquire(db, 100, true);
  EXPECT_TRUE(after) << after.error().to_string();
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(DbLock, WaitsForARelease) {
  TempDir dir;
  std::string db = (dir / "data.orvdb").string();
  // Same arrangement as above, except that the child is told to leave while the parent is already
  // waiting.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto l = DbLock::acquire(db, 0, true);
    (void)!::write(ready[1], l ? "y" : "n", 1);
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);  // the kernel drops the lock with the process
  }
  char c = 0;
  // The waiter must not start before the lock is taken, or its first attempt would succeed and no
  // waiting would be tested.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The holder leaves only once the waiter has been refused at least once.
  FaultFs counting;
  ScopedFs guard(counting);
  // Runs beside the waiting acquire and watches its flock calls. A second call can happen only
  // after the first was refused, because a success returns at once; only then is the child told to
  // exit.
  std::thread releaser([&] {
    while (counting.count(FaultFs::Op::Lock) < 2) std::this_thread::yield();
    (void)!::write(go[1], "x", 1);
  });
  // The time-out is far beyond any run: only the release ends the wait.
  auto r = DbLock::acquire(db, 3600 * 1000, true);
  // Joined before the results are read, and before the counter and the pipe it uses go away.
  releaser.join();
  EXPECT_TRUE(r) << r.error().to_string();
  // At least one refusal and one success, which proves that the lock was waited for.
  EXPECT_GE(counting.count(FaultFs::Op::Lock), 2u);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(DbLock, RefusesSymbolicLinks) {
  TempDir dir;
  std::string db = (dir / "data.orvdb").string();
  orvtest::write_file(dir / "harmless", "keep me");
  // The link sits exactly where the lock file belongs. Opened through it, the unrelated file would
  // become the lock.
  fsys::create_symlink(dir / "harmless", db + ".lock");
  auto r = DbLock::acquire(db, 0, true);
  ASSERT_FALSE(r);
  // Io and not IoPath: this text already names the lock file, so no path is attached.
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_EQ(r.error().io_error()->code, ELOOP);
  EXPECT_EQ(r.error().to_string(), "lock file " + db + ".lock is a symbolic link; refusing to follow it");
  EXPECT_EQ(orvtest::read_file(dir / "harmless"), "keep me");
  // A dangling link is refused too, and nothing is created behind it.
  std::string db2 = (dir / "other.orvdb").string();
  fsys::create_symlink(dir / "nowhere", db2 + ".lock");
  auto r2 = DbLock::acquire(db2, 0, true);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().io_error()->code, ELOOP);
  // O_CREAT through a dangling link would normally create the file it points to; O_NOFOLLOW stops
  // that.
  EXPECT_FALSE(fsys::exists(dir / "nowhere"));
}

// The lock file's path comes with the error: a user of a read-only store
// learns which file refused them.
TEST(DbLock, MissingFolderIsIoWithTheLockPath) {
  TempDir dir;
  const std::string db = (dir / "no/such/data.orvdb").string();
  // O_CREAT makes the last component only, not the folders above it, so the open fails with
  // ENOENT.
  auto r = DbLock::acquire(db, 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::IoPath);
  EXPECT_EQ(r.error().io_error()->code, ENOENT);
  // Has to stop the test on failure, because the next line dereferences the pointer.
  ASSERT_NE(r.error().path(), nullptr);
  EXPECT_EQ(*r.error().path(), db + ".lock");
}

}  // namespace
}  // namespace orvdb::platform
