/*
 * Decides whether an account may read, write, administer or create realms, by asking the store and
 * turning a refusal into a coded error. Most checks first ask grants_apply: an account that grants
 * do not limit passes at once, and only for the others are grants searched. Checks on a single
 * realm leave that decision to the store's rights(). Nothing is cached between calls.
 */
#include "core/ops/permissions.h"

#include <string>

#include "core/store/store.h"

namespace orvalin::ops {

using error::Error;

namespace {

// Whether the account holds a write grant on any realm.
Result<bool> any_write_grant(store::Store& s, const model::User& user) {
  // The store returns the grants of all accounts together, so each one has to be matched by user
  // id.
  ORV_ASSIGN(std::vector<model::Grant> grants, s.grants());
  for (const model::Grant& g : grants) {
    if (g.user_id == user.id && g.write) return true;
  }
  return false;
}

// Shared by the checks that need a write right in some realm, no matter which; the key is the
// error code their callers want reported.
Result<void> require_some_write(store::Store& s, const model::User& user, std::string_view key) {
  ORV_ASSIGN(bool limited, s.grants_apply(user));
  if (!limited) return {};
  ORV_ASSIGN(bool writes, any_write_grant(s, user));
  if (!writes) return fail(Error::msg(key));
  return {};
}

}  // namespace

// With role admin and remote false, require_admin succeeds before it reads the settings. Id 0
// stands for no stored account.
Ctx Ctx::local(std::string_view name) {
  Ctx c;
  c.user = model::User::new_(0, std::string(name), model::Role::admin, model::AccountKind::human);
  c.user.max_sessions = 0;
  c.user.headless = false;
  c.user.disabled = false;
  c.user.restricted = false;
  c.remote = false;
  return c;
}

Result<void> require_read(store::Store& s, const model::User& user, uint64_t realm) {
  ORV_ASSIGN(auto rights, s.rights(user, realm));
  // The pair from rights() holds read first and write second.
  if (!rights.first) return fail(Error::msg("PERMISSION_DENIED.no_read", {{"realm", std::to_string(realm)}}));
  return {};
}

Result<void> require_write(store::Store& s, const model::User& user, uint64_t realm) {
  ORV_ASSIGN(auto rights, s.rights(user, realm));
  if (!rights.second) return fail(Error::msg("PERMISSION_DENIED.no_write", {{"realm", std::to_string(realm)}}));
  return {};
}

// The role is checked first, so a remote user without the admin role gets admin_only and learns
// nothing about the remote setting.
Result<void> require_admin(store::Store& s, model::Role role, bool remote) {
  if (role != model::Role::admin) return fail(Error::msg("PERMISSION_DENIED.admin_only"));
  if (!remote) return {};
  ORV_ASSIGN(store::Settings settings, s.settings());
  if (!settings.remote_admin) return fail(Error::msg("REMOTE_ADMIN_DISABLED.off"));
  return {};
}

Result<void> require_any_write(store::Store& s, const model::User& user) {
  return require_some_write(s, user, "PERMISSION_DENIED.no_write_attachments");
}

Result<void> require_template_write(store::Store& s, const model::User& user) {
  return require_some_write(s, user, "PERMISSION_DENIED.templates_read_only");
}

// Three stages: accounts not limited by grants pass, limited ones need a write grant somewhere,
// and of these only the non-human kinds are held to a number of owned realms.
Result<void> require_realm_create(store::Store& s, const model::User& user) {
  ORV_ASSIGN(bool limited, s.grants_apply(user));
  if (!limited) return {};
  ORV_ASSIGN(bool writes, any_write_grant(s, user));
  if (!writes) return fail(Error::msg("PERMISSION_DENIED.realm_read_only"));
  if (user.kind == model::AccountKind::human) return {};
  ORV_ASSIGN(store::Settings settings, s.settings());
  ORV_ASSIGN(uint64_t owned, s.owned_realms(user.id));
  // The count is taken before the new realm exists, hence >=: with limit 2 an account owning 2 is
  // refused its third, and limit 0 refuses the first.
  if (owned >= settings.ai_realm_limit) {
    return fail(Error::msg("PERMISSION_DENIED.realm_limit",
                           {{"limit", std::to_string(settings.ai_realm_limit)}, {"user", user.name}}));
  }
  return {};
}

// An empty optional means no limit, an empty vector means nothing is readable. Callers must keep
// the two apart, or an account without grants would be treated as one that sees everything.
Result<std::optional<std::vector<uint64_t>>> readable_realms(store::Store& s, const model::User& user) {
  ORV_ASSIGN(bool limited, s.grants_apply(user));
  if (!limited) return std::optional<std::vector<uint64_t>>();
  ORV_ASSIGN(std::vector<model::Grant> grants, s.grants());
  std::vector<uint64_t> out;
  for (const model::Grant& g : grants) {
    if (g.user_id == user.id && g.read) out.push_back(g.realm);
  }
  return std::optional<std::vector<uint64_t>>(std::move(out));
}

std::pair<bool, uint64_t> owner(store::Store& s, const model::User& user) {
  auto limited = s.grants_apply(user);
  // When the check cannot be made the creator takes ownership: the safe side
  // for a grant-limited account, which could not reach its realm otherwise.
  return {limited ? *limited : true, user.id};
}

// Only the first half of the pair leaves this function; the second is dropped here.
Result<model::User> find(store::Store& s, std::string_view name) {
  ORV_ASSIGN(auto found, s.find_user(name));
  if (!found) return fail(Error::msg("NOT_FOUND.user", {{"name", std::string(name)}}));
  return std::move(found->first);
}

}  // namespace orvalin::ops
