/*
 * Makes work folders below a temporary folder of the test's own and checks their name, mode and
 * removal, along with the calling thread's signal mask before, during and after.
 */
#include "cli/work_folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/testing.h"

namespace orvalin::cli {
namespace {

namespace fs = std::filesystem;

bool term_blocked() {
  // With a null set the call changes nothing and only reads the calling thread's mask.
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGTERM) == 1;
}

TEST(WorkFolder, GoesAtTheEndUnlessKept) {
  orvtest::TempDir root;
  // Must be set before make(), which finds the temporary folder through this variable.
  orvtest::EnvVar tmp("TMPDIR", root.path().string());
  ASSERT_FALSE(term_blocked());
  for (bool keep : {false, true}) {
    fs::path made;
    {
      auto w = WorkFolder::make("orvalin_bench_");
      ASSERT_TRUE(w) << w.error();
      // Copied, because the object that owns the path is gone when the folder is looked for.
      made = (*w)->path();
      EXPECT_EQ(made.parent_path(), root.path());
      EXPECT_EQ(made.filename().string().rfind("orvalin_bench_", 0), 0u);
      struct stat st {};
      ASSERT_EQ(::stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      // The signals wait for the folder's own thread meanwhile.
      EXPECT_TRUE(term_blocked());
      fs::create_directories(made / "db" / "inner");
      std::ofstream(made / "db" / "inner" / "file") << "data";
      if (keep) (*w)->keep();
    }
    EXPECT_FALSE(term_blocked()) << keep;
    EXPECT_EQ(fs::exists(made), keep) << made;
  }
}

TEST(WorkFolder, AMissingTemporaryFolderIsAnError) {
  orvtest::TempDir root;
  orvtest::EnvVar tmp("TMPDIR", (root.path() / "gone").string());
  auto w = WorkFolder::make("orvalin_bench_");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), "IO_ERROR");
  // make() fails before the constructor runs, so no signal was blocked.
  EXPECT_FALSE(term_blocked());
  EXPECT_FALSE(fs::exists(root.path() / "gone"));
}

}  // namespace
}  // namespace orvalin::cli
