// File size per byte of text beside SQLite, in three states of one data set,
// written in two shapes (bench/user_fill.h), each its own row:
//
//   Space/batch: the engine's put_points, 1000 cells per call and commit;
//   Space/user:  through the store, one cell per put (head upkeep, cell,
//                journal entry) as the program writes, a commit every 1000
//                puts; deletes as the store's delete (a journalled
//                tombstone per cell). Its file holds the journal and the
//                heads too: what a store of these texts costs.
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
// Knobs: $ORV_BENCH_DIR (where the files live, else the system's temporary
// folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/user_fill.h"
#include "core/store/store.h"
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

// The engine side of a run in either shape: writes and deletes pieces of
// cells, one durable commit per piece.
class OrvSide {
 public:
  explicit OrvSide(orvbench::FillShape shape) {
    if (shape == orvbench::FillShape::batch) {
      handle_.emplace(kProgram);
      if (!handle_->db) {
        error = handle_->error;
        return;
      }
      path = handle_->db->path;
      if (!handle_->check(handle_->db->create_realm(Nat(1), "cells", "", std::nullopt, Nat(0))) ||
          !handle_->check(handle_->db->commit())) {
        error = handle_->error;
      }
      return;
    }
    folder_.emplace(kProgram);
    if (!folder_->ok()) {
      error = orvbench::no_folder();
      return;
    }
    const std::string dir = *folder_ / "store";
    path = orvalin::store::Store::db_path(dir).string();
    fill_.emplace(dir, 1, shape);
    if (!fill_->ok()) error = fill_->error;
  }

  template <class Piece>
  bool write(const Piece& piece, bool erase) {
    if (fill_) {
      for (auto [u, v] : piece) {
        const uint64_t at = orvbench::anchor_v(v);
        if (!(erase ? fill_->del(u, at) : fill_->put(u, at, text(u, v)))) return fail(fill_->error);
      }
      return fill_->commit() || fail(fill_->error);
    }
    std::vector<sparse::CellInput> cells;
    for (auto [u, v] : piece) {
      if (erase) {
        sparse::CellInput c;
        c.u = Nat(u);
        c.v = Nat(v);
        c.tombstone = true;
        cells.push_back(std::move(c));
      } else {
        cells.push_back(orvbench::text_cell(u, v, text(u, v)));
      }
    }
    return handle_->check(handle_->db->put_points(Nat(1), std::move(cells), 0, true, 10000)) || fail(handle_->error);
  }

  // Closes the file (the store read back in part) for compaction.
  bool close() {
    if (fill_) return fill_->finish() || fail(fill_->error);
    const bool ok = handle_->check(handle_->db->close(true));
    handle_->db.reset();
    return ok || fail(handle_->error);
  }

  std::string path;
  std::string error;

 private:
  bool fail(const std::string& why) {
    error = why;
    return false;
  }

  std::optional<orvbench::OrvHandle> handle_;
  std::optional<orvbench::Folder> folder_;
  std::optional<orvbench::StoreFill> fill_;
};

void BM_Space(benchmark::State& state, orvbench::FillShape shape) {
  // The index layer flags the lanes that hold cells; compaction's own
  // verification expects those flags, as every program of the system sets them.
  db::maint::register_hooks();
  for (auto _ : state) {
    OrvSide o(shape);
    if (!o.error.empty()) return state.SkipWithError(o.error.c_str());
    const std::string orv_path = o.path;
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
      if (!o.write(piece, false)) return false;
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
      if (!o.write(piece, true)) return false;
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
    if (!o.close()) return state.SkipWithError(o.error.c_str());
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
BENCHMARK_CAPTURE(BM_Space, batch, orvbench::FillShape::batch)
    ->Name("Space/batch")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Space, user, orvbench::FillShape::user)
    ->Name("Space/user")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
