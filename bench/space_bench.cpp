// File size per byte of text beside SQLite, in three states of one data set:
//
//   written:  10^5 cells (10^4 u of 10 v, 100-byte texts), 1000 cells per
//             durable commit;
//   deleted:  half of them (every other u) deleted again, 1000 cells per
//             commit (tombstones in the engine, DELETE in SQLite);
//   merged:   the engine's compaction in place against SQLite's VACUUM
//             (-1 per text byte when the compaction fails; its error is
//             the label).
//
// SQLite runs in WAL mode with synchronous=FULL over a table keyed by
// (realm, u, v, lane); its size is the database file after a truncating
// checkpoint (the log emptied into it). The engine's size is its database
// file. Counters: "<side>_<state>_per_text" (file bytes per byte of text
// written in the first state) and the engine's size against SQLite's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "engine/maint/compact.h"
#include "engine/maint/register.h"
#include "engine/schema/db.h"
#include "engine/schema/sparse.h"

namespace {

using namespace orvdb;
using nat::Nat;
namespace sparse = db::sparse;

constexpr char kProgram[] = "orv_space_bench";
constexpr uint64_t kUs = 10000;
constexpr uint64_t kVs = 10;
constexpr uint64_t kPerCommit = 1000;
constexpr uint64_t kTextBytes = 100;

std::string text(uint64_t u, uint64_t v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "cell u=%08llu v=%05llu ", static_cast<unsigned long long>(u),
                static_cast<unsigned long long>(v));
  std::string t(buf);
  t.resize(kTextBytes, '.');
  return t;
}

uint64_t file_bytes(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

// The cells of every (u, v) in commit-sized pieces: u's [u0, u0 + n) with
// the given step.
template <class F>
bool each_piece(uint64_t first_u, uint64_t step, F&& f) {
  std::vector<std::pair<uint64_t, uint64_t>> piece;
  for (uint64_t u = first_u; u <= kUs; u += step) {
    for (uint64_t v = 1; v <= kVs; ++v) {
      piece.emplace_back(u, v);
      if (piece.size() == kPerCommit) {
        if (!f(piece)) return false;
        piece.clear();
      }
    }
  }
  return piece.empty() || f(piece);
}

void BM_Space(benchmark::State& state) {
  // The index layer flags the lanes that hold cells; compaction's own
  // verification expects those flags, as every program of the system sets them.
  db::maint::register_hooks();
  for (auto _ : state) {
    orvbench::OrvHandle o(kProgram);
    if (!o.db) return state.SkipWithError(o.error.c_str());
    const std::string orv_path = o.db->path;
    if (!o.check(o.db->create_realm(Nat(1), "cells", "", std::nullopt, Nat(0))) || !o.check(o.db->commit())) {
      return state.SkipWithError(o.error.c_str());
    }
    orvbench::LiteConn l(kProgram);
    sqlite3_stmt* put = nullptr;
    sqlite3_stmt* del = nullptr;
    if (!l.opened() ||
        !l.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                " CREATE TABLE cells(realm INTEGER NOT NULL, u INTEGER NOT NULL, v INTEGER NOT NULL,"
                " lane INTEGER NOT NULL, val TEXT, PRIMARY KEY(realm, u, v, lane)) WITHOUT ROWID;") ||
        !l.prepare("INSERT OR REPLACE INTO cells VALUES (1, ?1, ?2, 0, ?3)", &put) ||
        !l.prepare("DELETE FROM cells WHERE realm = 1 AND u = ?1 AND v = ?2 AND lane = 0", &del)) {
      return state.SkipWithError(l.error.c_str());
    }
    const std::string lite_path = sqlite3_db_filename(l.db, "main");
    auto lite_size = [&]() -> double {
      if (!l.exec("PRAGMA wal_checkpoint(TRUNCATE);")) return -1;
      return static_cast<double>(file_bytes(lite_path));
    };
    bool ok = each_piece(1, 1, [&](const auto& piece) {
      std::vector<sparse::CellInput> cells;
      for (auto [u, v] : piece) cells.push_back(orvbench::text_cell(u, v, text(u, v)));
      if (!o.check(o.db->put_points(Nat(1), std::move(cells), 0, true, 10000))) return false;
      if (!l.exec("BEGIN")) return false;
      for (auto [u, v] : piece) {
        const std::string t = text(u, v);
        sqlite3_bind_int64(put, 1, static_cast<sqlite3_int64>(u));
        sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(v));
        sqlite3_bind_text(put, 3, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        if (!l.write(put)) return false;
      }
      return l.exec("COMMIT");
    });
    if (!ok) return state.SkipWithError((o.error + l.error).c_str());
    const double text_bytes = static_cast<double>(kUs * kVs * kTextBytes);
    const double orv_written = static_cast<double>(file_bytes(orv_path)), lite_written = lite_size();

    ok = each_piece(2, 2, [&](const auto& piece) {
      std::vector<sparse::CellInput> cells;
      for (auto [u, v] : piece) {
        sparse::CellInput c;
        c.u = Nat(u);
        c.v = Nat(v);
        c.tombstone = true;
        cells.push_back(std::move(c));
      }
      if (!o.check(o.db->put_points(Nat(1), std::move(cells), 0, true, 10000))) return false;
      if (!l.exec("BEGIN")) return false;
      for (auto [u, v] : piece) {
        sqlite3_bind_int64(del, 1, static_cast<sqlite3_int64>(u));
        sqlite3_bind_int64(del, 2, static_cast<sqlite3_int64>(v));
        if (!l.write(del)) return false;
      }
      return l.exec("COMMIT");
    });
    if (!ok) return state.SkipWithError((o.error + l.error).c_str());
    const double orv_deleted = static_cast<double>(file_bytes(orv_path)), lite_deleted = lite_size();

    // Compaction opens the file itself.
    if (!o.check(o.db->close(true))) return state.SkipWithError(o.error.c_str());
    o.db.reset();
    db::maint::CompactOptions opts;
    // A failed compaction leaves the file as it was: its merged size is
    // reported as -1 and its error as the label.
    auto compacted = db::maint::compact_file(orv_path, opts);
    if (!compacted) state.SetLabel("compaction: " + compacted.error().to_string());
    if (!l.exec("VACUUM;")) return state.SkipWithError(l.error.c_str());
    const double orv_merged = compacted ? static_cast<double>(file_bytes(orv_path)) : -text_bytes;
    const double lite_merged = lite_size();
    sqlite3_finalize(put);
    sqlite3_finalize(del);

    state.SetIterationTime(1);
    state.counters["orv_written_per_text"] = orv_written / text_bytes;
    state.counters["sqlite_written_per_text"] = lite_written / text_bytes;
    state.counters["orv_deleted_per_text"] = orv_deleted / text_bytes;
    state.counters["sqlite_deleted_per_text"] = lite_deleted / text_bytes;
    state.counters["orv_merged_per_text"] = orv_merged / text_bytes;
    state.counters["sqlite_merged_per_text"] = lite_merged / text_bytes;
    state.counters["orv_vs_sqlite_written"] = orv_written / lite_written;
    state.counters["orv_vs_sqlite_deleted"] = orv_deleted / lite_deleted;
    state.counters["orv_vs_sqlite_merged"] = orv_merged / lite_merged;
  }
}
BENCHMARK(BM_Space)->Name("Space")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
