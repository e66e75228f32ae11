// The tour's folder copy: what it follows, what it refuses, where it stops.
#include "desktop/core/tour.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/testing.h"

namespace orvalin::desktop::fototour {
namespace {

namespace fs = std::filesystem;

// Writes the file, making its folder first.
void copy_put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  orvtest::write_file(p, text);
}

TEST(TourCopyDir, CopiesFoldersAndTheFilesLinksName) {
  orvtest::TempDir tmp;
  const fs::path src = tmp / "quelle";
  copy_put(src / "a.txt", "eins");
  copy_put(src / "leer" / ".keep", "");
  copy_put(src / "x" / "y" / "z.bin", std::string("\0\1\2", 3));
  fs::create_symlink(src / "a.txt", src / "link");
  const fs::path dst = tmp / "neu" / "tief" / "ziel";
  ASSERT_TRUE(copy_dir(src, dst));
  EXPECT_EQ(orvtest::read_file(dst / "a.txt"), "eins");
  EXPECT_TRUE(fs::exists(dst / "leer" / ".keep"));
  EXPECT_EQ(orvtest::read_file(dst / "x" / "y" / "z.bin"), std::string("\0\1\2", 3));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst / "link")));
  EXPECT_EQ(orvtest::read_file(dst / "link"), "eins");
}

TEST(TourCopyDir, StopsAtTheFirstFailureNamingItsPath) {
  orvtest::TempDir tmp;
  {
    // A link to a folder is no folder: its content cannot be copied as a file.
    const fs::path src = tmp / "mit-link";
    fs::create_directories(tmp / "anderswo");
    fs::create_directories(src);
    fs::create_directory_symlink(tmp / "anderswo", src / "ordner");
    auto r = copy_dir(src, tmp / "z1");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find((src / "ordner").string()), std::string::npos) << r.error().to_string();
  }
  {
    auto r = copy_dir(tmp / "fehlt", tmp / "z2");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find((tmp / "fehlt").string()), std::string::npos) << r.error().to_string();
  }
  {
    // A file where the target belongs.
    copy_put(tmp / "q" / "a", "x");
    copy_put(tmp / "z3", "belegt");
    EXPECT_FALSE(copy_dir(tmp / "q", tmp / "z3"));
    EXPECT_EQ(orvtest::read_file(tmp / "z3"), "belegt");
  }
  if (::geteuid() != 0) {
    // An unreadable file: what came before it may stay, the error names it.
    const fs::path src = tmp / "gesperrt";
    copy_put(src / "zu", "geheim");
    ASSERT_EQ(::chmod((src / "zu").c_str(), 0), 0);
    auto r = copy_dir(src, tmp / "z4");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find((src / "zu").string()), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(fs::is_directory(tmp / "z4"));
  }
}

TEST(TourFail, IsAnInternalErrorWithTheTourPrefix) {
  const CmdError err = fail("kein Fenster x");
  EXPECT_EQ(err.code, "INTERNAL");
  EXPECT_EQ(err.key, "INTERNAL");
  EXPECT_TRUE(err.params.empty());
  EXPECT_EQ(err.message, "Fototour: kein Fenster x");
}

}  // namespace
}  // namespace orvalin::desktop::fototour
