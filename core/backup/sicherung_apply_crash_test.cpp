// Power cuts and failing file calls while a part is applied, a store is
// replaced or compacted: the store is found at its start or its end, never
// between, and no file of the former store is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/backup/sicherung.h"
#include "core/backup/sicherung_testutil.h"
#include "core/store/store.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using model::Addr;
using model::Lane;
using orvdb::platform::FaultFs;
using namespace sicherung_test;

// The fault tests take these kinds one at a time and fail the nth call of that kind, raising nth
// from 1 until the operation reports success. A kind the operation never uses is done after the
// first round.
constexpr FaultFs::Op kFailing[] = {FaultFs::Op::Open, FaultFs::Op::Write,  FaultFs::Op::Sync,  FaultFs::Op::Rename,
                                    FaultFs::Op::Link, FaultFs::Op::Unlink, FaultFs::Op::Mkdir, FaultFs::Op::Truncate};

using orvdb::platform::kKeepEntries;
using orvdb::platform::kUndoEntries;
using orvdb::platform::with_power_cut;
// Every cut position is replayed once under each mode, so an operation of 40 file calls costs 200
// runs.
constexpr uint64_t kEntryModes[] = {kUndoEntries, kKeepEntries, 2, 3, 4};

// The target is emptied first because copying without an overwrite option throws on a file that is
// already there. A leftover that could not be removed therefore stops the test instead of mixing
// two runs.
void fresh_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::remove_all(to, ec);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// Opens the store for real, so whatever recovery an interrupted run left to the next open happens
// here. It must be called outside a power cut or fault scope. A failed open is recorded as a test
// failure and yields an empty state, so the caller's loop goes on.
State state_at(const std::filesystem::path& dir) {
  auto s = Store::open(dir);
  EXPECT_TRUE(s) << s.error();
  if (!s) return State{};
  State st = state_of(*s);
  EXPECT_TRUE(std::move(*s).close());
  return st;
}

// Answers silently, unlike `expect_same`, for the places where either of two states is acceptable
// and a single mismatch is no failure.
bool same(const State& a, const State& b) {
  return a.realms == b.realms && a.items == b.items && a.journal == b.journal && a.head == b.head && a.blobs == b.blobs;
}

// ---- apply_part ----

// A closed copy of the store at h1 and the part h1 .. h3 of its source.
struct ApplyScene {
  Fx fx;
  std::filesystem::path start, part;
  State at_start, at_end;

  ApplyScene() {
    start = fx.tmp / "start";
    part = fx.tmp / "part";
    fx.put(Addr{kRealm, 1, 1, Lane::NL}, "one");
    fx.put(Addr{kRealm, 1, 2, Lane::NR}, "deleted in the part");
    // The head is read after the first two writes and directly before the copy, so the part begins
    // exactly where the copy ends. Were it 2, the part's first entry would be 3. A write between
    // these two lines would leave the copy ahead of the part.
    const uint64_t h1 = fx.s->journal_head();
    EXPECT_TRUE(fx.s->copy_db_files(start));
    fx.put(Addr{kRealm, 1, 1, Lane::NL}, "one, changed");
    // Removes a cell the copy still holds, so applying the part has to carry out a deletion as
    // well as write texts.
    fx.put(Addr{kRealm, 1, 2, Lane::NR}, std::nullopt);
    auto made = fx.s->create_realm_owned(0, "Later", "", "ann", std::nullopt);
    EXPECT_TRUE(made);
    // The cell's address needs the number the new realm was given, so the part holds both a realm
    // unknown to the target and a cell inside it.
    if (made) fx.put(Addr{made->first, 1, 3, Lane::NL}, "in a later realm");
    EXPECT_TRUE(fx.s->add_user("bea", model::Role::user, model::AccountKind::human, "$hash$"));
    EXPECT_TRUE(fx.s->write_part(part, h1));
    at_end = state_of(*fx.s);
    at_start = state_at(start);
  }
};

TEST(ApplyCrash, TheTargetIsAtItsStartOrItsEnd) {
  ApplyScene sc;
  const std::filesystem::path target = sc.fx.tmp / "t";
  // Returns the number of file calls and whether the apply reported success; `at` 0 runs without a
  // cut. The copy is made outside the cut, so its work is not counted, while open, apply and close
  // all are and can each be interrupted.
  auto run = [&](uint64_t at, uint64_t mode) {
    fresh_copy(sc.start, target);
    bool done = false;
    const uint64_t calls = with_power_cut(at, mode, [&] {
      auto t = Store::open(target);
      if (!t) return;
      done = t->apply_part(sc.part).has_value();
      (void)std::move(*t).close();
    });
    return std::make_pair(calls, done);
  };
  const auto clean = run(0, kUndoEntries);
  ASSERT_TRUE(clean.second);
  // The count of the clean run bounds the loops below; a tiny count would let them pass having
  // tried almost nothing.
  ASSERT_GT(clean.first, 10u);
  expect_same(state_at(target), sc.at_end, "without a cut");
  uint64_t ends = 0;
  for (uint64_t mode : kEntryModes) {
    for (uint64_t at = 1; at <= clean.first; ++at) {
      const std::string label = "cut before call " + std::to_string(at) + " of " + std::to_string(clean.first) +
                                ", entries " + std::to_string(mode);
      const bool done = run(at, mode).second;
      const State got = state_at(target);
      const bool at_end = same(got, sc.at_end);
      // Adds 1 for a run found at the end state and 0 for one found at the start.
      ends += at_end;
      EXPECT_TRUE(at_end || same(got, sc.at_start)) << label;
      if (done) {
        // The rule goes one way only: reported success must survive the cut, but the end state
        // without reported success is fine, since the cut may fall between the commit and the
        // return.
        EXPECT_TRUE(at_end) << label << ": acknowledged, then lost";
      }
    }
  }
  // Without this the loops would also pass if every cut threw the whole apply away.
  EXPECT_GT(ends, 0u) << "some cut came after the commit";
}

TEST(ApplyFaults, AFailedApplyLeavesTheStartAndAUsableStore) {
  ApplyScene sc;
  const std::filesystem::path target = sc.fx.tmp / "t";
  for (FaultFs::Op op : kFailing) {
    // The loop has no bound of its own: it ends at the first success, and the limit of 2000 stops
    // it if the apply never succeeds. If an apply made three calls of a kind and needed them all,
    // rounds 1 to 3 would fail and round 4 succeed.
    for (uint64_t nth = 1;; ++nth) {
      const std::string label = "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth);
      fresh_copy(sc.start, target);
      // Opened before the faults are installed, so nth counts from the first call of the apply and
      // not from those of the open.
      auto t = Store::open(target);
      ASSERT_TRUE(t) << label;
      bool done = false;
      {
        FaultFs faults;
        faults.fail_nth(op, nth);
        // Declared after `faults` and so destroyed before it; the checks below the block run
        // without injected failures.
        orvdb::platform::ScopedFs guard(faults);
        done = t->apply_part(sc.part).has_value();
      }
      // A failed commit latches the handle until it is opened again;
      // otherwise the open store is back at the start.
      if (done || !t->db().state_unclear) {
        expect_same(state_of(*t), done ? sc.at_end : sc.at_start, label + ", in the open store");
        ASSERT_TRUE(std::move(*t).close()) << label;
      } else {
        (void)std::move(*t).close();
      }
      // A commit whose sync failed may still have reached the disk: a
      // failure reopens at the start or the end, never between.
      const State reopened = state_at(target);
      if (done) {
        expect_same(reopened, sc.at_end, label + ", reopened");
      } else {
        EXPECT_TRUE(same(reopened, sc.at_start) || same(reopened, sc.at_end)) << label << ", reopened";
      }
      if (done) break;
      ASSERT_LT(nth, 2000u) << label;
    }
  }
}

// ---- replace_with ----

// A closed store and a database assembled from its earlier backup, with
// the bytes of every file of the store as it stands.
struct ReplaceScene {
  Fx fx;
  std::filesystem::path store_tpl, assembled_tpl;
  State old_state, new_state;
  std::map<std::string, std::string> old_files;  // file name -> bytes

  ReplaceScene() {
    assembled_tpl = fx.tmp / "assembled";
    store_tpl = fx.tmp / "store";
    fx.put(Addr{kRealm, 1, 1, Lane::NL}, "as in the backup");
    // The backup copy is already taken, so these later writes make the old and the new state
    // differ in ordinary cells, not just in the meta realm.
    EXPECT_TRUE(fx.s->copy_db_files(assembled_tpl));
    fx.put(Addr{kRealm, 1, 1, Lane::NL}, "written later");
    fx.put(Addr{kRealm, 1, 2, Lane::NL}, "also later");
    // The folder is copied file by file next, so the store has to be closed first.
    EXPECT_TRUE(std::move(*fx.s).close());
    fx.s.reset();
    fresh_copy(fx.dir, store_tpl);
    old_state = state_at(store_tpl);
    new_state = state_at(assembled_tpl);
    // The bytes are read after `state_at` has opened and closed the template, so they are the
    // bytes each fresh copy starts with. Names in the set without a file are left out.
    for (const auto& f : sicherung::db_files(Store::db_path(store_tpl))) {
      if (std::filesystem::exists(f)) old_files[f.filename().string()] = file_bytes(f);
    }
  }

  // Every former file is whole under its own or its moved-aside name.
  void expect_old_files_kept(const std::filesystem::path& dir, const std::string& label) const {
    // Each file is judged alone, because a cut between two moves leaves one under its new name and
    // the next under its old one. Comparing bytes matters: after the exchange a file of the new
    // set stands under the former name. Call this before anything reopens the folder, as an open
    // may finish the exchange.
    for (const auto& [name, bytes] : old_files) {
      const auto own = dir / name;
      const auto aside = sicherung::moved_aside(own, "st");
      const bool kept = (std::filesystem::exists(own) && file_bytes(own) == bytes) ||
                        (std::filesystem::exists(aside) && file_bytes(aside) == bytes);
      EXPECT_TRUE(kept) << label << ": " << name;
    }
  }

  // The store opens old or new; a new one always with its new generation,
  // and the open leaves no restore note behind.
  void expect_old_or_new(const std::filesystem::path& dir, bool done, const std::string& label) const {
    // This open is part of what is tested: if a restore note stands, it has to complete the new
    // set.
    auto s = Store::open(dir);
    ASSERT_TRUE(s) << label << ": " << s.error();
    EXPECT_FALSE(std::filesystem::exists(sicherung::restore_mark_path(Store::db_path(dir)))) << label;
    State got = state_of(*s);
    // Blobs are left out on both sides, since the source's are copied in before the first move and
    // may stay even when the old database does.
    got.blobs.clear();
    State want_old = old_state, want_new = new_state;
    want_old.blobs.clear();
    want_new.blobs.clear();
    // The meta realm of the new set gains the generation and the role.
    const bool is_old = same(got, want_old);
    // Erased only after the old state was compared, so an old store must still match in its meta
    // realm too.
    got.items.erase(kMetaRealm);
    want_new.items.erase(kMetaRealm);
    const bool is_new = same(got, want_new);
    EXPECT_TRUE(is_old || is_new) << label;
    if (done) {
      EXPECT_TRUE(is_new) << label;
    }
    if (is_new) {
      // Telling old from new by generation works because the scene's store never had one: empty
      // means untouched, 16 characters mean the exchange was completed.
      EXPECT_EQ(s->generation().value().size(), 16u) << label;
    }
    if (is_old) {
      EXPECT_EQ(s->generation().value(), "") << label;
    }
    EXPECT_TRUE(std::move(*s).close());
  }
};

TEST(ReplaceCrash, TheStoreIsOldOrNewAndNothingIsLost) {
  ReplaceScene sc;
  const std::filesystem::path dir = sc.fx.tmp / "live", src = sc.fx.tmp / "src";
  auto run = [&](uint64_t at, uint64_t mode) {
    // Both folders are renewed for each run. Files moved aside by an earlier run would block the
    // next, as the stamp is the same and a move never goes over an existing file.
    fresh_copy(sc.store_tpl, dir);
    fresh_copy(sc.assembled_tpl, src);
    bool done = false;
    const uint64_t calls = with_power_cut(at, mode, [&] {
      auto s = Store::open(dir);
      if (!s) return;
      done = s->replace_with(src, "st").has_value();
      // The exchange lets go of the old database on its way, so after a failure the handle may
      // already be closed.
      if (s->is_open()) (void)std::move(*s).close();
    });
    return std::make_pair(calls, done);
  };
  const auto clean = run(0, kUndoEntries);
  ASSERT_TRUE(clean.second);
  ASSERT_GT(clean.first, 5u);
  // The byte check comes before the reopening one, here and in the loops, because opening can
  // change the files.
  sc.expect_old_files_kept(dir, "without a cut");
  sc.expect_old_or_new(dir, true, "without a cut");
  for (uint64_t mode : kEntryModes) {
    for (uint64_t at = 1; at <= clean.first; ++at) {
      const std::string label = "cut before call " + std::to_string(at) + " of " + std::to_string(clean.first) +
                                ", entries " + std::to_string(mode);
      const bool done = run(at, mode).second;
      sc.expect_old_files_kept(dir, label);
      sc.expect_old_or_new(dir, done, label);
    }
  }
}

TEST(ReplaceFaults, AFailedExchangePutsTheOldNamesBack) {
  ReplaceScene sc;
  const std::filesystem::path dir = sc.fx.tmp / "live", src = sc.fx.tmp / "src";
  uint64_t rolled_back = 0;
  for (FaultFs::Op op : kFailing) {
    for (uint64_t nth = 1;; ++nth) {
      const std::string label = "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth);
      fresh_copy(sc.store_tpl, dir);
      fresh_copy(sc.assembled_tpl, src);
      auto s = Store::open(dir);
      ASSERT_TRUE(s) << label;
      // An empty success serves only as a starting value, so the result outlives the fault scope;
      // the call below always overwrites it.
      Result<std::vector<std::filesystem::path>> got = std::vector<std::filesystem::path>{};
      {
        FaultFs faults;
        faults.fail_nth(op, nth);
        orvdb::platform::ScopedFs guard(faults);
        got = s->replace_with(src, "st");
      }
      sc.expect_old_files_kept(dir, label);
      // A failure with the handle closed is not checked here; the reopening below accepts it as
      // old or new.
      if (!got && s->is_open()) {
        // Refused or rolled back: the old store, open, under its own names.
        ++rolled_back;
        State now = state_of(*s);
        now.blobs = sc.old_state.blobs;
        expect_same(now, sc.old_state, label);
        // Rolling back must move the files home, not copy them, so no moved-aside name may remain.
        for (const auto& [name, bytes] : sc.old_files) {
          EXPECT_FALSE(std::filesystem::exists(sicherung::moved_aside(dir / name, "st"))) << label << ": " << name;
        }
      }
      // Closed before the next check opens the same folder again.
      if (s->is_open()) {
        ASSERT_TRUE(std::move(*s).close()) << label;
      }
      sc.expect_old_or_new(dir, got.has_value(), label);
      if (got) break;
      ASSERT_LT(nth, 2000u) << label;
    }
  }
  // Shows that the branch for a refused or rolled back exchange was really taken.
  EXPECT_GT(rolled_back, 0u);
}

// ---- compact ----

TEST(CompactCrash, TheContentSurvivesEveryCut) {
  Fx fx;
  for (uint64_t i = 1; i <= 8; ++i) fx.put(Addr{kRealm, 1, i, Lane::NL}, std::string(300, 'a' + i));
  // Half of the eight cells are deleted again, so there is something to compact: cells 5 to 8 keep
  // their 300 letters, 'f' to 'i'.
  for (uint64_t i = 1; i <= 4; ++i) fx.put(Addr{kRealm, 1, i, Lane::NL}, std::nullopt);
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
  const State before = state_at(fx.dir);
  const std::filesystem::path dir = fx.tmp / "c";
  auto run = [&](uint64_t at, uint64_t mode) {
    fresh_copy(fx.dir, dir);
    bool done = false;
    const uint64_t calls = with_power_cut(at, mode, [&] {
      auto s = Store::open(dir);
      if (!s) return;
      done = s->compact().has_value();
      if (s->is_open()) (void)std::move(*s).close();
    });
    return std::make_pair(calls, done);
  };
  const auto clean = run(0, kUndoEntries);
  ASSERT_TRUE(clean.second);
  ASSERT_GT(clean.first, 5u);
  for (uint64_t mode : kEntryModes) {
    for (uint64_t at = 1; at <= clean.first; ++at) {
      const std::string label = "cut before call " + std::to_string(at) + " of " + std::to_string(clean.first) +
                                ", entries " + std::to_string(mode);
      // The result is ignored because the expected content is the same whether or not the
      // compaction finished, journal and head included.
      run(at, mode);
      expect_same(state_at(dir), before, label);
    }
  }
}

TEST(CompactFaults, AFailedCompactionLeavesAUsableStore) {
  Fx fx;
  for (uint64_t i = 1; i <= 6; ++i) fx.put(Addr{kRealm, 1, i, Lane::NL}, "text " + std::to_string(i));
  fx.put(Addr{kRealm, 1, 1, Lane::NL}, std::nullopt);
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
  const State before = state_at(fx.dir);
  const std::filesystem::path dir = fx.tmp / "c";
  for (FaultFs::Op op : kFailing) {
    for (uint64_t nth = 1;; ++nth) {
      const std::string label = "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth);
      fresh_copy(fx.dir, dir);
      auto s = Store::open(dir);
      ASSERT_TRUE(s) << label;
      bool done = false;
      {
        FaultFs faults;
        faults.fail_nth(op, nth);
        orvdb::platform::ScopedFs guard(faults);
        done = s->compact().has_value();
      }
      if (s->is_open()) {
        expect_same(state_of(*s), before, label + ", in the open store");
        // Reading alone would not show a usable store, so a new cell is written and committed,
        // numbered on from the current head. It lands in the working copy, which the next round
        // replaces, so `before` stays valid.
        uint64_t counter = s->journal_head();
        auto outcome = s->put_j(counter, Addr{kRealm, 2, 1, Lane::NL}, std::string("after"), "ann");
        EXPECT_TRUE(s->finish(counter, std::move(outcome))) << label << ": writable";
        ASSERT_TRUE(std::move(*s).close()) << label;
      } else {
        // A closed handle is accepted only together with a reported failure, and the content must
        // then be whole on reopening.
        EXPECT_FALSE(done) << label;
        expect_same(state_at(dir), before, label + ", reopened");
      }
      if (done) break;
      ASSERT_LT(nth, 2000u) << label;
    }
  }
}

}  // namespace
}  // namespace orvalin::store
