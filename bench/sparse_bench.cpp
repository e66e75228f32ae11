// Sparse cells beside SQLite: durable single-cell puts (put_points with
// commit=true, one commit each), warm point reads (get_cell_value), and one
// commit of 10^6 cells. SQLite runs in WAL mode with synchronous=FULL over a
// table keyed by (realm, u, v, lane) that holds the same texts: one
// INSERT OR REPLACE per transaction, a prepared point SELECT, and 10^6
// INSERTs in one transaction.
//
// WarmRead/<n>: one put_points batch of n cells (n/10 u of 10 v, 100-byte
// texts, groups of 10 000 u) and the same rows in SQLite, every cell read
// once on both sides, then point reads in a scattered order taking turns in
// slices: the engine, SQLite in autocommit (each SELECT its own read
// transaction) and SQLite inside one read transaction per slice. Reports
// reads/s of each and the ratios (> 1: the engine is faster).
// $ORV_BENCH_SPARSE_CACHE_MIB sets the engine's "cache.sparse_cache_bytes"
// (in MiB) for these reads.
// BatchMemory: the peak memory growth of one put_points call of 10^6 such
// cells ("transient_mib") against the input's own size in memory (the cell
// array and the texts' heap blocks, "input_mib").
//
// Every file lives in one fresh folder under $ORV_BENCH_DIR (else the
// system's temporary folder), so both engines sync on the same file system.
// The batch reports the bytes the handle's caches account for after it
// ("cache_bytes", Caches::accounted_bytes). Building the input cells of the
// batch is not timed on either side.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peak.h"
#include "engine/schema/db.h"
#include "engine/schema/sparse.h"

namespace {

using namespace orvdb;
using nat::Nat;
namespace sparse = db::sparse;

constexpr char kProgram[] = "orv_sparse_bench";
constexpr uint8_t kLane = 0;
// Point reads: kReadUs records of kReadVs cells, one commit.
constexpr uint64_t kReadUs = 2000;
constexpr uint64_t kReadVs = 50;
// The batch: kBatchUs records of kBatchVs cells.
constexpr uint64_t kBatchUs = 10000;
constexpr uint64_t kBatchVs = 100;
// Warm reads: n/kWarmVs records of kWarmVs cells in one batch.
constexpr uint64_t kWarmVs = 10;
constexpr uint64_t kWarmReads = 200000;
constexpr uint64_t kWarmSlice = 10000;
constexpr uint64_t kWarmGroup = 10000;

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

  static sparse::CellInput cell(uint64_t u, uint64_t v) { return orvbench::text_cell(u, v, text(u, v)); }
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

bool check_put(Orv& o, std::vector<sparse::CellInput> cells) {
  return o.check(o.db->put_points(Nat(1), std::move(cells), kLane, true, kWarmGroup));
}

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

// ---- Warm point reads over one batch, and the batch's memory ----

// 100 bytes that name the cell.
std::string text100(uint64_t u, uint64_t v) {
  std::string t = text(u, v);
  t.resize(100, '.');
  return t;
}

sparse::CellInput cell100(uint64_t u, uint64_t v) { return orvbench::text_cell(u, v, text100(u, v)); }

std::vector<sparse::CellInput> batch100(uint64_t n) {
  std::vector<sparse::CellInput> cells;
  cells.reserve(n);
  for (uint64_t k = 0; k < n; ++k) cells.push_back(cell100(1 + k / kWarmVs, 1 + k % kWarmVs));
  return cells;
}

void BM_WarmRead(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    Orv o;
    if (!o.db) return state.SkipWithError(o.error.c_str());
    if (const char* mib = std::getenv("ORV_BENCH_SPARSE_CACHE_MIB")) {
      o.db->config.cache.sparse_cache_bytes = std::strtoull(mib, nullptr, 10) << 20;
    }
    if (!check_put(o, batch100(n))) return state.SkipWithError(o.error.c_str());
    Lite l(false);
    if (!l.ready()) return state.SkipWithError(l.error.c_str());
    {
      if (!l.exec("BEGIN")) return state.SkipWithError(l.error.c_str());
      for (uint64_t k = 0; k < n; ++k) {
        if (!l.insert(1 + k / kWarmVs, 1 + k % kWarmVs, text100(1 + k / kWarmVs, 1 + k % kWarmVs))) {
          return state.SkipWithError(l.error.c_str());
        }
      }
      if (!l.exec("COMMIT")) return state.SkipWithError(l.error.c_str());
    }
    auto orv_read = [&](uint64_t k) -> bool {
      auto r = o.db->get_cell_value(Nat(1), Nat(1 + k / kWarmVs), Nat(1 + k % kWarmVs), kLane);
      if (!r || !*r) {
        o.error = r ? "a written cell reads as absent" : r.error().to_string();
        return false;
      }
      benchmark::DoNotOptimize(*r);
      return true;
    };
    std::string out;
    auto lite_read = [&](uint64_t k) -> bool {
      if (!l.read(1 + k / kWarmVs, 1 + k % kWarmVs, out)) return false;
      benchmark::DoNotOptimize(out);
      return true;
    };
    Scatter warm_o(n), warm_l(n);
    for (uint64_t k = 0; k < n; ++k) {
      if (!orv_read(warm_o.next())) return state.SkipWithError(o.error.c_str());
      if (!lite_read(warm_l.next())) return state.SkipWithError(l.error.c_str());
    }
    using Clock = std::chrono::steady_clock;
    double orv_s = 0, auto_s = 0, txn_s = 0;
    Scatter ko(n), ka(n), kt(n);
    for (uint64_t first = 0; first < kWarmReads; first += kWarmSlice) {
      auto t0 = Clock::now();
      for (uint64_t i = 0; i < kWarmSlice; ++i) {
        if (!orv_read(ko.next())) return state.SkipWithError(o.error.c_str());
      }
      auto t1 = Clock::now();
      for (uint64_t i = 0; i < kWarmSlice; ++i) {
        if (!lite_read(ka.next())) return state.SkipWithError(l.error.c_str());
      }
      auto t2 = Clock::now();
      if (!l.exec("BEGIN")) return state.SkipWithError(l.error.c_str());
      for (uint64_t i = 0; i < kWarmSlice; ++i) {
        if (!lite_read(kt.next())) return state.SkipWithError(l.error.c_str());
      }
      if (!l.exec("COMMIT")) return state.SkipWithError(l.error.c_str());
      auto t3 = Clock::now();
      orv_s += std::chrono::duration<double>(t1 - t0).count();
      auto_s += std::chrono::duration<double>(t2 - t1).count();
      txn_s += std::chrono::duration<double>(t3 - t2).count();
    }
    state.SetIterationTime(orv_s);
    const double reads = static_cast<double>(kWarmReads);
    state.counters["orv_reads_per_s"] = reads / orv_s;
    state.counters["sqlite_auto_reads_per_s"] = reads / auto_s;
    state.counters["sqlite_txn_reads_per_s"] = reads / txn_s;
    state.counters["orv_vs_auto"] = auto_s / orv_s;
    state.counters["orv_vs_txn"] = txn_s / orv_s;
    state.counters["cache_bytes"] = static_cast<double>(o.cache_bytes());
    {
      db::CacheGuard g(*o.db->caches);
      state.counters["sparse_bytes"] = static_cast<double>(g->sparse_records.bytes() + g->sparse_groups.bytes());
      state.counters["sparse_budget"] = static_cast<double>(o.db->config.cache.sparse_cache_bytes);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWarmReads));
}
BENCHMARK(BM_WarmRead)
    ->Name("WarmRead")
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The bytes a cell array holds in memory: the array and each text's heap
// block (its capacity; short texts live inside the string).
double input_mib(const std::vector<sparse::CellInput>& cells) {
  double bytes = static_cast<double>(cells.capacity() * sizeof(sparse::CellInput));
  for (const sparse::CellInput& c : cells) {
    if (const std::string* s = c.value.if_str(); s && s->capacity() > 15)
      bytes += static_cast<double>(s->capacity() + 1);
  }
  return bytes / (1024.0 * 1024.0);
}

void BM_BatchMemory(benchmark::State& state) {
  constexpr uint64_t kCells = 1000000;
  for (auto _ : state) {
    Orv o;
    if (!o.db) return state.SkipWithError(o.error.c_str());
    auto cells = batch100(kCells);
    const double in_mib = input_mib(cells);
    orvbench::PeakGrowth peak;
    auto t0 = std::chrono::steady_clock::now();
    if (!check_put(o, std::move(cells))) return state.SkipWithError(o.error.c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.counters["input_mib"] = in_mib;
    state.counters["transient_mib"] = peak.mib();
    state.counters["transient_vs_input"] = peak.mib() / in_mib;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCells));
}
BENCHMARK(BM_BatchMemory)->Name("BatchMemory")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
