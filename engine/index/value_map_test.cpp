// Build value maps: u lists that widen and grow fallibly, VALUE and text
// keys with their charges, documents of each index kind, the NaN test and
// the key generator.
#include "engine/index/value_map.h"
#include "engine/index/bucket_testutil.h"
#include "engine/index/posting_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <limits>
#include <string>
#include <vector>

namespace orvdb::db::index {
namespace {

using nat::Nat;
using testutil::kFulltext;
using testutil::kToken;
using testutil::kTrigram;
using testutil::kValue;
using testutil::pow2;

// Looks at the active alternative of the list's variant. to_nats() returns the same numbers
// whichever width holds them, so tests about widening need this to tell U32, U64 and Big apart.
template <class Rep>
bool is(const UList& l) {
  return std::holds_alternative<Rep>(l.rep);
}

// ---- UList -----------------------------------------------------------------

TEST(UList, WidensOnlyWhenALargerUArrives) {
  UList l;
  EXPECT_TRUE(is<UList::U32>(l));
  EXPECT_EQ(l.last(), std::nullopt);
  ASSERT_TRUE(l.push(Nat(5)));
  // UINT32_MAX is the largest u that U32 holds, so the list must not widen yet. The next push,
  // 4294967296, is one more and forces U64.
  ASSERT_TRUE(l.push(Nat(UINT32_MAX)));
  EXPECT_TRUE(is<UList::U32>(l));
  ASSERT_TRUE(l.push(Nat(4294967296)));
  // 7 would fit 32 bits again, but the representation does not narrow. last() reports the u pushed
  // most recently, here 7, and not the largest, because this list is unsorted.
  ASSERT_TRUE(l.push(Nat(7)));
  EXPECT_TRUE(is<UList::U64>(l));
  EXPECT_EQ(l.to_nats(), (std::vector<Nat>{5, UINT32_MAX, 4294967296, 7}));
  EXPECT_EQ(l.last(), Nat(7));
  ASSERT_TRUE(l.push(pow2(64)));
  EXPECT_TRUE(is<UList::Big>(l));
  EXPECT_EQ(l.to_nats(), (std::vector<Nat>{5, UINT32_MAX, 4294967296, 7, pow2(64)}));
  EXPECT_EQ(l.last(), pow2(64));
  ASSERT_TRUE(l.push(Nat(1)));  // small u stay small inside a Big list
  EXPECT_EQ(l.last(), Nat(1));
  EXPECT_EQ(l.size(), 6u);

  // 2^100 does not fit U64 either, so the list goes from U32 to Big in one step and the 3 already
  // held must be carried across.
  UList straight;
  ASSERT_TRUE(straight.push(Nat(3)));
  ASSERT_TRUE(straight.push(pow2(100)));
  EXPECT_TRUE(is<UList::Big>(straight));
  EXPECT_EQ(straight.to_nats(), (std::vector<Nat>{Nat(3), pow2(100)}));
}

TEST(UList, CapacityDoublesFromFour) {
  UList l;
  EXPECT_EQ(l.capacity(), 0u);
  // Pairs of pushes so far and the capacity expected then. The list is shared by all rows and
  // `pushed` carries on between them, so the counts must ascend. The fifth push finds 4 slots full
  // and doubles to 8, the ninth goes to 16 and the seventeenth to 32.
  std::vector<std::pair<int, size_t>> after{{1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {17, 32}};
  int pushed = 0;
  for (auto [n, cap] : after) {
    while (pushed < n) ASSERT_TRUE(l.push(Nat(static_cast<uint64_t>(++pushed))));
    EXPECT_EQ(l.capacity(), cap) << n << " pushes";
  }
  // Widening makes room for exactly one more; growth doubles from there.
  UList w;
  // Five pushes leave 5 items in a U32 list of capacity 8. The wide u then needs new U64 storage
  // of 5 + 1 = 6 elements, so the old spare room is not carried over. That storage is full at
  // once, and the next push doubles it to 12.
  for (uint64_t u = 1; u <= 5; ++u) ASSERT_TRUE(w.push(Nat(u)));
  ASSERT_TRUE(w.push(Nat(uint64_t{1} << 40)));
  EXPECT_TRUE(is<UList::U64>(w));
  EXPECT_EQ(w.capacity(), 6u);
  ASSERT_TRUE(w.push(Nat(2)));
  EXPECT_EQ(w.capacity(), 12u);
}

TEST(UList, FailedGrowthLeavesTheListAsItWas) {
  UList l;
  {
    // Makes the next list allocation on this thread fail. The inner scope matters: the seam must
    // be gone before the pushes further down that have to succeed.
    FailListAlloc fail(1);
    auto r = l.push(Nat(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Memory);
    // The first growth asks for the minimum of 4 elements at 4 bytes each, hence 16 bytes. The
    // refused fifth push below asks for 8 elements, hence 32.
    EXPECT_EQ(r.error().message(), "index build: cannot grow a posting list: memory allocation of 16 bytes failed");
  }
  EXPECT_EQ(l.size(), 0u);
  EXPECT_EQ(l.capacity(), 0u);

  for (uint64_t u = 1; u <= 4; ++u) ASSERT_TRUE(l.push(Nat(u)));
  {
    // The first allocation (at the fifth push) fails; the list had no room.
    FailListAlloc fail(1);
    auto r = l.push(Nat(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "index build: cannot grow a posting list: memory allocation of 32 bytes failed");
  }
  EXPECT_TRUE(is<UList::U32>(l));
  EXPECT_EQ(l.to_nats(), (std::vector<Nat>{1, 2, 3, 4}));
  EXPECT_EQ(l.capacity(), 4u);
  // Outside the seam's scope allocations succeed again.
  ASSERT_TRUE(l.push(Nat(5)));
  EXPECT_EQ(l.capacity(), 8u);

  // Big lists grow through the same seam.
  UList big;
  ASSERT_TRUE(big.push(pow2(64)));
  // Widening an empty list makes room for 0 + 1 elements, so the capacity is 1 and the next push
  // has to grow.
  ASSERT_EQ(big.capacity(), 1u);
  {
    FailListAlloc fail(1);
    auto r = big.push(Nat(1));
    ASSERT_FALSE(r);
    // Doubling a capacity of 1 would give 2, which is below the minimum of 4, so the request is
    // for 4 Nat elements. The 64 bytes expect a Nat of 16 bytes; if its size changes, this text
    // and the 48-byte ones below change with it.
    EXPECT_EQ(r.error().message(), "index build: cannot grow a posting list: memory allocation of 64 bytes failed");
  }
  EXPECT_EQ(big.to_nats(), (std::vector<Nat>{pow2(64)}));
}

TEST(UList, FailedWideningLeavesTheListAsItWas) {
  // One widening that gets refused: `first` sets the representation the list starts from and
  // `wide` is the u that no longer fits it.
  struct Case {
    const char* name;
    Nat first, wide;
    const char* message;
  };
  // The lists hold two items when they widen, so the request is for 3 elements: 3 × 8 = 24 bytes
  // for U64 and 3 × 16 = 48 bytes for Big.
  const std::vector<Case> cases{
      {"u32 to u64", Nat(1), Nat(uint64_t{1} << 32),
       "index build: cannot widen a posting list: memory allocation of 24 bytes failed"},
      {"u32 to big", Nat(1), pow2(64), "index build: cannot widen a posting list: memory allocation of 48 bytes failed"},
      {"u64 to big", Nat(uint64_t{1} << 33), pow2(64),
       "index build: cannot widen a posting list: memory allocation of 48 bytes failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UList l;
    ASSERT_TRUE(l.push(c.first));
    ASSERT_TRUE(l.push(Nat(2)));
    // Members and representation are both noted before the failure, since a list left half
    // converted could still return the right numbers.
    std::vector<Nat> before = l.to_nats();
    bool was_u32 = is<UList::U32>(l);
    {
      FailListAlloc fail(1);
      auto r = l.push(c.wide);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::Memory);
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(l.to_nats(), before);
    EXPECT_EQ(is<UList::U32>(l), was_u32);
    // 4 holds for all three cases. A list starting with 1 gets its 4 slots at the first push. One
    // starting with 2^33 widens while empty to a capacity of 1, then grows to the minimum of 4
    // when 2 is pushed.
    EXPECT_EQ(l.capacity(), 4u);
    // Repeating the same push with the seam gone shows that the refused attempt left a list that
    // can still be widened.
    ASSERT_TRUE(l.push(c.wide));
    EXPECT_EQ(l.last(), c.wide);
  }
}

TEST(UList, SeamCountsAllocations) {
  // The second allocation fails: the first push allocates, the next three
  // fit, the fifth needs the second allocation.
  UList l;
  FailListAlloc fail(2);
  for (uint64_t u = 1; u <= 4; ++u) ASSERT_TRUE(l.push(Nat(u)));
  EXPECT_FALSE(l.push(Nat(5)));
  // The seam is still alive here but its one failure is used up, so the same push succeeds. The
  // size of 5 then shows that the refused push left no element behind.
  EXPECT_TRUE(l.push(Nat(5)));
  EXPECT_EQ(l.size(), 5u);
}

// ---- ValueMap --------------------------------------------------------------

TEST(ValueMap, EqualValuesShareOneBucketUnderTheFirstKey) {
  ValueMap m;
  for (const val::Val& v : {val::Val(1), val::Val(1.0), val::Val(true)}) {
    Bucket& b = m.bucket(v);
    ASSERT_NE(b.ulist(), nullptr);
    // The number pushed is 1 each time, because the three values keep finding the same entry.
    // Three members in that list also show that repeats are kept.
    ASSERT_TRUE(b.ulist()->push(Nat(m.entries.size())));
  }
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_TRUE(m.entries[0].first.is_int());
  EXPECT_EQ(m.entries[0].second.ulist()->size(), 3u);
  // One key costs 192 and the lookups that found it again cost nothing. The three pushes went
  // straight to the list and are not charged either: the 10 per member is added by
  // append_index_document.
  EXPECT_EQ(m.bytes, 192u);

  // Keys and their charges: 192 + 2 × the key's size by kind.
  struct Case {
    val::Val key;
    uint64_t charge;
  };
  // The map is shared by all rows, so no key may equal another or the Int 1 already held, or no
  // entry would be added. \"abc\" has 3 bytes and costs 192 + 2 × 3 = 198. The big integer, the
  // List and the Dict are each charged as size 64, giving 192 + 128 = 320, while none and the
  // float add nothing.
  const std::vector<Case> cases{
      {val::Val(), 192},
      {val::Val(2.5), 192},
      {val::Val("abc"), 198},
      {val::Val(val::Bytes{1, 2}), 196},
      {val::Val::from_bigint(big::BigInt::pow_ui(2, 70)), 320},
      {val::Val(val::List{val::Val(1)}), 320},
      {val::Val(val::Dict{{"a", val::Val(1)}}), 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.py_repr());
    uint64_t before = m.bytes;
    size_t n = m.entries.size();
    m.bucket(c.key);
    EXPECT_EQ(m.entries.size(), n + 1);
    EXPECT_EQ(m.bytes - before, c.charge);
    m.bucket(c.key);  // known now: no new entry, no charge
    EXPECT_EQ(m.entries.size(), n + 1);
    EXPECT_EQ(m.bytes - before, c.charge);
  }
}

TEST(ValueMap, TextBucketsKeepTheirFirstKindAndSurviveAMove) {
  ValueMap m;
  Bucket& t = m.bucket_str("term", Bucket::Kind::TermPostings);
  EXPECT_EQ(t.kind(), Bucket::Kind::TermPostings);
  // 192 for the entry plus twice the 4 bytes of \"term\".
  EXPECT_EQ(m.bytes, 192u + 8);
  // An existing bucket comes back whatever kind is asked for.
  EXPECT_EQ(&m.bucket_str("term", Bucket::Kind::UList), &t);
  // Asking for another kind neither converted the bucket nor charged it again. Holding the
  // reference `t` across calls is allowed because the entries are a deque, whose elements stay in
  // place when others are added at the end.
  EXPECT_EQ(m.bytes, 200u);
  m.bucket_str(kDoclenKey, Bucket::Kind::DocLengths);
  EXPECT_EQ(m.bytes, 200u + 192 + 64);
  ASSERT_TRUE(m.entries[1].first.is_str());
  EXPECT_EQ(*m.entries[1].first.if_str(), std::string(kDoclenKey));

  // Many keys, then a move: the lookup tables still find every one.
  for (int i = 0; i < 1000; ++i) m.bucket_str("k" + std::to_string(i), Bucket::Kind::UList);
  // VALUE keys go through their own lookup table but land in the same `entries`, behind the text
  // keys.
  for (int i = 0; i < 1000; ++i) m.bucket(val::Val("v" + std::to_string(i)));
  ValueMap moved = std::move(m);
  size_t n = moved.entries.size();
  for (int i = 0; i < 1000; i += 37) {
    Bucket& b = moved.bucket_str("k" + std::to_string(i), Bucket::Kind::TermPostings);
    EXPECT_EQ(b.kind(), Bucket::Kind::UList);
    // Two entries came first (\"term\" and the reserved key), then 1000 \"k\" keys, then the \"v\"
    // keys, so \"v37\" must sit at 2 + 1000 + 37 = 1039.
    EXPECT_EQ(&moved.bucket(val::Val("v" + std::to_string(i))), &moved.entries[2 + 1000 + i].second);
  }
  // A lookup that misses would add a new entry, so the unchanged count proves that all of these
  // lookups hit.
  EXPECT_EQ(moved.entries.size(), n);
}

// ---- Documents -------------------------------------------------------------

// The u list of a text key, or none when the key is missing or of another kind.
std::optional<std::vector<Nat>> us_of(ValueMap& m, std::string_view key) {
  // find_str does not create a missing key, so a check made through this helper changes neither
  // the entries nor the charge. A key that exists with no members gives an empty vector, which
  // tests must keep apart from none.
  const Bucket* b = m.find_str(key);
  if (!b) return std::nullopt;
  const UList* l = b->ulist();
  if (!l) return std::nullopt;
  return l->to_nats();
}

// The postings of a term, or null when the key is missing or its bucket holds another kind. The
// pointer goes into the map and is usable only as long as the map's entry is.
const TermPostings* postings_of(const ValueMap& m, std::string_view key) {
  const Bucket* b = m.find_str(key);
  return b ? b->term_postings() : nullptr;
}

// The length records under the reserved key, or null when no FULLTEXT document made that bucket or
// another kind occupies it.
const DocLengths* lengths_of(const ValueMap& m) {
  const Bucket* b = m.find_str(kDoclenKey);
  return b ? b->doc_lengths() : nullptr;
}

TEST(AppendIndexDocument, ValueDocuments) {
  ValueMap m;
  ASSERT_TRUE(append_index_document(m, kValue, 3, false, Nat(1), val::Val(1)));
  ASSERT_TRUE(append_index_document(m, kValue, 3, false, Nat(2), val::Val(1.0)));
  ASSERT_TRUE(append_index_document(m, kValue, 3, false, Nat(3), val::Val(true)));
  // For VALUE a missing value is a key like any other, while TOKEN and TRIGRAM gather nothing from
  // it.
  ASSERT_TRUE(append_index_document(m, kValue, 3, false, Nat(4), val::Val()));
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_TRUE(m.entries[0].first.is_int());
  EXPECT_EQ(m.entries[0].second.ulist()->to_nats(), (std::vector<Nat>{1, 2, 3}));
  EXPECT_TRUE(m.entries[1].first.is_none());
  EXPECT_EQ(m.entries[1].second.ulist()->to_nats(), (std::vector<Nat>{4}));
  // Two keys at 192 and four members at 10 make 424. The members are charged even when their key
  // was already known.
  EXPECT_EQ(m.bytes, 2 * 192u + 4 * 10);
  EXPECT_TRUE(m.by_text.empty());
}

TEST(AppendIndexDocument, TokenDocumentsAddEachDistinctTokenOnce) {
  ValueMap m;
  ASSERT_TRUE(append_index_document(m, kToken, 3, true, Nat(7), val::Val("a B a b")));
  EXPECT_EQ(us_of(m, "a"), (std::vector<Nat>{7}));
  EXPECT_EQ(us_of(m, "b"), (std::vector<Nat>{7}));
  EXPECT_EQ(m.entries.size(), 2u);
  // Each token is one byte long, so a key costs 192 + 2 = 194, and the document adds one member of
  // 10 to each of the two lists. The repeated tokens cost nothing.
  EXPECT_EQ(m.bytes, 10 + 10 + 2 * 194u);

  // Without casefold B and b are two tokens; a non-text value by its repr.
  ValueMap exact;
  ASSERT_TRUE(append_index_document(exact, kToken, 3, false, Nat(1), val::Val("a B b")));
  // The repr is 12.5 and the dot is not a word character, so the document has the two tokens
  // \"12\" and \"5\".
  ASSERT_TRUE(append_index_document(exact, kToken, 3, false, Nat(2), val::Val(12.5)));
  EXPECT_EQ(us_of(exact, "B"), (std::vector<Nat>{1}));
  EXPECT_EQ(us_of(exact, "b"), (std::vector<Nat>{1}));
  EXPECT_EQ(us_of(exact, "12"), (std::vector<Nat>{2}));
  EXPECT_EQ(us_of(exact, "5"), (std::vector<Nat>{2}));

  ValueMap none;
  ASSERT_TRUE(append_index_document(none, kToken, 3, true, Nat(1), val::Val()));
  ASSERT_TRUE(append_index_document(none, kTrigram, 3, false, Nat(1), val::Val()));
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.bytes, 0u);
}

TEST(AppendIndexDocument, TrigramDocumentsAddEachDistinctWindowOnce) {
  ValueMap m;
  // Six characters have four windows of three: abc, bca, cab and abc again. The repeat must not
  // push the same u twice.
  ASSERT_TRUE(append_index_document(m, kTrigram, 3, false, Nat(9), val::Val("abcabc")));
  ASSERT_EQ(m.entries.size(), 3u);
  for (const char* k : {"abc", "bca", "cab"}) EXPECT_EQ(us_of(m, k), (std::vector<Nat>{9})) << k;
  // Per window 192 for the key, 2 × 3 for its text and 10 for the member, 208 in all and 624 for
  // the three.
  EXPECT_EQ(m.bytes, 3 * (192 + 6 + 10u));

  // Blanks belong to the windows; casefold lowers the text first.
  ValueMap folded;
  // With windows of two, the folded text \"ab c\" gives \"ab\", \"b \" and \" c\". Cutting before
  // folding would have left \"Ab\" and \" C\" as keys.
  ASSERT_TRUE(append_index_document(folded, kTrigram, 2, true, Nat(1), val::Val("Ab C")));
  EXPECT_EQ(folded.entries.size(), 3u);
  for (const char* k : {"ab", "b ", " c"}) EXPECT_EQ(us_of(folded, k), (std::vector<Nat>{1})) << k;
}

TEST(AppendIndexDocument, FulltextDocumentsRecordLengthAndPositions) {
  ValueMap m;
  ASSERT_TRUE(append_index_document(m, kFulltext, 3, true, Nat(4), val::Val("x y X")));
  ASSERT_NE(lengths_of(m), nullptr);
  // The length counts all tokens, 3 here, although x and X fold into one term.
  EXPECT_EQ(*lengths_of(m), (DocLengths{{Nat(4), 3}}));
  ASSERT_NE(postings_of(m, "x"), nullptr);
  EXPECT_EQ(*postings_of(m, "x"), (TermPostings{{Nat(4), {0, 2}}}));
  EXPECT_EQ(*postings_of(m, "y"), (TermPostings{{Nat(4), {1}}}));
  // The reserved key comes first, then the terms in order of first occurrence.
  ASSERT_EQ(m.entries.size(), 3u);
  EXPECT_EQ(*m.entries[1].first.if_str(), "x");
  EXPECT_EQ(*m.entries[2].first.if_str(), "y");
  uint64_t keys = (192 + 64) + (192 + 2) + (192 + 2);
  // On top of the keys a length record costs 48 and a posting costs 64 plus 8 per position: 80 for
  // x at positions 0 and 2, 72 for y at 1. With 644 for the keys the total is 844.
  EXPECT_EQ(m.bytes, keys + 48 + (64 + 16) + (64 + 8));

  // No word characters, or no value: only the length record, with 0.
  ASSERT_TRUE(append_index_document(m, kFulltext, 3, true, Nat(5), val::Val("-- !")));
  ASSERT_TRUE(append_index_document(m, kFulltext, 3, true, Nat(6), val::Val()));
  // Documents without tokens must still be recorded, so that the length list covers all documents
  // of the index.
  EXPECT_EQ(*lengths_of(m), (DocLengths{{Nat(4), 3}, {Nat(5), 0}, {Nat(6), 0}}));
  EXPECT_EQ(m.entries.size(), 3u);

  // Kind codes above 3 behave as FULLTEXT.
  ValueMap other;
  ASSERT_TRUE(append_index_document(other, 7, 3, false, Nat(1), val::Val("q")));
  EXPECT_EQ(*lengths_of(other), (DocLengths{{Nat(1), 1}}));
  EXPECT_EQ(*postings_of(other, "q"), (TermPostings{{Nat(1), {0}}}));
}

// The split the overlay records documents with: distinct terms in order of
// first occurrence with their positions, and the token count; a document
// long enough to drop the thread's buffers leaves the next one intact.
TEST(DocTerms, DistinctTermsWithPositionsAcrossDocuments) {
  struct Case {
    const char* what;
    val::Val value;
    bool casefold;
    size_t tokens;
    std::vector<std::pair<std::string, std::vector<uint64_t>>> terms;
  };
  std::string huge;
  // Even positions hold \"a\" and odd ones \"b\", so each term has 35000 positions and the last
  // one of \"b\" is 69999.
  for (int i = 0; i < 70000; ++i) huge += i % 2 ? "b " : "a ";
  const Case cases[] = {
      {"repeats", val::Val("x y X y"), true, 4, {{"x", {0, 2}}, {"y", {1, 3}}}},
      {"without casefold", val::Val("x y X"), false, 3, {{"x", {0}}, {"y", {1}}, {"X", {2}}}},
      {"no word characters", val::Val("-- !"), true, 0, {}},
      {"no value", val::Val(), true, 0, {}},
      {"a number by its repr", val::Val(12.5), true, 2, {{"12", {0}}, {"5", {1}}}},
      {"very long", val::Val(huge), false, 70000, {}},
      {"after the long one", val::Val("q r q"), false, 3, {{"q", {0, 2}}, {"r", {1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reference points at buffers that the next call on this thread reuses, so a case must be
    // checked completely before the loop goes on.
    const DocTerms& d = doc_terms(c.value, c.casefold);
    EXPECT_EQ(d.tokens(), c.tokens);
    // The long document is checked by samples, as its full position lists are not written out in
    // the table.
    if (c.tokens == 70000) {
      ASSERT_EQ(d.size(), 2u);
      EXPECT_EQ(d.term(0), "a");
      EXPECT_EQ(d.positions(1).size(), 35000u);
      EXPECT_EQ(d.positions(1).back(), 69999u);
      continue;
    }
    std::vector<std::pair<std::string, std::vector<uint64_t>>> got;
    for (size_t t = 0; t < d.size(); ++t)
      got.emplace_back(std::string(d.term(t)), std::vector<uint64_t>(d.positions(t).begin(), d.positions(t).end()));
    EXPECT_EQ(got, c.terms);
  }
}

TEST(FtPostings, PackedDocumentsSortStablyAndJoin) {
  using textindex::FtPosting;
  // 2^80, which does not fit 64 bits, so encoding, decoding and comparing must also work for a u
  // wider than a machine word.
  const Nat big = Nat::mul(Nat(uint64_t{1} << 40), Nat(uint64_t{1} << 40));
  TermPostings p;
  // 300 takes two varint bytes: its low seven bits, 0x2c, with the continuation bit set give 0xac,
  // and 300 >> 7 = 2 gives 0x02. The 1 before it fits a single byte.
  p.push(Nat(5), std::vector<uint64_t>{1, 300});
  p.push(Nat(9), std::vector<uint64_t>{});
  EXPECT_TRUE(p.sorted());
  p.push(Nat(9), std::vector<uint64_t>{7});  // a repeat keeps the order
  EXPECT_TRUE(p.sorted());
  // The layout of a run's term members: u, position count, positions.
  EXPECT_EQ(std::vector<uint8_t>(p.bytes().begin(), p.bytes().end()),
            (std::vector<uint8_t>{5, 2, 1, 0xac, 0x02, 9, 0, 9, 1, 7}));
  p.push(big, std::vector<uint64_t>{0});
  // 2 after 2^80 is the first descent and clears the sorted flag. The 9 that follows ascends from
  // 2 but cannot set it again; that takes sort().
  p.push(Nat(2), std::vector<uint64_t>{4});
  p.push(Nat(9), std::vector<uint64_t>{3});
  EXPECT_FALSE(p.sorted());
  EXPECT_EQ(p.size(), 6u);
  EXPECT_EQ(std::vector<FtPosting>(p.begin(), p.end()),
            (std::vector<FtPosting>{{Nat(5), {1, 300}}, {Nat(9), {}}, {Nat(9), {7}}, {big, {0}}, {Nat(2), {4}},
                                    {Nat(9), {3}}}));
  p.sort();
  EXPECT_TRUE(p.sorted());
  // The three documents with u 9 keep the order they were pushed in: no positions, then 7, then 3.
  // Equality compares the packed bytes, so a wrong order among them would fail.
  const TermPostings want{{Nat(2), {4}}, {Nat(5), {1, 300}}, {Nat(9), {}}, {Nat(9), {7}}, {Nat(9), {3}}, {big, {0}}};
  EXPECT_EQ(p, want);
  // Later pushes compare with the largest u, also when it is big.
  p.push(Nat(3), std::vector<uint64_t>{});
  EXPECT_FALSE(p.sorted());

  // Joining keeps order when the second list starts at or after the first's end.
  TermPostings a{{Nat(1), {0}}, {Nat(4), {2}}};
  // The second list starts at 4, which equals the end of the first, and repeats are allowed. The
  // later append of 5 comes after 6 and breaks the order.
  a.append(TermPostings{{Nat(4), {1}}, {Nat(6), {}}});
  EXPECT_TRUE(a.sorted());
  a.append(TermPostings{{Nat(5), {0}}});
  EXPECT_FALSE(a.sorted());
  a.sort();
  EXPECT_EQ(a, (TermPostings{{Nat(1), {0}}, {Nat(4), {2}}, {Nat(4), {1}}, {Nat(5), {0}}, {Nat(6), {}}}));
  TermPostings empty;
  // Nothing precedes the added documents, so the descent from 3 to 2 inside the appended list has
  // to carry over to the result.
  empty.append(TermPostings{{Nat(3), {}}, {Nat(2), {}}});
  EXPECT_FALSE(empty.sorted());
  const TermPostings none;
  EXPECT_TRUE(none.sorted());
  EXPECT_TRUE(none.begin() == none.end());
}

TEST(AppendIndexDocument, ABucketOfAnotherKindIsChargedButNotFilled) {
  ValueMap m;
  // Puts buckets of the wrong kind under both keys in advance, because bucket_str returns an
  // existing bucket without checking its kind.
  m.bucket_str("a", Bucket::Kind::TermPostings);
  m.bucket_str(kDoclenKey, Bucket::Kind::UList);
  uint64_t before = m.bytes;
  ASSERT_TRUE(append_index_document(m, kToken, 3, true, Nat(1), val::Val("a")));
  EXPECT_TRUE(postings_of(m, "a")->empty());
  // The member is charged although nothing was stored. There is no 192, since the key existed.
  EXPECT_EQ(m.bytes - before, 10u);
  before = m.bytes;
  ASSERT_TRUE(append_index_document(m, kFulltext, 3, true, Nat(2), val::Val("b")));
  EXPECT_EQ(us_of(m, kDoclenKey), (std::vector<Nat>{}));
  EXPECT_EQ(*postings_of(m, "b"), (TermPostings{{Nat(2), {0}}}));
  // 48 for the length record that found no list to go to, 192 + 2 for the new key \"b\", and 64 +
  // 8 for its posting with one position.
  EXPECT_EQ(m.bytes - before, 48 + 194 + 72u);
}

TEST(AppendIndexDocument, AFailedPushEndsTheDocument) {
  ValueMap m;
  {
    // The first key's list is allocated, the second key's fails.
    FailListAlloc fail(2);
    auto r = append_index_document(m, kToken, 3, true, Nat(1), val::Val("a b c"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Memory);
    EXPECT_EQ(r.error().message(), "index build: cannot grow a posting list: memory allocation of 16 bytes failed");
  }
  EXPECT_EQ(us_of(m, "a"), (std::vector<Nat>{1}));
  // The bucket of \"b\" was created before its push failed and stays behind empty. \"c\" has no
  // entry at all, because the document ends at the first error, and what \"a\" received is not
  // taken back.
  EXPECT_EQ(us_of(m, "b"), (std::vector<Nat>{}));
  EXPECT_EQ(us_of(m, "c"), std::nullopt);

  ValueMap v;
  FailListAlloc fail(1);
  auto r = append_index_document(v, kValue, 3, false, Nat(1), val::Val("k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Memory);
}

// ---- Int keys gathered as pairs ---------------------------------------------

// Keys as text -> members in order, after sorting: what the map holds.
std::map<std::string, std::vector<Nat>> contents(ValueMap& m) {
  if (m.int_keys) {
    EXPECT_TRUE(m.expand_ints());
  }
  sort_buckets(m.entries);
  std::map<std::string, std::vector<Nat>> out;
  for (const auto& [k, b] : m.entries) out[k.py_repr()] = b.ulist()->to_nats();
  return out;
}

TEST(IntKeys, ChargeAndHoldWhatThePlainMapDoes) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  const Nat over64 = pow2(64);
  struct Doc {
    val::Val value;
    Nat u;
  };
  struct Case {
    const char* name;
    std::vector<Doc> docs;
    bool still_ints;  // nothing made the map give up its pairs
  };
  std::vector<Doc> many;
  many.reserve(3000);
  for (uint64_t u = 1; u <= 3000; ++u) {
    many.emplace_back();
    // 7919 and 1100 share no factor, so the keys run through all 1100 values from -550 to 549
    // before repeating. The 3000 documents thus give 1100 distinct keys, zero among them, with two
    // or three members each.
    many.back().value = val::Val(static_cast<int64_t>((u * 7919) % 1100) - 550);
    many.back().u = Nat(u);
  }
  // The first case keeps to what pairs can hold: the key 0, which the key set stores apart from
  // its slots, both ends of the Int range, and UINT64_MAX as the largest u. The cases marked false
  // contain one document that does not fit, a key that is no Int or a u of 2^64, which moves the
  // map to ordinary entries.
  const std::vector<Case> cases{
      {"repeats, zero, extremes, wide u",
       {{val::Val(5), Nat(9)},
        {val::Val(0), Nat(3)},
        {val::Val(5), Nat(2)},
        {val::Val(lo), Nat(uint64_t{1} << 40)},
        {val::Val(hi), Nat(UINT64_MAX)},
        {val::Val(0), Nat(1)},
        {val::Val(-1), Nat(UINT32_MAX)},
        {val::Val(5), Nat(uint64_t{1} << 33)}},
       true},
      {"many keys through growth", many, true},
      {"an equal float and bool join the Int key",
       {{val::Val(1), Nat(4)}, {val::Val(2), Nat(1)}, {val::Val(1.0), Nat(2)}, {val::Val(true), Nat(3)},
        {val::Val(7), Nat(5)}},
       false},
      {"text and none after Ints",
       {{val::Val(3), Nat(1)}, {val::Val("3"), Nat(2)}, {val::Val(), Nat(3)}, {val::Val(3), Nat(4)}},
       false},
      {"a u beyond 64 bits", {{val::Val(8), Nat(2)}, {val::Val(8), over64}, {val::Val(9), Nat(1)}}, false},
      {"a float first", {{val::Val(2.5), Nat(1)}, {val::Val(2), Nat(2)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueMap plain, ints;
    ints.use_int_keys();
    ASSERT_TRUE(ints.int_keys);
    for (size_t i = 0; i < c.docs.size(); ++i) {
      ASSERT_TRUE(append_index_document(plain, kValue, 3, false, c.docs[i].u, c.docs[i].value));
      ASSERT_TRUE(append_index_document(ints, kValue, 3, false, c.docs[i].u, c.docs[i].value));
      // Settled now and then: a few keys at once are charged alike.
      if (i % 3 == 0 || i + 1 == c.docs.size()) {
        // Newly seen keys may still wait in the key set's ring with their 192 not yet charged, so
        // the two byte counts are comparable only after settling.
        ints.settle_ints();
        ASSERT_EQ(ints.bytes, plain.bytes) << "after document " << i;
      }
    }
    EXPECT_EQ(ints.int_keys, c.still_ints);
    // A map gathers in one place at a time: while pairs are in use there are no entries, and after
    // expansion there are.
    EXPECT_EQ(ints.int_keys, ints.entries.empty());
    // The first value under a canonical key stays its key.
    EXPECT_EQ(contents(ints), contents(plain));
    EXPECT_FALSE(ints.int_keys);
    EXPECT_TRUE(ints.ints.empty());
    // Expanded keys are found again.
    const uint64_t charged = ints.bytes;
    for (const Doc& d : c.docs) ASSERT_TRUE(append_index_document(ints, kValue, 3, false, Nat(1), d.value));
    EXPECT_EQ(ints.entries.size(), plain.entries.size());
    EXPECT_EQ(ints.bytes, charged + 10 * c.docs.size());
  }

  // Only an empty map starts gathering pairs.
  ValueMap used;
  ASSERT_TRUE(append_index_document(used, kValue, 3, false, Nat(1), val::Val(1)));
  // The map already has an entry, so the call must do nothing. Otherwise the same Int key could
  // end up in both the entries and the pairs.
  used.use_int_keys();
  EXPECT_FALSE(used.int_keys);
}

TEST(IntKeys, FailedAllocationsLeaveThePairs) {
  ValueMap plain, ints;
  ints.use_int_keys();
  {
    // The first pair's storage, charged as a new key whose list is refused.
    FailListAlloc fail(1);
    auto r = append_index_document(ints, kValue, 3, false, Nat(1), val::Val(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Memory);
    // The first growth asks for 4 pairs of 16 bytes, a key and a u of 8 bytes each. The plain map
    // fails on a smaller request, but the charges left behind must be equal.
    EXPECT_EQ(r.error().message(), "index build: cannot grow a posting list: memory allocation of 64 bytes failed");
  }
  {
    FailListAlloc fail(1);
    ASSERT_FALSE(append_index_document(plain, kValue, 3, false, Nat(1), val::Val(10)));
  }
  EXPECT_TRUE(ints.ints.empty());
  EXPECT_EQ(ints.bytes, plain.bytes);

  for (uint64_t u = 1; u <= 6; ++u) ASSERT_TRUE(append_index_document(ints, kValue, 3, false, Nat(u), val::Val(int64_t(u % 3))));
  ints.settle_ints();
  const uint64_t charged = ints.bytes;
  // u % 3 gives the keys 1, 2, 0, 1, 2, 0: three new keys and six members, 636 on top of what the
  // refused document had cost.
  EXPECT_EQ(charged, plain.bytes + 3 * 192 + 6 * 10);
  {
    // A text key expands the pairs: the second key's list is refused.
    FailListAlloc fail(2);
    auto r = append_index_document(ints, kValue, 3, false, Nat(7), val::Val("t"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Memory);
    EXPECT_EQ(r.error().message(), "index build: cannot grow a posting list: memory allocation of 16 bytes failed");
  }
  // Expansion is all or nothing. The list already built for the first key is given up, and flag,
  // pairs and charge are as before, so the same document can simply be added again.
  EXPECT_TRUE(ints.int_keys);
  EXPECT_TRUE(ints.entries.empty());
  EXPECT_EQ(ints.ints.pairs.size(), 6u);
  EXPECT_EQ(ints.bytes, charged);
  ASSERT_TRUE(append_index_document(ints, kValue, 3, false, Nat(7), val::Val("t")));
  // The key 10 is absent because its pair was never stored, even though its charge remains. The
  // text key appears with quotes, as its repr has them.
  EXPECT_EQ(contents(ints), (std::map<std::string, std::vector<Nat>>{
                                {"0", {3, 6}}, {"1", {1, 4}}, {"2", {2, 5}}, {"'t'", {7}}}));
}

TEST(IntKeys, SortOrdersByKeyThenU) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  IntPairs p;
  // The keys cross zero and the step from 255 to 256, and reach both ends of the range, so an
  // order that treats them as unsigned or compares only some of their bytes would show. Equal keys
  // arrive with the larger u first.
  const std::vector<IntPairs::Pair> in{{hi, 1},  {-1, 9}, {0, 2},       {lo, 5},      {256, 1}, {-256, 3},
                                       {-1, 3},  {hi, 0}, {1, 1ull << 40}, {1, 1ull << 8}, {lo, 4}, {255, 7}};
  for (const auto& x : in) p.pairs.push_back(x);
  p.sort();
  std::vector<std::pair<int64_t, uint64_t>> got, want;
  for (const auto& x : p.pairs) got.emplace_back(x.key, x.u);
  for (const auto& x : in) want.emplace_back(x.key, x.u);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The smallest key leads with its two pairs, u 4 and 5, so its group ends at index 2.
  EXPECT_EQ(p.group_end(0), 2u);
  // The largest u belongs to the key 1 in the middle of the sorted pairs, so it cannot be read off
  // the last pair.
  EXPECT_EQ(p.max_u(), Nat(uint64_t{1} << 40));
  EXPECT_EQ(IntPairs().max_u(), std::nullopt);
}

TEST(KeyGen, FromTheNormalisedOptions) {
  struct Case {
    const char* name;
    uint8_t kind;
    val::Val options;
    size_t ngram;
    bool casefold;
  };
  // The defaults depend on the kind: casefold is off for TRIGRAM and on for TOKEN and FULLTEXT.
  // VALUE ignores both options even when they are given. casefold is taken by truth value, so 1
  // turns it on and an empty text turns it off.
  const std::vector<Case> cases{
      {"trigram defaults", kTrigram, val::Val::dict(), 3, false},
      {"token defaults", kToken, val::Val(), 3, true},
      {"fulltext defaults", kFulltext, val::Val::dict(), 3, true},
      {"value", kValue, val::Val(val::Dict{{"casefold", val::Val(true)}, {"ngram", val::Val(5)}}), 3, false},
      {"trigram options", kTrigram, val::Val(val::Dict{{"ngram", val::Val(5)}, {"casefold", val::Val(1)}}), 5, true},
      {"fulltext without casefold", kFulltext, val::Val(val::Dict{{"casefold", val::Val("")}}), 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::IndexDef def;
    def.kind = c.kind;
    def.options = c.options;
    auto g = KeyGen::of(def);
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(g->ngram, c.ngram);
    EXPECT_EQ(g->casefold, c.casefold);
  }
  schema::IndexDef bad;
  bad.kind = kTrigram;
  bad.options = val::Val(val::Dict{{"ngram", val::Val(17)}});
  auto r = KeyGen::of(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::IndexConfig);
  EXPECT_EQ(r.error().message(), "TRIGRAM ngram must be between 2 and 16");
}

TEST(ContainsNan, FindsNanAnywhereInsideAValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    val::Val v;
    bool nan;
  };
  // Wraps the NaN in 200 lists, one inside the other, so the search has to reach far below the
  // first levels.
  val::Val deep(nan);
  for (int i = 0; i < 200; ++i) {
    val::List one;
    one.push_back(std::move(deep));
    deep = val::Val(std::move(one));
  }
  std::vector<Case> cases;
  cases.push_back({"nan", val::Val(nan), true});
  cases.push_back({"list of 1 and nan", val::Val(val::List{val::Val(1), val::Val(nan)}), true});
  cases.push_back({"dict with a nan value", val::Val(val::Dict{{"a", val::Val(nan)}}), true});
  cases.push_back({"nested", val::Val(val::List{val::Val(val::Dict{{"b", val::Val(val::List{val::Val(nan)})}})}),
                   true});
  cases.push_back({"deep", std::move(deep), true});
  cases.push_back({"text NaN", val::Val("NaN"), false});
  cases.push_back({"1.5", val::Val(1.5), false});
  // Infinity is a special float too but equals itself, so it must not count as NaN.
  cases.push_back({"infinity", val::Val(std::numeric_limits<double>::infinity()), false});
  cases.push_back({"none", val::Val(), false});
  cases.push_back({"list without nan", val::Val(val::List{val::Val(1.0), val::Val("x")}), false});
  for (const Case& c : cases) EXPECT_EQ(contains_nan(c.v), c.nan) << c.name;
}

}  // namespace
}  // namespace orvdb::db::index
