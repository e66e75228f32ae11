// FULLTEXT payloads: byte layouts, every decoder refusal, round trips over
// big document numbers, the filtered decoder against the full one, segment
// keys and the cut of document lengths into segments.
#include "engine/index/ftformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::textindex {
namespace {

using nat::Nat;
using orvtest::unhex;

// Builds 2^k through BigInt, since k here goes up to 400. pow2(64) is already the first value a
// uint64_t cannot hold.
Nat pow2(unsigned k) { return Nat::from_big(big::BigInt::pow_ui(2, k)); }

// The magic followed by hex bytes.
std::vector<uint8_t> payload(std::string_view magic, std::string_view hex) {
  // The magic stays readable text and only what follows it is hex, so payload("FTP1", "00") is the
  // five bytes 46 54 50 31 00. An empty hex string leaves the bare magic.
  std::vector<uint8_t> out(magic.begin(), magic.end());
  auto rest = unhex(hex);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Bytes that v takes as a varint, found by encoding it: 127 takes 1, 128 takes 2. The segment test
// uses it to subtract a payload's header from its size.
size_t vu_len(uint64_t v) {
  std::vector<uint8_t> b;
  nat::put_vu64(b, v);
  return b.size();
}

// Turns a result into text to compare: the error's message, or "<ok>" on success. An unexpected
// success then shows up as a readable mismatch instead of a read of an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
  if (r) return "<ok>";
  return r.error().message();
}

// A random document number: mostly small gaps, now and then one far beyond
// 64 bits.
Nat next_u(std::mt19937_64& rng, const Nat& prev) {
  // Each branch adds at least 1, so repeated calls give the strictly ascending documents that the
  // encoders require. The first branch adds 2^64 up to 2^163, the last 1 to 300.
  switch (rng() % 8) {
    case 0: return Nat::add(prev, pow2(64 + static_cast<unsigned>(rng() % 100)));
    // Two additions, because the random part can be UINT64_MAX when the shift is 0. Adding 1 to it
    // in 64 bits would wrap to a gap of 0 and repeat the document.
    case 1: return Nat::add_u64(Nat::add_u64(prev, 1), rng() >> (rng() % 64));
    default: return Nat::add_u64(prev, 1 + rng() % 300);
  }
}

// A valid list of n postings, encodable as it stands: documents come from next_u starting above 0,
// and the positions of each are strictly ascending. With n = 0 it is empty.
std::vector<FtPosting> random_postings(std::mt19937_64& rng, size_t n) {
  std::vector<FtPosting> out;
  Nat u;
  for (size_t i = 0; i < n; ++i) {
    u = next_u(rng, u);
    FtPosting p{u, {}};
    // One document in five starts at a position anywhere below 2^62. At most five positions follow
    // with steps of up to 1000, so the sum stays within 64 bits, which the decoder insists on.
    uint64_t pos = rng() % 5 == 0 ? rng() >> 2 : rng() % 50;
    // The count runs from 0 to 5, so documents without positions turn up regularly.
    for (size_t k = rng() % 6; k > 0; --k) {
      p.positions.push_back(pos);
      pos += 1 + rng() % 1000;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// A payload walked by FtPostingReader, keeping the positions of every
// document `keep` picks and stepping over the others'.
Result<std::vector<FtPosting>> read_with(std::span<const uint8_t> bytes, bool check, uint64_t expected,
                                         const std::function<bool(size_t)>& keep) {
  ORV_ASSIGN(FtPostingReader r, FtPostingReader::open(bytes, check, expected));
  std::vector<FtPosting> out;
  for (size_t i = 0; r.more(); ++i) {
    // next() reads the document number, then exactly one of positions() and skip_positions() takes
    // the walk over the rest of that record before next() is called again.
    ORV_TRY(r.next());
    // Documents whose positions are stepped over still appear, with an empty list. The result
    // therefore has one entry per record, and the index given to `keep` matches the index in the
    // result.
    FtPosting p{r.u(), {}};
    if (keep(i)) {
      ORV_TRY(r.positions(p.positions));
    } else {
      ORV_TRY(r.skip_positions());
    }
    out.push_back(std::move(p));
  }
  // Called once more() is false. An error here fails the whole walk, even though every record
  // before it was read.
  ORV_TRY(r.finish());
  return out;
}

// ---- FTP1 ------------------------------------------------------------------

// Every record of a payload through the reader: documents and their
// positions as stored.
struct ReadRecord {
  Nat u;
  // The positions in their encoded form, which FtPostingEncoder::push_encoded takes back
  // unchanged.
  std::vector<uint8_t> positions;
};
Result<std::vector<ReadRecord>> read_all(std::span<const uint8_t> bytes, bool check, uint64_t expected) {
  ORV_ASSIGN(FtPostingReader r, FtPostingReader::open(bytes, check, expected));
  std::vector<ReadRecord> out;
  while (r.more()) {
    ORV_TRY(r.next());
    ORV_TRY(r.skip_positions());
    // record_positions() is asked only after skip_positions() has passed over the record's
    // positions. The bytes are copied into a vector of their own, so the records do not depend on
    // the reader, which ends with this function.
    out.push_back({r.u(), std::vector<uint8_t>(r.record_positions().begin(), r.record_positions().end())});
  }
  ORV_TRY(r.finish());
  return out;
}


// After the magic: 01 is the number of documents, 05 the document as a delta from 0, 02 the number
// of positions, 03 the first position and 04 the gap to the next, 7 - 3.
TEST(FtPosting, OneDocumentHasTheDocumentedBytes) {
  std::vector<FtPosting> list{{Nat(5), {3, 7}}};
  auto bytes = encode_fulltext_posting(list);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, payload("FTP1", "01 05 02 03 04"));
  auto back = decode_fulltext_posting(*bytes, true, 1);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, list);
}

TEST(FtPosting, EmptyListAndEmptyPositions) {
  auto empty = encode_fulltext_posting({});
  ASSERT_TRUE(empty);
  // An empty list is still a payload: the magic and a count of 0.
  EXPECT_EQ(*empty, payload("FTP1", "00"));
  auto back = decode_fulltext_posting(*empty, true, 0);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  EXPECT_EQ(error_of(decode_fulltext_posting(*empty, true, 1)), "FULLTEXT posting count mismatch");
  // Without the check flag the expected number is not looked at.
  EXPECT_TRUE(decode_fulltext_posting(*empty, false, 1));

  // Document 2 has no positions, giving 02 00. Document 9 is stored as the delta 7 with one
  // position, giving 07 01 00. The first position is stored as it is, so 0 is allowed there, while
  // a later gap of 0 would repeat a position.
  std::vector<FtPosting> no_positions{{Nat(2), {}}, {Nat(9), {0}}};
  auto bytes = encode_fulltext_posting(no_positions);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, payload("FTP1", "02 02 00 07 01 00"));
  auto again = decode_fulltext_posting(*bytes, true, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, no_positions);
}

TEST(FtPosting, EncoderRefusesOutOfOrderInputAndWritesNothingThen) {
  // The count is written as announced, not taken from the pushes: 3 is given here, two documents
  // are accepted, and the finished payload still begins with 03.
  FtPostingEncoder enc(3);
  const std::vector<uint64_t> none;
  // The encoder starts from document 0 and wants each document above the last, so document 0
  // itself is refused even as the first one.
  EXPECT_EQ(error_of(enc.push(Nat(0), none)), "FULLTEXT posting documents must be strictly ascending");
  ASSERT_TRUE(enc.push(Nat(4), std::vector<uint64_t>{1}));
  EXPECT_EQ(error_of(enc.push(Nat(4), none)), "FULLTEXT posting documents must be strictly ascending");
  EXPECT_EQ(error_of(enc.push(Nat(3), none)), "FULLTEXT posting documents must be strictly ascending");
  // Document 6 is in order here and only its positions are at fault. The refusal must not move the
  // last document to 6, or the later push of 6 would fail as a repeat.
  auto bad_positions = enc.push(Nat(6), std::vector<uint64_t>{4, 4});
  ASSERT_FALSE(bad_positions);
  EXPECT_EQ(bad_positions.error().kind(), error::Kind::IndexConfig);
  EXPECT_EQ(bad_positions.error().message(), "FULLTEXT position list must be strictly ascending and >=0");
  EXPECT_EQ(error_of(enc.push(Nat(6), std::vector<uint64_t>{5, 2})),
            "FULLTEXT position list must be strictly ascending and >=0");
  // The refused pushes left no trace: document 6 still follows document 4.
  ASSERT_TRUE(enc.push(Nat(6), std::vector<uint64_t>{}));
  // 03 is the announced count, 04 01 01 is document 4 with position 1, and 02 00 is document 6 as
  // the delta 2 without positions.
  EXPECT_EQ(std::move(enc).finish(), payload("FTP1", "03 04 01 01 02 00"));

  std::vector<FtPosting> unordered{{Nat(2), {}}, {Nat(1), {}}};
  EXPECT_EQ(error_of(encode_fulltext_posting(unordered)), "FULLTEXT posting documents must be strictly ascending");
}

// One damaged payload and the refusal it must give, used for the posting tables and the document
// length table alike. `expected` matters only where `check` is true; the other rows leave it at 0.
struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool check;
  uint64_t expected;
  error::Kind kind;
  const char* message;
};

TEST(FtPosting, DecodersRefuseDamage) {
  const auto ic = error::Kind::IndexConfig;
  // Nine bytes 80 carry 63 zero bits and the tenth byte starts at bit 63, so a final 02 sets bit
  // 64 and the value is 2^64, one too many. Nine bytes ff and 01 make 2^64 - 1, which still fits.
  // In the position sum row that is the first position, and the gap of 1 after it overflows.
  const std::vector<DecodeCase> cases{
      {"empty", {}, false, 0, ic, "FULLTEXT posting magic is wrong"},
      {"short", orvtest::bytes("FTP"), false, 0, ic, "FULLTEXT posting magic is wrong"},
      {"other magic", payload("FTD1", "00 00"), false, 0, ic, "FULLTEXT posting magic is wrong"},
      {"no count", payload("FTP1", ""), false, 0, error::Kind::Corruption, "VarUInt ends prematurely"},
      {"count mismatch", payload("FTP1", "01 05 00"), true, 2, ic, "FULLTEXT posting count mismatch"},
      {"trailing", payload("FTP1", "01 05 02 03 04 00"), true, 1, ic, "FULLTEXT posting has trailing bytes"},
      {"truncated", payload("FTP1", "01 05 02 03"), true, 1, error::Kind::Corruption, "VarUInt ends prematurely"},
      {"missing record", payload("FTP1", "02 05 00"), true, 2, error::Kind::Corruption,
       "VarUInt ends prematurely"},
      {"count beyond 64 bits", payload("FTP1", "80 80 80 80 80 80 80 80 80 02"), false, 0, ic,
       "FULLTEXT value too large"},
      {"k beyond 64 bits", payload("FTP1", "01 05 80 80 80 80 80 80 80 80 80 02"), false, 0, ic,
       "FULLTEXT value too large"},
      {"position beyond 64 bits", payload("FTP1", "01 05 01 80 80 80 80 80 80 80 80 80 02"), false, 0, ic,
       "FULLTEXT value too large"},
      {"position sum beyond 64 bits", payload("FTP1", "01 05 02 ff ff ff ff ff ff ff ff ff 01 01"), false, 0,
       ic, "FULLTEXT position too large"},
      // A count far beyond what the bytes hold ends at the bytes' end.
      {"huge count", payload("FTP1", "ff ff ff ff ff ff ff ff ff 01 05 00"), false, 0, error::Kind::Corruption,
       "VarUInt ends prematurely"},
      {"huge k", payload("FTP1", "01 05 ff ff ff ff ff ff ff ff ff 01 00"), false, 0, error::Kind::Corruption,
       "VarUInt ends prematurely"},
  };
  // Document 5 is the one the damaged records name, so the filtered decoder has to keep it here.
  // With the empty list further down it drops the same document.
  const std::vector<Nat> wanted{Nat(5)};
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = decode_fulltext_posting(c.bytes, c.check, c.expected);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind(), c.kind);
    EXPECT_EQ(full.error().message(), c.message);
    auto within = decode_fulltext_posting_within(c.bytes, c.check, c.expected, wanted);
    ASSERT_FALSE(within);
    EXPECT_EQ(within.error().message(), c.message);
    // Dropped documents are read and checked all the same.
    auto none_wanted = decode_fulltext_posting_within(c.bytes, c.check, c.expected, {});
    ASSERT_FALSE(none_wanted);
    EXPECT_EQ(none_wanted.error().message(), c.message);
    // The reader refuses alike, whether it decodes positions or steps over them.
    for (bool keep : {false, true}) {
      auto read = read_with(c.bytes, c.check, c.expected, [&](size_t) { return keep; });
      ASSERT_FALSE(read) << keep;
      EXPECT_EQ(read.error().kind(), c.kind);
      EXPECT_EQ(read.error().message(), c.message) << keep;
    }
  }
}

// The encoder cannot produce this payload, as it refuses a repeated document. The bytes are two
// records: 03 00 is document 3 without positions, and 00 01 05 is a delta of 0, so document 3
// again, with position 5.
TEST(FtPosting, ReadingDoesNotRequireAscendingDocuments) {
  // A zero delta repeats a document; readers take it as stored.
  auto back = decode_fulltext_posting(payload("FTP1", "02 03 00 00 01 05"), true, 2);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, (std::vector<FtPosting>{{Nat(3), {}}, {Nat(3), {5}}}));
}

TEST(FtPosting, RoundTripsWithBigDocumentNumbers) {
  // A fixed seed gives the same lists on every run, so a failing round can be repeated. A length
  // of 0 is among those drawn, which covers empty payloads too.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    auto list = random_postings(rng, rng() % 40);
    auto bytes = encode_fulltext_posting(list);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto back = decode_fulltext_posting(*bytes, true, list.size());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, list);
  }
}

TEST(FtPosting, WithinEqualsFilteringTheFullDecode) {
  std::mt19937_64 rng(12);
  for (int round = 0; round < 200; ++round) {
    auto list = random_postings(rng, rng() % 30);
    auto bytes = encode_fulltext_posting(list);
    ASSERT_TRUE(bytes);
    // Wanted: some documents of the list, some numbers between or beyond.
    std::vector<Nat> wanted;
    for (const FtPosting& p : list) {
      if (rng() % 3 == 0) wanted.push_back(p.u);
      // One past a document is often in no record, but with a gap of 1 it is the next document,
      // which may be drawn a second time. Hence the sort and the removal of duplicates below.
      if (rng() % 4 == 0) wanted.push_back(Nat::add_u64(p.u, 1));
    }
    // Beyond every document: fewer than 30 gaps of at most 2^163 stay far below 2^300.
    if (rng() % 2) wanted.push_back(pow2(300));
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    auto full = decode_fulltext_posting(*bytes, true, list.size());
    ASSERT_TRUE(full);
    // The expectation is filtered from the full decode, so the two decoders are held against each
    // other and not against the input. binary_search relies on `wanted` being sorted.
    std::vector<FtPosting> expect;
    for (const FtPosting& p : *full)
      if (std::binary_search(wanted.begin(), wanted.end(), p.u)) expect.push_back(p);
    auto within = decode_fulltext_posting_within(*bytes, true, list.size(), wanted);
    ASSERT_TRUE(within) << within.error().to_string();
    EXPECT_EQ(*within, expect);
  }
}

// The reader sees what the decoder sees: document numbers always, the
// positions where asked; stepping over one-byte and longer positions alike.
TEST(FtPosting, ReaderEqualsTheDecoder) {
  std::mt19937_64 rng(14);
  for (int round = 0; round < 300; ++round) {
    auto list = random_postings(rng, rng() % 40);
    if (round % 2) {
      // Gaps of one byte each, as most lists have.
      for (FtPosting& p : list) {
        // Positions are rewritten from front to back, each from the one already rewritten before
        // it. Steps of 1 to 100 stay below 128 and so take one byte, and the list remains strictly
        // ascending.
        for (size_t k = 0; k < p.positions.size(); ++k) p.positions[k] = (k ? p.positions[k - 1] : 0) + 1 + rng() % 100;
      }
    }
    auto bytes = encode_fulltext_posting(list);
    ASSERT_TRUE(bytes);
    std::vector<bool> keep(list.size());
    for (size_t i = 0; i < keep.size(); ++i) keep[i] = rng() % 2;
    // Indexing a vector<bool> gives a proxy object, so bool() makes the lambda return a plain
    // value.
    auto read = read_with(*bytes, true, list.size(), [&](size_t i) { return bool(keep[i]); });
    ASSERT_TRUE(read) << read.error().to_string();
    // Positions that were stepped over come back empty, while their documents stay in place. Only
    // the lists are cleared, not the entries.
    std::vector<FtPosting> expect = list;
    for (size_t i = 0; i < expect.size(); ++i)
      if (!keep[i]) expect[i].positions.clear();
    EXPECT_EQ(*read, expect) << round;
  }
}

// A checked payload refuses what the decoder refuses; from the skip entry
// before any document, the walk reaches the first record at or past it with
// the decoder's positions.
TEST(FtPosting, CheckedPayloadSeeksThroughItsSkipEntries) {
  for (const DecodeCase& c : {DecodeCase{"trailing", payload("FTP1", "01 05 02 03 04 00"), true, 1,
                                         error::Kind::IndexConfig, "FULLTEXT posting has trailing bytes"},
                              DecodeCase{"count mismatch", payload("FTP1", "01 05 00"), true, 2,
                                         error::Kind::IndexConfig, "FULLTEXT posting count mismatch"}}) {
    // Errors come out of the check itself, before there is a reader to walk with.
    auto checked = check_fulltext_posting(c.bytes, c.expected);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message(), c.message);
  }
  std::mt19937_64 rng(15);
  for (int round = 0; round < 40; ++round) {
    auto list = random_postings(rng, rng() % 300);
    auto bytes = encode_fulltext_posting(list);
    ASSERT_TRUE(bytes);
    auto checked = check_fulltext_posting(*bytes, list.size());
    ASSERT_TRUE(checked) << checked.error().to_string();
    EXPECT_EQ(checked->count, list.size());
    // An entry exists only where another record follows a full group: kSkipRecords documents have
    // none, one more document gives the first. The empty list is handled apart because size() - 1
    // would wrap around.
    EXPECT_EQ(checked->skips.size(), list.empty() ? 0 : (list.size() - 1) / FtCheckedPosting::kSkipRecords);
    // The probes cover a number below every document, one above them all, each document itself and
    // the number right after it, which lies in a gap unless the next document follows directly.
    std::vector<Nat> probes{Nat(0), pow2(400)};
    for (const FtPosting& p : list) {
      probes.push_back(p.u);
      probes.push_back(Nat::add_u64(p.u, 1));
    }
    for (const Nat& u : probes) {
      auto r = checked->reader();
      ASSERT_TRUE(r);
      // Null means no entry lies before u, and the walk then starts at the first record.
      const FtSkip* s = checked->skip_before(u);
      if (s) {
        // Strictly below: an entry whose last document were u itself would carry the reader past
        // the very record being looked for.
        EXPECT_LT(s->last, u);
        r->jump(*s);
      }
      const auto want = std::lower_bound(list.begin(), list.end(), u,
                                         [](const FtPosting& p, const Nat& x) { return p.u < x; });
      std::optional<FtPosting> got;
      while (r->more()) {
        ASSERT_TRUE(r->next());
        // The first document at or past u ends the search, and only its positions are decoded.
        // Those of the records before it are skipped.
        if (r->u() >= u) {
          got = FtPosting{r->u(), {}};
          ASSERT_TRUE(r->positions(got->positions));
          break;
        }
        ASSERT_TRUE(r->skip_positions());
      }
      if (want == list.end()) {
        EXPECT_FALSE(got);
      } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, *want);
        // The jump skipped nothing at or past u.
        EXPECT_EQ(r->read(), static_cast<uint64_t>(want - list.begin()) + 1);
      }
    }
  }
}

// Extending a payload by documents past its last gives the bytes of the
// whole list encoded at once; the walk sees every document once, in order.
TEST(FtPosting, ExtendEqualsEncodingTheWholeList) {
  std::mt19937_64 rng(13);
  for (int round = 0; round < 200; ++round) {
    auto list = random_postings(rng, rng() % 40);
    // The cut may fall at either end, so both an empty head and an extension by nothing occur.
    const size_t cut = list.empty() ? 0 : rng() % (list.size() + 1);
    const std::vector<FtPosting> head(list.begin(), list.begin() + static_cast<ptrdiff_t>(cut));
    const std::vector<FtPosting> more(list.begin() + static_cast<ptrdiff_t>(cut), list.end());
    auto bytes = encode_fulltext_posting(head);
    ASSERT_TRUE(bytes);
    auto walked = read_all(*bytes, true, head.size());
    ASSERT_TRUE(walked) << walked.error().to_string();
    std::vector<Nat> seen, want_seen;
    for (const ReadRecord& r : *walked) seen.push_back(r.u);
    for (const FtPosting& p : head) want_seen.push_back(p.u);
    EXPECT_EQ(seen, want_seen);
    // Extending needs the last document from the caller, since the next one is stored as a delta
    // from it: after 5, document 9 is stored as 4. An empty head counts from 0, as a new encoder
    // does.
    const Nat last = head.empty() ? Nat(0) : head.back().u;
    auto extended = extend_fulltext_posting(*bytes, last, more);
    ASSERT_TRUE(extended) << extended.error().to_string();
    EXPECT_EQ(*extended, *encode_fulltext_posting(list)) << round;
  }
  auto one = encode_fulltext_posting(std::vector<FtPosting>{{Nat(5), {1}}});
  ASSERT_TRUE(one);
  // The order rule holds across the seam: document 5 cannot follow a payload that ends on document
  // 5.
  EXPECT_EQ(extend_fulltext_posting(*one, Nat(5), std::vector<FtPosting>{{Nat(5), {2}}}).error().message(),
            "FULLTEXT posting documents must be strictly ascending");
  // The payload holds one document and 2 are expected, so the checked walk fails.
  EXPECT_FALSE(read_all(*one, true, 2));
}

// Records copied through the reader, some left out, others encoded between
// them, give the bytes of encoding the resulting list at once.
TEST(FtPosting, CopiedRecordsEqualEncodingTheList) {
  std::mt19937_64 rng(14);
  for (int round = 0; round < 200; ++round) {
    auto list = random_postings(rng, rng() % 40);
    auto bytes = encode_fulltext_posting(list);
    ASSERT_TRUE(bytes);
    auto records = read_all(*bytes, true, list.size());
    ASSERT_TRUE(records) << records.error().to_string();
    ASSERT_EQ(records->size(), list.size());
    std::vector<FtPosting> want;
    // Given bytes to append to and a last document, the encoder writes no header. This suits a
    // list whose final count is not yet known; magic and count are put in front further down.
    FtPostingEncoder enc(std::vector<uint8_t>{}, Nat());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ((*records)[i].u, list[i].u);
      switch (rng() % 3) {
        case 0:  // left out
          break;
        case 1:  // copied
          // Only the positions are copied; the delta is worked out anew from the last document
          // pushed. If 9 is left out of 5, 9, 12, then 12 must be stored as 7 and no longer as 3.
          ASSERT_TRUE(enc.push_encoded((*records)[i].u, (*records)[i].positions));
          want.push_back(list[i]);
          break;
        default:  // encoded anew with other positions
          // The first position is at most 6 and the second at least 10, so the pair is ascending
          // whatever is drawn.
          FtPosting p{list[i].u, {rng() % 7, 10 + rng() % 7}};
          ASSERT_TRUE(enc.push(p.u, p.positions));
          want.push_back(p);
      }
    }
    std::vector<uint8_t> whole = orvtest::bytes("FTP1");
    // The header counts the documents that were kept, not those of the original list.
    nat::put_vu64(whole, want.size());
    const std::vector<uint8_t> body = std::move(enc).finish();
    whole.insert(whole.end(), body.begin(), body.end());
    EXPECT_EQ(whole, *encode_fulltext_posting(want)) << round;
  }
  // Copied records keep the documents' order as well.
  FtPostingEncoder enc(std::vector<uint8_t>{}, Nat(9));
  const std::vector<uint8_t> one_position{0x01, 0x02};
  for (const Nat& u : {Nat(9), Nat(3), Nat(0)})
    EXPECT_EQ(error_of(enc.push_encoded(u, one_position)), "FULLTEXT posting documents must be strictly ascending");
  EXPECT_EQ(error_of(enc.push_encoded(pow2(70), one_position)), "<ok>");
  EXPECT_EQ(error_of(enc.push_encoded(pow2(70), one_position)), "FULLTEXT posting documents must be strictly ascending");
  // 10 would have been fine after 9, but the accepted push moved the last document to 2^70.
  EXPECT_EQ(error_of(enc.push_encoded(Nat(10), one_position)), "FULLTEXT posting documents must be strictly ascending");
}

// ---- FTD1 ------------------------------------------------------------------

TEST(FtDocLengths, TwoDocumentsHaveTheDocumentedBytes) {
  std::vector<DocLength> pairs{{Nat(1), 3}, {Nat(200), 5}};
  auto bytes = encode_fulltext_doc_lengths(pairs);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, payload("FTD1", "02 08 01 03 c7 01 05"));

  auto seg = decode_doclen_segment(*bytes, true, 2);
  ASSERT_TRUE(seg) << seg.error().to_string();
  EXPECT_EQ(seg->us, (std::vector<Nat>{Nat(1), Nat(200)}));
  EXPECT_EQ(seg->lens, (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(seg->total_tokens, 8u);
  EXPECT_EQ(seg->get(Nat(200)), 5u);
  EXPECT_EQ(seg->get(Nat(1)), 3u);
  // A document that is not stored gives nullopt and not a length of 0, whether it falls between
  // two stored ones or beyond 64 bits.
  EXPECT_EQ(seg->get(Nat(2)), std::nullopt);
  EXPECT_EQ(seg->get(pow2(70)), std::nullopt);

  auto all = decode_fulltext_doc_lengths(*bytes, true, 2);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->lens, (std::map<Nat, uint64_t>{{Nat(1), 3}, {Nat(200), 5}}));
  EXPECT_EQ(all->documents, 2u);
  EXPECT_EQ(all->total_tokens, 8u);
}

TEST(FtDocLengths, EncoderRefusesUnorderedDocumentsAndWrapsTheTotal) {
  const char* msg = "FULLTEXT document lengths must have strictly ascending u";
  // As with postings, the encoder counts from 0 and refuses document 0.
  EXPECT_EQ(error_of(encode_fulltext_doc_lengths(std::vector<DocLength>{{Nat(0), 1}})), msg);
  EXPECT_EQ(error_of(encode_fulltext_doc_lengths(std::vector<DocLength>{{Nat(3), 1}, {Nat(3), 1}})), msg);
  EXPECT_EQ(error_of(encode_fulltext_doc_lengths(std::vector<DocLength>{{Nat(3), 1}, {Nat(2), 1}})), msg);

  // The stored total wraps; the reader's 128-bit sum then disagrees with it.
  std::vector<DocLength> big{{Nat(1), UINT64_MAX}, {Nat(2), 2}};
  auto bytes = encode_fulltext_doc_lengths(big);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(error_of(decode_doclen_segment(*bytes, true, 2)), "FULLTEXT total_tokens mismatch");
}

TEST(FtDocLengths, ReadersRefuseDamage) {
  const auto ic = error::Kind::IndexConfig;
  // Rows with `check` set differ from a sound payload in one respect: the total mismatch, for
  // example, stores 09 where the lengths 3 and 5 add up to 8. The huge count must end where the
  // bytes run out.
  const std::vector<DecodeCase> cases{
      {"empty", {}, false, 0, ic, "FULLTEXT document lengths magic is wrong"},
      {"other magic", payload("FTP1", "00"), false, 0, ic, "FULLTEXT document lengths magic is wrong"},
      {"count mismatch", payload("FTD1", "01 03 01 03"), true, 2, ic, "FULLTEXT document count mismatch"},
      {"trailing", payload("FTD1", "02 08 01 03 c7 01 05 00"), true, 2, ic,
       "FULLTEXT document lengths have trailing bytes"},
      {"total mismatch", payload("FTD1", "02 09 01 03 c7 01 05"), true, 2, ic, "FULLTEXT total_tokens mismatch"},
      {"truncated", payload("FTD1", "02 08 01 03 c7"), true, 2, error::Kind::Corruption,
       "VarUInt ends prematurely"},
      {"no total", payload("FTD1", "02"), false, 0, error::Kind::Corruption, "VarUInt ends prematurely"},
      {"count beyond 64 bits", payload("FTD1", "01 00 01 80 80 80 80 80 80 80 80 80 02"), false, 0, ic,
       "FULLTEXT value too large"},
      {"huge document count", payload("FTD1", "ff ff ff ff ff ff ff ff ff 01 00 01 00"), false, 0,
       error::Kind::Corruption, "VarUInt ends prematurely"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto seg = decode_doclen_segment(c.bytes, c.check, c.expected);
    ASSERT_FALSE(seg);
    EXPECT_EQ(seg.error().kind(), c.kind);
    EXPECT_EQ(seg.error().message(), c.message);
    auto all = decode_fulltext_doc_lengths(c.bytes, c.check, c.expected);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), c.message);
  }
}

TEST(FtDocLengths, ARepeatedDocumentIsRefusedBySegmentsAndReplacedByTheWholeReader) {
  // Documents 1 and 1 (zero delta), counts 3 and 5.
  auto bytes = payload("FTD1", "02 08 01 03 00 05");
  EXPECT_EQ(error_of(decode_doclen_segment(bytes, true, 2)),
            "FULLTEXT document lengths must have strictly ascending u");
  auto all = decode_fulltext_doc_lengths(bytes, true, 2);
  ASSERT_TRUE(all) << all.error().to_string();
  // The map keeps the later length, 5, under document 1, but `documents` and the total still count
  // both records: 2 documents and 3 + 5 = 8 tokens. `documents` can thus exceed the size of the
  // map.
  EXPECT_EQ(all->lens, (std::map<Nat, uint64_t>{{Nat(1), 5}}));
  EXPECT_EQ(all->documents, 2u);
  EXPECT_EQ(all->total_tokens, 8u);
  // The first record may name document 0: only later deltas must be above 0.
  auto zero = decode_doclen_segment(payload("FTD1", "01 02 00 02"), true, 1);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->get(Nat(0)), 2u);
}

TEST(FtDocLengths, RoundTripWithBigDocumentNumbers) {
  std::mt19937_64 rng(13);
  for (int round = 0; round < 100; ++round) {
    std::vector<DocLength> pairs;
    Nat u;
    uint64_t total = 0;
    for (size_t i = rng() % 50; i > 0; --i) {
      u = next_u(rng, u);
      // Lengths stay below 2^56 and there are at most 49 of them, so the total cannot wrap. A
      // wrapped total would be refused on reading.
      uint64_t count = rng() % 4 == 0 ? rng() >> 8 : rng() % 200;
      total += count;
      pairs.emplace_back(u, count);
    }
    auto bytes = encode_fulltext_doc_lengths(pairs);
    ASSERT_TRUE(bytes);
    auto seg = decode_doclen_segment(*bytes, true, pairs.size());
    ASSERT_TRUE(seg) << seg.error().to_string();
    ASSERT_EQ(seg->us.size(), pairs.size());
    EXPECT_EQ(seg->total_tokens, total);
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(seg->us[i], pairs[i].first);
      EXPECT_EQ(seg->get(pairs[i].first), pairs[i].second);
    }
    auto all = decode_fulltext_doc_lengths(*bytes, true, pairs.size());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->lens, (std::map<Nat, uint64_t>(pairs.begin(), pairs.end())));
  }
}

// ---- FTS1 ------------------------------------------------------------------

TEST(FtSummary, RoundTripAndRefusals) {
  // 10000 is 78 * 128 + 16 and becomes 90 4e, 300 is 2 * 128 + 44 and becomes ac 02, and 5 fits
  // one byte. The first value is the document count that a checked read compares.
  auto bytes = encode_doclen_summary(10000, 300, 5);
  EXPECT_EQ(bytes, payload("FTS1", "90 4e ac 02 05"));
  auto back = decode_doclen_summary(bytes, true, 10000);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (DoclenSummary{10000, 300, 5}));

  EXPECT_EQ(error_of(decode_doclen_summary(payload("FTD1", "00 00 00"), false, 0)),
            "FULLTEXT document length summary magic is wrong");
  EXPECT_EQ(error_of(decode_doclen_summary(orvtest::bytes("FTS"), false, 0)),
            "FULLTEXT document length summary magic is wrong");
  EXPECT_EQ(error_of(decode_doclen_summary(bytes, true, 9999)), "FULLTEXT document count mismatch");
  auto longer = bytes;
  longer.push_back(0);
  // Trailing bytes are found before the count is compared.
  EXPECT_EQ(error_of(decode_doclen_summary(longer, true, 9999)),
            "FULLTEXT document length summary has trailing bytes");
  EXPECT_EQ(error_of(decode_doclen_summary(payload("FTS1", "01 02"), false, 0)), "VarUInt ends prematurely");
}

// ---- Segment keys ----------------------------------------------------------

TEST(DoclenSegmentKey, LayoutAndParse) {
  const std::string base(kDoclenBaseKey);
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(base[0], '\0');
  EXPECT_EQ(base.substr(1), "ORVDB_FULLTEXT_DOCUMENT_LENGTHS");

  // The key is the base, a byte 01, the number's length in bytes as eight hex digits, then its
  // bytes in hex. Zero has length 0 and no digits. The marker is a literal of its own because a \x
  // escape would swallow the hex digits after it.
  EXPECT_EQ(doclen_segment_key(Nat(0)), base + "\x01" + "00000000");
  std::string k256 = doclen_segment_key(Nat(256));
  EXPECT_EQ(k256, base + "\x01" + "000000020100");
  // 32 bytes of base, 1 marker and 8 length digits make 41; the two bytes of 256 add four more
  // digits.
  EXPECT_EQ(k256.size(), 41u + 4);
  EXPECT_EQ(doclen_segment_last(k256), Nat(256));
  EXPECT_EQ(doclen_segment_last(doclen_segment_key(Nat(0))), Nat(0));

  // Ten bytes 01 02 .. 0a.
  const Nat ten_bytes =
      Nat::from_big(big::BigInt::from_u128((static_cast<unsigned __int128>(0x0102) << 64) | 0x030405060708090aULL));
  // A key and the document it must parse to; nullopt means the key has to be refused.
  struct Case {
    const char* name;
    std::string key;
    std::optional<Nat> last;
  };
  // The length field is read leniently: upper-case digits and a plus sign in front are accepted.
  // The number is read strictly: lower-case digits, exactly two for each byte of the stated
  // length, and no leading zero byte, so 1 cannot also be written as 0001.
  const std::vector<Case> cases{
      {"leading zero byte", base + "\x01" + "000000020001", std::nullopt},
      {"base key alone", base, std::nullopt},
      {"base key and 0x01", base + "\x01", std::nullopt},
      {"upper-case length digits", base + "\x01" + "0000000A" + "0102030405060708090a", ten_bytes},
      {"plus sign in front", base + "\x01" + "+0000002" + "0100", Nat(256)},
      {"plus sign further in", base + "\x01" + "0+000002" + "0100", std::nullopt},
      {"upper-case byte digits", base + "\x01" + "00000002" + "01FF", std::nullopt},
      {"too few digits", base + "\x01" + "00000002" + "010", std::nullopt},
      {"too many digits", base + "\x01" + "00000002" + "010000", std::nullopt},
      {"other marker", base + "\x02" + "000000020100", std::nullopt},
      {"other prefix", std::string("\x01") + base.substr(1) + "\x01" + "000000020100", std::nullopt},
      {"huge length", base + "\x01" + "ffffffff" + "01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doclen_segment_last(c.key), c.last);
  }
}

// The length in front makes this work: 255 ends in 00000001ff and 256 in 000000020100, so the
// shorter number sorts first. On the digits alone, ff would come after 0100.
TEST(DoclenSegmentKey, ByteOrderIsNumericOrder) {
  std::mt19937_64 rng(14);
  std::vector<Nat> us{Nat(0), Nat(1), Nat(255), Nat(256), Nat(UINT64_MAX), pow2(64), pow2(200)};
  for (int i = 0; i < 200; ++i) us.push_back(next_u(rng, Nat(rng() >> (rng() % 64))));
  std::sort(us.begin(), us.end());
  for (size_t i = 0; i < us.size(); ++i) {
    std::string k = doclen_segment_key(us[i]);
    EXPECT_EQ(doclen_segment_last(k), us[i]);
    // The base key is a proper prefix of every segment key, so it sorts before them all.
    EXPECT_GT(k, std::string(kDoclenBaseKey));
    if (i > 0) {
      // The random numbers may repeat, so the two comparisons are held against each other: for
      // equal neighbours both must be false.
      EXPECT_EQ(doclen_segment_key(us[i - 1]) < k, us[i - 1] < us[i]) << us[i].to_string();
    }
  }
}

// ---- Segments --------------------------------------------------------------

TEST(DoclenSegments, TenThousandDocumentsMakeFourFullSegmentsAndARest) {
  std::vector<DocLength> pairs;
  // Every delta is 1 and every length below 128, so a record takes two bytes. 4096 / 2 gives 2048
  // documents per segment, and four of those leave 10000 - 8192 = 1808.
  for (uint64_t u = 1; u <= 10000; ++u) pairs.emplace_back(Nat(u), u % 128);
  auto segs = doclen_segments(pairs, 4096);
  ASSERT_EQ(segs.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(segs[i].size(), 2048u) << i;
  EXPECT_EQ(segs[4].size(), 1808u);
  // Consecutive and complete, each ending on its segment's last document.
  EXPECT_EQ(segs[0].data(), pairs.data());
  // The segments are views into `pairs`, each starting where the one before ends. They hold no
  // copies, so `pairs` has to outlive them.
  for (size_t i = 1; i < segs.size(); ++i) EXPECT_EQ(segs[i].data(), segs[i - 1].data() + segs[i - 1].size());
  EXPECT_EQ(segs[1].back().first, Nat(4096));

  // Each segment's records take what the segmenter counted: reaching 4096
  // with its last record.
  for (size_t i = 0; i < 4; ++i) {
    auto bytes = encode_fulltext_doc_lengths(segs[i]);
    ASSERT_TRUE(bytes);
    uint64_t total = 0;
    for (const auto& [u, count] : segs[i]) total += count;
    // Takes off the four bytes of magic, the count and the total, leaving the records alone.
    size_t records = bytes->size() - 4 - vu_len(segs[i].size()) - vu_len(total);
    // Segment 0 comes to exactly 4096. Later ones start from 0 again, so their first delta, 2049
    // for instance, takes two bytes and they come to 4097.
    EXPECT_GE(records, 4096u) << i;
    // The last record takes two bytes; without it the segment was still below the limit, so it was
    // not cut too late.
    EXPECT_LT(records - 2, 4096u) << i;
  }
}

TEST(DoclenSegments, SegmenterCountsRecordBytes) {
  // push() adds the bytes of the delta and of the length to `size` and returns true when that
  // record ends the segment. The record that reaches the limit still belongs to the segment, which
  // can therefore exceed it.
  DoclenSegmenter s(20);
  EXPECT_FALSE(s.push(Nat(5), 1));  // 1 + 1
  EXPECT_EQ(s.size, 2u);
  EXPECT_FALSE(s.push(Nat(3), 300));  // below the last document: 1, count: 2
  EXPECT_EQ(s.size, 5u);
  EXPECT_FALSE(s.push(pow2(64), 0));  // delta 2^64 - 3 takes 10 bytes
  EXPECT_EQ(s.size, 16u);
  EXPECT_FALSE(s.push(Nat::add_u64(pow2(64), 1), 0));
  EXPECT_EQ(s.size, 18u);
  EXPECT_TRUE(s.push(Nat::add_u64(pow2(64), 2), 200));  // 21: the limit is passed
  // Ending a segment resets both size and last document, so the next segment's first delta is
  // counted from 0, just as the encoder will write it.
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(s.last, Nat(0));
  // Exactly reaching the limit ends the segment too.
  DoclenSegmenter t(4);
  EXPECT_FALSE(t.push(Nat(1), 0));
  EXPECT_TRUE(t.push(Nat(2), 0));
  // No documents give no segments, rather than one empty segment.
  EXPECT_TRUE(doclen_segments({}, 4096).empty());
}

TEST(TakeU64, FitsSixtyFourBitsOrFails) {
  // The largest value that fits: nine bytes ff fill bits 0 to 62 and the final 01 sets bit 63. On
  // success `pos` moves past the bytes read.
  auto max = unhex("ff ff ff ff ff ff ff ff ff 01");
  size_t pos = 0;
  auto m = take_u64(max, pos);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, UINT64_MAX);
  EXPECT_EQ(pos, 10u);
  auto over = unhex("80 80 80 80 80 80 80 80 80 02");
  pos = 0;
  EXPECT_EQ(error_of(take_u64(over, pos)), "FULLTEXT value too large");
  // A value that is too large leaves `pos` where it was, at the start of the refused number.
  EXPECT_EQ(pos, 0u);
  // An over-long form of a small value is accepted.
  auto long_zero = unhex("80 80 80 80 80 80 80 80 80 80 80 00");
  // The value decides, not the number of bytes: these twelve are more than the ten UINT64_MAX
  // needs, yet they carry only zero bits.
  pos = 0;
  auto z = take_u64(long_zero, pos);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, 0u);
  EXPECT_EQ(pos, 12u);
  auto cut = unhex("80");
  pos = 0;
  auto r = take_u64(cut, pos);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
  EXPECT_EQ(r.error().message(), "VarUInt ends prematurely");
}

}  // namespace
}  // namespace orvdb::textindex
