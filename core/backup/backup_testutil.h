// Test helpers of the backup tests: a store with a backup directory, a
// clock that moves one second per reading, and a look at a root (tests
// only).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/backup/book.h"
#include "core/backup/runs.h"
#include "core/backup/settings.h"
#include "core/backup/sicherung_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::sicherung_test {

using store::sicherung_test::expect_same;
using store::sicherung_test::file_bytes;
using store::sicherung_test::kRealm;
using store::sicherung_test::State;
using store::sicherung_test::state_of;

// 2025-03-01 12:00:00 UTC, then one second later at every reading: every
// folder name of a run gets a stamp of its own.
inline std::atomic<uint64_t> g_now{1'740'830'400'000};
inline uint64_t ticking_clock() { return g_now.fetch_add(1000); }

struct ClockGuard {
  ClockGuard() { sicherung::set_clock(&ticking_clock); }
  ~ClockGuard() { sicherung::set_clock(nullptr); }
};

// A local store with content realm 7 backing up into tmp/"b".
struct BackupFx : store::sicherung_test::Fx {
  ClockGuard clock;
  std::filesystem::path target = tmp / "b";
  std::filesystem::path root = sicherung::root_of(target.string());

  explicit BackupFx(uint64_t parts = 20, uint64_t chains = 3, uint64_t keep = 2) {
    store::sicherung::BackupSettings b;
    b.dir = target.string();
    b.parts = parts;
    b.chains = chains;
    b.compact_keep = keep;
    auto set = store::sicherung::set_backup_settings(*s, b);
    EXPECT_TRUE(set) << set.error();
  }
  void write(uint64_t u, const std::string& text) { put(model::Addr{kRealm, u, 1, model::Lane::NL}, text); }
  sicherung::Item run_done() {
    auto r = sicherung::run(*s);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    auto* d = std::get_if<sicherung::Done>(&*r);
    EXPECT_NE(d, nullptr) << "the run made no item";
    return d ? d->item : sicherung::Item{};
  }
  sicherung::Book book() {
    auto b = sicherung::Book::load(root);
    EXPECT_TRUE(b && *b);
    return (b && *b) ? **b : sicherung::Book{};
  }
};

// The entries of a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvalin::sicherung_test
