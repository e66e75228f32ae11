// Backup runs beside tar, in the same run, over one store of a 1 GiB
// database and 1 GiB of blobs (neither compresses):
//  - a full backup (`sicherung::run` into a fresh target) against
//    `tar -czf` of the store's folder (speed ratio, goal >= 3) and against
//    `tar -cf` plus `sync` of the archive (goal >= 0.7);
//  - a partial backup after 1,000 changed cells, reported;
//  - restoring the last of a full plus 19 partial items against
//    `tar -xzf` of the gzip archive, reported;
//  - how long a scheduled full run holds the server lock, reported.
//
// The tools run through a fixed argv (posix_spawnp), never a shell.
// ORV_BACKUP_RUN_MIB scales both the database and the blobs down for quick
// runs (default 1024 each).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bench/bench_util.h"
#include "bench/store_fill.h"
#include "core/backup/restore.h"
#include "core/backup/runs.h"
#include "core/backup/settings.h"
#include "core/serve/schedule.h"
#include "core/serve/shared.h"
#include "core/attach/attach.h"
#include "core/attach/attach_ops.h"
#include "core/store/store.h"

extern char** environ;

namespace {

using namespace orvalin;
using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

constexpr const char* kProgram = "orv_backup_bench";
constexpr uint64_t kRealm = 1;
constexpr size_t kBlobBytes = 4u << 20;
constexpr uint64_t kMiB = 1u << 20;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

uint64_t size_mib() {
  const char* env = std::getenv("ORV_BACKUP_RUN_MIB");
  if (env && *env) {
    const long long v = std::atoll(env);
    if (v > 0) return static_cast<uint64_t>(v);
  }
  return 1024;
}

uint64_t tree_bytes(const fsys::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(dir, ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  }
  return n;
}

// The store (owned by a server's shared state, as a running server holds
// it), its folder and a gzip archive of that folder once one was made.
struct World {
  fsys::path root;
  fsys::path store_dir;
  std::shared_ptr<server::Shared> shared;
  uint64_t store_bytes = 0;
  uint64_t next_u = 1'000'000;
  uint64_t targets = 0;
  fsys::path gzip;
  double gzip_s = 0;
  std::string error;
};

std::optional<std::string> fill(const fsys::path& dir, uint64_t mib, std::optional<store::Store>& out) {
  if (auto e = orvbench::make_text_store(dir, kRealm, mib, out)) return e;
  std::mt19937_64 rng(8);
  // Blobs of 4 MiB of random bytes.
  store::attach::Blobs blobs = store::attach::store_blobs(*out);
  const fsys::path tmp = dir.parent_path() / "blob.tmp";
  std::vector<uint64_t> bytes(kBlobBytes / 8);
  for (uint64_t made = 0; made < mib * kMiB; made += kBlobBytes) {
    if (auto e = orvbench::write_random_file(tmp, rng, bytes, kBlobBytes)) return e;
    auto in = blobs.import_file(tmp);
    if (!in) return in.error().to_string();
  }
  fsys::remove(tmp);
  return std::nullopt;
}

World& world() {
  static World* w = [] {
    auto* out = new World;
    out->root = orvbench::process_folder(kProgram);
    if (out->root.empty()) {
      out->error = orvbench::no_folder();
      return out;
    }
    out->store_dir = out->root / "store";
    std::optional<store::Store> s;
    if (auto e = fill(out->store_dir, size_mib(), s)) {
      out->error = *e;
      return out;
    }
    out->shared = server::Shared::create(std::move(*s));
    out->store_bytes = tree_bytes(out->store_dir);
    return out;
  }();
  return *w;
}

// Points the store's backups at a new, empty directory (the next run is a
// full one there); the directory.
Result<fsys::path> fresh_target(store::Store& s, World& w) {
  const fsys::path dir = w.root / ("target" + std::to_string(++w.targets));
  store::sicherung::BackupSettings b;
  b.dir = dir.string();
  b.days = 1;
  b.parts = 20;
  b.chains = 1;
  ORV_TRY(store::sicherung::set_backup_settings(s, b));
  return dir;
}

// 1,000 cells of a new u-Bahn in one journalled write.
std::optional<std::string> change_1000(store::Store& s, World& w) {
  std::vector<store::ImportCell> cells;
  for (uint64_t v = 1; v <= 1000; ++v) cells.push_back({v, model::Lane::NR, "changed " + std::to_string(v)});
  auto r = s.import_cells(kRealm, ++w.next_u, cells, "bench");
  if (!r) return r.error().to_string();
  return std::nullopt;
}

std::optional<sicherung::Item> run_item(store::Store& s, std::string& error) {
  auto r = sicherung::run(s);
  if (!r) {
    error = r.error().to_string();
    return std::nullopt;
  }
  if (const auto* d = std::get_if<sicherung::Done>(&*r)) return d->item;
  error = "the run found the store unchanged";
  return std::nullopt;
}

void drop(const fsys::path& p) {
  std::error_code ec;
  fsys::remove_all(p, ec);
}

void BM_FullBackupVsTar(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  double ours = 0, tar_gzip = 0, tar_sync = 0;
  for (auto _ : state) {
    auto held = w.shared->lock();
    if (!held) {
      state.SkipWithError(held.error().to_string().c_str());
      return;
    }
    store::Store& s = **held;
    auto target = fresh_target(s, w);
    if (!target) {
      state.SkipWithError(target.error().to_string().c_str());
      return;
    }
    std::string error;
    auto t0 = Clock::now();
    const bool made = run_item(s, error).has_value();
    ours = since(t0);
    if (!made) {
      state.SkipWithError(error.c_str());
      return;
    }
    drop(*target);

    const fsys::path gz = w.root / "store.tar.gz";
    drop(gz);
    t0 = Clock::now();
    if (orvbench::run_tool({"tar", "-czf", gz.string(), "-C", w.store_dir.string(), "."}) != 0) {
      state.SkipWithError("tar -czf failed");
      return;
    }
    tar_gzip = since(t0);
    w.gzip = gz;
    w.gzip_s = tar_gzip;

    const fsys::path plain = w.root / "store.tar";
    t0 = Clock::now();
    if (orvbench::run_tool({"tar", "-cf", plain.string(), "-C", w.store_dir.string(), "."}) != 0 ||
        orvbench::run_tool({"sync", plain.string()}) != 0) {
      state.SkipWithError("tar -cf or sync failed");
      return;
    }
    tar_sync = since(t0);
    drop(plain);
  }
  state.counters["store_mib"] = static_cast<double>(w.store_bytes) / kMiB;
  state.counters["full_s"] = ours;
  state.counters["full_mib_per_s"] = static_cast<double>(w.store_bytes) / kMiB / ours;
  state.counters["tar_gzip_s"] = tar_gzip;
  state.counters["tar_sync_s"] = tar_sync;
  state.counters["ratio_vs_tar_gzip"] = tar_gzip / ours;  // goal >= 3
  state.counters["ratio_vs_tar_sync"] = tar_sync / ours;  // goal >= 0.7
}

// A partial backup after 1,000 changed cells; each iteration one more item
// of the same chain.
void BM_PartialAfter1000Changes(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  auto held = w.shared->lock();
  if (!held) {
    state.SkipWithError(held.error().to_string().c_str());
    return;
  }
  store::Store& s = **held;
  auto target = fresh_target(s, w);
  std::string error;
  if (!target || !run_item(s, error)) {
    state.SkipWithError(target ? error.c_str() : "cannot set the backup directory");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto e = change_1000(s, w)) {
      state.SkipWithError(e->c_str());
      break;
    }
    state.ResumeTiming();
    auto item = run_item(s, error);
    if (!item || item->kind != sicherung::Kind::Teil) {
      state.SkipWithError(item ? "the run made no partial item" : error.c_str());
      break;
    }
    bytes = item->bytes;
  }
  state.counters["item_kib"] = static_cast<double>(bytes) / 1024.0;
  drop(*target);
}

// The last of a full plus 19 partial items (1,000 changed cells each)
// restored in place of the store, against unpacking the gzip archive of
// the store's folder.
void BM_RestoreFullPlus19Partials(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  auto held = w.shared->lock();
  if (!held) {
    state.SkipWithError(held.error().to_string().c_str());
    return;
  }
  store::Store& s = **held;
  if (w.gzip.empty()) {
    w.gzip = w.root / "store.tar.gz";
    const auto t0 = Clock::now();
    if (orvbench::run_tool({"tar", "-czf", w.gzip.string(), "-C", w.store_dir.string(), "."}) != 0) {
      state.SkipWithError("tar -czf failed");
      return;
    }
    w.gzip_s = since(t0);
  }
  auto target = fresh_target(s, w);
  std::string error;
  std::optional<sicherung::Item> last;
  if (target) last = run_item(s, error);
  for (int i = 0; i < 19 && last; ++i) {
    if (auto e = change_1000(s, w)) {
      error = *e;
      last.reset();
      break;
    }
    last = run_item(s, error);
  }
  if (!target || !last || last->kind != sicherung::Kind::Teil || last->no != 20) {
    state.SkipWithError(error.empty() ? "the chain did not reach 20 items" : error.c_str());
    return;
  }
  double ours = 0, untar = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto done = sicherung::restore(s, last->folder);
    ours = since(t0);
    if (!done) {
      state.SkipWithError(done.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    for (const fsys::path& p : done->renamed) drop(p);
    const fsys::path out = w.root / "untar";
    drop(out);
    fsys::create_directories(out);
    state.ResumeTiming();
    t0 = Clock::now();
    const int rc = orvbench::run_tool({"tar", "-xzf", w.gzip.string(), "-C", out.string()});
    untar = since(t0);
    state.PauseTiming();
    drop(out);
    state.ResumeTiming();
    if (rc != 0) {
      state.SkipWithError("tar -xzf failed");
      break;
    }
  }
  state.counters["restore_s"] = ours;
  state.counters["tar_xzf_s"] = untar;
  state.counters["ratio_vs_tar_xzf"] = untar / ours;
  drop(*target);
}

// A scheduled cycle that makes a full item: the server lock is held for
// the cycle's whole length.
void BM_ServerLockHoldOfFullRun(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  double hold = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fsys::path target;
    {
      auto held = w.shared->lock();
      if (!held) {
        state.SkipWithError(held.error().to_string().c_str());
        return;
      }
      auto t = fresh_target(**held, w);
      if (!t) {
        state.SkipWithError(t.error().to_string().c_str());
        return;
      }
      target = *t;
    }
    server::ScheduleOptions quiet;
    quiet.log = [](std::string_view, std::string_view) {};
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const server::Cycle c = server::backup_cycle(w.shared, sicherung::now_ms(), quiet);
    hold = since(t0);
    if (c != server::Cycle::Done) {
      state.SkipWithError("the cycle made no item");
      return;
    }
    state.PauseTiming();
    drop(target);
    state.ResumeTiming();
  }
  state.counters["lock_hold_s"] = hold;
}

const bool context = orvbench::add_context();

BENCHMARK(BM_FullBackupVsTar)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PartialAfter1000Changes)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RestoreFullPlus19Partials)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ServerLockHoldOfFullRun)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
