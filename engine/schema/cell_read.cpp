// The public read of one cell, (realm, u, v, lane).
//
// Dense records are not decoded by this build: a lane reads as if no dense
// batch held a record of the u, so the answer is the newest sparse cell.
// The dense segment in force is still resolved, so that failures of the
// dense directory surface here as they will once records are read.
#include <optional>
#include <utility>

#include "engine/schema/sparse.h"
#include "engine/storage/db.h"

namespace orvdb::db {

using nat::Nat;

Result<std::optional<val::Val>> Db::get_cell_value(const Nat& realm, const Nat& u, const Nat& v, uint8_t lane) {
  if (closed) return fail(error::Error::orvdb("database is closed"));
  const bool zero_u = u.is_small() && u.small() == 0;
  const bool zero_v = v.is_small() && v.small() == 0;
  if (zero_u || zero_v) return std::optional<val::Val>();
  ORV_TRY(resolve_segment(realm, u, lane));
  ORV_ASSIGN(std::optional<SVal> cell, sparse_point(realm, u, v, lane));
  if (!cell || cell->tombstone) return std::optional<val::Val>();
  return std::optional<val::Val>(std::move(cell->value));
}

}  // namespace orvdb::db
