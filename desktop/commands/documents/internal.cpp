#include "desktop/commands/documents/internal.h"

#include <utility>
#include <variant>

namespace orvalin::desktop::documents {

CmdError key_error(std::string_view key) { return e(error::Error::msg(key)); }

CmdResult<SessionGuard> lock_session(AppState& state) {
  auto s = lock(state.session);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
  return std::move(*s);
}


store::Store* mirror_kind_store(session::Session& s) {
  auto* local = std::get_if<session::Session::Local>(&s.backend());
  if (local == nullptr || local->store.role() != store::StoreRole::mirror) return nullptr;
  return &local->store;
}

}  // namespace orvalin::desktop::documents
