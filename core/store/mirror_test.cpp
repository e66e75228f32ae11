/*
 * Tests how a mirror store takes over a server's journal: replaying batches, backfilling a realm
 * subscribed late and purging one no longer followed. Small builders make the remote entries, and
 * the Mirror fixture can print its journal, realms and cells as one string, so a test proves that
 * nothing changed by comparing two strings. Journal numbers must continue from the current head,
 * which is why the entries carry hand-counted numbers that depend on the calls before them. One
 * test fails file writes one after another and reopens the store each time, and the last one feeds
 * in random batches.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "core/store/store_testutil.h"
#include "engine/maint/livecell.h"
#include "engine/platform/fault_fs.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::Addr;
using model::JournalEntry;
using model::Lane;
using model::Op;
using orvdb::nat::Nat;
using store_test::S;
using store_test::StoreFx;

// Without a text the entry is a delete. The op is chosen before text is moved from, because a
// braced list is evaluated from left to right.
RemoteEntry put(uint64_t seq, Addr a, std::optional<std::string> text) {
  return RemoteEntry{JournalEntry{seq, text ? Op::put : Op::delete_, a, "srv", 1000 + seq, ""}, std::move(text)};
}
RemoteEntry del(uint64_t seq, Addr a) { return put(seq, a, std::nullopt); }
// The address has u and v of 0, which a cell may not have. It passes because apply_remote checks
// addresses only for entries that write a cell.
RemoteEntry created(uint64_t seq, uint64_t realm, std::string name) {
  return RemoteEntry{JournalEntry{seq, Op::realm_create, Addr{realm, 0, 0, Lane::NL}, "srv", 1000 + seq, std::move(name)},
                     std::nullopt};
}
// A placeholder without text: applying it adds a journal row and moves the head but touches no
// cell.
RemoteEntry hidden(uint64_t seq, uint64_t realm) {
  return RemoteEntry{JournalEntry{seq, Op::hidden, Addr{realm, 1, S, Lane::NL}, "srv", 1000 + seq, ""}, std::nullopt};
}

struct Mirror : StoreFx {
  Mirror() : StoreFx(StoreRole::mirror, {}) {}
  std::optional<std::string> text(Addr a) { return st().read_raw(a).value(); }
  // Asks the engine about the realm as a whole, whereas state() looks no further than u 4.
  bool any_live(uint64_t realm) {
    return orvdb::db::maint::has_live_cells(st().db(), Nat(realm), Nat(0), std::nullopt).value();
  }
  // The journal, the realms and every cell of the realms used here.
  std::string state() {
    std::string out = "head " + std::to_string(st().journal_head()) + "\n";
    const auto rows = st().journal_since(0, 100000).value();
    for (const auto& e : rows) {
      out += std::to_string(e.seq) + " " + std::string(e.op.name()) + " " + e.addr.to_string() + "\n";
    }
    for (uint64_t realm : {3ul, 9ul, kHeadsRealm}) {
      if (!st().realm_defined(realm)) continue;
      out += "realm " + std::to_string(realm) + " '" + st().db().realms.at(Nat(realm)).name + "'\n";
      // In the heads realm u is the number of the realm described, so the head of realm 3 is found
      // at u 3.
      for (uint64_t u = 1; u <= 4; ++u) {
        const auto cells = st().live_cells(realm, u, 1, UINT64_MAX).value();
        for (const Addr& a : cells) {
          out += a.to_string() + "=" + text(a).value_or("<none>") + "\n";
        }
      }
    }
    return out;
  }
};

// Empty batches and an undefined realm are enough here, because the role is checked before
// anything else.
TEST(Mirror, OnlyMirrorsApply) {
  StoreFx local;
  EXPECT_EQ(coded(local.st().apply_remote({})), "INVALID.mirror_only_apply");
  EXPECT_EQ(coded(local.st().apply_backfill(7, {})), "INVALID.mirror_only_fetch");
  EXPECT_EQ(coded(local.st().purge_realm(7)), "INVALID.mirror_only");
}

TEST(Mirror, BatchesApplyWholeOrNotAtAll) {
  Mirror m;
  const Addr a{3, 1, S, Lane::NL};
  ASSERT_EQ(m.st().apply_remote({}).value(), 0u);
  ASSERT_TRUE(m.st().apply_remote({created(1, 3, "Notes"), put(2, a, "one"), put(3, Addr{kHeadsRealm, 3, 1, Lane::NL}, "h")}));
  // No entry created the heads realm: the first cell written to it did, and apply_remote supplies
  // the name.
  EXPECT_EQ(m.st().db().realms.at(Nat(kHeadsRealm)).name, "orvalin-koepfe");
  const std::string before = m.state();

  struct Case {
    const char* name;
    std::vector<RemoteEntry> batch;
    std::string want;
  };
  // The head is 3, so a valid batch starts at 4. Most cases open with a valid entry to show that
  // the whole batch is checked before the first write. In the third-place gap, 4 and 5 pass, then
  // 6 is expected and 7 arrives. Reserved realms are refused whatever the op, even for hidden
  // entries.
  const std::vector<Case> cases = {
      {"skips a number", {put(5, a, "x")}, "BAD_REQUEST.journal_gap expected=4 received=5"},
      {"gap in third place", {put(4, a, "x"), hidden(5, 3), put(7, a, "y")}, "BAD_REQUEST.journal_gap expected=6 received=7"},
      {"repeats a number", {put(3, a, "x")}, "BAD_REQUEST.journal_gap expected=4 received=3"},
      {"zero in an address", {put(4, a, "x"), put(5, Addr{3, 0, S, Lane::NL}, "y")}, "INVALID.addr_min_1"},
      {"users realm", {put(4, a, "x"), put(5, Addr{44444, 1, 1, Lane::NL}, "y")}, "RESERVED.realm realm=44444"},
      {"system realm", {put(4, a, "x"), created(5, 44449, "sys")}, "RESERVED.realm realm=44449"},
      {"search realm", {hidden(4, 44453)}, "RESERVED.realm realm=44453"},
      {"search map realm", {put(4, Addr{44454, 1, 1, Lane::NL}, "y")}, "RESERVED.realm realm=44454"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coded(m.st().apply_remote(c.batch)), c.want) << c.name;
    // All cases share one mirror, so a refused batch that left a trace would show here.
    EXPECT_EQ(m.state(), before) << c.name;
  }

  // A put without text deletes; realm_create keeps an existing name; hidden
  // entries move the head like any other.
  auto head = m.st().apply_remote({del(4, a), created(5, 3, "Other"), hidden(6, 3), put(7, Addr{44451, 1, S, Lane::NR}, "s")});
  // Success also shows that realm 44451 is accepted: it lies above the heads realm and is neither
  // of the two search realms.
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, 7u);
  EXPECT_EQ(m.text(a), std::nullopt);
  EXPECT_EQ(m.st().db().realms.at(Nat(3)).name, "Notes");
  EXPECT_EQ(m.st().journal_since(5, 1).value().at(0).op, Op::hidden);
}

TEST(Mirror, FailureAtEachFileWriteLeavesTheBatchWholeOrAbsent) {
  orvtest::TempDir dir;
  const auto path = dir / "m";
  // No limiter log: its writer thread would make file calls of its own.
  std::filesystem::create_directories(path);
  // The temporary stream closes at the end of the statement, so the setting is on disk before the
  // store is created.
  std::ofstream(path / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
  {
    auto s = Store::create(path, StoreRole::mirror);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->apply_remote({created(1, 3, "Notes"), put(2, Addr{3, 1, S, Lane::NL}, "one")}));
    ASSERT_TRUE(std::move(*s).close());
  }
  const std::string text(3000, 't');
  std::vector<RemoteEntry> batch;
  // The numbers run from 3 to 42 and v starts at 2 * S, so no entry overwrites the cell already at
  // u 1, v S.
  for (uint64_t i = 0; i < 40; ++i) batch.push_back(put(3 + i, Addr{3, 1 + i % 3, (2 + i) * S, Lane::NR}, text));
  batch.push_back(created(43, 9, "Late"));

  auto state_of = [&path]() {
    auto s = Store::open(path);
    EXPECT_TRUE(s) << s.error();
    std::string out = std::to_string(s->journal_head());
    for (uint64_t u = 1; u <= 3; ++u) out += " " + std::to_string(s->live_cells(3, u, 1, UINT64_MAX).value().size());
    out += s->realm_defined(9) ? " 9" : " -";
    (void)std::move(*s).close();
    return out;
  };
  const std::string before = state_of();
  // Head 43, then the live cells of u 1 to 3: 40 entries dealt out in turn give 14, 13 and 13, and
  // u 1 already held one. The 9 says that the late realm exists.
  const std::string after = "43 15 13 13 9";
  bool completed = false;
  // Each round fails one later write on a fresh copy. The bound of 200 only stops a runaway loop;
  // reaching it leaves completed false and fails the test.
  for (uint64_t nth = 1; nth < 200 && !completed; ++nth) {
    const std::filesystem::path copy = dir / ("c" + std::to_string(nth));
    std::filesystem::copy(path, copy, std::filesystem::copy_options::recursive);
    bool applied = false;
    {
      orvdb::platform::FaultFs faults;
      faults.fail_nth(orvdb::platform::FaultFs::Op::Write, nth);
      // Installed before the store is opened, so writes made while opening count too. The store is
      // declared later and is therefore destroyed before the guard goes.
      orvdb::platform::ScopedFs guard(faults);
      auto s = Store::open(copy);
      ASSERT_TRUE(s) << s.error();
      auto r = s->apply_remote(batch);
      applied = r.has_value();
      // Read before close: fewer than nth writes so far mean that the batch ran without meeting
      // the fault, so no later round is needed.
      completed = faults.count(orvdb::platform::FaultFs::Op::Write) < nth;
      (void)std::move(*s).close();
    }
    // Reopened without faults: all of the batch or none of it.
    std::filesystem::rename(path, dir / "orig");
    // state_of opens only path, so the copy takes that place for the check while the original
    // waits as orig.
    std::filesystem::rename(copy, path);
    const std::string got = state_of();
    std::filesystem::rename(path, copy);
    std::filesystem::rename(dir / "orig", path);
    EXPECT_TRUE(got == before || got == after) << "write " << nth << ": " << got;
    // A failed call may leave either state on disk, but a reported success must still be there
    // after reopening.
    if (applied) {
      EXPECT_EQ(got, after) << "write " << nth;
    }
    std::filesystem::remove_all(copy);
  }
  EXPECT_TRUE(completed);
}

TEST(Mirror, LateSubscribedRealmPullsAndIsNamedByItsBackfill) {
  Mirror m;
  // Realm 9 was made on the server at 1 while the mirror did not follow it:
  // its entries came as hidden placeholders.
  ASSERT_TRUE(m.st().apply_remote({hidden(1, 9), hidden(2, 9), put(3, Addr{3, 1, S, Lane::NL}, "x")}));
  // Subscribed now: new entries arrive before the backfill.
  ASSERT_TRUE(m.st().apply_remote({put(4, Addr{9, 1, 2 * S, Lane::NL}, "new")}));
  // The put at 4 defined the realm without a name, since its creation had only come as a hidden
  // entry.
  EXPECT_TRUE(m.st().realm_defined(9));
  ASSERT_TRUE(m.st().apply_remote({put(5, Addr{9, 1, 3 * S, Lane::NL}, "newer"), del(6, Addr{9, 1, 2 * S, Lane::NL})}));
  auto n = m.st().apply_backfill(9, {created(1, 9, "Diary"), put(2, Addr{9, 1, S, Lane::NL}, "old")});
  ASSERT_TRUE(n) << n.error();
  // Only the one cell counts; the creation entry just supplies the name. The backfill carries the
  // server's old numbers 1 and 2, which are not checked against the head.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(m.st().db().realms.at(Nat(9)).name, "Diary");
  EXPECT_EQ(m.text(Addr{9, 1, S, Lane::NL}), "old");
  EXPECT_EQ(m.text(Addr{9, 1, 3 * S, Lane::NL}), "newer");
  EXPECT_EQ(m.st().journal_head(), 6u);
  ASSERT_TRUE(m.st().apply_remote({put(7, Addr{9, 2, S, Lane::NR}, "on")}));
}

TEST(Mirror, BackfillWritesFinalStatesWithoutJournal) {
  Mirror m;
  ASSERT_TRUE(m.st().apply_remote({hidden(1, 4), hidden(2, 4), hidden(3, 4), hidden(4, 4), hidden(5, 4), hidden(6, 7)}));
  const Addr a{4, 1, S, Lane::NL}, c{4, 2, S, Lane::NR};
  auto n = m.st().apply_backfill(4, {created(1, 4, "Four"), put(2, a, "A"), put(3, a, "B"), created(4, 7, "other"),
                                     del(5, a), put(6, c, "C"), hidden(7, 4), put(8, Addr{7, 1, S, Lane::NL}, "no")});
  ASSERT_TRUE(n) << n.error();
  // Two addresses remain: a goes through "A" and "B" to deleted, and c ends as "C". The entries
  // for realm 7 are passed over, as is the hidden one.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(m.text(a), std::nullopt);
  EXPECT_EQ(m.text(c), "C");
  EXPECT_FALSE(m.st().realm_defined(7));
  EXPECT_EQ(m.st().db().realms.at(Nat(4)).name, "Four");
  EXPECT_EQ(m.st().journal_head(), 6u);
  // The six rows are the hidden ones from apply_remote; the backfill added none.
  EXPECT_EQ(m.st().journal_since(0, 100).value().size(), 6u);

  EXPECT_EQ(coded(m.st().apply_backfill(4, {put(1, Addr{4, 0, 1, Lane::NL}, "z")})), "INVALID.addr_min_1");
  // The realm itself is checked even when there is nothing to fill in.
  EXPECT_EQ(coded(m.st().apply_backfill(44453, {})), "RESERVED.realm realm=44453");
  // Entries of other realms are normally passed over, but one from a reserved realm refuses the
  // whole call.
  EXPECT_EQ(coded(m.st().apply_backfill(4, {put(1, Addr{44446, 1, 1, Lane::NL}, "z")})), "RESERVED.realm realm=44446");
  EXPECT_EQ(m.text(c), "C");
}

TEST(Mirror, PurgeLeavesNoLiveCell) {
  Mirror m;
  // At 2^40 a walk that tried every u would not finish in any useful time, so this cell needs the
  // skipping of empty spans.
  const uint64_t far = uint64_t{1} << 40;
  ASSERT_TRUE(m.st().apply_remote({created(1, 5, "Five"), put(2, Addr{5, 1, S, Lane::NL}, "journalled"),
                                   put(3, Addr{kHeadsRealm, 5, 1, Lane::NL}, "head"), hidden(4, 5)}));
  // Backfilled cells have no rows; the one at position 4 arrived hidden.
  ASSERT_TRUE(m.st().apply_backfill(5, {put(4, Addr{5, 2, 2 * S, Lane::NR}, "backfilled"),
                                        put(4, Addr{5, far, 7, Lane::NL}, "far away"),
                                        put(4, Addr{5, 3, 2, Lane::NL}, "")}));
  std::optional<orvdb::val::Val> number(std::in_place, 42);  // a value that is no text
  // Written below the store's operations, as these store only text.
  m.raw(5, 3, 9, Lane::NR, std::move(number));
  const uint64_t head = m.st().journal_head();
  auto n = m.st().purge_realm(5);
  ASSERT_TRUE(n) << n.error();
  // Five cells were live and all are removed, but only those with a text are counted: the empty
  // text is one of them, the number 42 is not.
  EXPECT_EQ(*n, 4u);
  EXPECT_FALSE(m.any_live(5));
  EXPECT_TRUE(m.st().realm_defined(5));
  // The head describing realm 5 lives in the heads realm, which the purge does not touch.
  EXPECT_EQ(m.text(Addr{kHeadsRealm, 5, 1, Lane::NL}), "head");
  // A purge is not journalled. If it moved the head, the server's next entry would be refused as a
  // gap.
  EXPECT_EQ(m.st().journal_head(), head);
  // Pulls go on where they stopped.
  ASSERT_TRUE(m.st().apply_remote({put(head + 1, Addr{5, 1, S, Lane::NL}, "again")}));

  // The heads realm is defined and holds a cell, so its 0 comes from the check for reserved
  // realms; 77 gives 0 because it does not exist.
  EXPECT_EQ(m.st().purge_realm(kHeadsRealm).value(), 0u);
  EXPECT_EQ(m.st().purge_realm(44446).value(), 0u);
  EXPECT_EQ(m.st().purge_realm(77).value(), 0u);
  EXPECT_EQ(m.text(Addr{kHeadsRealm, 5, 1, Lane::NL}), "head");
}

// Random batches, some of them broken: each call applies whole or not at
// all, and the journal stays numbered 1 to head without gaps.
TEST(Mirror, RandomBatchesKeepTheJournalGapFree) {
  Mirror m;
  // The fixed seed repeats the same batches on every run, so a failure can be reproduced.
  std::mt19937_64 rng(11);
  auto pick = [&rng](uint64_t k) { return static_cast<uint64_t>(rng() % k); };
  for (int round = 0; round < 150; ++round) {
    const uint64_t head = m.st().journal_head();
    std::vector<RemoteEntry> batch;
    // Between 0 and 5 entries; an empty batch succeeds and returns the unchanged head.
    const uint64_t n = pick(6);
    for (uint64_t i = 0; i < n; ++i) {
      // Now and then a skipped number, a reserved realm or a u of 0.
      const uint64_t seq = head + 1 + i + (pick(25) == 0 ? 1 : 0);
      // Covers 44444 to 44454, of which 44450 to 44452 are accepted, so a realm from this range
      // does not always break the batch.
      const uint64_t realm = pick(20) == 0 ? 44444 + pick(11) : 3 + pick(3);
      // A u of 0 breaks the batch only if the entry becomes a put or a delete, because the other
      // two kinds do not use this address.
      const Addr a{realm, pick(3), 1 + pick(2) * S, Lane::NL};
      switch (pick(4)) {
        case 0: batch.push_back(created(seq, realm, "r")); break;
        case 1: batch.push_back(hidden(seq, realm)); break;
        case 2: batch.push_back(del(seq, a)); break;
        default: batch.push_back(put(seq, a, "t" + std::to_string(round)));
      }
    }
    const std::string before = m.state();
    auto r = m.st().apply_remote(batch);
    if (r) {
      // Every entry takes one number, hidden and creation entries included, so the head grows by
      // the size of the batch.
      EXPECT_EQ(*r, head + n);
    } else {
      EXPECT_EQ(m.state(), before) << r.error();
    }
    const auto all = m.st().journal_since(0, 100000).value();
    // Checked after refused batches as well, so a row left behind by one would show in the same
    // round.
    ASSERT_EQ(all.size(), m.st().journal_head());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].seq, i + 1);
  }
}

}  // namespace
}  // namespace orvalin::store
