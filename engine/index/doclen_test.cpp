// Persisted FULLTEXT document lengths: whole lists and segments against a
// brute force, the seek over long runs of segments, the posting cache, and
// the faults of summaries, segments and their keys.
#include "engine/index/doclen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/bucket_testutil.h"
#include "engine/index/lookup.h"
#include "engine/index/sectree_testutil.h"
#include "engine/index/tree_build_testutil.h"
#include "engine/index/state.h"
#include "engine/schema/lifecycle_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using lifecycle_test::message;
using nat::Nat;
using testutil::nats;
using textindex::DocLength;
using textindex::DocLenSeg;
using namespace tree_test;

constexpr uint64_t kDoclenIndex = 4;

// Reads lengths through the public call and looks into the posting cache directly. `cached` builds
// the same key as the code under test, so a change to the key's form must be made in both places,
// or the cache checks here would see misses.
struct DoclenFx : sectree_test::TreeDbFx {
  Result<FtDocLengths> lengths(std::vector<Nat> wanted, DoclenWalkStats* stats = nullptr, uint8_t lane = 0) {
    return base_fulltext_doc_lengths(*db, kDoclenIndex, lane, wanted, stats);
  }
  // Empty key_bytes ask for the whole list. Null means a miss or a value of another kind.
  SharedDocLenSeg cached(std::string key_bytes, uint8_t lane = 0) {
    PostKey k;
    k.form = PostKey::Form::DocLen;
    k.index_id = kDoclenIndex;
    k.lane = lane;
    k.key_bytes = std::move(key_bytes);
    auto v = posting_cache_get(*db, k);
    return v && v->kind == PostVal::Kind::DocLen ? v->doclen : nullptr;
  }
  // A segment is cached under its encoded tree key, so the document number is first made into key
  // text and then encoded as in the tree.
  SharedDocLenSeg cached_segment(const Nat& last, uint8_t lane = 0) {
    const Bytes k = text_key(textindex::doclen_segment_key(last));
    return cached(std::string(k.begin(), k.end()), lane);
  }
};

// Both ends are included. The count varies with u % 7, so neighbouring documents differ and a
// count given to the wrong one shows: run_of(21, 50) gives document 21 a count of 1 + 0 = 1 and
// document 22 a count of 2.
std::vector<DocLength> run_of(uint64_t first, uint64_t last, uint64_t count = 1) {
  std::vector<DocLength> out;
  for (uint64_t u = first; u <= last; ++u) out.emplace_back(Nat(u), count + u % 7);
  return out;
}

// Segments of documents 1..10,000 ending at 100, 200, ..., 10,000.
std::vector<std::vector<DocLength>> hundreds() {
  std::vector<std::vector<DocLength>> segs;
  for (uint64_t end = 100; end <= 10'000; end += 100) segs.push_back(run_of(end - 99, end));
  return segs;
}

// The expected answer, from a plain map. A wanted document that is not stored adds nothing and a
// repeat changes nothing, while the totals cover all stored documents whatever is wanted.
FtDocLengths brute_force(const std::vector<DocLength>& all, const std::vector<Nat>& wanted) {
  FtDocLengths out;
  std::map<Nat, uint64_t> by_u(all.begin(), all.end());
  for (const Nat& u : wanted) {
    if (auto it = by_u.find(u); it != by_u.end()) out.lens.emplace(u, it->second);
  }
  out.documents = all.size();
  for (const auto& [u, n] : all) out.total_tokens += n;
  return out;
}

// Compared as text so that a failed check prints both answers in full. The map is ordered, so
// equal answers give equal text.
std::string show(const FtDocLengths& l) {
  std::string s = "docs " + std::to_string(l.documents) + " tokens " + std::to_string(l.total_tokens) + ":";
  for (const auto& [u, n] : l.lens) s += " " + u.to_string() + "=" + std::to_string(n);
  return s;
}

// Covers two ways of having no lengths: no tree at all, and a tree whose base key is missing. Both
// must give the default answer and no error.
TEST(DocLengths, NothingPersistedAnswersEmpty) {
  DoclenFx fx;
  ASSERT_TRUE(fx.db);
  auto none = fx.lengths(nats({1, 2, 3}));
  ASSERT_TRUE(none) << message(none);
  EXPECT_EQ(*none, FtDocLengths{});

  // A tree without the base key (terms only) holds no lengths either.
  const std::vector<textindex::FtPosting> p{{Nat(1), {0}}};
  const std::vector<TreeEntry> terms{term_entry("apple", p)};
  ASSERT_TRUE(write_tree(*fx.db, kDoclenIndex, 0, terms));
  auto src = doclen_source(*fx.db, kDoclenIndex, 0);
  ASSERT_TRUE(src) << message(src);
  EXPECT_TRUE(std::holds_alternative<DoclenSource::Absent>(src->v));
  auto still = fx.lengths(nats({1}));
  ASSERT_TRUE(still) << message(still);
  EXPECT_EQ(*still, FtDocLengths{});
}

// Random documents (with a few beyond 64 bits) stored whole and in
// segments of several sizes: every wanted list, in any order and with
// repeats, gives the brute-force answer.
TEST(DocLengths, WholeAndSegmentedMatchBruteForce) {
  // The fixed seed repeats the same draws on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937_64 rng(20240611);
  struct Shape {
    const char* name;
    // `docs` leaves out the three big documents added later. Gaps are drawn from 1 to max_gap,
    // segment sizes from 1 to max_seg, and `wanted` is the number of draws for each list.
    uint64_t docs, max_gap, max_seg, wanted;
  };
  // The second shape is the one meant to seek: segments of up to 3 documents average 2, so about
  // 1,500 of them lie under 6 draws, and gaps of far more than 64 segments are common.
  const Shape shapes[] = {
      {"few large segments", 3000, 20, 400, 300},
      {"many tiny segments, sparse wanted", 3000, 5, 3, 6},
      {"one document per segment", 500, 2, 1, 40},
      {"single segment", 40, 3, 1000, 10},
  };
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    std::vector<DocLength> all;
    Nat u(0);
    for (uint64_t i = 0; i < sh.docs; ++i) {
      // The step is at least 1, which keeps the documents strictly ascending, as the stored lists
      // need.
      u = Nat::add_u64(u, 1 + rng() % sh.max_gap);
      // A count of 0 can be drawn. Such a document is stored, so it must appear in the answer with
      // 0 and not be dropped.
      all.emplace_back(u, rng() % 300);
    }
    // 2^40 times 2^40 is 2^80, more than a uint64_t can hold. The three documents lie 1000, 2000
    // and 3000 above it.
    const Nat big = Nat::mul(Nat(uint64_t{1} << 40), Nat(uint64_t{1} << 40));
    for (uint64_t k = 1; k <= 3; ++k) all.emplace_back(Nat::add_u64(big, k * 1000), k);

    std::vector<std::vector<DocLength>> segs;
    for (size_t at = 0; at < all.size();) {
      // At least one document is taken each time, so the loop ends, and the minimum keeps the last
      // segment inside the list.
      const size_t n = std::min<size_t>(1 + rng() % sh.max_seg, all.size() - at);
      segs.emplace_back(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + n));
      at += n;
    }

    DoclenFx fx;
    ASSERT_TRUE(fx.db);
    const std::vector<TreeEntry> whole{whole_lengths(all)};
    // The same documents go whole into lane 0 and in segments into lane 1, so one wanted list can
    // be asked of both forms in the same database.
    ASSERT_TRUE(write_tree(*fx.db, kDoclenIndex, 0, whole));
    const std::vector<TreeEntry> segmented = segmented_lengths(segs);
    ASSERT_TRUE(write_tree(*fx.db, kDoclenIndex, 1, segmented));

    // The last of the small documents; the big ones follow it in `all`.
    const Nat top = all[sh.docs - 1].first;
    bool sought = false;
    for (int round = 0; round < 8; ++round) {
      std::vector<Nat> wanted;
      for (uint64_t i = 0; i < sh.wanted; ++i) {
        switch (rng() % 4) {
          case 0:  // a stored document
            wanted.push_back(all[rng() % all.size()].first);
            break;
          case 1:  // anywhere up to a little beyond the small documents
            wanted.emplace_back(rng() % (top.small() + 50));
            break;
          case 2:  // among or beyond the big ones
            wanted.push_back(Nat::add_u64(big, rng() % 4000));
            break;
          default:  // a repeat
            // A repeat drawn while the list is still empty adds nothing, so a list can be shorter
            // than sh.wanted.
            if (!wanted.empty()) wanted.push_back(wanted[rng() % wanted.size()]);
        }
      }
      std::shuffle(wanted.begin(), wanted.end(), rng);
      const FtDocLengths want = brute_force(all, wanted);
      auto got_whole = base_fulltext_doc_lengths(*fx.db, kDoclenIndex, 0, wanted);
      ASSERT_TRUE(got_whole) << message(got_whole);
      EXPECT_EQ(show(*got_whole), show(want)) << "round " << round;
      DoclenWalkStats stats;
      auto got_seg = base_fulltext_doc_lengths(*fx.db, kDoclenIndex, 1, wanted, &stats);
      ASSERT_TRUE(got_seg) << message(got_seg);
      EXPECT_EQ(show(*got_seg), show(want)) << "round " << round;
      // A second scan starts only after a long run of skipped segments, so more than one scan
      // means that the walk sought.
      sought = sought || stats.scans > 1;
      // The walk never goes back, not even after a seek, so no segment is loaded twice in one
      // call.
      EXPECT_LE(stats.loaded, segs.size());

      // An ascending list without repeats takes the path that needs no sort, and must give the
      // same answer as the shuffled one.
      std::vector<Nat> sorted = wanted;
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      auto again = base_fulltext_doc_lengths(*fx.db, kDoclenIndex, 1, sorted);
      ASSERT_TRUE(again) << message(again);
      EXPECT_EQ(*again, *got_seg);
    }
    // Seeking is demanded of the tiny-segment shape alone, and of at least one of its eight
    // rounds; the other shapes may or may not seek.
    if (sh.max_seg == 3) {
      EXPECT_TRUE(sought) << "sparse wanted lists over tiny segments seek";
    }
  }
}

// Segments ending at 100, 200, ..., 10,000: how far each wanted list walks
// before it seeks, and which segments it loads.
TEST(DocLengths, LongRunsOfSegmentsAreSoughtPast) {
  DoclenFx fx;
  ASSERT_TRUE(fx.db);
  const auto segs = hundreds();
  const std::vector<TreeEntry> entries = segmented_lengths(segs);
  ASSERT_TRUE(write_tree(*fx.db, kDoclenIndex, 0, entries));

  // Counters expected from one call. `visited` includes the skipped segments and the one on which
  // the walk gives up and seeks.
  struct Case {
    std::vector<uint64_t> wanted;
    uint64_t scans, visited, loaded;
    std::vector<uint64_t> cached;  // segment ends in the cache afterwards
  };
  // For {5, 9950} the 67 visited are segment 100, the 65 skipped ones and the one found by the
  // seek. For {5, 20'000} the second scan visits nothing, which leaves 66.
  const Case cases[] = {
      // The first segment; 65 skipped (200 to 6,600); a seek to 10,000.
      {{5, 9950}, 2, 67, 2, {100, 10'000}},
      // 64 skipped, and the next segment holds the document: no seek.
      {{5, 6550}, 1, 66, 2, {100, 6600}},
      // 65 skipped, the seek lands on the very next segment.
      {{5, 6650}, 2, 67, 2, {100, 6700}},
      // Beyond the last segment: the seek finds nothing.
      {{5, 20'000}, 2, 66, 1, {100}},
      // Neighbouring segments are walked.
      {{150, 250, 350, 351}, 1, 3, 3, {200, 300, 400}},
      {{9999, 10'000}, 1, 1, 1, {10'000}},
  };
  for (const Case& c : cases) {
    std::vector<Nat> wanted;
    for (uint64_t u : c.wanted) wanted.emplace_back(u);
    SCOPED_TRACE(testing::PrintToString(c.wanted));
    {
      // Emptied for each case, so that a segment found later was loaded by this case's call. The
      // inner block ends the guard before the lookup uses the cache.
      CacheGuard g(*fx.db->caches);
      g->postings.clear();
    }
    DoclenWalkStats stats;
    auto got = fx.lengths(wanted, &stats);
    ASSERT_TRUE(got) << message(got);
    std::vector<DocLength> all;
    for (const auto& s : segs) all.insert(all.end(), s.begin(), s.end());
    EXPECT_EQ(show(*got), show(brute_force(all, wanted)));
    EXPECT_EQ(stats.scans, c.scans);
    EXPECT_EQ(stats.visited, c.visited);
    EXPECT_EQ(stats.loaded, c.loaded);
    // Looks at all hundred segments, not just the expected ones: a skipped segment must be passed
    // by its key alone and so must not turn up in the cache.
    for (uint64_t end = 100; end <= 10'000; end += 100) {
      const bool want = std::find(c.cached.begin(), c.cached.end(), end) != c.cached.end();
      EXPECT_EQ(fx.cached_segment(Nat(end)) != nullptr, want) << "segment " << end;
    }
  }
}

TEST(DocLengths, DecodedListsAndSegmentsComeFromTheCache) {
  DoclenFx fx;
  ASSERT_TRUE(fx.db);
  const auto pairs = run_of(1, 50);
  const std::vector<TreeEntry> whole{whole_lengths(pairs)};
  ASSERT_TRUE(write_tree(*fx.db, kDoclenIndex, 0, whole));
  const std::vector<std::vector<DocLength>> segs{run_of(1, 20), run_of(21, 50)};
  const std::vector<TreeEntry> segmented = segmented_lengths(segs);
  ASSERT_TRUE(write_tree(*fx.db, kDoclenIndex, 1, segmented));

  auto first = fx.lengths(nats({3}));
  ASSERT_TRUE(first) << message(first);
  SharedDocLenSeg list = fx.cached("");
  ASSERT_NE(list, nullptr) << "the whole list is cached under empty key bytes";
  EXPECT_EQ(list->us.size(), 50u);

  // What the cache holds is the answer, for the whole list and a segment.
  auto fake = std::make_shared<DocLenSeg>();
  // The count is deliberately wrong: run_of gives document 3 a count of 1 + 3 = 4, so an answer of
  // 777 can come only from the cache.
  fake->us = {Nat(3)};
  fake->lens = {777};
  fake->total_tokens = 777;
  PostVal v;
  v.kind = PostVal::Kind::DocLen;
  v.doclen = fake;
  PostKey whole_key;
  whole_key.form = PostKey::Form::DocLen;
  whole_key.index_id = kDoclenIndex;
  posting_cache_put(*fx.db, whole_key, v);
  auto from_cache = fx.lengths(nats({3}));
  ASSERT_TRUE(from_cache) << message(from_cache);
  // A whole list carries its own totals, so these come from the planted value as well: one
  // document instead of 50.
  EXPECT_EQ(show(*from_cache), "docs 1 tokens 777: 3=777");

  // A new object, since the cache may still share the earlier one and a change in place would show
  // there too.
  fake = std::make_shared<DocLenSeg>();
  fake->us = {Nat(20)};
  fake->lens = {555};
  v.doclen = fake;
  // Differs from the whole list's key in its lane and its key bytes.
  PostKey seg_key = whole_key;
  seg_key.lane = 1;
  const Bytes k20 = text_key(textindex::doclen_segment_key(Nat(20)));
  seg_key.key_bytes.assign(k20.begin(), k20.end());
  posting_cache_put(*fx.db, seg_key, v);
  auto seg = fx.lengths(nats({20, 21}), nullptr, 1);
  ASSERT_TRUE(seg) << message(seg);
  // Only the segment ending at 20 is planted. Document 21 is read from the tree with its true
  // count of 1, and the totals come from the summary, so the planted 555 does not affect them.
  EXPECT_EQ(show(*seg), "docs 50 tokens " + std::to_string(brute_force(pairs, {}).total_tokens) + ": 20=555 21=" +
                            std::to_string(1 + 21 % 7));

  // Without the cache flag a segment is read and left out of the cache.
  std::vector<std::pair<secindex::SecEntry, Nat>> seen;
  ASSERT_TRUE(doclen_scan(*fx.db, kDoclenIndex, 1, std::nullopt, [&](const secindex::SecEntry& e, const Nat& last) {
    seen.emplace_back(e, last);
    return Result<bool>(true);
  }));
  ASSERT_EQ(seen.size(), 2u);
  {
    // The lookup of 20 and 21 above cached the second segment. Without this, the last check could
    // not tell whether the read without the flag had stored it.
    CacheGuard g(*fx.db->caches);
    g->postings.clear();
  }
  auto read = doclen_segment(*fx.db, kDoclenIndex, 1, seen[1].first, seen[1].second, false);
  ASSERT_TRUE(read) << message(read);
  EXPECT_EQ((*read)->us.size(), 30u);
  EXPECT_EQ(fx.cached_segment(Nat(50), 1), nullptr);
}

TEST(DocLengths, SegmentScanVisitsSegmentKeysOnly) {
  DoclenFx fx;
  ASSERT_TRUE(fx.db);
  // No tree: nothing to visit.
  int calls = 0;
  auto count = [&](const secindex::SecEntry&, const Nat&) -> Result<bool> {
    ++calls;
    return true;
  };
  ASSERT_TRUE(doclen_scan(*fx.db, kDoclenIndex, 0, std::nullopt, count));
  EXPECT_EQ(calls, 0);

  // The ends 10, 300 and 70,000 take one, two and three bytes, so the order of keys across byte
  // lengths is tested too.
  const std::vector<std::vector<DocLength>> segs{run_of(1, 10), run_of(11, 300), run_of(301, 70'000)};
  // An integer key is placed ahead of the base key and a term after the segments. The scan has to
  // start past the first and stop at the second, and neither may reach the visitor.
  std::vector<TreeEntry> entries{u64_posting(key_of(val::Val(7)), std::vector<uint64_t>{1, 2})};
  for (TreeEntry& e : segmented_lengths(segs)) entries.push_back(std::move(e));
  const std::vector<textindex::FtPosting> p{{Nat(1), {0}}};
  entries.push_back(term_entry("apple", p));
  ASSERT_TRUE(write_tree(*fx.db, kDoclenIndex, 0, entries));

  // Collects the ends of the visited segments. The size is at least 1 when it is compared, so a
  // stop_after of 0 never matches and the scan runs to its natural end, while 1 stops it after the
  // first segment.
  auto ends = [&](std::optional<Nat> start, int stop_after) {
    std::vector<std::string> out;
    auto r =
        doclen_scan(*fx.db, kDoclenIndex, 0, start, [&](const secindex::SecEntry& e, const Nat& last) -> Result<bool> {
          EXPECT_EQ(e.codec, kCodecFtSegment);
          out.push_back(last.to_string());
          return static_cast<int>(out.size()) != stop_after;
        });
    EXPECT_TRUE(r) << message(r);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ends(std::nullopt, 0), (V{"10", "300", "70000"})) << "the term key ends the walk";
  EXPECT_EQ(ends(Nat(10), 0), (V{"10", "300", "70000"}));
  EXPECT_EQ(ends(Nat(11), 0), (V{"300", "70000"}));
  EXPECT_EQ(ends(Nat(256), 0), (V{"300", "70000"})) << "keys sort by number across byte lengths";
  EXPECT_EQ(ends(Nat(70'001), 0), V{});
  EXPECT_EQ(ends(std::nullopt, 1), (V{"10"}));

  // An error from the visitor must end the scan and reach the caller with its text unchanged.
  auto failing = doclen_scan(
      *fx.db, kDoclenIndex, 0, std::nullopt,
      [](const secindex::SecEntry&, const Nat&) -> Result<bool> { return fail(error::Kind::Value, "stop here"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "stop here");
}

// Faults of the stored lengths, each on its own tree; nothing of a failed
// read is cached.
TEST(DocLengths, DamagedLengthsFail) {
  const Bytes base = text_key(textindex::kDoclenBaseKey);
  // A `count` of 0 means the same as `docs`; summary(10, 11) builds an entry whose count disagrees
  // with its payload.
  auto summary = [&](uint64_t docs, uint64_t count = 0) {
    return TreeEntry{base, count ? count : docs, kCodecFtSummary, textindex::encode_doclen_summary(docs, docs, 1)};
  };
  // Works on its own copy and returns it, so each case can state its damage in place without
  // touching another case.
  auto with = [](TreeEntry e, auto&& change) {
    change(e);
    return e;
  };
  // Holds 299 documents, not 300; the first case files it under the key of document 300 to make
  // key and records disagree.
  const auto first300 = run_of(1, 299);
  std::string reserved(textindex::kDoclenBaseKey);

  struct Case {
    const char* name;
    std::vector<TreeEntry> entries;
    std::vector<uint64_t> wanted;
    std::string error;  // Corruption message; empty: success
    size_t cached_after = 0;  // segments read well before the fault
  };
  // Wanting 1000 besides 5 drives the scan past the good segment to the key behind it. With 5
  // alone the visitor stops first, so the same invalid key goes unnoticed and the lookup succeeds.
  // Faults of the base key fail before any segment is looked at, so a single wanted document is
  // enough there.
  const std::vector<Case> cases = {
      {"segment key names 300, last record 299",
       {summary(299), with(segment_entry(Nat(299), first300),
                           [](TreeEntry& e) { e.key = text_key(textindex::doclen_segment_key(Nat(300))); })},
       {5},
       "FULLTEXT document length segment does not match its key"},
      {"empty segment",
       {summary(0), segment_entry(Nat(10), {})},
       {5},
       "FULLTEXT document length segment does not match its key"},
      {"segment stored with codec 2",
       {summary(10), with(segment_entry(Nat(10), run_of(1, 10)), [](TreeEntry& e) { e.codec = kCodecFtLengths; })},
       {5},
       "FULLTEXT document length segment has wrong payload codec"},
      {"segment count differs from its entry",
       {summary(10), with(segment_entry(Nat(10), run_of(1, 10)), [](TreeEntry& e) { e.count = 9; })},
       {5},
       "FULLTEXT document lengths corrupt: FULLTEXT document count mismatch"},
      {"segment cut short",
       {summary(10), with(segment_entry(Nat(10), run_of(1, 10)), [](TreeEntry& e) { e.payload.pop_back(); })},
       {5},
       "FULLTEXT document lengths corrupt: VarUInt ends prematurely"},
      {"base key holds a term posting",
       {with(term_entry("x", std::vector<textindex::FtPosting>{{Nat(1), {}}}), [&](TreeEntry& e) { e.key = base; })},
       {1},
       "FULLTEXT document lengths have wrong payload codec"},
      {"base key holds a plain posting", {u64_posting(base, std::vector<uint64_t>{1})}, {1},
       "FULLTEXT document lengths have wrong payload codec"},
      {"summary count differs from its entry", {summary(10, 11)}, {1},
       "FULLTEXT document lengths corrupt: FULLTEXT document count mismatch"},
      {"summary with a wrong magic",
       {with(summary(10), [](TreeEntry& e) { e.payload[0] = 'X'; })},
       {1},
       "FULLTEXT document lengths corrupt: FULLTEXT document length summary magic is wrong"},
      {"whole list with a wrong total",
       {with(whole_lengths(run_of(1, 3)), [](TreeEntry& e) { e.payload[5] += 1; })},
       {1},
       "FULLTEXT document lengths corrupt: FULLTEXT total_tokens mismatch"},
      {"reserved key with a bad length field after the segments",
       {summary(10), segment_entry(Nat(10), run_of(1, 10)),
        TreeEntry{text_key(reserved + '\x01' + "0000000g"), 1, kCodecFtSegment, {}}},
       {5, 1000},
       "FULLTEXT document length segment key invalid",
       1},
      {"reserved key without the segment byte",
       {summary(10), segment_entry(Nat(10), run_of(1, 10)), TreeEntry{text_key(reserved + "X"), 1, kCodecU32, {}}},
       {5, 1000},
       "FULLTEXT document length segment key invalid",
       1},
      {"the invalid key lies beyond what is wanted",
       {summary(10), segment_entry(Nat(10), run_of(1, 10)), TreeEntry{text_key(reserved + "X"), 1, kCodecU32, {}}},
       {5},
       ""},
      {"a bytes key after the segments ends the walk",
       {summary(10), segment_entry(Nat(10), run_of(1, 10)), u64_posting(key_of(val::Val(val::Bytes{1})), {})},
       {5, 1000},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so that segments cached by one case cannot hide the damage of
    // the next or upset the count of cached values.
    DoclenFx fx;
    ASSERT_TRUE(fx.db);
    auto tree = write_tree(*fx.db, kDoclenIndex, 0, c.entries);
    ASSERT_TRUE(tree) << message(tree);
    std::vector<Nat> wanted;
    for (uint64_t u : c.wanted) wanted.emplace_back(u);
    auto got = fx.lengths(wanted);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << message(got);
      // Both cases without an error store documents 1 to 10, so 5 is the one length found, even
      // where 1000 is wanted as well.
      EXPECT_EQ(got->lens.size(), 1u);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), error::Kind::Corruption);
    EXPECT_EQ(got.error().message(), c.error);
    CacheGuard g(*fx.db->caches);
    EXPECT_EQ(g->postings.size(), c.cached_after) << "nothing cached for a failed read";
  }
}

// Segments whose keys are out of order can make a seek meet only segments
// before the document it seeks; seeking again would meet them again.
TEST(DocLengths, SeekThatMakesNoProgressFails) {
  DoclenFx fx;
  ASSERT_TRUE(fx.db);
  const Bytes base = text_key(textindex::kDoclenBaseKey);
  // The base entry and the segment ending at 10 form the first leaf. Document 5 is found there, so
  // the first scan makes progress and its restart is not yet an error.
  std::vector<TreeEntry> first{TreeEntry{base, 80, kCodecFtSummary, textindex::encode_doclen_summary(80, 80, 80)},
                               segment_entry(Nat(10), run_of(1, 10))};
  // The end 1600 is below the wanted 2000 but above all the ends in the next leaf, which is what
  // breaks the order.
  std::vector<TreeEntry> second{segment_entry(Nat(1600), run_of(1600, 1600))};
  std::vector<TreeEntry> third;
  // Seventy segments of one document each, more than the 65 in a row that end a scan with a seek.
  for (uint64_t u = 11; u <= 80; ++u) third.push_back(segment_entry(Nat(u), run_of(u, u)));
  // This fence lies above all the keys of its leaf, 11 to 80. A search for 2000 therefore goes to
  // the second leaf, finds nothing there that is high enough and runs on into the third.
  const Bytes fence3 = text_key(textindex::doclen_segment_key(Nat(2500)));
  auto tree = write_raw_tree(*fx.db, kDoclenIndex, 0, {first, second, third}, {base, second[0].key, fence3});
  ASSERT_TRUE(tree) << message(tree);

  DoclenWalkStats stats;
  // After segment 10 is loaded for document 5, the segments 1600 and 11 to 74 make 65 skipped ones
  // and cause a seek to 2000. That scan meets 65 low ends again, 11 to 75, and has not moved past
  // 2000, so the lookup fails after its second scan instead of looping.
  auto got = fx.lengths(nats({5, 2000}), &stats);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "FULLTEXT document length segments out of order");
  EXPECT_EQ(stats.scans, 2u);
}

}  // namespace
}  // namespace orvdb::db::index
