#include "engine/index/state.h"

#include <memory>

namespace orvdb::db::index {

State& state(Db& db) {
  if (!db.index_part) db.index_part = std::make_unique<State>();
  return static_cast<State&>(*db.index_part);
}

const State* find_state(const Db& db) { return static_cast<const State*>(db.index_part.get()); }

void register_hooks() {
  db::register_hooks([](Hooks& h) {
    h.note_overlay = [](StorageDb& d, const LaneKey& key) {
      State& st = state(Db::of(d));
      st.has_overlays = true;
      st.overlay_lanes.insert(key);
    };
    h.index_marks = [](const StorageDb& d) {
      IndexMarks marks;
      if (const State* st = find_state(Db::of(d))) {
        marks.has_overlays = st->has_overlays;
        marks.overlay_lanes = st->overlay_lanes;
        marks.secondary = st->secondary;
      }
      return marks;
    };
    h.load_index_marks = [](StorageDb& d, IndexMarks marks) {
      State& st = state(Db::of(d));
      st.has_overlays = marks.has_overlays;
      st.overlay_lanes.merge(marks.overlay_lanes);
    };
    h.ixm_reset = [](StorageDb& d) {
      Db& db = Db::of(d);
      if (!db.index_part) return;
      // Creation notes and maintenance figures outlive a reload.
      State& st = state(db);
      st.secondary.clear();
      st.index_built.clear();
      st.overlay_lanes.clear();
      st.has_overlays = false;
    };
    h.index_created = [](StorageDb& d, uint64_t id) { state(Db::of(d)).created_indexes.insert(id); };
    h.after_commit = [](StorageDb& d) { after_commit(Db::of(d)); };
  });
}

}  // namespace orvdb::db::index
