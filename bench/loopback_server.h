// A server of this project on 127.0.0.1 for the client benchmarks: made
// once per process in the process's bench folder with an administrator, and
// client connections logged in as that administrator. Also a plain OpenSSL
// TLS 1.3 peer on the same certificate files that answers every frame it
// reads with one short frame, as the ceiling of bulk sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bench/bench_util.h"
#include "core/net/client.h"
#include "core/serve/server.h"
#include "core/serve/session.h"

namespace orvbench {

inline constexpr const char* kAdmin = "bench";
inline constexpr const char* kAdminPassword = "bench-password";

struct Loopback {
  std::string error;
  std::filesystem::path dir;
  std::optional<orvalin::server::Running> running;
  std::filesystem::path ca;

  const std::string& address() const { return running->address(); }
  orvalin::server::Shared& shared() { return *running->shared(); }

  // A new connection logged in as the administrator.
  orvalin::Result<orvalin::client::Client> connect() const {
    return orvalin::client::Client::connect(running->address(), ca, kAdmin, kAdminPassword);
  }
  // A remote session on a new connection; none (and `why` set) on failure.
  std::optional<orvalin::session::Session> session(std::string& why) const {
    auto c = connect();
    if (!c) {
      why = c.error().to_string();
      return std::nullopt;
    }
    return orvalin::session::Session::remote(std::move(*c), kAdmin);
  }
};

// Printable text of `bytes` bytes that starts with its number, so that no
// two are equal and none needs escaping in a frame.
inline std::string numbered_text(uint64_t n, size_t bytes) {
  std::string t = std::to_string(n) + " ";
  while (t.size() < bytes) t += "the quick brown fox jumps over the lazy dog ";
  t.resize(bytes);
  return t;
}

// The process's server, started by the first call; `error` says why not.
inline Loopback& loopback(std::string_view program) {
  static Loopback* w = [program] {
    ::signal(SIGPIPE, SIG_IGN);
    auto* out = new Loopback;
    const std::filesystem::path& root = process_folder(program);
    if (root.empty()) {
      out->error = no_folder();
      return out;
    }
    out->dir = root / "srv";
    if (auto made = orvalin::server::init(out->dir, kAdmin, kAdminPassword, {"127.0.0.1"}, "Bench"); !made) {
      out->error = made.error().to_string();
      return out;
    }
    orvalin::server::Limits limits;
    limits.refusal_delay = std::chrono::milliseconds(0);
    auto r = orvalin::server::Running::start(out->dir, "127.0.0.1:0", limits);
    if (!r) {
      out->error = r.error().to_string();
      return out;
    }
    out->running.emplace(std::move(*r));
    out->ca = orvalin::tls::tls_dir(out->dir) / "ca.crt";
    return out;
  }();
  return *w;
}

// ---- The plain peer ----

inline bool ssl_read_full(SSL* ssl, char* p, size_t n) {
  while (n > 0) {
    const int r = SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool ssl_write_full(SSL* ssl, const char* p, size_t n) {
  while (n > 0) {
    const int r = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline std::string frame_head(size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Reads one length-prefixed frame into `out`.
inline bool ssl_read_frame(SSL* ssl, std::string& out) {
  char head[4];
  if (!ssl_read_full(ssl, head, 4)) return false;
  const uint32_t n = (uint32_t{static_cast<uint8_t>(head[0])} << 24) | (uint32_t{static_cast<uint8_t>(head[1])} << 16) |
                     (uint32_t{static_cast<uint8_t>(head[2])} << 8) | static_cast<uint8_t>(head[3]);
  out.resize(n);
  return ssl_read_full(ssl, out.data(), n);
}

class PlainPeer {
 public:
  // Serves on a loopback port with the server's certificate and key; every
  // frame read gets `reply` (framed) back.
  PlainPeer(const Loopback& w, std::string reply) : reply_(frame_head(reply.size()) + reply) {
    const auto t = orvalin::tls::tls_dir(w.dir);
    server_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(server_, TLS1_3_VERSION);
    SSL_CTX_use_certificate_file(server_, (t / "server.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(server_, (t / "server.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_num_tickets(server_, 0);
    client_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client_, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(client_, w.ca.c_str(), nullptr);
    SSL_CTX_set_verify(client_, SSL_VERIFY_PEER, nullptr);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([this, c] {
          SSL* ssl = SSL_new(server_);
          SSL_set_fd(ssl, c);
          std::string in;
          if (SSL_accept(ssl) == 1) {
            while (ssl_read_frame(ssl, in) && ssl_write_full(ssl, reply_.data(), reply_.size())) {
            }
          }
          SSL_free(ssl);
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  // Lives for the process: its threads hold `this`.
  PlainPeer(const PlainPeer&) = delete;
  PlainPeer& operator=(const PlainPeer&) = delete;

  // A connected client; null on failure. The caller frees it with close().
  SSL* open() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return nullptr;
    }
    SSL* ssl = SSL_new(client_);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      close(ssl);
      return nullptr;
    }
    return ssl;
  }
  static void close(SSL* ssl) {
    const int fd = SSL_get_fd(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

 private:
  std::string reply_;
  SSL_CTX* server_ = nullptr;
  SSL_CTX* client_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace orvbench
