// Verification beside SQLite's integrity check: 400,000 records of a
// four-field shape (id u64, cnt i32, score f64, name utf8 of 11 bytes), of
// which half are superseded or deleted afterwards: the first quarter is
// written again with new values (overlapping dense batches), the third
// quarter deleted record by record (one DELETE block per record). The engine
// runs `verify(deep)` (every block, every record decoded, the directory
// rebuilt and compared) and `verify(shallow)`; SQLite (WAL, the same rows in
// a table keyed by u, the same UPDATE and DELETE, checkpointed) runs
// `PRAGMA integrity_check` and `PRAGMA quick_check`.
//
// Each benchmark reports for both engines the records/s over the 400,000
// records written, their ratio (orv_vs_sqlite > 1: the engine is faster),
// the file sizes, and the reported time is the engine's. Writing is not
// timed; both checks run warm on the handle or connection that wrote (the
// file in the page cache), once untimed, then seven times each, the two
// engines alternating, of which the shortest run of each counts.
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "engine/maint/compact.h"
#include "engine/maint/delete.h"
#include "engine/maint/register.h"
#include "engine/maint/verify.h"
#include "engine/schema/db.h"
#include "engine/schema/dense.h"
#include "engine/value/codec.h"

namespace {

using namespace orvdb;
using nat::Nat;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_verify_bench";
constexpr uint64_t kRecords = 400000;
constexpr uint64_t kQuarter = kRecords / 4;
constexpr uint64_t kShape = 1;
constexpr uint64_t kBatch = 50000;

// Record k (0-based) in generation g (0: first write, 1: the superseding one).
struct Row {
  uint64_t id;
  int32_t cnt;
  double score;
  std::string name;
};

Row row(uint64_t k, int g) {
  Row r;
  r.id = (k * 2654435761u + static_cast<uint64_t>(g)) % (uint64_t{1} << 40);
  r.cnt = static_cast<int32_t>(k % 100000) - 50000 + g;
  r.score = static_cast<double>(k) * 0.25 + g;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%07llu", g == 0 ? "rec" : "new", static_cast<unsigned long long>(k));
  r.name = buf;
  return r;
}

// ---- Orvdb ----

struct Orv : orvbench::OrvHandle {
  Orv() : OrvHandle(kProgram) {
    if (!db) return;
    if (!make_recs_realm(kShape) || !check(db->commit()) || !fill()) {
      db.reset();
    }
  }

  bool put(uint64_t first, uint64_t n, int g) {
    db::dense::DenseRows::Rows r;
    r.rows.reserve(n);
    for (uint64_t k = first; k < first + n; ++k) {
      Row x = row(k, g);
      r.rows.push_back({val::Val(static_cast<long long>(x.id)), val::Val(static_cast<int>(x.cnt)), val::Val(x.score),
                        val::Val(std::move(x.name))});
    }
    return check(db->put_dense_batch(Nat(1), Nat(first + 1), db::dense::DenseRows{std::move(r)}, kShape, {}, 0, true));
  }

  bool fill() {
    for (uint64_t k = 0; k < kRecords; k += kBatch)
      if (!put(k, kBatch, 0)) return false;
    for (uint64_t k = 0; k < kQuarter; k += kBatch)
      if (!put(k, std::min(kBatch, kQuarter - k), 1)) return false;
    for (uint64_t k = 2 * kQuarter; k < 3 * kQuarter; ++k)
      if (!check(db::maint::delete_(*db, Nat(1), Nat(k + 1), 0, false))) return false;
    return check(db->commit());
  }

  bool run(bool deep) {
    auto r = db::maint::verify(*db, deep);
    if (!check(r)) return false;
    const val::Val* ok = r->get("ok");
    if (!ok || !ok->if_bool() || !*ok->if_bool()) {
      const val::Val* errors = r->get("errors");
      error = "verification found errors: " + (errors ? errors->py_repr() : std::string("?"));
      return false;
    }
    const val::Val* records = r->get("physical_records");
    if (!records || records->as_i64() != static_cast<int64_t>(kRecords + kQuarter)) {
      error = "verification counted other records";
      return false;
    }
    return true;
  }
};

// ---- SQLite ----

struct Lite : orvbench::LiteConn {
  Lite() : LiteConn(kProgram) {
    if (!opened()) return;
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-65536;"
              " CREATE TABLE rec(u INTEGER PRIMARY KEY, id INTEGER NOT NULL, cnt INTEGER NOT NULL,"
              " score REAL NOT NULL, name TEXT NOT NULL);")) {
      return;
    }
    filled_ = fill();
  }
  bool ready() const { return filled_; }

  bool put(uint64_t first, uint64_t n, int g, bool replace) {
    sqlite3_stmt* st = nullptr;
    if (!prepare(replace ? "UPDATE rec SET id = ?2, cnt = ?3, score = ?4, name = ?5 WHERE u = ?1"
                         : "INSERT INTO rec VALUES (?1, ?2, ?3, ?4, ?5)",
                 &st)) {
      return false;
    }
    bool ok = exec("BEGIN");
    for (uint64_t k = first; ok && k < first + n; ++k) {
      const Row x = row(k, g);
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(k + 1));
      sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(x.id));
      sqlite3_bind_int64(st, 3, x.cnt);
      sqlite3_bind_double(st, 4, x.score);
      sqlite3_bind_text(st, 5, x.name.data(), static_cast<int>(x.name.size()), SQLITE_TRANSIENT);
      ok = write(st);
    }
    sqlite3_finalize(st);
    return ok && exec("COMMIT");
  }

  bool fill() {
    for (uint64_t k = 0; k < kRecords; k += kBatch)
      if (!put(k, kBatch, 0, false)) return false;
    for (uint64_t k = 0; k < kQuarter; k += kBatch)
      if (!put(k, std::min(kBatch, kQuarter - k), 1, true)) return false;
    sqlite3_stmt* del = nullptr;
    if (!prepare("DELETE FROM rec WHERE u = ?1", &del)) return false;
    bool ok = exec("BEGIN");
    for (uint64_t k = 2 * kQuarter; ok && k < 3 * kQuarter; ++k) {
      sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(k + 1));
      ok = write(del);
    }
    sqlite3_finalize(del);
    return ok && exec("COMMIT") && exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  bool run(bool deep) {
    sqlite3_stmt* st = nullptr;
    if (!prepare(deep ? "PRAGMA integrity_check" : "PRAGMA quick_check", &st)) return false;
    bool ok = sqlite3_step(st) == SQLITE_ROW;
    if (ok) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      ok = text && std::string(text) == "ok";
      if (!ok) error = std::string("integrity check: ") + (text ? text : "?");
    } else {
      error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return ok;
  }

  uint64_t file_bytes() {
    sqlite3_stmt* st = nullptr;
    uint64_t n = 0;
    if (prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()", &st) &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    return n;
  }

 private:
  bool filled_ = false;
};

// ---- Benchmarks ----

constexpr int kRuns = 7;

double seconds_of(bool& ok, const std::function<bool()>& f) {
  const auto t0 = Clock::now();
  ok = f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Verify(benchmark::State& state, bool deep) {
  db::maint::register_hooks();
  for (auto _ : state) {
    Orv o;
    if (!o.db) return state.SkipWithError(o.error.c_str());
    Lite l;
    if (!l.ready()) return state.SkipWithError(l.error.c_str());
    // Warm both first.
    if (!o.run(deep)) return state.SkipWithError(o.error.c_str());
    if (!l.run(deep)) return state.SkipWithError(l.error.c_str());
    // Alternating runs, so that a busy moment of the machine hits both; the
    // shortest run of each counts.
    double orv = 0, lite = 0;
    for (int i = 0; i < kRuns; ++i) {
      bool ok = false;
      const double o_s = seconds_of(ok, [&] { return o.run(deep); });
      if (!ok) return state.SkipWithError(o.error.c_str());
      const double l_s = seconds_of(ok, [&] { return l.run(deep); });
      if (!ok) return state.SkipWithError(l.error.c_str());
      orv = i == 0 ? o_s : std::min(orv, o_s);
      lite = i == 0 ? l_s : std::min(lite, l_s);
    }
    state.SetIterationTime(orv);
    const double n = static_cast<double>(kRecords);
    state.counters["orv_rec_per_s"] = n / orv;
    state.counters["sqlite_rec_per_s"] = n / lite;
    state.counters["orv_vs_sqlite"] = lite / orv;
    state.counters["orv_MiB"] = static_cast<double>(o.db->storage.len()) / 1048576.0;
    state.counters["sqlite_MiB"] = static_cast<double>(l.file_bytes()) / 1048576.0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK_CAPTURE(BM_Verify, deep, true)
    ->Name("Verify400k/DeepVsIntegrityCheck")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Verify, shallow, false)
    ->Name("Verify400k/ShallowVsQuickCheck")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Compaction (copy, checkpoint and both deep verifications included) against
// VACUUM on the same rows, half superseded or deleted; the file sizes after.
void BM_CompactVsVacuum(benchmark::State& state) {
  db::maint::register_hooks();
  for (auto _ : state) {
    Orv o;
    if (!o.db) return state.SkipWithError(o.error.c_str());
    Lite l;
    if (!l.ready()) return state.SkipWithError(l.error.c_str());
    const std::string path = o.db->path;
    const uint64_t before = o.db->storage.len();
    if (!o.check(o.db->close(false))) return state.SkipWithError(o.error.c_str());
    o.db.reset();
    bool ok = false;
    val::Val report;
    const double orv = seconds_of(ok, [&] {
      auto r = db::maint::compact_file(path, db::maint::CompactOptions{});
      if (!o.check(r)) return false;
      report = std::move(*r);
      return true;
    });
    if (!ok) return state.SkipWithError(o.error.c_str());
    const uint64_t lite_before = l.file_bytes();
    const double lite = seconds_of(ok, [&] { return l.exec("VACUUM"); });
    if (!ok) return state.SkipWithError(l.error.c_str());
    const val::Val* after = report.get("after_bytes");
    state.SetIterationTime(orv);
    state.counters["orv_s"] = orv;
    state.counters["vacuum_s"] = lite;
    state.counters["orv_vs_vacuum"] = lite / orv;  // goal >= 0.5
    state.counters["orv_before_MiB"] = static_cast<double>(before) / 1048576.0;
    state.counters["orv_after_MiB"] = after ? static_cast<double>(after->as_i64().value_or(0)) / 1048576.0 : -1;
    state.counters["sqlite_before_MiB"] = static_cast<double>(lite_before) / 1048576.0;
    state.counters["sqlite_after_MiB"] = static_cast<double>(l.file_bytes()) / 1048576.0;
  }
}
BENCHMARK(BM_CompactVsVacuum)->Name("Compact400k/VsVacuum")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
