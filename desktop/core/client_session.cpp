/*
 * Opens, refreshes and ends sessions against a server, and keeps the login token and the local
 * mirror that go with them. client_cfg turns user input into a checked configuration, which
 * do_connect uses to log in, pull the mirror and fill the state's slots, or open_offline uses to
 * work on the mirror alone. The configuration stays in the client slot so that client_reconnect
 * can repeat the login with the saved token. Both ways of opening close the current session before
 * they open the folder's drafts and mirror.
 */
#include "desktop/core/client_session.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <variant>

#include "core/client/drafts.h"
#include "core/client/pull.h"
#include "core/client/trust.h"
#include "core/net/client.h"
#include "core/protocol/auth.h"
#include "core/serve/session.h"
#include "core/store/store.h"
#include "desktop/core/watchers.h"
#include "engine/platform/fileutil.h"
#include "engine/value/unicode.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view s) { return std::string(orvdb::unicode::trim_white_space(s)); }

// A token is requested only with a password login; a token login already has one.
client::ConnectOpts gui_opts(bool want_token) {
  client::ConnectOpts o;
  o.want_token = want_token;
  o.client = model::ClientKind::gui;
  return o;
}

// The base folder of the connection folders: the given one, or the default
// when it is blank.
CmdResult<fs::path> base_folder(ShellPort& app, std::string_view base) {
  std::string b = trimmed(base);
  if (!b.empty()) return fs::path(b);
  return default_client_base(app);
}

// The token as the file's whole content, written 0600 whole or not at all
// in a 0700 folder.
CmdResult<void> store_token(const fs::path& file, std::string_view token) {
  if (Result<void> made = orvdb::fileutil::create_dirs(file.parent_path().string(), 0700); !made)
    return orvdb::unexpected(e(std::move(made.error())));
  if (Result<void> w = orvdb::fileutil::write_file_durable(file.string(), token, false); !w)
    return orvdb::unexpected(e(std::move(w.error())));
  return {};
}

// The error code is dropped on purpose: a file that is already gone is no failure for the callers.
void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

Json ProbeResult::to_json() const {
  return Json::object({{"fingerprint", Json(fingerprint)}, {"dir", dir ? Json(*dir) : Json()}});
}

// Adds the default port where none is given: "host" and "[::1]" get it, while "host:7000" and
// "[::1]:7000" stay as they are. An IPv6 address without brackets contains a colon and so is left
// unchanged. Token files are named after this form, so an address must pass through here before
// token_file sees it.
std::string norm_server(std::string_view address) {
  if (address.find(':') == std::string_view::npos || (!address.empty() && address.back() == ']'))
    return std::string(address) + ":" + std::to_string(kDefaultServerPort);
  return std::string(address);
}

CmdResult<ClientCfg> client_cfg(std::string_view server, std::string_view user, std::string_view dir) {
  std::string folder = trimmed(dir);
  if (folder.empty()) return orvdb::unexpected(key_error("NOT_FOUND.connection_dir"));
  fs::path ca = fs::path(folder) / "ca.crt";
  std::error_code ec;
  // The error_code overload makes an unreadable path count as a missing certificate instead of
  // throwing.
  if (!fs::is_regular_file(ca, ec)) return orvdb::unexpected(key_error("NOT_FOUND.connection_ca", {{"dir", folder}}));
  return ClientCfg{norm_server(server), ca.string(), std::string(user), fs::path(folder)};
}

// Each pair of server and user has its own file, named by the first 32 characters of a hash over
// both. The line break between them keeps pairs apart that would otherwise join to the same text,
// such as "ab" with "c" and "a" with "bc". Login, logout and client_has_token must pass the same
// spelling of the server, or they look at different files.
CmdResult<fs::path> token_file(ShellPort& app, std::string_view server, std::string_view user) {
  ShellResult<fs::path> data = app.data_dir();
  if (!data) return orvdb::unexpected(lib(data.error()));
  std::string which(server);
  which += '\n';
  which += user;
  return *data / "tokens" / token::text_hash(which).substr(0, 32);
}

std::optional<std::string> read_token(const fs::path& file) {
  Result<std::string> text = orvdb::fileutil::read_file(file.string(), kTokenFileMax);
  // Any read failure counts as having no token, which do_connect reports as AUTH_FAILED.no_token.
  if (!text) return std::nullopt;
  return trimmed(*text);
}

CmdResult<fs::path> default_client_base(ShellPort& app) {
  ShellResult<fs::path> data = app.data_dir();
  if (!data) return orvdb::unexpected(lib(data.error()));
  return *data / "verbindungen";
}

CmdResult<store::Store> open_mirror(const fs::path& dir) {
  fs::path folder = dir / "spiegel";
  struct stat st {};
  // The check is for the database file, not the folder, so a folder without a database still gets
  // a new store. The new store is closed again at once, and new and existing mirrors both go
  // through the same open below.
  if (::stat(store::Store::db_path(folder).c_str(), &st) != 0) {
    Result<store::Store> made = store::Store::create(folder, store::StoreRole::mirror);
    if (!made) return orvdb::unexpected(e(std::move(made.error())));
    if (Result<void> closed = std::move(*made).close(); !closed) return orvdb::unexpected(e(std::move(closed.error())));
  }
  return cmd(store::Store::open(folder));
}

// Logs in, replaces the session and starts the watcher. An empty password selects the saved token.
// Up to close_session a failure leaves the current session open; after it, the old session is gone
// and a failure to open or pull leaves none in its place.
CmdResult<SessionInfo> do_connect(ShellPort& app, AppState& state, const ClientCfg& cfg, std::string_view password) {
  CmdResult<fs::path> tok = token_file(app, cfg.server, cfg.user);
  if (!tok) return orvdb::unexpected(std::move(tok.error()));

  // Log in first: a refused login leaves the current session as it is.
  std::optional<client::Client> conn;
  if (!password.empty()) {
    Result<client::Client> c = client::Client::connect_with(
        cfg.server, cfg.ca_file, protocol::req::PasswordLogin{cfg.user, std::string(password)}, gui_opts(true));
    if (!c) return orvdb::unexpected(e(std::move(c.error())));
    if (const auto& issued = c->token()) {
      // The token is stored before the old session is closed, so a failed write still leaves that
      // session running. A login for which the server issues no token goes on without one.
      if (CmdResult<void> kept = store_token(*tok, issued->first); !kept) return orvdb::unexpected(std::move(kept.error()));
    }
    conn.emplace(std::move(*c));
  } else {
    std::optional<std::string> token = read_token(*tok);
    if (!token) return orvdb::unexpected(key_error("AUTH_FAILED.no_token"));
    Result<client::Client> c =
        client::Client::connect_with(cfg.server, cfg.ca_file, protocol::req::TokenLogin{std::move(*token)}, gui_opts(false));
    if (!c) {
      // Only a token the server rejects is deleted. After another failure, such as an unreachable
      // server, it stays for the next attempt.
      if (c.error().code() == "TOKEN_INVALID") remove_quietly(*tok);
      return orvdb::unexpected(e(std::move(c.error())));
    }
    conn.emplace(std::move(*c));
  }

  // The current session may hold this folder's drafts and mirror: closed first.
  if (CmdResult<void> closed = close_session(state); !closed) return orvdb::unexpected(std::move(closed.error()));
  Result<drafts::Drafts> opened = drafts::Drafts::open(cfg.dir);
  if (!opened) return orvdb::unexpected(e(std::move(opened.error())));
  auto local = std::make_unique<drafts::Drafts>(std::move(*opened));
  CmdResult<store::Store> mirror = open_mirror(cfg.dir);
  if (!mirror) {
    (void)std::move(*local).close();
    return orvdb::unexpected(std::move(mirror.error()));
  }
  // The pull runs while the connection, drafts and mirror are still local to this method, so no
  // other thread sees a half-filled mirror. On failure both stores are closed here, since no slot
  // owns them yet.
  if (Result<std::pair<uint64_t, bool>> pulled = drafts::pull_or_rebuild(*conn, *mirror, *local); !pulled) {
    (void)std::move(*mirror).close();
    (void)std::move(*local).close();
    CmdError err = e(std::move(pulled.error()));
    err.message = "Mirror in folder " + cfg.dir.string() + ": " + err.message;
    err.params["dir"] = cfg.dir.string();
    return orvdb::unexpected(std::move(err));
  }
  {
    // The configuration is stored only after the pull succeeded, so a connect that failed earlier
    // does not change what client_reconnect will use.
    auto g = lock(state.client);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    **g = cfg;
  }
  // The name is copied out now because the connection is moved into the session below.
  std::string user = conn->user().name;
  // The watcher reports what comes after the pull.
  const uint64_t since = mirror->journal_head();
  CmdResult<SessionInfo> described =
      set_session(state, session::Session::remote(std::move(*conn), std::move(user)), std::move(local), cfg.server);
  if (!described) return described;
  {
    // Until this slot is filled, pull_mirror returns 0 and export_read goes through the session.
    auto g = lock(state.mirror);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    **g = std::make_unique<store::Store>(std::move(*mirror));
  }
  // Started last, when the session, drafts and mirror are all in their slots.
  start_client_watcher(app, cfg, since);
  return described;
}

// Works without contacting the server: no login, no pull and no watcher. The mirror store becomes
// the session's own store and is not put into the mirror slot, so pull_mirror has nothing to do in
// this mode. The user name is taken from the configuration as given.
CmdResult<SessionInfo> open_offline(AppState& state, const ClientCfg& cfg) {
  if (CmdResult<void> closed = close_session(state); !closed) return orvdb::unexpected(std::move(closed.error()));
  Result<drafts::Drafts> opened = drafts::Drafts::open(cfg.dir);
  if (!opened) return orvdb::unexpected(e(std::move(opened.error())));
  auto local = std::make_unique<drafts::Drafts>(std::move(*opened));
  CmdResult<store::Store> mirror = open_mirror(cfg.dir);
  if (!mirror) {
    (void)std::move(*local).close();
    return orvdb::unexpected(std::move(mirror.error()));
  }
  {
    auto g = lock(state.client);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    **g = cfg;
  }
  return set_session(state, session::Session::local(std::move(*mirror), cfg.user), std::move(local), cfg.server);
}

// Holds the drafts, mirror and session slots together for the whole pull, taken in the order the
// slots require. Commands that need one of them wait until the server has answered. Without
// drafts, a mirror or a remote session there is nothing to pull and the result is 0; drafts and a
// mirror without a session give NOT_AVAILABLE.no_session.
CmdResult<uint64_t> pull_mirror(AppState& state) {
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  if (!**d) return uint64_t{0};
  auto m = lock(state.mirror);
  if (!m) return orvdb::unexpected(std::move(m.error()));
  if (!**m) return uint64_t{0};
  auto s = lock(state.session);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
  auto* remote = std::get_if<session::Session::Remote>(&(**s)->backend());
  if (!remote) return uint64_t{0};
  Result<std::pair<uint64_t, bool>> pulled = drafts::pull_or_rebuild(remote->client, ***m, ***d);
  if (!pulled) return orvdb::unexpected(e(std::move(pulled.error())));
  return pulled->first;
}

CmdResult<SessionInfo> client_connect(ShellPort& app, AppState& state, std::string_view server, std::string_view user,
                                      std::string_view password, std::string_view dir) {
  CmdResult<ClientCfg> cfg = client_cfg(server, user, dir);
  if (!cfg) return orvdb::unexpected(std::move(cfg.error()));
  return do_connect(app, state, *cfg, password);
}

CmdResult<SessionInfo> client_offline(AppState& state, std::string_view server, std::string_view user,
                                      std::string_view dir) {
  CmdResult<ClientCfg> cfg = client_cfg(server, user, dir);
  if (!cfg) return orvdb::unexpected(std::move(cfg.error()));
  return open_offline(state, *cfg);
}

CmdResult<SessionInfo> client_reconnect(ShellPort& app, AppState& state) {
  std::optional<ClientCfg> cfg;
  {
    auto g = lock(state.client);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    // The configuration is copied so that the client slot is free again before do_connect, which
    // takes that slot itself.
    cfg = **g;
  }
  if (!cfg) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_client_session"));
  return do_connect(app, state, *cfg, "");
}

// The server is told first, and if that fails, both the token file and the session stay. A session
// that is not remote has no server to tell, so only the local steps run. The session is closed
// last because the target and user that name the token file are read from the open state.
CmdResult<void> client_logout(ShellPort& app, AppState& state) {
  std::string target;
  {
    auto g = lock(state.target);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    target = **g;
  }
  std::string user;
  {
    auto g = lock(state.session);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    if (!**g) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
    if (auto* remote = std::get_if<session::Session::Remote>(&(**g)->backend())) {
      if (Result<void> out = remote->client.logout(); !out) return orvdb::unexpected(e(std::move(out.error())));
      user = remote->client.user().name;
    } else {
      user = (**g)->user();
    }
  }
  CmdResult<fs::path> tok = token_file(app, target, user);
  if (!tok) return orvdb::unexpected(std::move(tok.error()));
  remove_quietly(*tok);
  return close_session(state);
}

// Uses the same address form and base folder as client_trust, so a probe and the trust that
// follows it refer to the same place.
CmdResult<ProbeResult> client_probe(ShellPort& app, std::string_view server, std::string_view base) {
  CmdResult<fs::path> folder = base_folder(app, base);
  if (!folder) return orvdb::unexpected(std::move(folder.error()));
  Result<connect::Probed> probed = connect::probe(norm_server(server), *folder);
  if (!probed) return orvdb::unexpected(e(std::move(probed.error())));
  ProbeResult out;
  out.fingerprint = probed->probe.fingerprint;
  if (probed->dir) out.dir = probed->dir->string();
  return out;
}

CmdResult<std::string> client_trust(ShellPort& app, std::string_view server, std::string_view base,
                                    std::string_view label, std::string_view fingerprint) {
  CmdResult<fs::path> folder = base_folder(app, base);
  if (!folder) return orvdb::unexpected(std::move(folder.error()));
  Result<fs::path> dir = connect::trust(norm_server(server), *folder, label, fingerprint);
  if (!dir) return orvdb::unexpected(e(std::move(dir.error())));
  return dir->string();
}

// Tells only whether a token file exists, not whether the server still accepts it. A token that is
// no longer valid gives true until a login attempt removes it. The address is normalised first, as
// client_cfg does, so this finds the file do_connect wrote.
CmdResult<bool> client_has_token(ShellPort& app, std::string_view server, std::string_view user) {
  CmdResult<fs::path> tok = token_file(app, norm_server(server), user);
  if (!tok) return orvdb::unexpected(std::move(tok.error()));
  struct stat st {};
  return ::stat(tok->c_str(), &st) == 0;
}

CmdResult<std::string> client_base_default(ShellPort& app) {
  CmdResult<fs::path> base = default_client_base(app);
  if (!base) return orvdb::unexpected(std::move(base.error()));
  return base->string();
}

}  // namespace orvalin::desktop
