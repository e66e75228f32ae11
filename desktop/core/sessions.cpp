/*
 * Manages the open session and what belongs to it, held in separately locked slots of AppState:
 * session, drafts, mirror store, target and archive. local_open prepares a session, and
 * set_session closes the old one through close_session, describes the new one with info and then
 * fills the slots. session_info builds the same description later from the slots. with_session_fn
 * and on_local_store_fn run a caller's work while the lock of the slot it uses is held. Failures
 * come back as command errors, so a caller must check each result.
 */
#include "desktop/core/sessions.h"

#include <system_error>
#include <variant>

#include "core/backup/folders.h"
#include "core/client/drafts.h"
#include "core/serve/session.h"
#include "core/serve/shared.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "desktop/core/settings.h"
#include "desktop/core/watchers.h"
#include "engine/value/unicode.h"

namespace orvalin::desktop {
namespace {

// Empties the slot and closes what it held (session, drafts, mirror store);
// a failed close is returned, the slot stays empty.
template <class T>
CmdResult<void> session_take_close(Slot<std::unique_ptr<T>>& slot) {
  // The guard lives until the return, so others who lock the slot wait until the close has
  // finished.
  auto g = lock(slot);
  if (!g) return orvdb::unexpected(std::move(g.error()));
  // Moving the pointer out empties the slot before close runs; that is why a failed close cannot
  // leave a half-closed object in it. An empty slot counts as success.
  if (std::unique_ptr<T> held = std::move(**g)) {
    Result<void> r = std::move(*held).close();
    if (!r) return orvdb::unexpected(e(std::move(r.error())));
  }
  return {};
}

}  // namespace

// The returned guard keeps the session locked for as long as the caller holds it, and its pointer
// has been checked to be non-null.
CmdResult<SessionGuard> lock_session(AppState& state) {
  auto s = lock(state.session);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
  return std::move(*s);
}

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

// Stops at the first step that fails. What was closed by then stays closed, and a further call
// passes over the empty slots and goes on with the rest.
CmdResult<void> close_session(AppState& state) {
  // First, also when a later step fails: the watchers of this session end.
  const uint64_t gen = state.generation.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (state.background) state.background->generation_moved(gen);
  if (CmdResult<void> r = session_take_close(state.session); !r) return r;
  if (CmdResult<void> r = session_take_close(state.drafts); !r) return r;
  if (CmdResult<void> r = session_take_close(state.mirror); !r) return r;
  {
    auto g = lock(state.archive);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    // The record is cleared before the folder is removed, so a failed removal is not tried again
    // later.
    std::optional<ArchiveOpen> a = std::exchange(**g, std::nullopt);
    if (a) {
      // Only the recorded folder, links inside it unlinked, never followed;
      // a folder that cannot be removed is left behind.
      (void)sicherung::remove_below(a->dir.parent_path(), a->dir.filename().string());
    }
  }
  return {};
}

// The old session is closed first, so any later failure here leaves the program without the old
// session. The new one is described before it is moved into its slot.
CmdResult<SessionInfo> set_session(AppState& state, session::Session session, std::unique_ptr<drafts::Drafts> drafts,
                                   std::string target) {
  CmdResult<void> closed = close_session(state);
  if (!closed) return orvdb::unexpected(std::move(closed.error()));
  std::optional<std::string> dir;
  if (drafts) {
    // The folder is asked for only when there are drafts, because its presence makes info report a
    // mirror as "offline".
    CmdResult<std::optional<std::string>> d = local_dir(state);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    dir = std::move(*d);
  }
  CmdResult<SessionInfo> described = info(session, target, std::move(dir));
  if (!described) return described;
  {
    // Each slot is locked in its own block, so no two of these locks are held at once.
    auto g = lock(state.session);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    **g = std::make_unique<session::Session>(std::move(session));
  }
  {
    auto g = lock(state.drafts);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    **g = std::move(drafts);
  }
  {
    auto g = lock(state.target);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    **g = std::move(target);
  }
  return described;
}

// Asks the session for its status, then derives mode, admin and user from the kind of backend. Any
// failing query ends it without a partial description.
CmdResult<SessionInfo> info(session::Session& session, std::string target, std::optional<std::string> local_dir) {
  Result<std::pair<std::string, uint64_t>> status = session.status();
  if (!status) return orvdb::unexpected(e(std::move(status.error())));
  SessionInfo out;
  out.store_id = std::move(status->first);
  out.journal_head = status->second;
  session::Session::Backend& back = session.backend();
  if (auto* local = std::get_if<session::Session::Local>(&back)) {
    // A local store is "mirror" or "single" by its role, and the user counts as admin unless the
    // store is an archive.
    out.mode = local->store.role() == store::StoreRole::mirror ? "mirror" : "single";
    out.admin = !local->store.is_archive();
    out.user = session.user();
  } else if (std::holds_alternative<session::Session::Hosted>(back)) {
    out.mode = "server";
    out.admin = true;
    out.user = session.user();
  } else {
    // Remote is the alternative left after the two checks above. User name and admin right come
    // from the client's account here, not from the session.
    const model::User& account = std::get<session::Session::Remote>(back).client.user();
    out.mode = "client";
    out.admin = account.role == model::Role::admin;
    out.user = account.name;
  }
  // A mirror opened together with its local folder becomes "offline"; the other modes keep their
  // name.
  if (local_dir && out.mode == "mirror") out.mode = "offline";
  Result<std::optional<std::string>> name = session.server_name();
  if (!name) return orvdb::unexpected(e(std::move(name.error())));
  out.server_name = std::move(*name);
  out.target = std::move(target);
  out.local_dir = std::move(local_dir);
  return out;
}

// Success with an empty optional means that no client is present; an error means that the lock
// failed.
CmdResult<std::optional<std::string>> local_dir(AppState& state) {
  auto g = lock(state.client);
  if (!g) return orvdb::unexpected(std::move(g.error()));
  if (!**g) return std::optional<std::string>();
  return std::optional<std::string>((**g)->dir.string());
}

CmdResult<std::optional<SessionInfo>> session_info(AppState& state) {
  bool drafts_open = false;
  {
    // This lock is released before the session is locked; only the yes or no is carried on.
    auto g = lock(state.drafts);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    drafts_open = **g != nullptr;
  }
  // Held to the end of the function, with the target, client and archive locks taken under it.
  // Code that holds one of those must not wait for the session lock, or the two could block each
  // other.
  auto g = lock(state.session);
  if (!g) return orvdb::unexpected(std::move(g.error()));
  if (!**g) return std::optional<SessionInfo>();
  std::string target;
  {
    auto t = lock(state.target);
    if (!t) return orvdb::unexpected(std::move(t.error()));
    target = **t;
  }
  std::optional<std::string> dir;
  if (drafts_open) {
    CmdResult<std::optional<std::string>> d = local_dir(state);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    dir = std::move(*d);
  }
  // The three stars lead from the result to the guard, to the slot's pointer and to the session
  // itself.
  CmdResult<SessionInfo> described = info(***g, std::move(target), std::move(dir));
  if (!described) return orvdb::unexpected(std::move(described.error()));
  {
    auto a = lock(state.archive);
    if (!a) return orvdb::unexpected(std::move(a.error()));
    if (**a) described->archive = (**a)->label;
  }
  return std::optional<SessionInfo>(std::move(*described));
}

// Blanks around the path are trimmed for opening the folder, while the target keeps the text as
// given. A relative or empty path is refused before anything is touched.
CmdResult<SessionInfo> local_open(AppState& state, std::string_view dir, bool create) {
  std::string_view trimmed = orvdb::unicode::trim_white_space(dir);
  std::filesystem::path folder{std::string(trimmed)};
  if (trimmed.empty() || !folder.is_absolute()) return orvdb::unexpected(key_error("INVALID.local_dir"));
  // The name goes into the journal of every change: no control characters.
  std::string user = os_user();
  if (Result<void> ok = model::check_env_user(user); !ok) return orvdb::unexpected(e(std::move(ok.error())));
  // The new store is closed again at once because open_local opens the folder itself. If that
  // later step fails, the created store stays on disk.
  if (create) {
    Result<store::Store> made = store::Store::create(folder, store::StoreRole::local);
    if (!made) return orvdb::unexpected(e(std::move(made.error())));
    Result<void> closed = std::move(*made).close();
    if (!closed) return orvdb::unexpected(e(std::move(closed.error())));
  }
  // Opened before the current session is closed: a failure leaves it open.
  Result<session::Session> opened = session::Session::open_local(folder, std::move(user));
  if (!opened) return orvdb::unexpected(e(std::move(opened.error())));
  // No drafts are passed, so the description has no local folder and the mode cannot become
  // "offline".
  return set_session(state, std::move(*opened), nullptr, std::string(dir));
}

// The work runs under the session lock, so others who need the session wait until it returns; its
// result is passed on unchanged.
CmdResult<void> with_session_fn(AppState& state, const SessionWork& work) {
  auto g = lock(state.session);
  if (!g) return orvdb::unexpected(std::move(g.error()));
  if (!**g) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
  return work(***g);
}

// An open mirror store takes precedence, and then the session is not looked at. Otherwise the
// store comes from a local or hosted session; a remote one has no local store and gives an error.
CmdResult<void> on_local_store_fn(AppState& state, const StoreWork& work) {
  {
    auto m = lock(state.mirror);
    if (!m) return orvdb::unexpected(std::move(m.error()));
    if (**m) return work(***m);
  }
  auto g = lock(state.session);
  if (!g) return orvdb::unexpected(std::move(g.error()));
  if (!**g) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
  session::Session::Backend& back = (**g)->backend();
  if (auto* local = std::get_if<session::Session::Local>(&back)) return work(local->store);
  if (auto* hosted = std::get_if<session::Session::Hosted>(&back)) {
    // A hosted store is shared with the server, so its own lock is taken as well and held while
    // the work runs.
    Result<server::Access<store::Store>> served = hosted->shared->lock();
    if (!served) return orvdb::unexpected(e(std::move(served.error())));
    return work(**served);
  }
  return orvdb::unexpected(key_error("NOT_AVAILABLE.no_local_folder"));
}

}  // namespace orvalin::desktop
