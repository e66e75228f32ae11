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
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/maint/exchange_export.h"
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

[[maybe_unused]] const bool g_context = orvbench::add_context();

BENCHMARK(BM_Export)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
