/*
 * Locking and mirror pulls shared by the content commands. The offline check gives its drafts slot
 * back on return, so the pull that may follow runs with no slot held.
 */
#include "desktop/commands/content/internal.h"

#include <utility>

#include "desktop/core/client_session.h"

namespace orvalin::desktop::content {

CmdResult<Both> lock_both(AppState& state) {
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  auto s = lock_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  return Both{std::move(*d), std::move(*s)};
}

CmdResult<bool> is_offline_realm(AppState& state, uint64_t realm) {
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  // Without a drafts database no realm counts as offline, so pull_unless_offline goes on to the
  // pull.
  if (!**d) return false;
  return cmd((**d)->is_local_realm(realm));
}

CmdResult<void> pull_unless_offline(AppState& state, uint64_t realm) {
  // A failed lookup ends the command here, before the mirror is touched.
  CmdResult<bool> offline = is_offline_realm(state, realm);
  if (!offline) return orvdb::unexpected(std::move(offline.error()));
  if (*offline) return {};
  return pull_now(state);
}

CmdResult<void> pull_now(AppState& state) {
  CmdResult<uint64_t> pulled = pull_mirror(state);
  if (!pulled) return orvdb::unexpected(std::move(pulled.error()));
  return {};
}

Json opt_json(const std::optional<std::string>& t) { return t ? Json(*t) : Json(); }


}  // namespace orvalin::desktop::content
