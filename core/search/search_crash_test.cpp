// Crash and fault injection around the search data: a power cut before any
// file call, or a failure of any write or sync, during cell writes with
// their upkeep and commit and during `search_rebuild`. After a reopen the
// search state and the documents agree with the committed content, and the
// results equal the brute-force evaluator and, as sets with their scores,
// those of a rebuild over the committed content.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/search/exec.h"
#include "core/search/search_model.h"
#include "core/search/search_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/point_fs_testutil.h"

namespace orvalin::store::search {
namespace {

using model::Addr;
using model::Lane;
using orvdb::platform::FaultFs;
using testutil::A1;

// `check` calls `.value()` on the parse result, so each entry has to be a valid query. `apf*` and
// `*irn` carry three characters, the shortest the model accepts for a prefix or part.
const std::vector<std::string> kQueries = {"apfel", "birne OR kirsche", "\"rote apfel\"", "apf*", "*irn old:yes",
                                           "東京", "京", "garten kind:name", "apfel side:NR"};

// `long_docs`: a third u-Bahn whose documents the rebuild writes as several
// DATA blocks.
void prepare(const std::filesystem::path& dir, bool search_on, bool long_docs = false) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
  auto s = Store::create(dir, StoreRole::local);
  // A failed fatal assertion ends just this helper, and the calling test carries on until it looks
  // at `HasFailure()`.
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->create_realm_owned(5, "alpha", "", "t", std::nullopt));
  // This u-Bahn gets number 2, the one `write_ops` later renames; the realm already has number 1,
  // which takes the first anchor below.
  ASSERT_TRUE(s->ubahn_create(5, "Garten", "", "t"));
  ASSERT_TRUE(s->anchor_create(5, 1, "rote Apfel", "t"));
  ASSERT_TRUE(s->anchor_create(5, 2, "Birne 東京", "t"));
  ASSERT_TRUE(s->put_text_if(Addr{5, 1, A1, Lane::NR}, "Apfel rechts", "t", std::nullopt));
  // Each text is 10 + 4000 * 7 = 28010 bytes, so the five add up to about 140 KB.
  if (long_docs) {
    ASSERT_TRUE(s->ubahn_create(5, "Lang", "", "t"));
    for (int i = 0; i < 5; ++i) {
      std::string text = i % 2 == 0 ? "Apfel lang" : "Birne lang";
      for (int w = 0; w < 4000; ++w) text += " fuellt";
      ASSERT_TRUE(s->anchor_create(5, 3, text, "t"));
    }
  }
  // Without this the search state stays off, and the scenario's own `rebuild` is then the first
  // one.
  if (search_on) {
    ASSERT_TRUE(rebuild(*s));
  }
  ASSERT_TRUE(std::move(*s).close());
}

// Runs `body` with a crash set before call `crash_before`. Points are counted from 1; the counting
// run passes 0 and reads the number of calls through `calls`.
template <class Body>
void with_power_cut(uint64_t crash_before, uint64_t seed, bool random_cut, uint64_t* calls, Body body) {
  // The layers stack as `points` over `faults` over `base`. Declaring the lowest first means each
  // is destroyed before the one it was built on.
  orvdb::platform::NoSyncFs base;
  FaultFs faults(base);
  orvdb::platform::PointFs points(faults, crash_before, [&](FaultFs& f) {
    // The two kinds of crash leave different data behind: one falls back to what was synced, the
    // other depends on the seed, so the same seed is needed to repeat a run.
    if (random_cut) {
      f.crash_random(seed);
    } else {
      f.crash_to_synced();
    }
  });
  {
    orvdb::platform::ScopedFs guard(points);
    body();
    if (calls) *calls = points.points();
  }
  // The guard's scope has ended here, so `body` no longer runs through `points` when the fault
  // layer is reset.
  faults.reset();
}

template <class Body>
void with_failure(FaultFs::Op op, uint64_t nth, Body body) {
  orvdb::platform::NoSyncFs base;
  FaultFs faults(base);
  // Armed before the guard takes effect, so the count of `op` calls starts with the body's first
  // one.
  faults.fail_nth(op, nth);
  {
    orvdb::platform::ScopedFs guard(faults);
    body();
  }
  faults.reset();
}

// Cell writes with upkeep, each committed by its operation.
void write_ops(const std::filesystem::path& dir) {
  // Any step may fail under an injected fault, so results are dropped and later operations are
  // still tried. What counts is the state `check` finds after the reopen.
  auto s = Store::open(dir);
  if (!s) return;
  (void)s->version_create(5, 1, 1, "Kirsche neu", "t");
  (void)s->anchor_create(5, 2, "Apfel und 京都", "t");
  (void)s->delete_if(Addr{5, 1, A1, Lane::NR}, "t", std::nullopt);
  (void)s->ubahn_set_names(5, 2, "Garten", "zwei", "t");
  (void)std::move(*s).close();
}

void rebuild_op(const std::filesystem::path& dir) {
  auto s = Store::open(dir);
  if (!s) return;
  (void)rebuild(*s);
  (void)std::move(*s).close();
}

// Turns a result into comparable lines without its order, since equal scores are ranked by
// document number and a rebuild may number documents differently. Scores are compared to the six
// decimals `std::to_string` prints.
std::vector<std::string> as_set(const SearchResult& r) {
  std::vector<std::string> out;
  for (const Hit& h : r.hits) {
    out.push_back(Addr{h.realm, h.u, h.v, h.lane}.to_string() + (h.current ? " cur " : " old ") +
                  std::to_string(h.score));
  }
  std::sort(out.begin(), out.end());
  // Appended after the sort so that the total stays the last line; it also catches hits that the
  // limit left out.
  out.push_back("total " + std::to_string(r.total));
  return out;
}

// Reopens and checks; a store left read-only by a torn superblock is only
// checked for what it holds.
void check(const std::filesystem::path& dir, const std::string& label) {
  auto opened = Store::open(dir);
  bool archive = false;
  // A commit cut short is an accepted outcome of a crash, so the store is opened as an archive
  // instead. Any other open error fails the test.
  if (!opened && store::commit_cut_short(opened.error())) {
    archive = true;
    opened = Store::open_archive(dir);
  }
  ASSERT_TRUE(opened) << label << ": " << opened.error();
  Store& s = *opened;
  // With search off there is nothing to compare in an archive, while a writable store is rebuilt
  // first so that the checks below have documents to look at.
  if (!s.search_state().on) {
    if (archive) return;
    ASSERT_TRUE(rebuild(s)) << label;
  }
  auto docs = model_test::model_docs(s);
  std::vector<testutil::DocRow> want;
  for (const auto& m : docs) {
    // The model reports 0 for a cell that has no entry in the mapping.
    EXPECT_NE(m.doc, 0u) << label << ": " << m.addr.to_string() << " has no document";
    want.push_back(testutil::DocRow{m.doc, m.stored, m.addr, m.cur, m.kind});
  }
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.doc < b.doc; });
  std::vector<testutil::DocRow> got;
  // Looks past the end on purpose: with `next_doc` 5 it reads 1 to 12, and a document found at 5
  // or above is an error, as the next write would reuse its number.
  for (uint64_t d = 1; d < s.search_state().next_doc + 8; ++d) {
    auto rec = s.db().get(orvdb::nat::Nat(kSearchRealm), orvdb::nat::Nat(d), 0, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(rec) << label;
    // Gaps in the numbering are allowed; a document that should be there shows up as a difference
    // between `got` and `want`.
    if (!*rec) continue;
    EXPECT_LT(d, s.search_state().next_doc) << label << ": a document above the state's next number";
    const auto& r = **rec;
    // A field that is not an integer becomes the largest 64-bit value, so a broken address or kind
    // shows as a mismatch instead of passing for 0.
    auto num = [&](const char* k) { return static_cast<uint64_t>(r.get(k)->as_i64().value_or(-1)); };
    got.push_back(testutil::DocRow{d, *r.get("text")->if_str(),
                                   Addr{num("realm"), num("u"), num("v"), num("lane") == 1 ? Lane::NR : Lane::NL},
                                   num("cur") == 1, static_cast<uint8_t>(num("kind"))});
  }
  EXPECT_EQ(got, want) << label;
  // The model keeps the documents as read above, so it has to run before the rebuild further down,
  // which may renumber them.
  model_test::Model m(s, docs);
  std::vector<std::vector<std::string>> before;
  for (const std::string& qt : kQueries) {
    const Query q = parse(qt).value();
    auto r = search_query(s, q, 300, std::nullopt);
    ASSERT_TRUE(r) << label << " «" << qt << "»: " << r.error();
    auto w = m.run(q, 300, std::nullopt);
    ASSERT_TRUE(w);
    EXPECT_EQ(as_set(*r), as_set(*w)) << label << " «" << qt << "»";
    before.push_back(as_set(*r));
  }
  // An archive is read-only, so the comparison with a rebuild is left to writable stores.
  if (!archive) {
    ASSERT_TRUE(rebuild(s)) << label;
    for (size_t i = 0; i < kQueries.size(); ++i) {
      auto r = search_query(s, parse(kQueries[i]).value(), 300, std::nullopt);
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(as_set(*r), before[i]) << label << " «" << kQueries[i] << "» after a rebuild";
    }
  }
  (void)std::move(s).close();
}

// One workload to be interrupted, with the state `prepare` has to set up for it.
struct Scenario {
  const char* name;
  bool search_on;
  std::function<void(const std::filesystem::path&)> run;
  bool long_docs = false;
};

class SearchCrash : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { install(); }
  // The upkeep hook outlives a test, so it is removed here to keep it from acting on the next one.
  void TearDown() override { install_search_upkeep(nullptr); }
  Scenario scenario() const {
    // Value 2 takes the default branch. A new scenario needs its own case as well as its number in
    // the `Values` list at the end, or it repeats the first rebuild.
    switch (GetParam()) {
      case 0: return {"cell writes", true, write_ops};
      case 1: return {"rebuild over data", true, rebuild_op};
      case 3: return {"rebuild of long documents", true, rebuild_op, true};
      default: return {"first rebuild", false, rebuild_op};
    }
  }
};

TEST_P(SearchCrash, EveryCrashPoint) {
  const Scenario sc = scenario();
  orvtest::TempDir tmp;
  const auto ref = tmp / "ref";
  prepare(ref, sc.search_on, sc.long_docs);
  uint64_t points = 0;
  // A run without a crash counts the file calls, which sets the range of the loop below.
  with_power_cut(0, 0, false, &points, [&] { sc.run(ref); });
  check(ref, std::string(sc.name) + " reference");
  ASSERT_GT(points, 4u);
  // The extra round at `points + 1` lies after the last counted call, so the workload should run
  // to its end. With 10 points there are 11 positions, each tried with both kinds of crash.
  for (uint64_t at = 1; at <= points + 1; ++at) {
    for (bool random_cut : {false, true}) {
      const auto dir = tmp / ("p" + std::to_string(at) + (random_cut ? "r" : "s"));
      prepare(dir, sc.search_on, sc.long_docs);
      // The seed follows from the position, so a reported failure can be repeated: position 3 uses
      // 23757.
      with_power_cut(at, at * 7919, random_cut, nullptr, [&] { sc.run(dir); });
      check(dir, std::string(sc.name) + ": crash before call " + std::to_string(at) + (random_cut ? " (cut)" : ""));
      // Stops at the first bad position, whose directory name and label tell which one it was.
      if (HasFailure()) return;
      std::filesystem::remove_all(dir);
    }
  }
}

TEST_P(SearchCrash, EveryFailedWriteAndSync) {
  const Scenario sc = scenario();
  orvtest::TempDir tmp;
  // The calls of a clean run.
  uint64_t writes = 0, syncs = 0;
  {
    const auto ref = tmp / "ref";
    prepare(ref, sc.search_on, sc.long_docs);
    orvdb::platform::NoSyncFs base;
    FaultFs faults(base);
    {
      orvdb::platform::ScopedFs guard(faults);
      sc.run(ref);
    }
    writes = faults.count(FaultFs::Op::Write);
    syncs = faults.count(FaultFs::Op::Sync);
    faults.reset();
  }
  // A count of 0 would skip the loop below and let the test pass without injecting a failure.
  ASSERT_GT(writes, 0u);
  ASSERT_GT(syncs, 0u);
  for (auto [op, total] : {std::pair{FaultFs::Op::Write, writes}, std::pair{FaultFs::Op::Sync, syncs}}) {
    // At most about 120 runs per kind: every call, or an even spread.
    const uint64_t step = std::max<uint64_t>(1, total / 120);
    // With 500 calls the step is 4 and calls 1, 5, up to 497 fail in turn, 125 runs. Below 240
    // calls the step is 1 and none is left out.
    for (uint64_t nth = 1; nth <= total; nth += step) {
      const auto dir = tmp / ("f" + std::to_string(static_cast<int>(op)) + "_" + std::to_string(nth));
      prepare(dir, sc.search_on, sc.long_docs);
      with_failure(op, nth, [&] { sc.run(dir); });
      check(dir, std::string(sc.name) + ": failure of " + (op == FaultFs::Op::Write ? "write " : "sync ") +
                     std::to_string(nth) + " of " + std::to_string(total));
      if (HasFailure()) return;
      std::filesystem::remove_all(dir);
    }
  }
}

// Commits without index maintenance leave the persisted indexes older than
// the documents; searches see the documents as they are, before and after a
// reopen.
TEST(SearchStaleIndexes, ResultsFollowTheData) {
  // This test does not use the fixture, so it installs the upkeep hook and removes it itself.
  install();
  orvtest::TempDir tmp;
  const auto dir = tmp / "s";
  prepare(dir, true);
  {
    auto s = Store::open(dir);
    ASSERT_TRUE(s) << s.error();
    // Has to be set before the first write, or that commit would still bring the indexes up to
    // date.
    s->db().config.index.maintenance = false;
    ASSERT_TRUE(s->version_create(5, 1, 1, "Kirsche neu", "t"));
    ASSERT_TRUE(s->anchor_create(5, 2, "Apfel und 京都", "t"));
    ASSERT_TRUE(s->delete_if(Addr{5, 1, A1, Lane::NR}, "t", std::nullopt));
    // "rote Apfel" is now an old version and "Apfel rechts" is deleted, so `apfel` finds just the
    // new anchor, and `old:yes` adds the old version. 京 occurs in both "Birne 東京" and "Apfel und
    // 京都".
    for (auto [q, total] : std::vector<std::pair<std::string, uint64_t>>{{"kirsche", 1}, {"apfel", 1}, {"apfel old:yes", 2}, {"京", 2}}) {
      auto r = search_query(*s, parse(q).value(), 10, std::nullopt);
      ASSERT_TRUE(r) << q << ": " << r.error();
      EXPECT_EQ(r->total, total) << q;
    }
    ASSERT_TRUE(std::move(*s).close());
  }
  check(dir, "indexes older than the data");
  install_search_upkeep(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Runs, SearchCrash, ::testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace orvalin::store::search
