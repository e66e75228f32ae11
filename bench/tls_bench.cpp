// TLS of the client connection beside a plain OpenSSL pair using the same
// certificate files: full TLS 1.3 handshakes, and a small request round trip
// on loopback (ours: a frame written and a frame read back by an echoing
// server, JSON on both ends; plain: the same bytes echoed with SSL_read and
// SSL_write). Certificate generation (CA and server, both written to disk)
// is timed on its own. Same library underneath, so ours should stay within
// 0.9x of the plain pair.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/protocol/frame.h"
#include "core/net/tls.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalin;

// Never destroyed: the exit handler that removes it runs after the
// destructors of function statics.
fs::path* g_dir = nullptr;

// The first call makes the directory and registers its removal at exit; later calls return the
// same path. There is no lock around the check of g_dir.
fs::path work_dir() {
  if (g_dir == nullptr) {
    std::string t = (fs::temp_directory_path() / "orv_tls_bench.XXXXXX").string();
    // mkdtemp replaces the X's inside t itself, so t holds the real name afterwards. On failure
    // the path is left empty, which the exit handler checks before it removes anything.
    g_dir = new fs::path(::mkdtemp(t.data()) != nullptr ? t : std::string());
    std::atexit([] {
      std::error_code ec;
      if (!g_dir->empty()) fs::remove_all(*g_dir, ec);
    });
  }
  return *g_dir;
}

// The server directory the pairs share, made once.
const fs::path& server_dir() {
  // The initializer runs once, on the first call. Ignoring SIGPIPE there makes a write to a
  // connection the peer has closed return an error instead of ending the process.
  static fs::path dir = [] {
    ::signal(SIGPIPE, SIG_IGN);
    fs::path p = work_dir() / "srv";
    (void)tls::init_server_tls(p, {"bench.example", "127.0.0.1"});
    return p;
  }();
  return dir;
}

// The port in the zeroed address is 0, so the kernel picks a free one; getsockname then reads it
// back for the caller, who owns the returned descriptor.
int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, small frames could be held back by Nagle's algorithm and the round trips would
  // measure that delay.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Accepts connections until stopped and hands each socket to `serve`.
class Server {
 public:
  // The socket is already listening when the constructor returns, so a client may connect before
  // the thread reaches accept4. Connections are served one at a time on that thread: the next
  // waits in the backlog until `serve` returns. Whatever `serve` captures by reference must
  // outlive this object.
  explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve_(c);
      }
    });
  }
  ~Server() {
    // The flag is set before the extra connection that wakes accept4, so the thread sees it and
    // returns. The join also waits for a running `serve`, so a client must end its connection
    // before the server is destroyed. The listening socket is closed last because the thread uses
    // it until then.
    stop_ = true;
    ::close(connect_loopback(port_));
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- Ours ----

void ours_serve(const tls::ServerConfig& config, int fd) {
  // A failed accept ends only this connection; the server's loop goes on to the next.
  auto s = tls::Stream::accept(config, tls::TcpStream(fd));
  if (!s) return;
  for (;;) {
    auto m = protocol::read_msg(*s);
    // A failed read, a read that yields no message and a failed write each end the session.
    if (!m || !*m || !protocol::write_msg(*s, **m)) return;
  }
}

void BM_Handshake_Ours(benchmark::State& state) {
  auto sc = tls::server_config(server_dir());
  auto cc = tls::client_config(tls::tls_dir(server_dir()) / "ca.crt");
  if (!sc || !cc) return state.SkipWithError("configuration");
  Server server([&](int fd) { ours_serve(*sc, fd); });
  const auto name = *tls::server_name(server.addr());
  for (auto _ : state) {
    // The TCP connect is inside the timed loop, as in the plain benchmark, so both figures include
    // it.
    auto s = tls::Stream::connect(*cc, server.addr(), name, tls::TcpStream(connect_loopback(server.port())));
    if (!s) return state.SkipWithError(s.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// Part of the work happens on the server's thread, so the rate is taken from wall time, not from
// this thread's CPU time.
BENCHMARK(BM_Handshake_Ours)->UseRealTime();

void BM_RoundTrip_Ours(benchmark::State& state) {
  auto sc = tls::server_config(server_dir());
  auto cc = tls::client_config(tls::tls_dir(server_dir()) / "ca.crt");
  if (!sc || !cc) return state.SkipWithError("configuration");
  Server server([&](int fd) { ours_serve(*sc, fd); });
  // Connected once before the loop, so only the frames are timed. Being declared after the server,
  // the stream is destroyed first, before the server's destructor joins its thread.
  auto s = tls::Stream::connect(*cc, server.addr(), *tls::server_name(server.addr()),
                                tls::TcpStream(connect_loopback(server.port())));
  if (!s) return state.SkipWithError(s.error().to_string().c_str());
  const orvdb::val::Val req = protocol::map({{"op", "get"}, {"realm", 1}, {"u", 2}, {"v", 3}, {"lane", "NL"}});
  for (auto _ : state) {
    if (!protocol::write_msg(*s, req)) return state.SkipWithError("write");
    auto back = protocol::read_msg(*s);
    if (!back || !*back) return state.SkipWithError("read");
    benchmark::DoNotOptimize(*back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip_Ours)->UseRealTime();

// ---- Plain OpenSSL ----

SSL_CTX* plain_server_ctx() {
  const fs::path t = tls::tls_dir(server_dir());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, (t / "server.crt").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, (t / "server.key").c_str(), SSL_FILETYPE_PEM);
  X509* ca = nullptr;
  if (FILE* f = std::fopen((t / "ca.crt").c_str(), "r")) {
    ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  // The add0 call takes over the reference to ca, so it is not freed here; SSL_CTX_free releases
  // it.
  SSL_CTX_add0_chain_cert(ctx, ca);
  return ctx;
}

SSL_CTX* plain_client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, (tls::tls_dir(server_dir()) / "ca.crt").c_str(), nullptr);
  // The client checks the server's certificate against ca.crt, so that work is part of the timed
  // handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

void plain_serve(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    for (;;) {
      // Echoes whatever each read returns, without regard to frame boundaries; a closed connection
      // or an error gives n <= 0 and ends the loop.
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || SSL_write(ssl, buf, n) != n) break;
    }
    SSL_shutdown(ssl);
  }
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  SSL_free(ssl);
  ::close(fd);
  // The error queue belongs to the thread, which serves the next connection too; leftover entries
  // could distort SSL_get_error there.
  ERR_clear_error();
}

void BM_Handshake_Plain(benchmark::State& state) {
  SSL_CTX* sctx = plain_server_ctx();
  SSL_CTX* cctx = plain_client_ctx();
  {
    // The inner scope joins the server's thread before the contexts it uses are freed.
    Server server([&](int fd) { plain_serve(sctx, fd); });
    for (auto _ : state) {
      const int fd = connect_loopback(server.port());
      SSL* ssl = SSL_new(cctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) {
        state.SkipWithError("handshake");
        SSL_free(ssl);
        ::close(fd);
        // Leaves the loop instead of returning, so the contexts are still freed below.
        break;
      }
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations());
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
}
BENCHMARK(BM_Handshake_Plain)->UseRealTime();

void BM_RoundTrip_Plain(benchmark::State& state) {
  SSL_CTX* sctx = plain_server_ctx();
  SSL_CTX* cctx = plain_client_ctx();
  {
    Server server([&](int fd) { plain_serve(sctx, fd); });
    const int fd = connect_loopback(server.port());
    SSL* ssl = SSL_new(cctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      // The bytes of the same request frame.
      std::string payload = R"({"lane":"NL","op":"get","realm":1,"u":2,"v":3})";
      std::string frame(4, '\0');
      // The frame starts with a four-byte big-endian length. The payload is 46 bytes, so only the
      // last byte is non-zero and the frame is 50 bytes; one byte is enough up to 255.
      frame[3] = static_cast<char>(payload.size());
      frame += payload;
      std::string back(frame.size(), '\0');
      for (auto _ : state) {
        if (SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) <= 0) {
          state.SkipWithError("write");
          break;
        }
        size_t got = 0;
        // SSL_read may return fewer bytes than asked for, so the echo is gathered piece by piece
        // until the whole frame is back.
        while (got < back.size()) {
          const int n = SSL_read(ssl, back.data() + got, static_cast<int>(back.size() - got));
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        benchmark::DoNotOptimize(back);
      }
      SSL_shutdown(ssl);
    } else {
      state.SkipWithError("handshake");
    }
    SSL_free(ssl);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
}
BENCHMARK(BM_RoundTrip_Plain)->UseRealTime();

// ---- Certificate generation ----

void BM_InitServerTls(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    // A fresh directory name for each iteration, so no run finds the files of an earlier one.
    const fs::path dir = work_dir() / ("gen" + std::to_string(n++));
    auto fp = tls::init_server_tls(dir, {"nas", "192.168.1.20"});
    if (!fp) return state.SkipWithError(fp.error().to_string().c_str());
    // Removing the files is kept out of the measured time.
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InitServerTls)->Unit(benchmark::kMillisecond);

}  // namespace
