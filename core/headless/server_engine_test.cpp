/*
 * Drives a ServerEngine with JSON lines and judges it by its replies. ask() sends a line and
 * parses the answer, while key() and text() reduce that answer to a string that is easy to
 * compare. Each test works in its own temporary directory, and the order of its lines matters,
 * since init must come before a start or a store operation can succeed. Where the reply is not
 * proof enough, the tests look at the certificates, open the store directly or connect a network
 * client.
 */
#include "core/headless/server_engine.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "core/serve/server_testutil.h"
#include "core/net/tls_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::headless {
namespace {

namespace fs = std::filesystem;
using orvdb::val::Val;

// The reply object of one line (the line must give one).
Val ask(ServerEngine& e, std::string_view line, bool* quit = nullptr) {
  auto r = e.handle(line);
  EXPECT_TRUE(r.has_value()) << line;
  // EXPECT_TRUE does not end the function, so a missing reply is turned into an empty Val before r
  // is used.
  if (!r) return Val();
  if (quit != nullptr) *quit = r->second;
  auto v = Val::from_json(r->first);
  EXPECT_TRUE(v) << r->first;
  return v ? *v : Val();
}
// Gives "ok", the error key, or "?" when the reply has neither, so one comparison covers success
// and failure.
std::string key(const Val& reply) {
  if (const Val* ok = reply.get("ok"); ok != nullptr && ok->is_truthy()) return "ok";
  const Val* k = reply.get("key");
  return k != nullptr && k->is_str() ? *k->if_str() : "?";
}
std::string text(const Val& reply, std::string_view name) {
  const Val* v = reply.get(name);
  // The marker keeps a missing or non-text field apart from an empty text.
  return v != nullptr && v->is_str() ? *v->if_str() : "<not text>";
}

using orvalin::tls_test::alt_names;

constexpr std::string_view kInit =
    R"({"op":"server_init","admin":"root","password":"root-password","server_name":"Lab","names":["127.0.0.1"]})";
// Port 0 lets the system pick a free port; the tests read the real one from the reply.
constexpr std::string_view kStart = R"({"op":"server_start","listen":"127.0.0.1:0"})";

class ServerEngineTest : public ::testing::Test {
 protected:
  // A folder that does not exist at first, so a test can tell whether init made it.
  fs::path dir() const { return tmp_ / "srv"; }
  orvtest::TempDir tmp_;
};

TEST_F(ServerEngineTest, InitReadsItsFieldsInOrder) {
  struct Case {
    const char* name;
    std::string line;
    std::string outcome;
  };
  // The second case lacks admin and password as well, so its error shows that server_name is
  // looked at first. A number there counts as missing, not as a wrong type.
  const std::vector<Case> cases = {
      {"server_name missing", R"({"op":"server_init","admin":"a","password":"p"})", "BAD_REQUEST.field_missing"},
      {"server_name a number", R"({"op":"server_init","server_name":3})", "BAD_REQUEST.field_missing"},
      {"admin missing", R"({"op":"server_init","server_name":"S","password":"p"})", "BAD_REQUEST.field_not_text"},
      {"password missing", R"({"op":"server_init","server_name":"S","admin":"a"})", "BAD_REQUEST.field_not_text"},
  };
  ServerEngine e(dir());
  for (const Case& c : cases) {
    const Val r = ask(e, c.line);
    EXPECT_EQ(key(r), c.outcome) << c.name;
    // A rejected init must leave nothing on disk, which also keeps the cases independent although
    // they share one engine.
    EXPECT_FALSE(fs::exists(dir())) << c.name;
  }
  // Both fields give the same key, so the params must show which one was meant. if_str() returns a
  // pointer, and [0] reads the text it points to.
  EXPECT_EQ(ask(e, R"({"op":"server_init","server_name":"S","password":"p"})").get("params")->get("field")->if_str()[0],
            "admin");
  EXPECT_EQ(*ask(e, R"({"op":"server_init","server_name":"S","admin":"a"})").get("params")->get("field"),
            Val("password"));
}

TEST_F(ServerEngineTest, InitPassesTheNamesAsWritten) {
  // The certificate's names show what reached the server: blanks are
  // dropped there and "localhost" stands in for none.
  struct Case {
    const char* name;
    std::string names;  // the JSON of "names", or "" for none
    std::vector<std::string> dns;
  };
  const std::vector<Case> cases = {
      {"absent", "", {"localhost"}},
      {"empty list", R"([])", {"localhost"}},
      {"list with a number", R"(["a.test",7,"b.test"])", {"a.test", "b.test"}},
      {"text with a double comma", R"("a.test,,b.test")", {"a.test", "b.test"}},
      {"null", R"(null)", {"localhost"}},
  };
  for (const Case& c : cases) {
    // The case name doubles as the folder name, which gives each init a fresh directory.
    const fs::path d = tmp_ / c.name;
    ServerEngine e(d);
    std::string line = R"({"op":"server_init","admin":"root","password":"root-password","server_name":"Lab")";
    // An empty string leaves the field out altogether, which is a different request from
    // "names":null in the last case.
    if (!c.names.empty()) line += R"(,"names":)" + c.names;
    line += "}";
    const Val r = ask(e, line);
    ASSERT_EQ(key(r), "ok") << c.name << " " << r.to_json().value_or("");
    EXPECT_EQ(text(r, "ca"), (d / "tls" / "ca.crt").string());
    // The fingerprint is worked out again from the file on disk, so the reply is checked against
    // the certificate that was really written.
    auto fp = tls::ca_fingerprint(d / "tls" / "ca.crt");
    ASSERT_TRUE(fp);
    EXPECT_EQ(text(r, "fingerprint"), *fp);
    EXPECT_EQ(alt_names(d / "tls" / "server.crt"), c.dns) << c.name;
  }
}

TEST_F(ServerEngineTest, StartStopStatusAndQuit) {
  ServerEngine e(dir());
  ASSERT_EQ(key(ask(e, kInit)), "ok");
  // A second init on the same directory is the store's refusal.
  EXPECT_NE(key(ask(e, kInit)), "ok");

  Val st = ask(e, R"({"op":"server_status","id":1})");
  // The whole text is compared, which pins the order of the keys and the echoed id as well as the
  // values.
  EXPECT_EQ(st.to_json().value_or(""), R"({"dir":")" + dir().string() + R"(","id":1,"ok":true,"running":false})");
  // Stopping when no server is running is not an error.
  EXPECT_EQ(key(ask(e, R"({"op":"server_stop"})")), "ok");

  const Val started = ask(e, kStart);
  ASSERT_EQ(key(started), "ok") << started.to_json().value_or("");
  const std::string listen = text(started, "listen");
  EXPECT_EQ(listen.rfind("127.0.0.1:", 0), 0u) << listen;
  EXPECT_NE(listen, "127.0.0.1:0");
  EXPECT_TRUE(e.running());

  // The refused second start must not disturb the first: the status below still has to show the
  // first one's address and fingerprint.
  const Val again = ask(e, kStart);
  EXPECT_EQ(key(again), "INVALID.server_running");
  EXPECT_EQ(text(again, "error"), "Server is already running");

  st = ask(e, R"({"op":"server_status"})");
  EXPECT_EQ(*st.get("running"), Val(true));
  EXPECT_EQ(text(st, "listen"), listen);
  EXPECT_EQ(text(st, "fingerprint"), text(started, "fingerprint"));
  EXPECT_EQ(text(st, "server_name"), "Lab");
  EXPECT_EQ(text(st, "dir"), dir().string());
  EXPECT_FALSE(text(st, "store_id").empty());
  EXPECT_TRUE(st.get("journal_head")->as_i64().has_value());
  // The engine that asks does not count as a session.
  EXPECT_EQ(*st.get("sessions"), Val(0));

  // A network client counts as a session while it is connected.
  auto c = client::Client::connect_with(listen, dir() / "tls" / "ca.crt",
                                        protocol::req::PasswordLogin{"root", "root-password"}, {});
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*ask(e, R"({"op":"server_status"})").get("sessions"), Val(1));

  bool quit = false;
  // server_stop and quit both reply with a plain ok; the flag alone tells the loop whether to end.
  EXPECT_EQ(ask(e, R"({"op":"server_stop","id":"s"})", &quit).to_json().value_or(""), R"({"id":"s","ok":true})");
  EXPECT_FALSE(quit);
  EXPECT_FALSE(e.running());
  // The stop ended the client's connection too.
  EXPECT_FALSE(c->status());
  EXPECT_EQ(*ask(e, R"({"op":"server_status"})").get("running"), Val(false));

  // The same engine can start again after a stop, and this gives quit a live server to take down.
  ASSERT_EQ(key(ask(e, kStart)), "ok");
  EXPECT_EQ(ask(e, R"({"op":"quit","id":7})", &quit).to_json().value_or(""), R"({"id":7,"ok":true})");
  EXPECT_TRUE(quit);
  EXPECT_FALSE(e.running());
  EXPECT_EQ(ask(e, R"({"op":"quit"})", &quit).to_json().value_or(""), R"({"ok":true})");
  EXPECT_TRUE(quit);
}

TEST_F(ServerEngineTest, AFailedStartLeavesNoServer) {
  ServerEngine e(dir());
  EXPECT_EQ(key(ask(e, kStart)), "INVALID.not_orvalin_db");
  EXPECT_FALSE(e.running());
  ASSERT_EQ(key(ask(e, kInit)), "ok");
  // 256 is not a valid part of an IPv4 address, so this start fails in a directory that is
  // properly initialised.
  EXPECT_NE(key(ask(e, R"({"op":"server_start","listen":"256.0.0.1:1"})")), "ok");
  EXPECT_FALSE(e.running());
}

TEST_F(ServerEngineTest, BlankLinesAndBadLines) {
  ServerEngine e(dir());
  EXPECT_FALSE(e.handle("").has_value());
  EXPECT_FALSE(e.handle(" \t").has_value());
  auto bad = e.handle("[1]");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->second);
  // An array has no id to echo, so the reply must not invent one.
  EXPECT_EQ(bad->first.find("\"id\""), std::string::npos);
  EXPECT_EQ(key(*Val::from_json(bad->first)), "BAD_REQUEST.request_not_object");
  // Names sharing a length with the engine's own go to the store.
  EXPECT_EQ(key(ask(e, R"({"op":"server_stap","id":2})")), "UNKNOWN_OP.suggest");
  EXPECT_EQ(key(ask(e, R"({"id":2})")), "BAD_REQUEST.field_not_text");
  EXPECT_EQ(key(ask(e, R"({"op":"profile"})")), "UNKNOWN_OP.elsewhere");
}

TEST_F(ServerEngineTest, CatalogListsServerAndControlOperationsOnly) {
  ServerEngine e(dir());
  const Val cat = ask(e, R"({"op":"catalog"})");
  ASSERT_EQ(key(cat), "ok");
  std::vector<std::string> names;
  for (const Val& row : *cat.get("ops")->if_list()) names.push_back(text(row, "op"));
  auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (std::string_view n : {"server_init", "server_start", "server_stop", "server_status", "put", "users", "login"})
    EXPECT_TRUE(has(n)) << n;
  // quit is answered by this engine although its catalog does not list it.
  for (std::string_view n : {"profile", "save", "quit", "sync", "watch"}) EXPECT_FALSE(has(n)) << n;
  // The exact count makes this test fail when an operation is added or removed, even one not named
  // above.
  EXPECT_EQ(names.size(), 84u);
}

TEST_F(ServerEngineTest, StoreOperationsWithAndWithoutARunningServer) {
  ServerEngine e(dir());
  EXPECT_EQ(key(ask(e, R"({"op":"status"})")), "INVALID.not_orvalin_db");
  ASSERT_EQ(key(ask(e, kInit)), "ok");

  // Without a server: the store is opened for each request.
  ASSERT_EQ(key(ask(e, R"({"op":"realm_create","realm":7,"name":"seven"})")), "ok");
  EXPECT_EQ(key(ask(e, R"({"op":"sessions"})")), "BAD_REQUEST.needs_server");
  const Val added = ask(e, R"({"op":"user_add","id":"u","name":"ada","password":"ada-password-1"})");
  ASSERT_EQ(key(added), "ok") << added.to_json().value_or("");
  // "id" belongs to the request, so the new user's own id comes back as result_id.
  EXPECT_EQ(*added.get("id"), Val("u"));
  EXPECT_TRUE(added.get("result_id")->as_i64().has_value());
  {
    // Nothing stays open between requests.
    auto st = store::Store::open(dir());
    ASSERT_TRUE(st) << st.error().to_string();
    // Closed again at once, or the start below would find the store held.
    ASSERT_TRUE(std::move(*st).close());
  }

  // With a server: the same operations go through its shared state, and a
  // network client sees what the engine wrote.
  const Val started = ask(e, kStart);
  ASSERT_EQ(key(started), "ok");
  EXPECT_EQ(key(ask(e, R"({"op":"sessions"})")), "ok");
  // ada was added while no server was running, so this login shows that the server sees what the
  // earlier requests stored.
  auto c = client::Client::connect_with(text(started, "listen"), dir() / "tls" / "ca.crt",
                                        protocol::req::PasswordLogin{"ada", "ada-password-1"}, {});
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_EQ(key(ask(e, R"({"op":"put","realm":7,"u":1,"v":1,"lane":"NL","text":"hosted"})")), "ok");
  auto got = c->get_text(model::Addr{7, 1, 1, model::Lane::NL});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, std::optional<std::string>("hosted"));
  // While the server holds the store, nobody else opens it.
  EXPECT_FALSE(store::Store::open(dir()));
  e.stop();
  // The text was written through the server; reading it after the stop shows that it reached the
  // store on disk.
  EXPECT_EQ(text(ask(e, R"({"op":"get","realm":7,"u":1,"v":1,"lane":"NL"})"), "text"), "hosted");
}

TEST_F(ServerEngineTest, AStoreHeldElsewhereGivesTheLockError) {
  ServerEngine e(dir());
  ASSERT_EQ(key(ask(e, kInit)), "ok");
  auto held = store::Store::open(dir());
  ASSERT_TRUE(held);
  const Val r = ask(e, R"({"op":"status"})");
  EXPECT_NE(key(r), "ok");
  // A second open made without the engine gives the error to compare with, so the test needs no
  // fixed wording.
  auto direct = store::Store::open(dir());
  ASSERT_FALSE(direct);
  EXPECT_EQ(text(r, "code"), direct.error().code());
  EXPECT_EQ(text(r, "error"), direct.error().message());
  // A start needs the store too and must fail with the same key as the store operation.
  EXPECT_EQ(key(ask(e, kStart)), text(r, "key"));
  ASSERT_TRUE(std::move(*held).close());
  EXPECT_EQ(key(ask(e, R"({"op":"status"})")), "ok");
}

}  // namespace
}  // namespace orvalin::headless
