// The state record of one MATH layout as the handle keeps it while this
// build has no math library: the layout id and the record's value form,
// held verbatim so that a schema snapshot passes through export and import
// unchanged.
//
// The handle's MATH layout table (`Db::math_layouts`) holds these by value;
// the type is complete here and its special members are implicit, so the
// storage library can clear the table. `from_val` lives in engine/schema.
#pragma once

#include <cstdint>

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

}  // namespace orvdb::db::math
