// Client sessions against a real server on loopback: trust, connecting by
// password and by token, the token files, offline opening, logging out and
// the mirror pull.
#include "desktop/core/client_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/client/drafts.h"
#include "core/store/store.h"
#include "desktop/core/desktop_testutil.h"
#include "engine/platform/fileutil.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::key_of;
using testutil::kPassword;
using testutil::kUser;

// The permission bits alone, or 0 when stat fails, so a missing path fails a comparison with 0600
// or 0700 instead of stopping the test.
uint32_t csess_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(ClientSessionNames, NormalisesAddressesAndNamesTokensByThem) {
  struct Case {
    std::string in, want;
  };
  // "[::1]" has colons but ends with "]", so it still gets the port. The empty address has no
  // colon and therefore becomes ":49494"; norm_server reports no error for it.
  const Case cases[] = {
      {"orvalin.example", "orvalin.example:49494"},
      {"orvalin.example:7000", "orvalin.example:7000"},
      {"[::1]", "[::1]:49494"},
      {"[::1]:7000", "[::1]:7000"},
      {"::1", "::1"},  // has a colon and no closing bracket: as it is
      {"", ":49494"},
      {" host ", " host :49494"},  // no white space is removed
  };
  for (const Case& c : cases) EXPECT_EQ(norm_server(c.in), c.want) << c.in;

  HeadlessPort port;
  // token_file hashes the server text as given, so callers must normalise first. "host" and
  // "host:49494" both reach it as "host:49494" and share one file, while "ulla" and "Ulla" differ
  // in the hash and get two.
  auto plain = token_file(port, norm_server("host"), "ulla");
  auto ported = token_file(port, norm_server("host:49494"), "ulla");
  auto other = token_file(port, norm_server("host:49494"), "Ulla");
  ASSERT_TRUE(plain && ported && other);
  EXPECT_EQ(*plain, *ported);
  EXPECT_NE(*plain, *other);
  EXPECT_EQ(plain->parent_path(), *port.data_dir() / "tokens");
  EXPECT_EQ(plain->filename().string().size(), 32u);
  auto base = client_base_default(port);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, (*port.data_dir() / "verbindungen").string());
  // Fails the next data_dir call only. token_file cannot build a path without that folder and has
  // to pass the failure on as a command error.
  port.fail_next("data_dir", "no data folder");
  auto failed = token_file(port, "host:1", "ulla");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "INTERNAL");
}

TEST(ClientSessionNames, ConnectionFolderNeedsItsCertificate) {
  orvtest::TempDir tmp;
  EXPECT_EQ(key_of(client_cfg("h", "u", "  ")), "NOT_FOUND.connection_dir");
  // The folder is trimmed before it is used: the dir parameter of the error and, below, cfg->dir
  // and ca_file come back without the surrounding white space.
  auto no_ca = client_cfg("h", "u", " " + tmp.path().string() + " ");
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().key, "NOT_FOUND.connection_ca");
  EXPECT_EQ(no_ca.error().params.at("dir"), tmp.path().string());
  // One byte is enough here, because client_cfg looks only for the presence of ca.crt and does not
  // parse it as a certificate.
  std::ofstream(tmp.path() / "ca.crt") << "x";
  auto cfg = client_cfg("h", "u", " " + tmp.path().string() + "\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->server, "h:49494");
  EXPECT_EQ(cfg->dir, tmp.path());
  EXPECT_EQ(cfg->ca_file, (tmp.path() / "ca.crt").string());
}

class ClientSessionFx : public testutil::DesktopServerFx {
 protected:
  // The path is worked out from addr() on each call, so it follows the server the fixture
  // currently names. It says nothing about whether the file exists.
  fs::path token() {
    auto t = token_file(port(), addr(), kUser);
    EXPECT_TRUE(t);
    return t ? *t : fs::path();
  }
  bool has_token() {
    auto h = client_has_token(port(), addr(), kUser);
    EXPECT_TRUE(h);
    return h && *h;
  }
  // "none" stands for no open session. A failed session_info gives it too, but also fails the test
  // through the EXPECT.
  std::string mode() {
    auto i = session_info(state());
    EXPECT_TRUE(i);
    return i && *i ? (*i)->mode : std::string("none");
  }
};

TEST_F(ClientSessionFx, ProbeAndTrustUseTheDefaultBaseAndFindTheFolderAgain) {
  // A blank base means the default folder "verbindungen". No folder has been trusted for this
  // server yet, so the probe returns the fingerprint without a dir.
  auto first = client_probe(port(), addr(), "  ");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->fingerprint, running_->fingerprint());
  EXPECT_FALSE(first->dir);
  // As long as the real fingerprint but all zeros, so the refusal comes from the comparison and
  // not from the length. No connection folder may be left behind by it.
  auto wrong = client_trust(port(), addr(), "", "Mine", std::string(first->fingerprint.size(), '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().key, "CERT_CHANGED.fingerprint");
  EXPECT_FALSE(fs::exists(*port().data_dir() / "verbindungen" / "mine"));
  auto dir = client_trust(port(), addr(), "", "Mine", first->fingerprint);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(fs::path(*dir).parent_path(), *port().data_dir() / "verbindungen");
  EXPECT_EQ(csess_mode(*dir), 0700u);
  auto again = client_probe(port(), addr(), "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dir, *dir);
  EXPECT_EQ(again->to_json().dump(), "{\"dir\":\"" + *dir + "\",\"fingerprint\":\"" + first->fingerprint + "\"}");
}

// Follows one token through its life: the password login writes the file, then an empty password
// and client_reconnect both log in from it.
TEST_F(ClientSessionFx, PasswordThenTokenLoginAndTheTokenFile) {
  auto info = connect_client();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->mode, "client");
  EXPECT_EQ(info->user, kUser);
  EXPECT_EQ(info->target, addr());
  EXPECT_EQ(info->local_dir, conn_dir_.string());
  EXPECT_FALSE(info->admin);
  EXPECT_EQ(csess_mode(token()), 0600u);
  EXPECT_EQ(csess_mode(token().parent_path()), 0700u);
  EXPECT_EQ(csess_mode(conn_dir_ / "spiegel"), 0700u);
  // 4096 is the value of kTokenFileMax, the bound read_token applies to the same file.
  auto stored = orvdb::fileutil::read_file(token().string(), 4096);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("orv1.")) << "the issued token, without a line end";
  EXPECT_EQ(stored->find('\n'), std::string::npos);
  EXPECT_TRUE(has_token());

  // The stored token logs in again; the session is replaced.
  auto again = connect_client(kUser, "");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->mode, "client");
  // client_reconnect takes no password, so it depends on the token the first login stored.
  auto reconnected = client_reconnect(port(), state());
  ASSERT_TRUE(reconnected) << reconnected.error().message;
  EXPECT_EQ(mode(), "client");
}

TEST_F(ClientSessionFx, FailedLoginsLeaveTheCurrentSessionOpen) {
  ASSERT_TRUE(open_single());
  // An empty password asks for the stored token, and none exists yet. The login fails before the
  // current session is closed, so the single session survives.
  EXPECT_EQ(key_of(connect_client(kUser, "")), "AUTH_FAILED.no_token");
  EXPECT_EQ(mode(), "single");
  auto wrong = connect_client(kUser, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "AUTH_FAILED");
  EXPECT_EQ(mode(), "single");
  EXPECT_FALSE(has_token());
  // A failed login leaves no client configuration behind either, so there is nothing to reconnect
  // to. After a successful login and a logout the answer is AUTH_FAILED.no_token instead.
  EXPECT_EQ(key_of(client_reconnect(port(), state())), "NOT_AVAILABLE.no_client_session");
}

// Separates two failures of a token login: a server that cannot be reached says nothing about the
// token, so the file stays; only a refusal by the server removes it.
TEST_F(ClientSessionFx, OnlyARefusedTokenIsRemoved) {
  ASSERT_TRUE(connect_client());
  ASSERT_TRUE(close_session(state()));
  // The server gone: the login fails on the connection, the token stays.
  auto stored = orvdb::fileutil::read_file(token().string(), 4096);
  // Closing a session keeps the token file; only then does the next step test the login failure
  // and not a missing token.
  ASSERT_TRUE(stored);
  running_.reset();
  auto down = connect_client(kUser, "");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().code, "TOKEN_INVALID");
  EXPECT_TRUE(has_token());
  // A token the server does not know is removed.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(client_trust(port(), addr(), conn_dir_.parent_path().string(), "Test", running_->fingerprint()));
  // Written to the path of the current addr(), because the token file is named by the server
  // address and the login looks there.
  ASSERT_TRUE(orvdb::fileutil::write_file_durable(token_file(port(), addr(), kUser)->string(), "orv1.1.bogus", false));
  auto refused = connect_client(kUser, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "TOKEN_INVALID");
  EXPECT_FALSE(client_has_token(port(), addr(), kUser).value());
}

// Walks through client, offline and single mode in one test, since client_logout must close the
// session and remove the token in each of them.
TEST_F(ClientSessionFx, OfflineAndBackAndLoggingOutInEveryMode) {
  ASSERT_TRUE(connect_client());
  auto off = go_offline();
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ(off->mode, "offline");
  EXPECT_EQ(off->local_dir, conn_dir_.string());
  EXPECT_EQ(off->target, addr());
  // Connecting to the folder the offline session holds open.
  auto on = connect_client();
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(on->mode, "client");
  // Offline mode keeps the server, user and folder, so client_reconnect can return to client mode
  // without being given them again.
  ASSERT_TRUE(go_offline());
  auto back = client_reconnect(port(), state());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->mode, "client");

  // Offline: no server is asked (it is stopped), the token goes, the session closes.
  ASSERT_TRUE(go_offline());
  running_.reset();
  ASSERT_TRUE(client_logout(port(), state()));
  EXPECT_EQ(mode(), "none");
  EXPECT_FALSE(client_has_token(port(), addr(), kUser).value());
  // The logout removed the token but not the configuration, hence no_token and not
  // no_client_session. A second logout finds no session to close.
  EXPECT_EQ(key_of(client_reconnect(port(), state())), "AUTH_FAILED.no_token");
  EXPECT_EQ(key_of(client_logout(port(), state())), "NOT_AVAILABLE.no_session");

  // Single: closes, removes only the token of (folder text, user) if any.
  ASSERT_TRUE(open_single());
  // A single session has no server; its target is the folder text. The test plants a token under
  // (target, os_user()) to show that logout builds the path from those two.
  auto single_target = session_info(state()).value()->target;
  auto single_tok = token_file(port(), single_target, os_user());
  ASSERT_TRUE(orvdb::fileutil::create_dirs(single_tok->parent_path().string(), 0700));
  ASSERT_TRUE(orvdb::fileutil::write_file_durable(single_tok->string(), "t", false));
  ASSERT_TRUE(client_logout(port(), state()));
  EXPECT_EQ(mode(), "none");
  EXPECT_FALSE(fs::exists(*single_tok));
}

TEST_F(ClientSessionFx, LogoutEndsTheServerSessionAndRemovesTheToken) {
  ASSERT_TRUE(connect_client());
  ASSERT_TRUE(has_token());
  ASSERT_TRUE(client_logout(port(), state()));
  EXPECT_EQ(mode(), "none");
  EXPECT_FALSE(has_token());
  // The client configuration stays; without a token the reconnect asks for the password.
  EXPECT_EQ(key_of(client_reconnect(port(), state())), "AUTH_FAILED.no_token");
}

TEST_F(ClientSessionFx, PullMirrorFollowsTheServerInClientModeOnly) {
  {
    // Without a session the pull succeeds with 0, so callers need not check the mode first.
    auto none = pull_mirror(state());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
  }
  // Subscribed before connecting: the connect's pull fills realm 3.
  {
    // The subscription is written straight into the folder's drafts database, which is closed
    // again before the connect opens the same database itself.
    auto d = drafts::Drafts::open(conn_dir_);
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(d->subscribe(3));
    ASSERT_TRUE(std::move(*d).close());
  }
  ASSERT_TRUE(connect_client());
  const model::Addr a{3, 1, 100'000'000, model::Lane::NL};
  {
    // Written on the server's side, past the client, so the text can reach the mirror only by a
    // pull.
    auto s = server_side();
    ASSERT_TRUE(s.put_text(a, "vom Server"));
  }
  auto pulled = pull_mirror(state());
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_GT(*pulled, 0u);
  // Reads the local mirror, which shows that the pull stored the text there. The next pull starts
  // from the position already reached and therefore advances 0.
  auto text = on_local_store(state(), [&](store::Store& m) { return m.get_text(a); });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "vom Server");
  auto nothing_new = pull_mirror(state());
  ASSERT_TRUE(nothing_new);
  EXPECT_EQ(*nothing_new, 0u);
  // Offline: the mirror is the session's own store; nothing is pulled.
  ASSERT_TRUE(go_offline());
  EXPECT_EQ(pull_mirror(state()).value(), 0u);
}

// The login succeeds here and the mirror is refused afterwards, when the single session is already
// closed. Unlike a failed login, this leaves no session at all.
TEST_F(ClientSessionFx, AMirrorOfAnotherServerFailsTheConnectAndLeavesNoSession) {
  ASSERT_TRUE(connect_client());
  ASSERT_TRUE(close_session(state()));
  // A second server; its connection folder gets the first server's mirror.
  fs::path other = tmp_ / "other";
  auto fp = server::init(other, "admin", "admin-password", {"127.0.0.1"}, "Other");
  ASSERT_TRUE(fp) << fp.error();
  // Port 0 lets the system choose a free port, so run->address() must be used from here on.
  auto run = server::Running::start(other, "127.0.0.1:0", limits());
  ASSERT_TRUE(run) << run.error();
  auto dir = client_trust(port(), run->address(), (tmp_ / "conns").string(), "Other", *fp);
  ASSERT_TRUE(dir) << dir.error().message;
  // Both copies are taken from a closed session, so nothing writes to the first mirror meanwhile.
  // The copy still belongs to the first server, which the connect must detect.
  fs::copy(conn_dir_ / "spiegel", fs::path(*dir) / "spiegel", fs::copy_options::recursive);
  ASSERT_TRUE(open_single());
  auto info = client_connect(port(), state(), run->address(), "admin", "admin-password", *dir);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().key, "INVALID.mirror_other_server");
  EXPECT_TRUE(info.error().message.starts_with("Mirror in folder " + *dir + ": ")) << info.error().message;
  EXPECT_EQ(info.error().params.at("dir"), *dir);
  // The offline opening that follows succeeds on the same folder, so the failed connect has let go
  // of drafts and mirror. It also shows that opening offline accepts the foreign mirror, as no
  // server is there to compare with.
  EXPECT_EQ(mode(), "none");
  // Nothing stays open: the folder opens again at once.
  ASSERT_TRUE(client_offline(state(), run->address(), "admin", *dir));
}

}  // namespace
}  // namespace orvalin::desktop
