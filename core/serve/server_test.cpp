/*
 * Checks a server from the outside: what setup writes, which directories and listen texts are
 * refused, how a running server treats silent, slow, oversize, foreign and many clients at once,
 * and what a stop leaves behind. The plain tests call init, log_line, Server::open and
 * Running::start directly on temporary directories. The fixture tests call start() first and then
 * talk to the server through a client, a raw TLS stream or the openssl program. Server and test
 * share one process, so a test can also reach the store through shared() and count the process's
 * descriptors and threads. A directory has one holder at a time, so a store or server must be
 * closed before the next one opens the same directory.
 */
#include "core/serve/server.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "core/serve/server_testutil.h"
#include "core/serve/session_script_testutil.h"

namespace orvalin::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
namespace req = protocol::req;
using model::ClientKind;

// The DNS names and IP addresses of a certificate, in order.
std::vector<std::string> sans(const fs::path& pem) {
  std::vector<std::string> out;
  FILE* f = std::fopen(pem.c_str(), "r");
  // A file that is missing or is no certificate gives an empty list, which then fails the caller's
  // comparison.
  if (f == nullptr) return out;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return out;
  // The decoded list is a new allocation that belongs to this function; it is null when the
  // certificate has no such extension, hence the null test in the loop.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      // The length is passed along because an ASN.1 string carries its own length and need not end
      // in a NUL.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                    std::to_string(b[3]));
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return out;
}

TEST(ServerInit, NamesAreTrimmedAndDefaultToLocalhost) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> want;
  };
  // Blank names vanish, the others lose their outer spaces and keep their order. The last case
  // also covers both kinds of entry, a DNS name and an IP address.
  const Case cases[] = {
      {{" ", ""}, {"localhost"}},
      {{}, {"localhost"}},
      {{"  nas.local ", "10.0.0.2"}, {"nas.local", "10.0.0.2"}},
  };
  for (const Case& c : cases) {
    orvtest::TempDir tmp;
    auto made = init(tmp / "srv", "admin", "long-enough", c.given, "  Archiv  ");
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(sans(tls::tls_dir(tmp / "srv") / "server.crt"), c.want);
    // The fingerprint returned is that of the authority's certificate, not of server.crt, whose
    // names were read above.
    EXPECT_EQ(*made, tls::fingerprint(*tls::load_cert(tls::tls_dir(tmp / "srv") / "ca.crt")));

    auto st = store::Store::open(tmp / "srv");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->role(), store::StoreRole::server);
    EXPECT_EQ(*st->server_name(), std::optional<std::string>("Archiv"));
    auto users = st->users();
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ((*users)[0].name, "admin");
    EXPECT_EQ((*users)[0].role, model::Role::admin);
    EXPECT_EQ((*users)[0].kind, model::AccountKind::human);
    auto found = st->find_user("admin");
    ASSERT_TRUE(found && *found);
    // The second half of what find_user gives is the stored hash, so this shows that the password
    // given to init opens the account.
    EXPECT_TRUE(auth::verify_password("long-enough", (*found)->second));
  }
}

TEST(ServerInit, RefusalsBeforeWritingLeaveNothing) {
  orvtest::TempDir tmp;
  // Seven characters are one case of too short; neither the database nor the TLS folder may exist
  // after the refusal.
  EXPECT_EQ(key_of(init(tmp / "a", "admin", "1234567", {}, "Archiv")), "INVALID.password_too_short");
  EXPECT_FALSE(fs::exists(store::Store::db_path(tmp / "a")));
  EXPECT_FALSE(fs::exists(tls::tls_dir(tmp / "a")));

  auto bad_title = init(tmp / "b", "admin", "long-enough", {}, "   ");
  EXPECT_FALSE(bad_title);
  EXPECT_FALSE(fs::exists(store::Store::db_path(tmp / "b")));

  // A second init finds the store and stops there.
  ASSERT_TRUE(init(tmp / "c", "admin", "long-enough", {}, "Archiv"));
  EXPECT_FALSE(init(tmp / "c", "admin", "long-enough", {}, "Archiv"));
}

TEST(ServerLog, LineForm) {
  // Milliseconds are cut off, not shown: the trailing 123 leaves the second at 20.
  EXPECT_EQ(log_line(1'700'000'000'123, "10.0.0.5:51000", "logged in: anna"),
            "[2023-11-14 22:13:20 UTC] 10.0.0.5:51000 logged in: anna\n");
  EXPECT_EQ(log_line(0, "?", "x"), "[1970-01-01 00:00:00 UTC] ? x\n");
  // The last millisecond of a leap day: rounding up instead of cutting would already print 1
  // March.
  EXPECT_EQ(log_line(951'868'799'999, "?", "x"), "[2000-02-29 23:59:59 UTC] ? x\n");
}

TEST(ServerOpen, Refusals) {
  orvtest::TempDir tmp;
  // A local store is no server; it is closed again (a second open works).
  {
    auto st = store::Store::create(tmp / "local", store::StoreRole::local);
    ASSERT_TRUE(st && std::move(*st).close());
  }
  auto local = Server::open(tmp / "local", "127.0.0.1:0");
  ASSERT_FALSE(local);
  EXPECT_EQ(key_of(local.error()), "INVALID.not_server_db");
  EXPECT_EQ(param(local.error(), "path"), (tmp / "local").string());
  // This open succeeds only if the refused Server::open let go of the store.
  auto again = store::Store::open(tmp / "local");
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(std::move(*again).close());

  // No store at all.
  EXPECT_FALSE(Server::open(tmp / "missing", "127.0.0.1:0"));

  // A store of role server without its TLS files.
  {
    auto st = store::Store::create(tmp / "bare", store::StoreRole::server);
    ASSERT_TRUE(st && std::move(*st).close());
  }
  EXPECT_EQ(key_of(Server::open(tmp / "bare", "127.0.0.1:0")), "TLS_ERROR.file");

  // A port beyond 16 bits is refused before the store is opened: the
  // system would have cut 99999 to 34463.
  ASSERT_TRUE(init(tmp / "srv", "admin", "long-enough", {}, "Archiv"));
  // 65536 is the first number past the range and would be cut to 0, which asks for a free port; -1
  // and a service name are no port numbers either. The error carries the listen text as given and
  // the lower bound.
  for (const char* wrong : {"127.0.0.1:99999", "127.0.0.1:65536", "[::1]:-1", "127.0.0.1:https"}) {
    auto r = Server::open(tmp / "srv", wrong);
    ASSERT_FALSE(r) << wrong;
    EXPECT_EQ(key_of(r.error()), "INVALID.port") << wrong;
    EXPECT_EQ(param(r.error(), "addr"), wrong);
    EXPECT_EQ(param(r.error(), "min"), "0");
  }

  // A port in use, and addresses that do not resolve or carry no port.
  auto first = Running::start(tmp / "srv", "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().to_string();
  // The start and stop show that this directory can be served, so the failures below come from the
  // address alone.
  std::move(*first).stop();
  orvtest::TempDir tmp2;
  ASSERT_TRUE(init(tmp2 / "srv", "admin", "long-enough", {}, "Archiv"));
  // The port's holder serves a second directory, which leaves the first one free to open. Port 0
  // lets the system choose, and address() then tells the real port.
  auto holder = Running::start(tmp2 / "srv", "127.0.0.1:0");
  ASSERT_TRUE(holder);
  // A text without a port is an I/O error here, while one with a malformed port gave INVALID.port
  // above. Names under .invalid are reserved and do not resolve.
  for (const std::string& bad : {holder->address(), std::string("127.0.0.1"), std::string("no-such-host.invalid:1")}) {
    auto r = Server::open(tmp / "srv", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "IO_ERROR") << bad;
  }
}

TEST(ServerRunning, BlankListenTextBindsTheDefaultPort) {
  orvtest::TempDir tmp;
  ASSERT_TRUE(init(tmp / "srv", "admin", "long-enough", {}, "Archiv"));
  auto r = Running::start(tmp / "srv", std::string_view("   "));
  // The default port is fixed, so another program may hold it; that says nothing about the listen
  // text and skips the test.
  if (!r && r.error().code() == "IO_ERROR") GTEST_SKIP() << "port 49494 is taken on this machine";
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->address(), "0.0.0.0:49494");
  EXPECT_EQ(r->fingerprint(), tls::fingerprint(*tls::load_cert(tls::tls_dir(tmp / "srv") / "ca.crt")));
}

// Adds nothing to the fixture; it gives these tests a suite name and runs them with the fixture's
// own limits.
class Serving : public ServerFixture {};

TEST_F(Serving, StopEndsConnectionsAndFreesTheDirectory) {
  start();
  auto idle = connect(kAdmin, kAdminPassword);
  ASSERT_TRUE(idle) << idle.error().to_string();
  auto waiter = connect(kAdmin, kAdminPassword);
  ASSERT_TRUE(waiter);
  auto head = waiter->status();
  ASSERT_TRUE(head);
  // A long-poll in progress when the server stops.
  std::optional<Result<std::tuple<uint64_t, bool, uint64_t>>> waited;
  // The wait may last 60 s, far longer than the test should take, so a stop that failed to wake it
  // would show as a long hang.
  std::thread t([&] { waited = waiter->wait_health(head->second, 60'000, std::nullopt); });
  // Gives the request time to reach the server; one that arrives after the stop has begun is not
  // handled and would get no such reply.
  std::this_thread::sleep_for(100ms);

  std::move(*running_).stop();
  running_.reset();
  // The join comes before `waited` is read, since the other thread writes it without a lock.
  t.join();
  // The long-poll in progress was woken and got its reply; the idle
  // connection was ended.
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(*waited) << waited->error().to_string();
  EXPECT_FALSE(std::get<1>(**waited));
  // The long-poll got its reply, but its connection ended after it like the idle one.
  EXPECT_FALSE(waiter->status());
  EXPECT_FALSE(idle->status());

  // The store is free at once: a new server opens the same directory.
  start();
  auto again = connect(kAdmin, kAdminPassword);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->status());
}

TEST_F(Serving, AKeptSharedStateHoldsTheStoreAfterStop) {
  start();
  // This copy of the pointer outlives the server, and with it the open store.
  std::shared_ptr<Shared> kept = running_->shared();
  std::move(*running_).stop();
  running_.reset();
  // The desktop's hosted session goes on working on it ...
  auto st = kept->execute(ops::Ctx::local(kAdmin), req::Status{});
  ASSERT_TRUE(st) << st.error().to_string();
  // ... and keeps the directory to itself until it lets go.
  EXPECT_FALSE(Running::start(dir_, "127.0.0.1:0", limits()));
  // Drops the last reference, which closes the store; without this the start below would find the
  // directory taken.
  kept.reset();
  start();
}

// A server with a short login window. The limits are handed over when the server starts, so a test
// that wants another window sets `window_` before it calls start().
class PreLogin : public ServerFixture {
 protected:
  Limits limits() override {
    Limits l = ServerFixture::limits();
    l.login_window = window_;
    return l;
  }
  std::chrono::milliseconds window_ = 400ms;
};

TEST_F(PreLogin, SilentAndDribblingPeersEndAtTheWindow) {
  start();
  // Sends nothing at all, not even a handshake.
  auto silent = client::connect_tcp(addr());
  ASSERT_TRUE(silent);
  EXPECT_TRUE(peer_closed(silent->fd()));

  // Handshakes, then sends its login one byte at a time, each well inside
  // any per-read time-out: the window still ends it.
  auto dribbler = raw();
  ASSERT_TRUE(dribbler);
  auto text = login_req({2}, req::PasswordLogin{"admin", "admin-password"});
  const std::string body = *protocol::Request(text).to_val().to_json();
  // A frame starts with its length in four bytes, highest first. The body is shorter than 65 536
  // bytes, so the upper two are zero: 300 bytes would give 0, 0, 1, 44.
  std::string frame = {0, 0, static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)};
  frame += body;
  bool cut = false;
  for (char c : frame) {
    const uint8_t b = static_cast<uint8_t>(c);
    // A write fails only once the closed connection is noticed on this side, so the loop may also
    // run to its end; both outcomes are accepted.
    if (!dribbler->write_all({&b, 1}) || !dribbler->flush()) {
      cut = true;
      break;
    }
    // At 50 ms a byte, a window of 400 ms lets about eight bytes through, far fewer than the frame
    // has.
    std::this_thread::sleep_for(50ms);
  }
  if (!cut) {
    // Everything went out before the end was noticed: no reply comes.
    auto reply = protocol::read_msg(*dribbler);
    EXPECT_TRUE(!reply || !*reply);
  }
}

TEST_F(PreLogin, OversizeLoginFrameEndsTheConnection) {
  // Wide enough that the window cannot be what ends the connection; only the frame's size is left
  // as the cause.
  window_ = 10s;
  start();
  auto s = raw();
  ASSERT_TRUE(s);
  // 1 * 65 536 + 1 is one byte above kLoginFrameMax. No body follows, so the announced length
  // alone has to end the connection.
  const uint8_t head[4] = {0, 1, 0, 1};  // 65 537 bytes announced
  ASSERT_TRUE(s->write_all(head));
  ASSERT_TRUE(s->flush());
  auto reply = protocol::read_msg(*s);
  EXPECT_TRUE(!reply || !*reply);

  // At the cap a frame is read (and refused for what it says, with a reply).
  auto t = raw();
  ASSERT_TRUE(t);
  // The 40 bytes held back leave room for the braces, the keys and the op text, so the whole body
  // stays within the cap.
  std::string pad(kLoginFrameMax - 40, 'x');
  auto big = exchange(*t, protocol::map({{"op", Val("nope")}, {"pad", Val(pad)}}));
  ASSERT_TRUE(big && *big);
  EXPECT_EQ(*(*big)->get("ok"), Val(false));
}

TEST_F(Serving, OpensslClientSpeaksTls13Only) {
  start();
  const fs::path out = tmp_ / "s_client.txt";
  const auto run = [&](const std::string& extra, const std::string& input) {
    // The command needs a shell for its redirections; both output streams go to one file, which
    // each run overwrites.
    const std::string cmd = "openssl s_client -connect " + addr() + " -CAfile " + ca().string() + " " + extra +
                            " < " + input + " > " + out.string() + " 2>&1";
    return orvtest::run_program({"sh", "-c", cmd});
  };
  // With -verify_return_error a certificate that does not lead to the given CA makes the exit code
  // non-zero, so 0 covers the chain as well as the handshake.
  EXPECT_EQ(run("-tls1_3 -brief -verify_return_error", "/dev/null"), 0) << orvtest::read_file(out);
  const std::string brief = orvtest::read_file(out);
  EXPECT_NE(brief.find("TLSv1.3"), std::string::npos) << brief;
  EXPECT_NE(run("-tls1_2 -brief", "/dev/null"), 0);

  // A login frame with a wrong password: one failure reply, then the end.
  const std::string body =
      *protocol::Request(login_req({2}, req::PasswordLogin{"admin", "wrong-password"}))
           .to_val()
           .to_json();
  const fs::path in = tmp_ / "frame.bin";
  {
    std::ofstream f(in, std::ios::binary);
    const char head[4] = {0, 0, static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)};
    f.write(head, 4);
    // The end of this block closes the file, which puts its bytes on disk before openssl reads
    // them.
    f << body;
  }
  // -ign_eof keeps the client reading after its input has ended; it would otherwise leave before
  // the delayed refusal arrives.
  EXPECT_EQ(run("-tls1_3 -quiet -ign_eof", in.string()), 0) << orvtest::read_file(out);
  EXPECT_NE(orvtest::read_file(out).find("\"key\":\"AUTH_FAILED.login\""), std::string::npos)
      << orvtest::read_file(out);
}

// The same script gives the same results over a server connection as on a
// local store.
TEST_F(Serving, RemoteSessionAgreesWithLocal) {
  // Both stores get the same realm with the same owner, so the two scripts start from equal
  // ground.
  const auto make_realm = [](store::Store& s) {
    auto made = s.create_realm_owned(3, "notes", "", "anna", std::nullopt);
    EXPECT_TRUE(made) << made.error().to_string();
  };
  {
    auto created = store::Store::create(tmp_ / "local", store::StoreRole::local);
    ASSERT_TRUE(created) << created.error().to_string();
    make_realm(*created);
    ASSERT_TRUE(std::move(*created).close());
  }
  auto local_session = session::Session::open_local(tmp_ / "local", "anna");
  ASSERT_TRUE(local_session) << local_session.error().to_string();
  const std::vector<std::string> want = session_test::session_script(*local_session);
  ASSERT_TRUE(std::move(*local_session).close());

  start();
  local(req::UserAdd{.name = "anna", .password = "anna-password"});
  {
    // The lock is held until the block ends; the login below needs the store too and must not find
    // it locked.
    auto st = shared().lock();
    ASSERT_TRUE(st);
    make_realm(**st);
  }
  auto cl = connect("anna", "anna-password");
  ASSERT_TRUE(cl) << cl.error().to_string();
  session::Session remote = session::Session::remote(std::move(*cl), "anna");
  EXPECT_EQ(session_test::session_script(remote), want);
  // Two scripts that failed alike would also compare equal; this asks for at least one put that
  // went through.
  EXPECT_NE(std::find(want.begin(), want.end(), "put +2"), want.end());
  ASSERT_TRUE(std::move(remote).close());
}

// Requests per client of the load test: the full count outside the
// sanitizer build (and in the bench), fewer under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLoadRounds = 40;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The question stands in an
// #if of its own because a preprocessor without __has_feature cannot parse the call, even behind a
// defined().
constexpr int kLoadRounds = 40;
#else
constexpr int kLoadRounds = 300;
#endif
#else
constexpr int kLoadRounds = 300;
#endif
// Spread over eight loopback addresses this makes six clients each, below kMaxBeforeLoginPerPeer
// (8), and 48 in all stay below kMaxBeforeLogin (64), so all may log in at the same moment.
constexpr int kLoadClients = 48;

TEST_F(Serving, ManyClientsMixedRequests) {
  start();
  local(req::RealmCreate{.realm = 7, .name = "load", .long_ = ""});
  local(req::UserAdd{.name = "worker", .password = "worker-password"});
  local(req::GrantSet{.user = "worker", .realm = 7, .write = true});
  // One Argon2 check for all: the clients log in with a token.
  auto first = connect("worker", "worker-password", opts(ClientKind::cli, true, ""));
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string token = first->token()->first;
  // Overwriting the result drops the client and its connection; the token text was copied out
  // before.
  first = fail(error::Error::msg("NOT_CONNECTED.closed"));
  // The counts before the load, of the whole process and so of the server too; the end of the test
  // compares against them.
  const size_t fds = proc_count("/proc/self/fd");
  const size_t threads = proc_count("/proc/self/task");

  std::atomic<int> wrong{0};
  std::mutex mu;
  std::string first_wrong;
  // Keeps only the first message, since later failures often follow from it; `wrong` counts them
  // all.
  const auto note = [&](std::string what) {
    std::lock_guard<std::mutex> g(mu);
    if (first_wrong.empty()) first_wrong = std::move(what);
  };
  std::map<uint64_t, std::pair<model::Addr, std::string>> acked;  // seq -> put
  std::vector<std::thread> ts;
  for (int c = 0; c < kLoadClients; ++c) {
    ts.emplace_back([&, c] {
      auto cl = connect_from("127.0.0." + std::to_string(1 + c % 8), req::TokenLogin{token},
                             opts(ClientKind::cli, false, "load"));
      if (!cl) {
        ++wrong;
        return;
      }
      for (int i = 0; i < kLoadRounds; ++i) {
        // Each client writes under a `u` of its own, c + 1, so no two clients touch the same
        // address and each knows what it must read back.
        const model::Addr a{7, static_cast<uint64_t>(c + 1), static_cast<uint64_t>(100'000'000 + i),
                            model::Lane::NL};
        // Versions only grow on a u-Bahn: each put takes the next one.
        const std::string text = "c" + std::to_string(c) + " r" + std::to_string(i);
        // Rounds go put, get, status. A get comes right after a put, so it reads i - 1: round 4
        // reads what round 3 wrote.
        switch (i % 3) {
          case 0: {
            auto seq = cl->put_text_if(a, text, std::nullopt);
            if (!seq) {
              ++wrong;
              note("put: " + seq.error().to_string());
              break;
            }
            // `acked` is shared by all client threads; the lock is taken after the reply, so the
            // requests themselves still overlap.
            std::lock_guard<std::mutex> g(mu);
            acked[*seq] = {a, text};
            break;
          }
          case 1: {
            const model::Addr prev{7, a.u, static_cast<uint64_t>(100'000'000 + i - 1), model::Lane::NL};
            auto got = cl->get_text(prev);
            const std::string want = "c" + std::to_string(c) + " r" + std::to_string(i - 1);
            if (!got || *got != std::optional<std::string>(want)) {
              ++wrong;
              note("get: " + (got ? got->value_or("<none>") : got.error().to_string()));
            }
            break;
          }
          default: {
            auto st = cl->status();
            if (!st) ++wrong;
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;

  // Each acknowledged put is in the journal exactly once, as sent.
  std::map<uint64_t, int> seen;
  {
    auto st = shared().lock();
    ASSERT_TRUE(st);
    // The limit lies far above the 4 800 puts of a full run, so the journal comes back whole.
    auto entries = (*st)->journal_since(0, 1'000'000);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) ++seen[e.seq];
  }
  // A sequence number missing from the journal gets a count of 0 from the map and fails here just
  // as a doubled one does.
  for (const auto& [seq, put] : acked) EXPECT_EQ(seen[seq], 1) << seq;
  // Rounds 0, 3, 6 and so on are puts: 300 rounds give 302 / 3 = 100 per client, 40 give 42 / 3 =
  // 14. Two puts answered with the same number would share one entry and leave the map too small.
  EXPECT_EQ(acked.size(), static_cast<size_t>(kLoadClients * ((kLoadRounds + 2) / 3)));

  // The connection threads are gone with their descriptors.
  EXPECT_TRUE(eventually([&] { return proc_count("/proc/self/fd") <= fds; })) << proc_count("/proc/self/fd");
  // The client threads were joined above, but the server's threads end by themselves once they
  // notice the closed connection, so the count is polled and not read once.
  EXPECT_TRUE(eventually([&] { return proc_count("/proc/self/task") <= threads; }));
}

}  // namespace
}  // namespace orvalin::server
