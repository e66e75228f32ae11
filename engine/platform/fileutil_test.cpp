#include "engine/platform/fileutil.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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

}  // namespace
}  // namespace orvdb::fileutil
