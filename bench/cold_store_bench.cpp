// What a fresh process pays on the store and in the program, beside SQLite.
//
// Journal: a store with 100 000 journal entries (100 imports of 1000 cells)
// and a SQLite table holding the same rows (seq INTEGER PRIMARY KEY, op,
// realm, u, v, lane, user, ts_ms, name).
//   ColdStore/JournalStore: open the store and read the 100 000 entries
//     (Store::journal_each), against opening the SQLite file and stepping
//     the same rows with "WHERE seq > 0 ORDER BY seq LIMIT 100000".
//   ColdStore/JournalProgram: `orvalin_headless --local DIR journal --limit
//     100000` against the `sqlite3` shell's same query, each a process of
//     its own, output to /dev/null; the peak resident size of each child.
// Put: ColdStore/PutProgram: `orvalin_headless --local DIR put 7 1 v NL
//   TEXT` against the `sqlite3` shell inserting the same cell into a WAL
//   file with synchronous=FULL (one durable commit each, as the store's),
//   both starting empty.
//   ColdStore/PutProgram/<shape>/<n>: the same into a store of n cells
//   (n/10 u's of 10 texts, realm 7) and a SQLite table holding the same
//   rows; the puts go to new anchors of the middle u. The store is filled
//   in one of two shapes (bench/user_fill.h): "batch", the engine's
//   put_points 1000 cells per call, or "user", through the store one cell
//   per put (a commit every 1000 puts, $ORV_BENCH_PUTS_PER_COMMIT).
//
// Each benchmark alternates the two sides for 5 rounds and reports the min,
// median and max of each side's round time in milliseconds (a put round is
// the mean of 10 processes each) and the ratio of the medians (orv_vs_sqlite
// > 1: Orvalin is faster). $ORV_PUT_SIZES (default "1000,1000000") lists
// the filled stores' sizes. $ORV_BENCH_PROGRAM runs another build of the
// program in place of this tree's. Files live in fresh folders under $ORV_BENCH_DIR (else
// the system's temporary folder). $ORV_BENCH_BASELINE names a second build
// of the program that runs in the same rounds (base_ms_*), for before/after
// figures under the same load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/user_fill.h"
#include "core/store/store.h"

extern char** environ;

namespace {

using orvalin::model::JournalEntry;
using orvalin::store::ImportCell;
using orvalin::store::Store;
using orvalin::store::StoreRole;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_cold_store_bench";
constexpr char kSqliteShell[] = "/usr/bin/sqlite3";
constexpr uint64_t kRealm = 7;
constexpr uint64_t kJournalUs = 100;
constexpr uint64_t kCellsPerU = 1000;
constexpr uint64_t kLimit = 100000;
constexpr int kRounds = 5;
constexpr int kProcsPerRound = 10;
constexpr char kJournalQuery[] =
    "SELECT seq, op, realm, u, v, lane, user, ts_ms, name FROM journal WHERE seq > 0 ORDER BY seq LIMIT 100000";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- Child processes ----

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  long max_rss_kib = 0;
  std::string error;
};

// Runs argv with stdout and stderr on /dev/null and waits for it.
ChildRun run_child(const std::vector<std::string>& args) {
  ChildRun run;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    run.error = "cannot start " + args[0];
    return run;
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) {
    run.error = "wait4 failed";
    return run;
  }
  run.seconds = seconds_since(t0);
  run.max_rss_kib = ru.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.ok) run.error = args[0] + " " + (args.size() > 3 ? args[3] : "") + " failed";
  return run;
}

bool have_sqlite_shell() { return ::access(kSqliteShell, X_OK) == 0; }

// The peak resident size of a child is read through /usr/bin/time: a child
// spawned from this process inherits its peak (the large fixture) into
// ru_maxrss, one started by the small `time` program does not.
constexpr char kTime[] = "/usr/bin/time";

ChildRun run_child_peak(const std::vector<std::string>& args, const std::string& peak_file) {
  if (::access(kTime, X_OK) != 0) {
    ChildRun run = run_child(args);
    run.max_rss_kib = -1;
    return run;
  }
  std::vector<std::string> wrapped{kTime, "-f", "%M", "-o", peak_file};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  ChildRun run = run_child(wrapped);
  std::ifstream f(peak_file);
  long kib = -1;
  f >> kib;
  run.max_rss_kib = kib;
  return run;
}

// The program under test; $ORV_BENCH_PROGRAM names another build of it (to
// set two builds side by side).
std::string program() {
  const char* other = std::getenv("ORV_BENCH_PROGRAM");
  return other && *other ? std::string(other) : std::string(ORV_HEADLESS_BIN);
}

// A second build run in the same rounds ($ORV_BENCH_BASELINE), so that a
// before/after comparison sees the same machine load; empty: none.
std::string baseline() {
  const char* other = std::getenv("ORV_BENCH_BASELINE");
  return other && *other ? std::string(other) : std::string();
}

// ---- Figures ----

struct Spread {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double at(size_t i) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(i, s.size() - 1)];
  }
  double min() const { return at(0); }
  double median() const { return at(v.size() / 2); }
  double max() const { return at(v.size() - 1); }
};

void report(benchmark::State& state, const Spread& orv, const Spread& lite) {
  state.counters["orv_ms_min"] = orv.min() * 1e3;
  state.counters["orv_ms_med"] = orv.median() * 1e3;
  state.counters["orv_ms_max"] = orv.max() * 1e3;
  state.counters["sqlite_ms_min"] = lite.min() * 1e3;
  state.counters["sqlite_ms_med"] = lite.median() * 1e3;
  state.counters["sqlite_ms_max"] = lite.max() * 1e3;
  state.counters["orv_vs_sqlite"] = lite.median() / orv.median();
  state.SetIterationTime(orv.median());
}

void report_base(benchmark::State& state, const Spread& base) {
  if (base.v.empty()) return;
  state.counters["base_ms_min"] = base.min() * 1e3;
  state.counters["base_ms_med"] = base.median() * 1e3;
  state.counters["base_ms_max"] = base.max() * 1e3;
}

// ---- The journal store and its SQLite twin ----

struct JournalFixture {
  orvbench::Folder folder{kProgram};
  std::string dir;
  std::string lite_path;
  std::string error;

  JournalFixture() {
    if (!folder.ok()) {
      error = orvbench::no_folder();
      return;
    }
    dir = folder / "store";
    lite_path = folder / "journal.sqlite";
    if (!build_store() || !build_lite()) return;
  }

  bool build_store() {
    auto s = Store::create(dir, StoreRole::local);
    if (!s) return fail(s.error().to_string());
    if (auto r = s->create_realm_owned(kRealm, "Bench", "", "bench", std::nullopt); !r) {
      return fail(r.error().to_string());
    }
    // One import per u-Bahn: one journal row per cell, one commit each.
    for (uint64_t u = 1; u <= kJournalUs && s->journal_head() < kLimit; ++u) {
      std::vector<ImportCell> cells;
      const uint64_t n = std::min(kCellsPerU, kLimit - s->journal_head());
      for (uint64_t k = 0; k < n; ++k) {
        cells.push_back(ImportCell{orvalin::store::kAnchorStride * (k + 1), orvalin::model::Lane::NL,
                                   "cell " + std::to_string(u) + "/" + std::to_string(k)});
      }
      if (auto r = s->import_cells(kRealm, u, cells, "bench"); !r) return fail(r.error().to_string());
    }
    if (s->journal_head() < kLimit) return fail("the journal is shorter than the limit");
    // The scenes a start seeds, so that no timed start writes them.
    if (auto r = s->limiter_seed_all(); !r) return fail(r.error().to_string());
    if (auto r = std::move(*s).close(); !r) return fail(r.error().to_string());
    return true;
  }

  bool build_lite() {
    auto s = Store::open(dir);
    if (!s) return fail(s.error().to_string());
    auto entries = s->journal_since(0, kLimit);
    if (!entries) return fail(entries.error().to_string());
    (void)std::move(*s).close();
    sqlite3* db = nullptr;
    if (sqlite3_open(lite_path.c_str(), &db) != SQLITE_OK) {
      sqlite3_close(db);
      return fail("sqlite3_open failed");
    }
    bool ok = sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; CREATE TABLE journal(seq INTEGER PRIMARY KEY, op TEXT, realm "
                           "INTEGER, u INTEGER, v INTEGER, lane INTEGER, user TEXT, ts_ms INTEGER, name TEXT);"
                           " BEGIN",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* ins = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO journal VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", -1, &ins,
                                  nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < entries->size(); ++i) {
      const JournalEntry& e = (*entries)[i];
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(e.seq));
      sqlite3_bind_text(ins, 2, std::string(e.op.name()).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 3, static_cast<sqlite3_int64>(e.addr.realm));
      sqlite3_bind_int64(ins, 4, static_cast<sqlite3_int64>(e.addr.u));
      sqlite3_bind_int64(ins, 5, static_cast<sqlite3_int64>(e.addr.v));
      sqlite3_bind_int64(ins, 6, e.addr.lane.number());
      sqlite3_bind_text(ins, 7, e.user.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 8, static_cast<sqlite3_int64>(e.ts_ms));
      sqlite3_bind_text(ins, 9, e.name.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(ins) == SQLITE_DONE;
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok ? true : fail("cannot fill the SQLite journal");
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
};

JournalFixture& journal_fixture() {
  static JournalFixture f;
  return f;
}

// Opens the store and reads the entries; the count read, or none.
std::optional<uint64_t> orv_journal(const JournalFixture& f, std::string& error) {
  auto s = Store::open(f.dir);
  if (!s) {
    error = s.error().to_string();
    return std::nullopt;
  }
  uint64_t n = 0;
  uint64_t bytes = 0;
  auto r = s->journal_each(0, kLimit, [&](const JournalEntry& e) -> orvalin::Result<void> {
    ++n;
    bytes += e.user.size() + e.name.size();
    return {};
  });
  (void)std::move(*s).close();
  if (!r) {
    error = r.error().to_string();
    return std::nullopt;
  }
  benchmark::DoNotOptimize(bytes);
  return n;
}

std::optional<uint64_t> lite_journal(const JournalFixture& f, std::string& error) {
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  uint64_t n = 0;
  uint64_t bytes = 0;
  if (sqlite3_open_v2(f.lite_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kJournalQuery, -1, &q, nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "sqlite3_open failed";
    sqlite3_close(db);
    return std::nullopt;
  }
  while (sqlite3_step(q) == SQLITE_ROW) {
    JournalEntry e;
    e.seq = static_cast<uint64_t>(sqlite3_column_int64(q, 0));
    e.addr.realm = static_cast<uint64_t>(sqlite3_column_int64(q, 2));
    e.addr.u = static_cast<uint64_t>(sqlite3_column_int64(q, 3));
    e.addr.v = static_cast<uint64_t>(sqlite3_column_int64(q, 4));
    e.user = reinterpret_cast<const char*>(sqlite3_column_text(q, 6));
    e.ts_ms = static_cast<uint64_t>(sqlite3_column_int64(q, 7));
    e.name = reinterpret_cast<const char*>(sqlite3_column_text(q, 8));
    bytes += e.user.size() + e.name.size() + std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(q, 1))).size();
    ++n;
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  benchmark::DoNotOptimize(bytes);
  return n;
}

void BM_JournalStore(benchmark::State& state) {
  JournalFixture& f = journal_fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    Spread orv, lite;
    std::string error;
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = Clock::now();
      auto n = orv_journal(f, error);
      if (!n || *n != kLimit) return state.SkipWithError(n ? "the store read a wrong count" : error.c_str());
      orv.add(seconds_since(t0));
      t0 = Clock::now();
      n = lite_journal(f, error);
      if (!n || *n != kLimit) return state.SkipWithError(n ? "SQLite read a wrong count" : error.c_str());
      lite.add(seconds_since(t0));
    }
    report(state, orv, lite);
  }
}
BENCHMARK(BM_JournalStore)->Name("ColdStore/JournalStore")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JournalProgram(benchmark::State& state) {
  JournalFixture& f = journal_fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  if (!have_sqlite_shell()) return state.SkipWithError("no sqlite3 shell at /usr/bin/sqlite3");
  const std::vector<std::string> orv_args{program(), "--local", f.dir, "journal", "--limit", "100000"};
  const std::vector<std::string> lite_args{kSqliteShell, f.lite_path, kJournalQuery};
  std::vector<std::string> base_args = orv_args;
  base_args[0] = baseline();
  // The same with a hundredth of the limit: rows stream, so the peak should not follow the limit.
  std::vector<std::string> small_args = orv_args;
  small_args.back() = "1000";
  const std::string peak_file = f.folder / "peak.txt";
  for (auto _ : state) {
    Spread orv, lite, base;
    long orv_rss = 0, lite_rss = 0, base_rss = 0, small_rss = 0;
    for (int r = 0; r < kRounds; ++r) {
      ChildRun a = run_child_peak(orv_args, peak_file);
      if (!a.ok) return state.SkipWithError(a.error.c_str());
      ChildRun s = run_child_peak(small_args, peak_file);
      if (!s.ok) return state.SkipWithError(s.error.c_str());
      small_rss = std::max(small_rss, s.max_rss_kib);
      ChildRun b = run_child_peak(lite_args, peak_file);
      if (!b.ok) return state.SkipWithError(b.error.c_str());
      orv.add(a.seconds);
      lite.add(b.seconds);
      orv_rss = std::max(orv_rss, a.max_rss_kib);
      lite_rss = std::max(lite_rss, b.max_rss_kib);
      if (!base_args[0].empty()) {
        ChildRun c = run_child_peak(base_args, peak_file);
        if (!c.ok) return state.SkipWithError(c.error.c_str());
        base.add(c.seconds);
        base_rss = std::max(base_rss, c.max_rss_kib);
      }
    }
    report(state, orv, lite);
    report_base(state, base);
    state.counters["orv_peak_rss_mib"] = static_cast<double>(orv_rss) / 1024.0;
    state.counters["orv_peak_rss_limit1000_mib"] = static_cast<double>(small_rss) / 1024.0;
    state.counters["sqlite_peak_rss_mib"] = static_cast<double>(lite_rss) / 1024.0;
    if (!base.v.empty()) state.counters["base_peak_rss_mib"] = static_cast<double>(base_rss) / 1024.0;
  }
}
BENCHMARK(BM_JournalProgram)->Name("ColdStore/JournalProgram")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Put through the program ----

// A store of n cells in realm 7 (u = 1 + k / 10, anchors 1..10) in the
// given shape and a SQLite table of the same rows; the error text, if any.
std::optional<std::string> fill_put_stores(const std::string& dir, const std::string& lite_path,
                                           orvbench::FillShape shape, uint64_t n) {
  auto text = [](uint64_t k) { return "filled text number " + std::to_string(k); };
  {
    orvbench::StoreFill fill(dir, kRealm, shape);
    for (uint64_t k = 0; k < n && fill.put(1 + k / 10, orvbench::anchor_v(1 + k % 10), text(k)); ++k) {
    }
    if (!fill.finish()) return fill.error;
  }
  // The program runs as on a store made by `local init`, limiter log on.
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(dir) / "orvdb_config.toml", ec);
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  bool ok = sqlite3_open(lite_path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "INSERT INTO cell VALUES (7, ?1, ?2, 0, ?3)", -1, &ins, nullptr) == SQLITE_OK;
  for (uint64_t k = 0; ok && k < n; ++k) {
    const std::string t = text(k);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(1 + k / 10));
    sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(orvbench::anchor_v(1 + k % 10)));
    sqlite3_bind_text(ins, 3, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!ok) return std::string("cannot fill the SQLite table");
  return std::nullopt;
}

// n == 0: both start empty; else filled with n cells in `shape` first.
void BM_PutProgram(benchmark::State& state, orvbench::FillShape shape, uint64_t n) {
  if (!have_sqlite_shell()) return state.SkipWithError("no sqlite3 shell at /usr/bin/sqlite3");
  orvbench::Folder folder{kProgram};
  if (!folder.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  const std::string dir = folder / "store";
  const std::string lite_path = folder / "cells.sqlite";
  ChildRun setup = run_child({kSqliteShell, lite_path,
                              "PRAGMA journal_mode=WAL; CREATE TABLE cell(realm INTEGER NOT NULL, u INTEGER NOT NULL,"
                              " v INTEGER NOT NULL, lane INTEGER NOT NULL, text TEXT NOT NULL,"
                              " PRIMARY KEY (realm, u, v, lane));"});
  if (!setup.ok) return state.SkipWithError("cannot create the SQLite table");
  if (n == 0) {
    auto s = Store::create(dir, StoreRole::local);
    if (!s) return state.SkipWithError(s.error().to_string().c_str());
    if (auto r = s->create_realm_owned(kRealm, "Bench", "", "bench", std::nullopt); !r) {
      return state.SkipWithError(r.error().to_string().c_str());
    }
    (void)std::move(*s).close();
  } else if (auto error = fill_put_stores(dir, lite_path, shape, n)) {
    return state.SkipWithError(error->c_str());
  }
  // The puts: new anchors of u 1 of an empty store, past the filled ten of
  // the middle u otherwise.
  const std::string u = std::to_string(n == 0 ? 1 : 1 + n / 20);
  const uint64_t first_anchor = n == 0 ? 0 : 10;
  const std::string bin = program();
  uint64_t k = 0;
  auto orv_put = [&]() {
    ++k;
    const std::string v = std::to_string(orvalin::store::kAnchorStride * (first_anchor + k));
    return run_child({bin, "--local", dir, "put", "7", u, v, "NL", "text number " + std::to_string(k)});
  };
  auto lite_put = [&]() {
    const std::string v = std::to_string(orvalin::store::kAnchorStride * (first_anchor + k));
    return run_child({kSqliteShell, lite_path,
                      "PRAGMA synchronous=FULL; INSERT INTO cell VALUES (7, " + u + ", " + v + ", 0, 'text number " +
                          std::to_string(k) + "');"});
  };
  const std::string base_bin = baseline();
  auto base_put = [&]() {
    ++k;
    const std::string v = std::to_string(orvalin::store::kAnchorStride * (first_anchor + k));
    return run_child({base_bin, "--local", dir, "put", "7", u, v, "NL", "text number " + std::to_string(k)});
  };
  // The first start seeds the limiter scenes; not timed.
  if (ChildRun w = orv_put(); !w.ok) return state.SkipWithError(w.error.c_str());
  if (ChildRun w = lite_put(); !w.ok) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    Spread orv, lite, base;
    for (int r = 0; r < kRounds; ++r) {
      double a = 0, b = 0, c = 0;
      for (int i = 0; i < kProcsPerRound; ++i) {
        ChildRun x = orv_put();
        if (!x.ok) return state.SkipWithError(x.error.c_str());
        ChildRun y = lite_put();
        if (!y.ok) return state.SkipWithError(y.error.c_str());
        a += x.seconds;
        b += y.seconds;
        if (!base_bin.empty()) {
          ChildRun z = base_put();
          if (!z.ok) return state.SkipWithError(z.error.c_str());
          c += z.seconds;
        }
      }
      orv.add(a / kProcsPerRound);
      lite.add(b / kProcsPerRound);
      if (!base_bin.empty()) base.add(c / kProcsPerRound);
    }
    report(state, orv, lite);
    report_base(state, base);
  }
}

[[maybe_unused]] const bool kPutRows = [] {
  auto tune = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  tune(benchmark::RegisterBenchmark("ColdStore/PutProgram", BM_PutProgram, orvbench::FillShape::batch, uint64_t{0}));
  for (orvbench::FillShape shape : {orvbench::FillShape::batch, orvbench::FillShape::user}) {
    for (uint64_t n : orvbench::env_counts("ORV_PUT_SIZES", "1000,1000000")) {
      const std::string name =
          std::string("ColdStore/PutProgram/") + orvbench::shape_name(shape) + "/" + std::to_string(n);
      tune(benchmark::RegisterBenchmark(name.c_str(), BM_PutProgram, shape, n));
    }
  }
  return true;
}();

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
