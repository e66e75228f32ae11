// Realm maps of MATH layouts: which logical realms a layout has placed in
// which physical realms of the database.
//
// A `MathRealmExtent` maps a run of consecutive logical realms onto a run of
// consecutive physical realms of the same length. A `MathRealmMap` holds a
// layout's extents normalised by `coalesce_math_extents` (sorted by logical
// start, disjoint in both ranges, continuing runs merged), with the layout
// id, the mapping fingerprint and the realm auto limit. Its value form has
// the contract "ORVDB_MATH_REALMMAP_V015"; its state fingerprint (SHA-256 of
// the sorted ASCII-only JSON of that form) changes with any field.
//
// Extents and maps are values built only through `make`/`from_val`, which
// enforce the invariants; a map grows by being rebuilt from its old extents
// plus new ones. Every number is a big integer; ranges are inclusive. A
// failed call returns its error and builds nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/value/bigint.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::mathlayout {

using big::BigInt;

inline constexpr std::string_view kRealmMapContract = "ORVDB_MATH_REALMMAP_V015";

// LayoutState "{name} must be a positive integer" when n < 1.
Result<void> require_positive(std::string_view name, const BigInt& n);

struct MathRealmExtent {
  BigInt logical_start;
  BigInt logical_end;
  BigInt physical_start;
  BigInt physical_end;

  // LayoutState "{field} must be a positive integer",
  // "MathRealmExtent: logical_end < logical_start",
  // "MathRealmExtent: physical_end < physical_start",
  // "MathRealmExtent: logical and physical length must be identical".
  static Result<MathRealmExtent> make(BigInt logical_start, BigInt logical_end, BigInt physical_start,
                                      BigInt physical_end);
  // Key "'{field}'" for the first of the four missing or not an integer
  // (also for a value that is not a Dict); then make.
  static Result<MathRealmExtent> from_val(const val::Val& value);
  val::Val to_val() const;

  bool contains_logical(const BigInt& x) const { return logical_start <= x && x <= logical_end; }
  // The physical realm of logical realm x, or none outside the extent.
  std::optional<BigInt> resolve(const BigInt& x) const;

  friend bool operator==(const MathRealmExtent&, const MathRealmExtent&) = default;
};

// Sorted by (logical start, logical end), overlap-checked in both ranges,
// then runs that continue each other logically and physically merged.
// LayoutState "Math RealmMap has overlapping logical extents",
// "Math RealmMap has overlapping physical extents".
Result<std::vector<MathRealmExtent>> coalesce_math_extents(std::vector<MathRealmExtent> extents);

struct MathRealmMap {
  BigInt layout_id;
  std::string mapping_fingerprint;  // stored untrimmed, not blank
  std::vector<MathRealmExtent> extents;
  BigInt realm_auto_limit;

  // LayoutState "layout_id must be a positive integer",
  // "mapping_fingerprint must not be empty", "realm_auto_limit must be > 0";
  // the errors of coalesce_math_extents.
  static Result<MathRealmMap> make(BigInt layout_id, std::string mapping_fingerprint,
                                   std::vector<MathRealmExtent> extents, BigInt realm_auto_limit);
  // LayoutState "unknown Math RealmMap contract"; Key "'layout_id'",
  // "'mapping_fingerprint'"; Value "invalid realm_auto_limit" (4096 when
  // missing); an "extents" entry that is not a List means no extents; the
  // first failing extent's error; then make.
  static Result<MathRealmMap> from_val(const val::Val& value);
  // contract, layout_id, mapping_fingerprint, realm_auto_limit, extents.
  val::Val to_val() const;
  std::string state_fingerprint() const;

  // The number of mapped logical realms.
  BigInt mapped_count() const;
  // The physical realm of a logical realm, or none when unmapped.
  // LayoutState "logical_realm must be a positive integer".
  Result<std::optional<BigInt>> resolve(const BigInt& logical_realm) const;

  friend bool operator==(const MathRealmMap&, const MathRealmMap&) = default;
};

}  // namespace orvdb::mathlayout
