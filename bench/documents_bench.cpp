// The desktop's `search` command through the dispatcher on a client's
// mirror with 1,000 drafts merged, against store::search::search on the
// same mirror without drafts, in the same run and alternating.
//
// The mirror holds $ORV_DOCS_CELLS cells (default 100,000) of the shared
// corpus (bench/corpus.h), each cut to its first 600 bytes at a word end,
// spread over 100 u-Bahns of realm 5. It is filled directly through the
// store, as the other desktop benchmarks do: a store filled here stands in
// for one pulled from a server (filling 100,000 cells through a real client
// would take longer than the runs). The drafts database beside it holds
// 1,000 edits of stored cells, each the text of another corpus document.
// The command's path needs no session: the mirror slot answers, the drafts
// slot adds the drafts.
//
// Arg 0: a frequent word (tens of thousands of matches, 300 kept); arg 1: a
// rare word. Each round times $ORV_DOCS_RUNS (default 20) calls per side,
// the sides taking turns at going first. Reported: the ratio command time /
// search time (goal: at most 1.5x) as min, median and max over the rounds,
// the median times, the hits and totals of both sides and the reply's size,
// and the medians of the command's parts timed alone once per round
// (part_*_ms: reply fields, reading the drafts, merge_local, JSON).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/corpus.h"
#include "core/client/drafts.h"
#include "core/search/exec.h"
#include "core/search/reply.h"
#include "core/search/text.h"
#include "core/store/store.h"
#include "desktop/app/dispatch.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/headless_port.h"
#include "engine/schema/db.h"
#include "engine/schema/sparse.h"

namespace {

using namespace orvalin;
using Clock = std::chrono::steady_clock;
using model::Addr;
using model::Lane;
namespace search = store::search;

constexpr char kProgram[] = "orv_documents_bench";
constexpr uint64_t kRealm = 5;
constexpr uint64_t kUBahns = 100;
constexpr uint64_t kDrafts = 1'000;
constexpr uint64_t kLimit = 300;
constexpr uint64_t kStride = store::kAnchorStride;
constexpr size_t kTextBytes = 600;

[[maybe_unused]] const bool kContext = orvbench::add_context();

uint64_t env_u64(const char* name, uint64_t fallback, uint64_t lo, uint64_t hi) {
  const char* e = std::getenv(name);
  const uint64_t n = e && *e ? std::strtoull(e, nullptr, 10) : fallback;
  return std::clamp(n, lo, hi);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string cut(const std::string& text) {
  if (text.size() <= kTextBytes) return text;
  size_t end = text.rfind(' ', kTextBytes);
  return text.substr(0, end == std::string::npos ? kTextBytes : end);
}

// The mirror in the state's mirror slot, the drafts beside it, the port
// that hands the state to the dispatcher.
struct World {
  orvbench::Folder folder{kProgram};
  std::unique_ptr<desktop::HeadlessPort> port;
  std::unique_ptr<desktop::AppState> state;
  std::string frequent, rare;
  std::string error;

  World() {
    if (!folder.ok()) {
      error = orvbench::no_folder();
      return;
    }
    search::install();
    const uint64_t cells = env_u64("ORV_DOCS_CELLS", 100'000, 1'000, 100'000);
    const orvbench::Corpus corpus = orvbench::make_corpus(cells + kDrafts);
    auto made = store::Store::create(folder / "spiegel", store::StoreRole::local);
    if (!check(made)) return;
    store::Store& s = *made;
    if (!check(s.create_realm_owned(kRealm, "bench", "", "b", std::nullopt))) return;
    for (uint64_t u = 2; u <= kUBahns; ++u) {  // the realm comes with u-Bahn 1
      if (!check(s.ubahn_create(kRealm, "", "", "b"))) return;
    }
    std::vector<orvdb::db::sparse::CellInput> batch;
    for (uint64_t k = 0; k < cells; ++k) {
      batch.push_back(orvbench::text_cell(k % kUBahns + 1, (k / kUBahns + 1) * kStride, cut(corpus.docs[k])));
      if (batch.size() == 5000 || k + 1 == cells) {
        if (!check(s.db().put_points(orvdb::nat::Nat(kRealm), std::move(batch), 0, true, 10000))) return;
        batch.clear();
      }
    }
    // The search data is built once here, not in the timed runs.
    if (!check(search::search(s, "warm", 1, std::nullopt))) return;
    pick_words(s, corpus);

    auto d = drafts::Drafts::open(folder / "client");
    if (!check(d)) return;
    if (!check(d->subscribe(kRealm))) return;
    for (uint64_t i = 0; i < kDrafts; ++i) {
      // Every 100th stored cell is edited: the draft holds another document.
      const uint64_t k = i * (cells / kDrafts);
      const Addr a{kRealm, k % kUBahns + 1, (k / kUBahns + 1) * kStride, Lane::NL};
      if (!check(d->save(a, cut(corpus.docs[cells + i]), cut(corpus.docs[k])))) return;
    }
    port = std::make_unique<desktop::HeadlessPort>();
    state = std::make_unique<desktop::AppState>();
    port->manage(*state);
    **state->mirror.lock() = std::make_unique<store::Store>(std::move(*made));
    **state->drafts.lock() = std::make_unique<drafts::Drafts>(std::move(*d));
  }

  // The second word of the first document, and the first word of the first
  // documents found in 20 to 200 cells.
  void pick_words(store::Store& s, const orvbench::Corpus& corpus) {
    auto toks = search::sequence(corpus.docs[0]);
    if (!toks || toks->size() < 2) return;
    frequent = (*toks)[1];
    search::PostingCache cache;
    for (size_t d = 0; d < 200 && rare.empty(); ++d) {
      auto words = search::sequence(cut(corpus.docs[d]));
      if (!words) break;
      for (const std::string& t : *words) {
        auto p = search::posting(s, cache, t);
        if (p && (*p)->size() >= 20 && (*p)->size() <= 200) {
          rare = t;
          break;
        }
      }
    }
  }

  template <class T>
  bool check(const Result<T>& r) {
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }
  template <class T>
  bool check(const orvdb::Result<T>& r) {
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }

  store::Store& mirror() { return ***state->mirror.lock(); }
};

World& world() {
  static World* w = new World;
  return *w;
}

struct Reply {
  bool ok = false;
  size_t bytes = 0;
  uint64_t hits = 0;
  std::string total;
};

// One `search` call through the dispatcher, as the front end makes it.
Reply command(World& w, const std::string& query) {
  Reply out;
  desktop::Call call;
  call.name = "search";
  call.args = desktop::Json::object({{"query", desktop::Json(query)}, {"limit", desktop::Json(kLimit)}});
  call.window = desktop::Window{"main"};
  call.port = w.port.get();
  call.reply = [&out](desktop::ReplyForm form, desktop::Json v) {
    out.ok = form == desktop::ReplyForm::value;
    out.bytes = v.dump().size();
    if (const desktop::Json* hits = v.find("hits"); hits && hits->if_array()) out.hits = hits->if_array()->size();
    if (const desktop::Json* total = v.find("total")) out.total = total->dump();
  };
  desktop::dispatch(std::move(call));
  return out;
}

// Where the command's time goes, once per round: the store's reply fields,
// reading the drafts, merging them (core/search's merge_local: matching
// every draft and a snippet per match) and the reply's JSON.
struct Parts {
  double fields = 0, drafts = 0, merge = 0, json = 0;
};

Parts parts_of(World& w, const std::string& query) {
  Parts p;
  auto parsed = search::parse(query);
  store::Store& s = w.mirror();
  auto found = search::search(s, query, kLimit, std::nullopt);
  if (!parsed || !found) return p;
  auto t0 = Clock::now();
  orvdb::val::Val reply(search::result_fields(s, *found));
  p.fields = ms_since(t0);
  t0 = Clock::now();
  std::vector<std::pair<Addr, std::string>> texts;
  {
    auto d = w.state->drafts.lock();
    auto all = (**d)->list();
    if (!all) return p;
    for (drafts::Draft& dr : *all) texts.emplace_back(dr.addr, std::move(dr.text));
  }
  p.drafts = ms_since(t0);
  t0 = Clock::now();
  search::merge_local(reply, *parsed, texts, {});
  p.merge = ms_since(t0);
  t0 = Clock::now();
  benchmark::DoNotOptimize(desktop::json(reply));
  p.json = ms_since(t0);
  return p;
}

void BM_SearchCommand_vs_StoreSearch(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string& query = state.range(0) == 0 ? w.frequent : w.rare;
  if (query.empty()) return state.SkipWithError("no query word found");
  const int runs = static_cast<int>(env_u64("ORV_DOCS_RUNS", 20, 1, 10000));
  std::vector<double> cmd_ms, base_ms, ratio, fields_ms, drafts_ms, merge_ms, json_ms;
  Reply last;
  uint64_t base_hits = 0, base_total = 0;
  int round = 0;
  for (auto _ : state) {
    double c = 0, b = 0;
    auto time_command = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < runs; ++i) last = command(w, query);
      c = ms_since(t0) / runs;
    };
    auto time_search = [&] {
      store::Store& s = w.mirror();
      const auto t0 = Clock::now();
      for (int i = 0; i < runs; ++i) {
        auto r = search::search(s, query, kLimit, std::nullopt);
        if (!r) return;
        base_hits = r->hits.size();
        base_total = r->total;
        benchmark::DoNotOptimize(r->hits.data());
      }
      b = ms_since(t0) / runs;
    };
    if (round++ % 2 == 0) {
      time_command();
      time_search();
    } else {
      time_search();
      time_command();
    }
    if (!last.ok) return state.SkipWithError("the command failed");
    if (b <= 0) return state.SkipWithError("store search failed");
    cmd_ms.push_back(c);
    base_ms.push_back(b);
    ratio.push_back(c / b);
    const Parts p = parts_of(w, query);
    fields_ms.push_back(p.fields);
    drafts_ms.push_back(p.drafts);
    merge_ms.push_back(p.merge);
    json_ms.push_back(p.json);
  }
  state.counters["part_fields_ms"] = median_of(fields_ms);
  state.counters["part_drafts_ms"] = median_of(drafts_ms);
  state.counters["part_merge_ms"] = median_of(merge_ms);
  state.counters["part_json_ms"] = median_of(json_ms);
  state.counters["command_ms"] = median_of(cmd_ms);
  state.counters["search_ms"] = median_of(base_ms);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_median"] = median_of(ratio);
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["command_hits"] = static_cast<double>(last.hits);
  state.counters["command_total"] = std::strtod(last.total.c_str(), nullptr);
  state.counters["search_hits"] = static_cast<double>(base_hits);
  state.counters["search_total"] = static_cast<double>(base_total);
  state.counters["reply_bytes"] = static_cast<double>(last.bytes);
  state.SetLabel(query);
}
BENCHMARK(BM_SearchCommand_vs_StoreSearch)->Arg(0)->Arg(1)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
