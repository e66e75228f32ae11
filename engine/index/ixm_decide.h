// The decision a commit takes for one (realm, lane) of the secondary indexes:
// stay quiet, note that the changes are below the rebuild threshold, put the
// renewal off (memory pressure, bulk load, other large jobs) or renew now;
// and how a finished or failed renewal is written into the lane's
// maintenance state. Pure logic over the state, the settings and a few
// figures; the upkeep after a commit (maintain.cpp) gathers the figures and
// runs the renewal itself.
//
// Figures that cost a look at the lane or the limiter are asked through
// `Probes` and only when the decision gets that far.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "engine/index/maint_state.h"
#include "engine/limiter/codes.h"
#include "engine/limiter/config.h"

namespace orvdb::db::index::ixmaint {

struct Thresholds {
  uint64_t rebuild = 0;
  uint64_t crisis = 0;
  uint64_t bulk = 0;
};

// The thresholds of a lane of n records (0 counts as 1).
Thresholds thresholds(const config::Config::Index& cfg, uint64_t n);

// What is known of the lane before deciding.
struct LaneFacts {
  uint64_t n = 0;                 // larger of dense records and sparse groups
  bool unbuilt = false;           // some due index was never built for the lane
  uint64_t due = 0;               // number of due indexes
  bool over_budget = false;       // a cached overlay is marked over its budget
  std::optional<uint64_t> per_u;  // largest bytes per entry of the other overlays
};

struct Probes {
  // Changed u since the oldest build of the due indexes; the largest u64
  // when they cannot be counted.
  std::function<uint64_t()> changed_len;
  // The memory zone now (green when the limiter is disabled).
  std::function<limiter::Zone()> zone;
  // Number of jobs registered with the limiter.
  std::function<uint64_t()> jobs;
};

enum class Step : uint8_t {
  Quiet,     // below the bar; state put back without a note
  Below,     // counted exactly, below the rebuild threshold
  Deferred,  // renewal put off; `deferrals` counted
  Rebuild,   // renew now
};

struct Decision {
  Step step = Step::Quiet;
  Thresholds t;
  uint64_t figure = 0;
  bool over_budget = false;
  bool must = false;
};

// Runs the decision over `st` (a fresh state for a lane without one) and
// updates it for every outcome but Rebuild, whose outcome the caller records
// with one of the two functions below.
Decision decide(MaintState& st, const config::Config::Index& cfg, const LaneFacts& facts, const Probes& probes);

// A completed renewal: counts back to 0 and the "rebuilt after ..." note.
void record_rebuilt(MaintState& st, const Decision& d, std::span<const uint64_t> merged,
                    std::span<const uint64_t> full, double ms);
// A failed renewal: the next one waits until half a rebuild threshold more
// u changed.
void record_failed(MaintState& st, const Decision& d, std::string_view message, double ms);

}  // namespace orvdb::db::index::ixmaint
