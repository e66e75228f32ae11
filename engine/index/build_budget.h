// The memory budget of an index build.
//
// The scan keeps one value map per (index id, lane) and calls
// `Spill::check` at its check points. The check sums the maps' charges,
// reports the growth to the memory limiter through the build's job meter
// (elastic, phase "index_build", a checkpoint per 1,048,576 bytes of
// growth), and when the charges exceed the limit or the limiter asks the
// build to give memory back, writes every non-empty map out as one sorted
// run (idxspill.h) and empties it. The runs of an (index, lane) are merged
// with its last in-memory map when the index is persisted.
//
// All runs of a build lie in one unnamed spill file, created at the first
// spill in the first usable folder of `dirs` and released with the last run
// and this state that hold it.
//
// Failure: the limiter's cancellation is returned unchanged and no run is
// written in that call; errors of creating the spill file, encoding a key or
// writing a run are returned unchanged. A spill that fails part-way leaves
// the maps written before the failure emptied and the others as they were
// (their buckets' members may be sorted); the build is then abandoned.
//
// One build on one thread; the check may block inside the limiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/index/idxspill.h"
#include "engine/index/value_map.h"
#include "engine/limiter/config.h"
#include "engine/limiter/job.h"
#include "engine/value/error.h"

namespace orvdb::limiter {
class Limiter;
}

namespace orvdb::db::index {

// (index id, lane)
using IndexLane = std::pair<uint64_t, uint8_t>;

struct IndexLaneHash {
  size_t operator()(const IndexLane& k) const noexcept { return std::hash<uint64_t>()(k.first) * 31 + k.second; }
};

// The value maps of a build, per (index id, lane).
using BuildMaps = std::unordered_map<IndexLane, ValueMap, IndexLaneHash>;

// The build's memory limit: the handle's own limit when it has one, else
// the configuration's `index.build_memory_bytes`.
uint64_t build_memory_limit(const config::Config& cfg, std::optional<uint64_t> handle_limit);

struct Spill {
  // `limiter` none: the process-wide limiter.
  Spill(uint64_t limit, std::vector<std::string> dirs, limiter::Limiter* limiter = nullptr);

  limiter::job::Meter meter;
  std::vector<std::string> dirs;  // where the spill file may go, preferred first
  // The runs written so far, per (index id, lane), in the order written.
  std::unordered_map<IndexLane, std::vector<idxspill::SpillRun>, IndexLaneHash> runs;
  uint64_t limit = 0;  // charged bytes the maps may hold
  std::shared_ptr<idxspill::SpillFile> file;
  uint64_t spill_rounds = 0;
  uint64_t spill_bytes = 0;  // the size the spill file reached
  uint64_t last_total = 0;   // the maps' charges at the previous check

  // Books the maps' growth with the limiter and spills every non-empty map
  // when the charges exceed the limit or the limiter asks for memory back
  // (and there is anything to give). Spilled maps are emptied but keep
  // `max_u`, raised to the largest u written.
  Result<void> check(BuildMaps& maps);
};

}  // namespace orvdb::db::index
