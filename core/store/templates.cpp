// Import templates in the system realm and the export realm's entries.
#include <algorithm>
#include <limits>

#include "core/store/store.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "engine/value/unicode.h"
#include "core/store/internal.h"

namespace orvalin::store {

using error::Error;
using model::Addr;
using model::Lane;
using orvdb::nat::Nat;

namespace {

using internal::dec;
using internal::kSystemRealmName;

// The templates' u-Bahn in the system realm; the dialogue languages in talk.h use 2 to 8 of the
// same realm.
constexpr uint64_t kTemplatesU = 1;

Error no_entry(uint64_t anchor) { return Error::msg("NOT_FOUND.export_entry", {{"anchor", dec(anchor)}}); }

// Only the two u-Bahnen that export_init sets up are valid: 1 for export profiles, 2 for Pandoc
// templates.
Result<void> require_export_u(uint64_t u) {
  if (u != 1 && u != 2) return fail(Error::msg("INVALID.export_u"));
  return {};
}

}  // namespace

Result<std::vector<std::pair<uint64_t, ladestation::Template>>> Store::templates() {
  std::vector<std::pair<uint64_t, ladestation::Template>> out;
  // The realm is created by the first template_save, so a store without it has an empty list, not
  // an error.
  if (!realm_defined(kSystemRealm)) return out;
  ORV_ASSIGN(auto cells, list_raw(kSystemRealm, kTemplatesU, Lane::NL));
  for (auto& [v, text] : cells) {
    // Values below one stride belong to anchor 0, which never holds a template.
    if (v < kAnchorStride) continue;
    // A cell that does not parse is skipped without an error. template_save therefore cannot take
    // the next free v from this list.
    auto t = ladestation::Template::from_cell(text);
    if (t) out.emplace_back(v, std::move(*t));
  }
  std::vector<std::string> keys;
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    keys.push_back(orvdb::unicode::lower(out[i].second.name));
    order[i] = i;
  }
  // Sorts indices, so each lower-case key is computed once. Names that differ only in case have
  // equal keys and keep the order list_raw gave them.
  std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<std::pair<uint64_t, ladestation::Template>> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// Overwrites the template whose trimmed name is equal, case included, or else takes a new anchor
// above all live cells. Returns the v written, not the anchor number.
Result<uint64_t> Store::template_save(const ladestation::Template& tpl) {
  ORV_TRY(require_content_writable());
  ORV_TRY(tpl.validate());
  ORV_ASSIGN(std::string cell, tpl.to_cell());

  const std::string_view name = orvdb::unicode::trim_white_space(tpl.name);
  ORV_ASSIGN(auto listed, templates());
  std::optional<uint64_t> v;
  for (const auto& [at, t] : listed) {
    if (orvdb::unicode::trim_white_space(t.name) == name) {
      v = at;
      break;
    }
  }
  if (!v) {
    // Above every live cell, parsed as a template or not.
    uint64_t high = 0;
    if (realm_defined(kSystemRealm)) {
      ORV_ASSIGN(auto live, live_cells(kSystemRealm, kTemplatesU, 0, std::numeric_limits<uint64_t>::max()));
      for (const Addr& a : live)
        if (a.lane == Lane::NL) high = std::max(high, a.v);
    }
    // Rounds down to the start of the anchor: a highest v of 400'000'017 gives base 400'000'000
    // and the new v 500'000'000. With no live cell, base is 0 and the first template lands on
    // 100'000'000.
    const uint64_t base = high - high % kAnchorStride;
    // Checked before the addition, which would otherwise wrap round to a small v.
    if (base > std::numeric_limits<uint64_t>::max() - kAnchorStride)
      return fail(Error::msg("INVALID.versions_full", {{"anchor", dec(base / kAnchorStride)}}));
    v = base + kAnchorStride;
  }

  // The lambda catches a failure of either step as a value, so that commit_or_rollback sees it. An
  // ORV_TRY directly in the method would return past the rollback.
  Result<void> outcome = [&]() -> Result<void> {
    if (!realm_defined(kSystemRealm)) {
      ORV_TRY(db().create_realm(Nat(kSystemRealm), std::string(kSystemRealmName), "", std::nullopt, Nat(0)));
    }
    return write_cell(Addr{kSystemRealm, kTemplatesU, *v, Lane::NL}, cell);
  }();
  ORV_TRY(commit_or_rollback(std::move(outcome)));
  return *v;
}

// Returns false when no listed template has the trimmed name. Cells that do not parse are not
// listed and so cannot be deleted here.
Result<bool> Store::template_delete(std::string_view name) {
  ORV_TRY(require_content_writable());
  const std::string_view wanted = orvdb::unicode::trim_white_space(name);
  ORV_ASSIGN(auto listed, templates());
  for (const auto& [v, t] : listed) {
    if (orvdb::unicode::trim_white_space(t.name) != wanted) continue;
    ORV_TRY(commit_or_rollback(write_cell(Addr{kSystemRealm, kTemplatesU, v, Lane::NL}, std::nullopt)));
    return true;
  }
  return false;
}

Result<uint64_t> Store::export_init(std::string_view user) {
  ORV_TRY(require_content_writable());
  if (realm_defined(kExportRealm)) {
    // Nothing to create, but the call still goes through commit_or_rollback, and the journal head
    // comes back unchanged.
    ORV_TRY(commit_or_rollback(Result<void>{}));
    return journal_head();
  }
  // Running journal number: the realm_create row takes head + 1 and the writes below carry on from
  // there.
  uint64_t counter = journal_head();
  Result<void> outcome = [&]() -> Result<void> {
    model::JournalEntry created = entry(model::Op::realm_create, Addr{kExportRealm, 0, 0, Lane::NL}, user, "Export");
    created.seq = ++counter;
    ORV_TRY(db().create_realm(Nat(kExportRealm), "Export", "", std::nullopt, Nat(0)));
    ORV_TRY(journal(created));
    structure::Head profiles;
    profiles.short_ = "Exportprofile";
    ORV_TRY(write_u_head(counter, kExportRealm, 1, profiles, user));
    structure::Head pandoc;
    pandoc.short_ = "Vorlagen";
    pandoc.long_ = "Pandoc-Vorlagen";
    ORV_TRY(write_u_head(counter, kExportRealm, 2, pandoc, user));
    structure::Head head;
    head.short_ = "Export";
    head.long_ = "Exportprofile und Vorlagen (Orvalin)";
    // Matches the two u-Bahnen written above, 1 and 2.
    head.counter = 2;
    return write_realm_head(counter, kExportRealm, head, user);
  }();
  return finish(counter, std::move(outcome));
}

// Without an anchor it creates a new entry, with one it adds a version to that entry. Both ways
// return the anchor number, not the v of the version.
Result<uint64_t> Store::export_item_save(uint64_t u, std::optional<uint64_t> anchor, std::string_view text,
                                         std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_export_u(u));
  if (!realm_defined(kExportRealm)) ORV_TRY(export_init(user));
  if (!anchor) {
    ORV_ASSIGN(uint64_t v, anchor_create(kExportRealm, u, text, user));
    return v / kAnchorStride;
  }
  // Anchor 0 is the u-Bahn's meta anchor (its head lives there), never an
  // entry.
  if (*anchor == 0) return fail(no_entry(0));
  ORV_ASSIGN(uint64_t top, top_version(kExportRealm, u, *anchor));
  // A live version of anchor 1 or higher has a v of at least one stride, so 0 can only mean that
  // there is none. Without this check a deleted or invented number could be given a version.
  if (top == 0) return fail(no_entry(*anchor));
  ORV_TRY(version_create(kExportRealm, u, *anchor, text, user));
  return *anchor;
}

Result<uint64_t> Store::export_item_delete(uint64_t u, uint64_t anchor, std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_export_u(u));
  if (!realm_defined(kExportRealm) || anchor == 0) return fail(no_entry(anchor));
  ORV_ASSIGN(std::vector<uint64_t> vs, cell_vs(kExportRealm, u, Lane::NL));
  std::vector<uint64_t> mine;
  // Integer division groups the versions: 100'000'000 to 199'999'999 all give anchor 1.
  for (uint64_t v : vs)
    if (v / kAnchorStride == anchor) mine.push_back(v);
  if (mine.empty()) return fail(no_entry(anchor));
  uint64_t counter = journal_head();
  Result<void> outcome = [&]() -> Result<void> {
    // Each version gets its own journalled delete, and finish closes them as one outcome, so an
    // entry is not left half deleted.
    for (uint64_t v : mine) ORV_TRY(put_j(counter, Addr{kExportRealm, u, v, Lane::NL}, std::nullopt, user));
    return {};
  }();
  return finish(counter, std::move(outcome));
}

}  // namespace orvalin::store
