// u-Bahns: listing, creation and renaming with unique short names, clearing.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/heads.h"
#include "core/store/live_us.h"
#include "core/store/store.h"
#include "engine/maint/livecell.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "engine/value/unicode.h"
#include "core/store/internal.h"

namespace orvalin::store {

using error::Error;

namespace {

using internal::name_key;

// One wording for a missing u-Bahn, shared by renaming and clearing.
Error ubahn_not_found(uint64_t realm, uint64_t u) {
  return Error::msg("NOT_FOUND.ubahn", {{"u", std::to_string(u)}, {"realm", std::to_string(realm)}});
}

// Appends the u-Bahns of lo..hi (both included) in ascending u.
Result<void> collect_ubahns(Store& store, uint64_t realm, uint64_t lo, uint64_t hi,
                            std::vector<structure::UBahn>& out) {
  return for_each_live_u(store, realm, lo, hi, [&store, realm, &out](uint64_t u) -> Result<void> {
    // A number can have live cells but no head, or nothing at all; both are left out of the list
    // without an error.
    ORV_ASSIGN(std::optional<structure::Head> head, store.u_head(realm, u));
    if (head) out.push_back(structure::UBahn{u, std::move(head->short_), std::move(head->long_), head->counter});
    return {};
  });
}

}  // namespace

// Calls visit in ascending u and stops at the first error. Wide ranges are halved and halves
// without live cells dropped, so 1..2^60 shrinks to spans of 256 after 52 halvings instead of
// being walked. Within a short span visit also gets numbers that have no live cell, so the
// callback must cope with those.
Result<void> for_each_live_u(Store& s, uint64_t realm, uint64_t lo, uint64_t hi,
                             const std::function<Result<void>(uint64_t u)>& visit) {
  // Spans up to this many u numbers are visited one by one.
  constexpr uint64_t kScanSpan = 256;
  // An empty range. It has to be caught first, because hi - lo is unsigned and would wrap to a
  // huge span.
  if (hi < lo) return {};
  if (hi - lo >= kScanSpan) {
    ORV_ASSIGN(bool any, orvdb::db::maint::has_live_cells(s.db(), orvdb::nat::Nat(realm), orvdb::nat::Nat(lo),
                                                          orvdb::nat::Nat(hi)));
    if (!any) return {};
    // Written this way because lo + hi could overflow. For 1..1000 mid is 500, giving 1..500 and
    // 501..1000, with no number lost or visited twice.
    const uint64_t mid = lo + (hi - lo) / 2;
    ORV_TRY(for_each_live_u(s, realm, lo, mid, visit));
    return for_each_live_u(s, realm, mid + 1, hi, visit);
  }
  // The end test sits in the body: with hi at the largest uint64_t a condition u <= hi would hold
  // forever.
  for (uint64_t u = lo;; ++u) {
    ORV_TRY(visit(u));
    if (u == hi) break;
  }
  return {};
}

// The realm counter is the upper bound, so a head above it is not listed. A realm without a head,
// or with counter 0, gives an empty list. One unreadable head within the range fails the whole
// call.
Result<std::vector<structure::UBahn>> Store::ubahn_list(uint64_t realm) {
  ORV_TRY(require_content_realm(realm));
  ORV_ASSIGN(std::optional<structure::Head> rhead, realm_head(realm));
  std::vector<structure::UBahn> out;
  if (!rhead || rhead->counter == 0) return out;
  ORV_TRY(collect_ubahns(*this, realm, 1, rhead->counter, out));
  return out;
}

// Compares name_key forms, which ignore case and outer blanks. except_u lets a u-Bahn keep its own
// name on a rename. A blank name returns before the list is read, so it passes even where a
// damaged head would make the listing fail.
Result<void> Store::require_unique_ubahn_name(uint64_t realm, std::optional<uint64_t> except_u,
                                              std::string_view short_name) {
  // Blank names never collide, whether or not the caller trimmed them.
  const std::string key = name_key(short_name);
  if (key.empty()) return {};
  ORV_ASSIGN(std::vector<structure::UBahn> list, ubahn_list(realm));
  for (const structure::UBahn& b : list) {
    if (except_u && b.u == *except_u) continue;
    if (name_key(b.short_) == key) {
      return fail(Error::msg("NAME_TAKEN.ubahn_short", {{"name", std::string(short_name)}, {"u", std::to_string(b.u)}}));
    }
  }
  return {};
}

// Takes the number after the realm counter and moves past those that already have a head. With the
// counter at 3 and a head planted at 4, the new u-Bahn is 5. Nothing is written until the name and
// the number are settled.
Result<uint64_t> Store::ubahn_create(uint64_t realm, std::string_view short_name, std::string_view long_name,
                                     std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(realm));
  ORV_ASSIGN(auto names, structure::check_names(short_name, long_name, false));
  ORV_TRY(require_unique_ubahn_name(realm, std::nullopt, names.first));
  ORV_ASSIGN(std::optional<structure::Head> rhead, realm_head(realm));
  uint64_t u = rhead ? rhead->counter + 1 : 1;
  while (true) {
    // A counter at the top of the range wraps to 0, which is no u-Bahn.
    ORV_TRY(model::Addr::new_(realm, u, kUHeadV, model::Lane::NL));
    ORV_ASSIGN(std::optional<structure::Head> taken, u_head(realm, u));
    if (!taken) break;
    ++u;
  }

  structure::Head head;
  head.short_ = std::move(names.first);
  head.long_ = std::move(names.second);
  uint64_t counter = journal_head();
  auto write = [&]() -> Result<void> {
    // Writes the new head, then lets register_ raise the realm counter to u. Anchor 0 means that
    // there is no content yet, so the two steps make two journal entries.
    ORV_TRY(write_u_head(counter, realm, u, head, user));
    return register_(counter, realm, u, 0, user);
  };
  Result<void> outcome = write();
  ORV_TRY(finish(counter, std::move(outcome)));
  return u;
}

// Changes the names inside the loaded head and writes it back, so the counter and further keys
// survive. Returns the new journal head, not the u.
Result<uint64_t> Store::ubahn_set_names(uint64_t realm, uint64_t u, std::string_view short_name,
                                        std::string_view long_name, std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(realm));
  ORV_ASSIGN(auto names, structure::check_names(short_name, long_name, false));
  ORV_ASSIGN(std::optional<structure::Head> head, u_head(realm, u));
  if (!head) return fail(ubahn_not_found(realm, u));
  ORV_TRY(require_unique_ubahn_name(realm, u, names.first));
  head->short_ = std::move(names.first);
  head->long_ = std::move(names.second);
  uint64_t counter = journal_head();
  Result<void> outcome = write_u_head(counter, realm, u, *head, user);
  return finish(counter, std::move(outcome));
}

// Needs an existing head, unlike clear_ubahns, which takes numbers without one. A dry run is also
// refused on a read-only store, since the check for writing comes first.
Result<ClearCounts> Store::ubahn_clear(uint64_t realm, uint64_t u, bool dry_run, std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(realm));
  ORV_ASSIGN(std::optional<structure::Head> head, u_head(realm, u));
  if (!head) return fail(ubahn_not_found(realm, u));
  return clear_ubahns(realm, {u}, dry_run, user);
}

// Deletes the cells of the given u-Bahns except their heads and sets the head counters to 0, all
// in one write. The realm counter is not touched, so cleared numbers are not handed out again. A
// number listed twice would have its cells counted twice.
Result<ClearCounts> Store::clear_ubahns(uint64_t realm, const std::vector<uint64_t>& us, bool dry_run,
                                        std::string_view user) {
  // Everything is collected before the first delete, so a dry run only reads.
  ClearCounts counts;
  std::vector<model::Addr> doomed;
  for (uint64_t u : us) {
    ORV_ASSIGN(std::vector<model::Addr> cells, live_cells(realm, u, 1, UINT64_MAX));
    // A set per u-Bahn, because one anchor can own several cells: two versions and an NR side at
    // anchor 1 count once.
    std::set<uint64_t> anchors;
    for (const model::Addr& a : cells) {
      if (a.v == kUHeadV && a.lane == model::Lane::NL) continue;
      // Cells below the first anchor are deleted and counted as cells, but belong to no anchor.
      if (a.v >= kAnchorStride) anchors.insert(a.v / kAnchorStride);
      doomed.push_back(a);
    }
    counts.anchors += anchors.size();
  }
  counts.cells = doomed.size();
  if (dry_run) {
    counts.head = journal_head();
    return counts;
  }

  uint64_t counter = journal_head();
  auto write = [&]() -> Result<void> {
    for (const model::Addr& a : doomed) ORV_TRY(put_j(counter, a, std::nullopt, user));
    for (uint64_t u : us) {
      ORV_ASSIGN(std::optional<structure::Head> head, u_head(realm, u));
      // Skipping a counter that is already 0 means that clearing an empty u-Bahn adds no journal
      // entry.
      if (!head || head->counter == 0) continue;
      head->counter = 0;
      ORV_TRY(write_u_head(counter, realm, u, *head, user));
    }
    return {};
  };
  Result<void> outcome = write();
  ORV_ASSIGN(counts.head, finish(counter, std::move(outcome)));
  return counts;
}

}  // namespace orvalin::store
