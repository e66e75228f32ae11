/*
 * Checks what a session sends to a server and how it reads the answers, using a scripted TLS peer
 * in place of a real server. A test lists the replies in advance, makes its session calls in the
 * same order, and in most cases lets the session go before comparing the requests the peer
 * recorded. Replies are matched to calls by position alone, so adding or moving a call means
 * changing the reply list too. The last test leaves the network out and compares the transcripts
 * of a local and a hosted session on equal stores.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/health/health_testutil.h"
#include "core/net/peer_testutil.h"
#include "core/serve/session.h"
#include "core/serve/session_script_testutil.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::session {
namespace {

using client_test::Peer;
using client_test::reply;
using client_test::Step;
using model::Addr;
using model::Lane;
using orvdb::val::Val;
using session_test::key_of;
namespace req = protocol::req;
using namespace std::chrono_literals;

// The lowest version used here as an anchor; a cell below it, such as v 2, is a head, which list()
// returns and anchors() drops.
constexpr uint64_t S = 100000000;

std::string to_json(const Val& v) {
  // A value that cannot be written becomes a marker text, so the comparison fails readably instead
  // of dereferencing an error.
  auto t = v.to_json();
  return t ? *t : "<no json>";
}

// The value, or a test failure and a default value.
template <class T>
T ok(Result<T> r) {
  // ADD_FAILURE records the failure and lets the test run on, since a fatal ASSERT cannot be used
  // in a function that returns a value; T must therefore be default constructible.
  if (!r) {
    ADD_FAILURE() << r.error();
    return T{};
  }
  return std::move(*r);
}

const char* kLoginNamed =
    R"({"ok":true,"user":"ann","role":"user","kind":"human","session_id":7,"protocol":2,"server_name":"NAS"})";
const char* kRefused = R"({"ok":false,"code":"CONFLICT","key":"CONFLICT.expect","params":{},"error":"x"})";

class RemoteSession : public ::testing::Test {
 protected:
  // The TLS material is made once for the suite and shared by its tests; the raw pointer is owned
  // here and freed after the last of them.
  static void SetUpTestSuite() { tls_ = new client_test::PeerTls(); }
  static void TearDownTestSuite() { delete tls_; }
  // A fatal failure in SetUp keeps the test body from running without usable TLS material.
  void SetUp() override { ASSERT_TRUE(tls_->ok()); }

  // A server answering the login and then `steps`.
  std::unique_ptr<Peer> peer(std::vector<Step> steps, const char* login = kLoginNamed) {
    // The login reply goes in front, so the steps a test passes answer the requests made after
    // connecting.
    steps.insert(steps.begin(), reply(login));
    return std::make_unique<Peer>(tls_->config(), std::move(steps));
  }
  static Result<Session> connect(const Peer& p) {
    ORV_ASSIGN(client::Client c, client::Client::connect_with(p.addr(), tls_->ca(), req::TokenLogin{"t"}, {}));
    return Session::remote(std::move(c), "ann");
  }
  // The requests after the login, once the connection is gone.
  static std::vector<std::string> sent(Peer& p) {
    // The join has to come before reading the requests, which the peer records while it runs.
    // Callers end the session's block first, so that the connection is closed by then.
    p.join();
    std::vector<std::string> out;
    // Index 0 is the login request, hence the start at 1.
    for (size_t i = 1; i < p.requests.size(); ++i) out.push_back(to_json(p.requests[i]));
    return out;
  }

  static client_test::PeerTls* tls_;
};
client_test::PeerTls* RemoteSession::tls_ = nullptr;

TEST_F(RemoteSession, EachRowSendsItsRequestAndReadsItsReply) {
  const Addr a{3, 1, S, Lane::NR};
  // The 17 replies serve 16 calls, because anchors() sends two list requests, NL and then NR.
  // mode_name(), user() and server_name() take no reply, so they may stand anywhere.
  auto p = peer({
      reply(R"({"ok":true,"text":"hi"})"),
      reply(R"({"ok":true,"seq":12})"),
      reply(R"({"ok":true,"seq":13})"),
      reply(R"({"ok":true,"seq":14})"),
      reply(R"({"ok":true,"cells":[{"v":2,"text":"head"},{"v":100000000,"text":"t"}]})"),
      reply(R"({"ok":true,"realms":[{"realm":3,"name":"notes"}]})"),
      reply(R"({"ok":true,"realm_free":false,"name_free":true,"suggest_realm":4,"suggest_name":"x"})"),
      reply(R"({"ok":true,"journal_head":30,"written":1})"),
      reply(R"({"ok":true,"entries":[{"seq":11,"op":"put","realm":3,"u":1,"v":2,"lane":"NL","user":"ann",)"
            R"("ts_ms":5,"name":""},{"seq":12,"op":"delete","realm":3,"u":1,"v":3,"lane":"NR","user":"bo",)"
            R"("ts_ms":6,"name":""}]})"),
      reply(R"({"ok":true,"entries":[{"seq":12,"op":"delete","realm":3,"u":1,"v":3,"lane":"NR","user":"bo",)"
            R"("ts_ms":6,"name":""}]})"),
      reply(R"({"ok":true,"store_id":"srv-1","journal_head":30})"),
      reply(R"({"ok":true,"realm":8,"seq":31})"),
      reply(R"({"ok":true,"cells":[{"v":2,"text":"head"},{"v":100000001,"text":" \n One\n"}]})"),
      reply(R"({"ok":true,"cells":[{"v":100000000,"text":"Zero"}]})"),
      reply(R"({"ok":true,"deleted":true})"),
      reply(R"({"ok":true})"),
      reply(R"({"ok":true,"whatever":[1,2]})"),
  });
  {
    auto connected = connect(*p);
    ASSERT_TRUE(connected) << connected.error();
    Session& s = *connected;
    EXPECT_EQ(s.mode_name(), "client");
    EXPECT_EQ(s.user(), "ann");
    EXPECT_EQ(ok(s.get_text(a)), std::optional<std::string>("hi"));
    EXPECT_EQ(ok(s.put_text_if(a, "new", store::Expect::absent())), 12u);
    EXPECT_EQ(ok(s.delete_if(a, store::Expect::sha256(std::string(64, 'a')))), 13u);
    // The unconditional delete still sends its expect field, as null, unlike the two calls above,
    // which send "absent" and a sha256 value.
    EXPECT_EQ(ok(s.delete_(a)), 14u);
    auto cells = s.list(3, 1, Lane::NL);
    ASSERT_TRUE(cells) << cells.error();
    EXPECT_EQ(*cells, (std::vector<std::pair<uint64_t, std::string>>{{2, "head"}, {S, "t"}}));
    auto realms = s.realms();
    ASSERT_TRUE(realms) << realms.error();
    EXPECT_EQ(*realms, (std::vector<std::pair<uint64_t, std::string>>{{3, "notes"}}));
    auto check = s.realm_check(3, "x");
    ASSERT_TRUE(check) << check.error();
    EXPECT_FALSE(check->realm_free);
    EXPECT_TRUE(check->name_free);
    EXPECT_EQ(check->suggest_realm, 4u);
    auto moved = s.transfer_realm(9, "Nine", "tx-1", false, {{1, S, Lane::NL, "hi"}});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, std::make_pair(uint64_t{30}, uint64_t{1}));
    auto journal = s.journal(10, 50);
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_EQ(journal->size(), 2u);
    EXPECT_EQ((*journal)[1].seq, 12u);
    EXPECT_EQ((*journal)[1].op, model::Op::delete_);
    EXPECT_EQ((*journal)[1].user, "bo");
    std::vector<uint64_t> visited;
    ASSERT_TRUE(s.journal_each(11, 1, [&](const model::JournalEntry& e) -> Result<void> {
      visited.push_back(e.seq);
      return {};
    }));
    // The since number is exclusive: asking from 11 with limit 1 gives entry 12.
    EXPECT_EQ(visited, std::vector<uint64_t>{12});
    auto status = s.status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, std::make_pair(std::string("srv-1"), uint64_t{30}));
    // The reply carries both realm 8 and seq 31; the call returns the journal number.
    EXPECT_EQ(ok(s.realm_create(0, "Eight")), 31u);
    auto anchors = s.anchors(3, 1);
    ASSERT_TRUE(anchors) << anchors.error();
    // The NL list gave v 2 and S + 1, the NR list gave S. The head at 2 falls away and the rest
    // merge in ascending v: S has just its NR line "Zero", S + 1 just its NL line, where " \n
    // One\n" skips the blank line and is trimmed to "One".
    EXPECT_EQ(*anchors, (std::vector<Anchor>{{S, std::nullopt, "Zero"}, {S + 1, "One", std::nullopt}}));
    EXPECT_EQ(ok(s.template_delete("plain")), true);
    auto templates = s.templates();
    ASSERT_TRUE(templates) << templates.error();
    // The reply held nothing but ok, so a missing templates field reads as an empty list.
    EXPECT_TRUE(templates->empty());
    // Any other operation goes out as it is and comes back as it is.
    auto any = s.execute(req::Sessions{});
    ASSERT_TRUE(any) << any.error();
    EXPECT_EQ(to_json(*any), R"({"ok":true,"whatever":[1,2]})");
    // Answered from the connection, with no request.
    EXPECT_EQ(ok(s.server_name()), std::optional<std::string>("NAS"));
    ASSERT_TRUE(std::move(s).close());
  }
  const std::string sha = "sha256:" + std::string(64, 'a');
  // Whole request texts are compared in call order, with their keys in alphabetical order, so an
  // added, dropped or renamed field shows up here.
  EXPECT_EQ(sent(*p), (std::vector<std::string>{
                          R"({"lane":"NR","op":"get","realm":3,"u":1,"v":100000000})",
                          R"({"expect":"absent","lane":"NR","op":"put","realm":3,"text":"new","u":1,"v":100000000})",
                          R"({"expect":")" + sha + R"(","lane":"NR","op":"delete","realm":3,"u":1,"v":100000000})",
                          R"({"expect":null,"lane":"NR","op":"delete","realm":3,"u":1,"v":100000000})",
                          R"({"lane":"NL","op":"list","realm":3,"u":1})",
                          R"({"op":"realms"})",
                          R"({"name":"x","op":"realm_check","realm":3})",
                          R"({"cells":[{"lane":"NL","text":"hi","u":1,"v":100000000}],"create":false,"name":"Nine",)"
                          R"("op":"realm_transfer","realm":9,"transfer":"tx-1"})",
                          R"({"limit":50,"op":"journal","since":10,"values":false})",
                          R"({"limit":1,"op":"journal","since":11,"values":false})",
                          R"({"op":"status"})",
                          R"({"long":"","name":"Eight","op":"realm_create","realm":0})",
                          R"({"lane":"NL","op":"list","realm":3,"u":1})",
                          R"({"lane":"NR","op":"list","realm":3,"u":1})",
                          R"({"name":"plain","op":"template_delete"})",
                          R"({"op":"templates"})",
                          R"({"op":"sessions"})",
                      }));
}

// A client has no store of its own: the many-text read (which an export
// uses) asks the server once per address, as get_text does.
TEST_F(RemoteSession, ManyTextsAreReadOneByOne) {
  const std::vector<Addr> addrs = {{3, 1, S, Lane::NL}, {3, 1, S + 1, Lane::NL}, {3, 1, S + 2, Lane::NL}};
  auto p = peer({
      reply(R"({"ok":true,"text":"one"})"),
      reply(kRefused),
      reply(R"({"ok":true,"text":"three"})"),
  });
  {
    auto connected = connect(*p);
    ASSERT_TRUE(connected) << connected.error();
    auto texts = connected->get_texts(addrs);
    // The outer result succeeds although the second address is refused; it holds one result per
    // address, in the order asked.
    ASSERT_TRUE(texts) << texts.error();
    ASSERT_EQ(texts->size(), 3u);
    EXPECT_EQ(ok(std::move((*texts)[0])), std::optional<std::string>("one"));
    // The server's refusal passes through for its address alone.
    ASSERT_FALSE((*texts)[1].has_value());
    EXPECT_NE(error_test::coded((*texts)[1]).find("CONFLICT"), std::string::npos);
    EXPECT_EQ(ok(std::move((*texts)[2])), std::optional<std::string>("three"));
  }
  const std::vector<std::string> requests = sent(*p);
  ASSERT_EQ(requests.size(), 3u);
  for (const std::string& r : requests) EXPECT_NE(r.find(R"("op":"get")"), std::string::npos) << r;
}

TEST_F(RemoteSession, ServerRenameReplacesTheCachedName) {
  struct Case {
    const char* what;
    const char* login;
    const char* reply;
    // What server_name() must give afterwards. A successful rename replaces the cached name even
    // when the reply holds no usable one: with 7 or no field the result is no name, not the old
    // "NAS". A refusal leaves the cache alone.
    std::optional<std::string> name;
  } cases[] = {
      {"renamed", kLoginNamed, R"({"ok":true,"server_name":"Attic"})", "Attic"},
      {"named where it had none", client_test::kLoginOk, R"({"ok":true,"server_name":"Attic"})", "Attic"},
      {"reply without a text name", kLoginNamed, R"({"ok":true,"server_name":7})", std::nullopt},
      {"reply without a name", kLoginNamed, R"({"ok":true})", std::nullopt},
      {"refused: the old name stays", kLoginNamed, kRefused, "NAS"},
  };
  for (const Case& c : cases) {
    auto p = peer({reply(c.reply)}, c.login);
    {
      auto connected = connect(*p);
      ASSERT_TRUE(connected) << connected.error();
      Session& s = *connected;
      (void)s.execute(req::ServerRename{"Attic"});
      EXPECT_EQ(ok(s.server_name()), c.name) << c.what;
      // Asked twice to show that reading leaves the cached name in place; the single recorded
      // request below shows that neither read went to the server.
      EXPECT_EQ(ok(s.server_name()), c.name) << c.what;
    }
    EXPECT_EQ(sent(*p), std::vector<std::string>{R"({"op":"server_rename","server_name":"Attic"})"}) << c.what;
  }
}

TEST_F(RemoteSession, ImportIsRefusedWithoutARequest) {
  // The peer is scripted for the login alone, so the error has to be made in the session itself,
  // for both overloads.
  auto p = peer({});
  {
    auto connected = connect(*p);
    ASSERT_TRUE(connected) << connected.error();
    Session& s = *connected;
    const std::vector<store::ImportCell> cells{{S, Lane::NL, "x"}};
    EXPECT_EQ(error_test::coded(s.import_cells(3, 1, cells)), "BAD_REQUEST.import_client");
    const std::vector<store::ImportCellView> views{{S, Lane::NL, "x"}};
    EXPECT_EQ(error_test::coded(s.import_cells(3, 1, std::span<const store::ImportCellView>(views))),
              "BAD_REQUEST.import_client");
  }
  EXPECT_TRUE(sent(*p).empty());
}

TEST_F(RemoteSession, ErrorsPassThroughUnchanged) {
  const Addr a{3, 1, S, Lane::NL};
  // Seven steps for six calls: the put, two deletes, two lists for anchors(), the execute and the
  // status. The closing step must stay last, as it ends the connection.
  auto p = peer({
      reply(kRefused),
      reply(kRefused),
      reply(R"({"ok":true,"seq":"twelve"})"),
      reply(R"({"ok":true,"cells":[{"v":2,"text":"head"}]})"),
      reply(kRefused),
      reply(kRefused),
      Step{Step::CloseAtOnce, ""},
  });
  auto connected = connect(*p);
  ASSERT_TRUE(connected) << connected.error();
  Session& s = *connected;
  EXPECT_EQ(key_of(s.put_text_if(a, "x", store::Expect::absent())), "CONFLICT.expect");
  EXPECT_EQ(key_of(s.delete_if(a, std::nullopt)), "CONFLICT.expect");
  // The server accepted this delete, but its seq is the text "twelve"; the error comes from
  // reading the reply, not from a refusal.
  EXPECT_EQ(key_of(s.delete_if(a, std::nullopt)), "BAD_REQUEST.field_not_number");
  // The second list fails: the first one's cells are not returned.
  EXPECT_EQ(key_of(s.anchors(3, 1)), "CONFLICT.expect");
  EXPECT_EQ(key_of(s.execute(req::Status{})), "CONFLICT.expect");
  EXPECT_EQ(key_of(s.status()), "NOT_CONNECTED.closed");
}

// The script's transcript is the same over every back end; it runs over a
// local and a hosted session here, and over a remote one where a real server
// is at hand.
TEST(SessionScript, LocalAndHostedAgree) {
  orvtest::TempDir dir;
  // Both stores get the same realm and owner and differ in role and directory, so a difference in
  // the transcripts comes from the back end.
  auto make = [&](const char* name, store::StoreRole role) {
    auto created = store::Store::create(dir / name, role);
    EXPECT_TRUE(created) << error_test::coded(created);
    EXPECT_TRUE(created->create_realm_owned(3, "notes", "", "anna", std::nullopt));
    return std::move(*created);
  };
  {
    store::Store s = make("local", store::StoreRole::local);
    ASSERT_TRUE(std::move(s).close());
  }
  auto local = Session::open_local(dir / "local", "anna");
  ASSERT_TRUE(local) << error_test::coded(local);
  health_test::FakeLimiter lim;
  // Declared before shared, so that both objects are destroyed after this test's reference to it.
  health::History history{lim.env()};
  auto shared = server::Shared::create(make("hosted", store::StoreRole::server), history);
  Session hosted = Session::hosted(shared, "anna");

  const std::vector<std::string> want = session_test::session_script(*local);
  EXPECT_EQ(session_test::session_script(hosted), want);
  // The script reached the store (not a run of refusals).
  const std::vector<std::string> some{"put +2", "put again CONFLICT.cell_changed", "anchor 100000000 \"Title\" \"body\"",
                                         "journal +5 delete R3 u1 v100000001 NR"};
  for (const std::string& line : some)
    EXPECT_NE(std::find(want.begin(), want.end(), line), want.end()) << line;
  ASSERT_TRUE(std::move(*local).close());
  ASSERT_TRUE(std::move(hosted).close());
  // Waits, for at most 10000 sleeps of 1 ms, until the test holds the last reference, so that the
  // shared state is released here while history still exists.
  for (int i = 0; i < 10000 && shared.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace orvalin::session
