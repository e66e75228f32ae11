// The desktop's `attach_image` of a 25 MiB PNG attachment through the
// dispatcher, in a single-user store, beside reading the same file and
// export_::b64_encode of its bytes, taking turns in one run (min, median
// and max of each side's rounds). The ratio is the yardstick's median time
// over the command's, so above 1 means faster (goal: at least 0.8x).
//
// ratio: the reply as the dispatcher hands it over (a JSON text value);
// ratio_sent: the reply also serialised as the shell sends it, which the
// yardstick does not pay for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/attach/attach_ops.h"
#include "core/serve/session.h"
#include "core/store/export_report.h"
#include "core/store/store.h"
#include "desktop/app/dispatch.h"
#include "desktop/commands/attachments/attach_cmds.h"
#include "desktop/core/app_state.h"
#include "desktop/core/attachments.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"
#include "engine/platform/fileutil.h"
#include "engine/value/crypto.h"

namespace {

using namespace orvalin;
namespace dk = orvalin::desktop;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "orv_attach_cmds_bench";
constexpr uint64_t kRealm = 3;
constexpr int kRounds = 15;

[[maybe_unused]] const bool kContext = orvbench::add_context();

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  if (xs.empty()) return {};
  return {xs.front(), xs[xs.size() / 2], xs.back()};
}
void report(benchmark::State& state, const char* name, const std::vector<double>& xs) {
  const Spread s = spread(xs);
  state.counters[std::string(name) + "_min_ms"] = s.min;
  state.counters[std::string(name) + "_med_ms"] = s.median;
  state.counters[std::string(name) + "_max_ms"] = s.max;
}

// A PNG signature followed by random bytes, 25 MiB in all.
std::string png_bytes() {
  std::string out = "\x89PNG\r\n\x1a\n";
  auto rnd = orvdb::crypto::random_bytes(dk::kImageMax - out.size());
  if (rnd) out.append(reinterpret_cast<const char*>(rnd->data()), rnd->size());
  out.resize(dk::kImageMax, '\0');
  return out;
}

// A single-user store in `dir` with the image attached to u-Bahn 1, opened
// as the state's session; the error text otherwise.
std::string open_with_image(dk::AppState& app, const fs::path& dir, const fs::path& src) {
  if (auto opened = dk::local_open(app, dir.string(), true); !opened) return opened.error().key;
  auto made = dk::with_session(app, [](session::Session& s) -> Result<void> {
    ORV_TRY(s.execute(protocol::req::RealmCreate{.realm = kRealm, .name = "bild", .long_ = ""}));
    ORV_TRY(s.execute(protocol::req::UbahnCreate{.realm = kRealm, .short_ = "eins", .long_ = ""}));
    return {};
  });
  if (!made) return made.error().key;
  auto added = dk::attach_add(app, kRealm, 1, std::nullopt, {src.string()}, false);
  if (!added) return added.error().key;
  if (added->added != 1) return "image not added";
  return "";
}

void BM_AttachImage(benchmark::State& state) {
  orvbench::Folder dir(kProgram);
  if (!dir.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  const fs::path src = fs::path(dir / "big.png");
  {
    const std::string bytes = png_bytes();
    if (auto w = orvdb::fileutil::write_file_durable(src.string(), bytes, false); !w)
      return state.SkipWithError("writing the image");
  }
  dk::AppState app;
  dk::HeadlessPort port;
  port.manage(app);
  if (std::string err = open_with_image(app, fs::path(dir / "store"), src); !err.empty())
    return state.SkipWithError(err.c_str());
  // The yardstick reads the very file the command hands over.
  fs::path linked;
  {
    auto recs = dk::attachments(app, kRealm, 1);
    if (!recs || recs->size() != 1) return state.SkipWithError("records");
    auto p = dk::attach_local_path(app, kRealm, 1, (*recs)[0]);
    if (!p) return state.SkipWithError(p.error().key.c_str());
    linked = *p;
  }
  const dk::Json args =
      dk::Json::object({{"realm", dk::Json(kRealm)}, {"u", dk::Json(1)}, {"name", dk::Json("big.png")}});
  auto dispatched = [&](bool serialise, size_t& size) {
    dk::Call c;
    c.name = "attach_image";
    c.args = args;
    c.port = &port;
    bool ok = false;
    c.reply = [&](dk::ReplyForm form, dk::Json v) {
      ok = form == dk::ReplyForm::value && v.if_string() != nullptr;
      if (!ok) return;
      if (serialise) {
        std::string sent = v.dump();
        size = sent.size();
        benchmark::DoNotOptimize(sent);
      } else {
        size = v.if_string()->size();
      }
    };
    dk::dispatch(std::move(c));
    return ok;
  };

  std::vector<double> cmd_ms, sent_ms, direct_ms;
  size_t url_size = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = Clock::now();
      if (!dispatched(false, url_size)) return state.SkipWithError("attach_image");
      cmd_ms.push_back(ms_since(t0));

      t0 = Clock::now();
      auto bytes = orvdb::fileutil::read_file(linked.string(), dk::kImageMax);
      if (!bytes) return state.SkipWithError("read");
      std::string b64 = export_::b64_encode(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
      benchmark::DoNotOptimize(b64);
      direct_ms.push_back(ms_since(t0));

      size_t sent = 0;
      t0 = Clock::now();
      if (!dispatched(true, sent)) return state.SkipWithError("attach_image");
      sent_ms.push_back(ms_since(t0));
    }
  }
  report(state, "dispatch", cmd_ms);
  report(state, "dispatch_sent", sent_ms);
  report(state, "direct", direct_ms);
  state.counters["ratio"] = spread(direct_ms).median / spread(cmd_ms).median;
  state.counters["ratio_sent"] = spread(direct_ms).median / spread(sent_ms).median;
  state.counters["url_bytes"] = static_cast<double>(url_size);
}
BENCHMARK(BM_AttachImage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
