// Grants (rows of realm 44448, u = a running row number), the rights decision
// asked before every realm read or write, and the owned-realm counts kept in
// meta keys 1 000 000 + account id.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/store.h"
#include "engine/value/nat.h"
#include "core/store/internal.h"

namespace orvalin::store {

using error::Error;
using orvdb::val::Val;

namespace {

using internal::kLastU;

constexpr uint64_t kGrantsShape = 5;

}  // namespace

// Writes one row per pair of account and realm: an existing pair keeps its row number, a new one
// gets the highest number plus one, so 4 after rows 1 to 3 and 1 in an empty realm. Does not
// commit; that is left to the caller.
Result<void> Store::put_grant(const model::Grant& grant) {
  ORV_ASSIGN(std::vector<Val> all, rows(kGrantsRealm, 1, kLastU));
  std::optional<uint64_t> at;
  uint64_t top = 0;
  for (const Val& row : all) {
    auto u = field_u64(row, "_u");
    if (u) top = std::max(top, *u);
    // Comes after `top` is updated, so the highest number covers the rows behind a match too.
    if (at || !u) continue;
    auto user_id = field_u64(row, "user_id");
    auto realm = field_u64(row, "realm");
    if (user_id && realm && *user_id == grant.user_id && *realm == grant.realm) at = *u;
  }
  const bool read = grant.read || grant.write;  // write always comes with read
  return put_row(kGrantsRealm, kGrantsShape, at.value_or(top + 1),
                 {Val(grant.user_id), Val(grant.realm), Val(read ? 1 : 0), Val(grant.write ? 1 : 0)});
}

Result<void> Store::set_grant(const model::Grant& grant) {
  // The checks come before the first write, so a refusal changes nothing, and an unknown account
  // is reported before a bad realm.
  ORV_TRY(require_users_writable());
  ORV_ASSIGN(std::optional<model::User> user, user_by_id(grant.user_id));
  if (!user) return fail(Error::msg("NOT_FOUND.user_id", {{"id", std::to_string(grant.user_id)}}));
  ORV_TRY(require_content_realm(grant.realm));
  return commit_or_rollback(put_grant(grant));
}

// One row with an unreadable field fails the whole call, and with it a decision in rights, instead
// of dropping a grant unnoticed.
Result<std::vector<model::Grant>> Store::grants() {
  ORV_ASSIGN(std::vector<Val> all, rows(kGrantsRealm, 1, kLastU));
  std::vector<model::Grant> out;
  out.reserve(all.size());
  for (const Val& row : all) {
    model::Grant g;
    ORV_ASSIGN(g.user_id, field_u64(row, "user_id"));
    ORV_ASSIGN(g.realm, field_u64(row, "realm"));
    ORV_ASSIGN(uint64_t read, field_u64(row, "read"));
    ORV_ASSIGN(uint64_t write, field_u64(row, "write"));
    g.read = read != 0;
    g.write = write != 0;
    out.push_back(g);
  }
  return out;
}

Result<bool> Store::grants_apply(const model::User& user) {
  // Administrators are never limited, whatever their kind or marking. Of the other accounts, those
  // that are not human always need grants; for humans the marking decides.
  if (user.role == model::Role::admin) return false;
  if (user.kind != model::AccountKind::human) return true;
  // Read anew: the marking may have changed since the record was read.
  ORV_ASSIGN(std::set<uint64_t> ids, restricted_ids());
  return ids.count(user.id) != 0;
}

Result<std::pair<bool, bool>> Store::rights(const model::User& user, uint64_t realm) {
  // Open to every account for reading and writing; clearing it is held back by
  // require_clear_right.
  if (realm == kSnapshotRealm) return std::pair{true, true};
  ORV_ASSIGN(bool limited, grants_apply(user));
  if (!limited) return std::pair{true, true};
  ORV_ASSIGN(std::vector<model::Grant> all, grants());
  for (const model::Grant& g : all) {
    // The first match decides, which relies on put_grant keeping one row per pair.
    if (g.user_id == user.id && g.realm == realm) return std::pair{g.read, g.write};
  }
  // No row means no access. A realm that does not exist gets the same answer.
  return std::pair{false, false};
}

Result<void> Store::require_clear_right(const model::User& user, uint64_t realm) {
  if (realm == kSnapshotRealm && user.role != model::Role::admin) {
    return fail(Error::msg("PERMISSION_DENIED.no_write", {{"realm", std::to_string(realm)}}));
  }
  return {};
}

Result<uint64_t> Store::owned_realms(uint64_t user_id) {
  ORV_ASSIGN(std::optional<std::string> text, get_meta(meta::kOwnedRealmsBase + user_id));
  if (!text) return uint64_t{0};
  // A text that is no plain decimal number counts as 0, like a missing one.
  return orvdb::nat::parse_u64_decimal(*text).value_or(0);
}

// Grant and count are written without a commit, so the caller keeps or drops both together. The
// count rises with every call, even for a realm already granted: twice for realm 5 gives one row
// and the count 2.
Result<void> Store::take_ownership(uint64_t user_id, uint64_t realm) {
  ORV_TRY(put_grant(model::Grant{user_id, realm, true, true}));
  ORV_ASSIGN(uint64_t n, owned_realms(user_id));
  return put_meta(meta::kOwnedRealmsBase + user_id, "owned_realms." + std::to_string(user_id), std::to_string(n + 1));
}

}  // namespace orvalin::store
