// The session slots of the application state and the switching between
// sessions: closing the current session (which raises the generation that
// ends the background watchers), installing a new one, opening a local
// folder, the description the front end sees, and running a command's work
// on the session or on the store that lies on this machine.
//
// Lock order as in app_state.h: close_session and set_session hold one
// slot at a time; session_info holds the session slot and takes target,
// client and archive briefly inside it; with_session holds the session slot
// while the work runs; on_local_store the mirror slot, else the session slot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"

namespace orvalin::desktop {

using SessionGuard = Guard<std::unique_ptr<session::Session>>;

// The session slot, failing with "NOT_AVAILABLE.no_session" when empty.
CmdResult<SessionGuard> lock_session(AppState& state);

struct SessionInfo {
  std::string mode;  // single, client, offline, server, mirror
  std::string user;
  std::string store_id;
  uint64_t journal_head = 0;
  std::string target;
  std::optional<std::string> local_dir;
  std::optional<std::string> server_name;
  bool admin = false;
  std::optional<std::string> archive;

  // An object with the keys above; absent texts are null.
  Json to_json() const;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// Raises the generation, then takes out and closes session, drafts, mirror
// and archive (its folder removed), one slot at a time; a failing close
// stops there and leaves the later slots as they are.
CmdResult<void> close_session(AppState& state);
// Closes the current session and installs the given one with its drafts
// (null: none) and target text.
CmdResult<SessionInfo> set_session(AppState& state, session::Session session, std::unique_ptr<drafts::Drafts> drafts,
                                   std::string target);
// Describes a session; `archive` is always empty here.
CmdResult<SessionInfo> info(session::Session& session, std::string target, std::optional<std::string> local_dir);
// The client slot's connection folder as text, nothing when it is empty.
CmdResult<std::optional<std::string>> local_dir(AppState& state);
// The current session's description, nothing when none is open.
CmdResult<std::optional<SessionInfo>> session_info(AppState& state);
// Opens an absolute folder (blanks around it removed) as the session, with
// the operating system's user; `create` makes a local store there first.
// A failure leaves the current session open.
CmdResult<SessionInfo> local_open(AppState& state, std::string_view dir, bool create);

using SessionWork = std::function<CmdResult<void>(session::Session&)>;
using StoreWork = std::function<CmdResult<void>(store::Store&)>;
// The forms behind with_session and on_local_store.
CmdResult<void> with_session_fn(AppState& state, const SessionWork& work);
CmdResult<void> on_local_store_fn(AppState& state, const StoreWork& work);

namespace detail {
template <class R>
struct Unwrap;
template <class T, class E>
struct Unwrap<orvdb::expected<T, E>> {
  using type = T;
};
// Runs `fn` (which takes the place of `work`) through `run`, carrying the
// work's value out.
template <class Arg, class F, class Run>
auto carry(F&& work, Run&& run) {
  using R = std::invoke_result_t<F, Arg&>;
  using T = typename Unwrap<R>::type;
  if constexpr (std::is_void_v<T>) {
    return run([&](Arg& a) -> CmdResult<void> { return cmd(work(a)); });
  } else {
    std::optional<T> out;
    CmdResult<void> r = run([&](Arg& a) -> CmdResult<void> {
      CmdResult<T> x = cmd(work(a));
      if (!x) return orvdb::unexpected(std::move(x.error()));
      out.emplace(std::move(*x));
      return {};
    });
    if (!r) return CmdResult<T>(orvdb::unexpected(std::move(r.error())));
    return CmdResult<T>(std::move(*out));
  }
}
}  // namespace detail

// Runs the work (session::Session& -> Result<T> or CmdResult<T>) on the
// current session while holding its slot: "INTERNAL.lock" for a poisoned
// slot, "NOT_AVAILABLE.no_session" without a session.
template <class F>
auto with_session(AppState& state, F&& work) {
  return detail::carry<session::Session>(std::forward<F>(work),
                                         [&](const SessionWork& w) { return with_session_fn(state, w); });
}
// Runs the work (store::Store& -> Result<T> or CmdResult<T>) on the mirror
// store when there is one, else on the session's local or hosted store:
// "NOT_AVAILABLE.no_session", "NOT_AVAILABLE.no_local_folder" (remote).
template <class F>
auto on_local_store(AppState& state, F&& work) {
  return detail::carry<store::Store>(std::forward<F>(work),
                                     [&](const StoreWork& w) { return on_local_store_fn(state, w); });
}

}  // namespace orvalin::desktop
