// The server against hostile and unlucky peers: stalled large frames, one
// host holding the places before login, signals under reads, and a stop
// while requests are running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/protocol/stream_testutil.h"
#include "core/serve/server.h"
#include "core/serve/server_testutil.h"

namespace orvalin::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
namespace req = protocol::req;

// The resident memory of this process, in MiB.
long hostile_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

class Hostile : public ServerFixture {
 protected:
  Limits limits() override {
    Limits l = ServerFixture::limits();
    l.login_window = window_;
    if (budget_) l.frame_budget = *budget_;
    l.frame_wait = frame_wait_;
    return l;
  }

  // A logged-in raw TLS connection (token login: no password check each).
  std::optional<tls::Stream> logged_in(const std::string& token) {
    auto s = raw();
    if (!s) return std::nullopt;
    auto r = exchange(*s, protocol::Request(login_req({2}, req::TokenLogin{token})).to_val());
    if (!r || !*r || *(*r)->get("ok") != Val(true)) return std::nullopt;
    return s;
  }
  std::string admin_token() {
    auto c = connect(kAdmin, kAdminPassword, opts(model::ClientKind::cli, true));
    EXPECT_TRUE(c && c->token());
    return c && c->token() ? c->token()->first : std::string();
  }
  // The length of a frame and `bytes` of its payload, sent in pieces so
  // that this side holds no more than one of them.
  static bool announce(tls::Stream& s, uint32_t length, size_t bytes) {
    const uint8_t head[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    if (!s.write_all(head) || !s.flush()) return false;
    const std::string piece(8u << 10, ' ');
    for (size_t sent = 0; sent < bytes; sent += piece.size()) {
      const size_t k = std::min(piece.size(), bytes - sent);
      if (!s.write_all(orvdb::crypto::as_bytes(std::string_view(piece).substr(0, k))) || !s.flush()) return false;
    }
    return true;
  }

  std::chrono::milliseconds window_ = 10s;
  std::optional<uint64_t> budget_;
  std::chrono::milliseconds frame_wait_ = 300ms;
};

// The fault: every announced frame was allocated and zero-filled at once,
// 100 stalled 16 MiB frames took 1.6 GiB and kept it after they ended.
TEST_F(Hostile, StalledLargeFramesHoldOnlyTheBytesThatArrived) {
  start();
  const std::string token = admin_token();
  std::vector<tls::Stream> peers;
  for (int i = 0; i < 100; ++i) {
    auto s = logged_in(token);
    ASSERT_TRUE(s) << i;
    peers.push_back(std::move(*s));
  }
  const long before = hostile_rss_mib();
  for (tls::Stream& s : peers) ASSERT_TRUE(announce(s, protocol::kMaxFrame, 0));
  // Whatever the server does with the announcements, within a second.
  long most = before;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    most = std::max(most, hostile_rss_mib());
  }
  EXPECT_LT(most - before, 64) << "MiB more while 100 frames of 16 MiB were announced";
  peers.clear();

  // Bytes that did arrive are held, and given back to the system when their
  // connections end.
  const long base = hostile_rss_mib();
  std::vector<tls::Stream> senders;
  for (int i = 0; i < 8; ++i) {
    auto s = logged_in(token);
    ASSERT_TRUE(s);
    ASSERT_TRUE(announce(*s, protocol::kMaxFrame, 12u << 20));
    senders.push_back(std::move(*s));
  }
  EXPECT_TRUE(eventually([&] { return hostile_rss_mib() - base >= 64; })) << hostile_rss_mib() - base;
  senders.clear();
  EXPECT_TRUE(eventually([&] { return hostile_rss_mib() - base < 24; })) << hostile_rss_mib() - base;
}

TEST_F(Hostile, FrameBytesAreBoundedAcrossTheServer) {
  budget_ = 1u << 20;
  start();
  const std::string token = admin_token();
  // Holds most of the budget with a frame it does not finish.
  auto holder = logged_in(token);
  ASSERT_TRUE(holder);
  const std::string pad(700u << 10, 'x');
  const std::string body = *protocol::map({{"op", Val("status")}, {"pad", Val(pad)}}).to_json();
  const std::string frame = protocol_test::frame_bytes(body);
  ASSERT_TRUE(holder->write_all(orvdb::crypto::as_bytes(std::string_view(frame).substr(0, frame.size() - 10))) &&
              holder->flush());
  std::this_thread::sleep_for(200ms);

  // A second large frame finds no room: its connection ends after the wait.
  auto late = logged_in(token);
  ASSERT_TRUE(late);
  auto refused = exchange(*late, protocol::map({{"op", Val("status")}, {"pad", Val(pad)}}));
  EXPECT_TRUE(!refused || !*refused);

  // Small requests still fit beside the held bytes.
  auto small = logged_in(token);
  ASSERT_TRUE(small);
  auto st = exchange(*small, protocol::Request(req::Status{}).to_val());
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(*(*st)->get("ok"), Val(true));

  // The held frame completes; its bytes come back and a large frame fits.
  ASSERT_TRUE(holder->write_all(orvdb::crypto::as_bytes(std::string_view(frame).substr(frame.size() - 10))) &&
              holder->flush());
  auto done = protocol::read_msg(*holder);
  ASSERT_TRUE(done && *done);
  auto after = logged_in(token);
  ASSERT_TRUE(after);
  auto fits = exchange(*after, protocol::map({{"op", Val("status")}, {"pad", Val(pad)}}));
  ASSERT_TRUE(fits && *fits);
}

// A stop does not wait for readers waiting for frame bytes, nor for peers
// that stall inside a frame.
TEST_F(Hostile, StopEndsReadsWaitingForFrameBytes) {
  budget_ = 1u << 20;
  frame_wait_ = 60s;
  start();
  const std::string token = admin_token();
  std::vector<tls::Stream> peers;
  for (int i = 0; i < 2; ++i) {
    auto s = logged_in(token);
    ASSERT_TRUE(s);
    ASSERT_TRUE(announce(*s, 1u << 20, 700u << 10));
    peers.push_back(std::move(*s));
  }
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  std::move(*running_).stop();
  running_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// The fault: 64 idle connections from one host, renewed every window, kept
// every other client out.
TEST_F(Hostile, OneHostHoldsOnlyItsShareOfThePlacesBeforeLogin) {
  window_ = 60s;
  start();
  std::vector<tls::TcpStream> hogs;
  for (uint32_t i = 0; i < kMaxBeforeLogin; ++i) {
    auto c = tcp_from("127.0.0.1");
    ASSERT_TRUE(c);
    hogs.push_back(std::move(*c));
  }
  // Only the first 8 of them got a place; the others were closed at once.
  size_t closed = 0;
  for (size_t i = kMaxBeforeLoginPerPeer; i < hogs.size(); ++i) closed += peer_closed(hogs[i].fd()) ? 1 : 0;
  EXPECT_EQ(closed, kMaxBeforeLogin - kMaxBeforeLoginPerPeer);

  // Another host logs in beside them.
  auto in = connect_from("127.0.0.2", req::PasswordLogin{std::string(kAdmin), std::string(kAdminPassword)});
  ASSERT_TRUE(in) << in.error().to_string();
  EXPECT_TRUE(in->status());
}

// The limit of 64 in all still holds when the places come from many hosts;
// logged-in connections never count.
TEST_F(Hostile, SixtyFourWaitingFromEightHostsKeepTheNextOutUntilOneLeaves) {
  window_ = 60s;
  start();
  std::vector<tls::TcpStream> waiting;
  for (uint32_t i = 0; i < kMaxBeforeLogin; ++i) {
    const std::string from = "127.0.0." + std::to_string(1 + i / kMaxBeforeLoginPerPeer);
    auto c = tcp_from(from);
    ASSERT_TRUE(c);
    waiting.push_back(std::move(*c));
  }
  // The accept loop takes connections in their order: the next one finds
  // the 64 counted, from a host that has no place yet.
  auto extra = tcp_from("127.0.0.99");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(peer_closed(extra->fd()));

  // One leaves (from 127.0.0.1, as the logins below come), then logins go on.
  waiting.erase(waiting.begin());
  std::optional<client::Client> in;
  ASSERT_TRUE(eventually([&] {
    auto c = connect(kAdmin, kAdminPassword);
    if (c) in.emplace(std::move(*c));
    return in.has_value();
  }));
  // That login freed its place again.
  std::optional<client::Client> second;
  ASSERT_TRUE(eventually([&] {
    auto c = connect(kAdmin, kAdminPassword);
    if (c) second.emplace(std::move(*c));
    return second.has_value();
  }));
  EXPECT_TRUE(in->status());
}

void hostile_ignore(int) {}

// Sends SIGUSR1 to every thread of this process until stopped.
class HostileSignals {
 public:
  HostileSignals() {
    struct sigaction sa {};
    sa.sa_handler = hostile_ignore;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: an interrupted call fails with EINTR
    ::sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
          const long tid = std::stol(e.path().filename().string());
          ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1);
          ++sent;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~HostileSignals() {
    stop_.store(true);
    thread_.join();
    // A signal still pending on a thread that blocks it (one being created)
    // would meet the default action and end the process: ignoring it
    // first discards it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGUSR1, &ignore, nullptr);
    ::sigaction(SIGUSR1, &old_, nullptr);
  }
  std::atomic<long> sent{0};

 private:
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The fault: a read interrupted by a signal ended its connection
// ("IO_ERROR: Interrupted system call").
TEST_F(Hostile, SignalsDuringReadsEndNoConnection) {
  start();
  auto c = connect(kAdmin, kAdminPassword);
  ASSERT_TRUE(c) << c.error().to_string();
  auto head = c->status();
  ASSERT_TRUE(head);
  ::testing::internal::CaptureStderr();
  {
    HostileSignals signals;
    // The client waits in its read, the server in its long-poll ...
    auto waited = c->wait_health(head->second, 600, std::nullopt);
    EXPECT_TRUE(waited) << waited.error().to_string();
    // ... then the server waits in its read for the next frame.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(c->status());
    // New connections handshake and log in under the signals too.
    auto d = connect(kAdmin, kAdminPassword);
    EXPECT_TRUE(d) << d.error().to_string();
    EXPECT_GT(signals.sent.load(), 100);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("connection ended"), std::string::npos) << err;
  EXPECT_TRUE(c->status());
}

TEST_F(Hostile, HandshakeDribbledIntoTheWindowEnds) {
  window_ = 400ms;
  start();
  auto c = client::connect_tcp(addr());
  ASSERT_TRUE(c);
  // A TLS record header announcing a ClientHello that never comes whole.
  const unsigned char part[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
  for (unsigned char b : part) {
    if (::send(c->fd(), &b, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(40ms);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer_closed(c->fd()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace orvalin::server
