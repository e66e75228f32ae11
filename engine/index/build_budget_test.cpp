// The build's memory budget: when a check spills, what a spill writes and
// empties, how the limiter's requests and cancellation are answered, a
// failing spill file, and a model that spills many times and must persist
// the same buckets as a build that never spilled.
#include "engine/index/build_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/index/bucket_testutil.h"
#include "engine/index/posting_codec.h"
#include "engine/index/secindex_key.h"
#include "engine/index/tree_build_testutil.h"
#include "engine/limiter/limiter.h"
#include "engine/limiter/test_env.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using idxspill::SpillReader;
using idxspill::SpillRun;
using limiter::testenv::Fake;
using limiter::testenv::MiB;
using nat::Nat;
using platform::FaultFs;
using testutil::describe;
using testutil::kFulltext;
using testutil::kToken;
using testutil::kValue;
using tree_test::key_of;

// Every entry of a run as (key, bucket text).
std::vector<std::pair<std::vector<uint8_t>, std::string>> read_run(const SpillRun& run) {
  std::vector<std::pair<std::vector<uint8_t>, std::string>> out;
  auto r = SpillReader::open(run, 0);
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) return out;
  while (r->head()) {
    auto key = r->head()->key;
    auto b = r->take_bucket();
    EXPECT_TRUE(b);
    if (!b) break;
    out.emplace_back(std::move(key), describe(*b));
    EXPECT_TRUE(r->advance());
  }
  return out;
}

struct BudgetTest : ::testing::Test {
  Fake fake;
  limiter::Limiter lim{fake.env()};
  orvtest::TempDir dir;

  std::unique_ptr<Spill> spill(uint64_t limit) {
    return std::make_unique<Spill>(limit, std::vector<std::string>{dir.path().string()}, &lim);
  }
};

// Three VALUE maps: (7, 0) with u lists, (7, 1) empty, (2, 0) with one key.
BuildMaps sample_maps() {
  BuildMaps maps;
  ValueMap& a = maps[{7, 0}];
  const std::pair<int, int> docs[] = {{9, 20}, {3, 10}, {5, 20}, {1, 10}};
  for (auto [u, v] : docs) EXPECT_TRUE(append_index_document(a, kValue, 3, false, Nat(uint64_t(u)), val::Val(v)));
  maps[{7, 1}];
  EXPECT_TRUE(append_index_document(maps[{2, 0}], kValue, 3, false, Nat(4), val::Val("x")));
  return maps;
}

// Charges the maps `total` bytes in all, on the map (7, 0).
void charge(BuildMaps& maps, uint64_t total) {
  uint64_t others = 0;
  for (auto& [k, m] : maps)
    if (k != IndexLane{7, 0}) others += m.bytes;
  maps.at({7, 0}).bytes = total - others;
}

TEST_F(BudgetTest, SpillsOnlyAboveTheLimit) {
  const std::pair<uint64_t, bool> cases[] = {{999, false}, {1000, false}, {1001, true}};
  for (auto [total, spills] : cases) {
    SCOPED_TRACE(total);
    auto s = spill(1000);
    BuildMaps maps = sample_maps();
    charge(maps, total);
    ASSERT_TRUE(s->check(maps));
    EXPECT_EQ(s->spill_rounds, spills ? 1u : 0u);
    EXPECT_EQ(s->last_total, spills ? 0u : total);
    EXPECT_EQ(s->file != nullptr, spills);
    EXPECT_EQ(maps.at({7, 0}).entries.empty(), spills);
  }
}

TEST_F(BudgetTest, ASpillWritesEveryNonEmptyMapInOrderAndEmptiesIt) {
  auto s = spill(1000);
  BuildMaps maps = sample_maps();
  charge(maps, 1001);
  ASSERT_TRUE(s->check(maps));
  EXPECT_EQ(s->spill_rounds, 1u);

  ASSERT_EQ(s->runs.size(), 2u);  // the empty map (7, 1) gets no run
  const SpillRun first = s->runs.at({2, 0}).at(0);
  const SpillRun second = s->runs.at({7, 0}).at(0);
  EXPECT_EQ(first.start, 0u);
  EXPECT_EQ(second.start, first.end);
  EXPECT_EQ(s->spill_bytes, second.end);
  EXPECT_EQ(s->spill_bytes, s->file->end());

  auto a = read_run(second);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], std::make_pair(key_of(10), std::string("U32[1,3,]")));
  EXPECT_EQ(a[1], std::make_pair(key_of(20), std::string("U32[5,9,]")));
  EXPECT_EQ(read_run(first), (std::vector<std::pair<std::vector<uint8_t>, std::string>>{{key_of("x"), "U32[4,]"}}));

  for (auto& [k, m] : maps) {
    EXPECT_TRUE(m.entries.empty());
    EXPECT_TRUE(m.by_value.empty());
    EXPECT_TRUE(m.by_text.empty());
    EXPECT_EQ(m.bytes, 0u);
  }
  EXPECT_EQ(maps.at({7, 0}).max_u, Nat(9));
  EXPECT_EQ(maps.at({2, 0}).max_u, Nat(4));
  EXPECT_FALSE(maps.at({7, 1}).max_u);

  // The emptied maps fill again and spill into the same file; max_u keeps
  // the largest u ever written.
  ASSERT_TRUE(append_index_document(maps[{7, 0}], kValue, 3, false, Nat(2), val::Val(10)));
  charge(maps, 2000);
  ASSERT_TRUE(s->check(maps));
  EXPECT_EQ(s->spill_rounds, 2u);
  ASSERT_EQ(s->runs.at({7, 0}).size(), 2u);
  EXPECT_EQ(s->runs.at({7, 0})[1].start, second.end);
  EXPECT_EQ(maps.at({7, 0}).max_u, Nat(9));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(BudgetTest, MaxUComparesByValue) {
  auto s = spill(0);
  BuildMaps maps;
  ValueMap& m = maps[{1, 0}];
  const Nat big = Nat::from_big(big::BigInt::pow_ui(2, 70));
  for (const Nat& u : {Nat(UINT64_MAX), big, Nat(7)}) ASSERT_TRUE(append_index_document(m, kValue, 3, false, u, val::Val(1)));
  ASSERT_TRUE(append_index_document(m, kValue, 3, false, Nat(1u << 31), val::Val(2)));
  ASSERT_TRUE(s->check(maps));
  EXPECT_EQ(maps.at({1, 0}).max_u, big);
}

// ---- the limiter ----

TEST_F(BudgetTest, TheLimiterAsksForMemory) {
  auto s = spill(UINT64_MAX);
  auto slot = s->meter.slot().first;
  BuildMaps maps = sample_maps();
  charge(maps, MiB - 1);
  ASSERT_TRUE(s->check(maps));  // below a step: the limiter is not asked
  EXPECT_EQ(slot->checkpoints.load(), 0u);
  ASSERT_TRUE(slot->signal(limiter::job::SHRINK, limiter::job::REASON_NONE));
  charge(maps, MiB);
  ASSERT_TRUE(s->check(maps));
  EXPECT_EQ(slot->checkpoints.load(), 1u);
  EXPECT_EQ(slot->grown_bytes.load(), MiB);
  EXPECT_EQ(s->spill_rounds, 1u);
  EXPECT_TRUE(maps.at({7, 0}).entries.empty());
}

TEST_F(BudgetTest, ARequestWithEmptyMapsSpillsNothing) {
  auto s = spill(UINT64_MAX);
  auto slot = s->meter.slot().first;
  ASSERT_TRUE(slot->signal(limiter::job::SHRINK, limiter::job::REASON_NONE));
  BuildMaps maps;
  maps[{1, 0}];
  s->meter.pending_bytes = MiB;  // growth counted before the maps were emptied
  ASSERT_TRUE(s->check(maps));
  EXPECT_EQ(slot->checkpoints.load(), 1u);
  EXPECT_EQ(s->spill_rounds, 0u);
  EXPECT_FALSE(s->file);
}

// After a spill the growth is counted from 0 again.
TEST_F(BudgetTest, GrowthRestartsAfterASpill) {
  auto s = spill(3 * MiB / 2);
  auto slot = s->meter.slot().first;
  BuildMaps maps = sample_maps();
  charge(maps, 2 * MiB);
  ASSERT_TRUE(s->check(maps));
  EXPECT_EQ(s->spill_rounds, 1u);
  EXPECT_EQ(s->meter.pending_bytes, 0u);
  EXPECT_EQ(slot->grown_bytes.load(), 2 * MiB);

  ASSERT_TRUE(append_index_document(maps[{7, 0}], kValue, 3, false, Nat(1), val::Val(1)));
  charge(maps, 700 * 1024);
  ASSERT_TRUE(s->check(maps));
  EXPECT_EQ(s->meter.pending_bytes, 700u * 1024);
  charge(maps, 600 * 1024);  // shrinking charges add no growth
  ASSERT_TRUE(s->check(maps));
  EXPECT_EQ(s->meter.pending_bytes, 700u * 1024);
  charge(maps, 1100 * 1024);
  ASSERT_TRUE(s->check(maps));
  EXPECT_EQ(slot->grown_bytes.load(), 2 * MiB + 1200 * 1024);
  EXPECT_EQ(s->spill_rounds, 1u);
}

TEST_F(BudgetTest, CancellationReturnsTheLimitersErrorAndWritesNothing) {
  auto s = spill(1000);
  auto slot = s->meter.slot().first;
  ASSERT_TRUE(slot->signal(limiter::job::CANCEL, limiter::job::REASON_LIMITER));
  BuildMaps maps = sample_maps();
  charge(maps, 2 * MiB);
  auto r = s->check(maps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::ResourceLimit);
  EXPECT_EQ(r.error().to_string(), slot->cancelled_error(limiter::job::REASON_LIMITER).to_string());
  EXPECT_FALSE(s->file);
  EXPECT_TRUE(s->runs.empty());
  EXPECT_EQ(s->spill_rounds, 0u);
  EXPECT_EQ(maps.at({7, 0}).entries.size(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- failing spills ----

TEST_F(BudgetTest, NoUsableFolder) {
  Spill s(0, {(dir / "absent").string()}, &lim);
  BuildMaps maps = sample_maps();
  auto r = s.check(maps);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io()) << r.error().to_string();
  EXPECT_EQ(maps.at({7, 0}).entries.size(), 2u);

  Spill none(0, {}, &lim);
  auto r2 = none.check(maps);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "no directory for temporary index runs");
}

TEST_F(BudgetTest, KeyEncodingErrorsPassOn) {
  auto s = spill(0);
  BuildMaps maps;
  val::List bad;
  bad.push_back(val::Val(val::Bytes{1, 2}));  // a list holding bytes has no key
  ASSERT_TRUE(append_index_document(maps[{1, 0}], kValue, 3, false, Nat(1), val::Val(bad)));
  auto r = s->check(maps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), secindex::encode_key_vec(val::Val(bad)).error().message());
  EXPECT_EQ(maps.at({1, 0}).entries.size(), 1u);
}

// A write that fails part-way: maps written before are emptied, the others
// untouched and still usable, and no file is left.
TEST_F(BudgetTest, FailedWriteLeavesTheLaterMapsAndNoFile) {
  for (uint64_t nth : {1, 2}) {
    SCOPED_TRACE(nth);
    FaultFs faults;
    platform::ScopedFs guard(faults);
    auto s = spill(0);
    BuildMaps maps = sample_maps();
    faults.fail_nth(FaultFs::Op::Write, nth, ENOSPC);
    auto r = s->check(maps);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    EXPECT_EQ(r.error().io_error()->code, ENOSPC);
    EXPECT_EQ(s->spill_rounds, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(maps.at({2, 0}).entries.empty(), nth == 2);
    EXPECT_EQ(s->runs.count({2, 0}), nth == 2 ? 1u : 0u);
    ValueMap& later = maps.at({7, 0});
    EXPECT_EQ(later.entries.size(), 2u);
    EXPECT_FALSE(later.max_u);
    // Its lookup tables still find its keys.
    ASSERT_TRUE(append_index_document(later, kValue, 3, false, Nat(11), val::Val(20)));
    EXPECT_EQ(later.entries.size(), 2u);
    s.reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// ---- model ----

// Random VALUE, TOKEN and FULLTEXT documents under a small limit spill many
// times; the runs of each lane merged key by key with its last map give
// exactly the buckets of a build that kept everything in memory.
// A map gathering Int keys as pairs spills the run a plain map of the same
// documents spills, and fills again as pairs.
TEST_F(BudgetTest, IntKeyPairsSpillThePlainMapsRun) {
  for (const uint64_t top : {uint64_t{4000}, uint64_t{1} << 36}) {
    SCOPED_TRACE(top);
    auto s = spill(1000);
    BuildMaps maps;
    ValueMap& plain = maps[{1, 0}];
    ValueMap& ints = maps[{2, 0}];
    ints.use_int_keys();
    for (uint64_t i = 1; i <= 500; ++i) {
      const val::Val key(static_cast<int64_t>((i * 31) % 97) - 40);
      const Nat u(top - (i * 7) % 300);
      ASSERT_TRUE(append_index_document(plain, kValue, 3, false, u, key));
      ASSERT_TRUE(append_index_document(ints, kValue, 3, false, u, key));
    }
    ints.settle_ints();
    ASSERT_EQ(ints.bytes, plain.bytes);
    ASSERT_TRUE(s->check(maps));
    ASSERT_EQ(s->spill_rounds, 1u);
    const SpillRun a = s->runs.at({1, 0}).at(0), b = s->runs.at({2, 0}).at(0);
    EXPECT_EQ(b.end - b.start, a.end - a.start);
    EXPECT_EQ(read_run(b), read_run(a));
    EXPECT_EQ(ints.max_u, plain.max_u);
    EXPECT_EQ(ints.max_u, Nat(top));
    EXPECT_TRUE(ints.int_keys);
    EXPECT_TRUE(ints.ints.empty());
    EXPECT_EQ(ints.bytes, 0u);
    ASSERT_TRUE(append_index_document(ints, kValue, 3, false, Nat(1), val::Val(5)));
    EXPECT_EQ(ints.ints.pairs.size(), 1u);
  }

  // The check counts the charge of keys whose set entry is still deferred:
  // five new keys are 5 x 202 bytes.
  for (const int keys : {4, 5}) {
    auto s = spill(1000);
    BuildMaps maps;
    ValueMap& ints = maps[{2, 0}];
    ints.use_int_keys();
    for (int k = 0; k < keys; ++k) ASSERT_TRUE(append_index_document(ints, kValue, 3, false, Nat(1), val::Val(k)));
    ASSERT_TRUE(s->check(maps));
    EXPECT_EQ(s->spill_rounds, keys == 5 ? 1u : 0u) << keys;
    EXPECT_EQ(s->last_total, keys == 5 ? 0u : 808u) << keys;
  }
}

TEST_F(BudgetTest, ManySpillsGiveTheInMemoryBuckets) {
  std::mt19937_64 rng(124);
  const std::vector<std::string> words{"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta", "iota"};
  auto text = [&] {
    std::string t;
    for (size_t n = rng() % 7; n > 0; --n) t += words[rng() % words.size()] + " ";
    return t;
  };
  const std::pair<IndexLane, uint8_t> lanes[] = {{{1, 0}, kValue}, {{1, 1}, kValue}, {{2, 0}, kToken}, {{3, 0}, kFulltext}};

  auto s = spill(6000);
  BuildMaps maps, whole;
  uint64_t u = 1;
  std::map<IndexLane, std::optional<Nat>> spilled_max;
  for (int doc = 0; doc < 3000; ++doc) {
    u += 1 + rng() % 3;
    if (rng() % 50 == 0) u = u + (uint64_t{1} << 32);
    Nat du = u;
    if (doc > 2500) du = Nat::add_u64(Nat::from_big(big::BigInt::pow_ui(2, 80)), u);
    for (const auto& [lane, kind] : lanes) {
      val::Val v = kind == kValue ? val::Val(static_cast<int64_t>(rng() % 40)) : val::Val(text());
      ASSERT_TRUE(append_index_document(maps[lane], kind, 3, false, du, v));
      ASSERT_TRUE(append_index_document(whole[lane], kind, 3, false, du, v));
    }
    if (doc % 7 == 0) {
      // What is about to be spilled, for max_u.
      uint64_t total = 0;
      for (auto& [k, m] : maps) total += m.bytes;
      if (total > s->limit) {
        for (auto& [k, m] : maps) {
          for (auto& [key, b] : m.entries) {
            if (const UList* l = b.ulist()) {
              for (const Nat& x : l->to_nats()) {
                if (!spilled_max[k] || *spilled_max[k] < x) spilled_max[k] = x;
              }
            }
          }
        }
      }
      ASSERT_TRUE(s->check(maps));
    }
  }
  EXPECT_GT(s->spill_rounds, 10u);
  EXPECT_EQ(s->spill_bytes, s->file->end());

  for (const auto& [lane, kind] : lanes) {
    SCOPED_TRACE(testing::Message() << lane.first << "/" << int(lane.second));
    EXPECT_EQ(maps[lane].max_u, spilled_max[lane]);
    // The build's view: runs in order, then the map, merged per key.
    std::map<std::vector<uint8_t>, std::vector<Bucket>> per_key;
    for (const SpillRun& run : s->runs[lane]) {
      auto r = SpillReader::open(run, 0).value();
      std::vector<uint8_t> prev;
      while (r.head()) {
        auto key = r.head()->key;
        if (!prev.empty()) {
          EXPECT_TRUE(secindex::cmp_keys(prev, key) < 0);  // keys ascend in a run
        }
        prev = key;
        per_key[key].push_back(r.take_bucket().value());
        ASSERT_TRUE(r.advance());
      }
    }
    ValueMap& rest = maps[lane];
    sort_buckets(rest.entries);
    for (auto& [key, b] : rest.entries) per_key[key_of(key)].push_back(b);

    std::map<std::vector<uint8_t>, std::string> got, want;
    for (auto& [key, bs] : per_key) got[key] = describe(idxspill::merge_buckets(std::move(bs)).value());
    sort_buckets(whole[lane].entries);
    for (auto& [key, b] : whole[lane].entries) want[key_of(key)] = describe(b);
    EXPECT_EQ(got, want);
  }
}

TEST(BuildMemoryLimit, HandleLimitFirst) {
  config::Config cfg;
  EXPECT_EQ(build_memory_limit(cfg, std::nullopt), 536870912u);
  cfg.index.build_memory_bytes = 4096;
  EXPECT_EQ(build_memory_limit(cfg, std::nullopt), 4096u);
  EXPECT_EQ(build_memory_limit(cfg, 77), 77u);
}

}  // namespace
}  // namespace orvdb::db::index
