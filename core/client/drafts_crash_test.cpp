// Power loss and killed processes: after a cut before any file call of a
// scripted run (saves, a 600-cell batch, a renumber with drafts, a drop), the
// drafts database opens and each operation is there whole or not at all,
// and nothing acknowledged is lost. A process killed while saving keeps
// every save it acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/client/drafts.h"
#include "engine/maint/repair.h"
#include "engine/schema/crash_testutil.h"
#include "engine/schema/db.h"
#include "engine/schema/open_refusal.h"
#include "testing/self_child.h"
#include "testing/testing.h"

namespace orvalin::drafts {
namespace {

using model::Addr;
using model::Lane;
using orvdb::crash_test::CutChoice;
using orvdb::crash_test::Outcome;
using orvdb::crash_test::Recovered;
using orvdb::nat::Nat;
namespace fs = std::filesystem;

const Addr kCell{1, 1, 100000000, Lane::NL};

// The content without times and transfer identifiers.
std::string snapshot(Drafts& d) {
  std::ostringstream out;
  auto entries = d.entries();
  if (!entries) return "entries failed: " + entries.error().to_string();
  for (const auto& [row, x] : *entries) {
    out << row << " " << draft_key(x.addr, x.kind) << " [" << x.text << "] " << (x.base ? *x.base : "-") << "\n";
  }
  auto subs = d.subscriptions();
  auto unfilled = d.unfilled();
  if (!subs || !unfilled) return "subscriptions failed";
  for (uint64_t r : *subs) out << "sub " << r << "\n";
  for (uint64_t r : *unfilled) out << "unfilled " << r << "\n";
  auto locals = d.local_realms();
  if (!locals) return "local realms failed";
  for (const LocalRealm& r : *locals) {
    out << "realm " << r.realm << " " << r.name << " " << state_name(r.state) << " " << r.transfer.size() << "\n";
  }
  return out.str();
}

// A database with an offline realm 20 holding drafts, a subscription of 9,
// and no limiter log (its writer thread would add file calls of its own).
void prepare(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
  auto d = Drafts::open(dir);
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(d->create_local_realm(20, "Reise", {}));
  ASSERT_TRUE(d->save(Addr{20, 1, 100000000, Lane::NL}, "Tag 1", std::nullopt));
  ASSERT_TRUE(d->subscribe(9));
  ASSERT_TRUE(std::move(*d).close());
}

std::vector<std::pair<Addr, std::string>> batch_cells() {
  std::vector<std::pair<Addr, std::string>> cells;
  for (uint64_t i = 0; i < 600; ++i) cells.emplace_back(Addr{7, 1, 100000000 * (i + 1), Lane::NL}, "cell " + std::to_string(i));
  return cells;
}

// The scripted run; returns the last acknowledged step (-1: none). With
// `snaps`, the state after each step is recorded.
int workload(const fs::path& dir, std::vector<std::string>* snaps) {
  auto opened = Drafts::open(dir);
  if (!opened) return -1;
  Drafts& d = *opened;
  int acked = 0;
  if (snaps) snaps->push_back(snapshot(d));
  auto step = [&](bool ok) {
    if (!ok) return false;
    ++acked;
    if (snaps) snaps->push_back(snapshot(d));
    return true;
  };
  [&] {
    if (!step(d.save(kCell, "one", std::nullopt).has_value())) return;
    if (!step(d.save(Addr{20, 1, 100000001, Lane::NL}, "Tag 1, zweite Fassung", std::nullopt).has_value())) return;
    if (!step(d.save_new_batch(batch_cells()).has_value())) return;
    if (!step(d.save(kCell, "one again", std::string("ignored")).has_value())) return;
    if (!step(d.renumber_local_realm(20, 30, "Reise", {}).has_value())) return;
    if (!step(d.remove(kCell).has_value())) return;
    if (!step(d.mark_filled(9).has_value())) return;
    if (!step(d.drop_local_realm(30).has_value())) return;
  }();
  // Closing counts as a step: it writes the superblock again.
  if (!std::move(d).close() || acked < 8) return acked;
  if (snaps) snaps->push_back(snaps->back());
  return acked + 1;
}

// Opens after a crash; a torn superblock with bytes behind the older
// boundary opens only after the engine's repair.
Result<Drafts> open_after_crash(const fs::path& dir, bool may_tear) {
  auto opened = Drafts::open(dir);
  if (opened || !may_tear) return opened;
  const error::Error::Db* db_error = opened.error().get_if<error::Error::Db>();
  if (db_error == nullptr || !orvdb::db::is_ambiguous_boundary(db_error->err)) return opened;
  auto r = orvdb::db::maint::repair_file((dir / kFileName).string(), {});
  if (!r) return fail(error::Error(std::move(r.error())));
  return Drafts::open(dir);
}

TEST(DraftsCrash, EveryCutKeepsOperationsWhole) {
  // A limiter log left by an earlier test's database (a server's) writes a
  // last record when the last database closes: file calls that are not the
  // drafts database's, yet would count as crash points.
  if (orvtest::ran_in_fresh_process()) return;
  orvtest::TempDir tmp;
  const fs::path tmpl = tmp / "template";
  prepare(tmpl);
  if (HasFailure()) return;
  auto copy_template = [&tmpl](const fs::path& to) {
    fs::create_directories(to);
    fs::copy(tmpl, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  };

  std::vector<std::string> snaps;
  const fs::path ref = tmp / "ref";
  copy_template(ref);
  const Outcome reference =
      orvdb::crash_test::run_crash(0, nullptr, 0, std::function<int()>([&] { return workload(ref, &snaps); }));
  ASSERT_EQ(reference.acked, 9);
  ASSERT_EQ(snaps.size(), 10u);
  ASSERT_GT(reference.points, 20u);

  uint64_t cut_short = 0;
  auto run = [&](const std::string& path, uint64_t point, const CutChoice& cut) {
    const fs::path dir = fs::path(path).parent_path() / "conn";
    copy_template(dir);
    const Outcome o = orvdb::crash_test::run_crash(point, &cut, point * 7919,
                                                   std::function<int()>([&] { return workload(dir, nullptr); }));
    if (o.acked < 9) ++cut_short;
    return o;
  };
  auto check = [&](const std::string& path, const Outcome& o, const CutChoice& cut) {
    Recovered rec;
    const fs::path dir = fs::path(path).parent_path() / "conn";
    auto opened = open_after_crash(dir, cut.may_tear);
    if (!opened) {
      rec.faults.push_back("does not open: " + opened.error().to_string());
      return rec;
    }
    const std::string got = snapshot(*opened);
    const auto allowed = orvdb::crash_test::allowed_states(snaps, o.acked < 0 ? 0 : o.acked);
    bool match = false;
    for (size_t i = 0; i < allowed.size(); ++i) match |= got == allowed[i];
    rec.kind = got == snaps[static_cast<size_t>(std::max(o.acked, 0))] ? Recovered::LastAcked : Recovered::InFlight;
    if (!match) rec.faults.push_back("a state no step leaves:\n" + got);
    // The database takes writes again.
    auto saved = opened->save(Addr{1, 9, 2, Lane::NL}, "after", std::nullopt);
    if (!saved) rec.faults.push_back("no save after the crash: " + saved.error().to_string());
    (void)std::move(*opened).close();
    return rec;
  };
  const auto report = orvdb::crash_test::run_matrix(reference.points, 10, run, check);
  orvdb::crash_test::expect_no_faults(report, reference.points);
  EXPECT_GT(cut_short, 0u);
  EXPECT_GT(report.kinds.at(Recovered::InFlight), 0u) << "no cut fell inside an operation's commit";
}

// A child saves drafts until it is killed; every save it reported before
// the kill is there afterwards, and at most the one in flight beside them.
TEST(DraftsCrash, KilledProcessKeepsAcknowledgedSaves) {
  for (int round = 0; round < 4; ++round) {
    orvtest::TempDir tmp;
    {
      auto d = Drafts::open(tmp.path());
      ASSERT_TRUE(d) << d.error();
      ASSERT_TRUE(std::move(*d).close());
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto d = Drafts::open(tmp.path());
      if (!d) ::_exit(2);
      for (uint32_t i = 1;; ++i) {
        if (!d->save(Addr{1, 1 + i % 7, 100000000 + i, Lane::NL}, "save " + std::to_string(i), std::nullopt))
          ::_exit(3);
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(fds[1]);
    uint32_t acked = 0, n = 0;
    // The kill comes a while after the first save, at another moment each round.
    if (::read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    ::usleep(static_cast<useconds_t>(10000 + round * 23000));
    ::kill(pid, SIGKILL);
    while (::read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_GT(acked, 0u) << "the child saved nothing in time";

    auto d = Drafts::open(tmp.path());
    ASSERT_TRUE(d) << d.error();
    auto all = d->list();
    ASSERT_TRUE(all) << all.error();
    ASSERT_GE(all->size(), acked) << "round " << round << ": an acknowledged save was lost";
    EXPECT_LE(all->size(), acked + 1);
    for (uint32_t i = 1; i <= all->size(); ++i) {
      const Draft& x = (*all)[i - 1];
      EXPECT_EQ(x.addr, (Addr{1, 1 + i % 7, 100000000 + i, Lane::NL}));
      EXPECT_EQ(x.text, "save " + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace orvalin::drafts
