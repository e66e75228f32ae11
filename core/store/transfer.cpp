// The two bulk writes: a cell import into an empty u-Bahn and the transfer
// of a realm made offline.
#include <algorithm>
#include <map>
#include <string>

#include "core/store/heads.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "core/store/internal.h"

namespace orvalin::store {

using error::Error;
using model::Addr;
using model::Lane;

namespace {

using internal::dec;

// Prefix put before the transfer id to form the realm's description. With id "t" the description
// is "orvalin-transfer:t", and a continued transfer has to match it as a whole.
constexpr std::string_view kTransferMarker = "orvalin-transfer:";
constexpr size_t kTransferIdMax = 100;

// Both parts count: v 2 on the NR lane is an ordinary cell, so it blocks an import and is written
// like any other text.
bool is_u_head(uint64_t v, Lane lane) { return v == kUHeadV && lane == Lane::NL; }

}  // namespace

Result<std::pair<uint64_t, uint64_t>> Store::import_cells(uint64_t realm, uint64_t u,
                                                          const std::vector<ImportCell>& cells,
                                                          std::string_view user) {
  std::vector<ImportCellView> views;
  views.reserve(cells.size());
  for (const ImportCell& c : cells) views.push_back(ImportCellView{c.v, c.lane, c.text});
  return import_cells(realm, u, std::span<const ImportCellView>(views), user);
}

// Checks the whole batch before the first write, then writes it as one unit. The result is the
// pair of the first journal number used by this import and the journal head after it.
Result<std::pair<uint64_t, uint64_t>> Store::import_cells(uint64_t realm, uint64_t u,
                                                          std::span<const ImportCellView> cells,
                                                          std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(realm));
  if (cells.empty()) return fail(Error::msg("INVALID.import_nothing"));
  // Only the NL head may be there already: any other live cell (an NR cell
  // at v 2 included) would be overwritten by the import.
  ORV_ASSIGN(std::vector<Addr> live, live_cells(realm, u, 1, UINT64_MAX));
  for (const Addr& a : live) {
    if (!is_u_head(a.v, a.lane)) {
      return fail(Error::msg("NOT_FREE.ubahn_written", {{"realm", dec(realm)}, {"u", dec(u)}}));
    }
  }
  // Full pass over the input while nothing is written yet; it also finds the largest anchor. The
  // division drops the version, so v 700000004 belongs to anchor 7, and a v below kAnchorStride
  // gives 0.
  uint64_t top_anchor = 0;
  for (const ImportCellView& c : cells) {
    if (is_u_head(c.v, c.lane)) return fail(Error::msg("RESERVED.import_head"));
    // A text of exactly kMaxTextBytes passes. An empty text passes too, whereas
    // transfer_realm_owned refuses it.
    if (c.v == 0 || c.text.size() > kMaxTextBytes) {
      return fail(Error::msg("INVALID.import_cell", {{"v", dec(c.v)}, {"bytes", dec(c.text.size())}}));
    }
    // Called for its check alone. The write loop builds the same addresses with plain braces and
    // relies on this pass.
    ORV_TRY(Addr::new_(realm, u, c.v, c.lane));
    top_anchor = std::max(top_anchor, c.v / kAnchorStride);
  }

  // Has to be read before the write. The helpers advance counter by reference, so the first entry
  // takes the number after the current head.
  const uint64_t first = journal_head() + 1;
  uint64_t counter = journal_head();
  const SearchState search_before = search_;
  auto write = [&]() -> Result<void> {
    // One call with the largest anchor covers the batch. It comes before the cells, so the journal
    // shows the head upkeep first and then one put per cell.
    ORV_TRY(register_(counter, realm, u, top_anchor, user));
    // One piece copied at a time.
    for (const ImportCellView& c : cells)
      ORV_TRY(put_j(counter, Addr{realm, u, c.v, c.lane}, std::string(c.text), user));
    return {};
  };
  Result<void> outcome = write();
  // Runs after a failed write as well: finish receives the outcome and returns either the new
  // journal head or the error. The search state is put back separately below.
  auto head = finish(counter, std::move(outcome));
  if (!head) {
    search_ = search_before;
    return fail(std::move(head.error()));
  }
  return std::pair{first, *head};
}

// With create set, makes the realm, marks it with the transfer id and fills it. Without create,
// goes on filling a realm that carries the same mark, so a request whose reply was lost can be
// repeated. In that mode name and owner are not used. Returns the journal head and the number of
// cells sent, including those that were already stored.
Result<std::pair<uint64_t, uint64_t>> Store::transfer_realm_owned(uint64_t realm, std::string_view name,
                                                                  std::string_view transfer_id, bool create,
                                                                  const std::vector<TransferCell>& cells,
                                                                  std::string_view user,
                                                                  std::optional<uint64_t> owner) {
  ORV_TRY(require_content_writable());
  if (transfer_id.empty() || transfer_id.size() > kTransferIdMax) return fail(Error::msg("INVALID.transfer_id"));
  const std::string marker = std::string(kTransferMarker) + std::string(transfer_id);

  std::string short_name;
  if (create) {
    // The last argument makes the short name mandatory; the u-Bahn calls pass false and accept a
    // blank one. The name comes back trimmed, so " Travel " is stored as "Travel".
    ORV_ASSIGN(auto names, structure::check_names(name, "", true));
    short_name = std::move(names.first);
    ORV_ASSIGN(RealmCheck check, realm_check(realm, short_name));
    const CheckScope place = role() == StoreRole::server ? CheckScope::Server : CheckScope::ThisDb;
    ORV_TRY(check.into_result(realm, short_name, place));
  } else {
    auto def = db().realms.find(orvdb::nat::Nat(realm));
    // A reserved realm never carries a marker from here, but a crafted
    // description must not open one to transfers.
    if (def == db().realms.end() || def->second.description != marker || reserved_for_content(realm)) {
      return fail(Error::msg("NOT_FOUND.transfer_realm", {{"realm", dec(realm)}}));
    }
  }

  std::map<uint64_t, uint64_t> top_anchor;  // u -> largest anchor among its cells
  for (const TransferCell& c : cells) {
    ORV_ASSIGN(Addr addr, Addr::new_(realm, c.u, c.v, c.lane));
    if (c.text.empty() || c.text.size() > kMaxTextBytes) {
      return fail(Error::msg("INVALID.transfer_text", {{"addr", addr.to_string()}, {"bytes", dec(c.text.size())}}));
    }
    // When continuing, a stored text must equal the sent one, or the call ends before anything is
    // written. Heads are exempt because they are merged further down, and a realm about to be
    // created has no texts to compare.
    if (!create && !is_u_head(c.v, c.lane)) {
      ORV_ASSIGN(std::optional<std::string> stored, get_text(addr));
      if (stored && *stored != c.text) return fail(Error::msg("CONFLICT.transfer_text", {{"addr", addr.to_string()}}));
    }
    // The lookup inserts 0 for a new u, so a u-Bahn that gets only a head or cells below the first
    // anchor is still registered.
    uint64_t& top = top_anchor[c.u];
    top = std::max(top, c.v / kAnchorStride);
  }

  uint64_t counter = journal_head();
  const SearchState search_before = search_;
  auto write = [&]() -> Result<void> {
    if (create) {
      model::JournalEntry created = entry(model::Op::realm_create, Addr{realm, 0, 0, Lane::NL}, user, short_name);
      created.seq = ++counter;
      ORV_TRY(db().create_realm(orvdb::nat::Nat(realm), short_name, marker, std::nullopt, orvdb::nat::Nat(0)));
      ORV_TRY(journal(created));
      // Part of the same write as the realm itself, so a later failure, such as a bad head text,
      // leaves no ownership behind.
      if (owner) ORV_TRY(take_ownership(*owner, realm));
    }
    // Must precede the cells: the head merge below reads the counter raised here. With a cell at
    // anchor 1 and a sent head counting 4, the result is max(1, 4) = 4.
    for (const auto& entry : top_anchor) ORV_TRY(register_(counter, realm, entry.first, entry.second, user));
    for (const TransferCell& c : cells) {
      const Addr addr{realm, c.u, c.v, c.lane};
      if (!is_u_head(c.v, c.lane)) {
        ORV_TRY(put_j(counter, addr, c.text, user));
        continue;
      }
      // The first time the head text is parsed. A malformed one therefore fails after the realm
      // was created, and finish has to undo that.
      ORV_ASSIGN(structure::Head sent, structure::Head::parse_ubahn(c.text));
      ORV_ASSIGN(std::optional<structure::Head> stored, u_head(realm, c.u));
      // Starting from the stored head keeps what the sent one does not replace. Names come from
      // the sender, while the counter only rises: stored 9 and sent 4 stay 9.
      structure::Head head = stored ? std::move(*stored) : structure::Head{};
      head.short_ = std::move(sent.short_);
      head.long_ = std::move(sent.long_);
      head.counter = std::max(head.counter, sent.counter);
      ORV_TRY(write_u_head(counter, realm, c.u, head, user));
    }
    return {};
  };
  Result<void> outcome = write();
  auto head = finish(counter, std::move(outcome));
  if (!head) {
    search_ = search_before;
    return fail(std::move(head.error()));
  }
  return std::pair{*head, static_cast<uint64_t>(cells.size())};
}

}  // namespace orvalin::store
