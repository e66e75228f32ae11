// Stand-ins for the MATH layout services while this build has no math
// library: the state record keeps its value form, ownership is read from
// the extents of that value, a non-empty MATH table is refused by the
// validation, and the roll-back of a MATH tail restores a mark.
#include <optional>
#include <utility>

#include "engine/schema/defs.h"
#include "engine/schema/math_state.h"
#include "engine/storage/db.h"

namespace orvdb::db {

namespace math {

Result<MathLayoutState> MathLayoutState::from_val(const val::Val& v) {
  ORV_ASSIGN(uint64_t id, schema::req_id(v, "layout_id"));
  return MathLayoutState{id, v};
}

}  // namespace math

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
bool state_holds(const math::MathLayoutState& state, const nat::Nat& realm) {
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

std::optional<uint64_t> Db::math_owner_of_realm(const nat::Nat& realm_id) const {
  for (const auto& [id, state] : math_layouts) {
    if (state_holds(state, realm_id)) return id;
  }
  return std::nullopt;
}

Result<void> Db::validate_math_layout_state() const {
  if (math_layouts.empty()) return {};
  return fail(error::Kind::LayoutState, "MATH layouts need the math library, which this build does not have");
}

Result<void> Db::rollback_math_tail(uint64_t position, uint64_t next_id, uint64_t tail, const val::Val& schema_value,
                                    bool schema_changed) {
  // A failed cut latches the handle.
  ORV_TRY(cut_back(position));
  invalidate_blocks_from(*caches, position);
  reset_in_memory_state();
  next_block_id = next_id;
  ORV_ASSIGN(val::Val record, load_storage_state(tail));
  system.record = std::move(record);
  ORV_TRY(import_schema(schema_value));
  schema_dirty = schema_changed;
  return validate_math_layout_state();
}

}  // namespace orvdb::db
