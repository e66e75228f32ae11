// The client's mirror pull and synchronisation against this project's server
// on loopback, each beside the bare requests over the same connection, in
// the same run (each benchmark reports both rates and their ratio).
//
// Pull: 20,000 journal entries with 1 KiB texts pulled into an empty mirror
// whose subscription counts as filled (the journal replay alone), beside
// reading the same pages (same filter, texts included) with `journal` and
// decoding them (goal: at least 0.5x). The first pull of a new subscription,
// which backfills the realm afterwards, is reported beside it.
//
// SyncEdits: 1,000 edit drafts of 1 KiB handed over by `sync` (a
// conditional write each, and one local commit that removes the draft)
// beside 1,000 unconditional puts of texts of the same size (goal: at least
// 0.45x).
//
// HandOver: a realm of 64 MiB made offline (4,096 cells of 16 KiB) handed
// over by `sync` in transfer chunks, beside sending the same text bytes in
// frames of the same sizes to a plain OpenSSL TLS peer that answers each
// frame with a short one (goal: at least 0.3x; MiB/s of both reported).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/loopback_server.h"
#include "core/client/drafts.h"
#include "core/client/pull.h"
#include "core/client/sync.h"
#include "core/store/store.h"

namespace {

using namespace orvalin;
namespace req = protocol::req;
using Clock = std::chrono::steady_clock;
using model::Addr;
using model::Lane;

constexpr const char* kProgram = "orv_client_sync_bench";
constexpr uint64_t A = 100'000'000;
constexpr uint64_t kJournalRealm = 3;
constexpr uint64_t kEditsRealm = 4;
constexpr uint64_t kEntries = 20'000;
constexpr uint64_t kEdits = 1'000;
constexpr uint64_t kHandOverCells = 4'096;
constexpr size_t kHandOverText = 16 << 10;

[[maybe_unused]] const bool kContext = orvbench::add_context();

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using orvbench::numbered_text;

struct World {
  orvbench::Loopback* srv = nullptr;
  std::string error;
  std::optional<session::Session> s;
  client::Client& client() { return std::get<session::Session::Remote>(s->backend()).client; }
  Result<orvdb::val::Val> local(protocol::Request r) {
    return srv->shared().execute(ops::Ctx::local(orvbench::kAdmin), std::move(r));
  }
};

World& world() {
  static World* w = [] {
    auto* out = new World;
    out->srv = &orvbench::loopback(kProgram);
    if (!out->srv->error.empty()) {
      out->error = out->srv->error;
      return out;
    }
    if (!out->local(req::RealmCreate{.realm = kJournalRealm, .name = "journal", .long_ = ""}) ||
        !out->local(req::RealmCreate{.realm = kEditsRealm, .name = "edits", .long_ = ""})) {
      out->error = "realm setup failed";
      return out;
    }
    std::vector<store::ImportCell> cells;
    cells.reserve(kEntries);
    for (uint64_t i = 0; i < kEntries; ++i) {
      cells.push_back(store::ImportCell{A + i, Lane::NL, numbered_text(i, 1024)});
    }
    auto hosted = session::Session::hosted(out->srv->running->shared(), orvbench::kAdmin);
    if (auto r = hosted.import_cells(kJournalRealm, 2, cells); !r) {
      out->error = r.error().to_string();
      return out;
    }
    out->s = out->srv->session(out->error);
    return out;
  }();
  return *w;
}

// A drafts database and a new mirror in a fresh folder.
struct Client {
  orvbench::Folder folder{kProgram};
  std::optional<drafts::Drafts> d;
  std::optional<store::Store> mirror;
  std::string error;
  Client() {
    if (!folder.ok()) {
      error = orvbench::no_folder();
      return;
    }
    auto opened = drafts::Drafts::open(folder / "conn");
    if (!opened) {
      error = opened.error().to_string();
      return;
    }
    d.emplace(std::move(*opened));
    auto m = store::Store::create(folder / "spiegel", store::StoreRole::mirror);
    if (!m) {
      error = m.error().to_string();
      return;
    }
    mirror.emplace(std::move(*m));
  }
  ~Client() {
    if (mirror) (void)std::move(*mirror).close();
    if (d) (void)std::move(*d).close();
  }
  template <class T>
  bool check(const Result<T>& r) {
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }
};

// The pages a pull of `realm` reads, fetched and decoded alone; the number
// of entries they held.
Result<uint64_t> read_pages(client::Client& c, uint64_t realm) {
  uint64_t since = 0, entries = 0;
  for (;;) {
    req::Journal q;
    q.since = since;
    q.limit = client::kJournalPage;
    q.values = true;
    q.realms = std::vector<uint64_t>{realm};
    ORV_ASSIGN(orvdb::val::Val reply, c.call(std::move(q)));
    ORV_ASSIGN(auto page, client::list_of(reply));
    if (page.empty()) return entries;
    entries += page.size();
    since = page.back().first.seq;
  }
}

// Arg 0: the subscription counts as filled; 1: a new subscription, backfilled
// after the replay.
void BM_Pull_vs_Journal(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const bool backfill = state.range(0) == 1;
  double pull_s = 0, pages_s = 0;
  uint64_t pulled = 0, read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Client c;
    if (!c.mirror || !c.check(c.d->subscribe(kJournalRealm)) ||
        (!backfill && !c.check(c.d->mark_filled(kJournalRealm)))) {
      return state.SkipWithError(c.error.c_str());
    }
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto applied = drafts::pull(w.client(), *c.mirror, *c.d);
    pull_s += seconds_since(t0);
    if (!c.check(applied)) return state.SkipWithError(c.error.c_str());
    pulled += *applied;
    state.PauseTiming();
    t0 = Clock::now();
    auto entries = read_pages(w.client(), kJournalRealm);
    pages_s += seconds_since(t0);
    if (!c.check(entries)) return state.SkipWithError(c.error.c_str());
    read += *entries;
    state.ResumeTiming();
  }
  if (read < kEntries) return state.SkipWithError("the journal is shorter than expected");
  state.counters["pull_entries_per_s"] = static_cast<double>(pulled) / pull_s;
  state.counters["journal_entries_per_s"] = static_cast<double>(read) / pages_s;
  state.counters["pull_vs_journal"] = (static_cast<double>(pulled) / pull_s) / (static_cast<double>(read) / pages_s);
}
BENCHMARK(BM_Pull_vs_Journal)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncEdits_vs_Put(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  // The cells the edits change (the first version of an anchor each, so
  // that each may be edited), and their texts on the server.
  static std::vector<std::string> current = [&w] {
    std::vector<store::ImportCell> cells;
    std::vector<std::string> texts;
    for (uint64_t i = 0; i < kEdits; ++i) {
      texts.push_back(numbered_text(i, 1024));
      cells.push_back(store::ImportCell{A * (i + 1), Lane::NL, texts.back()});
    }
    auto hosted = session::Session::hosted(w.srv->running->shared(), orvbench::kAdmin);
    if (!hosted.import_cells(kEditsRealm, 2, cells)) texts.clear();
    return texts;
  }();
  if (current.size() != kEdits) return state.SkipWithError("cell setup failed");
  static uint64_t n = kEdits;
  double sync_s = 0, put_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Client c;
    if (!c.d) return state.SkipWithError(c.error.c_str());
    std::vector<std::string> next;
    for (uint64_t i = 0; i < kEdits; ++i) {
      drafts::Draft dr;
      dr.addr = Addr{kEditsRealm, 2, A * (i + 1), Lane::NL};
      dr.text = numbered_text(++n, 1024);
      dr.base = current[i];
      dr.updated_ms = model::now_ms();
      next.push_back(dr.text);
      if (!c.check(c.d->put_draft_row(i + 1, dr))) return state.SkipWithError(c.error.c_str());
    }
    if (auto committed = c.d->db().commit(); !committed) return state.SkipWithError("drafts commit failed");
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto r = drafts::sync(*w.s, *c.d);
    sync_s += seconds_since(t0);
    if (!c.check(r)) return state.SkipWithError(c.error.c_str());
    if (r->sent.size() != kEdits) {
      std::string why = std::to_string(r->sent.size()) + " of the edits went through";
      if (!r->conflicts.empty()) why += "; " + r->conflicts[0].second.to_json();
      if (!r->failed.empty()) why += "; " + r->failed[0].second.to_json();
      return state.SkipWithError(why.c_str());
    }
    current = std::move(next);
    state.PauseTiming();
    t0 = Clock::now();
    for (uint64_t i = 0; i < kEdits; ++i) {
      current[i] = numbered_text(++n, 1024);
      if (!w.client().put_text_if(Addr{kEditsRealm, 2, A * (i + 1), Lane::NL}, current[i], std::nullopt))
        return state.SkipWithError("put failed");
    }
    put_s += seconds_since(t0);
    state.ResumeTiming();
  }
  const double items = static_cast<double>(state.iterations() * kEdits);
  state.counters["sync_edits_per_s"] = items / sync_s;
  state.counters["put_per_s"] = items / put_s;
  state.counters["sync_vs_put"] = put_s / sync_s;
}
BENCHMARK(BM_SyncEdits_vs_Put)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandOver_vs_Plain(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  static orvbench::PlainPeer peer(*w.srv, R"({"head":1,"ok":true,"written":1})");
  SSL* plain = peer.open();
  if (plain == nullptr) return state.SkipWithError("plain peer");
  static uint64_t realm = 100;
  double ours_s = 0, plain_s = 0, bytes = 0;
  std::string reply;
  for (auto _ : state) {
    state.PauseTiming();
    Client c;
    if (!c.d) return state.SkipWithError(c.error.c_str());
    ++realm;
    std::vector<std::pair<Addr, std::string>> cells;
    std::vector<store::TransferCell> same;
    for (uint64_t i = 0; i < kHandOverCells; ++i) {
      const Addr a{realm, 2, A * (i + 1), Lane::NL};
      cells.emplace_back(a, numbered_text(i, kHandOverText));
      same.push_back(store::TransferCell{a.u, a.v, a.lane, cells.back().second});
    }
    if (!c.check(c.d->create_local_realm(realm, "hand" + std::to_string(realm), {})) ||
        !c.check(c.d->save_new_batch(cells))) {
      return state.SkipWithError(c.error.c_str());
    }
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto r = drafts::sync(*w.s, *c.d);
    ours_s += seconds_since(t0);
    if (!c.check(r)) return state.SkipWithError(c.error.c_str());
    if (r->realms_sent.size() != 1) return state.SkipWithError("the realm was not handed over");
    state.PauseTiming();
    // The same text bytes, one frame per transfer chunk.
    std::vector<std::string> frames;
    for (const auto& chunk : drafts::transfer_chunks(std::move(same))) {
      std::string f;
      for (const auto& cell : chunk) f += cell.text;
      bytes += static_cast<double>(f.size());
      frames.push_back(orvbench::frame_head(f.size()) + f);
    }
    t0 = Clock::now();
    for (const std::string& f : frames) {
      if (!orvbench::ssl_write_full(plain, f.data(), f.size()) || !orvbench::ssl_read_frame(plain, reply)) {
        orvbench::PlainPeer::close(plain);
        return state.SkipWithError("plain send");
      }
    }
    plain_s += seconds_since(t0);
    state.ResumeTiming();
  }
  orvbench::PlainPeer::close(plain);
  const double mib = bytes / (1 << 20);
  state.counters["handover_mib_per_s"] = mib / ours_s;
  state.counters["plain_tls_mib_per_s"] = mib / plain_s;
  state.counters["handover_vs_plain"] = plain_s / ours_s;
}
BENCHMARK(BM_HandOver_vs_Plain)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
