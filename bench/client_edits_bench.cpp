// A user's edits from a client on loopback, against this project's server.
//
// SaveCell: `save_cell` without drafts over a remote session (a read, then a
// conditional write of a 1 KiB text) beside an unconditional put of a text
// of the same size over the same connection, taking turns in slices on one
// cell (goal: at least 0.45x of the put). Every write changes the text, so
// both sides pay for a durable commit on the server.
//
// Reported only: `new_anchor` with a drafts database while online (two
// listings and one draft commit), and `connect::trust` (a probe and, for a
// server not trusted yet, a new folder with its synced "ca.crt") beside a
// bare `client::probe`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bench/bench_util.h"
#include "bench/loopback_server.h"
#include "core/client/drafts.h"
#include "core/client/edits.h"
#include "core/client/trust.h"

namespace {

using namespace orvalin;
namespace req = protocol::req;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "orv_client_edits_bench";
constexpr uint64_t kRealm = 3;
constexpr uint64_t A = 100'000'000;
const model::Addr kCell{kRealm, 1, A, model::Lane::NL};
constexpr int kSlice = 20;

[[maybe_unused]] const bool kContext = orvbench::add_context();

struct World {
  orvbench::Loopback* srv = nullptr;
  std::string error;
  std::optional<session::Session> s;
};

World& world() {
  static World* w = [] {
    auto* out = new World;
    out->srv = &orvbench::loopback(kProgram);
    if (!out->srv->error.empty()) {
      out->error = out->srv->error;
      return out;
    }
    const ops::Ctx ctx = ops::Ctx::local(orvbench::kAdmin);
    req::RealmCreate realm;
    realm.realm = kRealm;
    realm.name = "notes";
    if (!out->srv->shared().execute(ctx, realm)) {
      out->error = "realm setup failed";
      return out;
    }
    out->s = out->srv->session(out->error);
    return out;
  }();
  return *w;
}

// 1 KiB texts whose first byte counts, so that each write differs from the
// stored text.
std::string text_no(uint64_t n) {
  std::string t(1024, 'x');
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>('a' + (i * 7 + n) % 26);
  return t;
}

void BM_SaveCell_vs_Put(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  client::Client& c = std::get<session::Session::Remote>(w.s->backend()).client;
  uint64_t n = 0;
  double save_s = 0, put_s = 0;
  uint64_t saves = 0, puts = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kSlice; ++i) {
      auto r = drafts::save_cell(*w.s, nullptr, kCell, text_no(++n), std::nullopt);
      if (!r || r->kind != drafts::Saved::Kind::Stored) return state.SkipWithError("save_cell did not store");
    }
    save_s += std::chrono::duration<double>(Clock::now() - t0).count();
    saves += kSlice;
    t0 = Clock::now();
    for (int i = 0; i < kSlice; ++i) {
      if (!c.put_text_if(kCell, text_no(++n), std::nullopt)) return state.SkipWithError("put failed");
    }
    put_s += std::chrono::duration<double>(Clock::now() - t0).count();
    puts += kSlice;
  }
  state.counters["save_cell_per_s"] = static_cast<double>(saves) / save_s;
  state.counters["put_per_s"] = static_cast<double>(puts) / put_s;
  state.counters["save_vs_put"] = (static_cast<double>(saves) / save_s) / (static_cast<double>(puts) / put_s);
}
BENCHMARK(BM_SaveCell_vs_Put)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NewAnchor_DraftsOnline(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  orvbench::Folder folder(kProgram);
  if (!folder.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  auto d = drafts::Drafts::open(folder / "conn");
  if (!d) return state.SkipWithError(d.error().to_string().c_str());
  // A few anchors on the server, so that the listing has something to read.
  for (int i = 0; i < 20; ++i) {
    if (!w.s->execute(req::AnchorCreate{.realm = kRealm, .u = 1, .text = "anchor"}))
      return state.SkipWithError("anchor setup failed");
  }
  for (auto _ : state) {
    auto made = drafts::new_anchor(*w.s, &*d, kRealm, 1, "a new anchor");
    if (!made || !made->pending) return state.SkipWithError("new_anchor failed");
  }
  (void)std::move(*d).close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewAnchor_DraftsOnline)->Iterations(200)->UseRealTime();

// Arg 0: a base that trusts no server yet (a new folder and "ca.crt" each
// time); 1: a base whose folder already trusts it.
void BM_Trust(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const bool known = state.range(0) == 1;
  orvbench::Folder folder(kProgram);
  if (!folder.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  auto p = client::probe(w.srv->address());
  if (!p) return state.SkipWithError(p.error().to_string().c_str());
  uint64_t n = 0;
  const std::filesystem::path root = folder / "bases";
  for (auto _ : state) {
    const std::filesystem::path base = root / (known ? std::string("one") : std::to_string(++n));
    auto dir = connect::trust(w.srv->address(), base, "Bench", p->fingerprint);
    if (!dir) return state.SkipWithError(dir.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Trust)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Probe(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    auto p = client::probe(w.srv->address());
    if (!p) return state.SkipWithError(p.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
