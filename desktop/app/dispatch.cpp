/*
 * Turns a named call from the front end into a typed function call and sends the result back
 * through the call's reply. The name is looked up in a table built at compile time, and the row
 * found there runs an unpacking step on a Ctx, which reads the arguments, calls the function and
 * answers. An answer takes one of three forms: a value, a structured error, or a plain text for
 * faults of the call itself, such as a bad argument or a missing window. Rows run on the calling
 * thread before dispatch returns, except the two export rows, which are handed whole to the port's
 * pool. A step that cannot go on has already answered by the time it returns, so each row simply
 * stops there.
 */
#include "desktop/app/dispatch.h"

#include <array>
#include <concepts>
#include <map>
#include <utility>
#include <vector>

#include "desktop/app/args.h"
#include "desktop/core/accounts.h"
#include "desktop/core/client_session.h"
#include "desktop/core/health_cmds.h"
#include "desktop/core/hosted.h"
#include "desktop/core/menu_cmds.h"
#include "desktop/commands/archives/archives.h"
#include "desktop/commands/attachments/attach_cmds.h"
#include "desktop/commands/content/content.h"
#include "desktop/commands/import_export/import_cmds.h"
#include "desktop/commands/import_export/export_cmds.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/core/sessions.h"
#include "desktop/core/settings.h"
#include "desktop/core/sync_cmds.h"
#include "desktop/core/tour.h"

namespace orvalin::desktop {

namespace {

// One call on its way through its unpacking step.
struct Ctx {
  // Held by reference: the Call has to outlive the Ctx, and answering empties its reply.
  Call& call;
  const ExportFns* exports;
  ArgReader r;
  ShellPort* port;

  // The address of the export table is kept, so the table must live as long as the Ctx. The port
  // is copied unchecked, because dispatch turns away a call without one before it builds a Ctx.
  Ctx(Call& c, const ExportFns& x) : call(c), exports(&x), r(c.args, c.name), port(c.port) {}

  // Takes the reply out of the call before invoking it, so a row should answer exactly once. A
  // call that came without a reply has its answer dropped.
  void answer_with(ReplyForm form, Json v) {
    Reply reply = std::move(call.reply);
    if (reply) reply(form, std::move(v));
  }
  void value(Json v) { answer_with(ReplyForm::value, std::move(v)); }
  // The structured form, with a key and params that the front end can look up, unlike text(),
  // which carries one finished sentence.
  void error(CmdError err) { answer_with(ReplyForm::error, reject_value(std::move(err))); }
  void text(std::string t) { answer_with(ReplyForm::text, Json(std::move(t))); }
  // The row's function is still to come.
  void later() { error(not_built(call.name)); }

  // The implicit parameters; when one cannot be had the call is answered
  // with the shell's text and nothing comes back.
  AppState* state() {
    // A null return means the text has already been sent; the row must return without answering
    // again.
    AppState* s = port->managed();
    if (!s) text("command `" + call.name + "` needs the application state, which is not registered");
    return s;
  }
  // The pointer leads into the call's own window, so it is good only while the call lives.
  const Window* window() {
    if (!call.window) text("command `" + call.name + "` was not called from a webview window");
    return call.window ? &*call.window : nullptr;
  }
  // The outcome of reading the arguments: false answers the argument error.
  bool read(bool ok) {
    // The reader's error text is sent here, so a row that sees false only has to return.
    if (!ok) text(r.error());
    return ok;
  }

  // The common ending of a row: an error becomes a reject, a void success becomes null, and any
  // other result goes through the to_reply overload for its type. A new result type needs an
  // overload below, or a row that builds its Json itself.
  template <class T>
  void answer(CmdResult<T>&& res) {
    if (!res) return error(std::move(res.error()));
    if constexpr (std::is_void_v<T>) {
      value(nullptr);
    } else {
      value(to_reply(std::move(*res)));
    }
  }

  static Json to_reply(Json j) { return j; }
  static Json to_reply(std::string s) { return Json(std::move(s)); }
  // An empty optional becomes null, so the front end can tell "none" from an empty text.
  static Json to_reply(std::optional<std::string> s) { return s ? Json(std::move(*s)) : Json(); }
  static Json to_reply(const SessionInfo& i) { return i.to_json(); }
  // No session is a value reply of null, not an error.
  static Json to_reply(const std::optional<SessionInfo>& i) { return i ? i->to_json() : Json(); }
  // Exactly bool: a number must not turn into true.
  template <class B>
    requires std::same_as<B, bool>
  static Json to_reply(B b) {
    return Json(b);
  }
  static Json to_reply(const ProbeResult& p) { return p.to_json(); }
  static Json to_reply(const ServerStatus& s) { return s.to_json(); }
  static Json to_reply(const PandocInfo& p) { return p.to_json(); }
  static Json to_reply(const PackageInfo& p) { return p.to_json(); }
  static Json to_reply(const PackageExport& p) { return p.to_json(); }
  static Json to_reply(const AddReport& r) { return r.to_json(); }
  static Json to_reply(const AttachListing& l) { return l.to_json(); }
};

// One unpacking step per command: the implicit parameters first, then the
// keys in the order of the function's parameters. A row whose function is
// still to come reads its arguments all the same and answers `later()`.

void row_menu_set(Ctx& c) {
  std::map<std::string, std::string> labels;
  if (!c.read(c.r.text_map("labels", labels))) return;
  c.answer(menu_set(*c.port, labels));
}

void row_menu_enable(Ctx& c) {
  std::vector<std::string> ids;
  if (!c.read(c.r.texts("ids", ids))) return;
  c.answer(menu_enable(*c.port, ids));
}

// The settings rows work through the port alone and do not ask for the application state, so they
// answer even when none is registered.
void row_settings_load(Ctx& c) { c.answer(settings_load(*c.port)); }

void row_settings_save(Ctx& c) {
  Json value;
  if (!c.read(c.r.json("value", value))) return;
  c.answer(settings_save(*c.port, value));
}

// Nothing here can fail, so the reply goes straight to value() and not through answer().
void row_app_info(Ctx& c) { c.value(app_info()); }

void row_eula_text(Ctx& c) { c.value(eula_text()); }

void row_open_site(Ctx& c) {
  std::string page;
  if (!c.read(c.r.text("page", page))) return;
  c.answer(open_site(page));
}

void row_window_theme(Ctx& c) {
  // The window is an implicit parameter and is checked before the theme is read. A call with
  // neither a window nor a theme is told about the window.
  const Window* w = c.window();
  if (!w) return;
  std::string theme;
  if (!c.read(c.r.text("theme", theme))) return;
  c.answer(window_theme(*c.port, *w, theme));
}

// The short shape for rows without arguments: when state() gives null it has already answered, and
// the if simply falls through.
void row_link_window_get(Ctx& c) {
  if (AppState* st = c.state()) c.answer(link_window_get(*st));
}

void row_link_window_set(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string label;
  if (!c.read(c.r.text("label", label))) return;
  c.answer(link_window_set(*st, label));
}

// Cannot fail: the shell is asked to end with status 0, then the call resolves.
void row_app_quit(Ctx& c) {
  app_quit(*c.port);
  c.value(nullptr);
}

void row_third_party_text(Ctx& c) { c.value(Json(third_party_text())); }

void row_print_window(Ctx& c) {
  if (const Window* w = c.window()) c.answer(print_window(*c.port, *w));
}

void row_tour_config(Ctx& c) { c.value(fototour::tour_config()); }

void row_tour_capture(Ctx& c) {
  std::string label;
  std::string file;
  // The && chain stops at the first key that fails, so the error reported is that of the earliest
  // bad key. Reordering the reads changes which error a call with several bad keys gets.
  if (!c.read(c.r.text("label", label) && c.r.text("file", file))) return;
  c.answer(fototour::tour_capture(*c.port, label, file));
}

void row_tour_log(Ctx& c) {
  std::string line;
  if (!c.read(c.r.text("line", line))) return;
  c.answer(fototour::tour_log(line));
}

void row_tour_temp_dir(Ctx& c) {
  std::string name;
  if (!c.read(c.r.text("name", name))) return;
  c.answer(fototour::tour_temp_dir(name));
}

// The cleanup reports no result, so success is answered with a plain null.
void row_tour_cleanup(Ctx& c) {
  fototour::tour_cleanup();
  c.value(nullptr);
}

void row_tour_fresh_db(Ctx& c) { c.answer(fototour::tour_fresh_db()); }

void row_session_info(Ctx& c) {
  if (AppState* st = c.state()) c.answer(session_info(*st));
}

void row_session_close(Ctx& c) {
  if (AppState* st = c.state()) c.answer(close_session(*st));
}

void row_local_open(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string dir;
  // The initial value is no default: boolean() has to succeed before the function is called.
  // Arguments that may be left out are read with the opt_ readers instead.
  bool create = false;
  if (!c.read(c.r.text("dir", dir) && c.r.boolean("create", create))) return;
  c.answer(local_open(*st, dir, create));
}

void row_client_connect(Ctx& c) {
  // Asked for ahead of the arguments, so a missing state is reported before a bad key.
  if (!c.state()) return;
  std::string server;
  std::string user;
  std::string password;
  std::string dir;
  if (!c.read(c.r.text("server", server) && c.r.text("user", user) && c.r.text("password", password) &&
              c.r.text("dir", dir)))
    return;
  c.answer(client_connect(*c.port, *c.state(), server, user, password, dir));
}

void row_client_offline(Ctx& c) {
  if (!c.state()) return;
  std::string server;
  std::string user;
  std::string dir;
  if (!c.read(c.r.text("server", server) && c.r.text("user", user) && c.r.text("dir", dir))) return;
  c.answer(client_offline(*c.state(), server, user, dir));
}

void row_client_reconnect(Ctx& c) {
  if (AppState* st = c.state()) c.answer(client_reconnect(*c.port, *st));
}

void row_client_logout(Ctx& c) {
  if (AppState* st = c.state()) c.answer(client_logout(*c.port, *st));
}

// Needs the port but no application state, as do the trust, token and default-base rows below, so
// these four never give the "not registered" text.
void row_client_probe(Ctx& c) {
  std::string server;
  std::string base;
  if (!c.read(c.r.text("server", server) && c.r.text("base", base))) return;
  c.answer(client_probe(*c.port, server, base));
}

void row_client_trust(Ctx& c) {
  std::string server;
  std::string base;
  std::string label;
  std::string fingerprint;
  if (!c.read(c.r.text("server", server) && c.r.text("base", base) && c.r.text("label", label) &&
              c.r.text("fingerprint", fingerprint)))
    return;
  c.answer(client_trust(*c.port, server, base, label, fingerprint));
}

void row_client_has_token(Ctx& c) {
  std::string server;
  std::string user;
  if (!c.read(c.r.text("server", server) && c.r.text("user", user))) return;
  c.answer(client_has_token(*c.port, server, user));
}

void row_client_base_default(Ctx& c) { c.answer(client_base_default(*c.port)); }

// Works from its arguments alone and touches neither the port nor the state. The wire key is
// "serverName" although the variable is server_name; the keys are what the front end sends and
// cannot be renamed freely.
void row_server_init(Ctx& c) {
  std::string dir;
  std::string admin;
  std::string password;
  std::vector<std::string> names;
  std::string server_name;
  if (!c.read(c.r.text("dir", dir) && c.r.text("admin", admin) && c.r.text("password", password) &&
              c.r.texts("names", names) && c.r.text("serverName", server_name)))
    return;
  c.answer(server_init(dir, admin, password, names, server_name));
}

void row_server_start(Ctx& c) {
  if (!c.state()) return;
  std::string dir;
  // Stays an optional all the way to server_start, so a missing address remains distinct from an
  // empty one.
  std::optional<std::string> listen;
  if (!c.read(c.r.text("dir", dir) && c.r.opt_text("listen", listen))) return;
  c.answer(server_start(*c.port, *c.state(), dir, listen));
}

void row_server_stop(Ctx& c) {
  if (AppState* st = c.state()) c.answer(server_stop(*st));
}

void row_server_status(Ctx& c) {
  if (AppState* st = c.state()) c.answer(server_status(*st));
}

void row_server_rename(Ctx& c) {
  if (!c.state()) return;
  std::string name;
  if (!c.read(c.r.text("name", name))) return;
  c.answer(server_rename(*c.state(), name));
}

// On this result rows_json gives back a CmdResult, so it goes through answer(), which handles the
// error as well. content_rows, further down, unwraps first and passes bare rows.
void row_users(Ctx& c) {
  if (AppState* st = c.state()) c.answer(rows_json(users(*st)));
}

void row_user_add(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string name;
  std::string password;
  std::string role;
  std::optional<std::string> kind;
  if (!c.read(c.r.text("name", name) && c.r.text("password", password) && c.r.text("role", role) &&
              c.r.opt_text("kind", kind)))
    return;
  // The view points into the local kind, which lives until user_add has returned. Without a kind,
  // nullopt is passed and not an empty text.
  c.answer(user_add(*st, name, password, role, kind ? std::optional<std::string_view>(*kind) : std::nullopt));
}

void row_user_grants(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string name;
  if (!c.read(c.r.text("name", name))) return;
  c.answer(rows_json(user_grants(*st, name)));
}

void row_grant_set(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string name;
  uint64_t realm = 0;
  // Both flags are required: a grant is sent as a whole, and leaving one out is an argument error,
  // not "unchanged".
  bool read = false;
  bool write = false;
  if (!c.read(c.r.text("name", name) && c.r.number("realm", realm) && c.r.boolean("read", read) &&
              c.r.boolean("write", write)))
    return;
  c.answer(grant_set(*st, name, realm, read, write));
}

void row_user_set_headless(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string name;
  bool on = false;
  if (!c.read(c.r.text("name", name) && c.r.boolean("on", on))) return;
  c.answer(user_set_headless(*st, name, on));
}

void row_user_set_restricted(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string name;
  bool on = false;
  if (!c.read(c.r.text("name", name) && c.r.boolean("on", on))) return;
  c.answer(user_set_restricted(*st, name, on));
}

// The number goes on as read. This step sets no upper bound and gives 0 no special treatment; that
// is left to the function called.
void row_user_set_max_sessions(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string name;
  uint64_t max = 0;
  if (!c.read(c.r.text("name", name) && c.r.number("max", max))) return;
  c.answer(user_set_max_sessions(*st, name, max));
}

void row_ai_realm_limit_get(Ctx& c) {
  if (AppState* st = c.state()) c.answer(ai_realm_limit_get(*st));
}

void row_ai_realm_limit_set(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t limit = 0;
  if (!c.read(c.r.number("limit", limit))) return;
  c.answer(ai_realm_limit_set(*st, limit));
}

void row_attach_max_get(Ctx& c) {
  if (AppState* st = c.state()) c.answer(attach_max_get(*st));
}

// Like the other setters here, this one reads its single value after the state, so with no state
// registered the value is not even looked at.
void row_attach_max_set(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t mb = 0;
  if (!c.read(c.r.number("mb", mb))) return;
  c.answer(attach_max_set(*st, mb));
}

void row_server_headless(Ctx& c) {
  if (AppState* st = c.state()) c.answer(server_headless(*st));
}

void row_server_headless_set(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  bool on = false;
  if (!c.read(c.r.boolean("on", on))) return;
  c.answer(server_headless_set(*st, on));
}

void row_server_remote_admin_set(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  bool on = false;
  if (!c.read(c.r.boolean("on", on))) return;
  c.answer(server_remote_admin_set(*st, on));
}

void row_health(Ctx& c) {
  if (AppState* st = c.state()) c.answer(health(*st));
}

// Both ends of the range travel as texts and are neither parsed nor compared here.
void row_health_days(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string from;
  std::string to;
  if (!c.read(c.r.text("from", from) && c.r.text("to", to))) return;
  c.answer(health_days(*st, from, to));
}

void row_health_detail(Ctx& c) {
  if (AppState* st = c.state()) c.answer(health_detail(*st));
}

// Both numbers are required and no cap is put on limit at this point.
void row_journal(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t since = 0;
  uint64_t limit = 0;
  if (!c.read(c.r.number("since", since) && c.r.number("limit", limit))) return;
  c.answer(rows_json(journal(*st, since, limit)));
}

void row_limiter_texts(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  // Kept optional so that a missing number is not taken for 0. The texts are returned directly,
  // without a CmdResult, so only a missing state or a bad argument can stop this row.
  std::optional<uint64_t> have;
  std::optional<std::string> lang;
  if (!c.read(c.r.opt_number("have", have) && c.r.opt_text("lang", lang))) return;
  c.value(limiter_texts(*st, have, lang));
}

void row_search_rebuild(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  // Unwrapped by hand because Ctx::to_reply has no overload for this result; the sync row does the
  // same with its report.
  CmdResult<RebuildResult> built = search_rebuild(*st);
  if (!built) return c.error(std::move(built.error()));
  c.value(built->to_json());
}

void row_sync_all(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::optional<bool> fetch_all;
  if (!c.read(c.r.opt_boolean("fetchAll", fetch_all))) return;
  // Leaving out fetchAll means false, so the full fetch has to be asked for.
  CmdResult<SyncReport> report = sync_all(*st, fetch_all.value_or(false));
  if (!report) return c.error(std::move(report.error()));
  c.value(report->to_json());
}

void row_abos(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  CmdResult<std::vector<AboRow>> rows = abos(*st);
  if (!rows) return c.error(std::move(rows.error()));
  // With no rows this stays empty and the reply is [], so the front end gets an array on each
  // success.
  Json::Array out;
  for (const AboRow& row : *rows) out.push_back(row.to_json());
  c.value(Json::array(std::move(out)));
}

void row_abo_set(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  bool on = false;
  if (!c.read(c.r.number("realm", realm) && c.r.boolean("on", on))) return;
  c.answer(abo_set(*st, realm, on));
}

// ---- content commands ----

// The address of an AddrArg; false answers its error (before any session).
bool content_addr(Ctx& c, const AddrArg& arg, model::Addr& out) {
  // The second of two checks. The reader has already accepted the record's shape, and a failure
  // there is a plain text; here the lane and the numbers are judged, and a failure is a structured
  // error. So "R3" in place of a record gives a text, while a lane of "XL" gives INVALID.lane.
  CmdResult<model::Addr> a = arg.addr();
  if (!a) {
    c.error(std::move(a.error()));
    return false;
  }
  // Written only on success; after a false return out still holds what the caller put there.
  out = *a;
  return true;
}

// A result with a to_json of its own.
template <class T>
void content_answer(Ctx& c, CmdResult<T>&& res) {
  // Differs from Ctx::answer in calling to_json on the result directly, so content types need no
  // to_reply overload of their own.
  if (!res) return c.error(std::move(res.error()));
  c.value(res->to_json());
}

// For lists: unwraps the result first, then turns the bare rows into one Json reply.
template <class T>
void content_rows(Ctx& c, CmdResult<std::vector<T>>&& res) {
  if (!res) return c.error(std::move(res.error()));
  c.value(rows_json(*res));
}

// The model for the address rows: state, argument shape, address check, then the function. For
// realm 0 with lane "N" the steps pass the first two, content_addr answers INVALID.lane, and
// cell_load is never called, so a missing session goes unmentioned.
void row_cell_load(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  AddrArg addr;
  if (!c.read(c.r.addr("addr", addr))) return;
  model::Addr a;
  if (content_addr(c, addr, a)) content_answer(c, cell_load(*st, a));
}

void row_cell_save(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  AddrArg addr;
  std::string text;
  std::optional<std::string> base;
  // All three keys are read before the address is judged, so a missing text is reported ahead of a
  // bad lane. The base may be null.
  if (!c.read(c.r.addr("addr", addr) && c.r.text("text", text) && c.r.opt_text("base", base))) return;
  model::Addr a;
  if (content_addr(c, addr, a)) content_answer(c, cell_save(*st, a, text, std::move(base)));
}

void row_local_discard(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  AddrArg addr;
  if (!c.read(c.r.addr("addr", addr))) return;
  model::Addr a;
  // This result goes through the general answer(), unlike its neighbours, whose results bring
  // their own to_json.
  if (content_addr(c, addr, a)) c.answer(local_discard(*st, a));
}

void row_cell_conflict(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  AddrArg addr;
  if (!c.read(c.r.addr("addr", addr))) return;
  model::Addr a;
  if (content_addr(c, addr, a)) content_answer(c, cell_conflict(*st, a));
}

void row_conflict_keep(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  AddrArg addr;
  // Optional, so conflict_keep can tell "no text sent" from a text that is empty.
  std::optional<std::string> text;
  if (!c.read(c.r.addr("addr", addr) && c.r.opt_text("text", text))) return;
  model::Addr a;
  if (content_addr(c, addr, a)) c.answer(conflict_keep(*st, a, std::move(text)));
}

void row_conflict_as_version(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  AddrArg addr;
  if (!c.read(c.r.addr("addr", addr))) return;
  model::Addr a;
  if (content_addr(c, addr, a)) content_answer(c, conflict_as_version(*st, a));
}

// Realm and u come as plain numbers, not as an address record, so content_addr does not run and
// any range check is up to anchor_new.
void row_anchor_new(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::string text;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.text("text", text))) return;
  content_answer(c, anchor_new(*st, realm, u, text));
}

void row_version_new(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  AddrArg addr;
  std::string text;
  if (!c.read(c.r.addr("addr", addr) && c.r.text("text", text))) return;
  model::Addr a;
  // The address names the entry and the text comes apart from it; a refused address means
  // version_new is not called.
  if (content_addr(c, addr, a)) content_answer(c, version_new(*st, a, text));
}

void row_local_count(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  CmdResult<std::array<uint64_t, 3>> n = local_count(*st);
  if (!n) return c.error(std::move(n.error()));
  // The three counts are told apart by position alone, so the order of the array is part of the
  // reply. A client with nothing local answers [0,0,0].
  c.value(Json::array({Json((*n)[0]), Json((*n)[1]), Json((*n)[2])}));
}

void row_realms(Ctx& c) {
  if (AppState* st = c.state()) content_rows(c, realms(*st));
}

void row_realm_create(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  std::string name;
  // May be null when a realm is created, whereas realm_names below requires both texts.
  std::optional<std::string> long_text;
  if (!c.read(c.r.number("realm", realm) && c.r.text("name", name) && c.r.opt_text("long", long_text))) return;
  content_answer(c, realm_create(*st, realm, name, std::move(long_text)));
}

void row_realm_names(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  std::string short_text;
  std::string long_text;
  if (!c.read(c.r.number("realm", realm) && c.r.text("short", short_text) && c.r.text("long", long_text))) return;
  c.answer(realm_names(*st, realm, short_text, long_text));
}

void row_ubahns(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  if (!c.read(c.r.number("realm", realm))) return;
  content_rows(c, ubahns(*st, realm));
}

void row_ubahn_create(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  std::string short_text;
  std::string long_text;
  if (!c.read(c.r.number("realm", realm) && c.r.text("short", short_text) && c.r.text("long", long_text))) return;
  // A number result is wrapped in Json here, since no to_reply overload takes an integer. The
  // reply is the bare number, for instance 2.
  CmdResult<uint64_t> u = ubahn_create(*st, realm, short_text, long_text);
  if (!u) return c.error(std::move(u.error()));
  c.value(Json(*u));
}

void row_ubahn_names(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::string short_text;
  std::string long_text;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.text("short", short_text) &&
              c.r.text("long", long_text)))
    return;
  // On success the reply is null: the function has nothing to hand back.
  c.answer(ubahn_names(*st, realm, u, short_text, long_text));
}

void row_anchors(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u))) return;
  content_rows(c, anchors(*st, realm, u));
}

// All five keys are required whatever is being deleted, the anchor included. The text in "what" is
// passed on unjudged; content_delete refuses an unknown one such as "Anchor" with a structured
// error that names the field.
void row_content_delete(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string what;
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t anchor = 0;
  bool dry_run = false;
  if (!c.read(c.r.text("what", what) && c.r.number("realm", realm) && c.r.number("u", u) &&
              c.r.number("anchor", anchor) && c.r.boolean("dryRun", dry_run)))
    return;
  content_answer(c, content_delete(*st, what, realm, u, anchor, dry_run));
}

// Three plain values: the realm as it is known now, then the number and the name to take it over
// under. They go on in this order, and swapping the two numbers would still compile.
void row_local_realm_accept(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t new_realm = 0;
  std::string new_name;
  if (!c.read(c.r.number("realm", realm) && c.r.number("newRealm", new_realm) && c.r.text("newName", new_name))) return;
  content_answer(c, local_realm_accept(*st, realm, new_realm, new_name));
}

void row_local_realm_drop(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  if (!c.read(c.r.number("realm", realm))) return;
  // A drop that finds nothing is not an error; the reply is then a plain false.
  c.answer(local_realm_drop(*st, realm));
}

void row_local_realm_state(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  bool keep = false;
  if (!c.read(c.r.number("realm", realm) && c.r.boolean("keep", keep))) return;
  content_answer(c, local_realm_state(*st, realm, keep));
}

void row_outline_get(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t lines = 0;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.number("lines", lines))) return;
  content_answer(c, outline_get(*st, realm, u, lines));
}

void row_outline_set(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::vector<OutlineEntryArg> entries;
  std::string expect;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.entries("entries", entries) &&
              c.r.text("expect", expect)))
    return;
  // The wire entries are copied one by one into the store's type in the order they were sent, so
  // the list keeps its sequence. An empty list is passed on as such.
  std::vector<outline::Entry> list;
  list.reserve(entries.size());
  for (const OutlineEntryArg& en : entries) list.push_back({en.k, en.level});
  c.answer(outline_set(*st, realm, u, list, expect));
}

void row_outline_export(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::string path;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.text("path", path))) return;
  content_answer(c, outline_export(*st, realm, u, path));
}

void row_snapshot_project_create(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string short_text;
  std::string long_text;
  if (!c.read(c.r.text("short", short_text) && c.r.text("long", long_text))) return;
  // Answers with a bare number, like ubahn_create.
  CmdResult<uint64_t> u = snapshot_project_create(*st, short_text, long_text);
  if (!u) return c.error(std::move(u.error()));
  c.value(Json(*u));
}

void row_snapshot_save(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t u = 0;
  std::string name;
  std::optional<uint64_t> anchor;
  std::vector<AddrArg> refs;
  if (!c.read(c.r.number("u", u) && c.r.text("name", name) && c.r.opt_number("anchor", anchor) &&
              c.r.addrs("refs", refs)))
    return;
  // Sized up front so that addrs[i] always belongs to refs[i]. With no refs the loop does nothing
  // and an empty list goes on to snapshot_save.
  std::vector<model::Addr> addrs(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    // One bad address ends the whole call before anything is saved. content_addr has already
    // answered for it, so later refs are not looked at and just the first error is reported.
    if (!content_addr(c, refs[i], addrs[i])) return;
  }
  content_answer(c, snapshot_save(*st, u, name, anchor, addrs));
}

void row_snapshot_list(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t u = 0;
  if (!c.read(c.r.number("u", u))) return;
  c.answer(snapshot_list(*st, u));
}

void row_snapshot_get(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t u = 0;
  uint64_t v = 0;
  if (!c.read(c.r.number("u", u) && c.r.number("v", v))) return;
  content_answer(c, snapshot_get(*st, u, v));
}

void row_snapshot_export(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t u = 0;
  uint64_t v = 0;
  std::string path;
  // Without an index, ix below stays empty as well, and snapshot_export can see that none was
  // wanted.
  std::optional<IndexOpts> index;
  if (!c.read(c.r.number("u", u) && c.r.number("v", v) && c.r.text("path", path) && c.r.opt_index("index", index)))
    return;
  std::optional<SnapIndex> ix;
  // Filled by position, so the order of the four values has to follow the fields of SnapIndex.
  if (index) ix = SnapIndex{index->format, index->title, index->chars, index->hash};
  content_answer(c, snapshot_export(*st, u, v, path, ix));
}

void row_search(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string query;
  uint64_t limit = 0;
  if (!c.read(c.r.text("query", query) && c.r.number("limit", limit))) return;
  c.answer(search(*st, query, limit));
}

// The query is passed on as raw Json. Only its presence is settled here; what it must contain is
// decided by diff.
void row_diff(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  Json query;
  if (!c.read(c.r.json("query", query))) return;
  c.answer(diff(*st, query));
}

void row_compare_run(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  CompareSide left;
  CompareSide right;
  if (!c.read(c.r.side("left", left) && c.r.side("right", right))) return;
  // Each side is copied field by field and by position. Left and right have the same type, so
  // exchanging them would compile and turn the comparison round.
  c.answer(compare_run(*st, SideSpec{left.kind, left.realm, left.u, left.path},
                       SideSpec{right.kind, right.realm, right.u, right.path}));
}

void row_compare_detail(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t v = 0;
  // A plain text here and not part of an address, so the lane check of content_addr does not apply
  // to it.
  std::string lane;
  if (!c.read(c.r.number("v", v) && c.r.text("lane", lane))) return;
  c.answer(compare_detail(*st, v, lane));
}

// The split rules as the store takes them; false answers their error
// (before any session is looked at).
bool import_rules(Ctx& c, const RulesArg& arg, ladestation::Rules& out) {
  // The counterpart of content_addr for rules: the reader has checked the shape, this step judges
  // the content. On failure the error has been answered and out is left as it was.
  CmdResult<ladestation::Rules> r = arg.rules();
  if (!r) {
    c.error(std::move(r.error()));
    return false;
  }
  out = std::move(*r);
  return true;
}

void row_templates(Ctx& c) {
  if (AppState* st = c.state()) content_rows(c, templates(*st));
}

void row_template_save(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string name;
  RulesArg rules;
  if (!c.read(c.r.text("name", name) && c.r.rules("rules", rules))) return;
  ladestation::Rules r;
  // Comes before template_save, so bad rules are reported even where no session is open.
  if (!import_rules(c, rules, r)) return;
  CmdResult<int64_t> v = template_save(*st, name, r);
  if (!v) return c.error(std::move(v.error()));
  // The result is a signed number and is wrapped by hand, as in the other rows that answer with a
  // bare number.
  c.value(Json(*v));
}

void row_template_delete(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string name;
  if (!c.read(c.r.text("name", name))) return;
  c.answer(template_delete(*st, name));
}

void row_ladestation_targets(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  if (!c.read(c.r.number("realm", realm))) return;
  content_rows(c, ladestation_targets(*st, realm));
}

void row_ladestation_test(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string path;
  RulesArg rules;
  uint64_t realm = 0;
  uint64_t u = 0;
  if (!c.read(c.r.text("path", path) && c.r.rules("rules", rules) && c.r.number("realm", realm) && c.r.number("u", u)))
    return;
  ladestation::Rules r;
  // The rules are settled before ladestation_test is given the path, so bad rules win over
  // whatever may be wrong with the file.
  if (!import_rules(c, rules, r)) return;
  CmdResult<TestReport> report = ladestation_test(*st, path, r, realm, u);
  if (!report) return c.error(std::move(report.error()));
  // The report carries every piece's text: moved, not copied, into the reply.
  c.value(std::move(*report).to_json());
}

// Takes the same path, rules, realm and u as ladestation_test, plus a sha256 that goes on to the
// function as text. It is not compared with anything here.
void row_ladestation_apply(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string path;
  RulesArg rules;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::string sha256;
  if (!c.read(c.r.text("path", path) && c.r.rules("rules", rules) && c.r.number("realm", realm) && c.r.number("u", u) &&
              c.r.text("sha256", sha256)))
    return;
  ladestation::Rules r;
  if (!import_rules(c, rules, r)) return;
  content_answer(c, ladestation_apply(*st, path, r, realm, u, sha256));
}

void row_export_items(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t u = 0;
  if (!c.read(c.r.number("u", u))) return;
  c.answer(export_items(*st, u));
}

// The export rows take their spec as raw Json, so a spec that is present but wrong is for the
// function to report, not for the reader.
void row_export_plan(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  Json spec;
  if (!c.read(c.r.json("spec", spec))) return;
  c.answer(export_plan(*st, spec));
}

void row_export_print_text(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  Json spec;
  if (!c.read(c.r.json("spec", spec))) return;
  c.answer(export_print_text(*st, spec));
}

// Runs on the pool, not on the calling thread, because is_export names it. Anything added here has
// to be fit for that.
void row_export_local(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  Json spec;
  std::string dir, pandoc, template_dir;
  if (!c.read(c.r.json("spec", spec) && c.r.text("dir", dir) && c.r.text("pandoc", pandoc) &&
              c.r.text("templateDir", template_dir))) {
    return;
  }
  // Tested after the arguments have been read, so a bad argument is reported the same way whether
  // or not the table has this function. An empty slot then answers not_built.
  if (!c.exports->local) return c.later();
  c.answer(c.exports->local(*st, std::move(spec), std::move(dir), std::move(pandoc), std::move(template_dir)));
}

// The second pool row, with the same order of steps: state, arguments, empty slot, call.
void row_export_server(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  Json spec;
  if (!c.read(c.r.json("spec", spec))) return;
  if (!c.exports->server) return c.later();
  c.answer(c.exports->server(*st, std::move(spec)));
}

void row_export_profile_save(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  // Optional, so that a call without an anchor stays distinct from one that sends 0.
  std::optional<uint64_t> anchor;
  std::string name;
  Json spec;
  if (!c.read(c.r.opt_number("anchor", anchor) && c.r.text("name", name) && c.r.json("spec", spec))) return;
  c.answer(export_profile_save(*st, anchor, std::move(name), spec));
}

void row_export_template_save(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::optional<uint64_t> anchor;
  std::string name;
  std::string path;
  if (!c.read(c.r.opt_number("anchor", anchor) && c.r.text("name", name) && c.r.text("path", path))) return;
  c.answer(export_template_save(*st, anchor, std::move(name), path));
}

void row_export_delete(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t u = 0;
  uint64_t anchor = 0;
  // Both numbers are plain and unchecked here; they go on in the order u, anchor.
  if (!c.read(c.r.number("u", u) && c.r.number("anchor", anchor))) return;
  c.answer(export_delete(*st, u, anchor));
}

void row_export_config(Ctx& c) {
  if (AppState* st = c.state()) c.answer(export_config(*st));
}

void row_export_config_set(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string export_dir;
  std::string template_dir;
  std::string pandoc;
  // All three texts are required, so a change to one setting has to send the other two along.
  if (!c.read(c.r.text("exportDir", export_dir) && c.r.text("templateDir", template_dir) && c.r.text("pandoc", pandoc)))
    return;
  c.answer(export_config_set(*st, std::move(export_dir), std::move(template_dir), std::move(pandoc)));
}

// Needs neither the state nor the port, and so can be answered before any store is open.
void row_pandoc_probe(Ctx& c) {
  std::string path;
  if (!c.read(c.r.text("path", path))) return;
  c.answer(pandoc_probe(path));
}

// Looks at a file by its path alone; the test and apply rows below also need the state and a place
// to put the content.
void row_package_info(Ctx& c) {
  std::string path;
  if (!c.read(c.r.text("path", path))) return;
  c.answer(package_info(path));
}

void row_package_test(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string path;
  uint64_t realm = 0;
  uint64_t u = 0;
  if (!c.read(c.r.text("path", path) && c.r.number("realm", realm) && c.r.number("u", u))) return;
  c.answer(package_test(*st, path, realm, u));
}

void row_package_apply(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string path;
  std::string sha256;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::string name;
  // The keys are not in the order used by ladestation_apply: sha256 comes second here. That
  // decides which error is seen first and the order of the values in the call.
  if (!c.read(c.r.text("path", path) && c.r.text("sha256", sha256) && c.r.number("realm", realm) &&
              c.r.number("u", u) && c.r.text("name", name)))
    return;
  c.answer(package_apply(*st, path, sha256, realm, u, name));
}

// The path is read last, so a bad realm or u is reported before it.
void row_package_export(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::string path;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.text("path", path))) return;
  c.answer(package_export(*st, realm, u, path));
}

// Listing takes only the directory and works without the application state; opening an archive
// needs both the state and the port.
void row_archive_list(Ctx& c) {
  std::string dir;
  if (!c.read(c.r.text("dir", dir))) return;
  c.answer(archive_list(dir));
}

void row_archive_open(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string dir;
  std::string folder;
  std::string label;
  if (!c.read(c.r.text("dir", dir) && c.r.text("folder", folder) && c.r.text("label", label))) return;
  c.answer(archive_open(*c.port, *st, dir, folder, label));
}

// One command for a whole family: op picks the operation and args is handed on as raw Json.
// Neither is judged here, so an unknown op is answered by backup_call.
void row_backup_call(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  std::string op;
  Json args;
  if (!c.read(c.r.text("op", op) && c.r.json("args", args))) return;
  c.answer(backup_call(*st, op, args));
}

void row_attach_add(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::optional<uint64_t> anchor;
  std::vector<std::string> paths;
  std::optional<bool> ask_versions;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.opt_number("anchor", anchor) &&
              c.r.texts("paths", paths) && c.r.opt_boolean("askVersions", ask_versions)))
    return;
  // Leaving out askVersions counts as false, and a missing anchor stays missing instead of turning
  // into 0.
  c.answer(attach_add(*st, realm, u, anchor, paths, ask_versions.value_or(false)));
}

void row_attach_list(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u))) return;
  c.answer(attach_list(*st, realm, u));
}

void row_attach_open(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t id = 0;
  std::optional<bool> confirmed;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.number("id", id) &&
              c.r.opt_boolean("confirmed", confirmed)))
    return;
  // A missing "confirmed" counts as false, so the function is never told of a consent that was not
  // sent. The opener comes from the port, so the shell decides how a file is opened.
  c.answer(attach_open(*st, OpenTools{.open = c.port->open_tool()}, realm, u, id, confirmed.value_or(false)));
}

void row_attach_image(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  // The image is asked for by name, where the open, reveal and delete rows use an id.
  std::string name;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.text("name", name))) return;
  c.answer(attach_image(*st, realm, u, name));
}

void row_attach_reveal(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t id = 0;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.number("id", id))) return;
  // Uses the same opener from the port as attach_open, but has no "confirmed" flag to pass on.
  c.answer(attach_reveal(*st, OpenTools{.open = c.port->open_tool()}, realm, u, id));
}

void row_attach_delete(Ctx& c) {
  AppState* st = c.state();
  if (!st) return;
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t id = 0;
  if (!c.read(c.r.number("realm", realm) && c.r.number("u", u) && c.r.number("id", id))) return;
  c.answer(attach_delete(*st, realm, u, id));
}

// A plain function pointer and a view of a literal, so the whole table can be built and checked at
// compile time.
struct Row {
  std::string_view name;
  void (*run)(Ctx&);
};

// The bounds serve two ends: find_row turns away other lengths before it indexes, and kMaxName
// sets the size of kStart. A longer or shorter command name needs a change here, or names_fit
// stops the build.
constexpr size_t kMinName = 4;
constexpr size_t kMaxName = 23;

// The rows ordered by name length (stable), so that a length picks a run.
constexpr std::array<Row, 120> by_length(std::array<Row, 120> rows) {
  // An insertion sort. The strict > leaves names of equal length in their written order: app_info,
  // 8 bytes, moves left past the settings rows and menu_enable, which are longer, and stops behind
  // menu_set, which also has 8.
  for (size_t i = 1; i < rows.size(); ++i) {
    for (size_t j = i; j > 0 && rows[j - 1].name.size() > rows[j].name.size(); --j) std::swap(rows[j - 1], rows[j]);
  }
  return rows;
}

// Rows may be written in any order, since by_length sorts them. The 120 must match the number of
// rows here, in by_length and in the name list: one row too many does not compile, and one too few
// leaves an empty name that fails names_fit.
constexpr std::array<Row, 120> kRows = by_length({{
    {"menu_set", row_menu_set},
    {"menu_enable", row_menu_enable},
    {"settings_load", row_settings_load},
    {"settings_save", row_settings_save},
    {"app_info", row_app_info},
    {"eula_text", row_eula_text},
    {"open_site", row_open_site},
    {"window_theme", row_window_theme},
    {"link_window_get", row_link_window_get},
    {"link_window_set", row_link_window_set},
    {"app_quit", row_app_quit},
    {"third_party_text", row_third_party_text},
    {"print_window", row_print_window},
    {"tour_config", row_tour_config},
    {"tour_capture", row_tour_capture},
    {"tour_log", row_tour_log},
    {"tour_temp_dir", row_tour_temp_dir},
    {"tour_cleanup", row_tour_cleanup},
    {"tour_fresh_db", row_tour_fresh_db},
    {"session_info", row_session_info},
    {"session_close", row_session_close},
    {"local_open", row_local_open},
    {"client_connect", row_client_connect},
    {"client_offline", row_client_offline},
    {"client_reconnect", row_client_reconnect},
    {"client_logout", row_client_logout},
    {"client_probe", row_client_probe},
    {"client_trust", row_client_trust},
    {"client_has_token", row_client_has_token},
    {"client_base_default", row_client_base_default},
    {"server_init", row_server_init},
    {"server_start", row_server_start},
    {"server_stop", row_server_stop},
    {"server_status", row_server_status},
    {"server_rename", row_server_rename},
    {"users", row_users},
    {"user_add", row_user_add},
    {"user_grants", row_user_grants},
    {"grant_set", row_grant_set},
    {"user_set_headless", row_user_set_headless},
    {"user_set_restricted", row_user_set_restricted},
    {"user_set_max_sessions", row_user_set_max_sessions},
    {"ai_realm_limit_get", row_ai_realm_limit_get},
    {"ai_realm_limit_set", row_ai_realm_limit_set},
    {"attach_max_get", row_attach_max_get},
    {"attach_max_set", row_attach_max_set},
    {"server_headless", row_server_headless},
    {"server_headless_set", row_server_headless_set},
    {"server_remote_admin_set", row_server_remote_admin_set},
    {"health", row_health},
    {"health_days", row_health_days},
    {"health_detail", row_health_detail},
    {"journal", row_journal},
    {"limiter_texts", row_limiter_texts},
    {"search_rebuild", row_search_rebuild},
    {"sync_all", row_sync_all},
    {"abos", row_abos},
    {"abo_set", row_abo_set},
    {"cell_load", row_cell_load},
    {"cell_save", row_cell_save},
    {"local_discard", row_local_discard},
    {"cell_conflict", row_cell_conflict},
    {"conflict_keep", row_conflict_keep},
    {"conflict_as_version", row_conflict_as_version},
    {"anchor_new", row_anchor_new},
    {"version_new", row_version_new},
    {"local_count", row_local_count},
    {"realms", row_realms},
    {"realm_create", row_realm_create},
    {"realm_names", row_realm_names},
    {"ubahns", row_ubahns},
    {"ubahn_create", row_ubahn_create},
    {"ubahn_names", row_ubahn_names},
    {"anchors", row_anchors},
    {"content_delete", row_content_delete},
    {"local_realm_accept", row_local_realm_accept},
    {"local_realm_drop", row_local_realm_drop},
    {"local_realm_state", row_local_realm_state},
    {"outline_get", row_outline_get},
    {"outline_set", row_outline_set},
    {"outline_export", row_outline_export},
    {"snapshot_project_create", row_snapshot_project_create},
    {"snapshot_save", row_snapshot_save},
    {"snapshot_list", row_snapshot_list},
    {"snapshot_get", row_snapshot_get},
    {"snapshot_export", row_snapshot_export},
    {"search", row_search},
    {"diff", row_diff},
    {"compare_run", row_compare_run},
    {"compare_detail", row_compare_detail},
    {"templates", row_templates},
    {"template_save", row_template_save},
    {"template_delete", row_template_delete},
    {"ladestation_targets", row_ladestation_targets},
    {"ladestation_test", row_ladestation_test},
    {"ladestation_apply", row_ladestation_apply},
    {"export_items", row_export_items},
    {"export_plan", row_export_plan},
    {"export_print_text", row_export_print_text},
    {"export_local", row_export_local},
    {"export_server", row_export_server},
    {"export_profile_save", row_export_profile_save},
    {"export_template_save", row_export_template_save},
    {"export_delete", row_export_delete},
    {"export_config", row_export_config},
    {"export_config_set", row_export_config_set},
    {"pandoc_probe", row_pandoc_probe},
    {"package_info", row_package_info},
    {"package_test", row_package_test},
    {"package_apply", row_package_apply},
    {"package_export", row_package_export},
    {"archive_list", row_archive_list},
    {"archive_open", row_archive_open},
    {"backup_call", row_backup_call},
    {"attach_add", row_attach_add},
    {"attach_list", row_attach_list},
    {"attach_open", row_attach_open},
    {"attach_image", row_attach_image},
    {"attach_reveal", row_attach_reveal},
    {"attach_delete", row_attach_delete},
}});

// kStart[n] .. kStart[n + 1]: the rows whose names have n bytes.
constexpr std::array<uint8_t, kMaxName + 2> starts() {
  // Two more than kMaxName, because a lookup reads kStart[n + 1] as well: for n = 23 that is index
  // 24, which holds the total of 120.
  std::array<uint8_t, kMaxName + 2> s{};
  for (size_t n = 0; n <= kMaxName + 1; ++n) {
    // Counts the rows shorter than n, which in a table sorted by length is the index of the first
    // row with at least n bytes. Two names have 4 bytes and one has 5, so kStart[4] is 0,
    // kStart[5] is 2 and kStart[6] is 3.
    size_t i = 0;
    while (i < kRows.size() && kRows[i].name.size() < n) ++i;
    // Fits as long as the table has no more than 255 rows; beyond that the cast would cut the
    // index.
    s[n] = static_cast<uint8_t>(i);
  }
  return s;
}
constexpr std::array<uint8_t, kMaxName + 2> kStart = starts();

// Guards what find_row relies on: each length lies within the bounds, and no name occurs twice, as
// the second would never be reached. The double loop runs only while compiling.
constexpr bool names_fit() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    // A name of 22 bytes is refused although kStart has a place for it; a lookup of that length
    // finds an empty run.
    if (kRows[i].name.size() < kMinName || kRows[i].name.size() > kMaxName || kRows[i].name.size() == 22) return false;
    for (size_t j = 0; j < i; ++j) {
      if (kRows[i].name == kRows[j].name) return false;
    }
  }
  return true;
}
static_assert(names_fit(), "command names are distinct, 4 to 23 bytes long, none of 22");

// Copies the names out in table order, so the list is sorted by length and not in the order the
// rows are written.
constexpr std::array<std::string_view, 120> names() {
  std::array<std::string_view, 120> n{};
  for (size_t i = 0; i < kRows.size(); ++i) n[i] = kRows[i].name;
  return n;
}
constexpr std::array<std::string_view, 120> kNames = names();

const Row* find_row(std::string_view name) {
  // Must come before kStart is indexed, as the name is whatever the caller sent: an empty or very
  // long one would otherwise read the wrong run or past the end.
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  // Compares only names of the same length. "diff" has 4 bytes, so the loop covers rows 0 and 1,
  // abos and diff, and finds it at the second.
  for (size_t i = kStart[name.size()]; i < kStart[name.size() + 1]; ++i) {
    if (kRows[i].name == name) return &kRows[i];
  }
  return nullptr;
}

// Decided by the function and not by the name, so renaming a command does not move it off the
// pool. Another row meant for the pool has to be added here.
bool is_export(const Row* row) { return row->run == row_export_local || row->run == row_export_server; }

}  // namespace

// The key is also used as the message, and the command's name travels in the params as "op".
CmdError not_built(std::string_view op) {
  return CmdError{"NOT_AVAILABLE", "NOT_AVAILABLE.not_built", {{"op", std::string(op)}}, "NOT_AVAILABLE.not_built"};
}

// Built once, on first use, and alive until the program ends, so the reference may be kept. Both
// slots are filled, so with this table the export rows never reach later().
const ExportFns& default_exports() {
  static const ExportFns real{export_local, export_server};
  return real;
}

std::string unknown_command_text(std::string_view name) {
  std::string t = "command ";
  t += name;
  t += " not found";
  return t;
}

// The span looks into a constant table and stays valid for the whole run. The order is by length.
std::span<const std::string_view> command_names() { return kNames; }

// False means one thing only: the name is unknown, and then the call has not been touched. True
// means the call was taken over; for an export the answer may still be on its way when this
// returns.
bool dispatch(Call&& call, const ExportFns& exports) {
  const Row* row = find_row(call.name);
  if (!row) return false;
  // Has to be settled before a Ctx is used, since state() and the rows go through the port without
  // testing it.
  if (!call.port) {
    // No shell behind the call: nothing to take the state or the pool from.
    Reply reply = std::move(call.reply);
    if (reply) reply(ReplyForm::text, Json("command `" + call.name + "` has no application handle"));
    return true;
  }
  if (is_export(row)) {
    // The whole call goes to the pool; its arguments are read there.
    ShellPort* port = call.port;
    // The closure owns all it needs: the call is moved in and the export table is copied, so the
    // caller's table need not last until the job runs. The Ctx is built inside, on those copies.
    // The lambda is mutable because answering takes the reply out of the call.
    port->spawn([call = std::move(call), exports, run = row->run]() mutable {
      Ctx c(call, exports);
      run(c);
    });
    return true;
  }
  // The Ctx refers to the caller's call, which is fine here because the row has finished by the
  // time dispatch returns.
  Ctx c(call, exports);
  row->run(c);
  return true;
}

// Owns the call and sees to it that an unknown name is answered too; a caller of dispatch has to
// handle the false return itself.
void deliver(Call call, const ExportFns& exports) {
  // std::move only offers the call. When dispatch returns false it has moved nothing out, so the
  // reply and the name are still there for the lines below.
  if (dispatch(std::move(call), exports)) return;
  Reply reply = std::move(call.reply);
  if (reply) reply(ReplyForm::text, Json(unknown_command_text(call.name)));
}

}  // namespace orvalin::desktop
