// Anchors and their versions inside a u-Bahn: anchor A owns
// v = A * 100000000 .. A * 100000000 + 99999999, version n lies at offset n - 1
// on both lanes.
#include <limits>
#include <set>

#include "core/store/index.h"
#include "core/store/store.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/value/expected.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"
#include "core/store/internal.h"

namespace orvalin::store {
namespace {

using internal::dec;

using error::Error;
using model::Addr;
using model::Lane;
using orvdb::nat::Nat;

// Version 99 999 999 lies at offset 99 999 998, so the last offset of an anchor's range is never
// given out by version_create.
constexpr uint64_t kMaxVersions = kAnchorStride - 1;  // 99 999 999
// The highest anchor whose first version still has a 64-bit v.
constexpr uint64_t kMaxAnchor = std::numeric_limits<uint64_t>::max() / kAnchorStride;

Error anchor_missing(uint64_t anchor, uint64_t realm, uint64_t u) {
  return Error::msg("NOT_FOUND.anchor", {{"anchor", dec(anchor)}, {"realm", dec(realm)}, {"u", dec(u)}});
}

Error no_anchor_left(uint64_t realm, uint64_t u) {
  std::string msg = "R";
  msg += dec(realm);
  msg += " u";
  msg += dec(u);
  msg += ": no anchor number left";
  return Error::invalid(std::move(msg));
}

// For each anchor (v >= stride) of an ascending listing, the cell with the
// highest v, in ascending anchor order.
std::vector<NewestText> fold_newest(std::vector<std::pair<uint64_t, std::string>> cells) {
  std::vector<NewestText> out;
  for (auto& [v, text] : cells) {
    // These cells belong to anchor 0, which is not listed as an anchor.
    if (v < kAnchorStride) continue;
    const uint64_t anchor = v / kAnchorStride;
    // Relies on ascending v: cells of one anchor are neighbours and the later one wins. For v
    // 100000000, 100000001 and 200000000 the result is anchor 1 with v 100000001 and anchor 2 with
    // v 200000000. Unsorted input could list an anchor twice.
    if (!out.empty() && out.back().anchor == anchor) {
      out.back().v = v;
      out.back().text = std::move(text);
    } else {
      out.push_back(NewestText{anchor, v, std::move(text)});
    }
  }
  return out;
}

}  // namespace

// Gives the highest version number with a live cell on either lane, or 0 when there is none. With
// base 200000000, a live NL cell at the base and a live NR cell at 200000004, the result is 4 + 1
// = 5.
Result<uint64_t> Store::top_version(uint64_t realm, uint64_t u, uint64_t anchor) {
  // Nat bounds: the range of the last anchors reaches past 2^64.
  const Nat base = Nat::mul(Nat(anchor), Nat(kAnchorStride));
  const Nat last = Nat::add_u64(base, kAnchorStride - 1);
  uint64_t top = 0;
  for (Lane lane : {Lane::NL, Lane::NR}) {
    ORV_ASSIGN(auto entries, db_->sparse_updates_for_u_range(Nat(realm), Nat(u), base, last, lane.number()));
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      // Deleted cells do not count, so once the top version is deleted on both lanes its number is
      // free again.
      if (it->second.is_tombstone()) continue;
      top = std::max(top, Nat::checked_sub(it->first, base)->small() + 1);
      break;
    }
  }
  return top;
}

// Takes the number after the head's counter, or 1 without a head, skips numbers that are in use,
// and returns the v of the new anchor's first version.
Result<uint64_t> Store::anchor_create(uint64_t realm, uint64_t u, std::string_view text, std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(realm));
  if (text.empty() || text.size() > kMaxTextBytes) return fail(Error::msg("INVALID.anchor_text"));
  ORV_ASSIGN(std::optional<structure::Head> head, u_head(realm, u));
  uint64_t anchor = head ? head->counter : 0;
  // A damaged or foreign head could count past every addressable anchor;
  // numbering on would wrap round into other anchors' cells.
  if (anchor >= kMaxAnchor) return fail(no_anchor_left(realm, u));
  ++anchor;
  while (true) {
    // Live cells can exist in an anchor the counter has not reached. With counter 4 and live cells
    // in anchor 5, the new anchor is 6; without this search its text would land on existing cells.
    ORV_ASSIGN(uint64_t top, top_version(realm, u, anchor));
    if (top == 0) break;
    if (anchor >= kMaxAnchor) return fail(no_anchor_left(realm, u));
    ++anchor;
  }
  ORV_ASSIGN(Addr addr, Addr::new_(realm, u, anchor * kAnchorStride, Lane::NL));

  uint64_t counter = journal_head();
  // From here to finish there is no early return: a failed step skips the next one, and its error
  // goes through finish before it reaches the caller.
  Result<void> outcome = register_(counter, realm, u, anchor, user);
  if (outcome) outcome = put_j(counter, addr, std::string(text), user);
  ORV_TRY(finish(counter, std::move(outcome)));
  return addr.v;
}

// Adds the version after the highest live one on either lane and writes its NL cell. For anchor 2
// with top 5, that is version 6 at v 200000005.
Result<uint64_t> Store::version_create(uint64_t realm, uint64_t u, uint64_t anchor, std::string_view text,
                                       std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(realm));
  if (anchor == 0) return fail(Error::msg("INVALID.meta_anchor_versions"));
  if (text.empty() || text.size() > kMaxTextBytes) return fail(Error::msg("INVALID.version_text"));
  ORV_ASSIGN(uint64_t top, top_version(realm, u, anchor));
  if (top == 0) return fail(anchor_missing(anchor, realm, u));
  // The last anchor's range ends at 2^64 - 1, before its 99 999 999th version.
  if (top >= kMaxVersions || anchor > kMaxAnchor ||
      top > std::numeric_limits<uint64_t>::max() - anchor * kAnchorStride) {
    // Anchor 184467440737 starts at 18446744073700000000 and has 9551615 offsets after that, so it
    // is full at version 9551616. The anchor is tested before the multiplication, which therefore
    // cannot wrap.
    return fail(Error::msg("INVALID.versions_full", {{"anchor", dec(anchor)}}));
  }
  ORV_ASSIGN(Addr addr, Addr::new_(realm, u, anchor * kAnchorStride + top, Lane::NL));

  uint64_t counter = journal_head();
  Result<void> outcome = register_(counter, realm, u, anchor, user);
  if (outcome) outcome = put_j(counter, addr, std::string(text), user);
  ORV_TRY(finish(counter, std::move(outcome)));
  return addr.v;
}

// Deletes by writing an empty value to each live cell of the anchor, on both lanes. A dry run goes
// through the same checks and counts but stops before the first write.
Result<AnchorDeleteCounts> Store::anchor_delete(uint64_t realm, uint64_t u, uint64_t anchor, bool dry_run,
                                                std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(realm));
  if (anchor == 0) return fail(Error::msg("INVALID.meta_anchor_versions"));
  // Cells beyond a 64-bit v cannot be addressed, so such an anchor has none.
  if (anchor > kMaxAnchor) return fail(anchor_missing(anchor, realm, u));
  const uint64_t base = anchor * kAnchorStride;
  // Cuts the range at 2^64 - 1 for the highest anchor, where base + 99999999 would wrap.
  const uint64_t last = base + std::min(kAnchorStride - 1, std::numeric_limits<uint64_t>::max() - base);
  ORV_ASSIGN(std::vector<Addr> cells, live_cells(realm, u, base, last));
  if (cells.empty()) return fail(anchor_missing(anchor, realm, u));

  AnchorDeleteCounts counts;
  std::set<uint64_t> versions;
  for (const Addr& cell : cells) {
    // The set counts a version once even if both lanes hold it: one v with NL and NR gives 1
    // version, 1 NL cell and 1 NR cell.
    versions.insert(cell.v);
    ++(cell.lane == Lane::NL ? counts.nl_cells : counts.nr_cells);
  }
  counts.versions = versions.size();
  counts.head = journal_head();
  if (dry_run) return counts;

  uint64_t counter = journal_head();
  Result<void> outcome;
  for (const Addr& cell : cells) {
    outcome = put_j(counter, cell, std::nullopt, user);
    if (!outcome) break;
  }
  // Replaces the head read before the deletes. On an error the counts are not returned.
  ORV_ASSIGN(counts.head, finish(counter, std::move(outcome)));
  return counts;
}

// Counts anchors with a cell on at least one lane; the set joins the two lanes, and an undefined
// realm gives 0, not an error.
Result<uint64_t> Store::anchor_count(uint64_t realm, uint64_t u) {
  if (!realm_defined(realm)) return uint64_t{0};
  std::set<uint64_t> anchors;
  for (Lane lane : {Lane::NL, Lane::NR}) {
    ORV_ASSIGN(auto cells, list(realm, u, lane));
    for (const auto& [v, text] : cells) {
      if (v >= kAnchorStride) anchors.insert(v / kAnchorStride);
    }
  }
  return static_cast<uint64_t>(anchors.size());
}

// Looks at the NL lane only, so a higher version that exists just on NR does not show here.
Result<std::vector<NewestText>> Store::newest_nl(uint64_t realm, uint64_t u) {
  ORV_ASSIGN(auto cells, list_raw(realm, u, Lane::NL));
  return fold_newest(std::move(cells));
}

// Matches only the first line of each anchor's newest NL text, ignoring case, so a title from an
// older version is not found. Hits follow the order of `realms`, and the search ends once `limit`
// is reached.
Result<std::vector<AnchorHit>> Store::find_anchors(std::string_view query, const std::vector<uint64_t>& realms,
                                                   bool single_u, uint64_t u, uint64_t limit) {
  const std::string needle = orvdb::unicode::lower(orvdb::unicode::trim_white_space(query));
  // An empty needle would be found in every title, so a query of white space alone is refused.
  if (needle.empty()) return fail(Error::msg("INVALID.find_anchor_empty"));
  std::vector<AnchorHit> hits;
  for (uint64_t realm : realms) {
    // Such realms are passed over without an error, and the others in the list are still searched.
    if (reserved_for_content(realm) || !realm_defined(realm)) continue;
    std::vector<uint64_t> us;
    if (single_u) {
      us.push_back(u);
    } else {
      ORV_ASSIGN(std::vector<structure::UBahn> ubahns, ubahn_list(realm));
      for (const structure::UBahn& b : ubahns) us.push_back(b.u);
    }
    for (uint64_t ub : us) {
      ORV_ASSIGN(auto cells, list(realm, ub, Lane::NL));
      for (NewestText& t : fold_newest(std::move(cells))) {
        const std::string_view title = index::first_line(t.text);
        if (orvdb::unicode::lower(title).find(needle) == std::string::npos) continue;
        ORV_ASSIGN(Addr addr, Addr::new_(realm, ub, t.v, Lane::NL));
        hits.push_back(AnchorHit{addr, std::string(title)});
        if (hits.size() >= limit) return hits;
      }
    }
  }
  return hits;
}

}  // namespace orvalin::store
