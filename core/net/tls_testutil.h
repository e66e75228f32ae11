// Loopback helpers for the TLS and client tests (tests only): a listener on
// 127.0.0.1 with a free port, a plain TCP connect to it, and a recording
// pass-through of the file layer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/net/socket.h"
#include "engine/platform/fs.h"

namespace orvalin::tls_test {

// A closed peer must not kill the test process; the programs do the same
// at start.
inline void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

class Listener {
 public:
  // Any failure leaves port_ at 0 instead of throwing, so a port() of 0 means that nothing is
  // listening.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so tests that run side by side do not collide on a
    // fixed number.
    a.sin_port = 0;
    // The checks stop at the first failure. A descriptor that was opened before it stays in fd_,
    // and the destructor closes it.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has replaced the requested 0 in the address with the port really bound, in
    // network byte order.
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, because two owners of fd_ would close the same descriptor twice.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  tls::TcpStream accept() const {
    // Blocks until a client connects. The flag is given again because an accepted socket does not
    // inherit close-on-exec from the listener.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    tls::TcpStream s(c);
    // The timeouts are set only on a real descriptor; after a failed accept the stream simply
    // wraps -1.
    if (c >= 0) (void)s.set_timeouts(10000, 10000);
    return s;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Connects by blocking TCP to a port on the loopback address, usually one taken from
// Listener::port(). A failure gives back a default-constructed stream, so the caller has to check
// what it got.
inline tls::TcpStream connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A failed socket call needs no branch of its own, since connect on -1 fails as well and ends
  // here.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return tls::TcpStream();
  }
  tls::TcpStream s(fd);
  (void)s.set_timeouts(10000, 10000);
  return s;
}

// Passes every call to `base` and records the opens with their flags and
// modes.
class OpenRecorder final : public orvdb::platform::Fs {
 public:
  struct Open {
    std::string path;
    int flags;
    mode_t mode;
  };
  // Keeps a reference to `base`, which must therefore outlive the recorder.
  explicit OpenRecorder(orvdb::platform::Fs& base) : b_(base) {}
  std::vector<Open> opens;

  int open(const char* p, int f, mode_t m) override {
    // Recorded before the call is passed on, so opens that fail are in the list too. The path is
    // copied into a string and stays valid after the caller's buffer is gone.
    opens.push_back({p, f, m});
    return b_.open(p, f, m);
  }
  int close(int fd) override { return b_.close(fd); }
  ssize_t pread(int fd, void* b, size_t n, off_t o) override { return b_.pread(fd, b, n, o); }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override { return b_.pwrite(fd, b, n, o); }
  int fsync(int fd) override { return b_.fsync(fd); }
  int fdatasync(int fd) override { return b_.fdatasync(fd); }
  int ftruncate(int fd, off_t len) override { return b_.ftruncate(fd, len); }
  int fstat(int fd, struct stat* st) override { return b_.fstat(fd, st); }
  int fchmod(int fd, mode_t m) override { return b_.fchmod(fd, m); }
  int flock(int fd, int op) override { return b_.flock(fd, op); }
  int stat(const char* p, struct stat* st) override { return b_.stat(p, st); }
  int lstat(const char* p, struct stat* st) override { return b_.lstat(p, st); }
  int rename(const char* a, const char* b) override { return b_.rename(a, b); }
  int rename_noreplace(const char* a, const char* b) override { return b_.rename_noreplace(a, b); }
  int link(const char* a, const char* b) override { return b_.link(a, b); }
  int unlink(const char* p) override { return b_.unlink(p); }
  int mkdir(const char* p, mode_t m) override { return b_.mkdir(p, m); }
  int statvfs(const char* p, struct statvfs* st) override { return b_.statvfs(p, st); }

 private:
  orvdb::platform::Fs& b_;
};

// The DNS names a certificate file is made for, in order.
inline std::vector<std::string> alt_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return names;
  // Reads the first certificate in the file; further ones in a chain are not looked at.
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return names;
  // Gives a decoded copy that must be freed here, or null when the certificate has no such
  // extension, which the loop condition catches.
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(general, i);
    if (n->type != GEN_DNS) continue;
    // Built from pointer and length, because an ASN.1 string need not end in a null byte. The copy
    // outlives the frees below.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
  }
  GENERAL_NAMES_free(general);
  X509_free(cert);
  return names;
}

}  // namespace orvalin::tls_test
