// A scripted TLS peer on loopback for client-side tests (tests only): it
// accepts one connection, answers each request it reads with the next step
// of its script and records every request. Also a test CA with its server
// identity for such peers.
#pragma once

#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/protocol/frame.h"
#include "core/protocol/stream_testutil.h"
#include "core/net/tls.h"
#include "core/net/tls_testutil.h"
#include "core/store/error.h"
#include "core/store/error_testutil.h"
#include "engine/value/crypto.h"
#include "engine/value/val.h"
#include "testing/testing.h"

namespace orvalin::client_test {

// What the peer does after reading a request.
struct Step {
  enum Kind { Reply, CleanEndInHeader, UncleanEndInHeader, CloseAtOnce, Garbage } kind = Reply;
  std::string json;
};
inline Step reply(std::string j) { return Step{Step::Reply, std::move(j)}; }

// A TLS server on loopback answering the requests of one connection from a
// table; it records every request it read.
class Peer {
 public:
  Peer(tls::ServerConfig config, std::vector<Step> steps) : steps_(std::move(steps)) {
    thread_ = std::thread([this, config] { run(config); });
  }
  ~Peer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string addr() const { return listener_.addr(); }
  // Read them only after join().
  std::vector<orvdb::val::Val> requests;

 private:
  void run(const tls::ServerConfig& config) {
    tls::TcpStream sock = listener_.accept();
    const int raw = sock.fd();
    auto s = tls::Stream::accept(config, std::move(sock));
    if (!s) return;
    auto take = [&]() {
      auto m = protocol::read_msg(*s);
      if (!m || !*m) return false;
      requests.push_back(std::move(**m));
      return true;
    };
    for (const Step& step : steps_) {
      if (!take()) return;
      const std::string two("\0\0", 2);
      switch (step.kind) {
        case Step::Reply:
          if (!s->write_all(orvdb::crypto::as_bytes(protocol_test::frame_bytes(step.json))) || !s->flush()) return;
          break;
        case Step::CleanEndInHeader:
          (void)s->write_all(orvdb::crypto::as_bytes(two));
          (void)s->flush();
          s->close_notify();
          return;
        case Step::UncleanEndInHeader:
          (void)s->write_all(orvdb::crypto::as_bytes(two));
          (void)s->flush();
          ::shutdown(raw, SHUT_RDWR);
          return;
        case Step::CloseAtOnce:
          return;
        case Step::Garbage:
          ::send(raw, "not a TLS record at all", 23, MSG_NOSIGNAL);
          ::shutdown(raw, SHUT_WR);
          while (take()) {
          }
          return;
      }
    }
    while (take()) {
    }
  }

  tls_test::Listener listener_;
  std::vector<Step> steps_;
  std::thread thread_;
};

// A test CA with a server identity for "nas.example", made once per test
// suite: the server side for peers, the trusted CA for clients.
class PeerTls {
 public:
  PeerTls() {
    tls_test::ignore_sigpipe();
    ok_ = tls::init_server_tls(dir_ / "srv", {"nas.example"}).has_value();
    auto c = tls::server_config(dir_ / "srv");
    ok_ = ok_ && c.has_value();
    if (c) config_.emplace(std::move(*c));
  }
  // False when the identity could not be made; the suite must stop then.
  bool ok() const { return ok_; }
  const tls::ServerConfig& config() const { return *config_; }
  std::filesystem::path ca() const { return tls::tls_dir(dir_ / "srv") / "ca.crt"; }

 private:
  orvtest::TempDir dir_;
  bool ok_ = false;
  std::optional<tls::ServerConfig> config_;
};

// "<ok>", or the error's key, whether made here or sent by the server.
template <class T>
std::string key(const Result<T>& r) {
  return error_test::key_of(r);
}

// A login reply for "ann", an ordinary human user.
inline constexpr const char* kLoginOk =
    R"({"ok":true,"user":"ann","role":"user","kind":"human","session_id":7,"protocol":2})";

}  // namespace orvalin::client_test
