// Index builds, each beside SQLite in the same run:
// - the data pass alone over 10^6 dense records of a two-field shape (id
//   u64, name utf8 of 11 bytes): a VALUE index on id and a TOKEN index on
//   name scanned into in-memory value maps (records/s, peak memory growth:
//   VmHWM after the scan minus VmRSS before; -1 when the peak cannot be
//   reset);
// - the whole VALUE build of those records (scan, persisted tree; the
//   build report's seconds of each beside the total) against SQLite's
//   CREATE INDEX on the same rows;
// - a FULLTEXT build of the shared corpus (bench/corpus.h) against filling
//   an FTS5 table (detail=full) in one transaction, and the same build with
//   a memory limit of one eighth of its in-memory charge, with its peak
//   memory growth beside the limit.
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peak.h"
#include "bench/corpus_db.h"
#include "engine/index/build.h"
#include "engine/index/state.h"
#include "engine/index/build_scan.h"
#include "engine/schema/dense.h"
#include "engine/schema/db.h"
#include "engine/schema/textindex_opts.h"
#include "engine/value/codec.h"

namespace {

using namespace orvdb;
using nat::Nat;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_index_build_bench";
constexpr uint64_t kRecords = 1000000;
constexpr uint64_t kShape = 1;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds of this thread: on a loaded machine a steadier figure than
// the wall clock.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t scrambled_id(uint64_t k) { return (k * 2654435761u) % (uint64_t{1} << 40); }

struct Orv : orvbench::OrvHandle {
  Orv() : OrvHandle(kProgram) {
    if (!db) return;
    using T = codec::TypeCode;
    std::vector<codec::FieldDef> fields(2);
    fields[0].v = Nat(1);
    fields[0].name = "id";
    fields[0].type = T::U64;
    fields[1].v = Nat(2);
    fields[1].name = "name";
    fields[1].type = T::Utf8;
    if (!check(db->create_realm(Nat(1), "recs", "", std::nullopt, Nat(0))) ||
        !check(db->create_shape(kShape, Nat(1), "rec", std::move(fields), "")) ||
        !check(db->set_realm_default_shape(Nat(1), kShape)) || !check(db->commit())) {
      db.reset();
      return;
    }
    db::dense::DenseRows::Columns c;
    c.count = kRecords;
    std::vector<uint64_t> ids;
    db::dense::ColData::Texts t;
    t.text = true;
    t.offsets.push_back(0);
    for (uint64_t k = 0; k < kRecords; ++k) {
      ids.push_back(scrambled_id(k));
      char buf[16];
      std::snprintf(buf, sizeof buf, "rec-%07llu", static_cast<unsigned long long>(k));
      t.area.insert(t.area.end(), buf, buf + 11);
      t.offsets.push_back(t.area.size());
    }
    c.columns.push_back(db::dense::ColData{std::move(ids)});
    c.columns.push_back(db::dense::ColData{std::move(t)});
    if (!check(db->put_dense_batch(Nat(1), Nat(1), db::dense::DenseRows{std::move(c)}, kShape, {}, 0, true))) {
      db.reset();
    }
  }
};

void scan(benchmark::State& state, uint8_t kind) {
  Orv orv;
  if (!orv.db) {
    state.SkipWithError(orv.error.c_str());
    return;
  }
  schema::IndexDef def;
  def.index_id = 1;
  def.realm_id = Nat(1);
  def.kind = kind;
  if (kind == schema::IndexDef::VALUE) {
    def.v = Nat(1);
  } else {
    def.source_v = Nat(2);
  }
  def.options = textindex::normalize_options(kind, val::Val::dict()).value();
  const std::vector<schema::IndexDef> defs{def};
  double seconds = 0;
  double peak = -1;
  for (auto _ : state) {
    const orvbench::PeakGrowth growth;
    db::index::Spill spill(~uint64_t{0}, {orv.folder / "."});
    const auto t0 = Clock::now();
    auto r = db::index::build_maps(*orv.db, defs, spill, true);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    peak = growth.mib();
    benchmark::DoNotOptimize(r->dense_records_scanned);
  }
  state.counters["rec_per_s"] = static_cast<double>(kRecords) / seconds;
  state.counters["peak_MiB"] = peak;
}

void BM_ScanValue(benchmark::State& state) { scan(state, schema::IndexDef::VALUE); }
void BM_ScanToken(benchmark::State& state) { scan(state, schema::IndexDef::TOKEN); }

BENCHMARK(BM_ScanValue)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScanToken)->Unit(benchmark::kMillisecond)->Iterations(1);

const bool kContext = orvbench::add_context();

struct Lite : orvbench::LiteConn {
  Lite() : LiteConn(kProgram) {
    if (opened()) exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-65536;");
  }
  // Runs one statement per row inside one transaction.
  template <class Bind>
  bool fill(const char* sql, uint64_t rows, Bind bind) {
    sqlite3_stmt* st = nullptr;
    if (!exec("BEGIN") || !prepare(sql, &st)) return false;
    bool ok = true;
    for (uint64_t k = 0; k < rows && ok; ++k) {
      bind(st, k);
      ok = write(st);
    }
    sqlite3_finalize(st);
    return ok && exec("COMMIT");
  }
};

// The VALUE build of the 10^6 records against CREATE INDEX on the same rows.
void BM_ValueBuildVsCreateIndex(benchmark::State& state) {
  Orv orv;
  Lite lite;
  if (!orv.db || !lite.opened()) {
    state.SkipWithError(!orv.db ? orv.error.c_str() : lite.error.c_str());
    return;
  }
  if (!orv.check(orv.db->create_index_ext(1, Nat(1), "ids", val::Val(1), val::Val(), val::Val(), std::nullopt,
                                          std::nullopt, std::nullopt, "")) ||
      !orv.check(orv.db->commit())) {
    state.SkipWithError(orv.error.c_str());
    return;
  }
  if (!lite.exec("CREATE TABLE rec(u INTEGER PRIMARY KEY, id INTEGER NOT NULL, name TEXT NOT NULL)") ||
      !lite.fill("INSERT INTO rec VALUES (?1, ?2, ?3)", kRecords, [](sqlite3_stmt* st, uint64_t k) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "rec-%07llu", static_cast<unsigned long long>(k));
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(k + 1));
        sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(scrambled_id(k)));
        sqlite3_bind_text(st, 3, buf, 11, SQLITE_TRANSIENT);
      })) {
    state.SkipWithError(lite.error.c_str());
    return;
  }
  double orv_s = 0, lite_s = 0, orv_cpu = 0, lite_cpu = 0, scan_s = 0, persist_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    double c0 = thread_cpu_s();
    auto r = db::index::build_indexes(*orv.db, std::nullopt, true);
    orv_s = seconds_since(t0);
    orv_cpu = thread_cpu_s() - c0;
    if (!orv.check(r)) {
      state.SkipWithError(orv.error.c_str());
      return;
    }
    const double* scan = r->get("scan_s") ? r->get("scan_s")->if_float() : nullptr;
    const double* persist = r->get("persist_s") ? r->get("persist_s")->if_float() : nullptr;
    scan_s = scan ? *scan : -1;
    persist_s = persist ? *persist : -1;
    t0 = Clock::now();
    c0 = thread_cpu_s();
    if (!lite.exec("CREATE INDEX rec_id ON rec(id)")) {
      state.SkipWithError(lite.error.c_str());
      return;
    }
    lite_s = seconds_since(t0);
    lite_cpu = thread_cpu_s() - c0;
  }
  state.counters["orv_s"] = orv_s;
  state.counters["sqlite_s"] = lite_s;
  state.counters["orv_cpu_s"] = orv_cpu;
  state.counters["orv_scan_s"] = scan_s;
  state.counters["orv_persist_s"] = persist_s;
  state.counters["sqlite_cpu_s"] = lite_cpu;
  state.counters["orv_over_sqlite"] = orv_s / lite_s;  // goal <= 1.0
}

// The FULLTEXT build of the corpus against an FTS5 table (detail=full)
// filled in one transaction; then the same build under one eighth of the
// unconstrained maps' charge.
void BM_FulltextBuildVsFts5(benchmark::State& state) {
  orvbench::CorpusDb orv(kProgram, [](orvbench::CorpusDb& d) { return d.add_index(1, "body", 2, "FULLTEXT"); });
  Lite lite;
  if (!orv.db || !lite.opened()) {
    state.SkipWithError(!orv.db ? orv.error.c_str() : lite.error.c_str());
    return;
  }
  const auto& docs = orvbench::shared_corpus().docs;
  // The charge the maps reach without spilling (the data pass alone).
  uint64_t charge = 0;
  {
    std::vector<schema::IndexDef> defs{orv.db->indexes.at(1)};
    db::index::Spill spill(~uint64_t{0}, {orv.folder / "."});
    auto r = db::index::build_maps(*orv.db, defs, spill);
    if (!orv.check(r)) {
      state.SkipWithError(orv.error.c_str());
      return;
    }
    charge = spill.last_total;
  }
  double orv_s = 0, lite_s = 0, small_s = 0, peak = -1, small_peak = -1;
  int64_t rounds = 0;
  for (auto _ : state) {
    std::optional<orvbench::PeakGrowth> growth(std::in_place);
    auto t0 = Clock::now();
    auto r = db::index::build_indexes(*orv.db, std::nullopt, true);
    orv_s = seconds_since(t0);
    peak = growth->mib();
    if (!orv.check(r)) {
      state.SkipWithError(orv.error.c_str());
      return;
    }
    db::index::state(*orv.db).build_memory_limit = charge / 8;
    growth.emplace();
    t0 = Clock::now();
    auto s = db::index::build_indexes(*orv.db, std::nullopt, true);
    small_s = seconds_since(t0);
    small_peak = growth->mib();
    if (!orv.check(s)) {
      state.SkipWithError(orv.error.c_str());
      return;
    }
    rounds = s->get("spill_rounds")->as_i64().value_or(-1);

    if (!lite.exec("CREATE VIRTUAL TABLE ft USING fts5(body, detail=full)")) {
      state.SkipWithError(lite.error.c_str());
      return;
    }
    t0 = Clock::now();
    if (!lite.fill("INSERT INTO ft(rowid, body) VALUES (?1, ?2)", docs.size(), [&](sqlite3_stmt* st, uint64_t k) {
          sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(k + 1));
          sqlite3_bind_text(st, 2, docs[k].data(), static_cast<int>(docs[k].size()), SQLITE_STATIC);
        })) {
      state.SkipWithError(lite.error.c_str());
      return;
    }
    lite_s = seconds_since(t0);
  }
  state.counters["docs"] = static_cast<double>(docs.size());
  state.counters["corpus_MiB"] = static_cast<double>(orvbench::shared_corpus().bytes) / 1048576.0;
  state.counters["orv_s"] = orv_s;
  state.counters["fts5_s"] = lite_s;
  state.counters["orv_over_fts5"] = orv_s / lite_s;  // goal <= 1.0
  state.counters["charge_MiB"] = static_cast<double>(charge) / 1048576.0;
  state.counters["peak_MiB"] = peak;
  state.counters["eighth_s"] = small_s;
  state.counters["eighth_over_full"] = small_s / orv_s;  // goal <= 1.5
  state.counters["eighth_limit_MiB"] = static_cast<double>(charge / 8) / 1048576.0;
  state.counters["eighth_peak_MiB"] = small_peak;
  state.counters["eighth_spill_rounds"] = static_cast<double>(rounds);
}

BENCHMARK(BM_ValueBuildVsCreateIndex)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FulltextBuildVsFts5)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
