/*
 * Answers one request at a time for an opened profile. handle asks route, which looks only at the
 * mode, the name and "local", and then runs the step that the returned Route names. The steps
 * share live_session_: open fills it in single mode, login fills it for a server, and logout or a
 * lost connection empties it. session() fills an empty one again from the token file, so callers
 * ask it for a session instead of keeping a pointer. The mirror and the drafts are opened only for
 * a mirror profile.
 */
#include "core/headless/client_engine.h"

#include <array>
#include <system_error>

#include "core/client/pull.h"
#include "core/headless/client_ops.h"
#include "core/headless/lines.h"
#include "core/net/client.h"
#include "core/protocol/catalog.h"
#include "core/protocol/frame.h"
#include "core/net/tls.h"
#include "engine/platform/fileutil.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::headless {

using error::Error;
using orvdb::val::Val;
namespace fs = std::filesystem;

namespace {

// A token is a short text; a larger file is not one of ours.
constexpr uint64_t kMaxTokenBytes = 64 * 1024;

// Folds only A to Z on both sides, so "aB" equals "Ab" and any byte outside that range must match
// exactly. Fingerprints may thus be typed in either case.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// The names a mirror profile answers from its own databases, and those it
// does so only for a request with a true "local".
bool mirror_engine_name(std::string_view op) {
  // The size must equal the number of names. With fewer than 30 names the unused slots would be
  // empty views, which equal the name "", and an empty operation name would go to the engine.
  // "realms", "status" and "journal" are left out because route decides them by "local" before it
  // asks here.
  static constexpr std::array<std::string_view, 30> kNames = {
      "save",         "list",          "changes",       "discard",          "resolve",
      "get",          "ubahn_list",    "find_anchor",   "ubahn_create",     "ubahn_names",
      "realm_create", "realm_names",   "anchor_new",    "version_new",      "diff",
      "append",       "subscriptions", "subscribe",     "unsubscribe",      "watch",
      "local_realms", "local_realm_keep", "local_realm_retry", "local_realm_accept", "snapshot_save",
      "sync",         "anchors",       "snapshot_export", "outline_export", "ladestation_test"};
  for (std::string_view n : kNames)
    if (n == op) return true;
  return op == "ladestation_apply";
}

// A row of the catalogue that only a client answers.
bool client_row(std::string_view op) {
  // The first row with this name decides. A name without a row gives false and so takes the
  // ordinary path of its mode.
  for (const ops::OpInfo& row : ops::catalog())
    if (row.op == op) return row.place == ops::Place::client;
  return false;
}

// Opens a database of the client's own. One whose last commit was cut short
// keeps its last complete commit: the client must start, and that commit was
// never reported as done. The note goes to `notes`.
template <class Open>
auto open_keeping_last_commit(const fs::path& file, std::vector<std::string>& notes, Open&& open) -> decltype(open()) {
  // `open` may be called twice, so it must be repeatable.
  auto opened = open();
  if (opened) return opened;
  // Only a cut-short commit is repaired. Any other failure goes back to the caller, and the file
  // is not touched here.
  if (!store::commit_cut_short(opened.error())) return fail(store::damaged_as_shown(file, std::move(opened.error())));
  ORV_ASSIGN(std::string note, store::keep_last_commit(file));
  notes.push_back(std::move(note));
  // One repair, one retry: an error of this second open is returned as it is.
  return open();
}

}  // namespace

// The order of the tests matters. NOT_CONNECTED counts even when the server sent it. An IO_ERROR
// counts only when it arose on this side; the same code inside a Remote error means that the
// server could still answer.
bool connection_gone(const Error& e) {
  if (e.code() == "NOT_CONNECTED") return true;
  if (e.is<Error::Remote>()) return false;
  const std::string code = e.code();
  return code == "IO_ERROR" || code == "TLS_ERROR";
}

// Without a session, or with the local session of single mode, there is nothing to check. A status
// call that fails for a reason other than a lost connection keeps the session.
void ClientEngine::drop_lost_session() {
  auto* remote = live_session_ ? std::get_if<session::Session::Remote>(&live_session_->backend()) : nullptr;
  if (remote == nullptr) return;
  if (auto alive = remote->client.status(); !alive && connection_gone(alive.error())) live_session_.reset();
}

// The first match wins, so names with a fixed answer stand before the tests by mode. For example,
// "status" in mirror mode with "local" set goes to the engine, without it to the server, and in
// single mode to the store whatever "local" says.
Route route(Mode mode, std::string_view op, bool local) {
  const Mode::Value m = mode.value();
  // Route keeps only a view of the key. The keys passed here are string literals, so a Route may
  // outlive this call.
  auto refuse = [](std::string_view key) { return Route{Route::refuse, key}; };
  // The name's own row, then the rest by mode.
  if (op == "quit") return Route{Route::loop, {}};
  if (op == "catalog") return Route{Route::catalog, {}};
  if (op == "profile") return Route{Route::profile, {}};
  if (op == "login") return m == Mode::single ? refuse("BAD_REQUEST.single_no_login") : Route{Route::login, {}};
  if (op == "logout") return m == Mode::single ? Route{Route::pass_on, {}} : Route{Route::logout, {}};
  // Decided ahead of the client-row test below, which could otherwise answer mirror_only for these
  // in remote and single mode.
  if (op == "anchors" || op == "snapshot_export" || op == "outline_export" || op == "ladestation_test") {
    return Route{Route::engine, {}};
  }
  if (op == "sync") {
    return m == Mode::mirror ? Route{Route::engine, {}} : refuse("BAD_REQUEST.sync_mirror_only");
  }
  // Single mode has a database too, so these two must be settled before the general single and
  // client-row rules.
  if (op == "save" || op == "ladestation_apply") {
    return m == Mode::remote ? refuse("BAD_REQUEST.remote_no_local_db") : Route{Route::engine, {}};
  }
  // The other client operations work on the drafts and the mirror, which
  // only a mirror profile has; neither server nor store would know them.
  if (m != Mode::mirror && client_row(op)) return Route{Route::mirror_only, {}};
  if (m == Mode::single) return Route{Route::pass_on, {}};
  if (m == Mode::remote) return Route{Route::forward, {}};
  if (op == "put" || op == "delete") return refuse("BAD_REQUEST.mirror_use_save_sync");
  if (op == "realms" || op == "status" || op == "journal") {
    return local ? Route{Route::engine, {}} : Route{Route::forward, {}};
  }
  // A name that nobody knows ends here as forward, so in mirror mode a misspelt name takes the
  // same path as a server operation.
  return mirror_engine_name(op) ? Route{Route::engine, {}} : Route{Route::forward, {}};
}

// No server is contacted here: a remote profile opens nothing, and a mirror profile works offline
// until a step calls session(). On any failure the half-built engine is destroyed, together with
// what it had already opened.
Result<ClientEngine> ClientEngine::open(const fs::path& dir) {
  ORV_ASSIGN(Profile profile, Profile::load(dir));
  ClientEngine e(dir, std::move(profile));
  switch (e.profile_.mode.value()) {
    case Mode::remote:
      break;
    case Mode::single: {
      ORV_ASSIGN(session::Session s, session::Session::open_local(dir / "daten", e.profile_.user));
      e.live_session_.emplace(std::move(s));
      break;
    }
    case Mode::mirror: {
      const fs::path spiegel = dir / "spiegel";
      ORV_ASSIGN(store::Store mirror, open_keeping_last_commit(store::Store::db_path(spiegel), e.notes_,
                                                               [&] { return store::Store::open(spiegel); }));
      e.mirror_.emplace(std::move(mirror));
      ORV_ASSIGN(drafts::Drafts d, open_keeping_last_commit(dir / drafts::kFileName, e.notes_,
                                                            [&] { return drafts::Drafts::open(dir); }));
      e.drafts_.emplace(std::move(d));
      break;
    }
  }
  return e;
}

// Each part is moved out and its optional emptied before its close can fail, because a moved-from
// optional still counts as filled.
Result<void> ClientEngine::close() && {
  if (drafts_) {
    drafts::Drafts d = std::move(*drafts_);
    drafts_.reset();
    ORV_TRY(std::move(d).close());
  }
  if (mirror_) {
    store::Store m = std::move(*mirror_);
    mirror_.reset();
    ORV_TRY(std::move(m).close());
  }
  if (live_session_) {
    session::Session s = std::move(*live_session_);
    live_session_.reset();
    ORV_TRY(std::move(s).close());
  }
  return {};
}

// True means that a server session is held, not that its connection still works, since nothing is
// sent. The local session of single mode gives false. The cast serves only to reach backend();
// nothing is changed.
bool ClientEngine::connected() const noexcept {
  return live_session_ && std::holds_alternative<session::Session::Remote>(
                              const_cast<session::Session&>(*live_session_).backend());
}

// A path from the profile is used as it stands, so a relative one starts at the working directory
// and not at the profile directory.
fs::path ClientEngine::ca_file() const { return profile_.ca.empty() ? dir_ / "ca.crt" : fs::path(profile_.ca); }

// The pointer leads into live_session_ and is valid until a login, a logout or a lost connection
// replaces or empties it.
Result<session::Session*> ClientEngine::session() {
  if (profile_.mode == Mode::single) return fail(Error::msg("BAD_REQUEST.single_no_server"));
  if (live_session_) return &*live_session_;
  auto text = orvdb::fileutil::read_file((dir_ / "token").string(), kMaxTokenBytes);
  // Any failure to read the file, not only a missing one, is reported as not being logged in.
  if (!text) return fail(Error::msg("NOT_CONNECTED.not_logged_in"));
  // White space around the token, such as a final newline, must not become part of the credential.
  const std::string token(orvdb::unicode::trim_white_space(*text));
  // On success login has filled live_session_, which makes the dereference below valid.
  ORV_TRY(login(protocol::req::TokenLogin{token}, false));
  return &*live_session_;
}

Result<session::Session*> ClientEngine::local_session() {
  if (!live_session_) return fail(Error::msg("INTERNAL.single_session_missing"));
  return &*live_session_;
}

// All three parts must be in place. While with_local_db runs its operation the drafts are moved
// out of the engine, so a pull from inside that operation ends in the INTERNAL error.
Result<std::pair<uint64_t, bool>> ClientEngine::pull(const progress::Report& report) {
  if (!live_session_ || !mirror_ || !drafts_) return fail(Error::msg("INTERNAL.no_server_session"));
  auto* remote = std::get_if<session::Session::Remote>(&live_session_->backend());
  if (!remote) return fail(Error::msg("INTERNAL.no_server_session"));
  return drafts::pull_or_rebuild(remote->client, *mirror_, *drafts_, report);
}

// The new connection stays in a local variable until its token is saved. If connecting or saving
// fails, a session that was already live is left as it was.
Result<Val> ClientEngine::login(const protocol::Credential& credential, bool want_token) {
  client::ConnectOpts opts;
  opts.instance = profile_.instance;
  opts.want_token = want_token;
  opts.client = model::ClientKind::headless;
  ORV_ASSIGN(client::Client c, client::Client::connect_with(profile_.server, ca_file(), credential, opts));
  const model::User& u = c.user();
  Val reply = protocol::ok({{"user", Val(u.name)},
                            {"role", Val(u.role.name())},
                            {"kind", Val(u.kind.name())},
                            {"session_id", Val(static_cast<unsigned long long>(c.session_id()))},
                            {"protocol", Val(static_cast<long long>(c.protocol()))},
                            {"server_name", c.server_name() ? Val(*c.server_name()) : Val()}});
  if (const auto& token = c.token()) {
    // Created 0600 under a ".part" name and renamed over the old file: the
    // secret is never readable by others, not even for a moment.
    ORV_TRY(orvdb::fileutil::write_file_durable((dir_ / "token").string(), token->first, false));
    // These two members appear only when the server returned a token.
    reply.set("token_saved", Val(true));
    reply.set("token_expires_ms", Val(static_cast<long long>(token->second)));
  }
  // `u` refers into the client, so the name is copied before the client is moved away.
  std::string user = u.name;
  live_session_.reset();
  live_session_.emplace(session::Session::remote(std::move(c), std::move(user)));
  return reply;
}

// The old session is dropped first, so a login that fails leaves the engine without a connection.
// Once a CA file exists, the "trust" member is not looked at.
Result<Val> ClientEngine::login_op(const Val& request) {
  live_session_.reset();
  const fs::path ca = ca_file();
  std::error_code ec;
  // The link itself is examined, not its target: a dangling link counts as present and skips the
  // probe.
  if (fs::symlink_status(ca, ec).type() == fs::file_type::not_found) {
    ORV_ASSIGN(tls::Probe probe, client::probe(profile_.server));
    const std::optional<std::string> trust = protocol::opt_str(request, "trust");
    if (!trust) {
      return fail(Error::msg("UNTRUSTED.confirm", {{"server", profile_.server}, {"fingerprint", probe.fingerprint}}));
    }
    // Only the exact word "first" accepts what is shown. "First" is compared as a fingerprint and
    // fails.
    if (*trust != "first" && !ascii_equal_ignoring_case(*trust, probe.fingerprint)) {
      return fail(Error::msg("CERT_CHANGED.fingerprint_mismatch", {{"fingerprint", probe.fingerprint}}));
    }
    // A bare file name has no parent, and there is no directory to make.
    if (ca.has_parent_path()) {
      fs::create_directories(ca.parent_path(), ec);
      if (ec) return fail(Error(orvdb::error::IoError{ec.value(), ca.parent_path().string() + ": " + ec.message()}));
    }
    // Through ".part", and never over a CA file that appeared meanwhile.
    ORV_TRY(orvdb::fileutil::write_file_durable(ca.string(), tls::cert_pem(probe.ca), true));
  }
  const std::optional<std::string> token = protocol::opt_str(request, "token");
  const std::optional<std::string> password = protocol::opt_str(request, "password");
  // A token in the request wins over a password given beside it.
  if (token) return login(protocol::req::TokenLogin{*token}, false);
  if (!password) {
    // The session was dropped above, so this does log in, with the saved token.
    ORV_TRY(session());
    return protocol::ok({{"token_used", Val(true)}});
  }
  std::string user = protocol::opt_str(request, "user").value_or(profile_.user);
  return login(protocol::req::PasswordLogin{std::move(user), *password}, true);
}

// When no session is live this logs in with the saved token first, so that the server can be told.
// A failure of that login is ignored and the token file is still removed. An error from the logout
// call itself returns early and keeps both session and file.
Result<Val> ClientEngine::logout_op() {
  if (auto s = session()) {
    if (auto* remote = std::get_if<session::Session::Remote>(&(*s)->backend())) ORV_TRY(remote->client.logout());
  }
  live_session_.reset();
  std::error_code ec;
  fs::remove(dir_ / "token", ec);
  return protocol::ok();
}

// The request is parsed before a session is asked for, so a malformed one is reported as such even
// offline. A request that meets a lost connection is not repeated; the caller gets its error.
Result<Val> ClientEngine::forward(const Val& request) {
  ORV_ASSIGN(protocol::Request req, protocol::Request::from_val(request));
  ORV_ASSIGN(session::Session * s, session());
  Result<Val> result = s->execute(std::move(req));
  // A lost connection: the next request logs in again with the token.
  if (!result && connection_gone(result.error())) live_session_.reset();
  return result;
}

Result<Val> ClientEngine::pass_on(const Val& request) {
  ORV_ASSIGN(protocol::Request req, protocol::Request::from_val(request));
  ORV_ASSIGN(session::Session * s, local_session());
  return s->execute(std::move(req));
}

// A missing "local" counts as false. The request passes to the chosen step unchanged.
Result<Val> ClientEngine::handle(std::string_view op, const Val& request) {
  const Val* local = request.get("local");
  const Route r = route(profile_.mode, op, local != nullptr && local->is_truthy());
  switch (r.kind) {
    case Route::loop:
      return protocol::ok();
    case Route::login:
      return login_op(request);
    case Route::logout:
      return logout_op();
    case Route::catalog: {
      constexpr std::array<ops::Place, 2> places{ops::Place::server, ops::Place::client};
      return line_catalog(ops::catalog_val(places));
    }
    case Route::profile:
      return protocol::ok({{"profile", profile_.to_val()}, {"connected", Val(connected())}});
    case Route::forward:
      return forward(request);
    case Route::pass_on:
      return pass_on(request);
    case Route::engine:
      // Each of the two returns an empty optional for a name it does not know, so the next is
      // asked, and the last resort is the unknown-operation error.
      if (auto r = mirror_op(op, request)) return std::move(*r);
      if (auto own = own_op(*this, op, request)) return std::move(*own);
      return fail(ops::unknown_op(op));
    case Route::mirror_only:
      return fail(Error::msg("BAD_REQUEST.mirror_only",
                             {{"op", std::string(op)}, {"mode", std::string(profile_.mode.name())}}));
    case Route::refuse:
      break;
  }
  return fail(Error::msg(r.key));
}

}  // namespace orvalin::headless
