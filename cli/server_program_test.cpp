// orvalin_headless against a server it set up and runs itself: the setup
// commands of a server directory, `server run` as a separate process, and
// the working commands over TLS with a login.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <tuple>
#include <thread>

#include "cli/program_testutil.h"
#include "core/net/client.h"
#include "core/net/tls.h"
#include "core/protocol/auth.h"
#include "core/serve/server.h"
#include "core/protocol/request.h"
#include "core/store/store.h"
#include "core/net/tls_testutil.h"
#include "engine/storage/torn_testutil.h"
#include "testing/testing.h"

extern char** environ;

namespace orvalin::cli {
namespace {

using namespace progtest;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kAdminPw = "admin-pass-1";

// The variables that would change what a run does, removed unless set.
Env clean_env(Env extra = {}) {
  Env e = {{"ORVALIN_SERVER", std::nullopt}, {"ORVALIN_CA", std::nullopt},       {"ORVALIN_USER", std::nullopt},
           {"ORVALIN_PASSWORD", std::nullopt}, {"ORVALIN_NEW_PASSWORD", std::nullopt}};
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

void expect_ok(const Ran& r, const std::string& out) {
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, out);
}
void expect_error(const Ran& r, const std::string& err) {
  EXPECT_EQ(r.status, 1) << err;
  EXPECT_EQ(r.err, "Error: " + err + "\n");
  EXPECT_EQ(r.out, "");
}
// The error line starts with `prefix` (its detail comes from the system).
void expect_error_prefix(const Ran& r, const std::string& prefix) {
  EXPECT_EQ(r.status, 1) << prefix;
  EXPECT_EQ(r.err.rfind("Error: " + prefix, 0), 0u) << r.err;
}

// `server run` as a separate process, listening on a port the system chose.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& dir) {
    RunOptions o;
    o.env = clean_env();
    child_ = start({"server", "run", dir, "--listen", "127.0.0.1:0"}, o);
    if (child_.pid < 0) return;
    ::close(child_.in), child_.in = -1;
    // Its first two lines, then standard error is drained in the background
    // so that the server never blocks on a full pipe.
    std::string got;
    while (std::count(got.begin(), got.end(), '\n') < 2) {
      pollfd p{child_.out, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) break;
      char buf[512];
      ssize_t n = ::read(child_.out, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    lines_ = got;
    drain_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(child_.err, buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> g(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
    });
    const std::string head = "Orvalin server running on ";
    if (got.rfind(head, 0) == 0) address_ = got.substr(head.size(), got.find(' ', head.size()) - head.size());
  }
  ~ServerProcess() { kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // A stop signal: the exit status and what standard output showed after
  // the first two lines.
  std::pair<int, std::string> stop(int sig) {
    std::pair<int, std::string> out{-1, {}};
    if (child_.pid < 0) return out;
    ::kill(child_.pid, sig);
    char buf[512];
    for (ssize_t n; (n = ::read(child_.out, buf, sizeof buf)) > 0;) out.second.append(buf, static_cast<size_t>(n));
    int ws = 0;
    ::waitpid(child_.pid, &ws, 0);
    child_.pid = -1;
    out.first = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    if (drain_.joinable()) drain_.join();
    return out;
  }
  // SIGKILL: a crash, as a power cut would be.
  void kill() {
    if (child_.pid < 0) return;
    ::kill(child_.pid, SIGKILL);
    int ws = 0;
    ::waitpid(child_.pid, &ws, 0);
    child_.pid = -1;
    if (drain_.joinable()) drain_.join();
    for (int* fd : {&child_.out, &child_.err})
      if (*fd >= 0) ::close(*fd), *fd = -1;
  }
  const std::string& lines() const { return lines_; }
  const std::string& address() const { return address_; }
  std::string err() {
    std::lock_guard<std::mutex> g(mu_);
    return err_;
  }

 private:
  Child child_;
  std::string lines_, address_;
  std::thread drain_;
  std::mutex mu_;
  std::string err_;
};

class ServerProgram : public ::testing::Test {
 protected:
  // `server init` with the administrator "admin", display name "Test Server".
  Ran init(const std::string& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"server", "init", dir, "--admin", "admin", "--title", "Test Server",
                                     "--accept-eula"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions o;
    o.env = clean_env({{"ORVALIN_NEW_PASSWORD", std::string(kAdminPw)}});
    return run(args, o);
  }
  Ran setup(const std::vector<std::string>& args, Env env = {}, std::string input = {}) {
    RunOptions o;
    o.env = clean_env(std::move(env));
    o.input = std::move(input);
    return run(args, o);
  }
  // A working command against `address` as `user`.
  Ran cmd(const std::string& address, std::vector<std::string> args, const std::string& user = "admin",
          const std::string& password = kAdminPw, Env env = {}) {
    args.insert(args.end(), {"--server", address, "--ca", ca_, "--user", user});
    env["ORVALIN_PASSWORD"] = password;
    RunOptions o;
    o.env = clean_env(std::move(env));
    return run(args, o);
  }

  orvtest::TempDir tmp_;
  std::string srv_ = (tmp_ / "srv").string();
  std::string ca_ = (tmp_ / "srv" / "tls" / "ca.crt").string();
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using orvalin::tls_test::alt_names;

TEST_F(ServerProgram, OperatorScenario) {
  Ran made = init(srv_, {"--name", "a.example, b.example"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string fp_line = "CA fingerprint (SHA-256): ";
  const size_t at = made.out.find(fp_line);
  ASSERT_NE(at, std::string::npos) << made.out;
  const std::string fp = made.out.substr(at + fp_line.size(), 95);
  ASSERT_EQ(fp.size(), 95u);  // 32 upper-case hex pairs joined by ":"
  for (size_t i = 0; i < fp.size(); ++i) {
    const char c = fp[i];
    if (i % 3 == 2) {
      EXPECT_EQ(c, ':') << fp;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << fp;
    }
  }
  expect_ok(made, "Server database created: " + srv_ + "\nServer name: Test Server\nAdmin: admin\nCA for the clients: " +
                      ca_ + "\nCA fingerprint (SHA-256): " + fp + "\nStart: orvalin_headless server run " + srv_ +
                      "\n");
  EXPECT_EQ(alt_names(srv_ + "/tls/server.crt"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(mode_of(srv_ + "/tls"), 0700u);
  EXPECT_EQ(mode_of(srv_ + "/tls/ca.key"), 0600u);
  EXPECT_EQ(mode_of(srv_ + "/tls/server.key"), 0600u);
  expect_ok(setup({"server", "fingerprint", srv_}), fp + "\n");
  expect_ok(setup({"server", "remote-admin", srv_, "on"}), "Remote administration: on\n");

  ServerProcess server(srv_);
  ASSERT_FALSE(server.address().empty()) << server.lines() << server.err();
  EXPECT_TRUE(server.address().rfind("127.0.0.1:", 0) == 0 && server.address() != "127.0.0.1:0")
      << server.address();
  EXPECT_EQ(server.lines(), "Orvalin server running on " + server.address() + " (TLS 1.3), database " + srv_ +
                                "\nCA fingerprint: " + fp + "\n");
  // The fingerprint is read from the certificate only: it works while the server holds the store.
  expect_ok(setup({"server", "fingerprint", srv_}), fp + "\n");
  const std::string& addr = server.address();

  Ran st = cmd(addr, {"status"});
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_TRUE(st.out.rfind("Mode:     client\nUser:     admin\nStore ID: ", 0) == 0) << st.out;
  EXPECT_TRUE(st.out.size() > 22 && st.out.substr(st.out.size() - 22) == "Server:   Test Server\n") << st.out;

  // The journal numbers printed are those the journal lists.
  auto number_in = [](const Ran& r, const std::string& head) -> std::string {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    if (r.out.rfind(head, 0) != 0 || r.out.size() < head.size() + 3) return "?";
    return r.out.substr(head.size(), r.out.size() - head.size() - 2);  // up to ")\n"
  };
  const std::string created = number_in(cmd(addr, {"realm-create", "5", "Notes"}), "Realm created (journal ");
  expect_ok(cmd(addr, {"realms"}), "R5\tNotes\n");
  const std::string saved =
      number_in(cmd(addr, {"put", "R5", "u1", "v100000000", "nl", "hello"}), "R5 u1 v100000000 NL saved (journal ");
  expect_ok(cmd(addr, {"get", "5", "1", "100000000", "NL"}), "hello\n");
  Ran listed = cmd(addr, {"list", "5", "1"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.out.size() > 17 && listed.out.substr(listed.out.size() - 17) == "v100000000\thello\n")
      << listed.out;
  const std::string deleted =
      number_in(cmd(addr, {"delete", "5", "1", "100000000", "NL"}), "R5 u1 v100000000 NL deleted (journal ");
  Ran j = cmd(addr, {"journal"});
  ASSERT_EQ(j.status, 0) << j.err;
  const std::string stamp = "\t2###-##-## ##:##:## UTC\t";
  // The creation's number is the journal head after it (the realm's own
  // entries come with it); the writes name their own entries.
  EXPECT_NE(created, "?");
  EXPECT_NE(j.out.find("\tadmin\trealm_create\tR5 \"Notes\"\n"), std::string::npos) << j.out;
  for (const auto& [seq, tail] : {std::pair{saved, std::string("admin\tput\tR5 u1 v100000000 NL")},
                                  std::pair{deleted, std::string("admin\tdelete\tR5 u1 v100000000 NL")}}) {
    const std::string all = "\n" + j.out;
    const size_t at = all.find("\n" + seq + "\t");
    ASSERT_NE(at, std::string::npos) << seq << "\n" << j.out;
    const std::string line = all.substr(at + 1, all.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(fits(line.substr(seq.size(), stamp.size()), stamp)) << line;
    EXPECT_EQ(line.substr(seq.size() + stamp.size()), tail) << line;
  }

  expect_ok(cmd(addr, {"users"}), "1\tadmin\tadmin\thuman\tsessions ∞\n");
  expect_ok(cmd(addr, {"user-add", "bot", "--kind", "ai"}, "admin", kAdminPw,
                {{"ORVALIN_NEW_PASSWORD", std::string("bot-pass-1")}}),
            "User bot created (ID 2)\n");
  expect_ok(cmd(addr, {"user-add", "eve"}, "admin", kAdminPw, {{"ORVALIN_NEW_PASSWORD", std::string("eve-pass-1")}}),
            "User eve created (ID 3)\n");
  expect_ok(cmd(addr, {"user-add", "hugo"}, "admin", kAdminPw, {{"ORVALIN_NEW_PASSWORD", std::string("hugo-pass-1")}}),
            "User hugo created (ID 4)\n");
  {  // eve is switched off through the protocol: the list shows the flag.
    auto c = client::Client::connect(addr, ca_, "admin", kAdminPw);
    ASSERT_TRUE(c.has_value()) << c.error();
    protocol::req::UserUpdate up;
    up.name = "eve";
    up.disabled = true;
    auto r = c->call(std::move(up));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  expect_ok(cmd(addr, {"users"}), "1\tadmin\tadmin\thuman\tsessions ∞\n2\tbot\tuser\tai\tsessions 1 headless\n"
                                  "3\teve\tuser\thuman\tsessions ∞ disabled\n4\thugo\tuser\thuman\tsessions ∞\n");
  // An ai account is headless: the command line is refused for it while
  // the server allows no headless access.
  expect_error(cmd(addr, {"status"}, "bot", "bot-pass-1"),
               "HEADLESS_DISABLED: Headless access is switched off on the server");

  // The old password only on the terminal, the new one from the environment.
  Env hugo_env = clean_env({{"ORVALIN_PASSWORD", std::string("hugo-pass-1")},
                            {"ORVALIN_NEW_PASSWORD", std::string("hugo-pass-2")}});
  OnTty pw = run_on_tty({"password", "--server", addr, "--ca", ca_, "--user", "hugo"}, hugo_env,
                        {{"Old password: ", "hugo-pass-1"}});
  EXPECT_EQ(pw.status, 0) << pw.screen;
  EXPECT_NE(pw.screen.find("Password changed\r\n"), std::string::npos) << pw.screen;
  EXPECT_EQ(pw.screen.find("hugo-pass-1"), std::string::npos) << "echoed: " << pw.screen;
  expect_error(cmd(addr, {"status"}, "hugo", "hugo-pass-1"), "AUTH_FAILED: Login failed");
  EXPECT_EQ(cmd(addr, {"status"}, "hugo", "hugo-pass-2").status, 0);

  expect_ok(cmd(addr, {"server-rename", "  Renamed Server  "}), "Server renamed: Renamed Server\n");
  Ran renamed = cmd(addr, {"status"});
  EXPECT_NE(renamed.out.find("\nServer:   Renamed Server\n"), std::string::npos) << renamed.out;

  // A mirror follows the server's journal: "change" only for exactly one.
  const std::string m = (tmp_ / "m").string();
  ASSERT_EQ(setup({"mirror", "init", m}).status, 0);
  auto synced = [&](const Ran& r) -> std::pair<uint64_t, uint64_t> {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress into a pipe
    const std::string head = "Mirror " + m + ": journal ";
    unsigned long long before = 0, after = 0, applied = 0;
    char word[16] = {};
    const bool parsed = r.out.rfind(head, 0) == 0 &&
                        std::sscanf(r.out.c_str() + head.size(), "%llu → %llu (%llu %15s applied)", &before, &after,
                                    &applied, word) == 4;
    EXPECT_TRUE(parsed) << r.out;
    EXPECT_EQ(applied, after - before) << r.out;
    EXPECT_EQ(std::string(word), applied == 1 ? "change" : "changes") << r.out;
    EXPECT_EQ(r.out, head + std::to_string(before) + " → " + std::to_string(after) + " (" + std::to_string(applied) +
                         " " + word + " applied)\n");
    return {before, after};
  };
  const auto first = synced(cmd(addr, {"sync", "--mirror", m}));
  EXPECT_GT(first.second, first.first);
  EXPECT_EQ(synced(cmd(addr, {"sync", "--mirror", m})), std::make_pair(first.second, first.second));
  ASSERT_EQ(cmd(addr, {"put", "R5", "u1", "v100000000", "nl", "again"}).status, 0);
  EXPECT_EQ(synced(cmd(addr, {"sync", "--mirror", m})), std::make_pair(first.second, first.second + 1));
  expect_ok(setup({"get", "5", "1", "100000000", "NL", "--local", m}), "again\n");

  // On a terminal a new mirror's pull shows its progress, from nothing to
  // the server's whole journal.
  const std::string m2 = (tmp_ / "m2").string();
  ASSERT_EQ(setup({"mirror", "init", m2}).status, 0);
  OnTty shown = run_on_tty({"sync", "--mirror", m2, "--server", addr, "--ca", ca_, "--user", "admin"},
                           clean_env({{"ORVALIN_PASSWORD", std::string(kAdminPw)}}));
  EXPECT_EQ(shown.status, 0) << shown.screen;
  const std::string head = std::to_string(first.second + 1);
  for (const std::string& line : {"\rpull: 0/" + head + " (", "\rpull: " + head + "/" + head + " ("}) {
    EXPECT_NE(shown.screen.find(line), std::string::npos) << line << "\n" << shown.screen;
  }
  EXPECT_NE(shown.screen.find("Mirror " + m2 + ": journal 0 → " + head), std::string::npos) << shown.screen;
}

TEST_F(ServerProgram, RefusalsAgainstARunningServer) {
  ASSERT_EQ(init(srv_).status, 0);
  const std::string other = (tmp_ / "other").string();
  ASSERT_EQ(init(other).status, 0);
  expect_ok(setup({"server", "user-add", srv_, "ann"}, {{"ORVALIN_NEW_PASSWORD", std::string("ann-pass-1")}}),
            "User ann created (ID 2, user, human)\n");
  // A single-user store, and a mirror that belongs to the other server.
  const std::string single = (tmp_ / "single").string();
  ASSERT_EQ(setup({"local", "init", single, "--accept-eula"}).status, 0);
  const std::string foreign = (tmp_ / "foreign").string();
  ASSERT_EQ(setup({"mirror", "init", foreign}).status, 0);
  {
    ServerProcess second(other);
    ASSERT_FALSE(second.address().empty()) << second.lines() << second.err();
    RunOptions o;
    o.env = clean_env({{"ORVALIN_PASSWORD", std::string(kAdminPw)}});
    Ran bound = run({"sync", "--mirror", foreign, "--server", second.address(), "--ca", other + "/tls/ca.crt", "--user",
                     "admin"},
                    o);
    ASSERT_EQ(bound.status, 0) << bound.err;
  }
  ServerProcess server(srv_);
  ASSERT_FALSE(server.address().empty()) << server.lines() << server.err();
  const std::string& addr = server.address();
  struct Case {
    std::vector<std::string> args;
    std::string user, password, ca;
    std::string err;  // the start of the error line after "Error: "
  };
  const std::string other_ca = other + "/tls/ca.crt";
  const Case cases[] = {
      {{"status"}, "admin", "wrong-password", ca_, "AUTH_FAILED: Login failed"},
      {{"frobnicate"}, "admin", "wrong-password", ca_, "AUTH_FAILED: Login failed"},  // the login comes first
      {{"frobnicate"}, "admin", kAdminPw, ca_, "INVALID: Unknown command 'frobnicate' (see orvalin_headless --help)"},
      {{"status"}, "admin", kAdminPw, other_ca, "TLS_ERROR: Connection to " + addr + ": "},
      // Remote administration is off: refused for the administrator too;
      // an ordinary user is no administrator either way.
      {{"users"}, "admin", kAdminPw, ca_, "REMOTE_ADMIN_DISABLED: "},
      {{"users"}, "ann", "ann-pass-1", ca_, "PERMISSION_DENIED: Administrators only"},
      {{"server-rename", "X"}, "ann", "ann-pass-1", ca_, "PERMISSION_DENIED: Administrators only"},
      {{"put", "5", "1", "1", "NL", "x"}, "ann", "ann-pass-1", ca_, "NOT_FOUND"},
      // Options are read after the login; a store that is no mirror is refused.
      {{"sync"}, "admin", "wrong-password", ca_, "AUTH_FAILED: Login failed"},
      {{"sync"}, "admin", kAdminPw, ca_, "INVALID: --mirror DIR missing"},
      {{"sync", "--mirror", single}, "admin", kAdminPw, ca_, "INVALID: Target is not a mirror database"},
      {{"sync", "--mirror", foreign}, "admin", kAdminPw, ca_, "INVALID: Mirror belongs to another server (store "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--server", addr, "--ca", c.ca, "--user", c.user});
    RunOptions o;
    o.env = clean_env({{"ORVALIN_PASSWORD", c.password}});
    Ran r = run(args, o);
    EXPECT_EQ(r.out, "") << c.err;
    expect_error_prefix(r, c.err);
  }
  // Without ORVALIN_PASSWORD the password is asked on the terminal, naming
  // the user and the address with its port; the default port is added.
  const std::string host = addr.substr(0, addr.rfind(':'));
  OnTty asked = run_on_tty({"status", "--server", addr, "--ca", ca_, "--user", "admin"}, clean_env(),
                           {{"Password for admin@" + addr + ": ", kAdminPw}});
  EXPECT_EQ(asked.status, 0) << asked.screen;
  EXPECT_NE(asked.screen.find("Mode:     client\r\n"), std::string::npos) << asked.screen;
  EXPECT_EQ(asked.screen.find(kAdminPw), std::string::npos) << "echoed: " << asked.screen;
  OnTty defaulted = run_on_tty({"status", "--server", host, "--ca", ca_, "--user", "ann"}, clean_env(),
                               {{"Password for ann@" + host + ":49494: ", "ann-pass-1"}});
  EXPECT_EQ(defaulted.status, 1) << defaulted.screen;  // nothing of this test listens there

  // The foreign CA was refused before a login frame went out: the server
  // logged only the three wrong passwords as refused logins.
  const std::string log = server.err();
  size_t refused = 0;
  for (size_t p = 0; (p = log.find("AUTH_FAILED", p)) != std::string::npos; ++p) ++refused;
  EXPECT_EQ(refused, 3u) << log;
}

// A port that nothing listens on: one the system gave out and took back.
uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A failed connection names the address it tried, the port included; a
// password that cannot be asked names the variable that would give it.
TEST_F(ServerProgram, ConnectionAndPasswordErrorsNameTheirObject) {
  ASSERT_EQ(init(srv_).status, 0);
  const std::string port = std::to_string(closed_port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string addr = host + ":" + port;
    expect_error(cmd(addr, {"status"}), "IO_ERROR: " + addr + ": Connection refused");
  }
  const std::string addr = "127.0.0.1:" + port;
  RunOptions o;
  o.env = clean_env();
  expect_error(run({"status", "--server", addr, "--ca", ca_, "--user", "admin"}, o),
               "INVALID: No terminal to ask for the password: set ORVALIN_PASSWORD or run the command in a terminal");
}

TEST_F(ServerProgram, NonAdministratorIsRefusedAdministration) {
  ASSERT_EQ(init(srv_).status, 0);
  ASSERT_EQ(setup({"server", "user-add", srv_, "ann"}, {{"ORVALIN_NEW_PASSWORD", std::string("ann-pass-1")}}).status,
            0);
  expect_ok(setup({"server", "remote-admin", srv_, "on"}), "Remote administration: on\n");
  ServerProcess server(srv_);
  ASSERT_FALSE(server.address().empty()) << server.lines() << server.err();
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"users"}, std::vector<std::string>{"server-rename", "Mine"}}) {
    expect_error(cmd(server.address(), words, "ann", "ann-pass-1"), "PERMISSION_DENIED: Administrators only");
  }
  expect_error(cmd(server.address(), {"user-add", "bob"}, "ann", "ann-pass-1",
                   {{"ORVALIN_NEW_PASSWORD", std::string("bob-pass-1")}}),
               "PERMISSION_DENIED: Administrators only");
}

// `server init` judges its inputs in this order, and a refusal leaves
// nothing behind. Standard input is a pipe and there is no terminal, so a
// password prompt would fail with an I/O error instead.
TEST_F(ServerProgram, InitRefusalsInTheirOrder) {
  const std::string title61(61, 'T');
  struct Case {
    std::vector<std::string> options;
    std::optional<std::string> password;
    std::string err;
  };
  const Case cases[] = {
      {{"--title", title61}, std::nullopt,
       "INVALID: Setting up Orvalin requires accepting the EULA (version 1.0): read it with 'orvalin_headless eula', "
       "then add --accept-eula"},
      {{"--accept-eula", "--title", title61}, std::nullopt, "INVALID: --admin NAME missing"},
      {{"--accept-eula", "--admin", "root"}, std::nullopt,
       "INVALID: Server name missing: --title \"NAME\" is required (display name of the server)"},
      {{"--accept-eula", "--admin", "root", "--title", title61}, std::nullopt,
       "INVALID: Server name: 1–60 characters, no control characters"},
      {{"--accept-eula", "--admin", "root", "--title", "T"}, std::string("seven77"),
       "INVALID: Password too short (at least 8 characters)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"server", "init", srv_};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Env env;
    if (c.password) env["ORVALIN_NEW_PASSWORD"] = *c.password;
    expect_error(setup(args, env, "typed title\n"), c.err);
    EXPECT_FALSE(fs::exists(srv_)) << c.err;
  }
  // Without ORVALIN_NEW_PASSWORD the password is asked: no terminal here,
  // and the error says what would have worked.
  expect_error(setup({"server", "init", srv_, "--accept-eula", "--admin", "root", "--title", "T"}),
               "INVALID: No terminal to ask for the password: set ORVALIN_NEW_PASSWORD or run the command in a "
               "terminal");
  EXPECT_FALSE(fs::exists(srv_));
}

TEST_F(ServerProgram, StoppedServerCommands) {
  ASSERT_EQ(init(srv_).status, 0);
  // An unknown role is judged after the password was asked twice; nothing is added.
  OnTty bad_role = run_on_tty({"server", "user-add", srv_, "carl", "--role", "boss"}, clean_env(),
                              {{"Password for carl: ", "carl-pass-1"}, {"Repeat: ", "carl-pass-1"}});
  EXPECT_EQ(bad_role.status, 1);
  EXPECT_NE(bad_role.screen.find("Error: INVALID: Role 'boss' (allowed: admin, user)"), std::string::npos)
      << bad_role.screen;
  EXPECT_EQ(bad_role.screen.find("carl-pass-1"), std::string::npos) << "echoed: " << bad_role.screen;
  expect_ok(setup({"server", "user-add", srv_, "carl", "--role", "admin", "--kind", "automation"},
                  {{"ORVALIN_NEW_PASSWORD", std::string("carl-pass-1")}}),
            "User carl created (ID 2, admin, automation)\n");
  expect_error(setup({"server", "user-add", srv_, "carl"}, {{"ORVALIN_NEW_PASSWORD", std::string("carl-pass-2")}}),
               "USER_TAKEN: User 'carl' already exists");
  expect_error(setup({"server", "user-add", srv_, "dora"}, {{"ORVALIN_NEW_PASSWORD", std::string("short")}}),
               "INVALID: Password too short (at least 8 characters)");
  expect_ok(setup({"server", "rename", srv_, "  Quiet Server "}), "Server renamed: Quiet Server\n");
  expect_ok(setup({"server", "remote-admin", srv_, "off"}), "Remote administration: off\n");
  // Judged before any store is opened: a folder without one gives the same.
  for (const std::string& dir : {srv_, (tmp_ / "nothing").string()}) {
    for (const char* word : {"yes", "On"}) {
      expect_error(setup({"server", "remote-admin", dir, word}),
                   "INVALID: Expected: orvalin_headless server remote-admin DIR on|off");
    }
  }

  // A single-user store is no server.
  const std::string local = (tmp_ / "local").string();
  ASSERT_EQ(setup({"local", "init", local, "--accept-eula"}).status, 0);
  expect_error(setup({"server", "run", local}), "INVALID: " + local + " is not a server database");
  expect_error_prefix(setup({"server", "fingerprint", local}), "TLS_ERROR: " + local + "/tls/ca.crt: ");

  // While the server runs it holds the store: the store-changing commands
  // are refused with the lock error and a line on what to do instead; the
  // fingerprint still reads.
  ServerProcess server(srv_);
  ASSERT_FALSE(server.address().empty()) << server.lines() << server.err();
  const std::string stop = "The server of " + srv_ + " is running: stop it first";
  const std::string remote = ", or do it over the network: orvalin_headless --server HOST:PORT --ca CA.crt --user ADMIN ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> held = {
      {{"server", "user-add", srv_, "erik"}, stop + remote + "user-add erik\n"},
      {{"server", "rename", srv_, "Other"}, stop + remote + "server-rename \"Other\"\n"},
      {{"server", "remote-admin", srv_, "on"}, stop + "\n"},
  };
  std::string lock_err;
  for (const auto& [args, hint] : held) {
    Ran r = setup(args, {{"ORVALIN_NEW_PASSWORD", std::string("erik-pass-1")}});
    EXPECT_EQ(r.status, 1);
    const size_t lf = r.err.find('\n');
    ASSERT_NE(lf, std::string::npos) << r.err;
    // The lock error itself is the store's, the same for each.
    const std::string error_line = r.err.substr(0, lf + 1);
    EXPECT_EQ(error_line.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(error_line.find("already being written by another process"), std::string::npos) << r.err;
    if (lock_err.empty()) lock_err = error_line;
    EXPECT_EQ(error_line, lock_err);
    EXPECT_EQ(r.err.substr(lf + 1), hint);
  }
  EXPECT_EQ(setup({"server", "fingerprint", srv_}).status, 0);
  // The running server still has the name given while it was stopped.
  Ran st = cmd(server.address(), {"status"});
  EXPECT_NE(st.out.find("\nServer:   Quiet Server\n"), std::string::npos) << st.out << st.err;
}

// SIGTERM and SIGINT stop the server in order: a request in progress gets
// its reply, the store is closed, one line says so, the status is 0.
TEST_F(ServerProgram, StopSignalsEndTheServerInOrder) {
  ASSERT_EQ(init(srv_).status, 0);
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    ServerProcess server(srv_);
    ASSERT_FALSE(server.address().empty()) << server.lines() << server.err();
    auto c = client::Client::connect(server.address(), ca_, "admin", kAdminPw);
    ASSERT_TRUE(c) << c.error().to_string();
    auto head = c->status();
    ASSERT_TRUE(head);
    std::optional<Result<std::tuple<uint64_t, bool, uint64_t>>> waited;
    std::thread poll([&] { waited = c->wait_health(head->second, 30'000, std::nullopt); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    const auto [status, out] = server.stop(sig);
    const auto took = std::chrono::steady_clock::now() - t0;
    poll.join();
    EXPECT_EQ(status, 0) << name;
    EXPECT_EQ(out, std::string("Orvalin server stopped (") + name + "), database " + srv_ + " closed\n");
    EXPECT_LT(took, std::chrono::seconds(5)) << name;
    ASSERT_TRUE(waited.has_value());
    EXPECT_TRUE(*waited) << name << ": " << waited->error().to_string();
    EXPECT_EQ(server.err().find("connection ended"), std::string::npos) << server.err();
  }
  // Closed means closed: the setup commands open the store at once.
  expect_ok(setup({"server", "remote-admin", srv_, "on"}), "Remote administration: on\n");
}

// A port beyond 16 bits is an argument error naming the text; the system
// would have cut it (99999 listens on 34463, 115137 reaches 49601).
TEST_F(ServerProgram, PortsOutsideTheirRangeAreArgumentErrors) {
  ASSERT_EQ(init(srv_).status, 0);
  const std::string profile = (tmp_ / "profile").string();
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  const Case cases[] = {
      {{"server", "run", srv_, "--listen", "127.0.0.1:99999"}, {},
       "INVALID: Port in '127.0.0.1:99999': a number from 0 to 65535 expected"},
      {{"server", "run", srv_, "--listen", "[::1]:65536"}, {},
       "INVALID: Port in '[::1]:65536': a number from 0 to 65535 expected"},
      {{"status", "--server", "127.0.0.1:115137", "--ca", ca_, "--user", "admin"}, {},
       "INVALID: Port in '127.0.0.1:115137': a number from 1 to 65535 expected"},
      {{"status", "--server", "127.0.0.1:0", "--ca", ca_, "--user", "admin"}, {},
       "INVALID: Port in '127.0.0.1:0': a number from 1 to 65535 expected"},
      {{"status", "--ca", ca_, "--user", "admin"}, {{"ORVALIN_SERVER", std::string("localhost:70000")}},
       "INVALID: Port in 'localhost:70000': a number from 1 to 65535 expected"},
      {{"profile", "init", profile, "--mode", "remote", "--server", "127.0.0.1:115137", "--user", "ann"}, {},
       "INVALID: Port in '127.0.0.1:115137': a number from 1 to 65535 expected"},
  };
  for (const Case& c : cases) expect_error(setup(c.args, c.env), c.err);
  EXPECT_FALSE(fs::exists(profile));
}

// A server killed (as by a crash or power cut): every put it acknowledged
// before is in the journal after a restart, exactly once, and the journal
// has no gaps.
TEST_F(ServerProgram, KilledServerKeepsEveryAcknowledgedPut) {
  ASSERT_EQ(init(srv_).status, 0);
  struct Ack {
    model::Addr addr;
    uint64_t seq;
    std::string text;
  };
  constexpr int kClients = 4;
  std::vector<std::vector<Ack>> acks(kClients);
  {
    ServerProcess server(srv_);
    ASSERT_FALSE(server.address().empty()) << server.lines() << server.err();
    const std::string addr = server.address();
    {
      auto c = client::Client::connect(addr, ca_, "admin", kAdminPw);
      ASSERT_TRUE(c.has_value()) << c.error();
      ASSERT_TRUE(c->realm_create(5, "Load").has_value());
    }
    std::atomic<uint64_t> total{0};
    std::atomic<int> connected{0};
    std::atomic<int> stopped{0};
    std::atomic<bool> killed{false};
    std::mutex early_mu;
    std::string early;  // a put refused before the kill
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        auto c = client::Client::connect(addr, ca_, "admin", kAdminPw);
        if (!c) return;
        connected.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (uint64_t v = 1; v <= 100'000 && std::chrono::steady_clock::now() < until; ++v) {
          const model::Addr a{5, static_cast<uint64_t>(t + 1), 100'000'000 + v, model::Lane::NL};
          const std::string text = "client " + std::to_string(t) + " put " + std::to_string(v);
          auto seq = c->put_text_if(a, text, std::nullopt);
          if (!seq) {  // the server is gone, or a fault to report
            if (!killed.load()) {
              std::lock_guard<std::mutex> g(early_mu);
              early = seq.error().to_string();
            }
            stopped.fetch_add(1);
            return;
          }
          acks[static_cast<size_t>(t)].push_back(Ack{a, *seq, text});
          total.fetch_add(1);
        }
      });
    }
    // Killed while every client is putting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((connected.load() < kClients || total.load() < 300) && stopped.load() == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(connected.load(), kClients);
    killed.store(true);
    server.kill();
    for (auto& th : clients) th.join();
    EXPECT_EQ(early, "") << "a put failed before the kill";
  }
  size_t acknowledged = 0;
  for (const auto& a : acks) acknowledged += a.size();
  ASSERT_GE(acknowledged, 300u);

  ServerProcess again(srv_);
  ASSERT_FALSE(again.address().empty()) << again.lines() << again.err();
  auto c = client::Client::connect(again.address(), ca_, "admin", kAdminPw);
  ASSERT_TRUE(c.has_value()) << c.error();
  std::map<uint64_t, model::JournalEntry> journal;
  for (uint64_t since = 0;;) {
    auto page = c->journal(since, 1000);
    ASSERT_TRUE(page.has_value()) << page.error();
    if (page->empty()) break;
    for (auto& e : *page) {
      EXPECT_TRUE(journal.emplace(e.seq, e).second) << "journal number twice: " << e.seq;
      since = e.seq;
    }
  }
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.begin()->first, 1u);
  EXPECT_EQ(journal.rbegin()->first, journal.size()) << "gaps in the journal";
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> put_addrs;
  for (const auto& [seq, e] : journal) {
    // The clients' cells only: a first write also keeps the realm's own cells.
    if (e.op != model::Op::put || e.addr.realm != 5 || e.addr.v <= 100'000'000) continue;
    EXPECT_TRUE(put_addrs.emplace(e.addr.realm, e.addr.u, e.addr.v).second) << "put twice at journal " << seq;
  }
  for (const auto& list : acks) {
    for (const Ack& a : list) {
      auto it = journal.find(a.seq);
      ASSERT_NE(it, journal.end()) << "acknowledged put lost: journal " << a.seq;
      EXPECT_EQ(it->second.op, model::Op::put);
      EXPECT_EQ(it->second.addr, a.addr);
    }
    if (list.empty()) continue;
    auto text = c->get_text(list.back().addr);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, std::optional<std::string>(list.back().text));
  }
}

// A store a power cut left with a commit cut short, or with no usable
// superblock: `server run` and `headless server` refuse it naming the
// program's own way out, never the engine's functions.
TEST_F(ServerProgram, DamagedStoreNamesTheWayOut) {
  const fs::path file = fs::path(srv_) / "orvalin.orvdb";
  const std::string cut = srv_ +
                          ": the last commit was cut short (a power cut or crash while writing), so the store cannot "
                          "be written. To keep the last complete commit and make it writable again, run: "
                          "orvalin_headless local repair " + srv_;
  const std::string damaged =
      srv_ + ": the database cannot be read (no usable superblock); restore the folder from a backup";
  struct Case {
    const char* key;
    std::string message;
  };
  for (const Case& c : {Case{"DB_ERROR.commit_cut", cut}, Case{"DB_ERROR.damaged", damaged}}) {
    fs::remove_all(srv_);
    ASSERT_EQ(init(srv_).status, 0);
    const std::string before = orvtest::read_file(file);
    expect_ok(setup({"server", "rename", srv_, "Renamed"}), "Server renamed: Renamed\n");
    if (c.key == std::string_view("DB_ERROR.commit_cut")) {
      orvdb::torntest::tear_commit_after(file, before);
    } else {
      orvdb::torntest::destroy_superblocks(file);
    }
    const std::string broken = orvtest::read_file(file);
    expect_error(setup({"server", "run", srv_, "--listen", "127.0.0.1:0"}), "DB_ERROR: " + c.message);
    Ran h = setup({"headless", "server", srv_}, {},
                  "{\"op\":\"status\",\"id\":1}\n{\"op\":\"server_start\",\"listen\":\"127.0.0.1:0\",\"id\":2}\n");
    EXPECT_EQ(h.status, 0) << h.err;
    std::istringstream lines(h.out);
    int replies = 0;
    for (std::string line; std::getline(lines, line); ++replies) {
      auto v = orvdb::val::Val::from_json(line);
      ASSERT_TRUE(v) << line;
      EXPECT_EQ(*v->get("key")->if_str(), c.key) << line;
      EXPECT_EQ(*v->get("error")->if_str(), c.message) << line;
    }
    EXPECT_EQ(replies, 2) << h.out;
    EXPECT_TRUE(orvtest::read_file(file) == broken) << c.key << ": the refusals must leave the file alone";
  }
  // The repair it names brings the server back with the last complete commit.
  fs::remove_all(srv_);
  ASSERT_EQ(init(srv_).status, 0);
  const std::string before = orvtest::read_file(file);
  expect_ok(setup({"server", "rename", srv_, "Renamed"}), "Server renamed: Renamed\n");
  orvdb::torntest::tear_commit_after(file, before);
  ASSERT_EQ(setup({"local", "repair", srv_}).status, 0);
  ServerProcess server(srv_);
  ASSERT_FALSE(server.address().empty()) << server.lines() << server.err();
  Ran st = cmd(server.address(), {"status"});
  EXPECT_NE(st.out.find("\nServer:   Test Server\n"), std::string::npos) << st.out << st.err;
}

// `server init` killed at random moments: a directory whose database has its
// name serves, and any other is completed by a second init, which keeps
// what the first one left.
TEST_F(ServerProgram, KilledInitLeavesADirectoryThatServesOrIsInitedAgain) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(init(srv_).status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int64_t> moment(whole.count() / 4, whole.count());
  auto hash = auth::hash_password(kAdminPw);
  ASSERT_TRUE(hash);
  constexpr int kRuns = 16;
  int killed = 0, named = 0, stuck = 0;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path dir = tmp_ / ("k" + std::to_string(i));
    const std::string label = "run " + std::to_string(i);
    RunOptions o;
    o.env = clean_env({{"ORVALIN_NEW_PASSWORD", std::string(kAdminPw)}});
    if (run_killed_after({"server", "init", dir.string(), "--admin", "admin", "--title", "Test Server", "--accept-eula"},
                         o, std::chrono::microseconds(moment(rng))))
      ++killed;
    // Checked and completed in this process: a program start costs seconds here.
    if (fs::exists(dir / "orvalin.orvdb")) {
      ++named;
    } else {
      auto again = server::init_hashed(dir, "admin", *hash, {}, "Test Server");
      if (!again) ++stuck;
      EXPECT_TRUE(again) << label << ": " << again.error();
    }
    // Either way the directory serves: administrator, name, TLS files.
    auto s = store::Store::open(dir);
    ASSERT_TRUE(s) << label << ": " << s.error();
    auto users = s->users();
    EXPECT_TRUE(users && users->size() == 1) << label;
    EXPECT_EQ(*s->server_name(), std::optional<std::string>("Test Server")) << label;
    ASSERT_TRUE(std::move(*s).close());
    EXPECT_TRUE(tls::server_config(dir)) << label << ": the TLS files do not load";
    if (HasFailure()) break;
  }
  ::testing::Test::RecordProperty("killed", killed);
  ::testing::Test::RecordProperty("named", named);
  ::testing::Test::RecordProperty("stuck", stuck);
  EXPECT_GE(killed, kRuns / 2);
}

}  // namespace
}  // namespace orvalin::cli
