// Query predicates with Python's comparison semantics.
//
// A query condition compares a stored field value with one or two query
// values under a named operator ("eq", "ne", "lt", "le", "gt", "ge",
// "exists", "between", "contains"). The secondary-index scans call
// `match_raw` for each candidate. `query::repr` (quoting for messages) is
// declared in val.h.
#pragma once

#include <string_view>

#include "engine/value/bigint.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::query {

// Decides one condition for one stored value. `second` is used only by
// "between". Orderings Python cannot make are false, not errors; an unknown
// operator fails with QueryPlan.
Result<bool> match_raw(const val::Val& stored, std::string_view op, const val::Val& first, const val::Val& second);

// Python's left < right; `op` names the operator in the Type error.
Result<bool> py_lt(const val::Val& left, const val::Val& right, std::string_view op);

// Python's left <= right.
Result<bool> le(const val::Val& left, const val::Val& right);

// Python's int() of a value (Value and Type errors with Python's messages).
Result<big::BigInt> py_int(const val::Val& v);

// Python's type name of a value ("NoneType", "bool", "int", ...).
const char* py_type_name(const val::Val& v) noexcept;

}  // namespace orvdb::query
