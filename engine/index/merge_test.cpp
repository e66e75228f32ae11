/*
 * Checks index merging: a new tree is written from the persisted postings, minus the u in changed
 * ranges, united with the u of an in-memory overlay. The first tests write small trees through
 * MergeFx, set ranges and overlay, merge, and read the result back with dump or us_of. Later ones
 * use OvFx, comparing a merge with a full build of the same data and then letting commits trigger
 * the merges themselves. Tests of failing merges record the tree's meta beforehand, some also the
 * file's bytes, and expect them unchanged afterwards.
 */
#include "engine/index/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/index/bucket_testutil.h"
#include "engine/index/build.h"
#include "engine/index/doclen.h"
#include "engine/index/overlay_testutil.h"
#include "engine/index/page_deflate_testutil.h"
#include "engine/index/read_ahead.h"
#include "engine/index/payload_codec.h"
#include "engine/index/sectree_testutil.h"
#include "engine/index/tree_build_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/storage/zlib_codec.h"

namespace orvdb::db::index {
namespace {

using ixmaint::FtOv;
using ixmaint::KeyMap;
using ixmaint::URange;
using ixmaint::URanges;
using lifecycle_test::outcome;
using nat::Nat;
using testutil::nats;
using textindex::DocLength;
using textindex::FtPosting;
using tree_test::Bytes;
using tree_test::TreeEntry;
using val::Val;

// The first u too large for four bytes; kTwo64 is the first too large for eight. No uint64_t can
// hold 2^64, so that one is made by adding 1 to the largest value.
const Nat kTwo32 = Nat(uint64_t{1} << 32);
const Nat kTwo64 = Nat::add_u64(Nat(UINT64_MAX), 1);

// Takes a Nat on the left so that tests can step past 2^64, where plain integer addition would
// wrap to zero.
Nat plus(const Nat& a, uint64_t b) { return Nat::add_u64(a, b); }

// A persisted entry with its payload as stored.
struct Dumped {
  // Kept in its encoded form: two entries are equal only if key, count, codec and payload all
  // agree, so a payload with the right u but other bytes still counts as a difference.
  Bytes key;
  uint64_t count = 0;
  uint8_t codec = 0;
  Bytes payload;
  bool operator==(const Dumped&) const = default;
};

// A key that does not decode prints as "?", so a failed comparison can still describe a damaged
// entry. The size shown is that of the payload: three u of four bytes each give n3 and 12B.
std::string show(const Dumped& d) {
  auto k = secindex::decode_key(d.key);
  return (k ? k->py_repr() : std::string("?")) + " n" + std::to_string(d.count) + " c" +
         std::to_string(d.codec) + " " + std::to_string(d.payload.size()) + "B";
}

// Collects the entries in scan order, which lets the tests compare by position. The callback
// returns true to go on to the next entry; an error while reading a payload ends the scan and
// fails the expectation below.
std::vector<Dumped> dump(Db& db, uint64_t id, uint8_t lane = 0) {
  std::vector<Dumped> out;
  auto r = sec_scan(db, id, lane, std::nullopt, [&](const secindex::SecEntry& e) -> Result<bool> {
    ORV_ASSIGN(Bytes raw, sec_posting_raw(db, lane, e.location));
    out.push_back({e.key, e.count, e.codec, std::move(raw)});
    return true;
  });
  EXPECT_TRUE(r) << outcome(r);
  return out;
}

// The sizes are asserted first because the loop indexes both lists by the length of `got`. The
// assertion only leaves this helper, so a caller continues after a mismatch.
void expect_same_entries(const std::vector<Dumped>& got, const std::vector<Dumped>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << what << " #" << i << ": " << show(got[i])
                                                                      << " vs " << show(want[i]);
}

// Writes each u with its lowest byte first, the layout of a fixed-width posting: 300 at width 4
// becomes the bytes 44, 1, 0, 0. A u too large for the width would lose its high bytes without
// notice, so callers must choose a width that fits.
Bytes fixed_payload(std::initializer_list<uint64_t> us, uint8_t width) {
  Bytes out;
  for (uint64_t u : us)
    for (uint8_t b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>(u >> (8 * b)));
  return out;
}

// One value serves as codec and as bytes per u, since kCodecU32 and kCodecU64 equal the widths
// they name. The count comes from the list, so it agrees with the payload; a test that wants a
// mismatch builds its TreeEntry by hand.
TreeEntry fixed(std::string_view key, std::initializer_list<uint64_t> us, uint8_t width) {
  return TreeEntry{tree_test::text_key(key), us.size(), width, fixed_payload(us, width)};
}

// The u a dumped plain posting holds.
std::vector<Nat> us_of(Db& db, uint64_t id, std::string_view key) {
  // Stays empty when the key is absent, so a missing posting and one without u look the same here.
  // Tests that must tell them apart use dump.
  std::vector<Nat> out;
  auto r = sec_scan(db, id, 0, std::nullopt, [&](const secindex::SecEntry& e) -> Result<bool> {
    if (e.key != tree_test::text_key(key)) return true;
    ORV_ASSIGN(out, sec_posting_us(db, 0, e));
    // Returning false ends the scan; the key was found and occurs once in a tree.
    return false;
  });
  EXPECT_TRUE(r) << outcome(r);
  return out;
}

// Reads through the file system, not through the open database, so it shows what has really
// reached the file. Comparing two such snapshots proves that a failed merge left no trace on disk.
Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Holds one index and the two inputs of a merge. `ranges` lists the u whose persisted entries no
// longer count, as pairs with both ends included; `overlay` holds the u that the changed data now
// has under each key.
struct MergeFx : sectree_test::TreeDbFx {
  static constexpr uint64_t kId = 1;
  URanges ranges;
  KeyMap overlay;

  void write(const std::vector<TreeEntry>& entries) {
    auto meta = tree_test::write_tree(*db, kId, 0, entries, 1);
    ASSERT_TRUE(meta) << outcome(meta);
  }
  // Inserts at the lower bound so that the overlay stays sorted by cmp_keys, whatever order a test
  // adds its keys in. Adding a key twice would leave two items rather than join their u, so each
  // key is added once per merge.
  void add(std::string_view key, std::vector<Nat> us) {
    Bytes k = tree_test::text_key(key);
    auto& items = overlay.items();
    auto at = std::lower_bound(items.begin(), items.end(), k,
                               [](const auto& e, const Bytes& x) { return secindex::cmp_keys(e.first, x) < 0; });
    items.insert(at, {std::move(k), std::move(us)});
  }
  // The source number 2 is what the new tree's meta must carry afterwards, which tells a merged
  // tree from the one that write() registered. Ranges and overlay stay in place, so a test that
  // merges repeatedly has to reset them.
  Result<void> merge(uint8_t width) {
    MergeTarget t;
    t.index_id = kId;
    t.ranges = ranges;
    t.source = 2;
    return ixm_merge_rebuild(*db, t, overlay, width);
  }
};

// Covers the fates of a key in one merge. The range 5 to 9 takes 7 out of "a" and the overlay puts
// 6 in, giving 3, 6, 12. "b" meets no range, "c" loses both its u, "d" exists only in the overlay,
// "e" had no u to begin with, and "f" loses its single u to the range 40 to 40.
TEST(IndexMerge, OrdinaryKeysAtWidthFour) {
  MergeFx fx;
  const TreeEntry b = fixed("b", {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}, kCodecU32);
  fx.write({fixed("a", {3, 7, 12}, kCodecU32), b, fixed("c", {5, 6}, kCodecU32), TreeEntry{tree_test::text_key("e"), 0, kCodecU32, {}},
            fixed("f", {40}, kCodecU32)});
  fx.ranges = {{Nat(5), Nat(9)}, {Nat(40), Nat(40)}};
  fx.add("a", nats({6}));
  fx.add("d", nats({8}));
  fx.add("e", {});
  ASSERT_EQ(outcome(fx.merge(merge_width(Nat(40), fx.overlay))), "<ok>");

  const std::vector<Dumped> got = dump(*fx.db, MergeFx::kId);
  const std::vector<Dumped> want = {
      {tree_test::text_key("a"), 3, kCodecU32, fixed_payload({3, 6, 12}, 4)},
      {b.key, b.count, kCodecU32, b.payload},  // untouched: copied byte for byte
      // "c" lay wholly in a changed range and is gone; "d" is the overlay's
      {tree_test::text_key("d"), 1, kCodecU32, fixed_payload({8}, 4)},
      {tree_test::text_key("e"), 0, kCodecU32, {}},  // a posting without u stays
      // "f" is gone too: its only u was re-indexed without it
  };
  expect_same_entries(got, want, "width 4");
  const SecondaryMeta* meta = secondary_meta(*fx.db, MergeFx::kId, 0);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->source, 2u);
  // a, b, d and e remain; "c" and "f" must not be counted as empty postings.
  EXPECT_EQ(meta->entries, 4u);
}

// Long fixed-width postings, inline and chunked, against many changed ranges
// and added u (inside ranges, between kept u, equal to kept ones, past the
// end): the merged u equal those kept outside the ranges united with the
// added ones.
TEST(IndexMerge, FixedPostingsAgainstManyRanges) {
  std::mt19937_64 rng(21);
  for (uint8_t width : {kCodecU32, kCodecU64}) {
    for (int round = 0; round < 12; ++round) {
      const std::string at = "width " + std::to_string(width) + " round " + std::to_string(round);
      MergeFx fx;
      // At eight bytes the values start at 2^40, so the upper halves of the u are not zero and
      // code that looked at only the low four bytes would give wrong answers.
      const uint64_t base = width == kCodecU64 ? uint64_t{1} << 40 : 0;
      std::vector<std::vector<uint64_t>> lists(4);
      std::vector<TreeEntry> entries;
      for (size_t k = 0; k < lists.size(); ++k) {
        // Gaps of 1 to 9 so that runs and ranges meet often; lengths from a
        // few u to well over a chunk's inline limit.
        uint64_t u = base + rng() % 20;
        // The first key gets 1 to 8 u and the others 1 to 400. No list is empty, which the draws
        // from lists[k] and its back() further down rely on.
        for (size_t n = 1 + rng() % (k == 0 ? 8 : 400); n > 0; --n, u += 1 + rng() % 9) lists[k].push_back(u);
        Bytes payload;
        for (uint64_t v : lists[k])
          for (uint8_t b = 0; b < width; ++b) payload.push_back(static_cast<uint8_t>(v >> (8 * b)));
        entries.push_back(TreeEntry{tree_test::text_key(std::string(1, static_cast<char>('a' + k))),
                                    lists[k].size(), width, std::move(payload)});
      }
      fx.write(entries);
      // Disjoint ascending ranges, one to several u wide, with gaps: close
      // together, far apart, or with one more range far past the others
      // (the changed u then span more than a bitmap covers).
      const int spread = round % 3;
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      // The loop body sets u to the end of the range and the step adds at least 2, so at least one
      // unchanged u lies between neighbours: after 10 to 12 the next range starts at 14 or later.
      for (uint64_t u = base + rng() % 30; u < base + 4000; u += 2 + rng() % (spread == 1 ? 3000 : 60)) {
        const uint64_t last = u + rng() % (rng() % 4 == 0 ? 40 : 3);
        ranges.emplace_back(u, last);
        fx.ranges.push_back({Nat(u), Nat(last)});
        u = last;
      }
      if (spread == 2) {
        // 2^25 past the base is far beyond the lists, which end below about 3700, yet still fits
        // in four bytes. No persisted u falls in it, so it stretches the span of the ranges
        // without changing the expected result.
        const uint64_t far = base + (uint64_t{1} << 25);
        ranges.emplace_back(far, far + 5);
        fx.ranges.push_back({Nat(far), Nat(far + 5)});
      }
      std::vector<std::vector<uint64_t>> added(lists.size());
      for (size_t k = 0; k < lists.size(); ++k) {
        for (size_t n = rng() % 30; n > 0; --n) {
          uint64_t u = 0;
          // The first case may pick a u inside a changed range, which is then dropped from the
          // tree and supplied again by the overlay, or one outside, which both sides hold. Either
          // way it must appear once in the result.
          switch (rng() % 3) {
            case 0: u = lists[k][rng() % lists[k].size()]; break;  // equal to a persisted u
            case 1: u = lists[k].back() + 1 + rng() % 50; break;   // past the end
            default: u = base + rng() % 4000;                      // anywhere
          }
          added[k].push_back(u);
        }
        std::sort(added[k].begin(), added[k].end());
        // The draws can repeat, while an overlay posting is strictly ascending; sorting comes
        // first because unique only removes neighbours.
        added[k].erase(std::unique(added[k].begin(), added[k].end()), added[k].end());
        std::vector<Nat> us;
        for (uint64_t u : added[k]) us.emplace_back(u);
        // A key that drew nothing gets no overlay item at all, so it is changed by the ranges
        // alone or not at all.
        if (!us.empty()) fx.add(std::string(1, static_cast<char>('a' + k)), std::move(us));
      }
      ASSERT_EQ(outcome(fx.merge(width)), "<ok>") << at;
      for (size_t k = 0; k < lists.size(); ++k) {
        // The expected list is computed the slow way, testing each persisted u against each range.
        // A u that was kept and also added enters `want` twice, hence the second unique below.
        std::vector<uint64_t> want = added[k];
        for (uint64_t u : lists[k]) {
          const bool changed = std::any_of(ranges.begin(), ranges.end(),
                                           [u](const auto& r) { return r.first <= u && u <= r.second; });
          if (!changed) want.push_back(u);
        }
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        std::vector<Nat> want_nats;
        for (uint64_t u : want) want_nats.emplace_back(u);
        EXPECT_EQ(us_of(*fx.db, MergeFx::kId, std::string(1, static_cast<char>('a' + k))), want_nats)
            << at << " key " << k;
      }
    }
  }
}

// The width follows the widest u: persisted postings of a narrower codec
// are decoded and written again at the new width.
TEST(IndexMerge, WidthGrowsWithTheWidestU) {
  struct Case {
    const char* what;
    uint8_t persisted;   // codec of the persisted postings
    Nat added;           // the overlay's u for "d"
    uint8_t given;       // width handed to the merge (0: merge_width)
    uint8_t want_codec;
  };
  // 2^32 + 1 needs eight bytes and 2^64 needs the generic codec. In the last case the caller asks
  // for four bytes while the tree holds eight: the merge must take the wider of the two, not cut
  // the persisted u down.
  const Case cases[] = {
      {"stays 4", kCodecU32, Nat(8), 0, kCodecU32},
      {"4 to 8", kCodecU32, plus(kTwo32, 1), 0, kCodecU64},
      {"4 to generic", kCodecU32, plus(kTwo64, 3), 0, kCodecBigU},
      {"8 to generic", kCodecU64, kTwo64, 0, kCodecBigU},
      {"persisted 8 widens a given 4", kCodecU64, Nat(8), kCodecU32, kCodecU64},
  };
  for (const Case& c : cases) {
    MergeFx fx;
    fx.write({fixed("a", {3, 7, 12}, c.persisted), fixed("b", {20, 30}, c.persisted)});
    fx.ranges = {{Nat(5), Nat(9)}, {c.added, c.added}};
    fx.add("a", nats({6}));
    fx.add("d", {c.added});
    // 30 is the largest persisted u, so any widening in these cases comes from the overlay's u for
    // "d".
    const uint8_t width = c.given ? c.given : merge_width(Nat(30), fx.overlay);
    ASSERT_EQ(outcome(fx.merge(width)), "<ok>") << c.what;
    // One width applies to the whole tree: "b" meets no range and gains nothing, yet it too must
    // be re-encoded when the width grows.
    for (const Dumped& d : dump(*fx.db, MergeFx::kId)) EXPECT_EQ(d.codec, c.want_codec) << c.what << " " << show(d);
    EXPECT_EQ(us_of(*fx.db, MergeFx::kId, "a"), nats({3, 6, 12})) << c.what;
    EXPECT_EQ(us_of(*fx.db, MergeFx::kId, "b"), nats({20, 30})) << c.what;
    EXPECT_EQ(us_of(*fx.db, MergeFx::kId, "d"), std::vector<Nat>{c.added}) << c.what;
  }
}

// A posting whose size contradicts its count must stop the merge, even where no range touches a
// key after "a". The damaged key sorts behind "a", which the merge changes, so the failure comes
// with work already under way.
TEST(IndexMerge, DamagedPostingFailsAndLeavesTheTree) {
  struct Case {
    const char* what;
    TreeEntry bad;
  };
  const Case cases[] = {
      {"13 bytes", TreeEntry{tree_test::text_key("b"), 3, kCodecU32, Bytes(13, 1)}},
      {"12 bytes, count 2", TreeEntry{tree_test::text_key("b"), 2, kCodecU32, fixed_payload({1, 2, 3}, 4)}},
  };
  for (const Case& c : cases) {
    MergeFx fx;
    fx.write({fixed("a", {3}, kCodecU32), c.bad});
    // Committing first settles the file, so that the byte comparison after the merge measures the
    // merge alone.
    ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
    const SecondaryMeta before = *secondary_meta(*fx.db, MergeFx::kId, 0);
    const Bytes file = file_bytes(fx.db->path);
    fx.ranges = {{Nat(1), Nat(1)}};
    fx.add("a", nats({1}));
    EXPECT_EQ(outcome(fx.merge(kCodecU32)), "Corruption: Posting count mismatch") << c.what;
    EXPECT_EQ(*secondary_meta(*fx.db, MergeFx::kId, 0), before) << c.what;
    EXPECT_EQ(file_bytes(fx.db->path), file) << c.what;
    EXPECT_FALSE(fx.db->state_unclear);
  }
}

// A chunked posting the merge leaves alone keeps the stream its old tree
// stored; a changed one is compressed anew.
TEST(IndexMerge, UntouchedChunkKeepsItsStoredStream) {
  MergeFx fx;
  // Builds the four-byte u first + step * k for k from first_kept up to 199. Passing 1 as
  // first_kept gives the same posting without its first u, which is what the merge should leave of
  // "a".
  auto payload = [](uint64_t first, uint64_t step, uint64_t first_kept) {
    Bytes out;
    for (uint64_t k = first_kept; k < 200; ++k) {
      const uint64_t u = first + step * k;
      for (uint8_t b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(u >> (8 * b)));
    }
    return out;
  };
  const Bytes a = payload(1000, 3, 0);
  const Bytes b = payload(5000, 7, 0);
  // Only a payload above the inline limit is stored as a compressed chunk; at 200 u of four bytes
  // this one has 800 bytes.
  ASSERT_GT(b.size(), secindex::kInlineMax);
  // Level-9 streams, which the merge itself would never write.
  const Bytes a9 = zlib::compress(a, 9);
  const Bytes b9 = zlib::compress(b, 9);
  // The test depends on the two levels giving different bytes; with equal streams, copying and
  // recompressing could not be told apart.
  ASSERT_NE(b9, zlib::compress(b, secindex::kZlibLevel));
  // Writes the tree by hand, because SecWriter accepts a ready-made stream next to the raw
  // payload. Parsing the directory at the new root then registers the tree, so that the merge
  // finds it as the persisted one.
  secindex::SecWriter w(MergeFx::kId, 0);
  ASSERT_EQ(outcome(w.add(*fx.db, tree_test::text_key("a"), 200, kCodecU32, a, a9)), "<ok>");
  ASSERT_EQ(outcome(w.add(*fx.db, tree_test::text_key("b"), 200, kCodecU32, b, b9)), "<ok>");
  auto tree = close_tree(*fx.db, std::move(w), 1, 0);
  ASSERT_TRUE(tree) << outcome(tree);
  ASSERT_EQ(outcome(parse_secondary_directory(*fx.db, tree->root)), "<ok>");

  fx.ranges = {{Nat(1000), Nat(1000)}};  // "a" loses its first u
  ASSERT_EQ(outcome(fx.merge(kCodecU32)), "<ok>");
  std::map<Bytes, SecPayload> got;
  auto r = sec_scan(*fx.db, MergeFx::kId, 0, std::nullopt, [&](const secindex::SecEntry& e) -> Result<bool> {
    ORV_ASSIGN(got[e.key], sec_posting_payload(*fx.db, 0, e.location));
    return true;
  });
  ASSERT_EQ(outcome(r), "<ok>");
  // Checked before the lookups, since operator[] on the map would create an empty payload for a
  // missing key.
  ASSERT_EQ(got.size(), 2u);
  const SecPayload& ga = got[tree_test::text_key("a")];
  const SecPayload& gb = got[tree_test::text_key("b")];
  EXPECT_EQ(gb.raw, b);
  EXPECT_EQ(gb.stored, b9);
  // "a" keeps 1003, 1006 and so on, 199 u in all; the range removed 1000.
  EXPECT_EQ(ga.raw, payload(1000, 3, 1));
  EXPECT_EQ(ga.stored, zlib::compress(ga.raw, secindex::kZlibLevel));
}

// A chunked posting that only gains u past its end keeps its old stream's
// bytes (all but the last, and the bit that marked its last block); the new
// u follow behind them. A posting that also loses u, or gains one inside its
// span, is compressed anew. Widths 4 and 8, several merges in a row.
TEST(IndexMerge, PostingGrowingAtItsEndExtendsItsStream) {
  for (const uint8_t width : {kCodecU32, kCodecU64}) {
    MergeFx fx;
    const uint64_t base = width == kCodecU64 ? uint64_t{1} << 40 : 0;
    std::vector<uint64_t> grow, mid;
    // "grow" holds 3, 6, ... 900 and "mid" holds 4, 7, ... 901, each above the base. Neither
    // contains base + 1, so in the first round the range over it removes nothing.
    for (uint64_t k = 1; k <= 300; ++k) grow.push_back(base + 3 * k);
    for (uint64_t k = 1; k <= 300; ++k) mid.push_back(base + 3 * k + 1);
    auto entry = [&](std::string_view key, const std::vector<uint64_t>& us) {
      TreeEntry e{tree_test::text_key(key), us.size(), width, {}};
      for (uint64_t u : us)
        for (uint8_t b = 0; b < width; ++b) e.payload.push_back(static_cast<uint8_t>(u >> (8 * b)));
      return e;
    };
    fx.write({entry("grow", grow), entry("mid", mid)});
    ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
    auto held = [&](std::string_view key) {
      SecPayload out;
      auto r = sec_scan(*fx.db, MergeFx::kId, 0, std::nullopt, [&](const secindex::SecEntry& e) -> Result<bool> {
        if (e.key != tree_test::text_key(key)) return true;
        ORV_ASSIGN(out, sec_posting_payload(*fx.db, 0, e.location));
        return false;
      });
      EXPECT_TRUE(r) << outcome(r);
      return out;
    };
    for (uint64_t round = 0; round < 3; ++round) {
      const SecPayload grow_before = held("grow");
      // An empty stored stream would mean that there is nothing to extend, and the comparison
      // below would pass without testing anything.
      ASSERT_FALSE(grow_before.stored.empty());
      // The rounds append at 2000, 2100 and 2200 above the base. Each lies behind the last u of
      // the round before, so "grow" only ever gains at its end.
      const uint64_t next = base + 2000 + 100 * round;
      fx.overlay = KeyMap();
      // The second range covers just the two u being appended, as a commit that writes them would
      // report. The persisted "grow" has none there, so it loses nothing and qualifies for
      // extension.
      fx.ranges = {{Nat(base + 1), Nat(base + 1)}, {Nat(next), Nat(next + 1)}};
      fx.add("grow", {Nat(next), Nat(next + 1)});
      // Inside its span: "mid" is written anew.
      fx.add("mid", {Nat(base + 1)});
      ASSERT_EQ(outcome(fx.merge(width)), "<ok>") << round;
      grow.push_back(next);
      grow.push_back(next + 1);
      // base + 1 sorts before the first u of "mid". From the second round on the tree already
      // holds it, so the range takes it out and the overlay puts it back; the erase below brings
      // the model to a single copy again.
      mid.insert(mid.begin(), base + 1);
      if (round > 0) mid.erase(mid.begin());  // base + 1 lies in the changed range again
      std::vector<Nat> want_grow(grow.begin(), grow.end());
      std::vector<Nat> want_mid(mid.begin(), mid.end());
      EXPECT_EQ(us_of(*fx.db, MergeFx::kId, "grow"), want_grow) << round;
      EXPECT_EQ(us_of(*fx.db, MergeFx::kId, "mid"), want_mid) << round;
      const SecPayload grow_after = held("grow");
      const SecPayload mid_after = held("mid");
      // A zlib stream ends with a four-byte Adler-32 of the raw data, which changes with the added
      // u, so the comparison leaves out the last five bytes. This assertion also keeps the loop
      // within the new stream.
      ASSERT_GE(grow_after.stored.size(), grow_before.stored.size() - 5);
      size_t changed = 0;
      for (size_t i = 0; i + 5 < grow_before.stored.size(); ++i)
        changed += grow_after.stored[i] != grow_before.stored[i];
      // One differing byte is allowed, the one whose bit said that the old last block was the
      // last. Compressing anew would normally change far more.
      EXPECT_LE(changed, 1u) << round;
      // An extended stream differs from the one that a single compression of the whole payload
      // gives. Together with the byte comparison this shows that the shortcut was taken, while
      // "mid" below must equal the fresh compression.
      EXPECT_NE(grow_after.stored, zlib::compress(grow_after.raw, secindex::kZlibLevel)) << round;
      EXPECT_EQ(mid_after.stored, zlib::compress(mid_after.raw, secindex::kZlibLevel)) << round;
    }
  }
}

TEST(IndexMerge, NarrowingAndTermOrder) {
  // UINT64_MAX still narrows, 2^64 does not; the error is returned instead of a truncated u, which
  // would point at another row.
  EXPECT_EQ(outcome(narrow_us(std::vector<Nat>{Nat(1), kTwo64})), "Corruption: overlay u wider than the posting");
  auto ok = narrow_us(std::vector<Nat>{Nat(1), Nat(UINT64_MAX)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<uint64_t>{1, UINT64_MAX}));

  FtOv ft;
  // "b" goes in before "a", yet the pairs must come out in key order, since the merge walks them
  // side by side with the sorted tree.
  ft.terms["b"] = {{Nat(1), {0}}};
  ft.terms["a"] = {{Nat(2), {1}}};
  auto pairs = overlay_term_pairs(ft);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].first, tree_test::text_key("a"));
  EXPECT_EQ((*pairs)[1].first, tree_test::text_key("b"));

  // The wider codec wins whichever side it stands on. With no u at all the width falls back to the
  // narrowest.
  EXPECT_EQ(wider_codec(kCodecU32, kCodecU64), kCodecU64);
  EXPECT_EQ(wider_codec(kCodecU64, kCodecU32), kCodecU64);
  EXPECT_EQ(wider_codec(kCodecU64, kCodecBigU), kCodecBigU);
  EXPECT_EQ(merge_width(std::nullopt, {}), kCodecU32);
}

// A failing write anywhere in the merge (pages, chunks, root, the flush)
// leaves the file and the registered tree as they were.
TEST(IndexMerge, FailedWriteLeavesTheDatabaseAsBefore) {
  platform::FaultFs fs;
  platform::ScopedFs scoped(fs);
  // Fails the first write, then the second, and so on, each time on a new database, until a merge
  // needs fewer than `nth` writes and succeeds. That visits each write of the merge without the
  // test knowing how many there are.
  for (uint64_t nth = 1;; ++nth) {
    MergeFx fx;
    std::vector<TreeEntry> entries;
    for (uint64_t i = 0; i < 3000; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%05llu", static_cast<unsigned long long>(i));
      entries.push_back(fixed(key, {i + 1, i + 5000, i + 9000}, kCodecU32));
    }
    fx.write(entries);
    ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
    const SecondaryMeta before = *secondary_meta(*fx.db, MergeFx::kId, 0);
    const Bytes file = file_bytes(fx.db->path);
    fx.ranges = {{Nat(100), Nat(200)}};
    fx.add("k00150", nats({150, 151}));
    // Clears the count of the writes made while preparing, so `nth` is counted from the merge's
    // own first write. The reset after the merge disarms a fault that was never reached.
    fs.reset();
    fs.fail_nth(platform::FaultFs::Op::Write, nth);
    auto r = fx.merge(kCodecU32);
    fs.reset();
    if (r) {
      // Succeeding on the very first pass would mean that the merge wrote nothing through the
      // faulty file system, and that no failure had been tested.
      EXPECT_GT(nth, 1u);
      // Key 150 was written with 151, 5150 and 9150. The range 100 to 200 drops 151, and the
      // overlay brings 150 and 151.
      EXPECT_EQ(us_of(*fx.db, MergeFx::kId, "k00150"), nats({150, 151, 5150, 9150}));
      break;
    }
    EXPECT_EQ(*secondary_meta(*fx.db, MergeFx::kId, 0), before) << nth;
    EXPECT_EQ(file_bytes(fx.db->path), file) << nth;
    // Still the old posting: reading it through the registered tree shows that the tree is usable
    // and not only that its meta is equal.
    EXPECT_EQ(us_of(*fx.db, MergeFx::kId, "k00150"), nats({151, 5150, 9150})) << nth;
    // Bounds the loop in case the merge keeps failing for another reason.
    ASSERT_LT(nth, 100u);
  }
}

// ---- FULLTEXT ----

std::vector<FtPosting> postings(std::initializer_list<uint64_t> us) {
  std::vector<FtPosting> out;
  // The list beside each u depends on u alone, so two calls with the same u give equal postings
  // and expectations can be written as bare u.
  for (uint64_t u : us) out.push_back({Nat(u), {u % 3, u % 3 + 2}});
  return out;
}

// The range 4 to 6 removes document 5, and the overlay supplies 4 and 6. "t" goes from 2, 5, 9 to
// 2, 4, 6, 9; "s" is new; "v" held only 5 and disappears.
TEST(IndexMerge, FulltextTermsAndLengths) {
  MergeFx fx;
  const std::vector<std::vector<DocLength>> segs = {{{Nat(2), 4}, {Nat(5), 5}}, {{Nat(9), 6}, {Nat(11), 7}}};
  std::vector<TreeEntry> entries = tree_test::segmented_lengths(segs);
  entries.push_back(tree_test::term_entry("t", postings({2, 5, 9})));
  entries.push_back(tree_test::term_entry("u", postings({11})));
  entries.push_back(tree_test::term_entry("v", postings({5})));
  // The length entries and the terms are made separately, so they are sorted together here before
  // the tree is written.
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return secindex::cmp_keys(a.key, b.key) < 0; });
  fx.write(entries);

  FtOv ft;
  ft.terms["t"] = postings({4, 6});
  ft.terms["s"] = postings({6});
  ft.doc_lengths = {{Nat(4), 3}, {Nat(6), 2}};
  fx.ranges = {{Nat(4), Nat(6)}};
  MergeTarget t;
  t.index_id = MergeFx::kId;
  t.ranges = fx.ranges;
  t.source = 2;
  ASSERT_EQ(outcome(ixm_merge_rebuild_fulltext(*fx.db, t, ft)), "<ok>");

  const std::vector<Dumped> got = dump(*fx.db, MergeFx::kId);
  ASSERT_GE(got.size(), 3u);
  // The summary first, the new segment right after it, then the terms.
  EXPECT_EQ(got[0].codec, kCodecFtSummary);
  auto summary = textindex::decode_doclen_summary(got[0].payload, true, got[0].count);
  ASSERT_TRUE(summary) << outcome(summary);
  // Five documents, lengths adding up to 22, one segment: the two old segments have been joined
  // with the new lengths into one.
  EXPECT_EQ(*summary, (textindex::DoclenSummary{5, 4 + 3 + 2 + 6 + 7, 1}));
  EXPECT_EQ(got[1].codec, kCodecFtSegment);
  auto seg = textindex::decode_doclen_segment(got[1].payload, true, got[1].count);
  ASSERT_TRUE(seg) << outcome(seg);
  EXPECT_EQ(seg->us, nats({2, 4, 6, 9, 11}));
  EXPECT_EQ(seg->lens, (std::vector<uint64_t>{4, 3, 2, 6, 7}));
  std::vector<std::string> terms;
  for (size_t i = 2; i < got.size(); ++i) {
    EXPECT_EQ(got[i].codec, kCodecFtPosting);
    terms.push_back(secindex::decode_key(got[i].key)->py_repr());
  }
  EXPECT_EQ(terms, (std::vector<std::string>{"'s'", "'t'", "'u'"}));  // "v" lost its only document
  auto t_postings = textindex::decode_fulltext_posting(got[3].payload, true, got[3].count);
  ASSERT_TRUE(t_postings);
  EXPECT_EQ(*t_postings, postings({2, 4, 6, 9}));
  // "u" was untouched: its payload is the one written first.
  EXPECT_EQ(got[4].payload, tree_test::term_entry("u", postings({11})).payload);

  // Document 5 is asked for as well, but it was removed, so it has no entry in the result, while
  // the document count still covers the whole index.
  auto lens = base_fulltext_doc_lengths(*fx.db, MergeFx::kId, 0, nats({4, 5, 11}));
  ASSERT_TRUE(lens) << outcome(lens);
  EXPECT_EQ(lens->documents, 5u);
  EXPECT_EQ(lens->lens, (std::map<Nat, uint64_t>{{Nat(4), 3}, {Nat(11), 7}}));
}

// Ranges and overlay are empty, so the damaged term is one that the merge would merely carry over.
// It must be validated all the same, not copied into the new tree.
TEST(IndexMerge, FulltextFaults) {
  struct Case {
    const char* what;
    TreeEntry term;
    const char* want;
  };
  const Case cases[] = {
      {"codec", fixed("t", {2}, kCodecU32), "Corruption: FULLTEXT term has wrong payload codec"},
      {"payload", TreeEntry{tree_test::text_key("t"), 1, kCodecFtPosting, Bytes{'F', 'T', 'P', '1', 9}},
       "Corruption: FULLTEXT term payload corrupt: "},
  };
  for (const Case& c : cases) {
    MergeFx fx;
    std::vector<TreeEntry> entries = tree_test::segmented_lengths(std::vector<std::vector<DocLength>>{{{Nat(2), 1}}});
    entries.push_back(c.term);
    fx.write(entries);
    const SecondaryMeta before = *secondary_meta(*fx.db, MergeFx::kId, 0);
    MergeTarget t;
    t.index_id = MergeFx::kId;
    t.source = 2;
    const std::string got = outcome(ixm_merge_rebuild_fulltext(*fx.db, t, FtOv{}));
    // Only the start of the message is compared, because the payload error continues with a detail
    // that the test does not fix.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.what << ": " << got;
    EXPECT_EQ(*secondary_meta(*fx.db, MergeFx::kId, 0), before) << c.what;
  }
}

// Many term postings stored in chunks, as a real index holds them: the
// merge reads them ahead of the entries it writes.
struct ChunkedTerms {
  static constexpr size_t kTerms = 3000;
  // Padding to four digits makes the byte order of the names equal to the order of i: 7 becomes
  // w0007 and sorts before w0010. It needs i below 10000, as the subtraction would wrap for longer
  // numbers; kTerms keeps to that.
  static std::string term(size_t i) {
    std::string s = std::to_string(i);
    return "w" + std::string(4 - s.size(), '0') + s;
  }
  // Term i: `docs` documents from u = 1 + i % 5 on, every 5th.
  static std::vector<FtPosting> docs_of(size_t i, size_t docs) {
    // Document u therefore belongs to the terms with i % 5 equal to (u - 1) % 5, and a term of 80
    // documents ends at 400 or below.
    std::vector<FtPosting> out;
    for (uint64_t k = 0; k < docs; ++k) {
      const uint64_t u = 1 + i % 5 + 5 * k;
      out.push_back({Nat(u), {u % 3, u % 3 + 2 + i % 4}});
    }
    return out;
  }
  // Six terms, 250, 750 and so on to 2750, are 250 times as long as the rest, so that large
  // payloads turn up among many small ones.
  static size_t docs_for(size_t i) { return i % 500 == 250 ? 20000 : 80; }
  // The lengths and the terms, in key order; `replace` swaps in entries.
  static std::vector<TreeEntry> entries(const std::map<size_t, TreeEntry>& replace = {}) {
    // Gives a length to each u that a term can hold: the longest terms stay below 100005, where
    // the lengths end.
    std::vector<DocLength> lens;
    for (uint64_t u = 1; u <= 5 * 20000 + 5; ++u) lens.push_back({Nat(u), 2});
    std::vector<TreeEntry> out = tree_test::segmented_lengths(std::vector<std::vector<DocLength>>{lens});
    for (size_t i = 0; i < kTerms; ++i) {
      auto r = replace.find(i);
      out.push_back(r != replace.end() ? r->second : tree_test::term_entry(term(i), docs_of(i, docs_for(i))));
    }
    std::sort(out.begin(), out.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return secindex::cmp_keys(a.key, b.key) < 0; });
    return out;
  }
};

size_t read_ahead_threads(size_t want) { return secindex::deflate_test::threads_named(kReadAheadThreadName, want); }

TEST(IndexMerge, FulltextOverManyChunkedTerms) {
  MergeFx fx;
  const std::vector<TreeEntry> before = ChunkedTerms::entries();
  fx.write(before);
  std::map<Bytes, Bytes> old_payload;
  size_t chunked = 0;
  for (const TreeEntry& e : before) {
    old_payload[e.key] = e.payload;
    if (e.codec == kCodecFtPosting && e.payload.size() > secindex::kInlineMax) ++chunked;
  }
  ASSERT_GT(chunked, 2000u);

  // One document rewritten (u 203, held by every term i with i % 5 == 2),
  // and new documents past the end for every third term.
  constexpr uint64_t kNew = 200001;
  FtOv ft;
  std::map<size_t, std::vector<FtPosting>> want;
  // The model for each term. Term 7 holds 203 and gets it back with the new list {1, 4}; term 2
  // holds it and loses it; term 0 never held it and gains it. Additions past the end lie between
  // 200001 and 200040, all within the second range.
  for (size_t i = 0; i < ChunkedTerms::kTerms; ++i) {
    std::vector<FtPosting> added;
    if (i % 7 == 0) added.push_back({Nat(203), {1, 4}});
    if (i % 3 == 0) added.push_back({Nat(kNew + i % 40), {i % 9}});
    std::vector<FtPosting> all;
    for (FtPosting& p : ChunkedTerms::docs_of(i, ChunkedTerms::docs_for(i)))
      if (p.u != Nat(203)) all.push_back(std::move(p));
    for (const FtPosting& p : added) all.push_back(p);
    std::sort(all.begin(), all.end(), [](const FtPosting& a, const FtPosting& b) { return Nat::cmp(a.u, b.u) < 0; });
    want[i] = std::move(all);
    // Moved only after the loop above has copied the added postings into the model.
    if (!added.empty()) ft.terms[ChunkedTerms::term(i)] = std::move(added);
  }
  // Sorts behind all the "w" terms, so the merge has to append overlay terms after the persisted
  // ones have run out.
  ft.terms["x"] = postings({203, kNew});
  ft.doc_lengths = {{Nat(203), 3}, {Nat(kNew), 1}};
  MergeTarget t;
  t.index_id = MergeFx::kId;
  const URanges ranges = {{Nat(203), Nat(203)}, {Nat(kNew), Nat(kNew + 40)}};
  t.ranges = ranges;
  t.source = 2;
  ASSERT_EQ(outcome(ixm_merge_rebuild_fulltext(*fx.db, t, ft)), "<ok>");
  // No read-ahead thread may outlive the merge, since it would go on reading for a caller that has
  // already returned.
  EXPECT_EQ(read_ahead_threads(0), 0u);

  size_t terms = 0, kept = 0;
  for (const Dumped& d : dump(*fx.db, MergeFx::kId)) {
    if (d.codec != kCodecFtPosting) continue;
    const std::string name = secindex::decode_key(d.key)->py_repr();
    auto got = textindex::decode_fulltext_posting(d.payload, true, d.count);
    ASSERT_TRUE(got) << name << ": " << outcome(got);
    if (name == "'x'") {
      EXPECT_EQ(*got, postings({203, kNew}));
      continue;
    }
    // The name is printed with quotes, as 'w0007'; skipping the quote and the letter leaves the
    // four digits.
    const size_t i = std::stoul(name.substr(2, 4));
    EXPECT_EQ(*got, want[i]) << name;
    ++terms;
    // A term the overlay leaves alone keeps its payload byte for byte.
    if (i % 5 != 2 && i % 7 != 0 && i % 3 != 0) {
      EXPECT_EQ(d.payload, old_payload[d.key]) << name;
      ++kept;
    }
  }
  EXPECT_EQ(terms, ChunkedTerms::kTerms);
  // Makes sure that the byte-for-byte check above was applied to a fair number of terms; about
  // 1370 of the 3000 meet its three conditions.
  EXPECT_GT(kept, 500u);
}

TEST(IndexMerge, FulltextFaultsAmidChunkedTermsComeInKeyOrder) {
  // Starts like a posting but carries repeated filler instead of content, so it passes for one by
  // its codec and fails only when it is decoded.
  const Bytes junk = [] {
    Bytes b{'F', 'T', 'P', '1'};
    b.resize(600, 9);
    return b;
  }();
  std::vector<uint64_t> wide(150);
  for (uint64_t k = 0; k < wide.size(); ++k) wide[k] = k + 1;
  auto junk_at = [&](size_t i) { return TreeEntry{tree_test::text_key(ChunkedTerms::term(i)), 1, kCodecFtPosting, junk}; };
  // A well-formed posting of 150 u, but of the plain eight-byte kind, which a term entry must not
  // have.
  auto codec_at = [&](size_t i) {
    return tree_test::u64_posting(tree_test::text_key(ChunkedTerms::term(i)), wide);
  };
  const std::string corrupt = "Corruption: FULLTEXT term payload corrupt: ";
  const std::string codec = "Corruption: FULLTEXT term has wrong payload codec";
  struct Case {
    const char* name;
    std::map<size_t, TreeEntry> replace;
    std::string want;
  };
  // The two last cases hold both faults in opposite order. The error must be that of the smaller
  // key, term 100, although reading ahead may come upon the fault at term 300 before the merge has
  // dealt with term 100.
  const Case cases[] = {
      {"a bad posting first", {{0, junk_at(0)}}, corrupt},
      {"a bad posting midway", {{1500, junk_at(1500)}}, corrupt},
      {"a bad posting last", {{2999, junk_at(2999)}}, corrupt},
      {"a bad posting before a wrong codec", {{100, junk_at(100)}, {300, codec_at(300)}}, corrupt},
      {"a wrong codec before a bad posting", {{100, codec_at(100)}, {300, junk_at(300)}}, codec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeFx fx;
    fx.write(ChunkedTerms::entries(c.replace));
    const SecondaryMeta before = *secondary_meta(*fx.db, MergeFx::kId, 0);
    FtOv ft;
    ft.terms["w0001"] = postings({200001});
    ft.doc_lengths = {{Nat(200001), 1}};
    MergeTarget t;
    t.index_id = MergeFx::kId;
    const URanges ranges = {{Nat(200001), Nat(200001)}};
    t.ranges = ranges;
    t.source = 2;
    const std::string got = outcome(ixm_merge_rebuild_fulltext(*fx.db, t, ft));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_EQ(*secondary_meta(*fx.db, MergeFx::kId, 0), before);
    // The early return on an error must stop the read-ahead threads just as a successful merge
    // does.
    EXPECT_EQ(read_ahead_threads(0), 0u);
  }
}

// ---- Against a full build, on real data ----

using ixmaint::ov_test::kFt;
using ixmaint::ov_test::kIndexes;
using ixmaint::ov_test::OvFx;

// Merges every index of realm 1 lane 0 and checks the merged tree against
// a full build of the same data, key by key, payload bytes included.
void merge_and_compare(OvFx& fx, const std::string& what) {
  // The merge has to come first and be dumped at once, because the full build then replaces the
  // tree it wrote. Each index is expected to be stale on entry, so the caller must have committed
  // changes since the last build.
  for (const auto& spec : kIndexes) {
    const std::string at = what + " index " + spec.name;
    EXPECT_FALSE(index_is_fresh(*fx.db, spec.id, 0)) << at;
    auto merged = ixm_try_merge(*fx.db, spec.id, 0);
    ASSERT_TRUE(merged) << at << ": " << outcome(merged);
    // The outer result reports errors, the inner value whether a merge took place. Declining to
    // merge is no error, but here it would leave nothing to compare.
    ASSERT_TRUE(*merged) << at;
    EXPECT_TRUE(index_is_fresh(*fx.db, spec.id, 0)) << at;
    const std::vector<Dumped> after_merge = dump(*fx.db, spec.id);
    auto doc_lengths = base_fulltext_doc_lengths(*fx.db, spec.id, 0, {});
    ASSERT_TRUE(doc_lengths) << outcome(doc_lengths);

    // Builds this index alone, so the ones still to come in the loop stay stale and can be merged
    // in their turn.
    const std::vector<uint64_t> one{spec.id};
    auto built = build_indexes(*fx.db, std::span<const uint64_t>(one), false);
    ASSERT_TRUE(built) << at << ": " << outcome(built);
    expect_same_entries(after_merge, dump(*fx.db, spec.id), at);
    auto rebuilt_lengths = base_fulltext_doc_lengths(*fx.db, spec.id, 0, {});
    ASSERT_TRUE(rebuilt_lengths);
    EXPECT_EQ(*doc_lengths, *rebuilt_lengths) << at;
  }
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
}

TEST(IndexMerge, MergedTreesEqualAFullBuild) {
  for (uint64_t seed : {1, 2, 3}) {
    OvFx fx;
    ASSERT_TRUE(fx.db);
    fx.rng.seed(seed);
    for (int i = 0; i < 12; ++i) fx.random_round();
    fx.commit();
    auto b = build_indexes(*fx.db, std::nullopt, true);
    ASSERT_TRUE(b) << outcome(b);
    for (int round = 0; round < 2; ++round) {
      // Changes are committed before each merge. The second round starts from the trees that the
      // first one left, so changes pile up over several rounds of data.
      for (int i = 0; i < 6; ++i) fx.random_round();
      fx.commit();
      merge_and_compare(fx, "seed " + std::to_string(seed) + " round " + std::to_string(round));
      fx.check_lookups();
    }
  }
}

// u past 2^32 and past 2^64: the merged tree widens as a full build would.
TEST(IndexMerge, WideUMatchAFullBuild) {
  OvFx fx;
  ASSERT_TRUE(fx.db);
  // Writes or deletes the three cells of one row. The salt picks the values: 12 gives the integer
  // 5 and the words numbered 0 and 2. With `tomb` set the salt is ignored and the cells become
  // deletions.
  auto put = [&](const Nat& u, uint64_t salt, bool tomb) {
    std::vector<sparse::CellInput> in;
    for (uint64_t v : {uint64_t{1}, uint64_t{2}, dense_test::kNoteV}) {
      if (tomb) {
        in.push_back(sparse::CellInput{u, Nat(v), Val(), true, 0});
        continue;
      }
      Val value = v == 1 ? Val(static_cast<int64_t>(salt % 7))
                         : Val(ixmaint::ov_test::kWords[salt % 6] + " " + ixmaint::ov_test::kWords[(salt / 6) % 6]);
      sparse::CellInput c{u, Nat(v), Val(), false,
                          static_cast<uint8_t>(v == 1 ? codec::TypeCode::U32 : codec::TypeCode::Utf8)};
      c.value = std::move(value);
      in.push_back(std::move(c));
    }
    fx.put_cells(std::move(in));
  };
  for (uint64_t u = 1; u <= 40; ++u) put(Nat(u), u * 7, false);
  fx.commit();
  auto b = build_indexes(*fx.db, std::nullopt, true);
  ASSERT_TRUE(b) << outcome(b);

  // Ten rows from 2^32 to 2^32 + 27, together with a deleted and a rewritten old row, so the merge
  // has to widen, drop and replace at once.
  for (uint64_t u = 0; u < 10; ++u) put(plus(kTwo32, u * 3), u + 11, false);
  put(Nat(5), 0, true);
  put(Nat(6), 99, false);
  fx.commit();
  merge_and_compare(fx, "past 2^32");
  EXPECT_EQ(dump(*fx.db, ixmaint::ov_test::kById).front().codec, kCodecU64);

  // Now from 2^64 on, where no fixed width is enough. Deleting row 2^32 also takes a u out of
  // postings that are being re-encoded from eight bytes to the generic form.
  for (uint64_t u = 0; u < 10; ++u) put(plus(kTwo64, u * 5), u + 23, false);
  put(kTwo32, 0, true);
  fx.commit();
  merge_and_compare(fx, "past 2^64");
  EXPECT_EQ(dump(*fx.db, ixmaint::ov_test::kById).front().codec, kCodecBigU);
}


// ---- The commit's upkeep on real indexes ----

struct UpkeepFx : OvFx {
  // Returns early without a database, so that the test's own assertion on `db` reports the problem
  // instead of a null access here. The low threshold of 12 changes lets a few random rounds
  // trigger the upkeep.
  UpkeepFx() {
    if (!db) return;
    db->config.index.maintenance = true;
    db->config.index.rebuild_min_changes = 12;
    db->config.index.bulk_commit_ratio = 1.0;  // no commit here counts as bulk
  }
  // Returns a copy, so a state taken before a commit can be compared with the one after it.
  ixmaint::MaintState lane() { return index::state(*db).index_maint[LaneKey{Nat(1), 0}]; }
  bool all_fresh() {
    for (const auto& spec : kIndexes)
      if (!index_is_fresh(*db, spec.id, 0)) return false;
    return true;
  }
};

// Through quiet, merging and rebuilding commits, every answer equals the
// brute force; a merge leaves every index fresh.
TEST(IndexMerge, CommitUpkeepKeepsAnswersRight) {
  UpkeepFx fx;
  ASSERT_TRUE(fx.db);
  for (int i = 0; i < 10; ++i) fx.random_round();
  fx.commit();  // never built: a full build
  EXPECT_EQ(fx.lane().note.rfind("rebuilt after ", 0), 0u) << fx.lane().note;
  EXPECT_NE(fx.lane().note.find("merge [], full [1, 2, 3, 4, 5, 6]"), std::string::npos) << fx.lane().note;
  EXPECT_TRUE(fx.all_fresh());
  fx.check_lookups();

  uint64_t merges = 0;
  for (int round = 0; round < 25; ++round) {
    fx.random_round();
    fx.commit();
    fx.check_lookups();
    const ixmaint::MaintState st = fx.lane();
    // The counter rises only on commits that merged. The others leave the trees stale, and
    // check_lookups has already confirmed their answers by then.
    if (st.merge_rebuilds > merges) {
      merges = st.merge_rebuilds;
      EXPECT_NE(st.note.find("merge [1, 2, 3, 4, 5, 6], full []"), std::string::npos) << st.note;
      EXPECT_TRUE(fx.all_fresh()) << st.note;
    }
  }
  EXPECT_GE(merges, 2u);
  EXPECT_EQ(fx.lane().failures, 0u);

  // What the merges wrote is what a reopen registers.
  const std::string path = fx.db->path;
  // The old handle is released before the file is opened again, which is why the path was copied
  // out first.
  fx.db.reset();
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  // With maintenance off, the lookups use the trees as they were found in the file.
  fx.db->config.index.maintenance = false;
  fx.check_lookups();
}

// A write failing inside the merge: the commit keeps its data, the old
// trees stay in force, the note records the failure and a later commit
// retries.
TEST(IndexMerge, FailedMergeIsRetriedLater) {
  platform::FaultFs fs;
  platform::ScopedFs scoped(fs);
  // Both fixtures run the same writes; the first tells how many writes the
  // data's own commit makes, so that the next one lands in the merge.
  auto prepare = [](UpkeepFx& f) {
    // The first commit builds the indexes; the six later rounds stay uncommitted, so the next
    // commit has both data to write and a reason to merge.
    for (int i = 0; i < 10; ++i) f.random_round();
    f.commit();
    for (int i = 0; i < 6; ++i) f.random_round();
  };
  uint64_t data_writes = 0;
  {
    UpkeepFx dry;
    ASSERT_TRUE(dry.db);
    prepare(dry);
    // Switched off only now, after the same preparation as in the real run, so the counted commit
    // writes the data and nothing for the indexes.
    dry.db->config.index.maintenance = false;
    fs.reset();
    ASSERT_EQ(outcome(dry.db->commit()), "<ok>");
    data_writes = fs.count(platform::FaultFs::Op::Write);
  }
  UpkeepFx fx;
  ASSERT_TRUE(fx.db);
  prepare(fx);
  ASSERT_TRUE(fx.all_fresh() == false);
  const uint64_t done_before = fx.lane().rebuilds;
  fs.reset();
  fs.fail_nth(platform::FaultFs::Op::Write, data_writes + 1);
  auto c = fx.db->commit();
  fs.reset();
  ASSERT_EQ(outcome(c), "<ok>");
  // The commit went straight to the database rather than through the fixture, so the fixture's
  // record of committed data has to be brought up to date by hand.
  fx.committed = fx.model;
  ixmaint::MaintState st = fx.lane();
  // The fault is aimed by a count from another run. Should the two runs ever write differently,
  // the other branch reports the miss rather than letting the test pass without a failed merge.
  if (st.failures == 1) {
    EXPECT_EQ(st.note.rfind("rebuild failed after ", 0), 0u) << st.note;
    EXPECT_TRUE(st.last_error);
    EXPECT_FALSE(fx.all_fresh());
    EXPECT_FALSE(fx.db->state_unclear);
    fx.check_lookups();
    // Quiet until half a threshold more changed, then merged.
    for (int round = 0; round < 30 && fx.lane().rebuilds == done_before; ++round) {
      // The answers are checked on each turn while the trees are still stale after the failure.
      // The loop ends with the first rebuild beyond done_before; if thirty rounds bring none, the
      // expectation below fails.
      fx.random_round();
      fx.commit();
      fx.check_lookups();
    }
    EXPECT_GT(fx.lane().rebuilds, done_before);
    EXPECT_GE(fx.lane().merge_rebuilds, 1u);
    EXPECT_TRUE(fx.all_fresh());
  } else {
    ADD_FAILURE() << "the failing write did not land in the upkeep: " << st.note;
  }
  const std::string path = fx.db->path;
  fx.db.reset();
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  fx.db->config.index.maintenance = false;
  fx.model = fx.committed;
  fx.check_lookups();
}

// An overlay over its budget cannot be merged: the upkeep builds in full,
// and says why it could not wait.
TEST(IndexMerge, OverlayOverBudgetIsRebuiltInFull) {
  UpkeepFx fx;
  ASSERT_TRUE(fx.db);
  for (int i = 0; i < 10; ++i) fx.random_round();
  fx.commit();
  // The low budget is set after the first build, so trees exist and a merge would be the usual
  // choice if the overlay were allowed to grow.
  fx.db->config.index.overlay_max_bytes = 64;
  fx.db->config.index.rebuild_min_changes = 100000;  // only the budget forces it
  for (int i = 0; i < 3; ++i) fx.random_round();
  fx.commit();  // few changes: quiet
  // The first query finds the overlay too big and refuses the stale index;
  // the next commit sees the mark.
  auto stale = fx.query(ixmaint::ov_test::kById, index::Cond::eq(Val(1)));
  // The query answers with an error rather than from trees that lack the latest changes.
  EXPECT_EQ(outcome(stale), "StaleIndex: Index 'by_id'/NL is not fresh");
  fx.random_round();
  fx.commit();
  fx.check_lookups();
  const ixmaint::MaintState st = fx.lane();
  // The note names the budget as the cause and lists all six indexes under the full build, none
  // under the merge.
  EXPECT_NE(st.note.find("(overlay budget): merge [], full [1, 2, 3, 4, 5, 6]"), std::string::npos) << st.note;
  EXPECT_EQ(st.merge_rebuilds, 0u);
  EXPECT_TRUE(fx.all_fresh());
}

}  // namespace
}  // namespace orvdb::db::index
