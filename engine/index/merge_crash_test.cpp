// The commit's index upkeep under simulated power loss and failing calls.
//
// The crash matrix runs a workload whose commits merge overlays into the
// persisted trees and build a new index, stopping the "machine" before every
// call that changes a file or a folder entry, once per way of losing the
// unsynced state. After each crash the database must open with the last
// acknowledged commit (or the one in flight), every registered tree must
// verify, and every answer must equal the brute force of that state; a
// commit on the recovered handle must keep it so.
//
// The Nth-failure loops fail one write or sync of a maintained commit (once,
// or from then on): a failure in the data's own commit fails the commit;
// one in the upkeep leaves the commit acknowledged with its data, the old
// trees answering, the failure in the lane's note, and a later commit
// renews the indexes.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/index/merge.h"
#include "engine/index/upkeep_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "engine/schema/crash_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using crash_test::CutChoice;
using crash_test::Outcome;
using crash_test::Recovered;
using ixmaint::ov_test::all_fresh;
using ixmaint::ov_test::Borrowed;
using ixmaint::ov_test::Expected;
using ixmaint::ov_test::FolderImage;
using ixmaint::ov_test::kIndexes;
using ixmaint::ov_test::lane_state;
using ixmaint::ov_test::OvFx;
using ixmaint::ov_test::Start;
using ixmaint::ov_test::upkeep_on;
using ixmaint::ov_test::verify_trees;
using ixmaint::ov_test::which_state;
using lifecycle_test::outcome;
using nat::Nat;
using platform::FaultFs;
using val::Val;

constexpr uint64_t kNoteTok = 7;  // TOKEN on the note, made by the workloads

std::vector<uint64_t> six() {
  std::vector<uint64_t> ids;
  for (const auto& s : kIndexes) ids.push_back(s.id);
  return ids;
}

Result<schema::IndexDef> create_note_tok(Db& db) {
  return db.create_index_ext(kNoteTok, Nat(1), "note_tok", Val(static_cast<int64_t>(dense_test::kNoteV)),
                             Val("TOKEN"), Val(), std::nullopt, std::nullopt, std::nullopt, "");
}

db::OpenOptions open_options(bool readonly = false) { return lifecycle_test::open_options(readonly); }

// Ten random rounds, then the commit whose upkeep builds every index.
void built_by_upkeep(OvFx& fx) {
  fx.rng.seed(33);
  upkeep_on(*fx.db);
  for (int i = 0; i < 10; ++i) fx.random_round();
  fx.commit();
  const std::string note = lane_state(*fx.db).note;
  EXPECT_NE(note.find("merge [], full [1, 2, 3, 4, 5, 6]"), std::string::npos) << note;
  EXPECT_TRUE(all_fresh(*fx.db));
}

// ---- the crash matrix ----

// Open, a commit that merges all six indexes, a quiet commit, the new
// index's schema commit, a commit that merges the six and builds the new
// one, and a quiet commit last (a crash in an upkeep leaves its commit
// acknowledged, so the last step must not renew anything).
constexpr int kSteps = 6;

struct Workload {
  Start& start;
  const std::string path;
  const platform::PointFs* points = nullptr;
  std::vector<Expected>* record = nullptr;  // the reference run's states
  std::vector<std::string>* notes = nullptr;
  int acked = -1;
  std::vector<uint64_t> ids = six();

  bool down() const { return points && points->fired(); }
  void ack(OvFx& fx) {
    ++acked;
    if (record) record->push_back({fx.model, ids});
    if (notes && fx.db) notes->push_back(lane_state(*fx.db).note);
  }
  // False once the step failed or the machine went down in it.
  bool commit(OvFx& fx) {
    if (down()) return false;
    if (!fx.db->commit()) return false;
    ack(fx);
    return !down();
  }
  bool rounds(OvFx& fx, int n) {
    for (int i = 0; i < n && !down(); ++i) fx.random_round();
    return !down();
  }

  int run() {
    auto opened = Db::open_with(path, open_options());
    if (!opened) return acked;
    Db::Handle h = std::move(*opened);
    OvFx& fx = start.fx;
    Borrowed b(fx, h, start.model);
    fx.rng = start.rng;
    upkeep_on(*fx.db);
    ack(fx);                                           // 0
    if (!rounds(fx, 6) || !commit(fx)) return acked;  // 1: merges
    fx.cells(60, 1);
    if (!commit(fx)) return acked;  // 2: quiet
    if (!create_note_tok(*fx.db)) return acked;
    ids.push_back(kNoteTok);
    if (!commit(fx)) return acked;                     // 3: schema
    if (!rounds(fx, 6) || !commit(fx)) return acked;  // 4: merges and a full build
    fx.cells(61, 1);
    if (!commit(fx)) return acked;  // 5: quiet
    return acked;
  }
};

Outcome run_workload(Start& start, const std::string& path, uint64_t crash_before, const CutChoice* cut,
                     uint64_t seed, std::vector<Expected>* record, std::vector<std::string>* notes) {
  start.image.write_to(std::filesystem::path(path).parent_path());
  return crash_test::run_crash(crash_before, cut, seed, [&](const platform::PointFs& points) {
    Workload w{start, path, &points, record, notes};
    return w.run();
  });
}

// What a crash left: one of the allowed states, whole trees, right
// answers, before and after a commit on the recovered handle.
Recovered check_recovered(Start& start, const std::string& path, int acked, const std::vector<Expected>& states,
                          bool may_tear) {
  Recovered out;
  std::vector<std::string>& faults = out.faults;
  const std::vector<Expected> allowed = crash_test::allowed_states(states, acked);
  auto w = Db::open_with(path, open_options());
  bool writable = true;
  if (!w) {
    if (!may_tear || !crash_test::ambiguous_boundary(w.error().to_string())) {
      faults.push_back("writable open refused: " + w.error().to_string());
      return out;
    }
    out.kind = Recovered::Ambiguous;
    writable = false;
    w = Db::open_with(path, open_options(true));
    if (!w) {
      faults.push_back("read-only open refused: " + w.error().to_string());
      return out;
    }
  }
  Db::Handle h = std::move(*w);
  if (writable && h->storage.len() != h->current_super.commit_boundary)
    faults.push_back("the uncommitted tail was not cut");
  for (std::string& f : verify_trees(*h)) faults.push_back(std::move(f));
  std::string why;
  const std::optional<size_t> held = which_state(start.fx, h, allowed, why);
  if (!held) {
    faults.push_back("the answers match no allowed state:\n" + why);
    return out;
  }
  if (out.kind != Recovered::Ambiguous)
    out.kind = acked >= 0 && *held == 0 ? Recovered::LastAcked : Recovered::InFlight;
  if (!writable) return out;

  // The recovered handle commits; its upkeep renews what the crash left.
  upkeep_on(*h);
  auto c = h->commit();
  if (!c) faults.push_back("no commit after recovery: " + c.error().to_string());
  const ixmaint::MaintState lane = lane_state(*h);
  if (lane.failures) faults.push_back("the upkeep after recovery failed: " + lane.note);
  for (std::string& f : verify_trees(*h)) faults.push_back("after the recovery's commit, " + f);
  why.clear();
  if (!which_state(start.fx, h, {allowed[*held]}, why))
    faults.push_back("after the recovery's commit the answers differ:\n" + why);
  return out;
}

TEST(UpkeepCrash, EveryCrashPointRecoversAcknowledgedCommitsAndWholeTrees) {
  Start start(built_by_upkeep);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  ASSERT_FALSE(start.image.files.empty());

  std::vector<Expected> states;
  std::vector<std::string> notes;
  uint64_t total = 0;
  {
    orvtest::TempDir dir;
    const Outcome ref = run_workload(start, (dir / "t.orvdb").string(), 0, nullptr, 0, &states, &notes);
    ASSERT_EQ(ref.acked, kSteps - 1) << "the reference run stopped";
    total = ref.points;
  }
  ASSERT_EQ(notes.size(), static_cast<size_t>(kSteps));
  // The workload does what it is for: merges, and a full build beside them.
  EXPECT_NE(notes[1].find("merge [1, 2, 3, 4, 5, 6], full []"), std::string::npos) << notes[1];
  EXPECT_NE(notes[4].find("merge [1, 2, 3, 4, 5, 6], full [7]"), std::string::npos) << notes[4];
  EXPECT_EQ(notes[5], notes[4]);
  ASSERT_FALSE(testing::Test::HasFailure());
  {
    // The answers tell the states apart.
    orvtest::TempDir dir;
    const std::string path = (dir / "t.orvdb").string();
    start.image.write_to(dir.path());
    auto h = Db::open_with(path, open_options());
    ASSERT_TRUE(h) << h.error().to_string();
    std::string why;
    EXPECT_EQ(which_state(start.fx, *h, {states[1], states[0]}, why), std::optional<size_t>(1)) << why;
    EXPECT_NE(why.find("state 0:"), std::string::npos) << why;
  }

  const crash_test::MatrixReport rep = crash_test::run_matrix(
      total, kSteps,
      [&](const std::string& path, uint64_t k, const CutChoice& cut) {
        return run_workload(start, path, k, &cut, k, nullptr, nullptr);
      },
      [&](const std::string& path, const Outcome& o, const CutChoice& cut) {
        return check_recovered(start, path, o.acked, states, cut.may_tear);
      },
      // Power loss at every point, the other cut choices in turn: each run
      // replays a dozen writes and two renewals, and checks every answer.
      [](uint64_t k, size_t c) { return c == 0 || c == 1 + k % (crash_test::cut_choices().size() - 1); });
  EXPECT_EQ(rep.runs, 2 * (total + 1));
  std::map<Recovered::Kind, size_t> kinds = rep.kinds;
  EXPECT_GT(kinds[Recovered::LastAcked], 0u);
  EXPECT_GT(kinds[Recovered::InFlight], 0u);
  RecordProperty("crash_points", static_cast<int>(total));
  crash_test::expect_no_faults(rep, total);
}

// ---- Nth-failure loops ----

// The six built by the upkeep, then the new index defined and committed
// (the commit that defines an index does not build it).
void with_unbuilt_index(OvFx& fx) {
  built_by_upkeep(fx);
  ASSERT_EQ(outcome(create_note_tok(*fx.db)), "<ok>");
  fx.commit();
}

// Trees written from the brute force, the FULLTEXT one with one whole
// document-length list: the upkeep merges the others and builds it again.
void with_whole_lengths(OvFx& fx) {
  fx.rng.seed(34);
  for (int i = 0; i < 10; ++i) fx.random_round();
  fx.commit();
  fx.build_all();
}

std::optional<FaultFs::Event> first_failed(const FaultFs& f) {
  for (const auto& e : f.events())
    if (e.err != 0) return e;
  return std::nullopt;
}

struct FaultTally {
  uint64_t in_data_commit = 0;
  uint64_t in_upkeep = 0;
  uint64_t latched = 0;
};

// One faulted commit of the six random rounds after the start, with every
// check of its outcome and of the renewal that follows.
// n 0: nothing fails, and `note` receives what the upkeep did.
void faulted_commit(Start& start, FaultFs& fs, FaultFs::Op op, uint64_t n, bool sticky, const std::string& what,
                    bool& fired, FaultTally& tally, std::string* note = nullptr) {
  orvtest::TempDir dir;
  const std::string path = (dir / "t.orvdb").string();
  start.image.write_to(dir.path());
  auto opened = Db::open_with(path, open_options());
  ASSERT_TRUE(opened) << what << ": " << opened.error().to_string();
  Db::Handle h = std::move(*opened);
  OvFx& fx = start.fx;
  std::vector<uint64_t> ids;
  for (const auto& [id, def] : h->indexes) ids.push_back(id);
  Expected next{start.model, ids};
  {
    Borrowed b(fx, h, start.model);
    fx.rng = start.rng;
    for (int i = 0; i < 6; ++i) fx.random_round();
    next.model = fx.model;
  }
  ASSERT_FALSE(testing::Test::HasFatalFailure()) << what;
  upkeep_on(*h);
  const auto before = state(*h).secondary;

  std::string why;
  auto answers_are = [&](Db::Handle& handle, const Expected& want, const std::string& when) {
    for (const std::string& f : verify_trees(*handle)) ADD_FAILURE() << what << ", " << when << ": " << f;
    why.clear();
    EXPECT_TRUE(which_state(fx, handle, {want}, why)) << what << ", " << when << ":\n" << why;
  };

  fs.reset();
  if (n) fs.fail_nth(op, n, EIO, sticky);
  auto c = h->commit();
  const std::optional<FaultFs::Event> failed = first_failed(fs);
  fs.clear_faults();
  fired = failed.has_value();
  if (!fired) {
    EXPECT_TRUE(c) << what << ": " << outcome(c);
    if (note) *note = lane_state(*h).note;
    EXPECT_TRUE(all_fresh(*h)) << what;
    answers_are(h, next, "after the commit");
    return;
  }
  const Expected old{start.model, ids};
  const ixmaint::MaintState lane = lane_state(*h);
  auto reopen = [&](const std::vector<Expected>& allowed) -> std::optional<size_t> {
    h.reset();
    auto r = Db::open_with(path, open_options());
    EXPECT_TRUE(r) << what << ": reopen: " << r.error().to_string();
    if (!r) return std::nullopt;
    h = std::move(*r);
    for (const std::string& f : verify_trees(*h)) ADD_FAILURE() << what << ", reopened: " << f;
    why.clear();
    const std::optional<size_t> held = which_state(fx, h, allowed, why);
    EXPECT_TRUE(held) << what << ", reopened:\n" << why;
    upkeep_on(*h);
    return held;
  };
  if (h->state_unclear) ++tally.latched;

  if (!c) {
    // The data's own commit failed: no upkeep ran.
    ++tally.in_data_commit;
    EXPECT_EQ(lane.rebuilds + lane.failures, 0u) << what;
    if (h->state_unclear) {
      // A failed sync: the commit may or may not have reached the disk.
      // Reached, the first commit after the reopen renews.
      const std::optional<size_t> held = reopen({old, next});
      if (!held || *held == 0) return;
      EXPECT_EQ(outcome(h->commit()), "<ok>") << what;
    } else {
      // Nothing was published: the same commit succeeds now and renews.
      EXPECT_EQ(outcome(h->commit()), "<ok>") << what;
    }
    const ixmaint::MaintState after = lane_state(*h);
    EXPECT_EQ(after.failures, 0u) << what << ": " << after.note;
    EXPECT_TRUE(all_fresh(*h)) << what << ": " << after.note;
    answers_are(h, next, "after the commit");
    return;
  }

  // The upkeep failed: the commit stands with its data, the note says why.
  ++tally.in_upkeep;
  EXPECT_EQ(lane.failures, 1u) << what << ": " << lane.note;
  EXPECT_EQ(lane.rebuilds, 0u) << what << ": " << lane.note;
  EXPECT_EQ(lane.note.rfind("rebuild failed after ", 0), 0u) << what << ": " << lane.note;
  // The note keeps the reason (an I/O error has it only in its text).
  EXPECT_TRUE(lane.last_error && !lane.last_error->empty()) << what << ": " << lane.note;
  EXPECT_TRUE(lane.last_error && lane.note.size() > lane.last_error->size() &&
              lane.note.compare(lane.note.size() - lane.last_error->size(), std::string::npos, *lane.last_error) == 0)
      << what << ": " << lane.note;
  // An index points at a new tree only when that tree is complete and
  // current; the others keep their old one.
  for (const auto& [key, meta] : state(*h).secondary) {
    auto was = before.find(key);
    if (was == before.end() || !(was->second == meta)) {
      EXPECT_TRUE(index_is_fresh(*h, key.first, key.second)) << what << ": index " << key.first;
    }
  }
  answers_are(h, next, "after the failed upkeep");

  if (h->state_unclear) {
    // The upkeep's own commit failed late: only a reopen writes again.
    // Unless its superblock reached the disk, the first commit renews.
    if (!reopen({next})) return;
    if (all_fresh(*h)) return;
    EXPECT_EQ(outcome(h->commit()), "<ok>") << what;
  } else {
    // The next commits wait for half a threshold more changed u than the
    // failed renewal saw (for a never built index: more records). When the
    // upkeep's own commit failed before publishing, its renewed trees are
    // published by the next commit, and the changes count from those.
    Borrowed b(fx, h, next.model);
    for (uint64_t u = 300; u < 400 && lane_state(*fx.db).rebuilds == 0; u += 10) {
      fx.dense_batch(u, 10, 1);
      EXPECT_EQ(outcome(fx.db->commit()), "<ok>") << what;
    }
    next.model = fx.model;
  }
  const ixmaint::MaintState after = lane_state(*h);
  EXPECT_EQ(after.rebuilds, 1u) << what << ": " << after.note;
  EXPECT_GE(after.merge_rebuilds, 1u) << what << ": " << after.note;
  EXPECT_TRUE(all_fresh(*h)) << what << ": " << after.note;
  answers_are(h, next, "after the renewal");
  if (reopen({next})) {
    EXPECT_TRUE(all_fresh(*h)) << what;
  }
}

void fault_loops(Start& start, const std::string& want_note) {
  // The unfaulted commit does what the loops are about.
  {
    FaultFs fs;
    platform::ScopedFs scoped(fs);
    bool fired = false;
    FaultTally none;
    std::string note;
    faulted_commit(start, fs, FaultFs::Op::Write, 0, false, "unfaulted", fired, none, &note);
    ASSERT_NE(note.find(want_note), std::string::npos) << note;
  }
  FaultTally tally;
  for (const FaultFs::Op op : {FaultFs::Op::Write, FaultFs::Op::Sync}) {
    for (const bool sticky : {false, true}) {
      uint64_t n = 1;
      for (;; ++n) {
        const std::string what = std::string(op == FaultFs::Op::Write ? "write " : "sync ") + std::to_string(n) +
                                 (sticky ? " and later" : "") + " failing";
        FaultFs fs;
        platform::ScopedFs scoped(fs);
        bool fired = false;
        faulted_commit(start, fs, op, n, sticky, what, fired, tally);
        ASSERT_FALSE(testing::Test::HasFatalFailure()) << what;
        if (!fired) break;
        ASSERT_LT(n, 200u);
      }
      EXPECT_GT(n, 2u);
    }
  }
  EXPECT_GT(tally.in_data_commit, 0u);
  EXPECT_GT(tally.in_upkeep, 0u);
  EXPECT_GT(tally.latched, 0u);
}

TEST(UpkeepFaults, MergesAndTheBuildOfANewIndex) {
  Start start(with_unbuilt_index);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  fault_loops(start, "merge [1, 2, 3, 4, 5, 6], full [7]");
}

TEST(UpkeepFaults, MergesAndTheBuildOfAStaleTree) {
  Start start(with_whole_lengths);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  fault_loops(start, "merge [1, 2, 3, 4, 6], full [5]");
}

}  // namespace
}  // namespace orvdb::db::index
