// The full-text search of a store beside SQLite FTS5, on the shared corpus
// (bench/corpus.h; the first $ORV_SEARCH_DOCS documents, default 20 000).
//
// Queries end to end: word, AND, phrase, prefix and CJK queries through
// store::search::search (BM25, 300 hits with snippets) and result_fields,
// against FTS5 (unicode61 table; the CJK query on the trigram table):
// SELECT rowid, bm25(t), snippet(t, 0, '[', ']', '…', 20) ... WHERE t MATCH ?
// ORDER BY bm25(t) LIMIT 300. Each query runs 200 times per side
// ($ORV_SEARCH_RUNS), taking turns; counters: p50 and p99 in microseconds per side and their ratios
// (orv/sqlite, below 1: the store is faster), and each side's slowest run
// (max_us, usually the first). Fewer than 100 runs would make the p99 the
// slowest run.
//
// Rebuild: search_rebuild (documents, mapping cells, five indexes, one
// commit) against filling a unicode61 and a trigram FTS5 table with the same
// texts in one transaction; ratio of the times (orv/sqlite).
//
// Cell writes ($ORV_SEARCH_WRITES, default 100): a new version with its
// search upkeep and a durable commit (Store::version_create) against one
// FTS5 insert per transaction (WAL, synchronous=FULL); ratio of operations
// per second (orv/sqlite, above 1: the store is faster).
//
// Documents are spread over 100 u-Bahns of realm 5 as anchor texts; building
// the input is not timed. Files live under $ORV_BENCH_DIR (else the
// system's temporary folder). $ORV_SEARCH_ONLY=word|and|phrase|prefix|cjk runs
// that query kind alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/corpus.h"
#include "core/search/docs.h"
#include "core/search/exec.h"
#include "core/search/reply.h"
#include "core/search/text.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "engine/schema/sparse.h"
#include "engine/value/utf8.h"

namespace {

using orvalin::model::Addr;
using orvalin::model::Lane;
using orvalin::store::Store;
using orvalin::store::StoreRole;
using Clock = std::chrono::steady_clock;
namespace search = orvalin::store::search;

constexpr char kProgram[] = "orv_search_bench";
constexpr uint64_t kRealm = 5;
constexpr uint64_t kUBahns = 100;
constexpr uint64_t kStride = orvalin::store::kAnchorStride;

// Runs of each query per side ($ORV_SEARCH_RUNS, default 200).
int query_runs() {
  const char* e = std::getenv("ORV_SEARCH_RUNS");
  return e && *e ? std::clamp(std::atoi(e), 1, 1000000) : 200;
}

const bool kContext = orvbench::add_context();

// Cell writes timed per side ($ORV_SEARCH_WRITES, default 100).
int write_count() {
  const char* e = std::getenv("ORV_SEARCH_WRITES");
  return e && *e ? std::clamp(std::atoi(e), 1, 100000) : 100;
}

uint64_t doc_count() {
  const char* e = std::getenv("ORV_SEARCH_DOCS");
  const uint64_t n = e && *e ? std::strtoull(e, nullptr, 10) : 20000;
  return std::clamp<uint64_t>(n, 100, 100000);
}

const std::vector<std::string>& docs() {
  static const std::vector<std::string> d = [] {
    auto c = orvbench::make_corpus();
    c.docs.resize(doc_count());
    return c.docs;
  }();
  return d;
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The store with the documents (search off until the first rebuild).
struct StoreSide {
  orvbench::Folder folder{kProgram};
  std::optional<Store> s;
  std::string error;

  StoreSide() {
    search::install();
    auto r = Store::create(folder / "store", StoreRole::local);
    if (!r) {
      error = r.error().to_string();
      return;
    }
    s.emplace(std::move(*r));
    if (!s->create_realm_owned(kRealm, "bench", "", "b", std::nullopt)) {
      fail("realm");
      return;
    }
    for (uint64_t u = 2; u <= kUBahns; ++u)
      if (!s->ubahn_create(kRealm, "", "", "b")) {
        fail("ubahn");
        return;
      }
    const auto& d = docs();
    std::vector<orvdb::db::sparse::CellInput> cells;
    for (uint64_t k = 0; k < d.size(); ++k) {
      orvdb::db::sparse::CellInput c;
      c.u = orvdb::nat::Nat(k % kUBahns + 1);
      c.v = orvdb::nat::Nat((k / kUBahns + 1) * kStride);
      c.value = orvdb::val::Val(d[k]);
      c.type_code = static_cast<uint8_t>(orvdb::codec::TypeCode::Utf8);
      cells.push_back(std::move(c));
      if (cells.size() == 5000 || k + 1 == d.size()) {
        if (!s->db().put_points(orvdb::nat::Nat(kRealm), std::move(cells), 0, true, 10000)) {
          fail("cells");
          return;
        }
        cells.clear();
      }
    }
  }
  void fail(const char* what) {
    error = std::string("store setup failed: ") + what;
    s.reset();
  }
};

struct LiteSide : orvbench::LiteConn {
  sqlite3_stmt* ins_w = nullptr;
  sqlite3_stmt* ins_t = nullptr;

  LiteSide() : LiteConn(kProgram) {
    if (!opened() || !exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") ||
        !exec("CREATE VIRTUAL TABLE w USING fts5(body, tokenize='unicode61');") ||
        !exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='trigram');") ||
        !prepare("INSERT INTO w(body) VALUES (?1)", &ins_w) || !prepare("INSERT INTO t(body) VALUES (?1)", &ins_t)) {
      return;
    }
  }
  ~LiteSide() {
    sqlite3_finalize(ins_w);
    sqlite3_finalize(ins_t);
  }
  bool fill() {
    if (!exec("BEGIN; DELETE FROM w; DELETE FROM t;")) return false;
    for (const std::string& d : docs()) {
      for (sqlite3_stmt* st : {ins_w, ins_t}) {
        sqlite3_bind_text(st, 1, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
        if (!write(st)) return false;
      }
    }
    return exec("COMMIT;");
  }
};

// The benchmark queries, taken from the corpus: a frequent word, two words
// of one document, three neighbouring words, a word beginning, three CJK
// characters.
struct Queries {
  std::vector<std::pair<std::string, std::string>> orv;   // (label, store query)
  std::vector<std::pair<std::string, std::string>> lite;  // (table, MATCH text)
};

Queries make_queries() {
  Queries q;
  auto toks = *search::sequence(docs()[0]);
  std::string cjk;
  for (const std::string& d : docs()) {
    const std::u32string cs = search::chars_of(d);
    // Three characters: FTS5's trigram table matches no row for fewer, so a
    // pair would time the store's answer against an empty one.
    for (size_t i = 0; i + 2 < cs.size() && cjk.empty(); ++i) {
      if (search::is_cjk(cs[i]) && search::is_cjk(cs[i + 1]) && search::is_cjk(cs[i + 2])) {
        std::string three;
        for (size_t k = 0; k < 3; ++k) orvdb::utf8::append(three, cs[i + k]);
        cjk = three;
      }
    }
    if (!cjk.empty()) break;
  }
  const std::string w = toks.at(1), a = toks.at(4), b = toks.at(9);
  const std::string p1 = toks.at(2), p2 = toks.at(3), p3 = toks.at(4);
  const std::string pre = toks.at(6).substr(0, std::min<size_t>(4, toks.at(6).size()));
  q.orv = {{"word", w}, {"and", a + " " + b}, {"phrase", "\"" + p1 + " " + p2 + " " + p3 + "\""},
           {"prefix", pre + "*"}, {"cjk", cjk}};
  q.lite = {{"w", "\"" + w + "\""}, {"w", "\"" + a + "\" AND \"" + b + "\""},
            {"w", "\"" + p1 + " " + p2 + " " + p3 + "\""}, {"w", "\"" + pre + "\"*"}, {"t", "\"" + cjk + "\""}};
  // $ORV_SEARCH_ONLY=<label>: that query kind alone (for profiling one kind).
  if (const char* only = std::getenv("ORV_SEARCH_ONLY"); only && *only) {
    for (size_t i = q.orv.size(); i-- > 0;) {
      if (q.orv[i].first == only) continue;
      q.orv.erase(q.orv.begin() + static_cast<std::ptrdiff_t>(i));
      q.lite.erase(q.lite.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return q;
}

void BM_Queries(benchmark::State& state) {
  StoreSide st;
  LiteSide lite;
  if (!st.s || !lite.error.empty()) {
    state.SkipWithError((st.error + lite.error).c_str());
    return;
  }
  if (!search::rebuild(*st.s) || !lite.fill()) {
    state.SkipWithError("fill failed");
    return;
  }
  const Queries qs = make_queries();
  std::vector<sqlite3_stmt*> stmts;
  for (const auto& [table, m] : qs.lite) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = "SELECT rowid, bm25(" + table + "), snippet(" + table + ", 0, '[', ']', '…', 20) FROM " +
                            table + " WHERE " + table + " MATCH ?1 ORDER BY bm25(" + table + ") LIMIT 300";
    if (!lite.prepare(sql.c_str(), &s)) {
      state.SkipWithError(lite.error.c_str());
      return;
    }
    sqlite3_bind_text(s, 1, m.c_str(), -1, SQLITE_TRANSIENT);
    stmts.push_back(s);
  }
  std::vector<std::vector<double>> orv_us(qs.orv.size()), lite_us(qs.orv.size());
  std::vector<uint64_t> hits(qs.orv.size()), lite_rows(qs.orv.size());
  for (auto _ : state) {
    const int runs = query_runs();
    for (int run = 0; run < runs; ++run) {
      for (size_t i = 0; i < qs.orv.size(); ++i) {
        auto t = Clock::now();
        auto r = search::search(*st.s, qs.orv[i].second, 300, std::nullopt);
        if (!r) {
          state.SkipWithError(r.error().to_string().c_str());
          return;
        }
        auto fields = search::result_fields(*st.s, *r);
        benchmark::DoNotOptimize(fields);
        orv_us[i].push_back(us_since(t));
        hits[i] = r->total;
        t = Clock::now();
        uint64_t rows = 0;
        while (sqlite3_step(stmts[i]) == SQLITE_ROW) {
          benchmark::DoNotOptimize(sqlite3_column_text(stmts[i], 2));
          ++rows;
        }
        sqlite3_reset(stmts[i]);
        lite_us[i].push_back(us_since(t));
        lite_rows[i] = rows;
      }
    }
  }
  for (size_t i = 0; i < qs.orv.size(); ++i) {
    const std::string& l = qs.orv[i].first;
    const double o50 = pct(orv_us[i], 0.5), o99 = pct(orv_us[i], 0.99);
    const double s50 = pct(lite_us[i], 0.5), s99 = pct(lite_us[i], 0.99);
    state.counters[l + "_orv_p50_us"] = o50;
    state.counters[l + "_sqlite_p50_us"] = s50;
    state.counters[l + "_orv_p99_us"] = o99;
    state.counters[l + "_sqlite_p99_us"] = s99;
    state.counters[l + "_orv_max_us"] = pct(orv_us[i], 1.0);
    state.counters[l + "_sqlite_max_us"] = pct(lite_us[i], 1.0);
    state.counters[l + "_p50_ratio"] = o50 / s50;
    state.counters[l + "_p99_ratio"] = o99 / s99;
    state.counters[l + "_total"] = static_cast<double>(hits[i]);
    // Rows FTS5 handed back (at most 300): both sides must answer alike.
    state.counters[l + "_sqlite_rows"] = static_cast<double>(lite_rows[i]);
  }
  for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
}
BENCHMARK(BM_Queries)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Rebuild(benchmark::State& state) {
  StoreSide st;
  LiteSide lite;
  if (!st.s || !lite.error.empty()) {
    state.SkipWithError((st.error + lite.error).c_str());
    return;
  }
  double orv_s = 0, lite_s = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto r = search::rebuild(*st.s);
    orv_s += us_since(t) / 1e6;
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    t = Clock::now();
    if (!lite.fill()) {
      state.SkipWithError(lite.error.c_str());
      return;
    }
    lite_s += us_since(t) / 1e6;
    ++runs;
  }
  state.counters["docs"] = static_cast<double>(docs().size());
  state.counters["orv_s"] = orv_s / static_cast<double>(runs);
  state.counters["sqlite_s"] = lite_s / static_cast<double>(runs);
  state.counters["time_ratio"] = orv_s / lite_s;
}
BENCHMARK(BM_Rebuild)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_CellWrite(benchmark::State& state) {
  StoreSide st;
  LiteSide lite;
  if (!st.s || !lite.error.empty()) {
    state.SkipWithError((st.error + lite.error).c_str());
    return;
  }
  if (!search::rebuild(*st.s)) {
    state.SkipWithError("rebuild failed");
    return;
  }
  double orv_s = 0, lite_s = 0;
  uint64_t n = 0;
  const auto& d = docs();
  for (auto _ : state) {
    for (int k = 0; k < write_count(); ++k) {
      const std::string& text = d[static_cast<size_t>(k) % d.size()];
      auto t = Clock::now();
      auto r = st.s->version_create(kRealm, static_cast<uint64_t>(k) % kUBahns + 1, 1, text, "b");
      orv_s += us_since(t) / 1e6;
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      t = Clock::now();
      if (!lite.exec("BEGIN;")) break;
      sqlite3_bind_text(lite.ins_w, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      if (!lite.write(lite.ins_w) || !lite.exec("COMMIT;")) break;
      lite_s += us_since(t) / 1e6;
      ++n;
    }
  }
  state.counters["orv_ops_s"] = static_cast<double>(n) / orv_s;
  state.counters["sqlite_ops_s"] = static_cast<double>(n) / lite_s;
  state.counters["ops_ratio"] = lite_s / orv_s;
}
BENCHMARK(BM_CellWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
