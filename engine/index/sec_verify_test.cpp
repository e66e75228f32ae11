// Secondary tree verification: clean trees pass both passes with the right
// counts, each injected fault gives its finding or error, and neither pass
// adds pages to the page cache.
#include "engine/index/sec_verify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/posting_codec.h"
#include "engine/index/sectree_testutil.h"
#include "engine/index/tree_build_testutil.h"
#include "engine/index/state.h"
#include "engine/schema/lifecycle_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using lifecycle_test::message;
using nat::Nat;
using orvtest::unhex;
using textindex::DocLength;
using val::Val;
using namespace tree_test;

// The index under which the tests write their trees. One tree goes under the next number, so other
// tests in this file should keep to these two or use a database of their own.
constexpr uint64_t kVerifyIndex = 9;

// Turns the result of a pass into one string, so a test compares success, a finding and an error
// in a single EXPECT_EQ. The "error: " prefix keeps a page or payload that could not be read apart
// from an inconsistency the pass reported.
struct VerifyFx : sectree_test::TreeDbFx {
  // "ok", the finding, or "error: " and the error's message.
  std::string fences(const SecondaryMeta& meta) {
    // The top page is loaded with storing off, as sec_verify_fences asks of its caller. Stored, it
    // would sit in the page cache and break the cold-cache test, which expects zero pages after
    // both passes.
    auto top = sec_top(*db, meta, false);
    if (!top) return "error: " + top.error().message();
    auto f = sec_verify_fences(*db, meta, **top);
    if (!f) return "error: " + f.error().message();
    return f->value_or("ok");
  }
  // The caller's walk state is filled, so a test can read the counts even after a finding or an
  // error ended the walk. It has to start fresh, because the counts add up over the entries.
  std::string walk(const SecondaryMeta& meta, SecVerifyWalk& w) {
    auto f = sec_verify_tree(*db, meta, w);
    if (!f) return "error: " + f.error().message();
    return f->value_or("ok");
  }
  std::string walk(const SecondaryMeta& meta) {
    SecVerifyWalk w;
    return walk(meta, w);
  }
  // Number and total size of the cached secondary pages, read under one guard so that the two
  // belong together. Comparing both shows a page swapped for one of another size, which the count
  // alone would hide.
  std::pair<size_t, uint64_t> page_cache() {
    CacheGuard g(*db->caches);
    return {g->sec_pages.size(), g->sec_pages.bytes()};
  }
};

// Documents first..last with lengths 1..5.
std::vector<DocLength> lengths_run(uint64_t first, uint64_t last) {
  std::vector<DocLength> out;
  // Both ends are included. Documents 1 to 5 get the lengths 2, 3, 4, 5 and 1, so a run of 100
  // documents totals 300 tokens.
  for (uint64_t u = first; u <= last; ++u) out.emplace_back(Nat(u), 1 + u % 5);
  return out;
}

TreeEntry plain(int64_t key, std::vector<uint64_t> us) { return u64_posting(key_of(Val(key)), us); }

// Long keys fill inner pages quickly, so a few thousand entries make a tree
// of height 2.
Bytes long_key(int64_t k) {
  char tail[16];
  // Zero padding makes the byte order of the keys follow k: "000999" sorts before "001000", while
  // an unpadded "999" would sort behind "1000". A key is the tag byte, 150 letters and 6 digits,
  // 157 bytes.
  std::snprintf(tail, sizeof tail, "%06lld", static_cast<long long>(k));
  return key_of(Val(std::string(150, 'k') + tail));
}

// The offset of child i of the tree's top page.
uint64_t child_offset(Db& db, const SecondaryMeta& meta, size_t i) {
  auto top = sec_top(db, meta, false);
  EXPECT_TRUE(top) << message(top);
  // The failed expectation is already recorded; returning 0 keeps the next line from dereferencing
  // a result that holds an error.
  if (!top) return 0;
  auto c = (*top)->child(i);
  EXPECT_TRUE(c) << message(c);
  return c ? c->first : 0;
}

// A FULLTEXT tree (summary, 40 segments, terms) and a plain tree of every
// plain codec, large enough for several levels: both passes find nothing,
// and the walk counts what the root and the summary say.
TEST(SecVerify, CleanTreesPassWithTheirCounts) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<std::vector<DocLength>> segs;
  // Segment s covers documents 100s + 1 to 100s + 100, so the last one ends at 39 * 100 + 100 =
  // 4000. The totals checked at the end of the test rest on this.
  for (uint64_t s = 0; s < 40; ++s) segs.push_back(lengths_run(s * 100 + 1, s * 100 + 100));
  std::vector<TreeEntry> ft = segmented_lengths(segs);
  for (int t = 0; t < 3000; ++t) {
    // The two documents ascend for each t, since the first is at most 3000 and the second at least
    // 5000. Documents from 5000 on have no length entry and the walk still passes: it does not
    // match postings against document lengths.
    const std::vector<textindex::FtPosting> p{{Nat(1 + t % 4000), {0, 3}}, {Nat(5000 + t), {}}};
    char term[16];
    std::snprintf(term, sizeof term, "t%05d", t);
    ft.push_back(term_entry(term, p));
  }
  auto ft_tree = write_tree(*fx.db, kVerifyIndex, 0, ft);
  ASSERT_TRUE(ft_tree) << message(ft_tree);
  EXPECT_GE(ft_tree->height, 1u);

  std::vector<TreeEntry> posting;
  for (int64_t k = 0; k < 3000; ++k) {
    TreeEntry e = u64_posting(long_key(k), std::vector<uint64_t>{uint64_t(k) + 1, uint64_t(k) + 9});
    // The codec rotates with k. Only codec and payload are replaced in these branches, so the
    // entry keeps its key and its count of 2, which the new payload must match.
    if (k % 3 == 1) {
      e.codec = kCodecU32;
      e.payload.clear();
      // Four bytes a number, lowest first: for k = 1 the numbers 2 and 10 become 02 00 00 00 0a 00
      // 00 00.
      for (uint64_t u : {uint64_t(k) + 1, uint64_t(k) + 9})
        for (int b = 0; b < 4; ++b) e.payload.push_back(static_cast<uint8_t>(u >> (8 * b)));
    } else if (k % 3 == 2) {
      // k is at least 2 in this branch, so the second number is at least 2^63 * 2 = 2^64, one more
      // than 64 bits can hold.
      const std::vector<Nat> big{Nat(1), Nat::mul(Nat(uint64_t{1} << 63), Nat(uint64_t(k)))};
      e.codec = kCodecBigU;
      e.payload = encode_big_posting(big).value();
    }
    posting.push_back(std::move(e));
  }
  // "z" sorts behind the long keys starting with 'k', so it has to come last. 200 numbers of 8
  // bytes give the 1600 bytes. They are all equal, so the entry also shows that for this codec the
  // walk checks the width of the payload and not the order of its numbers.
  posting.push_back(TreeEntry{key_of(Val("z")), 200, kCodecU64, Bytes(1600, 7)});  // a chunked payload
  auto plain_tree = write_tree(*fx.db, kVerifyIndex, 1, posting);
  ASSERT_TRUE(plain_tree) << message(plain_tree);
  EXPECT_GE(plain_tree->height, 2u);

  for (const SecondaryMeta& meta : {*ft_tree, *plain_tree}) {
    EXPECT_EQ(fx.fences(meta), "ok");
    SecVerifyWalk w;
    EXPECT_EQ(fx.walk(meta, w), "ok");
    EXPECT_EQ(w.entries, meta.entries);
    EXPECT_FALSE(w.finding);
  }
  // The FULLTEXT tree is walked once more with a fresh state for its totals. The summary's figures
  // come from its own entry and the others from adding up the segments, so two separate sources
  // have to agree.
  SecVerifyWalk w;
  ASSERT_EQ(fx.walk(*ft_tree, w), "ok");
  ASSERT_TRUE(w.summary);
  EXPECT_EQ(w.summary->documents, 4000u);
  EXPECT_EQ(w.documents, 4000u);
  EXPECT_EQ(w.tokens, w.summary->total_tokens);
  EXPECT_EQ(w.segments, 40u);
  EXPECT_EQ(w.last_segment_doc, Nat(4000));

  // A tree of height 0 passes the fence check at its root.
  const std::vector<TreeEntry> small{plain(1, {1})};
  auto leaf_tree = write_tree(*fx.db, kVerifyIndex + 1, 0, small);
  ASSERT_TRUE(leaf_tree) << message(leaf_tree);
  EXPECT_EQ(leaf_tree->height, 0u);
  auto top = sec_top(*fx.db, *leaf_tree, false);
  ASSERT_TRUE(top) << message(top);
  // Read after sec_top, so the root's own load is left out and a difference can only come from the
  // fence pass.
  const uint64_t loads = fx.page_loads();
  auto f = sec_verify_fences(*fx.db, *leaf_tree, **top);
  ASSERT_TRUE(f) << message(f);
  EXPECT_FALSE(*f);
  EXPECT_EQ(fx.page_loads(), loads) << "no page read beyond the root";
}

TEST(SecVerify, FenceFaults) {
  struct Case {
    const char* name;
    std::vector<std::vector<TreeEntry>> leaves;
    std::vector<Bytes> fences;  // default: each leaf's first key
    std::string finding;        // "{}" stands for the offset of leaf `at`
    size_t at = 0;
  };
  // A fence must equal the first key: "ab" sorts before "abc" and could still lead a search to
  // that leaf, yet it is a finding. The upper limit is inclusive: a leaf ending in 3 may stand
  // before a fence of 3, one ending in 4 may not. The empty leaf has no first key to default to,
  // so its fences are written out.
  const std::vector<Case> cases = {
      {"clean", {{plain(1, {1}), plain(2, {2})}, {plain(3, {3})}}, {}, "ok"},
      {"fence is a prefix of the first key",
       {{plain(1, {1})}, {u64_posting(key_of(Val("abc")), std::vector<uint64_t>{1})}},
       {key_of(Val(1)), key_of(Val("ab"))},
       "fence key of the page at byte {} differs from its first key",
       1},
      {"last key equals the next fence", {{plain(1, {1}), plain(3, {3})}, {plain(3, {4}), plain(4, {4})}}, {}, "ok"},
      {"last key behind the next fence",
       {{plain(1, {1}), plain(4, {4})}, {plain(3, {3}), plain(5, {5})}},
       {},
       "page at byte {} holds keys behind the next fence",
       0},
      {"empty leaf", {{plain(1, {1})}, {}}, {key_of(Val(1)), key_of(Val(5))}, "empty page at byte {}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyFx fx;
    ASSERT_TRUE(fx.db);
    auto tree = write_raw_tree(*fx.db, kVerifyIndex, 0, c.leaves, c.fences);
    ASSERT_TRUE(tree) << message(tree);
    std::string want = c.finding;
    // A leaf's offset is known only once the tree is written, so the marker is replaced here.
    if (auto at = want.find("{}"); at != std::string::npos) {
      want.replace(at, 2, std::to_string(child_offset(*fx.db, *tree, c.at)));
    }
    EXPECT_EQ(fx.fences(*tree), want);
  }
}

// A fault two levels down is found through the inner page above it, and a
// page referenced twice is reported instead of being walked again.
TEST(SecVerify, FencesOfDeeperLevels) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  // Appends a leaf and returns the reference its parent needs, with the first key as fence. Pages
  // are built bottom up, since a parent's body holds the offsets of its children.
  auto leaf = [&](std::vector<TreeEntry> es) {
    auto at = append_page(*fx.db, kVerifyIndex, 0, 0, leaf_body(es));
    EXPECT_TRUE(at) << message(at);
    return ChildRef{es.empty() ? Bytes{} : es.front().key, at ? at->first : 0, at ? at->second : 0};
  };
  // refs must not be empty, because the inner page takes its own fence from its first child.
  auto inner = [&](std::vector<ChildRef> refs) {
    auto at = append_page(*fx.db, kVerifyIndex, 0, 1, inner_body(refs));
    EXPECT_TRUE(at) << message(at);
    return ChildRef{refs.front().fence, at ? at->first : 0, at ? at->second : 0};
  };
  const ChildRef a = leaf({plain(1, {1}), plain(2, {2})});
  const ChildRef b = leaf({plain(3, {3})});
  const ChildRef c = leaf({plain(5, {5}), plain(9, {9})});
  const ChildRef d = leaf({plain(7, {7})});
  const ChildRef left = inner({a, b});
  const ChildRef right = inner({c, d});  // c's 9 lies behind d's fence 7
  // The top fences 1 and 5 are in order and equal the first keys below them, and left passes: its
  // leaves end in 2 and 3, before the fences 3 and 5. The fault shows only when the pass goes down
  // into right and compares c with d.
  const std::vector<ChildRef> top{left, right};
  // The 6 matches the entries in the four leaves, 2 + 1 + 2 + 1, and the 2 the levels below the
  // root.
  auto tree = register_root(*fx.db, kVerifyIndex, 0, root_payload(kVerifyIndex, 1, 6, 2, inner_body(top)));
  ASSERT_TRUE(tree) << message(tree);
  EXPECT_EQ(fx.fences(*tree), "page at byte " + std::to_string(c.offset) + " holds keys behind the next fence");

  // Both fences equal the leaf's only key, so only the second reference
  // tells.
  const ChildRef once = leaf({plain(4, {4})});
  const std::vector<ChildRef> twice{once, once};
  auto shared = register_root(*fx.db, kVerifyIndex, 0, root_payload(kVerifyIndex, 1, 2, 1, inner_body(twice)));
  ASSERT_TRUE(shared) << message(shared);
  EXPECT_EQ(fx.fences(*shared), "page at byte " + std::to_string(once.offset) + " is referenced twice");

  // A child outside the index fails with the page loader's error.
  const std::vector<ChildRef> outside{ChildRef{key_of(Val(1)), 100, 1}};
  auto bad = register_root(*fx.db, kVerifyIndex, 0, root_payload(kVerifyIndex, 1, 1, 1, inner_body(outside)));
  ASSERT_TRUE(bad) << message(bad);
  // Part of the message is enough here; the point is that the load error comes through as an error
  // and not as a finding.
  const std::string error = fx.fences(*bad);
  EXPECT_NE(error.find("outside the index"), std::string::npos) << error;
}

TEST(SecVerify, EntryFaults) {
  const Bytes base = text_key(textindex::kDoclenBaseKey);
  // The document count also serves as the token total, which does not match the lengths from
  // lengths_run. That does not disturb these cases, as comparing totals is left to the walk's
  // caller.
  auto summary = [&](uint64_t docs) {
    return TreeEntry{base, docs, kCodecFtSummary, textindex::encode_doclen_summary(docs, docs, 1)};
  };
  // Takes a well-formed entry by value and changes one part of the copy, so the outcome can be
  // traced to that part.
  auto with = [](TreeEntry e, auto&& change) {
    change(e);
    return e;
  };
  const std::vector<textindex::FtPosting> posting{{Nat(2), {1, 4}}};
  const Bytes json = key_of(Val(val::List{Val(1)}));

  // An entry is counted after it has passed its checks, so the one at fault is left out. With
  // overlapping segments the summary and the first segment give 2, and the second segment ends the
  // walk uncounted.
  struct Case {
    const char* name;
    std::vector<TreeEntry> entries;
    std::string outcome;  // "ok", the finding, or "error: " and the message
    uint64_t counted;     // entries counted before the walk ended
  };
  // 1 and 1.0 differ in bytes but are one key, so the order check goes by the key order; a JSON
  // key may repeat. For the overflowing count, 2^61 * 8 = 2^64 wraps to 0 in 64 bits and would
  // match the empty payload if multiplied unchecked. The overlapping segment starts at document 5
  // although the one before ended at 10. An empty segment has no last document to match the 10 in
  // its key.
  const std::vector<Case> cases = {
      {"the same Int key twice", {plain(1, {1}), plain(1, {2})}, "keys out of order", 1},
      {"descending keys", {plain(2, {1}), plain(1, {2})}, "keys out of order", 1},
      {"an Int and an equal Float", {plain(1, {1}), u64_posting(key_of(Val(1.0)), std::vector<uint64_t>{2})},
       "keys out of order", 1},
      {"the same JSON key twice",
       {u64_posting(json, std::vector<uint64_t>{1}), u64_posting(json, std::vector<uint64_t>{2})},
       "ok",
       2},
      {"two summaries",
       {summary(3), with(summary(3), [](TreeEntry& e) { e.key = text_key("x"); })},
       "two document length summaries",
       1},
      {"segment key names 10, last document 9",
       {summary(9), with(segment_entry(Nat(9), lengths_run(1, 9)),
                         [](TreeEntry& e) { e.key = text_key(textindex::doclen_segment_key(Nat(10))); })},
       "document length segments out of order or not matching their keys",
       1},
      {"segments overlap",
       {summary(26), segment_entry(Nat(10), lengths_run(1, 10)), segment_entry(Nat(20), lengths_run(5, 20))},
       "document length segments out of order or not matching their keys",
       2},
      {"empty segment",
       {summary(0), segment_entry(Nat(10), {})},
       "document length segments out of order or not matching their keys",
       1},
      {"segment under a term key",
       {with(segment_entry(Nat(3), lengths_run(1, 3)), [](TreeEntry& e) { e.key = text_key("abc"); })},
       "document length segment key invalid",
       0},
      {"segment under an Int key",
       {with(segment_entry(Nat(3), lengths_run(1, 3)), [](TreeEntry& e) { e.key = key_of(Val(5)); })},
       "document length segment key invalid",
       0},
      {"codec 8, count 3, 16 bytes",
       {TreeEntry{key_of(Val(1)), 3, kCodecU64, Bytes(16, 0xff)}},
       "error: Posting count mismatch",
       0},
      {"codec 8 with a count whose width overflows",
       {TreeEntry{key_of(Val(1)), uint64_t{1} << 61, kCodecU64, Bytes(0)}},
       "error: Posting count mismatch",
       0},
      {"codec 4, count 3, 10 bytes",
       {TreeEntry{key_of(Val(1)), 3, kCodecU32, Bytes(10, 1)}},
       "error: Posting count mismatch",
       0},
      {"codec 0 with a zero delta",
       {TreeEntry{key_of(Val(1)), 2, kCodecBigU, unhex("01 00")}},
       "error: Big-u posting delta must be >0",
       0},
      {"term payload with a wrong magic",
       {with(term_entry("a", posting), [](TreeEntry& e) { e.payload[0] = 'X'; })},
       "error: FULLTEXT term payload corrupt: FULLTEXT posting magic is wrong",
       0},
      {"term count differs from its entry",
       {with(term_entry("a", posting), [](TreeEntry& e) { e.count = 2; })},
       "error: FULLTEXT term payload corrupt: FULLTEXT posting count mismatch",
       0},
      {"whole lengths with trailing bytes",
       {with(whole_lengths(lengths_run(1, 3)), [](TreeEntry& e) { e.payload.push_back(0); })},
       "error: FULLTEXT document lengths corrupt: FULLTEXT document lengths have trailing bytes",
       0},
      {"summary with trailing bytes",
       {with(summary(3), [](TreeEntry& e) { e.payload.push_back(0); })},
       "error: FULLTEXT document length summary corrupt: FULLTEXT document length summary has trailing bytes",
       0},
      {"segment cut short",
       {summary(3), with(segment_entry(Nat(3), lengths_run(1, 3)), [](TreeEntry& e) { e.payload.pop_back(); })},
       "error: FULLTEXT document lengths corrupt: VarUInt ends prematurely",
       1},
      {"a key with an unknown tag",
       {plain(1, {1}), TreeEntry{Bytes{0x63, 1}, 0, kCodecU64, {}}},
       "error: SECONDARY key encoding invalid",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyFx fx;
    ASSERT_TRUE(fx.db);
    // The entries go into a single leaf in the order given, so unsorted and damaged ones reach the
    // walk.
    auto tree = write_raw_leaf(*fx.db, kVerifyIndex, 0, c.entries);
    ASSERT_TRUE(tree) << message(tree);
    SecVerifyWalk w;
    EXPECT_EQ(fx.walk(*tree, w), c.outcome);
    EXPECT_EQ(w.entries, c.counted);
    // rfind from position 0 tests for a prefix. A finding must be left in the walk state as well
    // as returned, and this is the check for it.
    if (c.outcome.rfind("error: ", 0) != 0 && c.outcome != "ok") {
      EXPECT_EQ(w.finding, c.outcome);
    }
  }
}

// Both passes use cached pages but store none: a cold cache stays empty
// and a warm one keeps exactly what it held.
TEST(SecVerify, PageCacheIsLeftAsItWas) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<TreeEntry> in;
  // The long keys give the tree inner pages below its root, so a pass that stored either inner
  // pages or leaves would show up.
  for (int64_t k = 0; k < 3000; ++k) in.push_back(u64_posting(long_key(k), std::vector<uint64_t>{uint64_t(k) + 1}));
  auto tree = write_tree(*fx.db, kVerifyIndex, 0, in);
  ASSERT_TRUE(tree) << message(tree);
  ASSERT_GE(tree->height, 2u);

  {
    // Drops whatever writing the tree left behind, so the zeros below speak for the passes alone.
    // The guard ends with the block, before page_cache takes its own.
    CacheGuard g(*fx.db->caches);
    g->sec_pages.clear();
  }
  EXPECT_EQ(fx.fences(*tree), "ok");
  EXPECT_EQ(fx.walk(*tree), "ok");
  EXPECT_EQ(fx.page_cache(), std::make_pair(size_t{0}, uint64_t{0}));

  // Warm part of the cache through a stored scan from the middle.
  const Bytes start = long_key(1500);
  int seen = 0;
  // The callback returns true for nine entries and false on the tenth, which ends the scan with
  // just part of the tree cached.
  ASSERT_TRUE(sec_scan(*fx.db, kVerifyIndex, 0, std::span<const uint8_t>(start),
                       [&](const secindex::SecEntry&) { return Result<bool>(++seen < 10); }));
  const auto warm = fx.page_cache();
  // With an empty cache the comparison below would only repeat the cold case.
  ASSERT_GT(warm.first, 0u);
  EXPECT_EQ(fx.fences(*tree), "ok");
  EXPECT_EQ(fx.walk(*tree), "ok");
  EXPECT_EQ(fx.page_cache(), warm);
}

}  // namespace
}  // namespace orvdb::db::index
