// Power cuts during a store's setup: after a cut before any file call of
// Store::create, with torn writes and undone folder entries, the store opens
// complete or a second setup completes it; a setup that reported success is
// never lost; no file that was there before is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "engine/schema/crash_testutil.h"
#include "engine/schema/db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

namespace fs = std::filesystem;
using orvdb::crash_test::CutChoice;
using orvdb::crash_test::Outcome;
using orvdb::crash_test::Recovered;

// The process limiter's log, started by whichever test opens a store first,
// would add file calls of its own to the crash counts: every handle of this
// binary runs with the limiter disabled.
[[maybe_unused]] ::testing::Environment* const g_disabled_limiter =
    ::testing::AddGlobalTestEnvironment(new orvdb::lifecycle_test::DisabledLimiter);

struct SetupCase {
  const char* name;
  StoreRole role;
  bool folder_exists;  // else the setup makes the store folder
};

// Files the user had before the setup: one beside the store folder, and one
// inside it when it exists.
std::map<fs::path, std::string> user_files(const fs::path& dir, bool folder_exists) {
  std::map<fs::path, std::string> files{{dir.parent_path() / "notes.txt", "beside the store"}};
  if (folder_exists) files.emplace(dir / "readme.txt", "inside the store folder");
  return files;
}

void place(const std::map<fs::path, std::string>& files) {
  for (const auto& [path, text] : files) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
}

Outcome run_setup(const fs::path& dir, StoreRole role, uint64_t point, const CutChoice* cut, uint64_t seed) {
  return orvdb::crash_test::run_crash(point, cut, seed, [&]() -> int {
    auto s = Store::create(dir, role);
    if (!s) return -1;
    return std::move(*s).close() ? 0 : -1;
  });
}

// Empty when the store opens complete: writable, the role asked, journal
// head 0 and the five system realms.
std::string incomplete(const fs::path& dir, StoreRole role) {
  auto s = Store::open(dir);
  if (!s) return "does not open: " + s.error().to_string();
  std::string fault;
  if (s->role() != role) fault = "role " + std::string(s->role().name());
  if (s->journal_head() != 0) fault = "journal head " + std::to_string(s->journal_head());
  for (uint64_t realm = 44444; realm <= 44448; ++realm)
    if (!s->realm_defined(realm)) fault = "system realm " + std::to_string(realm) + " missing";
  auto closed = std::move(*s).close();
  if (!closed) fault = "close: " + closed.error().to_string();
  return fault;
}

Recovered check_setup(const SetupCase& c, const fs::path& dir, const Outcome& o) {
  Recovered r;
  for (const auto& [path, text] : user_files(dir, c.folder_exists)) {
    if (!fs::exists(path) || orvtest::read_file(path) != text) r.faults.push_back(path.string() + " is gone");
  }
  const std::string first = incomplete(dir, c.role);
  if (first.empty()) {
    r.kind = Recovered::LastAcked;
    return r;
  }
  if (o.acked == 0) {
    r.faults.push_back("the setup reported success, then the store " + first);
    return r;
  }
  // The user runs the setup again: it must complete the store and keep
  // every file it finds (side files without a database moved aside).
  r.kind = Recovered::NoDatabase;
  const std::vector<std::string> left = orvdb::crash_test::visible_names(dir);
  auto again = Store::create(dir, c.role);
  if (!again) {
    r.faults.push_back("the store " + first + ", and a second setup fails: " + again.error().to_string());
    return r;
  }
  if (auto closed = std::move(*again).close(); !closed) r.faults.push_back("second setup: " + closed.error().to_string());
  if (const std::string second = incomplete(dir, c.role); !second.empty())
    r.faults.push_back("after a second setup the store " + second);
  for (const std::string& name : left) {
    if (!fs::exists(dir / name) && !fs::exists(dir / (name + ".without-database")))
      r.faults.push_back(name + " was removed by the second setup");
  }
  return r;
}

class StoreSetupCrash : public ::testing::TestWithParam<SetupCase> {};

TEST_P(StoreSetupCrash, EveryCutLeavesAStoreThatOpensOrIsSetUpAgain) {
  const SetupCase& c = GetParam();
  uint64_t total = 0;
  {
    orvtest::TempDir ref;
    const fs::path dir = ref / "store";
    place(user_files(dir, c.folder_exists));
    const Outcome o = run_setup(dir, c.role, 0, nullptr, 0);
    ASSERT_EQ(o.acked, 0);
    ASSERT_EQ(incomplete(dir, c.role), "");
    total = o.points;
    ASSERT_GT(total, 10u);
  }
  const auto rep = orvdb::crash_test::run_matrix(
      total, 1,
      [&](const std::string& path, uint64_t point, const CutChoice& cut) {
        const fs::path dir = fs::path(path).parent_path() / "store";
        place(user_files(dir, c.folder_exists));
        return run_setup(dir, c.role, point, &cut, point * 7919);
      },
      [&](const std::string& path, const Outcome& o, const CutChoice&) {
        return check_setup(c, fs::path(path).parent_path() / "store", o);
      });
  orvdb::crash_test::expect_no_faults(rep, total);
  // Cuts early in the setup leave no store; late ones a complete one.
  EXPECT_GT(rep.kinds.count(Recovered::NoDatabase), 0u);
  EXPECT_GT(rep.kinds.count(Recovered::LastAcked), 0u);
}

INSTANTIATE_TEST_SUITE_P(Setups, StoreSetupCrash,
                         ::testing::Values(SetupCase{"LocalIntoNewFolder", StoreRole::local, false},
                                           SetupCase{"MirrorIntoExistingFolder", StoreRole::mirror, true}),
                         [](const ::testing::TestParamInfo<SetupCase>& i) { return std::string(i.param.name); });

// The side files of a setup cut short between naming them and naming the
// database: the next setup keeps them aside and completes the store.
TEST(StoreSetup, SideFilesWithoutDatabaseAreKeptAside) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp / "store";
  {
    auto s = Store::create(dir, StoreRole::local);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(std::move(*s).close());
  }
  const std::string key = orvtest::read_file(dir / "orvalin.orvdb.layout.key");
  fs::remove(Store::db_path(dir));
  auto s = Store::create(dir, StoreRole::local);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->db().set_aside.size(), 2u);
  EXPECT_EQ(s->db().set_aside[1].second, (dir / "orvalin.orvdb.layout.key.without-database").string());
  EXPECT_EQ(orvtest::read_file(dir / "orvalin.orvdb.layout.key.without-database"), key);
  ASSERT_TRUE(std::move(*s).close());
  EXPECT_EQ(incomplete(dir, StoreRole::local), "");
}

}  // namespace
}  // namespace orvalin::store
