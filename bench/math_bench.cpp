// MATH layouts: writing 10^5 cells across 100 logical realms through
// put_math_targets beside the same cells written with put_points_as into
// realms defined by hand, and the open-time validation of 4,096 MATH
// realms. Nothing is committed inside the timed writes.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "engine/math/math_db.h"

namespace {

using orvdb::nat::Nat;
using orvdb::val::Val;
namespace math = orvdb::db::math;

// Both write benchmarks loop over these ranges from 1 upwards and store u * v as a double, so they
// write the same values and report the same item count.
constexpr int64_t kRealms = 100;
constexpr int64_t kUs = 100;
constexpr int64_t kVs = 10;  // kRealms * kUs * kVs = 10^5 cells

const char kProgram[] = "orv_math_bench";

void register_once() {
  // A function static is initialized once, on the first call; the comma expression runs the
  // registration and yields true.
  static const bool done = (math::register_hooks(), true);
  (void)done;
}

// Both callers pass 4096 as the limit, though the write benchmark uses only logical realms 1 to
// 100 while Mapped fills 1 to 4096.
orvdb::mathexpr::MathMapLayoutSpec spec(int64_t limit) {
  auto map = orvdb::mathexpr::MathMap::compile("m", {"x", "y"}, Val(0), "x + 1", "y * 2",
                                               orvdb::mathexpr::default_realm_span());
  return orvdb::mathexpr::MathMapLayoutSpec::make("grid", *map, orvdb::big::BigInt(limit), "").value();
}

// Hooks are registered before the database is created. On failure the handle is null and the error
// is dropped, so callers must test it and can report only "no db".
orvdb::db::Db::Handle fresh(const orvbench::Folder& dir) {
  register_once();
  auto db = orvdb::db::Db::create(dir / "m.orvdb", false, {});
  return db ? std::move(*db) : nullptr;
}

void BM_PutMathTargets(benchmark::State& st) {
  // Built once outside the loop and passed without a move, so every iteration writes the same
  // 100,000 targets.
  std::vector<std::pair<orvdb::mathexpr::MathMapTarget, Val>> batch;
  for (int64_t r = 1; r <= kRealms; ++r)
    for (int64_t u = 1; u <= kUs; ++u)
      for (int64_t v = 1; v <= kVs; ++v) {
        orvdb::mathexpr::MathMapTarget t;
        t.logical_realm = orvdb::big::BigInt(r);
        t.u = orvdb::big::BigInt(u);
        t.v_local = orvdb::big::BigInt(v);
        batch.push_back({std::move(t), Val(static_cast<double>(u * v))});
      }
  for (auto _ : st) {
    st.PauseTiming();
    // Each iteration gets its own folder and database; otherwise later rounds would write over
    // cells that already exist.
    orvbench::Folder dir(kProgram);
    auto db = fresh(dir);
    // A null handle is turned into a failed result of the same type, so it is never dereferenced
    // and the one check below covers both failures.
    auto layout = db ? math::create_math_layout(*db, spec(4096), std::nullopt, "f64", true)
                     : orvdb::Result<math::MathLayoutState>(orvdb::fail(orvdb::error::Error::value("no db")));
    if (!layout) {
      st.SkipWithError(layout.error().to_string().c_str());
      return;
    }
    st.ResumeTiming();
    auto r = math::put_math_targets(*db, *layout, batch, false, false);
    if (!r) {
      st.SkipWithError(r.error().to_string().c_str());
      return;
    }
    // The handle is dropped while the timer is stopped, which keeps closing the database out of
    // the write time.
    st.PauseTiming();
    db.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kRealms * kUs * kVs);
}
BENCHMARK(BM_PutMathTargets)->Unit(benchmark::kMillisecond);

void BM_PutPointsAs(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    orvbench::Folder dir(kProgram);
    auto db = fresh(dir);
    if (!db) {
      st.SkipWithError("no db");
      return;
    }
    for (int64_t r = 1; r <= kRealms; ++r) (void)db->create_realm(Nat(r), "r", "", std::nullopt, Nat(0));
    // Realm r fills slot r - 1. The groups are rebuilt in each iteration, with the timer paused,
    // because the timed calls move them away.
    std::vector<std::vector<orvdb::db::sparse::CellInput>> groups(kRealms);
    for (int64_t r = 1; r <= kRealms; ++r)
      for (int64_t u = 1; u <= kUs; ++u)
        for (int64_t v = 1; v <= kVs; ++v) {
          // The F64 type code corresponds to the "f64" given to the layout in BM_PutMathTargets,
          // so both sides store the same kind of cell.
          orvdb::db::sparse::CellInput c{Nat(u), Nat(v), Val(), false,
                                         static_cast<uint8_t>(orvdb::codec::TypeCode::F64)};
          c.value = Val(static_cast<double>(u * v));
          groups[r - 1].push_back(std::move(c));
        }
    st.ResumeTiming();
    // Here 100 calls write 1,000 cells each, where the MATH side hands over all 100,000 in a
    // single call.
    for (int64_t r = 1; r <= kRealms; ++r) {
      auto w = db->put_points_as(Nat(r), std::move(groups[r - 1]), 0, false, 100000000, std::nullopt);
      if (!w) {
        st.SkipWithError(w.error().to_string().c_str());
        return;
      }
    }
    st.PauseTiming();
    db.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kRealms * kUs * kVs);
}
BENCHMARK(BM_PutPointsAs)->Unit(benchmark::kMillisecond);

// One layout owning 4,096 physical realms (one cell each), committed; the
// validation alone and the whole writable open.
struct Mapped {
  // Declaration order counts: `path` is initialized from `dir`, and its file name must match the
  // one fresh() creates. An empty `error` means the file is ready to open.
  orvbench::Folder dir{kProgram};
  std::string path = dir / "m.orvdb";
  std::string error;

  Mapped() {
    auto db = fresh(dir);
    if (!db) {
      error = "no db";
      return;
    }
    // All 4,096 realms go into one batch, each with a single cell at u = 1, v = 1.
    auto layout = math::create_math_layout(*db, spec(4096), std::nullopt, "f64", true);
    std::vector<std::pair<orvdb::mathexpr::MathMapTarget, Val>> batch;
    for (int64_t r = 1; r <= 4096; ++r) {
      orvdb::mathexpr::MathMapTarget t;
      t.logical_realm = orvdb::big::BigInt(r);
      t.u = orvdb::big::BigInt(1);
      t.v_local = orvdb::big::BigInt(1);
      batch.push_back({std::move(t), Val(1.0)});
    }
    // A failed layout is passed on as a failed write, so the check below reports either error.
    auto w = layout ? math::put_math_targets(*db, *layout, batch, false, true)
                    : orvdb::Result<math::MathWrite>(orvdb::fail(layout.error()));
    if (!w) error = w.error().to_string();
    // Closed even after a failed write, so that no handle from here is still open when a benchmark
    // opens the path.
    if (db) (void)db->close(false);
  }
};

void BM_ValidateMathRealms4096(benchmark::State& st) {
  // The library may call this function several times while it settles the iteration count; the
  // static keeps the costly setup to one run. BM_OpenMathRealms4096 has its own static and so its
  // own file.
  static Mapped m;
  if (!m.error.empty()) {
    st.SkipWithError(m.error.c_str());
    return;
  }
  // Opened once ahead of the loop, so that only the validation is timed. The double dereference
  // below goes through the result and then the handle.
  auto db = orvdb::db::Db::open_with(m.path, {});
  if (!db) {
    st.SkipWithError(db.error().to_string().c_str());
    return;
  }
  for (auto _ : st) {
    auto r = math::validate_math_layout_state(**db);
    if (!r) st.SkipWithError(r.error().to_string().c_str());
  }
}
BENCHMARK(BM_ValidateMathRealms4096)->Unit(benchmark::kMillisecond);

void BM_OpenMathRealms4096(benchmark::State& st) {
  static Mapped m;
  if (!m.error.empty()) {
    st.SkipWithError(m.error.c_str());
    return;
  }
  for (auto _ : st) {
    // The handle is destroyed at the end of each pass, so the figure includes closing, and the
    // next open does not meet one still held here.
    auto db = orvdb::db::Db::open_with(m.path, {});
    if (!db) st.SkipWithError(db.error().to_string().c_str());
  }
}
BENCHMARK(BM_OpenMathRealms4096)->Unit(benchmark::kMillisecond);

}  // namespace
