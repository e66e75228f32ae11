// The desktop's sync_all against drafts::sync of the same drafts alone, on
// one client session against this project's server on loopback, in the same
// run and alternating: each round saves 1,000 edit drafts of 1 KiB (a
// conditional write each) and hands them over with sync_all, then saves
// 1,000 more and hands them over with drafts::sync under the same slots.
// sync_all adds the waiting-upload check, the mirror pull and the report.
//
// Arg 0: the edited realm is not subscribed (the pull has nothing to do);
// arg 1: it is, so sync_all's pull also brings the 1,000 written cells into
// the mirror. Reported: the ratio drafts::sync time / sync_all time per
// round (goal: at least 0.9x), its min, median and max, the median times,
// and the steps sync_all adds after the drafts timed alone in each round
// (after_drafts_ms) with the ratio they give against drafts::sync.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/loopback_server.h"
#include "core/client/drafts.h"
#include "core/client/sync.h"
#include "core/client/trust.h"
#include "desktop/core/app_state.h"
#include "desktop/core/attachments.h"
#include "desktop/core/client_session.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"
#include "desktop/core/sync_cmds.h"

namespace {

using namespace orvalin;
namespace req = protocol::req;
using Clock = std::chrono::steady_clock;
using model::Addr;
using model::Lane;

constexpr const char* kProgram = "orv_desktop_sync_bench";
constexpr uint64_t A = 100'000'000;
constexpr uint64_t kRealm = 3;
constexpr uint64_t kDrafts = 1'000;

[[maybe_unused]] const bool kContext = orvbench::add_context();

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using orvbench::numbered_text;

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The server with the cells the drafts edit, and one desktop client session.
struct World {
  orvbench::Loopback* srv = nullptr;
  std::string error;
  std::unique_ptr<desktop::HeadlessPort> port;
  std::unique_ptr<desktop::AppState> state;
  std::vector<std::string> current;  // the server's texts of the edited cells
  uint64_t n = kDrafts;
};

World& world() {
  static World* w = [] {
    auto* out = new World;
    out->srv = &orvbench::loopback(kProgram);
    if (!out->srv->error.empty()) {
      out->error = out->srv->error;
      return out;
    }
    auto hosted = session::Session::hosted(out->srv->running->shared(), orvbench::kAdmin);
    if (!hosted.execute(req::RealmCreate{.realm = kRealm, .name = "edits", .long_ = ""}) ||
        !hosted.execute(req::UbahnCreate{.realm = kRealm, .short_ = "eins", .long_ = ""})) {
      out->error = "realm setup failed";
      return out;
    }
    std::vector<store::ImportCell> cells;
    for (uint64_t i = 0; i < kDrafts; ++i) {
      out->current.push_back(numbered_text(i, 1024));
      cells.push_back(store::ImportCell{A * (i + 1), Lane::NL, out->current.back()});
    }
    if (auto r = hosted.import_cells(kRealm, 1, cells); !r) {
      out->error = r.error().to_string();
      return out;
    }
    const std::filesystem::path conns = orvbench::process_folder(kProgram) / "conns";
    auto probed = connect::probe(out->srv->address(), conns);
    if (!probed) {
      out->error = probed.error().to_string();
      return out;
    }
    auto dir = connect::trust(out->srv->address(), conns, "Bench", probed->probe.fingerprint);
    if (!dir) {
      out->error = dir.error().to_string();
      return out;
    }
    out->port = std::make_unique<desktop::HeadlessPort>();
    out->state = std::make_unique<desktop::AppState>();
    out->port->manage(*out->state);
    auto info = desktop::client_connect(*out->port, *out->state, out->srv->address(), orvbench::kAdmin,
                                        orvbench::kAdminPassword, dir->string());
    if (!info) out->error = info.error().message;
    return out;
  }();
  return *w;
}

// 1,000 edit drafts based on the server's current texts, in one commit.
bool save_drafts(World& w, std::vector<std::string>& next) {
  auto d = w.state->drafts.lock();
  if (!d || !**d) return false;
  next.clear();
  for (uint64_t i = 0; i < kDrafts; ++i) {
    drafts::Draft dr;
    dr.addr = Addr{kRealm, 1, A * (i + 1), Lane::NL};
    dr.text = numbered_text(++w.n, 1024);
    dr.base = w.current[i];
    dr.updated_ms = model::now_ms();
    next.push_back(dr.text);
    if (!(**d)->put_draft_row(i + 1, dr)) return false;
  }
  return static_cast<bool>((**d)->db().commit());
}

// drafts::sync alone, under the drafts and session slots as sync_all holds them.
Result<drafts::SyncResult> sync_alone(World& w) {
  auto d = w.state->drafts.lock();
  auto s = w.state->session.lock();
  if (!d || !**d || !s || !**s) return fail(error::Error::msg("NOT_AVAILABLE.no_session"));
  return drafts::sync(***s, ***d);
}

void BM_SyncAll_vs_Sync(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const bool subscribed = state.range(0) == 1;
  if (auto set = desktop::abo_set(*w.state, kRealm, subscribed); !set) return state.SkipWithError("abo_set failed");
  std::vector<double> all_s, alone_s, after_s, ratio;
  std::vector<std::string> next;
  for (auto _ : state) {
    state.PauseTiming();
    if (!save_drafts(w, next)) return state.SkipWithError("drafts failed");
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto report = desktop::sync_all(*w.state, false);
    const double a = seconds_since(t0);
    state.PauseTiming();
    if (!report) return state.SkipWithError(report.error().message.c_str());
    if (report->sent != kDrafts) return state.SkipWithError("sync_all did not send every draft");
    w.current = next;
    if (!save_drafts(w, next)) return state.SkipWithError("drafts failed");
    t0 = Clock::now();
    auto alone = sync_alone(w);
    const double b = seconds_since(t0);
    if (!alone) return state.SkipWithError(alone.error().to_string().c_str());
    if (alone->sent.size() != kDrafts) return state.SkipWithError("sync did not send every draft");
    w.current = next;
    // What sync_all runs after the drafts, alone: less exposed to the noise
    // of the drafts' thousand commits than the difference of the two sides.
    t0 = Clock::now();
    if (!desktop::local_blobs(*w.state) || !desktop::pending_attach(*w.state) || !desktop::pull_mirror(*w.state))
      return state.SkipWithError("the steps after the drafts failed");
    after_s.push_back(seconds_since(t0));
    all_s.push_back(a);
    alone_s.push_back(b);
    ratio.push_back(b / a);
    state.ResumeTiming();
  }
  state.counters["sync_all_ms"] = median_of(all_s) * 1e3;
  state.counters["sync_ms"] = median_of(alone_s) * 1e3;
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_median"] = median_of(ratio);
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["after_drafts_ms"] = median_of(after_s) * 1e3;
  state.counters["sync_vs_sync_plus_after"] = median_of(alone_s) / (median_of(alone_s) + median_of(after_s));
}
BENCHMARK(BM_SyncAll_vs_Sync)->Arg(0)->Arg(1)->Iterations(25)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
