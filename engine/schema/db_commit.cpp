// The commit: schema publication into the layout plan and the system record,
// the directory flush, the superblock, and then the upkeep of the secondary
// indexes lane by lane (renew now, later, or not yet).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/limiter.h"
#include "engine/schema/ixm_decide.h"
#include "engine/storage/db.h"
#include "engine/value/saturate.h"

namespace orvdb::db {

namespace index::ixmaint {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ratio × n truncated toward zero; the cast alone is undefined past 2^64.
uint64_t scaled(double ratio, uint64_t n) {
  const double x = ratio * static_cast<double>(n);
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return kMax;
  return static_cast<uint64_t>(x);
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

std::string id_list(std::span<const uint64_t> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

Thresholds thresholds(const config::Config::Index& cfg, uint64_t n) {
  if (n == 0) n = 1;
  Thresholds t;
  t.rebuild = std::max(cfg.rebuild_min_changes, scaled(cfg.rebuild_ratio, n));
  t.crisis = std::max(t.rebuild, scaled(cfg.crisis_ratio, n));
  t.bulk = std::max<uint64_t>(1, scaled(cfg.bulk_commit_ratio, n));
  return t;
}

Decision decide(MaintState& st, const config::Config::Index& cfg, const LaneFacts& facts, const Probes& probes) {
  Decision d;
  const uint64_t n = std::max<uint64_t>(facts.n, 1);
  d.t = thresholds(cfg, n);
  const uint64_t new_changes = st.changed > st.changed_seen ? st.changed - st.changed_seen : 0;

  if (!st.changed_exact) st.changed = facts.unbuilt ? n : probes.changed_len();
  st.changed_seen = st.changed;
  st.changed_exact = true;

  d.over_budget = facts.over_budget;
  const uint64_t bar = facts.unbuilt ? st.retry_at : std::max(st.retry_at, d.t.rebuild);
  if (st.changed < bar && !d.over_budget) {
    d.step = Step::Quiet;
    return d;
  }

  d.figure = st.decided ? sat_add(*st.decided, new_changes) : facts.unbuilt ? n : probes.changed_len();
  if (d.figure < d.t.rebuild && !facts.unbuilt && !d.over_budget) {
    st.changed = d.figure;
    st.changed_seen = d.figure;
    st.retry_at = 0;
    st.note = std::to_string(d.figure) + " changed u below the rebuild threshold " + std::to_string(d.t.rebuild);
    d.step = Step::Below;
    return d;
  }
  st.decided = d.figure;

  // Overlays this large would outgrow their budget before the next renewal.
  const uint64_t per_u = facts.per_u ? *facts.per_u : sat_add(sat_mul(24, facts.due), 96);
  if (sat_mul(d.figure, per_u) >= cfg.overlay_max_bytes / 10 * 9) d.over_budget = true;
  d.must = d.over_budget || d.figure >= d.t.crisis || facts.unbuilt;

  const limiter::Zone zone = probes.zone();
  std::string reason;
  if (zone == limiter::Zone::Red) {
    reason = "RAM limiter red";
  } else if (!d.must) {
    if (new_changes >= d.t.bulk) {
      reason = "bulk commit of " + std::to_string(new_changes) + " records";
    } else if (zone == limiter::Zone::Yellow) {
      reason = std::string("RAM limiter ") + "yellow";
    } else if (const uint64_t jobs = probes.jobs(); jobs >= 1) {
      reason = std::to_string(jobs) + " other large job(s) running";
    }
  }
  if (!reason.empty()) {
    st.deferrals += 1;
    st.retry_at = 0;
    st.note = "deferred: " + reason + " (" + std::to_string(d.figure) + " changed u)";
    d.step = Step::Deferred;
    return d;
  }
  d.step = Step::Rebuild;
  return d;
}

void record_rebuilt(MaintState& st, const Decision& d, std::span<const uint64_t> merged,
                    std::span<const uint64_t> full, double ms) {
  st.last_rebuild_ms = ms;
  st.rebuilds += 1;
  if (!merged.empty()) st.merge_rebuilds += 1;
  st.decided.reset();
  st.changed = 0;
  st.changed_seen = 0;
  st.retry_at = 0;
  st.changed_exact = true;
  st.last_error.reset();
  const char* suffix = d.over_budget ? " (overlay budget)" : d.must ? " (crisis bound)" : "";
  st.note = "rebuilt after " + std::to_string(d.figure) + " changed u" + suffix + ": merge " + id_list(merged) +
            ", full " + id_list(full) + " (" + std::to_string(std::llround(std::max(ms, 0.0))) + " ms)";
}

void record_failed(MaintState& st, const Decision& d, std::string_view message, double ms) {
  st.last_rebuild_ms = ms;
  st.failures += 1;
  st.last_error = std::string(message);
  st.note = "rebuild failed after " + std::to_string(d.figure) + " changed u: " + std::string(message);
  st.retry_at = sat_add(st.changed, std::max<uint64_t>(1, d.t.rebuild / 2));
  st.changed_exact = false;
  st.decided.reset();
}

}  // namespace index::ixmaint

namespace {

namespace ixm = index::ixmaint;

error::Error state_unclear_error() {
  return error::Error::orvdb(
      "security/durability state unclear after a failed commit (fsync or schema publication); reopen the database");
}

std::span<const uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The requested directory flush mode, reset for the next commit.
uint8_t take_flush_mode(Db& db) {
  const uint8_t m = db.pending_flush_mode;
  db.pending_flush_mode = kFlushNone;
  return m == kFlushNone ? 1 : m;
}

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
  db.maintenance_running = true;
  std::vector<uint64_t> merged;
  std::vector<uint64_t> full;
  auto run = [&]() -> Result<void> {
    for (uint64_t id : due) {
      if (!db.secondary.contains({id, key.lane})) {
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
    ixm::record_failed(st, d, run.error().message(), ms);
  }
}

void maintain_lane(Db& db, const LaneKey& key) {
  std::vector<uint64_t> due;
  std::optional<uint64_t> since;
  bool unbuilt = false;
  for (const auto& [id, def] : db.indexes) {
    if (def.realm_id != key.realm || db.created_indexes.contains(id)) continue;
    auto built = db.index_built.find({id, key.lane});
    if (built == db.index_built.end()) {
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
    if (auto it = db.index_maint.find(key); it != db.index_maint.end()) {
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
  if (auto node = db.index_maint.extract(key); !node.empty()) st = std::move(node.mapped());
  const ixm::Decision d = ixm::decide(st, db.config.index, facts, probes);
  if (d.step == ixm::Step::Rebuild) rebuild_lane(db, key, due, st, d);
  db.index_maint[key] = std::move(st);
}

}  // namespace

Result<uint64_t> Db::commit_core() {
  if (closed) return fail(error::Error::orvdb("database is closed"));
  if (readonly) {
    return fail(error::Error::orvdb("database is opened read-only (readonly=True); commit is not possible"));
  }
  if (state_unclear) return fail(state_unclear_error());

  if (schema_dirty) {
    ORV_TRY(check_no_concurrent_writer());
    ORV_ASSIGN(const uint64_t g, system.generation());
    const std::string db_id = system.db_id();
    ORV_ASSIGN(const std::string snapshot, export_schema().to_json());
    ORV_ASSIGN(val::Val entry, system::seal_entry(db_id, g + 1, text_bytes(snapshot), system.key.bytes()));
    // The plan holds the entry the file refers to and the new one, so that
    // either outcome of this commit finds its schema.
    std::vector<val::Val> entries;
    if (!system.entry_in_force.is_none()) entries.push_back(system.entry_in_force);
    entries.push_back(entry);
    ORV_ASSIGN(const std::string plan, system::envelope_bytes(db_id, entries, system.key.bytes()));
    ORV_TRY(system::atomic_write(system.layout_path, text_bytes(plan), storage.durability()));
    ORV_ASSIGN(const std::string digest, system::entry_digest(entry));
    val::Val record = system::next_record(system.record, g + 1, digest);
    ORV_ASSIGN(const std::string record_text, record.to_json());
    ORV_ASSIGN(auto placed, append_block_limit(format::kSystemRecord, {text_bytes(record_text)}, 0, std::nullopt));

    const uint64_t old_system_off = dir.system_off;
    dir.system_off = placed.first;
    const uint8_t mode = take_flush_mode(*this);
    if (auto f = maybe_flush_directory(mode); !f) {
      dir.system_off = old_system_off;
      state_unclear = true;
      return fail(std::move(f).error());
    }
    auto publish = [&]() -> Result<void> {
      ORV_TRY(storage.flush());
      ORV_TRY(storage.fsync_barrier());
      return commit_super();
    };
    if (auto p = publish(); !p) {
      state_unclear = true;
      return fail(std::move(p).error());
    }
    system.entries = std::move(entries);
    system.record = std::move(record);
    system.entry_in_force = std::move(entry);
    schema_dirty = false;
    return current_super.commit_boundary;
  }

  const uint8_t mode = take_flush_mode(*this);
  const uint64_t end = storage.len();
  if (end == current_super.commit_boundary && data_end == end && pending_checkpoint == current_super.checkpoint &&
      (mode == 1 || !directory_checkpoint_pending(mode))) {
    return end;
  }
  ORV_TRY(check_no_concurrent_writer());
  ORV_TRY(maybe_flush_directory(mode));
  ORV_TRY(storage.flush());
  auto publish = [&]() -> Result<void> {
    ORV_TRY(storage.fsync_barrier());
    return commit_super();
  };
  if (auto p = publish(); !p) {
    state_unclear = true;
    return fail(std::move(p).error());
  }
  return current_super.commit_boundary;
}

Result<uint64_t> Db::commit() {
  ORV_ASSIGN(const uint64_t first, commit_core());
  const bool skip = !config.index.maintenance || maintenance_running || readonly || closed || state_unclear ||
                    indexes.empty();
  if (!skip) {
    std::vector<LaneKey> lanes;
    for (const auto& [id, def] : indexes) {
      for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
        LaneKey key{def.realm_id, lane};
        if (lane_data_max(key) != 0 && std::find(lanes.begin(), lanes.end(), key) == lanes.end()) {
          lanes.push_back(std::move(key));
        }
      }
    }
    for (const LaneKey& key : lanes) {
      maintain_lane(*this, key);
      if (state_unclear) break;
    }
  }
  created_indexes.clear();
  return std::max(first, current_super.commit_boundary);
}

}  // namespace orvdb::db
