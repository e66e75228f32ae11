// Durability of MATH writes under simulated power loss: a scripted workload
// (a layout, batches that plan new logical realms, with and without commit,
// a rolled-back batch, an overwrite, a close with commit) stopped before
// every call that changes a file or a folder entry, with every cut choice of
// engine/schema/crash_testutil.h. After each crash the database must open
// (the open validates the MATH states) and hold exactly the last
// acknowledged step or the one in flight: the MATH table and the logical
// cells read back through it. A further write must then commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/math/math_db.h"
#include "engine/math/math_testutil.h"
#include "engine/schema/crash_testutil.h"
#include "engine/schema/lifecycle_testutil.h"

namespace orvdb::db::math {
namespace {

using crash_test::CutChoice;
using crash_test::Outcome;
using crash_test::Recovered;
using lifecycle_test::message;
using nat::Nat;
using testutil::json;
using testutil::target;
using val::Val;
using Batch = std::vector<std::pair<mathexpr::MathMapTarget, Val>>;
using Key = std::tuple<int64_t, int64_t, int64_t, int64_t>;  // logical realm, u, v, side

// The first limiter configuration of the process holds: without its log
// writer no thread adds file calls to the crash points.
[[maybe_unused]] ::testing::Environment* const g_disabled_limiter =
    ::testing::AddGlobalTestEnvironment(new lifecycle_test::DisabledLimiter);

constexpr int64_t kRealms = 8;  // logical realms 1..kRealms, u and v 1..3, both sides are read back
constexpr int64_t kRecoveryRealm = 7;  // never written by the workload: the recovery's write plans it

OpenOptions options(bool readonly = false, bool full_scan = false) {
  OpenOptions o;
  config::Config c;
  c.limiter.log.enabled = false;
  o.preloaded_config = c;
  o.readonly = readonly;
  o.full_scan = full_scan;
  return o;
}

std::string key_text(const Key& k) {
  return std::to_string(std::get<0>(k)) + "/" + std::to_string(std::get<1>(k)) + "/" +
         std::to_string(std::get<2>(k)) + "/" + std::to_string(std::get<3>(k));
}

// What a database holds: its realms, the MATH table and every logical cell
// of the layouts read back through their realm maps.
struct Snap {
  std::string realms, math, cells;
  bool operator==(const Snap&) const = default;
};

std::string show(const Snap& s) { return s.realms + s.math + s.cells; }

void PrintTo(const Snap& s, std::ostream* os) { *os << "\n" << show(s); }

std::string cells_text(const std::map<Key, double>& cells) {
  std::string out;
  for (const auto& [k, v] : cells) out += "cell " + key_text(k) + " = " + json(Val(v)) + "\n";
  return out;
}

Snap snap_of(Db& db) {
  Snap s;
  for (const auto& [id, def] : db.realms) s.realms += "realm " + id.to_string() + " " + def.name + "\n";
  const State* st = find_state(db);
  if (!st) return s;
  for (const auto& [id, layout] : st->math_layouts) {
    s.math += "layout " + std::to_string(id) + " map " + layout.realm_map.state_fingerprint() + " " +
              json(layout.to_val()) + "\n";
    for (int64_t l = 1; l <= kRealms; ++l) {
      auto phys = layout.realm_map.resolve(big::BigInt(l));
      if (!phys) {
        s.cells += "realm " + std::to_string(l) + " unresolved: " + phys.error().to_string() + "\n";
        continue;
      }
      if (!*phys) continue;
      const Nat realm = Nat::from_big(**phys);
      for (int64_t u = 1; u <= 3; ++u)
        for (int64_t v = 1; v <= 3; ++v)
          for (int64_t side = 0; side <= 1; ++side) {
            const Key k{l, u, v, side};
            auto got = db.get_cell_value(realm, Nat(static_cast<uint64_t>(u)), Nat(static_cast<uint64_t>(v)),
                                         static_cast<uint8_t>(side));
            if (!got)
              s.cells += "cell " + key_text(k) + " unreadable: " + got.error().to_string() + "\n";
            else if (*got)
              s.cells += "cell " + key_text(k) + " = " + json(**got) + "\n";
          }
    }
  }
  return s;
}

// ---- the scripted workload ----

// Each acknowledged step is numbered; the reference run records the state
// after each and checks its cells against a model kept apart from the engine.
struct Workload {
  std::string path;
  std::vector<Snap>* record = nullptr;
  int acked = -1;
  std::map<Key, double> work, done;
  Db::Handle h;
  uint64_t layout = 0;

  void ack(bool live = true) {
    ++acked;
    done = work;
    if (!record) return;
    auto ro = Db::open_with(path, options(true));
    EXPECT_TRUE(ro) << "read-only open after step " << acked << ": " << message(ro);
    if (!ro) return;
    const Snap s = snap_of(**ro);
    EXPECT_EQ(s.cells, cells_text(done)) << "step " << acked;
    if (live) {
      EXPECT_EQ(snap_of(*h), s) << "live handle after step " << acked;
    }
    record->push_back(s);
  }
  bool put(const std::vector<std::pair<Key, double>>& items, bool overwrite, bool commit) {
    Batch b;
    for (const auto& [k, v] : items)
      b.push_back({target(std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k)), Val(v)});
    const MathLayoutState current = state(*h).math_layouts.at(layout);
    if (!put_math_targets(*h, current, b, overwrite, commit)) return false;
    for (const auto& [k, v] : items) work[k] = v;
    return true;
  }
  bool commit() {
    if (!h->commit()) return false;
    ack();
    return true;
  }

  void run() {
    auto created = Db::create(path, false, options());
    if (!created) return;
    h = std::move(*created);
    ack();  // 0
    // 1: core realms 1 and 3, so the first allocation runs around them.
    if (!h->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0)) ||
        !h->create_realm(Nat(3), "r3", "", std::nullopt, Nat(0)) || !commit())
      return;
    // 2: the layout, committed by its creation.
    auto made = create_math_layout(*h, testutil::spec("grid", 16), std::nullopt, "f64", true);
    if (!made) return;
    layout = made->layout_id;
    ack();
    // 3: planning of two logical realms, committed by the write.
    if (!put({{{1, 1, 1, 0}, 1.5}, {{2, 2, 3, 1}, 2.5}, {{1, 3, 2, 0}, 3.5}}, false, true)) return;
    ack();
    // 4: a planned and an unplanned batch, committed apart.
    if (!put({{{3, 1, 1, 0}, 4.5}, {{3, 2, 2, 1}, 5.5}}, false, false)) return;
    if (!put({{{1, 2, 2, 0}, 6.5}}, false, false) || !commit()) return;
    // 5: a planned batch whose blocks reach the file, rolled back.
    if (!put({{{4, 1, 1, 0}, 7.5}, {{5, 1, 1, 1}, 8.5}}, false, false) || !h->storage.flush()) return;
    if (!h->rollback()) return;
    work = done;
    ack();
    // 6: an overwrite of held cells beside a new one, committed.
    if (!put({{{1, 1, 1, 0}, 9.5}, {{3, 2, 2, 1}, 10.5}, {{2, 1, 1, 0}, 11.5}}, true, true)) return;
    ack();
    // 7: a planned batch committed by the close.
    if (!put({{{6, 3, 3, 0}, 12.5}, {{6, 1, 2, 1}, 13.5}}, false, false) || !h->close(true)) return;
    ack(false);
    h.reset();
  }
};

constexpr int kSteps = 8;

Outcome run_workload(const std::string& path, uint64_t crash_before, const CutChoice* cut, uint64_t seed,
                     std::vector<Snap>* record) {
  return crash_test::run_crash(crash_before, cut, seed, [&] {
    Workload w;
    w.path = path;
    w.record = record;
    w.run();
    w.h.reset();
    return w.acked;
  });
}

// ---- the check after a crash ----

// A write that plans a realm and overwrites a held cell, committed; then the
// state a read-only open finds must be the handle's.
void write_after_recovery(Db& db, const std::string& path, std::vector<std::string>& faults) {
  const State* st = find_state(db);
  if (!st || st->math_layouts.empty()) {
    auto made = create_math_layout(db, testutil::spec("grid", 16), std::nullopt, "f64", true);
    if (!made) {
      faults.push_back("no layout created after recovery: " + message(made));
      return;
    }
  }
  const MathLayoutState current = state(db).math_layouts.begin()->second;
  auto w = put_math_targets(db, current, {{target(kRecoveryRealm, 1, 1), Val(99.5)}, {target(1, 1, 1), Val(98.5)}},
                            true, true);
  if (!w) {
    faults.push_back("no MATH write after recovery: " + message(w));
    return;
  }
  const Snap written = snap_of(db);
  if (written.cells.find("cell " + std::to_string(kRecoveryRealm) + "/1/1/0 = 99.5") == std::string::npos)
    faults.push_back("the recovery's write is not read back:\n" + show(written));
  auto closed = db.close(false);
  if (!closed) faults.push_back("close after the recovery's write: " + message(closed));
  auto after = Db::open_with(path, options(true, true));
  if (!after) {
    faults.push_back("read-only open after the recovery's write refused: " + message(after));
  } else if (snap_of(**after) != written) {
    faults.push_back("after the recovery's write a full scan holds:\n" + show(snap_of(**after)) +
                     "--- the writer held:\n" + show(written));
  }
}

Recovered check_recovered(const std::string& path, int acked, const std::vector<Snap>& snaps, bool may_tear) {
  Recovered out;
  std::vector<std::string>& faults = out.faults;
  const std::vector<Snap> allowed = crash_test::allowed_states(snaps, acked);
  auto allowed_text = [&] {
    std::string t;
    for (const Snap& s : allowed) t += "--- allowed:\n" + show(s);
    return t;
  };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (acked >= 0) faults.push_back("the database file is gone after step " + std::to_string(acked));
    out.kind = Recovered::NoDatabase;
    return out;
  }

  // Read-only first, while any uncommitted tail is still in the file.
  std::optional<Snap> seen;
  for (bool full : {false, true}) {
    const std::string what = std::string("read-only open") + (full ? " with full scan" : "");
    auto r = Db::open_with(path, options(true, full));
    if (!r) {
      faults.push_back(what + " refused: " + message(r));
      continue;
    }
    const Snap s = snap_of(**r);
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end() || (seen && s != *seen))
      faults.push_back(what + " holds:\n" + show(s) + allowed_text());
    if (!seen) seen = s;
  }
  if (!seen) return out;
  out.kind = acked >= 0 && *seen == snaps[static_cast<size_t>(acked)] ? Recovered::LastAcked : Recovered::InFlight;

  auto w = Db::open_with(path, options());
  if (!w) {
    const std::string m = w.error().to_string();
    if (may_tear && crash_test::ambiguous_boundary(m))
      out.kind = Recovered::Ambiguous;
    else
      faults.push_back("writable open refused: " + m);
    return out;
  }
  const Snap s = snap_of(**w);
  if (s != *seen) faults.push_back("writable open holds:\n" + show(s) + "--- read-only opens held:\n" + show(*seen));
  auto valid = validate_math_layout_state(**w);
  if (!valid) faults.push_back("MATH states invalid after the open: " + message(valid));
  write_after_recovery(**w, path, faults);
  return out;
}

TEST(MathCrashMatrix, EveryCrashPointRecoversAnAcknowledgedState) {
  register_hooks();
  std::vector<Snap> snaps;
  uint64_t total = 0;
  {
    orvtest::TempDir dir;
    const Outcome ref = run_workload((dir / "t.orvdb").string(), 0, nullptr, 0, &snaps);
    ASSERT_EQ(ref.acked, kSteps - 1) << "the reference run stopped";
    ASSERT_EQ(snaps.size(), static_cast<size_t>(kSteps));
    total = ref.points;
  }
  ASSERT_GT(total, 20u);
  // The planned realms show in the states: two, then three mapped, the
  // rolled-back batch leaves none, the close's batch a fourth.
  EXPECT_EQ(snaps[2].cells, "");
  EXPECT_NE(snaps[3].math.find("\"frozen\":true"), std::string::npos) << snaps[3].math;
  EXPECT_EQ(snaps[5], snaps[4]);
  EXPECT_NE(snaps[6], snaps[5]);
  EXPECT_NE(snaps[7].math, snaps[6].math);

  const crash_test::MatrixReport rep = crash_test::run_matrix(
      total, kSteps,
      [](const std::string& path, uint64_t k, const CutChoice& cut) { return run_workload(path, k, &cut, k, nullptr); },
      [&snaps](const std::string& path, const Outcome& o, const CutChoice& cut) {
        return check_recovered(path, o.acked, snaps, cut.may_tear);
      });
  std::map<Recovered::Kind, size_t> kinds = rep.kinds;
  EXPECT_EQ(rep.runs, (total + 1) * crash_test::cut_choices().size());
  EXPECT_GT(kinds[Recovered::LastAcked], 0u);
  EXPECT_GT(kinds[Recovered::InFlight], 0u);
  RecordProperty("crash_points", static_cast<int>(total));
  RecordProperty("last_acknowledged", static_cast<int>(kinds[Recovered::LastAcked]));
  RecordProperty("in_flight", static_cast<int>(kinds[Recovered::InFlight]));
  RecordProperty("no_database", static_cast<int>(kinds[Recovered::NoDatabase]));
  RecordProperty("ambiguous_read_only", static_cast<int>(kinds[Recovered::Ambiguous]));
  crash_test::expect_no_faults(rep, total);
}

}  // namespace
}  // namespace orvdb::db::math
