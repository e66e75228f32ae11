// Power cuts during `server::init`: a directory whose database has its name
// is complete (administrator, display name, TLS files); any other is
// completed by a second init, which keeps every file it finds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/net/tls.h"
#include "core/protocol/auth.h"
#include "core/serve/server.h"
#include "core/store/store.h"
#include "engine/limiter/limiter.h"
#include "engine/schema/crash_testutil.h"
#include "testing/self_child.h"
#include "testing/testing.h"

namespace orvalin::server {
namespace {

namespace fs = std::filesystem;
using orvdb::crash_test::CutChoice;
using orvdb::crash_test::Outcome;
using orvdb::crash_test::Recovered;

constexpr std::string_view kInitAdmin = "chief";
constexpr std::string_view kInitTitle = "Archive";

// Hashed once: the hash comes before any file call and is the slowest part.
const std::string& init_hash() {
  static const std::string hash = *auth::hash_password("long-enough");
  return hash;
}

Outcome run_init(const fs::path& dir, uint64_t point, const CutChoice* cut, uint64_t seed, std::string* fingerprint) {
  return orvdb::crash_test::run_crash(point, cut, seed, [&]() -> int {
    auto made = init_hashed(dir, kInitAdmin, init_hash(), {"localhost"}, kInitTitle);
    if (!made) return -1;
    if (fingerprint) *fingerprint = *made;
    return 0;
  });
}

// Empty when the directory serves: its store opens with the administrator
// and the name, and its TLS files load.
std::string incomplete(const fs::path& dir) {
  auto s = store::Store::open(dir);
  if (!s) return "the store does not open: " + s.error().to_string();
  std::string fault;
  auto users = s->users();
  if (!users || users->size() != 1 || (*users)[0].name != kInitAdmin || (*users)[0].role != model::Role::admin)
    fault = "the administrator is missing";
  auto name = s->server_name();
  if (!name || *name != std::optional<std::string>(kInitTitle)) fault = "the display name is missing";
  if (auto closed = std::move(*s).close(); !closed) fault = "close: " + closed.error().to_string();
  if (auto tls = tls::server_config(dir); !tls) fault = "the TLS files do not load: " + tls.error().to_string();
  return fault;
}

Recovered check_init(const fs::path& dir, const Outcome& o) {
  Recovered r;
  if (orvtest::read_file(dir.parent_path() / "notes.txt") != "beside the server") r.faults.push_back("notes.txt changed");
  const bool named = fs::exists(store::Store::db_path(dir));
  const std::string first = named ? incomplete(dir) : "has no database";
  if (first.empty()) {
    r.kind = Recovered::LastAcked;
    return r;
  }
  if (named) r.faults.push_back("the database has its name, but " + first);
  if (o.acked == 0) r.faults.push_back("init reported success, then the directory " + first);
  if (!r.faults.empty()) return r;
  // The user runs init again: it completes the directory and keeps what it
  // finds (the TLS folder and side files under ".without-database").
  r.kind = Recovered::NoDatabase;
  const std::vector<std::string> left = orvdb::crash_test::visible_names(dir);
  std::vector<std::pair<std::string, std::string>> moved;
  auto again = init_hashed(dir, kInitAdmin, init_hash(), {"localhost"}, kInitTitle, &moved);
  if (!again) {
    r.faults.push_back("the directory " + first + ", and a second init fails: " + again.error().to_string());
    return r;
  }
  if (const std::string second = incomplete(dir); !second.empty())
    r.faults.push_back("after a second init the directory " + second);
  for (const std::string& name : left) {
    if (!fs::exists(dir / (name + ".without-database")))
      r.faults.push_back(name + " was not kept aside by the second init");
  }
  if (moved.size() != left.size()) r.faults.push_back("the second init reported " + std::to_string(moved.size()) +
                                                       " names moved aside, " + std::to_string(left.size()) + " were left");
  return r;
}

TEST(ServerInitCrash, EveryCutLeavesADirectoryThatServesOrIsCompletedByASecondInit) {
  // The limiter's log would add file calls of its own to the counts.
  if (orvtest::ran_in_fresh_process()) return;
  orvdb::limiter::LimiterConfig quiet;
  quiet.enabled = false;
  quiet.log.enabled = false;
  (void)orvdb::limiter::global().configure_for(quiet, std::nullopt, std::nullopt);

  uint64_t total = 0;
  {
    orvtest::TempDir ref;
    std::string fingerprint;
    const Outcome o = run_init(ref / "srv", 0, nullptr, 0, &fingerprint);
    ASSERT_EQ(o.acked, 0);
    ASSERT_EQ(incomplete(ref / "srv"), "");
    EXPECT_EQ(*tls::ca_fingerprint(tls::tls_dir(ref / "srv") / "ca.crt"), fingerprint);
    total = o.points;
    ASSERT_GT(total, 20u);
  }
  // Every point with one cut choice in turn: each init makes two keys.
  const auto rep = orvdb::crash_test::run_matrix(
      total, 1,
      [&](const std::string& path, uint64_t point, const CutChoice& cut) {
        const fs::path dir = fs::path(path).parent_path() / "srv";
        std::ofstream(dir.parent_path() / "notes.txt") << "beside the server";
        return run_init(dir, point, &cut, point * 7919, nullptr);
      },
      [&](const std::string& path, const Outcome& o, const CutChoice&) {
        return check_init(fs::path(path).parent_path() / "srv", o);
      },
      [](uint64_t point, size_t cut) { return cut == point % 5; });
  orvdb::crash_test::expect_no_faults(rep, total);
  EXPECT_GT(rep.kinds.count(Recovered::NoDatabase), 0u);
  EXPECT_GT(rep.kinds.count(Recovered::LastAcked), 0u);
}

// A TLS folder without a database (an init cut short, or a database that
// went away) is kept aside, and the new directory has TLS files of its own.
TEST(ServerInit, TlsFilesWithoutDatabaseAreKeptAside) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp / "srv";
  ASSERT_TRUE(init(dir, kInitAdmin, "long-enough", {}, kInitTitle));
  const std::string old_ca = orvtest::read_file(tls::tls_dir(dir) / "ca.crt");
  fs::remove(store::Store::db_path(dir));
  std::vector<std::pair<std::string, std::string>> moved;
  auto again = init(dir, kInitAdmin, "long-enough", {}, kInitTitle, &moved);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0], std::make_pair(tls::tls_dir(dir).string(), (dir / "tls.without-database").string()));
  EXPECT_EQ(orvtest::read_file(dir / "tls.without-database" / "ca.crt"), old_ca);
  EXPECT_NE(orvtest::read_file(tls::tls_dir(dir) / "ca.crt"), old_ca);
  EXPECT_EQ(incomplete(dir), "");
  // A complete directory is refused before anything is touched.
  auto third = init(dir, kInitAdmin, "long-enough", {}, kInitTitle);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), "INVALID: " + store::Store::db_path(dir).string() + " already exists");
  EXPECT_FALSE(fs::exists(dir / "tls.without-database-2"));
}

}  // namespace
}  // namespace orvalin::server
