// Realms created offline: their records in realm 2, the number and name
// check, creating, renumbering, dropping and re-stating them, and their
// u-Bahns, which exist only as drafts.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/client/drafts.h"
#include "core/store/store.h"
#include "core/store/system_schema.h"
#include "engine/schema/db.h"
#include "engine/value/crypto.h"
#include "engine/value/unicode.h"
#include "core/client/internal.h"

namespace orvalin::drafts {

using error::Error;
using model::Addr;
using model::Lane;

namespace {

using internal::name_key;

// Dividing a draft's v by this gives its anchor number: 300000001 / 100000000 is 3, while the
// head's v of 2 gives 0.
constexpr uint64_t kAnchorStride = 100000000;

// The other Head fields keep their defaults, so the stored anchor count is 0; local_ubahns works
// the real figure out from the drafts.
Result<std::string> ubahn_head_json(std::string_view short_name, std::string_view long_name) {
  structure::Head head;
  head.short_ = std::string(short_name);
  head.long_ = std::string(long_name);
  return head.to_json(structure::kUBahnHeadFormat, structure::kUBahnCounterKey);
}

Error realm_error(std::string_view key, uint64_t realm) { return Error::msg(key, {{"realm", std::to_string(realm)}}); }

}  // namespace

// Twelve random bytes become 24 lowercase hex digits. A failing random source is passed on as the
// error.
Result<std::string> new_transfer_id() {
  ORV_ASSIGN(orvdb::crypto::Bytes random, orvdb::crypto::random_bytes(12));
  return orvdb::crypto::hex(random);
}

// The name rules run first and hand back the trimmed name. Number and name are then checked
// against known plus the offline records, where leave_out lets a realm keep its own number or
// name.
Result<void> Drafts::check_free(uint64_t realm, std::string_view name, const KnownRealms& known,
                                std::optional<uint64_t> leave_out) {
  ORV_ASSIGN(auto names, structure::check_names(name, "", true));
  const std::string& trimmed = names.first;
  ORV_ASSIGN(std::vector<LocalRealm> locals, local_realms());
  KnownRealms taken = known;
  for (const LocalRealm& r : locals) {
    if (leave_out && r.realm == *leave_out) continue;
    taken.emplace_back(r.realm, r.name);
  }
  const std::string key = name_key(trimmed);
  // The wording is Local unless the number or the folded name also hits an entry of known. With
  // realm 3 offline and Inbox known, asking for 3 and Inbox reports both against the last sync.
  store::CheckScope scope = store::CheckScope::Local;
  for (const auto& entry : known) {
    if (entry.first == realm || name_key(entry.second) == key) scope = store::CheckScope::LastSync;
  }
  return store::realm_check_in(realm, trimmed, taken, taken).into_result(realm, trimmed, scope);
}

// check_free runs before the first write, so a refused number or name leaves the database as it
// was.
Result<LocalRealm> Drafts::create_local_realm(uint64_t realm, std::string_view name, const KnownRealms& known) {
  ORV_TRY(check_free(realm, name, known, std::nullopt));
  LocalRealm r;
  r.realm = realm;
  r.name = std::string(orvdb::unicode::trim_white_space(name));
  ORV_ASSIGN(r.transfer, new_transfer_id());
  r.created_ms = model::now_ms();
  // The lambda is called on the spot, and commit_or_undo gets its result: the record and the
  // subscription row stand or fall together. The false marks the realm as not filled yet. The
  // u-Bahn head is saved after this commit, not within it.
  ORV_TRY(commit_or_undo([&]() -> Result<void> {
    ORV_TRY(put_realm(r));
    return put_sub_row(realm, false);
  }()));
  // A new realm has u-Bahn 1 with empty names, as one made on a server has.
  ORV_ASSIGN(std::string head, ubahn_head_json("", ""));
  ORV_TRY(save(Addr{realm, 1, 2, Lane::NL}, head, std::nullopt));
  return r;
}

// A started record may change its name but not its number. The old realm is left out of the check
// among the offline records, so a mere change of case in the name passes.
Result<LocalRealm> Drafts::renumber_local_realm(uint64_t old_realm, uint64_t new_realm, std::string_view name,
                                                const KnownRealms& known) {
  ORV_ASSIGN(std::optional<LocalRealm> old, local_realm(old_realm));
  if (!old) return fail(realm_error("NOT_FOUND.local_realm", old_realm));
  if (old->started && new_realm != old_realm) return fail(realm_error("INVALID.local_realm_transferring", old_realm));
  ORV_TRY(check_free(new_realm, name, known, old_realm));
  LocalRealm r = old->clone();
  r.realm = new_realm;
  r.name = std::string(orvdb::unicode::trim_white_space(name));
  // A record not started gets a fresh identifier even when its number stays; a started one keeps
  // the identifier it has.
  if (!r.started) {
    ORV_ASSIGN(r.transfer, new_transfer_id());
  }
  r.state = LocalState::pending;
  r.suggest_realm = 0;
  r.suggest_name.clear();
  r.message.clear();
  // Drafts and subscription are keyed by the realm number, so with the number unchanged the record
  // alone is written and the filled mark survives.
  if (new_realm == old_realm) {
    ORV_TRY(save_realm(r));
    return r;
  }
  // The trailing call runs this at once, so moved holds a result. The writes have been made or
  // have failed by the time commit_or_undo decides on them as one.
  auto moved = [&]() -> Result<void> {
    ORV_ASSIGN(auto all, entries());
    for (auto& [row, d] : all) {
      if (d.addr.realm != old_realm) continue;
      // Only the address changes; the draft goes back under the same row number, so the order of
      // the drafts stays.
      d.addr.realm = new_realm;
      ORV_TRY(put_draft_row(row, d));
    }
    ORV_TRY(delete_row(kLocalRealmsRealm, old_realm, nullptr));
    bool subscribed = false;
    ORV_TRY(delete_row(kSubsRealm, old_realm, &subscribed));
    // A row is written for the new number only if the old one had one, and it starts as not filled
    // whatever the old one said.
    if (subscribed) ORV_TRY(put_sub_row(new_realm, false));
    return put_realm(r);
  }();
  ORV_TRY(commit_or_undo(std::move(moved)));
  return r;
}

// Without a record this returns false and deletes nothing. The subscription row is left in place;
// once the record is gone, pull ends that subscription if the server does not list the realm.
Result<bool> Drafts::drop_local_realm(uint64_t realm) {
  ORV_ASSIGN(std::optional<LocalRealm> rec, local_realm(realm));
  if (!rec) return false;
  auto dropped = [&]() -> Result<void> {
    // The row index knows every draft's key, which starts with its realm:
    // the texts (the whole realm, after a hand-over) need not be read.
    ORV_ASSIGN(RowIndex * idx, index());
    // The slash ends the number: "70/" matches neither realm 700 nor u 70 of realm 7.
    const std::string prefix = std::to_string(realm) + "/";
    std::vector<uint64_t> rows;
    for (const auto& [row, key] : idx->key_of_row) {
      if (key.starts_with(prefix)) rows.push_back(row);
    }
    for (uint64_t row : rows) ORV_TRY(delete_row(kDraftsRealm, row, nullptr));
    return delete_row(kLocalRealmsRealm, realm, nullptr);
  }();
  ORV_TRY(commit_or_undo(std::move(dropped)));
  return true;
}

// A missing record is reported before a refused state. The message is cleared, but suggest_realm
// and suggest_name stay.
Result<LocalRealm> Drafts::set_local_state(uint64_t realm, LocalState state) {
  ORV_ASSIGN(std::optional<LocalRealm> rec, local_realm(realm));
  if (!rec) return fail(realm_error("NOT_FOUND.local_realm", realm));
  if (state == LocalState::proposal) return fail(Error::msg("INVALID.local_state_proposal"));
  LocalRealm r = rec->clone();
  r.state = state;
  r.message.clear();
  ORV_TRY(save_realm(r));
  return r;
}

// A u-Bahn is listed as soon as one draft carries its u, even without a head. The map returns them
// in ascending u, which local_ubahn_create relies on.
Result<std::vector<structure::UBahn>> Drafts::local_ubahns(uint64_t realm) {
  ORV_ASSIGN(std::vector<Draft> all, list());
  std::map<uint64_t, structure::UBahn> found;
  for (const Draft& d : all) {
    if (d.addr.realm != realm) continue;
    // try_emplace keeps an entry already there, so head and anchor drafts may come in either
    // order.
    structure::UBahn& b = found.try_emplace(d.addr.u, structure::UBahn{d.addr.u, "", "", 0}).first->second;
    if (d.addr.v == 2 && d.addr.lane == Lane::NL) {
      ORV_ASSIGN(structure::Head head,
                 structure::Head::parse(d.text, structure::kUBahnHeadFormat, structure::kUBahnCounterKey));
      b.short_ = std::move(head.short_);
      b.long_ = std::move(head.long_);
    } else {
      b.anchors = std::max(b.anchors, d.addr.v / kAnchorStride);
    }
  }
  std::vector<structure::UBahn> out;
  out.reserve(found.size());
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

Result<uint64_t> Drafts::local_ubahn_create(uint64_t realm, std::string_view short_name, std::string_view long_name) {
  ORV_ASSIGN(std::vector<structure::UBahn> list, local_ubahns(realm));
  // The next number follows the highest, and gaps stay open: after 1 and 3 comes 4.
  const uint64_t u = list.empty() ? 1 : list.back().u + 1;
  ORV_TRY(write_local_head(realm, u, short_name, long_name));
  return u;
}

// The returned anchor count is 0 rather than one taken from the drafts.
Result<structure::UBahn> Drafts::write_local_head(uint64_t realm, uint64_t u, std::string_view short_name,
                                                  std::string_view long_name) {
  ORV_ASSIGN(auto names, structure::check_names(short_name, long_name, false));
  // An empty short name skips the listing, so several u-Bahns may have none, and an unreadable
  // head elsewhere does not stop the write.
  if (!names.first.empty()) {
    ORV_ASSIGN(std::vector<structure::UBahn> list, local_ubahns(realm));
    const std::string key = name_key(names.first);
    for (const structure::UBahn& b : list) {
      // Its own entry does not count, so u-Bahn 2 may go from "Nord" to "NORD".
      if (b.u != u && name_key(b.short_) == key) {
        return fail(Error::msg("NAME_TAKEN.ubahn_short", {{"name", names.first}, {"u", std::to_string(b.u)}}));
      }
    }
  }
  if (realm == 0 || u == 0) return fail(Error::msg("INVALID.addr_min_1"));
  ORV_ASSIGN(std::string head, ubahn_head_json(names.first, names.second));
  ORV_TRY(save(Addr{realm, u, 2, Lane::NL}, head, std::nullopt));
  return structure::UBahn{u, names.first, names.second, 0};
}

}  // namespace orvalin::drafts
