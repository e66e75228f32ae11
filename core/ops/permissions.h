// Who may do what: the operation context (the account an operation runs for
// and whether it came over the network) and the checks the dispatch runs
// before an operation touches the store.
//
// Rights follow from the account's role and kind, the store's restricted
// list and its grants; the snapshot realm is open to everyone. The checks
// only read, afresh on every call, so a changed grant or setting applies to
// the next check. A store error ends a check and is passed on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::store {
class Store;
}  // namespace orvalin::store

namespace orvalin::ops {

struct Ctx {
  model::User user;
  bool remote = false;

  // A caller on the store's own computer: an administrator made up for the
  // call (id 0) that passes every check.
  static Ctx local(std::string_view name);
};

// PERMISSION_DENIED.no_read (`realm`).
Result<void> require_read(store::Store& s, const model::User& user, uint64_t realm);
// PERMISSION_DENIED.no_write (`realm`).
Result<void> require_write(store::Store& s, const model::User& user, uint64_t realm);
// PERMISSION_DENIED.admin_only; REMOTE_ADMIN_DISABLED.off for a remote
// administrator while remote administration is off.
Result<void> require_admin(store::Store& s, model::Role role, bool remote);
// PERMISSION_DENIED.no_write_attachments unless the account may write somewhere.
Result<void> require_any_write(store::Store& s, const model::User& user);
// PERMISSION_DENIED.templates_read_only unless the account may write somewhere.
Result<void> require_template_write(store::Store& s, const model::User& user);
// PERMISSION_DENIED.realm_read_only; PERMISSION_DENIED.realm_limit (`limit`,
// `user`) for ai and automation accounts at their limit.
Result<void> require_realm_create(store::Store& s, const model::User& user);

// None: every realm. Otherwise the realms the account may read (possibly none).
Result<std::optional<std::vector<uint64_t>>> readable_realms(store::Store& s, const model::User& user);
// (whether the creator of a new realm takes ownership of it, the account id).
std::pair<bool, uint64_t> owner(store::Store& s, const model::User& user);
// The account by name, without its password hash; NOT_FOUND.user (`name`).
Result<model::User> find(store::Store& s, std::string_view name);

}  // namespace orvalin::ops
