// Conversion of the same Markdown files to docx and html5: our two pandoc
// runs per file with the tree cleaning between them, against one plain
// `pandoc -f markdown` run per file, measured in the same iteration. The
// counters give both times, their ratio (the goal is at most 1.5) and the
// cleaning's share of our time.
//
// 20 files of about 8 KiB each: headings, paragraphs with emphasis and
// links, lists, inline and display formulas, code, a table and raw HTML.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/export/convert.h"
#include "core/export/pandoc_ast.h"
#include "core/export/run.h"
#include "core/export/tex.h"
#include "engine/value/val.h"

namespace {

using namespace orvalin;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 20;
constexpr size_t kFileBytes = 8 << 10;

// Whole sections are appended until the text reaches kFileBytes, so a file ends slightly above
// 8192 bytes, never cut inside a construct. Files differ only in the title number n; the section
// number s varies the link, the subscript and the code.
std::string markdown(int n) {
  std::string t = "# Part " + std::to_string(n) + "\n\n";
  for (int s = 1; t.size() < kFileBytes; ++s) {
    t += "## Section " + std::to_string(s) + "\n\n";
    t += "Some *emphasis*, **strong** words and a [link](https://example.org/" + std::to_string(s) +
         ") with $a^2 + \\rm b_{" + std::to_string(s) + "}$ inline.\n\n";
    t += "- first point\n- second point with `code`\n- third <b>bold</b> point\n\n";
    t += "$$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$$\n\n";
    t += "```\nint main() { return " + std::to_string(s) + "; }\n```\n\n";
    t += "| a | b |\n|---|---|\n| 1 | 2 |\n\n";
    t += "<span onclick=\"x\">raw</span> text after raw html.\n\n";
  }
  return t;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_Convert(benchmark::State& state, const char* format) {
  const auto pandoc = export_::find_program("pandoc");
  if (!pandoc) {
    state.SkipWithError("pandoc is not installed");
    return;
  }
  orvbench::Folder folder("orv_convert_bench");
  if (!folder.ok()) {
    state.SkipWithError(orvbench::no_folder().c_str());
    return;
  }
  export_::Report base;
  std::vector<orvdb::val::Val> trees;
  // HOME is the benchmark's own folder, so pandoc finds no user templates or defaults there that
  // could skew the times.
  const std::vector<std::pair<std::string, std::string>> plain_env = {{"HOME", folder / ""}, {"PATH", "/usr/bin:/bin"}};
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".md";
    const std::string path = folder / name.c_str();
    const std::string text = markdown(i);
    std::ofstream(path, std::ios::binary) << text;
    base.files.push_back(export_::Written{path, text.size(), 1});
    export_::Command c;
    c.program = *pandoc;
    c.args = export_::first_run_args();
    c.env = plain_env;
    // This untimed first run only supplies the trees for the separate cleaning pass below. A
    // failed start, a failed exit and unreadable JSON all leave `tree` empty, so one check covers
    // them.
    auto r = export_::run_timeout(c, export_::tex_compat(text).first);
    std::optional<orvdb::val::Val> tree;
    if (r && r->success) {
      if (auto v = orvdb::val::Val::from_json(r->stdout)) tree = std::move(*v);
    }
    if (!tree) {
      state.SkipWithError("pandoc gave no tree");
      return;
    }
    trees.push_back(std::move(*tree));
  }
  export_::PandocSpec spec;
  spec.format = format;
  export_::PandocEnv env;
  env.pandoc = *pandoc;

  double ours = 0, plain = 0, cleaning = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // Each iteration starts from a fresh copy of `base`, so errors and converted files of an
    // earlier iteration can't reach the check below.
    export_::Report rep = base;
    export_::convert(rep, spec, env, std::nullopt);
    const double ours_ms = ms_since(start);
    // A conversion that stops early would look fast, so the time counts only if all 20 files came
    // through without an error.
    if (!rep.convert_errors.empty() || rep.converted.size() != kFiles) {
      state.SkipWithError("conversion failed");
      return;
    }

    start = Clock::now();
    for (const auto& f : base.files) {
      export_::Command c;
      c.program = *pandoc;
      // The output gets its own name, such as f0.md.plain, and `-t` sets the format because that
      // suffix tells pandoc nothing.
      c.args = {"-f", "markdown", "-t", format, "-s", "-o", f.path + ".plain", f.path};
      c.env = plain_env;
      auto r = export_::run_timeout(c, std::nullopt);
      if (!r || !r->success) {
        state.SkipWithError("plain pandoc failed");
        return;
      }
    }
    const double plain_ms = ms_since(start);

    start = Clock::now();
    for (const auto& t : trees) {
      // `clean` works on a copy so that the next iteration again starts from the uncleaned tree;
      // the copying and the serialising count towards clean_ms.
      orvdb::val::Val copy = t;
      benchmark::DoNotOptimize(pandoc_ast::clean(copy, folder / "", pandoc_ast::embeds_media(format)));
      benchmark::DoNotOptimize(copy.to_json_unsorted());
    }
    const double clean_ms = ms_since(start);

    // Only our conversion becomes the reported time, in seconds as the library expects; the plain
    // runs and the cleaning show up in the counters alone.
    state.SetIterationTime(ours_ms / 1000.0);
    ours += ours_ms;
    plain += plain_ms;
    cleaning += clean_ms;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["pandoc_ms"] = plain / n;
  // The ratio is taken from the sums over the iterations: 3000 ms of ours against 2400 ms of plain
  // gives 1.25. The cleaning's share compares a separate pass with the whole conversion, so it is
  // an estimate.
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
  state.counters["clean_ms"] = cleaning / n;
  state.counters["clean_share"] = ours > 0 ? cleaning / ours : 0;
}

// UseManualTime is what makes the value given to SetIterationTime count; the last argument is
// passed on as pandoc's format name.
BENCHMARK_CAPTURE(BM_Convert, docx, "docx")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Convert, html5, "html5")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
