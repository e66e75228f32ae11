// Python-style integer coercion of values.
//
// Wherever the engine takes an integer from a user's value or a definition
// (field and enum codes, u and v positions and sizes, math layout state) it
// accepts what Python's int() accepts: booleans, integers, finite floats
// (truncated toward zero) and base-10 integer literals in text, including
// the decimal digits of every script. None of these fail: an unfit value
// gives none and the caller words its own error.
#pragma once

#include <optional>
#include <string_view>

#include "engine/value/bigint.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::codec {

// Python's int() of a value; none where Python would raise.
std::optional<big::BigInt> int_like(const val::Val& v);

// Python's int(text) in base 10: trimmed by Python's white space, one
// optional sign, digits (any Unicode decimal digit) with single underscores
// between them.
std::optional<big::BigInt> parse_py_int(std::string_view text);

// `int_like`, as a natural number; none for negative results.
std::optional<nat::Nat> val_to_nat(const val::Val& v);

}  // namespace orvdb::codec
