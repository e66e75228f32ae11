// The sparse merge beyond one merge step's fan-in: more than 4096 segments
// overlapping in one (realm, lane), merged with the default fan-in, spill
// into runs and must give what the unspilled merge and a model give; an
// area delete over them that the limiter cancels leaves neither a file nor
// an open descriptor of its runs behind, and the database as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/job.h"
#include "engine/maint/merge.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/maint/delete.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::db::merge {
namespace {

using nat::Nat;
using sparse::CellInput;
using val::Val;

// More segments than one merge step may open, all overlapping.
constexpr uint64_t kSegments = kMaxFanIn + 4;
// u of the shared stretch that later segments overwrite.
constexpr uint64_t kShared = kSegments + 1;
constexpr uint64_t kSharedUs = 997;
constexpr uint64_t kTail = kShared + kSharedUs;

struct TypedWant {
  std::optional<Val> value;  // none: deleted
  std::optional<uint8_t> type;
  uint64_t block = 0;
};
using TypedModel = std::map<std::pair<uint64_t, uint64_t>, TypedWant>;

// What a merge yields, by address (len aside: run cells count it otherwise).
struct Got {
  TypedModel cells;
  std::string error;
};

Got drain(Db& db, Core& core) {
  Got out;
  std::optional<std::pair<uint64_t, uint64_t>> prev;
  for (;;) {
    auto c = core.next(db);
    if (!c) {
      out.error = c.error().to_string();
      return out;
    }
    if (!*c) return out;
    const MergedCell& m = **c;
    std::pair<uint64_t, uint64_t> uv{*m.u.to_u64(), *m.v.to_u64()};
    if (prev && !(*prev < uv)) {
      out.error = "out of order or repeated at u " + std::to_string(uv.first) + " v " + std::to_string(uv.second);
      return out;
    }
    if (((m.flags & sparse::kFlagTombstone) != 0) == m.value.has_value()) {
      out.error = "deleted flag and value disagree at u " + std::to_string(uv.first);
      return out;
    }
    prev = uv;
    out.cells[uv] = TypedWant{m.value, m.type, m.block};
  }
}

void expect_same(const TypedModel& got, const TypedModel& want) {
  ASSERT_EQ(got.size(), want.size());
  size_t reported = 0;
  for (const auto& [uv, w] : want) {
    auto it = got.find(uv);
    ASSERT_NE(it, got.end()) << "u " << uv.first << " v " << uv.second;
    const TypedWant& g = it->second;
    const bool same = g.block == w.block && g.type == w.type && g.value.has_value() == w.value.has_value() &&
                      (!w.value || *g.value == *w.value);
    if (!same && reported++ < 5) ADD_FAILURE() << "u " << uv.first << " v " << uv.second << ": block " << g.block
                                               << " (want " << w.block << ")";
  }
  EXPECT_EQ(reported, 0u);
}

// Segment k holds (1 + k, 1..2), one shared address that later segments
// overwrite (every fifth a tombstone, every 97th a text long enough to be
// decoded lazily), and (kTail + k, 1..2): every segment spans the stretch
// kSegments .. kTail, so all of them overlap there.
std::vector<CellInput> segment_cells(uint64_t k) {
  auto cell = [](uint64_t u, uint64_t v, std::optional<Val> value) {
    CellInput c;
    c.u = Nat(u);
    c.v = Nat(v);
    if (value) {
      c.type_code = static_cast<uint8_t>(value->is_str() ? codec::TypeCode::Utf8 : codec::TypeCode::U16);
      c.value = std::move(*value);
    } else {
      c.tombstone = true;
    }
    return c;
  };
  std::optional<Val> shared;
  if (k % 5 == 0) {
    shared = std::nullopt;
  } else if (k % 97 == 0) {
    shared = Val::str(std::string(300, static_cast<char>('a' + k % 26)));
  } else {
    shared = Val::int_(static_cast<__int128>(k % 60000));
  }
  std::vector<CellInput> out;
  out.push_back(cell(1 + k, 1, Val::int_(static_cast<__int128>(k % 60000))));
  out.push_back(cell(1 + k, 2, Val::int_(static_cast<__int128>((k * 7) % 60000))));
  out.push_back(cell(kShared + k % kSharedUs, 1 + (k / kSharedUs) % 2, shared));
  out.push_back(cell(kTail + k, 1, Val::int_(static_cast<__int128>((k * 3) % 60000))));
  out.push_back(cell(kTail + k, 2, Val::str("t" + std::to_string(k))));
  return out;
}

// One database with kSegments sparse segments in realm 1, lane 0, built
// once for the suite (a few seconds under sanitizers), and its model.
struct Big : sparse_test::RealmFx {
  TypedModel model;
  uint64_t segments = 0;

  Big() {
    if (!db) return;
    for (uint64_t k = 0; k < kSegments; ++k) {
      const uint64_t block = db->next_block_id;
      std::vector<CellInput> cells = segment_cells(k);
      for (const CellInput& c : cells) {
        std::optional<Val> value;
        std::optional<uint8_t> type;
        if (!c.tombstone) {
          value = c.value;
          type = c.type_code;
        }
        model[{*c.u.to_u64(), *c.v.to_u64()}] = TypedWant{value, type, block};
      }
      put(std::move(cells));
      if (testing::Test::HasFatalFailure()) return;
    }
    segments = segment_count();
  }

  uint64_t segment_count() {
    auto it = db->sparse.find(LaneKey{Nat(1), 0});
    if (it == db->sparse.end()) return 0;
    auto all = it->second.segments.collect_block_order(db->source<SparseSegment>());
    return all ? all->size() : 0;
  }
};

class MergeBig : public testing::Test {
 protected:
  static void SetUpTestSuite() { big_ = new Big(); }
  static void TearDownTestSuite() {
    delete big_;
    big_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(big_ && big_->db);
    ASSERT_EQ(big_->segments, kSegments);
  }
  static Big* big_;
};
Big* MergeBig::big_ = nullptr;

TEST_F(MergeBig, DefaultFanInSpillsAndAgreesWithUnspilledMergeAndModel) {
  Db& db = *big_->db;
  const std::string runs = (big_->dir.path() / "runs").string();
  std::filesystem::create_directories(runs);

  auto spilled = build(db, Nat(1), 0, db.next_block_id - 1, std::nullopt, true, {runs});
  ASSERT_TRUE(spilled) << spilled.error().to_string();
  EXPECT_NE(spilled->temp, nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(runs));  // the runs' file has no name
  Got a = drain(db, spilled->core);
  ASSERT_EQ(a.error, "");

  auto direct = build(db, Nat(1), 0, db.next_block_id - 1, std::nullopt, true, {runs}, 2 * kSegments);
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(direct->temp, nullptr);
  Got b = drain(db, direct->core);
  ASSERT_EQ(b.error, "");

  expect_same(a.cells, big_->model);
  expect_same(b.cells, big_->model);

  // The public set-up takes the same path; `from` inside the shared stretch
  // still spills (every segment reaches it) and gives the cells from there.
  for (bool check_stream : {true, false}) {
    auto pub = SparseMerge::new_from(db, Nat(1), 0, check_stream, Nat(kShared));
    ASSERT_TRUE(pub) << pub.error().to_string();
    EXPECT_NE(pub->temp, nullptr);
    Got c = drain(db, pub->core);
    ASSERT_EQ(c.error, "");
    TypedModel want;
    for (const auto& [uv, w] : big_->model) {
      if (uv.first >= kShared) want[uv] = w;
    }
    // Segments reaching `from` still give their cells below it.
    for (auto it = c.cells.begin(); it != c.cells.end();) {
      it = it->first.first < kShared ? c.cells.erase(it) : std::next(it);
    }
    expect_same(c.cells, want);
  }
}

// Exactly kMaxFanIn overlapping segments below the block limit do not spill;
// one more does.
TEST_F(MergeBig, SpillStartsAboveTheFanIn) {
  Db& db = *big_->db;
  // Block ids grow with the puts: the limit selects the first segments.
  auto it = db.sparse.find(LaneKey{Nat(1), 0});
  ASSERT_NE(it, db.sparse.end());
  auto all = it->second.segments.collect_block_order(db.source<SparseSegment>());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), kSegments);
  for (size_t take : {kMaxFanIn, kMaxFanIn + 1}) {
    SCOPED_TRACE(take);
    const uint64_t limit = (*all)[take - 1].block_id;
    auto m = build(db, Nat(1), 0, limit, std::nullopt, false, {big_->dir.path().string()});
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->temp != nullptr, take > kMaxFanIn);
    Got g = drain(db, m->core);
    ASSERT_EQ(g.error, "");
    // The model of the first `take` puts.
    TypedModel want;
    for (uint64_t k = 0; k < take; ++k) {
      const uint64_t block = (*all)[k].block_id;
      for (const CellInput& c : segment_cells(k)) {
        std::optional<Val> value;
        std::optional<uint8_t> type;
        if (!c.tombstone) {
          value = c.value;
          type = c.type_code;
        }
        want[{*c.u.to_u64(), *c.v.to_u64()}] = TypedWant{value, type, block};
      }
    }
    expect_same(g.cells, want);
  }
}

// Points TMPDIR at `dir` for the life of the object.
class TmpDirEnv {
 public:
  explicit TmpDirEnv(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirEnv() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpDirEnv(const TmpDirEnv&) = delete;
  TmpDirEnv& operator=(const TmpDirEnv&) = delete;

 private:
  std::optional<std::string> old_;
};

// The targets of the process's descriptors that lie in `dir` (an unnamed
// file shows as "<dir>/#<inode> (deleted)").
std::vector<std::string> descriptors_into(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  const std::string prefix = dir.string() + "/";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::filesystem::path target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string().rfind(prefix, 0) == 0) out.push_back(target.string());
  }
  return out;
}

TEST_F(MergeBig, CancelledAreaDeleteLeavesNoRunFileAndNoChange) {
  Db& db = *big_->db;
  ASSERT_EQ(lifecycle_test::message(db.commit()), "<ok>");
  const std::filesystem::path tmp = big_->dir.path() / "private_tmp";
  std::filesystem::create_directories(tmp);
  TmpDirEnv env(tmp.string());

  // The public set-up spills into the private folder: one descriptor while
  // the merge lives, none after.
  {
    auto m = SparseMerge::new_from(db, Nat(1), 0, false, std::nullopt);
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_NE(m->temp, nullptr);
    EXPECT_EQ(descriptors_into(tmp).size(), 1u);
  }
  EXPECT_TRUE(descriptors_into(tmp).empty());

  const uint64_t len = db.storage.len();
  const uint64_t next_id = db.next_block_id;
  uint64_t live = 0;
  for (const auto& [uv, w] : big_->model) live += w.value.has_value();
  const Nat u_last(kTail + kSegments);
  // Enough live cells that a batch of tombstones is written before the
  // walk reaches its first checkpoint.
  ASSERT_GT(live, 2 * 8192u);
  {
    limiter::job::Meter outer(limiter::job::ELASTIC, limiter::job::JobPath::Collect);
    auto [slot, may_shrink] = outer.slot();
    (void)may_shrink;
    ASSERT_TRUE(slot->signal(limiter::job::CANCEL, limiter::job::REASON_APP));
    auto r = maint::delete_area(db, Nat(1), Nat(1), u_last, Nat(1), Nat(10), 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::ResourceLimit) << r.error().to_string();
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_EQ(descriptors_into(tmp), std::vector<std::string>{});
  EXPECT_EQ(db.storage.len(), len);
  EXPECT_EQ(db.next_block_id, next_id);
  EXPECT_EQ(big_->segment_count(), kSegments);
  {
    auto m = build(db, Nat(1), 0, db.next_block_id - 1, std::nullopt, true, {tmp.string()});
    ASSERT_TRUE(m) << m.error().to_string();
    Got g = drain(db, m->core);
    ASSERT_EQ(g.error, "");
    expect_same(g.cells, big_->model);
  }

  // Without the cancellation the same delete removes every live cell.
  auto r = maint::delete_area(db, Nat(1), Nat(1), u_last, Nat(1), Nat(10), 0, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, live);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_TRUE(descriptors_into(tmp).empty());
  {
    auto m = SparseMerge::new_from(db, Nat(1), 0, true, std::nullopt);
    ASSERT_TRUE(m) << m.error().to_string();
    Got g = drain(db, m->core);
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(g.cells.size(), big_->model.size());
    uint64_t still = 0;
    for (const auto& [uv, w] : g.cells) still += w.value.has_value() || !big_->model.contains(uv);
    EXPECT_EQ(still, 0u);
  }
  // Back to the suite's state for the other tests.
  ASSERT_EQ(lifecycle_test::message(db.rollback()), "<ok>");
  EXPECT_EQ(db.storage.len(), len);
}

}  // namespace
}  // namespace orvdb::db::merge
