/*
 * Keeps the index layer's state on the database handle and fills the hook table through which the
 * storage layer calls into this layer. Each entry turns its `StorageDb` into a `Db` and then works
 * on the state or forwards to an index function. Overlay marks noted by writes leave through
 * `index_marks` and come back through `load_index_marks`, while `ixm_reset` empties what a reload
 * reads again.
 */
#include "engine/index/state.h"

#include <memory>

#include "engine/index/build.h"
#include "engine/index/change_tracking.h"
#include "engine/index/merge.h"
#include "engine/index/overlay.h"
#include "engine/index/sectree.h"

namespace orvdb::db::index {

State& state(Db& db) {
  // Both casts here rely on `index_part` holding nothing but a `State`.
  if (!db.index_part) db.index_part = std::make_unique<State>();
  return static_cast<State&>(*db.index_part);
}

const State* find_state(const Db& db) { return static_cast<const State*>(db.index_part.get()); }

void register_hooks() {
  // The `db::` is needed: the bare name would find this function, which takes no arguments.
  db::register_hooks([](Hooks& h) {
    h.note_overlay = [](StorageDb& d, const LaneKey& key) {
      State& st = state(Db::of(d));
      st.has_overlays = true;
      st.overlay_lanes.insert(key);
    };
    h.index_marks = [](const StorageDb& d) {
      IndexMarks marks;
      // Uses `find_state` because the handle is const; without a state the marks stay empty.
      if (const State* st = find_state(Db::of(d))) {
        marks.has_overlays = st->has_overlays;
        marks.overlay_lanes = st->overlay_lanes;
        // The directory root lists the registered roots by offset; the open
        // registers them again from their blocks.
        for (const auto& [key, meta] : st->secondary) marks.secondary[key] = SecondaryRef{meta.root_offset};
      }
      return marks;
    };
    h.load_index_marks = [](StorageDb& d, IndexMarks marks) {
      State& st = state(Db::of(d));
      st.has_overlays = marks.has_overlays;
      // `merge` adds to lanes already noted, whereas the flag above is overwritten.
      st.overlay_lanes.merge(marks.overlay_lanes);
    };
    h.ixm_note_written = [](StorageDb& d, const LaneKey& key, uint64_t count) {
      ixmaint::ixm_note_written(Db::of(d), key.realm, key.lane, count);
    };
    h.ixm_reset = [](StorageDb& d) {
      Db& db = Db::of(d);
      // Without a state there is nothing to drop, and `state(db)` below would create one.
      if (!db.index_part) return;
      ixmaint::ixm_reset(db);
      // The registry is read again by the reload; creation notes and written
      // counts outlive it.
      State& st = state(db);
      st.secondary.clear();
      st.index_built.clear();
      st.overlay_lanes.clear();
      st.has_overlays = false;
    };
    h.parse_secondary_directory = [](StorageDb& d, const BlockInfo& info) {
      return parse_secondary_directory(Db::of(d), info);
    };
    h.index_is_fresh = [](StorageDb& d, uint64_t index_id, uint8_t lane) {
      return index_is_fresh(Db::of(d), index_id, lane);
    };
    h.index_created = [](StorageDb& d, uint64_t id) { state(Db::of(d)).created_indexes.insert(id); };
    h.after_commit = [](StorageDb& d) { after_commit(Db::of(d)); };
    h.ixm_changed_len = [](StorageDb& d, const LaneKey& key, uint64_t since) -> Result<uint64_t> {
      // Only the total length crosses the hook; a failed range lookup returns its error.
      ORV_ASSIGN(ixmaint::URanges ranges, ixmaint::ixm_changed_since(Db::of(d), key.realm, key.lane, since));
      return ixmaint::ranges_len(ranges);
    };
    h.overlay_stats = [](StorageDb& d, const LaneKey& key) { return ixmaint::overlay_stats(Db::of(d), key); };
    h.ixm_try_merge = [](StorageDb& d, uint64_t index_id, uint8_t lane) {
      return ixm_try_merge(Db::of(d), index_id, lane);
    };
    // The commit rebuilds in full without committing itself; the report has
    // no way through this entry.
    h.build_indexes = [](StorageDb& d, std::span<const uint64_t> ids) -> Result<void> {
      ORV_TRY(index::build_indexes(Db::of(d), ids, false));
      return {};
    };
  });
}

}  // namespace orvdb::db::index
