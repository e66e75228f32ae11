// The data pass of an index build over 10^6 dense records of a two-field
// shape (id u64, name utf8 of 11 bytes), written as one committed dense
// batch: a VALUE index on id, and a TOKEN index on name, each scanned into
// in-memory value maps with no spill. Reports records/s and the peak memory
// growth of the scan (VmHWM after it minus VmRSS before, with the database
// already written; -1 when the peak cannot be reset).
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/index/build_scan.h"
#include "engine/schema/dense.h"
#include "engine/schema/db.h"
#include "engine/schema/textindex_opts.h"
#include "engine/value/codec.h"

namespace {

using namespace orvdb;
using nat::Nat;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_index_scan_bench";
constexpr uint64_t kRecords = 1000000;
constexpr uint64_t kShape = 1;

std::optional<uint64_t> status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(k, 0) == 0) return std::stoull(line.substr(k.size()));
  }
  return std::nullopt;
}

struct Orv : orvbench::OrvHandle {
  Orv() : OrvHandle(kProgram) {
    if (!db) return;
    using T = codec::TypeCode;
    std::vector<codec::FieldDef> fields(2);
    fields[0].v = Nat(1);
    fields[0].name = "id";
    fields[0].type = T::U64;
    fields[1].v = Nat(2);
    fields[1].name = "name";
    fields[1].type = T::Utf8;
    if (!check(db->create_realm(Nat(1), "recs", "", std::nullopt, Nat(0))) ||
        !check(db->create_shape(kShape, Nat(1), "rec", std::move(fields), "")) ||
        !check(db->set_realm_default_shape(Nat(1), kShape)) || !check(db->commit())) {
      db.reset();
      return;
    }
    db::dense::DenseRows::Columns c;
    c.count = kRecords;
    std::vector<uint64_t> ids;
    db::dense::ColData::Texts t;
    t.text = true;
    t.offsets.push_back(0);
    for (uint64_t k = 0; k < kRecords; ++k) {
      ids.push_back((k * 2654435761u) % (uint64_t{1} << 40));
      char buf[16];
      std::snprintf(buf, sizeof buf, "rec-%07llu", static_cast<unsigned long long>(k));
      t.area.insert(t.area.end(), buf, buf + 11);
      t.offsets.push_back(t.area.size());
    }
    c.columns.push_back(db::dense::ColData{std::move(ids)});
    c.columns.push_back(db::dense::ColData{std::move(t)});
    if (!check(db->put_dense_batch(Nat(1), Nat(1), db::dense::DenseRows{std::move(c)}, kShape, {}, 0, true))) {
      db.reset();
    }
  }
};

void scan(benchmark::State& state, uint8_t kind) {
  Orv orv;
  if (!orv.db) {
    state.SkipWithError(orv.error.c_str());
    return;
  }
  schema::IndexDef def;
  def.index_id = 1;
  def.realm_id = Nat(1);
  def.kind = kind;
  if (kind == schema::IndexDef::VALUE) {
    def.v = Nat(1);
  } else {
    def.source_v = Nat(2);
  }
  def.options = textindex::normalize_options(kind, val::Val::dict()).value();
  const std::vector<schema::IndexDef> defs{def};
  double seconds = 0;
  double peak = -1;
  for (auto _ : state) {
    ::malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    const std::optional<uint64_t> base = status_kib("VmRSS");
    db::index::Spill spill(~uint64_t{0}, {orv.folder / "."});
    const auto t0 = Clock::now();
    auto r = db::index::build_maps(*orv.db, defs, spill);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    const std::optional<uint64_t> hwm = status_kib("VmHWM");
    peak = clear && base && hwm ? static_cast<double>(*hwm > *base ? *hwm - *base : 0) / 1024.0 : -1;
    benchmark::DoNotOptimize(r->dense_records_scanned);
  }
  state.counters["rec_per_s"] = static_cast<double>(kRecords) / seconds;
  state.counters["peak_MiB"] = peak;
}

void BM_ScanValue(benchmark::State& state) { scan(state, schema::IndexDef::VALUE); }
void BM_ScanToken(benchmark::State& state) { scan(state, schema::IndexDef::TOKEN); }

BENCHMARK(BM_ScanValue)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScanToken)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
