// One step of a change-watch loop: wait until the journal moves (or the
// health generation changes, or the time-out ends), read the new journal
// entries and reduce them to what a front end acts on: the changed cells,
// their realms, whether realms themselves changed, and up to which journal
// number. Two forms: over a logged-in client connection (long-poll `wait`,
// then `journal` pages), and inside the process that hosts the server (its
// shared state directly).
//
// A step changes nothing: after an error nothing is classified, and repeating
// the step with the same `since` reads the same entries again. The caller
// owns the loop, its threads and its events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/net/client.h"
#include "core/serve/shared.h"
#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::watch {

// Journal entries are read in pages of this many.
inline constexpr uint64_t kPage = 1000;

// What a run of journal entries changed.
struct Changes {
  std::vector<uint64_t> realms;     // with content changes, ascending
  std::vector<model::Addr> addrs;   // distinct changed cells, first seen first
  uint64_t head = 0;                // entries were read up to this number
  bool system = false;              // a realm was created or a realm head changed
  friend bool operator==(const Changes&, const Changes&) = default;
};

// No Changes when the journal did not move; then the health generation
// (0: that side keeps no health history).
using Watch = std::pair<std::optional<Changes>, uint64_t>;

// Entry by entry: puts and deletes on the realm-head realm set `system`;
// other puts and deletes outside `filter` (when given; an empty one keeps
// nothing) are skipped, the rest add their realm and, when the address is
// valid, their cell. A realm creation sets `system` whatever the filter;
// hidden entries change nothing.
Changes classify(std::span<const model::JournalEntry> entries, const std::optional<std::set<uint64_t>>& filter,
                 uint64_t head);

// Long-polls with `wait` (at most `timeout_ms`), then reads the entries after
// `since` in pages. The errors of the wait and of any page, as they are; what
// earlier pages gave is dropped then. An empty page, or one that does not
// move past `since`, ends the paging early.
Result<Watch> watch_health(client::Client& client, uint64_t since, uint64_t timeout_ms,
                           const std::optional<std::set<uint64_t>>& filter, std::optional<uint64_t> health);

// Waits on the server's shared state (its long-poll, cut to its wait cut),
// then reads the new entries under the server lock, one page per lock hold.
// The health number is the shared state's history's generation read after
// the wait. A set `cancel` (with Shared::interrupt_waits) ends the wait at
// once. INTERNAL.lock, or the store's read error.
Result<Watch> watch_hosted_health(server::Shared& shared, uint64_t since, std::chrono::milliseconds timeout,
                                  std::optional<uint64_t> health, const std::atomic<bool>* cancel = nullptr);

}  // namespace orvalin::watch
