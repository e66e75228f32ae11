// The mapping of a MATH layout and the records built around it.
//
// `MathMap` names a parameter set, the u and V expressions, a side (a fixed
// lane or an expression) and the realm span. It is read from its value form
// (contract "ORVDB_MATH_MAP_V015"), compiled on reading and identified
// everywhere else by its fingerprint: the SHA-256 digest, as 64 lower-case
// hex digits, of its canonical dictionary written as sorted ASCII-only JSON.
// Nothing evaluates a mapping: targets arrive with their logical realm, u,
// local v and side already computed.
//
// `MathMapLayoutSpec` wraps a mapping for one MATH layout (name, realm auto
// limit, description); `MathMapTarget` is one cell written through a layout.
//
// All of these are plain values built only through `make`/`compile`/
// `from_val`, which enforce their invariants; a failed call returns the
// error and builds nothing. Callers must not edit the fields of a built
// mapping or spec (the fingerprint would no longer describe it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "engine/math/mathexpr.h"
#include "engine/value/bigint.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::mathexpr {

inline constexpr std::string_view kMathMapContract = "ORVDB_MATH_MAP_V015";
// The default realm auto limit of a spec or realm map.
inline constexpr int64_t kDefaultRealmAutoLimit = 4096;

// 10^100, the span of local v in one realm.
const big::BigInt& default_realm_span();

struct MathMap {
  std::string name;                     // trimmed
  std::vector<std::string> parameters;  // each trimmed, in order
  MathExpression u;
  MathExpression V;
  std::variant<uint8_t, MathExpression> side;  // a fixed lane (0 NL, 1 NR) or an expression
  big::BigInt realm_span;

  // Errors, first failure wins:
  //   MathDomain "unknown MATH_MAP contract"
  //   Key "'side'" / "'parameters'" / "'name'" / "'u'" / "'V'"
  //   Value "invalid literal for int(): {repr}"  (a fixed side not an integer)
  //   Type "invalid parameters: {repr}"
  //   Value "invalid realm_span"
  //   the errors of compile
  //   MathDomain "MATH_MAP fingerprint does not match"
  static Result<MathMap> from_val(const val::Val& value);
  // side: an Int/Bool/Float lane, or a Str (a lane name, else an expression).
  // MathSyntax "invalid mapping name {repr}"; the expression compiler's
  // errors; MathDomain "side must be NL/NR or 0/1".
  static Result<MathMap> compile(std::string_view name, const std::vector<std::string>& parameters,
                                 const val::Val& side, std::string_view u, std::string_view V,
                                 big::BigInt realm_span);

  bool side_is_expression() const { return std::holds_alternative<MathExpression>(side); }
  val::Val canonical_dict() const;
  std::string fingerprint() const;

  // Same canonical dictionary (compilation is a function of the texts).
  friend bool operator==(const MathMap& a, const MathMap& b);
};

struct MathMapLayoutSpec {
  std::string layout_name;  // not empty (blanks allowed)
  MathMap mapping;
  std::string description;
  big::BigInt realm_auto_limit;  // > 0

  // MathDomain "layout_name must not be empty", "realm_auto_limit must be > 0".
  static Result<MathMapLayoutSpec> make(std::string layout_name, MathMap mapping, big::BigInt realm_auto_limit,
                                        std::string description);
  // MathDomain "not a MATH LayoutSpec"; Key "'mapping'"; the mapping's
  // errors; Value "invalid realm_auto_limit"; Key "'layout_name'"; then make.
  static Result<MathMapLayoutSpec> from_val(const val::Val& value);
  // kind, math_contract, layout_name, mapping (with its fingerprint),
  // realm_auto_limit, description.
  val::Val to_val() const;

  friend bool operator==(const MathMapLayoutSpec& a, const MathMapLayoutSpec& b) = default;
};

// (logical realm, u, local v, side): two targets with equal keys address
// the same cell.
using LogicalCellKey = std::tuple<big::BigInt, big::BigInt, big::BigInt, int64_t>;

struct MathMapTarget {
  std::vector<big::BigInt> params;  // carried along, read by nothing
  big::BigInt u;
  big::BigInt global_v;  // carried along; cells are resolved by realm and local v
  big::BigInt logical_realm;
  big::BigInt v_local;
  int64_t side = 0;

  LogicalCellKey logical_cell_key() const { return {logical_realm, u, v_local, side}; }
};

// SHA-256 of a value's JSON text with sorted keys, no white space and
// ASCII-only escapes, as 64 lower-case hex digits: the fingerprint of every
// MATH value form. The value must hold no Bytes.
std::string json_fingerprint(const val::Val& value);

// (logical_realm - 1) * realm_span + v_local.
// MathDomain "logical_realm must be >= 1", "v_local is outside the realm"
// (v_local outside 1..realm_span).
Result<big::BigInt> join_global_v(const big::BigInt& logical_realm, const big::BigInt& v_local,
                                  const big::BigInt& realm_span);

}  // namespace orvdb::mathexpr
