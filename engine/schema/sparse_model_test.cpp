// Random sparse writes against an in-memory model: puts and tombstones over
// many u and v in both lanes, with commits, rollbacks, reopens and shrunk
// caches in between. After every step the point, v-range and whole-u reads
// and the public cell read must agree with the model: per (lane, u, v) the
// newest write wins and a tombstone hides what it follows; what was not
// committed is gone after a rollback or a reopen without commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_lookup.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/db.h"
#include "engine/storage/mempot.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using nat::Nat;
using sparse::CellInput;
using sparse_test::show;

// Every v with (v % kDeclaredEvery) == kDeclaredAt is an i64 extension: its
// cells are written without a type byte and read through the declaration.
constexpr uint64_t kDeclaredEvery = 50;
constexpr uint64_t kDeclaredAt = 7;
constexpr uint64_t kMaxV = 2000;

using Cells = std::map<Nat, SVal>;                     // v -> newest
using Model = std::map<std::pair<uint8_t, Nat>, Cells>;  // (lane, u)

struct ModelRun {
  uint64_t seed;
  std::mt19937_64 rng;
  orvtest::TempDir dir;
  std::string path = lifecycle_test::db_path(dir);
  Db::Handle db;
  Model now;        // what the handle must show
  Model committed;  // what survives a rollback or a reopen without commit
  std::vector<Nat> us;
  bool small_caches;

  explicit ModelRun(uint64_t s) : seed(s), rng(s), small_caches(s % 2 == 1) {
    for (uint64_t u = 1; u <= 24; ++u) us.push_back(Nat(u));
    us.push_back(Nat::add_u64(Nat::mul(Nat(1ull << 32), Nat(1ull << 32)), 5));  // 2^64 + 5
    us.push_back(Nat::add_u64(Nat::mul(Nat(1ull << 40), Nat(1ull << 40)), 1));  // 2^80 + 1
  }

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
  bool chance(unsigned percent) { return pick(100) < percent; }

  // Small budgets make the caches evict and rebuild all the time.
  void tune() {
    if (!small_caches) return;
    db->config.cache.sparse_cache_bytes = 6000;
    db->config.cache.vindex_max_indexes = 6;
    db->config.cache.vindex_max_marks = 200;
  }

  void open() {
    db = lifecycle_test::open_db(path);
    ASSERT_TRUE(db);
    tune();
  }

  void create() {
    db = lifecycle_test::create_db(dir);
    ASSERT_TRUE(db);
    auto r = db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0));
    ASSERT_TRUE(r) << r.error().to_string();
    for (uint64_t v = kDeclaredAt; v <= kMaxV; v += kDeclaredEvery) {
      auto e = db->define_extension(Nat(1), Nat(v), "i64", "", val::Val(), "", false);
      ASSERT_TRUE(e) << e.error().to_string();
    }
    auto c = db->commit();
    ASSERT_TRUE(c) << c.error().to_string();
    tune();
  }

  CellInput cell(const Nat& u, uint64_t v) {
    CellInput c;
    c.u = u;
    c.v = Nat(v);
    if (chance(20)) {
      c.tombstone = true;
      if (chance(30)) c.type_code = 14;  // a tombstone of a typed cell
    } else if (v % kDeclaredEvery == kDeclaredAt && chance(70)) {
      c.value = val::Val(static_cast<int64_t>(pick(1u << 20)) - (1 << 19));
    } else if (chance(5)) {
      c.value = val::Val();
      c.type_code = 14;
    } else {
      const size_t len = chance(10) ? 100 + pick(300) : pick(12);
      c.value = val::Val("s" + std::to_string(seed) + "-" + std::string(len, static_cast<char>('a' + pick(26))));
      c.type_code = 14;
    }
    return c;
  }

  static SVal stored(const CellInput& c) { return c.tombstone ? SVal::tomb() : SVal::of(c.value); }

  // One put_points call: unique (u, v) pairs, from a few cells over many u
  // to a long record of one u.
  void put() {
    const uint8_t lane = static_cast<uint8_t>(pick(2));
    std::map<std::pair<Nat, uint64_t>, CellInput> batch;
    if (chance(12)) {
      const Nat& u = us[pick(us.size())];
      const uint64_t n = 129 + pick(300);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t v = 1 + pick(kMaxV);
        batch.insert_or_assign({u, v}, cell(u, v));
      }
    } else {
      const uint64_t n = 1 + pick(chance(50) ? 3 : 40);
      for (uint64_t i = 0; i < n; ++i) {
        const Nat& u = us[pick(chance(70) ? 6 : us.size())];
        const uint64_t v = 1 + pick(chance(60) ? 40 : kMaxV);
        batch.insert_or_assign({u, v}, cell(u, v));
      }
    }
    std::vector<CellInput> cells;
    for (auto& [k, c] : batch) {
      now[{lane, c.u}].insert_or_assign(c.v, stored(c));
      cells.push_back(c);
    }
    std::shuffle(cells.begin(), cells.end(), rng);
    const uint64_t groups[] = {1, 3, 10000};
    const bool commit = chance(10);
    auto r = db->put_points(Nat(1), std::move(cells), lane, commit, groups[pick(3)]);
    ASSERT_TRUE(r) << r.error().to_string();
    if (commit) committed = now;
  }

  void shrink() {
    if (chance(50)) {
      mempot::POT.reclaim_to(0);
      // The pot reached this handle: its sparse caches and u indexes are gone.
      CacheGuard g(*db->caches);
      ASSERT_EQ(g->class_bytes(1), 0u);
      ASSERT_EQ(g->class_bytes(4), 0u);
      return;
    }
    CacheGuard g(*db->caches);
    const uint64_t total = g->accounted_bytes();
    g->shrink(chance(50) ? total : total / (2 + pick(4)));
  }

  void step() {
    const unsigned r = static_cast<unsigned>(pick(100));
    if (r < 60) {
      put();
    } else if (r < 70) {
      auto c = db->commit();
      ASSERT_TRUE(c) << c.error().to_string();
      committed = now;
    } else if (r < 77) {
      auto b = db->rollback();
      ASSERT_TRUE(b) << b.error().to_string();
      now = committed;
    } else if (r < 82) {
      const bool commit = chance(50);
      auto c = db->close(commit);
      ASSERT_TRUE(c) << c.error().to_string();
      db.reset();
      if (commit) committed = now;
      now = committed;
      open();
    } else {
      shrink();
    }
  }

  const Cells* model_of(uint8_t lane, const Nat& u) const {
    auto it = now.find({lane, u});
    return it == now.end() ? nullptr : &it->second;
  }

  void check_point(uint8_t lane, const Nat& u, const Nat& v) {
    const Cells* m = model_of(lane, u);
    std::optional<SVal> want;
    if (m) {
      if (auto it = m->find(v); it != m->end()) want = it->second;
    }
    auto got = db->sparse_point(Nat(1), u, v, lane);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(show(*got), show(want)) << "point lane " << int(lane) << " u " << u.to_string() << " v "
                                      << v.to_string();
    auto cell = db->get_cell_value(Nat(1), u, v, lane);
    ASSERT_TRUE(cell) << cell.error().to_string();
    const std::optional<SVal> as_sval = *cell ? std::optional<SVal>(SVal::of(**cell)) : std::nullopt;
    ASSERT_EQ(show(as_sval), want && !want->tombstone ? show(want) : "-")
        << "cell lane " << int(lane) << " u " << u.to_string() << " v " << v.to_string();
  }

  void check_range(uint8_t lane, const Nat& u, uint64_t lo, uint64_t hi) {
    std::string want;
    if (const Cells* m = model_of(lane, u); m && lo <= hi) {
      for (auto it = m->lower_bound(Nat(lo)); it != m->end() && it->first <= Nat(hi); ++it) {
        want += it->first.to_string() + "=" + show(it->second) + " ";
      }
    }
    auto got = db->sparse_updates_for_u_range(Nat(1), u, Nat(lo), Nat(hi), lane);
    ASSERT_TRUE(got) << got.error().to_string();
    std::string have;
    for (const auto& [v, s] : *got) have += v.to_string() + "=" + show(s) + " ";
    ASSERT_EQ(have, want) << "range lane " << int(lane) << " u " << u.to_string() << " [" << lo << ", " << hi
                          << "]";
  }

  void check_whole(uint8_t lane, const Nat& u) {
    std::string want;
    if (const Cells* m = model_of(lane, u)) {
      for (const auto& [v, s] : *m) want += v.to_string() + "=" + show(s) + " ";
    }
    auto got = db->sparse_updates_for_u(Nat(1), u, lane);
    ASSERT_TRUE(got) << got.error().to_string();
    std::string have;
    uint64_t newest = 0;
    for (const auto& [v, cell] : (*got)->cells) {
      have += v.to_string() + "=" + show(cell.first) + " ";
      newest = std::max(newest, cell.second);
      ASSERT_GT(cell.second, 0u);
      ASSERT_LT(cell.second, db->next_block_id);
    }
    ASSERT_EQ(have, want) << "whole lane " << int(lane) << " u " << u.to_string();
  }

  // A sample of every kind of read; `all` also reads every u of both lanes.
  void verify(bool all) {
    for (int i = 0; i < 12; ++i) {
      const uint8_t lane = static_cast<uint8_t>(pick(2));
      const Nat& u = us[pick(us.size())];
      const Cells* m = model_of(lane, u);
      Nat v(1 + pick(kMaxV + 5));
      if (m && !m->empty() && chance(60)) {
        auto it = m->begin();
        std::advance(it, static_cast<long>(pick(m->size())));
        v = it->first;
      }
      ASSERT_NO_FATAL_FAILURE(check_point(lane, u, v));
    }
    for (int i = 0; i < 4; ++i) {
      const uint8_t lane = static_cast<uint8_t>(pick(2));
      const Nat& u = us[pick(us.size())];
      const uint64_t lo = 1 + pick(kMaxV);
      const uint64_t hi = chance(10) ? lo - 1 : lo + pick(chance(50) ? 30 : kMaxV);
      ASSERT_NO_FATAL_FAILURE(check_range(lane, u, lo, hi));
    }
    for (uint8_t lane = 0; lane < 2; ++lane) {
      for (const Nat& u : us) {
        if (all || chance(15)) {
          ASSERT_NO_FATAL_FAILURE(check_whole(lane, u));
        }
      }
    }
  }
};

class SparseModel : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SparseModel, ReadsAgreeWithTheModel) {
  ModelRun run(GetParam());
  ASSERT_NO_FATAL_FAILURE(run.create());
  for (int i = 0; i < 160; ++i) {
    SCOPED_TRACE("seed " + std::to_string(run.seed) + " step " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(run.step());
    ASSERT_NO_FATAL_FAILURE(run.verify(i % 40 == 39));
  }
  // Reads after everything was dropped from the caches, then after a final
  // reopen.
  run.shrink();
  ASSERT_NO_FATAL_FAILURE(run.verify(true));
  auto c = run.db->close(true);
  ASSERT_TRUE(c) << c.error().to_string();
  run.committed = run.now;
  ASSERT_NO_FATAL_FAILURE(run.open());
  ASSERT_NO_FATAL_FAILURE(run.verify(true));
}

INSTANTIATE_TEST_SUITE_P(Seeds, SparseModel, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace orvdb::db
