// The data pass of an index build: reads everything stored for the realms
// of the indexes being built, on both lanes (dense DATA records, sparse
// cells, record deletes), decides for every (u, v) which stored value is
// current, and feeds each current value of an indexed field into the value
// map of its (index, lane). It writes nothing to the database.
//
// What counts as current:
//   - a newer block beats an older one; a record delete hides the dense
//     records written before it;
//   - for a field of the realm's default shape, a sparse cell at least as
//     new as the dense record it shadows replaces the record's field value,
//     and a sparse tombstone removes it; a sparse cell where no dense record
//     of a shape with that field is in force counts on its own;
//   - a field outside the default shape (or every field, when the realm has
//     no default shape) is indexed from sparse cells only, so a dense record
//     of another shape, or its extension area, does not feed it. Here the
//     index differs on purpose from `Db::get_cell_value`;
//   - u routed to a layout whose kind is not CLASSIC are not indexed.
//
// The scan calls `Spill::check` at fixed points (at most 256 records or
// groups, or 64 KiB of record bytes, between two checks, and after every
// segment), so the maps stay within the build's budget.
//
// Failure: every error ends the scan and is returned unchanged (options of
// a definition, block reads, prefix checks, decoding, deletes, pushes,
// spills, the limiter's cancellation); the maps are dropped, runs already
// written stay in the spill state. Corruption errors of its own:
//   "shape {} of the DATA segment missing"
//   "SPARSE block {}: group directory outside the block"
//   "SPARSE block {}: record outside the block"
//   "DATA record offset invalid"
//   "DATA offset table incomplete"  (the table does not lie in the payload)
//
// The caller guarantees: the handle is used by this build alone, on one
// thread, and its schema maps do not change during the call.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/index/build_budget.h"
#include "engine/schema/db.h"
#include "engine/schema/defs.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::index {

struct BuildScan {
  BuildMaps maps;  // (index id, lane) -> map, every bucket's members sorted
  uint64_t dense_records_scanned = 0;
  uint64_t sparse_groups_scanned = 0;
};

// One flag per inclusive range (start, end): whether it shares at least one
// u with another range of the list.
std::vector<bool> overlapping(std::span<const std::pair<nat::Nat, nat::Nat>> ranges);

// Fills two value maps (lanes 0 and 1) per definition from the stored data.
// With `int_keys`, VALUE maps fed from dense records may be left gathering
// Int keys (`ValueMap::int_keys`, for a caller that writes them as they
// are); without, every key is in `entries`.
Result<BuildScan> build_maps(Db& db, std::span<const schema::IndexDef> defs, Spill& spill, bool int_keys = false);

}  // namespace orvdb::db::index
