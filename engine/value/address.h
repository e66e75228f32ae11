// Cell address arithmetic.
//
// A cell is addressed by realm, u and v (all `nat::Nat`, each at least 1).
// Local v runs from 1 to the realm span 10^100; the global v places the v
// ranges of all realms one after the other. This module owns the span and
// the unbounded layout width (built once, shared read-only), the checks of
// positive numbers and local v, and the derived coordinates of a cell
// (`DynAddress`) that a read returns on request. Values below 2^64 are
// computed in machine words; big integers are used only when a value needs
// them.
#pragma once

#include <string_view>

#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::address {

// 10^100: the number of v positions of one realm and the largest local v.
const nat::Nat& realm_span();
// 10^200: the width of a layout without an upper bound.
const nat::Nat& unbounded_width();

// Value "{name} must be > 0" when n is 0.
Result<void> require_positive(std::string_view name, const nat::Nat& n);

// Local v must lie in 1..10^100. `realm` (may be null) names the realm in the
// message of a v beyond the span.
Result<void> validate_local_v(const nat::Nat& local_v, const nat::Nat* realm = nullptr);

// (realm - 1) * 10^100 + local v. The realm must be at least 1; local v is
// not checked.
nat::Nat global_v_unchecked(const nat::Nat& realm, const nat::Nat& local_v);

struct NPair {
  nat::Nat G;   // u + v
  nat::Nat NL;  // G^2 - u
  nat::Nat NR;  // G^2 + v
};
NPair n_pair(const nat::Nat& u, const nat::Nat& v);

// The derived coordinates of one cell; v is the global v.
struct DynAddress {
  nat::Nat realm;
  nat::Nat u;
  nat::Nat v_local;
  nat::Nat v;
  nat::Nat G;
  nat::Nat station;        // v - 1
  nat::Nat stufenbreite;   // u + 2
  nat::Nat stufe;          // (v - 1) div (u + 2) + 1
  nat::Nat stufenstation;  // (v - 1) mod (u + 2)
  nat::Nat NL;
  nat::Nat NR;

  // A Dict of the 11 fields in order ("realm" ... "NR").
  val::Val to_val() const;
  // Sets "_dyn_realm" ... "_dyn_NR" in a Dict (existing keys keep their
  // place); any other value is left unchanged.
  void flatten_into(val::Val& dict) const;
};

// Checks realm ("realm_id") and u, then local v, and derives the coordinates.
Result<DynAddress> dynadron_address(const nat::Nat& realm, const nat::Nat& u, const nat::Nat& local_v);

}  // namespace orvdb::address
