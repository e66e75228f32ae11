// Secondary index trees beside SQLite, and the key comparison.
//
// Tree/Write1M: the tree writer takes 10^6 ascending Int keys, each with 1
// to 8 u values (4.5 on average, every u in exactly one key, as in a VALUE
// index) as a codec-4 payload (u as 4-byte little-endian), writes its pages
// into a fresh database, then the root block, then syncs once. SQLite, on a
// table (u INTEGER PRIMARY KEY, k INTEGER) holding the same pairs (filled
// beforehand, not timed), runs CREATE INDEX ON t(k) (WAL, synchronous=FULL).
// Reported: both times, orv_vs_sqlite (> 1: the tree writer is faster) and
// how much of ours the final flush and sync took.
//
// CmpKeys/{Int,Str,Float}: ns per cmp_keys call over pairs of encoded keys
// of one kind.
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/index/secindex_key.h"
#include "engine/index/secindex_page.h"
#include "bench/int_pairs.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"

namespace {

using namespace orvdb;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_secindex_bench";
constexpr uint64_t kKeys = 1000000;

// ---- Input ----

struct Input : orvbench::IntPairs {
  std::vector<int64_t> key_of_u;  // by u - 1

  Input() : IntPairs(kKeys) {
    key_of_u.resize(us.size());
    for (uint64_t i = 0; i < kKeys; ++i) {
      for (uint32_t j = starts[i]; j < starts[i + 1]; ++j) key_of_u[us[j] - 1] = keys[i];
    }
  }
};

const Input& input() {
  static const Input in;
  return in;
}

struct Part {
  double seconds = 0;
};

template <class F>
bool timed(Part& part, F&& f) {
  const auto t0 = Clock::now();
  const bool ok = f();
  part.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok;
}

// ---- Orvdb ----

struct Orv : orvbench::OrvHandle {
  Orv() : OrvHandle(kProgram) {}

  bool write_tree() {
    const Input& in = input();
    auto f = orvbench::write_u32_tree(*db, in, 1);
    if (!check(f)) return false;
    if (!check(db->append_block_limit(format::kSecondaryRoot, {std::span<const uint8_t>(f->root)}, 0, std::nullopt))) {
      return false;
    }
    bytes = f->bytes + f->root.size();
    const auto t0 = Clock::now();
    const bool ok = check(db->storage.flush()) && check(db->storage.sync());
    sync_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return ok;
  }

  uint64_t bytes = 0;
  double sync_seconds = 0;
};

// ---- SQLite ----

struct Lite : orvbench::LiteConn {
  Lite() : LiteConn(kProgram) {
    if (!opened()) return;
    ready = exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-65536;"
                 " CREATE TABLE t(u INTEGER PRIMARY KEY, k INTEGER NOT NULL);") &&
            fill();
  }

  bool fill() {
    const Input& in = input();
    sqlite3_stmt* put = nullptr;
    if (!prepare("INSERT INTO t VALUES (?1, ?2)", &put)) return false;
    bool ok = exec("BEGIN");
    for (size_t u = 0; ok && u < in.key_of_u.size(); ++u) {
      sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(u + 1));
      sqlite3_bind_int64(put, 2, in.key_of_u[u]);
      ok = write(put);
    }
    sqlite3_finalize(put);
    return ok && exec("COMMIT") && exec("PRAGMA wal_checkpoint(TRUNCATE);");
  }

  bool index() { return exec("CREATE INDEX t_k ON t(k)"); }

  bool ready = false;
};

void BM_Write(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    Part orv, lite;
    uint64_t bytes = 0;
    double sync = 0;
    {
      Orv o;
      if (!o.db) return state.SkipWithError(o.error.c_str());
      if (!timed(orv, [&] { return o.write_tree(); })) return state.SkipWithError(o.error.c_str());
      bytes = o.bytes;
      sync = o.sync_seconds;
    }
    {
      Lite l;
      if (!l.ready) return state.SkipWithError(l.error.c_str());
      if (!timed(lite, [&] { return l.index(); })) return state.SkipWithError(l.error.c_str());
    }
    state.SetIterationTime(orv.seconds);
    state.counters["orv_ms"] = orv.seconds * 1e3;
    state.counters["orv_sync_ms"] = sync * 1e3;
    state.counters["sqlite_ms"] = lite.seconds * 1e3;
    state.counters["orv_vs_sqlite"] = lite.seconds / orv.seconds;
    state.counters["orv_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["pairs"] = static_cast<double>(in.us.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_Write)->Name("Tree/Write1M")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Key comparison ----

enum class Kind { Int, Str, Float };

std::vector<std::vector<uint8_t>> keys_of(Kind kind) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 4096; ++i) {
    val::Val v;
    switch (kind) {
      case Kind::Int: v = val::Val(static_cast<int64_t>(rng() % 2000000) - 1000000); break;
      case Kind::Str: v = val::Val("customer/" + std::to_string(rng() % 100000)); break;
      case Kind::Float: v = val::Val(static_cast<double>(static_cast<int64_t>(rng() % 2000000)) / 16.0); break;
    }
    out.push_back(db::secindex::encode_key_vec(v).value());
  }
  return out;
}

void BM_Cmp(benchmark::State& state, Kind kind) {
  const auto keys = keys_of(kind);
  const size_t n = keys.size();
  size_t i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    const auto c = db::secindex::cmp_keys(keys[i], keys[(i * 7 + 1) & (n - 1)]);
    sum += c < 0 ? -1 : c > 0 ? 1 : 0;
    i = (i + 1) & (n - 1);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Cmp, int, Kind::Int)->Name("CmpKeys/Int");
BENCHMARK_CAPTURE(BM_Cmp, str, Kind::Str)->Name("CmpKeys/Str");
BENCHMARK_CAPTURE(BM_Cmp, float, Kind::Float)->Name("CmpKeys/Float");

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
