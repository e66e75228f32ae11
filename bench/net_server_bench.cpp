// The network server on loopback, driven by the project's client: a `get`
// of a 100-byte cell at 1, 4, 16 and 64 connections (requests/s and p99)
// beside a plain OpenSSL TLS 1.3 echo server answering the same frames with
// a reply of the same size, as ceiling (goals: at least 0.5x of it at 1
// connection, 0.25x at 16 with the one store lock; p99 at 16 within 4x).
// Also: a password login (Argon2 included), refused logins for an unknown
// and a known name with the refusal delay at 0 (their times should differ
// by under a quarter of one verification), 48 clients x 300 mixed requests,
// the put-to-wake latency of a long-poll (goal: p99 under 5 ms) and the
// peak memory after 64 password logins.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/net/client.h"
#include "core/serve/server.h"

namespace {

using namespace orvalin;
namespace req = protocol::req;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "orv_net_server_bench";
// The first field is the realm: world() creates realm 3 before it puts this cell, and the gets in
// both the latency and the load benchmark read it back. Change the two together.
const model::Addr kCell{3, 1, 100'000'000, model::Lane::NL};
constexpr const char* kPassword = "bench-password";

// State shared by the benchmarks, filled once by world(). A non-empty error means setup stopped
// part way, and then running, token and ca may still be unset, so a benchmark checks error before
// it touches them.
struct World {
  std::string error;
  std::string dir;
  std::optional<server::Running> running;
  std::string token;
  std::filesystem::path ca;
};

// Builds the store, server and token on the first call. Initialisation of a function-local static
// is thread-safe, so when 64 benchmark threads arrive together one does the setup and the rest
// block until it is done. The object is never deleted, which keeps the server up until the process
// ends and its address valid for detached threads.
World& world() {
  static World* w = [] {
    auto* out = new World;
    const std::filesystem::path& root = orvbench::process_folder(kProgram);
    if (root.empty()) {
      out->error = orvbench::no_folder();
      return out;
    }
    out->dir = (root / "srv").string();
    if (auto made = server::init(out->dir, "bench", kPassword, {"127.0.0.1"}, "Bench"); !made) {
      out->error = made.error().to_string();
      return out;
    }
    server::Limits limits;
    limits.refusal_delay = std::chrono::milliseconds(0);
    // Port 0 lets the system pick a free port, so the clients have to ask running->address() for
    // the real one.
    auto r = server::Running::start(out->dir, "127.0.0.1:0", limits);
    if (!r) {
      out->error = r.error().to_string();
      return out;
    }
    out->running.emplace(std::move(*r));
    out->ca = tls::tls_dir(out->dir) / "ca.crt";
    const ops::Ctx ctx = ops::Ctx::local("bench");
    // Setup goes straight to the server's shared state, without a connection. The || below stops
    // at the first failure, so the put is tried only once its realm exists.
    auto& shared = *out->running->shared();
    req::RealmCreate realm;
    realm.realm = 3;
    realm.name = "notes";
    if (!shared.execute(ctx, realm) ||
        !shared.execute(ctx, req::Put{.addr = kCell, .text = std::string(100, 'x'), .expect = std::nullopt})) {
      out->error = "store setup failed";
      return out;
    }
    client::ConnectOpts o;
    // One password login here buys a token that token_client() reuses. The connections of the get,
    // load and wake benchmarks therefore do not pay for a password verification each.
    o.want_token = true;
    auto c = client::Client::connect_with(out->running->address(), out->ca, req::PasswordLogin{"bench", kPassword}, o);
    if (!c) {
      out->error = c.error().to_string();
      return out;
    }
    out->token = c->token()->first;
    return out;
  }();
  return *w;
}

// Opens a new connection per call, so each benchmark thread has its own. Call it only after
// world().error was found empty, because it dereferences running.
Result<client::Client> token_client() {
  World& w = world();
  return client::Client::connect_with(w.running->address(), w.ca, req::TokenLogin{w.token}, client::ConnectOpts{});
}

// Per-request latencies of all threads of one run; the last thread to hand
// in its share reports the 99th percentile.
struct Latencies {
  std::mutex mu;
  std::vector<double> us;
  int handed = 0;
  void hand_in(benchmark::State& state, const std::vector<double>& mine) {
    std::lock_guard<std::mutex> g(mu);
    us.insert(us.end(), mine.begin(), mine.end());
    // Only the last of state.threads() callers goes on. The library sums a plain counter over the
    // threads, so setting it in one thread reports the value itself and not a multiple of it.
    if (++handed < state.threads()) return;
    if (!us.empty()) {
      std::sort(us.begin(), us.end());
      // Index into the sorted samples: with 1000 of them 1000 * 99 / 100 = 990, the 991st
      // smallest; with a single one it is 0.
      state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    // The object is static in its benchmark and the library calls that function again for other
    // iteration and thread counts, so samples and count must start from nothing each time.
    us.clear();
    handed = 0;
  }
};

void BM_Get_Server(benchmark::State& state) {
  static Latencies lat;
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  // Connecting and logging in happen before the loop, where the library's timer is not yet
  // running, so the figures cover requests alone.
  auto c = token_client();
  if (!c) return state.SkipWithError(c.error().to_string().c_str());
  std::vector<double> mine;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = c->get_text(kCell);
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!got) return state.SkipWithError(got.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  lat.hand_in(state, mine);
}
// Wall-clock time is what counts here: a client blocked on its socket uses hardly any CPU time,
// and a rate based on that would come out far too high.
BENCHMARK(BM_Get_Server)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();

// ---- The ceiling: plain OpenSSL, the same frames ----

struct Plain {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  int listen_fd = -1;
  uint16_t port = 0;
  std::string request;  // a get frame as the client sends it
  std::string reply;    // a reply frame of the size the server sends
};

// Puts the payload length in front as four bytes, highest first, not counting those four: 300
// bytes give 00 00 01 2C. read_frame() is the inverse.
std::string frame(const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  return f + payload;
}

// SSL_read may deliver less than asked for, so this loops until n bytes are there. False means the
// peer closed or an error came, and the buffer may then be partly filled. With n = 0 it returns
// true without reading.
bool read_full(SSL* ssl, char* p, size_t n) {
  while (n > 0) {
    const int r = SSL_read(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool read_frame(SSL* ssl, std::string& out) {
  char head[4];
  if (!read_full(ssl, head, 4)) return false;
  // The casts to uint8_t matter where char is signed: a length byte of C8 would otherwise widen to
  // FFFFFFC8 and overwrite the higher bytes with ones.
  const uint32_t n = (uint32_t{static_cast<uint8_t>(head[0])} << 24) | (uint32_t{static_cast<uint8_t>(head[1])} << 16) |
                     (uint32_t{static_cast<uint8_t>(head[2])} << 8) | static_cast<uint8_t>(head[3]);
  out.resize(n);
  return read_full(ssl, out.data(), n);
}

Plain& plain() {
  static Plain* p = [] {
    auto* out = new Plain;
    // The certificate, key and CA files come from the server folder that world() creates, so it
    // has to run first. If it failed, the contexts stay null.
    World& w = world();
    if (!w.error.empty()) return out;
    const auto t = tls::tls_dir(w.dir);
    out->server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(out->server, TLS1_3_VERSION);
    SSL_CTX_use_certificate_file(out->server, (t / "server.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(out->server, (t / "server.key").c_str(), SSL_FILETYPE_PEM);
    // Without session tickets the server sends nothing of its own after the handshake, and the
    // stream carries just the replies.
    SSL_CTX_set_num_tickets(out->server, 0);
    out->client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(out->client, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(out->client, w.ca.c_str(), nullptr);
    SSL_CTX_set_verify(out->client, SSL_VERIFY_PEER, nullptr);
    out->request = frame(*protocol::Request(req::Get{.addr = kCell}).to_val().to_json());
    out->reply = frame(*protocol::ok({{"text", orvdb::val::Val(std::string(100, 'x'))}}).to_json());
    out->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind takes any free port; getsockname below reads back which
    // one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(out->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(out->listen_fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(out->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    out->port = ntohs(a.sin_port);
    std::thread([out] {
      for (;;) {
        const int c = ::accept4(out->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Turns off Nagle's algorithm, which could hold back a small reply until earlier data is
        // acknowledged. The client side sets the same option.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([out, c] {
          SSL* ssl = SSL_new(out->server);
          SSL_set_fd(ssl, c);
          std::string in;
          if (SSL_accept(ssl) == 1) {
            // The request is read whole but not parsed; the same prepared reply answers every
            // frame, which leaves TLS and socket work as the cost. The loop ends when the client
            // closes or a write fails.
            while (read_frame(ssl, in) && SSL_write(ssl, out->reply.data(), static_cast<int>(out->reply.size())) > 0) {
            }
          }
          SSL_free(ssl);
          ::close(c);
        }).detach();
      }
    }).detach();
    return out;
  }();
  return *p;
}

void BM_Get_PlainTlsCeiling(benchmark::State& state) {
  static Latencies lat;
  Plain& p = plain();
  if (p.server == nullptr) return state.SkipWithError(world().error.c_str());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(p.port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return state.SkipWithError("connect");
  SSL* ssl = SSL_new(p.client);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) return state.SkipWithError("handshake");
  std::vector<double> mine;
  std::string back;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // On a blocking socket with the default mode SSL_write succeeds only once the whole frame is
    // written, so no loop is needed around it.
    if (SSL_write(ssl, p.request.data(), static_cast<int>(p.request.size())) <= 0 || !read_frame(ssl, back)) {
      state.SkipWithError("round trip");
      // Leaves by break and not by return, so the connection is still released below and hand_in()
      // still counts this thread.
      break;
    }
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  lat.hand_in(state, mine);
}
BENCHMARK(BM_Get_PlainTlsCeiling)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();

// ---- Logins ----

void BM_Login_Password(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    // Each iteration covers a new connection, TLS handshake and password login, and also the
    // closing of the client, which goes out of scope inside the loop.
    auto c = client::Client::connect_with(w.running->address(), w.ca, req::PasswordLogin{"bench", kPassword},
                                          client::ConnectOpts{});
    if (!c) return state.SkipWithError(c.error().to_string().c_str());
  }
}
BENCHMARK(BM_Login_Password)->Unit(benchmark::kMillisecond)->UseRealTime();

// A refused login; arg 0 an unknown name, 1 a known one.
void BM_Login_Refused(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  // Both cases send the same wrong password, so the name is the only difference between the two
  // timings.
  const std::string user = state.range(0) == 0 ? "nobody" : "bench";
  for (auto _ : state) {
    auto c = client::Client::connect_with(w.running->address(), w.ca, req::PasswordLogin{user, "wrong-password"},
                                          client::ConnectOpts{});
    if (c) return state.SkipWithError("a wrong password was taken");
  }
}
BENCHMARK(BM_Login_Refused)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Load ----

void BM_Load_48x300(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  // Kept across calls so that every round writes to addresses of its own.
  static uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < 48; ++c) {
      // c is captured by value because the loop goes on changing it; the rest is by reference,
      // which holds since the threads are joined before those locals end.
      ts.emplace_back([&, c] {
        auto cl = token_client();
        if (!cl) {
          ++wrong;
          return;
        }
        // Gives each client its own number: round 1 uses 1100 to 1147, round 2 starts at 1200.
        // With 48 clients, fewer than the step of 100, rounds cannot overlap.
        const uint64_t u = 1000 + round * 100 + static_cast<uint64_t>(c);
        for (int i = 0; i < 300; ++i) {
          const model::Addr a{3, u, static_cast<uint64_t>(100'000'000 + i), model::Lane::NL};
          bool ok = true;
          // Over 300 steps this makes 100 puts, 100 gets and 100 status calls per client. Puts use
          // distinct addresses, while the gets all read the one shared cell.
          switch (i % 3) {
            case 0: ok = cl->put_text_if(a, "load text", std::nullopt).has_value(); break;
            case 1: ok = cl->get_text(kCell).has_value(); break;
            default: ok = cl->status().has_value();
          }
          if (!ok) ++wrong;
        }
      });
    }
    for (auto& t : ts) t.join();
    if (wrong.load() != 0) return state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * 48 * 300);
}
BENCHMARK(BM_Load_48x300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Put to wake ----

void BM_PutToWake(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto writer = token_client();
  // The waiter needs its own connection, as it sits blocked in wait_health while the writer puts.
  auto watcher = token_client();
  if (!writer || !watcher) return state.SkipWithError("login");
  auto head = watcher->status();
  if (!head) return state.SkipWithError("status");
  // Waiting starts from the position status reports, so cells stored before this point do not
  // count as a wake.
  std::atomic<uint64_t> since{head->second};
  std::atomic<uint64_t> woke{0};
  std::atomic<int64_t> woke_at{0};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    while (!done.load()) {
      auto r = watcher->wait_health(since.load(), 2'000, std::nullopt);
      if (!r) return;
      if (std::get<1>(*r)) {
        // The time is stored before woke goes up. The main thread spins on woke and then reads
        // woke_at; the other way round it could pick up the stamp of the previous wake.
        woke_at.store(Clock::now().time_since_epoch().count());
        since.store(std::get<0>(*r));
        woke.fetch_add(1);
      }
    }
  });
  std::vector<double> lat;
  uint64_t v = 200'000'000;
  for (auto _ : state) {
    // Must be read before the put: taken afterwards it might already include this wake, and the
    // spin below would wait for another that no one triggers.
    const uint64_t before = woke.load();
    // Give the waiter time to be back inside its wait.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (!writer->put_text_if({3, 2, ++v, model::Lane::NL}, "wake", std::nullopt)) {
      state.SkipWithError("put");
      break;
    }
    while (woke.load() == before) std::this_thread::yield();
    // Both values are steady_clock ticks, nanoseconds in the usual Linux libraries, so 2,500,000
    // ticks become 2500 us.
    lat.push_back(static_cast<double>(woke_at.load() - t0.time_since_epoch().count()) / 1000.0);
  }
  // Set before the last put, which wakes the waiter so that it sees the flag at once. In the
  // reverse order it could wake, find done still false and enter another wait, holding up the
  // join.
  done.store(true);
  (void)writer->put_text_if({3, 2, ++v, model::Lane::NL}, "end", std::nullopt);
  waiter.join();
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    // With the 300 iterations registered below this is index 297, leaving two slower samples above
    // it; the median is index 150.
    state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    state.counters["median_us"] = lat[lat.size() / 2];
  }
}
BENCHMARK(BM_PutToWake)->Iterations(300)->UseRealTime();

// ---- Memory ----

double status_mib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // strtod skips the blanks after the field name and stops at the unit. The kernel gives kB, so
    // 204800 becomes 200 MiB. A field that is not found yields 0.
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
  }
  return 0;
}

void BM_Memory_64Logins(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    // Holds the clients open until both figures are read, so the resident size includes 64 live
    // connections. The server runs in this same process, so its memory and the clients' are
    // counted together.
    std::vector<client::Client> clients;
    std::mutex mu;
    std::vector<std::thread> ts;
    for (int i = 0; i < 64; ++i) {
      ts.emplace_back([&] {
        auto c = client::Client::connect_with(w.running->address(), w.ca, req::PasswordLogin{"bench", kPassword},
                                              client::ConnectOpts{});
        if (c) {
          std::lock_guard<std::mutex> g(mu);
          clients.push_back(std::move(*c));
        }
      });
    }
    for (auto& t : ts) t.join();
    if (clients.size() != 64) return state.SkipWithError("a login failed");
    // VmHWM is the highest resident size since the process started, so benchmarks that ran earlier
    // count towards it. Run this one alone through the benchmark filter for a figure of the logins
    // themselves.
    state.counters["peak_rss_mib"] = status_mib("VmHWM:");
    state.counters["rss_mib_with_64"] = status_mib("VmRSS:");
  }
}
BENCHMARK(BM_Memory_64Logins)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
