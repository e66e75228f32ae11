// The full-text search of a store beside SQLite FTS5, on the shared corpus
// (bench/corpus.h; the first $ORV_SEARCH_DOCS documents, default 20 000).
//
// Queries end to end: a frequent and a rare word, AND, phrase, two word beginnings and CJK
// (three and two characters) queries through store::search::search (BM25,
// 300 hits with snippets) and result_fields, against two forms of FTS5
// (unicode61 table; the three-character CJK query on the trigram table): the
// plain form SELECT rowid ... WHERE t MATCH ? ORDER BY rank LIMIT 300, the
// fair counterpart, and SELECT rowid, bm25(t), snippet(t, 0, '[', ']', '…',
// 20) ... ORDER BY bm25(t) LIMIT 300, which builds a snippet for every
// match. Each query runs 200 times per side ($ORV_SEARCH_RUNS) in each of 5
// rounds ($ORV_SEARCH_ROUNDS), the three sides taking turns at going first;
// a table on standard output gives per kind and side the p50 and p99 in
// microseconds and the store's ratios to each form (below 1: the store is
// faster), each as min/median/max over the rounds, and both sides' counts
// (the store's total, each FTS5 table's matches). Counters hold the medians.
// Fewer than 100 runs would make the p99 the slowest run.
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
// system's temporary folder). $ORV_SEARCH_ONLY=word|rare|and|phrase|prefix|
// prefix2|cjk3|cjk2 runs that query kind alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// The benchmark queries, taken from the corpus: a frequent word, a rare word
// (the first word of the first documents found in 20 to 200 of them), two
// words of one document, three neighbouring words, two word beginnings,
// three and two CJK characters.
struct QueryKind {
  std::string label;
  std::string orv;    // store query
  std::string table;  // FTS5 table of the timed statements
  std::string match;  // their MATCH text
};

// The first n CJK characters in a row; with `whole`, a run of exactly n (a
// word that FTS5's unicode61 tokenizer, which takes a whole run as one
// token, can find as well).
std::string first_cjk_run(size_t n, bool whole) {
  for (const std::string& d : docs()) {
    const std::u32string cs = search::chars_of(d);
    for (size_t i = 0; i + n <= cs.size(); ++i) {
      bool all = true;
      for (size_t k = 0; k < n && all; ++k) all = search::is_cjk(cs[i + k]);
      if (!all) continue;
      if (whole && ((i > 0 && search::is_cjk(cs[i - 1])) || (i + n < cs.size() && search::is_cjk(cs[i + n])))) continue;
      std::string out;
      for (size_t k = 0; k < n; ++k) orvdb::utf8::append(out, cs[i + k]);
      return out;
    }
  }
  return {};
}

std::vector<QueryKind> make_queries(Store& s) {
  auto toks = *search::sequence(docs()[0]);
  std::string rare;
  search::PostingCache cache;
  for (size_t d = 0; d < docs().size() && rare.empty(); ++d) {
    const auto words = search::sequence(docs()[d]);
    if (!words) break;
    for (const std::string& t : *words) {
      auto p = search::posting(s, cache, t);
      if (p && (*p)->size() >= 20 && (*p)->size() <= 200) {
        rare = t;
        break;
      }
    }
  }
  // Three CJK characters for the trigram table, which matches no row for
  // fewer; a two-character word for the store's recall beside the unicode61
  // table's.
  const std::string cjk3 = first_cjk_run(3, false), cjk2 = first_cjk_run(2, true);
  const std::string w = toks.at(1), a = toks.at(4), b = toks.at(9);
  const std::string p1 = toks.at(2), p2 = toks.at(3), p3 = toks.at(4);
  // Word beginnings: the first four ASCII letters that begin a word of the
  // first document from its seventh word on, and the seventh word's first
  // four bytes (the earlier query, with a diacritic).
  std::string pre;
  for (size_t i = 6; i < toks.size() && pre.empty(); ++i) {
    const std::string& t = toks[i];
    if (t.size() >= 4 && std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= 'a' && c <= 'z'; }))
      pre = t.substr(0, 4);
  }
  const std::string pre_doc = toks.at(6).substr(0, std::min<size_t>(4, toks.at(6).size()));
  auto q = [](const std::string& t) { return "\"" + t + "\""; };
  std::vector<QueryKind> out = {
      {"word", w, "w", q(w)},
      {"rare", rare, "w", q(rare)},
      {"and", a + " " + b, "w", q(a) + " AND " + q(b)},
      {"phrase", q(p1 + " " + p2 + " " + p3), "w", q(p1 + " " + p2 + " " + p3)},
      {"prefix", pre + "*", "w", q(pre) + "*"},
      {"prefix2", pre_doc + "*", "w", q(pre_doc) + "*"},
      {"cjk3", cjk3, "t", q(cjk3)},
      {"cjk2", cjk2, "w", q(cjk2)},
  };
  // $ORV_SEARCH_ONLY=<label>: that query kind alone (for profiling one kind).
  if (const char* only = std::getenv("ORV_SEARCH_ONLY"); only && *only)
    std::erase_if(out, [&](const QueryKind& k) { return k.label != only; });
  return out;
}

// Rounds of ORV_SEARCH_RUNS runs each ($ORV_SEARCH_ROUNDS, default 5).
int query_rounds() {
  const char* e = std::getenv("ORV_SEARCH_ROUNDS");
  return e && *e ? std::clamp(std::atoi(e), 1, 1000) : 5;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The sides of one kind: the store, FTS5's plain form and FTS5 with bm25 and
// a snippet per row.
enum Side { kOrv = 0, kPlain = 1, kSnip = 2, kSides = 3 };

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
  const std::vector<QueryKind> qs = make_queries(*st.s);
  // Per kind: the plain and the snippet statement, timed; the counts of
  // both FTS5 tables, once.
  std::vector<std::array<sqlite3_stmt*, 2>> stmts;
  std::vector<std::array<uint64_t, 2>> lite_counts;
  auto finalize = [&] {
    for (auto& pair : stmts)
      for (sqlite3_stmt* s : pair) sqlite3_finalize(s);
  };
  for (const QueryKind& k : qs) {
    const std::string& t = k.table;
    const std::string plain = "SELECT rowid FROM " + t + " WHERE " + t + " MATCH ?1 ORDER BY rank LIMIT 300";
    const std::string snip = "SELECT rowid, bm25(" + t + "), snippet(" + t + ", 0, '[', ']', '…', 20) FROM " + t +
                             " WHERE " + t + " MATCH ?1 ORDER BY bm25(" + t + ") LIMIT 300";
    std::array<sqlite3_stmt*, 2> pair{};
    if (!lite.prepare(plain.c_str(), &pair[0]) || !lite.prepare(snip.c_str(), &pair[1])) {
      sqlite3_finalize(pair[0]);
      finalize();
      state.SkipWithError(lite.error.c_str());
      return;
    }
    for (sqlite3_stmt* s : pair) sqlite3_bind_text(s, 1, k.match.c_str(), -1, SQLITE_TRANSIENT);
    stmts.push_back(pair);
    std::array<uint64_t, 2> counts{};
    for (size_t i = 0; i < 2; ++i) {
      const std::string tab = i == 0 ? "w" : "t";
      sqlite3_stmt* c = nullptr;
      const std::string sql = "SELECT count(*) FROM " + tab + " WHERE " + tab + " MATCH ?1";
      if (!lite.prepare(sql.c_str(), &c)) continue;
      sqlite3_bind_text(c, 1, k.match.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(c) == SQLITE_ROW) counts[i] = static_cast<uint64_t>(sqlite3_column_int64(c, 0));
      sqlite3_finalize(c);
    }
    lite_counts.push_back(counts);
  }
  // Per kind and round: p50 and p99 of each side.
  const int rounds = query_rounds();
  std::vector<std::array<std::vector<double>, kSides>> p50(qs.size()), p99(qs.size());
  std::vector<uint64_t> hits(qs.size());
  std::vector<uint64_t> plain_rows(qs.size());
  for (auto _ : state) {
    const int runs = query_runs();
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::array<std::vector<double>, kSides>> us(qs.size());
      for (int run = 0; run < runs; ++run) {
        for (size_t i = 0; i < qs.size(); ++i) {
          // The sides take turns at going first.
          for (int k = 0; k < kSides; ++k) {
            const int side = (run + k) % kSides;
            const auto t = Clock::now();
            if (side == kOrv) {
              auto r = search::search(*st.s, qs[i].orv, 300, std::nullopt);
              if (!r) {
                finalize();
                state.SkipWithError(r.error().to_string().c_str());
                return;
              }
              auto fields = search::result_fields(*st.s, *r);
              benchmark::DoNotOptimize(fields);
              us[i][side].push_back(us_since(t));
              hits[i] = r->total;
              continue;
            }
            sqlite3_stmt* s = stmts[i][side == kPlain ? 0 : 1];
            uint64_t rows = 0;
            while (sqlite3_step(s) == SQLITE_ROW) {
              benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
              if (side == kSnip) benchmark::DoNotOptimize(sqlite3_column_text(s, 2));
              ++rows;
            }
            sqlite3_reset(s);
            us[i][side].push_back(us_since(t));
            if (side == kPlain) plain_rows[i] = rows;
          }
        }
      }
      for (size_t i = 0; i < qs.size(); ++i) {
        for (int side = 0; side < kSides; ++side) {
          p50[i][side].push_back(pct(us[i][side], 0.5));
          p99[i][side].push_back(pct(us[i][side], 0.99));
        }
      }
    }
  }
  // The table: per kind and side min/median/max over the rounds of p50 and
  // p99, and of the store's ratios to each FTS5 form (below 1: the store is
  // faster).
  std::printf("\n%-7s %-12s %27s %27s\n", "kind", "side", "p50 us min/med/max", "p99 us min/med/max");
  for (size_t i = 0; i < qs.size(); ++i) {
    const std::string& l = qs[i].label;
    static const char* const kNames[kSides] = {"orv", "fts5_plain", "fts5_snip"};
    for (int side = 0; side < kSides; ++side) {
      const Spread a = spread(p50[i][side]), b = spread(p99[i][side]);
      std::printf("%-7s %-12s %8.0f %8.0f %8.0f  %8.0f %8.0f %8.0f\n", l.c_str(), kNames[side], a.min, a.median, a.max,
                  b.min, b.median, b.max);
      state.counters[l + "_" + kNames[side] + "_p50_us"] = a.median;
      state.counters[l + "_" + kNames[side] + "_p99_us"] = b.median;
    }
    for (int side = kPlain; side <= kSnip; ++side) {
      std::vector<double> r50, r99;
      for (int round = 0; round < rounds; ++round) {
        r50.push_back(p50[i][kOrv][round] / p50[i][side][round]);
        r99.push_back(p99[i][kOrv][round] / p99[i][side][round]);
      }
      const Spread a = spread(r50), b = spread(r99);
      std::printf("%-7s %-12s %8.2f %8.2f %8.2f  %8.2f %8.2f %8.2f\n", l.c_str(),
                  side == kPlain ? "ratio_plain" : "ratio_snip", a.min, a.median, a.max, b.min, b.median, b.max);
      const std::string n = side == kPlain ? "_plain" : "_snip";
      state.counters[l + n + "_p50_ratio"] = a.median;
      state.counters[l + n + "_p99_ratio"] = b.median;
    }
    // Both sides' counts: the store's total, the rows FTS5's plain form
    // handed back (at most 300) and each FTS5 table's matches.
    std::printf("%-7s counts: orv %llu, fts5 plain rows %llu, unicode61 %llu, trigram %llu  (%s)\n", l.c_str(),
                static_cast<unsigned long long>(hits[i]), static_cast<unsigned long long>(plain_rows[i]),
                static_cast<unsigned long long>(lite_counts[i][0]), static_cast<unsigned long long>(lite_counts[i][1]),
                qs[i].orv.c_str());
    state.counters[l + "_total"] = static_cast<double>(hits[i]);
    state.counters[l + "_fts5_w_count"] = static_cast<double>(lite_counts[i][0]);
    state.counters[l + "_fts5_t_count"] = static_cast<double>(lite_counts[i][1]);
  }
  std::fflush(stdout);
  finalize();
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
