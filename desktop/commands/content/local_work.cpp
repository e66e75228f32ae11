/*
 * Carries out the commands on work that exists only locally: viewing and settling conflicts
 * between a draft and the server's cell, discarding drafts, and dropping, marking or renumbering
 * realms created offline. Commands that need the server's current state pull first, before taking
 * a lock of their own, and stop if the pull fails. Where drafts and session are held together,
 * drafts are locked first, and new code must keep that order to avoid a deadlock. Failures come
 * back as error values, and the guards release their locks on every return.
 */
#include <utility>

#include "core/client/edits.h"
#include "core/protocol/request.h"
#include "desktop/commands/content/content.h"
#include "desktop/commands/content/internal.h"

namespace orvalin::desktop {

using namespace content;

namespace {

// The drafts slot holding an open drafts database.
CmdResult<DraftsGuard> lock_drafts_only(AppState& state) {
  // The guard is moved out to the caller, so the slot stays locked for as long as the caller keeps
  // the result. A slot that locks but holds no database is the client_only case.
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  if (!**d) return orvdb::unexpected(key_error("NOT_AVAILABLE.client_only"));
  return std::move(*d);
}

// Drafts, then session; "NOT_AVAILABLE.client_only" before the session is looked at.
CmdResult<Both> lock_client_both(AppState& state) {
  CmdResult<DraftsGuard> d = lock_drafts_only(state);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  auto s = lock_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  return Both{std::move(*d), std::move(*s)};
}

}  // namespace

// Optional values that are unset become null, so the reader can tell a missing server text from an
// empty one; local_text is always a string.
Json ConflictView::to_json() const {
  return Json::object({{"server_text", opt_json(server_text)},
                       {"server_user", opt_json(server_user)},
                       {"server_ts_ms", server_ts_ms ? Json(*server_ts_ms) : Json()},
                       {"local_text", Json(local_text)},
                       {"base", opt_json(base)}});
}

CmdResult<ConflictView> cell_conflict(AppState& state, const model::Addr& addr) {
  ConflictView view;
  {
    // This block ends the drafts lock before the pull and the request. Text and base are moved
    // into the view, which therefore shows the draft as it was before the pull.
    CmdResult<DraftsGuard> d = lock_drafts_only(state);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    CmdResult<std::optional<drafts::Draft>> draft = cmd((**d)->get(addr));
    if (!draft) return orvdb::unexpected(std::move(draft.error()));
    if (!*draft) return orvdb::unexpected(key_error("NOT_FOUND.local_change_here"));
    view.local_text = std::move((*draft)->text);
    view.base = std::move((*draft)->base);
  }
  if (CmdResult<void> p = pull_unless_offline(state, addr.realm); !p) return orvdb::unexpected(std::move(p.error()));
  auto s = lock_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  CmdResult<orvdb::val::Val> reply = cmd((**s)->execute(protocol::req::CellInfo{.addr = addr}));
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  view.server_text = reply_text(*reply, "text");
  // A reply without a "last" dictionary is no error: user and time stay unset and reach the JSON
  // as null.
  if (const orvdb::val::Val* last = reply->get("last"); last != nullptr && last->is_dict()) {
    view.server_user = reply_text(*last, "user");
    // Tested for presence first, so that a missing time stays unset instead of turning into a
    // number.
    if (last->get("ts_ms") != nullptr) view.server_ts_ms = reply_u64(*last, "ts_ms");
  }
  return view;
}

// Returns whether keep_mine handed back a draft; false is a success without one, not a failure.
// The optional text is passed on as given.
CmdResult<bool> conflict_keep(AppState& state, const model::Addr& addr, std::optional<std::string> text) {
  if (CmdResult<void> p = pull_unless_offline(state, addr.realm); !p) return orvdb::unexpected(std::move(p.error()));
  CmdResult<Both> held = lock_client_both(state);
  if (!held) return orvdb::unexpected(std::move(held.error()));
  CmdResult<std::optional<drafts::Draft>> kept =
      cmd(drafts::keep_mine(held->session(), *held->drafts(), addr, std::move(text)));
  if (!kept) return orvdb::unexpected(std::move(kept.error()));
  return kept->has_value();
}

CmdResult<NewCellRow> conflict_as_version(AppState& state, const model::Addr& addr) {
  if (CmdResult<void> p = pull_unless_offline(state, addr.realm); !p) return orvdb::unexpected(std::move(p.error()));
  CmdResult<Both> held = lock_client_both(state);
  if (!held) return orvdb::unexpected(std::move(held.error()));
  CmdResult<drafts::NewCell> made = cmd(drafts::resolve_as_version(held->session(), *held->drafts(), addr));
  if (!made) return orvdb::unexpected(std::move(made.error()));
  return NewCellRow{made->addr.v, made->pending};
}

// Without an open drafts database there is nothing to discard, so the answer is false and not the
// client_only error that the neighbouring commands give.
CmdResult<bool> local_discard(AppState& state, const model::Addr& addr) {
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  if (!**d) return false;
  return cmd((**d)->remove(addr));
}

CmdResult<bool> local_realm_drop(AppState& state, uint64_t realm) {
  CmdResult<DraftsGuard> d = lock_drafts_only(state);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  return cmd((**d)->drop_local_realm(realm));
}

// Switches between two states only: keep gives local_only, and its absence puts the realm back to
// pending.
CmdResult<RealmRow> local_realm_state(AppState& state, uint64_t realm, bool keep) {
  CmdResult<DraftsGuard> d = lock_drafts_only(state);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  CmdResult<drafts::LocalRealm> r =
      cmd((**d)->set_local_state(realm, keep ? drafts::LocalState::local_only : drafts::LocalState::pending));
  if (!r) return orvdb::unexpected(std::move(r.error()));
  return RealmRow::local(*r);
}

CmdResult<RealmRow> local_realm_accept(AppState& state, uint64_t realm, uint64_t new_realm,
                                       std::string_view new_name) {
  if (CmdResult<void> p = pull_now(state); !p) return orvdb::unexpected(std::move(p.error()));
  // Filled inside the block and used after it: the session lock must be gone before the drafts
  // lock is taken, since holding both in this order would run against lock_client_both.
  drafts::KnownRealms known;
  {
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    CmdResult<drafts::KnownRealms> got = cmd((**s)->realms());
    if (!got) return orvdb::unexpected(std::move(got.error()));
    known = std::move(*got);
  }
  CmdResult<DraftsGuard> d = lock_drafts_only(state);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  CmdResult<drafts::LocalRealm> r = cmd((**d)->renumber_local_realm(realm, new_realm, new_name, known));
  if (!r) return orvdb::unexpected(std::move(r.error()));
  return RealmRow::local(*r);
}

}  // namespace orvalin::desktop
