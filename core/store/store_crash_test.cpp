// Power loss during journalled cell writes: after a crash at any point of a
// run of store operations, the store opens and each operation is there
// whole (its cells, its journal rows, the journal head) or not at all, and
// nothing acknowledged is lost. Where the cut tore a superblock, the store
// is read read-only and repaired first.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "engine/maint/repair.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error::Error;
using model::Addr;
using model::Lane;
using orvdb::nat::Nat;
using orvdb::platform::FaultFs;

constexpr uint64_t kOps = 4;
constexpr uint64_t kRealm = 7;

// Operation k writes the cell (7, 1, 100 + k) and, the first time, the heads.
Addr cell_of(uint64_t k) { return Addr{kRealm, 1, 100 + k, Lane::NL}; }
std::string text_of_op(uint64_t k) { return "text of operation " + std::to_string(k); }

// A store with realm 7, synced and closed, and no limiter log (its writer
// thread would add file calls of its own to the count).
void prepare(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
  auto s = Store::create(dir, StoreRole::local);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->db().create_realm(Nat(kRealm), "notes", "", std::nullopt, Nat(0)));
  ASSERT_TRUE(s->db().commit());
  ASSERT_TRUE(std::move(*s).close());
}

struct OpsRun {
  uint64_t acked_head = 0;  // head after the last acknowledged operation
  uint64_t acked_ops = 0;
  uint64_t points = 0;
};

// How the power cut treats what was not synced: only synced bytes stay;
// random prefixes and tears; or the last write of each file torn after 41
// bytes (a superblock among them), everything else kept.
enum class Cut { synced, random, torn };
constexpr Cut kCuts[] = {Cut::synced, Cut::random, Cut::torn};

std::string cut_tag(Cut cut) { return cut == Cut::synced ? "s" : cut == Cut::random ? "r" : "t"; }
std::string cut_label(Cut cut) {
  return cut == Cut::synced ? "" : cut == Cut::random ? " (random cut)" : " (last write torn)";
}

// Runs `body` with every file call going through a layer that stops the
// machine before call `crash_before` (0: never) with the given cut; returns
// the number of file calls made.
template <class Body>
uint64_t with_power_cut(uint64_t crash_before, uint64_t seed, Cut cut, Body body) {
  orvdb::platform::NoSyncFs base;
  FaultFs faults(base);
  orvdb::platform::PointFs points(faults, crash_before, [&](FaultFs& f) {
    switch (cut) {
      case Cut::synced: f.crash_to_synced(); break;
      case Cut::random: f.crash_random(seed); break;
      case Cut::torn:
        f.crash([](const std::string&, size_t n) { return n == 0 ? FaultFs::Cut{} : FaultFs::Cut{n - 1, 41}; },
                FaultFs::Entries::Keep);
        break;
    }
  });
  uint64_t calls = 0;
  {
    orvdb::platform::ScopedFs guard(points);
    body();
    calls = points.points();
  }
  faults.reset();
  return calls;
}

uint64_t g_repaired = 0;  // crash runs that needed the repair

// Opens a store after a crash. A torn superblock with bytes behind the older
// boundary opens only for reading (the engine cannot tell whether they were
// committed); the repair then makes the store writable at the state the
// read-only open showed, and `repaired` says so.
Result<Store> open_after_crash(const std::filesystem::path& dir, bool may_tear, bool& repaired) {
  auto opened = Store::open(dir);
  repaired = may_tear && !opened && commit_cut_short(opened.error());
  if (!repaired) return opened;
  ++g_repaired;
  uint64_t read_head = 0;
  {
    ORV_ASSIGN(Store ro, Store::open_readonly(dir));
    read_head = ro.journal_head();
    ORV_TRY(std::move(ro).close());
  }
  auto r = orvdb::db::maint::repair_file(Store::db_path(dir).string(), {});
  if (!r) return fail(Error(std::move(r.error())));
  EXPECT_TRUE(r->changed);
  opened = Store::open(dir);
  if (opened) {
    EXPECT_EQ(opened->journal_head(), read_head) << "the repair kept another state than reads showed";
  }
  return opened;
}

// Runs the operations, stopped before file call `crash_before` (0: never).
OpsRun run_ops(const std::filesystem::path& dir, uint64_t crash_before, uint64_t seed, Cut cut) {
  OpsRun run;
  run.points = with_power_cut(crash_before, seed, cut, [&] {
    auto opened = Store::open(dir);
    if (!opened) return;
    Store& s = *opened;
    for (uint64_t k = 1; k <= kOps; ++k) {
      uint64_t counter = s.journal_head();
      auto outcome = [&]() -> Result<void> {
        ORV_TRY(s.register_(counter, kRealm, 1, 0, "ann"));
        return s.put_j(counter, cell_of(k), text_of_op(k), "ann");
      }();
      auto head = s.finish(counter, std::move(outcome));
      if (!head) break;
      run.acked_head = *head;
      run.acked_ops = k;
    }
    (void)std::move(s).close();
  });
  return run;
}

// Checks the reopened store against the operations and returns the number of
// operations found in it.
uint64_t check_whole(const std::filesystem::path& dir, const OpsRun& run, const std::string& label,
                     bool may_tear = false) {
  bool repaired = false;
  auto opened = open_after_crash(dir, may_tear, repaired);
  EXPECT_TRUE(opened) << label << ": " << opened.error();
  if (!opened) return 0;
  Store& s = *opened;
  const uint64_t head = s.journal_head();
  auto entries = s.journal_since(0, 1000);
  EXPECT_TRUE(entries) << label;
  if (!entries) return 0;
  EXPECT_EQ(entries->size(), head) << label << ": rows 1..head must all exist";
  for (uint64_t i = 0; i < entries->size(); ++i) EXPECT_EQ(entries->at(i).seq, i + 1) << label;
  uint64_t ops = 0;
  for (uint64_t k = 1; k <= kOps; ++k) {
    bool journalled = false;
    for (const auto& e : *entries) journalled |= e.addr == cell_of(k);
    auto v = s.db().get_cell_value(Nat(kRealm), Nat(1), Nat(100 + k), 0);
    EXPECT_TRUE(v) << label;
    const bool present = v && *v && (*v)->is_str() && *(*v)->if_str() == text_of_op(k);
    EXPECT_EQ(present, journalled) << label << ": operation " << k << " half there";
    if (present) ops = k;
  }
  // Whole operations in order: the first `ops` and none after.
  if (ops >= 1) {
    EXPECT_EQ(head, ops + 2) << label;  // the first operation also wrote two heads
    EXPECT_EQ(*s.u_head(kRealm, 1).value(), structure::Head{});
  } else {
    EXPECT_EQ(head, 0u) << label;
  }
  EXPECT_GE(head, run.acked_head) << label << ": an acknowledged operation was lost";
  EXPECT_LE(ops, run.acked_ops + 1) << label;
  (void)std::move(s).close();
  return ops;
}

TEST(StoreCrash, EveryCrashPointKeepsOperationsWhole) {
  orvtest::TempDir tmp;
  const auto ref_dir = tmp / "ref";
  prepare(ref_dir);
  const OpsRun ref = run_ops(ref_dir, 0, 0, Cut::synced);
  ASSERT_EQ(ref.acked_ops, kOps);
  ASSERT_EQ(check_whole(ref_dir, ref, "reference"), kOps);
  ASSERT_GT(ref.points, 8u);

  uint64_t interrupted = 0;
  g_repaired = 0;
  for (uint64_t at = 1; at <= ref.points + 1; ++at) {
    for (Cut cut : kCuts) {
      const auto dir = tmp / ("p" + std::to_string(at) + cut_tag(cut));
      prepare(dir);
      const OpsRun run = run_ops(dir, at, at * 7919, cut);
      const std::string label = "crash before call " + std::to_string(at) + cut_label(cut);
      if (run.acked_ops < kOps) ++interrupted;
      check_whole(dir, run, label, cut != Cut::synced);
      if (HasFailure()) return;
      std::filesystem::remove_all(dir);
    }
  }
  EXPECT_GT(interrupted, 0u);
  // A commit's superblock write torn: read, repaired, written again.
  EXPECT_GT(g_repaired, 0u);
}

// Seeding the limiter scenes commits language by language: after a crash at
// any point each language holds all its scenes or none, and a later start
// completes the rest.
struct SeedRun {
  size_t acked_langs = 0;
  uint64_t points = 0;
};

SeedRun run_seed(const std::filesystem::path& dir, uint64_t crash_before, uint64_t seed, Cut cut) {
  SeedRun run;
  run.points = with_power_cut(crash_before, seed, cut, [&] {
    auto opened = Store::open(dir);
    if (!opened) return;
    for (const talk::Language& l : talk::LANGUAGES) {
      if (!opened->limiter_seed(l.code, talk::builtin_lang(l.code))) break;
      ++run.acked_langs;
    }
    (void)std::move(*opened).close();
  });
  return run;
}

TEST(StoreCrash, LimiterSeedingKeepsEachLanguageWhole) {
  orvtest::TempDir tmp;
  const size_t scenes = talk::builtin_lang("de").size();
  const auto ref_dir = tmp / "ref";
  prepare(ref_dir);
  const SeedRun ref = run_seed(ref_dir, 0, 0, Cut::synced);
  ASSERT_EQ(ref.acked_langs, talk::LANGUAGES.size());
  ASSERT_GT(ref.points, 7u);

  for (uint64_t at = 1; at <= ref.points + 1; ++at) {
    for (Cut cut : kCuts) {
      const auto dir = tmp / ("s" + std::to_string(at) + cut_tag(cut));
      prepare(dir);
      const SeedRun run = run_seed(dir, at, at * 104729, cut);
      const std::string label = "crash before call " + std::to_string(at) + cut_label(cut);
      bool repaired = false;
      auto opened = open_after_crash(dir, cut != Cut::synced, repaired);
      ASSERT_TRUE(opened) << label << ": " << opened.error();
      size_t whole = 0;
      for (size_t i = 0; i < talk::LANGUAGES.size(); ++i) {
        auto texts = opened->limiter_texts(talk::LANGUAGES[i].code);
        ASSERT_TRUE(texts) << label;
        EXPECT_TRUE(texts->empty() || texts->size() == scenes) << label << ": " << talk::LANGUAGES[i].code
                                                               << " holds " << texts->size();
        if (!texts->empty()) {
          EXPECT_EQ(whole, i) << label << ": languages are seeded in order";
          ++whole;
        }
      }
      EXPECT_GE(whole, run.acked_langs) << label << ": an acknowledged language was lost";
      EXPECT_EQ(opened->journal_head(), 0u) << label;
      auto rest = opened->limiter_seed_all();
      ASSERT_TRUE(rest) << label;
      EXPECT_EQ(*rest, (talk::LANGUAGES.size() - whole) * scenes) << label;
      EXPECT_EQ(*opened->limiter_rev(), talk::LANGUAGES.size() * scenes) << label;
      (void)std::move(*opened).close();
      if (HasFailure()) return;
      std::filesystem::remove_all(dir);
    }
  }
}

// The start's seeding writes its mark only after every language: after a
// crash at any point a mark names a fully seeded store, and the next start
// completes whatever is missing.
TEST(StoreCrash, StartSeedingMarkFollowsTheScenes) {
  orvtest::TempDir tmp;
  const size_t scenes = talk::builtin_lang("de").size();
  auto run_start = [&](const std::filesystem::path& dir, uint64_t at, Cut cut, bool& acked) {
    return with_power_cut(at, at * 7727, cut, [&] {
      auto opened = Store::open(dir);
      if (!opened) return;
      acked = opened->limiter_seed_on_start().has_value();
      (void)std::move(*opened).close();
    });
  };
  const auto ref_dir = tmp / "ref";
  prepare(ref_dir);
  bool ref_acked = false;
  const uint64_t points = run_start(ref_dir, 0, Cut::synced, ref_acked);
  ASSERT_TRUE(ref_acked);

  for (uint64_t at = 1; at <= points + 1; ++at) {
    for (Cut cut : kCuts) {
      const auto dir = tmp / ("m" + std::to_string(at) + cut_tag(cut));
      prepare(dir);
      bool acked = false;
      run_start(dir, at, cut, acked);
      const std::string label = "crash before call " + std::to_string(at) + cut_label(cut);
      bool repaired = false;
      auto opened = open_after_crash(dir, cut != Cut::synced, repaired);
      ASSERT_TRUE(opened) << label << ": " << opened.error();
      auto mark = opened->get_meta(meta::kLimiterSeeded);
      ASSERT_TRUE(mark) << label;
      auto rev = opened->limiter_rev();
      ASSERT_TRUE(rev) << label;
      if (acked) {
        EXPECT_TRUE(*mark) << label << ": an acknowledged mark was lost";
      }
      if (*mark) {
        EXPECT_EQ(*rev, talk::LANGUAGES.size() * scenes) << label << ": a mark without all scenes";
      }
      auto rest = opened->limiter_seed_on_start();
      ASSERT_TRUE(rest) << label << ": " << rest.error();
      EXPECT_EQ(*opened->limiter_rev(), talk::LANGUAGES.size() * scenes) << label;
      EXPECT_TRUE(*opened->get_meta(meta::kLimiterSeeded)) << label;
      (void)std::move(*opened).close();
      if (HasFailure()) return;
      std::filesystem::remove_all(dir);
    }
  }
}

// A snapshot save creates realm 44451, freezes a version and writes its part
// in one commit: after a power cut at any point it is there whole or not at
// all, not even the realm.
TEST(StoreCrash, SnapshotSaveIsWholeOrAbsent) {
  orvtest::TempDir tmp;
  const Addr ref{kRealm, 1, kAnchorStride, Lane::NL};
  auto prepare_save = [&](const std::filesystem::path& dir) {
    prepare(dir);
    auto s = Store::open(dir);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->anchor_create(kRealm, 1, "kept text", "ann"));
    ASSERT_TRUE(std::move(*s).close());
  };
  auto run_save = [&](const std::filesystem::path& dir, uint64_t at, Cut cut, bool& acked) {
    return with_power_cut(at, at * 6151, cut, [&] {
      auto s = Store::open(dir);
      if (!s) return;
      acked = s->snapshot_save(1, "cut", std::nullopt, {ref}, kMaxTextBytes, "ann").has_value();
      (void)std::move(*s).close();
    });
  };
  const auto ref_dir = tmp / "ref";
  prepare_save(ref_dir);
  bool ref_acked = false;
  const uint64_t points = run_save(ref_dir, 0, Cut::synced, ref_acked);
  ASSERT_TRUE(ref_acked);
  ASSERT_GT(points, 4u);

  for (uint64_t at = 1; at <= points + 1; ++at) {
    for (Cut cut : kCuts) {
      const auto dir = tmp / ("n" + std::to_string(at) + cut_tag(cut));
      prepare_save(dir);
      bool acked = false;
      run_save(dir, at, cut, acked);
      const std::string label = "crash before call " + std::to_string(at) + cut_label(cut);
      bool repaired = false;
      auto s = open_after_crash(dir, cut != Cut::synced, repaired);
      ASSERT_TRUE(s) << label << ": " << s.error();
      auto top = s->top_version(kRealm, 1, 1);
      ASSERT_TRUE(top) << label;
      if (s->realm_defined(kSnapshotRealm)) {
        EXPECT_EQ(*top, 2u) << label;
        EXPECT_EQ(s->journal_head(), 3u + 6u) << label;
        auto got = s->snapshot_get(1, kAnchorStride);
        ASSERT_TRUE(got) << label << ": " << got.error();
        EXPECT_EQ(got->name, "cut");
        EXPECT_EQ(got->refs, std::vector<Addr>{ref});
      } else {
        EXPECT_FALSE(acked) << label << ": an acknowledged save was lost";
        EXPECT_EQ(*top, 1u) << label;
        EXPECT_EQ(s->journal_head(), 3u) << label;
      }
      (void)std::move(*s).close();
      if (HasFailure()) return;
      std::filesystem::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace orvalin::store
