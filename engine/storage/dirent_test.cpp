/*
 * Tests the block directory's byte formats: dense, sparse and delete entries, the pages that hold
 * them, the runs that list pages, and the JSON root. Helpers build well-formed entries or raw
 * bytes, which then go through encode and decode; malformed input is checked against the exact
 * error text. Entries are coded as deltas from the entry before, so encoder and decoder must walk
 * a sequence in the same order with the same predecessor. A page is read together with a PageRef
 * summary that must agree with it, and the page writer tests produce such summaries through an
 * in-memory sink. The last tests build a small file image and check when a damaged directory block
 * is still recognised and how far it extends.
 */
#include "engine/storage/dirent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "engine/storage/format.h"
#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::db::directory {
namespace {

using nat::Nat;
using segindex::Page;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// big(0) is the last value that fits in uint64_t and big(1) is 2^64, the first that does not, so
// tests can step across the boundary with small arguments.
Nat big(uint64_t above) { return Nat::add(Nat(kMax), Nat(above)); }  // 2^64 - 1 + above

// Maps success to "<ok>" so that a table of cases can compare one string for both outcomes. The
// angle brackets keep it distinct from the error texts expected here.
std::string message(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

// A well-formed dense entry: table right behind a prefix, inside the payload.
DenseSegment dense(const Nat& u, uint64_t count, uint64_t bid, uint64_t off, uint64_t prefix = 16, uint64_t slack = 0,
                   const Nat& realm = Nat(5), uint8_t lane = 0) {
  DenseSegment e;
  e.realm = realm;
  e.u_start = u;
  // The end is inclusive: start 1 with count 2 ends at 2. Count 0 has no last unit, and count - 1
  // would wrap, so the end stays at the start.
  e.u_end = count == 0 ? u : Nat::add_u64(u, count - 1);
  e.shape = 1;
  e.count = count;
  e.block_id = bid;
  e.block_off = off;
  // The payload follows a 32-byte block header, so a block at 8192 has its payload at 8224.
  e.payload_off = off + 32;
  e.table_off = e.payload_off + prefix;
  // The table takes four bytes for each of count + 1 slots, so count 2 needs 12 bytes. payload_len
  // below has to use the same size, or the table would run past the payload.
  e.table_end = e.table_off + 4 * (count + 1);
  e.payload_len = prefix + 4 * (count + 1) + slack;
  e.lane = lane;
  return e;
}

// Takes the end directly instead of deriving it from a count. The prefix must not exceed plen,
// because the decoder refuses data that begins past the payload; equality is allowed and leaves no
// data bytes.
SparseSegment sparse(const Nat& u, const Nat& end, uint64_t bid, uint64_t off, uint64_t prefix = 12,
                     uint64_t plen = 200, const Nat& realm = Nat(5), uint8_t lane = 0) {
  SparseSegment e;
  e.realm = realm;
  e.u_start = u;
  e.u_end = end;
  e.groups = 3;
  e.cells = 40;
  e.block_id = bid;
  e.block_off = off;
  e.payload_off = off + 32;
  e.data_off = e.payload_off + prefix;
  e.payload_len = plen;
  e.lane = lane;
  return e;
}

// Builds byte sequences item by item.
struct Bytes {
  // Each appender returns the same object, so a byte sequence reads as one chain. Callers take b
  // at the end of the chain as a copy, since the temporary dies with the full expression.
  std::vector<uint8_t> b;
  Bytes& u(uint64_t v) {
    // Variable-length integer, seven bits per byte with the low group first: 300 becomes ac 02.
    // Signed deltas must be passed already zigzag-coded, so 2 means +1 and 1 means -1.
    nat::put_vu64(b, v);
    return *this;
  }
  Bytes& n(const Nat& v) {
    v.put_vu(b);
    return *this;
  }
  Bytes& raw(std::initializer_list<uint8_t> x) {
    b.insert(b.end(), x);
    return *this;
  }
  Bytes& tag(const char* t) {
    // Copies exactly four characters and leaves out the terminating zero, so t must point to at
    // least four.
    b.insert(b.end(), t, t + 4);
    return *this;
  }
  Bytes& append(const std::vector<uint8_t>& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
};

// Decodes a single entry from position 0 with realm 5 and lane 1. The final position is reported
// on failure too, which lets callers check that a failed decode did not advance it.
template <class T>
Result<T> decode_one(const std::vector<uint8_t>& bytes, const T* prev = nullptr, size_t* end = nullptr) {
  size_t pos = 0;
  auto r = DirCodec<T>::decode(bytes, pos, prev, Nat(5), 1);
  if (end) *end = pos;
  return r;
}

// Encodes entries as a chain in which each one is coded against its predecessor, the first against
// none. prev points into the caller's span, so no entry is copied.
template <class T>
std::vector<uint8_t> encode_all(std::span<const T> entries) {
  std::vector<uint8_t> out;
  const T* prev = nullptr;
  for (const T& e : entries) {
    auto r = DirCodec<T>::encode(e, prev, out);
    EXPECT_TRUE(r) << message(r);
    prev = &e;
  }
  return out;
}

// The summary a writer records for these entries.
template <class T>
PageRef summary(const std::vector<T>& es, uint64_t offset = 8192) {
  PageRef ref;
  // front() requires at least one entry. Tests that need a summary with count 0 take a valid one
  // and change the count afterwards.
  ref.first_start = es.front().start();
  ref.max_end = es.front().end();
  for (const T& e : es) {
    // The largest end need not belong to the last entry, because entries are sorted by start:
    // 4..13 followed by 5..6 gives 13.
    ref.max_end = Nat::max(ref.max_end, e.end());
    ref.max_block = std::max(ref.max_block, e.block_id);
  }
  ref.offset = offset;
  ref.count = static_cast<uint32_t>(es.size());
  return ref;
}

// A page sink over memory: blocks laid out as the file would hold them.
struct MemSink : PageSink {
  // Offset the next block will get. It advances only on success, so a refused write leaves no gap.
  uint64_t next = format::kBlocksStart;
  std::map<uint64_t, std::vector<uint8_t>> blocks;
  bool fail_next = false;

  Result<uint64_t> append_page(std::span<const uint8_t> payload) override {
    // One-shot failure: the flag is cleared here, so a later write on the same sink succeeds
    // again.
    if (fail_next) {
      fail_next = false;
      return fail(error::Error::io(error::IoError::custom("disk full")));
    }
    uint64_t off = next;
    blocks[off].assign(payload.begin(), payload.end());
    // block_end accounts for the header and the padding, so the offsets handed out are spaced as
    // in a real file even though only payloads are kept.
    next = format::block_end(off, payload.size());
    return off;
  }
};

// --- Entry codecs ---

TEST(DirCodec, DenseFirstEntryIsCodedAgainstZero) {
  // The slack is chosen to make the payload 100 bytes: 16 of prefix, 12 of table for count 2, and
  // 72 left over.
  DenseSegment e = dense(1, 2, 3, 8192, 16, 100 - 16 - 12);
  ASSERT_EQ(e.payload_len, 100u);
  std::vector<uint8_t> out;
  ASSERT_TRUE(DirCodec<DenseSegment>::encode(e, nullptr, out));
  // Byte by byte: start 1; block id +3 as zigzag 6; count 2; shape 1; offset 8192 / 8 = 1024 as
  // zigzag 2048, which is 80 10; payload length 100 (64); prefix 16 (10).
  EXPECT_EQ(orvtest::hex(out), "0106020180106410");

  size_t end = 0;
  auto d = decode_one<DenseSegment>(out, nullptr, &end);
  ASSERT_TRUE(d) << message(d);
  EXPECT_EQ(end, out.size());
  // These positions are not stored. They follow from the offset: 8192 + 32 = 8224, plus prefix 16
  // = 8240, plus 4 * 3 table bytes = 8252.
  EXPECT_EQ(d->payload_off, 8224u);
  EXPECT_EQ(d->table_off, 8240u);
  EXPECT_EQ(d->table_end, 8252u);
  EXPECT_EQ(d->u_end, Nat(2));
  EXPECT_EQ(d->realm, Nat(5));  // realm and lane come from the page
  EXPECT_EQ(d->lane, 1);
  // The original was built with lane 0 while decode_one passes lane 1, so the context fields are
  // aligned before comparing the whole entry.
  e.realm = 5;
  e.lane = 1;
  EXPECT_EQ(*d, e);
}

TEST(DirCodec, DeleteEntriesCodeUAndBlockIdAsDeltas) {
  std::vector<DelEntry> es = {{10, 7}, {12, 5}};
  EXPECT_EQ(orvtest::hex(encode_all<DelEntry>(es)), "0a0e0203");  // u 10 then 2; bid +7, -2
  auto bytes = encode_all<DelEntry>(es);
  size_t pos = 0;
  auto a = DirCodec<DelEntry>::decode(bytes, pos, nullptr, Nat(1), 0);
  ASSERT_TRUE(a);
  // Continues at the position the first decode left and uses that result as predecessor. With
  // none, the stored 2 would be read as start 2 instead of 10 + 2.
  auto b = DirCodec<DelEntry>::decode(bytes, pos, &*a, Nat(1), 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, es[0]);
  EXPECT_EQ(*b, es[1]);
  EXPECT_EQ(pos, bytes.size());
}

// Sequences that stress each delta: equal starts, negative block and offset
// deltas, values past 2^64, the widest legal signed deltas, count 0, span 0.
TEST(DirCodec, EntrySequencesRoundTrip) {
  std::vector<DenseSegment> ds = {
      dense(1, 0, 9, 8192),                                  // count 0: u_end = u_start
      dense(1, 5, 12, 16384, 0, 7),                          // same start, larger block id
      dense(40, 1, 2, 8200),                                 // negative block and offset deltas
      dense(big(1), 3, uint64_t{1} << 63, 1ull << 40, 999),  // start 2^64
      dense(big(3), 1, kMax - 7, kMax - 63, 0),              // largest block id delta and offset
      dense(Nat::mul(big(1), big(1)), 1u << 20, kMax - 100, 8192, 5),
  };
  std::vector<SparseSegment> ss = {
      sparse(3, 3, 100, 8192),  // span 0
      sparse(3, big(50), 101, 8192 + 8 * 1000, 0, 0),
      sparse(big(2), big(2), 4, 24576, 200, 200),  // prefix == payload_len
      sparse(big(9), Nat::mul(big(9), Nat(3)), (1ull << 63), kMax - 255, 1, 150),
  };
  // Block deltas of 2^63 - 1 and -2^63, the widest there are.
  std::vector<DelEntry> del = {{1, 0}, {1, (uint64_t{1} << 63) - 1}, {2, 1}, {big(0), uint64_t{1} << 63}, {big(70), 0}};

  // Generic over the vector's element type, so one round trip covers the three entry kinds. A
  // failing ASSERT leaves only this lambda, and the remaining sequences are still checked.
  auto check = [](auto es) {
    using T = typename decltype(es)::value_type;
    auto bytes = encode_all<T>(es);
    size_t pos = 0;
    const T* prev = nullptr;
    std::vector<T> back;
    // prev points into back, so the storage must not move while entries are added. Without the
    // reserve, a push_back could reallocate and leave prev dangling.
    back.reserve(es.size());
    for (size_t i = 0; i < es.size(); ++i) {
      // Realm 5 and lane 0 are the defaults of the entry builders. They are not in the entry
      // bytes, so other values here would make the comparison fail.
      auto r = DirCodec<T>::decode(bytes, pos, prev, Nat(5), 0);
      ASSERT_TRUE(r) << "entry " << i << ": " << message(r);
      back.push_back(*r);
      prev = &back.back();
    }
    EXPECT_EQ(pos, bytes.size());
    EXPECT_EQ(back, es);
  };
  check(ds);
  check(ss);
  check(del);
}

// A delta a - b must fit a signed 64-bit value, so the range is lopsided: 2^63 - 1 upward but 2^63
// downward. The pair (2^64 - 1, 0) guards against wrapping arithmetic, which would turn that
// difference into -1 and accept it. Two huge values are fine if they lie close together, as with a
// difference of 5.
TEST(DirCodec, SignedDeltaBounds) {
  const uint64_t i64max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  struct Case {
    uint64_t a, b;
    bool ok;
  } cases[] = {
      {i64max, 0, true}, {i64max + 1, 0, false}, {0, uint64_t{1} << 63, true}, {0, (uint64_t{1} << 63) + 1, false},
      {kMax, 0, false},  {0, kMax, false},       {kMax, kMax - 5, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    auto r = put_delta(out, c.a, c.b);
    ASSERT_EQ(bool(r), c.ok) << c.a << " - " << c.b;
    if (!c.ok) {
      EXPECT_EQ(message(r), "block directory: delta out of range");
      continue;
    }
    // The written delta takes b back to a.
    DelEntry prev{1, c.b};
    Bytes in;
    // The leading 0 is the start delta, so the start stays at 1 and only the block id moves by the
    // delta under test.
    in.u(0).append(out);
    auto d = decode_one<DelEntry>(in.b, &prev);
    ASSERT_TRUE(d) << message(d);
    EXPECT_EQ(d->block_id, c.a);
  }
}

TEST(DirCodec, EncodeRefusals) {
  std::vector<uint8_t> out;
  // b starts at 9, after a at 10. Start deltas are written unsigned, so a falling start has no
  // encoding and has to be refused.
  DenseSegment a = dense(10, 1, 1, 8192), b = dense(9, 1, 2, 8200);
  EXPECT_EQ(message(DirCodec<DenseSegment>::encode(b, &a, out)), "block directory: entries not sorted");
  DelEntry da{big(4), 1}, db{big(3), 2};
  EXPECT_EQ(message(DirCodec<DelEntry>::encode(db, &da, out)), "block directory: entries not sorted");
  // Offsets are stored in units of 8 bytes. 8196 is 8192 + 4, and dividing it would lose the
  // remainder.
  DenseSegment odd = dense(10, 1, 1, 8196);
  EXPECT_EQ(message(DirCodec<DenseSegment>::encode(odd, nullptr, out)),
            "block directory: block offset 8196 not aligned");
  SparseSegment inv = sparse(10, 9, 1, 8192);
  EXPECT_EQ(message(DirCodec<SparseSegment>::encode(inv, nullptr, out)), "block directory: u_end < u_start");
  DenseSegment far = dense(10, 1, kMax, 8192);
  DenseSegment near = dense(11, 1, 0, 8192);
  // Going from block id 2^64 - 1 to 0 is a difference far below -2^63, although wrapped arithmetic
  // would make it look like +1.
  EXPECT_EQ(message(DirCodec<DenseSegment>::encode(near, &far, out)), "block directory: delta out of range");
  // Same start with a smaller block id is the page decoder's business.
  DelEntry same{big(4), 0};
  out.clear();
  EXPECT_TRUE(DirCodec<DelEntry>::encode(same, &da, out));
}

TEST(DirCodec, DecodeErrors) {
  // The largest number of 8-byte units whose byte offset still fits in 64 bits: (2^61 - 1) * 8 =
  // 2^64 - 8.
  const uint64_t units_max = (uint64_t{1} << 61) - 1;
  // Dense items: start, block delta, count, shape, offset delta, payload_len, prefix.
  auto dn = [](const Nat& u, uint64_t bidz, uint64_t count, uint64_t offz, uint64_t plen, uint64_t prefix) {
    // bidz and offz are raw zigzag values, so an odd number is negative. offz 2048 means +1024
    // units, which is byte 8192 when there is no previous entry.
    return Bytes().n(u).u(bidz).u(count).u(1).u(offz).u(plen).u(prefix).b;
  };
  // Sparse items: start, block delta, span, offset delta, payload_len, prefix, groups, cells.
  auto sp = [](const Nat& u, uint64_t offz, uint64_t plen, uint64_t prefix) {
    // The block delta is fixed at +1, the span at 0, and groups and cells at 1, leaving only the
    // start, offset, payload length and prefix to vary.
    return Bytes().n(u).u(2).u(0).u(offz).u(plen).u(prefix).u(1).u(1).b;
  };
  // Nine full bytes supply 63 one-bits and the tenth adds 2 shifted left by 63, which is 2^64. The
  // number is well formed but no longer fits in 64 bits.
  std::vector<uint8_t> too_long = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  // Limits are hit from both sides. With prefix 16, count 20 needs 16 + 4 * 21 = 100 bytes and
  // just fits, while count 21 needs 104. Count 2^62 - 1 makes the table size itself reach 2^64. A
  // sparse block at 2^64 - 40 has its payload at 2^64 - 8, so 9 payload bytes cross the end of the
  // address range.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool sparse_entry;
    std::string want;
  } cases[] = {
      {"dense ok at the exact table end", dn(1, 2, 20, 2048, 100, 16), false, "<ok>"},
      {"dense u_start 0", dn(0, 2, 2, 2048, 100, 16), false, "block directory: dense u_start = 0"},
      {"negative first block delta", dn(1, 1, 2, 2048, 100, 16), false, "block directory: delta out of range"},
      {"negative offset", dn(1, 2, 2, 1, 100, 16), false, "block directory: delta out of range"},
      {"offset units past 2^61 - 1", dn(1, 2, 2, 2 * (units_max + 1), 100, 16), false,
       "block directory: block offset out of range"},
      {"offset without room for the header", dn(1, 2, 2, 2 * units_max, 100, 16), false,
       "block directory: block offset out of range"},
      {"prefix overflows", dn(1, 2, 2, 2048, 100, kMax), false, "block directory: prefix out of range"},
      {"table past the payload", dn(1, 2, 21, 2048, 100, 16), false,
       "block directory: dense offset table outside the block"},
      {"count too large for a table", dn(1, 2, (1ull << 62) - 1, 2048, kMax, 0), false,
       "block directory: dense offset table outside the block"},
      {"table end overflows", dn(1, 2, (1ull << 62) - 2, 2048, kMax, kMax - 2048 * 8 - 32 - 10), false,
       "block directory: dense offset table outside the block"},
      {"cut inside an entry", Bytes().u(1).u(6).u(2).b, false, "VarUInt ends prematurely"},
      {"block delta too large", Bytes().u(1).append(too_long).b, false, "directory delta: value too large"},
      {"count too large", Bytes().u(1).u(2).append(too_long).b, false, "directory count: value too large"},
      {"shape too large", Bytes().u(1).u(2).u(0).append(too_long).b, false, "directory shape: value too large"},
      {"payload_len too large", Bytes().u(1).u(2).u(0).u(0).u(2048).append(too_long).b, false,
       "directory payload_len: value too large"},
      {"prefix too large", Bytes().u(1).u(2).u(0).u(0).u(2048).u(9).append(too_long).b, false,
       "directory prefix: value too large"},
      {"sparse ok", sp(1, 2048, 50, 50), true, "<ok>"},
      {"sparse prefix past payload", sp(1, 2048, 50, 51), true, "block directory: sparse prefix outside the block"},
      {"sparse u_start 0", sp(0, 2048, 50, 5), true, "block directory: sparse prefix outside the block"},
      {"sparse offset without room", sp(1, 2 * units_max, 50, 5), true, "block directory: block offset out of range"},
      {"sparse payload past 2^64", sp(1, 2 * (units_max - 4), 9, 5), true,
       "block directory: payload length out of range"},
      {"sparse groups too large", Bytes().u(1).u(2).u(0).u(0).u(9).u(0).append(too_long).b, true,
       "directory groups: value too large"},
      {"sparse cells too large", Bytes().u(1).u(2).u(0).u(0).u(9).u(0).u(1).append(too_long).b, true,
       "directory cells: value too large"},
  };
  for (const Case& c : cases) {
    // A nonzero start value, so that finding 0 later proves the decoder's position was reported
    // and had not moved.
    size_t end = 99;
    std::string got = c.sparse_entry ? message(decode_one<SparseSegment>(c.bytes, nullptr, &end))
                                     : message(decode_one<DenseSegment>(c.bytes, nullptr, &end));
    EXPECT_EQ(got, c.want) << c.name;
    if (got != "<ok>") {
      EXPECT_EQ(end, 0u) << c.name << ": failed decode moved the position";
    }
  }

  // Wrap-around above 2^64 - 1 against a previous entry.
  DelEntry top{7, kMax};
  // A raw value of 2 is +1, and one above 2^64 - 1 would wrap to block id 0. The decoder has to
  // check the sum as well as the delta.
  EXPECT_EQ(message(decode_one<DelEntry>(Bytes().u(0).u(2).b, &top)), "block directory: delta out of range");
  EXPECT_EQ(message(decode_one<DelEntry>(Bytes().u(0).b, &top)), "VarUInt ends prematurely");
}

// --- Pages ---

template <class T>
std::vector<uint8_t> page_bytes(const std::vector<T>& es, const Nat& realm = Nat(5), uint8_t lane = 0) {
  auto r = encode_page<T>(realm, lane, std::span<const T>(es));
  EXPECT_TRUE(r) << message(r);
  // On failure the expectation above has already recorded the error. The empty result avoids
  // dereferencing a failed Result and lets the calling test go on.
  return r ? *r : std::vector<uint8_t>();
}

TEST(Page, LayoutAndRoundTrip) {
  std::vector<DelEntry> del = {{10, 7}, {12, 5}};
  // The page header is the tag "DP17", kind 3 for deletes, the realm as a variable-length integer
  // (ac 02 is 300), one lane byte and the entry count. The entries follow directly.
  EXPECT_EQ(orvtest::hex(page_bytes(del, Nat(300), 1)),
            "44503137"
            "03"
            "ac02"
            "01"
            "02"
            "0a0e0203");

  // The ends are 7, 105 and 6. The second entry reaches past the third, so the running maximum
  // differs from the ends themselves. The last two share start 6, which is allowed because their
  // block ids rise from 4 to 30.
  std::vector<DenseSegment> ds = {dense(5, 3, 20, 8192, 16, 0, big(8), 1), dense(6, 100, 4, 8240, 8, 0, big(8), 1),
                                  dense(6, 1, 30, 9000 * 8, 8, 0, big(8), 1)};
  auto bytes = page_bytes(ds, big(8), 1);
  auto page = decode_page<DenseSegment>(bytes, summary(ds));
  ASSERT_TRUE(page) << message(page);
  EXPECT_EQ((*page)->entries, ds);
  // Prefix maxima of the ends: 7, 105, 105.
  EXPECT_EQ((*page)->max_end, (std::vector<Nat>{7, 105, 105}));
  EXPECT_TRUE(page_matches(**page, summary(ds)));

  // The block id falls from 3 to 2 here, which is fine because the starts differ. Block ids have
  // to rise only among entries with the same start.
  std::vector<SparseSegment> ss = {sparse(big(1), big(1000), 3, 8192, 12, 200, 0),
                                   sparse(big(2), big(3), 2, 8192, 12, 200, 0)};
  auto sb = page_bytes(ss, 0, 0);
  auto sp = decode_page<SparseSegment>(sb, summary(ss));
  ASSERT_TRUE(sp) << message(sp);
  EXPECT_EQ((*sp)->entries, ss);

  // Delete pages carry a realm that the entries ignore.
  auto dp = decode_page<DelEntry>(page_bytes(del, big(77)), summary(del));
  ASSERT_TRUE(dp) << message(dp);
  EXPECT_EQ((*dp)->entries, del);
}

TEST(Page, RandomPagesRoundTrip) {
  // The fixed seed gives the same number sequence on each run, so a failing round can be repeated.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    size_t n = 1 + rng() % kPageEntries;
    // Odd rounds start at 2^64 - 1 or just above, so their starts are beyond or about to cross the
    // 64-bit range, while even rounds stay small.
    Nat base = round % 2 ? big(rng() % 1000) : Nat(1 + rng() % 1000);
    std::vector<DenseSegment> ds;
    std::vector<SparseSegment> ss;
    std::vector<DelEntry> del;
    Nat u = base;
    for (size_t i = 0; i < n; ++i) {
      u = Nat::add_u64(u, rng() % 3);  // repeats allowed; block ids then rise
      // About a third of the ids jump to around 2^62. This forces large deltas in both directions
      // that still fit a signed 64-bit value.
      uint64_t bid = rng() % 3 == 0 ? (uint64_t{1} << 62) + i : 1000 + i * 3 + rng() % 3;
      // Entries with the same start need strictly rising block ids or the page decoder refuses
      // them, so the drawn id is replaced by one that is 1 to 5 above the previous.
      if (!ds.empty() && ds.back().u_start == u) bid = ds.back().block_id + 1 + rng() % 5;
      // Multiples of 8 beginning at 8 * 1024 = 8192, as the encoder requires aligned offsets.
      uint64_t off = 8 * (1024 + rng() % 1000000);
      ds.push_back(dense(u, rng() % 50, bid, off, rng() % 40, rng() % 9, big(3), 1));
      // The prefix is at most 19 and the payload at least 20 bytes, so the data start stays inside
      // the block.
      ss.push_back(sparse(u, Nat::add_u64(u, rng() % 500), bid, off, rng() % 20, 20 + rng() % 30, big(3), 1));
      del.push_back({u, bid});
    }
    auto d = decode_page<DenseSegment>(page_bytes(ds, big(3), 1), summary(ds));
    ASSERT_TRUE(d) << message(d);
    EXPECT_EQ((*d)->entries, ds);
    auto s = decode_page<SparseSegment>(page_bytes(ss, big(3), 1), summary(ss));
    ASSERT_TRUE(s) << message(s);
    EXPECT_EQ((*s)->entries, ss);
    auto x = decode_page<DelEntry>(page_bytes(del), summary(del));
    ASSERT_TRUE(x) << message(x);
    EXPECT_EQ((*x)->entries, del);
  }
}

TEST(Page, DecodeErrors) {
  std::vector<DelEntry> two = {{10, 7}, {12, 5}};
  PageRef ref = summary(two, 16384);
  auto good = page_bytes(two);
  // Changes one byte of the valid page. Realm 5 takes a single byte, so the positions are: 0 to 3
  // tag, 4 kind, 5 realm, 6 lane, 7 count, and 8 onward the entries.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  // Both vectors break the page's order rule at an equal start: one repeats the key, the other
  // lowers the block id. The entry encoder accepts them because it only insists that starts do not
  // fall.
  std::vector<DelEntry> dup = {{5, 9}, {5, 9}}, down = {{5, 9}, {5, 8}};
  // One more than the 32 entries a page may hold.
  std::vector<DelEntry> many(33);
  for (size_t i = 0; i < many.size(); ++i) many[i] = {i + 1, i};
  // Writes the header by hand around encoded entries, because encode_page refuses 33 entries and
  // the decoder's own limit would otherwise not be reached.
  auto encode_unchecked = [](const std::vector<DelEntry>& es) {
    return Bytes().tag("DP17").raw({3, 5, 0}).u(es.size()).append(encode_all<DelEntry>(es)).b;
  };
  // These summaries agree with the page on the count, so the refusal must come from the 1 to 32
  // limit itself and not from a mismatch.
  PageRef ref33 = summary(many, 16384);
  PageRef ref0 = ref;
  ref0.count = 0;
  // Copies the valid summary and alters it through f, so that a case differs from the good one in
  // a single field.
  auto other = [&](auto f) {
    PageRef r = ref;
    f(r);
    return r;
  };
  std::vector<uint8_t> too_long = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};

  // Order of checks matters to the expected text. Six bytes are reported as a wrong tag although
  // the tag is right, since the page is too short; the seven-byte case gets past that and fails at
  // the lane. In the cut realm both bytes have the continuation bit set, so the number never ends.
  // Kind, lane and count are judged before the entries.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    PageRef ref;
    std::string want;
  } cases[] = {
      {"good", good, ref, "<ok>"},
      {"six bytes", Bytes().tag("DP17").raw({3, 5}).b, ref, "block directory: page at byte 16384: wrong tag"},
      {"wrong tag", with(1, 'Q'), ref, "block directory: page at byte 16384: wrong tag"},
      {"other kind", with(4, 1), ref, "block directory: page at byte 16384: kind 1 expected 3"},
      {"kind zero", with(4, 0), ref, "block directory: page at byte 16384: kind 0 expected 3"},
      {"realm cut", Bytes().tag("DP17").raw({3, 0x85, 0x85}).b, ref, "VarUInt ends prematurely"},
      {"no lane byte", Bytes().tag("DP17").raw({3, 0x85, 0x01}).b, ref, "block directory: page truncated"},
      {"lane 2", with(6, 2), ref, "block directory: page lane invalid"},
      {"count too large", Bytes().tag("DP17").raw({3, 5, 0}).append(too_long).b, ref,
       "directory page entries: value too large"},
      {"count against summary", good, other([](PageRef& r) { r.count = 3; }),
       "block directory: page at byte 16384: 2 entries, summary says 3"},
      {"33 entries", encode_unchecked(many), ref33, "block directory: page at byte 16384: 33 entries, summary says 33"},
      {"0 entries", with(7, 0), ref0, "block directory: page at byte 16384: 0 entries, summary says 0"},
      {"entry cut", std::vector<uint8_t>(good.begin(), good.end() - 1), ref, "VarUInt ends prematurely"},
      {"same key twice", encode_unchecked(dup), summary(dup, 16384), "block directory: page entries not sorted"},
      {"block id falls at one start", encode_unchecked(down), summary(down, 16384),
       "block directory: page entries not sorted"},
      {"trailing byte", Bytes().append(good).raw({0}).b, ref, "block directory: page trailing bytes"},
      {"other max block", good, other([](PageRef& r) { r.max_block = 6; }),
       "block directory: page at byte 16384 contradicts its summary"},
      {"other first start", good, other([](PageRef& r) { r.first_start = 11; }),
       "block directory: page at byte 16384 contradicts its summary"},
      {"other max end", good, other([](PageRef& r) { r.max_end = big(12); }),
       "block directory: page at byte 16384 contradicts its summary"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(decode_page<DelEntry>(c.bytes, c.ref)), c.want) << c.name;

  // Entry errors of dense and sparse pages pass through unchanged.
  std::vector<DenseSegment> ds = {dense(1, 1, 3, 8192)};
  auto db = page_bytes(ds);
  db[8] = 0;  // the first entry's start
  EXPECT_EQ(message(decode_page<DenseSegment>(db, summary(ds))), "block directory: dense u_start = 0");
  std::vector<SparseSegment> ss = {sparse(1, 2, 3, 8192)};
  // The kind byte is compared before any entry is read, so sparse entries are not misread as dense
  // ones.
  EXPECT_EQ(message(decode_page<DenseSegment>(page_bytes(ss), summary(ss))),
            "block directory: page at byte 8192: kind 2 expected 1");
}

TEST(Page, MatchesItsSummaryOnly) {
  // The ranges are 4..13 and 5..6, so the summary records 13 as the largest end and 9 as the
  // largest block id.
  std::vector<DenseSegment> ds = {dense(4, 10, 8, 8192), dense(5, 2, 9, 8256)};
  Page<DenseSegment> page = Page<DenseSegment>::make(ds);
  PageRef ref = summary(ds);
  EXPECT_TRUE(page_matches(page, ref));
  auto changed = [&](auto f) {
    PageRef r = ref;
    f(r);
    return page_matches(page, r);
  };
  EXPECT_FALSE(changed([](PageRef& r) { r.count = 1; }));
  EXPECT_FALSE(changed([](PageRef& r) { r.first_start = 5; }));
  EXPECT_FALSE(changed([](PageRef& r) { r.max_end = 6; }));  // the last end is not the largest
  EXPECT_FALSE(changed([](PageRef& r) { r.max_block = 8; }));
  EXPECT_TRUE(changed([](PageRef& r) { r.offset = 1 << 20; }));  // the offset only names the page
  // The count agrees with the empty page, yet it must not match: a page without entries is not
  // valid, so there are no bounds to compare.
  PageRef none = ref;
  none.count = 0;
  EXPECT_FALSE(page_matches(Page<DenseSegment>::make({}), none));
}

// --- Page writer ---

TEST(PageWriter, WritesPagesOf32AndTheRestAtFinish) {
  MemSink sink;
  PageWriter<DelEntry> w(big(2), 1);
  for (uint64_t i = 0; i < 33; ++i) {
    // push only collects and has no access to the sink, so the caller must emit once a page is
    // full. Starts rise from 2^64 - 1 while block ids fall from 100 to 68.
    w.push({Nat::add_u64(big(0), i), 100 - i});
    if (w.pending() == kPageEntries) {
      ASSERT_TRUE(w.emit(sink));
    }
  }
  EXPECT_EQ(sink.blocks.size(), 1u);
  // finish consumes the writer, writes the one entry still pending as a short page and returns the
  // part with its page list.
  auto part = std::move(w).finish(sink);
  ASSERT_TRUE(part) << message(part);
  EXPECT_EQ(part->kind, kPartDel);
  EXPECT_EQ(part->realm, big(2));
  EXPECT_EQ(part->lane, 1);
  ASSERT_EQ(part->pages.size(), 2u);
  const PageRef& a = part->pages[0];
  EXPECT_EQ(a.count, 32u);
  EXPECT_EQ(a.first_start, big(0));
  // A delete entry covers a single unit, so its end equals its start and the page's largest end is
  // that of entry 31.
  EXPECT_EQ(a.max_end, Nat::add_u64(big(0), 31));
  EXPECT_EQ(a.max_block, 100u);
  EXPECT_EQ(a.offset, 8192u);
  const PageRef& b = part->pages[1];
  EXPECT_EQ(b.count, 1u);
  // The first page took ids 100 down to 69, which leaves 68. Each page's maximum starts afresh.
  EXPECT_EQ(b.max_block, 68u);
  // The second page begins where the first block ends, padding included.
  EXPECT_EQ(b.offset, format::block_end(8192, sink.blocks[8192].size()));
  for (const PageRef& r : part->pages) {
    auto p = decode_page<DelEntry>(sink.blocks.at(r.offset), r);
    EXPECT_TRUE(p) << message(p);
  }
}

TEST(PageWriter, SummaryTakesTheLargestEndAndBlockId) {
  MemSink sink;
  PageWriter<DenseSegment> w(5, 0);
  w.push(dense(3, 100, 50, 8192));  // ends at 102, the largest
  w.push(dense(4, 1, 70, 8512));
  w.push(dense(9, 2, 60, 8600));
  ASSERT_TRUE(w.emit(sink));
  ASSERT_EQ(w.pages().size(), 1u);
  EXPECT_EQ(w.pages()[0].first_start, Nat(3));
  EXPECT_EQ(w.pages()[0].max_end, Nat(102));
  // The largest id comes from the second entry and the largest end from the first, so neither can
  // be taken from the last entry.
  EXPECT_EQ(w.pages()[0].max_block, 70u);
  EXPECT_EQ(w.pending(), 0u);
  ASSERT_TRUE(w.emit(sink));  // nothing pending: no block
  EXPECT_EQ(sink.blocks.size(), 1u);
}

TEST(PageWriter, EmptyWriterWritesNothing) {
  MemSink sink;
  PageWriter<SparseSegment> w(5, 0);
  // finish with nothing pending succeeds and returns a part with its kind but no pages, since a
  // page of 0 entries would be refused.
  auto part = std::move(w).finish(sink);
  ASSERT_TRUE(part);
  EXPECT_TRUE(part->pages.empty());
  EXPECT_EQ(part->kind, kPartSparse);
  EXPECT_TRUE(sink.blocks.empty());
}

TEST(PageWriter, FailedEmitChangesNothing) {
  MemSink sink;
  PageWriter<DenseSegment> w(5, 0);
  w.push(dense(3, 1, 1, 8192));
  ASSERT_TRUE(w.emit(sink));
  w.push(dense(4, 1, 2, 8192));
  w.push(dense(5, 1, 3, 8200));

  // The sink refuses one write. The entries must stay pending and no page reference may be added,
  // or the writer would lose data or point to a block that was never written.
  sink.fail_next = true;
  EXPECT_EQ(message(w.emit(sink)), "disk full");
  EXPECT_EQ(w.pending(), 2u);
  EXPECT_EQ(w.pages().size(), 1u);

  w.push(dense(6, 1, 4, 8204));  // not aligned: refused before anything is written
  EXPECT_EQ(message(w.emit(sink)), "block directory: block offset 8204 not aligned");
  EXPECT_EQ(w.pending(), 3u);
  // The sink's failure flag was already used up, so a write would have gone through. Still one
  // block shows that the whole page is encoded before the sink is called.
  EXPECT_EQ(sink.blocks.size(), 1u);
}

TEST(PageWriter, RefusesPagesThatWouldNotReadBack) {
  MemSink sink;
  PageWriter<DelEntry> over(5, 0);
  for (uint64_t i = 0; i < 33; ++i) over.push({i + 1, i});
  EXPECT_EQ(message(over.emit(sink)), "block directory: page of 33 entries");
  // Refusal leaves the entries in place instead of writing the first 32 and keeping the rest.
  EXPECT_EQ(over.pending(), 33u);

  // A page that starts before the previous page of the writer.
  PageWriter<DelEntry> back(5, 0);
  back.push({10, 1});
  ASSERT_TRUE(back.emit(sink));
  // The writer checks order across pages too. The pending page is sorted on its own, but it starts
  // at 9 after a page that starts at 10.
  back.push({9, 2});
  EXPECT_EQ(message(back.emit(sink)), "block directory: entries not sorted");
  EXPECT_EQ(back.pages().size(), 1u);

  std::vector<DelEntry> none;
  EXPECT_EQ(message(encode_page<DelEntry>(5, 0, none)), "block directory: page of 0 entries");
  EXPECT_EQ(sink.blocks.size(), 1u);
}

// --- Runs ---

PartOut part_of(uint8_t kind, const Nat& realm, uint8_t lane, std::vector<PageRef> pages) {
  return PartOut{kind, realm, lane, std::move(pages)};
}

// The arguments are in a different order from the fields of PageRef: offset and count come first
// here, while the struct begins with first start and largest end.
PageRef pref(uint64_t off, uint32_t count, const Nat& first, const Nat& max_end, uint64_t max_block) {
  return PageRef{first, max_end, off, max_block, count};
}

TEST(Run, EncodesAndDecodes) {
  // The tag "DR17", level 5 and zero parts.
  EXPECT_EQ(orvtest::hex(encode_run(5, {})), "445231370500");
  std::vector<PartOut> parts = {
      part_of(kPartDense, 7, 0,
              {pref(8192, 32, 1, 40, 9), pref(8192 + 512, 1, 40, 40, 3), pref(1 << 30, 17, big(5), big(900), kMax)}),
      part_of(kPartSparse, big(1), 1, {pref(8192 * 3, 2, 3, 3, 0)}),
      part_of(kPartDel, 0, 1, {}),
  };
  // Uses the largest level that fits in 32 bits. The decoder is told the run lies at 2^31, because
  // page offsets have to be below the run and the highest one above is 2^30.
  auto bytes = encode_run(uint32_t{0xFFFFFFFF}, parts);
  auto r = decode_run(bytes, uint64_t{1} << 31);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->first, 0xFFFFFFFFu);
  EXPECT_EQ(r->second, parts);
}

TEST(Run, DecodeErrors) {
  // Pages must lie in front of the run that lists them, so this offset is the upper bound for the
  // page references below.
  const uint64_t run_at = 65536;
  auto head = [](uint64_t nparts) { return Bytes().tag("DR17").u(0).u(nparts); };
  // A page reference is five numbers: offset in units of 8, entry count, two for the first start
  // and the largest end, and the largest block id. b is taken by value, and the auto return type
  // makes a copy, so the result does not refer to the dead parameter.
  auto page = [](Bytes b, uint64_t off8, uint64_t count) { return b.u(off8).u(count).u(1).u(0).u(4); };
  // One part of kind 1, realm 5 and lane 0 that holds a single page. off8 1024 is byte 8192, the
  // lowest offset a page may have.
  auto one = [&](uint64_t off8, uint64_t count) { return page(head(1).raw({1, 5, 0}).u(1), off8, count).b; };
  auto two = [&](uint64_t off8a, uint64_t off8b) {
    return page(page(head(1).raw({1, 5, 0}).u(2), off8a, 1), off8b, 1).b;
  };
  std::vector<uint8_t> too_long = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  std::string invalid = "block directory: run at byte 65536: page reference invalid";
  // Offsets are tested on both sides of their bounds: 1023 units is byte 8184, before the first
  // block, and 8192 units is byte 65536, the run itself, while 8191 units still passes. Twelve
  // pages claimed in a block of ten bytes are refused from the count alone, but one claimed page
  // gets as far as reading its first number.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {"empty", {}, "block directory: run at byte 65536: wrong tag"},
      {"three bytes", Bytes().raw({'D', 'R', '1'}).b, "block directory: run at byte 65536: wrong tag"},
      {"page tag", Bytes().tag("DP17").u(0).u(0).b, "block directory: run at byte 65536: wrong tag"},
      {"no level", Bytes().tag("DR17").b, "VarUInt ends prematurely"},
      {"level 2^32 - 1", Bytes().tag("DR17").u(0xFFFFFFFF).u(0).b, "<ok>"},
      {"level 2^32", Bytes().tag("DR17").u(uint64_t{1} << 32).u(0).b, "block directory: run level"},
      {"level too large", Bytes().tag("DR17").append(too_long).b, "run level: value too large"},
      {"parts too large", Bytes().tag("DR17").u(0).append(too_long).b, "run parts: value too large"},
      {"no kind", head(1).b, "block directory: run truncated"},
      {"kind 0", head(1).raw({0, 5, 0, 0}).b, "block directory: run part kind invalid"},
      {"kind 4", head(1).raw({4, 5, 0, 0}).b, "block directory: run part kind invalid"},
      {"no realm", head(1).raw({1}).b, "VarUInt ends prematurely"},
      {"no lane", head(1).raw({1, 5}).b, "block directory: run truncated"},
      {"lane 2", head(1).raw({1, 5, 2, 0}).b, "block directory: run part lane invalid"},
      {"pages too large", head(1).raw({1, 5, 0}).append(too_long).b, "run pages: value too large"},
      {"pages past the block", head(1).raw({1, 5, 0}).u(12).b, "block directory: run page count exceeds the block"},
      {"pages cut", head(1).raw({1, 5, 0}).u(1).b, "VarUInt ends prematurely"},
      {"offset too large", head(1).raw({1, 5, 0}).u(1).append(too_long).b, "page offset: value too large"},
      {"offset past 2^61 - 1", head(1).raw({1, 5, 0}).u(1).u(uint64_t{1} << 61).u(1).u(0).u(0).u(0).b,
       "block directory: page offset"},
      {"entries too large", head(1).raw({1, 5, 0}).u(1).u(1024).append(too_long).b, "page entries: value too large"},
      {"max block too large", head(1).raw({1, 5, 0}).u(1).u(1024).u(1).u(0).u(0).append(too_long).b,
       "page max block id: value too large"},
      {"first page at 8192", one(1024, 1), "<ok>"},
      {"page at 8184", one(1023, 1), invalid},
      {"page at the run", one(run_at / 8, 1), invalid},
      {"page just before the run", one(run_at / 8 - 1, 32), "<ok>"},
      {"0 entries", one(1024, 0), invalid},
      {"33 entries", one(1024, 33), invalid},
      {"second page at the same offset", two(1024, 1024), invalid},
      {"second page before the first", two(1100, 1099), invalid},
      {"second page after the first", two(1024, 1025), "<ok>"},
      {"trailing byte", Bytes().append(one(1024, 1)).raw({0}).b, "block directory: run trailing bytes"},
      {"parts missing", head(2).raw({1, 5, 0, 0}).b, "block directory: run truncated"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(decode_run(c.bytes, run_at)), c.want) << c.name;

  // Offsets rise within a part only: a new part may start lower again.
  auto b = page(page(head(2).raw({1, 5, 0}).u(1), 2000, 1).raw({2, 5, 0}).u(1), 1024, 1).b;
  // The first part's page is at 2000 * 8 = 16000 and the second part's at 8192, so the check for
  // rising offsets has to restart with each part.
  EXPECT_EQ(message(decode_run(b, run_at)), "<ok>");
}

// --- Root ---

TEST(Root, FrameAndText) {
  auto frame = encode_root_frame("{\"a\":1}");
  // The tag "DT17", then the text length 7 in one byte, then the text itself.
  EXPECT_EQ(orvtest::hex(frame), "4454313707" + orvtest::hex(orvtest::bytes("{\"a\":1}")));
  // The second argument is where the text begins: four tag bytes and one length byte.
  auto v = root_json(frame, 5);
  ASSERT_TRUE(v) << message(v);
  EXPECT_EQ(*v, *val::Val::from_json("{\"a\":1}"));

  std::string long_text(200, 'x');
  auto lf = encode_root_frame(long_text);
  // A length byte carries seven bits, so 200 needs two of them and the text would begin at 6.
  EXPECT_EQ(lf.size(), 4 + 2 + 200u);  // two-byte length
}

TEST(Root, TextChecks) {
  auto root = [](const std::string& text) {
    // The text is the last thing in the frame, so its start can be found from the end whether the
    // length took one byte or two.
    auto f = encode_root_frame(text);
    return message(root_json(f, f.size() - text.size()));
  };
  // One digit run at the limit of 1000 and one just above it.
  std::string d1000(1000, '7'), d1001(1001, '7');
  auto parsed = val::Val::from_json("[" + d1000 + "]");
  ASSERT_TRUE(parsed);
  auto ok = encode_root_frame("[" + d1000 + "]");
  // The text is 1002 bytes long with its brackets, so the length takes two bytes and the text
  // begins at 6.
  auto v = root_json(ok, 5 + 1);  // a two-byte length
  ASSERT_TRUE(v) << message(v);
  EXPECT_EQ(*v, *parsed);
  EXPECT_EQ(root("[" + d1001 + "]"), "block directory: root number too long");
  EXPECT_EQ(root("\"" + d1001 + "\""), "block directory: root number too long");  // counted in strings too
  EXPECT_EQ(root("\"" + d1000 + "x" + d1000 + "\""), "<ok>");                     // each run counts on its own
  // C3 opens a two-byte character, but 28 is an ordinary "(" and not a continuation byte.
  EXPECT_EQ(root("{\"a\":\"\xC3\x28\"}"), "block directory: root UTF-8");
  // The parser's own errors pass through without the directory prefix.
  std::string bad = root("{\"a\":");
  EXPECT_NE(bad, "<ok>");
  EXPECT_EQ(bad.find("block directory"), std::string::npos) << bad;
}

// --- Damaged directory blocks ---

// A file image holding blocks back to back from 8192 on.
struct Image {
  // The zeros stand for the area before the first block, so offsets in this image equal positions
  // in the vector.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(8192, 0);
  int reads = 0;

  uint64_t add(uint8_t kind, std::vector<uint8_t> payload) {
    uint64_t off = bytes.size();
    auto h = format::pack_block_header(kind, 7, payload, 0);
    bytes.insert(bytes.end(), h.begin(), h.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Zero-pads to the block's end. A 9-byte payload gives 32 + 9 = 41 bytes, padded to 48, and
    // the next block starts there.
    bytes.resize(format::block_end(off, payload.size()), 0);
    return off;
  }
  // Returns a view into bytes, so it shows later edits to the image and becomes invalid when add
  // makes the vector grow.
  std::span<const uint8_t> header(uint64_t off) const { return std::span<const uint8_t>(bytes).subspan(off, 32); }
  // The returned function keeps a pointer to this image, which must outlive it. It counts refused
  // reads as well as successful ones.
  ReadFn reader() {
    return [this](uint64_t off, std::span<uint8_t> buf) {
      ++reads;
      // Compares against the remaining length after checking off. The sum off + buf.size() could
      // wrap for offsets near 2^64 and seem to be in range.
      if (off > bytes.size() || buf.size() > bytes.size() - off) return false;
      std::memcpy(buf.data(), bytes.data() + off, buf.size());
      return true;
    };
  }
};

TEST(DamagedDirectory, RecognisesDirectoryBlocks) {
  Image img;
  auto page = orvtest::bytes("DP17xxxxx");  // 9 bytes: the block ends at +48
  // Three blocks back to back at 8192, 8240 and 8280, ending at 8320. Block c ends at the limit,
  // while a and b are each followed by another header.
  uint64_t a = img.add(format::kDirectory, page);
  uint64_t b = img.add(format::kDirectory, orvtest::bytes("DR17"));
  uint64_t c = img.add(format::kDirectory, orvtest::bytes("DT17{}"));
  uint64_t end = img.bytes.size();
  ASSERT_EQ(b, a + 48);

  // Next header valid.
  EXPECT_EQ(damaged_directory_extent(img.reader(), a, img.header(a), end), std::make_pair(true, a + 48));
  // At the limit, even with a broken payload CRC.
  img.bytes[c + 32 + 5] ^= 1;
  EXPECT_EQ(damaged_directory_extent(img.reader(), c, img.header(c), end), std::make_pair(true, end));
  // Not at the limit, next header broken: the payload CRC decides.
  img.bytes[c] = 'X';
  EXPECT_EQ(damaged_directory_extent(img.reader(), b, img.header(b), end), std::make_pair(true, c));
  img.bytes[b + 32 + 3] = '8';  // "DR18": no directory tag
  EXPECT_FALSE(damaged_directory_extent(img.reader(), b, img.header(b), end).first);
  img.bytes[b + 32 + 3] = '7';
  // A copy, so that the changed checksum reaches the function through the header argument while
  // the image stays as it is.
  auto hb = std::vector<uint8_t>(img.header(b).begin(), img.header(b).end());
  hb[24] ^= 1;  // payload CRC no longer matches
  EXPECT_FALSE(damaged_directory_extent(img.reader(), b, hb, end).first);
  // A limit closer than the next header's 32 bytes: the CRC still decides.
  EXPECT_EQ(damaged_directory_extent(img.reader(), b, img.header(b), c + 31), std::make_pair(true, c));

  // The next header fills the file to the limit exactly.
  Image two;
  uint64_t d = two.add(format::kDirectory, orvtest::bytes("DT17{}"));
  // An empty payload makes this block a bare 32-byte header, so the image ends directly behind it.
  uint64_t e = two.add(format::kSystemRecord, {});
  ASSERT_EQ(two.bytes.size(), e + 32);
  // With the checksum gone and the limit beyond the block's end, only the following header can
  // confirm the length. It occupies the last 32 bytes before the limit and must still be read.
  two.bytes[d + 32 + 4] ^= 1;  // payload CRC broken
  EXPECT_EQ(damaged_directory_extent(two.reader(), d, two.header(d), e + 32), std::make_pair(true, e));
  two.bytes[e + 8] ^= 1;  // and the next header too
  EXPECT_FALSE(damaged_directory_extent(two.reader(), d, two.header(d), e + 32).first);
}

TEST(DamagedDirectory, RefusesOtherBlocks) {
  Image img;
  uint64_t a = img.add(format::kDirectory, orvtest::bytes("DP17"));
  uint64_t other = img.add(format::kData, orvtest::bytes("DP17"));
  uint64_t tagless = img.add(format::kDirectory, orvtest::bytes("D28D...."));
  uint64_t end = img.bytes.size();
  // Hands f a copy of a block's header to alter, so the image keeps its valid blocks from one case
  // to the next.
  auto hdr = [&](uint64_t off, auto f) {
    std::vector<uint8_t> h(img.header(off).begin(), img.header(off).end());
    f(h);
    return h;
  };
  // Builds a modifier that overwrites the payload length, an 8-byte field at byte 16 of the
  // header.
  auto len = [](uint64_t v) { return [v](std::vector<uint8_t>& h) { format::put_u64(h.data() + 16, v); }; };

  EXPECT_TRUE(damaged_directory_extent(img.reader(), a, img.header(a), end).first);
  EXPECT_FALSE(damaged_directory_extent(img.reader(), other, img.header(other), end).first);
  EXPECT_FALSE(damaged_directory_extent(img.reader(), tagless, img.header(tagless), end).first);
  EXPECT_FALSE(damaged_directory_extent(img.reader(), a, hdr(a, [](auto& h) { h[0] = 'X'; }), end).first);
  EXPECT_FALSE(damaged_directory_extent(img.reader(), a, img.header(a).first(31), end).first);
  // A length of 3 cannot hold the four-byte tag.
  EXPECT_FALSE(damaged_directory_extent(img.reader(), a, hdr(a, len(3)), end).first);

  // Lengths: the block must end within the limit, and at most 256 MiB.
  img.reads = 0;
  uint64_t huge_limit = uint64_t{1} << 40;
  // 268435457 is 2^28 + 1, one byte over 256 MiB. The limit of 2^40 leaves plenty of room, so the
  // size cap alone has to refuse it.
  EXPECT_FALSE(damaged_directory_extent(img.reader(), a, hdr(a, len(268435457)), huge_limit).first);
  // The limit falls directly behind the header and leaves no room for the four payload bytes.
  EXPECT_FALSE(damaged_directory_extent(img.reader(), a, img.header(a), a + 32).first);
  // Adding a length this close to 2^64 to the offset would wrap to a small number that appears to
  // lie within the limit.
  EXPECT_FALSE(damaged_directory_extent(img.reader(), a, hdr(a, len(kMax - 10)), huge_limit).first);
  EXPECT_FALSE(damaged_directory_extent(img.reader(), kMax - 40, img.header(a), kMax).first);
  // Here the header alone reaches 2^64: the offset is 2^64 - 32, so adding 32 wraps to 0.
  EXPECT_FALSE(damaged_directory_extent(img.reader(), kMax - 31, img.header(a), kMax).first);
  EXPECT_EQ(img.reads, 0);  // refused before reading

  // The payload cannot be read.
  auto no_read = [](uint64_t, std::span<uint8_t>) { return false; };
  // Header and limit are the ones accepted above, so the result depends on the read alone. Without
  // the payload's tag the block cannot be recognised, and a failed read counts as a refusal.
  EXPECT_FALSE(damaged_directory_extent(no_read, a, img.header(a), end).first);
}

}  // namespace
}  // namespace orvdb::db::directory
