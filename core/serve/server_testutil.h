// A server directory made and run on loopback for the server's tests, with
// the project's client and raw TLS connections to talk to it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/net/client.h"
#include "core/protocol/auth.h"
#include "core/protocol/frame.h"
#include "core/serve/server.h"
#include "core/net/tls.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::server::testutil {

namespace fs = std::filesystem;
using orvdb::val::Val;

inline std::string key_of(const error::Error& e) { return error_test::key_of(e); }
template <class T>
std::string key_of(const Result<T>& r) {
  return r ? std::string("ok") : key_of(r.error());
}
using error_test::param;

// Entries of a /proc folder (descriptors, threads).
inline size_t proc_count(const char* path) {
  size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Polls `ok` for up to `guard`; a hang guard, not a timing assertion.
template <class F>
bool eventually(F ok, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok();
}

inline client::ConnectOpts opts(model::ClientKind client = model::ClientKind::cli, bool want_token = false,
                                std::string instance = "") {
  client::ConnectOpts o;
  o.client = client;
  o.want_token = want_token;
  o.instance = std::move(instance);
  return o;
}
inline protocol::req::Login login_req(std::vector<int64_t> protocols, protocol::Credential credential) {
  protocol::req::Login l;
  l.protocols = std::move(protocols);
  l.credential = std::move(credential);
  return l;
}
template <class F>
protocol::req::UserUpdate update(std::string name, F set) {
  protocol::req::UserUpdate u;
  u.name = std::move(name);
  set(u);
  return u;
}
template <class F>
protocol::req::SettingsSet settings(F set) {
  protocol::req::SettingsSet s;
  set(s);
  return s;
}

inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kAdminPassword = "admin-password";

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "srv";
    auto made = init(dir_, kAdmin, kAdminPassword, {"localhost", "127.0.0.1"}, "Test server");
    ASSERT_TRUE(made) << made.error().to_string();
  }
  void TearDown() override { running_.reset(); }

  // Short waits by default; the password check stays Argon2 and is counted.
  virtual Limits limits() {
    Limits l;
    l.refusal_delay = std::chrono::milliseconds(0);
    l.accept_idle = std::chrono::milliseconds(20);
    l.verify = [this](std::string_view pw, std::string_view phc) {
      ++verifications_;
      return auth::verify_password(pw, phc);
    };
    return l;
  }
  void start() {
    auto r = Running::start(dir_, "127.0.0.1:0", limits());
    ASSERT_TRUE(r) << r.error().to_string();
    running_.emplace(std::move(*r));
  }
  Shared& shared() { return *running_->shared(); }
  const std::string& addr() { return running_->address(); }
  fs::path ca() const { return tls::tls_dir(dir_) / "ca.crt"; }

  // An operation run by the server's own computer (the desktop's hosted way).
  void local(protocol::Request r) {
    auto out = shared().execute(ops::Ctx::local(kAdmin), std::move(r));
    ASSERT_TRUE(out) << out.error().to_string();
  }

  Result<client::Client> connect(std::string_view user, std::string_view password, client::ConnectOpts o = opts()) {
    return client::Client::connect_with(addr(), ca(), protocol::req::PasswordLogin{std::string(user), std::string(password)},
                                        o);
  }
  Result<client::Client> connect_token(const std::string& token, client::ConnectOpts o = opts()) {
    return client::Client::connect_with(addr(), ca(), protocol::req::TokenLogin{token}, o);
  }

  // A TCP connection to the server from the loopback address `from` (all of
  // 127/8 is this machine): one address has only its share of the places
  // before login, so many clients at once come from several.
  std::optional<tls::TcpStream> tcp_from(const std::string& from) {
    tls::TcpStream s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in src{};
    src.sin_family = AF_INET;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(std::stoi(addr().substr(addr().rfind(':') + 1))));
    if (!s.valid() || ::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr) != 1 ||
        ::bind(s.fd(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(s.fd(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
      return std::nullopt;
    return s;
  }
  // The client's login over such a connection.
  Result<client::Client> connect_from(const std::string& from, const protocol::Credential& credential,
                                      client::ConnectOpts o = opts()) {
    auto tcp = tcp_from(from);
    if (!tcp) return fail(error::Error::io_errno(errno));
    ORV_TRY(tcp->set_timeouts(10'000, 10'000));
    ORV_ASSIGN(tls::ClientConfig cfg, tls::client_config(ca()));
    ORV_ASSIGN(tls::ServerName name, tls::server_name(addr()));
    ORV_ASSIGN(tls::Stream s, tls::Stream::connect(cfg, addr(), name, std::move(*tcp)));
    return client::Client::login(std::make_unique<tls::Stream>(std::move(s)), addr(), credential, o);
  }

  // A TLS connection that has not logged in; reads and writes give up after
  // 10 s (hang guard).
  std::optional<tls::Stream> raw() {
    auto cfg = tls::client_config(ca());
    auto name = tls::server_name(addr());
    auto tcp = client::connect_tcp(addr());
    if (!cfg || !name || !tcp || !tcp->set_timeouts(10'000, 10'000)) return std::nullopt;
    auto s = tls::Stream::connect(*cfg, addr(), *name, std::move(*tcp));
    if (!s) return std::nullopt;
    return std::move(*s);
  }
  // One frame out, the reply in (nullopt: the server closed).
  Result<std::optional<Val>> exchange(tls::Stream& s, const Val& v) {
    ORV_TRY(protocol::write_msg(s, v));
    return protocol::read_msg(s);
  }

  orvtest::TempDir tmp_;
  fs::path dir_;
  std::optional<Running> running_;
  std::atomic<int> verifications_{0};
};

// Whether the peer closed: a read gives the end (or a reset) within the
// hang guard of the socket's read time-out.
inline bool peer_closed(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
  }
}

}  // namespace orvalin::server::testutil
