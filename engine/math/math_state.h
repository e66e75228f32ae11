// The MATH layer's state on the handle while this build has no math
// library: the table of MATH layout states (each kept as its value form, so
// that a schema snapshot passes through export and import unchanged) and
// the bypass of the ownership checks. Held in `Db::math_part`; created on
// first use.
//
// Also the stand-ins for the MATH services the schema layer calls through
// its hook entries (`register_hooks`): ownership read from the extents of a
// state's value, and a validation that refuses any stored state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::db::math {

struct MathLayoutState {
  uint64_t layout_id = 0;
  val::Val value;  // the value form as read, a Dict

  // Reads the state: a Dict with an Int "layout_id" in 0..2^63-1 (errors as
  // `schema::req_id` words them); the whole value is kept.
  static Result<MathLayoutState> from_val(const val::Val& v);
  val::Val to_val() const { return value; }
};

struct State final : Part {
  std::map<uint64_t, MathLayoutState> math_layouts;
  // Sparse writes and deletes skip the MATH ownership check (compaction
  // targets).
  bool math_bypass = false;
};

// The handle's MATH state, created empty on first use.
State& state(Db& db);
// The handle's MATH state, or null when none was created yet.
const State* find_state(const Db& db);

// The MATH layout whose physical realms contain the realm, or none.
std::optional<uint64_t> math_owner_of_realm(const Db& db, const nat::Nat& realm_id);
// Whether the handle's sparse writes and deletes skip the ownership check.
bool math_bypass(const Db& db);
// Succeeds over an empty MATH table; this build cannot check stored states:
// LayoutState "MATH layouts need the math library, which this build does not
// have".
Result<void> validate_math_layout_state(const Db& db);

// Writes this layer's entries into the process-wide hook table.
void register_hooks();

}  // namespace orvdb::db::math
