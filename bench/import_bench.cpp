// The import view's test command beside the analysis it stands on, both
// sides taking turns in one run (min, median and max of each side's rounds).
//
// `ladestation_test` of a 64 MiB Markdown file with 20,000 pieces through
// the dispatcher on a single-user store, the reply serialised as the shell
// sends it (the reply carries every piece's text), against
// ladestation::analyse of the same bytes alone, read beforehand (goal: at
// most 3x). The reply's size is reported (reply_bytes), and apart the parts
// of the command's time: reading the file, its SHA-256, the command function
// called directly (fn), its result turned into JSON (to_json) and that JSON
// written out as text (dump).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/serve/session.h"
#include "core/store/ladestation.h"
#include "desktop/app/dispatch.h"
#include "desktop/commands/import_export/import_cmds.h"
#include "desktop/core/app_state.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"

namespace {

using namespace orvalin;
namespace dk = orvalin::desktop;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "orv_import_bench";
constexpr uint64_t kFileBytes = 64ull << 20;
constexpr uint64_t kPieces = 20'000;
constexpr int kRounds = 9;

[[maybe_unused]] const bool kContext = orvbench::add_context();

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

// kPieces chapters under a level-1 heading, each filled with paragraph
// lines (and now and then a fenced block) to kFileBytes in all.
std::string document() {
  const uint64_t per_piece = kFileBytes / kPieces;
  std::string out;
  out.reserve(kFileBytes + 4096);
  const std::string line = "Der Text eines Absatzes mit einigen Woertern, einer Zahl 42 und einem Ende.\n";
  for (uint64_t k = 1; k <= kPieces; ++k) {
    const size_t start = out.size();
    out += "# Kapitel " + std::to_string(k) + "\n\n";
    if (k % 10 == 0) out += "```\ncode # kein Kapitel\n```\n";
    while (out.size() - start + line.size() < per_piece) out += line;
    out.append(per_piece - (out.size() - start) - 1, 'x');
    out += '\n';
  }
  return out;
}

void BM_LadestationTest(benchmark::State& state) {
  orvbench::Folder dir(kProgram);
  if (!dir.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  const std::string bytes = document();
  const std::string path = dir / "buch.md";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) return state.SkipWithError("cannot write the file");
  }
  dk::AppState app;
  dk::HeadlessPort port;
  port.manage(app);
  const std::string store_dir = dir / "store";
  if (auto opened = dk::local_open(app, store_dir, true); !opened) return state.SkipWithError(opened.error().key.c_str());
  {
    auto s = app.session.lock();
    if (!s || !(**s)->realm_create(3, "bench")) return state.SkipWithError("realm");
    if (!(**s)->execute(protocol::req::UbahnCreate{.realm = 3, .short_ = "ziel", .long_ = ""}))
      return state.SkipWithError("u-Bahn");
  }
  const auto rules = *ladestation::Rules::from_levels({1}, {});
  const dk::Json args = dk::Json::object({{"path", dk::Json(path)},
                                          {"rules", dk::Json::object({{"headings", dk::Json::array({dk::Json(1)})},
                                                                      {"custom", dk::Json::array()}})},
                                          {"realm", dk::Json(3)},
                                          {"u", dk::Json(1)}});

  std::vector<double> cmd_ms, analyse_ms, read_ms, hash_ms, fn_ms, json_ms, dump_ms;
  size_t reply_bytes = 0;
  uint64_t pieces = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The command, its reply serialised.
      auto t0 = Clock::now();
      bool ok = false;
      std::string reply;
      dk::Call c;
      c.name = "ladestation_test";
      c.args = args;
      c.port = &port;
      c.reply = [&](dk::ReplyForm form, dk::Json v) {
        ok = form == dk::ReplyForm::value && v.find("passed") && v.find("passed")->dump() == "true";
        reply = v.dump();
      };
      dk::dispatch(std::move(c));
      cmd_ms.push_back(ms_since(t0));
      if (!ok) return state.SkipWithError(("the test failed: " + reply.substr(0, 300)).c_str());
      reply_bytes = reply.size();
      reply = std::string();

      // The command's steps one by one: the function, its JSON, the text.
      t0 = Clock::now();
      auto report = dk::ladestation_test(app, path, rules, 3, 1);
      fn_ms.push_back(ms_since(t0));
      if (!report) return state.SkipWithError(report.error().key.c_str());
      t0 = Clock::now();
      dk::Json j = std::move(*report).to_json();
      json_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      std::string text = j.dump();
      dump_ms.push_back(ms_since(t0));
      benchmark::DoNotOptimize(text);

      // The analysis alone.
      t0 = Clock::now();
      ladestation::Report rep = ladestation::analyse(bytes, rules);
      analyse_ms.push_back(ms_since(t0));
      pieces = rep.pieces.size();
      benchmark::DoNotOptimize(rep);

      t0 = Clock::now();
      auto read = ladestation::read_md(path);
      read_ms.push_back(ms_since(t0));
      if (!read) return state.SkipWithError("read");
      t0 = Clock::now();
      std::string h = ladestation::file_hash(*read);
      hash_ms.push_back(ms_since(t0));
      benchmark::DoNotOptimize(h);
    }
  }
  const double cmd = median(cmd_ms), an = median(analyse_ms);
  state.counters["cmd_med_ms"] = cmd;
  state.counters["analyse_med_ms"] = an;
  state.counters["ratio"] = an > 0 ? cmd / an : 0;
  state.counters["read_med_ms"] = median(read_ms);
  state.counters["sha256_med_ms"] = median(hash_ms);
  state.counters["fn_med_ms"] = median(fn_ms);
  state.counters["to_json_med_ms"] = median(json_ms);
  state.counters["dump_med_ms"] = median(dump_ms);
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  state.counters["pieces"] = static_cast<double>(pieces);
  (void)dk::close_session(app);
}
BENCHMARK(BM_LadestationTest)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
