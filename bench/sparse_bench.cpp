// Sparse cells beside SQLite: durable single-cell puts (put_points with
// commit=true, one commit each), warm point reads (get_cell_value), and one
// commit of 10^6 cells. SQLite runs in WAL mode with synchronous=FULL over a
// table keyed by (realm, u, v, lane) that holds the same texts: one
// INSERT OR REPLACE per transaction, a prepared point SELECT, and 10^6
// INSERTs in one transaction.
//
// Every file lives in one fresh folder under $ORV_BENCH_DIR (else the
// system's temporary folder), so both engines sync on the same file system.
// The batch reports the bytes the handle's caches account for after it
// ("cache_bytes", Caches::accounted_bytes). Building the input cells of the
// batch is not timed on either side.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"

namespace {

using namespace orvdb;
using nat::Nat;
namespace sparse = db::sparse;

constexpr char kProgram[] = "orv_sparse_bench";
constexpr uint8_t kLane = 0;
constexpr uint8_t kUtf8 = 14;
// Point reads: kReadUs records of kReadVs cells, one commit.
constexpr uint64_t kReadUs = 2000;
constexpr uint64_t kReadVs = 50;
// The batch: kBatchUs records of kBatchVs cells.
constexpr uint64_t kBatchUs = 10000;
constexpr uint64_t kBatchVs = 100;

// The text of a cell: 32 bytes that name it.
std::string text(uint64_t u, uint64_t v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "cell u=%08llu v=%05llu .........", static_cast<unsigned long long>(u),
                static_cast<unsigned long long>(v));
  return std::string(buf, 32);
}

// Visits every (u, v) of a us x vs grid once, in a scattered order.
struct Scatter {
  uint64_t n, i = 0, step;
  explicit Scatter(uint64_t count) : n(count), step(count / 2 + 7) {
    while (std::gcd(step, n) != 1) ++step;
  }
  uint64_t next() {
    i = (i + step) % n;
    return i;
  }
};

// ---- Orvdb ----

struct Orv : orvbench::OrvHandle {
  Orv() : OrvHandle(kProgram) {
    if (!db) return;
    if (!check(db->create_realm(Nat(1), "cells", "", std::nullopt, Nat(0))) || !check(db->commit())) db.reset();
  }

  static sparse::CellInput cell(uint64_t u, uint64_t v) {
    sparse::CellInput c;
    c.u = Nat(u);
    c.v = Nat(v);
    c.value = val::Val(text(u, v));
    c.type_code = kUtf8;
    return c;
  }
  bool put(std::vector<sparse::CellInput> cells, bool commit) {
    return check(db->put_points(Nat(1), std::move(cells), kLane, commit, 10000));
  }
  static std::vector<sparse::CellInput> grid(uint64_t u0, uint64_t us, uint64_t vs) {
    std::vector<sparse::CellInput> cells;
    cells.reserve(us * vs);
    for (uint64_t u = u0; u < u0 + us; ++u) {
      for (uint64_t v = 1; v <= vs; ++v) cells.push_back(cell(u, v));
    }
    return cells;
  }
  uint64_t cache_bytes() {
    db::CacheGuard g(*db->caches);
    return g->accounted_bytes();
  }
};

void BM_OrvPut(benchmark::State& state) {
  Orv o;
  if (!o.db) return state.SkipWithError(o.error.c_str());
  uint64_t i = 0;
  for (auto _ : state) {
    std::vector<sparse::CellInput> one;
    one.push_back(Orv::cell(1 + i % 1000, 1 + (i / 1000) % 100));
    ++i;
    if (!o.put(std::move(one), true)) return state.SkipWithError(o.error.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OrvPut)->Name("SparsePut/Orvdb")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OrvRead(benchmark::State& state) {
  Orv o;
  if (!o.db) return state.SkipWithError(o.error.c_str());
  if (!o.put(Orv::grid(1, kReadUs, kReadVs), true)) return state.SkipWithError(o.error.c_str());
  const uint64_t n = kReadUs * kReadVs;
  auto read = [&](uint64_t k) -> bool {
    auto r = o.db->get_cell_value(Nat(1), Nat(1 + k / kReadVs), Nat(1 + k % kReadVs), kLane);
    if (!r || !*r) {
      o.error = r ? "a written cell reads as absent" : r.error().to_string();
      return false;
    }
    benchmark::DoNotOptimize(*r);
    return true;
  };
  Scatter warm(n);
  for (uint64_t k = 0; k < n; ++k) {
    if (!read(warm.next())) return state.SkipWithError(o.error.c_str());
  }
  Scatter keys(n);
  for (auto _ : state) {
    if (!read(keys.next())) return state.SkipWithError(o.error.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["cache_bytes"] = static_cast<double>(o.cache_bytes());
}
BENCHMARK(BM_OrvRead)->Name("PointRead/Orvdb")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OrvBatch(benchmark::State& state) {
  Orv o;
  if (!o.db) return state.SkipWithError(o.error.c_str());
  uint64_t u0 = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto cells = Orv::grid(u0, kBatchUs, kBatchVs);
    u0 += kBatchUs;
    state.ResumeTiming();
    if (!o.put(std::move(cells), true)) return state.SkipWithError(o.error.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatchUs * kBatchVs));
  state.counters["cache_bytes"] = static_cast<double>(o.cache_bytes());
}
BENCHMARK(BM_OrvBatch)->Name("Batch1M/Orvdb")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- SQLite ----

struct Lite : orvbench::LiteConn {
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;

  // exclusive: the connection keeps its locks (locking_mode=EXCLUSIVE), as
  // an engine handle keeps its lock file; reads then take no file locks.
  explicit Lite(bool exclusive) : LiteConn(kProgram) {
    if (!opened()) return;
    if (exclusive && !exec("PRAGMA locking_mode=EXCLUSIVE;")) return;
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-65536;"
              " CREATE TABLE cells(realm INTEGER NOT NULL, u INTEGER NOT NULL, v INTEGER NOT NULL,"
              " lane INTEGER NOT NULL, val TEXT, PRIMARY KEY(realm, u, v, lane)) WITHOUT ROWID;")) {
      return;
    }
    if (!prepare("INSERT OR REPLACE INTO cells VALUES (1, ?1, ?2, 0, ?3)", &put) ||
        !prepare("SELECT val FROM cells WHERE realm = 1 AND u = ?1 AND v = ?2 AND lane = 0", &get)) {
      sqlite3_finalize(put);
      put = nullptr;
    }
  }
  ~Lite() {
    sqlite3_finalize(put);
    sqlite3_finalize(get);
  }
  bool ready() const { return put != nullptr && get != nullptr; }
  bool insert(uint64_t u, uint64_t v, const std::string& t) {
    sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(u));
    sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(v));
    sqlite3_bind_text(put, 3, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    return write(put);
  }
  // The text as the caller's own string, like the engine's value.
  bool read(uint64_t u, uint64_t v, std::string& out) {
    sqlite3_bind_int64(get, 1, static_cast<sqlite3_int64>(u));
    sqlite3_bind_int64(get, 2, static_cast<sqlite3_int64>(v));
    const int rc = sqlite3_step(get);
    bool ok = rc == SQLITE_ROW;
    if (ok) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(get, 0));
      out.assign(p, static_cast<size_t>(sqlite3_column_bytes(get, 0)));
    } else {
      error = rc == SQLITE_DONE ? "a written cell reads as absent" : sqlite3_errmsg(db);
    }
    sqlite3_reset(get);
    return ok;
  }
  bool grid(uint64_t u0, uint64_t us, uint64_t vs, const std::vector<std::string>& texts) {
    if (!exec("BEGIN")) return false;
    size_t k = 0;
    for (uint64_t u = u0; u < u0 + us; ++u) {
      for (uint64_t v = 1; v <= vs; ++v) {
        if (!insert(u, v, texts[k++])) return false;
      }
    }
    return exec("COMMIT");
  }
};

std::vector<std::string> texts(uint64_t u0, uint64_t us, uint64_t vs) {
  std::vector<std::string> out;
  out.reserve(us * vs);
  for (uint64_t u = u0; u < u0 + us; ++u) {
    for (uint64_t v = 1; v <= vs; ++v) out.push_back(text(u, v));
  }
  return out;
}

void BM_LitePut(benchmark::State& state, bool exclusive) {
  Lite l(exclusive);
  if (!l.ready()) return state.SkipWithError(l.error.c_str());
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t u = 1 + i % 1000, v = 1 + (i / 1000) % 100;
    ++i;
    const std::string t = text(u, v);
    if (!l.insert(u, v, t)) return state.SkipWithError(l.error.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_LitePut, wal, false)->Name("SparsePut/SqliteWal")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LitePut, exclusive, true)
    ->Name("SparsePut/SqliteWalExclusive")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_LiteRead(benchmark::State& state, bool exclusive) {
  Lite l(exclusive);
  if (!l.ready()) return state.SkipWithError(l.error.c_str());
  if (!l.grid(1, kReadUs, kReadVs, texts(1, kReadUs, kReadVs))) return state.SkipWithError(l.error.c_str());
  const uint64_t n = kReadUs * kReadVs;
  std::string out;
  Scatter warm(n);
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t key = warm.next();
    if (!l.read(1 + key / kReadVs, 1 + key % kReadVs, out)) return state.SkipWithError(l.error.c_str());
  }
  Scatter keys(n);
  for (auto _ : state) {
    const uint64_t key = keys.next();
    if (!l.read(1 + key / kReadVs, 1 + key % kReadVs, out)) return state.SkipWithError(l.error.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_LiteRead, wal, false)->Name("PointRead/SqliteWal")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LiteRead, exclusive, true)
    ->Name("PointRead/SqliteWalExclusive")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_LiteBatch(benchmark::State& state, bool exclusive) {
  Lite l(exclusive);
  if (!l.ready()) return state.SkipWithError(l.error.c_str());
  uint64_t u0 = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const auto t = texts(u0, kBatchUs, kBatchVs);
    state.ResumeTiming();
    if (!l.grid(u0, kBatchUs, kBatchVs, t)) return state.SkipWithError(l.error.c_str());
    u0 += kBatchUs;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatchUs * kBatchVs));
}
BENCHMARK_CAPTURE(BM_LiteBatch, wal, false)
    ->Name("Batch1M/SqliteWal")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiteBatch, exclusive, true)
    ->Name("Batch1M/SqliteWalExclusive")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
