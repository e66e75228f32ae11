#include "engine/maint/tail_merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/maint/register.h"
#include "engine/maint/verify.h"
#include "engine/platform/fault_fs.h"
#include "engine/schema/crash_testutil.h"
#include "engine/schema/db.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::maint {
namespace {

using nat::Nat;
using val::Val;

// (lane, u, v) -> text; none: deleted.
using TmModel = std::map<std::tuple<uint8_t, uint64_t, uint64_t>, std::optional<std::string>>;

config::Config tm_config(uint64_t flush_blocks) {
  config::Config c;
  c.directory.flush_blocks = flush_blocks;
  c.limiter.log.enabled = false;  // its writer thread would add file calls
  return c;
}

OpenOptions tm_options(uint64_t flush_blocks, bool readonly = false, bool full_scan = false) {
  OpenOptions o;
  o.preloaded_config = tm_config(flush_blocks);
  o.readonly = readonly;
  o.full_scan = full_scan;
  return o;
}

Result<void> tm_put(Db& db, TmModel& model, uint8_t lane, uint64_t u, uint64_t v, std::optional<std::string> text) {
  sparse::CellInput c;
  c.u = Nat(u);
  c.v = Nat(v);
  if (text) {
    c.value = Val(*text);
    c.type_code = sparse_test::kUtf8;
  } else {
    c.tombstone = true;
  }
  std::vector<sparse::CellInput> cells;
  cells.push_back(std::move(c));
  ORV_TRY(db.put_points(Nat(1), std::move(cells), lane, false, 10000));
  model[{lane, u, v}] = std::move(text);
  return {};
}

// The first cell that reads otherwise than the model says, or "".
std::string tm_mismatch(Db& db, const TmModel& model) {
  for (const auto& [key, want] : model) {
    const auto& [lane, u, v] = key;
    auto got = db.get_cell_value(Nat(1), Nat(u), Nat(v), lane);
    const std::string at = "lane " + std::to_string(lane) + " u " + std::to_string(u) + " v " + std::to_string(v);
    if (!got) return at + ": " + got.error().to_string();
    const std::optional<std::string> text = *got && got->value().is_str() ? std::optional(*got->value().if_str())
                                                                          : std::nullopt;
    if (got->has_value() != want.has_value() || text != want)
      return at + ": read " + (*got ? (*got)->py_repr() : "nothing") + ", wrote " + (want ? *want : "a deletion");
  }
  return "";
}

size_t tm_segments_at(Db& db, uint8_t lane, uint64_t u) {
  auto it = db.sparse.find(LaneKey{Nat(1), lane});
  if (it == db.sparse.end()) return 0;
  std::vector<SparseSegment> out;
  EXPECT_TRUE(it->second.segments.stab(db.source<SparseSegment>(), Nat(u), out));
  return out.size();
}

std::string tm_verify(Db& db) {
  auto report = verify(db, true);
  if (!report) return report.error().to_string();
  const Val* ok = report->get("ok");
  return ok && ok->is_truthy() ? "" : report->py_repr();
}

std::string tm_text(std::mt19937_64& rng, uint64_t k) {
  // Now and then a value long enough to be decoded lazily.
  const size_t len = rng() % 9 == 0 ? 300 + rng() % 200 : 1 + rng() % 40;
  std::string t = "k" + std::to_string(k) + ":";
  while (t.size() < len) t.push_back(static_cast<char>('a' + rng() % 26));
  return t;
}

// Cell by cell, as the store writes: the reads stay what was written, a u
// ends up in few segments, the directory still accounts for every block,
// and all of it holds after a reopen from the root and from a full scan.
TEST(TailMerge, SmallPutsReadTheSameFromFewSegments) {
  register_hooks();
  orvtest::TempDir dir;
  const std::string path = (dir / "t.orvdb").string();
  TmModel model;
  std::mt19937_64 rng(11);
  uint64_t puts = 0;
  auto write_some = [&](Db& db, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k, ++puts) {
      const uint8_t lane = static_cast<uint8_t>(rng() % 4 == 0);
      const uint64_t u = 1 + rng() % 5, v = 1 + rng() % 30;
      std::optional<std::string> text;
      if (rng() % 6 != 0) text = tm_text(rng, puts);
      ASSERT_TRUE(tm_put(db, model, lane, u, v, std::move(text)));
      if (k % 7 == 6) {
        ASSERT_TRUE(db.commit());
      }
      if (k == n / 2) {
        // One batch over several u among the single cells.
        std::vector<sparse::CellInput> cells;
        for (uint64_t bu = 2; bu <= 4; ++bu) {
          cells.push_back(sparse_test::cell(bu, 31, Val("batch " + std::to_string(bu)), sparse_test::kUtf8));
          model[{0, bu, 31}] = "batch " + std::to_string(bu);
        }
        ASSERT_TRUE(db.put_points(Nat(1), std::move(cells), 0, false, 10000));
      }
    }
    ASSERT_TRUE(db.commit());
  };
  {
    auto made = Db::create(path, false, tm_options(64));
    ASSERT_TRUE(made) << made.error().to_string();
    Db& db = **made;
    ASSERT_TRUE(db.create_realm(Nat(1), "r1", "", std::nullopt, Nat(0)));
    ASSERT_TRUE(db.commit());
    write_some(db, 400);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_EQ(tm_mismatch(db, model), "");
    size_t segments = 0;
    for (uint8_t lane : {0, 1}) {
      for (uint64_t u = 1; u <= 5; ++u) segments += tm_segments_at(db, lane, u);
    }
    EXPECT_LT(segments, puts / 3) << "the tail segments were not merged";
    EXPECT_NE(db.sparse.at(LaneKey{Nat(1), 0}).dropped_count, 0u);
    EXPECT_EQ(tm_verify(db), "");
    ASSERT_TRUE(db.close(true));
  }
  for (const bool full : {false, true}) {
    auto again = Db::open_with(path, tm_options(64, false, full));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(tm_mismatch(**again, model), "") << (full ? "full scan" : "from the root");
    EXPECT_EQ(tm_verify(**again), "") << (full ? "full scan" : "from the root");
    // More merges on top of a root that already records some.
    write_some(**again, 60);
    EXPECT_EQ(tm_mismatch(**again, model), "");
    ASSERT_TRUE((*again)->close(true));
  }
}

// A group of more payload than the bound keeps its segments; a small group
// of the same flush is merged.
TEST(TailMerge, LargeGroupsKeepTheirSegments) {
  register_hooks();
  orvtest::TempDir dir;
  auto made = Db::create((dir / "t.orvdb").string(), false, tm_options(1000));
  ASSERT_TRUE(made) << made.error().to_string();
  Db& db = **made;
  ASSERT_TRUE(db.create_realm(Nat(1), "r1", "", std::nullopt, Nat(0)));
  TmModel large, small;
  const std::string big(kTailMergeMaxBytes / 2 + 1, 'x');
  ASSERT_TRUE(tm_put(db, large, 0, 7, 1, big));
  ASSERT_TRUE(tm_put(db, large, 0, 7, 2, big));
  ASSERT_TRUE(tm_put(db, small, 0, 8, 1, "small"));
  ASSERT_TRUE(tm_put(db, small, 0, 8, 2, "small too"));
  db.config.directory.flush_blocks = 1;
  ASSERT_TRUE(db.commit());
  EXPECT_EQ(tm_segments_at(db, 0, 7), 2u);
  EXPECT_EQ(tm_segments_at(db, 0, 8), 1u);
  EXPECT_EQ(tm_mismatch(db, small), "");
}

// A realm a MATH layout owns keeps its segments as written.
TEST(TailMerge, MathOwnedRealmIsLeftAlone) {
  register_hooks();
  orvtest::TempDir dir;
  auto made = Db::create((dir / "t.orvdb").string(), false, tm_options(4));
  ASSERT_TRUE(made) << made.error().to_string();
  Db& db = **made;
  ASSERT_TRUE(db.create_realm(Nat(1), "r1", "", std::nullopt, Nat(0)));
  sparse_test::claim_for_math(db, 9, 1, 1);
  sparse_test::fake_math(db).bypass = true;
  TmModel model;
  for (uint64_t v = 1; v <= 20; ++v) {
    ASSERT_TRUE(tm_put(db, model, 0, 3, v, "t" + std::to_string(v)));
    ASSERT_TRUE(db.commit());
  }
  EXPECT_EQ(tm_segments_at(db, 0, 3), 20u);
  EXPECT_EQ(tm_mismatch(db, model), "");
}

// Each flush sees one cell of a u, so the tail has nothing to merge; the
// directory's level merges fold a u's segments from eight flushes into one.
TEST(TailMerge, LevelMergesFoldAUWrittenAcrossFlushes) {
  register_hooks();
  orvtest::TempDir dir;
  const std::string path = (dir / "t.orvdb").string();
  TmModel model;
  constexpr uint64_t kPuts = 600;
  {
    auto made = Db::create(path, false, tm_options(5));
    ASSERT_TRUE(made) << made.error().to_string();
    Db& db = **made;
    ASSERT_TRUE(db.create_realm(Nat(1), "r1", "", std::nullopt, Nat(0)));
    ASSERT_TRUE(db.commit());
    std::mt19937_64 rng(5);
    for (uint64_t k = 0; k < kPuts; ++k) {
      const uint64_t u = 1 + k % 6, v = 1 + rng() % 40;
      std::optional<std::string> text;
      if (rng() % 5 != 0) text = tm_text(rng, k);
      ASSERT_TRUE(tm_put(db, model, 0, u, v, std::move(text)));
      if (k % 3 == 2) {
        ASSERT_TRUE(db.commit());
      }
      if (k == kPuts / 2) {
        EXPECT_EQ(tm_mismatch(db, model), "");  // caches built midway must follow the rewrites
      }
    }
    ASSERT_TRUE(db.commit());
    EXPECT_GT(db.dir.merges, 8u);
    EXPECT_EQ(tm_mismatch(db, model), "");
    for (uint64_t u = 1; u <= 6; ++u) EXPECT_LT(tm_segments_at(db, 0, u), 25u) << "u " << u;
    EXPECT_EQ(tm_verify(db), "");
    ASSERT_TRUE(db.close(true));
  }
  for (const bool full : {false, true}) {
    auto again = Db::open_with(path, tm_options(5, true, full));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(tm_mismatch(**again, model), "") << (full ? "full scan" : "from the root");
    EXPECT_EQ(tm_verify(**again), "") << (full ? "full scan" : "from the root");
  }
}

// A record rewritten batch by batch: the tail keeps the newest batch of each
// u, reads give the newest record, and verification accounts for the rest.
TEST(TailMerge, CoveredDenseBatchesLeaveTheTail) {
  register_hooks();
  dense_test::DenseFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  db.config.directory.flush_blocks = 40;
  std::map<uint64_t, int64_t> newest;  // u -> k of its newest row
  for (int64_t k = 0; k < 200; ++k) {
    const uint64_t u = 1 + static_cast<uint64_t>(k) % 3;
    if (k % 25 == 24) {
      fx.put_rows(1, {dense_test::row1(k), dense_test::row1(k + 1000), dense_test::row1(k + 2000)});
      for (uint64_t w = 1; w <= 3; ++w) newest[w] = k + 1000 * static_cast<int64_t>(w - 1);
    } else {
      fx.put_rows(u, {dense_test::row1(k)});
      newest[u] = k;
    }
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    if (k % 5 == 4) {
      ASSERT_TRUE(db.commit());
    }
  }
  ASSERT_TRUE(db.commit());
  auto check = [&](Db& d, const std::string& what) {
    for (const auto& [u, k] : newest) {
      auto got = d.get_cell_value(Nat(1), Nat(u), Nat(2), 0);
      ASSERT_TRUE(got) << what << ": " << got.error().to_string();
      ASSERT_TRUE(*got) << what << ": u " << u;
      EXPECT_EQ((*got)->py_repr(), "'t" + std::to_string(k) + "'") << what << ": u " << u;
    }
    EXPECT_EQ(tm_verify(d), "") << what;
  };
  check(db, "written");
  const DenseKeyIndex& idx = db.dense.at(LaneKey{Nat(1), 0});
  EXPECT_GT(idx.dropped_count, 150u);
  EXPECT_LT(idx.segments.run_total() + idx.segments.entries().size(), 50u);
  const std::string path = db.path;
  ASSERT_TRUE(db.close(true));
  fx.db.reset();
  for (const bool full : {false, true}) {
    auto again = Db::open_with(path, tm_options(40, true, full));
    ASSERT_TRUE(again) << again.error().to_string();
    check(**again, full ? "full scan" : "from the root");
  }
}

// ---- crashes and failing file calls ----

constexpr int kTmSteps = 7;

// Step 0 creates the database and realm 1; step k writes three cells of
// u 1 and one of u 2 and commits. A directory flush comes with every
// `flush_blocks` data blocks: with 5 it merges the tail, with 1 (a flush
// per cell) the directory's level merges rewrite.
int tm_workload(const std::string& path, uint64_t flush_blocks, std::vector<TmModel>* record) {
  TmModel model;
  auto made = Db::create(path, false, tm_options(flush_blocks));
  if (!made) return -1;
  Db& db = **made;
  if (!db.create_realm(Nat(1), "r1", "", std::nullopt, Nat(0)) || !db.commit()) return -1;
  if (record) record->push_back(model);
  int acked = 0;
  for (int k = 1; k < kTmSteps; ++k) {
    for (uint64_t i = 0; i < 4; ++i) {
      const uint64_t v = 1 + (static_cast<uint64_t>(k) * 3 + i) % 8;
      std::optional<std::string> text;
      if ((k + static_cast<int>(i)) % 5 != 0) text = "s" + std::to_string(k) + "." + std::to_string(i);
      if (!tm_put(db, model, 0, i == 3 ? 2 : 1, v, text)) return acked;
    }
    if (!db.commit()) return acked;
    acked = k;
    if (record) record->push_back(model);
  }
  (void)db.close(false);
  return acked;
}

// Which recorded state the database at `path` holds, or the faults found.
crash_test::Recovered tm_check(const std::string& path, uint64_t flush_blocks, int acked,
                              const std::vector<TmModel>& snaps, bool may_tear) {
  crash_test::Recovered out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (acked >= 0) out.faults.push_back("the database file is gone");
    out.kind = crash_test::Recovered::NoDatabase;
    return out;
  }
  std::vector<int> candidates;
  if (acked >= 0) candidates.push_back(acked);
  if (acked + 1 < static_cast<int>(snaps.size())) candidates.push_back(acked + 1);
  auto which = [&](Db& db) -> int {
    for (int c : candidates)
      if (tm_mismatch(db, snaps[static_cast<size_t>(c)]).empty()) return c;
    return -1;
  };
  bool writable_refused = false;
  for (const bool readonly : {true, false}) {
    for (const bool full : {false, true}) {
      if (!readonly && full) continue;
      auto db = Db::open_with(path, tm_options(flush_blocks, readonly, full));
      const std::string what = std::string(readonly ? "read-only" : "writable") + (full ? " full-scan" : "") + " open";
      if (!db) {
        if (!readonly && may_tear && crash_test::ambiguous_boundary(db.error().to_string())) {
          writable_refused = true;
          out.kind = crash_test::Recovered::Ambiguous;
          continue;
        }
        // A crash inside create may leave a file that is no database yet.
        if (acked < 0) {
          out.kind = crash_test::Recovered::NoDatabase;
          return out;
        }
        out.faults.push_back(what + " refused: " + db.error().to_string());
        continue;
      }
      const int state = which(**db);
      if (state < 0) {
        out.faults.push_back(what + " holds neither the acknowledged state nor the next");
        continue;
      }
      if (!readonly) {
        out.kind = state == acked ? crash_test::Recovered::LastAcked : crash_test::Recovered::InFlight;
        if (auto v = tm_verify(**db); !v.empty()) out.faults.push_back("deep verification: " + v);
        (void)(*db)->close(false);
      }
    }
  }
  (void)writable_refused;
  return out;
}

TEST(TailMerge, EveryCrashPointKeepsAnAcknowledgedState) {
  register_hooks();
  for (const uint64_t flush_blocks : {5, 1}) {
    std::vector<TmModel> snaps;
    uint64_t total = 0;
    {
      orvtest::TempDir dir;
      const std::string path = (dir / "t.orvdb").string();
      const crash_test::Outcome ref =
          crash_test::run_crash(0, nullptr, 0, [&] { return tm_workload(path, flush_blocks, &snaps); });
      ASSERT_EQ(ref.acked, kTmSteps - 1);
      total = ref.points;
      // The reference run merged something.
      auto db = Db::open_with(path, tm_options(flush_blocks, true));
      ASSERT_TRUE(db);
      uint64_t dropped = 0;
      for (const auto& [key, idx] : (*db)->sparse) dropped += idx.dropped_count;
      EXPECT_GT(dropped, 0u) << "flush every " << flush_blocks;
    }
    // The level-merge run has several times the points: two cut choices
    // (power loss, random) keep it short.
    const crash_test::MatrixReport rep = crash_test::run_matrix(
        total, kTmSteps,
        [flush_blocks](const std::string& path, uint64_t k, const crash_test::CutChoice& cut) {
          return crash_test::run_crash(k, &cut, k, [&] { return tm_workload(path, flush_blocks, nullptr); });
        },
        [&snaps, flush_blocks](const std::string& path, const crash_test::Outcome& o,
                               const crash_test::CutChoice& cut) {
          return tm_check(path, flush_blocks, o.acked, snaps, cut.may_tear);
        },
        [flush_blocks](uint64_t, size_t cut) { return flush_blocks != 1 || cut == 0 || cut == 4; });
    EXPECT_GT(rep.kinds.at(crash_test::Recovered::LastAcked), 0u);
    EXPECT_GT(rep.kinds.at(crash_test::Recovered::InFlight), 0u);
    crash_test::expect_no_faults(rep, total);
  }
}

// A write or sync that fails during a commit whose flush merges the tail,
// or whose directory level merge rewrites: the commit reports it, nothing
// acknowledged is lost, and a reopen holds the state before the commit or
// after it.
TEST(TailMerge, FailingFileCallsInAMergingCommitLoseNothing) {
  register_hooks();
  using platform::FaultFs;
  // The cells the last commit acknowledged (`committed`) and those written
  // after it (`written`); the next commit flushes.
  struct Prepared {
    Db::Handle db;
    TmModel committed, written;
  };
  auto prepare = [](const std::string& path, bool level) -> Prepared {
    Prepared p;
    auto made = Db::create(path, false, tm_options(1000));
    if (!made) return p;
    Db& db = **made;
    if (!db.create_realm(Nat(1), "r1", "", std::nullopt, Nat(0)) || !db.commit()) return p;
    // Level: a flush per cell makes seven runs of level 0 with a segment of
    // u 4 each; the eighth run, at the commit, starts a level merge.
    if (level) db.config.directory.flush_blocks = 1;
    for (uint64_t v = 1; v <= (level ? 7 : 6); ++v)
      if (!tm_put(db, p.committed, 0, 4, v, "first " + std::to_string(v)) || !db.commit()) return p;
    db.config.directory.flush_blocks = 1000;
    p.written = p.committed;
    for (uint64_t v = 3; v <= (level ? 3 : 9); ++v)
      if (!tm_put(db, p.written, 0, 4, v, "second " + std::to_string(v))) return p;
    db.config.directory.flush_blocks = level ? 1 : 4;
    p.db = std::move(*made);
    return p;
  };
  for (const bool level : {false, true}) {
    for (const FaultFs::Op op : {FaultFs::Op::Write, FaultFs::Op::Sync}) {
      uint64_t calls = 0;
      {
        platform::NoSyncFs base;
        FaultFs faults(base);
        platform::ScopedFs guard(faults);
        orvtest::TempDir dir;
        Prepared p = prepare((dir / "t.orvdb").string(), level);
        ASSERT_TRUE(p.db);
        uint64_t dropped_before = 0, dropped = 0;
        for (const auto& [key, idx] : p.db->sparse) dropped_before += idx.dropped_count;
        const uint64_t merges = p.db->dir.merges;
        const uint64_t before = faults.count(op);
        ASSERT_TRUE(p.db->commit());
        calls = faults.count(op) - before;
        for (const auto& [key, idx] : p.db->sparse) dropped += idx.dropped_count;
        ASSERT_GT(dropped, dropped_before) << "the commit did not merge";
        if (level) {
          ASSERT_GT(p.db->dir.merges, merges) << "the commit made no level merge";
        }
      }
      for (const bool sticky : {false, true}) {
        for (uint64_t n = 1; n <= calls; ++n) {
          const std::string what = std::string(level ? "level, " : "tail, ") +
                                   (op == FaultFs::Op::Write ? "write " : "sync ") + std::to_string(n) + " of " +
                                   std::to_string(calls) + (sticky ? " and later" : "");
          platform::NoSyncFs base;
          FaultFs faults(base);
          platform::ScopedFs guard(faults);
          orvtest::TempDir dir;
          const std::string path = (dir / "t.orvdb").string();
          Prepared p = prepare(path, level);
          ASSERT_TRUE(p.db) << what;
          faults.fail_nth(op, n, EIO, sticky);
          auto r = p.db->commit();
          faults.clear_faults();
          EXPECT_EQ(tm_mismatch(*p.db, p.written), "") << what << ": the handle reads otherwise";
          (void)p.db->close(false);
          p.db.reset();
          auto again = Db::open_with(path, tm_options(1000));
          ASSERT_TRUE(again) << what << ": " << again.error().to_string();
          const bool as_before = tm_mismatch(**again, p.committed).empty();
          const bool as_after = tm_mismatch(**again, p.written).empty();
          EXPECT_TRUE(as_before || as_after) << what << ": " << tm_mismatch(**again, p.written);
          if (r) {
            EXPECT_TRUE(as_after) << what << ": an acknowledged commit was lost";
          }
          EXPECT_EQ(tm_verify(**again), "") << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvdb::db::maint
