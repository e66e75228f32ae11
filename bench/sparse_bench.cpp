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
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/sparse.h"
#include "engine/storage/db.h"

namespace {

using namespace orvdb;
namespace fsys = std::filesystem;
using nat::Nat;
namespace sparse = db::sparse;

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
  char buf[40];
  std::snprintf(buf, sizeof buf, "cell u=%08llu v=%05llu .........", static_cast<unsigned long long>(u),
                static_cast<unsigned long long>(v));
  return std::string(buf, 32);
}

fsys::path bench_root() {
  const char* dir = std::getenv("ORV_BENCH_DIR");
  return dir && *dir ? fsys::path(dir) : fsys::temp_directory_path();
}

// The process's folder (0700) under the bench root, removed at exit. The
// limiter log that the first database handle places beside its file stays
// in here for the life of the process.
const fsys::path& process_folder() {
  struct Root {
    fsys::path path;
    Root() {
      std::string tmpl = (bench_root() / "orv_sparse_bench.XXXXXX").string();
      if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Root() {
      std::error_code ec;
      if (!path.empty()) fsys::remove_all(path, ec);
    }
  };
  static Root root;
  return root.path;
}

// A fresh folder for one benchmark run, removed with its contents.
class Folder {
 public:
  Folder() {
    static uint64_t runs = 0;
    const fsys::path& root = process_folder();
    if (root.empty()) return;
    fsys::path p = root / ("run" + std::to_string(++runs));
    std::error_code ec;
    if (fsys::create_directory(p, ec)) path_ = std::move(p);
  }
  ~Folder() {
    std::error_code ec;
    if (!path_.empty()) fsys::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  fsys::path path_;
};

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

struct Orv {
  Folder folder;
  db::Db::Handle db;
  std::string error;

  Orv() {
    if (!folder.ok()) {
      error = "cannot make a folder under " + bench_root().string();
      return;
    }
    auto r = db::Db::create(folder / "bench.orvdb", false, db::OpenOptions{});
    if (!r) {
      error = r.error().to_string();
      return;
    }
    db = std::move(*r);
    if (auto c = db->create_realm(Nat(1), "cells", "", std::nullopt, Nat(0)); !c) {
      error = c.error().to_string();
      db.reset();
      return;
    }
    if (auto c = db->commit(); !c) {
      error = c.error().to_string();
      db.reset();
    }
  }
  ~Orv() {
    if (db) (void)db->close(false);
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
    auto r = db->put_points(Nat(1), std::move(cells), kLane, commit, 10000);
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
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

struct Lite {
  Folder folder;
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  std::string error;

  // exclusive: the connection keeps its locks (locking_mode=EXCLUSIVE), as
  // an engine handle keeps its lock file; reads then take no file locks.
  explicit Lite(bool exclusive) {
    if (!folder.ok()) {
      error = "cannot make a folder under " + bench_root().string();
      return;
    }
    if (sqlite3_open((folder / "bench.sqlite").c_str(), &db) != SQLITE_OK) {
      error = db ? sqlite3_errmsg(db) : "sqlite3_open failed";
      return;
    }
    if (exclusive && !exec("PRAGMA locking_mode=EXCLUSIVE;")) return;
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-65536;"
              " CREATE TABLE cells(realm INTEGER NOT NULL, u INTEGER NOT NULL, v INTEGER NOT NULL,"
              " lane INTEGER NOT NULL, val TEXT, PRIMARY KEY(realm, u, v, lane)) WITHOUT ROWID;")) {
      return;
    }
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO cells VALUES (1, ?1, ?2, 0, ?3)", -1, &put, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT val FROM cells WHERE realm = 1 AND u = ?1 AND v = ?2 AND lane = 0", -1,
                           &get, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
      sqlite3_finalize(put);
      put = nullptr;
    }
  }
  ~Lite() {
    sqlite3_finalize(put);
    sqlite3_finalize(get);
    sqlite3_close(db);
  }
  bool ready() const { return put != nullptr && get != nullptr; }
  bool exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    error = msg ? msg : "sqlite3_exec failed";
    sqlite3_free(msg);
    return false;
  }
  bool insert(uint64_t u, uint64_t v, const std::string& t) {
    sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(u));
    sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(v));
    sqlite3_bind_text(put, 3, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(put);
    sqlite3_reset(put);
    if (rc == SQLITE_DONE) return true;
    error = sqlite3_errmsg(db);
    return false;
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

// Which file system the syncs went to.
[[maybe_unused]] const bool kContext = [] {
  struct statfs sf {};
  const fsys::path root = bench_root();
  std::string type = "unknown";
  if (::statfs(root.c_str(), &sf) == 0) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(sf.f_type));
    type = hex;
    if (sf.f_type == 0xEF53) type = "ext4";
    if (sf.f_type == 0x01021994) type = "tmpfs (syncs cost nothing)";
    if (sf.f_type == 0x9123683E) type = "btrfs";
    if (sf.f_type == 0x58465342) type = "xfs";
  }
  benchmark::AddCustomContext("bench_dir", root.string() + " [" + type + "]");
  benchmark::AddCustomContext("sqlite", sqlite3_libversion());
  return true;
}();

}  // namespace
