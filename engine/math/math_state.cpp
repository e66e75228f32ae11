// The MATH layer while this build has no math library: the state record
// keeps its value form, ownership is read from the extents of that value,
// and a non-empty MATH table is refused by the validation.
#include <memory>
#include <optional>
#include <utility>

#include "engine/math/math_state.h"
#include "engine/schema/defs.h"

namespace orvdb::db::math {

Result<MathLayoutState> MathLayoutState::from_val(const val::Val& v) {
  ORV_ASSIGN(uint64_t id, schema::req_id(v, "layout_id"));
  return MathLayoutState{id, v};
}

namespace {

// A non-negative integer entry (Bool, Int or big integer) of an extent.
std::optional<nat::Nat> extent_end(const val::Val* x) {
  if (!x) return std::nullopt;
  if (const bool* b = x->if_bool()) return nat::Nat(*b ? 1 : 0);
  if (const int64_t* i = x->if_int()) {
    if (*i < 0) return std::nullopt;
    return nat::Nat(static_cast<uint64_t>(*i));
  }
  if (const big::BigInt* b = x->if_bigint()) return nat::Nat::from_bigint(*b);
  return std::nullopt;
}

// Whether a physical extent of the state's realm map holds the realm.
bool state_holds(const MathLayoutState& state, const nat::Nat& realm) {
  const val::Val* map = state.value.get("realm_map");
  const val::Val* extents = map ? map->get("extents") : nullptr;
  if (!extents || !extents->is_list()) return false;
  for (const val::Val& extent : *extents->if_list()) {
    auto start = extent_end(extent.get("physical_start"));
    auto end = extent_end(extent.get("physical_end"));
    if (start && end && *start <= realm && realm <= *end) return true;
  }
  return false;
}

}  // namespace

State& state(Db& db) {
  if (!db.math_part) db.math_part = std::make_unique<State>();
  return static_cast<State&>(*db.math_part);
}

const State* find_state(const Db& db) { return static_cast<const State*>(db.math_part.get()); }

std::optional<uint64_t> math_owner_of_realm(const Db& db, const nat::Nat& realm_id) {
  const State* st = find_state(db);
  if (!st) return std::nullopt;
  for (const auto& [id, layout] : st->math_layouts) {
    if (state_holds(layout, realm_id)) return id;
  }
  return std::nullopt;
}

bool math_bypass(const Db& db) {
  const State* st = find_state(db);
  return st && st->math_bypass;
}

Result<void> validate_math_layout_state(const Db& db) {
  const State* st = find_state(db);
  if (!st || st->math_layouts.empty()) return {};
  return fail(error::Kind::LayoutState, "MATH layouts need the math library, which this build does not have");
}

void register_hooks() {
  db::register_hooks([](Hooks& h) {
    h.math_owner_of_realm = [](const StorageDb& d, const nat::Nat& realm) {
      return math_owner_of_realm(Db::of(d), realm);
    };
    h.math_bypass = [](const StorageDb& d) { return math_bypass(Db::of(d)); };
    h.math_has_layout = [](const StorageDb& d, uint64_t id) {
      const State* st = find_state(Db::of(d));
      return st && st->math_layouts.contains(id);
    };
    h.math_export = [](const StorageDb& d) {
      val::List out;
      if (const State* st = find_state(Db::of(d))) {
        for (const auto& entry : st->math_layouts) out.push_back(entry.second.to_val());
      }
      return out;
    };
    h.math_import = [](StorageDb& d, const val::List& states) -> Result<void> {
      if (states.empty()) return {};
      State& st = state(Db::of(d));
      for (const val::Val& item : states) {
        ORV_ASSIGN(MathLayoutState layout, MathLayoutState::from_val(item));
        const uint64_t id = layout.layout_id;
        st.math_layouts.insert_or_assign(id, std::move(layout));
      }
      return {};
    };
    h.validate_math_layout_state = [](const StorageDb& d) { return validate_math_layout_state(Db::of(d)); };
    h.math_reset = [](StorageDb& d) {
      if (Db& db = Db::of(d); db.math_part) state(db).math_layouts.clear();
    };
  });
}

}  // namespace orvdb::db::math
