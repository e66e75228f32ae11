/*
 * Tests how sparse blocks are read back: from a block's payload to its group index, from the index
 * to the record of one u, and from the record to its cells. Payloads are built by hand and
 * appended through a fixture that owns a temporary database with realm 1 and two declared fields;
 * results are mostly compared as text, errors included. Later tests take blocks from the real
 * writer and hold them against the hand-built bytes, the cached index and a file with single bytes
 * flipped. The cache tests rely on counters and entry sizes read under CacheGuard.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/sp28_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/vindex.h"
#include "engine/schema/db.h"
#include "engine/schema/defs_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/storage/db_testutil.h"
#include "engine/storage/format.h"
#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using codec::TypeCode;
using defs_test::D;
using defs_test::L;
using defs_test::N;
using lifecycle_test::outcome;
using nat::Nat;
using sparse::CellInput;
using sparse_test::append_sp28;
using sparse_test::Built;
using sparse_test::cat;
using sparse_test::head;
using sparse_test::payload;
using sparse_test::Prefix;
using sparse_test::record;
using sparse_test::vu;
using val::Val;
using Bytes = std::vector<uint8_t>;

// 2^70, a number 71 bits long. It does not fit a 64-bit integer as a u or as a delta, and its bit
// length enters the expected cache charge further down.
const Nat kNat2_70 = N("1180591620717411303424");

// Replaces from left to right. `from` must not be empty: an empty pattern matches at every
// position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
  // again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// ---- hand-built "SP28" payloads ----------------------------------------------

// The encoding of x in type t.
Bytes enc(TypeCode t, const Val& x) {
  codec::FieldDef f;
  f.name = "x";
  f.type = t;
  Bytes out;
  auto r = codec::encode_raw(f, t, x, out);
  // EXPECT is used because gtest's ASSERT macros need a void function. After a failure the test
  // goes on with whatever bytes were produced.
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

// The group stream of the records (ascending u), and where each record's
// bytes start in it.
struct Stream {
  Bytes bytes;
  std::vector<uint64_t> at;
};
// Each group is the delta of u, the record's length and the record. For the three records of
// Sample (9, 7 and 3 or more bytes long) the starts are 2, 13 and 31: the third delta, 2^70 - 7,
// takes ten varint bytes and its length one.
Stream stream(const std::vector<std::pair<Nat, Bytes>>& recs) {
  Stream s;
  for (size_t i = 0; i < recs.size(); ++i) {
    // The first delta is 0 because the first u already stands in the prefix as u_lo. The
    // subtraction is dereferenced unchecked, so the records must ascend; a repeated u would give
    // delta 0, which the reader refuses for later groups.
    const Nat delta = i == 0 ? Nat(0) : *Nat::checked_sub(recs[i].first, recs[i - 1].first);
    delta.put_vu(s.bytes);
    nat::put_vu64(s.bytes, recs[i].second.size());
    s.at.push_back(s.bytes.size());
    // Taken after the delta and the length are written, so it points at the record's first byte
    // and not at the group's.
    s.bytes.insert(s.bytes.end(), recs[i].second.begin(), recs[i].second.end());
  }
  return s;
}

// The fields of realm 1 that the records below rely on: v2 u16, v5 i8 with
// labels. v9 has no field.
void declare(Db& db) {
  auto e2 = schema::ExtensionDef::make(Nat(1), Nat(2), "u16", "e2", Val(), "");
  auto e5 = schema::ExtensionDef::make(Nat(1), Nat(5), "i8", "e5", Val(val::Dict({{"lo", -1}, {"hi", 1}})), "");
  // A failed assertion leaves only this function. The calling test then carries on without the
  // fields, and cells that carry no type byte of their own fail to decode.
  ASSERT_TRUE(e2 && e5);
  db.install_extension(std::move(*e2));
  db.install_extension(std::move(*e5));
}

struct SparseReadFx {
  orvtest::TempDir dir;
  // Declared after `dir` so that it is destroyed first: the database closes before its directory
  // is removed.
  std::unique_ptr<Db> db = db_test::make_db<db::Db>(dir.path());

  SparseReadFx() {
    EXPECT_EQ(outcome(db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
    declare(*db);
  }

  // Appends the payload as a block and answers the entry that describes it.
  SparseSegment put(const Prefix& p, const Built& b, uint8_t lane = 0, uint8_t kind = sparse::kBlockKind) {
    return append_sp28(*db, p, b, lane, kind);
  }

  // The counter only has meaning as a difference. Tests read it before and after a call to tell a
  // cache hit (unchanged) from a fresh load (one more).
  uint64_t block_loads() {
    CacheGuard g(*db->caches);
    return g->block_loads;
  }
  // A block counts as forgotten only when both lookups return null; checking one of them would
  // miss a block still held by the other.
  bool block_known(uint64_t off) {
    CacheGuard g(*db->caches);
    return g->blocks.remembered(off) != nullptr || g->blocks.cached(off) != nullptr;
  }
};

// A block of three u groups in realm 1: explicit types, declared types,
// None values and tombstones, and a u beyond 64 bits.
struct Sample {
  std::vector<std::pair<Nat, Bytes>> recs;
  Prefix prefix;
  // The decoded cells of each u, as text.
  std::vector<std::string> want;

  // head() takes the distance from the previous v and three flag bits: 1 for a tombstone, 2 for an
  // own type, 4 for None. In u 7 the distances 2, 3 and 2 give v2, v5 and v7. A type byte follows
  // a head with bit 2 set unless the cell is a tombstone, which is why the last head of u 2^70 has
  // none.
  Sample() {
    // u 3: v1 utf8 "hi" and v4 u8 7, both with a type byte.
    const Bytes u3 = cat({head(1, 2), {14}, enc(TypeCode::Utf8, "hi"), head(3, 2), {1}, {7}});
    // u 7: v2 in its declared u16, v5 None (declared), v7 None with type byte f32.
    const Bytes u7 = cat({head(2, 0), enc(TypeCode::U16, 513), head(3, 4), head(2, 6), {9}});
    // u 2^70: tombstones at v1 and v1+2^70, the second with flag bit 1.
    const Bytes ubig = cat({head(1, 1), head(kNat2_70, 3)});
    recs = {{Nat(3), record(2, u3)}, {Nat(7), record(3, u7)}, {kNat2_70, record(2, ubig)}};
    // The last two numbers are the group count, 3, and the cell count, 2 + 3 + 2 = 7. Both are
    // also held in the directory entry and must agree with it.
    prefix = Prefix{Nat(1), Nat(3), kNat2_70, 3, 7};
    want = {
        "1='hi' explicit 14; 4=7 explicit 1",
        "2=513; 5=None; 7=None explicit 9",
        "1=tombstone; " + Nat::add_u64(kNat2_70, 1).to_string() + "=tombstone",
    };
  }
};

// Gives one line of text per record, so a single string comparison covers the order of the cells,
// their values, tombstones and whether a type was stored. A None value and a tombstone print
// differently on purpose.
std::string show(const std::vector<vindex::DecodedCell>& cells) {
  std::string out;
  for (const vindex::DecodedCell& c : cells) {
    if (!out.empty()) out += "; ";
    out += c.v.to_string() + "=" + (c.value.tombstone ? std::string("tombstone") : c.value.value.py_repr());
    if (c.explicit_type) out += " explicit " + std::to_string(c.type_code);
  }
  return out;
}

// The record of u decoded through the readers, or the error.
std::string read_u(Db& db, const SparseSegment& e, const Nat& u) {
  auto rec = db.read_sparse_record_bytes(e, u);
  if (!rec) return outcome(rec);
  // Success with nothing in it means the block has no group for this u. It gets its own text so
  // that tests can tell it from an error and from a record without cells, which shows as an empty
  // string.
  if (!*rec) return "<none>";
  // `rec` stays in scope during the decode because the bytes passed here are reached through it.
  auto cells = db.decode_sparse_record(e.realm, u, (*rec)->bytes.bytes());
  return cells ? show(*cells) : outcome(cells);
}

// ---- group index -------------------------------------------------------------

TEST(SparseGroupIndex, ReadsTheGroupsAndRecordsOfABlock) {
  SparseReadFx fx;
  Sample s;
  Stream st = stream(s.recs);
  Built b = payload(s.prefix, st.bytes);
  SparseSegment e = fx.put(s.prefix, b);

  auto index = fx.db->sparse_block_index(e);
  ASSERT_TRUE(index) << outcome(index);
  ASSERT_EQ((*index)->entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const sparse::GroupEntry& g = (*index)->entries[i];
    EXPECT_EQ(g.u, s.recs[i].first);
    // The index stores offsets in the file, counted from data_off, while payload_offset below
    // counts from the start of the payload and so includes the prefix.
    EXPECT_EQ(g.offset, e.data_off + st.at[i]);
    EXPECT_EQ(g.len, s.recs[i].second.size());

    auto rec = fx.db->read_sparse_record_bytes(e, g.u);
    ASSERT_TRUE(rec && *rec) << outcome(rec);
    EXPECT_EQ(Bytes((*rec)->bytes.bytes().begin(), (*rec)->bytes.bytes().end()), s.recs[i].second);
    EXPECT_EQ((*rec)->payload_offset, b.prefix_len + st.at[i]);
    EXPECT_EQ(read_u(*fx.db, e, g.u), s.want[i]);
  }
  // A u the block does not hold is none, not an error; large u's order
  // after small ones.
  for (const Nat& u : {Nat(1), Nat(4), Nat(8), N("18446744073709551616"), Nat::add_u64(kNat2_70, 1)}) {
    EXPECT_EQ(read_u(*fx.db, e, u), "<none>") << u.to_string();
  }
}

// Damages one thing at a time and expects the exact error text, which pins down which check fires
// first. Damage to the payload is made before the block is appended, damage to the entry
// afterwards, so the two sides disagree in just the chosen place.
TEST(SparseGroupIndex, ChecksEveryFieldInOrder) {
  // One valid block: u 5 with one explicit u8 cell.
  const Bytes rec5 = record(1, cat({head(1, 2), {1}, {42}}));
  const Prefix good{Nat(1), Nat(5), Nat(5), 1, 1};
  const Bytes good_stream = stream({{Nat(5), rec5}}).bytes;
  const std::string contra = "Corruption: SPARSE block {id} (byte {off}): block contradicts its directory entry";
  const std::string block = "Corruption: SPARSE block {id}: ";

  struct Case {
    std::string why;
    Prefix prefix;
    Bytes stream;
    std::string want;
    std::function<void(SparseSegment&)> entry = nullptr;  // the entry's damage
    std::function<void(Bytes&)> bytes = nullptr;          // the payload's damage (the block CRC stays valid)
    // Stands in for the encoded prefix fields, in the order realm, u_lo, u_hi, groups, cells. Nine
    // 0xFF bytes and a 0x02 encode 63 one bits plus bit 64, a count that no 64-bit integer holds
    // and that Prefix could not express.
    std::optional<Bytes> raw_prefix = std::nullopt;
    uint8_t lane = 0;
    uint8_t kind = sparse::kBlockKind;
  };
  // Builds the cases where the block is intact and only its directory entry is wrong.
  auto g = [&](std::string why, std::string want, std::function<void(SparseSegment&)> entry) {
    return Case{std::move(why), good, good_stream, std::move(want), std::move(entry)};
  };
  // The stream cases must get past the group count check to reach the check they name. A group
  // takes at least three bytes: delta, length and one record byte. So 3 groups in 7 bytes fail at
  // once, while "record length 0" has a third zero byte only to satisfy that minimum. A length of
  // 2^32 fits 64 bits but is still refused as invalid; one beyond 64 bits fails earlier, while it
  // is being read.
  std::vector<Case> cases = {
      // Tag, length, header.
      {"tag", good, good_stream, contra, nullptr, [](Bytes& p) { p[3] = '7'; }},
      {"three bytes", good, good_stream, contra, nullptr, [](Bytes& p) { p.resize(3); }},
      g("payload length", contra, [](SparseSegment& e) { e.payload_len += 1; }),
      g("block id", contra, [](SparseSegment& e) { e.block_id += 1; }),
      {"kind", good, good_stream, contra, nullptr, nullptr, std::nullopt, 0, format::kSystemRecord},
      {"lane flag set", good, good_stream, contra, [](SparseSegment& e) { e.lane = 0; }, nullptr, std::nullopt, 1},
      g("lane flag clear", contra, [](SparseSegment& e) { e.lane = 1; }),
      // Prefix fields and offsets.
      g("realm", contra, [](SparseSegment& e) { e.realm = Nat(2); }),
      g("u_lo", contra, [](SparseSegment& e) { e.u_start = Nat(4); }),
      g("u_hi", contra, [](SparseSegment& e) { e.u_end = Nat(6); }),
      g("cells", contra, [](SparseSegment& e) { e.cells = 2; }),
      g("groups", contra, [](SparseSegment& e) { e.groups = 2; }),
      g("record area", contra, [](SparseSegment& e) { e.data_off += 1; }),
      g("payload offset", contra,
        [](SparseSegment& e) {
          // Both offsets move together, so the distance between them still matches the prefix
          // length and only the payload's own position is wrong.
          e.payload_off += 1;
          e.data_off += 1;
        }),
      // The prefix itself.
      {"seal", good, good_stream, "Corruption: block prefix checksum mismatch", nullptr, [](Bytes& p) { p[5] ^= 1; }},
      {"prefix cut",
       good,
       {},
       "Corruption: VarUInt ends prematurely",
       nullptr,
       [](Bytes& p) {
         // Four tag bytes and one byte more. 0x81 has the continuation bit set and nothing after
         // it, so the first prefix field cannot be read to its end.
         p.resize(5);
         p[4] = 0x81;
       }},
      {"groups over 64 bits", good, good_stream, "Corruption: SPARSE groups: value too large", nullptr, nullptr,
       cat({{1, 5, 5}, Bytes(9, 0xFF), {0x02, 1}})},
      {"cells over 64 bits", good, good_stream, "Corruption: SPARSE cells: value too large", nullptr, nullptr,
       cat({{1, 5, 5, 1}, Bytes(9, 0xFF), {0x02}})},
      // The group stream.
      {"3 groups in 7 bytes", {Nat(1), Nat(5), Nat(7), 3, 3}, Bytes(7, 1), block + "group count 3 exceeds the payload"},
      {"first delta", good, cat({{1}, vu(rec5.size()), rec5}), block + "first u delta must be 0"},
      {"later delta",
       {Nat(1), Nat(5), Nat(6), 2, 2},
       cat({good_stream, {0}, vu(rec5.size()), rec5}),
       block + "u delta must be >0"},
      {"delta cut",
       {Nat(1), Nat(5), Nat(6), 2, 2},
       cat({good_stream, Bytes(8, 0x80)}),
       "Corruption: VarUInt ends prematurely"},
      {"record length 0", good, {0, 0, 0}, block + "record length invalid"},
      {"record past the end", good, cat({{0}, vu(rec5.size() + 1), rec5}), block + "record length invalid"},
      {"record over 32 bits", good, cat({{0}, vu(Nat(uint64_t{1} << 32)), rec5}), block + "record length invalid"},
      {"record length over 64 bits", good, cat({{0}, Bytes(9, 0xFF), {0x02}}),
       "Corruption: SPARSE rec_len: value too large"},
      {"trailing bytes", good, cat({good_stream, {0}}), block + "trailing bytes"},
      {"no groups", {Nat(1), Nat(5), Nat(5), 0, 0}, {}, block + "u range contradicts stream"},
      {"last u", {Nat(1), Nat(5), Nat(9), 1, 1}, good_stream, block + "u range contradicts stream"},
  };

  SparseReadFx fx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Built b = payload(c.prefix, c.stream, c.raw_prefix);
    if (c.bytes) c.bytes(b.payload);
    SparseSegment e = fx.put(c.prefix, b, c.lane, c.kind);
    if (c.entry) c.entry(e);
    // Filled in after the entry has been damaged, because the message names the block id of the
    // entry passed in. In the "block id" case that is the raised number, not the one stored in the
    // block.
    const std::string want =
        replace_all(replace_all(c.want, "{id}", std::to_string(e.block_id)), "{off}", std::to_string(e.block_off));

    EXPECT_EQ(outcome(fx.db->sparse_block_index(e)), want);
    // The block is forgotten and read and checked again on the next access.
    EXPECT_FALSE(fx.block_known(e.block_off));
    EXPECT_FALSE(Db::cached_block_index(*fx.db->caches, e.block_off));
    // A refused block must not be served from a cache later. The second call therefore has to load
    // it once more and reach the same error again, and the record reader has to pass that error on
    // unchanged.
    const uint64_t loads = fx.block_loads();
    EXPECT_EQ(outcome(fx.db->sparse_block_index(e)), want);
    EXPECT_EQ(fx.block_loads(), loads + 1);
    EXPECT_EQ(outcome(fx.db->read_sparse_record_bytes(e, Nat(5))), want);
  }

  // Exactly three bytes per group are still allowed (the records are not
  // decoded here).
  const Prefix two{Nat(1), Nat(5), Nat(6), 2, 2};
  // Two groups of exactly three bytes: delta 0, length 1, one record byte, then delta 1, length 1,
  // one record byte. That gives u 5 and u 6, which match the prefix range.
  const Bytes tight = {0, 1, 0x0C, 1, 1, 0x0C};
  SparseSegment e = fx.put(two, payload(two, tight));
  auto index = fx.db->sparse_block_index(e);
  ASSERT_TRUE(index) << outcome(index);
  EXPECT_EQ((*index)->entries.size(), 2u);

  // A header that cannot be read is reported as the header read reports it.
  SparseSegment moved = fx.put(good, payload(good, good_stream));
  // All three offsets shift by one, so the entry agrees with itself but block_off no longer points
  // at a header.
  moved.block_off += 1;
  moved.payload_off += 1;
  moved.data_off += 1;
  // The expected text is taken from the header reader itself, so the comparison below holds
  // whatever wording that reader uses.
  const std::string header_error = outcome(fx.db->block_header_of(moved.block_off));
  EXPECT_NE(header_error, "<ok>");
  Built bg = payload(good, good_stream);
  // The payload is intact and handed in directly, so the error can only come from reading the
  // header at the moved offset.
  EXPECT_EQ(outcome(fx.db->sparse_group_index(moved, bg.payload)), header_error);
}

// ---- the block-index cache -----------------------------------------------------

struct Blob final : Decoded {};

TEST(SparseBlockIndexCache, HitsMissesAndCharges) {
  SparseReadFx fx;
  Sample s;
  SparseSegment e = fx.put(s.prefix, payload(s.prefix, stream(s.recs).bytes));
  // Appending may have left the block known to the caches. Forgetting it makes the next access a
  // true miss, which the load count below depends on.
  Db::forget_verified(*fx.db->caches, e.block_off);

  EXPECT_FALSE(Db::cached_block_index(*fx.db->caches, e.block_off));
  const uint64_t loads = fx.block_loads();
  auto first = fx.db->sparse_block_index(e);
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(fx.block_loads(), loads + 1);
  auto again = fx.db->sparse_block_index(e);
  ASSERT_TRUE(again);
  // Compares the pointers, not the contents: a hit must hand out the very object that the miss has
  // put in the cache.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(fx.block_loads(), loads + 1);
  auto hit = Db::cached_block_index(*fx.db->caches, e.block_off);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->get(), first->get());
  EXPECT_FALSE(Db::cached_block_index(*fx.db->caches, e.block_off + 1));

  // 48 + 32 per entry of room + 32 + 71 / 8 for the u of 71 bits, plus the
  // map's own overhead per entry.
  const uint64_t charge = 48 + 32 * (*first)->entries.capacity() + 32 + 8;
  // The capacity is used in place of the size because unused room in the vector takes memory too.
  // The last terms are for u 2^70: 71 / 8 rounds down to 8. The other two u's are small and add
  // nothing.
  EXPECT_EQ(vindex::group_index_charge(**first), charge);
  CacheGuard g(*fx.db->caches);
  EXPECT_EQ(g->sparse_groups.entry_size(e.block_off), charge + mempot::kGroupIndexOverhead);
}

// Three caches share one budget here. The test fills two of them to a chosen total, lets
// sparse_block_index insert into the third, and looks at which entries are left.
TEST(SparseBlockIndexCache, InsertTrimsTheSparseCachesToThreeQuartersOfTheBudget) {
  SparseReadFx fx;
  Sample s;
  SparseSegment e = fx.put(s.prefix, payload(s.prefix, stream(s.recs).bytes));
  const uint64_t budget = 4000;
  fx.db->config.cache.sparse_cache_bytes = budget;
  // Three decoded records and one merged-cells entry that hold `held` bytes
  // together.
  auto fill = [&](uint64_t held) {
    CacheGuard g(*fx.db->caches);
    // Emptying the group cache matters as much as emptying the others: with the index still
    // cached, the next call would be a hit, insert nothing and trim nothing.
    g->sparse_groups.clear();
    g->sparse_records.clear();
    g->merged_cells.clear();
    g->merged_cells.insert("m", std::make_shared<Blob>(), 100, ~0ull);
    // What the merged-cells entry leaves over is split in three, less the overhead that the cache
    // adds per entry. The division rounds down, so the total may fall a few bytes short of `held`
    // but does not exceed it. The Blob is empty; only the size given to insert counts.
    const uint64_t each = (held - g->merged_cells.bytes()) / 3 - g->sparse_records.overhead();
    for (int i = 0; i < 3; ++i)
      g->sparse_records.insert("r" + std::to_string(i), std::make_shared<Blob>(), each, ~0ull);
  };
  auto sizes = [&] {
    CacheGuard g(*fx.db->caches);
    return std::vector<uint64_t>{g->sparse_groups.size(), g->sparse_records.size(), g->merged_cells.size(),
                                 g->sparse_groups.bytes() + g->sparse_records.bytes() + g->merged_cells.bytes()};
  };

  // Within the budget nothing goes.
  fill(1000);
  ASSERT_TRUE(fx.db->sparse_block_index(e));
  std::vector<uint64_t> now = sizes();
  EXPECT_EQ(now[0], 1u);
  EXPECT_EQ(now[1], 3u);
  EXPECT_EQ(now[2], 1u);
  EXPECT_LT(now[3], budget);

  // The new index takes the three over the budget: the largest (the decoded
  // records, oldest first) goes until they fit three quarters of it.
  fill(budget - 100);
  // Starting 100 bytes below the budget of 4000, the index, which is charged more than 100, tips
  // the total over. One record weighs well over 1000 bytes, so dropping a single one is enough to
  // get below the mark of 3000.
  ASSERT_TRUE(fx.db->sparse_block_index(e));
  now = sizes();
  EXPECT_EQ(now[0], 1u);
  EXPECT_EQ(now[1], 2u);
  EXPECT_EQ(now[2], 1u);
  EXPECT_LE(now[3], budget - budget / 4);
  {
    CacheGuard g(*fx.db->caches);
    // r0 was inserted first, so its absence shows that the oldest record went.
    EXPECT_FALSE(g->sparse_records.entry_size("r0"));
  }
  // The entry whose insertion caused the trimming must itself survive it.
  EXPECT_TRUE(Db::cached_block_index(*fx.db->caches, e.block_off));
}

// ---- cell heads ------------------------------------------------------------------

TEST(SparseCellHead, ReadsFlagsTypeByteAndV) {
  // 10^100 is the largest v allowed. From 10^100 - 1 a delta of 1 just reaches it, while the same
  // delta from 10^100 goes beyond and gives the realm limit error.
  const Nat top = Nat::pow10(100);
  const Nat below_top = *Nat::checked_sub(top, Nat(1));
  struct Case {
    std::string why;
    Bytes bytes;
    Nat prev;
    // Capital letters mean that the flag is set: T tombstone, N own type, Y None. The position
    // shows how much was consumed: for the delta 2^70 the number with its three flag bits has 74
    // bits, so it takes 11 varint bytes, and the type byte makes 12.
    std::string want;  // "v t/T n/N y/Y code @pos" or the error
  };
  const std::vector<Case> cases = {
      {"flags 0", cat({head(1, 0), {14}}), Nat(0), "1 t n y 0 @1"},
      {"flags 1", cat({head(2, 1), {14}}), Nat(3), "5 T n y 0 @1"},
      {"flags 2", cat({head(1, 2), {14}}), Nat(0), "1 t N y 14 @2"},
      {"flags 3 reads no type byte", cat({head(1, 3), {0}}), Nat(0), "1 T N y 0 @1"},
      {"flags 4", head(1, 4), Nat(0), "1 t n Y 0 @1"},
      {"flags 6", cat({head(1, 6), {15}}), Nat(0), "1 t N Y 15 @2"},
      {"flags 7", head(1, 7), Nat(0), "1 T N Y 0 @1"},
      {"big delta", cat({head(kNat2_70, 2), {1}}), Nat(1), Nat::add_u64(kNat2_70, 1).to_string() + " t N y 1 @12"},
      {"delta 0", head(0, 0), Nat(0), "Corruption: SPARSE v delta must be >0"},
      {"delta 0 with flags", head(0, 5), Nat(4), "Corruption: SPARSE v delta must be >0"},
      {"type byte missing", head(1, 2), Nat(0), "Corruption: SPARSE type code missing"},
      {"type byte 0", cat({head(1, 2), {0}}), Nat(0), "Corruption: SPARSE type code 0 unknown"},
      {"type byte 16", cat({head(1, 6), {16}}), Nat(0), "Corruption: SPARSE type code 16 unknown"},
      {"head cut", {0x88}, Nat(0), "Corruption: VarUInt ends prematurely"},
      {"empty", {}, Nat(0), "Corruption: VarUInt ends prematurely"},
      {"v at 10^100", head(1, 0), below_top, top.to_string() + " t n y 0 @1"},
      {"v beyond 10^100", head(1, 0), top,
       "RealmLimit: Realm 7: local v limit reached. Allowed range is 1..10^100; use the next realm for further v "
       "positions."},
  };
  const Nat realm(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    size_t pos = 0;
    // `pos` is moved by the reader to the byte after the head. The realm is passed only so that
    // the limit error can name it.
    auto h = vindex::read_head(c.bytes, pos, c.prev, &realm);
    std::string got = outcome(h);
    if (h) {
      got = h->v.to_string() + (h->tombstone ? " T" : " t") + (h->typed ? " N" : " n") + (h->null ? " Y" : " y") + " " +
            std::to_string(h->type_code) + " @" + std::to_string(pos);
    }
    EXPECT_EQ(got, c.want);
  }
}

// ---- values: decode, skip and extent agree -------------------------------------

TEST(SparseLazyResolver, DecodeSkipAndExtentAgreeForEveryFlagCombination) {
  // Three ways to get past a value must agree on its length: decode builds it, skip only moves the
  // position, extent returns the bytes. A difference would make a reader that skips cells start
  // the next head at a wrong place.
  SparseReadFx fx;
  struct Case {
    std::string why;
    Bytes cell;  // head and value
    std::string value;
    size_t value_len;
  };
  // v counts from 0 in every case; realm 1 declares v2 (u16) and v5 (i8 with labels).
  const std::vector<Case> cases = {
      {"declared", cat({head(2, 0), enc(TypeCode::U16, 258)}), "258", 2},
      {"declared with labels", cat({head(5, 0), enc(TypeCode::I8, -1)}), "'lo'", 1},
      {"declared, code without a label", cat({head(5, 0), enc(TypeCode::I8, 9)}), "'<UNKNOWN_ENUM:9>'", 1},
      {"explicit", cat({head(9, 2), {14}, enc(TypeCode::Utf8, "abc")}), "'abc'", 4},
      {"explicit over a declared v", cat({head(2, 2), {13}, enc(TypeCode::VarInt, -300)}), "-300", 2},
      {"explicit ignores labels", cat({head(5, 2), {5}, enc(TypeCode::I8, 1)}), "1", 1},
      {"None", head(2, 4), "None", 0},
      {"None without a field", head(9, 4), "None", 0},
      {"None explicit", cat({head(9, 6), {3}}), "None", 0},
      {"tombstone", head(9, 1), "tombstone", 0},
      {"tombstone, bit 1", head(9, 3), "tombstone", 0},
      {"tombstone, all bits", head(9, 7), "tombstone", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Any read beyond the value would take in this extra byte and show up as a wrong position or
    // length.
    const Bytes bytes = cat({c.cell, {0xEE}});  // a byte after the value stays unread
    size_t pos = 0;
    auto h = vindex::read_head(bytes, pos, Nat(0));
    ASSERT_TRUE(h) << outcome(h);
    const size_t start = pos;
    vindex::LazyResolver lr(*fx.db, Nat(1), Nat(40));

    size_t p1 = start;
    auto v = lr.decode(*h, bytes, p1);
    ASSERT_TRUE(v) << outcome(v);
    EXPECT_EQ(v->tombstone ? std::string("tombstone") : v->value.py_repr(), c.value);
    EXPECT_EQ(p1, start + c.value_len);

    size_t p2 = start;
    ASSERT_TRUE(lr.skip(*h, bytes, p2));
    EXPECT_EQ(p2, p1);

    auto x = lr.extent(*h, bytes, start);
    ASSERT_TRUE(x) << outcome(x);
    EXPECT_EQ(x->size(), c.value_len);
    // The span points into the input itself and is no copy, so the input has to outlive it. This
    // holds for empty values too, where the span starts right after the head.
    EXPECT_EQ(x->data(), bytes.data() + start);
    // An offset past the end reads an empty input.
    auto past = lr.extent(*h, bytes, bytes.size() + 5);
    // None and tombstones have no value bytes, so even an empty input satisfies them. The other
    // kinds need at least one byte and must fail instead of reading outside the buffer.
    if (c.value_len == 0) {
      EXPECT_TRUE(past && past->empty()) << outcome(past);
    } else {
      EXPECT_FALSE(past);
    }
  }
}

TEST(SparseLazyResolver, UndeclaredAndDamagedValues) {
  SparseReadFx fx;
  vindex::LazyResolver lr(*fx.db, Nat(1), Nat(40));
  const std::string underivable = "Corruption: R1,u40,v9: type cannot be derived";
  {
    // v9 has neither a type byte nor a declared field, so its length cannot be known. Skip must
    // fail like decode, as guessing a length would misplace the cells after it.
    const Bytes bytes = cat({head(9, 0), {1, 2}});
    size_t pos = 0;
    auto h = vindex::read_head(bytes, pos, Nat(0));
    ASSERT_TRUE(h);
    size_t p = pos;
    EXPECT_EQ(outcome(lr.decode(*h, bytes, p)), underivable);
    p = pos;
    EXPECT_EQ(outcome(lr.skip(*h, bytes, p)), underivable);
    EXPECT_EQ(outcome(lr.extent(*h, bytes, pos)), underivable);
    EXPECT_EQ(outcome(lr.declared(*h)), underivable);
  }
  // Values cut short by the end of the bytes fail with the codec's error,
  // in decode, skip and extent alike (fixed width, varint, counted text).
  for (const Bytes& bytes : {cat({head(2, 0), {1}}), cat({head(9, 2), {12}, {0x80}}),
                             cat({head(9, 2), {14}, {3, 'a', 'b'}}), cat({head(2, 2), {4}, {1, 2, 3}})}) {
    size_t pos = 0;
    auto h = vindex::read_head(bytes, pos, Nat(0));
    ASSERT_TRUE(h);
    size_t p1 = pos, p2 = pos;
    // Decode is held only to the kind of error, since its wording may differ from that of skip.
    // Skip and extent must give the same text.
    EXPECT_EQ(outcome(lr.decode(*h, bytes, p1)).rfind("Corruption: ", 0), 0u);
    const std::string skipped = outcome(lr.skip(*h, bytes, p2));
    EXPECT_EQ(skipped.rfind("Corruption: ", 0), 0u) << skipped;
    EXPECT_EQ(outcome(lr.extent(*h, bytes, pos)), skipped);
  }
}

// ---- fast types -------------------------------------------------------------------

struct LayoutFx : SparseReadFx {
  void layout(uint64_t id, std::string_view kind, uint64_t u_lo, uint64_t u_hi, Val params) {
    // The layout goes straight into the maps that the resolver consults: the definition by id, and
    // the id in the realm's list. Both are needed, and the ids used in a test must differ, as
    // insert_or_assign would replace an earlier definition.
    auto l = schema::LayoutDef::make(id, Nat(1), "l" + std::to_string(id), kind, Nat(u_lo), Nat(u_hi), 0, std::nullopt,
                                     Nat(0), std::move(params), Val::dict(), "", "");
    ASSERT_TRUE(l) << outcome(l);
    db->layouts.insert_or_assign(id, std::move(*l));
    db->realm_layouts[Nat(1)].push_back(id);
  }
};

TEST(SparseFastTypes, ColumnAndPackedLayouts) {
  LayoutFx fx;
  fx.layout(1, "COLUMN", 1, 10, D({{"fields", L({D({{"u", 3}, {"type", "u32"}})})}}));
  fx.layout(2, "PACKED", 11, 20,
            D({{"span", 4}, {"fields", L({D({{"offset", 0}, {"type", "u8"}}), D({{"offset", 2}, {"type", "i64"}})})}}));
  // The field at offset 4096 belongs to v 4097. It lies past the limit of the lookup table, and
  // then the whole layout goes without a table, the field at offset 0 included.
  fx.layout(3, "PACKED", 21, 30,
            D({{"span", 5000},
               {"fields", L({D({{"offset", 0}, {"type", "u16"}}), D({{"offset", 4096}, {"type", "f64"}})})}}));
  fx.layout(4, "CLASSIC", 31, 40, Val::dict());

  struct Case {
    uint64_t u;
    Nat v;
    uint8_t want;
  };
  // 2^64 + 1. In the packed layout of span 4 its offset is (v - 1) mod 4 = 0, which has a u8
  // field, but the table answers 0 because v exceeds 64 bits. In the column layout the type does
  // not depend on v, so it still answers 3. Likewise v 7 has offset 6 mod 4 = 2, the i64 field
  // with code 8.
  const Nat big_v = Nat::add_u64(N("18446744073709551616"), 1);
  const std::vector<Case> cases = {
      {3, 1, 3},  {3, 77, 3},    {3, big_v, 3},  // COLUMN with a field here: one type for every v
      {4, 1, 0},                                 // COLUMN without a field at this u
      {12, 1, 1}, {12, 2, 0},    {12, 3, 8},    {12, 4, 0}, {12, 5, 1}, {12, 7, 8}, {12, big_v, 0},  // beyond 64 bits
      {22, 1, 0}, {22, 4097, 0},  // an offset above 4095: no table
      {32, 1, 0}, {50, 1, 0},     // CLASSIC, no layout
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("u " + std::to_string(c.u) + " v " + c.v.to_string());
    vindex::LazyResolver lr(*fx.db, Nat(1), Nat(c.u));
    EXPECT_EQ(lr.fast_typ(c.v), c.want);
    EXPECT_EQ(lr.fast_typ(c.v), c.want);  // the table is built once
  }

  // The table agrees with the declared fields; without one, skip and
  // decode still find the type through the declared field.
  for (uint64_t u : {uint64_t{3}, uint64_t{12}, uint64_t{22}}) {
    vindex::LazyResolver lr(*fx.db, Nat(1), Nat(u));
    for (uint64_t v : {uint64_t{1}, uint64_t{3}, uint64_t{4097}}) {
      SCOPED_TRACE("u " + std::to_string(u) + " v " + std::to_string(v));
      vindex::CellHead h;
      // Only v is filled in, so no type byte is in play and skip and decode have to find the type
      // from the layout.
      h.v = Nat(v);
      auto f = lr.declared(h);
      if (!f) {
        // 0 means that the table has no answer. A v without a declared field must give 0, or skip
        // would use a type that decode cannot derive.
        EXPECT_EQ(lr.fast_typ(h.v), 0);
        continue;
      }
      const uint8_t fast = lr.fast_typ(h.v);
      // The reverse is allowed: a declared field with no fast type, as at u 22 v 1. The reads
      // below must then succeed through the slower lookup.
      if (fast) {
        EXPECT_EQ(fast, static_cast<uint8_t>((*f)->type.code));
      }
      const Bytes bytes = enc((*f)->type, 1);
      size_t p1 = 0, p2 = 0;
      ASSERT_TRUE(lr.skip(h, bytes, p1));
      auto d = lr.decode(h, bytes, p2);
      ASSERT_TRUE(d) << outcome(d);
      EXPECT_EQ(p1, bytes.size());
      EXPECT_EQ(p2, bytes.size());
    }
  }
}

// ---- whole records -------------------------------------------------------------

TEST(SparseRecordDecode, CountsAndTrailingBytes) {
  SparseReadFx fx;
  // Three cells of delta 1, each with type byte 1 and one value byte, so they become v1, v2 and
  // v3. The cases below vary the count in front of them.
  const Bytes cells3 = cat({head(1, 2), {1}, {10}, head(1, 2), {1}, {11}, head(1, 2), {1}, {12}});
  struct Case {
    std::string why;
    Bytes bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"three", record(3, cells3), "1=10 explicit 1; 2=11 explicit 1; 3=12 explicit 1"},
      {"claims 2, holds 3", record(2, cells3), "Corruption: SPARSE record trailing bytes"},
      {"claims 4, holds 3", record(4, cells3), "Corruption: VarUInt ends prematurely"},
      {"claims 2^62", record(uint64_t{1} << 62, cells3), "Corruption: VarUInt ends prematurely"},
      {"count over 64 bits", cat({Bytes(9, 0xFF), {0x02}, cells3}), "Corruption: SPARSE count: value too large"},
      {"count cut", {0x80}, "Corruption: VarUInt ends prematurely"},
      {"v not ascending", record(2, cat({head(1, 4), head(0, 4)})), "Corruption: SPARSE v delta must be >0"},
      {"no field", record(1, cat({head(9, 0), {1}})), "Corruption: R1,u3,v9: type cannot be derived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The count is not believed up front: a claim of 2^62 cells fails when the bytes run out after
    // the third, with the same error as a claim of 4.
    auto r = fx.db->decode_sparse_record(Nat(1), Nat(3), c.bytes);
    EXPECT_EQ(r ? show(*r) : outcome(r), c.want);
  }
}

// ---- blocks written by the sparse writer ------------------------------------------

std::vector<CellInput> written_cells() {
  auto cell = [](Nat u, Nat v, Val x, uint8_t type = 0, bool tomb = false) {
    return CellInput{std::move(u), std::move(v), std::move(x), tomb, type};
  };
  // Deliberately unsorted, both in u and in v within a u, so the writer has to order them. The
  // cells of u 3, 7 and 2^70 are the ones in Sample. The tombstone with type 3 keeps its typed
  // flag but stores no type byte, as the head with flags 3 there shows.
  return {
      cell(3, 4, 7, 1),
      cell(3, 1, "hi", 14),
      cell(7, 7, Val(), 9),
      cell(7, 2, 513),
      cell(7, 5, Val()),
      cell(kNat2_70, Nat::add_u64(kNat2_70, 1), Val(), 3, true),
      cell(kNat2_70, 1, Val(), 0, true),
      cell(8, 2, 1),
      cell(9, 5, "lo"),
      cell(9, 2, Val()),
  };
}

// The entries of every sparse segment of (realm 1, lane), in block order.
std::vector<SparseSegment> segments(Db& db, uint8_t lane) {
  // A lane that holds no sparse data has no map entry and gives an empty list.
  auto it = db.sparse.find(LaneKey{Nat(1), lane});
  if (it == db.sparse.end()) return {};
  auto r = it->second.segments.collect_block_order(db.source<SparseSegment>());
  EXPECT_TRUE(r) << outcome(r);
  return r ? *r : std::vector<SparseSegment>{};
}

// Ties the two halves of the file together: if the hand-built format drifted from what the writer
// produces, the reader tests above would check a format that nobody writes.
TEST(SparseWritten, HandBuiltPayloadMatchesTheWriterByteForByte) {
  SparseReadFx fx;
  Sample s;
  // Only the u's that Sample has are kept; 8 and 9 would add groups. The map sorts by u, while the
  // order of v within a group is left to the encoder.
  std::map<Nat, std::vector<CellInput>> by_u;
  for (CellInput& c : written_cells()) {
    if (c.u == Nat(3) || c.u == Nat(7) || c.u == kNat2_70) by_u[c.u].push_back(std::move(c));
  }
  auto encoded = fx.db->encode_sparse_segment(Nat(1), std::move(by_u));
  ASSERT_TRUE(encoded && *encoded) << outcome(encoded);
  Built b = payload(s.prefix, stream(s.recs).bytes);
  EXPECT_EQ(orvtest::hex((*encoded)->payload), orvtest::hex(b.payload));
  EXPECT_EQ((*encoded)->prefix_len, b.prefix_len);
}

TEST(SparseWritten, EveryWrittenCellReadsBackInBothLanes) {
  SparseReadFx fx;
  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    auto w = fx.db->put_points(Nat(1), written_cells(), lane, false, 4);
    ASSERT_TRUE(w) << outcome(w);
  }
  // Expected cells by u, from the inputs sorted by v.
  std::map<Nat, std::string> want = {
      {Nat(3), "1='hi' explicit 14; 4=7 explicit 1"},
      {Nat(7), "2=513; 5=None; 7=None explicit 9"},
      {Nat(8), "2=1"},
      {Nat(9), "2=None; 5='lo'"},
      {kNat2_70, "1=tombstone; " + Nat::add_u64(kNat2_70, 1).to_string() + "=tombstone"},
  };
  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE("lane " + std::to_string(lane));
    std::map<Nat, std::string> got;
    for (const SparseSegment& e : segments(*fx.db, lane)) {
      // The writer's cached index is the one a parse of the block gives.
      auto cached = Db::cached_block_index(*fx.db->caches, e.block_off);
      ASSERT_TRUE(cached);
      auto payload = fx.db->block_payload(e.block_off);
      ASSERT_TRUE(payload) << outcome(payload);
      auto parsed = fx.db->sparse_group_index(e, **payload);
      ASSERT_TRUE(parsed) << outcome(parsed);
      EXPECT_EQ(parsed->entries, (*cached)->entries);
      // Each assignment replaces an earlier one for the same u. A u split over two segments would
      // leave only its last part here and fail the comparison, so the test also requires each u to
      // be whole in one segment.
      for (const sparse::GroupEntry& g : parsed->entries) got[g.u] = read_u(*fx.db, e, g.u);
    }
    EXPECT_EQ(got, want);
  }
}

// Flipping any byte of a written block (header or payload) gives a checksum
// or contradiction error on a fresh handle, never a value.
TEST(SparseWritten, AFlippedByteIsReportedNeverRead) {
  orvtest::TempDir dir;
  std::filesystem::path path;
  std::vector<SparseSegment> entries;
  std::map<Nat, std::string> clean;
  {
    // The first handle lives only in this scope. What the rest of the test needs, the entries and
    // the path, is copied out, and the file is flushed before it closes.
    auto db = db_test::make_db<db::Db>(dir.path());
    ASSERT_TRUE(db);
    ASSERT_EQ(outcome(db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
    declare(*db);
    auto w = db->put_points(Nat(1), written_cells(), 0, false, 100);  // u 3..9 in one block
    ASSERT_TRUE(w) << outcome(w);
    entries = segments(*db, 0);
    ASSERT_EQ(entries.size(), 2u);  // u 3..9 and u 2^70
    ASSERT_TRUE(db->storage.flush());
    path = db->path;
  }
  auto fresh = [&] {
    auto db = db_test::reopen<db::Db>(path);
    // The fields are declared again on every reopen, because v2 and v5 in these cells carry no
    // type byte. Without them an intact block would fail too, with a type error instead of its
    // values.
    if (db) declare(*db);
    return db;
  };
  const SparseSegment& e = entries[0];
  // All four lie in the first block, so a flip anywhere in it must fail all four reads, even where
  // the byte belongs to another u's record.
  std::vector<Nat> us = {Nat(3), Nat(7), Nat(8), Nat(9)};
  {
    auto db = fresh();
    ASSERT_TRUE(db);
    for (const Nat& u : us) clean[u] = read_u(*db, e, u);
    ASSERT_EQ(clean[Nat(7)], "2=513; 5=None; 7=None explicit 9");
  }

  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  const std::vector<std::string> allowed = {"CRC mismatch", "checksum mismatch", "contradicts its directory entry",
                                            "block header magic"};
  // The loop runs from the block's start, so it covers the header and then the whole payload up to
  // this end.
  const uint64_t end = e.payload_off + e.payload_len;
  ASSERT_GT(e.payload_len, 20u);
  for (uint64_t at = e.block_off; at < end; ++at) {
    // Flips the lowest and then the highest bit, one at a time.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      SCOPED_TRACE("byte " + std::to_string(at - e.block_off) + " mask " + std::to_string(mask));
      char c;
      f.seekg(static_cast<std::streamoff>(at));
      f.get(c);
      // A file stream needs a seek between reading and writing, and the read has moved the
      // position past the byte that is to be replaced.
      f.seekp(static_cast<std::streamoff>(at));
      f.put(static_cast<char>(c ^ static_cast<char>(mask)));
      // The database opens the file through its own handle and would not see a byte still waiting
      // in this stream's buffer.
      f.flush();
      {
        // A new handle for every flip starts with empty caches. One that had already accepted the
        // block could answer from memory and hide the damage.
        auto db = fresh();
        ASSERT_TRUE(db);
        for (const Nat& u : us) {
          const std::string got = read_u(*db, e, u);
          ASSERT_EQ(got.rfind("Corruption: ", 0), 0u) << got;
          EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
            return got.find(a) != std::string::npos;
          })) << got;
        }
      }
      // The saved byte goes back before the next flip, so exactly one bit is wrong at a time.
      f.seekp(static_cast<std::streamoff>(at));
      f.put(c);
      f.flush();
    }
  }
  auto db = fresh();
  ASSERT_TRUE(db);
  // With every byte restored the values must be back. This shows that the errors came from the
  // flips and not from lasting damage done by the loop.
  for (const Nat& u : us) EXPECT_EQ(read_u(*db, e, u), clean[u]);
}

}  // namespace
}  // namespace orvdb::db
