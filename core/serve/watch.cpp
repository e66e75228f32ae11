/*
 * Turns journal movement into a short account of what changed. Both watch functions wait first
 * and, if the journal did not move, return only the health generation. Otherwise they gather
 * entries page by page from `since` and pass the whole run to classify in one call. The client
 * form passes its caller's filter on, while the in-process form uses none. Nothing is kept between
 * calls, so the caller carries its position on from `head`.
 */
#include "core/serve/watch.h"

#include <algorithm>

#include "core/store/store.h"

namespace orvalin::watch {

Changes classify(std::span<const model::JournalEntry> entries, const std::optional<std::set<uint64_t>>& filter,
                 uint64_t head) {
  Changes out;
  out.head = head;
  std::set<uint64_t> realms;
  // A set beside the list keeps de-duplication linear in the entries.
  std::set<model::Addr> seen;
  for (const model::JournalEntry& e : entries) {
    switch (e.op.value()) {
      case model::Op::put:
      case model::Op::delete_: {
        const uint64_t realm = e.addr.realm;
        // Tested before the filter, so a head change is reported even when the filter leaves this
        // realm out.
        if (realm == store::kHeadsRealm) {
          out.system = true;
          continue;
        }
        if (filter && !filter->contains(realm)) continue;
        realms.insert(realm);
        auto addr = model::Addr::new_(realm, e.addr.u, e.addr.v, e.addr.lane);
        // The realm is noted by now, so an invalid address loses only its cell.
        if (addr && seen.insert(*addr).second) out.addrs.push_back(*addr);
        break;
      }
      case model::Op::realm_create:
        out.system = true;
        break;
      case model::Op::hidden:
        break;
    }
  }
  out.realms.assign(realms.begin(), realms.end());
  return out;
}

Result<Watch> watch_health(client::Client& client, uint64_t since, uint64_t timeout_ms,
                           const std::optional<std::set<uint64_t>>& filter, std::optional<uint64_t> health) {
  ORV_ASSIGN(auto waited, client.wait_health(since, timeout_ms, health));
  const auto [journal_head, changed, gen] = waited;
  if (!changed) return Watch{std::nullopt, gen};
  std::vector<model::JournalEntry> entries;
  while (since < journal_head) {
    ORV_ASSIGN(std::vector<model::JournalEntry> page, client.journal(since, kPage));
    // A page that does not move on would repeat itself for ever.
    if (page.empty() || page.back().seq <= since) break;
    since = page.back().seq;
    entries.insert(entries.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  }
  // Pages are not cut at the wait's head, so they may run past it: head 2 and a last entry 5 give
  // 5. If paging stops at 3 with head 10, the result is 10.
  return Watch{classify(entries, filter, std::max(since, journal_head)), gen};
}

Result<Watch> watch_hosted_health(server::Shared& shared, uint64_t since, std::chrono::milliseconds timeout,
                                  std::optional<uint64_t> health, const std::atomic<bool>* cancel) {
  ORV_ASSIGN(auto waited, shared.wait_health(since, timeout, health, cancel));
  const uint64_t gen = shared.health().generation();
  const auto [moved, head] = waited;
  if (!moved) return Watch{std::nullopt, gen};
  std::vector<model::JournalEntry> entries;
  uint64_t at = since;
  while (at < head) {
    std::vector<model::JournalEntry> page;
    {
      // The lock is held for one page only, so writers get in between.
      ORV_ASSIGN(auto store, shared.lock());
      // Asks for no more than is left up to `head`: from 0 to 2500 the limits are 1000, 1000 and
      // 500.
      ORV_ASSIGN(page, store->journal_since(at, std::min(kPage, head - at)));
    }
    if (page.empty() || page.back().seq <= at) break;
    at = page.back().seq;
    entries.insert(entries.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  }
  return Watch{classify(entries, std::nullopt, head), gen};
}

}  // namespace orvalin::watch
