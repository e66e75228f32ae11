// The index layer's state on the handle: the registry of persisted secondary
// trees (whose root offsets the directory root lists) with the source block
// each was built from, the indexes created
// since the last commit, the lanes whose indexes need overlays, the per-lane
// maintenance state and the cached overlays. Held in `Db::index_part`;
// created on first use.
//
// Also the index layer's hook entries (`register_hooks`) and the upkeep the
// commit runs after publishing (`after_commit`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "engine/index/maint_state.h"
#include "engine/index/overlay_cache.h"
#include "engine/index/sectree.h"
#include "engine/schema/db.h"

namespace orvdb::db::index {

struct State final : Part {
  // The registry: (index id, lane) -> the newest registered root. Filled
  // only by `parse_secondary_directory` (engine/index/sectree.h).
  std::map<std::pair<uint64_t, uint8_t>, SecondaryMeta> secondary;
  // The source map: (index id, lane) -> source block id of that root, the
  // newest data block the persisted tree covers.
  std::map<std::pair<uint64_t, uint8_t>, uint64_t> index_built;
  std::unordered_set<uint64_t> created_indexes;
  // Index maintenance per lane (memory only).
  LaneMap<ixmaint::MaintState> index_maint;
  // Overlays of the changes since the persisted builds; shared with query
  // threads through its own mutex.
  ixmaint::OverlayCache overlays;
  LaneSet overlay_lanes;
  bool has_overlays = false;
  // The handle's own index-build memory limit; none: the configuration's
  // `index.build_memory_bytes`.
  std::optional<uint64_t> build_memory_limit;
};

// The handle's index state, created empty on first use.
State& state(Db& db);
// The handle's index state, or null when none was created yet.
const State* find_state(const Db& db);

// The commit's index upkeep: renews the due indexes of every lane that
// holds data of an indexed realm (unless maintenance is off, running
// already, or the handle cannot write), then forgets the indexes created
// before this commit.
void after_commit(Db& db);

// Writes this layer's entries into the process-wide hook table.
void register_hooks();

}  // namespace orvdb::db::index
