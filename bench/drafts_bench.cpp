// The client's drafts database beside SQLite.
//
// Save: Drafts::save of existing drafts, one durable commit each, in a
// database holding 10, 1 000 or 10 000 drafts (written beforehand by one
// batch), cycling over the drafts in a fixed order. SQLite (WAL,
// synchronous=FULL) keeps the same rows in a table keyed by the address key
// and upserts the same row per save, one transaction each. The figure that
// matters besides the ratio: a save among 10 000 drafts costs about what one
// among 10 does (the lookup does not read every draft).
//
// Batch: Drafts::save_new_batch of 10 000 new cells of 1 KiB (chunks of 256,
// one commit) against SQLite inserting the same rows in one transaction.
//
// Both engines take turns in slices on the same input and report
// operations/s and their ratio (orv_vs_sqlite > 1: the drafts database is
// faster); the reported time is the drafts database's. Files live in fresh
// folders under $ORV_BENCH_DIR (else the system's temporary folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "core/client/drafts.h"

namespace {

using orvalin::drafts::Drafts;
using orvalin::model::Addr;
using orvalin::model::Lane;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_drafts_bench";
constexpr uint64_t kSaves = 300;
constexpr uint64_t kSaveSlice = 30;
constexpr uint64_t kBatchCells = 10000;

[[maybe_unused]] const bool kContext = orvbench::add_context();

Addr cell(uint64_t i) { return Addr{5, 1 + i / 1000, (i % 1000 + 1) * 100000000, Lane::NL}; }

std::vector<std::pair<Addr, std::string>> cells(uint64_t n, size_t bytes) {
  std::vector<std::pair<Addr, std::string>> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::string text = "cell " + std::to_string(i) + " ";
    while (text.size() < bytes) text += "the quick brown fox jumps over the lazy dog ";
    text.resize(std::max(bytes, size_t{8}));
    out.emplace_back(cell(i), std::move(text));
  }
  return out;
}

struct Orv {
  orvbench::Folder folder{kProgram};
  std::optional<Drafts> d;
  std::string error;
  Orv() {
    if (!folder.ok()) {
      error = orvbench::no_folder();
      return;
    }
    auto opened = Drafts::open(folder / "conn");
    if (!opened) {
      error = opened.error().to_string();
      return;
    }
    d.emplace(std::move(*opened));
  }
  ~Orv() {
    if (d) (void)std::move(*d).close();
  }
  template <class T>
  bool check(const orvalin::Result<T>& r) {
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }
};

struct Lite : orvbench::LiteConn {
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* insert = nullptr;
  Lite() : LiteConn(kProgram) {
    if (!opened()) return;
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
              " CREATE TABLE draft(key TEXT PRIMARY KEY, text TEXT NOT NULL, base TEXT NOT NULL,"
              " has_base INTEGER NOT NULL, updated_ms INTEGER NOT NULL, conflict INTEGER NOT NULL,"
              " error TEXT NOT NULL);")) {
      return;
    }
    if (!prepare("INSERT INTO draft VALUES (?1, ?2, '', 0, ?3, 0, '') ON CONFLICT(key) DO UPDATE SET"
                 " text = excluded.text, updated_ms = excluded.updated_ms",
                 &upsert) ||
        !prepare("INSERT INTO draft VALUES (?1, ?2, '', 0, ?3, 0, '')", &insert)) {
      return;
    }
  }
  ~Lite() {
    sqlite3_finalize(upsert);
    sqlite3_finalize(insert);
  }
  bool ready() const { return upsert != nullptr && insert != nullptr; }
  bool put(sqlite3_stmt* s, const Addr& a, const std::string& text) {
    const std::string key = orvalin::drafts::addr_key(a);
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(orvalin::model::now_ms()));
    return write(s);
  }
  bool batch(const std::vector<std::pair<Addr, std::string>>& rows) {
    if (!exec("BEGIN")) return false;
    for (const auto& [a, text] : rows) {
      if (!put(insert, a, text)) return false;
    }
    return exec("COMMIT");
  }
};

template <class F>
bool timed(double& seconds, F&& f) {
  const auto t0 = Clock::now();
  const bool ok = f();
  seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  return ok;
}

void report(benchmark::State& state, const char* what, double n, double orv_s, double lite_s) {
  state.counters[std::string("orv_") + what + "_per_s"] = n / orv_s;
  state.counters[std::string("sqlite_") + what + "_per_s"] = n / lite_s;
  state.counters["orv_vs_sqlite"] = lite_s / orv_s;
}

void BM_Save(benchmark::State& state) {
  const uint64_t existing = static_cast<uint64_t>(state.range(0));
  const auto rows = cells(existing, 64);
  for (auto _ : state) {
    Orv o;
    if (!o.d) return state.SkipWithError(o.error.c_str());
    Lite l;
    if (!l.ready()) return state.SkipWithError(l.error.c_str());
    if (!o.check(o.d->save_new_batch(rows))) return state.SkipWithError(o.error.c_str());
    if (!l.batch(rows)) return state.SkipWithError(l.error.c_str());
    double orv_s = 0, lite_s = 0;
    // Saves walk the drafts with a stride, so that they touch rows all over.
    auto which = [existing](uint64_t k) { return (k * 7919) % existing; };
    for (uint64_t first = 0; first < kSaves; first += kSaveSlice) {
      const uint64_t last = std::min(kSaves, first + kSaveSlice);
      if (!timed(orv_s, [&] {
            for (uint64_t k = first; k < last; ++k) {
              if (!o.check(o.d->save(cell(which(k)), "saved " + std::to_string(k), std::nullopt))) return false;
            }
            return true;
          }))
        return state.SkipWithError(o.error.c_str());
      if (!timed(lite_s, [&] {
            for (uint64_t k = first; k < last; ++k) {
              if (!l.put(l.upsert, cell(which(k)), "saved " + std::to_string(k))) return false;
            }
            return true;
          }))
        return state.SkipWithError(l.error.c_str());
    }
    auto count = o.d->next_row();
    if (!count || *count != existing + 1) return state.SkipWithError("a save added a row instead of updating");
    state.SetIterationTime(orv_s);
    report(state, "saves", static_cast<double>(kSaves), orv_s, lite_s);
    state.counters["orv_save_us"] = orv_s * 1e6 / static_cast<double>(kSaves);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSaves));
}
BENCHMARK(BM_Save)
    ->Name("Drafts/Save")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_NewBatch(benchmark::State& state) {
  const auto rows = cells(kBatchCells, 1024);
  for (auto _ : state) {
    Orv o;
    if (!o.d) return state.SkipWithError(o.error.c_str());
    Lite l;
    if (!l.ready()) return state.SkipWithError(l.error.c_str());
    double orv_s = 0, lite_s = 0;
    if (!timed(orv_s, [&] { return o.check(o.d->save_new_batch(rows)); })) return state.SkipWithError(o.error.c_str());
    if (!timed(lite_s, [&] { return l.batch(rows); })) return state.SkipWithError(l.error.c_str());
    state.SetIterationTime(orv_s);
    report(state, "cells", static_cast<double>(kBatchCells), orv_s, lite_s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatchCells));
}
BENCHMARK(BM_NewBatch)->Name("Drafts/NewBatch")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
