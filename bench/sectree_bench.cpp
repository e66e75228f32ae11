// Index lookups on a persisted secondary tree beside a SQLite secondary
// index on the same data.
//
// Data: 10^6 ascending Int keys, each with 1 to 8 u values (4.5 on average,
// every u in exactly one key, as in a VALUE index). Ours: one tree written
// with the tree writer (codec 4 payloads) and registered as the open would.
// SQLite: a table (u INTEGER PRIMARY KEY, k INTEGER) with an index on k
// (WAL, exclusive locking so that no query takes a file lock, 64 MiB page
// cache), queried with `SELECT u FROM t WHERE k = ?1` and `... WHERE k
// BETWEEN ?1 AND ?2` (the index covers both: u is the rowid). Ours answers `posting_for_condition` with an equality or a range and gets
// the ascending, duplicate-free u list.
//
// Lookup/Eq: each lookup is timed on its own; reported are the medians
// (p50, ns) of both engines. Warm: 2x10^5 lookups over a working set of
// 10^5 random keys after one pass over it (our posting cache holds them,
// SQLite's page cache holds its index). Cold: before every lookup our caches
// are emptied and SQLite's connection gives back its page cache memory
// (sqlite3_db_release_memory); the operating system's file cache stays warm
// for both.
//
// Lookup/Range: ranges of consecutive keys that hold 1,000 u together;
// reported is the time per returned u (ns) of both engines, warm (2,000
// ranges over a working set of 200 after one pass) and cold (caches emptied
// before each range).
//
// orv_vs_sqlite above 1 means ours is faster. Files live in fresh folders
// under $ORV_BENCH_DIR (else the system's temporary folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/index/lookup.h"
#include "engine/index/secindex_key.h"
#include "engine/index/secindex_page.h"
#include "engine/index/sectree.h"
#include "engine/index/state.h"
#include "bench/int_pairs.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"

namespace {

using namespace orvdb;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_sectree_bench";
constexpr uint64_t kKeys = 1000000;
constexpr uint64_t kIndex = 1;
constexpr uint64_t kRangeUs = 1000;

// ---- Input ----

struct Input : orvbench::IntPairs {
  Input() : IntPairs(kKeys) {}

  // The key index after `first` at which the keys from `first` hold at
  // least kRangeUs u.
  uint64_t range_end(uint64_t first) const {
    uint64_t last = first;
    while (last + 1 < kKeys && starts[last + 1] - starts[first] < kRangeUs) ++last;
    return last;
  }
};

const Input& input() {
  static const Input in;
  return in;
}

// ---- Both engines, built once ----

struct Orv : orvbench::OrvHandle {
  Orv() : OrvHandle(kProgram) {
    if (db) ready = write_tree();
  }

  bool write_tree() {
    const Input& in = input();
    auto f = orvbench::write_u32_tree(*db, in, kIndex);
    if (!check(f)) return false;
    auto at = db->append_block_limit(format::kSecondaryRoot, {std::span<const uint8_t>(f->root)}, 0, std::nullopt);
    if (!check(at) || !check(db->commit())) return false;
    auto info = db->read_header_at(at->first);
    if (!check(info) || !check(db::index::parse_secondary_directory(*db, *info))) return false;
    height = db::index::secondary_meta(*db, kIndex, 0)->height;
    return true;
  }

  void empty_caches() {
    db::CacheGuard g(*db->caches);
    *g = db::Caches();
  }

  // The u of a condition; false (with `error`) when it fails.
  bool query(const db::index::Cond& cond, size_t& count) {
    auto r = db::index::posting_for_condition(*db, kIndex, cond, 0);
    if (!check(r)) return false;
    count = (*r)->size();
    return true;
  }

  bool ready = false;
  uint64_t height = 0;
};

struct Lite : orvbench::LiteConn {
  Lite() : LiteConn(kProgram) {
    if (!opened()) return;
    // Exclusive locking: like our handle, the connection keeps its lock and
    // takes no file lock per query.
    ready = exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 " PRAGMA cache_size=-65536; CREATE TABLE t(u INTEGER PRIMARY KEY, k INTEGER NOT NULL);") &&
            fill() && exec("CREATE INDEX t_k ON t(k)") && exec("PRAGMA wal_checkpoint(TRUNCATE);") &&
            prepare("SELECT u FROM t WHERE k = ?1", &eq) && prepare("SELECT u FROM t WHERE k BETWEEN ?1 AND ?2", &range);
  }
  ~Lite() {
    sqlite3_finalize(eq);
    sqlite3_finalize(range);
  }

  bool fill() {
    const Input& in = input();
    sqlite3_stmt* put = nullptr;
    if (!prepare("INSERT INTO t VALUES (?1, ?2)", &put)) return false;
    bool ok = exec("BEGIN");
    for (uint64_t i = 0; ok && i < kKeys; ++i) {
      for (uint32_t j = in.starts[i]; ok && j < in.starts[i + 1]; ++j) {
        sqlite3_bind_int64(put, 1, in.us[j]);
        sqlite3_bind_int64(put, 2, in.keys[i]);
        ok = write(put);
      }
    }
    sqlite3_finalize(put);
    return ok && exec("COMMIT");
  }

  // Steps a bound query to its end, collecting the u; false on an error.
  bool run(sqlite3_stmt* stmt, std::vector<int64_t>& out) {
    out.clear();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) return true;
    error = sqlite3_errmsg(db);
    return false;
  }
  bool find(int64_t k, std::vector<int64_t>& out) {
    sqlite3_bind_int64(eq, 1, k);
    return run(eq, out);
  }
  bool between(int64_t lo, int64_t hi, std::vector<int64_t>& out) {
    sqlite3_bind_int64(range, 1, lo);
    sqlite3_bind_int64(range, 2, hi);
    return run(range, out);
  }
  void empty_cache() { sqlite3_db_release_memory(db); }

  sqlite3_stmt* eq = nullptr;
  sqlite3_stmt* range = nullptr;
  bool ready = false;
};

struct Engines {
  Orv orv;
  Lite lite;
  std::string error;

  Engines() {
    db::index::register_hooks();
    if (!orv.ready) error = "orv: " + orv.error;
    if (!lite.ready) error = "sqlite: " + lite.error;
  }
};

Engines& engines() {
  static Engines e;
  return e;
}

double ns_since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// ---- Equality ----

void BM_Eq(benchmark::State& state, bool cold) {
  Engines& e = engines();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Input& in = input();
  std::mt19937_64 rng(cold ? 3 : 2);
  const size_t set_size = cold ? 20000 : 100000;
  const size_t lookups = cold ? 20000 : 200000;
  std::vector<int64_t> set(set_size);
  for (auto& k : set) k = in.keys[rng() % kKeys];

  for (auto _ : state) {
    std::vector<double> orv_ns, lite_ns;
    orv_ns.reserve(lookups);
    lite_ns.reserve(lookups);
    std::vector<int64_t> rows;
    size_t orv_found = 0, lite_found = 0;
    if (!cold) {
      size_t n = 0;
      for (int64_t k : set) {
        if (!e.orv.query(db::index::Cond::eq(val::Val(k)), n) || !e.lite.find(k, rows)) {
          return state.SkipWithError((e.orv.error + e.lite.error).c_str());
        }
      }
    }
    for (size_t i = 0; i < lookups; ++i) {
      const int64_t k = set[i % set_size];
      if (cold) e.orv.empty_caches();
      size_t n = 0;
      auto t0 = Clock::now();
      if (!e.orv.query(db::index::Cond::eq(val::Val(k)), n)) return state.SkipWithError(e.orv.error.c_str());
      orv_ns.push_back(ns_since(t0));
      orv_found += n;
      if (cold) e.lite.empty_cache();
      t0 = Clock::now();
      if (!e.lite.find(k, rows)) return state.SkipWithError(e.lite.error.c_str());
      lite_ns.push_back(ns_since(t0));
      lite_found += rows.size();
    }
    if (orv_found != lite_found) return state.SkipWithError("the engines found different u counts");
    const double orv = median(orv_ns), lite = median(lite_ns);
    state.SetIterationTime(orv * 1e-9);
    state.counters["orv_p50_ns"] = orv;
    state.counters["sqlite_p50_ns"] = lite;
    state.counters["orv_vs_sqlite"] = lite / orv;
    state.counters["u_per_lookup"] = static_cast<double>(orv_found) / static_cast<double>(lookups);
    state.counters["height"] = static_cast<double>(e.orv.height);
  }
}
BENCHMARK_CAPTURE(BM_Eq, warm, false)->Name("Lookup/Eq/warm")->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_Eq, cold, true)->Name("Lookup/Eq/cold")->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);

// ---- Ranges ----

void BM_Range(benchmark::State& state, bool cold) {
  Engines& e = engines();
  if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
  const Input& in = input();
  std::mt19937_64 rng(cold ? 5 : 4);
  const size_t set_size = cold ? 2000 : 200;
  const size_t ranges = 2000;
  std::vector<std::pair<int64_t, int64_t>> set;
  for (size_t i = 0; i < set_size; ++i) {
    const uint64_t first = rng() % (kKeys - 2000);
    set.emplace_back(in.keys[first], in.keys[in.range_end(first)]);
  }

  for (auto _ : state) {
    double orv_ns = 0, lite_ns = 0;
    uint64_t orv_us = 0, lite_us = 0;
    std::vector<int64_t> rows;
    if (!cold) {
      size_t n = 0;
      for (const auto& [lo, hi] : set) {
        if (!e.orv.query(db::index::Cond::range(val::Val(lo), val::Val(hi)), n) || !e.lite.between(lo, hi, rows)) {
          return state.SkipWithError((e.orv.error + e.lite.error).c_str());
        }
      }
    }
    for (size_t i = 0; i < ranges; ++i) {
      const auto& [lo, hi] = set[i % set_size];
      if (cold) e.orv.empty_caches();
      size_t n = 0;
      auto t0 = Clock::now();
      if (!e.orv.query(db::index::Cond::range(val::Val(lo), val::Val(hi)), n)) {
        return state.SkipWithError(e.orv.error.c_str());
      }
      orv_ns += ns_since(t0);
      orv_us += n;
      if (cold) e.lite.empty_cache();
      t0 = Clock::now();
      if (!e.lite.between(lo, hi, rows)) return state.SkipWithError(e.lite.error.c_str());
      lite_ns += ns_since(t0);
      lite_us += rows.size();
    }
    if (orv_us != lite_us) return state.SkipWithError("the engines found different u counts");
    const double orv = orv_ns / static_cast<double>(orv_us), lite = lite_ns / static_cast<double>(lite_us);
    state.SetIterationTime(orv_ns * 1e-9 / static_cast<double>(ranges));
    state.counters["orv_ns_per_u"] = orv;
    state.counters["sqlite_ns_per_u"] = lite;
    state.counters["orv_vs_sqlite"] = lite / orv;
    state.counters["u_per_range"] = static_cast<double>(orv_us) / static_cast<double>(ranges);
  }
}
BENCHMARK_CAPTURE(BM_Range, warm, false)
    ->Name("Lookup/Range1000u/warm")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Range, cold, true)
    ->Name("Lookup/Range1000u/cold")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
