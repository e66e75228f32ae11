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
// Compaction (copy, checkpoint, both deep verifications) runs beside VACUUM
// on the same rows, and its peak memory is measured for a small and a big
// source of the same recipe (below).
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/peak.h"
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

// Writes `records` records into realm 1 of a fresh database, then the first
// quarter again with new values and deletes the third quarter record by
// record; the error text in `error` when something fails.
bool fill_recs(db::Db& db, uint64_t records, std::string& error) {
  auto check = [&](const auto& r) {
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  };
  auto put = [&](uint64_t first, uint64_t n, int g) {
    db::dense::DenseRows::Rows r;
    r.rows.reserve(n);
    for (uint64_t k = first; k < first + n; ++k) {
      Row x = row(k, g);
      r.rows.push_back({val::Val(static_cast<long long>(x.id)), val::Val(static_cast<int>(x.cnt)), val::Val(x.score),
                        val::Val(std::move(x.name))});
    }
    return check(db.put_dense_batch(Nat(1), Nat(first + 1), db::dense::DenseRows{std::move(r)}, kShape, {}, 0, true));
  };
  const uint64_t quarter = records / 4;
  for (uint64_t k = 0; k < records; k += kBatch)
    if (!put(k, std::min(kBatch, records - k), 0)) return false;
  for (uint64_t k = 0; k < quarter; k += kBatch)
    if (!put(k, std::min(kBatch, quarter - k), 1)) return false;
  for (uint64_t k = 2 * quarter; k < 3 * quarter; ++k)
    if (!check(db::maint::delete_(db, Nat(1), Nat(k + 1), 0, false))) return false;
  return check(db.commit());
}

struct Orv : orvbench::OrvHandle {
  Orv() : OrvHandle(kProgram) {
    if (!db) return;
    if (!make_recs_realm(kShape) || !check(db->commit()) || !fill_recs(*db, kRecords, error)) {
      db.reset();
    }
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

// ---- Peak memory of compaction by source size ----
//
// Sources of the same recipe as above (first quarter superseded, third
// quarter deleted) at two sizes: 256 MiB and 2 GiB of file by default,
// ORV_COMPACT_SMALL_MIB and ORV_COMPACT_BIG_MIB set others (a smaller big
// source for quick runs). Each source is written by one child process and
// compacted in place by another, so the second one's peak resident size
// (ru_maxrss) is the compaction's; its growth above the resident size it
// started with is reported too. The goal: the big source's peak within 1.25x
// of the small one's.

// Bytes of source file per record of the recipe (the 400,000-record file).
constexpr double kSourceBytesPerRecord = 55.65;

uint64_t env_mib(const char* name, uint64_t fallback) {
  const char* e = std::getenv(name);
  if (!e || !*e) return fallback;
  const uint64_t v = std::strtoull(e, nullptr, 10);
  return v > 0 ? v : fallback;
}

// Runs `body` in a forked child; its exit status 0 means success. The
// child's resource use in `usage`.
bool in_child(const std::function<bool()>& body, struct rusage& usage) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct PeakOf {
  double peak_mib = 0;    // ru_maxrss of the compacting process
  double growth_mib = 0;  // its peak above its resident size at the start
  double open_growth_mib = 0;  // the same of an ordinary open and close
  double seconds = 0;
  double before_mib = 0;
  double after_mib = 0;
};

// What a measured child hands its parent.
struct ChildReport {
  double growth_mib;
  double seconds;
  uint64_t before;
  uint64_t after;
  char error[512];
};

// Runs `body` in a forked child, its peak growth measured around it, and
// hands the child's report back; the child's resource use in `usage`.
bool measured(const std::function<bool(ChildReport&)>& body, ChildReport& rep, struct rusage& usage) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const bool ran = in_child(
      [&] {
        ::close(fds[0]);
        ChildReport mine{};
        const orvbench::PeakGrowth growth;
        const auto t0 = Clock::now();
        const bool ok = body(mine);
        mine.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        mine.growth_mib = growth.mib();
        const bool sent = ::write(fds[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine);
        return sent && ok;
      },
      usage);
  ::close(fds[1]);
  rep = ChildReport{};
  const bool got = ::read(fds[0], &rep, sizeof rep) == static_cast<ssize_t>(sizeof rep);
  ::close(fds[0]);
  return ran && got;
}

// Keeps the error's text in the report; false.
bool put_error(ChildReport& rep, const std::string& text) {
  std::snprintf(rep.error, sizeof rep.error, "%s", text.c_str());
  return false;
}

bool compaction_peak(uint64_t mib, PeakOf& out, std::string& error) {
  orvbench::OrvHandle o(kProgram);
  if (!o.db || !o.make_recs_realm(kShape) || !o.check(o.db->commit()) || !o.check(o.db->close(false))) {
    error = o.error;
    return false;
  }
  const std::string path = o.db->path;
  o.db.reset();
  const auto records =
      static_cast<uint64_t>(static_cast<double>(mib) * 1048576.0 / kSourceBytesPerRecord) / 4 * 4;
  struct rusage usage {};
  ChildReport rep{};
  const bool built = measured(
      [&](ChildReport& r) {
        auto db = db::Db::open_with(path, db::OpenOptions{});
        if (!db) return put_error(r, db.error().to_string());
        std::string e;
        if (!fill_recs(**db, records, e)) return put_error(r, e);
        auto closed = (*db)->close(false);
        if (!closed) return put_error(r, closed.error().to_string());
        return true;
      },
      rep, usage);
  if (!built) {
    error = "writing the " + std::to_string(mib) + " MiB source: " + rep.error;
    return false;
  }
  // An ordinary open and close of the source, for comparison.
  if (!measured(
          [&](ChildReport& r) {
            auto db = db::Db::open_with(path, db::OpenOptions{});
            if (!db) return put_error(r, db.error().to_string());
            auto closed = (*db)->close(false);
            if (!closed) return put_error(r, closed.error().to_string());
            return true;
          },
          rep, usage)) {
    error = std::string("opening the source: ") + rep.error;
    return false;
  }
  out.open_growth_mib = rep.growth_mib;
  if (!measured(
          [&](ChildReport& r) {
            auto report = db::maint::compact_file(path, db::maint::CompactOptions{});
            if (!report) return put_error(r, report.error().to_string());
            r.before = static_cast<uint64_t>(report->get("before_bytes")->as_i64().value_or(0));
            r.after = static_cast<uint64_t>(report->get("after_bytes")->as_i64().value_or(0));
            return true;
          },
          rep, usage)) {
    error = std::string("compacting: ") + rep.error;
    return false;
  }
  out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  out.growth_mib = rep.growth_mib;
  out.seconds = rep.seconds;
  out.before_mib = static_cast<double>(rep.before) / 1048576.0;
  out.after_mib = static_cast<double>(rep.after) / 1048576.0;
  return true;
}

void BM_CompactPeak(benchmark::State& state) {
  db::maint::register_hooks();
  const uint64_t small = env_mib("ORV_COMPACT_SMALL_MIB", 256);
  const uint64_t big = env_mib("ORV_COMPACT_BIG_MIB", 2048);
  for (auto _ : state) {
    // Freed but resident heap pages of the earlier benchmarks would be
    // inherited by the children.
    ::malloc_trim(0);
    PeakOf s, b;
    std::string error;
    if (!compaction_peak(small, s, error) || !compaction_peak(big, b, error))
      return state.SkipWithError(error.c_str());
    state.SetIterationTime(b.seconds);
    state.counters["small_before_MiB"] = s.before_mib;
    state.counters["small_after_MiB"] = s.after_mib;
    state.counters["small_s"] = s.seconds;
    state.counters["small_peak_MiB"] = s.peak_mib;
    state.counters["small_growth_MiB"] = s.growth_mib;
    state.counters["small_open_growth_MiB"] = s.open_growth_mib;
    state.counters["big_before_MiB"] = b.before_mib;
    state.counters["big_after_MiB"] = b.after_mib;
    state.counters["big_s"] = b.seconds;
    state.counters["big_peak_MiB"] = b.peak_mib;
    state.counters["big_growth_MiB"] = b.growth_mib;
    state.counters["big_open_growth_MiB"] = b.open_growth_mib;
    state.counters["peak_big_vs_small"] = b.peak_mib / s.peak_mib;  // goal <= 1.25
    state.counters["growth_big_vs_small"] = s.growth_mib > 0 ? b.growth_mib / s.growth_mib : -1;
  }
}
BENCHMARK(BM_CompactPeak)->Name("CompactPeakRss/SmallVsBig")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
