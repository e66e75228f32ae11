// Index lookups: equality and range postings of random trees against a brute
// force over the sorted key list, the List/Dict and NaN rules, the posting
// cache (keys, costs, eviction, the 64-entry rule, what is never cached),
// failed reads, and a query thread racing the memory pot's reclaim.
#include "engine/index/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/index/sectree_testutil.h"
#include "engine/index/state.h"
#include "engine/index/value_map.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/storage/mempot.h"
#include "engine/value/query.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using namespace sectree_test;
using platform::FaultFs;
using secindex::SecEntry;

// The shared fixture of the lookup tests. Equality and range checks both go through `get`, so the
// model and rule tests exercise `posting_for_condition`, the entry point that uses the posting
// cache, and not the tree readers beneath it.
struct LookupFx : TreeDbFx {
  // Counts entries of every kind and index, so a test that wants an exact number has to start from
  // a cache whose contents it knows.
  size_t cached_postings() {
    CacheGuard g(*db->caches);
    return g->postings.size();
  }
  // Both caches have to go: with the pages still cached, a lookup that misses the postings could
  // be answered without a page load, and the tests that compare `page_loads` would measure
  // nothing.
  void clear_caches() {
    CacheGuard g(*db->caches);
    g->postings.clear();
    g->sec_pages.clear();
  }
  std::vector<Nat> eq(uint64_t id, const Val& v, uint8_t lane = 0) { return get(id, Cond::eq(v), lane); }
  std::vector<Nat> range(uint64_t id, const Val& lo, const Val& hi, uint8_t lane = 0) {
    return get(id, Cond::range(lo, hi), lane);
  }
  std::vector<Nat> get(uint64_t id, const Cond& c, uint8_t lane) {
    auto r = posting_for_condition(*db, id, c, lane);
    EXPECT_TRUE(r) << outcome(r);
    // `r` is the Result, `*r` the shared list and `**r` the vector, which is copied out. A failed
    // lookup gives an empty list here, but the EXPECT above has already marked the test failed, so
    // an expected empty result cannot hide an error.
    return r && *r ? **r : std::vector<Nat>{};
  }
};

// The ascending, duplicate-free union of the leaves' postings whose stored
// values `keep` selects.
template <class Keep>
std::vector<Nat> brute(const std::vector<Leaf>& leaves, const std::vector<Val>& stored, Keep keep) {
  // `stored[i]` has to be the value of `leaves[i]`; the two vectors are walked by one index.
  std::vector<Nat> out;
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (keep(stored[i])) out.insert(out.end(), leaves[i].us.begin(), leaves[i].us.end());
  }
  // Postings of different leaves can share u's, and `std::unique` removes neighbours only, so the
  // sort must come first. Postings {1, 5} and {3, 5} give 1, 5, 3, 5, then 1, 3, 5, 5, then 1, 3,
  // 5.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Keeps the order it is given and does not sort, so callers must list the u's ascending to match a
// posting.
std::vector<Nat> us_of(std::initializer_list<uint64_t> list) {
  std::vector<Nat> out;
  for (uint64_t u : list) out.emplace_back(u);
  return out;
}

// ---- The model ----

TEST(IndexLookup, EqualityAndRangesMatchABruteForce) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  struct Case {
    uint64_t seed;
    size_t n;
  } cases[] = {{11, 1}, {12, 40}, {13, 700}, {14, 3000}};
  uint64_t index_id = 0;
  // One database takes all four trees, under index ids 1 to 4. The lane is the id's lowest bit, so
  // ids 1 and 3 use lane 1 and ids 2 and 4 lane 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    ValueGen gen(c.seed);
    std::vector<Leaf> raw;
    for (size_t i = 0; i < c.n; ++i) {
      // Drawn ahead of the leaf because it is needed twice: the posting is generated for this
      // codec, and the leaf records the same one.
      const uint8_t codec = gen.codec();
      raw.push_back(Leaf{gen.any(), {}, gen.posting(codec), codec});
    }
    const std::vector<Leaf> leaves = sorted_leaves(std::move(raw));
    std::vector<Val> stored;
    // The model compares against what the sorted keys decode to, not against the generated values.
    // Equal numbers share one key, so the tree cannot tell whether an Int 1 or a Float 1.0 was put
    // in.
    for (const Leaf& l : leaves) stored.push_back(secindex::decode_key(l.key).value());
    ++index_id;
    const uint8_t lane = index_id % 2;
    ASSERT_TRUE(write_registered(*fx.db, index_id, lane, 1, leaves));

    // Equality: stored values, equal numbers of another type, values not
    // stored, NaN inside and out.
    std::vector<Val> probes;
    for (int i = 0; i < 150; ++i) probes.push_back(stored[gen.below(stored.size())]);
    for (int i = 0; i < 150; ++i) probes.push_back(gen.any());
    // Walks a copy, since appending to `probes` may reallocate it and leave the loop's reference
    // dangling. It also keeps the appended numbers from being converted again.
    for (const Val& v : std::vector<Val>(probes)) {
      // A large Int may round when it becomes a double. The expectation stays right, because the
      // model compares the rounded probe itself.
      if (v.is_int()) probes.emplace_back(static_cast<double>(*v.if_int()));
      if (v.is_float() && *v.if_float() == static_cast<double>(static_cast<int64_t>(*v.if_float())))
        probes.emplace_back(static_cast<int64_t>(*v.if_float()));
    }
    probes.insert(probes.end(), {Val(true), Val(std::nan("")), Val(val::List{Val(1), Val(std::nan(""))})});
    for (const Val& v : probes) {
      // The NaN rule is spelled out in the model, so the expected result does not depend on how
      // `==` treats a NaN deep inside a list.
      const bool nan = contains_nan(v);
      const std::vector<Nat> want = brute(leaves, stored, [&](const Val& x) { return !nan && x == v; });
      ASSERT_EQ(fx.eq(index_id, v, lane), want) << v.py_repr();
    }

    // Ranges with bounds of one class (the ordered walk) and of mixed or
    // no class (the walk over every key).
    std::vector<std::pair<Val, Val>> bounds;
    // Each round adds four pairs, 100 in all, and the fixed ones below make 105. Nothing orders
    // the two bounds, so reversed ranges, which must come out empty, are part of the sample.
    for (int i = 0; i < 25; ++i) {
      Val a = stored[gen.below(stored.size())];
      Val b = stored[gen.below(stored.size())];
      bounds.emplace_back(a, b);
      bounds.emplace_back(gen.scalar(), gen.scalar());
      // An Int lower bound from -1000 to 999 against a Float upper bound in steps of one half, so
      // numeric ranges cross the two types and end between Ints as well as on them.
      bounds.emplace_back(Val(static_cast<int64_t>(gen.below(2000)) - 1000),
                          Val(static_cast<double>(gen.below(4000)) / 2 - 900));
      bounds.emplace_back(Val(gen.text(3)), Val(gen.text(3)));
    }
    bounds.emplace_back(Val("a"), Val(5));
    bounds.emplace_back(Val(val::List{Val(1)}), Val(val::List{Val(5)}));
    bounds.emplace_back(Val(), Val());
    bounds.emplace_back(Val(std::nan("")), Val(1000));
    bounds.emplace_back(gen.json(), gen.json());
    for (const auto& bound : bounds) {
      const Val& lo = bound.first;
      const Val& hi = bound.second;
      const std::vector<Nat> want = brute(leaves, stored, [&](const Val& x) {
        // The expected set comes from the query language's own `between`, applied to one value at
        // a time. An index lookup must therefore select just what the plain filter selects, also
        // for bounds that cannot be ordered.
        auto in = query::match_raw(x, "between", lo, hi);
        EXPECT_TRUE(in) << outcome(in);
        return in && *in;
      });
      ASSERT_EQ(fx.range(index_id, lo, hi, lane), want) << lo.py_repr() << " .. " << hi.py_repr();
    }
  }
}

// ---- The Part's rules, case by case ----

// Index 1 on lane 0: the Ints 1 to 20 (u = 100 + value), Float 2.5,
// "a", "b", b"x", None, [0], [1], [2, 3], [5], ["a"], {"a": 1.0}, {"a": 2}.
struct RulesFx : LookupFx {
  std::vector<Leaf> leaves;
  RulesFx() {
    // A constructor cannot use the ASSERT macros, which return from the function. It leaves early
    // instead, and the `ASSERT_TRUE(fx.db)` at the head of each test reports the missing database.
    if (!db) return;
    std::vector<Val> values;
    for (int64_t i = 1; i <= 20; ++i) values.emplace_back(i);
    // The dict holds a Float 1.0 so that a probe with the Int 1 has a different key but an equal
    // value.
    Val a_float = Val::dict();
    a_float.set("a", Val(1.0));
    Val a_two = Val::dict();
    a_two.set("a", Val(2));
    values.insert(values.end(), {Val(2.5), Val("a"), Val("b"), Val(Bytes{'x'}), Val(), Val(val::List{Val(0)}),
                                 Val(val::List{Val(1)}), Val(val::List{Val(2), Val(3)}), Val(val::List{Val(5)}),
                                 Val(val::List{Val("a")}), a_float, a_two});
    // The u's are given out before sorting, by position: the Ints get 101 to 120, 2.5 gets 121,
    // "a" 122, "b" 123, b"x" 124, None 125, [0] 126, [1] 127, [2, 3] 128, [5] 129, ["a"] 130,
    // {"a": 1.0} 131 and {"a": 2} 132. The expected lists below use these numbers, so inserting a
    // value in the middle shifts those after it.
    for (size_t i = 0; i < values.size(); ++i) {
      leaves.push_back(Leaf{values[i], {}, {Nat(100 + i + 1)}, kCodecU32});
    }
    leaves = sorted_leaves(std::move(leaves));
    auto meta = write_registered(*db, 1, 0, 1, leaves);
    EXPECT_TRUE(meta) << outcome(meta);
  }
  // The u of a stored value (its position in `values` + 101).
  static uint64_t u_of_int(int64_t i) { return 100 + static_cast<uint64_t>(i); }
};

TEST(IndexLookup, EqualityRules) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  Val a_int = Val::dict();
  a_int.set("a", Val(1));
  const std::vector<Nat> one = us_of({RulesFx::u_of_int(1)});
  struct Case {
    const char* name;
    Val value;
    std::vector<Nat> want;
    // Whether the lookup has to load a tree page. A value with NaN in it equals nothing and is
    // answered without touching the tree, while an absent value is known to be absent only after
    // reading.
    bool reads;
  } cases[] = {
      {"NaN", Val(std::nan("")), {}, false},
      {"[1, NaN]", Val(val::List{Val(1), Val(std::nan(""))}), {}, false},
      {"{\"a\": 1} finds {\"a\": 1.0}", a_int, us_of({131}), true},
      {"1.0 finds 1", Val(1.0), one, true},
      {"true finds 1", Val(true), one, true},
      {"a BigInt 1", Val::from_bigint(big::BigInt(1)), one, true},
      {"[2, 3]", Val(val::List{Val(2), Val(3.0)}), us_of({128}), true},
      {"absent", Val(21), {}, true},
      {"absent text", Val("c"), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.clear_caches();
    // Taken after the caches are cleared, so a rise means this lookup went to the tree. The
    // comparison with `reads` checks both directions: a needless load fails the case as much as a
    // missing one.
    const uint64_t loads = fx.page_loads();
    EXPECT_EQ(fx.eq(1, c.value), c.want);
    EXPECT_EQ(fx.page_loads() > loads, c.reads);
  }
}

TEST(IndexLookup, RangeRules) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  auto ints = [](int64_t lo, int64_t hi) {
    std::vector<Nat> out;
    for (int64_t i = lo; i <= hi; ++i) out.emplace_back(RulesFx::u_of_int(i));
    return out;
  };
  // Sorts but does not remove duplicates, so the two lists must have no u in common.
  auto plus = [](std::vector<Nat> a, std::vector<Nat> b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  };
  // Reversed or unorderable bounds are an empty result, not an error. From 1 to 10 gives 101 to
  // 110 and also 121, because 2.5 lies between. False and true count as 0 and 1 and find only the
  // Int 1. From [1] to [5] leaves out [0], which is below, and ["a"], whose text has no order
  // against a number. None to None is empty even though None is stored.
  struct Case {
    const char* name;
    Val lo, hi;
    std::vector<Nat> want;
  } cases[] = {
      {"5 to 3", Val(5), Val(3), {}},
      {"1 to 10", Val(1), Val(10), plus(ints(1, 10), us_of({121}))},
      {"15 to 100 ends at the first text", Val(15), Val(100), ints(15, 20)},
      {"1.5 to 2 includes the Int 2", Val(1.5), Val(2), ints(2, 2)},
      {"2 to 3 includes 2.5", Val(2), Val(3), plus(ints(2, 3), us_of({121}))},
      {"false to true", Val(false), Val(true), ints(1, 1)},
      {"\"a\" to \"az\"", Val("a"), Val("az"), us_of({122})},
      {"bytes", Val(Bytes{}), Val(Bytes{'y'}), us_of({124})},
      {"\"a\" to 5: nothing can be ordered against both", Val("a"), Val(5), {}},
      {"[1] to [5]: the lists in range", Val(val::List{Val(1)}), Val(val::List{Val(5)}), us_of({127, 128, 129})},
      {"None to None", Val(), Val(), {}},
      {"NaN to 5", Val(std::nan("")), Val(5), {}},
      {"0 to 1e300 over a BigInt bound", Val(0), Val::from_bigint(big::BigInt(1).shl(100)),
       plus(ints(1, 20), us_of({121}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fx.range(1, c.lo, c.hi), c.want);
  }

  // The ordered walk stops at the upper bound: entries past it are never
  // handed on.
  int visited = 0;
  ASSERT_TRUE(range_entries(*fx.db, 1, 0, Val(3), Val(7), [&](const SecEntry&) -> Result<bool> {
    ++visited;
    return true;
  }));
  // The entries 3, 4, 5, 6 and 7. The Float 2.5 sorts below the lower bound.
  EXPECT_EQ(visited, 5);
  // A visitor's error ends the walk with it.
  auto stopped = range_entries(*fx.db, 1, 0, Val("a"), Val(5),
                               [](const SecEntry&) -> Result<bool> { return fail(error::Error::value("x")); });
  EXPECT_EQ(outcome(stopped), "<ok>") << "nothing in range, nothing visited";
  // The same failing visitor, now over a range that has entries: it is called for the first one,
  // and its error comes back unchanged as the result of the walk.
  stopped = range_entries(*fx.db, 1, 0, Val(1), Val(2),
                          [](const SecEntry&) -> Result<bool> { return fail(error::Error::value("x")); });
  EXPECT_EQ(outcome(stopped), "Value: x");
}

TEST(IndexLookup, MissingTreeFindsNothing) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  // No tree is registered under id 5. The calls cover a scalar equality, a list equality matched
  // by value, a range with mixed bounds and an ordered numeric range.
  EXPECT_EQ(fx.eq(5, Val(1)), std::vector<Nat>{});
  EXPECT_EQ(fx.eq(5, Val(val::List{Val(1)})), std::vector<Nat>{});
  EXPECT_EQ(fx.range(5, Val(1), Val("z")), std::vector<Nat>{});
  EXPECT_EQ(fx.range(5, Val(1), Val(9)), std::vector<Nat>{});
  auto entry = lookup_entry(*fx.db, 5, 0, Val(1));
  // Two levels: the Result must be a success, and the optional inside it must be empty.
  ASSERT_TRUE(entry);
  EXPECT_FALSE(*entry);
  EXPECT_EQ(fx.cached_postings(), 0u);
}

// ---- The posting cache ----

TEST(PostingCache, KeysStartWithFormIndexAndLane) {
  // Form, the index id as LEB128, lane.
  const std::string k = PostKey::of_value(Val(1), 0x0102030405060708ull, 1).bytes();
  // The id has 57 bits and so takes nine LEB128 bytes, lowest seven bits first: 0x08 with the
  // continuation bit is 0x88, the next group 0x0e gives 0x8e. With form and lane that makes 11.
  // The explicit length is needed because the literal starts with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(k.substr(0, 11), std::string("\x00\x88\x8e\x98\xa8\xc0\xe0\x80\x81\x01\x01", 11));
  EXPECT_EQ(PostKey::of_value(Val(1), 5, 0).bytes().substr(0, 3), std::string("\x00\x05\x00", 3));
  // A small Int's key fits the string's inline storage.
  EXPECT_LE(PostKey::of_value(Val(-7), 5, 0).bytes().size(), 15u);
  // Equal index keys give one cache key; [1] and [1.0] are two tree keys.
  EXPECT_EQ(k, PostKey::of_value(Val(1.0), 0x0102030405060708ull, 1).bytes());
  EXPECT_EQ(k, PostKey::of_value(Val(true), 0x0102030405060708ull, 1).bytes());
  EXPECT_EQ(PostKey::of_value(Val(0), 1, 0).bytes(), PostKey::of_value(Val(-0.0), 1, 0).bytes());
  EXPECT_EQ(PostKey::of_value(Val(1e30), 1, 0).bytes(),
            PostKey::of_value(Val::from_bigint(big::BigInt::from_integral_double(1e30)), 1, 0).bytes());
  // The key keeps the element types, so lists that are equal by value can sit under different
  // keys. This is why equality on a List or Dict cannot be a single key lookup.
  EXPECT_NE(PostKey::of_value(Val(val::List{Val(1)}), 1, 0).bytes(),
            PostKey::of_value(Val(val::List{Val(1.0)}), 1, 0).bytes());
  EXPECT_NE(PostKey::of_value(Val("1"), 1, 0).bytes(), PostKey::of_value(Val(Bytes{'1'}), 1, 0).bytes());
  // An overlay's posting must collide neither with the tree's posting of the same value nor with
  // that of another overlay serial, or a lookup would be handed the wrong list.
  PostKey overlay = PostKey::of_value(Val(1), 1, 0);
  overlay.form = PostKey::Form::OverlayValue;
  overlay.overlay_serial = 2;
  PostKey other_serial = overlay;
  other_serial.overlay_serial = 3;
  EXPECT_NE(overlay.bytes(), PostKey::of_value(Val(1), 1, 0).bytes());
  EXPECT_NE(overlay.bytes(), other_serial.bytes());
  PostKey term;
  term.form = PostKey::Form::FtTerm;
  term.index_id = 1;
  term.key_bytes = "w";
  PostKey lengths = term;
  lengths.form = PostKey::Form::DocLen;
  EXPECT_NE(term.bytes(), lengths.bytes());
  PostKey payload = term;
  payload.form = PostKey::Form::FtBytes;
  EXPECT_NE(term.bytes(), payload.bytes());
  // Id 1 takes one byte, so bytes 1 and 2 are the id and the lane. Dropping an index's entries by
  // prefix relies on this layout in every form.
  EXPECT_EQ(payload.bytes().substr(1, 2), term.bytes().substr(1, 2));  // index and lane first, as every form
}

TEST(PostingCache, CostsByKind) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  // 2^64 is the smallest number that does not fit 64 bits. In the costs below each such u adds 32
  // + 8 bytes for its storage outside the slot.
  const Nat big = Nat::from_big(big::BigInt::from_u64(1).shl(64));  // 65 bits
  // The capacity is set apart from the length because the cost counts reserved slots, not used
  // ones. Moving the vector into the shared one hands over its buffer, so the spare room survives.
  auto us = [](std::vector<Nat> v, size_t capacity) {
    v.reserve(capacity);
    return std::make_shared<const std::vector<Nat>>(std::move(v));
  };
  PostVal small;
  small.us = us(us_of({1, 2}), 3);
  PostVal with_big;
  with_big.us = us({Nat(1), big}, 2);
  PostVal ft;
  ft.kind = PostVal::Kind::Ft;
  {
    std::vector<textindex::FtPosting> list;
    // Reserved up front so that the two appends do not grow the vector and change the slot count
    // that is charged.
    list.reserve(2);
    list.push_back(textindex::FtPosting{Nat(1), {1, 2, 3}});
    list.push_back(textindex::FtPosting{big, {4}});
    ft.ft = std::make_shared<const std::vector<textindex::FtPosting>>(std::move(list));
  }
  PostVal lengths;
  lengths.kind = PostVal::Kind::DocLen;
  {
    textindex::DocLenSeg seg;
    seg.us = {Nat(1), Nat(2)};
    seg.lens = {3, 4};
    lengths.doclen = std::make_shared<const textindex::DocLenSeg>(std::move(seg));
  }
  PostVal ft_bytes;
  ft_bytes.kind = PostVal::Kind::FtBytes;
  {
    textindex::FtCheckedPosting checked;
    // Room for 100 bytes with 10 in use, and below it room for two skip entries with one in use:
    // the cost must charge the 100 and the two.
    checked.bytes.reserve(100);
    checked.bytes.assign(10, 0);
    checked.skips.reserve(2);
    checked.skips.push_back(textindex::FtSkip{big, 4, 32});
    ft_bytes.ft_bytes = std::make_shared<const textindex::FtCheckedPosting>(std::move(checked));
  }
  // Worked out before the cache's own overhead: the small list is 16 * 3 + 48 = 96 though it holds
  // two u's, the one with the big u 32 + 48 + 40 = 120, the full-text postings 80 + 48 + 24 + 8 +
  // 40 = 200 with four positions at 8 bytes each, and the lengths 32 + 16 + 96 = 144.
  struct Case {
    const char* name;
    PostVal value;
    uint64_t cost;
  } cases[] = {
      {"u list, 3 slots", small, 16 * 3 + 48},
      {"u list with a 65-bit u", with_big, 16 * 2 + 48 + 32 + 8},
      {"full-text postings", ft, 40 * 2 + 48 + 8 * 3 + 8 * 1 + 32 + 8},
      {"document lengths", lengths, 16 * 2 + 8 * 2 + 96},
      // The bytes' room and the skip entries' (a big document's too).
      {"full-text payload bytes", ft_bytes, 100 + 2 * sizeof(textindex::FtSkip) + 48 + 32 + 8},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh index id per case keeps the entries from replacing each other. The first case lands
    // under id 1, which the check after the loop reads back.
    const PostKey key = PostKey::of_value(Val(1), ++id, 0);
    posting_cache_put(*fx.db, key, c.value);
    CacheGuard g(*fx.db->caches);
    EXPECT_EQ(g->postings.entry_size(key.bytes()), c.cost + mempot::kPostingOverhead);
  }
  // A cached value comes back as the same shared list.
  auto back = posting_cache_get(*fx.db, PostKey::of_value(Val(1), 1, 0));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->us.get(), small.us.get());
  // An empty reference is not cached.
  PostVal nothing;
  posting_cache_put(*fx.db, PostKey::of_value(Val(2), 1, 0), nothing);
  EXPECT_FALSE(posting_cache_get(*fx.db, PostKey::of_value(Val(2), 1, 0)));
}

TEST(PostingCache, BudgetEvictsTheOldestAndRefusesWhatNeverFits) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  // The cost of a list with one slot. The budget is set to exactly four of these, so the fourth
  // entry still fits and a fifth forces one out.
  const uint64_t entry = 16 * 1 + 48 + mempot::kPostingOverhead;
  fx.db->config.cache.posting_cache_bytes = 4 * entry;
  auto one = [](uint64_t u) {
    PostVal v;
    v.us = std::make_shared<const std::vector<Nat>>(us_of({u}));
    return v;
  };
  for (int64_t i = 1; i <= 4; ++i) posting_cache_put(*fx.db, PostKey::of_value(Val(i), 1, 0), one(i));
  EXPECT_EQ(fx.cached_postings(), 4u);
  ASSERT_TRUE(posting_cache_get(*fx.db, PostKey::of_value(Val(1), 1, 0)));  // used again: newest
  // After the lookup of 1 the order from oldest to newest is 2, 3, 4, 1, so making room for 5
  // drops 2. Without that lookup 1 would have gone.
  posting_cache_put(*fx.db, PostKey::of_value(Val(5), 1, 0), one(5));
  {
    CacheGuard g(*fx.db->caches);
    EXPECT_LE(g->postings.bytes(), 4 * entry);
  }
  EXPECT_TRUE(posting_cache_get(*fx.db, PostKey::of_value(Val(1), 1, 0)));
  EXPECT_TRUE(posting_cache_get(*fx.db, PostKey::of_value(Val(5), 1, 0)));
  EXPECT_FALSE(posting_cache_get(*fx.db, PostKey::of_value(Val(2), 1, 0)));

  // A list that alone exceeds the budget is not kept, and takes the older
  // entry of its key with it.
  PostVal huge;
  // Only the size matters here: 100 slots cost 1600 + 48 before overhead. A hundred equal u's
  // would not be a valid posting, and the cache does not check that.
  huge.us = std::make_shared<const std::vector<Nat>>(std::vector<Nat>(100, Nat(1)));
  posting_cache_put(*fx.db, PostKey::of_value(Val(5), 1, 0), huge);
  EXPECT_FALSE(posting_cache_get(*fx.db, PostKey::of_value(Val(5), 1, 0)));
  // Refusing the huge list must not evict the other entries, which could never have made enough
  // room for it.
  EXPECT_TRUE(posting_cache_get(*fx.db, PostKey::of_value(Val(1), 1, 0)));
}

TEST(PostingCache, LookupsFillAndUseIt) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  fx.clear_caches();
  auto first = load_posting(*fx.db, 1, Val(7), 0);
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(**first, us_of({107}));
  EXPECT_EQ(fx.cached_postings(), 1u);
  {
    // Served from the cache: the same list, no read, no page.
    FaultFs faults;
    platform::ScopedFs guard(faults);
    // Clears the pages as well, so that a lookup missing the cache would show up as a page load
    // and a file read. The fault layer has no failure set and only counts.
    fx.clear_caches();
    posting_cache_put(*fx.db, PostKey::of_value(Val(7), 1, 0), PostVal{PostVal::Kind::Us, *first, {}, {}, {}});
    const uint64_t loads = fx.page_loads();
    // Looked up as 7.0 although it was stored under the Int 7: equal numbers give the same cache
    // key.
    auto again = load_posting(*fx.db, 1, Val(7.0), 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get());
    EXPECT_EQ(fx.page_loads(), loads);
    EXPECT_EQ(faults.count(FaultFs::Op::Read), 0u);
  }
  // An entry of another kind under the key is not taken for a u list.
  PostVal lengths;
  // A document-length value is planted under the key of the Int 8, with its `us` left null.
  // `load_posting` has to check the kind and read the tree, which gives 108.
  lengths.kind = PostVal::Kind::DocLen;
  lengths.doclen = std::make_shared<const textindex::DocLenSeg>();
  posting_cache_put(*fx.db, PostKey::of_value(Val(8), 1, 0), lengths);
  auto eight = load_posting(*fx.db, 1, Val(8), 0);
  ASSERT_TRUE(eight);
  EXPECT_EQ(**eight, us_of({108}));

  // Empty results are not cached: the same lookup reads the tree again.
  fx.clear_caches();
  // Each round clears the pages but not the postings. If the first round had cached its empty
  // result, the second would be answered without a load and fail the check.
  for (int round = 0; round < 2; ++round) {
    {
      CacheGuard g(*fx.db->caches);
      g->sec_pages.clear();
    }
    const uint64_t loads = fx.page_loads();
    auto absent = load_posting(*fx.db, 1, Val(99), 0);
    ASSERT_TRUE(absent);
    EXPECT_TRUE((*absent)->empty());
    EXPECT_GT(fx.page_loads(), loads);
    EXPECT_EQ(fx.cached_postings(), 0u);
  }
}

TEST(PostingCache, RangesOfUpTo64EntriesGoThroughIt) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<Val> values;
  for (int64_t i = 1; i <= 100; ++i) values.emplace_back(i);
  ASSERT_TRUE(write_registered(*fx.db, 1, 0, 1, leaves_of(values)));
  // The tree holds 1 to 100 with one u each, so the upper bound is also the number of entries. At
  // 64 all of them are cached; at 65 none is, not even the first 64, so a wide range does not push
  // out the postings that single lookups use.
  struct Case {
    int64_t hi;
    size_t cached;
  } cases[] = {{2, 2}, {64, 64}, {65, 0}, {100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hi);
    fx.clear_caches();
    const std::vector<Nat> got = fx.range(1, Val(1), Val(c.hi));
    ASSERT_EQ(got.size(), static_cast<size_t>(c.hi));
    EXPECT_EQ(fx.cached_postings(), c.cached);
  }
  // One entry: its cached list itself.
  fx.clear_caches();
  auto single = posting_for_condition(*fx.db, 1, Cond::range(Val(5), Val(5)), 0);
  ASSERT_TRUE(single);
  auto cached = posting_cache_get(*fx.db, PostKey::of_value(Val(5), 1, 0));
  ASSERT_TRUE(cached);
  // The addresses are compared, not the contents: a range with one entry returns the cached list
  // without building a merged copy.
  EXPECT_EQ(cached->us.get(), single->get());
}

TEST(PostingCache, ANewRootMakesTheCachedPostingUnreachable) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<Leaf> old_tree{Leaf{Val(5), {}, us_of({1, 2}), kCodecU32}};
  std::vector<Leaf> new_tree{Leaf{Val(5), {}, us_of({9}), kCodecU64}};
  ASSERT_TRUE(write_registered(*fx.db, 1, 0, 1, sorted_leaves(old_tree)));
  // This lookup is what puts the old posting into the cache. Without it the check after the second
  // write would pass even if nothing were dropped.
  EXPECT_EQ(fx.eq(1, Val(5)), us_of({1, 2}));
  EXPECT_EQ(fx.cached_postings(), 1u);
  // The cache key holds index, lane and value but nothing about the root, so the old posting {1,
  // 2} would still match. Registering the new tree has to drop the index's entries for the next
  // lookup to see 9.
  ASSERT_TRUE(write_registered(*fx.db, 1, 0, 2, sorted_leaves(new_tree)));
  EXPECT_EQ(fx.eq(1, Val(5)), us_of({9}));
}

TEST(PostingCache, FailedReadsCacheNothing) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  ASSERT_TRUE(fx.db->commit());
  // The tree is its root alone: a header read and a payload read.
  for (uint64_t nth : {1, 2}) {
    SCOPED_TRACE(nth);
    {
      CacheGuard g(*fx.db->caches);
      *g = Caches();
    }
    FaultFs faults;
    platform::ScopedFs guard(faults);
    // Set up once for both lookups: the range below is expected to fail as well, without arming
    // the fault again.
    faults.fail_nth(FaultFs::Op::Read, nth, 5, true);
    auto eq = posting_for_condition(*fx.db, 1, Cond::eq(Val(3)), 0);
    ASSERT_FALSE(eq);
    EXPECT_TRUE(eq.error().is_io()) << eq.error().to_string();
    auto range = posting_for_condition(*fx.db, 1, Cond::range(Val(1), Val(9)), 0);
    ASSERT_FALSE(range);
    EXPECT_TRUE(range.error().is_io());
    EXPECT_EQ(fx.cached_postings(), 0u);
  }
}

// ---- Threads ----

// One thread queries a handle whose caches hold almost nothing while another
// makes the memory pot reclaim cache memory all the time.
TEST(IndexLookupThreads, QueriesWhileThePotReclaims) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<Val> values;
  for (int64_t i = 1; i <= 5000; ++i) values.emplace_back(i);
  ASSERT_TRUE(write_registered(*fx.db, 1, 0, 1, leaves_of(values)));
  // Budgets far below what 5000 postings need, so entries are evicted throughout and lookups keep
  // going back to the tree. They are set before the threads start, since the query thread works
  // with this configuration.
  fx.db->config.cache.posting_cache_bytes = 4096;
  fx.db->config.cache.index_page_cache_bytes = 16384;

  std::atomic<bool> done{false};
  // Taken before either thread runs, so the last check counts only what was reclaimed from here
  // on.
  const uint64_t reclaimed = mempot::POT.reclaimed_bytes();
  std::thread reclaimer([&] {
    while (!done.load()) mempot::POT.reclaim_to(0);
  });
  std::thread query([&] {
    Db& db = *fx.db;
    for (int round = 0; round < 400; ++round) {
      // 37 shares no factor with 5000, so the 400 rounds use 400 different values spread over the
      // tree.
      const int64_t v = 1 + (round * 37) % 5000;
      auto eq = posting_for_condition(db, 1, Cond::eq(Val(v)), 0);
      // A failed ASSERT returns from this lambda only. The thread then ends, and the test still
      // reaches the joins below.
      ASSERT_TRUE(eq) << outcome(eq);
      ASSERT_EQ(**eq, us_of({static_cast<uint64_t>(v)}));
      auto range = posting_for_condition(db, 1, Cond::range(Val(v), Val(v + 30)), 0);
      ASSERT_TRUE(range) << outcome(range);
      // The range covers 31 values unless the tree ends first: round 135 gives v = 4996, and 5001
      // - 4996 leaves the five values 4996 to 5000. With 31 entries it stays under the 64 limit
      // and so goes through the posting cache.
      ASSERT_EQ((*range)->size(), static_cast<size_t>(std::min<int64_t>(31, 5001 - v)));
    }
  });
  // The order matters: the reclaimer must run until the queries are finished, and it leaves its
  // loop only once `done` is set, so joining it earlier would hang.
  query.join();
  done = true;
  reclaimer.join();
  // Shows that the pot did take memory back during the run; otherwise the test could pass without
  // any race having happened.
  EXPECT_GT(mempot::POT.reclaimed_bytes(), reclaimed);
}

}  // namespace
}  // namespace orvdb::db::index
