// A client killed with SIGKILL at random moments while it saves drafts,
// creates offline realms and anchors, synchronises and pulls: after each
// kill the drafts database and the mirror open and a synchronisation and a
// pull run to the end; finally nothing the client acknowledged is lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "core/client/client_testutil.h"
#include "core/client/pull.h"
#include "core/client/sync.h"
#include "testing/self_child.h"

namespace orvalin::drafts {
namespace {

using model::Addr;
using model::Lane;
using testutil::A;
namespace fs = std::filesystem;

constexpr int kKills = 12;
constexpr uint64_t kEditU = 20;
constexpr uint64_t kAnchorU = 21;
constexpr uint64_t kRealmBase = 100;

enum class Kind : uint64_t { Edit = 1, Realm = 2, Anchor = 3 };
struct Ack {
  uint64_t kind = 0;
  uint64_t i = 0;
};

std::string txt(char tag, uint64_t i) { return std::string(1, tag) + std::to_string(i); }

// The mirror is a copy of the server: one that does not open (a cut in its
// creation or its reset) is started afresh.
Result<store::Store> open_mirror(const fs::path& dir) {
  auto m = store::Store::open(dir);
  if (m) return m;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return store::Store::create(dir, store::StoreRole::mirror);
}

// What the child process is told through its environment.
struct ChildArgs {
  fs::path dir;  // the client's folder: drafts, and the mirror in "spiegel"
  std::string addr, token;
  fs::path ca;
  uint64_t first = 1;
  int ack_fd = -1;
};

// The child: works until it is killed. Exit codes tell a failure apart.
[[noreturn]] void work(const ChildArgs& args) {
  const int ack_fd = args.ack_fd;
  auto d = Drafts::open(args.dir);
  if (!d) ::_exit(10);
  auto m = open_mirror(args.dir / "spiegel");
  if (!m) ::_exit(11);
  auto c = client::Client::connect_with(args.addr, args.ca, protocol::req::TokenLogin{args.token},
                                        server::testutil::opts());
  if (!c) ::_exit(12);
  auto s = std::optional<session::Session>(session::Session::remote(std::move(*c), std::string(testutil::kUser)));
  auto ack = [ack_fd](Kind k, uint64_t i) {
    const Ack a{static_cast<uint64_t>(k), i};
    if (::write(ack_fd, &a, sizeof a) != static_cast<ssize_t>(sizeof a)) ::_exit(13);
  };
  for (uint64_t i = args.first;; ++i) {
    if (!d->save(Addr{3, kEditU, A + i, Lane::NL}, txt('e', i), std::nullopt)) ::_exit(14);
    ack(Kind::Edit, i);
    if (i % 3 == 0) {
      const uint64_t realm = kRealmBase + i;
      if (!d->create_local_realm(realm, txt('r', i), {})) ::_exit(15);
      if (!d->save(Addr{realm, 2, A, Lane::NL}, txt('o', i), std::nullopt)) ::_exit(16);
      ack(Kind::Realm, i);
    }
    if (i % 2 == 0) {
      // The next anchor as this client sees it: above the server's and
      // above those still waiting as drafts.
      auto anchors = s->anchors(3, kAnchorU);
      auto all = d->entries();
      if (!anchors || !all) ::_exit(17);
      uint64_t top = 0;
      for (const auto& a : *anchors) top = std::max(top, a.v / A);
      for (const auto& e : *all)
        if (e.second.addr.realm == 3 && e.second.addr.u == kAnchorU) top = std::max(top, e.second.addr.v / A);
      const uint64_t v = (top + 1) * A;
      if (!d->save_pending(Addr{3, kAnchorU, v, Lane::NL}, txt('a', i), DraftKind::NewAnchor)) ::_exit(18);
      if (!d->save(Addr{3, kAnchorU, v, Lane::NR}, txt('n', i), std::nullopt)) ::_exit(19);
      ack(Kind::Anchor, i);
    }
    if (!sync(*s, *d)) ::_exit(20);
    if (!pull_or_rebuild(std::get<session::Session::Remote>(s->backend()).client, *m, *d)) ::_exit(21);
  }
}


// The soak's child, run in a process of its own (exec'd, so that it holds
// none of the locks the server's threads had at fork); skipped otherwise.
TEST(SoakChild, Works) {
  const char* dir = std::getenv("ORV_SOAK_DIR");
  const char* addr = std::getenv("ORV_SOAK_ADDR");
  const char* ca = std::getenv("ORV_SOAK_CA");
  const char* token = std::getenv("ORV_SOAK_TOKEN");
  const char* first = std::getenv("ORV_SOAK_FIRST");
  const char* ack = std::getenv("ORV_SOAK_ACK");
  if (!dir || !addr || !ca || !token || !first || !ack) GTEST_SKIP() << "only as the soak's child";
  work(ChildArgs{dir, addr, token, ca, std::strtoull(first, nullptr, 10), std::atoi(ack)});
}

struct SoakFx : testutil::ClientFx {
  fs::path client_dir() { return tmp_ / "client"; }
  fs::path mirror_dir() { return client_dir() / "spiegel"; }

  // A token spares each round the password check.
  std::string token;
  Result<session::Session> login() {
    ORV_ASSIGN(client::Client c, connect_token(token));
    return session::Session::remote(std::move(c), std::string(testutil::kUser));
  }

  // Reads acknowledgements until the deadline (none: until the pipe ends).
  static void read_acks(int fd, std::optional<std::chrono::steady_clock::time_point> until, std::vector<Ack>& out) {
    for (;;) {
      int timeout = -1;
      if (until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        timeout = static_cast<int>(left.count());
      }
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      Ack a;
      const ssize_t r = ::read(fd, &a, sizeof a);
      if (r < 0 && errno == EINTR) continue;
      if (r != static_cast<ssize_t>(sizeof a)) return;
      out.push_back(a);
    }
  }
};

TEST_F(SoakFx, KilledClientLosesNothingItAcknowledged) {
  ASSERT_TRUE(drafts->subscribe(3));
  server_anchor(3, kAnchorU, "basis");
  auto first = connect(testutil::kUser, testutil::kPassword, server::testutil::opts(model::ClientKind::cli, true));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->token().has_value());
  token = first->token()->first;
  // The child opens them itself.
  drafts.reset();
  mirror.reset();
  session.reset();

  std::mt19937_64 rng(20261215);
  std::vector<Ack> acked;
  uint64_t next = 1;
  int exited = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = orvtest::start_self("SoakChild.*",
                                          {"ORV_SOAK_DIR=" + client_dir().string(), "ORV_SOAK_ADDR=" + addr(),
                                           "ORV_SOAK_CA=" + ca().string(), "ORV_SOAK_TOKEN=" + token,
                                           "ORV_SOAK_FIRST=" + std::to_string(next),
                                           "ORV_SOAK_ACK=" + std::to_string(fds[1])},
                                          {fds[0]});
    ASSERT_GE(pid, 0);
    ::close(fds[1]);
    std::vector<Ack> acks;
    if (round % 3 == 0) {
      // Early: while the child starts, opens, recovers or logs in.
      read_acks(fds[0], std::chrono::steady_clock::now() + std::chrono::milliseconds(100 + rng() % 500), acks);
    } else {
      // At a random moment after its first acknowledgement, so that a slow
      // machine still lets every such round do work.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (acks.empty() && std::chrono::steady_clock::now() < give_up)
        read_acks(fds[0], std::chrono::steady_clock::now() + std::chrono::milliseconds(50), acks);
      read_acks(fds[0], std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 1500), acks);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    read_acks(fds[0], std::nullopt, acks);
    ::close(fds[0]);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      ++exited;
      ADD_FAILURE() << "the client ended by itself with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    for (const Ack& a : acks) next = std::max(next, a.i + 1);
    acked.insert(acked.end(), acks.begin(), acks.end());

    // The recovery: everything opens, a synchronisation and a pull finish.
    auto d = Drafts::open(client_dir());
    ASSERT_TRUE(d) << d.error();
    drafts.emplace(std::move(*d));
    auto m = open_mirror(mirror_dir());
    ASSERT_TRUE(m) << m.error();
    mirror.emplace(std::move(*m));
    auto s = login();
    ASSERT_TRUE(s) << s.error();
    session.emplace(std::move(*s));
    auto r = sync(*session, *drafts);
    ASSERT_TRUE(r) << r.error();
    auto p = pull_or_rebuild(client(), *mirror, *drafts);
    ASSERT_TRUE(p) << p.error();
    session.reset();
    mirror.reset();
    drafts.reset();
  }
  EXPECT_EQ(exited, 0);
  ASSERT_GT(acked.size(), 5u) << "the client hardly ran";

  auto d = Drafts::open(client_dir());
  ASSERT_TRUE(d) << d.error();
  drafts.emplace(std::move(*d));
  auto m = open_mirror(mirror_dir());
  ASSERT_TRUE(m) << m.error();
  mirror.emplace(std::move(*m));
  ASSERT_NO_FATAL_FAILURE(reconnect());

  // The server's anchors of the anchor u-Bahn: NL text -> their v.
  std::map<std::string, std::vector<uint64_t>> anchor_vs;
  const auto server_anchors = session->anchors(3, kAnchorU).value();
  for (const auto& a : server_anchors) {
    if (a.v % A == 0 && a.nl) anchor_vs[*server_text(Addr{3, kAnchorU, a.v, Lane::NL})].push_back(a.v);
  }
  auto draft_with_error = [&](const Addr& a, const std::string& text) {
    auto got = drafts->get(a);
    return got && *got && (*got)->text == text && !(*got)->error.empty();
  };
  auto draft_text_anywhere = [&](const std::string& text) {
    for (const auto& e : entries())
      if (e.second.text == text) return true;
    return false;
  };

  int duplicates = 0, edits = 0, realms = 0, anchors = 0;
  for (const Ack& a : acked) {
    switch (static_cast<Kind>(a.kind)) {
      case Kind::Edit: {
        ++edits;
        const Addr at{3, kEditU, A + a.i, Lane::NL};
        const bool there = server_text(at) == txt('e', a.i);
        EXPECT_TRUE(there || draft_with_error(at, txt('e', a.i))) << at.to_string();
        break;
      }
      case Kind::Realm: {
        ++realms;
        const Addr at{kRealmBase + a.i, 2, A, Lane::NL};
        const bool there = server_text(at) == txt('o', a.i);
        EXPECT_TRUE(there || drafts->local_realm(at.realm).value().has_value()) << at.to_string();
        if (there) {
          EXPECT_EQ(mirror_text(at), txt('o', a.i)) << at.to_string();
        }
        break;
      }
      case Kind::Anchor: {
        ++anchors;
        const auto& vs = anchor_vs[txt('a', a.i)];
        if (vs.size() > 1) duplicates += static_cast<int>(vs.size()) - 1;
        if (vs.empty()) {
          EXPECT_TRUE(draft_text_anywhere(txt('a', a.i))) << txt('a', a.i);
          break;
        }
        // Its NR text went with it to one of them, or still waits as a draft.
        bool nr = false;
        for (uint64_t v : vs) nr |= server_text(Addr{3, kAnchorU, v, Lane::NR}) == txt('n', a.i);
        EXPECT_TRUE(nr || draft_text_anywhere(txt('n', a.i))) << txt('n', a.i);
        break;
      }
    }
  }

  // The mirror equals the server for the subscribed realms, gap-free.
  const uint64_t head = server_head();
  EXPECT_EQ(mirror->journal_head(), head);
  auto rows = mirror->journal_since(0, head + 10);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), head);
  for (size_t i = 0; i < rows->size(); ++i) ASSERT_EQ((*rows)[i].seq, i + 1);
  const auto subs = drafts->subscriptions().value();
  const std::set<uint64_t> subscribed(subs.begin(), subs.end());
  size_t compared = 0;
  const auto journal = server().journal(0, head + 10).value();
  for (const auto& e : journal) {
    if (subscribed.count(e.addr.realm) == 0 || e.addr.u == 0) continue;
    EXPECT_EQ(mirror_text(e.addr), server_text(e.addr)) << e.addr.to_string();
    ++compared;
  }
  EXPECT_GT(compared, 0u);
  std::cout << "[ soak ] kills " << kKills << ", acknowledged edits " << edits << ", realms " << realms
            << ", anchors " << anchors << "; anchors created twice after a kill: " << duplicates << "\n";
  RecordProperty("duplicate_anchors", duplicates);
}

}  // namespace
}  // namespace orvalin::drafts
