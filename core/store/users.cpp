// User accounts: rows of realm 44444 (u = account id) and the restricted
// marking kept in meta key 38. The store keeps the password hash text it is
// given and hands it out only through find_user; listings carry no hash.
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
#include "engine/value/unicode.h"
#include "core/store/internal.h"

namespace orvalin::store {

using error::Error;
using orvdb::val::Val;

namespace {

using internal::kLastU;

// All writes of account rows in this code pass this number to put_row together with the columns
// from user_row, so the two belong together.
constexpr uint64_t kUsersShape = 1;

// "3,5,9": pieces trimmed, non-numbers ignored, repeats counted once.
std::set<uint64_t> parse_restricted(std::string_view text) {
  // A set drops repeats and keeps the ids ascending, which join_ids relies on when it writes the
  // list back.
  std::set<uint64_t> ids;
  size_t start = 0;
  // The comparison includes the end so that the piece after a last comma is visited too. For "8,"
  // the second round starts at 2, the size, finds an empty piece, ignores it and moves start to 3,
  // which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = orvdb::unicode::trim_white_space(text.substr(start, comma - start));
    if (auto id = orvdb::nat::parse_u64_decimal(piece)) ids.insert(*id);
    start = comma + 1;
  }
  return ids;
}

// Gives the tidy form of the list: ascending, no blanks, no repeats. The text " 4 , x,2,4" parses
// to 2 and 4 and comes back as "2,4"; an empty set gives an empty text.
std::string join_ids(const std::set<uint64_t>& ids) {
  std::string out;
  for (uint64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

}  // namespace

// Fields are decoded in the order written here and the first bad one ends the call with its error,
// so a row with both a bad role and a bad kind reports the role.
Result<model::User> Store::parse_user(const Val& row) {
  model::User user;
  ORV_ASSIGN(user.id, field_u64(row, "_u"));
  ORV_ASSIGN(user.name, field_str(row, "name"));
  ORV_ASSIGN(std::string role, field_str(row, "role"));
  ORV_ASSIGN(user.role, model::Role::parse(role));
  ORV_ASSIGN(std::string kind, field_str(row, "kind"));
  ORV_ASSIGN(user.kind, model::AccountKind::parse(kind));
  ORV_ASSIGN(uint64_t headless, field_u64(row, "headless"));
  user.headless = headless != 0;
  ORV_ASSIGN(user.max_sessions, field_u64(row, "max_sessions"));
  ORV_ASSIGN(uint64_t disabled, field_u64(row, "disabled"));
  user.disabled = disabled != 0;
  // The row has no column for the marking. Callers that need it fill it in from meta key 38,
  // through with_restriction or as users does.
  user.restricted = false;
  return user;
}

// The values are positional and must stay in the order of the realm's columns: name, role, phc,
// created_ms, kind, headless, max_sessions, disabled. The id is not among them because put_row
// takes it separately, and the restricted flag is left out because it lives in key 38.
std::vector<Val> Store::user_row(const model::User& user, std::string_view password_hash, uint64_t created_ms) {
  return {Val::str(user.name),        Val::str(user.role.name()), Val::str(password_hash), Val(created_ms),
          Val::str(user.kind.name()), Val(user.headless ? 1 : 0), Val(user.max_sessions),  Val(user.disabled ? 1 : 0)};
}

// An absent key and an empty text both mean that no account is restricted; only a failed read is
// an error.
Result<std::set<uint64_t>> Store::restricted_ids() {
  ORV_ASSIGN(std::optional<std::string> text, get_meta(meta::kRestrictedUsers));
  if (!text) return std::set<uint64_t>();
  return parse_restricted(*text);
}

Result<model::User> Store::with_restriction(model::User user) {
  ORV_ASSIGN(std::set<uint64_t> ids, restricted_ids());
  user.restricted = ids.count(user.id) != 0;
  return user;
}

// Scans the accounts in the order rows returns them and compares names byte for byte. Only the
// matching row is decoded, so a damaged row elsewhere does not block a lookup. An unknown name is
// a success with an empty optional.
Result<std::optional<std::pair<model::User, std::string>>> Store::find_user(std::string_view name) {
  using Found = std::optional<std::pair<model::User, std::string>>;
  ORV_ASSIGN(std::vector<Val> all, rows(kUsersRealm, 1, kLastU));
  for (const Val& row : all) {
    const Val* n = row.get("name");
    // A row whose name is absent or not text can match nothing and is passed over instead of
    // failing the search.
    if (n == nullptr || !n->is_str() || *n->if_str() != name) continue;
    ORV_ASSIGN(model::User user, parse_user(row));
    ORV_ASSIGN(user, with_restriction(std::move(user)));
    ORV_ASSIGN(std::string phc, field_str(row, "phc"));
    return Found(std::in_place, std::move(user), std::move(phc));
  }
  return Found();
}

Result<std::optional<model::User>> Store::user_by_id(uint64_t id) {
  ORV_ASSIGN(std::optional<Val> rec, row(kUsersRealm, id));
  if (!rec) return std::optional<model::User>();
  ORV_ASSIGN(model::User user, parse_user(*rec));
  ORV_ASSIGN(user, with_restriction(std::move(user)));
  return std::optional<model::User>(std::move(user));
}

Result<std::vector<model::User>> Store::users() {
  // Read once before the loop; calling with_restriction for each row would fetch and parse key 38
  // again every time.
  ORV_ASSIGN(std::set<uint64_t> restricted, restricted_ids());
  ORV_ASSIGN(std::vector<Val> all, rows(kUsersRealm, 1, kLastU));
  std::vector<model::User> out;
  out.reserve(all.size());
  for (const Val& row : all) {
    // One row that does not decode fails the whole listing, and with it add_user, which needs the
    // list to find the highest id.
    ORV_ASSIGN(model::User user, parse_user(row));
    user.restricted = restricted.count(user.id) != 0;
    out.push_back(std::move(user));
  }
  return out;
}

Result<model::User> Store::add_user(std::string_view name, model::Role role, model::AccountKind kind,
                                    std::string_view password_hash) {
  // The name is checked before the store's role, so a malformed name is reported as such even by a
  // store that refuses account writes.
  ORV_TRY(model::check_user_name(name));
  ORV_TRY(require_users_writable());
  ORV_ASSIGN(auto existing, find_user(name));
  if (existing) return fail(Error::msg("USER_TAKEN.name", {{"name", std::string(name)}}));
  ORV_ASSIGN(std::vector<model::User> all, users());
  // Starting from 0 gives the first account id 1. With ids 1, 2 and 5 present the next one is 6,
  // and the gap stays open.
  uint64_t top = 0;
  for (const model::User& u : all) top = std::max(top, u.id);
  // Ids are never reused while a higher one exists: the next id follows the highest.
  model::User user = model::User::new_(top + 1, std::string(name), role, kind);
  ORV_TRY(
      commit_or_rollback(put_row(kUsersRealm, kUsersShape, user.id, user_row(user, password_hash, model::now_ms()))));
  return user;
}

// Replaces the stored row with the caller's fields, except for name, hash and creation time, which
// are taken from the row itself. An unknown id is refused before anything is written.
Result<void> Store::update_user(const model::User& user) {
  ORV_TRY(require_users_writable());
  ORV_ASSIGN(std::optional<Val> stored, row(kUsersRealm, user.id));
  if (!stored) return fail(Error::msg("NOT_FOUND.user_id", {{"id", std::to_string(user.id)}}));
  ORV_ASSIGN(std::string phc, field_str(*stored, "phc"));
  ORV_ASSIGN(uint64_t created_ms, field_u64(*stored, "created_ms"));
  ORV_ASSIGN(std::string name, field_str(*stored, "name"));

  // The writes sit in a lambda so that an early return from ORV_TRY leaves only the lambda. Its
  // result still reaches commit_or_rollback, which settles the row, key 38 and the tokens as one
  // change.
  auto writes = [&]() -> Result<void> {
    model::User next = user;
    next.name = name;  // an account's name never changes
    ORV_TRY(put_row(kUsersRealm, kUsersShape, user.id, user_row(next, phc, created_ms)));
    ORV_ASSIGN(std::set<uint64_t> ids, restricted_ids());
    // Key 38 is rewritten only if membership differs from the wanted flag; otherwise its text
    // stays as it is, odd spacing included.
    if ((ids.count(user.id) != 0) != user.restricted) {
      if (user.restricted) {
        ids.insert(user.id);
      } else {
        ids.erase(user.id);
      }
      ORV_TRY(put_meta(meta::kRestrictedUsers, "restricted_users", join_ids(ids)));
    }
    // No token kind is given, so sessions and access tokens both go. This runs on every save of a
    // disabled account, not just on the switch to disabled.
    if (user.disabled) ORV_TRY(revoke_tokens_of(user.id, std::nullopt));
    return {};
  };
  return commit_or_rollback(writes());
}

Result<void> Store::set_password(std::string_view name, std::string_view password_hash) {
  // Refused like every account write, before anything is read or written.
  ORV_TRY(require_users_writable());
  ORV_ASSIGN(auto found, find_user(name));
  if (!found) return fail(Error::msg("NOT_FOUND.user", {{"name", std::string(name)}}));
  const model::User& user = found->first;
  // The row is read a second time because the User from find_user carries no creation time, and
  // rewriting the row needs it.
  ORV_ASSIGN(std::optional<Val> stored, row(kUsersRealm, user.id));
  uint64_t created_ms = 0;
  if (stored) {
    ORV_ASSIGN(created_ms, field_u64(*stored, "created_ms"));
  }

  auto writes = [&]() -> Result<void> {
    ORV_TRY(put_row(kUsersRealm, kUsersShape, user.id, user_row(user, password_hash, created_ms)));
    // A new password ends the sessions; access tokens were issued on purpose and stay.
    return revoke_tokens_of(user.id, token::TokenKind::session);
  };
  return commit_or_rollback(writes());
}

}  // namespace orvalin::store
