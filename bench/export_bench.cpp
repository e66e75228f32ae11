// Export of stored texts to Markdown against writing the same bytes with
// write(2) and one fsync per file, in the same run; and the planning of an
// export over 100,000 anchors.
//
// The store holds 100 MiB in 10,000 anchors of one u-Bahn; the export writes
// one file per anchor (headings "none", so the files hold exactly the texts)
// and the yardstick writes the same 10,000 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/export/plan.h"
#include "core/export/write.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace {

using namespace orvalin;
using orvbench::Folder;

constexpr uint64_t kAnchors = 10000;
constexpr uint64_t kTextBytes = (100ull << 20) / kAnchors;
constexpr uint64_t kPlanAnchors = 100000;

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
      std::string t = "# Anchor " + std::to_string(a) + "\n";
      while (t.size() + 1 < bytes) t += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. "[t.size() % 57];
      t.resize(bytes - 1);
      t += "\n";
      cells.push_back(store::ImportCell{a * store::kAnchorStride, model::Lane::NL, t});
      if (bytes > 100) texts.push_back(std::move(t));
    }
    if (auto w = s->import_cells(1, 1, cells, "b"); !w) error = w.error().to_string();
  }
};

export_::Spec file_per_anchor() {
  auto v = orvdb::val::Val::from_json(R"({"split":"anchor","headings":"none","pattern":"{u}_{anchor}.md"})");
  return *export_::Spec::from_val(*v);
}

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
      const std::string path = out + "/1_" + std::to_string(a + 1) + ".md";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return state.SkipWithError("open failed");
      const std::string& t = c.texts[a];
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
    auto p = export_::plan(*c.s, spec, std::nullopt, export_::Stamp::now());
    if (!p) return state.SkipWithError(p.error().to_string().c_str());
    benchmark::DoNotOptimize(p->entries);
  }
}

BENCHMARK(BM_ExportRun)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteFsyncPerFile)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Plan100kAnchors)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
