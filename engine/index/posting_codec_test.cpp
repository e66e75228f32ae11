// Bucket payloads at each posting width, the big-u delta posting and its
// refusals, the union of postings and the sorting of bucket members.
#include "engine/index/posting_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/index/bucket_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using nat::Nat;
using orvtest::unhex;
using testutil::pow2;

// Pushes the numbers in the order given, repeats and disorder included, so tests can build
// unsorted lists. A refused push marks the test as failed but does not end it.
UList ulist_of(std::initializer_list<Nat> us) {
  UList l;
  for (const Nat& u : us) EXPECT_TRUE(l.push(u));
  return l;
}

// Success becomes a text that matches no expected message, so one EXPECT_EQ covers both a wrong
// error and a missing one.
template <class T>
std::string error_of(const Result<T>& r) {
  if (r) return "<ok>";
  return r.error().message();
}

std::vector<uint8_t> ftp1(std::string_view hex) {
  auto out = orvtest::bytes("FTP1");
  auto rest = unhex(hex);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(EncodeBucket, UListsAtEachWidth) {
  struct Case {
    const char* name;
    UList list;
    uint8_t width;
    uint8_t codec;
    std::string payload;  // hex; "!" for the width error
  };
  std::vector<Case> cases;
  cases.push_back({"u32 at width 4", ulist_of({1, 2, 130}), 4, kCodecU32, "01000000 02000000 82000000"});
  cases.push_back({"u32 at width 8, zero-extended", ulist_of({1, 0xffffffff}), 8, kCodecU64,
                   "0100000000000000 ffffffff00000000"});
  // The differences are 1, 1 and 128, and 128 needs two varint bytes, 80 01.
  cases.push_back({"u32 at width 0", ulist_of({1, 2, 130}), 0, kCodecBigU, "01 01 8001"});
  // 4294967296 is 2^32, the first number that four bytes cannot hold.
  cases.push_back({"u64 at width 4", ulist_of({1, Nat(4294967296)}), 4, 0, "!"});
  cases.push_back({"u64 at width 8", ulist_of({Nat(4294967296)}), 8, kCodecU64, "0000000001000000"});
  cases.push_back({"big at width 8", ulist_of({1, pow2(64)}), 8, 0, "!"});
  cases.push_back({"big at width 4", ulist_of({1, pow2(64)}), 4, 0, "!"});
  // The second delta is 2^64 - 1. Its 64 one bits fill nine groups of seven, each an ff byte, and
  // leave one bit for the closing 01.
  cases.push_back({"big at width 0", ulist_of({1, pow2(64)}), 0, kCodecBigU, "01 ffffffffffffffffff01"});
  cases.push_back({"other width as big", ulist_of({3}), 7, kCodecBigU, "03"});
  // The width is also passed as the expected codec, so these rows hold only while the codec
  // numbers of the three forms equal 0, 4 and 8.
  for (uint8_t w : {0, 4, 8}) cases.push_back({"empty", UList{}, w, w, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(c.width));
    Bucket b{c.list};
    auto r = encode_bucket(b, c.width);
    // The codec given in a "!" row is not looked at, since a failed encoding yields no bucket.
    if (c.payload == "!") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::Value);
      EXPECT_EQ(r.error().message(), "posting u exceeds the posting width");
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->codec, c.codec);
    EXPECT_EQ(r->payload, unhex(c.payload));
  }
}

TEST(EncodeBucket, FixedWidthsKeepMemberOrderAndBigChecksIt) {
  // Fixed widths trust the caller's order; the big form refuses disorder.
  Bucket b{ulist_of({7, 3})};
  auto w4 = encode_bucket(b, 4);
  ASSERT_TRUE(w4);
  EXPECT_EQ(w4->payload, unhex("07000000 03000000"));
  // After 7 the next number is 3, which has no difference to store, so the delta encoder stops
  // there.
  EXPECT_EQ(error_of(encode_bucket(b, 0)), "Big-u posting must be strictly ascending");
}

TEST(EncodeBucket, FulltextBucketsIgnoreTheWidth) {
  Bucket terms{TermPostings{{Nat(5), {3, 7}}}};
  Bucket lengths{DocLengths{{Nat(1), 3}, {Nat(200), 5}}};
  for (uint8_t w : {0, 4, 8}) {
    auto t = encode_bucket(terms, w);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->codec, kCodecFtPosting);
    EXPECT_EQ(t->payload, ftp1("01 05 02 03 04"));
    auto l = encode_bucket(lengths, w);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->codec, kCodecFtLengths);
    // The lengths are read back instead of compared byte for byte: two documents of 3 and 5 tokens
    // make 8.
    EXPECT_EQ(textindex::decode_doclen_segment(l->payload, true, 2)->total_tokens, 8u);
  }
  // Here the encoders' own errors must come out of encode_bucket unchanged: first for the same
  // document twice, then for a document length at u 0.
  EXPECT_EQ(error_of(encode_bucket(Bucket{TermPostings{{Nat(2), {}}, {Nat(2), {}}}}, 4)),
            "FULLTEXT posting documents must be strictly ascending");
  EXPECT_EQ(error_of(encode_bucket(Bucket{DocLengths{{Nat(0), 1}}}, 8)),
            "FULLTEXT document lengths must have strictly ascending u");
}

TEST(BigPosting, DocumentedBytesAndRefusals) {
  std::vector<Nat> us{Nat(1), Nat(2), Nat(130)};
  auto bytes = encode_big_posting(us);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, unhex("01 01 80 01"));
  auto back = decode_big_posting(*bytes, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, us);

  struct Case {
    const char* name;
    std::string hex;
    uint64_t count;
    error::Kind kind;
    const char* message;
  };
  // Most rows bend a good posting. The bytes 01 01 80 01 hold three numbers, so a count of 2
  // leaves 80 01 unread, and a count of 4 asks for a varint where no byte is left.
  const std::vector<Case> cases{
      {"count too small", "01 01 80 01", 2, error::Kind::Corruption, "Big-u posting trailing bytes"},
      {"count too large", "01 01 80 01", 4, error::Kind::Corruption, "VarUInt ends prematurely"},
      {"zero delta", "01 00", 2, error::Kind::Corruption, "Big-u posting delta must be >0"},
      {"zero first", "00", 1, error::Kind::Corruption, "Big-u posting delta must be >0"},
      {"bytes for no values", "05", 0, error::Kind::Corruption, "Big-u posting trailing bytes"},
      {"cut varint", "01 80", 2, error::Kind::Corruption, "VarUInt ends prematurely"},
      // A huge claimed count fails at the end of the bytes.
      {"huge count", "01 02 03", uint64_t{1} << 62, error::Kind::Corruption, "VarUInt ends prematurely"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_big_posting(unhex(c.hex), c.count);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }

  // One list for each way to break the order: a first u of 0, an equal neighbour, and a falling
  // step from a number beyond 64 bits to a small one.
  for (const std::vector<Nat>& bad : {std::vector<Nat>{Nat(0)}, std::vector<Nat>{Nat(4), Nat(4)},
                                      std::vector<Nat>{pow2(70), Nat(5)}}) {
    auto r = encode_big_posting(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Value);
    EXPECT_EQ(r.error().message(), "Big-u posting must be strictly ascending");
  }

  // No bytes with a count of 0 is a valid posting: the loop does not run, and the position already
  // equals the length.
  auto empty = decode_big_posting({}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BigPosting, RoundTripsBeyondSixtyFourBits) {
  // A fixed seed gives the same lists on every run, so a failing round can be repeated.
  std::mt19937_64 rng(21);
  for (int round = 0; round < 200; ++round) {
    std::vector<Nat> us;
    Nat u;
    // Lengths run from 0 to 39, so empty lists are tried too.
    for (size_t i = rng() % 40; i > 0; --i) {
      switch (rng() % 6) {
        case 0: u = Nat::add(u, pow2(60 + static_cast<unsigned>(rng() % 200))); break;
        // Setting the lowest bit keeps the step from being 0. All three cases add at least 1,
        // which makes the list strictly ascending as the encoder demands.
        case 1: u = Nat::add_u64(u, rng() | 1); break;
        default: u = Nat::add_u64(u, 1 + rng() % 500); break;
      }
      us.push_back(u);
    }
    auto bytes = encode_big_posting(us);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto back = decode_big_posting(*bytes, us.size());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, us);
  }
}

SharedPosting shared(std::vector<Nat> us) { return std::make_shared<const std::vector<Nat>>(std::move(us)); }

TEST(UnionPostings, SmallAndBigMembers) {
  std::vector<SharedPosting> two{shared({1, 3}), shared({2, 3})};
  EXPECT_EQ(union_postings(two), (std::vector<Nat>{1, 2, 3}));

  // The two numbers above 64 bits put every posting on the Nat path. 5 occurs in two postings and
  // must come out once, and UINT64_MAX must still sort below 2^65.
  std::vector<SharedPosting> with_big{shared({5, pow2(70)}), shared({Nat(UINT64_MAX), pow2(65)}), shared({5})};
  EXPECT_EQ(union_postings(with_big), (std::vector<Nat>{Nat(5), Nat(UINT64_MAX), pow2(65), pow2(70)}));
  EXPECT_TRUE(union_postings({}).empty());
  std::vector<SharedPosting> empties{shared({}), shared({})};
  EXPECT_TRUE(union_postings(empties).empty());
}

TEST(UnionPostings, AgreesWithASetOverRandomPostings) {
  std::mt19937_64 rng(22);
  for (int round = 0; round < 200; ++round) {
    bool big = round % 2 == 1;
    std::set<Nat> reference;
    std::vector<SharedPosting> postings;
    for (size_t k = rng() % 6; k > 0; --k) {
      // Going through a set makes each posting ascending and free of repeats, which is the form
      // union_postings is specified for.
      std::set<Nat> one;
      for (size_t i = rng() % 30; i > 0; --i) {
        Nat u(rng() % 100);
        // Odd rounds lift about one number in four to 2^64 or above, so both paths of the union
        // are used. Drawing from only 100 low values makes overlaps between postings common.
        if (big && rng() % 4 == 0) u = Nat::add(pow2(64 + static_cast<unsigned>(rng() % 3)), u);
        one.insert(u);
      }
      reference.insert(one.begin(), one.end());
      postings.push_back(shared(std::vector<Nat>(one.begin(), one.end())));
    }
    EXPECT_EQ(union_postings(postings), std::vector<Nat>(reference.begin(), reference.end()));
  }
}

TEST(SortUniqueUs, AgreesWithSortAndUnique) {
  std::mt19937_64 rng(9);
  // Lengths on both sides of the radix threshold; u of 8 to 64 bits, some
  // sharing their high bytes, with repeats.
  for (size_t n : {0, 1, 2, 63, 64, 65, 1000, 5000}) {
    for (unsigned bits : {8u, 23u, 40u, 64u}) {
      SCOPED_TRACE(std::to_string(n) + " u of " + std::to_string(bits) + " bits");
      std::vector<uint64_t> us(n);
      // Shifting a 64-bit one by 64 is undefined, so the full mask is written out.
      const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
      // At 40 bits the OR sets five bits of the fifth byte and leaves three random, so that byte
      // takes at most eight values.
      for (auto& u : us) u = (rng() & mask) | (bits == 40 ? uint64_t{0xab} << 32 : 0);
      // Copies item 0 to 3, 7 to 10 and so on, which guarantees repeats from four items up.
      // Writing the bound as i + 3 < n avoids n - 3, which would wrap for short lists.
      for (size_t i = 0; i + 3 < n; i += 7) us[i + 3] = us[i];
      // The expected result is taken from a copy, because sort_unique_us works in place.
      std::vector<uint64_t> want = us;
      std::sort(want.begin(), want.end());
      want.erase(std::unique(want.begin(), want.end()), want.end());
      sort_unique_us(us);
      EXPECT_EQ(us, want);
    }
  }
}

TEST(SortBuckets, MembersSortStablyAndPairsKeepTheirOrder) {
  ValueMap::Entries pairs;
  // Document 5 arrives with position 1 and then with position 0. Both must stay in that order, so
  // positions may not take part in the comparison.
  pairs.emplace_back(val::Val("t"), Bucket{TermPostings{{Nat(5), {1}}, {Nat(2), {9}}, {Nat(5), {0}}}});
  pairs.emplace_back(val::Val("d"), Bucket{DocLengths{{Nat(7), 1}, {Nat(7), 2}, {Nat(1), 3}}});
  // The repeated 3 has to survive, since sorting removes nothing.
  pairs.emplace_back(val::Val(1), Bucket{ulist_of({9, 3, 3, 1})});
  pairs.emplace_back(val::Val(2), Bucket{ulist_of({Nat(1) , pow2(70), Nat(5), pow2(65)})});
  pairs.emplace_back(val::Val(3), Bucket{ulist_of({Nat(UINT64_MAX), Nat(2)})});
  sort_buckets(pairs);
  EXPECT_EQ(pairs[0].first, val::Val("t"));
  EXPECT_EQ(*pairs[0].second.term_postings(),
            (TermPostings{{Nat(2), {9}}, {Nat(5), {1}}, {Nat(5), {0}}}));
  EXPECT_EQ(*pairs[1].second.doc_lengths(), (DocLengths{{Nat(1), 3}, {Nat(7), 1}, {Nat(7), 2}}));
  EXPECT_EQ(pairs[2].second.ulist()->to_nats(), (std::vector<Nat>{1, 3, 3, 9}));
  EXPECT_EQ(pairs[3].second.ulist()->to_nats(), (std::vector<Nat>{Nat(1), Nat(5), pow2(65), pow2(70)}));
  EXPECT_EQ(pairs[4].second.ulist()->to_nats(), (std::vector<Nat>{Nat(2), Nat(UINT64_MAX)}));
  // Sorting happens inside the list's present form, so a list of 64-bit numbers must not turn into
  // one of Nat values.
  EXPECT_TRUE(std::holds_alternative<UList::U64>(pairs[4].second.ulist()->rep));
}

TEST(SortBuckets, RandomTermPostingsKeepTheOrderWithinOneDocument) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 100; ++round) {
    // Up to 59 members share only eight document numbers, so most rounds have ties to keep in
    // order.
    TermPostings p;
    // The one position records the arrival order.
    for (uint64_t seq = 0, n = rng() % 60; seq < n; ++seq) p.push_back({Nat(rng() % 8), {seq}});
    ValueMap::Entries pairs;
    // The bucket gets a copy, and p stays as it was for the size check below.
    pairs.emplace_back(val::Val("x"), Bucket{p});
    sort_buckets(pairs);
    const TermPostings& sorted = *pairs[0].second.term_postings();
    const std::vector<textindex::FtPosting> out(sorted.begin(), sorted.end());
    ASSERT_EQ(out.size(), p.size());
    for (size_t i = 1; i < out.size(); ++i) {
      ASSERT_LE(out[i - 1].u, out[i].u);
      if (out[i - 1].u == out[i].u) {
        // Arrival numbers are unique, so the comparison can be strict.
        EXPECT_LT(out[i - 1].positions[0], out[i].positions[0]);
      }
    }
  }
}

}  // namespace
}  // namespace orvdb::db::index
