// MATH layouts in the database: creating them, realm ownership, the
// consistency check of all states against the core schema, and writing
// cells through a layout.
//
// A MATH layout owns whole physical realms: the realms inside its realm
// map's extents hold only the cells it places there, and no core definition
// may live in them. Layout ids are one space shared with the core layouts.
// The states live in the handle's MATH layout table (math_state.h); the
// file holds them once a commit publishes the schema value tree.
//
// After a failure:
//   - `create_math_layout` changes nothing before its block append; a
//     failed commit leaves the new state in the table, uncommitted.
//   - `put_math_targets` leaves file, realm table and MATH table as before
//     the call: a failed write is cut back to its mark and reloaded. When
//     that undo fails the handle is latched (it refuses writes until it is
//     reopened) and the undo's error is returned. A failed final commit is
//     returned as it is and nothing is cut: it may already have published a
//     superblock pointing at the written blocks.
//   - `validate_math_layout_state` only reads.
//
// The caller guarantees: the handle is used by one thread for the whole
// call; states passed in come from the handle's table (or `from_val`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/math/math_state.h"
#include "engine/math/mathlayout_plan.h"

namespace orvdb::db::math {

// A new, unfrozen layout with an empty realm map; absent id: the smallest
// id free in both layout tables. Errors in this order:
//   Schema "MATH realm_span must equal REALM_SPAN"
//   Schema "MATH layout name {repr} already exists"
//   Value "layout_id must be > 0"
//   Schema "Layout ID {id} already exists"
//   Schema "unknown payload type {repr}"
//   the errors of the realm map, the state, the block append and the commit.
Result<MathLayoutState> create_math_layout(Db& db, mathexpr::MathMapLayoutSpec spec,
                                           std::optional<uint64_t> layout_id, std::string_view payload_type,
                                           bool commit);

// The MATH layout whose physical extents hold the realm (the smallest id
// when several do), or none. Enumerates no realms.
std::optional<uint64_t> math_owner_of_realm(const Db& db, const nat::Nat& realm);

// The owner of every defined realm, MATH realms first, then ("CORE", 1);
// revision: the next block id. LayoutState "MATH {id}: physical realm {r}
// missing in the core", "Realm {r} occupied multiple times: ('{kind}', {id})
// / MATH:{id}".
Result<mathlayout::CoreLayoutSnapshot> math_layout_snapshot(const Db& db);

// Every failure is Corruption: "Layout IDs used by both classic and MATH
// layouts: [...]" (first 8), the snapshot's text, "MATH {id}: realm_span
// does not match the core", "MATH {id}: {plan check}", "Layout {id} lies in
// exclusive MATH realm {r}", "Shape ...", "Index ...", "Extension lies in
// exclusive MATH realm {r}".
Result<void> validate_math_layout_state(const Db& db);

struct MathWrite {
  val::Val report;
  std::vector<mathlayout::ResolvedMathCell> cells;  // one per batch item, batch order
};

// Writes the batch through the layout whose current state is `state`.
// Errors: MathCellConflict "Batch contains target cell more than once:
// {tuple}", "Target cell {tuple} is already occupied"; RealmBudget (the
// plan's message); AllocationConflict "Realm {r} is no longer free"; Value
// "lane must be 0 (NL) or 1 (NR), got {side}" for a side outside 0..1;
// everything the planning, the sparse write and the commit refuse.
Result<MathWrite> put_math_targets(Db& db, const MathLayoutState& state,
                                   const std::vector<std::pair<mathexpr::MathMapTarget, val::Val>>& targets,
                                   bool overwrite, bool commit);

}  // namespace orvdb::db::math
