// Set operations on ascending posting lists of cell numbers.
//
// Index look-ups and full-text candidate searches yield ascending sequences
// of `nat::Nat`; these merge and intersect them into new sequences.
#pragma once

#include <span>
#include <vector>

#include "engine/value/nat.h"

namespace orvdb::setops {

// Ascending union without duplicates (also of duplicates within one input).
std::vector<nat::Nat> union_sorted(std::span<const nat::Nat> a, std::span<const nat::Nat> b);

// Ascending multiset intersection: a value appears as often as in both
// inputs. A much longer input is searched by bisection instead of merged.
std::vector<nat::Nat> intersect_sorted(std::span<const nat::Nat> a, std::span<const nat::Nat> b);

}  // namespace orvdb::setops
