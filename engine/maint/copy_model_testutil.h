// Random workloads for the copy and compaction tests (tests only):
// overlapping dense batches of two shapes on both lanes, extension values as
// cells and inside records, sparse overrides and deletions, record and area
// deletes, a sparse-only realm and a MATH-owned realm; and the comparison of
// two databases record by record and cell by cell.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/maint/cell_copy.h"
#include "engine/maint/delete.h"
#include "engine/maint/register.h"
#include "engine/math/math_db.h"
#include "engine/math/math_state.h"
#include "engine/math/math_testutil.h"
#include "engine/schema/dense.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::db::maint::copy_model {

using codec::TypeCode;
using lifecycle_test::outcome;
using nat::Nat;
using val::Val;

// Dense batches start at u 1..30 and hold at most 8 rows, so the highest u a step can write is 30
// + 8 - 1 = 37. expect_same reads up to kMaxU + 8 = 38; longer batches need a wider read window
// too, or their last records go uncompared.
inline constexpr uint64_t kMaxU = 30;
inline const std::vector<uint64_t> kSparseVs = {1, 2, 3, 4, 7, 9, 10, dense_test::kNoteV, 15};
// A v that is missing here is never read cell by cell, so whatever is added to kSparseVs belongs
// here as well.
inline const std::vector<uint64_t> kReadVs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15};

// The comparison works on this text. An absent value gets its own marker, which keeps it distinct
// from a stored null.
inline std::string show(const std::optional<Val>& x) { return x ? x->py_repr() : std::string("<nothing>"); }

// One seeded run against its own database. setup() must come before the steps, because step_math
// dereferences `layout` and the realm 2 steps need that realm. Every random choice goes through
// rng_, so adding, removing or reordering a pick() call changes everything a given seed produces
// after it.
class CopyRun {
 public:
  explicit CopyRun(uint32_t seed) : rng_(seed), seed_(seed) {}

  dense_test::DenseFx fx;
  std::vector<std::string> trace;
  std::optional<math::MathLayoutState> layout;

  // Both ends are inclusive and lo must not exceed hi. The standard leaves the distribution's
  // algorithm to the library, so a seed repeats a workload only with the same standard library.
  uint64_t pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }
  // Lane 1 comes up in one draw of four, which leaves most writes overlapping on lane 0.
  uint8_t pick_lane() { return pick(0, 3) == 0 ? 1 : 0; }

  // Steps add their line to the trace before they call the database, so in a failure message the
  // last line is the step that failed.
  std::string where() const {
    std::string s = "seed " + std::to_string(seed_) + ", steps:\n";
    for (size_t i = 0; i < trace.size(); ++i) s += "  " + std::to_string(i + 1) + ". " + trace[i] + "\n";
    return s;
  }

  void setup() {
    ASSERT_TRUE(fx.db);
    ASSERT_EQ(outcome(fx.db->create_realm(Nat(2), "r2", "", std::nullopt, Nat(0))), "<ok>");
    auto made = math::create_math_layout(*fx.db, math::testutil::spec("grid", 16), std::nullopt, "f64", true);
    ASSERT_TRUE(made) << outcome(made);
    layout = *made;
    static const uint64_t kBudgets[] = {0, 8388608, 120};
    // The seed also selects the block budget: seed 7 gives 7 % 3 = 1 and so 8388608. Consecutive
    // seeds are needed to cover all three settings.
    fx.db->config.write.max_block_bytes = kBudgets[seed_ % 3];
  }

  std::vector<Val> row(uint64_t shape, uint64_t k) {
    // Callers draw k up to 100000 and it wraps here, so 65000 yields the row for 5000.
    k %= 30000;
    return shape == dense_test::kShape2 ? dense_test::row2(static_cast<int64_t>(k))
                                        : dense_test::row1(static_cast<int64_t>(k));
  }

  void step_batch() {
    const uint8_t lane = pick_lane();
    const uint64_t shape = pick(0, 2) == 0 ? dense_test::kShape2 : dense_test::kShape1;
    const uint64_t u_start = pick(1, kMaxU);
    const uint64_t n = pick(1, 8);
    std::vector<std::vector<Val>> rows;
    for (uint64_t k = 0; k < n; ++k) rows.push_back(row(shape, pick(0, 100000)));
    std::vector<dense::ExtRow> exts;
    std::set<uint64_t> ext_us;
    for (uint64_t e = pick(0, 2); e > 0; --e) {
      // The extension row must fall on a u of this batch: with u_start 10 and n 3, that is 10..12.
      const uint64_t u = pick(u_start, u_start + n - 1);
      // A repeated u is dropped, not redrawn, so two draws may leave a single extension row, and
      // with n = 1 they always do.
      if (!ext_us.insert(u).second) continue;
      dense::ExtRow er;
      er.u = Nat(u);
      // One value in four is null, so the copy also has to carry a "note" that is present but
      // empty.
      er.pairs.emplace_back(Val("note"), pick(0, 3) == 0 ? Val() : Val("n" + std::to_string(pick(0, 999))));
      exts.push_back(std::move(er));
    }
    trace.push_back("batch u" + std::to_string(u_start) + "+" + std::to_string(n) + " shape " +
                    std::to_string(shape) + " ext " + std::to_string(exts.size()) + " lane " + std::to_string(lane));
    auto r = fx.db->put_dense_batch(Nat(1), Nat(u_start), dense_test::rows_of(std::move(rows)), shape, exts, lane,
                                    false);
    ASSERT_TRUE(r) << outcome(r) << "\n" << where();
  }

  // Raw shape-1 records, some with "note" in their own extension area.
  void step_raw_batch() {
    const uint8_t lane = pick_lane();
    const uint64_t u_start = pick(1, kMaxU);
    const uint64_t n = pick(1, 5);
    dense::DenseRows::Raw raw;
    // Offsets start at 0 and gain the end of each record, giving n + 1 entries for n records;
    // record k spans offsets[k] to offsets[k + 1].
    raw.offsets.push_back(0);
    const auto fields = dense_test::shape1_fields();
    for (uint64_t k = 0; k < n; ++k) {
      const auto values = row(dense_test::kShape1, pick(0, 100000));
      for (size_t f = 0; f < fields.size(); ++f) ASSERT_TRUE(codec::encode_value(fields[f], values[f], raw.area));
      // An extension area directly follows the encoded shape fields, and a record without one ends
      // right after them. Deletes rely on this: they skip the shape's fields and treat any bytes
      // left over as extensions.
      switch (pick(0, 2)) {
        case 0:
          break;
        case 1:  // a value
          // The last byte is twice the v, plus 1 when a value follows: 25 here, with the encoded
          // text after it, and 24 in the None case, with nothing after it.
          raw.area.insert(raw.area.end(), {dense::kExtTag, 0x01, 12 * 2 + 1});
          ASSERT_TRUE(codec::encode_value(dense_test::field(12, "note", TypeCode::Utf8),
                                          Val("own" + std::to_string(pick(0, 999))), raw.area));
          break;
        default:  // None
          raw.area.insert(raw.area.end(), {dense::kExtTag, 0x01, 12 * 2});
          break;
      }
      // Taken after the extension bytes are appended, so that they count as part of this record.
      raw.offsets.push_back(static_cast<uint32_t>(raw.area.size()));
    }
    trace.push_back("raw batch u" + std::to_string(u_start) + "+" + std::to_string(n) + " lane " +
                    std::to_string(lane));
    auto r = fx.db->put_dense_batch(Nat(1), Nat(u_start), dense::DenseRows{std::move(raw)}, dense_test::kShape1, {},
                                    lane, false);
    ASSERT_TRUE(r) << outcome(r) << "\n" << where();
  }

  void step_points(uint64_t realm) {
    std::vector<sparse::CellInput> cells;
    std::set<std::pair<uint64_t, uint64_t>> used;
    const uint8_t lane = pick_lane();
    std::string text = "points realm " + std::to_string(realm) + " lane " + std::to_string(lane);
    for (uint64_t i = pick(1, 8); i > 0; --i) {
      // Reaches past kMaxU, so cells land both on dense records and at u that have none.
      const uint64_t u = pick(1, kMaxU + 5);
      const uint64_t v = kSparseVs[pick(0, kSparseVs.size() - 1)];
      // Each (u, v) occurs at most once per call, so the result never hangs on the order of cells
      // within one batch. The first draw always goes in, so the batch is never empty.
      if (!used.insert({u, v}).second) continue;
      sparse::CellInput c;
      c.u = Nat(u);
      c.v = Nat(v);
      // Of six equal draws, one is a deletion, one sets a text type but no value, two are texts
      // and two are numbers. The type ignores v, so an override may differ in type from the dense
      // field it covers.
      switch (pick(0, 5)) {
        case 0:
          c.tombstone = true;
          break;
        case 1:
          c.type_code = static_cast<uint8_t>(TypeCode::Utf8);
          break;
        case 2:
        case 3:
          c.value = Val("p" + std::to_string(pick(0, 999)));
          c.type_code = static_cast<uint8_t>(TypeCode::Utf8);
          break;
        default:
          c.value = Val(static_cast<long long>(pick(0, 99999)));
          c.type_code = static_cast<uint8_t>(TypeCode::U32);
          break;
      }
      text += " (" + std::to_string(u) + "," + std::to_string(v) + ")" + (c.tombstone ? " del" : "");
      cells.push_back(std::move(c));
    }
    trace.push_back(text);
    auto r = fx.db->put_points(Nat(realm), std::move(cells), lane, false, pick(0, 1) ? 10000 : 2);
    ASSERT_TRUE(r) << outcome(r) << "\n" << where();
  }

  void step_delete() {
    const uint8_t lane = pick_lane();
    const uint64_t u = pick(1, kMaxU + 5);
    trace.push_back("delete_ u" + std::to_string(u) + " lane " + std::to_string(lane));
    auto r = delete_(*fx.db, Nat(1), Nat(u), lane, false);
    // This checks that the call succeeded, not that something was deleted: delete_ returns false
    // for a u without a record, and that passes.
    ASSERT_TRUE(r) << outcome(r) << "\n" << where();
  }

  void step_delete_area() {
    uint64_t u_from = pick(1, kMaxU + 5), u_to = pick(1, kMaxU + 5);
    // delete_area rejects a reversed range with an error, so both pairs of bounds are put in order
    // first.
    if (u_from > u_to) std::swap(u_from, u_to);
    uint64_t v_from = pick(1, 16), v_to = pick(1, 16);
    if (v_from > v_to) std::swap(v_from, v_to);
    const uint8_t lane = pick_lane();
    // Only realms 1 and 2 are drawn, since delete_area refuses a MATH-owned realm unless the
    // bypass is set.
    const uint64_t realm = pick(0, 3) == 0 ? 2 : 1;
    trace.push_back("delete_area realm " + std::to_string(realm) + " u" + std::to_string(u_from) + ".." +
                    std::to_string(u_to) + " v" + std::to_string(v_from) + ".." + std::to_string(v_to) + " lane " +
                    std::to_string(lane));
    auto r = delete_area(*fx.db, Nat(realm), Nat(u_from), Nat(u_to), Nat(v_from), Nat(v_to), lane, false);
    ASSERT_TRUE(r) << outcome(r) << "\n" << where();
  }

  void step_math() {
    std::vector<std::pair<mathexpr::MathMapTarget, Val>> batch;
    std::set<std::tuple<int64_t, int64_t, int64_t, int64_t>> used;
    std::string text = "math";
    for (uint64_t i = pick(1, 4); i > 0; --i) {
      const auto l = static_cast<int64_t>(pick(1, 3));
      const auto u = static_cast<int64_t>(pick(1, 3));
      const auto v = static_cast<int64_t>(pick(1, 3));
      const auto side = static_cast<int64_t>(pick(0, 1));
      // There are only 3 * 3 * 3 * 2 = 54 possible targets, so later steps often overwrite earlier
      // values, while within one batch each target occurs once.
      if (!used.insert({l, u, v, side}).second) continue;
      // Whole numbers plus 0.5 are exact in a double, so rounding cannot cause a difference.
      batch.emplace_back(math::testutil::target(l, u, v, side), Val(static_cast<double>(pick(0, 999)) + 0.5));
      text += " " + std::to_string(l) + "/" + std::to_string(u) + "/" + std::to_string(v) + "/" +
              std::to_string(side);
    }
    trace.push_back(text);
    // Looked up anew for every step, because the state saved by setup() may be out of date after
    // earlier puts; only its id is used.
    const math::MathLayoutState current = math::state(*fx.db).math_layouts.at(layout->layout_id);
    auto r = math::put_math_targets(*fx.db, current, batch, true, false);
    ASSERT_TRUE(r) << outcome(r) << "\n" << where();
  }

  void step_commit() {
    trace.push_back("commit");
    auto r = fx.db->commit();
    ASSERT_TRUE(r) << outcome(r) << "\n" << where();
  }

  void workload(int steps) {
    for (int i = 0; i < steps; ++i) {
      // The thresholds are cumulative percentages: p = 63 fails `p < 60`, passes `p < 67` and so
      // writes points to realm 2. The final branch commits in 10 of 100 draws, which leaves
      // varying amounts of work between commits.
      const uint64_t p = pick(0, 99);
      if (p < 30) step_batch();
      else if (p < 40) step_raw_batch();
      else if (p < 60) step_points(1);
      else if (p < 67) step_points(2);
      else if (p < 75) step_delete();
      else if (p < 82) step_delete_area();
      else if (p < 90) step_math();
      else step_commit();
      // A failed ASSERT returns only from the step it is in, so without this check the loop would
      // carry on with a broken run.
      if (testing::Test::HasFatalFailure()) return;
    }
    // Commits what the steps since the last random commit left pending.
    step_commit();
  }

 private:
  std::mt19937 rng_;
  uint32_t seed_;
};

// Every key of the source copied into `target` (its schema imported first).
inline void copy_all(Db& source, Db& target, const std::string& folder, uint64_t batch, CopyStats& stats,
              const CopyScope& scope = CopyScope{}) {
  // The target needs the source's realms and shapes before any records or cells arrive.
  auto imported = target.import_schema(source.export_schema());
  ASSERT_TRUE(imported) << outcome(imported);
  target.schema_dirty = true;
  // Lets the copy write directly into MATH-owned realms. It is not reset here, so the target keeps
  // the bypass after the copy.
  math::state(target).math_bypass = true;
  // A key with both dense and sparse data must be compacted once, not twice; the set merges the
  // two and fixes the order.
  std::set<LaneKey> keys;
  for (const auto& [key, idx] : source.dense) keys.insert(key);
  for (const auto& [key, idx] : source.sparse) keys.insert(key);
  DbSink sink(target);
  for (const LaneKey& key : keys) {
    auto r = compact_key(source, sink, key, batch, folder, stats, scope);
    ASSERT_TRUE(r) << "realm " << key.realm.to_string() << " lane " << int(key.lane) << ": " << outcome(r);
  }
  // One commit covers all keys; if a key fails, the function returns before it.
  auto c = target.commit();
  ASSERT_TRUE(c) << outcome(c);
}

// What the comparison found besides differences.
struct Seen {
  uint64_t records = 0;      // records read
  uint64_t cells = 0;        // cells with a value read
  uint64_t ext_values = 0;   // records holding "note"
  uint64_t math_cells = 0;   // cells of MATH-owned realms
};

// Every record and cell the two databases hold in the read window; outside
// `scope` the copy holds nothing.
inline void expect_same(Db& want, Db& got, const std::string& what, const std::string& where, Seen* seen = nullptr,
                 const CopyScope& scope = CopyScope{}) {
  // The loop walks only the realms of `want`, so the equal count is what reveals an extra realm in
  // `got`.
  ASSERT_EQ(want.realms.size(), got.realms.size()) << what;
  for (const auto& [realm, def] : want.realms) {
    for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
      for (uint64_t u = 1; u <= kMaxU + 8; ++u) {
        for (bool include : {false, true}) {
          auto a = want.get(realm, Nat(u), lane, std::nullopt, std::nullopt, include);
          auto b = got.get(realm, Nat(u), lane, std::nullopt, std::nullopt, include);
          // Both results must hold a value before they are dereferenced below. A read error ends
          // the comparison, while a mere difference is reported and the walk goes on.
          ASSERT_TRUE(a && b) << what << ": " << outcome(a) << " / " << outcome(b);
          // Outside the scope the expected value becomes nothing, so data copied by mistake shows
          // up as a difference. This precedes the counting, which keeps such records out of
          // `seen`.
          if (!scope.contains(Nat(u))) *a = std::nullopt;
          // Each record is read twice, with and without extension values; counting only the second
          // read avoids doubling the totals.
          if (seen && *a && include) {
            seen->records += 1;
            if ((*a)->get("note")) seen->ext_values += 1;
          }
          EXPECT_EQ(show(*b), show(*a)) << what << ": get realm " << realm.to_string() << " u" << u << " lane "
                                        << int(lane) << " ext " << include << "\n" << where;
        }
        // Single cells take a different read path from whole records and also reach sparse values
        // at a u without a dense record. For each realm this makes 2 lanes * 38 u * 13 v = 988
        // reads per database.
        for (uint64_t v : kReadVs) {
          auto a = want.get_cell_value(realm, Nat(u), Nat(v), lane);
          auto b = got.get_cell_value(realm, Nat(u), Nat(v), lane);
          ASSERT_TRUE(a && b) << what << ": " << outcome(a) << " / " << outcome(b);
          if (!scope.contains(Nat(u))) *a = std::nullopt;
          if (seen && *a) {
            seen->cells += 1;
            // These cells are counted in `cells` as well, so math_cells is a part of that total.
            if (math::math_owner_of_realm(want, realm)) seen->math_cells += 1;
          }
          EXPECT_EQ(show(*b), show(*a)) << what << ": cell realm " << realm.to_string() << " u" << u << " v" << v
                                        << " lane " << int(lane) << "\n" << where;
        }
      }
    }
  }
}

}  // namespace orvdb::db::maint::copy_model
