// Realms as a whole: listing, the number and name check before a creation,
// creation with u-Bahn 1, renaming and clearing.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/heads.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "engine/value/unicode.h"
#include "core/store/internal.h"

namespace orvalin::store {

using error::Error;

namespace {

using internal::name_key;

using NamedRealms = std::vector<std::pair<uint64_t, std::string>>;

// Numbers a new realm may never take.
bool reserved_for_new(uint64_t n) { return n == 0 || n == kSnapshotRealm || reserved_for_content(n); }

// System realms the realm list leaves out (44451 and 44452 are shown): the
// ones content operations refuse.
bool hidden_from_list(uint64_t n) { return reserved_for_content(n); }

// The form in which two realm names are compared.

RealmCheck check_against(uint64_t number, std::string_view name, const std::function<bool(uint64_t)>& taken,
                         const NamedRealms& names) {
  // Number and name are judged independently, so a caller learns of both collisions at once. The
  // suggestions are always filled in; they equal the wish when it is free, apart from the trimmed
  // name and a number 0.
  RealmCheck check;
  if (reserved_for_new(number)) {
    check.realm_free = false;
    // Zero is no real wish, so the search for a suggestion starts at 1 instead.
    if (number == 0) number = 1;
  } else {
    check.realm_free = !taken(number);
  }

  // A number near the top of the range may have no free successor; the
  // search then goes on from 1 rather than wrapping into the reserved 0.
  uint64_t n = number;
  while (reserved_for_new(n) || taken(n)) n = (n == UINT64_MAX) ? 1 : n + 1;
  check.suggest_realm = n;

  // The keys are made once here, because every candidate tried below is compared with all of them.
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& entry : names) keys.push_back(name_key(entry.second));
  auto used = [&keys](std::string_view candidate) {
    const std::string k = name_key(candidate);
    for (const std::string& key : keys) {
      if (key == k) return true;
    }
    return false;
  };

  check.name_free = !used(name);
  const std::string base(orvdb::unicode::trim_white_space(name));
  std::string candidate = base;
  // Counts from 2 until the whole candidate is unused. With "Notes" and "notes (2)" taken, "NOTES"
  // becomes "NOTES (3)", in the caller's own spelling.
  for (uint64_t i = 2; used(candidate); ++i) candidate = base + " (" + std::to_string(i) + ")";
  check.suggest_name = std::move(candidate);
  return check;
}

}  // namespace

RealmCheck realm_check_in(uint64_t number, std::string_view name, const NamedRealms& numbers,
                          const NamedRealms& names) {
  // Looks at the numbers alone; the names that come with this list play no part in the name check.
  auto taken = [&numbers](uint64_t n) {
    for (const auto& entry : numbers) {
      if (entry.first == n) return true;
    }
    return false;
  };
  return check_against(number, name, taken, names);
}

Result<NamedRealms> Store::realms() {
  NamedRealms out;
  for (const auto& [id, def] : db().realms) {
    // A realm number that does not fit in 64 bits cannot be addressed here and is left out.
    const std::optional<uint64_t> n = id.to_u64();
    if (!n || hidden_from_list(*n)) continue;
    out.emplace_back(*n, listed_name(*n, def.name));
  }
  return out;
}

std::optional<std::string> Store::realm_list_name(uint64_t realm) {
  // Follows the same rules as realms(), so a realm missing from the list has no list name either.
  if (hidden_from_list(realm)) return std::nullopt;
  auto it = db().realms.find(orvdb::nat::Nat(realm));
  if (it == db().realms.end()) return std::nullopt;
  return listed_name(realm, it->second.name);
}

std::string Store::listed_name(uint64_t realm, const std::string& engine_name) {
  // A damaged or missing head only loses the nicer name.
  if (auto head = realm_head(realm); head && *head && !(*head)->short_.empty()) return (*head)->short_;
  return engine_name;
}

Result<RealmCheck> Store::realm_check(uint64_t number, std::string_view name) {
  ORV_ASSIGN(NamedRealms list, realms());
  // Asks the store instead of the list for the number, so a realm that the list hides still counts
  // as taken. Names are compared with the listed ones only.
  return check_against(number, name, [this](uint64_t n) { return realm_defined(n); }, list);
}

Result<std::pair<uint64_t, uint64_t>> Store::create_realm_owned(uint64_t number, std::string_view short_name,
                                                                std::string_view long_name, std::string_view user,
                                                                std::optional<uint64_t> owner) {
  // Comes first, so a store that may not be written refuses before the names are looked at.
  ORV_TRY(require_content_writable());
  ORV_ASSIGN(auto names, structure::check_names(short_name, long_name, true));
  const std::string short_ = std::move(names.first);
  const std::string long_ = std::move(names.second);
  // Number 0 asks for the first free number from 1 on. The name collision, if there is one, is
  // reported by the second check below, which runs for chosen and given numbers alike.
  if (number == 0) {
    ORV_ASSIGN(RealmCheck first, realm_check(1, short_));
    number = first.suggest_realm;
  }
  ORV_ASSIGN(RealmCheck check, realm_check(number, short_));
  // Decides only whether a refusal speaks of the server or of this database.
  const CheckScope place = role() == StoreRole::server ? CheckScope::Server : CheckScope::ThisDb;
  ORV_TRY(check.into_result(number, short_, place));

  uint64_t counter = journal_head();
  model::JournalEntry created = entry(model::Op::realm_create, model::Addr{number, 0, 0, model::Lane::NL}, user,
                                      short_);
  // The realm definition is journalled by hand, so its number is taken here. The heads written
  // below continue from the same counter: in a new store the definition is 1, the u-Bahn head 2
  // and the realm head 3.
  created.seq = ++counter;
  auto write = [&]() -> Result<void> {
    ORV_TRY(db().create_realm(orvdb::nat::Nat(number), short_, "", std::nullopt, orvdb::nat::Nat(0)));
    ORV_TRY(journal(created));
    ORV_TRY(write_u_head(counter, number, 1, structure::Head{}, user));
    structure::Head head;
    head.short_ = short_;
    head.long_ = long_;
    // U-Bahn 1 was just written, so the realm's counter starts at 1 and not at 0.
    head.counter = 1;
    ORV_TRY(write_realm_head(counter, number, head, user));
    // Inside the same write, so that a failure here undoes the realm as well and no realm is left
    // without its intended owner.
    if (owner) ORV_TRY(take_ownership(*owner, number));
    return {};
  };
  Result<void> outcome = write();
  ORV_ASSIGN(uint64_t new_head, finish(counter, std::move(outcome)));
  return std::pair{number, new_head};
}

Result<uint64_t> Store::realm_set_names(uint64_t realm, std::string_view short_name, std::string_view long_name,
                                        std::string_view user) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(realm));
  ORV_ASSIGN(auto names, structure::check_names(short_name, long_name, true));
  const std::string short_ = std::move(names.first);
  const std::string long_ = std::move(names.second);
  ORV_ASSIGN(NamedRealms list, realms());
  const std::string key = name_key(short_);
  for (const auto& [n, name] : list) {
    // The realm itself is skipped, so a change of spelling alone, "Journal" to "JOURNAL", is no
    // collision.
    if (n != realm && name_key(name) == key) {
      return fail(Error::msg("NAME_TAKEN.realm_name", {{"name", short_}, {"realm", std::to_string(n)}}));
    }
  }
  // Starts from the stored head so that the u-Bahn counter and keys unknown to this code survive
  // the rename. An unreadable head ends the call here and is not overwritten; a realm without one
  // gets a new head with counter 0.
  ORV_ASSIGN(std::optional<structure::Head> found, realm_head(realm));
  structure::Head head = found ? std::move(*found) : structure::Head{};
  head.short_ = short_;
  head.long_ = long_;

  uint64_t counter = journal_head();
  // Only the head changes. The engine keeps the name from the creation, and listed_name prefers
  // the head's.
  Result<void> outcome = write_realm_head(counter, realm, head, user);
  return finish(counter, std::move(outcome));
}

Result<RealmClearCounts> Store::realm_clear(uint64_t realm, bool dry_run, std::string_view user) {
  // These checks also apply to a dry run, although it writes nothing.
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(realm));
  ORV_ASSIGN(std::vector<structure::UBahn> ubahns, ubahn_list(realm));
  std::vector<uint64_t> us;
  us.reserve(ubahns.size());
  for (const structure::UBahn& b : ubahns) us.push_back(b.u);
  ORV_ASSIGN(ClearCounts cleared, clear_ubahns(realm, us, dry_run, user));
  // Counts every u-Bahn of the realm, including those that were empty already.
  return RealmClearCounts{us.size(), cleared.anchors, cleared.cells, cleared.head};
}

}  // namespace orvalin::store
