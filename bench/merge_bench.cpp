// Index upkeep at commit, each beside its yardstick in the same run:
// - durable commits of one document each into a realm shaped like the
//   search's (text, realm, u, v, lane, cur, kind) with its five indexes
//   (FULLTEXT and TRIGRAM on the text, VALUE on realm, lane and cur) and
//   maintenance on at the default settings, starting from an empty realm,
//   the documents drawn from the shared corpus (bench/corpus.h); against
//   SQLite (WAL, synchronous=FULL) inserting the same document into a
//   table with two secondary indexes and into an FTS5 table, one
//   transaction per document. Enough commits run for the upkeep to merge
//   several times; its counters are reported beside the rates.
// - the merge of a 2% overlay into a 10^6-record index against a full
//   rebuild of the same index over the same data, per index kind, once
//   with the changed u spread over the lane (every 50th record rewritten)
//   and once appended at its end.
//
// Files live in fresh folders under $ORV_BENCH_DIR (else the system's
// temporary folder), as in the other benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/corpus_db.h"
#include "engine/index/build.h"
#include "engine/index/merge.h"
#include "engine/index/overlay.h"
#include "engine/index/sectree.h"
#include "engine/index/state.h"
#include "engine/schema/dense.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"

namespace {

using namespace orvdb;
using nat::Nat;
using val::Val;
using Clock = std::chrono::steady_clock;
using T = codec::TypeCode;

constexpr char kProgram[] = "orv_merge_bench";

const bool kContext = orvbench::add_context();

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

codec::FieldDef field(uint64_t v, const char* name, codec::TypeCode type) {
  codec::FieldDef f;
  f.v = Nat(v);
  f.name = name;
  f.type = type;
  return f;
}

db::dense::ColData::Texts texts_of(const std::vector<const std::string*>& texts) {
  db::dense::ColData::Texts t;
  t.text = true;
  t.offsets.push_back(0);
  for (const std::string* s : texts) {
    t.area.insert(t.area.end(), s->begin(), s->end());
    t.offsets.push_back(t.area.size());
  }
  return t;
}

// ---- Commits with the upkeep on -------------------------------------------

constexpr uint64_t kFt = 1, kTri = 2, kRealm = 4, kLane = 5, kCur = 6;
// At the default settings a lane below 51,200 records is renewed every
// 1,024 changed u: the first commit builds, later renewals merge.
constexpr uint64_t kCommits = 9000;

// The values of the search realm's row at u besides its text.
struct SearchDoc {
  uint64_t realm, u, v;
  uint8_t lane, cur, kind;
};
SearchDoc search_doc(uint64_t u) {
  return {1 + u % 7, u, u % 3 ? uint64_t{100000000} + u % 5 : 2, static_cast<uint8_t>(u % 2),
          static_cast<uint8_t>(u % 5 != 0), static_cast<uint8_t>(u % 3 == 0)};
}

struct SearchDb : orvbench::OrvHandle {
  static constexpr uint64_t kShape = 6;

  SearchDb() : OrvHandle(kProgram) {
    if (!db) return;
    std::vector<codec::FieldDef> fields{field(1, "text", T::Utf8),   field(2, "realm", T::VarUint),
                                        field(3, "u", T::VarUint),     field(4, "v", T::VarUint),
                                        field(5, "lane", T::U8),       field(6, "cur", T::U8),
                                        field(7, "kind", T::U8)};
    auto index = [&](uint64_t id, const char* name, int64_t v, const char* kind) {
      const bool text = kind != nullptr;
      return check(db->create_index_ext(id, Nat(1), name, Val(v), text ? Val(kind) : Val(), Val(), std::nullopt,
                                        text ? std::optional<bool>(true) : std::nullopt, std::nullopt, ""));
    };
    if (!check(db->create_realm(Nat(1), "suche", "", std::nullopt, Nat(0))) ||
        !check(db->create_shape(kShape, Nat(1), "suche", std::move(fields), "")) ||
        !check(db->set_realm_default_shape(Nat(1), kShape)) || !index(kFt, "suche_text", 1, "FULLTEXT") ||
        !index(kTri, "suche_teile", 1, "TRIGRAM") || !index(kRealm, "suche_realm", 2, nullptr) ||
        !index(kLane, "suche_lane", 5, nullptr) || !index(kCur, "suche_cur", 6, nullptr) || !check(db->commit())) {
      db.reset();
    }
  }

  // Documents at u = first .. first + texts.size() - 1.
  bool write(uint64_t first, const std::vector<const std::string*>& texts, bool commit) {
    db::dense::DenseRows::Columns c;
    c.count = texts.size();
    std::vector<uint64_t> realm, u, v;
    std::vector<uint8_t> lane, cur, kind;
    for (uint64_t k = 0; k < texts.size(); ++k) {
      const SearchDoc d = search_doc(first + k);
      realm.push_back(d.realm), u.push_back(d.u), v.push_back(d.v);
      lane.push_back(d.lane), cur.push_back(d.cur), kind.push_back(d.kind);
    }
    c.columns.push_back(db::dense::ColData{texts_of(texts)});
    c.columns.push_back(db::dense::ColData{std::move(realm)});
    c.columns.push_back(db::dense::ColData{std::move(u)});
    c.columns.push_back(db::dense::ColData{std::move(v)});
    c.columns.push_back(db::dense::ColData{std::move(lane)});
    c.columns.push_back(db::dense::ColData{std::move(cur)});
    c.columns.push_back(db::dense::ColData{std::move(kind)});
    return check(db->put_dense_batch(Nat(1), Nat(first), db::dense::DenseRows{std::move(c)}, kShape, {}, 0, commit));
  }
};

struct SearchLite : orvbench::LiteConn {
  sqlite3_stmt* row = nullptr;
  sqlite3_stmt* ft = nullptr;
  SearchLite() : LiteConn(kProgram) {
    if (!opened()) return;
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
              " CREATE TABLE docs(u INTEGER PRIMARY KEY, realm INTEGER, cu INTEGER, v INTEGER, lane INTEGER,"
              " cur INTEGER, kind INTEGER);"
              " CREATE INDEX docs_realm ON docs(realm); CREATE INDEX docs_cur ON docs(cur);"
              " CREATE VIRTUAL TABLE ft USING fts5(text, detail=full);"))
      return;
    if (!prepare("INSERT INTO docs VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", &row) ||
        !prepare("INSERT INTO ft(rowid, text) VALUES (?1, ?2)", &ft)) {
      row = nullptr;
    }
  }
  ~SearchLite() {
    sqlite3_finalize(row);
    sqlite3_finalize(ft);
  }
  bool insert(uint64_t u, const std::string& text) {
    const SearchDoc d = search_doc(u);
    const sqlite3_int64 cols[] = {static_cast<sqlite3_int64>(u), static_cast<sqlite3_int64>(d.realm),
                                  static_cast<sqlite3_int64>(d.u), static_cast<sqlite3_int64>(d.v), d.lane, d.cur,
                                  d.kind};
    for (int i = 0; i < 7; ++i) sqlite3_bind_int64(row, i + 1, cols[i]);
    sqlite3_bind_int64(ft, 1, static_cast<sqlite3_int64>(u));
    sqlite3_bind_text(ft, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    return write(row) && write(ft);
  }
};

struct Latencies {
  std::vector<double> ms;
  double at(double q) {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size())))];
  }
};

void BM_CommitUpkeepVsSqlite(benchmark::State& state) {
  const auto& docs = orvbench::shared_corpus().docs;
  const uint64_t n0 = docs.size();
  // The index entries of the commit (upkeep, change counts) are registered
  // by the process, before any handle opens.
  db::index::register_hooks();
  SearchDb orv;
  SearchLite lite;
  if (!orv.db || !lite.row) return state.SkipWithError(!orv.db ? orv.error.c_str() : lite.error.c_str());

  orv.db->config.index = config::Config::Index{};  // the defaults, maintenance on
  const db::LaneKey lane{Nat(1), 0};
  Latencies orv_ms, lite_ms, renew_ms;
  double orv_s = 0, lite_s = 0;
  db::index::ixmaint::MaintState st;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (uint64_t w = 0; w < kCommits; ++w) {
      const uint64_t rebuilds = db::index::state(*orv.db).index_maint[lane].rebuilds;
      const auto t1 = Clock::now();
      if (!orv.write(w + 1, {&docs[w * 7 % n0]}, true)) return state.SkipWithError(orv.error.c_str());
      const double ms = seconds_since(t1) * 1e3;
      orv_ms.ms.push_back(ms);
      if (db::index::state(*orv.db).index_maint[lane].rebuilds != rebuilds) renew_ms.ms.push_back(ms);
    }
    orv_s = seconds_since(t0);
    st = db::index::state(*orv.db).index_maint[lane];

    t0 = Clock::now();
    for (uint64_t w = 0; w < kCommits; ++w) {
      const auto t1 = Clock::now();
      if (!lite.exec("BEGIN") || !lite.insert(w + 1, docs[w * 7 % n0]) || !lite.exec("COMMIT"))
        return state.SkipWithError(lite.error.c_str());
      lite_ms.ms.push_back(seconds_since(t1) * 1e3);
    }
    lite_s = seconds_since(t0);
  }
  const double orv_rate = static_cast<double>(kCommits) / orv_s;
  const double lite_rate = static_cast<double>(kCommits) / lite_s;
  state.counters["commits"] = static_cast<double>(kCommits);
  state.counters["orv_commits_per_s"] = orv_rate;
  state.counters["sqlite_commits_per_s"] = lite_rate;
  state.counters["orv_over_sqlite"] = orv_rate / lite_rate;  // goal >= 0.45
  state.counters["orv_p50_ms"] = orv_ms.at(0.5);
  state.counters["orv_p99_ms"] = orv_ms.at(0.99);
  state.counters["sqlite_p50_ms"] = lite_ms.at(0.5);
  state.counters["sqlite_p99_ms"] = lite_ms.at(0.99);
  double renew_sum = 0;
  for (double ms : renew_ms.ms) renew_sum += ms;
  state.counters["renewal_commit_mean_ms"] = renew_ms.ms.empty() ? 0 : renew_sum / static_cast<double>(renew_ms.ms.size());
  state.counters["renewal_share"] = renew_sum / (orv_s * 1e3);
  state.counters["rebuilds"] = static_cast<double>(st.rebuilds);
  state.counters["merge_rebuilds"] = static_cast<double>(st.merge_rebuilds);
  state.counters["deferrals"] = static_cast<double>(st.deferrals);
  state.counters["failures"] = static_cast<double>(st.failures);
  state.SetLabel(st.note);
  if (st.merge_rebuilds < 2) state.SkipWithError(("the upkeep merged fewer than twice: " + st.note).c_str());
}

BENCHMARK(BM_CommitUpkeepVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Merge against full rebuild -------------------------------------------

constexpr uint64_t kRecords = 1000000;
constexpr uint64_t kChanged = kRecords / 50;  // 2%
constexpr uint64_t kIndex = 1;

uint64_t scrambled_id(uint64_t k) { return (k * 2654435761u) % (uint64_t{1} << 40); }

// About six words (Latin) or eight characters (CJK) of a corpus document:
// a short title-like text for record k.
std::string short_text(uint64_t k) {
  const auto& docs = orvbench::shared_corpus().docs;
  const std::string& d = docs[k % docs.size()];
  size_t at = (k / docs.size()) % 10 * d.size() / 10;
  if (static_cast<unsigned char>(d[0]) >= 0xE0) {
    while (at < d.size() && (static_cast<unsigned char>(d[at]) & 0xC0) == 0x80) ++at;
    size_t end = at;
    for (int cps = 0; end < d.size() && cps < 8; ++cps) {
      ++end;
      while (end < d.size() && (static_cast<unsigned char>(d[end]) & 0xC0) == 0x80) ++end;
    }
    return d.substr(at, end - at);
  }
  if (at > 0) {
    at = d.find(' ', at);
    at = at == std::string::npos ? 0 : at + 1;
  }
  size_t end = at;
  for (int words = 0; end < d.size() && words < 6; ++words) {
    end = d.find(' ', end + 1);
    if (end == std::string::npos) end = d.size();
  }
  return d.substr(at, end - at);
}

struct Records : orvbench::OrvHandle {
  static constexpr uint64_t kShape = 1;

  // 10^6 records (id u64, name utf8) and one index of `kind` (VALUE on id,
  // the text kinds on name), not built.
  explicit Records(uint8_t kind) : OrvHandle(kProgram) {
    if (!db) return;
    std::vector<codec::FieldDef> fields{field(1, "id", T::U64), field(2, "name", T::Utf8)};
    static const char* const kinds[] = {nullptr, "TOKEN", "TRIGRAM", "FULLTEXT"};
    const bool value = kind == schema::IndexDef::VALUE;
    if (!check(db->create_realm(Nat(1), "recs", "", std::nullopt, Nat(0))) ||
        !check(db->create_shape(kShape, Nat(1), "rec", std::move(fields), "")) ||
        !check(db->set_realm_default_shape(Nat(1), kShape)) ||
        !check(db->create_index_ext(kIndex, Nat(1), "ix", Val(value ? 1 : 2), value ? Val() : Val(kinds[kind]),
                                    Val(), std::nullopt, std::nullopt, std::nullopt, "")) ||
        !check(db->commit())) {
      db.reset();
      return;
    }
    db->config.index.maintenance = false;
    constexpr uint64_t kBatch = 100000;
    for (uint64_t k = 0; k < kRecords; k += kBatch) {
      std::vector<uint64_t> ks;
      for (uint64_t i = k; i < k + kBatch; ++i) ks.push_back(i);
      if (!write(ks, 0, false)) {
        db.reset();
        return;
      }
    }
    if (!check(db->commit())) db.reset();
  }

  // Records ks (ascending, contiguous) with the texts of ks + shift; ids
  // follow the texts.
  bool write(const std::vector<uint64_t>& ks, uint64_t shift, bool commit) {
    db::dense::DenseRows::Columns c;
    c.count = ks.size();
    std::vector<uint64_t> ids;
    std::vector<std::string> names;
    for (uint64_t k : ks) {
      ids.push_back(scrambled_id(k + shift));
      names.push_back(short_text(k + shift));
    }
    std::vector<const std::string*> ptrs;
    for (const std::string& s : names) ptrs.push_back(&s);
    c.columns.push_back(db::dense::ColData{std::move(ids)});
    c.columns.push_back(db::dense::ColData{texts_of(ptrs)});
    return check(db->put_dense_batch(Nat(1), Nat(ks.front() + 1), db::dense::DenseRows{std::move(c)}, kShape, {}, 0,
                                     commit));
  }
};

// range(0): index kind; range(1): 0 spreads the changed u over the lane, 1
// appends them.
void BM_MergeVsFullRebuild(benchmark::State& state) {
  const auto kind = static_cast<uint8_t>(state.range(0));
  const bool append = state.range(1) != 0;
  db::index::register_hooks();  // as the engine runs; maintenance stays off
  Records orv(kind);
  if (!orv.db) return state.SkipWithError(orv.error.c_str());
  const std::vector<uint64_t> ids{kIndex};
  if (!orv.check(db::index::build_indexes(*orv.db, ids, true))) return state.SkipWithError(orv.error.c_str());
  // 2% of the lane changes: every 50th record rewritten with another
  // record's values, or as many records appended.
  if (append) {
    std::vector<uint64_t> ks;
    for (uint64_t i = 0; i < kChanged; ++i) ks.push_back(kRecords + i);
    if (!orv.write(ks, 0, false)) return state.SkipWithError(orv.error.c_str());
  } else {
    for (uint64_t i = 0; i < kChanged; ++i)
      if (!orv.write({i * 50 + 17}, kRecords / 2, false)) return state.SkipWithError(orv.error.c_str());
  }
  if (!orv.check(orv.db->commit())) return state.SkipWithError(orv.error.c_str());

  double overlay_s = 0, merge_s = 0, commit_s = 0, full_s = 0;
  uint64_t merged_entries = 0, rebuilt_entries = 0, changed_u = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto ov = db::index::ixmaint::ixm_overlay(*orv.db, kIndex, 0);
    overlay_s = seconds_since(t0);
    if (!orv.check(ov)) return state.SkipWithError(orv.error.c_str());
    if (!*ov) return state.SkipWithError("no overlay");
    changed_u = (*ov)->changed_u;
    t0 = Clock::now();
    auto m = db::index::ixm_try_merge(*orv.db, kIndex, 0);
    merge_s = seconds_since(t0);
    if (!orv.check(m)) return state.SkipWithError(orv.error.c_str());
    if (!*m) return state.SkipWithError("the index was not merged");
    t0 = Clock::now();
    if (!orv.check(orv.db->commit())) return state.SkipWithError(orv.error.c_str());
    commit_s = seconds_since(t0);
    if (!db::index::index_is_fresh(*orv.db, kIndex, 0)) return state.SkipWithError("stale after the merge");
    merged_entries = db::index::secondary_meta(*orv.db, kIndex, 0)->entries;

    t0 = Clock::now();
    if (!orv.check(db::index::build_indexes(*orv.db, ids, true))) return state.SkipWithError(orv.error.c_str());
    full_s = seconds_since(t0);
    rebuilt_entries = db::index::secondary_meta(*orv.db, kIndex, 0)->entries;
  }
  // FULLTEXT trees differ where their document-length segments are cut.
  if (kind != schema::IndexDef::FULLTEXT && merged_entries != rebuilt_entries)
    return state.SkipWithError("the merged tree differs from the rebuilt one");
  const double merge_total = overlay_s + merge_s + commit_s;
  state.counters["overlay_s"] = overlay_s;
  state.counters["merge_s"] = merge_s;
  state.counters["commit_s"] = commit_s;
  state.counters["full_s"] = full_s;
  state.counters["entries"] = static_cast<double>(merged_entries);
  state.counters["changed_u"] = static_cast<double>(changed_u);
  state.counters["merge_over_full"] = merge_total / full_s;  // goal <= 0.3
}

BENCHMARK(BM_MergeVsFullRebuild)
    ->ArgNames({"kind", "append"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
