// Block directory speed.
//
// Registration and newest-segment lookups over 10^3 to 10^6 dense segments
// of one lane, with the entries in memory and after they were flushed into
// pages and runs (default settings: threshold flushes every 65536 entries,
// merges as they fall due, a page cache of 262144 entries). Times are per
// operation ("per_op"), so growth can be set against n log n.
//
// Then the load of a file holding 10^6 DATA blocks and their directory: from
// the directory root against a full block scan; "scan_over_root" is the ratio
// of the two load times. The file is built once per process in a folder under
// $ORV_BENCH_DIR (else the system's temporary folder) and removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/schema/db.h"
#include "engine/storage/db_payloads_testutil.h"
#include "engine/storage/format.h"
#include "engine/value/varint.h"

namespace {

using namespace orvdb;
using db::Db;
using db::DenseSegment;
using nat::Nat;

constexpr uint64_t kCount = 10;  // records per segment
const db::LaneKey kKey{Nat(3), 0};

// A private folder removed with its contents at exit.
class BenchDir {
 public:
  BenchDir() {
    const char* dir = std::getenv("ORV_BENCH_DIR");
    std::filesystem::path base = dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "orv_directory_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "directory_bench: %s failed\n", what);
    std::abort();
  }
}
template <class T>
T take(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "directory_bench: %s: %s\n", what, r.error().to_string().c_str());
    std::abort();
  }
  return std::move(*r);
}
void take(Result<void> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "directory_bench: %s: %s\n", what, r.error().to_string().c_str());
    std::abort();
  }
}

std::unique_ptr<Db> open_db(const std::filesystem::path& path, bool full_scan = false) {
  int fd = take(platform::open_existing(path.string(), true), "open").release();
  uint64_t size = take(platform::file_size(fd), "size");
  config::Config cfg;
  storage::Storage st(fd, size, platform::Durability::Fsync, false);
  db::OpenOptions options;
  options.full_scan = full_scan;
  auto d = std::make_unique<Db>(path.string(), std::move(st), platform::DbLock::none(path.string()), std::move(cfg),
                                options);
  d->full_scan = full_scan;
  return d;
}

// A fresh file of two empty superblock slots and a system record.
std::unique_ptr<Db> new_db(const std::string& name) {
  std::filesystem::path path = bench_dir().path() / name;
  std::filesystem::remove(path);
  {
    int fd = take(platform::create_new(path.string(), true), "create").release();
    storage::Storage st(fd, 0, platform::Durability::Fsync, false);
    take(st.append(std::vector<uint8_t>(format::kBlocksStart, 0)), "superblocks");
    take(st.close(), "close");
  }
  auto d = open_db(path);
  const std::string sys = R"({"cells":{}})";
  auto placed = take(
      d->append_block_limit(format::kSystemRecord,
                            {std::span(reinterpret_cast<const uint8_t*>(sys.data()), sys.size())}, 0, std::nullopt),
      "system record");
  d->dir.system_off = placed.first;
  return d;
}

// The i-th segment of the lane, [10 i + 1, 10 i + 10], with a made-up block
// in front of every page.
DenseSegment segment(uint64_t i) {
  DenseSegment s;
  s.realm = kKey.realm;
  s.lane = kKey.lane;
  s.u_start = 1 + kCount * i;
  s.u_end = kCount * (i + 1);
  s.count = kCount;
  s.shape = 1;
  s.block_id = 100 + i;
  s.block_off = 8 * (i % 512);
  s.payload_off = s.block_off + 32;
  s.table_off = s.payload_off + 8;
  s.table_end = s.table_off + 4 * (kCount + 1);
  s.payload_len = 8 + 4 * (kCount + 1) + kCount;
  return s;
}

// Registers n segments in ascending u; with `flush`, the directory is
// flushed whenever the thresholds say so, and once more at the end.
std::unique_ptr<Db> filled(uint64_t n, bool flush) {
  auto d = new_db("lane.orvdb");
  for (uint64_t i = 0; i < n; ++i) {
    take(d->register_segment(segment(i)), "register");
    if (flush) take(d->maybe_flush_directory(0), "flush");
  }
  if (flush) {
    d->config.directory.flush_blocks = 1;
    take(d->maybe_flush_directory(0), "last flush");
    d->config.directory.flush_blocks = config::Config{}.directory.flush_blocks;
  }
  return d;
}

void BM_Register(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const bool flush = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto d = new_db("register.orvdb");
    state.ResumeTiming();
    for (uint64_t i = 0; i < n; ++i) {
      take(d->register_segment(segment(i)), "register");
      if (flush) take(d->maybe_flush_directory(0), "flush");
    }
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  state.counters["per_op"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(flush ? "with threshold flushes" : "in memory");
}
BENCHMARK(BM_Register)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1}})
    ->ArgNames({"n", "flush"})
    ->Unit(benchmark::kMillisecond);

// One lane of n segments kept between the lookup benchmarks of the same n.
Db& lane_db(uint64_t n, bool flushed) {
  static std::unique_ptr<Db> held;
  static std::pair<uint64_t, bool> key{0, false};
  if (!held || key != std::pair(n, flushed)) {
    held.reset();
    held = filled(n, flushed);
    key = {n, flushed};
  }
  return *held;
}

void BM_StabNewest(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const bool flushed = state.range(1) != 0;
  Db& d = lane_db(n, flushed);
  const auto& idx = d.dense.at(kKey).segments;
  check(flushed ? idx.entries().empty() : idx.runs().empty(), "layout");
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<uint64_t> pick(1, kCount * n);
  for (auto _ : state) {
    const uint64_t u = pick(rng);
    auto hit = take(idx.stab_newest(d.source<DenseSegment>(), Nat(u)), "stab");
    check(hit && hit->u_start <= Nat(u) && Nat(u) <= hit->u_end, "stab result");
    benchmark::DoNotOptimize(hit);
  }
  state.counters["per_op"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["runs"] = static_cast<double>(idx.runs().size());
  state.SetLabel(flushed ? "runs" : "in memory");
}
BENCHMARK(BM_StabNewest)->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 1}})->ArgNames({"n", "flushed"});

// --- Loading 10^6 directory entries ---

struct LoadFile {
  std::filesystem::path path;
  uint64_t root = 0;
  uint64_t entries = 0;
};

// 10^6 DATA blocks, registered and flushed as a writer would, built once.
const LoadFile& load_file() {
  static LoadFile f = [] {
    constexpr uint64_t kBlocks = 1000000;
    auto d = new_db("load.orvdb");
    for (uint64_t i = 0; i < kBlocks; ++i) {
      const Nat u(1 + kCount * i);
      auto payload = db_test::dense_payload(kKey.realm, 1, u, kCount);
      auto placed = take(d->append_block_limit(format::kData, {std::span<const uint8_t>(payload)}, 0, std::nullopt),
                         "data block");
      DenseSegment s = segment(i);
      s.block_id = placed.second;
      s.block_off = placed.first;
      s.payload_off = placed.first + format::kHeaderSize;
      s.table_off = s.payload_off + (payload.size() - 4 * (kCount + 1) - kCount);
      s.table_end = s.table_off + 4 * (kCount + 1);
      s.payload_len = payload.size();
      take(d->register_segment(std::move(s)), "register");
      take(d->maybe_flush_directory(0), "flush");
    }
    d->config.directory.flush_blocks = 1;
    take(d->maybe_flush_directory(0), "last flush");
    take(d->storage.flush(), "write");
    LoadFile out{d->path, d->dir.root_off, kBlocks};
    return out;
  }();
  return f;
}

double load_seconds(bool full_scan) {
  const LoadFile& f = load_file();
  auto d = open_db(f.path, full_scan);
  d->current_super.dir_root = f.root;
  const auto t0 = std::chrono::steady_clock::now();
  take(d->load_storage_state(d->storage.len()), "load");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  check(d->dir.from_root != full_scan, "load path");
  const auto& idx = d->dense.at(kKey);
  check(idx.dense_records == kCount * f.entries, "loaded records");
  return s;
}

void BM_Load1M(benchmark::State& state) {
  const bool full_scan = state.range(0) != 0;
  load_file();
  for (auto _ : state) state.SetIterationTime(load_seconds(full_scan));
  state.SetLabel(full_scan ? "full block scan" : "from the root");
}
BENCHMARK(BM_Load1M)->Arg(0)->Arg(1)->ArgName("full_scan")->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Load1MScanOverRoot(benchmark::State& state) {
  load_file();
  double root = 0, scan = 0;
  for (auto _ : state) {
    const double r = load_seconds(false);
    const double s = load_seconds(true);
    root += r;
    scan += s;
    state.SetIterationTime(r + s);
  }
  state.counters["scan_over_root"] = root > 0 ? scan / root : 0;
}
BENCHMARK(BM_Load1MScanOverRoot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
