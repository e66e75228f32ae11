/*
 * Drives the client against scripted replies and checks both sides of the exchange: the JSON that
 * was sent and the value or error that came back. The connection tests share one fixture holding
 * two server identities and a TLS configuration, and give a Peer its replies in call order. A test
 * that compares requests first drops its client, then joins the peer, and only then reads what the
 * peer recorded. The address helpers and the reply readers are tested as plain functions with
 * tables of inputs, and login also runs over a stream in memory.
 */
#include "core/net/client.h"

#include "core/net/address.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/net/peer_testutil.h"
#include "core/store/error_testutil.h"
#include "core/protocol/stream_testutil.h"
#include "core/net/tls_testutil.h"
#include "testing/testing.h"

namespace orvalin::client {
namespace {

namespace fs = std::filesystem;
using client_test::Peer;
using client_test::reply;
using client_test::Step;
using client_test::kLoginOk;
using orvdb::val::Val;

using error_test::key_of;
using error_test::param;

// A text that does not parse marks the test as failed but does not stop it, since the failure is
// non-fatal. The caller then goes on with a default value.
Val json(std::string_view text) {
  auto v = Val::from_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Val();
}
// The comparisons with this text are exact, so they also rest on the order in which keys are
// written. The expected requests below list their keys alphabetically, at the nested level too.
std::string to_json(const Val& v) {
  auto t = v.to_json();
  return t ? *t : "<no json>";
}

// Both server directories are set up once for the whole suite and for the same host name. A client
// that trusts "srv" and meets "other" can therefore not be refused because of the name, which
// leaves the CA as the difference.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a socket whose other end has closed raises SIGPIPE, which by default ends the
    // process. With it ignored, the write returns an error that a test can examine.
    tls_test::ignore_sigpipe();
    dir_ = new orvtest::TempDir();
    ASSERT_TRUE(tls::init_server_tls(*dir_ / "srv", {"nas.example"}).has_value());
    ASSERT_TRUE(tls::init_server_tls(*dir_ / "other", {"nas.example"}).has_value());
    // Reads what init_server_tls wrote for "srv", so it must come after that call. The one
    // configuration then serves each Peer that plays the expected server.
    config_ = new tls::ServerConfig(*tls::server_config(*dir_ / "srv"));
  }
  static void TearDownTestSuite() {
    delete config_;
    delete dir_;
  }
  // The CA file of "srv". The connect helper below trusts it whichever server the peer plays, and
  // the foreign CA test relies on that.
  static fs::path ca() { return tls::tls_dir(*dir_ / "srv") / "ca.crt"; }
  // The credentials are the same in each test that uses this helper, so the outcome of the login
  // depends on the peer's configuration and its first scripted reply.
  static Result<Client> connect(const Peer& p, ConnectOpts opts = {}) {
    return Client::connect_with(p.addr(), ca(), protocol::req::PasswordLogin{"ann", "pw"}, opts);
  }
  static orvtest::TempDir* dir_;
  static tls::ServerConfig* config_;
};
// Null until SetUpTestSuite fills it. Deleting a null pointer does nothing, so the tear-down also
// holds when the set-up stopped before config_ was made.
orvtest::TempDir* ClientTest::dir_ = nullptr;
tls::ServerConfig* ClientTest::config_ = nullptr;

// The two credential kinds exclude each other on the wire: a password login sends "user" and
// "password" and no "token", a token login the reverse. An empty instance and a false want_token
// are still sent, not left out.
TEST_F(ClientTest, LoginRequestFieldByField) {
  struct Case {
    protocol::Credential cred;
    ConnectOpts opts;
    std::string sent;
  } cases[] = {
      {protocol::req::PasswordLogin{"ann", "pw"}, ConnectOpts{"", true, model::ClientKind::gui},
       R"({"client":"gui","instance":"","op":"login","password":"pw","protocols":[2],"user":"ann","want_token":true})"},
      {protocol::req::TokenLogin{"orv1.4.secret"}, ConnectOpts{"watch", false, model::ClientKind::watch},
       R"({"client":"watch","instance":"watch","op":"login","protocols":[2],"token":"orv1.4.secret","want_token":false})"},
  };
  for (const Case& c : cases) {
    Peer peer(*config_, {reply(kLoginOk)});
    {
      // The inner block ends the client's life, and with it the connection, before the peer is
      // joined.
      auto cl = Client::connect_with(peer.addr(), ca(), c.cred, c.opts);
      ASSERT_TRUE(cl.has_value()) << cl.error();
      EXPECT_EQ(cl->server(), peer.addr());
    }
    peer.join();
    // Fatal on purpose: the next line indexes the first request, which must exist.
    ASSERT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(to_json(peer.requests[0]), c.sent);
  }
}

TEST_F(ClientTest, LoginReplies) {
  // The values expected after a successful login. A protocol or token expiry that the reply does
  // not give as a number is expected as 0, while an absent token or a blank server name is
  // expected as no value.
  struct Want {
    std::string user, role, kind;
    uint64_t session;
    int64_t protocol;
    std::optional<std::pair<std::string, int64_t>> token;
    std::optional<std::string> server_name;
  };
  // The accepted rows cover the optional fields. "NAS " keeps its trailing space, while a name of
  // blanks and a tab counts as none. A token without an expiry is kept with expiry 0, but an
  // expiry of 5 without a token gives no token. A protocol sent as the text "2" reads as 0 and
  // does not fail the login.
  struct Case {
    std::string reply;
    // No value marks a row that must be refused; only then are the key and the field below
    // compared.
    std::optional<Want> ok;
    std::string key, field;  // when refused
  } cases[] = {
      {R"({"ok":true,"user":"ann","role":"admin","kind":"ai","session_id":9,"protocol":2,"server_name":"NAS ",)"
       R"("token":"orv1.1.x","token_expires_ms":1700000000000})",
       Want{"ann", "admin", "ai", 9, 2, std::make_pair("orv1.1.x", int64_t{1700000000000}), "NAS "}, "", ""},
      {R"({"ok":1,"user":"bo","role":"user","kind":"automation","session_id":1,"server_name":" \t ","token":"t"})",
       Want{"bo", "user", "automation", 1, 0, std::make_pair("t", int64_t{0}), std::nullopt}, "", ""},
      {R"({"ok":true,"user":"ann","role":"user","kind":"human","session_id":3,"protocol":"2","token_expires_ms":5})",
       Want{"ann", "user", "human", 3, 0, std::nullopt, std::nullopt}, "", ""},
      {R"({"ok":true,"role":"user","kind":"human","session_id":3})", std::nullopt, "BAD_REQUEST.field_not_text",
       "user"},
      {R"({"ok":true,"user":"ann","role":"root","kind":"human","session_id":3})", std::nullopt, "INVALID.role", ""},
      {R"({"ok":true,"user":"ann","role":"user","kind":"robot","session_id":3})", std::nullopt,
       "INVALID.account_kind", ""},
      {R"({"ok":true,"user":"ann","role":"user","kind":"human"})", std::nullopt, "BAD_REQUEST.field_not_number",
       "session_id"},
      {R"({"ok":false,"code":"AUTH_FAILED","key":"AUTH_FAILED.login","params":{},"error":"Login failed"})",
       std::nullopt, "AUTH_FAILED.login", ""},
      {R"({"ok":0,"code":"SESSION_LIMIT","key":"SESSION_LIMIT.max","params":{"max":"1","user":"ann"},"error":"x"})",
       std::nullopt, "SESSION_LIMIT.max", ""},
      {R"({"ok":"","user":"ann","role":"user","kind":"human","session_id":3})", std::nullopt, "INTERNAL", ""},
      {R"({"user":"ann","role":"user","kind":"human","session_id":3})", std::nullopt, "INTERNAL", ""},
  };
  for (const Case& c : cases) {
    Peer peer(*config_, {reply(c.reply)});
    // A token is requested in each row, yet the third reply has none and its login still succeeds,
    // so a missing token is no error.
    auto cl = connect(peer, ConnectOpts{"", true, model::ClientKind::gui});
    if (c.ok) {
      ASSERT_TRUE(cl.has_value()) << c.reply << ": " << cl.error();
      EXPECT_EQ(cl->user().name, c.ok->user);
      // These login replies carry no user id, so it stays at 0. Code that needs the real id cannot
      // take it from here.
      EXPECT_EQ(cl->user().id, 0u);
      EXPECT_EQ(cl->user().role.name(), c.ok->role);
      EXPECT_EQ(cl->user().kind.name(), c.ok->kind);
      EXPECT_EQ(cl->session_id(), c.ok->session);
      EXPECT_EQ(cl->protocol(), c.ok->protocol);
      EXPECT_EQ(cl->token(), c.ok->token) << c.reply;
      EXPECT_EQ(cl->server_name(), c.ok->server_name) << c.reply;
    } else {
      // The last two rows hold complete login fields, but "ok" is an empty text or absent. They
      // fail as INTERNAL because "ok" is judged before the fields are read and the reply names no
      // error key of its own.
      ASSERT_FALSE(cl.has_value()) << c.reply;
      EXPECT_EQ(key_of(cl.error()), c.key) << c.reply << ": " << cl.error();
      // An empty field in the table means that the row makes no claim about the parameter, as for
      // INVALID.role.
      if (!c.field.empty()) {
        EXPECT_EQ(param(cl.error(), "field"), c.field);
      }
    }
  }
}

// The login is answered first, so the end of the connection falls into the status call. The three
// ways of ending must give the same key, because the owner of a client reacts to that key by
// dropping it.
TEST_F(ClientTest, ServerEndsTheConnectionInsteadOfAnswering) {
  for (Step::Kind k : {Step::CleanEndInHeader, Step::UncleanEndInHeader, Step::CloseAtOnce}) {
    Peer peer(*config_, {reply(kLoginOk), Step{k, ""}});
    auto cl = connect(peer);
    ASSERT_TRUE(cl.has_value()) << cl.error();
    auto st = cl->status();
    ASSERT_FALSE(st.has_value()) << k;
    EXPECT_EQ(key_of(st.error()), "NOT_CONNECTED.closed") << k << ": " << st.error();
  }
}

// Bytes that are not valid TLS must stay distinguishable from a server that merely closed: the
// error is of the Tls kind, not NOT_CONNECTED.closed.
TEST_F(ClientTest, BrokenTlsArrivesAsTlsError) {
  Peer peer(*config_, {reply(kLoginOk), Step{Step::Garbage, ""}});
  auto cl = connect(peer);
  ASSERT_TRUE(cl.has_value()) << cl.error();
  auto st = cl->status();
  ASSERT_FALSE(st.has_value());
  ASSERT_TRUE(st.error().is<error::Error::Tls>()) << st.error();
  EXPECT_EQ(st.error().code(), "TLS_ERROR");
  EXPECT_NE(st.error().message().find(":"), std::string::npos) << st.error();  // the library's own text
}

// The peer has a login reply ready but must never get to use it. An empty request list proves that
// the handshake failed before the user name and password were sent.
TEST_F(ClientTest, ForeignCaIsRefusedBeforeAnyLogin) {
  auto other = tls::server_config(*dir_ / "other");
  ASSERT_TRUE(other.has_value());
  Peer peer(*other, {reply(kLoginOk)});
  auto cl = connect(peer);
  peer.join();
  ASSERT_FALSE(cl.has_value());
  EXPECT_EQ(key_of(cl.error()), "TLS_ERROR.connect");
  EXPECT_EQ(param(cl.error(), "addr"), peer.addr());
  EXPECT_TRUE(peer.requests.empty());
}

TEST_F(ClientTest, AddressErrors) {
  // The top-level name "invalid" is reserved and does not resolve, so the failure comes from the
  // resolver. Its text differs between systems, hence the check that the detail is merely not
  // empty.
  auto invalid = Client::connect_with("orvalin-test.invalid:49494", ca(), protocol::req::TokenLogin{"t"}, {});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(key_of(invalid.error()), "INVALID.server_address");
  EXPECT_EQ(param(invalid.error(), "addr"), "orvalin-test.invalid:49494");
  EXPECT_FALSE(param(invalid.error(), "detail").empty());

  // A space cannot be part of a server name. The key is INVALID.server_name and not
  // INVALID.server_address, so the name is checked before the resolver is asked.
  auto bad_name = Client::connect_with("bad host:1", ca(), protocol::req::TokenLogin{"t"}, {});
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(key_of(bad_name.error()), "INVALID.server_name");

  // With no port at all the address as a whole is at fault; INVALID.port is kept for a port that
  // is there but unusable, as in the loop below.
  auto no_port = connect_tcp("127.0.0.1");
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(key_of(no_port.error()), "INVALID.server_address");

  // Ports the system would cut to 16 bits (115137 reaches 49601) or that are
  // no number are refused before any connection is tried.
  for (const char* addr : {"127.0.0.1:115137", "127.0.0.1:65536", "127.0.0.1:0", "[::1]:99999", "127.0.0.1:-1",
                           "127.0.0.1:80x", "127.0.0.1:http", "127.0.0.1:000443"}) {
    // The last address is refused although its digits have the value 443, which is in range: the
    // leading zeros make it six digits long. "80x" shows that a number followed by other
    // characters is not cut down to the number.
    auto wrong = connect_tcp(addr);
    ASSERT_FALSE(wrong.has_value()) << addr;
    EXPECT_EQ(key_of(wrong.error()), "INVALID.port") << addr;
    EXPECT_EQ(param(wrong.error(), "addr"), addr);
    EXPECT_EQ(wrong.error().message(), std::string("Port in '") + addr + "': a number from 1 to 65535 expected");
  }

  uint16_t closed_port;
  {
    // The system gives the listener a free port, and the end of the block releases it. Connecting
    // there is then refused at once, with no wait for the time-out.
    tls_test::Listener l;
    closed_port = l.port();
  }
  const std::string refused_at = "127.0.0.1:" + std::to_string(closed_port);
  auto refused = connect_tcp(refused_at);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "IO_ERROR") << refused.error();
  // The address tried, port included, comes before the system's text.
  EXPECT_EQ(refused.error().message(), refused_at + ": Connection refused");

  // The CA file is read before a connection is tried, so the missing file is reported whatever
  // port 1 would answer.
  auto missing_ca = Client::connect_with("127.0.0.1:1", *dir_ / "nope.crt", protocol::req::TokenLogin{"t"}, {});
  ASSERT_FALSE(missing_ca.has_value());
  EXPECT_EQ(key_of(missing_ca.error()), "TLS_ERROR.file");
}

// The port is what follows the last colon, so "::1:7" without brackets gives host "::1" and port
// "7". Brackets are taken off the host. An empty host is accepted, an empty port is not, and a
// bracketed address without a port is refused.
TEST(ServerAddress, HostAndPortOfEachForm) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"nas.local:49494", std::pair{"nas.local", "49494"}},
      {"[::1]:5000", std::pair{"::1", "5000"}},
      {":49494", std::pair{"", "49494"}},
      {"::1:7", std::pair{"::1", "7"}},
      {"nas.local", std::nullopt},
      {"nas.local:", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = tls::split_host_port(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.want->first) << c.text;
      EXPECT_EQ(got->port, c.want->second) << c.text;
    }
  }
  // The edges of both ranges: a listener may ask for any free port (0).
  struct Port {
    const char* port;
    // The lowest port accepted: 1 for a port to connect to, 0 for one to listen on. The same "0"
    // is therefore valid in one row and refused in the next.
    uint16_t min;
    std::optional<uint16_t> want;
  };
  // "65536" is tried with minimum 0 because cut to 16 bits it would become 0 and pass. "655350"
  // would pass as 65535 if reading stopped after five digits. A sign or a leading space is refused
  // even before a good number.
  const Port ports[] = {{"1", 1, 1},           {"65535", 1, 65535}, {"0", 0, 0},        {"0", 1, std::nullopt},
                        {"65536", 0, std::nullopt}, {"99999", 0, std::nullopt}, {"", 0, std::nullopt},
                        {"+80", 1, std::nullopt}, {" 80", 1, std::nullopt}, {"655350", 1, std::nullopt}};
  for (const Port& p : ports) {
    // The first argument is the whole address, the second the port part taken from it.
    auto got = tls::check_port("h:" + std::string(p.port), p.port, p.min);
    ASSERT_EQ(got.has_value(), p.want.has_value()) << p.port << " min " << p.min;
    if (got) {
      EXPECT_EQ(*got, *p.want);
    } else {
      EXPECT_EQ(param(got.error(), "min"), std::to_string(p.min));
    }
  }
}

// The script is empty, since the probe ends with the TLS exchange and sends no login. It is given
// no CA to trust, and what it returns must equal the certificate in the server's own file.
TEST_F(ClientTest, ProbeOverLoopback) {
  Peer peer(*config_, {});
  auto p = probe(peer.addr());
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->ca, *tls::load_cert(ca()));
}

// Replies are matched to calls by position alone, the first one going to the login. A call added
// or moved here needs its reply and its expected request at the same place in both lists.
TEST_F(ClientTest, TypedCallsSendTheirRequestAndReadTheirReply) {
  Peer peer(*config_,
            {
                reply(kLoginOk),
                reply(R"({"ok":true,"store_id":"s-1","journal_head":40})"),
                reply(R"({"ok":true,"realms":[{"realm":1,"name":"One"},{"realm":5,"name":"Five"}]})"),
                reply(R"({"ok":true,"cells":[{"v":2,"text":"b"},{"v":1,"text":"a"}]})"),
                reply(R"({"ok":true,"text":""})"),
                reply(R"({"ok":true,"text":null})"),
                reply(R"({"ok":true,"seq":41})"),
                reply(R"({"ok":true,"realm_free":1,"name_free":false,"suggest_realm":6,"suggest_name":"One-2"})"),
                reply(R"({"ok":true,"health":-3,"changed":"yes","journal_head":41})"),
                reply(R"({"ok":true,"journal_head":50,"written":2})"),
                reply(R"({"ok":true,"entries":[{"seq":41,"op":"put","realm":1,"u":2,"v":3,"lane":"NR",)"
                      R"("user":"ann","ts_ms":99,"name":"","value":"x"}]})"),
                reply(R"({"ok":false,"code":"NOT_FOUND","key":"NOT_FOUND.realm","params":{"realm":"9"},"error":"x"})"),
                reply(R"({"ok":true})"),
            });
  auto cl = connect(peer);
  ASSERT_TRUE(cl.has_value()) << cl.error();
  // The position used for both reads and the write. The journal reply names the same one, so the
  // entry's address can be compared with it as a whole.
  const model::Addr a{1, 2, 3, model::Lane::NR};

  auto st = cl->status();
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(*st, std::make_pair(std::string("s-1"), uint64_t{40}));
  auto rl = cl->realms();
  ASSERT_TRUE(rl.has_value()) << rl.error();
  EXPECT_EQ(*rl, (std::vector<std::pair<uint64_t, std::string>>{{1, "One"}, {5, "Five"}}));
  auto ls = cl->list(1, 2, model::Lane::NL);
  ASSERT_TRUE(ls.has_value()) << ls.error();
  // The reply lists 2 before 1 and the result must too: the client does not sort.
  EXPECT_EQ(*ls, (std::vector<std::pair<uint64_t, std::string>>{{2, "b"}, {1, "a"}}));
  auto empty = cl->get_text(a);
  ASSERT_TRUE(empty.has_value());
  // An empty text is a value, while the null in the next reply means there is no text. The two
  // identical requests show that the difference comes from the reply alone.
  EXPECT_EQ(*empty, std::optional<std::string>(""));
  auto none = cl->get_text(a);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  auto seq = cl->put_text_if(a, "new", store::Expect::absent());
  ASSERT_TRUE(seq.has_value()) << seq.error();
  EXPECT_EQ(*seq, 41u);
  auto rc = cl->realm_check(5, "One");
  ASSERT_TRUE(rc.has_value()) << rc.error();
  // The reply has the number 1 here, not true; the flag is read by its truth value.
  EXPECT_TRUE(rc->realm_free);
  EXPECT_FALSE(rc->name_free);
  EXPECT_EQ(rc->suggest_realm, 6u);
  EXPECT_EQ(rc->suggest_name, "One-2");
  auto w = cl->wait_health(40, 1000, std::nullopt);
  ASSERT_TRUE(w.has_value()) << w.error();
  // "changed" is the text "yes", which counts as true, and the health of -3 reads as 0. Since no
  // health was passed to the call, its request below has no "health" field.
  EXPECT_EQ(*w, std::make_tuple(uint64_t{41}, true, uint64_t{0}));
  auto tr = cl->transfer_realm(7, "Seven", "tx-1", true, {{1, 100000000, model::Lane::NL, "hi"}});
  ASSERT_TRUE(tr.has_value()) << tr.error();
  // One cell was sent but the reply says 2 written: the count is the server's and is not checked
  // against the request.
  EXPECT_EQ(*tr, std::make_pair(uint64_t{50}, uint64_t{2}));
  // The request asks for no values, and a value that arrives anyway, "x" here, is left out of the
  // result.
  auto j = cl->journal(40, 1000);
  ASSERT_TRUE(j.has_value()) << j.error();
  ASSERT_EQ(j->size(), 1u);
  EXPECT_EQ((*j)[0].seq, 41u);
  EXPECT_EQ((*j)[0].addr, a);
  EXPECT_EQ((*j)[0].user, "ann");
  // A refusal by the server leaves the connection usable: the logout after it is still sent and
  // answered.
  auto refused = cl->realms();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(key_of(refused.error()), "NOT_FOUND.realm");
  EXPECT_EQ(param(refused.error(), "realm"), "9");
  EXPECT_TRUE(cl->logout().has_value());

  cl = fail(error::Error::msg("NOT_CONNECTED"));  // dropped: close notification
  peer.join();
  const char* sent[] = {
      R"({"op":"status"})",
      R"({"op":"realms"})",
      R"({"lane":"NL","op":"list","realm":1,"u":2})",
      R"({"lane":"NR","op":"get","realm":1,"u":2,"v":3})",
      R"({"lane":"NR","op":"get","realm":1,"u":2,"v":3})",
      R"({"expect":"absent","lane":"NR","op":"put","realm":1,"text":"new","u":2,"v":3})",
      R"({"name":"One","op":"realm_check","realm":5})",
      R"({"op":"wait","since":40,"timeout_ms":1000})",
      R"({"cells":[{"lane":"NL","text":"hi","u":1,"v":100000000}],"create":true,"name":"Seven","op":"realm_transfer","realm":7,"transfer":"tx-1"})",
      R"({"limit":1000,"op":"journal","since":40,"values":false})",
      R"({"op":"realms"})",
      R"({"op":"logout"})",
  };
  // The login is request 0 and not in the list, hence the extra one here and the shifted index in
  // the loop.
  ASSERT_EQ(peer.requests.size(), 1 + std::size(sent));
  for (size_t i = 0; i < std::size(sent); ++i) EXPECT_EQ(to_json(peer.requests[i + 1]), sent[i]) << i;
}

TEST(ClientReaders, MalformedReplies) {
  using Reader = std::function<Result<void>(const Val&)>;
  // Drops the value and keeps the error, so that readers with different result types fit one
  // function type and one table.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  const Reader cells = [&](const Val& v) { return drop(read_cells(v)); };
  const Reader realms = [&](const Val& v) { return drop(read_realms(v)); };
  const Reader journal = [&](const Val& v) { return drop(read_journal(v)); };
  const Reader entries = [&](const Val& v) { return drop(list_of(v)); };
  const Reader status = [&](const Val& v) { return drop(read_status(v)); };
  const Reader check = [&](const Val& v) { return drop(read_realm_check(v)); };
  const Reader transfer = [&](const Val& v) { return drop(read_transfer(v)); };
  // Points to one of the readers above, which outlive the table. The field stays empty where the
  // error has no such parameter.
  struct Case {
    const Reader* reader;
    std::string reply, key, field;
  } cases[] = {
      {&cells, R"({"cells":{"v":1}})", "BAD_REQUEST.field_missing", "cells"},
      {&cells, R"({})", "BAD_REQUEST.field_missing", "cells"},
      {&cells, R"({"cells":[{"v":1,"text":"a"},{"text":"b"}]})", "BAD_REQUEST.field_not_number", "v"},
      {&cells, R"({"cells":[{"v":1,"text":5}]})", "BAD_REQUEST.field_not_text", "text"},
      {&realms, R"({"realms":null})", "BAD_REQUEST.field_missing", "realms"},
      {&realms, R"({"realms":[{"realm":-1,"name":"x"}]})", "BAD_REQUEST.field_not_number", "realm"},
      {&journal, R"({"entries":"none"})", "BAD_REQUEST.field_missing", "entries"},
      {&entries, R"({"entries":[{"seq":1,"op":"burn","realm":1,"u":1,"v":1,"lane":"NL","user":"a","ts_ms":1,"name":""}]})",
       "INVALID.journal_op", ""},
      {&status, R"({"store_id":1,"journal_head":2})", "BAD_REQUEST.field_not_text", "store_id"},
      {&check, R"({"realm_free":true,"name_free":true,"suggest_name":"x"})", "BAD_REQUEST.field_not_number",
       "suggest_realm"},
      {&transfer, R"({"journal_head":1})", "BAD_REQUEST.field_not_number", "written"},
  };
  for (const Case& c : cases) {
    // One good cell before a bad one does not rescue the read. A realm of -1 counts as no number
    // because the ids are unsigned, and an object in place of a list is reported like a missing
    // field.
    auto r = (*c.reader)(json(c.reply));
    ASSERT_FALSE(r.has_value()) << c.reply;
    EXPECT_EQ(key_of(r.error()), c.key) << c.reply << ": " << r.error();
    if (!c.field.empty()) {
      EXPECT_EQ(param(r.error(), "field"), c.field) << c.reply;
    }
  }

  // The current text rides along in list_of and is dropped by read_journal.
  auto withv = list_of(json(
      R"({"entries":[{"seq":1,"op":"delete","realm":1,"u":1,"v":1,"lane":"NL","user":"a","ts_ms":1,"name":"","value":null}]})"));
  ASSERT_TRUE(withv.has_value()) << withv.error();
  // The null value reads as no text, and the entry itself is still returned.
  EXPECT_EQ((*withv)[0].second, std::nullopt);

  // The health falls back to 0 for a negative, fractional or absent number without failing the
  // read. "changed" follows truth values: the list [0] is true because it is not empty, whatever
  // it contains.
  struct Health {
    std::string reply;
    uint64_t health;
    bool changed;
  } health[] = {
      {R"({"journal_head":1,"health":2,"changed":1})", 2, true},
      {R"({"journal_head":1,"health":-1,"changed":0})", 0, false},
      {R"({"journal_head":1,"health":1.5,"changed":""})", 0, false},
      {R"({"journal_head":1,"changed":[0]})", 0, true},
  };
  for (const Health& h : health) {
    auto w = read_wait(json(h.reply));
    ASSERT_TRUE(w.has_value()) << h.reply;
    EXPECT_EQ(std::get<2>(*w), h.health) << h.reply;
    EXPECT_EQ(std::get<1>(*w), h.changed) << h.reply;
  }
}

// Runs the login without sockets or TLS. The length of the zero bytes is given explicitly, because
// a string built from the bare literal would stop at the first zero and be empty.
TEST(ClientOverMemory, ClosedStreamAndWriteFailure) {
  // The login's reply never comes: the stream ends before a whole header.
  auto ended = Client::login(std::make_unique<protocol_test::MemStream>(std::string("\0\0\0", 3)), "h:1",
                             protocol::req::TokenLogin{"t"}, {});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(key_of(ended.error()), "NOT_CONNECTED.closed");

  auto broken = std::make_unique<protocol_test::MemStream>();
  // Makes a write fail while the login request is being sent. The stream's own error must come
  // through unchanged and not be turned into NOT_CONNECTED.closed.
  broken->fail_write_at_call = 1;
  auto refused = Client::login(std::move(broken), "h:1", protocol::req::TokenLogin{"t"}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "IO_ERROR");
}

}  // namespace
}  // namespace orvalin::client

namespace orvalin::client {
namespace {

using client_test::Peer;
using client_test::reply;

// Belongs to the same fixture as above, since the unnamed namespace is one within a source file.
// The replies are again used up in call order.
TEST_F(ClientTest, AccountCallsSendTheirFieldsAndReadTheirReplies) {
  Peer peer(*config_, {
                          reply(kLoginOk),
                          reply(R"({"ok":true,"seq":12})"),
                          reply(R"({"ok":true})"),
                          reply(R"({"ok":false,"code":"AUTH_FAILED","key":"AUTH_FAILED.old_password","error":"x"})"),
                          reply(R"({"ok":true,"users":[{"id":1,"name":"admin","role":"admin","kind":"human",)"
                                R"("headless":false,"max_sessions":0,"disabled":false},{"id":4,"name":"bot",)"
                                R"("role":"user","kind":"ai","headless":true,"max_sessions":1,"disabled":true,)"
                                R"("restricted":true}]})"),
                          reply(R"({"ok":true,"id":5})"),
                          reply(R"({"ok":true})"),
                      });
  // Goes through the short form of connect, whose fixed options show in the first expected
  // request: client "cli", an empty instance and want_token false.
  auto cl = Client::connect(peer.addr(), ca(), "ann", "secret-pw");
  ASSERT_TRUE(cl.has_value()) << cl.error();
  auto seq = cl->realm_create(0, "Notes");
  ASSERT_TRUE(seq.has_value()) << seq.error();
  EXPECT_EQ(*seq, 12u);
  EXPECT_TRUE(cl->password("old-pw-1", "new-pw-12").has_value());
  auto wrong = cl->password("bad", "new-pw-12");
  // This reply has no "params" at all, and its error key still arrives intact.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(key_of(wrong.error()), "AUTH_FAILED.old_password");
  auto us = cl->users();
  ASSERT_TRUE(us.has_value()) << us.error();
  ASSERT_EQ(us->size(), 2u);
  // The values after the kind are, in order, headless, max_sessions, disabled and restricted. The
  // first user's reply has no "restricted" and must read as false.
  model::User bot{4, "bot", model::Role::user, model::AccountKind::ai, true, 1, true, true};
  EXPECT_EQ((*us)[0], (model::User{1, "admin", model::Role::admin, model::AccountKind::human, false, 0, false, false}));
  EXPECT_EQ((*us)[1], bot);
  auto id = cl->user_add("carl", "carl-pass-1", model::Role::admin, model::AccountKind::automation);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, 5u);
  // A reply without the field the call needs.
  auto no_seq = cl->realm_create(3, "x");
  ASSERT_FALSE(no_seq.has_value());
  // The same bare {"ok":true} was enough for the password change above, which needs nothing else.
  // The realm creation needs "seq", so it fails after the server has accepted the request.
  EXPECT_EQ(key_of(no_seq.error()), "BAD_REQUEST.field_not_number");
  EXPECT_EQ(param(no_seq.error(), "field"), "seq");

  // Replaces the client with an error whose content does not matter; what counts is that the
  // connection ends before the join.
  cl = fail(error::Error::msg("NOT_CONNECTED"));
  peer.join();
  const char* sent[] = {
      R"({"client":"cli","instance":"","op":"login","password":"secret-pw","protocols":[2],"user":"ann","want_token":false})",
      R"({"long":"","name":"Notes","op":"realm_create","realm":0})",
      R"({"new":"new-pw-12","old":"old-pw-1","op":"password"})",
      R"({"new":"new-pw-12","old":"bad","op":"password"})",
      R"({"op":"users"})",
      R"({"kind":"automation","name":"carl","op":"user_add","password":"carl-pass-1","role":"admin"})",
      R"({"long":"","name":"x","op":"realm_create","realm":3})",
  };
  // Unlike the typed calls test, this list includes the login, so the indexes match without a
  // shift. The realm creations send an empty "long" that the caller never passed.
  ASSERT_EQ(peer.requests.size(), std::size(sent));
  for (size_t i = 0; i < std::size(sent); ++i) EXPECT_EQ(to_json(peer.requests[i]), sent[i]) << i;
}

TEST(ClientReaders, UsersReplyAsATable) {
  // The inside of a JSON object without its braces, so that each row can append a further field
  // starting with a comma, or nothing for the absent case.
  const std::string base = R"("id":2,"name":"n","role":"user","kind":"human","max_sessions":3)";
  struct Case {
    std::string fields;  // after the required ones
    bool headless;
  };
  const Case flags[] = {
      {R"(,"headless":1)", true},  {R"(,"headless":"x")", true}, {R"(,"headless":[0])", true},
      {R"(,"headless":true)", true}, {R"(,"headless":0)", false}, {R"(,"headless":"")", false},
      {R"(,"headless":[])", false}, {R"(,"headless":null)", false}, {"", false},
  };
  for (const Case& c : flags) {
    auto u = read_users(json(R"({"users":[{)" + base + c.fields + "}]}"));
    ASSERT_TRUE(u.has_value()) << c.fields << ": " << u.error();
    ASSERT_EQ(u->size(), 1u);
    EXPECT_EQ((*u)[0].headless, c.headless) << c.fields;
    // No row sends "disabled", so it must stay false even where headless is true.
    EXPECT_FALSE((*u)[0].disabled);
  }

  struct Bad {
    std::string reply;
    std::string key;
    std::string field;
  };
  // "max_sessions" is required even though 0 is a valid value, so leaving it out does not read as
  // 0. An id sent as the text "3" is not converted to a number.
  const Bad bad[] = {
      {R"({"users":[{"id":2,"name":"n","role":"user","kind":"human"}]})", "BAD_REQUEST.field_not_number",
       "max_sessions"},
      {R"({"ok":true})", "BAD_REQUEST.field_missing", "users"},
      {R"({"users":"admin"})", "BAD_REQUEST.field_missing", "users"},
      {R"({"users":[{"id":2,"name":"n","role":"owner","kind":"human","max_sessions":0}]})", "INVALID.role",
       "<none>"},
      {R"({"users":[{"id":2,"name":"n","role":"user","kind":"robot","max_sessions":0}]})", "INVALID.account_kind",
       "<none>"},
      // A good element first: the bad second one still fails the whole read.
      {R"({"users":[{)" + base + R"(},{"id":"3","name":"m","role":"user","kind":"human","max_sessions":0}]})",
       "BAD_REQUEST.field_not_number", "id"},
  };
  for (const Bad& b : bad) {
    auto u = read_users(json(b.reply));
    ASSERT_FALSE(u.has_value()) << b.reply;
    EXPECT_EQ(key_of(u.error()), b.key) << b.reply;
    EXPECT_EQ(param(u.error(), "field"), b.field) << b.reply;
  }
}

}  // namespace
}  // namespace orvalin::client
