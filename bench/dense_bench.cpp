// Dense records beside SQLite: 10^6 records of a four-field shape (id u64,
// cnt i32, score f64, name utf8 of 11 bytes) written as one dense batch
// (Rows or Columns form) plus a commit, and read back over every u (`get`,
// the whole record as a Dict, or `get_cell_value` of each of the four
// fields). SQLite (WAL, synchronous=FULL) inserts the same rows into a table
// keyed by u in one transaction and reads them back with a prepared point
// SELECT per u in one transaction.
//
// Each benchmark runs both engines on the same input, one after the other,
// and reports for each records/s, their ratio (orv_vs_sqlite > 1: the engine
// is faster), and the peak memory growth of its timed part, measured in this
// process: just before the part, freed heap memory is handed back
// (malloc_trim) and the peak is reset (/proc/self/clear_refs); the growth is
// VmHWM after the part minus VmRSS at the reset, with the input already
// built ("*_peak_MiB"; -1 when the peak cannot be reset). The reported time is the engine's. Building the input and
// writing the data a read needs are not timed; reads run on the handle or
// connection that wrote the data (warm).
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peak.h"
#include "engine/schema/dense.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"

namespace {

using namespace orvdb;
using nat::Nat;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_dense_bench";
constexpr uint64_t kRecords = 1000000;
constexpr uint64_t kShape = 1;
constexpr uint8_t kLane = 0;

// ---- Input ----

struct Input {
  std::vector<uint64_t> id;
  std::vector<int32_t> cnt;
  std::vector<double> score;
  std::vector<std::string> name;

  Input() {
    id.reserve(kRecords);
    cnt.reserve(kRecords);
    score.reserve(kRecords);
    name.reserve(kRecords);
    for (uint64_t k = 0; k < kRecords; ++k) {
      id.push_back((k * 2654435761u) % (uint64_t{1} << 40));
      cnt.push_back(static_cast<int32_t>(k % 100000) - 50000);
      score.push_back(static_cast<double>(k) * 0.25);
      char buf[16];
      std::snprintf(buf, sizeof buf, "rec-%07llu", static_cast<unsigned long long>(k));
      name.emplace_back(buf);
    }
  }
};

const Input& input() {
  static const Input in;
  return in;
}

db::dense::DenseRows rows_form(const Input& in) {
  db::dense::DenseRows::Rows r;
  r.rows.reserve(kRecords);
  for (uint64_t k = 0; k < kRecords; ++k) {
    r.rows.push_back({val::Val(static_cast<long long>(in.id[k])), val::Val(static_cast<int>(in.cnt[k])),
                      val::Val(in.score[k]), val::Val(in.name[k])});
  }
  return db::dense::DenseRows{std::move(r)};
}

db::dense::DenseRows columns_form(const Input& in) {
  db::dense::DenseRows::Columns c;
  c.count = kRecords;
  db::dense::ColData::Texts t;
  t.text = true;
  t.offsets.reserve(kRecords + 1);
  t.offsets.push_back(0);
  for (const std::string& s : in.name) {
    t.area.insert(t.area.end(), s.begin(), s.end());
    t.offsets.push_back(t.area.size());
  }
  c.columns.push_back(db::dense::ColData{in.id});
  c.columns.push_back(db::dense::ColData{in.cnt});
  c.columns.push_back(db::dense::ColData{in.score});
  c.columns.push_back(db::dense::ColData{std::move(t)});
  return db::dense::DenseRows{std::move(c)};
}

// ---- Peak memory ----

using orvbench::PeakGrowth;

// What one engine's timed part gives.
struct Part {
  double seconds = 0;
  double peak_mib = -1;
};

template <class F>
bool timed(Part& part, F&& f) {
  PeakGrowth peak;
  const auto t0 = Clock::now();
  const bool ok = f();
  part.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  part.peak_mib = peak.mib();
  return ok;
}

void report(benchmark::State& state, const Part& orv, const Part& lite) {
  const double n = static_cast<double>(kRecords);
  state.counters["orv_rec_per_s"] = n / orv.seconds;
  state.counters["sqlite_rec_per_s"] = n / lite.seconds;
  state.counters["orv_vs_sqlite"] = lite.seconds / orv.seconds;
  state.counters["orv_peak_MiB"] = orv.peak_mib;
  state.counters["sqlite_peak_MiB"] = lite.peak_mib;
}

// ---- Orvdb ----

struct Orv : orvbench::OrvHandle {
  Orv() : OrvHandle(kProgram) {
    if (!db) return;
    if (!make_recs_realm(kShape) || !check(db->commit())) {
      db.reset();
    }
  }

  bool write(const db::dense::DenseRows& rows) {
    return check(db->put_dense_batch(Nat(1), Nat(1), rows, kShape, {}, kLane, true));
  }

  // Every record as a Dict; spot checks keep the reads honest.
  bool read_all() {
    const Input& in = input();
    for (uint64_t k = 0; k < kRecords; ++k) {
      auto r = db->get(Nat(1), Nat(k + 1), kLane, std::nullopt, std::nullopt, false);
      if (!check(r)) return false;
      if (!*r) return fail("a written record reads as absent");
      if (k % 4096 == 0) {
        const val::Val* id = (*r)->get("id");
        if (!id || id->as_i64() != static_cast<int64_t>(in.id[k])) return fail("a record reads back wrong");
      }
      benchmark::DoNotOptimize(*r);
    }
    return true;
  }

  // The four cells of every record.
  bool read_cells() {
    const Input& in = input();
    for (uint64_t k = 0; k < kRecords; ++k) {
      for (uint64_t v = 1; v <= 4; ++v) {
        auto r = db->get_cell_value(Nat(1), Nat(k + 1), Nat(v), kLane);
        if (!check(r)) return false;
        if (!*r) return fail("a written cell reads as absent");
        if (v == 1 && k % 4096 == 0 && (*r)->as_i64() != static_cast<int64_t>(in.id[k])) {
          return fail("a cell reads back wrong");
        }
        benchmark::DoNotOptimize(*r);
      }
    }
    return true;
  }

  bool fail(const char* why) {
    error = why;
    return false;
  }
};

// ---- SQLite ----

struct Lite : orvbench::LiteConn {
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;

  Lite() : LiteConn(kProgram) {
    if (!opened()) return;
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-65536;"
              " CREATE TABLE rec(u INTEGER PRIMARY KEY, id INTEGER NOT NULL, cnt INTEGER NOT NULL,"
              " score REAL NOT NULL, name TEXT NOT NULL);")) {
      return;
    }
    if (!prepare("INSERT INTO rec VALUES (?1, ?2, ?3, ?4, ?5)", &put) ||
        !prepare("SELECT id, cnt, score, name FROM rec WHERE u = ?1", &get)) {
      sqlite3_finalize(put);
      put = nullptr;
    }
  }
  ~Lite() {
    sqlite3_finalize(put);
    sqlite3_finalize(get);
  }
  bool ready() const { return put != nullptr && get != nullptr; }

  bool write() {
    const Input& in = input();
    if (!exec("BEGIN")) return false;
    for (uint64_t k = 0; k < kRecords; ++k) {
      sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(k + 1));
      sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(in.id[k]));
      sqlite3_bind_int64(put, 3, in.cnt[k]);
      sqlite3_bind_double(put, 4, in.score[k]);
      sqlite3_bind_text(put, 5, in.name[k].data(), static_cast<int>(in.name[k].size()), SQLITE_STATIC);
      if (!LiteConn::write(put)) return false;
    }
    return exec("COMMIT");
  }

  // Every row by its key, its values copied out as the caller's own.
  bool read_all() {
    const Input& in = input();
    if (!exec("BEGIN")) return false;
    std::string name;
    for (uint64_t k = 0; k < kRecords; ++k) {
      sqlite3_bind_int64(get, 1, static_cast<sqlite3_int64>(k + 1));
      const int rc = sqlite3_step(get);
      if (rc != SQLITE_ROW) {
        error = rc == SQLITE_DONE ? "a written row reads as absent" : sqlite3_errmsg(db);
        sqlite3_reset(get);
        return false;
      }
      const int64_t id = sqlite3_column_int64(get, 0);
      const int64_t cnt = sqlite3_column_int64(get, 1);
      const double score = sqlite3_column_double(get, 2);
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(get, 3));
      name.assign(p, static_cast<size_t>(sqlite3_column_bytes(get, 3)));
      sqlite3_reset(get);
      if (k % 4096 == 0 && id != static_cast<int64_t>(in.id[k])) {
        error = "a row reads back wrong";
        return false;
      }
      benchmark::DoNotOptimize(cnt);
      benchmark::DoNotOptimize(score);
      benchmark::DoNotOptimize(name);
    }
    return exec("COMMIT");
  }
};

// ---- Benchmarks ----

enum class Form { Rows, Columns };

void BM_Write(benchmark::State& state, Form form) {
  const Input& in = input();
  for (auto _ : state) {
    Part orv, lite;
    {
      Orv o;
      if (!o.db) return state.SkipWithError(o.error.c_str());
      const db::dense::DenseRows rows = form == Form::Rows ? rows_form(in) : columns_form(in);
      if (!timed(orv, [&] { return o.write(rows); })) return state.SkipWithError(o.error.c_str());
    }
    {
      Lite l;
      if (!l.ready()) return state.SkipWithError(l.error.c_str());
      if (!timed(lite, [&] { return l.write(); })) return state.SkipWithError(l.error.c_str());
    }
    state.SetIterationTime(orv.seconds);
    report(state, orv, lite);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK_CAPTURE(BM_Write, rows, Form::Rows)
    ->Name("Dense1M/WriteRows")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, columns, Form::Columns)
    ->Name("Dense1M/WriteColumns")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

enum class Read { Get, Cells };

void BM_Read(benchmark::State& state, Read how) {
  const Input& in = input();
  for (auto _ : state) {
    Part orv, lite;
    {
      Orv o;
      if (!o.db) return state.SkipWithError(o.error.c_str());
      {
        const db::dense::DenseRows rows = columns_form(in);
        if (!o.write(rows)) return state.SkipWithError(o.error.c_str());
      }
      if (!timed(orv, [&] { return how == Read::Get ? o.read_all() : o.read_cells(); })) {
        return state.SkipWithError(o.error.c_str());
      }
    }
    {
      Lite l;
      if (!l.ready() || !l.write()) return state.SkipWithError(l.error.c_str());
      if (!timed(lite, [&] { return l.read_all(); })) return state.SkipWithError(l.error.c_str());
    }
    state.SetIterationTime(orv.seconds);
    report(state, orv, lite);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK_CAPTURE(BM_Read, get, Read::Get)
    ->Name("Dense1M/ReadGet")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, cells, Read::Cells)
    ->Name("Dense1M/ReadCells")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
