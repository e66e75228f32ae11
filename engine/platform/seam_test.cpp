// The limiter's file primitives reach the OS through the same seam as the
// storage layer, so FaultFs sees, fails and rolls back their calls too.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/platform/fault_fs.h"
#include "testing/testing.h"

namespace orvdb::platform {
namespace {

namespace fsys = std::filesystem;
using orvtest::TempDir;

int io_code(const error::Error& e) { return e.io_error() ? e.io_error()->code : -1; }

TEST(Seam, DurableWriteFailuresLeaveNoFile) {
  struct Case {
    FaultFs::Op op;
    bool at_target;  // the error names the final path, else the ".part"
  } cases[] = {
      {FaultFs::Op::Open, false},
      {FaultFs::Op::Write, false},
      {FaultFs::Op::Sync, false},
      {FaultFs::Op::Rename, true},
  };
  for (const Case& c : cases) {
    for (bool no_replace : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << " no_replace " << no_replace);
      TempDir dir;
      std::string path = (dir / "a.zip").string();
      FaultFs faults;
      ScopedFs guard(faults);
      faults.fail_nth(c.op, 1, EIO);
      auto r = fileutil::write_file_durable(path, "payload", no_replace);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::IoPath);
      EXPECT_EQ(io_code(r.error()), EIO);
      EXPECT_EQ(*r.error().path(), c.at_target ? path : path + ".part");
      EXPECT_FALSE(fsys::exists(path));
      EXPECT_FALSE(fsys::exists(path + ".part"));
    }
  }
}

TEST(Seam, DurableWriteGoesThroughEveryStep) {
  TempDir dir;
  std::string path = (dir / "a.zip").string();
  { std::ofstream(path) << "old"; }
  FaultFs faults;
  ScopedFs guard(faults);
  ASSERT_TRUE(fileutil::write_file_durable(path, "new", /*no_replace=*/false));
  EXPECT_EQ(orvtest::read_file(path), "new");
  EXPECT_EQ(faults.count(FaultFs::Op::Open), 2u);  // the ".part" and the folder
  EXPECT_EQ(faults.count(FaultFs::Op::Write), 1u);
  EXPECT_EQ(faults.count(FaultFs::Op::Sync), 2u);
  EXPECT_EQ(faults.count(FaultFs::Op::Rename), 1u);

  // A failed second sync (the folder's) comes after the rename: the error is
  // reported and the new file is in place.
  faults.fail_nth(FaultFs::Op::Sync, 2, EIO);
  auto r = fileutil::write_file_durable(path, "newer", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(io_code(r.error()), EIO);
  EXPECT_EQ(*r.error().path(), dir.path().string());
  EXPECT_EQ(orvtest::read_file(path), "newer");
  EXPECT_FALSE(fsys::exists(path + ".part"));

  // A replacing write that fails keeps the old file.
  faults.fail_nth(FaultFs::Op::Rename, 1, EIO);
  ASSERT_FALSE(fileutil::write_file_durable(path, "lost", false));
  EXPECT_EQ(orvtest::read_file(path), "newer");
}

// Writes at the file position arrive as pwrites at the right offsets, so a
// crash rolls an unsynced append back and sequential writes stay in order.
TEST(Seam, StreamedWritesAreModelled) {
  TempDir dir;
  std::string log = (dir / "limiter.txt").string();
  std::string seq = (dir / "seq").string();
  FaultFs faults;
  ScopedFs guard(faults);
  {
    auto fd = fileutil::open_append(log);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(fileutil::write_all(fd->get(), "line 1\n", log));
    ASSERT_TRUE(fileutil::sync_file(fd->get(), Durability::Fsync));
    ASSERT_TRUE(fileutil::write_all(fd->get(), "line 2\n", log));
    ASSERT_TRUE(fd->close(log));
  }
  {
    auto fd = fileutil::create_exclusive(seq);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(fileutil::write_all(fd->get(), "ab", seq));
    ASSERT_TRUE(fileutil::write_all(fd->get(), "cd", seq));
  }
  // The names are durable; only the bytes are at stake here.
  ASSERT_TRUE(fileutil::sync_dir(dir.path().string(), Durability::Fsync));
  EXPECT_EQ(*fileutil::read_file(log, 1024), "line 1\nline 2\n");
  EXPECT_EQ(*fileutil::read_file(seq, 1024), "abcd");
  EXPECT_EQ(faults.count(FaultFs::Op::Write), 4u);

  faults.crash_to_synced();
  EXPECT_EQ(orvtest::read_file(log), "line 1\n");
  EXPECT_EQ(orvtest::read_file(seq), "");
  // The dead process writes nothing more.
  auto after = fileutil::open_file(log, O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_TRUE(after);
  auto w = fileutil::write_all(after->get(), "line 3\n", log);
  ASSERT_FALSE(w);
  EXPECT_EQ(io_code(w.error()), EIO);
  EXPECT_EQ(*w.error().path(), log);
}

// The read side fails as the OS would make it fail: the error arrives with
// the path, nothing is taken for an empty or missing file.
TEST(Seam, ReadSideFaults) {
  TempDir dir;
  std::string file = (dir / "f.txt").string();
  { std::ofstream(file) << "content"; }
  std::string deep = (dir / "a" / "b").string();
  // create_dirs walks every prefix, so the first one is where it fails.
  std::string top = "/" + std::next(dir.path().begin())->string();
  struct Case {
    FaultFs::Op op;
    int err;
    std::function<Result<void>()> call;
    std::string path;  // named by the error
  } cases[] = {
      {FaultFs::Op::Read, EIO, [&]() -> Result<void> { ORV_TRY(fileutil::read_file(file, 1024)); return {}; }, file},
      {FaultFs::Op::Mkdir, EACCES, [&] { return fileutil::create_dirs(deep, 0700); }, top},
      {FaultFs::Op::Stat, EIO, [&] { return fileutil::create_dirs(dir.path().string(), 0700); }, top},
      {FaultFs::Op::Close, EIO,
       [&]() -> Result<void> {
         ORV_ASSIGN(fileutil::Fd fd, fileutil::open_file(file, O_RDONLY | O_CLOEXEC));
         return fd.close(file);
       },
       file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.op));
    FaultFs faults;
    ScopedFs guard(faults);
    faults.fail_nth(c.op, 1, c.err, /*sticky=*/true);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::IoPath);
    EXPECT_EQ(io_code(r.error()), c.err);
    EXPECT_EQ(*r.error().path(), c.path);
    faults.clear_faults();
    EXPECT_TRUE(c.call()) << "works again once the fault is gone";
  }
  EXPECT_TRUE(fsys::is_directory(deep));
}

// A pipe has no position; reading one still works under a wrapping Fs.
TEST(Seam, ReadFileFromAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "piped", 5), 5);
  ::close(p[1]);
  FaultFs faults;
  ScopedFs guard(faults);
  auto text = fileutil::read_file("/proc/self/fd/" + std::to_string(p[0]), 1024);
  ::close(p[0]);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "piped");
}

}  // namespace
}  // namespace orvdb::platform
