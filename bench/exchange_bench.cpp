// Export beside a plain write: a database with 10^6 dense records (realm 1,
// a four-field shape: id u64, cnt i32, score f64, name utf8 of 11 bytes) and
// 10^6 sparse cells (realm 2, 1000 u x 1000 v, small integers and texts),
// committed, exported as realms [1, 2] into an exchange file; against it
// write(2) of the same byte count in 1 MiB pieces into a fresh file with one
// final fsync, in the same run and folder.
//
// Counters: the export's MiB/s, the plain write's MiB/s, their ratio
// (export_vs_write >= 0.5 is the goal), and with compression the export's
// MiB/s over the uncompressed byte count and the size ratio
// (compressed / uncompressed). The building of the database is not timed;
// each side runs three times, alternating, and the shortest run counts.
//
// Import beside SQLite: the same export file imported into an empty
// database (the import commits once), against SQLite inserting the same
// records and cells into two tables in one transaction (WAL,
// synchronous=FULL), in the same run and folder; each side three times,
// alternating, the shortest run counts. Counters: import_MiB_per_s,
// import_vs_sqlite (sqlite seconds / import seconds, goal >= 1.0) and
// export_plus_import_s_per_GiB of the export file.
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/maint/exchange_export.h"
#include "engine/maint/exchange_import.h"
#include "engine/maint/register.h"
#include "engine/schema/db.h"
#include "engine/schema/dense.h"
#include "engine/schema/sparse.h"
#include "engine/value/codec.h"

namespace {

using namespace orvdb;
using nat::Nat;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_exchange_bench";
constexpr uint64_t kRecords = 1000000;
constexpr uint64_t kCellsSide = 1000;  // kCellsSide^2 cells
constexpr uint64_t kBatch = 50000;
constexpr uint64_t kShape = 1;

struct Orv : orvbench::OrvHandle {
  Orv() : OrvHandle(kProgram) {
    if (!db) return;
    if (!make_recs_realm(kShape) ||
        !check(db->create_realm(Nat(2), "cells", "", std::nullopt, Nat(0))) || !check(db->commit()) || !fill())
      db.reset();
  }

  bool fill() {
    for (uint64_t first = 0; first < kRecords; first += kBatch) {
      db::dense::DenseRows::Rows r;
      r.rows.reserve(kBatch);
      for (uint64_t k = first; k < first + kBatch; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "rec-%07llu", static_cast<unsigned long long>(k));
        r.rows.push_back({val::Val(static_cast<long long>(k * 2654435761u % (uint64_t{1} << 40))),
                          val::Val(static_cast<int>(k % 100000) - 50000), val::Val(static_cast<double>(k) * 0.25),
                          val::Val(std::string(name))});
      }
      if (!check(db->put_dense_batch(Nat(1), Nat(first + 1), db::dense::DenseRows{std::move(r)}, kShape, {}, 0,
                                     false)))
        return false;
    }
    std::vector<db::sparse::CellInput> cells;
    for (uint64_t u = 1; u <= kCellsSide; ++u) {
      for (uint64_t v = 1; v <= kCellsSide; ++v) {
        db::sparse::CellInput c;
        c.u = Nat(u);
        c.v = Nat(v);
        if (v % 2) {
          c.value = val::Val(static_cast<long long>(u * v));
          c.type_code = static_cast<uint8_t>(codec::TypeCode::I64);
        } else {
          char text[24];
          std::snprintf(text, sizeof text, "c%llu", static_cast<unsigned long long>(u * 7 + v));
          c.value = val::Val(std::string(text));
          c.type_code = static_cast<uint8_t>(codec::TypeCode::Utf8);
        }
        cells.push_back(std::move(c));
      }
      if (cells.size() >= kBatch) {
        if (!check(db->put_points(Nat(2), std::move(cells), 0, false, 10000))) return false;
        cells.clear();
      }
    }
    if (!cells.empty() && !check(db->put_points(Nat(2), std::move(cells), 0, false, 10000))) return false;
    return check(db->commit());
  }

  // Seconds of one export; its file's size in `bytes`.
  double export_once(bool compress, const std::string& path, uint64_t& bytes) {
    db::exchange::ExportOptions o;
    o.unit = db::exchange::RealmsUnit{{Nat(1), Nat(2)}};
    o.output = db::exchange::ToPath{path};
    o.compress = compress;
    auto t0 = Clock::now();
    auto r = db::exchange::export_data(*db, o);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!check(r)) return -1;
    bytes = static_cast<uint64_t>(*r->report.get("bytes")->as_i64());
    ::unlink(path.c_str());
    return s;
  }
};

// Seconds to write `bytes` in 1 MiB pieces and fsync once.
double plain_write(const std::string& path, uint64_t bytes) {
  std::vector<char> buf(1u << 20, 'x');
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  for (uint64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    ssize_t w = ::write(fd, buf.data(), n);
    if (w <= 0) {
      ::close(fd);
      return -1;
    }
    left -= static_cast<uint64_t>(w);
  }
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::unlink(path.c_str());
  return ok ? s : -1;
}

void BM_Export(benchmark::State& state) {
  db::maint::register_hooks();
  Orv o;
  if (!o.db) {
    state.SkipWithError(o.error.c_str());
    return;
  }
  const std::string file = o.folder / "out.orvx";
  const std::string plain = o.folder / "plain.bin";
  for (auto _ : state) {
    double orv = 1e300, raw = 1e300, packed = 1e300;
    uint64_t bytes = 0, packed_bytes = 0;
    for (int round = 0; round < 3; ++round) {
      double a = o.export_once(false, file, bytes);
      if (a < 0) break;
      double b = plain_write(plain, bytes);
      double c = o.export_once(true, file, packed_bytes);
      if (b < 0 || c < 0) {
        a = -1;
        break;
      }
      orv = std::min(orv, a);
      raw = std::min(raw, b);
      packed = std::min(packed, c);
    }
    if (orv == 1e300 || raw == 1e300) {
      state.SkipWithError(o.error.empty() ? "run failed" : o.error.c_str());
      return;
    }
    state.SetIterationTime(orv);
    const double mib = static_cast<double>(bytes) / 1048576.0;
    state.counters["export_MiB_per_s"] = mib / orv;
    state.counters["write_MiB_per_s"] = mib / raw;
    state.counters["export_vs_write"] = raw / orv;
    state.counters["export_MiB"] = mib;
    state.counters["zlib_export_MiB_per_s"] = mib / packed;
    state.counters["zlib_size_ratio"] = static_cast<double>(packed_bytes) / static_cast<double>(bytes);
  }
}

// Seconds of one import of `file` into a fresh database in `folder`.
double import_once(const std::string& folder, const std::string& file, std::string& error) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  auto made = db::Db::create(folder + "/imp.orvdb", false, db::OpenOptions{});
  if (!made) {
    error = made.error().to_string();
    return -1;
  }
  auto t0 = Clock::now();
  auto r = db::exchange::import_data(**made, file, {});
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) error = r.error().to_string();
  (void)(*made)->close(false);
  made->reset();
  std::filesystem::remove_all(folder, ec);
  return r ? s : -1;
}

// Seconds for SQLite to insert the benchmark's records and cells in one
// transaction into a fresh WAL database with synchronous=FULL.
double sqlite_once(const std::string& path, std::string& error) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
  auto t0 = Clock::now();
  sqlite3* lite = nullptr;
  if (sqlite3_open(path.c_str(), &lite) != SQLITE_OK) {
    sqlite3_close(lite);
    error = "sqlite3_open failed";
    return -1;
  }
  bool ok = sqlite3_exec(lite,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                         "CREATE TABLE recs (u INTEGER PRIMARY KEY, id INTEGER, cnt INTEGER, score REAL, name TEXT);"
                         "CREATE TABLE cells (u INTEGER, v INTEGER, value, PRIMARY KEY (u, v)) WITHOUT ROWID;"
                         "BEGIN",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* rec = nullptr;
  sqlite3_stmt* cell = nullptr;
  ok = ok && sqlite3_prepare_v2(lite, "INSERT INTO recs VALUES (?1, ?2, ?3, ?4, ?5)", -1, &rec, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(lite, "INSERT INTO cells VALUES (?1, ?2, ?3)", -1, &cell, nullptr) == SQLITE_OK;
  for (uint64_t k = 0; ok && k < kRecords; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "rec-%07llu", static_cast<unsigned long long>(k));
    sqlite3_bind_int64(rec, 1, static_cast<sqlite3_int64>(k + 1));
    sqlite3_bind_int64(rec, 2, static_cast<sqlite3_int64>(k * 2654435761u % (uint64_t{1} << 40)));
    sqlite3_bind_int(rec, 3, static_cast<int>(k % 100000) - 50000);
    sqlite3_bind_double(rec, 4, static_cast<double>(k) * 0.25);
    sqlite3_bind_text(rec, 5, name, -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(rec) == SQLITE_DONE;
    sqlite3_reset(rec);
  }
  for (uint64_t u = 1; ok && u <= kCellsSide; ++u) {
    for (uint64_t v = 1; ok && v <= kCellsSide; ++v) {
      sqlite3_bind_int64(cell, 1, static_cast<sqlite3_int64>(u));
      sqlite3_bind_int64(cell, 2, static_cast<sqlite3_int64>(v));
      if (v % 2) {
        sqlite3_bind_int64(cell, 3, static_cast<sqlite3_int64>(u * v));
      } else {
        char text[24];
        std::snprintf(text, sizeof text, "c%llu", static_cast<unsigned long long>(u * 7 + v));
        sqlite3_bind_text(cell, 3, text, -1, SQLITE_TRANSIENT);
      }
      ok = sqlite3_step(cell) == SQLITE_DONE;
      sqlite3_reset(cell);
    }
  }
  sqlite3_finalize(rec);
  sqlite3_finalize(cell);
  ok = ok && sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) error = sqlite3_errmsg(lite);
  sqlite3_close(lite);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
  return ok ? s : -1;
}

void BM_Import(benchmark::State& state) {
  db::maint::register_hooks();
  Orv o;
  if (!o.db) {
    state.SkipWithError(o.error.c_str());
    return;
  }
  const std::string file = o.folder / "in.orvx";
  const std::string target = o.folder / "target";
  const std::string lite = o.folder / "lite.sqlite";
  for (auto _ : state) {
    db::exchange::ExportOptions eo;
    eo.unit = db::exchange::RealmsUnit{{Nat(1), Nat(2)}};
    eo.output = db::exchange::ToPath{file};
    auto t0 = Clock::now();
    auto exported = db::exchange::export_data(*o.db, eo);
    const double export_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!o.check(exported)) {
      state.SkipWithError(o.error.c_str());
      return;
    }
    const uint64_t bytes = static_cast<uint64_t>(*exported->report.get("bytes")->as_i64());
    double imp = 1e300, sql = 1e300;
    std::string error;
    for (int round = 0; round < 3; ++round) {
      const double a = import_once(target, file, error);
      const double b = sqlite_once(lite, error);
      if (a < 0 || b < 0) {
        state.SkipWithError(error.c_str());
        return;
      }
      imp = std::min(imp, a);
      sql = std::min(sql, b);
    }
    ::unlink(file.c_str());
    state.SetIterationTime(imp);
    const double mib = static_cast<double>(bytes) / 1048576.0;
    state.counters["import_MiB_per_s"] = mib / imp;
    state.counters["sqlite_s"] = sql;
    state.counters["import_vs_sqlite"] = sql / imp;
    state.counters["export_plus_import_s_per_GiB"] = (export_s + imp) * 1024.0 / mib;
  }
}

[[maybe_unused]] const bool g_context = orvbench::add_context();

BENCHMARK(BM_Export)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
