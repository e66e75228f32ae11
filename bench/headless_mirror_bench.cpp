// The headless client of a mirror profile, without a server.
//
// Save: `save` request lines through the client loop's line handler (parse,
// engine, reply line), each one pending local change with its own durable
// commit of the drafts database, cycling over 1 000 cells with a new text
// each time. SQLite (WAL, synchronous=FULL) upserts the same rows (address
// key, text, time), one transaction each. orv_vs_sqlite > 1: the engine is
// faster.
//
// Overlay reads: `list` of one lane of a u-Bahn holding 1 000 mirror cells,
// and `anchors` of that u-Bahn, while 0 or 10 000 pending changes sit in
// other u-Bahns. The figure that matters is the ratio of the two runs
// (reads_vs_no_drafts, 1 = unaffected): a read looks only at the drafts of
// its own u-Bahn.
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "core/client/drafts.h"
#include "core/headless/client_engine.h"
#include "core/headless/loop.h"
#include "core/serve/session.h"

namespace {

namespace fs = std::filesystem;
using orvalin::model::Addr;
using orvalin::model::Lane;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_headless_mirror_bench";
constexpr uint64_t A = 100'000'000;
constexpr uint64_t kRealm = 4;
constexpr uint64_t kCells = 1000;
constexpr uint64_t kSaves = 300;
constexpr uint64_t kSaveSlice = 30;
constexpr uint64_t kOtherDrafts = 10000;
constexpr int kReads = 40;

[[maybe_unused]] const bool kContext = orvbench::add_context();

std::string cell_json(const Addr& a) {
  return R"("realm":)" + std::to_string(a.realm) + R"(,"u":)" + std::to_string(a.u) + R"(,"v":)" +
         std::to_string(a.v) + R"(,"lane":")" + std::string(a.lane.name()) + "\"";
}

// A mirror profile whose store holds realm 4 with u-Bahn 1 of kCells anchor
// cells (NL and NR), and `drafts` pending changes in u-Bahns 100 and up.
struct Profile {
  orvbench::Folder folder{kProgram};
  std::optional<orvalin::headless::ClientEngine> engine;
  std::string error;

  explicit Profile(uint64_t drafts) {
    if (!folder.ok()) {
      error = orvbench::no_folder();
      return;
    }
    const fs::path dir = folder / "profile";
    orvalin::headless::Profile p;
    p.mode = orvalin::headless::Mode::mirror;
    p.server = "127.0.0.1:1";
    p.user = "ada";
    p.instance = "bench";
    if (!check(orvalin::headless::profile_init(dir, p))) return;
    // The reads do not mind how the mirror got its cells: a store filled
    // here stands in for one pulled from a server.
    std::error_code ec;
    fs::remove_all(dir / "spiegel", ec);
    auto st = orvalin::store::Store::create(dir / "spiegel", orvalin::store::StoreRole::local);
    if (!check(st)) return;
    auto s = orvalin::session::Session::local(std::move(*st), "ada");
    if (!check(s.execute(orvalin::protocol::req::RealmCreate{kRealm, "vier", ""}))) return;
    for (uint64_t i = 1; i <= kCells; ++i) {
      const std::string text = "cell " + std::to_string(i) + "\nthe quick brown fox jumps over the lazy dog";
      if (!check(s.put_text(Addr{kRealm, 1, i * A, Lane::NL}, text))) return;
      if (!check(s.put_text(Addr{kRealm, 1, i * A, Lane::NR}, text))) return;
    }
    if (!check(std::move(s).close())) return;
    {
      auto d = orvalin::drafts::Drafts::open(dir);
      if (!check(d)) return;
      if (!check(d->subscribe(kRealm))) return;
      std::vector<std::pair<Addr, std::string>> rows;
      rows.reserve(drafts);
      for (uint64_t i = 0; i < drafts; ++i) {
        rows.emplace_back(Addr{kRealm, 100 + i / 100, (i % 100 + 1) * A, Lane::NL}, "draft " + std::to_string(i));
      }
      if (!rows.empty() && !check(d->save_new_batch(rows))) return;
      if (!check(std::move(*d).close())) return;
    }
    auto e = orvalin::headless::ClientEngine::open(dir);
    if (!check(e)) return;
    engine.emplace(std::move(*e));
  }
  ~Profile() {
    if (engine) (void)std::move(*engine).close();
  }
  template <class T>
  bool check(const orvalin::Result<T>& r) {
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }
  // The reply line of one request line; false on an error reply.
  bool line(const std::string& request, size_t* reply_bytes = nullptr) {
    auto out = orvalin::headless::handle_line(*engine, request);
    if (!out || out->first.find("\"ok\":true") == std::string::npos) {
      error = out ? out->first : "no reply";
      return false;
    }
    if (reply_bytes != nullptr) *reply_bytes = out->first.size();
    return true;
  }
};

struct Lite : orvbench::LiteConn {
  sqlite3_stmt* upsert = nullptr;
  Lite() : LiteConn(kProgram) {
    if (!opened()) return;
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
              " CREATE TABLE draft(key TEXT PRIMARY KEY, text TEXT NOT NULL, updated_ms INTEGER NOT NULL);")) {
      return;
    }
    (void)prepare("INSERT INTO draft VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET"
                  " text = excluded.text, updated_ms = excluded.updated_ms",
                  &upsert);
  }
  ~Lite() { sqlite3_finalize(upsert); }
  bool put(const Addr& a, const std::string& text) {
    const std::string key = orvalin::drafts::addr_key(a);
    sqlite3_bind_text(upsert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(upsert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 3, static_cast<sqlite3_int64>(orvalin::model::now_ms()));
    return write(upsert);
  }
};

template <class F>
bool timed(double& seconds, F&& f) {
  const auto t0 = Clock::now();
  const bool ok = f();
  seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  return ok;
}

Addr save_cell(uint64_t k) { return Addr{kRealm, 1, ((k * 7919) % kCells + 1) * A, Lane::NL}; }

void BM_Save(benchmark::State& state) {
  for (auto _ : state) {
    Profile o(0);
    if (!o.engine) return state.SkipWithError(o.error.c_str());
    Lite l;
    if (l.upsert == nullptr) return state.SkipWithError(l.error.c_str());
    double orv_s = 0, lite_s = 0;
    for (uint64_t first = 0; first < kSaves; first += kSaveSlice) {
      const uint64_t last = std::min(kSaves, first + kSaveSlice);
      if (!timed(orv_s, [&] {
            for (uint64_t k = first; k < last; ++k) {
              const std::string text = "saved " + std::to_string(k);
              if (!o.line(R"({"op":"save",)" + cell_json(save_cell(k)) + R"(,"text":")" + text + "\"}")) return false;
            }
            return true;
          }))
        return state.SkipWithError(o.error.c_str());
      if (!timed(lite_s, [&] {
            for (uint64_t k = first; k < last; ++k) {
              if (!l.put(save_cell(k), "saved " + std::to_string(k))) return false;
            }
            return true;
          }))
        return state.SkipWithError(l.error.c_str());
    }
    state.SetIterationTime(orv_s);
    state.counters["orv_saves_per_s"] = static_cast<double>(kSaves) / orv_s;
    state.counters["sqlite_saves_per_s"] = static_cast<double>(kSaves) / lite_s;
    state.counters["orv_vs_sqlite"] = lite_s / orv_s;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSaves));
}
BENCHMARK(BM_Save)->Name("HeadlessMirror/Save")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Seconds per read of `request` on a profile with `drafts` other drafts.
bool time_reads(Profile& o, const std::string& request, double& seconds) {
  if (!o.line(request)) return false;  // warm: the drafts' key index is built once
  return timed(seconds, [&] {
    for (int i = 0; i < kReads; ++i) {
      if (!o.line(request)) return false;
    }
    return true;
  });
}

void BM_Reads(benchmark::State& state) {
  const std::string request = state.range(0) == 0 ? R"({"op":"list","realm":4,"u":1,"lane":"NL"})"
                                                  : R"({"op":"anchors","realm":4,"u":1})";
  for (auto _ : state) {
    Profile bare(0);
    if (!bare.engine) return state.SkipWithError(bare.error.c_str());
    Profile busy(kOtherDrafts);
    if (!busy.engine) return state.SkipWithError(busy.error.c_str());
    double bare_s = 0, busy_s = 0;
    // Turns, so that both see the same machine.
    for (int round = 0; round < 3; ++round) {
      if (!time_reads(bare, request, bare_s)) return state.SkipWithError(bare.error.c_str());
      if (!time_reads(busy, request, busy_s)) return state.SkipWithError(busy.error.c_str());
    }
    state.SetIterationTime(busy_s);
    const double n = 3.0 * kReads;
    state.counters["no_drafts_us"] = bare_s * 1e6 / n;
    state.counters["with_10k_drafts_us"] = busy_s * 1e6 / n;
    state.counters["reads_vs_no_drafts"] = busy_s / bare_s;
  }
}
BENCHMARK(BM_Reads)
    ->Name("HeadlessMirror/OverlayRead")
    ->ArgName("anchors")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
