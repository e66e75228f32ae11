// The client side of the headless mode: one profile directory opened for
// the length of a `headless client` run. The engine owns the profile's
// local databases (the mirror store and the drafts database in mirror
// mode, the single-user store's session in single mode) and the session to
// the server, answers login (with trust on first use), logout, catalog and
// profile itself, and routes every other operation by the profile's mode:
// to the server, to the local store, to an answer of its own, or to an
// error.
//
// Trust is explicit: a login saves the server's CA only when the request
// says "trust" ("first", or the fingerprint it was shown). The token a
// password login returns is kept in DIR/"token", written 0600 from its
// first byte. Used by one thread; it takes no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client/drafts.h"
#include "core/headless/mirror_reads.h"
#include "core/headless/profile.h"
#include "core/protocol/request.h"
#include "core/serve/session.h"
#include "core/store/error.h"
#include "core/store/progress.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace orvalin::headless {

// Where the engine sends one operation name in one mode.
struct Route {
  enum Kind : uint8_t {
    loop,       // quit: answered by the line loop
    login,
    logout,
    catalog,
    profile,
    forward,    // to the server
    pass_on,    // to the single-user store
    engine,     // answered from the local databases
    refuse,     // the error `key`, without parameters
    mirror_only,  // a client operation of the mirror profile: BAD_REQUEST.mirror_only {op, mode}
  };
  Kind kind = forward;
  std::string_view key;  // refuse only
  friend bool operator==(const Route&, const Route&) = default;
};
// "local" counts as set when the member is present and truthy.
Route route(Mode mode, std::string_view op, bool local);

// The connection under a session is gone: the server closed it, or the
// socket or TLS layer failed on this side (a reset rather than a clean
// close). A refusal the server sent with such a code keeps the connection.
bool connection_gone(const error::Error& e);

class ClientEngine {
 public:
  // The profile; single: the local session over "daten"; mirror: the store
  // "spiegel" and the drafts database in DIR (made when missing). A mirror
  // or drafts database whose last commit was cut short keeps its last
  // complete commit (that commit was never reported as done), and a note
  // for people says so (take_notes).
  static Result<ClientEngine> open(const std::filesystem::path& dir);
  // The notes of the open, once.
  std::vector<std::string> take_notes() { return std::exchange(notes_, {}); }
  ClientEngine(ClientEngine&&) noexcept = default;
  ClientEngine& operator=(ClientEngine&&) noexcept = default;

  // The reply object of one request (the whole object, "op" included).
  Result<orvdb::val::Val> handle(std::string_view op, const orvdb::val::Val& request);
  // Drafts, mirror, session in this order; the first failure is returned
  // and what follows is dropped without an orderly close.
  Result<void> close() &&;

  // The session step: the live session, else a login with the saved token.
  // BAD_REQUEST.single_no_server, NOT_CONNECTED.not_logged_in, the login's
  // errors.
  Result<session::Session*> session();
  // Connects and logs in as a headless client of this profile; the reply
  // members. A returned token is saved first; a failure to save it drops
  // the new connection.
  Result<orvdb::val::Val> login(const protocol::Credential& credential, bool want_token);
  // Runs op(session, drafts) against the server when the session step
  // succeeds, else against the mirror store as the profile's user. Mirror
  // mode only.
  template <class F>
  auto with_local_db(F&& op) -> decltype(op(std::declval<session::Session&>(), std::declval<drafts::Drafts&>()));
  // The single-mode session step: INTERNAL.single_session_missing.
  Result<session::Session*> local_session();
  // The pull step (mirror mode): the live server session's journal into the
  // mirror, rebuilding it when the server's history changed; (entries
  // applied, rebuilt). It does not log in: INTERNAL.no_server_session.
  Result<std::pair<uint64_t, bool>> pull(const progress::Report& report = {});

  // ---- The operations the engine answers itself (mirror_writes.cpp) ----
  // The reply of `op` when it is one of them (in mirror mode; `save` also in
  // single mode, `anchors` in every mode), else none.
  std::optional<Result<orvdb::val::Val>> mirror_op(std::string_view op, const orvdb::val::Val& request);
  // The overlay reads of mirror_reads.h on this profile (mirror mode).
  Result<void> require_subscribed(uint64_t realm);
  Result<std::vector<LaneEntry>> anchors(uint64_t realm, uint64_t u, model::Lane lane);
  Result<CellRead> cell_text(const model::Addr& addr);
  // save in mirror mode: the text becomes a pending local change, in a
  // realm that exists on the server or was created offline
  // (require_writable).
  Result<orvdb::val::Val> save(const orvdb::val::Val& request);
  // The same for a text already built (append): compared with the change's
  // base, or with the mirror's text when the cell has no change yet.
  Result<orvdb::val::Val> save_text(const model::Addr& addr, std::string text);
  // Pending changes and offline realms to the server, then the pull. With
  // "progress": true in the request and a line writer set, the phases are
  // reported as progress lines before the reply (lines.h).
  Result<orvdb::val::Val> sync(const orvdb::val::Val& request);
  // Where lines other than the reply go (the loop's standard output);
  // without one no progress lines are written.
  void set_line_writer(std::function<void(std::string_view)> write) { line_writer_ = std::move(write); }
  // Where the progress of long requests is shown besides (a terminal).
  void set_progress_display(progress::Display display) { display_ = std::move(display); }
  // The pull step when a server session is live; never logs in.
  Result<void> pull_if_remote();

  // Drops a live session whose connection broke since the last request
  // (one status round trip), so that the local databases answer instead:
  // some drafts operations take an unanswered listing for an empty one.
  void drop_lost_session();

  bool connected() const noexcept;
  const Profile& profile() const noexcept { return profile_; }
  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  ClientEngine(std::filesystem::path dir, Profile profile) : dir_(std::move(dir)), profile_(std::move(profile)) {}
  std::filesystem::path ca_file() const;
  Result<orvdb::val::Val> login_op(const orvdb::val::Val& request);
  Result<orvdb::val::Val> logout_op();
  Result<orvdb::val::Val> forward(const orvdb::val::Val& request);
  Result<orvdb::val::Val> pass_on(const orvdb::val::Val& request);
  // with_local_db; when the live session's connection breaks during the
  // call, the session is dropped and the operation runs on the mirror.
  using LocalOp = std::function<Result<orvdb::val::Val>(session::Session&, drafts::Drafts&)>;
  Result<orvdb::val::Val> local_db_op(const LocalOp& op);
  Result<orvdb::val::Val> offline_db_op(const LocalOp& op);
  // Runs op on a local session over the mirror, then puts the mirror back.
  template <class F>
  auto on_mirror(F&& op, drafts::Drafts& d)
      -> decltype(op(std::declval<session::Session&>(), std::declval<drafts::Drafts&>()));
  Result<orvdb::val::Val> mirror_engine_op(std::string_view op, const orvdb::val::Val& request, bool& known);
  Result<orvdb::val::Val> resolve(const orvdb::val::Val& request);
  Result<orvdb::val::Val> realm_create(const orvdb::val::Val& request);

  std::vector<std::string> notes_;
  std::optional<drafts::Drafts> drafts_;
  std::optional<store::Store> mirror_;
  std::optional<session::Session> live_session_;
  std::filesystem::path dir_;
  Profile profile_;
  // Up to where watch has reported changes (the watch operation keeps it).
  uint64_t last_seq_ = 0;
  std::function<void(std::string_view)> line_writer_;
  progress::Display display_;

  friend struct EngineParts;
};

template <class F>
auto ClientEngine::with_local_db(F&& op)
    -> decltype(op(std::declval<session::Session&>(), std::declval<drafts::Drafts&>())) {
  drafts::Drafts d = std::move(*drafts_);
  drafts_.reset();
  auto result = [&]() -> decltype(op(std::declval<session::Session&>(), std::declval<drafts::Drafts&>())) {
    if (auto s = session()) return op(**s, d);
    return on_mirror(op, d);
  }();
  drafts_.emplace(std::move(d));
  return result;
}

template <class F>
auto ClientEngine::on_mirror(F&& op, drafts::Drafts& d)
    -> decltype(op(std::declval<session::Session&>(), std::declval<drafts::Drafts&>())) {
  session::Session local = session::Session::local(std::move(*mirror_), profile_.user);
  mirror_.reset();
  auto out = op(local, d);
  mirror_.emplace(std::move(std::get<session::Session::Local>(local.backend()).store));
  return out;
}

}  // namespace orvalin::headless
