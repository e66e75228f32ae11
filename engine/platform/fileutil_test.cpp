#include "engine/platform/fileutil.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/platform/fault_fs.h"
#include "testing/testing.h"

namespace orvdb::fileutil {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

int io_code(const error::Error& e) { return e.io_error() ? e.io_error()->code : -1; }

TEST(FileUtil, DurableWriteIsPrivateAndAtomic) {
  orvtest::TempDir dir;
  std::string path = (dir / "book.json").string();
  ASSERT_TRUE(write_file_durable(path, "one", /*no_replace=*/true));
  EXPECT_EQ(orvtest::read_file(path), "one");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".part"));

  // No-replace keeps an existing file and leaves no ".part" behind.
  auto r = write_file_durable(path, "two", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(io_code(r.error()), EEXIST);
  EXPECT_EQ(orvtest::read_file(path), "one");
  EXPECT_FALSE(fs::exists(path + ".part"));

  ASSERT_TRUE(write_file_durable(path, "three", false));
  EXPECT_EQ(orvtest::read_file(path), "three");
}

TEST(FileUtil, StalePartAndLinksAreNotFollowed) {
  orvtest::TempDir dir;
  std::string path = (dir / "a.zip").string();
  { std::ofstream(path + ".part") << "left by a crash"; }
  ASSERT_TRUE(write_file_durable(path, "new", true));
  EXPECT_EQ(orvtest::read_file(path), "new");

  // A link planted at the ".part" name is replaced, its target untouched.
  std::string victim = (dir / "victim").string();
  { std::ofstream(victim) << "precious"; }
  std::string other = (dir / "b.zip").string();
  ASSERT_EQ(::symlink(victim.c_str(), (other + ".part").c_str()), 0);
  ASSERT_TRUE(write_file_durable(other, "data", true));
  EXPECT_EQ(orvtest::read_file(victim), "precious");
  EXPECT_EQ(orvtest::read_file(other), "data");

  // Appending refuses a link in place of the file.
  std::string log = (dir / "limiter.txt").string();
  ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
  auto a = open_append(log);
  ASSERT_FALSE(a);
  EXPECT_EQ(io_code(a.error()), ELOOP);
  EXPECT_EQ(*a.error().path(), log);
}

TEST(FileUtil, HoldKeepsOnlyARegularFileAndLetsGoOfItElsewhere) {
  orvtest::TempDir dir;
  const std::string file = (dir / "old.md").string();
  { std::ofstream(file) << "replaced soon"; }
  const std::string link = (dir / "link.md").string();
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool held;
  };
  for (const Case& c : {Case{file, true}, Case{link, false}, Case{fifo, false}, Case{dir.path().string(), false},
                        Case{(dir / "missing").string(), false}}) {
    const int fd = hold_regular(c.path);
    EXPECT_EQ(fd >= 0, c.held) << c.path;
    if (fd >= 0) ::close(fd);
  }

  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const int fd = hold_regular(file);
  ASSERT_GE(fd, 0);
  // A rename over the name leaves the held file alive with no name.
  { std::ofstream(file + ".part") << "new"; }
  ASSERT_EQ(::rename((file + ".part").c_str(), file.c_str()), 0);
  struct stat held {};
  ASSERT_EQ(::fstat(fd, &held), 0);
  EXPECT_EQ(held.st_ino, before.st_ino);
  EXPECT_EQ(held.st_nlink, 0u);
  EXPECT_EQ(orvtest::read_file(file), "new");

  close_in_background(fd);
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
  close_in_background(-1);  // nothing held: nothing to do
}

TEST(FileUtil, CreateDirs) {
  orvtest::TempDir dir;
  fs::path deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(deep.string(), 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(create_dirs(deep.string() + "/", 0700));  // existing: fine
  { std::ofstream(dir / "file") << "x"; }
  auto r = create_dirs((dir / "file" / "sub").string(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(io_code(r.error()), ENOTDIR);
  EXPECT_EQ(parent_dir("x"), ".");
  EXPECT_EQ(parent_dir("/x"), "/");
  EXPECT_EQ(parent_dir("a/b/c"), "a/b");
}

// A file over its bound is refused by its size before a byte is read; a
// stream (which has no size) is cut one byte past the bound.
TEST(FileUtil, WholeFileReadsStopAtTheirBound) {
  orvtest::TempDir dir;
  const std::string at = (dir / "at").string(), over = (dir / "over").string(), huge = (dir / "huge").string();
  { std::ofstream(at) << std::string(100, 'a'); }
  { std::ofstream(over) << std::string(101, 'a'); }
  { std::ofstream(huge) << "x"; }
  fs::resize_file(huge, uint64_t{1} << 30);  // sparse
  platform::FaultFs faults;
  platform::ScopedFs guard(faults);

  auto ok = read_file(at, 100);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->size(), 100u);

  struct Case {
    std::string path;
    std::string text;
  };
  for (const Case& c : {Case{over, "file of 101 bytes is larger than the 100 bytes it may hold"},
                        Case{huge, "file of 1073741824 bytes is larger than the 100 bytes it may hold"}}) {
    faults.reset();
    auto r = read_file(c.path, 100);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(io_code(r.error()), EFBIG);
    EXPECT_EQ(r.error().io_error()->text, c.text);
    EXPECT_EQ(*r.error().path(), c.path);
    EXPECT_EQ(faults.bytes_read(), 0u) << c.path;
  }

  // A pipe that never ends: at most the bound and one byte are taken.
  ::signal(SIGPIPE, SIG_IGN);  // the writer meets the closed end
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    const std::string chunk(4096, 'z');
    while (::write(p[1], chunk.data(), chunk.size()) > 0) {
    }
  });
  faults.reset();
  auto piped = read_file("/proc/self/fd/" + std::to_string(p[0]), 100000);
  ::close(p[0]);
  writer.join();
  ::close(p[1]);
  ASSERT_FALSE(piped);
  EXPECT_EQ(io_code(piped.error()), EFBIG);
  EXPECT_EQ(piped.error().io_error()->text, "file of more than 100000 bytes is larger than the 100000 bytes it may hold");
}

TEST(FileUtil, RegularReadsTakeOnlyRegularFilesToTheirSize) {
  orvtest::TempDir dir;
  const fs::path text = dir / "text", over = dir / "over", fifo = dir / "fifo";
  { std::ofstream(text) << "kette"; }
  { std::ofstream(over) << std::string(101, 'a'); }
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(text, dir / "to_text");
  fs::create_symlink("/dev/zero", dir / "to_zero");
  fs::create_symlink(fifo, dir / "to_fifo");
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    int code;  // 0: read
  };
  // A FIFO without a writer would block an open for reading, and a device
  // never ends: neither is waited for nor read.
  const Case cases[] = {
      {text, 0},
      {dir / "to_text", ELOOP},
      {dir / "to_zero", ELOOP},
      {dir / "to_fifo", ELOOP},
      {fifo, EINVAL},
      {"/dev/zero", EINVAL},
      {dir / "folder", EINVAL},
      {dir / "missing", ENOENT},
      {over, EFBIG},
  };
  platform::FaultFs faults;
  platform::ScopedFs guard(faults);
  for (const Case& c : cases) {
    faults.reset();
    auto r = read_regular(c.path.string(), 100);
    if (c.code == 0) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().to_string();
      EXPECT_EQ(*r, "kette");
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(io_code(r.error()), c.code) << c.path << ": " << r.error().to_string();
    EXPECT_EQ(*r.error().path(), c.path.string());
    EXPECT_EQ(faults.bytes_read(), 0u) << c.path;
  }

  // The size at opening bounds the reading: what is appended meanwhile is
  // not read, however long the file grows.
  auto opened = open_regular(text.string());
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->size, 5u);
  { std::ofstream(text, std::ios::app) << std::string(1 << 20, 'x'); }
  std::string got;
  auto n = read_pieces(*opened, text.string(), [&got](const uint8_t* p, size_t len) -> Result<void> {
    got.append(reinterpret_cast<const char*>(p), len);
    return {};
  });
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(got, "kette");
  // An error of the receiver ends the reading with that error.
  auto refused = read_pieces(*opened, text.string(), [](const uint8_t*, size_t) -> Result<void> {
    return fail(error::Error::io_errno(ENOSPC));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(io_code(refused.error()), ENOSPC);
}

}  // namespace
}  // namespace orvdb::fileutil
