/*
 * Builds, checks and queries the map from logical to physical realms, and converts it to and from
 * its value form. Input read by from_val passes through the same make functions as input from
 * code, so both meet the same checks. MathRealmMap::make hands its extents to
 * coalesce_math_extents, and the sorted, disjoint list that this returns is what the binary search
 * in MathRealmMap::resolve relies on. Changing an extent list in place would bypass these checks.
 */
#include "engine/math/mathlayout.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "engine/math/mathexpr_map.h"
#include "engine/value/unicode.h"

namespace orvdb::mathlayout {

namespace {

error::Error layout_state(std::string m) { return error::Error(error::Kind::LayoutState, std::move(m)); }

error::Error missing_key(std::string_view key) {
  return error::Error(error::Kind::Key, val::Val::str(key).py_repr());
}

// A string is returned bare, without the quotes that its repr would add; any other value is
// compared by its repr.
std::string text_or_repr(const val::Val& v) {
  if (const std::string* s = v.if_str()) return *s;
  return v.py_repr();
}

}  // namespace

Result<void> require_positive(std::string_view name, const BigInt& n) {
  if (n.sign() < 1) return fail(layout_state(std::string(name) + " must be a positive integer"));
  return {};
}

Result<MathRealmExtent> MathRealmExtent::make(BigInt logical_start, BigInt logical_end, BigInt physical_start,
                                              BigInt physical_end) {
  ORV_TRY(require_positive("logical_start", logical_start));
  ORV_TRY(require_positive("logical_end", logical_end));
  ORV_TRY(require_positive("physical_start", physical_start));
  ORV_TRY(require_positive("physical_end", physical_end));
  if (logical_end < logical_start) return fail(layout_state("MathRealmExtent: logical_end < logical_start"));
  if (physical_end < physical_start) return fail(layout_state("MathRealmExtent: physical_end < physical_start"));
  // The ranges are inclusive, so equal differences mean equal lengths: 10..14 and 100..104 both
  // differ by 4 and hold 5 realms.
  if (logical_end - logical_start != physical_end - physical_start)
    return fail(layout_state("MathRealmExtent: logical and physical length must be identical"));
  return MathRealmExtent{std::move(logical_start), std::move(logical_end), std::move(physical_start),
                         std::move(physical_end)};
}

Result<MathRealmExtent> MathRealmExtent::from_val(const val::Val& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"logical_start", "logical_end", "physical_start",
                                                            "physical_end"};
  std::array<BigInt, 4> n;
  // The order of kKeys decides which missing field is reported first, and it must match the
  // parameter order of make, because the numbers are passed on by index.
  for (size_t i = 0; i < kKeys.size(); ++i) {
    const val::Val* entry = value.get(kKeys[i]);
    std::optional<BigInt> b = entry ? entry->as_bigint() : std::nullopt;
    if (!b) return fail(missing_key(kKeys[i]));
    n[i] = std::move(*b);
  }
  return make(std::move(n[0]), std::move(n[1]), std::move(n[2]), std::move(n[3]));
}

val::Val MathRealmExtent::to_val() const {
  val::Dict d;
  d.reserve(4);
  d.emplace_back("logical_start", val::Val::from_bigint(logical_start));
  d.emplace_back("logical_end", val::Val::from_bigint(logical_end));
  d.emplace_back("physical_start", val::Val::from_bigint(physical_start));
  d.emplace_back("physical_end", val::Val::from_bigint(physical_end));
  return val::Val(std::move(d));
}

// The offset into the logical run is added to the physical start. With 10..14 mapped to 100..104,
// realm 12 gives 100 + (12 - 10) = 102.
std::optional<BigInt> MathRealmExtent::resolve(const BigInt& x) const {
  if (!contains_logical(x)) return std::nullopt;
  return physical_start + (x - logical_start);
}

// Works in three passes: logical overlaps, physical overlaps, then merging. The checks must come
// first, since the merge pass compares neighbours only for exact continuation and moves the
// extents out of the input.
Result<std::vector<MathRealmExtent>> coalesce_math_extents(std::vector<MathRealmExtent> extents) {
  std::stable_sort(extents.begin(), extents.end(), [](const MathRealmExtent& a, const MathRealmExtent& b) {
    if (a.logical_start != b.logical_start) return a.logical_start < b.logical_start;
    return a.logical_end < b.logical_end;
  });
  // Starting at 0 works because realms count from 1. After sorting, comparing each start with the
  // previous end is enough to find an overlap, and a shared end realm counts as one: 1..5 and 5..8
  // fail.
  BigInt last(0);
  for (const MathRealmExtent& e : extents) {
    if (e.logical_start <= last) return fail(layout_state("Math RealmMap has overlapping logical extents"));
    last = e.logical_end;
  }
  // Physical order can differ from logical order, so it needs its own sort. Pointers avoid copying
  // the big integers and leave the logical order of extents alone; they stay valid because extents
  // is not changed until this check is done.
  std::vector<std::pair<const BigInt*, const BigInt*>> physical;
  physical.reserve(extents.size());
  for (const MathRealmExtent& e : extents) physical.emplace_back(&e.physical_start, &e.physical_end);
  std::sort(physical.begin(), physical.end(), [](const auto& a, const auto& b) {
    if (*a.first != *b.first) return *a.first < *b.first;
    return *a.second < *b.second;
  });
  last = BigInt(0);
  for (const auto& [start, end] : physical) {
    if (*start <= last) return fail(layout_state("Math RealmMap has overlapping physical extents"));
    last = *end;
  }

  std::vector<MathRealmExtent> out;
  out.reserve(extents.size());
  const BigInt one(1);
  for (MathRealmExtent& e : extents) {
    if (!out.empty()) {
      MathRealmExtent& prev = out.back();
      // Both sides must continue. 1..3 on 10..12 and 4..5 on 13..14 become 1..5 on 10..14, but
      // with 4..5 on 20..21 the two stay apart, as one offset could no longer describe them.
      if (prev.logical_end + one == e.logical_start && prev.physical_end + one == e.physical_start) {
        // The starts are copied, not moved, because prev is also the target of the assignment.
        ORV_ASSIGN(prev, MathRealmExtent::make(prev.logical_start, std::move(e.logical_end), prev.physical_start,
                                               std::move(e.physical_end)));
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<MathRealmMap> MathRealmMap::make(BigInt layout_id, std::string mapping_fingerprint,
                                        std::vector<MathRealmExtent> extents, BigInt realm_auto_limit) {
  ORV_TRY(require_positive("layout_id", layout_id));
  // Trimming serves only this test; the text is stored as given, so later comparisons see its
  // outer white space.
  if (unicode::trim_space(mapping_fingerprint).empty())
    return fail(layout_state("mapping_fingerprint must not be empty"));
  if (realm_auto_limit.sign() < 1) return fail(layout_state("realm_auto_limit must be > 0"));
  ORV_ASSIGN(std::vector<MathRealmExtent> normal, coalesce_math_extents(std::move(extents)));
  return MathRealmMap{std::move(layout_id), std::move(mapping_fingerprint), std::move(normal),
                      std::move(realm_auto_limit)};
}

Result<MathRealmMap> MathRealmMap::from_val(const val::Val& value) {
  const val::Val* contract = value.get("contract");
  // The contract is checked before any other field is read, so a value of another format is
  // reported as such and not as a missing key.
  if (!contract || text_or_repr(*contract) != kRealmMapContract)
    return fail(layout_state("unknown Math RealmMap contract"));
  const val::Val* id_entry = value.get("layout_id");
  std::optional<BigInt> layout_id = id_entry ? id_entry->as_bigint() : std::nullopt;
  if (!layout_id) return fail(missing_key("layout_id"));
  const val::Val* fp = value.get("mapping_fingerprint");
  if (!fp) return fail(missing_key("mapping_fingerprint"));
  BigInt limit(mathexpr::kDefaultRealmAutoLimit);
  // A missing limit takes the default, but one that is present and not an integer is an error.
  // Zero and negative limits are left for make to refuse.
  if (const val::Val* l = value.get("realm_auto_limit")) {
    auto b = l->as_bigint();
    if (!b) return fail(error::Error::value("invalid realm_auto_limit"));
    limit = std::move(*b);
  }
  std::vector<MathRealmExtent> extents;
  if (const val::Val* list = value.get("extents"); list && list->is_list()) {
    extents.reserve(list->if_list()->size());
    for (const val::Val& item : *list->if_list()) {
      ORV_ASSIGN(MathRealmExtent e, MathRealmExtent::from_val(item));
      extents.push_back(std::move(e));
    }
  }
  // py_str accepts a fingerprint that is not a string by taking its text form; make then refuses
  // it if that text is blank.
  return make(std::move(*layout_id), fp->py_str(), std::move(extents), std::move(limit));
}

val::Val MathRealmMap::to_val() const {
  val::List list;
  list.reserve(extents.size());
  for (const MathRealmExtent& e : extents) list.push_back(e.to_val());
  val::Dict d;
  d.reserve(5);
  d.emplace_back("contract", val::Val::str(kRealmMapContract));
  d.emplace_back("layout_id", val::Val::from_bigint(layout_id));
  d.emplace_back("mapping_fingerprint", val::Val(mapping_fingerprint));
  d.emplace_back("realm_auto_limit", val::Val::from_bigint(realm_auto_limit));
  d.emplace_back("extents", val::Val(std::move(list)));
  return val::Val(std::move(d));
}

// The hash is taken over the normalised extents, so two maps with the same fields and mapping
// agree even if their runs were supplied in different pieces. validate_plan uses it to notice a
// changed map.
std::string MathRealmMap::state_fingerprint() const { return mathexpr::json_fingerprint(to_val()); }

BigInt MathRealmMap::mapped_count() const {
  BigInt n(0);
  const BigInt one(1);
  // Inclusive ends need the extra one: 10..14 adds 4 + 1 = 5.
  for (const MathRealmExtent& e : extents) n = n + (e.logical_end - e.logical_start) + one;
  return n;
}

Result<std::optional<BigInt>> MathRealmMap::resolve(const BigInt& logical_realm) const {
  ORV_TRY(require_positive("logical_realm", logical_realm));
  // Extents are sorted by logical start and disjoint: only the last one
  // starting at or below the realm can hold it.
  auto after = std::upper_bound(extents.begin(), extents.end(), logical_realm,
                                [](const BigInt& x, const MathRealmExtent& e) { return x < e.logical_start; });
  // No extent starts at or below the realm; this also covers an empty map and keeps std::prev from
  // stepping before the beginning.
  if (after == extents.begin()) return std::optional<BigInt>();
  return std::prev(after)->resolve(logical_realm);
}

}  // namespace orvdb::mathlayout
