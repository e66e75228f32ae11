// The limiter's decision function: from one tick's footprint, thresholds,
// cache size, zone and job views it decides the cache relief target and the
// signals for the jobs. Pure: no state, no side effects. The oldest job is
// favoured: newer jobs wait under pressure, and only the oldest is ever
// cancelled, when it alone keeps the process above the limit.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/limiter/codes.h"

namespace orvdb::limiter::policy {

// A relief target that drops any target of the cache pot.
inline constexpr uint64_t kNoTarget = ~uint64_t{0};
// Growth since the last shrink that makes an elastic job a shrink candidate.
inline constexpr uint64_t kShrinkMinGrowth = 8388608;
// Consecutive ticks above the limit before the oldest job may be cancelled.
inline constexpr uint32_t kCancelAfterTicks = 5;

struct PolicyInput {
  uint64_t level = 0;
  uint64_t yellow = 0;
  uint64_t limit = 0;
  uint64_t cache_bytes = 0;
  uint32_t over_limit_ticks = 0;
  Zone zone = Zone::Green;
  bool relief_ineffective = false;
  bool cancel_over_limit = true;
};

struct JobView {
  uint64_t id = 0;
  uint64_t grown_since_shrink = 0;
  uint64_t grown_since_over_limit = 0;
  uint8_t state = job::RUNNING;
  uint8_t kind = job::ELASTIC;
  bool registered_in_pressure = false;
};

struct PolicyDecision {
  std::optional<uint64_t> relief;
  // In the order to apply; for a job listed more than once the last wins.
  std::vector<std::pair<uint64_t, uint8_t>> signals;
  bool single_over_limit = false;
};

PolicyDecision policy(const PolicyInput& input, const std::vector<JobView>& views);

}  // namespace orvdb::limiter::policy
