// kill -9 soak on the real file system: a writer process commits in a loop
// and reports each acknowledged commit through a pipe; it is killed at
// random moments, and every acknowledged commit must be there after the
// next open, and nothing beyond the one in flight.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using nat::Nat;

constexpr uint64_t kRealm = 1;
constexpr uint64_t kSchemaEvery = 16;  // every 16th commit also creates a realm
constexpr int kRounds = 12;

OpenOptions soak_options() {
  OpenOptions o;
  config::Config c;
  c.directory.flush_blocks = 8;  // directory flushes among the commits
  c.limiter.log.enabled = false;
  o.preloaded_config = c;
  return o;
}

uint64_t schema_realm(uint64_t seq) { return 1000 + seq; }

// Commit `seq`: one record-delete block for u = seq, and every
// kSchemaEvery-th commit a new realm as well.
Result<uint64_t> commit_seq(Db& db, uint64_t seq) {
  if (seq % kSchemaEvery == 0) ORV_TRY(db.create_realm(Nat(schema_realm(seq)), "r", "", std::nullopt, Nat(0)));
  ORV_TRY(db.delete_record_block(Nat(kRealm), Nat(seq), 0));
  return db.commit();
}

void die(const char* what, const error::Error& e) {
  std::string line = std::string("soak writer: ") + what + ": " + e.to_string() + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(2);
}

// The child: creates or opens the database and commits 1, 2, ... after the
// highest sequence present, writing each number to `out` once its commit
// returned. Never returns.
[[noreturn]] void writer(const std::string& path, bool create, int out) {
  Result<Db::Handle> opened = create ? Db::create(path, false, soak_options()) : Db::open_with(path, soak_options());
  if (!opened) die("open", opened.error());
  Db& db = **opened;
  uint64_t seq = 0;
  for (uint64_t u = 1;; ++u) {
    auto d = db.delete_block_id(Nat(kRealm), 0, Nat(u));
    if (!d) die("read", d.error());
    if (!*d) break;
    seq = u;
  }
  const uint64_t ready = 0;  // the open is done
  if (::write(out, &ready, sizeof ready) != sizeof ready) ::_exit(3);
  for (;;) {
    ++seq;
    auto c = commit_seq(db, seq);
    if (!c) die("commit", c.error());
    if (::write(out, &seq, sizeof seq) != sizeof seq) ::_exit(3);
  }
}

// Reads sequence numbers from the pipe until the deadline (none: until the
// writer closed it), or until the writer said it is ready when `to_ready`.
// Returns false when the pipe closed.
bool read_acks(int fd, std::optional<std::chrono::steady_clock::time_point> until, std::vector<uint64_t>& acks,
               bool& ready, bool to_ready = false) {
  for (;;) {
    if (to_ready && ready) return true;
    int wait_ms = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    uint64_t v = 0;
    ssize_t r = ::read(fd, &v, sizeof v);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    if (r != static_cast<ssize_t>(sizeof v)) {
      ADD_FAILURE() << "partial sequence number from the writer";
      return false;
    }
    if (v == 0)
      ready = true;
    else
      acks.push_back(v);
  }
}

TEST(KillSoak, AcknowledgedCommitsSurviveSigkill) {
  orvtest::TempDir dir;
  const std::string path = (dir / "soak.orvdb").string();
  std::mt19937_64 rng(20261214);
  uint64_t acked = 0;  // highest acknowledged sequence so far
  uint64_t present = 0;  // highest sequence found after the last kill
  int in_flight = 0;     // kills after which the unacknowledged commit was there
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(path, round == 0, fds[1]);
    }
    ::close(fds[1]);

    // The first round creates the database: the kill waits for that, so that
    // the later rounds have something to open. Later kills may hit the open.
    std::vector<uint64_t> acks;
    bool ready = false;
    bool open = true;
    if (round == 0) open = read_acks(fds[0], std::nullopt, acks, ready, true);
    const auto delay = std::chrono::milliseconds(5 + rng() % 600);
    if (open) open = read_acks(fds[0], std::chrono::steady_clock::now() + delay, acks, ready);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // What the writer reported before it died was acknowledged too.
    read_acks(fds[0], std::nullopt, acks, ready);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself (status " << status << ")";

    for (size_t i = 0; i < acks.size(); ++i)
      ASSERT_EQ(acks[i], present + 1 + i) << "the writer did not continue after sequence " << present;
    if (!acks.empty()) acked = acks.back();

    // Every acknowledged commit is there; at most the one in flight beyond.
    auto r = Db::open_with(path, soak_options());
    ASSERT_TRUE(r) << r.error().to_string();
    Db& db = **r;
    EXPECT_EQ(db.storage.len(), db.current_super.commit_boundary);
    uint64_t found = 0;
    for (uint64_t u = 1; u <= acked + 2; ++u) {
      auto d = db.delete_block_id(Nat(kRealm), 0, Nat(u));
      ASSERT_TRUE(d) << d.error().to_string();
      if (*d) {
        EXPECT_EQ(u, found + 1) << "sequence " << u << " present after a gap";
        found = u;
      }
      const bool realm = db.has_realm(Nat(schema_realm(u)));
      if (u % kSchemaEvery == 0) {
        EXPECT_EQ(realm, u <= found) << "realm of sequence " << u;
      }
    }
    EXPECT_GE(found, acked) << "acknowledged commits lost";
    EXPECT_LE(found, acked + 1) << "more than the commit in flight became visible";
    if (found == acked + 1) in_flight += 1;
    present = found;
    acked = found;
    ASSERT_TRUE(db.close(false));
  }
  EXPECT_GT(present, static_cast<uint64_t>(kRounds)) << "the writers committed too little to test anything";
  RecordProperty("commits", static_cast<int>(present));
  RecordProperty("in_flight_published", in_flight);
}

}  // namespace
}  // namespace orvdb::db
