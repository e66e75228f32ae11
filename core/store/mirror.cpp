// How a mirror follows its server: replayed journal entries, the backfill of
// a newly subscribed realm and the purge of one no longer subscribed.
#include <map>
#include <string>

#include "core/store/live_us.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "core/store/internal.h"

namespace orvalin::store {

using error::Error;
using model::Addr;
using model::Op;
using orvdb::nat::Nat;

namespace {

using internal::dec;

constexpr std::string_view kHeadsRealmName = "orvalin-koepfe";

// Realms no server journals: accounts, meta, tokens, grants, templates, the
// system texts and the search realms. 44450 (heads) is not among them: a
// mirror must receive the heads.
bool never_journalled(uint64_t realm) {
  return (realm >= kFirstSystemRealm && realm < kHeadsRealm) || realm == kSearchRealm || realm == kSearchMapRealm;
}

Result<void> refuse_reserved(const std::vector<RemoteEntry>& entries) {
  for (const RemoteEntry& r : entries) {
    if (never_journalled(r.entry.addr.realm)) {
      return fail(Error::msg("RESERVED.realm", {{"realm", dec(r.entry.addr.realm)}}));
    }
  }
  return {};
}

bool writes_cell(Op op) { return op == Op::put || op == Op::delete_; }

}  // namespace

Result<uint64_t> Store::apply_remote(const std::vector<RemoteEntry>& entries) {
  if (role() != StoreRole::mirror || is_archive()) return fail(Error::msg("INVALID.mirror_only_apply"));
  ORV_TRY(refuse_reserved(entries));
  // The whole batch is checked before the first write.
  uint64_t expected = journal_head() + 1;
  for (const RemoteEntry& r : entries) {
    if (r.entry.seq != expected) {
      return fail(Error::msg("BAD_REQUEST.journal_gap", {{"expected", dec(expected)}, {"received", dec(r.entry.seq)}}));
    }
    if (writes_cell(r.entry.op)) {
      const Addr& a = r.entry.addr;
      ORV_TRY(Addr::new_(a.realm, a.u, a.v, a.lane));
    }
    ++expected;
  }
  if (entries.empty()) return journal_head();

  const SearchState search_before = search_;
  auto write = [&]() -> Result<void> {
    for (const RemoteEntry& r : entries) {
      const model::JournalEntry& e = r.entry;
      const uint64_t realm = e.addr.realm;
      if (writes_cell(e.op)) {
        // A realm subscribed after its creation gets new entries before its
        // backfill: it is defined now and named by the backfill.
        if (!realm_defined(realm)) {
          ORV_TRY(db().create_realm(Nat(realm), std::string(realm == kHeadsRealm ? kHeadsRealmName : ""), "",
                                    std::nullopt, Nat(0)));
        }
        ORV_TRY(write_cell(e.addr, r.text));
      } else if (e.op == Op::realm_create && !realm_defined(realm)) {
        ORV_TRY(db().create_realm(Nat(realm), e.name, "", std::nullopt, Nat(0)));
      }
      ORV_TRY(journal(e));
    }
    return {};
  };
  Result<void> outcome = write();
  auto head = finish(entries.back().entry.seq, std::move(outcome));
  if (!head) search_ = search_before;
  return head;
}

Result<uint64_t> Store::apply_backfill(uint64_t realm, const std::vector<RemoteEntry>& entries) {
  if (role() != StoreRole::mirror || is_archive()) return fail(Error::msg("INVALID.mirror_only_fetch"));
  if (never_journalled(realm)) return fail(Error::msg("RESERVED.realm", {{"realm", dec(realm)}}));
  ORV_TRY(refuse_reserved(entries));

  std::optional<std::string> name;
  std::map<Addr, const std::optional<std::string>*> final_state;
  for (const RemoteEntry& r : entries) {
    const model::JournalEntry& e = r.entry;
    if (e.addr.realm != realm) continue;
    if (e.op == Op::realm_create) {
      name = e.name;
    } else if (writes_cell(e.op)) {
      ORV_ASSIGN(Addr a, Addr::new_(e.addr.realm, e.addr.u, e.addr.v, e.addr.lane));
      final_state[a] = &r.text;
    }
  }

  const SearchState search_before = search_;
  auto write = [&]() -> Result<void> {
    auto def = db().realms.find(Nat(realm));
    if (def == db().realms.end()) {
      ORV_TRY(db().create_realm(Nat(realm), name.value_or(""), "", std::nullopt, Nat(0)));
    } else if (def->second.name.empty() && name && !name->empty()) {
      // Defined unnamed by a write that came before this backfill.
      const auto old = def->second;
      ORV_TRY(db().store_realm_def(Nat(realm), *name, old.description, old.default_shape_id, old.base_reserve_to));
    }
    for (const auto& [addr, text] : final_state) ORV_TRY(write_cell(addr, *text));
    return {};
  };
  Result<void> outcome = write();
  auto head = finish(journal_head(), std::move(outcome));
  if (!head) {
    search_ = search_before;
    return fail(std::move(head.error()));
  }
  return static_cast<uint64_t>(final_state.size());
}

Result<uint64_t> Store::purge_realm(uint64_t realm) {
  if (role() != StoreRole::mirror || is_archive()) return fail(Error::msg("INVALID.mirror_only"));
  if (reserved_for_content(realm) || !realm_defined(realm)) return uint64_t{0};

  // Every live cell, not only those the mirror's journal names: backfilled
  // cells have no journal row of their own.
  std::vector<Addr> live;
  ORV_TRY(for_each_live_u(*this, realm, 1, UINT64_MAX, [this, realm, &live](uint64_t u) -> Result<void> {
    ORV_ASSIGN(std::vector<Addr> cells, live_cells(realm, u, 1, UINT64_MAX));
    live.insert(live.end(), cells.begin(), cells.end());
    return {};
  }));

  uint64_t texts = 0;
  const SearchState search_before = search_;
  auto write = [&]() -> Result<void> {
    for (const Addr& a : live) {
      ORV_ASSIGN(std::optional<std::string> text, read_raw(a));
      if (text) ++texts;
      ORV_TRY(write_cell(a, std::nullopt));
    }
    return {};
  };
  Result<void> outcome = write();
  auto head = finish(journal_head(), std::move(outcome));
  if (!head) {
    search_ = search_before;
    return fail(std::move(head.error()));
  }
  return texts;
}

}  // namespace orvalin::store
