/*
 * Builds index trees in two phases. One scan serves all chosen definitions and fills a map per
 * index and lane, with full maps moved out to disk as sorted runs; a loop then persists each lane
 * from its map and runs together. The phases meet in scan.maps and spill.runs, both keyed by index
 * id and lane, which the loop empties as it goes. The write buffer is flushed and cached postings
 * are dropped before the optional commit.
 */
#include "engine/index/build.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/index/build_budget.h"
#include "engine/index/build_scan.h"
#include "engine/index/persist.h"
#include "engine/index/state.h"
#include "engine/storage/caches.h"

namespace orvdb::db::index {

namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds and the remainder are converted apart: 2500000000 ns gives 2 + 0.5 = 2.5.
double seconds_since(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

const char* kind_name(uint8_t kind) {
  switch (kind) {
    case schema::IndexDef::VALUE: return "VALUE";
    case schema::IndexDef::TOKEN: return "TOKEN";
    case schema::IndexDef::TRIGRAM: return "TRIGRAM";
    default: return "FULLTEXT";
  }
}

// Candidate directories in order: the system's temporary one, then the database's own. The
// error_code overload keeps a missing temporary directory from throwing, and a bare file name has
// an empty parent, hence ".", so the list is never empty.
std::vector<std::string> spill_dirs(const Db& db) {
  std::vector<std::string> dirs;
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) dirs.push_back(tmp.string());
  const std::string parent = std::filesystem::path(db.path).parent_path().string();
  dirs.push_back(parent.empty() ? "." : parent);
  return dirs;
}

val::Val short_report() {
  val::Val r = val::Val::dict();
  r.set("scan_s", val::Val(0.0));
  r.set("persist_s", val::Val(0.0));
  r.set("total_s", val::Val(0.0));
  r.set("records_scanned", val::Val(0));
  r.set("indexes", val::Val::list());
  return r;
}

Result<void> flush_buffer(Db& db) {
  // The storage writes its buffer at the flushed end and cuts an oversized
  // buffer back afterwards.
  return db.storage.flush();
}

}  // namespace

Result<val::Val> build_indexes(Db& db, std::optional<std::span<const uint64_t>> ids, bool commit) {
  if (db.closed) return fail(error::Error::orvdb("database is closed"));

  std::vector<schema::IndexDef> defs;
  // An empty list of ids is not the same as none: it selects no definition and ends in the short
  // report.
  if (ids) {
    for (uint64_t id : *ids) {
      auto it = db.indexes.find(id);
      if (it == db.indexes.end()) return fail(error::Kind::Key, std::to_string(id));
      defs.push_back(it->second);
    }
  } else {
    for (const auto& [id, def] : db.indexes) defs.push_back(def);
  }

  if (defs.empty()) {
    if (commit) ORV_TRY(db.commit());
    return short_report();
  }

  // A limit set on the handle wins over the configured one, even 0, with which any non-empty maps
  // are spilled at the next check.
  Spill spill(build_memory_limit(db.config, state(db).build_memory_limit), spill_dirs(db));

  const auto scan_start = Clock::now();
  ORV_ASSIGN(BuildScan scan, build_maps(db, defs, spill, true));
  const double scan_s = seconds_since(scan_start);

  const auto persist_start = Clock::now();
  val::Val entries = val::Val::list();
  for (const schema::IndexDef& def : defs) {
    for (uint8_t lane = 0; lane < 2; ++lane) {
      const LaneKey key{def.realm_id, lane};
      const auto bid = db.lane_data_max_bid.find(key);
      const uint64_t source = bid == db.lane_data_max_bid.end() ? 0 : bid->second;
      // Source 0 stands for a lane without data. It is skipped only if no tree is known for it;
      // otherwise the loop goes on, so that an earlier tree does not outlast its data.
      if (source == 0 && !state(db).secondary.contains({def.index_id, lane})) continue;

      // Creates an empty map if the scan left none for this lane. The reference is valid until the
      // erase at the end of the loop body.
      ValueMap& map = scan.maps[{def.index_id, lane}];
      std::vector<idxspill::SpillRun> runs;
      if (auto it = spill.runs.find({def.index_id, lane}); it != spill.runs.end()) {
        runs = std::move(it->second);
        spill.runs.erase(it);
      }
      std::optional<nat::Nat> largest_u;
      if (auto mu = db.lane_max_u.find(key); mu != db.lane_max_u.end()) largest_u = mu->second;

      const auto mark = db.mark();
      auto out = persist_secondary(db, def.index_id, map, runs, source, lane, largest_u);
      if (!out) {
        db.undo_to_mark(mark);
        return fail(std::move(out.error()));
      }
      val::Val e = val::Val::dict();
      e.set("index_id", val::Val(def.index_id));
      e.set("name", val::Val(def.name));
      e.set("kind", val::Val(kind_name(def.kind)));
      e.set("lane", val::Val(static_cast<int>(lane)));
      e.set("lane_name", val::Val(lane == 0 ? "NL" : "NR"));
      // When documents is set, the count holds one entry that is no value of the index: 101 is
      // reported as 100. The test is for being set, so a documents count of 0 still subtracts one.
      e.set("distinct_values", val::Val(out->distinct_values - (out->documents ? 1 : 0)));
      e.set("u_references", val::Val(out->u_references));
      e.set("block_offset", val::Val(out->block_offset));
      e.set("block_id", val::Val(out->block_id));
      e.set("payload_bytes", val::Val(out->payload_bytes));
      if (def.kind == schema::IndexDef::FULLTEXT) e.set("documents", val::Val(out->documents.value_or(0)));
      entries.push(std::move(e));
      // Releasing the runs lets the spill file go with the last of them.
      runs.clear();
      scan.maps.erase({def.index_id, lane});
    }
  }
  scan.maps.clear();
  // Taken before the flush and commit, so neither counts in persist_s or total_s.
  const double persist_s = seconds_since(persist_start);

  ORV_TRY(flush_buffer(db));
  {
    // The inner block ends the guard before the commit starts.
    CacheGuard g(*db.caches);
    g->postings.clear();
  }
  if (commit) ORV_TRY(db.commit());

  val::Val detail = val::Val::dict();
  detail.set("dense_records_scanned", val::Val(scan.dense_records_scanned));
  detail.set("sparse_groups_scanned", val::Val(scan.sparse_groups_scanned));
  val::Val r = val::Val::dict();
  r.set("scan_s", val::Val(scan_s));
  r.set("persist_s", val::Val(persist_s));
  r.set("total_s", val::Val(scan_s + persist_s));
  r.set("records_scanned", val::Val(scan.dense_records_scanned + scan.sparse_groups_scanned));
  r.set("scan_detail", std::move(detail));
  r.set("passes", val::Val(1));
  r.set("spill_rounds", val::Val(spill.spill_rounds));
  // The furthest end of a run in the spill file, not a sum over runs: ends at 4096 and 10240
  // report 10240.
  r.set("spill_bytes", val::Val(spill.spill_bytes));
  r.set("indexes", std::move(entries));
  return r;
}

}  // namespace orvdb::db::index
