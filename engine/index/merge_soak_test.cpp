// kill -9 soak of the commit's index upkeep on the real file system: a
// writer process commits random writes with the upkeep on (its commits merge
// and rebuild the indexes) and reports each acknowledged commit through a
// pipe; it is killed at random moments. After each kill the database must
// open with every acknowledged commit and at most the one in flight, every
// registered tree must verify and every answer must equal the brute force.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/index/upkeep_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using ixmaint::ov_test::Borrowed;
using ixmaint::ov_test::Expected;
using ixmaint::ov_test::kIndexes;
using ixmaint::ov_test::Model;
using ixmaint::ov_test::OvFx;
using ixmaint::ov_test::Start;
using ixmaint::ov_test::upkeep_on;
using ixmaint::ov_test::verify_trees;
using ixmaint::ov_test::which_state;
using nat::Nat;

constexpr int kRounds = 10;

// The writes of commit `seq`: a random round drawn from `seq` alone, so
// that the checker replays them into its model.
void writes_of(OvFx& fx, uint64_t seq) {
  fx.rng.seed(seq);
  fx.random_round();
}

[[noreturn]] void die(const std::string& what) {
  const std::string line = "soak writer: " + what + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(2);
}

// The child: opens the database and commits seq + 1, seq + 2, ... with the
// upkeep on, writing each number to `out` once its commit returned (0
// first, once the open is done). Never returns.
[[noreturn]] void writer(Start& start, const std::string& path, uint64_t seq, int out) {
  auto opened = Db::open_with(path, lifecycle_test::open_options(false));
  if (!opened) die("open: " + opened.error().to_string());
  Db::Handle h = std::move(*opened);
  upkeep_on(*h);
  Borrowed b(start.fx, h, start.model);
  const uint64_t ready = 0;
  if (::write(out, &ready, sizeof ready) != sizeof ready) ::_exit(3);
  for (;;) {
    ++seq;
    writes_of(start.fx, seq);
    if (testing::Test::HasFailure()) die("a write was refused");
    auto c = start.fx.db->commit();
    if (!c) die("commit: " + c.error().to_string());
    if (::write(out, &seq, sizeof seq) != sizeof seq) ::_exit(3);
  }
}

// Reads sequence numbers until the deadline (none: until the pipe closes)
// or, with `to_ready`, until the writer said it is ready and `want` commits
// were acknowledged. False when the pipe closed.
bool read_acks(int fd, std::optional<std::chrono::steady_clock::time_point> until, std::vector<uint64_t>& acks,
               bool& ready, bool to_ready = false, size_t want = 0) {
  for (;;) {
    if (to_ready && ready && acks.size() >= want) return true;
    int wait_ms = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    uint64_t v = 0;
    const ssize_t r = ::read(fd, &v, sizeof v);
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

// Ten random rounds, then the commit whose upkeep builds every index.
void built(OvFx& fx) {
  fx.rng.seed(2033);
  upkeep_on(*fx.db);
  for (int i = 0; i < 10; ++i) fx.random_round();
  fx.commit();
}

TEST(UpkeepSoak, AcknowledgedCommitsAndWholeTreesSurviveSigkill) {
  Start start(built);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  orvtest::TempDir dir;
  const std::string path = (dir / "t.orvdb").string();
  start.image.write_to(dir.path());

  // The models after each commit, replayed into a copy of the start whose
  // writes are never committed.
  orvtest::TempDir scratch_dir;
  start.image.write_to(scratch_dir.path());
  auto scratch = Db::open_with((scratch_dir / "t.orvdb").string(), lifecycle_test::open_options(false));
  ASSERT_TRUE(scratch) << scratch.error().to_string();
  std::vector<Expected> states;
  std::vector<uint64_t> ids;
  for (const auto& s : kIndexes) ids.push_back(s.id);
  states.push_back({start.model, ids});
  auto state_at = [&](uint64_t seq) {
    while (states.size() <= seq) {
      Borrowed b(start.fx, *scratch, states.back().model);
      writes_of(start.fx, states.size());
      states.push_back({start.fx.model, ids});
    }
  };

  std::mt19937_64 rng(20261215);
  uint64_t present = 0;  // the highest sequence found after the last kill
  uint64_t renewed = 0;  // checks that found trees newer than the last ones
  uint64_t last_source = state(**scratch).index_built[{1, 0}];
  int in_flight = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(start, path, present, fds[1]);
    }
    ::close(fds[1]);

    // Half the kills wait for the open and three commits, so that the
    // writers get on however busy the machine is; the others may hit the
    // open.
    std::vector<uint64_t> acks;
    bool ready = false;
    bool open = true;
    if (round % 2 == 0) open = read_acks(fds[0], std::nullopt, acks, ready, true, 3);
    const auto delay = std::chrono::milliseconds(5 + rng() % 500);
    if (open) open = read_acks(fds[0], std::chrono::steady_clock::now() + delay, acks, ready);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    read_acks(fds[0], std::nullopt, acks, ready);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself (status " << status << ")";
    for (size_t i = 0; i < acks.size(); ++i)
      ASSERT_EQ(acks[i], present + 1 + i) << "the writer did not continue after sequence " << present;
    const uint64_t acked = acks.empty() ? present : acks.back();

    auto r = Db::open_with(path, lifecycle_test::open_options(false));
    ASSERT_TRUE(r) << r.error().to_string();
    Db::Handle h = std::move(*r);
    EXPECT_EQ(h->storage.len(), h->current_super.commit_boundary);
    for (const std::string& f : verify_trees(*h)) ADD_FAILURE() << f;
    std::string why;
    state_at(acked + 1);
    const std::optional<size_t> held = which_state(start.fx, h, {states[acked], states[acked + 1]}, why);
    ASSERT_TRUE(held) << "after acknowledged sequence " << acked << " the answers match neither it nor the next:\n"
                      << why;
    present = acked + *held;
    in_flight += static_cast<int>(*held);
    const uint64_t source = state(*h).index_built[{1, 0}];
    if (source != last_source) ++renewed;
    last_source = source;
    ASSERT_TRUE(h->close(false));
  }
  EXPECT_GE(present, static_cast<uint64_t>(3 * kRounds / 2)) << "the writers committed too little to test anything";
  EXPECT_GT(renewed, 0u) << "no kill found renewed trees";
  RecordProperty("commits", static_cast<int>(present));
  RecordProperty("renewed", static_cast<int>(renewed));
  RecordProperty("in_flight_published", in_flight);
}

}  // namespace
}  // namespace orvdb::db::index
