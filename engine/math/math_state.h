// MATH layout states and the handle's MATH layout table.
//
// `MathLayoutState` is the persistent record of one MATH layout: its id,
// layout spec (mapping, name, realm budget), realm map (which physical
// realms hold which logical realms), payload type, whether a first write
// froze it, the block ids of its creation and first write, and the bit limit
// recorded for its expressions. It travels as a value (contract
// "ORVDB_MATH_LAYOUT_STATE_V015") in the schema value tree's list
// "math_layouts" and in exchange files. A state is only built through
// `make` or `from_val`, which enforce its invariants; a failed call builds
// nothing. A copy is a deep copy.
//
// `State` is this layer's part of the handle (`Db::math_part`): the MATH
// layout table, ascending by layout id (the key always equals the state's
// id), and the engine-internal bypass of the ownership checks that only
// compaction sets (false in every new handle; no option sets it).
// `register_hooks` writes the entries through which the schema and storage
// layers reach this table (export, import, reset, ownership, validation).
//
// The caller guarantees: a handle is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/math/mathexpr_map.h"
#include "engine/math/mathlayout.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db::math {

inline constexpr std::string_view kMathStateContract = "ORVDB_MATH_LAYOUT_STATE_V015";
inline constexpr uint64_t kDefaultMaxIntermediateBits = 1048576;

struct MathLayoutState {
  uint64_t layout_id = 0;
  mathexpr::MathMapLayoutSpec spec;
  mathlayout::MathRealmMap realm_map;
  codec::TypeCode payload_type = codec::TypeCode::Bytes;
  bool frozen = false;
  uint64_t created_block_id = 0;
  std::optional<uint64_t> first_write_block_id;
  uint64_t max_intermediate_bits = kDefaultMaxIntermediateBits;

  // The state with `max_intermediate_bits` 1048576, or the first broken
  // invariant, in this order:
  //   Value "layout_id must be > 0", "layout_id too large (max 2^63-1)"
  //   Schema "unknown MATH payload type {repr}"
  //   Schema "MATH RealmMap layout_id does not match"
  //   Schema "MATH RealmMap fingerprint does not match the mapping definition"
  //   Schema "MATH RealmMap limit does not match the mapping definition"
  //   Schema "MATH realm_span must equal the Orvdb REALM_SPAN"
  //   Schema "MATH with a persisted RealmMap must be frozen"
  //   Schema "first_write_block_id requires frozen"
  static Result<MathLayoutState> make(uint64_t layout_id, mathexpr::MathMapLayoutSpec spec,
                                      mathlayout::MathRealmMap realm_map, std::string_view payload_type_name,
                                      bool frozen, uint64_t created_block_id,
                                      std::optional<uint64_t> first_write_block_id);
  // Schema "unknown MATH layout state contract"; Key "'layout_id'",
  // "'spec'", "'realm_map'"; Corruption "MATH state {key}: {repr} outside
  // 0..2^64-1", "MATH state layout_id {n} outside 0..2^63-1", "MATH state
  // max_intermediate_bits must be > 0"; the errors of the spec, the realm
  // map and `make`. Missing optional entries: payload type "bytes", not
  // frozen, created block id 0, no first write, 1048576 bits.
  static Result<MathLayoutState> from_val(const val::Val& value);
  // contract, layout_id, spec, realm_map, payload_type, frozen,
  // created_block_id, first_write_block_id, max_intermediate_bits.
  val::Val to_val() const;

  friend bool operator==(const MathLayoutState&, const MathLayoutState&) = default;
};

// "(" items joined by ", " ")"; "()" for none.
std::string tuple_repr(const std::vector<std::string>& items);
// The realm map's physical (start, end) pairs in stored order, inclusive;
// pairs with a negative end are skipped.
std::vector<std::pair<nat::Nat, nat::Nat>> physical_extents(const mathlayout::MathRealmMap& realm_map);

struct State final : Part {
  std::map<uint64_t, MathLayoutState> math_layouts;
  // Sparse writes and deletes skip the MATH ownership check (compaction
  // targets only).
  bool math_bypass = false;
};

// The handle's MATH state, created empty on first use.
State& state(Db& db);
// The handle's MATH state, or null when none was created yet.
const State* find_state(const Db& db);
// Whether the handle's sparse writes and deletes skip the ownership check.
bool math_bypass(const Db& db);

// Writes this layer's entries into the process-wide hook table.
void register_hooks();

}  // namespace orvdb::db::math
