// The desktop's settings_save of a settings object of about 1 MiB (menu
// labels, a long list of recent documents and connections) against the
// engine's way with the same settings in the same run: val::Val::to_json
// of them plus fileutil::write_file_durable of those bytes into the same
// folder. The rounds alternate the two; the ratio is the yardstick's median
// over settings_save's (speed ratio, goal >= 0.8). Beside it, the two JSON
// writers alone (the indented text is about 1.4 times the compact one).
//
// The files live in the headless shell's temporary folder (TMPDIR, else
// /tmp): both sides sync on the same file system.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/core/headless_port.h"
#include "desktop/core/settings.h"
#include "engine/platform/fileutil.h"

namespace {

using orvalin::desktop::Json;
using Clock = std::chrono::steady_clock;

constexpr size_t kTargetBytes = size_t{1} << 20;
constexpr int kRounds = 15;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Settings as the front end keeps them, grown to about kTargetBytes written.
Json settings_of_about_1mib() {
  Json labels = Json::object();
  for (int i = 0; i < 120; ++i) labels.set("ov-cmd-entry-" + std::to_string(i), "Eintrag Nummer " + std::to_string(i) + " …");
  Json recent = Json::array();
  Json root = Json::object();
  root.set("menuLabels", labels);
  root.set("theme", "dark");
  root.set("lang", "de");
  root.set("eulaAccepted", "1.0");
  uint64_t i = 0;
  while (root.dump_indented().size() < kTargetBytes) {
    for (uint64_t k = 0; k < 256; ++k, ++i) {
      Json doc = Json::object();
      doc.set("path", "/home/anna/Orvalin/Projekte/Band " + std::to_string(i % 97) + "/Kapitel-" + std::to_string(i));
      doc.set("realm", Json(i % 1000));
      doc.set("u", Json(i % 37 + 1));
      doc.set("opened", "2026-11-" + std::to_string(10 + i % 19) + "T12:34:56Z");
      doc.set("pinned", (i % 5) == 0);
      doc.set("server", (i % 3) == 0 ? Json("server.example:49494") : Json());
      recent.push(std::move(doc));
    }
    root.set("recent", recent);
  }
  return root;
}

void BM_SettingsSaveVsValJsonDurable(benchmark::State& state) {
  orvalin::desktop::HeadlessPort port(1);
  const Json settings = settings_of_about_1mib();
  auto as_val = orvalin::desktop::val_of(settings);
  if (!as_val) {
    state.SkipWithError(as_val.error().message.c_str());
    return;
  }
  auto path = orvalin::desktop::settings_path(port);
  if (!path) {
    state.SkipWithError(path.error().message.c_str());
    return;
  }
  const std::string yardstick = (path->parent_path() / "yardstick.json").string();
  size_t ours_bytes = 0, engine_bytes = 0;
  std::vector<double> ours, engine, ours_json, engine_json;
  for (auto _ : state) {
    ours.clear();
    engine.clear();
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(settings.dump_indented());
      ours_json.push_back(since(t0));
      t0 = Clock::now();
      benchmark::DoNotOptimize(as_val->to_json());
      engine_json.push_back(since(t0));

      t0 = Clock::now();
      auto saved = orvalin::desktop::settings_save(port, settings);
      ours.push_back(since(t0));
      if (!saved) {
        state.SkipWithError(saved.error().message.c_str());
        return;
      }
      t0 = Clock::now();
      auto text = as_val->to_json();
      auto written = text ? orvdb::fileutil::write_file_durable(yardstick, *text, false) : orvdb::Result<void>{};
      engine.push_back(since(t0));
      if (!text || !written) {
        state.SkipWithError("engine writer or durable write failed");
        return;
      }
      engine_bytes = text->size();
    }
  }
  ours_bytes = settings.dump_indented().size();
  const double ours_s = median(ours), engine_s = median(engine);
  state.counters["settings_save_ms"] = ours_s * 1e3;
  state.counters["val_json_durable_ms"] = engine_s * 1e3;
  state.counters["indented_json_ms"] = median(ours_json) * 1e3;
  state.counters["val_to_json_ms"] = median(engine_json) * 1e3;
  state.counters["settings_bytes"] = static_cast<double>(ours_bytes);
  state.counters["val_json_bytes"] = static_cast<double>(engine_bytes);
  state.counters["speed_ratio"] = engine_s / ours_s;  // goal >= 0.8
}
BENCHMARK(BM_SettingsSaveVsValJsonDurable)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
