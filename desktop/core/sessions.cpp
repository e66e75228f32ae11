#include "desktop/core/sessions.h"

#include "core/client/drafts.h"
#include "core/serve/session.h"

namespace orvalin::desktop {

Json SessionInfo::to_json() const {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); };
  return Json::object({{"mode", Json(mode)},
                       {"user", Json(user)},
                       {"store_id", Json(store_id)},
                       {"journal_head", Json(journal_head)},
                       {"target", Json(target)},
                       {"local_dir", opt(local_dir)},
                       {"server_name", opt(server_name)},
                       {"admin", Json(admin)},
                       {"archive", opt(archive)}});
}

CmdResult<void> close_session(AppState& state) { return orvdb::unexpected(lib("not built yet")); }

CmdResult<SessionInfo> set_session(AppState& state, session::Session session, std::unique_ptr<drafts::Drafts> drafts,
                                   std::string target) {
  return orvdb::unexpected(lib("not built yet"));
}

CmdResult<SessionInfo> info(session::Session& session, std::string target, std::optional<std::string> local_dir) {
  return orvdb::unexpected(lib("not built yet"));
}

CmdResult<std::optional<std::string>> local_dir(AppState& state) { return orvdb::unexpected(lib("not built yet")); }

CmdResult<std::optional<SessionInfo>> session_info(AppState& state) {
  return orvdb::unexpected(lib("not built yet"));
}

CmdResult<SessionInfo> local_open(AppState& state, std::string_view dir, bool create) {
  return orvdb::unexpected(lib("not built yet"));
}

CmdResult<void> with_session_fn(AppState& state, const SessionWork& work) {
  return orvdb::unexpected(lib("not built yet"));
}

CmdResult<void> on_local_store_fn(AppState& state, const StoreWork& work) {
  return orvdb::unexpected(lib("not built yet"));
}

}  // namespace orvalin::desktop
