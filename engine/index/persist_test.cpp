// Persisting built indexes: the merge of runs and memory key by key, the
// posting width, the streaming of large keys (same bytes as collecting
// them), FULLTEXT document lengths, the errors of key groups, every kind of
// run damage, and failing file calls; trees are read back through the
// lookups and the verifier.
#include "engine/index/persist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/build_budget.h"
#include "engine/index/doclen.h"
#include "engine/index/lookup.h"
#include "engine/index/page_deflate_testutil.h"
#include "engine/index/posting_codec.h"
#include "engine/index/sec_verify.h"
#include "engine/index/sectree_testutil.h"
#include "engine/index/state.h"
#include "engine/index/tree_build_testutil.h"
#include "engine/limiter/job.h"
#include "engine/limiter/limiter.h"
#include "engine/limiter/test_env.h"
#include "engine/platform/fault_fs.h"
#include "engine/schema/lifecycle_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using idxspill::SpillFile;
using idxspill::SpillRun;
using idxspill::SpillWriter;
using lifecycle_test::outcome;
using limiter::testenv::Fake;
using nat::Nat;
using platform::FaultFs;
using textindex::DocLength;
using textindex::FtPosting;
using tree_test::Bytes;
using tree_test::key_of;
using val::Val;

// Two index ids live in one database, so a tree written one way can be compared with the same
// content written another way, without either registration replacing the other.
constexpr uint64_t kPersistIndex = 5;
constexpr uint64_t kRef = 6;  // the same content persisted another way
// These are passed as the kind argument of append_index_document: the first gathers u lists by
// value, the second gathers term postings plus document lengths under the reserved key.
constexpr uint8_t kValueKind = 0, kFulltextKind = 3;

// Builds 2^shift + plus for members that uint64_t cannot hold. big_u(64) is the first value past
// eight bytes, and big_u(70, 11) is 2^70 + 11.
Nat big_u(unsigned shift, uint64_t plus = 0) {
  return Nat::add_u64(Nat::from_big(big::BigInt::from_u64(1).shl(shift)), plus);
}

// Pushes the members in the order given and does not sort, so a list meant for a run must already
// be ascending: the merge of runs and memory works on ascending streams.
Bucket ulist(const std::vector<Nat>& us) {
  Bucket b = Bucket::of_kind(Bucket::Kind::UList);
  for (const Nat& u : us) EXPECT_TRUE(b.ulist()->push(u));
  return b;
}
// Members are first, first + step and so on. For example (1, 5000, 7) runs from 1 to 1 + 4999 * 7
// = 34994, which still fits posting width 4.
Bucket ulist_range(uint64_t first, uint64_t n, uint64_t step = 1) {
  Bucket b = Bucket::of_kind(Bucket::Kind::UList);
  for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(b.ulist()->push(Nat(first + i * step)));
  return b;
}
Bucket doclens(std::vector<DocLength> d) { return Bucket{std::move(d)}; }
Bucket terms(std::vector<FtPosting> p) { return Bucket{std::move(p)}; }

using Pairs = std::vector<std::pair<Val, Bucket>>;

// Entries go straight into the map instead of through append_index_document, so max_u and int_keys
// keep their defaults. A test that needs a remembered largest u sets it on the result.
ValueMap map_of(Pairs pairs) {
  ValueMap m;
  for (auto& p : pairs) m.entries.push_back(std::move(p));
  return m;
}

// One leaf entry as read back: key, count, codec and the raw payload.
struct Entry {
  Bytes key;
  uint64_t count = 0;
  uint8_t codec = 0;
  Bytes payload;
  // Comparing two scans with EXPECT_EQ therefore compares stored bytes. The location of a payload
  // is left out on purpose, because two trees in the same file lie at different offsets even when
  // their content is equal.
  bool operator==(const Entry&) const = default;
};

// Database, limiter and spill file for one test. The order of the members matters: the limiter is
// built from fake's environment, so fake comes first, and file is declared after spill_dir so that
// the fixture lets go of the file before the directory is removed.
struct PersistFx : sectree_test::TreeDbFx {
  Fake fake;
  limiter::Limiter lim{fake.env()};
  orvtest::TempDir spill_dir;
  std::shared_ptr<SpillFile> file;

  // Created on first use and then shared, so the runs of one fixture sit in one file. The damage
  // test depends on this when it walks from the start of its first run to the end of its second as
  // one byte range.
  std::shared_ptr<SpillFile> spill_file() {
    if (!file) file = SpillFile::create(std::vector<std::string>{spill_dir.path().string()}).value();
    return file;
  }

  // A run of the pairs (members ascending), keys put in key order.
  SpillRun run(Pairs pairs) {
    // A run has to be written in key order, and cmp_vals gives the order the tree uses, in which 1
    // and 1.0 are equal. This orders keys, not members; the members inside a bucket must already
    // ascend.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return secindex::cmp_vals(a.first, b.first) < 0; });
    auto w = SpillWriter::create(spill_file());
    EXPECT_TRUE(w);
    for (const auto& [v, b] : pairs) EXPECT_TRUE(w->push(key_of(v), b));
    return std::move(*w).finish().value();
  }

  // The map is taken by reference because persisting may sort its buckets in place. Several tests
  // pass the same map again after a failed call and expect the full tree, so a failure must not
  // consume its content. The fixture's own limiter is passed instead of the process-wide one.
  Result<PersistOutcome> persist(ValueMap& map, const std::vector<SpillRun>& runs,
                                 std::optional<Nat> largest = std::nullopt, uint64_t id = kPersistIndex,
                                 uint8_t lane = 0, uint64_t source = 1) {
    return persist_secondary(*db, id, map, runs, source, lane, largest, &lim);
  }
  Result<PersistOutcome> persist(ValueMap&& map, const std::vector<SpillRun>& runs,
                                 std::optional<Nat> largest = std::nullopt, uint64_t id = kPersistIndex) {
    // Inside the body map is a named variable and thus an lvalue, so this reaches the overload
    // above instead of calling itself.
    return persist(map, runs, std::move(largest), id);
  }

  std::vector<Entry> tree(uint64_t id = kPersistIndex, uint8_t lane = 0) {
    std::vector<Entry> out;
    // The callback copies the payload as stored, without decoding it, so a difference in encoding
    // shows up even when the decoded members agree. An error from reading a payload ends the scan;
    // the entries gathered so far are still returned, next to the recorded failure.
    auto r = sec_scan(*db, id, lane, std::nullopt, [&](const secindex::SecEntry& e) -> Result<bool> {
      ORV_ASSIGN(Bytes payload, sec_posting_raw(*db, lane, e.location));
      out.push_back(Entry{e.key, e.count, e.codec, std::move(payload)});
      return true;
    });
    EXPECT_TRUE(r) << r.error().to_string();
    return out;
  }

  // Both verifier passes find nothing and count the root's entries.
  void verify(uint64_t id = kPersistIndex, uint8_t lane = 0) {
    // The assertions here leave this helper and not the calling test, which goes on with the
    // failure recorded.
    const SecondaryMeta* meta = secondary_meta(*db, id, lane);
    ASSERT_NE(meta, nullptr);
    auto top = sec_top(*db, *meta, false);
    ASSERT_TRUE(top) << top.error().to_string();
    // Two layers of result: the outer one says whether the check could run at all, the inner
    // optional holds a finding. Both must be looked at, since a check that ran and found damage is
    // still a successful call.
    auto fences = sec_verify_fences(*db, *meta, **top);
    ASSERT_TRUE(fences) << fences.error().to_string();
    EXPECT_EQ(*fences, std::nullopt);
    SecVerifyWalk walk;
    auto entries = sec_verify_tree(*db, *meta, walk);
    ASSERT_TRUE(entries) << entries.error().to_string();
    EXPECT_EQ(*entries, std::nullopt);
    EXPECT_EQ(walk.entries, meta->entries);
  }

  std::vector<Nat> posting(const Val& v, uint64_t id = kPersistIndex) {
    // Looks in lane 0. A missing tree, a missing key and a read error all give an empty vector,
    // but the error also fails the test, so an empty result without a failure means that nothing
    // is stored.
    auto p = load_posting(*db, id, v, 0);
    EXPECT_TRUE(p) << p.error().to_string();
    return p && *p ? **p : std::vector<Nat>{};
  }
};

std::vector<Nat> nat_range(uint64_t first, uint64_t n) {
  std::vector<Nat> out;
  for (uint64_t i = 0; i < n; ++i) out.emplace_back(first + i);
  return out;
}

// ---- Outcome, empty trees, widths ----

TEST(StreamMerge, MergesAscendingSourcesKeepingEqualsInSourceOrder) {
  // Source 1 is empty and never enters the heap. The merge takes 0c from source 2, then 1a from
  // source 0. Now both heads are 4: the lower source number wins, giving 4a, and wins again when
  // 4b moves up, so 4c comes last.
  std::vector<std::vector<std::pair<uint64_t, char>>> src = {{{1, 'a'}, {4, 'a'}, {4, 'b'}}, {}, {{0, 'c'}, {4, 'c'}}};
  std::vector<size_t> pos(src.size());
  std::string seen;
  auto next = [&](size_t i) -> Result<std::optional<std::pair<Nat, char>>> {
    if (pos[i] == src[i].size()) return std::optional<std::pair<Nat, char>>{};
    auto [u, c] = src[i][pos[i]++];
    return std::optional<std::pair<Nat, char>>(std::pair<Nat, char>{Nat(u), c});
  };
  // The explicit return type keeps this a reference into the entry. With a deduced type the lambda
  // would copy the Nat at each comparison in the heap.
  auto key = [](const std::pair<Nat, char>& e) -> const Nat& { return e.first; };
  auto r = stream_merge(src.size(), next, key, [&](std::pair<Nat, char>&& e) -> Result<void> {
    seen += e.first.to_string() + e.second;
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, "0c1a4a4b4c");

  // The sink's error ends the merge.
  pos.assign(src.size(), 0);
  // The first merge read the sources to their end, hence the reset of the positions above. The
  // count of 2 shows that the sink is not called again after its error, although the merge has
  // fetched a following entry before each sink call.
  int calls = 0;
  auto failing = stream_merge(src.size(), next, key, [&](std::pair<Nat, char>&&) -> Result<void> {
    if (++calls == 2) return fail(error::Kind::Value, "stop");
    return {};
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "stop");
  EXPECT_EQ(calls, 2);
}

TEST(Persist, AnEmptyIndexWritesTheEmptyTreeOverTheEarlierOne) {
  PersistFx fx;
  // An earlier tree with data under the same id and lane. If an empty build skipped writing, the
  // key 7 would still be found below.
  const tree_test::TreeEntry old = tree_test::u64_posting(key_of(Val(7)), std::vector<uint64_t>{1, 2});
  ASSERT_TRUE(tree_test::write_tree(*fx.db, kPersistIndex, 0, std::span(&old, 1)));
  ASSERT_EQ(fx.posting(Val(7)).size(), 2u);

  ValueMap empty;
  // Source 42 differs from the fixture's default of 1, so the checks of the metadata and of
  // index_built cannot pass on a default value.
  auto r = fx.persist(empty, {}, std::nullopt, kPersistIndex, 0, 42);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->documents, std::nullopt);
  EXPECT_EQ(r->distinct_values, 0u);
  EXPECT_EQ(r->u_references, 0u);

  const SecondaryMeta* meta = secondary_meta(*fx.db, kPersistIndex, 0);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->height, 0u);
  EXPECT_EQ(meta->entries, 0u);
  EXPECT_EQ(meta->source, 42u);
  EXPECT_EQ(meta->root_offset, r->block_offset);
  EXPECT_EQ(meta->root_block_id, r->block_id);
  EXPECT_EQ(state(*fx.db).index_built.at({kPersistIndex, 0}), 42u);
  // No page was written: the payload is the root's alone.
  auto root = fx.db->read_header_at(r->block_offset);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind, format::kSecondaryRoot);
  EXPECT_EQ(r->payload_bytes, root->payload_len);
  EXPECT_TRUE(fx.posting(Val(7)).empty());
  fx.verify();
}

TEST(Persist, TheOutcomeCountsKeysMembersAndBlocks) {
  PersistFx fx;
  // Enough keys for several leaves, and one payload large enough for a chunk.
  Pairs mem;
  // Key i holds the members i + 1 and i + 2, so neighbouring payloads differ and a payload filed
  // under the wrong key would not go unnoticed in a lookup.
  for (int64_t i = 0; i < 3000; ++i) mem.emplace_back(Val(i), ulist_range(static_cast<uint64_t>(i) + 1, 2));
  mem.emplace_back(Val("big"), ulist_range(1, 5000, 7));
  ValueMap map = map_of(std::move(mem));
  // Both figures are taken before the call because the assertions below work on differences: the
  // pages counted on the handle and the bytes appended to the file.
  const uint64_t pages_before = fx.db->dir.tail_secondary_pages;
  const uint64_t end_before = fx.db->storage.len();
  auto r = fx.persist(map, {}, std::nullopt, kPersistIndex, 1, 9);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->distinct_values, 3001u);
  // 3000 keys with two members and one with 5000 make 11000 references, while the same input has
  // 3001 distinct keys.
  EXPECT_EQ(r->u_references, 3000u * 2 + 5000);
  EXPECT_EQ(r->documents, std::nullopt);

  const SecondaryMeta* meta = secondary_meta(*fx.db, kPersistIndex, 1);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->lane, 1);
  EXPECT_EQ(meta->entries, 3001u);
  EXPECT_GE(meta->height, 1u);
  auto root = fx.db->read_header_at(r->block_offset);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->flags & format::kFlagLaneNR, format::kFlagLaneNR);
  EXPECT_EQ(root->block_id, r->block_id);

  // Every block written since the start is a page, a chunk or the root:
  // their payloads sum to payload_bytes, and the pages are counted.
  uint64_t payloads = 0, pages = 0;
  // Walks the file from header to header, as the end of one block is the start of the next. A
  // header that does not read ends the test through the assertion, so the loop cannot hang on a
  // position that stops moving.
  for (uint64_t at = end_before; at < fx.db->storage.len();) {
    auto h = fx.db->read_header_at(at);
    ASSERT_TRUE(h) << h.error().to_string();
    payloads += h->payload_len;
    pages += h->kind == format::kSecondaryPages;
    at = h->end;
  }
  EXPECT_EQ(payloads, r->payload_bytes);
  EXPECT_GE(pages, 2u);
  EXPECT_EQ(fx.db->dir.tail_secondary_pages - pages_before, pages);
  fx.verify(kPersistIndex, 1);
  EXPECT_EQ(fx.posting(Val("big")).size(), 0u);  // lane 0 has no tree
}

// Maps of Int keys only are ordered apart from other maps: in key order
// over the whole range (signs, extremes, keys that share their high bytes
// or differ in one byte only), whatever order the map gathered them in.
TEST(Persist, IntKeysArriveInKeyOrder) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  // The third list should come out as lo, lo + 1, -256, -255, -1, 0, 1, 255, 256, hi - 1, hi. An
  // order taken from the unsigned bit patterns would put the negative keys last, and one that
  // looked at the low byte alone would mix 255 and 256.
  const std::vector<std::vector<int64_t>> cases{
      {5},
      {3, 1, 2},
      {hi, -1, 0, lo, 1, lo + 1, hi - 1, -256, 256, 255, -255},
      {0x1200, 0x1100, 0x12ff, 0x1201, 0x11ff},
      {int64_t{1} << 40, (int64_t{1} << 40) + 1, -(int64_t{1} << 40), 7, -7},
  };
  for (const auto& ints : cases) {
    SCOPED_TRACE(::testing::PrintToString(ints));
    PersistFx fx;
    Pairs mem;
    // The member is the position in the input plus one. For {3, 1, 2} the sorted keys 1, 2, 3 must
    // hold 2, 3, 1, so the test also notices when keys are reordered without their postings.
    for (size_t i = 0; i < ints.size(); ++i) mem.emplace_back(Val(ints[i]), ulist({Nat(i + 1)}));
    ValueMap map = map_of(std::move(mem));
    ASSERT_TRUE(fx.persist(map, {}, std::nullopt));
    std::vector<int64_t> want = ints;
    std::sort(want.begin(), want.end());
    std::vector<Bytes> keys;
    for (const Entry& e : fx.tree()) keys.push_back(e.key);
    std::vector<Bytes> want_keys;
    for (int64_t i : want) want_keys.push_back(key_of(Val(i)));
    EXPECT_EQ(keys, want_keys);
    for (size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(fx.posting(Val(ints[i])), std::vector<Nat>{Nat(i + 1)});
  }
}

// A map that gathered Int keys as pairs writes the tree a plain map of the
// same documents writes, at every width and beside runs.
TEST(Persist, IntKeyPairsWriteThePlainMapsTree) {
  struct Case {
    const char* name;
    uint64_t top_u;                // the documents' u reach up to this
    std::optional<Nat> largest;    // as the lane reports it
    bool with_run;
  };
  const std::vector<Case> cases{
      {"width 4", 5000, std::nullopt, false},
      {"width 8", uint64_t{1} << 40, std::nullopt, false},
      {"big width", 5000, big_u(70), false},
      {"beside a run", 5000, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistFx fx;
    ValueMap plain, ints;
    ints.use_int_keys();
    for (uint64_t i = 1; i <= 3000; ++i) {
      // 7919 shares no factor with 1300, so 3000 documents reach each of the 1300 keys from -650
      // to 649 two or three times. For i = 1 the key is 119 - 650 = -531.
      const Val key(static_cast<int64_t>((i * 7919) % 1300) - 650);
      // The u do not arrive in ascending order, so persisting has to sort them. With top_u 5000
      // and i = 1 the remainder is 104729 % 2500 = 2229 and u is 2771. With 2^40 the subtracted
      // part stays below 2^29, so the u lie far above 2^32 and need width 8.
      const Nat u(c.top_u - (i * 104729) % (c.top_u / 2));
      ASSERT_TRUE(append_index_document(plain, kValueKind, 3, false, u, key));
      ASSERT_TRUE(append_index_document(ints, kValueKind, 3, false, u, key));
    }
    // Without this check, a map that had given up the pair form would turn the comparison into one
    // of two plain maps, and the test would pass without covering anything.
    ASSERT_TRUE(ints.int_keys);
    std::vector<SpillRun> runs;
    // One key of the run is already in the map and one is new. The tree must therefore hold 1300 +
    // 1 keys, with -650 merged from both sources.
    if (c.with_run) runs.push_back(fx.run({{Val(-650), ulist({Nat(1)})}, {Val(99999), ulist({Nat(2)})}}));
    auto a = fx.persist(ints, runs, c.largest, kPersistIndex);
    ASSERT_TRUE(a) << a.error().to_string();
    auto b = fx.persist(plain, runs, c.largest, kRef);
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(a->distinct_values, b->distinct_values);
    EXPECT_EQ(a->u_references, b->u_references);
    const auto t = fx.tree(kPersistIndex);
    EXPECT_EQ(t, fx.tree(kRef));
    EXPECT_EQ(t.size(), c.with_run ? 1301u : 1300u);
    fx.verify();
  }
}

TEST(Persist, ThePostingWidthFollowsTheLargestU) {
  const Nat two32(uint64_t{1} << 32);
  const Nat max64(~uint64_t{0});
  struct Case {
    const char* name;
    std::optional<Nat> passed, max_u;
    Nat top;  // the largest u of the in-memory bucket
    uint8_t codec;
  };
  // The cases sit on both sides of the limits: 2^32 - 1 still takes four bytes, 2^32 takes eight,
  // 2^64 - 1 still takes eight and 2^64 needs the big form. The value arrives by three ways: the
  // argument, the map's max_u and a bucket in memory. Whichever is largest decides, even when the
  // stored members are just 1, 5 and 9.
  const Case cases[] = {
      {"small", std::nullopt, std::nullopt, Nat(9), kCodecU32},
      {"passed 2^32-1", Nat(0xffffffffull), std::nullopt, Nat(9), kCodecU32},
      {"passed 2^32", two32, std::nullopt, Nat(9), kCodecU64},
      {"spilled 2^32", std::nullopt, two32, Nat(9), kCodecU64},
      {"in memory 2^32", std::nullopt, std::nullopt, two32, kCodecU64},
      {"passed 2^64-1", max64, std::nullopt, Nat(9), kCodecU64},
      {"passed 2^64", big_u(64), std::nullopt, Nat(9), kCodecBigU},
      {"in memory 2^224", std::nullopt, std::nullopt, big_u(224, 3), kCodecBigU},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistFx fx;
    const std::vector<Nat> us = {Nat(1), Nat(5), c.top};
    ValueMap map = map_of({});
    map.entries.emplace_back(Val("k"), ulist(us));
    map.max_u = c.max_u;
    auto r = fx.persist(map, {}, c.passed);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto t = fx.tree();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].codec, c.codec);
    if (c.codec != kCodecBigU) {
      // For the fixed-width codecs the codec number is also the number of bytes per member, so
      // three members take 12 or 24 bytes.
      EXPECT_EQ(t[0].payload.size(), 3u * c.codec);
    }
    EXPECT_EQ(fx.posting(Val("k")), us);
  }
}

// ---- Merging runs and memory ----

TEST(Persist, RepeatsAndEqualKeysAcrossSources) {
  PersistFx fx;
  // Repeated u stay repeated at width 4; 1 and 1.0 are one key under the
  // bytes of the smaller source (memory is source 0).
  std::vector<SpillRun> runs = {fx.run(Pairs{}), fx.run({})};
  runs[0] = fx.run([] {
    Pairs p;
    p.emplace_back(Val("r"), ulist({Nat(1), Nat(2), Nat(3)}));
    p.emplace_back(Val(int64_t{1}), ulist({Nat(10)}));
    p.emplace_back(Val(2.0), ulist({Nat(20)}));
    return p;
  }());
  runs[1] = fx.run([] {
    Pairs p;
    p.emplace_back(Val(int64_t{2}), ulist({Nat(21)}));
    return p;
  }());
  Pairs mem;
  mem.emplace_back(Val("r"), ulist({Nat(2), Nat(3), Nat(4)}));
  mem.emplace_back(Val(1.0), ulist({Nat(11)}));
  ValueMap map = map_of(std::move(mem));
  auto r = fx.persist(map, runs);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->distinct_values, 3u);
  // Six members under "r", two under 1 and two under 2. Repeats count separately: 2 and 3 occur in
  // both the run and the map and stay doubled.
  EXPECT_EQ(r->u_references, 10u);

  const auto t = fx.tree();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].key, key_of(Val(1.0)));  // memory before run 1
  EXPECT_EQ(t[0].count, 2u);
  EXPECT_EQ(t[1].key, key_of(Val(2.0)));  // run 1 before run 2
  EXPECT_EQ(t[2].key, key_of(Val("r")));
  EXPECT_EQ(t[2].count, 6u);
  EXPECT_EQ(t[2].payload, sectree_test::payload_of({Nat(1), Nat(2), Nat(2), Nat(3), Nat(3), Nat(4)}, kCodecU32));
  // The key is stored with the bytes of 2.0, and a lookup with the integer 2 must still find it
  // and return the members of both runs.
  EXPECT_EQ(fx.posting(Val(int64_t{2})), std::vector<Nat>({Nat(20), Nat(21)}));
  fx.verify();
}

// Spreads u = 1..total over run 1, run 2 and memory, round robin.
struct Spread {
  // One key divided over three sources, with the two runs here and the rest in the map. Kept
  // together because the call needs both to see the complete posting.
  std::vector<SpillRun> runs;
  ValueMap map;
};
Spread spread(PersistFx& fx, const Val& key, uint64_t total) {
  std::vector<Nat> part[3];
  // For a total of 7, run 1 gets 1, 4, 7, run 2 gets 2, 5 and memory gets 3, 6. Each part ascends,
  // yet the merge has to change source after each member, which is its hardest pattern.
  for (uint64_t i = 0; i < total; ++i) part[i % 3].emplace_back(i + 1);
  Spread s;
  for (int r = 0; r < 2; ++r) {
    Pairs p;
    p.emplace_back(key, ulist(part[r]));
    s.runs.push_back(fx.run(std::move(p)));
  }
  s.map.entries.emplace_back(key, ulist(part[2]));
  return s;
}

TEST(Persist, LargeKeysAreStreamedIntoTheSameBytesAsCollectedOnes) {
  // Streamed keys claim their payload in one reservation of total x width
  // and no u-list storage; collected ones take buckets from the runs. A
  // refused first allocation tells the two apart.
  struct Case {
    uint64_t total;
    bool streamed;
  };
  // The totals 65535 and 65536 sit on both sides of kStreamThreshold. No single source reaches it,
  // since a third of 65536 is about 21845, so the cases also show that the members of all the
  // sources are added up before the choice.
  for (const Case c : {Case{60000, false}, Case{65535, false}, Case{65536, true}, Case{70000, true}}) {
    SCOPED_TRACE(c.total);
    PersistFx fx;
    const Val key("k");
    Spread s = spread(fx, key, c.total);
    {
      // The lists are built before this object exists, so the refused allocation falls into the
      // persist call. Its scope ends before the second call, which must succeed with the same map
      // and runs.
      FailListAlloc refuse(1);
      const auto m = fx.db->mark();
      auto r = fx.persist(s.map, s.runs);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::Memory);
      if (c.streamed) {
        // The text names one claim for the whole payload, total x 4 bytes, which is 262144 for
        // 65536 members. A collected key fails earlier, while a posting list grows, and reports
        // that instead.
        EXPECT_EQ(r.error().message(), "index build: " + alloc_failure_text(c.total, 4));
      } else {
        EXPECT_TRUE(r.error().message().starts_with("index build: cannot grow a posting list")) << r.error().message();
      }
      fx.db->undo_to_mark(m);
      // Nothing was registered for this id before, so a null result shows that the failed call did
      // not leave an entry behind.
      EXPECT_EQ(secondary_meta(*fx.db, kPersistIndex, 0), nullptr);
    }
    auto r = fx.persist(s.map, s.runs);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->u_references, c.total);
    ValueMap all = map_of({});
    all.entries.emplace_back(key, ulist(nat_range(1, c.total)));
    ASSERT_TRUE(fx.persist(all, {}, std::nullopt, kRef));
    const auto t = fx.tree();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].codec, kCodecU32);
    EXPECT_EQ(t[0].payload.size(), c.total * 4);
    EXPECT_EQ(t, fx.tree(kRef));
    fx.verify();
  }
}

TEST(Persist, WithoutRunsOrAtWidthZeroNothingIsStreamed) {
  PersistFx fx;
  // Memory only: written from the bucket as it is, no allocation at all.
  ValueMap mem = map_of({});
  mem.entries.emplace_back(Val("k"), ulist(nat_range(1, 70000)));
  {
    // 70000 members are above the threshold, but without runs there is nothing to merge. Success
    // although the first list allocation would be refused proves that the bucket is written
    // without copying it.
    FailListAlloc refuse(1);
    auto r = fx.persist(mem, {});
    ASSERT_TRUE(r) << r.error().to_string();
  }
  EXPECT_EQ(fx.tree()[0].payload.size(), 280000u);

  // A largest u of 2^64: collected and written as a big-u posting.
  Spread s = spread(fx, Val("k"), 70000);
  {
    FailListAlloc refuse(1);
    const auto m = fx.db->mark();
    // The members are small, but the largest u passed in is 2^64, which rules out the widths 4 and
    // 8. That sends this u list down the collecting path, and so the refusal is met while a
    // posting list grows.
    auto r = fx.persist(s.map, s.runs, big_u(64), kRef);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("index build: cannot grow a posting list")) << r.error().message();
    fx.db->undo_to_mark(m);
  }
  auto r = fx.persist(s.map, s.runs, big_u(64), kRef);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto t = fx.tree(kRef);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].codec, kCodecBigU);
  EXPECT_EQ(t[0].count, 70000u);
  EXPECT_EQ(fx.posting(Val("k"), kRef), nat_range(1, 70000));
}

// ---- FULLTEXT ----

TEST(Persist, FulltextDocumentLengthsGoUnderTheReservedKey) {
  PersistFx fx;
  ValueMap map;
  const char* docs[] = {"a b c", "b c d", "c", "d e e", "a", "b", "c c c", "e", "a e", "b d"};
  for (uint64_t u = 1; u <= 10; ++u)
    ASSERT_TRUE(append_index_document(map, kFulltextKind, 3, false, Nat(u * 100), Val(docs[u - 1])));
  // Counted from the buckets that hold term postings, so the document lengths stay out of refs
  // just as they must stay out of u_references.
  uint64_t refs = 0, terms_n = 0;
  for (const auto& [k, b] : map.entries)
    if (const TermPostings* p = b.term_postings()) refs += p->size(), ++terms_n;

  auto r = fx.persist(map, {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->documents, 10u);
  EXPECT_EQ(r->distinct_values, terms_n + 1);
  EXPECT_EQ(r->u_references, refs);

  const auto t = fx.tree();
  // One more entry than distinct_values reports: the reserved key counts once there, but the tree
  // holds it as a summary and, for ten short records, a single segment.
  ASSERT_EQ(t.size(), terms_n + 2);
  EXPECT_EQ(t[0].key, tree_test::text_key(textindex::kDoclenBaseKey));
  EXPECT_EQ(t[0].codec, kCodecFtSummary);
  EXPECT_EQ(t[0].count, 10u);
  EXPECT_EQ(t[1].codec, kCodecFtSegment);
  // The segment is found under a key made from its largest u, here document 1000, which is the
  // last of the ten.
  EXPECT_EQ(t[1].key, tree_test::text_key(textindex::doclen_segment_key(Nat(1000))));
  // 5 is not a document. It must be missing from the answer without causing an error, while the
  // totals still cover the ten documents: 3+3+1+3+1+1+3+1+2+2 = 20 tokens.
  auto lens = base_fulltext_doc_lengths(*fx.db, kPersistIndex, 0, std::vector<Nat>{Nat(400), Nat(700), Nat(5)});
  ASSERT_TRUE(lens) << lens.error().to_string();
  EXPECT_EQ(lens->documents, 10u);
  EXPECT_EQ(lens->total_tokens, 20u);
  EXPECT_EQ(lens->lens, (std::map<Nat, uint64_t>{{Nat(400), 3}, {Nat(700), 3}}));
  fx.verify();
}

// The length depends on u alone, so a document gets the same length whether it is built into a
// run, the map or the reference list. It lies between 1 and 97.
std::vector<DocLength> lengths_of(const std::vector<Nat>& us) {
  std::vector<DocLength> out;
  for (const Nat& u : us) out.emplace_back(u, u.small() % 97 + 1);
  return out;
}
// Two ascending positions derived from u, for example 2 and 5 when u is 7, so that postings differ
// from document to document but can be rebuilt identically for the reference.
std::vector<FtPosting> postings_of(const std::vector<Nat>& us) {
  std::vector<FtPosting> out;
  for (const Nat& u : us) out.push_back(FtPosting{u, {u.small() % 5, u.small() % 5 + 3}});
  return out;
}

TEST(Persist, StreamedFulltextKeysEqualCollectedOnes) {
  PersistFx fx;
  const uint64_t n = 70000;
  std::vector<Nat> part[3];
  // Every eleventh u lies beyond 2^70. Such a u would stop a u list from being streamed; term
  // postings and document lengths must be streamed all the same. The total of 70000 is above the
  // threshold for both keys.
  for (uint64_t i = 0; i < n; ++i) part[i % 3].push_back(i % 11 == 0 ? big_u(70, i) : Nat(i + 1));
  // The split mixes huge and small u in the order of i, so i = 0 gives 2^70 ahead of much smaller
  // values. Sorting restores the ascending order that runs and the checks on document order need.
  for (auto& p : part) std::sort(p.begin(), p.end(), [](const Nat& a, const Nat& b) { return Nat::cmp(a, b) < 0; });
  const Val base{std::string(textindex::kDoclenBaseKey)};
  std::vector<SpillRun> runs;
  for (int r = 0; r < 2; ++r) {
    Pairs p;
    p.emplace_back(base, doclens(lengths_of(part[r])));
    p.emplace_back(Val("term"), terms(postings_of(part[r])));
    runs.push_back(fx.run(std::move(p)));
  }
  Pairs mem;
  mem.emplace_back(base, doclens(lengths_of(part[2])));
  mem.emplace_back(Val("term"), terms(postings_of(part[2])));
  ValueMap map = map_of(std::move(mem));
  auto r = fx.persist(map, runs);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->documents, n);
  EXPECT_EQ(r->distinct_values, 2u);
  // Equal to n and not 2n: the 70000 term postings count as references, the 70000 document lengths
  // do not.
  EXPECT_EQ(r->u_references, n);

  std::vector<Nat> all;
  for (auto& p : part) all.insert(all.end(), p.begin(), p.end());
  std::sort(all.begin(), all.end(), [](const Nat& a, const Nat& b) { return Nat::cmp(a, b) < 0; });
  Pairs one;
  one.emplace_back(base, doclens(lengths_of(all)));
  one.emplace_back(Val("term"), terms(postings_of(all)));
  ValueMap ref = map_of(std::move(one));
  ASSERT_TRUE(fx.persist(ref, {}, std::nullopt, kRef));
  const auto t = fx.tree();
  EXPECT_GT(t.size(), 10u);  // summary, many segments, the term
  EXPECT_EQ(t, fx.tree(kRef));
  fx.verify();
  auto lens = base_fulltext_doc_lengths(*fx.db, kPersistIndex, 0, std::vector<Nat>{Nat(2), big_u(70, 11)});
  ASSERT_TRUE(lens) << lens.error().to_string();
  EXPECT_EQ(lens->documents, n);
  EXPECT_EQ(lens->lens.size(), 2u);
}

// ---- Errors of key groups ----

TEST(Persist, ErrorsOfKeyGroupsLeaveTheEarlierTree) {
  const Val base{std::string(textindex::kDoclenBaseKey)};
  // Document lengths whose repeat falls on a segment boundary.
  std::vector<DocLength> boundary;
  {
    // A segmenter with the limit of the real writer finds where the first segment closes.
    // Repeating that last document then makes the repeat the first record of the next segment, so
    // a check that forgot the previous u when a segment closed would let it through. A larger u
    // follows, so the repeat is not simply the end of the data.
    textindex::DoclenSegmenter seg(kDoclenSegmentBytes);
    for (uint64_t u = 1;; ++u) {
      boundary.emplace_back(Nat(u), 1000000);
      if (seg.push(Nat(u), 1000000)) break;
    }
    boundary.emplace_back(boundary.back());
    boundary.emplace_back(Nat(boundary.back().first.small() + 1), 1);
  }
  struct Case {
    const char* name;
    Pairs run1, run2, mem;
    std::optional<Nat> largest;
    std::string error;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, Pairs r1, Pairs r2, Pairs mem, std::string err,
                 std::optional<Nat> largest = std::nullopt) {
    cases.push_back(Case{name, std::move(r1), std::move(r2), std::move(mem), std::move(largest), std::move(err)});
  };
  const std::string kinds = "Value: index build: one key with different posting kinds";
  const std::string twice = "IndexConfig: FULLTEXT posting documents must be strictly ascending";
  const std::string width = "Value: posting u exceeds the posting width";
  auto one = [](Val k, Bucket b) {
    Pairs p;
    p.emplace_back(std::move(k), std::move(b));
    return p;
  };
  add("u list and lengths in runs", one(base, ulist({Nat(1)})), one(base, doclens({{Nat(2), 3}})), {}, kinds);
  add("u list in a run, postings in memory", one(Val("t"), ulist({Nat(1)})), {},
      one(Val("t"), terms({FtPosting{Nat(2), {0}}})), kinds);
  add("one document twice, collected", one(Val("t"), terms({FtPosting{Nat(2), {0}}})), {},
      one(Val("t"), terms({FtPosting{Nat(2), {1}}})), twice);
  // Run 1 holds 1 to 40000 and run 2 holds 39999 to 69998, so two documents repeat. Together they
  // have 70000 members, which puts the check into the streaming path.
  add("one document twice, streamed", one(Val("t"), terms(postings_of(nat_range(1, 40000)))),
      one(Val("t"), terms(postings_of(nat_range(39999, 30000)))), {}, twice);
  // A largest u of 9 selects width 4, and 2^33 then turns up in a run. The result must be an error
  // and not a truncated member; the next case repeats this for a streamed key.
  add("a u beyond width 4, collected", one(Val("w"), ulist({Nat(uint64_t{1} << 33)})), {}, {}, width, Nat(9));
  add("a u beyond width 4, streamed", one(Val("w"), ulist(nat_range(1, 70000))),
      one(Val("w"), ulist({Nat(uint64_t{1} << 33)})), {}, width, Nat(9));
  add("lengths repeat across a segment boundary", {}, {}, one(base, doclens(boundary)),
      "IndexConfig: FULLTEXT document lengths must have strictly ascending u");

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistFx fx;
    const tree_test::TreeEntry old = tree_test::u64_posting(key_of(Val(7)), std::vector<uint64_t>{3});
    ASSERT_TRUE(tree_test::write_tree(*fx.db, kPersistIndex, 0, std::span(&old, 1)));
    // Copied by value, so that it still holds the earlier figures if the call were to replace the
    // registered entry.
    const SecondaryMeta before = *secondary_meta(*fx.db, kPersistIndex, 0);
    std::vector<SpillRun> runs;
    if (!c.run1.empty()) runs.push_back(fx.run(std::move(c.run1)));
    if (!c.run2.empty()) runs.push_back(fx.run(std::move(c.run2)));
    ValueMap map = map_of(std::move(c.mem));
    const auto m = fx.db->mark();
    EXPECT_EQ(outcome(fx.persist(map, runs, c.largest)), c.error);
    // Checked before the undo: the failed call itself must leave the registry alone, and not rely
    // on the undo to put it back.
    EXPECT_EQ(*secondary_meta(*fx.db, kPersistIndex, 0), before);
    fx.db->undo_to_mark(m);
    EXPECT_FALSE(fx.db->state_unclear);
    EXPECT_EQ(fx.db->storage.len(), m.end);
    EXPECT_EQ(fx.posting(Val(7)), std::vector<Nat>{Nat(3)});
    // The handle goes on: a later persist registers its tree.
    ValueMap ok = map_of(one(Val("x"), ulist({Nat(1)})));
    ASSERT_TRUE(fx.persist(ok, {}, std::nullopt, kRef));
    EXPECT_EQ(fx.posting(Val("x"), kRef), std::vector<Nat>{Nat(1)});
  }
}

TEST(Persist, TheMeterCancelsAfterAMegabyteOfPayloads) {
  PersistFx fx;
  // The build's job: the persist's meter joins it on this thread.
  limiter::job::Meter build(limiter::job::ELASTIC, limiter::job::JobPath::IndexBuild, &fx.lim);
  auto slot = build.slot().first;
  Pairs mem;
  for (int64_t i = 0; i < 400; ++i) mem.emplace_back(Val(i), ulist_range(1, 1000));
  ValueMap map = map_of(std::move(mem));
  // This first call serves two purposes: it shows that persisting reports to the build's slot, and
  // it leaves a registered tree for the cancelled call to be compared with.
  ASSERT_TRUE(fx.persist(map, {}));  // 1.6 MB: checkpoints pass while running
  EXPECT_GE(slot->checkpoints.load(), 1u);

  // The cancel is pending before the second call starts. It takes effect when the persist's meter
  // next checks, so blocks may already have been appended, which is why the mark is taken and
  // undone.
  ASSERT_TRUE(slot->signal(limiter::job::CANCEL, limiter::job::REASON_LIMITER));
  const SecondaryMeta before = *secondary_meta(*fx.db, kPersistIndex, 0);
  const auto m = fx.db->mark();
  auto r = fx.persist(map, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), slot->cancelled_error(limiter::job::REASON_LIMITER).to_string());
  EXPECT_EQ(*secondary_meta(*fx.db, kPersistIndex, 0), before);
  fx.db->undo_to_mark(m);
  EXPECT_EQ(fx.db->storage.len(), m.end);
}

TEST(Persist, ACancelAmidQueuedLeafPagesLeavesNothingAndNoHelperRunning) {
  PersistFx fx;
  limiter::job::Meter build(limiter::job::ELASTIC, limiter::job::JobPath::IndexBuild, &fx.lim);
  auto slot = build.slot().first;
  // 400,000 keys of one u: thousands of leaves, most of them queued for
  // compression when the meter's first check after a megabyte cancels.
  Pairs mem;
  for (int64_t i = 0; i < 400000; ++i) mem.emplace_back(Val(i), ulist({Nat(static_cast<uint64_t>(i) + 1)}));
  ValueMap map = map_of(std::move(mem));
  ASSERT_TRUE(fx.persist(map, {}));
  const SecondaryMeta before = *secondary_meta(*fx.db, kPersistIndex, 0);
  EXPECT_EQ(before.entries, 400000u);

  ASSERT_TRUE(slot->signal(limiter::job::CANCEL, limiter::job::REASON_LIMITER));
  const auto m = fx.db->mark();
  auto r = fx.persist(map, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), slot->cancelled_error(limiter::job::REASON_LIMITER).to_string());
  // Pages handed over for compression must not outlive the call. A helper thread still running
  // here could work on data the caller is about to release.
  EXPECT_EQ(secindex::deflate_test::deflate_threads(0), 0u);
  EXPECT_GT(fx.db->storage.len(), m.end);  // leaves were written before the cancel
  EXPECT_EQ(*secondary_meta(*fx.db, kPersistIndex, 0), before);
  fx.db->undo_to_mark(m);
  EXPECT_FALSE(fx.db->state_unclear);
  EXPECT_EQ(fx.db->storage.len(), m.end);
  // Key i was given u = i + 1, so this looks up one leaf deep inside the earlier tree and shows
  // that the undo did not cut into it.
  EXPECT_EQ(fx.posting(Val(int64_t{123456})), std::vector<Nat>{Nat(123457)});
  fx.verify();
}

// ---- Many runs against one map ----

// Documents of a VALUE and a FULLTEXT index, built once in memory and once
// under a limit that spills after nearly every document.
TEST(Persist, ManySpillRunsPersistTheSameTreesAsOneMap) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    PersistFx fx;
    sectree_test::ValueGen gen(seed);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};
    BuildMaps whole, split;
    Spill spill(300, {fx.spill_dir.path().string()}, &fx.lim);
    const IndexLane value_lane{kPersistIndex, 0}, text_lane{kRef, 0};
    std::map<std::vector<uint8_t>, std::vector<Nat>> brute;
    uint64_t u = 0;
    for (int d = 0; d < 600; ++d) {
      // u rises with each document, by 1 to 5 as a rule and by up to 2^40 at every fiftieth, so
      // small gaps, large gaps and different widths are met in one build.
      u += 1 + gen.below(d % 50 == 0 ? 1ull << 40 : 5);
      const Nat un(u);
      // A quarter of the values come from just 30 integers, so the same keys return in many runs
      // and their postings have to be joined again.
      Val v = gen.below(4) == 0 ? Val(static_cast<int64_t>(gen.below(30))) : gen.any();
      std::string text;
      for (uint64_t w = gen.below(6); w > 0; --w) text += std::string(words[gen.below(8)]) + " ";
      for (BuildMaps* maps : {&whole, &split}) {
        ASSERT_TRUE(append_index_document((*maps)[value_lane], kValueKind, 3, false, un, v));
        ASSERT_TRUE(append_index_document((*maps)[text_lane], kFulltextKind, 3, false, un, Val(text)));
      }
      // Only split is offered to the spill; whole stays in memory and serves as the reference. The
      // check comes after both lanes have the document, so either may be written out at this
      // point.
      ASSERT_TRUE(spill.check(split));
    }
    ASSERT_GE(spill.runs[value_lane].size(), 10u);
    ASSERT_GE(spill.runs[text_lane].size(), 10u);

    // One database per way of building, same ids.
    PersistFx other;
    // The first tuple has no spill and hands over an empty list of runs; the second adds the runs
    // written for that lane. The trees go to two databases because they keep the same ids.
    for (auto [maps, runs_of, db_fx] :
         {std::tuple{&whole, static_cast<Spill*>(nullptr), &fx}, std::tuple{&split, &spill, &other}}) {
      for (const IndexLane& lane : {value_lane, text_lane}) {
        std::vector<SpillRun> runs;
        if (runs_of) runs = runs_of->runs[lane];
        // No largest u is passed, so both ways of building must arrive at the same posting width
        // by themselves. Otherwise the entries would differ in codec and payload.
        auto r = persist_secondary(*db_fx->db, lane.first, (*maps)[lane], runs, 1, 0, std::nullopt, &fx.lim);
        ASSERT_TRUE(r) << r.error().to_string();
      }
    }
    for (uint64_t id : {kPersistIndex, kRef}) {
      const auto a = fx.tree(id);
      EXPECT_FALSE(a.empty());
      EXPECT_EQ(a, other.tree(id));
      fx.verify(id);
      other.verify(id);
    }
    // The in-memory buckets are the brute force of the VALUE lookups.
    sort_buckets(whole[value_lane].entries);
    for (const auto& [v, b] : whole[value_lane].entries) {
      if (contains_nan(v)) continue;  // NaN equals nothing, not even itself
      std::vector<Nat> want = b.ulist()->to_nats();
      auto got = lookup_entry(*other.db, kPersistIndex, 0, v);
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->has_value());
      auto us = sec_posting_us(*other.db, 0, **got);
      ASSERT_TRUE(us);
      EXPECT_EQ(*us, want);
    }
  }
}

// ---- Damaged runs ----

bool is_damage_error(const error::Error& e, std::set<std::string>& words) {
  static const char* const kWords[] = {"magic", "truncated", "varint", "count", "kind", "count/CRC"};
  if (e.kind() != error::Kind::Corruption) return false;
  for (const char* w : kWords) {
    // The whole message must match, and the word is remembered so that the test can later ask
    // which of the checks were met at least once. An error of another kind is refused above,
    // whatever its text.
    if (e.message() == "temporary index run damaged (" + std::string(w) + ")") {
      words.insert(w);
      return true;
    }
  }
  return false;
}

TEST(Persist, EveryFlippedCutOrAddedRunByteFailsWithTheDamageError) {
  PersistFx fx;
  // Committed before the damage starts, so that this tree is the state each case must return to.
  const tree_test::TreeEntry old = tree_test::u64_posting(key_of(Val(-1)), std::vector<uint64_t>{3});
  ASSERT_TRUE(tree_test::write_tree(*fx.db, kPersistIndex, 0, std::span(&old, 1)));
  ASSERT_TRUE(fx.db->commit());
  const SecondaryMeta before = *secondary_meta(*fx.db, kPersistIndex, 0);

  // Numbers in memory sort before the texts of the runs, so pages are
  // written before the damage is met and the undo has work to do.
  Pairs mem;
  for (int64_t i = 0; i < 1500; ++i) mem.emplace_back(Val(i), ulist_range(static_cast<uint64_t>(i) + 1, 3));
  ValueMap map = map_of(std::move(mem));
  const Val base{std::string(textindex::kDoclenBaseKey)};
  Pairs pa, pb;
  pa.emplace_back(Val("p"), ulist({Nat(1), Nat(2), Nat(300)}));
  pa.emplace_back(Val("q"), ulist({Nat(70000)}));
  pb.emplace_back(Val("p"), ulist({Nat(5)}));
  pb.emplace_back(Val("r"), ulist({Nat(9), Nat(4000000000u)}));
  std::vector<SpillRun> runs = {fx.run(std::move(pa)), fx.run(std::move(pb))};
  // One byte behind the last run, for the added byte of run 2.
  const uint8_t extra = 0;
  ASSERT_TRUE(fx.file->write_at(runs[1].end, std::span(&extra, 1)));

  std::set<std::string> words;
  int cases = 0;
  // Runs one damaged case and cuts the file back, so the next begins at the same length with the
  // same registered tree. The map is shared by the cases and must survive them unchanged in
  // content.
  auto expect_damage = [&](const std::vector<SpillRun>& rs, const std::string& what) {
    SCOPED_TRACE(what);
    ++cases;
    const auto m = fx.db->mark();
    auto r = fx.persist(map, rs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_damage_error(r.error(), words)) << r.error().to_string();
    EXPECT_EQ(*secondary_meta(*fx.db, kPersistIndex, 0), before);
    fx.db->undo_to_mark(m);
    ASSERT_FALSE(fx.db->state_unclear);
    EXPECT_EQ(fx.db->storage.len(), m.end);
  };

  for (uint64_t at = runs[0].start; at < runs[1].end; ++at) {
    uint8_t b = 0;
    ASSERT_TRUE(fx.file->read_at(at, std::span(&b, 1)));
    const uint8_t flipped = b ^ 0xff;
    ASSERT_TRUE(fx.file->write_at(at, std::span(&flipped, 1)));
    expect_damage(runs, "flipped byte at " + std::to_string(at));
    // The byte is put back before the next one is flipped. Otherwise damage would pile up, and a
    // later case could fail because of an earlier byte.
    ASSERT_TRUE(fx.file->write_at(at, std::span(&b, 1)));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    // The last cut leaves a range with start equal to end. It must be reported as damage too, and
    // not be taken for a run without keys.
    for (uint64_t cut = 1; cut <= runs[i].end - runs[i].start; ++cut) {
      std::vector<SpillRun> rs = runs;
      rs[i].end -= cut;
      expect_damage(rs, "run " + std::to_string(i) + " cut by " + std::to_string(cut));
    }
    std::vector<SpillRun> rs = runs;
    rs[i].end += 1;
    expect_damage(rs, "run " + std::to_string(i) + " one byte longer");
  }
  EXPECT_GT(cases, 100);
  for (const char* w : {"magic", "truncated", "count/CRC"}) EXPECT_TRUE(words.contains(w)) << w;

  // The handle and the runs are still good.
  EXPECT_EQ(fx.posting(Val(-1)), std::vector<Nat>{Nat(3)});
  auto r = fx.persist(map, runs);
  ASSERT_TRUE(r) << r.error().to_string();
  // 1500 numbers from memory plus the texts p, q and r. The key p occurs in both runs and counts
  // once.
  EXPECT_EQ(r->distinct_values, 1503u);
  EXPECT_EQ(fx.posting(Val("p")), std::vector<Nat>({Nat(1), Nat(2), Nat(5), Nat(300)}));
  fx.verify();
}

// ---- Failing file calls ----

TEST(Persist, FailedFileCallsLeaveTheEarlierTreeAndAReopenIsClean) {
  // Enough payload that the tree does not fit the write buffer, lowered to
  // 256 KiB here: u beyond 32 bits with random low halves hardly compress.
  constexpr size_t kBufferLimit = size_t{256} << 10;
  // A fixed seed and lists built once: the same data goes into the counting run and the failing
  // ones, so a call number picked from the first still means something in the others.
  std::mt19937_64 rng(7);
  std::vector<std::vector<Nat>> lists(40);
  // Counting i in the upper half keeps a list strictly ascending whatever the random lower half
  // is. 40 lists of 5000 members at eight bytes are 1.6 million bytes, several times the lowered
  // buffer.
  for (size_t k = 0; k < lists.size(); ++k)
    for (uint64_t i = 0; i < 5000; ++i) lists[k].emplace_back(((i + 1) << 32) | (rng() & 0xffffffffu));

  // Readers of 4,096 bytes each for the 20 runs, so reads go on until the end.
  constexpr uint64_t kSmallReads = 4 * 4096 * 20;
  struct Case {
    FaultFs::Op op;
    uint64_t nth;
    bool fail_undo;  // the cut-back of the undo fails too
  };
  std::vector<Case> plan;
  // A clean run first: how many calls of each kind persistence makes.
  {
    // Declared before the fixture, so the fixture's files are opened through it and are closed
    // before it goes away.
    FaultFs fs;
    platform::ScopedFs scoped(fs);
    PersistFx fx;
    fx.db->storage.set_buffer_limit(kBufferLimit);
    std::vector<SpillRun> runs;
    ValueMap map;
    for (size_t k = 0; k < lists.size(); ++k) {
      Pairs p;
      p.emplace_back(Val(static_cast<int64_t>(k)), ulist(lists[k]));
      // Odd keys go to runs, even ones stay in memory, which gives the 20 runs that kSmallReads is
      // computed for: 327680 / (4 * 20) = 4096.
      if (k % 2)
        runs.push_back(fx.run(std::move(p)));
      else
        map.entries.push_back(std::move(p.front()));
    }
    state(*fx.db).build_memory_limit = kSmallReads;
    // Zeroes the counters after the runs have been written, so the counts below cover the persist
    // call and nothing of the set-up.
    fs.reset();
    ASSERT_TRUE(fx.persist(map, runs));
    const uint64_t writes = fs.count(FaultFs::Op::Write), reads = fs.count(FaultFs::Op::Read);
    ASSERT_GE(writes, 1u);
    EXPECT_EQ(fs.count(FaultFs::Op::Sync), 0u);  // the commit syncs, not the persistence
    EXPECT_EQ(fs.count(FaultFs::Op::Truncate), 0u);
    // The first, second, a middle and the last of each kind.
    for (auto [op, count] : {std::pair{FaultFs::Op::Write, writes}, std::pair{FaultFs::Op::Read, reads}}) {
      // The set drops repeats. Ten calls give 1, 2, 6 and 10, while two calls give just 1 and 2.
      std::set<uint64_t> picks = {1, std::min<uint64_t>(2, count), count / 2 + 1, count};
      for (uint64_t n : picks) plan.push_back({op, n, false});
    }
    // The last read comes after the buffer went out: the undo cuts back.
    plan.push_back({FaultFs::Op::Read, reads, true});
  }

  for (const Case& c : plan) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " #" + std::to_string(c.nth) +
                 (c.fail_undo ? " and the undo" : ""));
    FaultFs fs;
    platform::ScopedFs scoped(fs);
    PersistFx fx;
    fx.db->storage.set_buffer_limit(kBufferLimit);
    const tree_test::TreeEntry old = tree_test::u64_posting(key_of(Val("old")), std::vector<uint64_t>{3, 4});
    ASSERT_TRUE(tree_test::write_tree(*fx.db, kPersistIndex, 0, std::span(&old, 1)));
    // The earlier tree must be in the file and not in the write buffer: after the fault the
    // database is closed and opened again, and only committed content can be expected there.
    ASSERT_TRUE(fx.db->commit());
    const SecondaryMeta before = *secondary_meta(*fx.db, kPersistIndex, 0);
    std::vector<SpillRun> runs;
    ValueMap map;
    for (size_t k = 0; k < lists.size(); ++k) {
      Pairs p;
      p.emplace_back(Val(static_cast<int64_t>(k)), ulist(lists[k]));
      if (k % 2)
        runs.push_back(fx.run(std::move(p)));
      else
        map.entries.push_back(std::move(p.front()));
    }

    state(*fx.db).build_memory_limit = kSmallReads;
    fs.reset();
    // Armed after the reset, so nth counts from the start of the persist call, as it did when the
    // plan was made.
    fs.fail_nth(c.op, c.nth);
    if (c.fail_undo) fs.fail_nth(FaultFs::Op::Truncate, 1);
    const auto m = fx.db->mark();
    auto r = fx.persist(map, runs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io()) << r.error().to_string();
    // The failing cut-back needs written bytes behind the mark.
    if (c.fail_undo) {
      // If the new blocks were still in the buffer, the undo could drop them without cutting the
      // file. The armed truncate fault would then not be reached, and the case would prove
      // nothing.
      ASSERT_GT(fx.db->storage.flushed_len(), m.end);
    }
    EXPECT_EQ(*secondary_meta(*fx.db, kPersistIndex, 0), before);
    fx.db->undo_to_mark(m);
    fs.clear_faults();
    // A failed cut-back leaves the end of the file unknown to the handle, and it must say so. With
    // a working undo the flag must stay clear, and the handle is checked further below.
    EXPECT_EQ(fx.db->state_unclear, c.fail_undo);
    if (!c.fail_undo) {
      EXPECT_EQ(fx.db->storage.len(), m.end);
      EXPECT_EQ(*secondary_meta(*fx.db, kPersistIndex, 0), before);
      EXPECT_EQ(fx.posting(Val("old")), std::vector<Nat>({Nat(3), Nat(4)}));
      fx.verify();
    }

    const std::string path = fx.db->path;
    // The old handle is closed before the path is opened again; the path was copied first because
    // it belongs to that handle. Even after a failed undo, the committed tree must be what the
    // reopened file shows.
    fx.db.reset();
    fx.db = lifecycle_test::open_db(path);
    ASSERT_TRUE(fx.db);
    EXPECT_EQ(*secondary_meta(*fx.db, kPersistIndex, 0), before);
    EXPECT_EQ(fx.posting(Val("old")), std::vector<Nat>({Nat(3), Nat(4)}));
    fx.verify();
    // The reopened handle persists the same build.
    ASSERT_TRUE(fx.persist(map, runs));
    // Key 3 is odd, so this list came from a run, which shows that the spill file is still
    // readable after the fault.
    EXPECT_EQ(fx.posting(Val(int64_t{3})), lists[3]);
  }
}

}  // namespace
}  // namespace orvdb::db::index
