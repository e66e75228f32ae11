// Writing cells through MATH layouts: the batch checks, realm allocation,
// the report, the undo of a failed write, a model run across commits,
// rollbacks and reopens, and failing system calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/math/math_db.h"
#include "engine/math/math_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/sparse_testutil.h"

namespace orvdb::db::math {
namespace {

using big::BigInt;
using lifecycle_test::outcome;
using nat::Nat;
using testutil::DbFx;
using testutil::json;
using testutil::target;
using val::Val;
using Batch = std::vector<std::pair<mathexpr::MathMapTarget, Val>>;

Result<std::optional<Val>> cell_at(Db& db, uint64_t realm, uint64_t u, uint64_t v, uint8_t lane) {
  return db.get_cell_value(Nat(realm), Nat(u), Nat(v), lane);
}

TEST(MathWrite, EmptyBatch) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  auto created = create_math_layout(*fx.db, testutil::spec(), std::nullopt, "f64", false);
  ASSERT_TRUE(created);
  auto r = put_math_targets(*fx.db, *created, {}, false, false);
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(json(r->report), R"({"blocks":0,"cells":0,"new_realms":0})");
  EXPECT_TRUE(r->cells.empty());
  EXPECT_FALSE(fx.layout(created->layout_id).frozen);
  EXPECT_TRUE(fx.db->schema_dirty);
  // With commit it still commits.
  ASSERT_EQ(outcome(put_math_targets(*fx.db, *created, {}, false, true)), "<ok>");
  EXPECT_FALSE(fx.db->schema_dirty);
  EXPECT_FALSE(fx.layout(created->layout_id).frozen);
}

TEST(MathWrite, FirstWriteAllocatesAndFreezes) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  // Realm 1 (fixture) and 3 are the core's: the run of two new logical
  // realms fits first at 4..5.
  ASSERT_TRUE(fx.db->create_realm(Nat(3), "core", "", std::nullopt, Nat(0)));
  const uint64_t id = fx.create();
  const uint64_t next = fx.db->next_block_id;
  auto r = put_math_targets(*fx.db, fx.layout(id),
                            {{target(5, 1, 7), Val(1.5)}, {target(6, 2, 8, 1), Val(2.5)}, {target(5, 3, 9), Val(3.5)}},
                            false, false);
  ASSERT_EQ(outcome(r), "<ok>");
  Val shown = r->report;
  shown.remove("bytes");
  EXPECT_EQ(json(shown),
            R"({"blocks":2,"cells":3,"mapped_realms":2,"new_realms":2,"realm_extents":[)"
            R"({"logical_end":6,"logical_start":5,"physical_end":5,"physical_start":4}]})");
  EXPECT_GT(*r->report.get("bytes")->if_int(), 0);
  ASSERT_EQ(r->cells.size(), 3u);
  EXPECT_EQ(r->cells[1], (mathlayout::ResolvedMathCell{Nat(5), Nat(2), Nat(8), 1}));
  EXPECT_EQ(fx.db->realms.at(Nat(4)).name, "Realm 4");
  EXPECT_EQ(fx.db->realms.at(Nat(5)).name, "Realm 5");
  EXPECT_FALSE(fx.db->has_realm(Nat(2)));
  const MathLayoutState after = fx.layout(id);
  EXPECT_TRUE(after.frozen);
  EXPECT_EQ(after.first_write_block_id, next);
  EXPECT_EQ(math_owner_of_realm(*fx.db, Nat(5)), id);
  EXPECT_EQ(cell_at(*fx.db, 5, 2, 8, 1).value(), Val(2.5));

  // A second batch in mapped realms: no planning, first write kept.
  auto again = put_math_targets(*fx.db, after, {{target(6, 9, 9, 0), Val(4.0)}}, false, true);
  ASSERT_EQ(outcome(again), "<ok>");
  EXPECT_EQ(*again->report.get("new_realms"), Val(0));
  EXPECT_EQ(fx.layout(id).first_write_block_id, next);

  // The committed state and cells come back after a reopen.
  const MathLayoutState committed = fx.layout(id);
  ASSERT_EQ(outcome(fx.reopen()), "<ok>");
  EXPECT_EQ(fx.layout(id), committed);
  EXPECT_EQ(cell_at(*fx.db, 4, 3, 9, 0).value(), Val(3.5));
  EXPECT_EQ(cell_at(*fx.db, 5, 9, 9, 0).value(), Val(4.0));
}

TEST(MathWrite, RepeatedAndOccupiedCells) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t id = fx.create();
  const Batch twice = {{target(1, 1, 1), Val(1.0)}, {target(2, 1, 1), Val(2.0)}, {target(1, 1, 1), Val(3.0)}};
  EXPECT_EQ(outcome(put_math_targets(*fx.db, fx.layout(id), twice, false, false)),
            "MathCellConflict: Batch contains target cell more than once: (1, 1, 1, 0)");
  EXPECT_FALSE(fx.layout(id).frozen);
  EXPECT_EQ(fx.db->realms.size(), 1u);
  // With overwrite both reach the cell in batch order: the last wins.
  auto r = put_math_targets(*fx.db, fx.layout(id), twice, true, false);
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(r->cells.size(), 3u);
  EXPECT_EQ(cell_at(*fx.db, 2, 1, 1, 0).value(), Val(3.0));

  EXPECT_EQ(outcome(put_math_targets(*fx.db, fx.layout(id), {{target(3, 1, 1), Val(1.0)}, {target(2, 1, 1), Val(5.0)}},
                                     false, false)),
            "MathCellConflict: Target cell (3, 1, 1, 0) is already occupied");
  EXPECT_EQ(fx.db->realms.size(), 3u);
  ASSERT_EQ(outcome(put_math_targets(*fx.db, fx.layout(id), {{target(2, 1, 1), Val(5.0)}}, true, false)), "<ok>");
  EXPECT_EQ(cell_at(*fx.db, 3, 1, 1, 0).value(), Val(5.0));
  // A side that is no lane is refused before anything is written.
  EXPECT_EQ(outcome(put_math_targets(*fx.db, fx.layout(id), {{target(1, 2, 2, 257), Val(1.0)}}, false, false)),
            "Value: lane must be 0 (NL) or 1 (NR), got 257");
}

// Large batches with realms interleaved: repeats are found by the whole key
// (keys that differ only in the side or in a high limb are distinct), and
// every cell resolves as its target does alone.
TEST(MathWrite, LargeInterleavedBatches) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t id = fx.create();
  // Realm 2 twice per u, with other v; sides alternate with u.
  const int64_t realms[] = {7, 2, 5, 2, 9};
  Batch unique;
  for (int64_t u = 1; u <= 300; ++u)
    for (int64_t j = 0; j < 5; ++j) unique.push_back({target(realms[j], u, j + 1, u % 2), Val(1.0 * u)});

  struct Case {
    std::string name;
    Batch batch;
    std::string want;
  };
  const BigInt high = BigInt::pow_ui(2, 64);
  Batch limbs = unique;
  limbs.front().first.u = high + BigInt(1);
  limbs.back().first.u = high * BigInt(3) + BigInt(1);  // same low limb, other high limb
  Batch sides = unique;
  sides.push_back(sides[40]);
  sides.back().first.side = 1 - sides.back().first.side;
  Batch late = unique;
  late.push_back({target(9, 300, 3, 0), Val(0.0)});
  late.push_back(late[10]);
  late.push_back(late[3]);
  const auto& k = late[10].first;
  // In ascending cell order neighbours decide: no repeat, one right after its
  // twin, one of a value beyond one limb.
  Batch ascending = unique;
  std::sort(ascending.begin(), ascending.end(),
            [](const auto& a, const auto& b) { return a.first.logical_cell_key() < b.first.logical_cell_key(); });
  Batch adjacent = ascending;
  adjacent.insert(adjacent.begin() + 101, adjacent[100]);
  Batch big_twice = ascending;
  big_twice.back().first.u = high * BigInt(3) + BigInt(1);
  big_twice.push_back(big_twice.back());
  auto repeat_of = [](const mathexpr::MathMapTarget& t) {
    return "MathCellConflict: Batch contains target cell more than once: " +
           tuple_repr({t.logical_realm.to_string(), t.u.to_string(), t.v_local.to_string(), std::to_string(t.side)});
  };
  const std::vector<Case> cases = {
      {"ascending", ascending, "<ok>"},
      {"ascending, repeat after its twin", adjacent, repeat_of(adjacent[101].first)},
      {"ascending, repeat beyond one limb", big_twice, repeat_of(big_twice.back().first)},
      {"high limbs", limbs, "<ok>"},
      {"side only", sides, "<ok>"},
      {"first repeat in batch order", late,
       "MathCellConflict: Batch contains target cell more than once: " +
           tuple_repr({k.logical_realm.to_string(), k.u.to_string(), k.v_local.to_string(), std::to_string(k.side)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbFx other;
    ASSERT_TRUE(other.db);
    const uint64_t other_id = other.create();
    EXPECT_EQ(outcome(put_math_targets(*other.db, other.layout(other_id), c.batch, false, false)), c.want);
  }

  auto r = put_math_targets(*fx.db, fx.layout(id), unique, false, false);
  ASSERT_EQ(outcome(r), "<ok>");
  ASSERT_EQ(r->cells.size(), unique.size());
  const mathlayout::MathRealmMap map = fx.layout(id).realm_map;
  for (size_t i = 0; i < unique.size(); ++i) {
    auto one = mathlayout::resolve_math_target(map, unique[i].first);
    ASSERT_TRUE(one);
    ASSERT_EQ(r->cells[i], *one) << i;
  }
  // A bad u late in the batch fails resolution with the single-target error.
  Batch bad = unique;
  bad[700].first.u = BigInt(0);
  auto alone = mathlayout::resolve_math_target(map, bad[700].first);
  ASSERT_FALSE(alone);
  EXPECT_EQ(outcome(put_math_targets(*fx.db, fx.layout(id), bad, true, false)), outcome(alone));

  const auto& last = r->cells.back();
  EXPECT_EQ(cell_at(*fx.db, *last.physical_realm.to_u64(), *last.u.to_u64(), *last.v_local.to_u64(),
                    static_cast<uint8_t>(last.side))
                .value(),
            unique.back().second);
}

TEST(MathWrite, RefusalsChangeNothing) {
  DbFx fx;
  ASSERT_TRUE(fx.db);
  auto created = create_math_layout(*fx.db, testutil::spec("small", 2), std::nullopt, "u8", true);
  ASSERT_TRUE(created);
  const uint64_t id = created->layout_id;
  const uint64_t len = fx.db->storage.len();
  const uint64_t next = fx.db->next_block_id;
  EXPECT_EQ(outcome(put_math_targets(*fx.db, fx.layout(id),
                                     {{target(1, 1, 1), Val(1)}, {target(2, 1, 1), Val(1)}, {target(3, 1, 1), Val(1)}},
                                     false, false)),
            "RealmBudget: MATH realm auto limit exceeded: existing=0, new=3, resulting=3, limit=2");
  EXPECT_EQ(outcome(put_math_targets(*fx.db, fx.layout(id), {{target(0, 1, 1), Val(1)}}, false, false)),
            "LayoutState: logical_realm must be a positive integer");

  // The second group's value does not fit the payload type: the first
  // group's cells, the new realms and the new state are undone.
  const Batch batch = {{target(1, 1, 1), Val(7)}, {target(1, 2, 1), Val(8)}, {target(2, 1, 1), Val(300)}};
  auto r = put_math_targets(*fx.db, fx.layout(id), batch, false, false);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fx.db->state_unclear);
  EXPECT_EQ(fx.db->storage.len(), len);
  EXPECT_EQ(fx.db->next_block_id, next);
  EXPECT_EQ(fx.db->realms.size(), 1u);
  EXPECT_EQ(fx.layout(id), *created);
  EXPECT_FALSE(fx.db->schema_dirty);
  EXPECT_EQ(outcome(validate_math_layout_state(*fx.db)), "<ok>");

  // The same without planning (realms mapped by an earlier batch).
  ASSERT_EQ(outcome(put_math_targets(*fx.db, fx.layout(id), {{target(1, 9, 9), Val(1)}, {target(2, 9, 9), Val(2)}},
                                     false, true)),
            "<ok>");
  const MathLayoutState mapped = fx.layout(id);
  const uint64_t len2 = fx.db->storage.len();
  ASSERT_FALSE(put_math_targets(*fx.db, mapped, batch, false, false));
  EXPECT_EQ(fx.db->storage.len(), len2);
  EXPECT_EQ(fx.layout(id), mapped);
  EXPECT_EQ(cell_at(*fx.db, 2, 1, 1, 0).value(), std::nullopt);
  EXPECT_FALSE(fx.db->state_unclear);
}

// Random batches, commits, rollbacks and reopens against a model of the
// logical cells and mapped logical realms.
TEST(MathWrite, ModelRun) {
  using Key = std::tuple<int64_t, int64_t, int64_t, int64_t>;
  struct Model {
    std::map<Key, double> cells;
    std::set<int64_t> realms;
    bool operator==(const Model&) const = default;
  };
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    DbFx fx;
    ASSERT_TRUE(fx.db);
    const uint64_t id = fx.create("m", 8);
    Model work, done;
    for (int step = 0; step < 60; ++step) {
      const int op = pick(0, 9);
      if (op == 0) {
        ASSERT_TRUE(fx.db->rollback());
        work = done;
      } else if (op == 1) {
        ASSERT_EQ(outcome(fx.reopen()), "<ok>");
        work = done;
      } else if (op == 2) {
        // A core realm in the way of the next allocation.
        ASSERT_TRUE(fx.db->create_realm(Nat(fx.db->realms.rbegin()->first.small() + 1 + pick(0, 1)), "c", "",
                                        std::nullopt, Nat(0)));
      } else {
        const bool overwrite = pick(0, 2) == 0, commit = pick(0, 2) == 0;
        Batch batch;
        std::vector<Key> keys;
        const int n = pick(0, 5);
        for (int i = 0; i < n; ++i) {
          Key k{pick(1, 9), pick(1, 4), pick(1, 3), pick(0, 1)};
          keys.push_back(k);
          batch.push_back({target(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k)),
                           Val(static_cast<double>(step * 10 + i))});
        }
        // What the model expects.
        std::string want = "<ok>";
        std::set<Key> seen;
        std::set<int64_t> realms = work.realms;
        for (const Key& k : keys) realms.insert(std::get<0>(k));
        for (const Key& k : keys) {
          if (!seen.insert(k).second && !overwrite) {
            want = "dup";
            break;
          }
        }
        if (want == "<ok>" && realms.size() > 8) want = "budget";
        if (want == "<ok>" && !overwrite) {
          for (const Key& k : keys) {
            if (work.cells.contains(k)) {
              want = "occupied";
              break;
            }
          }
        }
        auto r = put_math_targets(*fx.db, fx.layout(id), batch, overwrite, commit);
        if (want == "<ok>") {
          ASSERT_EQ(outcome(r), "<ok>") << "step " << step;
          for (size_t i = 0; i < keys.size(); ++i) work.cells[keys[i]] = static_cast<double>(step * 10 + i);
          work.realms = realms;
          if (commit) done = work;
        } else {
          ASSERT_FALSE(r) << "step " << step << " wanted " << want;
          const error::Kind kind = want == "budget" ? error::Kind::RealmBudget : error::Kind::MathCellConflict;
          EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
        }
      }
      // The handle agrees with the model.
      const MathLayoutState& st = fx.layout(id);
      Model seen;
      for (const auto& e : st.realm_map.extents) {
        for (int64_t l = e.logical_start.to_i64(); l <= e.logical_end.to_i64(); ++l) seen.realms.insert(l);
      }
      ASSERT_EQ(seen.realms, work.realms) << "step " << step;
      EXPECT_EQ(st.frozen, !work.realms.empty());
      for (int64_t realm : work.realms) {
        auto phys = st.realm_map.resolve(BigInt(realm));
        ASSERT_TRUE(phys && *phys);
        for (int64_t u = 1; u <= 4; ++u)
          for (int64_t v = 1; v <= 3; ++v)
            for (int64_t side = 0; side <= 1; ++side) {
              auto got = cell_at(*fx.db, (*phys)->to_u64(), u, v, static_cast<uint8_t>(side));
              ASSERT_TRUE(got);
              auto it = work.cells.find({realm, u, v, side});
              if (it == work.cells.end()) {
                EXPECT_EQ(*got, std::nullopt) << realm << "/" << u << "/" << v << "/" << side;
              } else {
                EXPECT_EQ(*got, Val(it->second)) << realm << "/" << u << "/" << v << "/" << side;
              }
            }
      }
      ASSERT_EQ(outcome(validate_math_layout_state(*fx.db)), "<ok>");
    }
  }
}

// ---- failing system calls ----

using platform::FaultFs;

// A batch of large values, so that the write buffer reaches the file inside
// the write step.
// The fault runs lower the write buffer's limit to this, so that a batch of
// about 1.1 MiB (not 9) reaches the file before it ends.
constexpr size_t kFaultBufferLimit = size_t{1} << 20;

Batch big_batch(int64_t first_realm, uint8_t fill) {
  Batch b;
  for (int64_t realm = first_realm; realm < first_realm + 3; ++realm) {
    for (int64_t u = 1; u <= 15; ++u) b.push_back({target(realm, u, 1), Val(val::Bytes(25000, fill))});
  }
  return b;
}

struct Seen {
  uint64_t len;
  size_t realms;
  std::map<uint64_t, MathLayoutState> layouts;
  bool operator==(const Seen&) const = default;
};

Seen seen_of(Db& db) { return Seen{db.storage.len(), db.realms.size(), state(db).math_layouts}; }

TEST(MathWriteFaults, EveryFailureUndoesOrLatches) {
  struct Run {
    FaultFs::Op op;
    bool commit;
    bool plan;
  };
  size_t fired = 0, latched = 0, undone = 0;
  for (const Run& run : std::vector<Run>{{FaultFs::Op::Write, false, true},
                                          {FaultFs::Op::Write, true, true},
                                          {FaultFs::Op::Write, true, false},
                                          {FaultFs::Op::Sync, true, true},
                                          {FaultFs::Op::Truncate, false, true},
                                          {FaultFs::Op::Truncate, true, false}}) {
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE("op " + std::to_string(static_cast<int>(run.op)) + " nth " + std::to_string(nth) +
                   (run.commit ? " commit" : "") + (run.plan ? " plan" : ""));
      FaultFs faults;
      platform::ScopedFs guard(faults);
      DbFx fx;
      ASSERT_TRUE(fx.db);
      fx.db->storage.set_buffer_limit(kFaultBufferLimit);
      const uint64_t id = fx.create("big", 4096, "bytes");
      if (!run.plan) {
        // Map the realms first, so the failing batch needs no planning.
        ASSERT_EQ(outcome(put_math_targets(*fx.db, fx.layout(id),
                                           {{target(1, 99, 1), Val(val::Bytes{1})}, {target(2, 99, 1), Val(val::Bytes{1})},
                                            {target(3, 99, 1), Val(val::Bytes{1})}},
                                           false, true)),
                  "<ok>");
      }
      // A second batch whose last value does not fit makes the write step
      // fail after the buffer has reached the file: the undo's cut-back runs.
      Batch batch = big_batch(1, static_cast<uint8_t>(nth));
      if (run.op == FaultFs::Op::Truncate) batch.back().second = Val(1.5);
      const Seen before = seen_of(*fx.db);
      const MathLayoutState committed = fx.layout(id);
      const uint64_t calls = faults.count(run.op);
      faults.fail_nth(run.op, 1 + (nth - 1), 5);
      auto r = put_math_targets(*fx.db, committed, batch, false, run.commit);
      const bool hit = faults.count(run.op) >= calls + nth;
      faults.clear_faults();
      if (!hit) {
        if (run.op != FaultFs::Op::Truncate) {
          EXPECT_EQ(outcome(r), "<ok>");
        }
        break;
      }
      ++fired;
      ASSERT_FALSE(r);
      if (fx.db->state_unclear) {
        ++latched;
        EXPECT_FALSE(fx.db->put_points(Nat(1), {sparse_test::cell(1, 1, Val(1.5), codec::TypeCode::F64)}, 0, false, 1));
      } else {
        ++undone;
        // Either the undo restored everything, or a failed commit left the
        // written (uncommitted) batch in place without cutting it.
        const Seen now = seen_of(*fx.db);
        if (!(now == before)) {
          EXPECT_TRUE(run.commit);
          EXPECT_TRUE(fx.layout(id).frozen);
        }
      }
      // The file opens, validates, and holds the committed state before the
      // batch or the whole batch.
      fx.db.reset();
      auto reopened = Db::open_with(fx.path, lifecycle_test::open_options(false));
      ASSERT_EQ(outcome(reopened), "<ok>");
      const MathLayoutState& got = state(**reopened).math_layouts.at(id);
      if (!(got == committed)) {
        EXPECT_TRUE(run.commit);
        EXPECT_EQ(got.realm_map.mapped_count(), BigInt(3));
        auto cell = (*reopened)->get_cell_value(Nat(2), Nat(15), Nat(1), 0);
        ASSERT_EQ(outcome(cell), "<ok>");
        EXPECT_TRUE(*cell);
      }
      ASSERT_LT(nth, 200u);
    }
  }
  EXPECT_GT(fired, 0u);
  EXPECT_GT(undone, 0u);
  EXPECT_GT(latched, 0u);
}

}  // namespace
}  // namespace orvdb::db::math
