// Power cuts and failing file calls during backup runs (full, partial,
// retention), compactions and restores: the book always parses, every item
// it lists verifies and assembles, the store's content is unchanged (runs,
// compaction) or old or new (restore), and the next run succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/backup/backup_testutil.h"
#include "core/backup/restore.h"
#include "core/backup/runs.h"
#include "core/backup/sicherung.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "testing/testing.h"

namespace orvalin::sicherung {
namespace {

using orvdb::platform::FaultFs;
using namespace sicherung_test;

constexpr FaultFs::Op kFailing[] = {FaultFs::Op::Open, FaultFs::Op::Write,  FaultFs::Op::Sync,  FaultFs::Op::Rename,
                                    FaultFs::Op::Link, FaultFs::Op::Unlink, FaultFs::Op::Mkdir, FaultFs::Op::Truncate};
using orvdb::platform::kKeepEntries;
using orvdb::platform::kUndoEntries;
using orvdb::platform::with_power_cut;
constexpr uint64_t kEntryModes[] = {kUndoEntries, kKeepEntries, 7};

// Equal content: realms, their items (the meta realm aside, whose
// bookkeeping keys a run writes), the journal and the blobs.
bool same_content(const State& a, const State& b) {
  if (a.realms != b.realms || a.journal != b.journal || a.head != b.head || a.blobs != b.blobs) return false;
  for (const auto& [realm, items] : b.items) {
    if (realm == store::kMetaRealm) continue;
    auto it = a.items.find(realm);
    if (it == a.items.end() || it->second != items) return false;
  }
  return true;
}

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::remove_all(to, ec);
  if (std::filesystem::exists(from)) std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// A store and its backups, kept closed in a template and put back before
// every attempt.
struct Scene {
  BackupFx fx;
  std::filesystem::path tpl_store, tpl_backups;
  State content;  // the store's content in the template
  Item restore_item;
  State at_item;  // the store's content at restore_item

  Scene(uint64_t parts, uint64_t chains, uint64_t keep) : fx(parts, chains, keep) {
    tpl_store = fx.tmp / "tpl_store";
    tpl_backups = fx.tmp / "tpl_backups";
  }
  // The process ends: whatever the handle still writes goes nowhere.
  void drop() {
    if (fx.s) (void)std::move(*fx.s).close();
    fx.s.reset();
  }
  void freeze() {
    content = state_of(*fx.s);
    EXPECT_TRUE(std::move(*fx.s).close());
    fx.s.reset();
    copy_tree(fx.dir, tpl_store);
    copy_tree(fx.target, tpl_backups);
  }
  void thaw() {
    fx.s.reset();
    copy_tree(tpl_store, fx.dir);
    copy_tree(tpl_backups, fx.target);
    auto s = store::Store::open(fx.dir);
    ASSERT_TRUE(s) << s.error();
    fx.s.emplace(std::move(*s));
  }
  // After an attempt: the store reopened from disk, the root checked, and a
  // next run that succeeds. `alt` is a second state the store may be at.
  void check(const std::string& label, const State* alt = nullptr) {
    if (fx.s) (void)std::move(*fx.s).close();
    fx.s.reset();
    auto s = store::Store::open(fx.dir);
    // A restore cut while it exchanged the file sets is settled by the open.
    ASSERT_TRUE(s) << label << ": " << s.error();
    EXPECT_FALSE(std::filesystem::exists(fx.dir / "orvalin.orvdb.wiederherstellung")) << label;
    fx.s.emplace(std::move(*s));
    const State now = state_of(*fx.s);
    EXPECT_TRUE(same_content(now, content) || (alt != nullptr && same_content(now, *alt)))
        << label << ": the store's content changed";
    auto book = Book::load(fx.root);
    ASSERT_TRUE(book) << label << ": " << book.error();
    if (*book) {
      auto bad = verify(fx.root);
      ASSERT_TRUE(bad) << label;
      EXPECT_TRUE(bad->empty()) << label << ": " << (bad->empty() ? "" : bad->front());
      // The newest item of every chain and every compaction copy assembles.
      std::vector<std::string> ends;
      for (const Item& it : (*book)->items) {
        if (it.kind == Kind::Kompakt) ends.push_back(it.folder);
      }
      if (auto last = (*book)->last_chain_item()) ends.push_back(last->get().folder);
      int n = 0;
      for (const std::string& f : ends) {
        const auto target = fx.tmp / ("check" + std::to_string(n++));
        auto got = assemble(fx.root, f, target);
        EXPECT_TRUE(got) << label << ": " << f << ": " << got.error();
        copy_tree({}, target);
      }
    }
    auto next = run(*fx.s);
    EXPECT_TRUE(next) << label << ": the next run: " << next.error();
    auto bad = verify(fx.root);
    ASSERT_TRUE(bad) << label;
    EXPECT_TRUE(bad->empty()) << label;
  }
};

void sweep(Scene& sc, const std::function<bool()>& attempt, const std::function<void(const std::string&, bool)>& after,
           uint64_t modes = std::size(kEntryModes)) {
  sc.thaw();
  bool ok = false;
  const uint64_t calls = with_power_cut(0, kUndoEntries, [&] {
    ok = attempt();
    sc.drop();
  });
  ASSERT_TRUE(ok) << "without a cut";
  after("without a cut", true);
  ASSERT_GT(calls, 5u);
  for (uint64_t m = 0; m < modes; ++m) {
    for (uint64_t at = 1; at <= calls; ++at) {
      const std::string label = "cut before call " + std::to_string(at) + " of " + std::to_string(calls) +
                                ", entries " + std::to_string(kEntryModes[m]);
      sc.thaw();
      bool done = false;
      with_power_cut(at, kEntryModes[m], [&] {
        done = attempt();
        sc.drop();
      });
      after(label, done);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

void failures(Scene& sc, const std::function<bool()>& attempt,
              const std::function<void(const std::string&, bool)>& after) {
  for (FaultFs::Op op : kFailing) {
    for (uint64_t nth = 1;; ++nth) {
      const std::string label = "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth);
      sc.thaw();
      bool done = false;
      uint64_t seen = 0;
      {
        FaultFs faults;
        faults.fail_nth(op, nth);
        orvdb::platform::ScopedFs guard(faults);
        done = attempt();
        seen = faults.count(op);
      }
      after(label, done);
      if (::testing::Test::HasFailure()) return;
      if (seen < nth) break;  // the failure was never reached
      ASSERT_LT(nth, 3000u) << label;
    }
  }
}

// A full run that drops the oldest chain, and a partial run.
void run_scene(Scene& sc, bool full) {
  sc.fx.write(1, "one");
  sc.fx.run_done();  // full 1.1
  sc.fx.write(2, "two");
  sc.fx.run_done();  // partial 1.2: the chain is full
  if (!full) {
    sc.fx.write(4, "four");
    sc.fx.run_done();  // full 2.1, chain 1 dropped; the cut run continues chain 2
  }
  sc.fx.write(3, "three");
  EXPECT_TRUE(sc.fx.s->add_user("bea", model::Role::user, model::AccountKind::human, "$h$"));
  sc.freeze();
}

TEST(RunCrash, FullRunWithRetention) {
  Scene sc(/*parts=*/2, /*chains=*/1, /*keep=*/2);
  run_scene(sc, true);
  auto attempt = [&] { return run(*sc.fx.s).has_value(); };
  sweep(sc, attempt, [&](const std::string& label, bool) { sc.check(label); });
}

TEST(RunCrash, PartialRun) {
  Scene sc(/*parts=*/2, /*chains=*/1, /*keep=*/2);
  run_scene(sc, false);
  auto attempt = [&] { return run(*sc.fx.s).has_value(); };
  sweep(sc, attempt, [&](const std::string& label, bool) { sc.check(label); });
}

TEST(RunFaults, FailingCallsOfARun) {
  for (bool full : {true, false}) {
    Scene sc(/*parts=*/2, /*chains=*/1, /*keep=*/2);
    run_scene(sc, full);
    auto attempt = [&] { return run(*sc.fx.s).has_value(); };
    failures(sc, attempt, [&](const std::string& label, bool) { sc.check(std::string(full ? "full " : "partial ") + label); });
  }
}

void compact_scene(Scene& sc) {
  sc.fx.write(1, "one");
  sc.fx.run_done();
  EXPECT_TRUE(compact(*sc.fx.s));
  sc.fx.write(2, "two");
  sc.freeze();
}

TEST(CompactCrash, ACutCompaction) {
  Scene sc(/*parts=*/20, /*chains=*/3, /*keep=*/1);
  compact_scene(sc);
  auto attempt = [&] { return compact(*sc.fx.s).has_value(); };
  sweep(sc, attempt, [&](const std::string& label, bool) { sc.check(label); }, 2);
}

TEST(CompactFaults, FailingCallsOfACompaction) {
  Scene sc(/*parts=*/20, /*chains=*/3, /*keep=*/1);
  compact_scene(sc);
  auto attempt = [&] { return compact(*sc.fx.s).has_value(); };
  failures(sc, attempt, [&](const std::string& label, bool) { sc.check(label); });
}

void restore_scene(Scene& sc) {
  sc.fx.write(1, "one");
  sc.fx.run_done();
  sc.fx.write(2, "two");
  sc.restore_item = sc.fx.run_done();
  sc.at_item = state_of(*sc.fx.s);
  sc.fx.write(1, "later");
  sc.freeze();
}

TEST(RestoreCrash, ACutRestoreLeavesTheOldOrTheNewStore) {
  Scene sc(/*parts=*/20, /*chains=*/3, /*keep=*/2);
  restore_scene(sc);
  auto attempt = [&] { return restore(*sc.fx.s, sc.restore_item.folder).has_value(); };
  sweep(sc, attempt, [&](const std::string& label, bool) { sc.check(label, &sc.at_item); }, 2);
}

TEST(RestoreFaults, FailingCallsOfARestore) {
  Scene sc(/*parts=*/20, /*chains=*/3, /*keep=*/2);
  restore_scene(sc);
  auto attempt = [&] { return restore(*sc.fx.s, sc.restore_item.folder).has_value(); };
  failures(sc, attempt, [&](const std::string& label, bool done) {
    sc.check(label, &sc.at_item);
    (void)done;
  });
}

}  // namespace
}  // namespace orvalin::sicherung
