// The schema's definition records: realms, shapes (record types made of typed
// fields), extensions (typed fields of a realm beyond its base fields),
// secondary indexes and layouts, with their constructors, every check, and
// their value forms (`to_val` writes a Dict, `from_val` reads one back).
//
// All functions here are pure: they take values and return a record or an
// error and never touch a database. A record that fails a check is not built.
// Records are plain values with implicit special members (the database handle
// holds them by value); a copy is a deep copy.
//
// Ids (shape, index and layout ids, default shapes) are unsigned 64-bit
// numbers that must lie in 0..2^63-1; realm, v and u numbers are `nat::Nat`
// of any size and are written as Int or, beyond 64 bits, as a big integer.
//
// Errors raised by the readers (d is the value read; a value that is not a
// Dict reads as a Dict without keys):
//   Key         the missing key in single quotes, e.g. 'fields'
//   Value       "{key}: positive integer expected" (required natural numbers)
//   Corruption  "{key}: ID {repr} outside 0..2^63-1" (`req_id`)
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value/bigint.h"
#include "engine/value/codec.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::schema {

// 2^63-1, the largest id.
inline constexpr uint64_t kMaxId = 9223372036854775807ULL;
// The `contract` entry of the schema tree.
inline constexpr std::string_view kSchemaContract = "ORVDB027_SCHEMA_V1";

// ---- Dict readers shared by the from_val functions -------------------------

// The value under key, or Key naming the key.
Result<const val::Val*> req(const val::Val& d, std::string_view key);
// An Int in 0..2^63-1; Key when missing, Corruption
// "{key}: ID {repr} outside 0..2^63-1" for anything else.
Result<uint64_t> req_id(const val::Val& d, std::string_view key);
// A Str's text; None or missing give ""; other values their py_repr text.
std::string opt_str(const val::Val& d, std::string_view key);

// ---- Fields ----------------------------------------------------------------

// Dict v, name, type, then enum (only with a table), description (only when
// not empty).
val::Val field_to_val(const codec::FieldDef& field);
// Reads a field's value form. v is not range-tested here. Schema
// "invalid field FieldDef(...)" for an unknown type name; enum errors as
// `codec::enum_from_val`.
Result<codec::FieldDef> field_from_val(const val::Val& d);
// "FieldDef(v=1, name='x', type='u8', enum=None, description='')".
std::string field_repr(const nat::Nat& v, std::string_view name, std::string_view type_text,
                       const std::optional<codec::EnumTable>& enum_, std::string_view description);

// ---- Realms ----------------------------------------------------------------

struct RealmDef {
  nat::Nat realm_id;
  std::string name;
  std::string description;
  std::optional<uint64_t> default_shape_id;  // the realm's base shape
  nat::Nat base_reserve_to;                  // 0: no reserve

  val::Val to_val() const;
  // No range checks: a realm 0 reads back (creation refuses it).
  static Result<RealmDef> from_val(const val::Val& d);
};

// ---- Shapes ----------------------------------------------------------------

struct ShapeDef {
  uint64_t shape_id = 0;
  nat::Nat realm_id;
  std::string name;
  std::string description;
  std::vector<codec::FieldDef> fields;  // ascending v, unique v and names

  // Sorts the fields by v. Value "shape_id too large (max 2^63-1)";
  // Schema "duplicate v in shape", "duplicate field name in shape",
  // "invalid field {field_repr}; local v must be in 1..10^100".
  static Result<ShapeDef> make(uint64_t shape_id, nat::Nat realm_id, std::string name,
                               std::vector<codec::FieldDef> fields, std::string description);
  val::Val to_val() const;
  // Schema "fields must be a list"; then the checks of `make`.
  static Result<ShapeDef> from_val(const val::Val& d);

  // The field with exactly this v; direct position for BASE shapes.
  const codec::FieldDef* by_v(const nat::Nat& v) const;
  // The first field with this exact name.
  const codec::FieldDef* by_name(std::string_view name) const;
};

// ---- Extensions ------------------------------------------------------------

struct ExtensionDef {
  nat::Nat realm_id;
  nat::Nat v;
  codec::TypeCode type = codec::TypeCode::Bytes;
  std::string name;  // as given; may be empty
  std::optional<codec::EnumTable> enum_;
  std::string description;
  codec::FieldDef field;  // name "v{v}" when `name` is empty

  // Value "realm_id must be > 0"; RealmLimit from the local v check;
  // Schema "unknown extension type '{type}'"; enum errors.
  static Result<ExtensionDef> make(nat::Nat realm_id, nat::Nat v, std::string_view type_name, std::string name,
                                   const val::Val& enum_value, std::string description);
  val::Val to_val() const;
  static Result<ExtensionDef> from_val(const val::Val& d);
  codec::FieldDef as_field() const { return field; }
};

// ---- Indexes ---------------------------------------------------------------

struct IndexDef {
  static constexpr uint8_t VALUE = 0;
  static constexpr uint8_t TOKEN = 1;
  static constexpr uint8_t TRIGRAM = 2;
  static constexpr uint8_t FULLTEXT = 3;

  uint64_t index_id = 0;
  nat::Nat realm_id;
  std::string name;
  std::string description;
  uint8_t kind = VALUE;
  nat::Nat v;                        // the field of a VALUE index, else 0
  std::optional<nat::Nat> source_v;  // the source field of the text kinds
  val::Val options = val::Val::dict();

  // FULLTEXT is written as a TOKEN record with its definition under
  // "v024_kind", "v024_source_v" and "v024_options".
  val::Val to_val() const;
  // Kind and options are normalised again; their errors pass on.
  static Result<IndexDef> from_val(const val::Val& d);
};

// ---- Layouts ---------------------------------------------------------------

struct LayoutKind {
  enum Code : uint8_t { CLASSIC = 0, COLUMN = 1, PACKED = 2, CUSTOM = 3 };
  Code code = CLASSIC;

  constexpr LayoutKind() noexcept = default;
  constexpr LayoutKind(Code c) noexcept : code(c) {}  // NOLINT: implicit by design
  constexpr operator Code() const noexcept { return code; }

  // Trimmed and upper-cased; Schema "unknown layout type '{TEXT}'".
  static Result<LayoutKind> parse(std::string_view text);
  // A stored kind byte; none outside 0..3.
  static std::optional<LayoutKind> from_code(uint8_t b) noexcept;
  // "CLASSIC", "COLUMN", "PACKED" or "CUSTOM".
  const char* name() const noexcept;
};

// A read-only view of one element of a layout's params["fields"]. Borrows the
// layout's value: valid while the layout lives unchanged.
struct LayoutField {
  const val::Val* f = nullptr;  // a non-Dict reads as a Dict without keys

  // Key 'u'; Value "invalid COLUMN u: {repr}"; a negative u gives 0.
  Result<nat::Nat> u() const;
  // As `u`, negative values kept.
  Result<big::BigInt> u_raw() const;
  // 0 when missing; Value "invalid offset: {repr}".
  Result<int64_t> offset() const;
  std::string name() const;       // "field" when missing
  std::string type_name() const;  // "bytes" when missing
  // Schema "unknown data type '{type}'"; enum errors.
  Result<codec::FieldDef> to_field(const nat::Nat& v, std::string name) const;
};

struct LayoutDef {
  uint64_t layout_id = 0;
  nat::Nat realm_id;
  std::string name;
  LayoutKind kind;
  nat::Nat u_start;
  std::optional<nat::Nat> u_end;  // none: open-ended
  int64_t priority = 0;
  std::optional<uint64_t> shape_id;
  nat::Nat base_reserve_to;
  val::Val params = val::Val::dict();    // always a Dict
  val::Val spacemap = val::Val::dict();  // always a Dict
  std::string plugin;
  std::string description;

  // Value "layout_id must be > 0", "layout_id too large (max 2^63-1)",
  // "shape_id too large (max 2^63-1)", "realm_id must be > 0",
  // "u_start must be > 0", "u_end must be > 0"; Schema "unknown layout type
  // '{TEXT}'", "u_end must be >= u_start"; RealmLimit for base_reserve_to.
  // params and spacemap that are not Dicts become empty Dicts.
  static Result<LayoutDef> make(uint64_t layout_id, nat::Nat realm_id, std::string name, std::string_view kind_text,
                                nat::Nat u_start, std::optional<nat::Nat> u_end, int64_t priority,
                                std::optional<uint64_t> shape_id, nat::Nat base_reserve_to, val::Val params,
                                val::Val spacemap, std::string plugin, std::string description);
  val::Val to_val() const;
  static Result<LayoutDef> from_val(const val::Val& d);

  // u_end - u_start; 10^200 when open-ended.
  nat::Nat width() const;
  // params["span"] > 0, else Key 'span'.
  Result<nat::Nat> packed_span() const;
  // One view per element of params["fields"] when it is a List.
  std::vector<LayoutField> fields() const;
  // Priority, then the narrower is greater, then layout_id.
  static std::strong_ordering sort_cmp(const LayoutDef& a, const LayoutDef& b);
};

}  // namespace orvdb::schema
