// Guarded cell saves and point reads of the domain store beside SQLite.
//
// Saves: 2000 saves spread over 500 anchor cells (5 u-Bahns of 100 anchors,
// each cell saved four times), each through Store::put_text_if with an
// expectation (Absent for a cell's first save, else the SHA-256 of the text
// the previous save wrote) and one durable commit of its own (the store's
// `finish`): head upkeep, cell write and journal row included. SQLite (WAL,
// synchronous=FULL) keeps the same texts with their digests in a table keyed
// by (realm, u, v, lane) and does the same compare-and-set in one transaction
// per save: BEGIN IMMEDIATE, read the stored digest, compare it with the
// expectation, write text and digest, COMMIT. Each side hashes one text per
// save (the store the current text, SQLite the new one).
//
// Reads: 200 000 point reads (Store::get_text) of those 500 cells in a fixed
// pseudo-random order, on the handle that wrote them (warm), against a
// prepared SELECT of the text per read inside a read transaction.
//
// Each benchmark runs both engines on the same input, taking turns in slices
// (50 saves, 10 000 reads; SQLite's read transaction spans one slice), and
// reports for each operations/s and their ratio (orv_vs_sqlite > 1: the store
// is faster). The reported time is the store's. Building the input and the
// writes a read needs are not timed. Run with --benchmark_repetitions=5 for a
// spread.
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "core/store/store.h"
#include "engine/value/crypto.h"

namespace {

using orvalin::model::Addr;
using orvalin::model::Lane;
using orvalin::store::Expect;
using orvalin::store::Store;
using orvalin::store::StoreRole;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_store_bench";
constexpr uint64_t kRealm = 7;
constexpr uint64_t kUBahns = 5;
constexpr uint64_t kAnchors = 100;  // per u-Bahn
constexpr uint64_t kCells = kUBahns * kAnchors;
constexpr uint64_t kSaves = 2000;
constexpr uint64_t kReads = 200000;
constexpr uint64_t kStride = orvalin::store::kAnchorStride;

std::string sha_hex(std::string_view text) {
  return orvdb::crypto::sha256_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// ---- Input ----

struct Input {
  std::vector<Addr> cells;          // kCells anchor cells, first versions on NL
  std::vector<std::string> texts;   // save i writes texts[i] to cells[i % kCells]
  std::vector<std::optional<std::string>> expect;  // digest the cell holds before save i; none: absent
  std::vector<uint32_t> read_order; // indexes into cells

  Input() {
    for (uint64_t u = 1; u <= kUBahns; ++u) {
      for (uint64_t a = 1; a <= kAnchors; ++a) cells.push_back(Addr{kRealm, u, a * kStride, Lane::NL});
    }
    static const char* const kWords[] = {"the",    "store", "keeps", "every",  "text", "of",      "a",
                                         "anchor", "in",    "cells", "whose",  "v",    "numbers", "say",
                                         "which",  "version", "holds", "it", "Orvalin", "notes"};
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (uint64_t i = 0; i < kSaves; ++i) {
      // 200 to 4000 bytes of words, a title line first.
      const size_t len = 200 + next() % 3800;
      std::string t = "Section " + std::to_string(i) + "\n\n";
      while (t.size() < len) {
        t += kWords[next() % (sizeof kWords / sizeof kWords[0])];
        t += next() % 12 == 0 ? ".\n" : " ";
      }
      texts.push_back(std::move(t));
      expect.push_back(i < kCells ? std::nullopt : std::optional<std::string>(sha_hex(texts[i - kCells])));
    }
    read_order.reserve(kReads);
    for (uint64_t k = 0; k < kReads; ++k) read_order.push_back(static_cast<uint32_t>(next() % kCells));
  }

  // The text a cell holds after the first `saves` saves.
  const std::string& final_text(uint64_t cell, uint64_t saves) const {
    uint64_t i = cell;
    while (i + kCells < saves) i += kCells;
    return texts[i];
  }
};

const Input& input() {
  static const Input in;
  return in;
}

// ---- The store ----

struct Orv {
  orvbench::Folder folder{kProgram};
  std::optional<Store> store;
  std::string error;

  Orv() {
    if (!folder.ok()) {
      error = orvbench::no_folder();
      return;
    }
    auto s = Store::create(folder / "store", StoreRole::local);
    if (!s) {
      error = s.error().to_string();
      return;
    }
    store.emplace(std::move(*s));
    auto realm = store->create_realm_owned(kRealm, "Bench", "", "bench", std::nullopt);
    if (!realm) {
      error = realm.error().to_string();
      store.reset();
    }
  }
  ~Orv() {
    if (store) (void)std::move(*store).close();
  }

  bool save(uint64_t first, uint64_t last) {
    const Input& in = input();
    for (uint64_t i = first; i < last; ++i) {
      std::optional<Expect> expect = in.expect[i] ? Expect::sha256(*in.expect[i]) : Expect::absent();
      auto r = store->put_text_if(in.cells[i % kCells], in.texts[i], "bench", expect);
      if (!r) {
        error = r.error().to_string();
        return false;
      }
    }
    return true;
  }

  bool read(uint64_t first, uint64_t last, uint64_t saves) {
    const Input& in = input();
    for (uint64_t k = first; k < last; ++k) {
      const uint32_t c = in.read_order[k];
      auto r = store->get_text(in.cells[c]);
      if (!r) {
        error = r.error().to_string();
        return false;
      }
      if (!*r) return fail("a saved cell reads as empty");
      if (k % 4096 == 0 && **r != in.final_text(c, saves)) return fail("a cell reads back wrong");
      benchmark::DoNotOptimize(*r);
    }
    return true;
  }

  bool fail(const char* why) {
    error = why;
    return false;
  }
};

// ---- SQLite ----

struct Lite : orvbench::LiteConn {
  sqlite3_stmt* digest = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;

  Lite() : LiteConn(kProgram) {
    if (!opened()) return;
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
              " CREATE TABLE cell(realm INTEGER NOT NULL, u INTEGER NOT NULL, v INTEGER NOT NULL,"
              " lane INTEGER NOT NULL, text TEXT NOT NULL, digest TEXT NOT NULL,"
              " PRIMARY KEY (realm, u, v, lane));")) {
      return;
    }
    if (!prepare("SELECT digest FROM cell WHERE realm = ?1 AND u = ?2 AND v = ?3 AND lane = ?4", &digest) ||
        !prepare("INSERT OR REPLACE INTO cell VALUES (?1, ?2, ?3, ?4, ?5, ?6)", &put) ||
        !prepare("SELECT text FROM cell WHERE realm = ?1 AND u = ?2 AND v = ?3 AND lane = ?4", &get)) {
      return;
    }
  }
  ~Lite() {
    sqlite3_finalize(digest);
    sqlite3_finalize(put);
    sqlite3_finalize(get);
  }
  bool ready() const { return digest != nullptr && put != nullptr && get != nullptr; }

  static void bind_addr(sqlite3_stmt* s, const Addr& a) {
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(a.realm));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(a.u));
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(a.v));
    sqlite3_bind_int64(s, 4, a.lane.number());
  }

  // One compare-and-set transaction.
  bool save_one(const Addr& a, const std::string& text, const std::optional<std::string>& expect) {
    if (!exec("BEGIN IMMEDIATE")) return false;
    bind_addr(digest, a);
    const int rc = sqlite3_step(digest);
    bool match = false;
    if (rc == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(digest, 0));
      const std::string_view stored(p, static_cast<size_t>(sqlite3_column_bytes(digest, 0)));
      match = expect && stored == *expect;
    } else if (rc == SQLITE_DONE) {
      match = !expect;
    } else {
      error = sqlite3_errmsg(db);
    }
    sqlite3_reset(digest);
    if (!match) {
      if (error.empty()) error = "the compare-and-set found another state";
      exec("ROLLBACK");
      return false;
    }
    const std::string d = sha_hex(text);
    bind_addr(put, a);
    sqlite3_bind_text(put, 5, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(put, 6, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
    if (!LiteConn::write(put)) {
      exec("ROLLBACK");
      return false;
    }
    return exec("COMMIT");
  }

  bool save(uint64_t first, uint64_t last) {
    const Input& in = input();
    for (uint64_t i = first; i < last; ++i) {
      if (!save_one(in.cells[i % kCells], in.texts[i], in.expect[i])) return false;
    }
    return true;
  }

  bool read(uint64_t first, uint64_t last, uint64_t saves) {
    const Input& in = input();
    if (!exec("BEGIN")) return false;
    std::string text;
    for (uint64_t k = first; k < last; ++k) {
      const uint32_t c = in.read_order[k];
      bind_addr(get, in.cells[c]);
      const int rc = sqlite3_step(get);
      if (rc != SQLITE_ROW) {
        error = rc == SQLITE_DONE ? "a saved row reads as absent" : sqlite3_errmsg(db);
        sqlite3_reset(get);
        return false;
      }
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(get, 0));
      text.assign(p, static_cast<size_t>(sqlite3_column_bytes(get, 0)));
      sqlite3_reset(get);
      if (k % 4096 == 0 && text != in.final_text(c, saves)) {
        error = "a row reads back wrong";
        return false;
      }
      benchmark::DoNotOptimize(text);
    }
    return exec("COMMIT");
  }
};

// ---- Benchmarks ----

// Both engines take turns in slices, so that a change in the machine's load
// (other processes, the page cache) falls on both alike.
constexpr uint64_t kSaveSlice = 50;
constexpr uint64_t kReadSlice = 10000;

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

void BM_GuardedSave(benchmark::State& state) {
  (void)input();
  for (auto _ : state) {
    Orv o;
    if (!o.store) return state.SkipWithError(o.error.c_str());
    Lite l;
    if (!l.ready()) return state.SkipWithError(l.error.c_str());
    double orv_s = 0, lite_s = 0;
    for (uint64_t first = 0; first < kSaves; first += kSaveSlice) {
      const uint64_t last = std::min(kSaves, first + kSaveSlice);
      if (!timed(orv_s, [&] { return o.save(first, last); })) return state.SkipWithError(o.error.c_str());
      if (!timed(lite_s, [&] { return l.save(first, last); })) return state.SkipWithError(l.error.c_str());
    }
    if (o.store->journal_head() < kSaves) return state.SkipWithError("the journal lost saves");
    state.SetIterationTime(orv_s);
    report(state, "saves", static_cast<double>(kSaves), orv_s, lite_s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSaves));
}
BENCHMARK(BM_GuardedSave)->Name("StoreCells/GuardedSave")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PointRead(benchmark::State& state) {
  (void)input();
  for (auto _ : state) {
    Orv o;
    if (!o.store || !o.save(0, kSaves)) return state.SkipWithError(o.error.c_str());
    Lite l;
    if (!l.ready() || !l.save(0, kSaves)) return state.SkipWithError(l.error.c_str());
    double orv_s = 0, lite_s = 0;
    for (uint64_t first = 0; first < kReads; first += kReadSlice) {
      const uint64_t last = std::min(kReads, first + kReadSlice);
      if (!timed(orv_s, [&] { return o.read(first, last, kSaves); })) return state.SkipWithError(o.error.c_str());
      if (!timed(lite_s, [&] { return l.read(first, last, kSaves); })) return state.SkipWithError(l.error.c_str());
    }
    state.SetIterationTime(orv_s);
    report(state, "reads", static_cast<double>(kReads), orv_s, lite_s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReads));
}
BENCHMARK(BM_PointRead)->Name("StoreCells/PointRead")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
