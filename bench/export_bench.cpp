// Export of stored texts to Markdown against writing the same bytes with
// write(2) and one fsync per file, in the same run; and the planning of an
// export over 100,000 anchors.
//
// ExportLocal: the desktop's `export_local` through the dispatcher (handed to
// the task pool and waited for) of a single-user store with 10,000 anchors
// to Markdown only, beside export_::run on the same store with the same
// settings, taking turns in one run (medians of the rounds; the ratio is the
// yardstick's median time over the command's: goal at least 0.9).
//
// The store holds 100 MiB in 10,000 anchors of one u-Bahn; the export writes
// one file per anchor (headings "none", so the files hold exactly the texts)
// and the yardstick writes the same 10,000 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/desktop_bench.h"
#include "core/client/drafts.h"
#include "core/export/plan.h"
#include "core/export/write.h"
#include "core/serve/session.h"
#include "core/store/store.h"
#include "desktop/app/dispatch.h"
#include "desktop/core/app_state.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"
#include "engine/value/val.h"

namespace {

using namespace orvalin;
using orvbench::Folder;

constexpr uint64_t kAnchors = 10000;
// Integer division drops the remainder: 104,857,600 / 10,000 gives 10,485, so the corpus holds
// 104,850,000 bytes, 7,600 short of 100 MiB.
constexpr uint64_t kTextBytes = (100ull << 20) / kAnchors;
constexpr uint64_t kPlanAnchors = 100000;

// A failed step leaves its message in `error` and ends the constructor early, so callers check
// `error` before touching `s` or `texts`. Members are destroyed in reverse order, so the store
// goes before the folder it lives in.
struct Corpus {
  Folder folder{"orv_export_bench"};
  std::optional<store::Store> s;
  std::vector<std::string> texts;
  std::string error;

  explicit Corpus(uint64_t anchors, uint64_t bytes) {
    if (!folder.ok()) {
      error = orvbench::no_folder();
      return;
    }
    auto r = store::Store::create(folder / "store", store::StoreRole::local);
    if (!r) {
      error = r.error().to_string();
      return;
    }
    s.emplace(std::move(*r));
    if (auto c = s->create_realm_owned(1, "bench", "", "b", std::nullopt); !c) {
      error = c.error().to_string();
      return;
    }
    std::vector<store::ImportCell> cells;
    for (uint64_t a = 1; a <= anchors; ++a) {
      // Every text comes out exactly `bytes` long: heading line, filler up to `bytes` - 1, then a
      // newline. The filler literal has 57 characters, hence the modulus. `bytes` must be at least
      // 1, or `bytes` - 1 wraps around.
      std::string t = "# Anchor " + std::to_string(a) + "\n";
      while (t.size() + 1 < bytes) t += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. "[t.size() % 57];
      t.resize(bytes - 1);
      t += "\n";
      cells.push_back(store::ImportCell{a * store::kAnchorStride, model::Lane::NL, t});
      // Only the write yardstick needs the texts again, so the planning corpus with its 40-byte
      // cells leaves `texts` empty.
      if (bytes > 100) texts.push_back(std::move(t));
    }
    if (auto w = s->import_cells(1, 1, cells, "b"); !w) error = w.error().to_string();
  }
};

// The pattern gives names of the same shape as those BM_WriteFsyncPerFile builds by hand.
export_::Spec file_per_anchor() {
  auto v = orvdb::val::Val::from_json(R"({"split":"anchor","headings":"none","pattern":"{u}_{anchor}.md"})");
  return *export_::Spec::from_val(*v);
}

// Built on the first call and then shared by the export and its yardstick, so both handle the same
// texts. Callers fetch it before their timed loop, which keeps the filling out of the figures.
Corpus& big() {
  static Corpus c(kAnchors, kTextBytes);
  return c;
}

void BM_ExportRun(benchmark::State& state) {
  Corpus& c = big();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const export_::Spec spec = file_per_anchor();
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string out = c.folder / ("out" + std::to_string(++n)).c_str();
    auto r = export_::run(*c.s, spec, std::nullopt, out);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    // Deleting 10,000 files is kept off the clock, and no iteration finds the output of an earlier
    // one.
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnchors * kTextBytes));
}

void BM_WriteFsyncPerFile(benchmark::State& state) {
  Corpus& c = big();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string out = c.folder / ("raw" + std::to_string(++n)).c_str();
    std::filesystem::create_directories(out);
    for (uint64_t a = 0; a < kAnchors; ++a) {
      // `a` counts from 0 but anchors from 1: texts[0] belongs to anchor 1 and goes to 1_1.md.
      const std::string path = out + "/1_" + std::to_string(a + 1) + ".md";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return state.SkipWithError("open failed");
      const std::string& t = c.texts[a];
      // A short write counts as a failure and is not continued; the fsync then does not run.
      if (::write(fd, t.data(), t.size()) != static_cast<ssize_t>(t.size()) || ::fsync(fd) != 0) {
        ::close(fd);
        return state.SkipWithError("write failed");
      }
      ::close(fd);
    }
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnchors * kTextBytes));
}

void BM_Plan100kAnchors(benchmark::State& state) {
  static Corpus c(kPlanAnchors, 40);
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const export_::Spec spec = file_per_anchor();
  for (auto _ : state) {
    // Only the planning is timed: no output folder is passed, and the corpus is built before the
    // loop.
    auto p = export_::plan(*c.s, spec, std::nullopt, export_::Stamp::now());
    if (!p) return state.SkipWithError(p.error().to_string().c_str());
    benchmark::DoNotOptimize(p->entries);
  }
}

namespace dk = orvalin::desktop;
using Clock = std::chrono::steady_clock;

// An odd number, so that the median is a measured round: the eighth of 15 sorted times.
constexpr int kLocalRounds = 15;
constexpr uint64_t kLocalTextBytes = 2048;
// Splits by u-Bahn and keeps anchor headings, unlike file_per_anchor, so these times do not
// compare with those of BM_ExportRun.
constexpr const char* kLocalSpec = R"({"split":"ubahn","headings":"anchor","pattern":"{u}.md"})";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
// Sorts its own copy, so the caller's rounds keep their order. An even count yields the upper
// middle value: 1, 2, 3, 4 gives 3.
double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

// A single-user store in `dir` with 10,000 anchors in one u-Bahn, opened
// as the state's session; the error text otherwise.
std::string open_local_store(dk::AppState& app, const std::filesystem::path& dir) {
  // All texts are in place before the first cell view refers to one, and they live until the
  // import has returned.
  std::vector<std::string> texts;
  texts.reserve(kAnchors);
  for (uint64_t a = 1; a <= kAnchors; ++a) {
    std::string t = "Anchor " + std::to_string(a) + "\n\n";
    // Pads to exactly 2048 bytes: "Anchor 1" and two newlines make 10, so 2038 times x follow.
    t.resize(kLocalTextBytes, 'x');
    texts.push_back(std::move(t));
  }
  std::vector<store::ImportCellView> cells;
  for (uint64_t a = 1; a <= kAnchors; ++a) cells.push_back({a * store::kAnchorStride, model::Lane::NL, texts[a - 1]});
  return orvbench::open_filled_session(app, dir, 1, cells);
}

void BM_ExportLocal(benchmark::State& state) {
  Folder dir("orv_export_local_bench");
  if (!dir.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  dk::AppState app;
  dk::HeadlessPort port;
  port.manage(app);
  if (std::string err = open_local_store(app, dir / "store"); !err.empty()) return state.SkipWithError(err.c_str());
  auto spec_json = dk::Json::parse(kLocalSpec);
  // Parsed from the same constant as the command's argument, so both sides export with the same
  // settings.
  const export_::Spec spec = *export_::Spec::from_val(*orvdb::val::Val::from_json(kLocalSpec));
  std::vector<double> cmd_ms, direct_ms;
  uint64_t n = 0;
  for (auto _ : state) {
    for (int r = 0; r < kLocalRounds; ++r) {
      ++n;
      const std::string a = dir / ("cmd" + std::to_string(n)).c_str();
      const std::string b = dir / ("run" + std::to_string(n)).c_str();
      // Returns an empty string on success, else the start of the reply. The call is put together
      // before the clock starts.
      auto by_command = [&]() -> std::string {
        dk::Call c;
        c.name = "export_local";
        c.args = dk::Json::object(
            {{"spec", *spec_json}, {"dir", dk::Json(a)}, {"pandoc", dk::Json("")}, {"templateDir", dk::Json("")}});
        c.port = &port;
        bool ok = false;
        std::string reply;
        c.reply = [&](dk::ReplyForm form, dk::Json v) {
          ok = form == dk::ReplyForm::value;
          reply = v.dump();
        };
        auto t0 = Clock::now();
        dk::dispatch(std::move(c));
        // The export runs on the task pool, so the time counts only once the pool is idle. `ok`
        // and `reply` are filled through references and read after this.
        port.wait_idle();
        cmd_ms.push_back(ms_since(t0));
        return ok ? std::string() : reply.substr(0, 200);
      };
      auto by_run = [&]() -> std::string {
        auto t0 = Clock::now();
        // Taking the lock is part of the measured time, and it is held until the lambda returns,
        // so the session stays in place during the export.
        auto s = app.session.lock();
        if (!s || !**s) return "no session";
        auto* local = std::get_if<session::Session::Local>(&(**s)->backend());
        if (local == nullptr) return "no local store";
        auto report = export_::run(local->store, spec, std::nullopt, b);
        if (!report) return report.error().to_string();
        benchmark::DoNotOptimize(report->bytes);
        direct_ms.push_back(ms_since(t0));
        return "";
      };
      // Each side goes first in every other round.
      std::string err = r % 2 == 0 ? by_command() : by_run();
      // The second side runs only if the first succeeded, so the first error is the one reported.
      // Of 15 rounds the command leads in 8, the direct run in 7.
      if (err.empty()) err = r % 2 == 0 ? by_run() : by_command();
      if (!err.empty()) return state.SkipWithError(err.c_str());
      std::filesystem::remove_all(a);
      std::filesystem::remove_all(b);
    }
  }
  state.counters["dispatch_med_ms"] = median(cmd_ms);
  state.counters["run_med_ms"] = median(direct_ms);
  // Direct time over command time: 180 ms against 200 ms gives 0.9, and a value above 1 means the
  // command was faster.
  state.counters["ratio"] = median(direct_ms) / median(cmd_ms);
}

// One iteration is enough because the rounds are inside it. Real time is used since the work
// happens on pool threads. The row's own time covers both sides and the clean-up, so read the
// counters instead.
BENCHMARK(BM_ExportLocal)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The fixed count keeps the library from repeating the loop until it has run long enough; the
// yardstick below gets the same count.
BENCHMARK(BM_ExportRun)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteFsyncPerFile)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Plan100kAnchors)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
