// The live-cell test: whether a realm holds any live cell in a u range.
#pragma once

#include <optional>

#include "engine/schema/db.h"

namespace orvdb::db::maint {

// Whether the realm holds a live cell with lo <= u (<= hi when given) on
// either lane: a dense record no record deletion removed, or a sparse cell
// whose newest version is a value (None included). Reads only.
Result<bool> has_live_cells(Db& db, const nat::Nat& realm, const nat::Nat& lo, const std::optional<nat::Nat>& hi);

}  // namespace orvdb::db::maint
