// Index candidates over the shared corpus (bench/corpus.h) beside SQLite
// FTS5, same run: one term, three terms with "all", a two-word phrase
// (FULLTEXT, against an FTS5 unicode61 table) and a four-character
// substring (TRIGRAM, against an FTS5 trigram table); p50 and p99 over 300
// queries of each kind, after a warm-up pass. Then the same after 10,000
// single-document writes (each its own commit, on both sides) that no
// rebuild has seen: the first query, which computes the overlay, is
// reported alone. Last, VALUE "eq" on the id after those writes against a
// SQLite index on the same rows after the same inserts. The overlay budget
// is raised to 4 GiB for the writes (see below).
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks. ORV_CANDIDATES_ONLY=eq
// runs the writes and the VALUE "eq" queries only, ORV_CANDIDATES_EQ_ROUNDS
// (1 by default) times as many eq queries (both for profiling that case).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/corpus_db.h"
#include "engine/index/build.h"
#include "engine/index/candidates.h"

namespace {

using namespace orvdb;
using nat::Nat;
using val::Val;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_candidates_bench";
constexpr uint64_t kFt = 1, kTri = 2, kId = 3;
constexpr size_t kQueries = 300;
constexpr uint64_t kWrites = 10000;

const bool kContext = orvbench::add_context();

// The words of a document as the queries use them: split at spaces, without
// the sentence marks, lower-cased (ASCII; the indexes fold the rest alike).
std::vector<std::string> words_of(const std::string& doc) {
  std::vector<std::string> out;
  std::string w;
  auto flush = [&] {
    if (!w.empty()) out.push_back(w);
    w.clear();
  };
  for (size_t i = 0; i < doc.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(doc[i]);
    if (c == ' ' || c == ',' || c == '.') {
      flush();
    } else {
      w += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  flush();
  return out;
}

struct Kind {
  const char* name;
  std::vector<std::string> orv;   // the operand of index_candidates
  std::vector<std::string> fts;   // the MATCH text
};

// Queries drawn from the Latin documents with a fixed seed.
std::vector<Kind> make_queries() {
  const auto& docs = orvbench::shared_corpus().docs;
  orvbench::CorpusRng rng(99);
  Kind one{"term", {}, {}}, three{"three_all", {}, {}}, phrase{"phrase", {}, {}}, sub{"substring", {}, {}};
  while (sub.orv.size() < kQueries) {
    const std::string& d = docs[rng.below(docs.size())];
    if (static_cast<unsigned char>(d[0]) >= 0xE0) continue;  // CJK documents
    const std::vector<std::string> w = words_of(d);
    if (w.size() < 4) continue;
    const size_t i = rng.below(w.size() - 3);
    one.orv.push_back(w[i]);
    one.fts.push_back("\"" + w[i] + "\"");
    three.orv.push_back(w[i] + " " + w[i + 2] + " " + w[i + 3]);
    three.fts.push_back("\"" + w[i] + "\" AND \"" + w[i + 2] + "\" AND \"" + w[i + 3] + "\"");
    phrase.orv.push_back(w[i] + " " + w[i + 1]);
    phrase.fts.push_back("\"" + w[i] + " " + w[i + 1] + "\"");
    // Four code points of the longest of the three words.
    std::string longest = w[i];
    for (size_t k : {i + 1, i + 2}) if (w[k].size() > longest.size()) longest = w[k];
    std::string four;
    size_t cps = 0;
    for (size_t b = 0; b < longest.size() && cps < 4; ++b) {
      four += longest[b];
      if ((static_cast<unsigned char>(longest[b]) & 0xC0) != 0x80 &&
          (b + 1 == longest.size() || (static_cast<unsigned char>(longest[b + 1]) & 0xC0) != 0x80))
        ++cps;
    }
    if (cps < 4) {
      one.orv.pop_back(), one.fts.pop_back(), three.orv.pop_back(), three.fts.pop_back();
      phrase.orv.pop_back(), phrase.fts.pop_back();
      continue;
    }
    sub.orv.push_back(four);
    sub.fts.push_back("\"" + four + "\"");
  }
  return {one, three, phrase, sub};
}

struct Lite : orvbench::LiteConn {
  sqlite3_stmt* ft = nullptr;
  sqlite3_stmt* tg = nullptr;
  sqlite3_stmt* id = nullptr;
  Lite() : LiteConn(kProgram) {
    if (!opened()) return;
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-65536;"
              " CREATE VIRTUAL TABLE ft USING fts5(body, detail=full);"
              " CREATE VIRTUAL TABLE tg USING fts5(body, tokenize='trigram');"
              " CREATE TABLE docs(u INTEGER PRIMARY KEY, id INTEGER NOT NULL); CREATE INDEX docs_id ON docs(id);"))
      return;
    if (!prepare("SELECT rowid FROM ft WHERE ft MATCH ?1", &ft) || !prepare("SELECT rowid FROM tg WHERE tg MATCH ?1", &tg) ||
        !prepare("SELECT u FROM docs WHERE id = ?1", &id))
      return;
  }
  ~Lite() {
    sqlite3_finalize(ft);
    sqlite3_finalize(tg);
    sqlite3_finalize(id);
  }
  // One document into the three tables.
  bool insert(uint64_t u, const std::string& body) {
    static const char* const sql[] = {"INSERT INTO ft(rowid, body) VALUES (?1, ?2)",
                                      "INSERT INTO tg(rowid, body) VALUES (?1, ?2)",
                                      "INSERT INTO docs(u, id) VALUES (?1, ?1)"};
    for (const char* s : sql) {
      sqlite3_stmt* st = nullptr;
      if (!prepare(s, &st)) return false;
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(u));
      if (s != sql[2]) sqlite3_bind_text(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      const bool ok = write(st);
      sqlite3_finalize(st);
      if (!ok) return false;
    }
    return true;
  }
  // Rows of one query, stepped to the end.
  int64_t rows(sqlite3_stmt* st, const std::string& text) {
    sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    int64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++n;
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? n : -1;
  }
};

struct Pct {
  double p50 = 0, p99 = 0;
};
Pct percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double micros_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

void BM_CandidatesVsFts5(benchmark::State& state) {
  orvbench::CorpusDb orv(kProgram, [](orvbench::CorpusDb& d) {
    return d.add_index(kFt, "body", 2, "FULLTEXT") && d.add_index(kTri, "grams", 2, "TRIGRAM") &&
           d.add_index(kId, "id", 1, nullptr);
  });
  Lite lite;
  if (!orv.db || !lite.opened() || !lite.id) {
    state.SkipWithError(!orv.db ? orv.error.c_str() : lite.error.c_str());
    return;
  }
  const auto& docs = orvbench::shared_corpus().docs;
  // The overlay of 10,000 corpus documents under a TRIGRAM index is charged
  // about 0.5 GB, over the default budget of 256 MiB (queries would then
  // report the index as not fresh); the benchmark measures the overlay.
  orv.db->config.index.overlay_max_bytes = uint64_t{4} << 30;
  if (!orv.check(db::index::build_indexes(*orv.db, std::nullopt, true))) {
    state.SkipWithError(orv.error.c_str());
    return;
  }
  if (!lite.exec("BEGIN")) return state.SkipWithError(lite.error.c_str());
  for (uint64_t k = 0; k < docs.size(); ++k)
    if (!lite.insert(k + 1, docs[k])) return state.SkipWithError(lite.error.c_str());
  if (!lite.exec("COMMIT")) return state.SkipWithError(lite.error.c_str());

  const std::vector<Kind> kinds = make_queries();
  auto run_orv = [&](size_t kind, const std::string& q) -> int64_t {
    static const Val all = [] {
      Val o = Val::dict();
      o.set("mode", Val("all"));
      return o;
    }();
    Result<std::vector<Nat>> r;
    switch (kind) {
      case 0: r = db::index::index_candidates(*orv.db, kFt, "fulltext", Val(q), Val(), 0, all); break;
      case 1: r = db::index::index_candidates(*orv.db, kFt, "fulltext", Val(q), Val(), 0, all); break;
      case 2: r = db::index::index_candidates(*orv.db, kFt, "phrase", Val(q), Val(), 0, Val()); break;
      default: r = db::index::index_candidates(*orv.db, kTri, "contains", Val(q), Val(), 0, Val()); break;
    }
    if (!orv.check(r)) return -1;
    return static_cast<int64_t>(r->size());
  };
  auto run_lite = [&](size_t kind, const std::string& q) { return lite.rows(kind == 3 ? lite.tg : lite.ft, q); };

  // One pass over every query of every kind; per kind the latencies in µs.
  auto measure = [&](bool orvdb_side, std::vector<std::vector<double>>& out) -> bool {
    out.assign(kinds.size(), {});
    for (size_t k = 0; k < kinds.size(); ++k) {
      for (size_t i = 0; i < kQueries; ++i) {
        const auto t0 = Clock::now();
        const int64_t n = orvdb_side ? run_orv(k, kinds[k].orv[i]) : run_lite(k, kinds[k].fts[i]);
        out[k].push_back(micros_since(t0));
        if (n < 0) return false;
        benchmark::DoNotOptimize(n);
      }
    }
    return true;
  };
  std::vector<std::vector<double>> orv_t, lite_t;
  double first_overlay_us = 0;
  const char* only = std::getenv("ORV_CANDIDATES_ONLY");
  const bool eq_only = only && std::strcmp(only, "eq") == 0;
  for (auto _ : state) {
    if (!eq_only && (!measure(true, orv_t) || !measure(false, lite_t))) break;  // warm-up
    if (!eq_only && (!measure(true, orv_t) || !measure(false, lite_t))) break;
    for (size_t k = 0; k < kinds.size() && !eq_only; ++k) {
      const Pct o = percentiles(orv_t[k]), l = percentiles(lite_t[k]);
      const std::string n = kinds[k].name;
      state.counters[n + "_p50_ratio"] = o.p50 / l.p50;  // goal <= 1.0
      state.counters[n + "_p99_ratio"] = o.p99 / l.p99;  // goal <= 1.5
      state.counters[n + "_orv_p50_us"] = o.p50;
      state.counters[n + "_fts5_p50_us"] = l.p50;
    }

    // 10,000 single-document writes, each committed, on both sides.
    for (uint64_t w = 0; w < kWrites; ++w) {
      const uint64_t k = docs.size() + w;
      const std::vector<std::string> text{docs[w * 7 % docs.size()]};
      if (!orv.write(k, 1, true, &text)) return state.SkipWithError(orv.error.c_str());
      if (!lite.insert(k + 1, text[0])) return state.SkipWithError(lite.error.c_str());
    }
    const auto t0 = Clock::now();
    if (run_orv(0, kinds[0].orv[0]) < 0) break;
    first_overlay_us = micros_since(t0);
    if (!eq_only && (!measure(true, orv_t) || !measure(false, lite_t))) break;
    for (size_t k = 0; k < kinds.size() && !eq_only; ++k) {
      const Pct o = percentiles(orv_t[k]), l = percentiles(lite_t[k]);
      const std::string n = std::string("after_writes_") + kinds[k].name;
      state.counters[n + "_p50_ratio"] = o.p50 / l.p50;
      state.counters[n + "_p99_ratio"] = o.p99 / l.p99;
    }

    // VALUE eq on ids, old and new rows alike.
    std::vector<double> oe, le;
    orvbench::CorpusRng rng(5);
    const char* rounds_env = std::getenv("ORV_CANDIDATES_EQ_ROUNDS");
    const size_t rounds = rounds_env ? std::max<size_t>(1, std::strtoull(rounds_env, nullptr, 10)) : 1;
    for (size_t i = 0; i < 2 * kQueries * rounds; ++i) {
      const int64_t id = 1 + static_cast<int64_t>(rng.below(docs.size() + kWrites));
      auto t1 = Clock::now();
      auto r = db::index::index_candidates(*orv.db, kId, "eq", Val(id), Val(), 0, Val());
      oe.push_back(micros_since(t1));
      if (!orv.check(r) || r->size() != 1) return state.SkipWithError("eq lookup failed");
      t1 = Clock::now();
      sqlite3_bind_int64(lite.id, 1, id);
      int n = 0;
      while (sqlite3_step(lite.id) == SQLITE_ROW) ++n;
      sqlite3_reset(lite.id);
      le.push_back(micros_since(t1));
      if (n != 1) return state.SkipWithError("SQLite eq lookup failed");
    }
    const Pct o = percentiles(oe), l = percentiles(le);
    state.counters["eq_after_writes_p50_ratio"] = o.p50 / l.p50;  // goal <= 1.0
    state.counters["eq_orv_p50_us"] = o.p50;
    state.counters["eq_sqlite_p50_us"] = l.p50;
  }
  if (!orv.error.empty()) state.SkipWithError(orv.error.c_str());
  state.counters["first_overlay_query_us"] = first_overlay_us;
}

BENCHMARK(BM_CandidatesVsFts5)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
