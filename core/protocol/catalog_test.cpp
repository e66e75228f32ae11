/*
 * Pins down the operation catalogue's contents and the lookups built on it, so that a changed row,
 * count, order or access level shows up as a failed test. The first two tests read the static rows
 * directly, the next two read the reply value built from them for a chosen set of places, and the
 * last two cover edit distance and the suggestion logic that relies on it. Expected counts,
 * positions and texts are written out by hand, so adding or moving a row means updating several
 * tests together.
 */
#include "core/protocol/catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/protocol/request.h"
#include "core/store/error_testutil.h"
#include "core/store/msg.h"

namespace orvalin::ops {
namespace {

using error_test::coded;
using orvdb::val::Val;

TEST(Catalog, RowsCoverEveryOperationOnce) {
  const auto rows = catalog();
  // Stops the test on a wrong count, because the fixed indexes up to 105 below would otherwise
  // read past the end.
  ASSERT_EQ(rows.size(), 106u);
  std::set<std::string_view> all, server;
  size_t client = 0, local = 0;
  for (const OpInfo& r : rows) {
    // The set refuses a second insert of the same name, so a duplicate fails here and is reported
    // by name.
    EXPECT_TRUE(all.insert(r.op).second) << r.op;
    if (r.place == Place::server) server.insert(r.op);
    client += r.place == Place::client;
    local += r.place == Place::server_local;
    for (const Field& f : r.fields) EXPECT_FALSE(f.name.empty() || f.help.empty()) << r.op;
    EXPECT_FALSE(r.description.empty()) << r.op;
  }
  // The server rows are exactly the operations of the request records.
  EXPECT_EQ(server, std::set<std::string_view>(protocol::kOpNames.begin(), protocol::kOpNames.end()));
  EXPECT_EQ(client, 22u);
  EXPECT_EQ(local, 4u);
  // Rows are grouped by place: server, then client, then server_local.
  EXPECT_EQ(rows[79].op, "template_delete");
  // With 80 server rows at 0 to 79, the first client row sits at 80; 22 client and 4 server_local
  // rows then end at 105.
  EXPECT_EQ(rows[80].op, "profile");
  EXPECT_EQ(rows[105].op, "server_status");
}

TEST(Catalog, AccessOfTheServerRows) {
  std::set<std::string_view> admin;
  for (const OpInfo& r : catalog())
    if (r.place == Place::server && r.access == Access::admin) admin.insert(r.op);
  const std::set<std::string_view> want = {
      "health_detail", "health_days", "backup_status", "backup_settings_set", "backup_now", "backup_verify",
      "backup_compact", "backup_restore", "export_run", "export_config", "export_config_set", "search_rebuild",
      "users", "user_add", "user_update", "tokens", "token_issue", "token_revoke", "grants", "grant_set",
      "sessions", "settings_get", "settings_set", "server_rename"};
  // Comparing whole sets catches both a server row that lost admin access and one that gained it
  // by mistake.
  EXPECT_EQ(admin, want);
  for (const OpInfo& r : catalog()) {
    const bool anyone = r.access == Access::anyone;
    // Together with the admin set above, this leaves user access for the other server rows. For
    // the remaining client rows it only rules out anyone.
    const bool want_anyone = r.op == "login" || r.op == "profile" || r.op == "quit" || r.place == Place::server_local;
    EXPECT_EQ(anyone, want_anyone) << r.op;
  }
}

TEST(Catalog, ServerReply) {
  const Place server[] = {Place::server};
  const Val v = catalog_val(server);
  const auto& d = *v.if_dict();
  // A vector rather than a set, so the order of the reply's keys is checked as well as their
  // presence.
  std::vector<std::string> keys;
  for (const auto& [k, x] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "protocol", "protocols", "version", "ops", "codes"}));
  EXPECT_EQ(*v.get("ok"), Val(true));
  EXPECT_EQ(*v.get("protocol"), Val(2));
  EXPECT_EQ(*v.get("protocols"), Val(orvdb::val::List{Val(2)}));
  EXPECT_EQ(*v.get("version"), Val("1.0.0"));

  const auto& ops = *v.get("ops")->if_list();
  ASSERT_EQ(ops.size(), 80u);
  const Val& login = ops[0];
  // Comparing unsorted JSON text fixes the key order inside a row too. The "?" of an optional
  // field name becomes the optional flag here, while the returns text keeps its own "?" marks.
  EXPECT_EQ(*login.to_json_unsorted(),
            std::string(R"j({"op":"login","place":"server","access":"anyone","fields":[)j") +
                R"j({"name":"protocols","optional":false,"description":"supported protocol versions, e.g. [2]"},)j" +
                R"j({"name":"user","optional":true,"description":"user name (with password)"},)j" +
                R"j({"name":"password","optional":true,"description":"password"},)j" +
                R"j({"name":"token","optional":true,"description":"session or access token instead of name/password"},)j" +
                R"j({"name":"client","optional":true,"description":"gui | cli | headless (self-declared)"},)j" +
                R"j({"name":"instance","optional":true,"description":"identifier of the client instance"},)j" +
                R"j({"name":"want_token","optional":true,"description":"issue a session token on password login"}],)j" +
                R"j("returns":"protocol, server_name, user, role, kind, session_id, token?, token_expires_ms?",)j" +
                R"j("description":"First message of every connection. Negotiates the protocol version."})j");
  for (const Val& op : ops) EXPECT_EQ(*op.get("place"), Val("server"));

  const auto& codes = *v.get("codes")->if_list();
  ASSERT_EQ(codes.size(), 32u);
  EXPECT_EQ(*codes[0].get("code"), Val("AUTH_FAILED"));
  EXPECT_EQ(*codes[0].get("description"), Val("Login failed (name, password or token wrong)"));
  EXPECT_EQ(*codes[31].get("code"), Val("INTERNAL"));
  for (const Val& c : codes) {
    const std::string code = *c.get("code")->if_str();
    // A category without a message text falls back to "", which could match an equally empty
    // description; the next check rejects that case.
    EXPECT_EQ(*c.get("description"), Val(msg::lookup(code).value_or(""))) << code;
    EXPECT_FALSE(c.get("description")->if_str()->empty()) << code;
  }
}

TEST(Catalog, PlacesSelectRows) {
  const Place client[] = {Place::server, Place::client};
  const Place control[] = {Place::server, Place::server_local};
  EXPECT_EQ(catalog_val(client).get("ops")->if_list()->size(), 102u);
  // The reply is kept in a named value because ops refers into it; the one-line checks read the
  // size before their temporary is destroyed.
  const Val v = catalog_val(control);
  const auto& ops = *v.get("ops")->if_list();
  ASSERT_EQ(ops.size(), 84u);
  // The client rows are skipped, so the first server_local row follows directly after the 80
  // server rows, at index 80.
  EXPECT_EQ(*ops[80].get("op"), Val("server_init"));
  // No places selects no rows; an empty list does not mean all of them.
  EXPECT_EQ(catalog_val({}).get("ops")->if_list()->size(), 0u);
}

TEST(Catalog, EditDistance) {
  struct Case {
    std::string a, b;
    uint64_t d;
  };
  // The two-byte letter counts as one character: replacing it in the sixth case costs 1, where
  // counting bytes would give 2. That literal is split so that the "b" is not read as part of the
  // hex escape.
  const std::vector<Case> cases = {
      {"", "abc", 3},   {"abc", "", 3},           {"kitten", "sitting", 3}, {"flaw", "lawn", 2},
      {"get", "get", 0}, {"\xc3\xa4" "b", "ab", 1}, {"\xc3\xa4", "\xc3\xb6", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
}

TEST(Catalog, UnknownOperations) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The place lookup is case-sensitive: "save" is found as a client row, "Save" is not. "find" is
  // too far from "search" for the distance limit, so it must come from an alias. " Read " is
  // trimmed and lower-cased for matching only, and the error repeats it with its spaces. For the
  // limits, "realmxyz" is 3 edits from "realms" with 2 allowed, while "realmsxyz" is also 3 away
  // but has 3 allowed.
  const std::vector<Case> cases = {
      {"save", "UNKNOWN_OP.elsewhere op=save place=client"},
      {"server_start", "UNKNOWN_OP.elsewhere op=server_start place=server_local"},
      {"find", "UNKNOWN_OP.suggest op=find suggestion=search"},
      {" Read ", "UNKNOWN_OP.suggest op= Read  suggestion=get"},
      {"realmz", "UNKNOWN_OP.suggest op=realmz suggestion=realms"},
      // Its lower-case form is the name itself, which is never suggested.
      {"LOGIN", "UNKNOWN_OP.op op=LOGIN"},
      {"Save", "UNKNOWN_OP.op op=Save"},
      // 8 characters allow a distance of 2, 9 to 11 of 3, 12 to 14 of 4.
      {"realmxyz", "UNKNOWN_OP.op op=realmxyz"},
      {"realmsxyz", "UNKNOWN_OP.suggest op=realmsxyz suggestion=realms"},
      {"realmsxyzw", "UNKNOWN_OP.op op=realmsxyzw"},
      {"backup_stxxxx", "UNKNOWN_OP.suggest op=backup_stxxxx suggestion=backup_status"},
      {"", "UNKNOWN_OP.op op="},
  };
  for (const auto& c : cases) {
    // The error is wrapped in a failed result because the helper that renders category and
    // parameters as text is given a result.
    Result<void> r = fail(unknown_op(c.name));
    EXPECT_EQ(coded(r), c.want) << "'" << c.name << "'";
  }
  EXPECT_EQ(unknown_op("find").message(), "Unknown operation 'find' – did you mean 'search'?");
  // Five edits away with only 3 allowed for 11 characters, so this match depends on an alias for
  // the lower-cased name.
  EXPECT_EQ(suggest_op("LIST_REALMS"), "realms");
  // A third of 3 characters is 1, raised to the minimum of 2, which is exactly the distance from
  // "get" to "put".
  EXPECT_EQ(suggest_op("get"), "put");  // never the name itself
}

}  // namespace
}  // namespace orvalin::ops
