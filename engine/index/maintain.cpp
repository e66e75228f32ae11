// The index upkeep after a commit: lane by lane, the due indexes are renewed
// now, later or not yet (see ixm_decide.h for the decision).
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/ixm_decide.h"
#include "engine/index/state.h"
#include "engine/limiter/limiter.h"

namespace orvdb::db::index {

namespace {

namespace ixm = ixmaint;

// The memory zone as the limiter would judge the footprint now, without
// moving the limiter's own zone.
limiter::Zone zone_now() {
  auto& lim = limiter::global();
  if (!lim.config().enabled) return limiter::Zone::Green;
  const auto sample = lim.sample();
  if (!sample) return lim.zone();
  return limiter::zone_rule(*sample, lim.zone(), lim.bounds());
}

// The renewal of a lane's due indexes: merge what has a current overlay,
// build the rest, then commit. Records the outcome in `st`.
void rebuild_lane(Db& db, const LaneKey& key, const std::vector<uint64_t>& due, ixm::MaintState& st,
                  const ixm::Decision& d) {
  const auto start = std::chrono::steady_clock::now();
  const State& ix = state(db);
  db.maintenance_running = true;
  std::vector<uint64_t> merged;
  std::vector<uint64_t> full;
  auto run = [&]() -> Result<void> {
    for (uint64_t id : due) {
      if (!ix.secondary.contains({id, key.lane})) {
        full.push_back(id);
        continue;
      }
      ORV_ASSIGN(bool done, db.hooks->ixm_try_merge(db, id, key.lane));
      (done ? merged : full).push_back(id);
    }
    if (!full.empty()) ORV_TRY(db.hooks->build_indexes(db, full));
    {
      CacheGuard g(*db.caches);
      g->postings.clear();
    }
    ORV_TRY(db.commit_core());
    return {};
  }();
  // Cleared on failure too: a stuck flag would switch the upkeep off for good.
  db.maintenance_running = false;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (run) {
    ixm::record_rebuilt(st, d, merged, full, ms);
  } else {
    // The text meant for people: an I/O error keeps its reason there, its
    // message is empty.
    ixm::record_failed(st, d, run.error().to_string(), ms);
  }
}

void maintain_lane(Db& db, const LaneKey& key) {
  State& ix = state(db);
  std::vector<uint64_t> due;
  std::optional<uint64_t> since;
  bool unbuilt = false;
  for (const auto& [id, def] : db.indexes) {
    if (def.realm_id != key.realm || ix.created_indexes.contains(id)) continue;
    auto built = ix.index_built.find({id, key.lane});
    if (built == ix.index_built.end()) {
      // Listed lanes hold data, so an index never built for one is due.
      due.push_back(id);
      unbuilt = true;
      continue;
    }
    if (db.hooks->index_is_fresh(db, id, key.lane)) continue;
    due.push_back(id);
    since = since ? std::min(*since, built->second) : built->second;
  }
  if (due.empty()) {
    if (auto it = ix.index_maint.find(key); it != ix.index_maint.end()) {
      auto& st = it->second;
      st.changed = 0;
      st.changed_seen = 0;
      st.changed_exact = true;
      st.decided.reset();
      st.retry_at = 0;
    }
    return;
  }

  ixm::LaneFacts facts;
  if (auto it = db.dense.find(key); it != db.dense.end()) facts.n = it->second.dense_records;
  if (auto it = db.sparse.find(key); it != db.sparse.end()) facts.n = std::max(facts.n, it->second.sparse_groups);
  facts.unbuilt = unbuilt;
  facts.due = due.size();
  const OverlayStats overlays = db.hooks->overlay_stats(db, key);
  facts.over_budget = overlays.over_budget;
  facts.per_u = overlays.per_u;

  ixm::Probes probes;
  probes.changed_len = [&]() -> uint64_t {
    auto len = db.hooks->ixm_changed_len(db, key, since.value_or(0));
    return len ? *len : std::numeric_limits<uint64_t>::max();
  };
  probes.zone = zone_now;
  probes.jobs = [] { return static_cast<uint64_t>(limiter::global().jobs().size()); };

  ixm::MaintState st;
  if (auto node = ix.index_maint.extract(key); !node.empty()) st = std::move(node.mapped());
  const ixm::Decision d = ixm::decide(st, db.config.index, facts, probes);
  if (d.step == ixm::Step::Rebuild) rebuild_lane(db, key, due, st, d);
  ix.index_maint[key] = std::move(st);
}

}  // namespace

void after_commit(Db& db) {
  const bool skip = !db.config.index.maintenance || db.maintenance_running || db.readonly || db.closed ||
                    db.state_unclear || db.indexes.empty();
  if (!skip) {
    std::vector<LaneKey> lanes;
    for (const auto& [id, def] : db.indexes) {
      for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
        LaneKey key{def.realm_id, lane};
        if (db.lane_data_max(key) != 0 && std::find(lanes.begin(), lanes.end(), key) == lanes.end()) {
          lanes.push_back(std::move(key));
        }
      }
    }
    for (const LaneKey& key : lanes) {
      maintain_lane(db, key);
      if (db.state_unclear) break;
    }
  }
  state(db).created_indexes.clear();
}

}  // namespace orvdb::db::index
