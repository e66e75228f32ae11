// The store's side of backups: a partial backup after 1,000 changed cells in
// a large and a four times larger store (the part must not grow with the
// store), the copy of a store's files for a full backup beside cp plus an
// fsync of each copy, and applying a part of 100,000 cells.
//
// Store sizes are in MiB: ORV_BACKUP_BENCH_MIB="1024,4096" for the full
// figures (default "256,1024", to spare shared disks).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/store_fill.h"
#include "core/backup/sicherung.h"
#include "core/store/store.h"

extern char** environ;

namespace {

using orvalin::store::ImportCellView;
using orvalin::store::Store;
using orvalin::store::StoreRole;
namespace fsys = std::filesystem;


std::vector<int64_t> sizes_mib() {
  const char* env = std::getenv("ORV_BACKUP_BENCH_MIB");
  std::string text = env && *env ? env : "256,1024";
  std::vector<int64_t> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoll(part));
  return out;
}

// A store of about `mib` MiB of 64 KiB texts in realm 1, or the error.
std::optional<std::string> fill_store(const fsys::path& dir, int64_t mib, std::optional<Store>& out) {
  return orvbench::make_text_store(dir, 1, static_cast<uint64_t>(mib), out);
}

// 1,000 cells of one u-Bahn changed in one journalled write.
std::optional<std::string> change_cells(Store& s, uint64_t u) {
  std::vector<orvalin::store::ImportCell> cells;
  for (uint64_t v = 1; v <= 1000; ++v) {
    cells.push_back({v, orvalin::model::Lane::NR, "changed " + std::to_string(v)});
  }
  auto r = s.import_cells(1, u, cells, "bench");
  if (!r) return r.error().to_string();
  return std::nullopt;
}

void BM_WritePartAfter1000Cells(benchmark::State& state) {
  orvbench::Folder folder("orv_sicherung_bench");
  if (!folder.ok()) {
    state.SkipWithError(orvbench::no_folder().c_str());
    return;
  }
  const fsys::path root = folder / "w";
  std::optional<Store> s;
  if (auto e = fill_store(root / "s", state.range(0), s)) {
    state.SkipWithError(e->c_str());
    return;
  }
  uint64_t u = 1'000'000;
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t from = s->journal_head();
    if (auto e = change_cells(*s, ++u)) {
      state.SkipWithError(e->c_str());
      break;
    }
    const fsys::path part = root / ("part" + std::to_string(++n));
    state.ResumeTiming();
    auto info = s->write_part(part, from);
    state.PauseTiming();
    if (!info) {
      state.SkipWithError(info.error().to_string().c_str());
      break;
    }
    std::error_code ec;
    fsys::remove_all(part, ec);
    state.ResumeTiming();
  }
  state.counters["file_mib"] = static_cast<double>(fsys::file_size(Store::db_path(root / "s"))) / (1024.0 * 1024.0);
}

bool fsync_path(const fsys::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// copy_db_files (arg 1) or cp plus an fsync of each copy and the folder (arg 0).
void BM_CopyStoreFiles(benchmark::State& state) {
  orvbench::Folder folder("orv_sicherung_bench");
  if (!folder.ok()) {
    state.SkipWithError(orvbench::no_folder().c_str());
    return;
  }
  const fsys::path root = folder / "w";
  std::optional<Store> s;
  if (auto e = fill_store(root / "s", state.range(0), s)) {
    state.SkipWithError(e->c_str());
    return;
  }
  const bool ours = state.range(1) == 1;
  uint64_t bytes = 0;
  for (const auto& f : orvalin::store::sicherung::db_files(Store::db_path(root / "s"))) {
    if (fsys::exists(f)) bytes += fsys::file_size(f);
  }
  const fsys::path target = root / "copy";
  for (auto _ : state) {
    if (ours) {
      auto n = s->copy_db_files(target);
      if (!n) {
        state.SkipWithError(n.error().to_string().c_str());
        break;
      }
    } else {
      fsys::create_directories(target);
      for (const auto& f : orvalin::store::sicherung::db_files(Store::db_path(root / "s"))) {
        if (!fsys::exists(f)) continue;
        if (orvbench::run_tool({"cp", f.string(), (target / f.filename()).string()}) != 0 ||
            !fsync_path(target / f.filename(), O_RDONLY)) {
          state.SkipWithError("cp failed");
          break;
        }
      }
      fsync_path(target, O_RDONLY | O_DIRECTORY);
    }
    state.PauseTiming();
    std::error_code ec;
    fsys::remove_all(target, ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.SetLabel(ours ? "copy_db_files" : "cp + fsync");
}

// A part of 100,000 cells applied to a copy of the store it started from.
void BM_ApplyPart100kCells(benchmark::State& state) {
  orvbench::Folder folder("orv_sicherung_bench");
  if (!folder.ok()) {
    state.SkipWithError(orvbench::no_folder().c_str());
    return;
  }
  const fsys::path root = folder / "w";
  std::optional<Store> s;
  if (auto e = fill_store(root / "s", 16, s)) {
    state.SkipWithError(e->c_str());
    return;
  }
  const fsys::path base = root / "base", part = root / "part";
  if (!s->copy_db_files(base)) {
    state.SkipWithError("copy failed");
    return;
  }
  const uint64_t from = s->journal_head();
  std::vector<orvalin::store::ImportCell> cells;
  for (uint64_t u = 0; u < 100; ++u) {
    cells.clear();
    for (uint64_t v = 1; v <= 1000; ++v) {
      cells.push_back({v, orvalin::model::Lane::NR, "cell " + std::to_string(u * 1000 + v)});
    }
    if (!s->import_cells(1, 2'000'000 + u, cells, "bench")) {
      state.SkipWithError("import failed");
      return;
    }
  }
  auto written = s->write_part(part, from);
  if (!written) {
    state.SkipWithError(written.error().to_string().c_str());
    return;
  }
  uint64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fsys::path target = root / "target";
    std::error_code ec;
    fsys::remove_all(target, ec);
    fsys::copy(base, target);
    auto t = Store::open(target);
    if (!t) {
      state.SkipWithError(t.error().to_string().c_str());
      break;
    }
    state.ResumeTiming();
    auto info = t->apply_part(part);
    state.PauseTiming();
    if (!info) {
      state.SkipWithError(info.error().to_string().c_str());
      break;
    }
    applied += info->cells;
    (void)std::move(*t).close();
    state.ResumeTiming();
  }
  state.counters["cells_per_s"] = benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kIsRate);
  state.counters["part_cells"] = static_cast<double>(written->cells);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t mib : sizes_mib()) b->Arg(mib);
}
// The copy is measured on the 1 GiB store when it is among the sizes, else
// on the first.
void copy_sizes(benchmark::internal::Benchmark* b) {
  const std::vector<int64_t> all = sizes_mib();
  int64_t mib = all.empty() ? 1024 : all.front();
  for (int64_t m : all) {
    if (m == 1024) mib = m;
  }
  b->Args({mib, 0});
  b->Args({mib, 1});
}

BENCHMARK(BM_WritePartAfter1000Cells)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CopyStoreFiles)->Apply(copy_sizes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ApplyPart100kCells)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
