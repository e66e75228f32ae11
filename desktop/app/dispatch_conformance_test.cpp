// The dispatcher against the command table as the front end knows it: every
// name resolves, every row reads its keys in order and with their kinds, and
// refuses a missing or mistyped key with the shell's text naming that key
// and the command. The table below is the front end's, row by row.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/core/app_state.h"
#include "desktop/app/dispatch.h"
#include "desktop/core/headless_port.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

// One row of the table as plain strings. conf_args splits the argument list, while the implicit
// parameters are only searched for single letters, so "HS" and "SH" would mean the same to the
// tests.
struct ConfRow {
  const char* name;
  const char* args;
  const char* gets;
};

// The command table as the front end sees it: name, argument keys in the
// order they are read ("key:kind", "?" after the kind when optional) and the
// implicit parameters (S application state, H application handle, W calling
// window). Kinds: t text, n number, b boolean, lt list of text, mt map of
// text to text, j any JSON value, A address, LA list of addresses, R split
// rules, C comparison side, I index options, LO list of outline entries.
const ConfRow kConfRows[] = {
    // shell, session and server commands
    {"menu_set", "labels:mt", "H"},
    {"menu_enable", "ids:lt", "H"},
    {"settings_load", "", "H"},
    {"settings_save", "value:j", "H"},
    {"app_info", "", ""},
    {"eula_text", "", ""},
    {"open_site", "page:t", ""},
    {"window_theme", "theme:t", "W"},
    {"link_window_get", "", "S"},
    {"link_window_set", "label:t", "S"},
    {"app_quit", "", "H"},
    {"third_party_text", "", ""},
    {"print_window", "", "W"},
    {"tour_config", "", ""},
    {"tour_capture", "label:t file:t", "H"},
    {"tour_log", "line:t", ""},
    {"tour_temp_dir", "name:t", ""},
    {"tour_cleanup", "", ""},
    {"tour_fresh_db", "", ""},
    {"session_info", "", "S"},
    {"session_close", "", "S"},
    {"local_open", "dir:t create:b", "S"},
    {"client_connect", "server:t user:t password:t dir:t", "HS"},
    {"client_offline", "server:t user:t dir:t", "S"},
    {"client_reconnect", "", "HS"},
    {"client_logout", "", "HS"},
    {"client_probe", "server:t base:t", "H"},
    {"client_trust", "server:t base:t label:t fingerprint:t", "H"},
    {"client_has_token", "server:t user:t", "H"},
    {"client_base_default", "", "H"},
    {"server_init", "dir:t admin:t password:t names:lt serverName:t", ""},
    {"server_start", "dir:t listen:t?", "HS"},
    {"server_stop", "", "S"},
    {"server_status", "", "S"},
    {"server_rename", "name:t", "S"},
    {"users", "", "S"},
    {"user_add", "name:t password:t role:t kind:t?", "S"},
    {"user_grants", "name:t", "S"},
    {"grant_set", "name:t realm:n read:b write:b", "S"},
    {"user_set_headless", "name:t on:b", "S"},
    {"user_set_restricted", "name:t on:b", "S"},
    {"user_set_max_sessions", "name:t max:n", "S"},
    {"ai_realm_limit_get", "", "S"},
    {"ai_realm_limit_set", "limit:n", "S"},
    {"attach_max_get", "", "S"},
    {"attach_max_set", "mb:n", "S"},
    {"server_headless", "", "S"},
    {"server_headless_set", "on:b", "S"},
    {"server_remote_admin_set", "on:b", "S"},
    {"health", "", "S"},
    {"health_days", "from:t to:t", "S"},
    {"health_detail", "", "S"},
    {"journal", "since:n limit:n", "S"},
    {"limiter_texts", "have:n? lang:t?", "S"},
    {"search_rebuild", "", "S"},
    {"sync_all", "fetchAll:b?", "S"},
    {"abos", "", "S"},
    {"abo_set", "realm:n on:b", "S"},
    // content commands
    {"cell_load", "addr:A", "S"},
    {"cell_save", "addr:A text:t base:t?", "S"},
    {"local_discard", "addr:A", "S"},
    {"cell_conflict", "addr:A", "S"},
    {"conflict_keep", "addr:A text:t?", "S"},
    {"conflict_as_version", "addr:A", "S"},
    {"anchor_new", "realm:n u:n text:t", "S"},
    {"version_new", "addr:A text:t", "S"},
    {"local_count", "", "S"},
    {"realms", "", "S"},
    {"realm_create", "realm:n name:t long:t?", "S"},
    {"realm_names", "realm:n short:t long:t", "S"},
    {"ubahns", "realm:n", "S"},
    {"ubahn_create", "realm:n short:t long:t", "S"},
    {"ubahn_names", "realm:n u:n short:t long:t", "S"},
    {"anchors", "realm:n u:n", "S"},
    {"content_delete", "what:t realm:n u:n anchor:n dryRun:b", "S"},
    {"local_realm_accept", "realm:n newRealm:n newName:t", "S"},
    {"local_realm_drop", "realm:n", "S"},
    {"local_realm_state", "realm:n keep:b", "S"},
    {"outline_get", "realm:n u:n lines:n", "S"},
    {"outline_set", "realm:n u:n entries:LO expect:t", "S"},
    {"outline_export", "realm:n u:n path:t", "S"},
    {"snapshot_project_create", "short:t long:t", "S"},
    {"snapshot_save", "u:n name:t anchor:n? refs:LA", "S"},
    {"snapshot_list", "u:n", "S"},
    {"snapshot_get", "u:n v:n", "S"},
    {"snapshot_export", "u:n v:n path:t index:I?", "S"},
    {"search", "query:t limit:n", "S"},
    {"diff", "query:j", "S"},
    {"compare_run", "left:C right:C", "S"},
    {"compare_detail", "v:n lane:t", "S"},
    {"templates", "", "S"},
    {"template_save", "name:t rules:R", "S"},
    {"template_delete", "name:t", "S"},
    {"ladestation_targets", "realm:n", "S"},
    {"ladestation_test", "path:t rules:R realm:n u:n", "S"},
    {"ladestation_apply", "path:t rules:R realm:n u:n sha256:t", "S"},
    {"export_items", "u:n", "S"},
    {"export_plan", "spec:j", "S"},
    {"export_print_text", "spec:j", "S"},
    {"export_local", "spec:j dir:t pandoc:t templateDir:t", "S"},
    {"export_server", "spec:j", "S"},
    {"export_profile_save", "anchor:n? name:t spec:j", "S"},
    {"export_template_save", "anchor:n? name:t path:t", "S"},
    {"export_delete", "u:n anchor:n", "S"},
    {"export_config", "", "S"},
    {"export_config_set", "exportDir:t templateDir:t pandoc:t", "S"},
    {"pandoc_probe", "path:t", ""},
    {"package_info", "path:t", ""},
    {"package_test", "path:t realm:n u:n", "S"},
    {"package_apply", "path:t sha256:t realm:n u:n name:t", "S"},
    {"package_export", "realm:n u:n path:t", "S"},
    {"archive_list", "dir:t", ""},
    {"archive_open", "dir:t folder:t label:t", "HS"},
    {"backup_call", "op:t args:j", "S"},
    {"attach_add", "realm:n u:n anchor:n? paths:lt askVersions:b?", "S"},
    {"attach_list", "realm:n u:n", "S"},
    {"attach_open", "realm:n u:n id:n confirmed:b?", "S"},
    {"attach_image", "realm:n u:n name:t", "S"},
    {"attach_reveal", "realm:n u:n id:n", "S"},
    {"attach_delete", "realm:n u:n id:n", "S"},
};

// Rows whose command functions exist; every other row answers not_built.
// clang-format off
const std::set<std::string> kConfBuilt = {
    "menu_set",
    "menu_enable",
    "settings_load",
    "settings_save",
    "app_info",
    "eula_text",
    "open_site",
    "window_theme",
    "link_window_get",
    "link_window_set",
    "app_quit",
    "third_party_text",
    "print_window",
    "tour_config",
    "tour_capture",
    "tour_log",
    "tour_temp_dir",
    "tour_cleanup",
    "tour_fresh_db",
    "session_info",
    "session_close",
    "local_open",
    "client_connect",
    "client_offline",
    "client_reconnect",
    "client_logout",
    "client_probe",
    "client_trust",
    "client_has_token",
    "client_base_default",
    "server_init",
    "server_start",
    "server_stop",
    "server_rename",
    "server_status",
    "users",
    "user_add",
    "user_grants",
    "grant_set",
    "user_set_headless",
    "user_set_restricted",
    "user_set_max_sessions",
    "ai_realm_limit_get",
    "ai_realm_limit_set",
    "attach_max_get",
    "attach_max_set",
    "server_headless",
    "server_headless_set",
    "server_remote_admin_set",
    "health",
    "health_days",
    "health_detail",
    "journal",
    "limiter_texts",
    "search_rebuild",
    "sync_all",
    "abos",
    "abo_set",
    "cell_load",
    "cell_save",
    "local_discard",
    "cell_conflict",
    "conflict_keep",
    "conflict_as_version",
    "anchor_new",
    "version_new",
    "local_count",
    "realms",
    "realm_create",
    "realm_names",
    "ubahns",
    "ubahn_create",
    "ubahn_names",
    "anchors",
    "content_delete",
    "local_realm_accept",
    "local_realm_drop",
    "local_realm_state",
    "export_items",
    "export_plan",
    "export_print_text",
    "export_local",
    "export_server",
    "export_profile_save",
    "export_template_save",
    "export_delete",
    "export_config",
    "export_config_set",
    "pandoc_probe",
    "package_info",
    "package_test",
    "package_apply",
    "package_export",
    "archive_list",
    "archive_open",
    "backup_call",
    "attach_add",
    "attach_list",
    "attach_open",
    "attach_image",
    "attach_reveal",
    "attach_delete",
    "templates",
    "template_save",
    "template_delete",
    "ladestation_targets",
    "ladestation_test",
    "ladestation_apply",
    "search",
    "outline_get",
    "outline_set",
    "outline_export",
    "snapshot_project_create",
    "snapshot_save",
    "snapshot_list",
    "snapshot_get",
    "snapshot_export",
    "diff",
    "compare_run",
    "compare_detail",
};
// clang-format on

struct ConfArg {
  std::string key;
  // The kind letters without the trailing question mark, which conf_args turns into the flag
  // below.
  std::string kind;
  bool optional = false;
};

// Splits the argument column at blanks and keeps its order, which the tests rely on to know the
// first required key. For example "have:n? lang:t?" gives have with kind n and lang with kind t,
// both optional.
std::vector<ConfArg> conf_args(const ConfRow& row) {
  std::vector<ConfArg> out;
  std::istringstream in(row.args);
  std::string word;
  while (in >> word) {
    ConfArg a;
    a.key = word.substr(0, word.find(':'));
    a.kind = word.substr(word.find(':') + 1);
    // Each entry needs at least one letter after its colon, because back() on an empty string is
    // undefined.
    if (a.kind.back() == '?') {
      a.optional = true;
      a.kind.pop_back();
    }
    out.push_back(a);
  }
  return out;
}

// The three numbers are at least 1 and the lane is a known one, so the address passes not only the
// reader but also the conversion the command does later.
Json conf_addr() {
  return Json::object({{"lane", Json("NL")}, {"realm", Json(1)}, {"u", Json(1)}, {"v", Json(100000000)}});
}

// A valid value of each kind.
Json conf_valid(const std::string& kind) {
  if (kind == "t") return Json("x");
  if (kind == "n") return Json(uint64_t{1});
  if (kind == "b") return Json(false);
  if (kind == "lt") return Json::array({Json("x")});
  if (kind == "mt") return Json::object({{"k", Json("x")}});
  if (kind == "j") return Json::object({{"any", Json::array()}});
  if (kind == "A") return conf_addr();
  if (kind == "LA") return Json::array({conf_addr()});
  if (kind == "R") return Json::object({{"custom", Json::array()}, {"headings", Json::array({Json(1)})}});
  if (kind == "C") return Json::object({{"kind", Json("ubahn")}});
  if (kind == "I") {
    return Json::object({{"chars", Json(true)}, {"format", Json("md")}, {"hash", Json(false)}, {"title", Json(true)}});
  }
  if (kind == "LO") return Json::array({Json::object({{"k", Json(1)}, {"level", Json(1)}})});
  // An unknown kind marks the test as failed but still returns null, so the remaining rows run on.
  ADD_FAILURE() << "kind " << kind;
  return Json();
}

// The marker a wrong value carries; no rejection may repeat it.
constexpr const char* kConfMarker = "739173917391";

// A value of the wrong kind (nothing for a JSON value, which takes any).
std::optional<Json> conf_wrong(const std::string& kind) {
  if (kind == "j") return std::nullopt;
  if (kind == "t") return *Json::number_literal(kConfMarker);
  return Json(kConfMarker);
}

// Builds the complete argument object, optional keys included. Tests copy it and spoil one key at
// a time.
Json conf_full(const std::vector<ConfArg>& args) {
  Json obj = Json::object();
  for (const ConfArg& a : args) obj.set(a.key, conf_valid(a.kind));
  // A server address that is refused at once: no name lookup, no wait.
  if (obj.find("server") != nullptr) obj.set("server", Json("127.0.0.1:1"));
  return obj;
}

// Rows that make folders get relative ones: the test runs in a folder of its own.
class ConfInTempDir {
 public:
  // The members are built before this body runs, so the old folder is noted before the process
  // moves into the temporary one. The current folder belongs to the whole process, so code on
  // other threads sees the change too.
  ConfInTempDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(tmp_.path()); }
  // The body of a destructor runs before the members are destroyed, so the process has left the
  // temporary folder by the time tmp_ goes.
  ~ConfInTempDir() { std::filesystem::current_path(old_); }

 private:
  orvtest::TempDir tmp_;
  std::filesystem::path old_;
};

// What one dispatched call gave back. The count lets a test demand exactly one reply, or none for
// an unknown name, and handled is what dispatch itself returned.
struct ConfAnswer {
  int calls = 0;
  ReplyForm form = ReplyForm::value;
  Json value;
  bool handled = false;
};

// Sends one command and returns only when its reply, if there is one, has arrived. With window set
// to false the call carries no calling window, which is how the tests reach the refusal of rows
// that need one.
ConfAnswer conf_call(HeadlessPort& port, std::string name, Json args, bool window = true) {
  ConfAnswer out;
  Call call;
  call.name = std::move(name);
  call.args = std::move(args);
  if (window) call.window = Window{"main"};
  call.port = &port;
  // The lambda refers to a local of this function, so no reply may come after the return.
  call.reply = [&out](ReplyForm form, Json v) {
    ++out.calls;
    out.form = form;
    out.value = std::move(v);
  };
  out.handled = dispatch(std::move(call));
  // Waiting here keeps that local alive for replies from the pool, and it means the result can be
  // read afterwards without a lock.
  port.wait_idle();  // the exports answer from the pool
  return out;
}

// Gives an empty string for a value or an error object. A search for words that must not occur
// would pass on that empty string, so the form has to be checked as well.
std::string conf_text(const ConfAnswer& a) {
  return a.form == ReplyForm::text && a.value.if_string() ? *a.value.if_string() : std::string();
}

// The argument error for `key` of `cmd`, and nothing of the other keys.
void conf_expect_arg_error(const ConfAnswer& a, const std::string& cmd, const std::string& key, const char* why) {
  // Puts command, key and case into each failure message, as the same checks run for all rows of
  // the table.
  SCOPED_TRACE(cmd + " " + key + ": " + why);
  ASSERT_EQ(a.calls, 1);
  ASSERT_EQ(a.form, ReplyForm::text) << a.value.dump();
  const std::string t = conf_text(a);
  // The backticks are part of the search. Without them the key u would also be found inside a word
  // such as "user", and a text naming the wrong key could pass.
  EXPECT_NE(t.find("`" + key + "`"), std::string::npos) << t;
  EXPECT_NE(t.find("`" + cmd + "`"), std::string::npos) << t;
  EXPECT_EQ(t.find(kConfMarker), std::string::npos) << t;
}

// Decides whether a call got past the unpacking of its arguments. What the command then made of
// them does not matter here.
void conf_expect_reached(const ConfAnswer& a, const std::string& cmd, const char* why) {
  SCOPED_TRACE(cmd + ": " + why);
  ASSERT_EQ(a.calls, 1);
  if (kConfBuilt.count(cmd)) {
    // A command that ran may resolve or fail for reasons of its own, for instance because no
    // session is open. Only the text form counts as a failure, since that is how refused arguments
    // are answered.
    EXPECT_NE(a.form, ReplyForm::text) << a.value.dump();
    return;
  }
  ASSERT_EQ(a.form, ReplyForm::error) << a.value.dump();
  // A row outside kConfBuilt must answer this exact object, with its own name as the op parameter,
  // so a call routed to the wrong row shows up.
  EXPECT_EQ(a.value.dump(),
            "{\"code\":\"NOT_AVAILABLE\",\"key\":\"NOT_AVAILABLE.not_built\",\"message\":"
            "\"NOT_AVAILABLE.not_built\",\"params\":{\"op\":\"" +
                cmd + "\"}}");
}

// Puts an underscore before each capital and lowers it, so "serverName" becomes "server_name". A
// key without capitals comes back unchanged, and callers compare the two to skip the snake case
// checks for it.
std::string conf_snake(const std::string& key) {
  std::string s;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      s += '_';
      s += static_cast<char>(c - 'A' + 'a');
    } else {
      s += c;
    }
  }
  return s;
}

TEST(DispatchConformance, TheTableHasItsHundredAndTwentyDistinctNames) {
  std::set<std::string> fixture;
  for (const ConfRow& row : kConfRows) fixture.insert(row.name);
  // Both counts are needed: a name entered twice in place of another would still give 120 rows but
  // only 119 distinct names. A new command changes both numbers.
  EXPECT_EQ(std::size(kConfRows), 120u);
  EXPECT_EQ(fixture.size(), 120u);
  // Comparing whole sets finds a difference in either direction, a command the dispatcher lacks as
  // well as one the table lacks. Begin and end come from two calls, so both must refer to the same
  // sequence.
  std::set<std::string> held(command_names().begin(), command_names().end());
  EXPECT_EQ(held, fixture);
}

// Every row: the full set of keys reaches the function; the first required
// key missing or mistyped, every key mistyped, optional keys null, keys in
// snake case, arguments that are no object, no state, no calling window.
TEST(DispatchConformance, EveryRowReadsItsKeysInOrderWithTheirKinds) {
  // Locals go in reverse order, so the port goes first, then the state it was given, and the
  // process leaves the temporary folder last.
  ConfInTempDir here;
  AppState state;
  HeadlessPort port;
  port.manage(state);
  // The label is the one conf_call puts into the calling window.
  port.add_window("main", true);
  // All rows share one state and one port and run in table order, so an earlier command may have
  // changed what a later one finds. The checks therefore look at how a call was answered and not
  // at particular contents.
  for (const ConfRow& row : kConfRows) {
    const std::string cmd = row.name;
    const std::vector<ConfArg> args = conf_args(row);
    const Json full = conf_full(args);

    ConfAnswer whole = conf_call(port, cmd, full);
    ASSERT_TRUE(whole.handled) << cmd;
    conf_expect_reached(whole, cmd, "all keys");
    // Extra keys change nothing.
    Json extra = full;
    // The extra key carries the marker, but the call must be answered as if it were not there.
    extra.set("unknownExtraKey", Json(kConfMarker));
    conf_expect_reached(conf_call(port, cmd, extra), cmd, "an extra key");

    // Holds pointers into args, which is const and lives as long as this loop body, so they stay
    // valid.
    std::vector<const ConfArg*> required;
    for (const ConfArg& a : args) {
      if (!a.optional) required.push_back(&a);
    }
    if (!required.empty()) {
      // Keys are read in table order and reading stops at the first failure, so this is the key
      // the error must name when several are absent.
      const std::string first = required.front()->key;
      // Drops only the first required key and keeps the optional ones. For user_add that sends
      // password, role and kind, and the error must name `name`.
      Json missing = Json::object();
      for (const ConfArg& a : args) {
        if (a.key != first) missing.set(a.key, conf_valid(a.kind));
      }
      conf_expect_arg_error(conf_call(port, cmd, missing), cmd, first, "first required key missing");
      // Nothing sent: only the first required key is named.
      ConfAnswer none = conf_call(port, cmd, Json::object());
      conf_expect_arg_error(none, cmd, first, "no keys");
      for (size_t i = 1; i < required.size(); ++i) {
        // A text that listed every absent key would be caught here, since the check above only
        // demands that the first one is named.
        EXPECT_EQ(conf_text(none).find("`" + required[i]->key + "`"), std::string::npos) << conf_text(none);
      }
      // Arguments that are no object fail at the first keyed parameter.
      conf_expect_arg_error(conf_call(port, cmd, Json("raw bytes")), cmd, first, "raw arguments");
    } else {
      // Rows without arguments and rows with optional ones only, such as sync_all, must run on an
      // empty object.
      conf_expect_reached(conf_call(port, cmd, Json::object()), cmd, "no required keys");
    }

    for (const ConfArg& a : args) {
      // A wrong kind is refused, naming the key and not the value.
      if (std::optional<Json> wrong = conf_wrong(a.kind)) {
        // Just this one key is spoiled and the others stay valid, so the error has to name it even
        // when it is the last one read.
        Json bad = full;
        bad.set(a.key, *wrong);
        conf_expect_arg_error(conf_call(port, cmd, bad), cmd, a.key, "wrong kind");
      }
      Json without = full;
      // Holds every key under its right name except the one under test, which is added in snake
      // case below. For sync_all this gives fetch_all in place of fetchAll.
      Json snake = Json::object();
      Json nulled = full;
      for (const ConfArg& b : args) {
        if (b.key != a.key) snake.set(b.key, conf_valid(b.kind));
      }
      snake.set(conf_snake(a.key), conf_valid(a.kind));
      if (a.optional) {
        // Starts over from an empty object and leaves the key out. For a required key this object
        // stays a full copy and is not sent.
        without = Json::object();
        for (const ConfArg& b : args) {
          if (b.key != a.key) without.set(b.key, conf_valid(b.kind));
        }
        nulled.set(a.key, Json());
        ConfAnswer m = conf_call(port, cmd, without);
        conf_expect_reached(m, cmd, "optional key missing");
        ConfAnswer n = conf_call(port, cmd, nulled);
        // Both answers come from the same arguments apart from the null, so form and value must
        // agree. This holds even when both are errors, as with rows that need a session.
        EXPECT_EQ(n.form, m.form) << cmd << " " << a.key;
        EXPECT_EQ(n.value, m.value) << cmd << " " << a.key << ": null differs from missing";
        if (conf_snake(a.key) != a.key) {
          ConfAnswer s = conf_call(port, cmd, snake);
          // An optional key in the wrong spelling is just an unknown key and is ignored, so the
          // answer must equal the one without it.
          EXPECT_EQ(s.value, m.value) << cmd << " " << a.key << ": snake case is not the key";
        }
      } else if (a.kind != "j") {
        // A required key given as null is refused like a wrong kind.
        nulled.set(a.key, Json());
        conf_expect_arg_error(conf_call(port, cmd, nulled), cmd, a.key, "null");
      }
      if (!a.optional && conf_snake(a.key) != a.key) {
        // With a required key the wrong spelling leaves the real key absent. For server_init,
        // sending server_name gives an error that names `serverName`.
        conf_expect_arg_error(conf_call(port, cmd, snake), cmd, a.key, "snake case");
      }
    }

    // Implicit parameters are never keys: they come from the call.
    const std::string gets = row.gets;
    if (gets.find('W') != std::string::npos) {
      // The arguments are complete, so the absent window is the only thing left to refuse. It is
      // answered as text, like an argument error.
      ConfAnswer nw = conf_call(port, cmd, full, false);
      ASSERT_EQ(nw.form, ReplyForm::text) << cmd;
      EXPECT_NE(conf_text(nw).find("webview window"), std::string::npos) << conf_text(nw);
    } else {
      // A row that does not ask for the window must not fail for want of one.
      conf_expect_reached(conf_call(port, cmd, full, false), cmd, "no calling window");
    }
  }
}

// A shell without the registered state: the rows that take it say so before
// any argument; the others run as ever.
TEST(DispatchConformance, RowsWithoutTheStateRunWithoutIt) {
  ConfInTempDir here;
  // No state is registered on this port, which is the one difference from the test above.
  HeadlessPort port;
  port.add_window("main", true);
  for (const ConfRow& row : kConfRows) {
    const std::string cmd = row.name;
    // Rows marked S, alone or together with H, need the state; those with only H or W, or with no
    // letter, do not.
    const bool takes_state = std::string(row.gets).find('S') != std::string::npos;
    ConfAnswer a = conf_call(port, cmd, conf_full(conf_args(row)));
    if (takes_state) {
      ASSERT_EQ(a.form, ReplyForm::text) << cmd;
      EXPECT_NE(conf_text(a).find("application state"), std::string::npos) << conf_text(a);
      EXPECT_NE(conf_text(a).find("`" + cmd + "`"), std::string::npos) << conf_text(a);
      // With an empty object a row that has required keys is wrong in two ways. The text must
      // still speak of the state, which fixes the order: state first, arguments after it.
      ConfAnswer empty = conf_call(port, cmd, Json::object());
      EXPECT_NE(conf_text(empty).find("application state"), std::string::npos) << cmd << ": state before arguments";
    } else {
      conf_expect_reached(a, cmd, "no state registered");
    }
  }
}

TEST(DispatchConformance, OnlyExactNamesAreCommands) {
  // Near misses of real names: other case, blanks, a hyphen for the underscore, one character less
  // or more. The entry with an explicit length of 5 ends in a zero byte, which a comparison that
  // stops at the terminator would take for "diff".
  std::vector<std::string> refused = {"Abos",
                                      "ABOS",
                                      "abos ",
                                      " abos",
                                      "abo-set",
                                      "abo_Set",
                                      "Diff",
                                      "dif",
                                      "abc",
                                      "",
                                      "server_remote_admin_setx",
                                      "xsnapshot_project_create",
                                      "diff\n",
                                      std::string("diff\0", 5),
                                      "cell-load",
                                      "Session_info"};
  // Two of the shortest names in the table, at 4 bytes, and two of the longest, at 23. They must
  // be found, and the loop below passes over them if they turn up among the refused ones.
  std::vector<std::string> found = {"diff", "abos", "server_remote_admin_set", "snapshot_project_create"};
  for (const ConfRow& row : kConfRows) {
    const std::string n = row.name;
    // Every 22-byte name is unknown: one byte off a 23- or 21-byte name.
    if (n.size() == 23) refused.push_back(n.substr(0, 22));
    if (n.size() == 21) refused.push_back(n + "s");
    std::string upper = n;
    // The arithmetic holds only for a lower-case first letter, which each name in the table has;
    // "diff" becomes "Diff".
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    refused.push_back(upper);
    // Drops the first byte, so a correct ending alone must not be enough.
    refused.push_back(n.substr(1));
  }
  // Neither a state nor a window is registered here. An unknown name has to be turned away by its
  // name alone, before either is looked for.
  HeadlessPort port;
  for (const std::string& name : refused) {
    if (std::find(found.begin(), found.end(), name) != found.end()) continue;
    bool known = false;
    for (const ConfRow& row : kConfRows) known |= name == row.name;
    if (known) continue;  // a shorter name that happens to be a command
    ConfAnswer a = conf_call(port, name, Json::object());
    EXPECT_FALSE(a.handled) << "'" << name << "'";
    // For an unknown name the dispatcher returns false and must leave the reply alone, because the
    // caller is the one to answer it.
    EXPECT_EQ(a.calls, 0) << name;
  }
  // Handled says only that the name is known. Called with no state and no arguments, these
  // commands answer with a refusal, and that still counts.
  for (const std::string& name : found) EXPECT_TRUE(conf_call(port, name, Json::object()).handled) << name;
}

}  // namespace
}  // namespace orvalin::desktop
