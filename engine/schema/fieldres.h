// Field resolution for cell addresses: which declared field (name, type,
// enum table) a cell at (realm, u, v) has, given the layout in force at
// (realm, u), the layout's kind and placements, the realm's shapes and
// extension fields, and for CUSTOM layouts a registered plug-in.
//
// Two forms of the one rule set:
// - `FieldResolver`, built once per (realm, u) by `Db::field_resolver`, holds
//   what does not depend on v (the COLUMN field, the PACKED offset table) and
//   is then asked for many v; it falls back to the per-address query where
//   it cannot precompute (CUSTOM, unreadable placements). COLUMN and PACKED
//   fields it holds carry v = 1, not the address's v.
// - `Db::field_meta_for_address`, the per-address query, memoised in the
//   handle's caches (class 6, `Caches::field_meta`, 248 bytes counted per
//   entry), negative answers included, errors never. The memo is emptied
//   with the other decode caches (`Db::clear_decode_caches`), which every
//   schema change runs; above 49152 entries it drops the entries whose
//   last use is at or below the median.
//
// The handle's methods are declared in engine/schema/db.h and defined in
// fieldres.cpp. A resolver points into the handle's schema maps: it is
// valid while they are unchanged, and is held for one operation only.
//
// Errors of the per-address query (the resolver never fails to build):
//   Key 'u', Value "invalid COLUMN u: {repr}"    unreadable COLUMN placement u
//   Key 'span'                                    PACKED span missing or 0
//   Value "invalid offset: {repr}"                unreadable PACKED offset
//   Schema "unknown data type '{type}'"           placement or plug-in type
//   a plug-in's own error                         CUSTOM field_type failed
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/schema/defs.h"
#include "engine/storage/caches.h"
#include "engine/value/codec.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db {
class Db;
}  // namespace orvdb::db

namespace orvdb::schema {

// The name of a layout placement: its "name" entry when the placement is a
// Dict that has one (a Str's text, else the value's repr), else `fallback`
// ("u{u}" for COLUMN, "offset_{offset}" for PACKED).
std::string name_or(const LayoutField& placement, std::string_view fallback);

}  // namespace orvdb::schema

namespace orvdb::db::layout {

// The per-address memo holds at most this many entries before a trim.
inline constexpr size_t kFieldMetaLimit = 49152;

// A memoised answer in `Caches::field_meta`; `tick` is its last use on the
// caches' use clock (`Caches::field_meta_lookups`), changed only under the
// caches lock.
struct FieldMetaEntry final : Decoded {
  explicit FieldMetaEntry(std::optional<codec::FieldDef> f, uint64_t t) : field(std::move(f)), tick(t) {}
  std::optional<codec::FieldDef> field;
  mutable uint64_t tick;
};

// The memo key of (realm, u, v): the three numbers as LEB128, one after
// another (each is self-delimiting).
std::string field_meta_key(const nat::Nat& realm, const nat::Nat& u, const nat::Nat& v);

// An answer of `FieldResolver::get`: none, a field shared with the resolver
// or the schema maps, or a field owned by the answer.
class FieldRef {
 public:
  FieldRef() = default;
  static FieldRef shared(const codec::FieldDef* field) {
    FieldRef r;
    r.shared_ = field;
    return r;
  }
  static FieldRef owned(std::optional<codec::FieldDef> field) {
    FieldRef r;
    r.owned_ = std::move(field);
    return r;
  }

  const codec::FieldDef* get() const noexcept { return owned_ ? &*owned_ : shared_; }
  explicit operator bool() const noexcept { return get() != nullptr; }
  const codec::FieldDef& operator*() const noexcept { return *get(); }
  const codec::FieldDef* operator->() const noexcept { return get(); }
  bool is_owned() const noexcept { return owned_.has_value(); }

 private:
  const codec::FieldDef* shared_ = nullptr;
  std::optional<codec::FieldDef> owned_;
};

// The fields of one (realm, u), precomputed where they do not depend on v.
struct FieldResolver {
  // No layout covers (realm, u): only extension fields are declared.
  struct NoLayout {};
  // A CLASSIC layout: the shape it names, null when it names none or the
  // shape does not exist.
  struct Classic {
    nat::Nat realm;
    const schema::ShapeDef* shape = nullptr;
  };
  // A COLUMN layout: the placement of this u (v = 1), the same for every v.
  struct Column {
    std::optional<codec::FieldDef> field;
  };
  // A PACKED layout: fields by offset (v - 1) mod span, ascending offset,
  // one per offset (the first placement of an offset wins; v = 1). v 0
  // names no cell and has no field, here and in the per-address query.
  struct Packed {
    nat::Nat span;
    std::vector<std::pair<uint64_t, codec::FieldDef>> fields;
  };
  // CUSTOM, or placements that cannot be read: every v asks
  // `Db::field_meta_for_address`.
  struct PerAddress {};

  std::variant<NoLayout, Classic, Column, Packed, PerAddress> variant;

  // The declared field of v. Only PerAddress fails (with the per-address
  // query's error); its answers are owned, all others shared.
  Result<FieldRef> get(const Db& db, const nat::Nat& realm, const nat::Nat& u, const nat::Nat& v) const;
};

// A coordinate from a value, as Python's int(): Type "int() argument must
// be a string or a number, not {repr}" when it does not convert; a negative
// integer gives 0.
Result<nat::Nat> coord(const val::Val& value);

}  // namespace orvdb::db::layout
