// Test helpers for schema definitions: values written as literals (a dict, a
// list, a big number) and field definitions.
//
// Only for tests. A literal that does not parse is a bug of the test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "engine/value/bigint.h"
#include "engine/value/codec.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::defs_test {

inline val::Val D(std::initializer_list<std::pair<std::string, val::Val>> kv = {}) { return val::Val(val::Dict(kv)); }
inline val::Val L(std::initializer_list<val::Val> xs) { return val::Val(val::List(xs)); }
inline nat::Nat N(std::string_view dec) { return *nat::Nat::parse_decimal(dec); }
// An integer of any size, from its decimal digits.
inline val::Val big(std::string_view dec) { return val::Val::from_bigint(*big::BigInt::parse_decimal(dec)); }

inline codec::FieldDef fd(uint64_t v, std::string name, codec::TypeCode t = codec::TypeCode::U32) {
  codec::FieldDef f;
  f.v = v;
  f.name = std::move(name);
  f.type = t;
  return f;
}

}  // namespace orvdb::defs_test
