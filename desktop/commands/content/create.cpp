#include <utility>
#include <variant>

#include "core/client/edits.h"
#include "core/client/realm_ops.h"
#include "core/protocol/request.h"
#include "desktop/commands/content/content.h"
#include "desktop/commands/content/internal.h"
#include "desktop/core/client_session.h"

namespace orvalin::desktop {

using namespace content;

namespace {

// A change that reached the session; in client mode the mirror takes it
// over at once. A failed pull is the command's error, the change stays.
template <class T>
CmdResult<T> pulled_after(AppState& state, CmdResult<T> done) {
  if (!done) return done;
  if (CmdResult<void> p = pull_now(state); !p) return orvdb::unexpected(std::move(p.error()));
  return done;
}

// The outcome of creating a realm through the drafts database.
CmdResult<CreateResult> created_offline(AppState& state, const drafts::CreatedRealm::Offline& made) {
  if (!made.fallback) return CreateResult{made.realm, "local", false};
  // The server is gone: the session goes on offline over the same folder.
  std::optional<ClientCfg> cfg;
  {
    auto c = lock(state.client);
    if (!c) return orvdb::unexpected(std::move(c.error()));
    cfg = **c;
  }
  if (!cfg) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_client_session"));
  if (CmdResult<SessionInfo> off = open_offline(state, *cfg); !off) return orvdb::unexpected(std::move(off.error()));
  return CreateResult{made.realm, "local", true};
}

}  // namespace

Json CreateResult::to_json() const {
  return Json::object({{"realm", Json(realm)}, {"place", Json(place)}, {"fallback", Json(fallback)}});
}

Json NewCellRow::to_json() const { return Json::object({{"v", Json(v)}, {"pending", Json(pending)}}); }

CmdResult<CreateResult> realm_create(AppState& state, uint64_t realm, std::string_view name,
                                     std::optional<std::string> long_name) {
  const std::string long_text = long_name.value_or(std::string());
  std::optional<drafts::CreatedRealm> made;
  {
    auto d = lock(state.drafts);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    if (**d) {
      // Connected, the server decides; should the connection drop during
      // the call, the realm is made locally, and its number must then miss
      // the realms the mirror already knows. The mirror is read before the
      // session is locked (drafts, then store, then session).
      drafts::KnownRealms known;
      {
        auto m = lock(state.mirror);
        if (!m) return orvdb::unexpected(std::move(m.error()));
        if (**m) {
          CmdResult<drafts::KnownRealms> got = cmd((**m)->realms());
          if (!got) return orvdb::unexpected(std::move(got.error()));
          known = std::move(*got);
        }
      }
      auto s = lock_session(state);
      if (!s) return orvdb::unexpected(std::move(s.error()));
      session::Session& sess = ***s;
      // Offline: the session's realms (the mirror's) stand for the server's.
      session::Session* connected = sess.mode_name() == "client" ? &sess : nullptr;
      if (connected == nullptr) {
        CmdResult<drafts::KnownRealms> got = cmd(sess.realms());
        if (!got) return orvdb::unexpected(std::move(got.error()));
        known = std::move(*got);
      }
      CmdResult<drafts::CreatedRealm> r =
          cmd(drafts::create_realm_full(connected, ***d, known, realm, name, long_text));
      if (!r) return orvdb::unexpected(std::move(r.error()));
      made = std::move(*r);
    }
  }
  if (!made) {
    // No drafts database: one operation of the store or the hosted server.
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    CmdResult<orvdb::val::Val> reply =
        cmd((**s)->execute(protocol::req::RealmCreate{.realm = realm, .name = std::string(name), .long_ = long_text}));
    if (!reply) return orvdb::unexpected(std::move(reply.error()));
    return CreateResult{reply_u64(*reply, "realm"), "stored", false};
  }
  if (const auto* off = std::get_if<drafts::CreatedRealm::Offline>(&made->v)) return created_offline(state, *off);
  const uint64_t number = std::get<drafts::CreatedRealm::OnServer>(made->v).realm;
  return pulled_after(state, CmdResult<CreateResult>(CreateResult{number, "server", false}));
}

CmdResult<void> realm_names(AppState& state, uint64_t realm, std::string_view short_name, std::string_view long_name) {
  CmdResult<void> done = [&]() -> CmdResult<void> {
    CmdResult<Both> held = lock_both(state);
    if (!held) return orvdb::unexpected(std::move(held.error()));
    return cmd(drafts::realm_names(held->session(), held->drafts(), realm, short_name, long_name));
  }();
  return pulled_after(state, std::move(done));
}

CmdResult<uint64_t> ubahn_create(AppState& state, uint64_t realm, std::string_view short_name,
                                 std::string_view long_name) {
  CmdResult<uint64_t> done = [&]() -> CmdResult<uint64_t> {
    CmdResult<Both> held = lock_both(state);
    if (!held) return orvdb::unexpected(std::move(held.error()));
    return cmd(drafts::ubahn_create(held->session(), held->drafts(), realm, short_name, long_name));
  }();
  return pulled_after(state, std::move(done));
}

CmdResult<void> ubahn_names(AppState& state, uint64_t realm, uint64_t u, std::string_view short_name,
                            std::string_view long_name) {
  CmdResult<void> done = [&]() -> CmdResult<void> {
    CmdResult<Both> held = lock_both(state);
    if (!held) return orvdb::unexpected(std::move(held.error()));
    return cmd(drafts::ubahn_names(held->session(), held->drafts(), realm, u, short_name, long_name));
  }();
  return pulled_after(state, std::move(done));
}

CmdResult<NewCellRow> anchor_new(AppState& state, uint64_t realm, uint64_t u, std::string_view text) {
  // Refused before the mirror is pulled or anything is asked.
  if (text.empty()) return orvdb::unexpected(key_error("INVALID.anchor_needs_text"));
  if (CmdResult<void> p = pull_unless_offline(state, realm); !p) return orvdb::unexpected(std::move(p.error()));
  CmdResult<Both> held = lock_both(state);
  if (!held) return orvdb::unexpected(std::move(held.error()));
  CmdResult<drafts::NewCell> made = cmd(drafts::new_anchor(held->session(), held->drafts(), realm, u, text));
  if (!made) return orvdb::unexpected(std::move(made.error()));
  return NewCellRow{made->addr.v, made->pending};
}

CmdResult<NewCellRow> version_new(AppState& state, const model::Addr& addr, std::string_view text) {
  if (addr.v < store::kAnchorStride) return orvdb::unexpected(key_error("INVALID.meta_anchor_versions"));
  if (text.empty()) return orvdb::unexpected(key_error("INVALID.version_needs_text"));
  if (CmdResult<void> p = pull_unless_offline(state, addr.realm); !p) return orvdb::unexpected(std::move(p.error()));
  CmdResult<Both> held = lock_both(state);
  if (!held) return orvdb::unexpected(std::move(held.error()));
  CmdResult<drafts::NewCell> made = cmd(drafts::new_version(held->session(), held->drafts(), addr, text));
  if (!made) return orvdb::unexpected(std::move(made.error()));
  return NewCellRow{made->addr.v, made->pending};
}

}  // namespace orvalin::desktop
