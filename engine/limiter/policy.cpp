/*
 * Maps one tick's input to a relief target and a list of (job id, signal) pairs. The switch on the
 * zone appends signals in view order, and later steps override earlier ones by appending again or
 * by dropping a job's entries first. ensure_progress runs last, on views and signals together, so
 * it sees the final outcome for each job. Views are compared by address with the oldest job, so
 * the vector must stay unchanged during the call.
 */
#include "engine/limiter/policy.h"

#include <algorithm>

namespace orvdb::limiter::policy {
namespace {

using job::CANCEL;
using job::PROBE;
using job::RESUME;
using job::RUNNING;
using job::SHRINK;
using job::WAIT;

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The smallest id stands for the oldest job. Null when the list is empty or holds cancelled jobs
// only.
const JobView* oldest_live(const std::vector<JobView>& views) {
  const JobView* best = nullptr;
  for (const JobView& v : views)
    if (v.state != CANCEL && (!best || v.id < best->id)) best = &v;
  return best;
}

void drop_signals_for(PolicyDecision& d, uint64_t id) {
  d.signals.erase(std::remove_if(d.signals.begin(), d.signals.end(), [id](const auto& s) { return s.first == id; }),
                  d.signals.end());
}

uint8_t effective_state(const PolicyDecision& d, const JobView& v) {
  uint8_t st = v.state;
  for (const auto& s : d.signals)
    if (s.first == v.id) st = s.second;
  return st;
}

// At least one job must be able to go on, or every waiting job would wait
// for ever.
void ensure_progress(PolicyDecision& d, const std::vector<JobView>& views) {
  const JobView* first_live = nullptr;
  for (const JobView& v : views) {
    uint8_t st = effective_state(d, v);
    if (st == CANCEL) continue;
    if (st == RUNNING || st == PROBE || st == SHRINK) return;
    if (!first_live || v.id < first_live->id) first_live = &v;
  }
  if (!first_live) return;
  // Dropping the wait is enough for a job that still runs; one already in WAIT needs a RESUME as
  // well. With {2, WAIT}, {1, CANCEL} and job 2 running, just {1, CANCEL} remains.
  drop_signals_for(d, first_live->id);
  if (first_live->state == WAIT) d.signals.emplace_back(first_live->id, RESUME);
}

}  // namespace

PolicyDecision policy(const PolicyInput& in, const std::vector<JobView>& views) {
  PolicyDecision d;
  const JobView* oldest = oldest_live(views);
  switch (in.zone) {
    case Zone::Green:
      for (const JobView& v : views)
        if (v.state == PROBE || v.state == SHRINK || v.state == WAIT) d.signals.emplace_back(v.id, RESUME);
      d.relief = kNoTarget;
      break;

    case Zone::Yellow: {
      if (in.relief_ineffective) {
        d.relief = kNoTarget;
      } else if (in.cache_bytes != 0 && in.level > in.yellow) {
        // With 100 MiB cached and the level 50 MiB above yellow, the target is 50 MiB. At or below
        // yellow relief stays unset, which leaves an earlier target in force.
        d.relief = sat_sub(in.cache_bytes, in.level - in.yellow);
      }
      const JobView* shrink = nullptr;
      for (const JobView& v : views) {
        if (v.kind != job::ELASTIC || v.state != RUNNING || v.grown_since_shrink < kShrinkMinGrowth) continue;
        if (!shrink || v.grown_since_shrink > shrink->grown_since_shrink ||
            (v.grown_since_shrink == shrink->grown_since_shrink && v.id < shrink->id))
          shrink = &v;
      }
      if (shrink) d.signals.emplace_back(shrink->id, SHRINK);
      for (const JobView& v : views) {
        if (v.state == PROBE) continue;
        if (v.registered_in_pressure) {
          // Comes after the SHRINK above, so that for the same job the wait wins.
          if ((v.state == RUNNING || v.state == SHRINK) && &v != oldest) d.signals.emplace_back(v.id, WAIT);
        } else if (v.state == WAIT) {
          d.signals.emplace_back(v.id, RESUME);
        }
      }
      break;
    }

    case Zone::Red: {
      if (in.relief_ineffective) {
        d.relief = kNoTarget;
      } else if (in.cache_bytes != 0) {
        // The excess is measured from yellow, not from the limit; below yellow it is 0 and the
        // target equals the cache size.
        d.relief = sat_sub(in.cache_bytes, sat_sub(in.level, in.yellow));
      }
      for (const JobView& v : views) {
        if (&v == oldest) {
          if (v.state == WAIT) d.signals.emplace_back(v.id, RESUME);
        } else if (v.state == RUNNING || v.state == PROBE || v.state == SHRINK) {
          d.signals.emplace_back(v.id, WAIT);
        }
      }
      if (in.level > in.limit) {
        d.single_over_limit = oldest != nullptr;
        if (d.single_over_limit && in.cancel_over_limit && in.over_limit_ticks >= kCancelAfterTicks &&
            oldest->grown_since_over_limit > 0) {
          // Removes a RESUME given above, so that CANCEL is this job's only signal.
          drop_signals_for(d, oldest->id);
          d.signals.emplace_back(oldest->id, CANCEL);
        }
      }
      break;
    }
  }
  ensure_progress(d, views);
  return d;
}

}  // namespace orvdb::limiter::policy
