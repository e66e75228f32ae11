// Realm and u-Bahn heads: the JSON text cell that names a realm or a u-Bahn
// and carries its counter, the name rules of every creation and renaming, and
// the entry of a u-Bahn list.
//
// A head text is a JSON object: `f` the format tag ("orvalin-realm-1" or
// "orvalin-ubahn-1"), `k` the short name, `l` the long name, and a counter
// (`u` in a realm head: its u-Bahn counter; `a` in a u-Bahn head: its anchor
// counter). Every other key is kept, in order, and written back unchanged, so
// fields this version does not know survive a rewrite. Where the cells lie
// (realm 44450 for realm heads, v = 2 of each u-Bahn) is the store's business.
//
// All functions are pure; a failure leaves nothing behind. Errors are coded:
// INVALID.head_cell (`detail`), INVALID.head_cell_not_object,
// INVALID.head_cell_format (`format`), INVALID.short_name_missing,
// INVALID.short_name_too_long (`max`, `len`), INVALID.long_name_too_long
// (`max`), INVALID.name_control.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::structure {

inline constexpr std::string_view kRealmHeadFormat = "orvalin-realm-1";
inline constexpr std::string_view kRealmCounterKey = "u";
inline constexpr std::string_view kUBahnHeadFormat = "orvalin-ubahn-1";
inline constexpr std::string_view kUBahnCounterKey = "a";

inline constexpr size_t kShortNameMax = 24;  // characters
inline constexpr size_t kLongNameMax = 200;  // characters

// A parsed head. The format tag and the counter key are not held here: the
// caller names them when parsing and writing.
struct Head {
  std::string short_;  // `k`, empty when absent or not a text
  std::string long_;   // `l`, empty when absent or not a text
  uint64_t counter = 0;  // 0 when absent, not an integer or negative
  std::vector<std::pair<std::string, orvdb::val::Val>> others;  // in text order

  // Fails on text that is not JSON, not an object, or lacks `f` = format
  // (the last `f` decides).
  static Result<Head> parse(std::string_view text, std::string_view format, std::string_view counter_key);
  // parse with "orvalin-ubahn-1" and `a`.
  static Result<Head> parse_ubahn(std::string_view text);

  // Compact JSON with sorted keys; fails with the writer's error when an
  // other field cannot be written as JSON (bytes).
  Result<std::string> to_json(std::string_view format, std::string_view counter_key) const;

  friend bool operator==(const Head&, const Head&) = default;
};

// One entry of a u-Bahn list.
struct UBahn {
  uint64_t u = 0;
  std::string short_;
  std::string long_;
  uint64_t anchors = 0;

  // {"u", "short", "long", "anchors"} in this order.
  orvdb::val::Val to_val() const;
  // Never fails: missing or mistyped entries give 0 and empty texts.
  static UBahn from_val(const orvdb::val::Val& v);
  // from_val of each element in order; a value that is not a list gives none.
  static std::vector<UBahn> list_from_val(const orvdb::val::Val& list);

  friend bool operator==(const UBahn&, const UBahn&) = default;
};

// The short and long name trimmed of white space and checked: a short name
// when `required`, at most 24 and 200 characters (Unicode scalar values),
// neither holding a C0 control character or DEL.
Result<std::pair<std::string, std::string>> check_names(std::string_view short_name, std::string_view long_name,
                                                        bool required);

}  // namespace orvalin::structure
