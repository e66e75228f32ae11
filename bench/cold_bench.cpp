// Cold reads beside SQLite: what a fresh process pays to open a store and
// read one cell, measured by starting this program again as a child
// ("--child ...") for every run, so that no process-level cache is warm
// (the page cache is). The time is what the child measures from before its
// open to after its last read, on both sides; "peak_mib" is the child's
// peak resident size (this program's own few MiB included).
//
// Every store is filled in two shapes, each its own row (bench/user_fill.h):
//   batch: the engine's put_points, 1000 cells per call and per commit; the
//          child opens the database file with the engine and reads the
//          cells with get_cell_value.
//   user:  through the store, one cell per put as the program and the
//          server write (head upkeep, cell, journal entry), a commit every
//          1000 puts; v is the anchor (v x 100 000 000). The child opens the
//          store (Store::open) and reads with get_text, as the program does.
//
//   ColdRead/<shape>/<n>: a store of n cells (n/10 u of 10 v); the child
//                  reads the middle cell.
//   UBahn/<shape>/<k>: one store with a u of 10^4 versions and a u of 10,
//                  written version by version, the u's interleaved; the
//                  child reads one cell of the u with k versions.
//   AllUBahns/<shape>: a store of 100 u's of 10^4 versions (10^6 cells),
//                  written the same way; the child reads one cell of every u.
//
// SQLite runs in WAL mode with synchronous=FULL over a table keyed by
// (realm, u, v, lane) that holds the same texts, written in the same
// transactions (a commit every 1000 cells). Stores are built once per
// process, at their first row, and not timed; a filled store is read back
// in part before it is measured.
//
// Knobs: $ORV_BENCH_DIR (where the files live, else the system's temporary
// folder); $ORV_COLD_ROUNDS (children per side and row, default 5);
// $ORV_COLD_SIZES (ColdRead's cell counts, comma-separated, default
// 1000,10000,100000,1000000);
// $ORV_COLD_SHAPES ("batch", "user" or both, the default) leaves the other
// shape's rows out; the usual --benchmark_filter picks rows.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peak.h"
#include "bench/user_fill.h"
#include "core/store/store.h"
#include "engine/maint/register.h"
#include "engine/schema/db.h"
#include "engine/schema/sparse.h"

extern char** environ;

namespace {

using namespace orvdb;
using nat::Nat;
using orvbench::FillShape;
namespace sparse = db::sparse;

constexpr char kProgram[] = "orv_cold_bench";
constexpr uint64_t kRealm = 1;
constexpr uint64_t kPerCommit = 1000;
constexpr uint64_t kLongBahn = 10000;
constexpr uint64_t kShortBahn = 10;
constexpr uint64_t kBahns = 100;
constexpr uint64_t kBahnVersions = 10000;

std::string self_path;

std::string text(uint64_t u, uint64_t v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "cell u=%08llu v=%05llu .........", static_cast<unsigned long long>(u),
                static_cast<unsigned long long>(v));
  return std::string(buf, 32);
}

// Both sides of one data set, built once: the engine file (batch) or the
// store folder (user), and the SQLite file.
struct Pair {
  FillShape shape = FillShape::batch;
  std::string orv;
  std::string lite;
  std::string error;
};

// Writes the same cells to both sides, one (u, v) at a time; SQLite commits
// every kPerCommit cells, the engine side as its shape does.
class Writer {
 public:
  Writer(const std::string& folder, FillShape shape) : shape_(shape) {
    lite_path_ = folder + "/bench.sqlite";
    if (shape == FillShape::user) {
      orv_path_ = folder + "/store";
      fill_.emplace(orv_path_, kRealm, shape);
      if (!fill_->ok()) {
        error = fill_->error;
        return;
      }
    } else {
      orv_path_ = folder + "/bench.orvdb";
      auto r = db::Db::create(orv_path_, false, db::OpenOptions{});
      if (!r) {
        error = r.error().to_string();
        return;
      }
      db_ = std::move(*r);
      if (!check(db_->create_realm(Nat(kRealm), "cells", "", std::nullopt, Nat(0))) || !check(db_->commit())) return;
    }
    if (sqlite3_open(lite_path_.c_str(), &lite_) != SQLITE_OK) {
      error = "sqlite3_open failed";
      return;
    }
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
              " CREATE TABLE cells(realm INTEGER NOT NULL, u INTEGER NOT NULL, v INTEGER NOT NULL,"
              " lane INTEGER NOT NULL, val TEXT, PRIMARY KEY(realm, u, v, lane)) WITHOUT ROWID; BEGIN;")) {
      return;
    }
    if (sqlite3_prepare_v2(lite_, "INSERT OR REPLACE INTO cells VALUES (1, ?1, ?2, 0, ?3)", -1, &put_, nullptr) !=
        SQLITE_OK) {
      error = sqlite3_errmsg(lite_);
    }
  }
  ~Writer() {
    sqlite3_finalize(put_);
    sqlite3_close(lite_);
    if (db_) (void)db_->close(false);
  }
  bool ok() const { return error.empty(); }

  bool put(uint64_t u, uint64_t v) {
    if (!ok()) return false;
    const std::string t = text(u, v);
    sqlite3_bind_int64(put_, 1, static_cast<sqlite3_int64>(u));
    sqlite3_bind_int64(put_, 2, static_cast<sqlite3_int64>(v));
    sqlite3_bind_text(put_, 3, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(put_);
    sqlite3_reset(put_);
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(lite_);
      return false;
    }
    if (fill_) {
      if (!fill_->put(u, orvbench::anchor_v(v), t)) return failed_fill();
    } else {
      cells_.push_back(orvbench::text_cell(u, v, t));
    }
    if (++pending_ < kPerCommit) return true;
    return commit();
  }
  // Closes both as a program would at its end (the engine with a commit);
  // the user shape's store is read back in part.
  Pair finish() {
    Pair p{shape_, orv_path_, lite_path_, error};
    if (!ok() || !commit() || !exec("COMMIT;")) {
      p.error = error;
      return p;
    }
    if (fill_) {
      if (!fill_->finish()) p.error = fill_->error;
    } else {
      auto c = db_->close(true);
      db_.reset();
      if (!c) p.error = c.error().to_string();
    }
    return p;
  }

  std::string error;

 private:
  bool commit() {
    pending_ = 0;
    if (!fill_ && !cells_.empty()) {
      if (!check(db_->put_points(Nat(kRealm), std::move(cells_), 0, false, 10000)) || !check(db_->commit())) return false;
      cells_.clear();
    }
    return exec("COMMIT; BEGIN;");
  }
  bool failed_fill() {
    error = fill_->error;
    return false;
  }
  template <class T>
  bool check(const Result<T>& r) {
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }
  bool exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(lite_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    error = msg ? msg : "sqlite3_exec failed";
    sqlite3_free(msg);
    return false;
  }

  FillShape shape_;
  std::string orv_path_, lite_path_;
  db::Db::Handle db_;
  std::optional<orvbench::StoreFill> fill_;
  std::vector<sparse::CellInput> cells_;
  uint64_t pending_ = 0;
  sqlite3* lite_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
};

orvbench::Folder& data_folder() {
  static orvbench::Folder f(kProgram);
  return f;
}

// The data sets made so far, by shape and name; each is made at its first
// row and kept for the life of the process.
const Pair& data_set(FillShape shape, const std::string& name,
                     const std::function<void(Writer&)>& fill) {
  static std::map<std::pair<FillShape, std::string>, Pair> made;
  const auto key = std::make_pair(shape, name);
  if (auto it = made.find(key); it != made.end()) return it->second;
  std::string folder = data_folder() / (name + "-" + orvbench::shape_name(shape)).c_str();
  std::filesystem::create_directory(folder);
  Writer w(folder, shape);
  fill(w);
  return made[key] = w.finish();
}

const Pair& sized_store(FillShape shape, uint64_t n) {
  return data_set(shape, "sized" + std::to_string(n), [n](Writer& w) {
    for (uint64_t k = 0; k < n && w.put(1 + k / 10, 1 + k % 10); ++k) {
    }
  });
}

// Versions of several u's written over time: version 1 of every u, then
// version 2, and so on.
const Pair& bahn_store(FillShape shape, const std::string& name,
                       const std::vector<std::pair<uint64_t, uint64_t>>& bahns) {
  return data_set(shape, name, [&bahns](Writer& w) {
    uint64_t most = 0;
    for (const auto& b : bahns) most = std::max(most, b.second);
    for (uint64_t v = 1; w.ok() && v <= most; ++v) {
      for (const auto& [u, versions] : bahns) {
        if (v <= versions && !w.put(u, v)) return;
      }
    }
  });
}

const Pair& ubahn_store(FillShape shape) { return bahn_store(shape, "ubahn", {{1, kLongBahn}, {2, kShortBahn}}); }

const Pair& all_bahns_store(FillShape shape) {
  std::vector<std::pair<uint64_t, uint64_t>> bahns;
  for (uint64_t u = 1; u <= kBahns; ++u) bahns.emplace_back(u, kBahnVersions);
  return bahn_store(shape, "all", bahns);
}

// ---- The child: open, read the given cells, close ----

using Clock = std::chrono::steady_clock;

// What the child reports on its standard output: the seconds from before the
// open to after the last read, and its peak resident KiB (VmHWM: the rusage
// of a spawned child also counts the parent's memory before the exec).
void report(Clock::time_point t0) {
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.9f %llu\n", secs, static_cast<unsigned long long>(orvbench::status_kib("VmHWM").value_or(0)));
}

int child_orv(const std::string& path, const std::vector<std::pair<uint64_t, uint64_t>>& cells) {
  const auto t0 = Clock::now();
  auto r = db::Db::open_with(path, db::OpenOptions{});
  if (!r) {
    std::fprintf(stderr, "open: %s\n", r.error().to_string().c_str());
    return 2;
  }
  for (const auto& [u, v] : cells) {
    auto got = (*r)->get_cell_value(Nat(1), Nat(u), Nat(v), 0);
    if (!got || !*got || !(*got)->if_str() || *(*got)->if_str() != text(u, v)) {
      std::fprintf(stderr, "read u=%llu v=%llu: %s\n", static_cast<unsigned long long>(u),
                   static_cast<unsigned long long>(v), got ? "wrong or absent" : got.error().to_string().c_str());
      return 3;
    }
  }
  report(t0);
  return (*r)->close(false) ? 0 : 4;
}

int child_store(const std::string& dir, const std::vector<std::pair<uint64_t, uint64_t>>& cells) {
  const auto t0 = Clock::now();
  auto s = orvalin::store::Store::open(dir);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().to_string().c_str());
    return 2;
  }
  for (const auto& [u, v] : cells) {
    auto got = s->get_text(orvalin::model::Addr{kRealm, u, orvbench::anchor_v(v), orvalin::model::Lane::NL});
    if (!got || !*got || **got != text(u, v)) {
      std::fprintf(stderr, "read u=%llu v=%llu: %s\n", static_cast<unsigned long long>(u),
                   static_cast<unsigned long long>(v), got ? "wrong or absent" : got.error().to_string().c_str());
      return 3;
    }
  }
  report(t0);
  return std::move(*s).close() ? 0 : 4;
}

int child_lite(const std::string& path, const std::vector<std::pair<uint64_t, uint64_t>>& cells) {
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  int rc = 0;
  const auto t0 = Clock::now();
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT val FROM cells WHERE realm = 1 AND u = ?1 AND v = ?2 AND lane = 0", -1, &get,
                         nullptr) != SQLITE_OK) {
    rc = 2;
  }
  for (size_t i = 0; rc == 0 && i < cells.size(); ++i) {
    sqlite3_bind_int64(get, 1, static_cast<sqlite3_int64>(cells[i].first));
    sqlite3_bind_int64(get, 2, static_cast<sqlite3_int64>(cells[i].second));
    if (sqlite3_step(get) != SQLITE_ROW ||
        reinterpret_cast<const char*>(sqlite3_column_text(get, 0)) != text(cells[i].first, cells[i].second)) {
      rc = 3;
    }
    sqlite3_reset(get);
  }
  if (rc == 0) report(t0);
  sqlite3_finalize(get);
  sqlite3_close(db);
  return rc;
}

// argv: --child orv|store|lite PATH u:v ...
int run_child(int argc, char** argv) {
  if (argc < 4) return 1;
  std::vector<std::pair<uint64_t, uint64_t>> cells;
  for (int i = 4; i < argc; ++i) {
    unsigned long long u = 0, v = 0;
    if (std::sscanf(argv[i], "%llu:%llu", &u, &v) != 2) return 1;
    cells.emplace_back(u, v);
  }
  if (std::strcmp(argv[2], "orv") == 0) return child_orv(argv[3], cells);
  if (std::strcmp(argv[2], "store") == 0) return child_store(argv[3], cells);
  return child_lite(argv[3], cells);
}

// Runs one child; the open-and-read seconds it reports and its peak
// resident MiB.
bool spawn_child(const char* side, const std::string& path, const std::vector<std::pair<uint64_t, uint64_t>>& cells,
                 double& seconds, double& peak_mib, std::string& error) {
  std::vector<std::string> args{self_path, "--child", side, path};
  for (const auto& [u, v] : cells) args.push_back(std::to_string(u) + ":" + std::to_string(v));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) {
    error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self_path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (spawned != 0) {
    error = "posix_spawn failed";
    return false;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    error = "waitpid failed";
    return false;
  }
  unsigned long long kib = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(out.c_str(), "%lf %llu", &seconds, &kib) != 2) {
    error = std::string(side) + " child failed with status " + std::to_string(status);
    return false;
  }
  peak_mib = static_cast<double>(kib) / 1024.0;
  return true;
}

struct Figures {
  std::vector<double> ms;
  double peak_mib = 0;
  void add(double secs, double mib) {
    ms.push_back(secs * 1000);
    peak_mib = std::max(peak_mib, mib);
  }
  double at(double q) {
    std::sort(ms.begin(), ms.end());
    return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))];
  }
};

// $ORV_COLD_ROUNDS children per side (default 5), the sides alternating;
// the iteration time is the engine's median, the counters give
// min/median/max of both sides.
int rounds() {
  const char* e = std::getenv("ORV_COLD_ROUNDS");
  const int n = e ? std::atoi(e) : 0;
  return n > 0 ? n : 5;
}

void run(benchmark::State& state, const Pair& p, const std::vector<std::pair<uint64_t, uint64_t>>& cells) {
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const char* side = p.shape == FillShape::user ? "store" : "orv";
  Figures orv, lite;
  for (auto _ : state) {
    for (int i = 0; i < rounds(); ++i) {
      double secs = 0, mib = 0;
      std::string error;
      if (!spawn_child(side, p.orv, cells, secs, mib, error)) return state.SkipWithError(error.c_str());
      orv.add(secs, mib);
      if (!spawn_child("lite", p.lite, cells, secs, mib, error)) return state.SkipWithError(error.c_str());
      lite.add(secs, mib);
    }
    state.SetIterationTime(orv.at(0.5) / 1000);
  }
  state.counters["orv_min"] = orv.at(0);
  state.counters["orv_med"] = orv.at(0.5);
  state.counters["orv_max"] = orv.at(1);
  state.counters["lite_min"] = lite.at(0);
  state.counters["lite_med"] = lite.at(0.5);
  state.counters["lite_max"] = lite.at(1);
  state.counters["x_lite"] = orv.at(0.5) / lite.at(0.5);
  state.counters["orv_peak_mib"] = orv.peak_mib;
  state.counters["lite_peak_mib"] = lite.peak_mib;
  const std::filesystem::path orv_file =
      p.shape == FillShape::user ? orvalin::store::Store::db_path(p.orv) : std::filesystem::path(p.orv);
  std::error_code ec;
  state.counters["orv_file_mib"] = static_cast<double>(std::filesystem::file_size(orv_file, ec)) / 1048576.0;
  state.counters["lite_file_mib"] = static_cast<double>(std::filesystem::file_size(p.lite, ec)) / 1048576.0;
}

void cold_read(benchmark::State& state, FillShape shape, uint64_t n) {
  const uint64_t mid = n / 2;
  run(state, sized_store(shape, n), {{1 + mid / 10, 1 + mid % 10}});
}

void ubahn(benchmark::State& state, FillShape shape, uint64_t k) {
  run(state, ubahn_store(shape), {{k == kLongBahn ? 1 : 2, k / 2 + 1}});
}

void all_ubahns(benchmark::State& state, FillShape shape) {
  std::vector<std::pair<uint64_t, uint64_t>> cells;
  for (uint64_t u = 1; u <= kBahns; ++u) cells.emplace_back(u, kBahnVersions / 2 + 1);
  run(state, all_bahns_store(shape), cells);
}

// The rows of the shapes $ORV_COLD_SHAPES names (both by default), each
// shape's rows together so that its large stores are made once.
void register_rows() {
  const char* e = std::getenv("ORV_COLD_SHAPES");
  const std::string wanted = e && *e ? e : "batch,user";
  for (FillShape shape : {FillShape::batch, FillShape::user}) {
    const std::string name = orvbench::shape_name(shape);
    if (wanted.find(name) == std::string::npos) continue;
    auto tune = [](benchmark::internal::Benchmark* b) {
      b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    for (uint64_t n : orvbench::env_counts("ORV_COLD_SIZES", "1000,10000,100000,1000000")) {
      tune(benchmark::RegisterBenchmark(("ColdRead/" + name + "/" + std::to_string(n)).c_str(), cold_read, shape, n));
    }
    for (uint64_t k : {kShortBahn, kLongBahn}) {
      tune(benchmark::RegisterBenchmark(("UBahn/" + name + "/" + std::to_string(k)).c_str(), ubahn, shape, k));
    }
    tune(benchmark::RegisterBenchmark(("AllUBahns/" + name).c_str(), all_ubahns, shape));
  }
}

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace

int main(int argc, char** argv) {
  // The engine's upper layers, as every program of the system installs them
  // (the store does so itself): the batch shape's files get the same upkeep.
  orvdb::db::maint::register_hooks();
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return run_child(argc, argv);
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  self_path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv[0]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_rows();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
