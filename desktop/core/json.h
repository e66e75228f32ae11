// The JSON values exchanged with the desktop front end: null, booleans,
// numbers, strings, arrays and objects. A number keeps the literal it was
// read or built from, so 1, 1.0, -1 and 1e3 stay apart (the command
// arguments accept only plain whole numbers). An object's members stand in
// ascending byte order of their keys, each key once; every writer emits them
// in that order.
//
// `parse` reads one complete document (blanks around it allowed) and fails
// with a text naming the byte offset; nesting deeper than 256 levels fails.
// `dump` writes compact JSON, `dump_indented` two blanks per level, one
// member or element per line, "key": value, {} and [] for empty ones, no
// final newline.
#pragma once

#include <cstdint>
#include "engine/value/expected.h"
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalin::desktop {

class Json {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  struct Member;
  using Array = std::vector<Json>;
  using Object = std::vector<Member>;

  // Defined below, where Member is complete.
  Json() noexcept;  // null
  Json(std::nullptr_t) noexcept;
  Json(bool b) noexcept;
  Json(const char* s);
  Json(std::string s) noexcept;
  Json(std::string_view s);
  Json(uint64_t n);
  Json(int64_t n);
  Json(int n);
  Json(unsigned n);
  // A finite double in its shortest round-trip form; NaN and infinities
  // become null (JSON has no words for them).
  static Json number(double d);
  // A number from its literal; fails when the text is no JSON number.
  static orvdb::expected<Json, std::string> number_literal(std::string_view text);
  static Json array();
  static Json array(Array items);
  // Members sorted by key; of a repeated key the last one stays.
  static Json object();
  static Json object(Object members);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  const bool* if_bool() const noexcept { return kind_ == Kind::Bool ? &bool_ : nullptr; }
  const std::string* if_string() const noexcept { return kind_ == Kind::String ? &text_ : nullptr; }
  // The literal of a number.
  const std::string* if_number() const noexcept { return kind_ == Kind::Number ? &text_ : nullptr; }
  const Array* if_array() const noexcept;
  Array* if_array() noexcept;
  const Object* if_object() const noexcept;

  // A number written as a plain whole number 0..2^64-1 (no sign, fraction or
  // exponent).
  std::optional<uint64_t> as_u64() const noexcept;
  // Any number as a double (nothing for other kinds).
  std::optional<double> as_double() const noexcept;

  // The member of an object (nothing when this is no object or lacks it).
  const Json* find(std::string_view key) const noexcept;
  // Sets a member, keeping the order; turns a null into an empty object.
  // Other kinds are left unchanged.
  Json& set(std::string key, Json value);
  // Appends to an array; turns a null into an empty array.
  Json& push(Json value);

  static orvdb::expected<Json, std::string> parse(std::string_view text);
  std::string dump() const;
  void dump_to(std::string& out) const;
  std::string dump_indented() const;

  friend bool operator==(const Json& a, const Json& b) noexcept;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;  // string or number literal
  std::vector<Json> items_;
  std::vector<Member> members_;
};

struct Json::Member {
  std::string key;
  Json value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Json::Json() noexcept = default;
inline Json::Json(std::nullptr_t) noexcept {}
inline Json::Json(bool b) noexcept : kind_(Kind::Bool), bool_(b) {}
inline Json::Json(const char* s) : kind_(Kind::String), text_(s) {}
inline Json::Json(std::string s) noexcept : kind_(Kind::String), text_(std::move(s)) {}
inline Json::Json(std::string_view s) : kind_(Kind::String), text_(s) {}
inline Json::Json(int n) : Json(static_cast<int64_t>(n)) {}
inline Json::Json(unsigned n) : Json(static_cast<uint64_t>(n)) {}

}  // namespace orvalin::desktop
