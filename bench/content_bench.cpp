// The desktop's content commands through the dispatcher against the session
// calls they stand on, both sides taking turns in one run (min, median and
// max of each side's rounds; the ratio is the yardstick's median time over
// the command's, so above 1 means faster).
//
// Anchors: `anchors` of a u-Bahn with 10,000 anchors of a single-user store
// (the reply serialised) beside Session::anchors plus Val::to_json of the
// same rows, warm store (goal: at least 0.8x). A fresh store's first read is
// reported apart (first_read_ms).
//
// AnchorsDrafts: `anchors` of that u-Bahn on a server on loopback in a
// client session with 1,000 drafts of it, beside the same session without
// drafts (goal: at most 1.5x the time without).
//
// CellSave: `cell_save` of a 100 KiB text in a single-user store beside
// Session::get_text plus put_text_if called directly (goal: at least 0.9x).
// Every save changes the text, so both sides pay for a durable commit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/desktop_bench.h"
#include "bench/loopback_server.h"
#include "core/client/drafts.h"
#include "desktop/app/dispatch.h"
#include "desktop/core/app_state.h"
#include "desktop/core/client_session.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"
#include "engine/value/crypto.h"

namespace {

using namespace orvalin;
namespace dk = orvalin::desktop;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "orv_content_bench";
constexpr uint64_t kRealm = 3;
constexpr uint64_t kS = 100'000'000;
constexpr uint64_t kAnchors = 10'000;
constexpr uint64_t kDrafts = 1'000;
constexpr int kRounds = 15;
// Saves are durable commits, noisier than reads: more turns.
constexpr int kSaveRounds = 80;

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
void report(benchmark::State& state, const char* a, const std::vector<double>& xa, const char* b,
            const std::vector<double>& xb) {
  const Spread sa = spread(xa), sb = spread(xb);
  state.counters[std::string(a) + "_min_ms"] = sa.min;
  state.counters[std::string(a) + "_med_ms"] = sa.median;
  state.counters[std::string(a) + "_max_ms"] = sa.max;
  state.counters[std::string(b) + "_min_ms"] = sb.min;
  state.counters[std::string(b) + "_med_ms"] = sb.median;
  state.counters[std::string(b) + "_max_ms"] = sb.max;
}

// The u-Bahn's cells: every anchor's first version with a two-line NL text,
// every third also with an NR text.
std::vector<store::ImportCell> anchor_cells() {
  std::vector<store::ImportCell> cells;
  for (uint64_t a = 1; a <= kAnchors; ++a) {
    cells.push_back({a * kS, model::Lane::NL, "Anchor " + std::to_string(a) + " heading\nbody text of the anchor"});
    if (a % 3 == 0) cells.push_back({a * kS, model::Lane::NR, "Right side " + std::to_string(a)});
  }
  return cells;
}

dk::Json anchors_args() { return dk::Json::object({{"realm", dk::Json(kRealm)}, {"u", dk::Json(1)}}); }

// Session::anchors and the rows as the engine's JSON: the yardstick.
bool direct_anchors(session::Session& s, size_t& bytes) {
  auto rows = s.anchors(kRealm, 1);
  if (!rows) return false;
  orvdb::val::Val list = orvdb::val::Val::list();
  for (const session::Anchor& a : *rows) {
    orvdb::val::Val d = orvdb::val::Val::dict();
    d.set("v", orvdb::val::Val(a.v));
    d.set("nl", a.nl ? orvdb::val::Val(*a.nl) : orvdb::val::Val());
    d.set("nr", a.nr ? orvdb::val::Val(*a.nr) : orvdb::val::Val());
    d.set("local", orvdb::val::Val(false));
    d.set("pending", orvdb::val::Val(false));
    list.push(std::move(d));
  }
  auto text = list.to_json();
  if (!text) return false;
  bytes = text->size();
  return true;
}

void BM_Anchors(benchmark::State& state) {
  orvbench::Folder dir(kProgram);
  if (!dir.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  dk::AppState app;
  dk::HeadlessPort port;
  port.manage(app);
  if (std::string err =
          orvbench::open_filled_session(app, std::filesystem::path(dir / "store"), kRealm, anchor_cells());
      !err.empty())
    return state.SkipWithError(err.c_str());
  // A fresh process's store: closed and opened again, then read once.
  if (auto closed = dk::close_session(app); !closed) return state.SkipWithError(closed.error().key.c_str());
  if (auto opened = dk::local_open(app, dir / "store", false); !opened) {
    return state.SkipWithError(opened.error().key.c_str());
  }
  bool ok = false;
  auto t0 = Clock::now();
  std::string first = orvbench::dispatch_text(port, "anchors", anchors_args(), ok);
  const double first_ms = ms_since(t0);
  if (!ok || first.find("\"v\":" + std::to_string(kAnchors * kS)) == std::string::npos) {
    return state.SkipWithError(first.substr(0, 200).c_str());
  }
  std::vector<double> cmd_ms, direct_ms;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      t0 = Clock::now();
      std::string reply = orvbench::dispatch_text(port, "anchors", anchors_args(), ok);
      cmd_ms.push_back(ms_since(t0));
      benchmark::DoNotOptimize(reply);
      if (!ok) return state.SkipWithError(reply.c_str());
      size_t bytes = 0;
      t0 = Clock::now();
      auto s = app.session.lock();
      if (!s || !**s || !direct_anchors(***s, bytes)) return state.SkipWithError("direct anchors");
      direct_ms.push_back(ms_since(t0));
    }
  }
  report(state, "dispatch", cmd_ms, "direct", direct_ms);
  state.counters["ratio"] = spread(direct_ms).median / spread(cmd_ms).median;
  state.counters["first_read_ms"] = first_ms;
}
BENCHMARK(BM_Anchors)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loopback server with the u-Bahn filled once per process.
orvbench::Loopback* filled_server(std::string& why) {
  static std::string error;
  static orvbench::Loopback* srv = [] {
    orvbench::Loopback* l = &orvbench::loopback(kProgram);
    if (!l->error.empty()) {
      error = l->error;
      return l;
    }
    session::Session hosted = session::Session::hosted(l->running->shared(), orvbench::kAdmin);
    if (auto r = hosted.realm_create(kRealm, "bench"); !r) {
      error = r.error().to_string();
    } else if (auto imp = hosted.import_cells(kRealm, 1, anchor_cells()); !imp) {
      error = imp.error().to_string();
    }
    return l;
  }();
  why = error;
  return srv;
}

// A client session on the loopback server: the remote session, a drafts
// database and a mirror in `dir`.
std::string open_client(dk::AppState& app, orvbench::Loopback& srv, const std::filesystem::path& dir) {
  std::string why;
  auto s = srv.session(why);
  if (!s) return why;
  auto d = drafts::Drafts::open(dir);
  if (!d) return d.error().to_string();
  if (auto set = dk::set_session(app, std::move(*s), std::make_unique<drafts::Drafts>(std::move(*d)), srv.address());
      !set) {
    return set.error().key;
  }
  auto mirror = dk::open_mirror(dir);
  if (!mirror) return mirror.error().key;
  auto m = app.mirror.lock();
  if (!m) return "mirror slot";
  **m = std::make_unique<store::Store>(std::move(*mirror));
  return "";
}

void BM_AnchorsDrafts(benchmark::State& state) {
  std::string why;
  orvbench::Loopback* srv = filled_server(why);
  if (!why.empty()) return state.SkipWithError(why.c_str());
  orvbench::Folder dir(kProgram);
  if (!dir.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  dk::AppState plain, with;
  dk::HeadlessPort plain_port, with_port;
  plain_port.manage(plain);
  with_port.manage(with);
  if (std::string err = open_client(plain, *srv, std::filesystem::path(dir / "plain")); !err.empty())
    return state.SkipWithError(err.c_str());
  if (std::string err = open_client(with, *srv, std::filesystem::path(dir / "with")); !err.empty())
    return state.SkipWithError(err.c_str());
  {
    // Edits of every tenth anchor's NL, the rest new anchors after the last.
    std::vector<std::pair<model::Addr, std::string>> cells;
    for (uint64_t i = 1; i <= kDrafts; ++i) {
      const uint64_t anchor = i % 2 == 0 ? i * 10 : kAnchors + i;
      cells.emplace_back(model::Addr{kRealm, 1, anchor * kS, model::Lane::NL}, "Draft " + std::to_string(i) + "\nx");
    }
    auto d = with.drafts.lock();
    if (!d || !**d) return state.SkipWithError("drafts slot");
    if (auto r = (**d)->save_new_batch(cells); !r) return state.SkipWithError(r.error().to_string().c_str());
  }
  bool ok = false;
  std::vector<double> plain_ms, with_ms;
  size_t rows_plain = 0, rows_with = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = Clock::now();
      std::string a = orvbench::dispatch_text(plain_port, "anchors", anchors_args(), ok);
      plain_ms.push_back(ms_since(t0));
      if (!ok) return state.SkipWithError(a.substr(0, 200).c_str());
      t0 = Clock::now();
      std::string b = orvbench::dispatch_text(with_port, "anchors", anchors_args(), ok);
      with_ms.push_back(ms_since(t0));
      if (!ok) return state.SkipWithError(b.substr(0, 200).c_str());
      rows_plain = std::count(a.begin(), a.end(), '{');
      rows_with = std::count(b.begin(), b.end(), '{');
    }
  }
  report(state, "no_drafts", plain_ms, "drafts", with_ms);
  state.counters["ratio"] = spread(with_ms).median / spread(plain_ms).median;
  state.counters["rows_no_drafts"] = static_cast<double>(rows_plain);
  state.counters["rows_drafts"] = static_cast<double>(rows_with);
  (void)dk::close_session(plain);
  (void)dk::close_session(with);
}
BENCHMARK(BM_AnchorsDrafts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string big_text(char fill, int round) {
  std::string t(100 * 1024, fill);
  for (size_t i = 80; i < t.size(); i += 81) t[i] = '\n';
  t.replace(0, 16, "round " + std::to_string(round) + "         ");
  return t;
}

void BM_CellSave(benchmark::State& state) {
  orvbench::Folder dir(kProgram);
  if (!dir.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  dk::AppState app;
  dk::HeadlessPort port;
  port.manage(app);
  if (auto opened = dk::local_open(app, dir / "store", true); !opened) {
    return state.SkipWithError(opened.error().key.c_str());
  }
  bool ok = false;
  std::string made = orvbench::dispatch_text(
      port, "realm_create",
      dk::Json::object({{"realm", dk::Json(kRealm)}, {"name", dk::Json("bench")}, {"long", dk::Json()}}), ok);
  if (!ok) return state.SkipWithError(made.c_str());
  const model::Addr direct_cell{kRealm, 1, 2 * kS, model::Lane::NL};
  const dk::Json addr = dk::Json::object(
      {{"realm", dk::Json(kRealm)}, {"u", dk::Json(1)}, {"v", dk::Json(kS)}, {"lane", dk::Json("NL")}});
  std::optional<std::string> cmd_base;
  std::vector<double> cmd_ms, direct_ms;
  int round = 0;
  auto by_dispatch = [&](const std::string& text) -> std::string {
    // The shell hands the parsed arguments over and frees them after the
    // reply: neither is timed.
    dk::Call c;
    c.name = "cell_save";
    c.args = dk::Json::object(
        {{"addr", addr}, {"text", dk::Json(text)}, {"base", cmd_base ? dk::Json(*cmd_base) : dk::Json()}});
    c.port = &port;
    std::string reply;
    c.reply = [&](dk::ReplyForm, dk::Json v) { reply = v.dump(); };
    auto t0 = Clock::now();
    dk::dispatch(std::move(c));
    cmd_ms.push_back(ms_since(t0));
    if (reply.find("\"kind\":\"stored\"") == std::string::npos) return reply;
    cmd_base = text;
    return "";
  };
  auto direct = [&](const std::string& text) -> std::string {
    auto t0 = Clock::now();
    auto s = app.session.lock();
    if (!s || !**s) return "session slot";
    auto current = (**s)->get_text(direct_cell);
    if (!current) return current.error().to_string();
    const store::Expect expect =
        *current ? store::Expect::sha256(orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(**current)))
                 : store::Expect::absent();
    auto seq = (**s)->put_text_if(direct_cell, text, expect);
    if (!seq) return seq.error().to_string();
    direct_ms.push_back(ms_since(t0));
    return "";
  };
  for (auto _ : state) {
    for (int r = 0; r < kSaveRounds; ++r, ++round) {
      const std::string text = big_text(round % 2 ? 'a' : 'b', round);
      // Each side goes first in every other round.
      std::string err = r % 2 ? direct(text) : by_dispatch(text);
      if (err.empty()) err = r % 2 ? by_dispatch(text) : direct(text);
      if (!err.empty()) return state.SkipWithError(err.c_str());
    }
  }
  report(state, "dispatch", cmd_ms, "direct", direct_ms);
  state.counters["ratio"] = spread(direct_ms).median / spread(cmd_ms).median;
}
BENCHMARK(BM_CellSave)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
