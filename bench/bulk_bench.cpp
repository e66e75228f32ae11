// The store's bulk paths beside SQLite and beside a plain journal read.
//
// MirrorApply: 20 pages of 500 server entries (puts of 1 KiB texts spread
// over 10 u-Bahns) through Store::apply_remote on a mirror, one durable
// commit per page; SQLite (WAL, synchronous=FULL) inserts the same cells and
// journal rows in one transaction per page. The two take turns page by page.
//
// RealmTransfer: one transfer of a new realm with 10 000 cells of 1 KiB
// (10 u-Bahns of 1000 anchors) through Store::transfer_realm_owned; SQLite
// inserts the same cells and journal rows in one transaction.
//
// DiffWindow: diff::compute over a full window of 50 000 journal entries
// against reading that window with Store::journal_since in the same batches
// of 2000 (diff_vs_read: how many times longer the difference takes).
// DiffNewPass: the same window behind 10^6 entries whose targets are all
// different, so finding the "new" rows reads the whole journal before it.
//
// Counters: per-second figures of each side and orv_vs_sqlite (> 1: the
// store is faster). Building the input is not timed. Files live under
// $ORV_BENCH_DIR (else the system's temporary folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/docs/diff.h"
#include "core/store/store.h"

namespace {

using orvalin::model::Addr;
using orvalin::model::JournalEntry;
using orvalin::model::Lane;
using orvalin::model::Op;
using orvalin::store::RemoteEntry;
using orvalin::store::Store;
using orvalin::store::StoreRole;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_bulk_bench";
constexpr uint64_t kStride = orvalin::store::kAnchorStride;
constexpr uint64_t kPage = 500;
constexpr uint64_t kPages = 20;
constexpr uint64_t kTransferCells = 10'000;

const bool kContext = orvbench::add_context();

std::string text_of(uint64_t i) {
  std::string t = "Entry " + std::to_string(i) + "\n";
  while (t.size() < 1024) t += "words of a kilobyte text ";
  t.resize(1024);
  return t;
}

Addr addr_of(uint64_t realm, uint64_t i) { return Addr{realm, 1 + i % 10, (1 + i / 10) * kStride, Lane::NL}; }

template <class F>
bool timed(double& seconds, F&& f) {
  const auto t0 = Clock::now();
  const bool ok = f();
  seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  return ok;
}

struct OrvStore {
  orvbench::Folder folder{kProgram};
  std::optional<Store> store;
  std::string error;
  explicit OrvStore(StoreRole role) {
    if (!folder.ok()) {
      error = orvbench::no_folder();
      return;
    }
    auto s = Store::create(folder / "store", role);
    if (!s) {
      error = s.error().to_string();
      return;
    }
    store.emplace(std::move(*s));
  }
  ~OrvStore() {
    if (store) (void)std::move(*store).close();
  }
  template <class T, class E>
  bool check(const orvdb::expected<T, E>& r) {
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }
};

struct Lite : orvbench::LiteConn {
  sqlite3_stmt* cell = nullptr;
  sqlite3_stmt* journal = nullptr;
  Lite() : LiteConn(kProgram) {
    if (!opened()) return;
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
              " CREATE TABLE cell(realm INTEGER NOT NULL, u INTEGER NOT NULL, v INTEGER NOT NULL,"
              " lane INTEGER NOT NULL, text TEXT NOT NULL, PRIMARY KEY (realm, u, v, lane));"
              " CREATE TABLE journal(seq INTEGER PRIMARY KEY, op TEXT, realm INTEGER, u INTEGER, v INTEGER,"
              " lane INTEGER, user TEXT, ts_ms INTEGER, name TEXT);")) {
      return;
    }
    if (!prepare("INSERT OR REPLACE INTO cell VALUES (?1, ?2, ?3, ?4, ?5)", &cell) ||
        !prepare("INSERT INTO journal VALUES (?1, 'put', ?2, ?3, ?4, ?5, 'srv', ?6, '')", &journal)) {
      return;
    }
  }
  ~Lite() {
    sqlite3_finalize(cell);
    sqlite3_finalize(journal);
  }
  bool ready() const { return cell != nullptr && journal != nullptr; }

  // One transaction writing the cells and their journal rows.
  bool insert(uint64_t first_seq, const std::vector<Addr>& addrs, const std::vector<std::string>& texts) {
    if (!exec("BEGIN IMMEDIATE")) return false;
    for (size_t i = 0; i < addrs.size(); ++i) {
      const Addr& a = addrs[i];
      for (sqlite3_stmt* s : {cell, journal}) {
        const int off = s == journal ? 1 : 0;
        sqlite3_bind_int64(s, 1 + off, static_cast<sqlite3_int64>(a.realm));
        sqlite3_bind_int64(s, 2 + off, static_cast<sqlite3_int64>(a.u));
        sqlite3_bind_int64(s, 3 + off, static_cast<sqlite3_int64>(a.v));
        sqlite3_bind_int64(s, 4 + off, a.lane.number());
      }
      sqlite3_bind_text(cell, 5, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
      sqlite3_bind_int64(journal, 1, static_cast<sqlite3_int64>(first_seq + i));
      sqlite3_bind_int64(journal, 6, 1000);
      if (!write(cell) || !write(journal)) {
        exec("ROLLBACK");
        return false;
      }
    }
    return exec("COMMIT");
  }
};

void report(benchmark::State& state, const char* what, double n, double orv_s, double lite_s) {
  state.counters[std::string("orv_") + what + "_per_s"] = n / orv_s;
  state.counters[std::string("sqlite_") + what + "_per_s"] = n / lite_s;
  state.counters["orv_vs_sqlite"] = lite_s / orv_s;
}

void BM_MirrorApply(benchmark::State& state) {
  std::vector<std::vector<RemoteEntry>> pages(kPages);
  std::vector<std::vector<Addr>> addrs(kPages);
  std::vector<std::vector<std::string>> texts(kPages);
  for (uint64_t p = 0; p < kPages; ++p) {
    for (uint64_t k = 0; k < kPage; ++k) {
      const uint64_t i = p * kPage + k;
      const Addr a = addr_of(7, i);
      pages[p].push_back(RemoteEntry{JournalEntry{i + 1, Op::put, a, "srv", 1000, ""}, text_of(i)});
      addrs[p].push_back(a);
      texts[p].push_back(text_of(i));
    }
  }
  for (auto _ : state) {
    OrvStore o(StoreRole::mirror);
    if (!o.store) return state.SkipWithError(o.error.c_str());
    Lite l;
    if (!l.ready()) return state.SkipWithError(l.error.c_str());
    double orv_s = 0, lite_s = 0;
    for (uint64_t p = 0; p < kPages; ++p) {
      if (!timed(orv_s, [&] { return o.check(o.store->apply_remote(pages[p])); })) {
        return state.SkipWithError(o.error.c_str());
      }
      if (!timed(lite_s, [&] { return l.insert(p * kPage + 1, addrs[p], texts[p]); })) {
        return state.SkipWithError(l.error.c_str());
      }
    }
    state.SetIterationTime(orv_s);
    report(state, "entries", static_cast<double>(kPages * kPage), orv_s, lite_s);
  }
}
BENCHMARK(BM_MirrorApply)->Name("Bulk/MirrorApply")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RealmTransfer(benchmark::State& state) {
  std::vector<orvalin::store::TransferCell> cells;
  std::vector<Addr> addrs;
  std::vector<std::string> texts;
  for (uint64_t i = 0; i < kTransferCells; ++i) {
    const Addr a = addr_of(12, i);
    cells.push_back({a.u, a.v, a.lane, text_of(i)});
    addrs.push_back(a);
    texts.push_back(text_of(i));
  }
  for (auto _ : state) {
    OrvStore o(StoreRole::local);
    if (!o.store) return state.SkipWithError(o.error.c_str());
    Lite l;
    if (!l.ready()) return state.SkipWithError(l.error.c_str());
    double orv_s = 0, lite_s = 0;
    if (!timed(orv_s, [&] {
          return o.check(o.store->transfer_realm_owned(12, "Moved", "bench", true, cells, "bench", std::nullopt));
        })) {
      return state.SkipWithError(o.error.c_str());
    }
    if (!timed(lite_s, [&] { return l.insert(1, addrs, texts); })) return state.SkipWithError(l.error.c_str());
    state.SetIterationTime(orv_s);
    report(state, "cells", static_cast<double>(kTransferCells), orv_s, lite_s);
  }
}
BENCHMARK(BM_RealmTransfer)->Name("Bulk/RealmTransfer")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A local store whose journal holds `before` entries of cells outside the
// window's targets, then a window of 50 000 anchor saves over 5000 cells.
bool fill_journal(OrvStore& o, uint64_t before) {
  Store& s = *o.store;
  if (!o.check(s.db().create_realm(orvdb::nat::Nat(7), "seven", "", std::nullopt, orvdb::nat::Nat(0)))) return false;
  uint64_t seq = 0;
  auto add = [&](const Addr& a, uint64_t ts) {
    JournalEntry e{++seq, Op::put, a, seq % 3 ? "ann" : "ben", ts, ""};
    if (!o.check(s.journal(e))) return false;
    return o.check(s.write_cell(a, "Title " + std::to_string(seq)));
  };
  for (uint64_t i = 0; i < before; ++i) {
    if (!add(Addr{7, 100 + i % 1000, (1 + i / 1000) * kStride, Lane::NR}, 1000 + i / 100)) return false;
    if (seq % 100'000 == 0 && !o.check(s.finish(seq, orvalin::Result<void>{}))) return false;
  }
  for (uint64_t i = 0; i < orvalin::diff::kWindow; ++i) {
    if (!add(Addr{7, 1 + (i / 500) % 10, (1 + i % 500) * kStride, Lane::NL}, 100'000 + i / 100)) return false;
  }
  return o.check(s.finish(seq, orvalin::Result<void>{}));
}

void run_diff(benchmark::State& state, uint64_t before) {
  for (auto _ : state) {
    OrvStore o(StoreRole::local);
    if (!o.store || !fill_journal(o, before)) return state.SkipWithError(o.error.c_str());
    Store& s = *o.store;
    orvalin::model::User admin{0, "ann", orvalin::model::Role::admin};
    orvalin::diff::Query q;
    q.since = before;
    double diff_s = 0, read_s = 0;
    for (int round = 0; round < 3; ++round) {
      if (!timed(diff_s, [&] {
            auto d = orvalin::diff::compute(s, q, "ann", admin, [&s] { return s.realms(); });
            if (!o.check(d)) return false;
            benchmark::DoNotOptimize(d->rows.data());
            return d->count == 5000;
          })) {
        return state.SkipWithError(o.error.empty() ? "wrong row count" : o.error.c_str());
      }
      if (!timed(read_s, [&] {
            for (uint64_t after = before; after < before + orvalin::diff::kWindow; after += orvalin::diff::kBatch) {
              auto r = s.journal_since(after, orvalin::diff::kBatch);
              if (!o.check(r)) return false;
              benchmark::DoNotOptimize(r->data());
            }
            return true;
          })) {
        return state.SkipWithError(o.error.c_str());
      }
    }
    state.SetIterationTime(diff_s / 3);
    state.counters["diff_ms"] = diff_s / 3 * 1000;
    state.counters["read_ms"] = read_s / 3 * 1000;
    state.counters["diff_vs_read"] = diff_s / read_s;
  }
}

void BM_DiffWindow(benchmark::State& state) { run_diff(state, 0); }
BENCHMARK(BM_DiffWindow)->Name("Bulk/DiffWindow")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DiffNewPass(benchmark::State& state) { run_diff(state, 1'000'000); }
BENCHMARK(BM_DiffNewPass)->Name("Bulk/DiffNewPass")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
