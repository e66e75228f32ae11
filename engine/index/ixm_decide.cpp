// The renewal decision of one lane's secondary indexes and how its outcome
// is recorded (see ixm_decide.h).
#include "engine/index/ixm_decide.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/value/saturate.h"

namespace orvdb::db {

namespace index::ixmaint {

namespace {

// Decides for one lane whether its indexes are renewed now, later or not yet, and writes the
// result into the lane's `MaintState`. `decide` first compares a cheap running count with a bar,
// then fixes a figure, and only then weighs memory and load. A deferral keeps `decided`, so later
// calls add new changes to that figure instead of counting again. After `Step::Rebuild` the caller
// has to report through `record_rebuilt` or `record_failed`, which clear `decided`.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// ratio × n truncated toward zero; the cast alone is undefined past 2^64.
uint64_t scaled(double ratio, uint64_t n) {
  const double x = ratio * static_cast<double>(n);
  // Written as a negation so that NaN, which fails every comparison, also ends as 0.
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return kU64Max;
  return static_cast<uint64_t>(x);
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
  // Crisis never lies below rebuild: with rebuild at 500 and a crisis share of 300, both become
  // 500.
  t.crisis = std::max(t.rebuild, scaled(cfg.crisis_ratio, n));
  // At least 1, since with 0 a commit without new changes would count as bulk and be deferred.
  t.bulk = std::max<uint64_t>(1, scaled(cfg.bulk_commit_ratio, n));
  return t;
}

Decision decide(MaintState& st, const config::Config::Index& cfg, const LaneFacts& facts, const Probes& probes) {
  Decision d;
  const uint64_t n = std::max<uint64_t>(facts.n, 1);
  d.t = thresholds(cfg, n);
  // Taken before `changed_seen` is moved up below, or it would always be 0: 130 changed with 100
  // seen gives 30.
  const uint64_t new_changes = st.changed > st.changed_seen ? st.changed - st.changed_seen : 0;

  if (!st.changed_exact) st.changed = facts.unbuilt ? n : probes.changed_len();
  st.changed_seen = st.changed;
  st.changed_exact = true;

  d.over_budget = facts.over_budget;
  // An unbuilt lane skips the rebuild threshold and waits only for `retry_at`, which a failure
  // sets.
  const uint64_t bar = facts.unbuilt ? st.retry_at : std::max(st.retry_at, d.t.rebuild);
  if (st.changed < bar && !d.over_budget) {
    d.step = Step::Quiet;
    return d;
  }

  d.figure = st.decided ? sat_add(*st.decided, new_changes) : facts.unbuilt ? n : probes.changed_len();
  if (d.figure < d.t.rebuild && !facts.unbuilt && !d.over_budget) {
    // The figure replaces the running count, so the next commit counts on from it.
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
  // Dividing first keeps the product from overflowing. With two due indexes and no `per_u`, an
  // entry is put at 24 * 2 + 96 = 144 bytes.
  if (sat_mul(d.figure, per_u) >= cfg.overlay_max_bytes / 10 * 9) d.over_budget = true;
  d.must = d.over_budget || d.figure >= d.t.crisis || facts.unbuilt;

  const limiter::Zone zone = probes.zone();
  std::string reason;
  // Red holds back even a renewal that must run; the other reasons apply only to one that can
  // wait.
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
  // The budget is tested first because it also sets `must`.
  const char* suffix = d.over_budget ? " (overlay budget)" : d.must ? " (crisis bound)" : "";
  st.note = "rebuilt after " + std::to_string(d.figure) + " changed u" + suffix + ": merge " + id_list(merged) +
            ", full " + id_list(full) + " (" + std::to_string(std::llround(std::max(ms, 0.0))) + " ms)";
}

void record_failed(MaintState& st, const Decision& d, std::string_view message, double ms) {
  st.last_rebuild_ms = ms;
  st.failures += 1;
  st.last_error = std::string(message);
  st.note = "rebuild failed after " + std::to_string(d.figure) + " changed u: " + std::string(message);
  // With 1000 changed and a threshold of 400, the next try waits for 1200, unless the lane is over
  // budget.
  st.retry_at = sat_add(st.changed, std::max<uint64_t>(1, d.t.rebuild / 2));
  // Makes the next `decide` take a new count before it compares with `retry_at`.
  st.changed_exact = false;
  st.decided.reset();
}

}  // namespace index::ixmaint

}  // namespace orvdb::db
