// The desktop's archive commands against the calls they stand on, both
// sides taking turns in one run (min, median and max of each side's
// rounds; the ratio is the yardstick's median time over the command's, so
// above 1 means faster).
//
// PackageExport: `package_export` of a realm with 10,000 anchors in a
// single-user store beside store::paket::package_export of the same realm
// on the same store (goal: at least 0.9x).
//
// ArchiveOpen: `archive_open` of a full backup of that store, then
// `session_close`, beside sicherung::assemble into a new folder,
// Store::open_archive, the close and the folder removed (goal: at least
// 0.9x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/desktop_bench.h"
#include "core/attach/attach_ops.h"
#include "core/backup/folders.h"
#include "core/backup/package_export.h"
#include "core/backup/restore.h"
#include "core/client/drafts.h"
#include "core/serve/session.h"
#include "desktop/commands/archives/archives.h"
#include "desktop/core/app_state.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"

namespace {

using namespace orvalin;
namespace dk = orvalin::desktop;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Handed to orvbench::Folder by both benchmarks as the program's name.
constexpr const char* kProgram = "orv_archives_bench";
constexpr uint64_t kRealm = 3;
// Spacing between neighbouring anchors' cell positions: anchor 1 sits at 100,000,000, anchor 2 at
// 200,000,000 and so on.
constexpr uint64_t kS = 100'000'000;
constexpr uint64_t kAnchors = 10'000;
// An odd number, so the element at index 15 / 2 = 7 of the sorted times is the true median, with
// seven rounds on either side.
constexpr int kRounds = 15;

// Runs add_context during static initialisation. Nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool kContext = orvbench::add_context();

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes its vector by value, so sorting leaves the caller's samples in the order they were
// measured. An empty vector gives 0.
double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}
// `a` is the command and `b` the yardstick. The ratio divides b's median by a's, so 10 ms for the
// command against 9 ms direct gives 0.9. If either side has no samples, no counters are set, which
// also keeps front(), back() and the division off empty data.
void report(benchmark::State& state, const char* a, std::vector<double> xa, const char* b, std::vector<double> xb) {
  std::sort(xa.begin(), xa.end());
  std::sort(xb.begin(), xb.end());
  if (xa.empty() || xb.empty()) return;
  state.counters[std::string(a) + "_min_ms"] = xa.front();
  state.counters[std::string(a) + "_med_ms"] = xa[xa.size() / 2];
  state.counters[std::string(a) + "_max_ms"] = xa.back();
  state.counters[std::string(b) + "_min_ms"] = xb.front();
  state.counters[std::string(b) + "_med_ms"] = xb[xb.size() / 2];
  state.counters[std::string(b) + "_max_ms"] = xb.back();
  state.counters["ratio"] = median(xb) / median(xa);
}

// Builds the cells in ascending position, with NL before NR where both exist. Every third anchor
// also gets an NR cell, so 10,000 anchors give 10,000 + 3,333 = 13,333 cells.
std::vector<store::ImportCell> anchor_cells() {
  std::vector<store::ImportCell> cells;
  for (uint64_t a = 1; a <= kAnchors; ++a) {
    cells.push_back({a * kS, model::Lane::NL, "Anchor " + std::to_string(a) + " heading\nbody text of the anchor"});
    if (a % 3 == 0) cells.push_back({a * kS, model::Lane::NR, "Right side " + std::to_string(a)});
  }
  return cells;
}

// Each round times the command first and the direct call second on the same open session, so drift
// during the run falls on both sides alike. The store is filled once, before the clock starts.
void BM_PackageExport(benchmark::State& state) {
  orvbench::Folder dir(kProgram);
  if (!dir.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  dk::AppState app;
  dk::HeadlessPort port;
  port.manage(app);
  if (std::string err = orvbench::open_filled_session(app, fs::path(dir / "store"), kRealm, anchor_cells());
      !err.empty())
    return state.SkipWithError(err.c_str());
  const fs::path cmd_file = dir / "cmd.ovlp";
  const fs::path direct_file = dir / "direct.ovlp";
  std::vector<double> cmd_ms, direct_ms;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      // Removed before the clock starts, so each round exports to a path that does not exist yet
      // and the deletion is not counted. The direct side does the same below.
      fs::remove(cmd_file);
      auto t0 = Clock::now();
      auto written = dk::package_export(app, kRealm, 0, cmd_file.string());
      cmd_ms.push_back(ms_since(t0));
      if (!written) return state.SkipWithError(written.error().message.c_str());
      fs::remove(direct_file);
      t0 = Clock::now();
      // Getting at the session counts towards the direct time. The guard `s` lives until the end
      // of the loop body, so it is gone before the next round calls the command.
      auto s = app.session.lock();
      if (!s || !**s) return state.SkipWithError("no session");
      // std::get throws if the session's backend is not Local, so this benchmark depends on the
      // session having been opened on a local store.
      auto& local = std::get<session::Session::Local>((**s)->backend());
      auto direct = store::paket::package_export(local.store, paket::RealmUnit{kRealm}, direct_file,
                                                 store::attach::store_blobs(local.store), "bench");
      // The time is taken before the result is checked. A failed export still reports no figures,
      // because the return below skips report().
      direct_ms.push_back(ms_since(t0));
      if (!direct) return state.SkipWithError(direct.error().to_string().c_str());
    }
  }
  report(state, "command", cmd_ms, "direct", direct_ms);
}
// One iteration is enough because the function repeats the work kRounds times itself and sets its
// counters from those samples.
BENCHMARK(BM_PackageExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Makes one full backup through the desktop commands, closes the session and then opens that same
// backup in every round, once by the command and once by the calls below it.
void BM_ArchiveOpen(benchmark::State& state) {
  orvbench::Folder dir(kProgram);
  if (!dir.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  dk::AppState app;
  dk::HeadlessPort port;
  port.manage(app);
  if (std::string err = orvbench::open_filled_session(app, fs::path(dir / "store"), kRealm, anchor_cells());
      !err.empty())
    return state.SkipWithError(err.c_str());
  const std::string backups = dir / "backups";
  // The backup directory has to be set before backup_now, which is called without any arguments.
  auto set = dk::backup_call(app, "backup_settings_set", dk::Json::object({{"dir", dk::Json(backups)}}));
  if (!set) return state.SkipWithError(set.error().message.c_str());
  auto made = dk::backup_call(app, "backup_now", dk::Json::object());
  if (!made) return state.SkipWithError(made.error().message.c_str());
  // The folder name of the item just made, which both sides open in every round.
  const std::string folder = *made->find("item")->find("folder")->if_string();
  // The command takes the configured backup directory, while assemble takes the subfolder below it
  // that holds the items.
  const fs::path root = fs::path(backups) / "Orvalin-Sicherung";
  // Closes the filled session so that the first round starts as the later ones do, with no session
  // open.
  if (auto closed = dk::close_session(app); !closed) return state.SkipWithError(closed.error().key.c_str());
  const fs::path direct_parent = dir / "direct";
  fs::create_directories(direct_parent);
  std::vector<double> cmd_ms, direct_ms;
  int n = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = Clock::now();
      auto opened = dk::archive_open(port, app, backups, folder, "bench");
      if (!opened) return state.SkipWithError(opened.error().message.c_str());
      // The close lies inside the timed span, matching the close on the direct side, and leaves no
      // session open for the next round.
      if (auto closed = dk::close_session(app); !closed) return state.SkipWithError(closed.error().key.c_str());
      cmd_ms.push_back(ms_since(t0));
      // A fresh name each time (t1, t2, ...), so assemble never meets a folder from an earlier
      // round. It is built before the clock restarts.
      const std::string name = "t" + std::to_string(++n);
      t0 = Clock::now();
      if (auto built = sicherung::assemble(root, folder, direct_parent / name); !built) {
        return state.SkipWithError(built.error().to_string().c_str());
      }
      auto store = store::Store::open_archive(direct_parent / name);
      if (!store) return state.SkipWithError(store.error().to_string().c_str());
      // The store is closed before its folder is removed below, and both steps count towards the
      // direct time.
      if (auto closed = std::move(*store).close(); !closed) return state.SkipWithError("close");
      (void)sicherung::remove_below(direct_parent, name);
      direct_ms.push_back(ms_since(t0));
    }
  }
  report(state, "command", cmd_ms, "direct", direct_ms);
}
BENCHMARK(BM_ArchiveOpen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
