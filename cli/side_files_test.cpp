// A store whose side files were extended to a gigabyte (sparse, as one
// `truncate` makes them): every working command answers with the file's
// corruption error after reading next to nothing, and a program that leaves
// while its log is being archived exits cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/program_testutil.h"
#include "cli/cli.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "testing/testing.h"

namespace orvalin::cli {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = uint64_t{1} << 30;

Result<void> run_words(const std::vector<std::string>& words) {
  ORV_ASSIGN(Args args, parse_args(words));
  return dispatch(args);
}

class SideFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine's settings come from config_: no limiter log, so no thread
    // writes while the test swaps the file layer.
    { std::ofstream(config_) << "[limiter_log]\nenabled = false\n"; }
    auto made = run_words({"local", "init", store_.string(), "--accept-eula"});
    ASSERT_TRUE(made) << made.error().to_string();
    auto realm = run_words({"--local", store_.string(), "realm-create", "5", "notes"});
    ASSERT_TRUE(realm) << realm.error().to_string();
    auto put = run_words({"--local", store_.string(), "put", "5", "1", "100000000", "NL", "text"});
    ASSERT_TRUE(put) << put.error().to_string();
  }

  orvtest::TempDir dir_;
  fs::path store_ = dir_ / "store";
  fs::path config_ = dir_ / "orvdb_config.toml";
  orvtest::EnvVar config_env_{"ORVDB_CONFIG", config_.string()};
  orvtest::EnvVar user_{"ORVALIN_USER", std::string("tester")};
  orvtest::EnvVar server_{"ORVALIN_SERVER", std::nullopt};
};

TEST_F(SideFiles, OversizeFilesAnswerWithoutBeingRead) {
  const fs::path db = store_ / "orvalin.orvdb";
  struct Case {
    fs::path file;
    std::string error;  // the end of the command's error text
  };
  const std::string size = "file of 1073741824 bytes is larger than the ";
  const Case cases[] = {
      {fs::path(db.string() + ".layout.key"),
       db.string() + ".layout.key: invalid JSON (" + size + "16384 bytes it may hold)"},
      {fs::path(db.string() + ".layout.enc"),
       db.string() + ".layout.enc: invalid JSON (" + size + "67108864 bytes it may hold)"},
      {config_, "orvdb_config.toml '" + config_.string() + "' not readable: " + size + "1048576 bytes it may hold"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"status"}, {"get", "5", "1", "100000000", "NL"}, {"list", "5", "1"}, {"journal"}};
  for (const Case& c : cases) {
    const uint64_t kept = fs::file_size(c.file);
    fs::resize_file(c.file, kGiB);
    for (std::vector<std::string> words : commands) {
      SCOPED_TRACE(c.file.filename().string() + " / " + words[0]);
      words.insert(words.begin(), {"--local", store_.string()});
      orvdb::platform::FaultFs faults;
      Result<void> r;
      {
        orvdb::platform::ScopedFs guard(faults);
        r = run_words(words);
      }
      ASSERT_FALSE(r);
      const std::string text = r.error().to_string();
      EXPECT_TRUE(text.ends_with(c.error)) << text;
      // The superblocks and the first blocks of the database: far below
      // any side file's bound.
      EXPECT_LT(faults.bytes_read(), uint64_t{1} << 20);
    }
    fs::resize_file(c.file, kept);
    auto back = run_words({"--local", store_.string(), "get", "5", "1", "100000000", "NL"});
    EXPECT_TRUE(back) << back.error().to_string();
  }
}

// The program's last log record makes it archive a log of a gigabyte, and
// it returns at once: it waits for the archive instead of leaving a thread
// that reads through objects already destroyed (the sanitizers would stop
// the program with a report and a failing status).
TEST_F(SideFiles, LeavingDuringARotationIsClean) {
  { std::ofstream(config_) << "[limiter_log]\nmax_bytes = 1024\n"; }
  const fs::path log = store_ / "limiter.txt";
  { std::ofstream(log) << "{}\n"; }
  fs::resize_file(log, kGiB);
  EXPECT_EQ(orvtest::run_program({orvalin::cli::progtest::headless_bin(), "--local", store_.string(), "status"}), 0);
  std::vector<std::string> archives;
  for (const auto& e : fs::directory_iterator(store_)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".part")) << name;
    if (name.starts_with("limiter_") && name.ends_with(".zip")) archives.push_back(name);
  }
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) < 4096);
  const std::string test = "unzip -tq '" + (store_ / archives[0]).string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(test.c_str()), 0);
}

}  // namespace
}  // namespace orvalin::cli
