#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/dense.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sp28_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/codec.h"
#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using dense_test::DenseFx;
using dense_test::kShape1;
using dense_test::kShape2;
using dense_test::verified;
using lifecycle_test::outcome;
using nat::Nat;
using sparse_test::cat;

// A DATA block put together by hand, so that its prefix, offsets and record
// bytes can be anything. The segment registered for it describes the block
// as it should be (`u_start`, the number of records, the real prefix length);
// the `p_*` fields, `tag`, `bad_crc` and `nr_flag` falsify the block itself.
struct Hand {
  uint64_t realm = 1;
  uint64_t shape = kShape2;
  uint64_t u_start = 1;
  std::vector<std::vector<uint8_t>> records;
  uint8_t lane = 0;
  std::optional<uint64_t> p_realm{}, p_shape{}, p_u_start{}, p_count{};
  std::string tag = "D28D";
  bool bad_crc = false;
  std::optional<bool> nr_flag{};                   // default: lane == 1
  std::optional<std::vector<uint32_t>> offsets{};  // default: from the records
  int64_t table_shift = 0;                         // moves the entry's table offset
};

std::vector<uint8_t> encode_fields(const std::vector<codec::FieldDef>& fields, const std::vector<val::Val>& values) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto r = codec::encode_value(fields[i], values[i], out);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  return out;
}

// A shape-2 record (id, title, tag).
std::vector<uint8_t> rec2(int64_t k) { return encode_fields(dense_test::shape2_fields(), dense_test::row2(k)); }

Result<DenseSegment> append_hand(Db& db, const Hand& h) {
  const uint64_t count = h.records.size();
  std::vector<uint8_t> prefix(h.tag.begin(), h.tag.end());
  Nat(h.p_realm.value_or(h.realm)).put_vu(prefix);
  nat::put_vu64(prefix, h.p_shape.value_or(h.shape));
  Nat(h.p_u_start.value_or(h.u_start)).put_vu(prefix);
  nat::put_vu64(prefix, h.p_count.value_or(count));
  format::seal_prefix(prefix);
  if (h.bad_crc) prefix.back() ^= 0x55;
  std::vector<uint8_t> area;
  std::vector<uint32_t> offs{0};
  for (const auto& r : h.records) {
    area.insert(area.end(), r.begin(), r.end());
    offs.push_back(static_cast<uint32_t>(area.size()));
  }
  if (h.offsets) offs = *h.offsets;
  std::vector<uint8_t> table(4 * offs.size());
  for (size_t i = 0; i < offs.size(); ++i) format::put_u32(table.data() + 4 * i, offs[i]);
  const uint16_t flags = h.nr_flag.value_or(h.lane == 1) ? format::kFlagLaneNR : 0;
  ORV_ASSIGN(auto at, db.append_block_limit(dense::kBlockKind, {prefix, table, area}, flags, std::nullopt));
  DenseSegment s;
  s.realm = Nat(h.realm);
  s.u_start = Nat(h.u_start);
  s.u_end = Nat(h.u_start + (count == 0 ? 0 : count - 1));
  s.shape = h.shape;
  s.count = count;
  s.block_off = at.first;
  s.block_id = at.second;
  s.payload_off = at.first + format::kHeaderSize;
  s.table_off = static_cast<uint64_t>(static_cast<int64_t>(s.payload_off + prefix.size()) + h.table_shift);
  s.table_end = s.table_off + 4 * (count + 1);
  s.payload_len = prefix.size() + table.size() + area.size();
  s.lane = h.lane;
  ORV_TRY(db.register_segment(s));
  return s;
}

std::string contradicts(const DenseSegment& s) {
  return "Corruption: DATA block " + std::to_string(s.block_id) + " (byte " + std::to_string(s.block_off) +
         "): block contradicts its directory entry";
}

bool cached(Db& db, uint64_t off) {
  CacheGuard g(*db.caches);
  return g->blocks.cached(off) != nullptr;
}

// The record of u as "<bytes hex>", or the error.
std::string record_hex(Db& db, const DenseSegment& s, uint64_t u) {
  auto r = db.with_record_bytes(
      s, Nat(u), [](std::span<const uint8_t> b) { return orvtest::hex(std::vector<uint8_t>(b.begin(), b.end())); });
  return r ? *r : outcome(r);
}

// A database with realm 1 (boundary 10, extension v12 "note") from the dense
// fixture and realm 2 without BASE or reserve (boundary 0) holding shape 3
// (v1 title utf8) and the extension v5 "five" u8.
struct ReadFx : DenseFx {
  ReadFx() {
    if (!db) return;
    EXPECT_EQ(outcome(db->create_realm(Nat(2), "r2", "", std::nullopt, Nat(0))), "<ok>");
    EXPECT_EQ(outcome(db->create_shape(3, Nat(2), "s3", {dense_test::field(1, "title", codec::TypeCode::Utf8)}, "")),
              "<ok>");
    EXPECT_EQ(outcome(db->define_extension(Nat(2), Nat(5), "u8", "five", val::Val(), "", false)), "<ok>");
  }

  DenseSegment hand(const Hand& h) {
    auto s = append_hand(*db, h);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? *s : DenseSegment{};
  }
};

// The decoded record as "fields | extensions", or the error.
std::string decoded(const Db& db, uint64_t realm, uint64_t shape, const std::vector<uint8_t>& bytes) {
  DenseSegment s;
  s.realm = Nat(realm);
  s.shape = shape;
  auto r = db.decode_dense_record(s, bytes);
  if (!r) return outcome(r);
  std::string out;
  for (const auto& [name, value] : r->fields) out += name + "=" + value.py_repr() + " ";
  out += "|";
  for (const auto& [v, value] : r->extensions) out += " " + v.to_string() + "=" + value.py_repr();
  return out;
}

TEST(DenseRead, DecodesBaseAndExtensionArea) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const std::vector<uint8_t> base =
      encode_fields({dense_test::field(1, "title", codec::TypeCode::Utf8)}, {val::Val("ab")});
  std::vector<uint8_t> far_head;  // v = 10^100 + 1, no value
  Nat::mul(Nat::add_u64(Nat::pow10(100), 1), Nat(2)).put_vu(far_head);
  struct Case {
    const char* name;
    uint64_t realm;
    std::vector<uint8_t> tail;
    std::string want;
  };
  const Case cases[] = {
      {"no area", 2, {}, "title='ab' |"},
      {"one entry without value", 2, {0xEA, 0x01, 0x0E}, "title='ab' | 7=None"},
      {"value and None", 2, {0xEA, 0x02, 0x0B, 0x05, 0x04}, "title='ab' | 5=5 7=None"},
      {"empty area", 2, {0xEA, 0x00}, "title='ab' |"},
      {"v at the boundary", 1, {0xEA, 0x01, 0x0E}, "Corruption: Extension v7 lies in the BASE/reserve range"},
      {"boundary itself", 1, {0xEA, 0x01, 0x14}, "Corruption: Extension v10 lies in the BASE/reserve range"},
      {"above the boundary", 1, {0xEA, 0x01, 0x16}, "title='ab' | 11=None"},
      {"zero delta later", 2, {0xEA, 0x02, 0x10, 0x01}, "Corruption: Extension v delta must be > 0"},
      {"zero delta first", 2, {0xEA, 0x01, 0x00}, "Corruption: Extension v delta must be > 0"},
      {"value without definition",
       2,
       {0xEA, 0x01, 0x0F, 0x05},
       "Corruption: Extension v7 contains a value but no type definition"},
      {"missing tag", 2, {0x00}, "Corruption: unknown bytes after BASE; extension tag missing"},
      {"byte after the area", 2, {0xEA, 0x01, 0x0E, 0x00}, "Corruption: Dense record trailing bytes"},
      {"count without entries", 2, {0xEA, 0x02, 0x0E}, "Corruption: VarUInt ends prematurely"},
      {"no count", 2, {0xEA}, "Corruption: VarUInt ends prematurely"},
      {"value cut off", 2, {0xEA, 0x01, 0x0B}, "Corruption: fixed-width value incomplete"},
      {"count beyond 64 bits",
       2,
       {0xEA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       "Corruption: EXT count: value too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(*fx.db, c.realm, 3, cat({base, c.tail})), c.want) << c.name;
  // The beyond-the-span v is the address check's refusal.
  EXPECT_EQ(decoded(*fx.db, 2, 3, cat({base, cat({{0xEA, 0x01}, far_head})})).rfind("RealmLimit: Realm 2: local v", 0),
            0u);
  // A record shorter than its BASE part is the codec's refusal; an unknown
  // shape is reported as such.
  EXPECT_EQ(decoded(*fx.db, 2, 3, {0x05, 'a'}), "Corruption: length value ends beyond the payload");
  EXPECT_EQ(decoded(*fx.db, 2, 99, base), "Corruption: Shape of the DATA segment missing");
}

TEST(DenseRead, ExtensionAreaHelpers) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  DenseSegment s;
  s.realm = Nat(2);
  s.shape = 3;
  const std::vector<uint8_t> bytes{0x01, 'x', 0xEA, 0x01, 0x0B, 0x09, 0x77};
  // From a given position; the end position is handed back, not checked.
  auto r = fx.db->decode_extensions(s, bytes, 2);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->first.size(), 1u);
  EXPECT_EQ(r->first[0].first, Nat(5));
  EXPECT_EQ(r->first[0].second.py_repr(), "9");
  EXPECT_EQ(r->second, 6u);
  auto at_end = fx.db->decode_extensions(s, bytes, bytes.size());
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(at_end->first.empty());
  EXPECT_EQ(at_end->second, bytes.size());
  EXPECT_EQ(outcome(fx.db->decode_extensions(s, bytes, bytes.size() + 1)),
            "Corruption: Record ends before the extension area");

  val::Dict list{{"a", val::Val(1)}, {"b", val::Val(2)}, {"a", val::Val(3)}};
  dense::set_or_push(list, "a", val::Val(9));
  dense::set_or_push(list, "c", val::Val(4));
  dense::set_value(list, "b", val::Val());
  dense::set_value(list, "d", val::Val(5));
  EXPECT_EQ(val::Val(list).py_repr(), "{'a': 9, 'b': None, 'a': 3, 'c': 4}");
  val::Val d = val::Val::dict();
  read::set_or_push(d, "x", val::Val(1));
  read::set_or_push(d, "y", val::Val(2));
  read::set_or_push(d, "x", val::Val(3));
  EXPECT_EQ(d.py_repr(), "{'x': 3, 'y': 2}");
}

TEST(DenseRead, LocatesRecordsThroughTheOffsetTable) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  const DenseSegment a = fx.hand({.u_start = 10, .records = {rec2(1), rec2(2), {}}});
  const DenseSegment b = fx.hand({.u_start = 13, .records = {rec2(3)}});
  EXPECT_EQ(record_hex(db, a, 10), orvtest::hex(rec2(1)));
  EXPECT_EQ(record_hex(db, a, 11), orvtest::hex(rec2(2)));
  EXPECT_EQ(record_hex(db, a, 12), "");  // a record of zero bytes
  EXPECT_EQ(record_hex(db, b, 13), orvtest::hex(rec2(3)));
  // u_start + count is outside, even though the next block holds it.
  const std::string outside =
      "Corruption: DATA block " + std::to_string(a.block_id) + ": u=13 outside the segment (u_start=10, count=3)";
  EXPECT_EQ(record_hex(db, a, 13), outside);
  EXPECT_EQ(record_hex(db, a, 9),
            "Corruption: DATA block " + std::to_string(a.block_id) + ": u=9 outside the segment (u_start=10, count=3)");
  // A u far beyond 64 bits is refused the same way.
  EXPECT_EQ(outcome(db.with_record_bytes(a, Nat::pow10(30), [](std::span<const uint8_t>) {})),
            "Corruption: DATA block " + std::to_string(a.block_id) + ": u=1" + std::string(30, '0') +
                " outside the segment (u_start=10, count=3)");

  // Broken offset tables: the prefix is sound, the table is not.
  struct Case {
    const char* name;
    std::vector<uint32_t> offsets;
    uint64_t u;
    const char* want;  // empty: the record's bytes
  };
  const std::vector<uint8_t> r = rec2(5);
  const uint32_t n = static_cast<uint32_t>(r.size());
  const Case cases[] = {
      {"backwards", {0, n, 2}, 21, "Corruption: DATA record offsets go backwards"},
      {"beyond the area", {0, n, 2 * n + 1}, 21, "Corruption: DATA record incomplete"},
      {"sound first record", {0, n, 2 * n + 1}, 20, ""},
  };
  for (const Case& c : cases) {
    const DenseSegment s = fx.hand({.u_start = 20, .records = {r, r}, .offsets = c.offsets});
    const std::string got = record_hex(db, s, c.u);
    EXPECT_EQ(got, *c.want ? std::string(c.want) : orvtest::hex(r)) << c.name;
  }
  // A table cut short: the prefix counts three (empty) records, the block
  // holds one or two offsets and no record area.
  const DenseSegment one = fx.hand({.u_start = 30, .records = {{}, {}, {}}, .offsets = std::vector<uint32_t>{0}});
  EXPECT_EQ(record_hex(db, one, 30), "Corruption: DATA offset table incomplete");
  const DenseSegment two = fx.hand({.u_start = 40, .records = {{}, {}, {}}, .offsets = std::vector<uint32_t>{0, 0}});
  EXPECT_EQ(record_hex(db, two, 40), "Corruption: DATA record incomplete");  // the area would start past the end
  EXPECT_EQ(record_hex(db, two, 42), "Corruption: DATA offset table incomplete");
}

TEST(DenseRead, PrefixContradictionsAreRefusedOnEveryFirstUse) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  struct Case {
    const char* name;
    Hand h;
    const char* want;  // empty: the contradiction message
  };
  const std::vector<std::vector<uint8_t>> two{rec2(1), rec2(2)};
  const Case cases[] = {
      {"count", {.records = two, .p_count = 3}, ""},
      {"realm", {.records = two, .p_realm = 2}, ""},
      {"shape", {.records = two, .p_shape = kShape1}, ""},
      {"u_start", {.records = two, .p_u_start = 2}, ""},
      {"tag", {.records = two, .tag = "D28E"}, ""},
      {"lane flag", {.records = two, .nr_flag = true}, ""},
      {"table offset", {.records = two, .table_shift = 4}, ""},
      {"seal", {.records = two, .bad_crc = true}, "Corruption: block prefix checksum mismatch"},
      {"count too large", {.records = two, .p_count = ~uint64_t{0}}, ""},
  };
  uint64_t u = 1;
  for (Case c : cases) {
    c.h.u_start = u;
    u += 10;
    const DenseSegment s = fx.hand(c.h);
    const std::string want = *c.want ? std::string(c.want) : contradicts(s);
    EXPECT_EQ(record_hex(db, s, s.u_start.small()), want) << c.name;
    EXPECT_FALSE(verified(db, s.block_off)) << c.name;
    // The next use compares again rather than trusting the block.
    EXPECT_EQ(record_hex(db, s, s.u_start.small()), want) << c.name;
    EXPECT_EQ(outcome(db.ensure_verified_dense(s)), want) << c.name;
    EXPECT_EQ(outcome(db.dense_block_access(s)), want) << c.name;
  }
  // A sound block is verified on first use and read from then on.
  const DenseSegment good = fx.hand({.u_start = 500, .records = two});
  EXPECT_FALSE(verified(db, good.block_off));
  EXPECT_EQ(outcome(db.ensure_verified_dense(good)), "<ok>");
  EXPECT_TRUE(verified(db, good.block_off));
  EXPECT_EQ(record_hex(db, good, 501), orvtest::hex(rec2(2)));
}

TEST(DenseRead, CheckPrefixPartsDirectly) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  const DenseSegment s = fx.hand({.records = {rec2(1)}});
  auto payload = db.block_payload(s.block_off);
  ASSERT_TRUE(payload);
  const std::vector<uint8_t>& p = **payload;
  const uint64_t prefix = s.table_off - s.payload_off;
  EXPECT_EQ(outcome(db.check_dense_prefix_parts(s, p, p.size(), p.size())), "<ok>");
  EXPECT_EQ(outcome(db.check_dense_prefix_parts(s, p, prefix, p.size())), "<ok>");
  EXPECT_EQ(outcome(db.check_dense_prefix_parts(s, p, 3, p.size())), contradicts(s));
  EXPECT_EQ(outcome(db.check_dense_prefix_parts(s, p, p.size(), p.size() + 1)), contradicts(s));
  EXPECT_EQ(outcome(db.check_dense_prefix_parts(s, p, prefix - 1, p.size())),
            "Corruption: block prefix checksum incomplete");
  EXPECT_EQ(outcome(db.check_dense_prefix_parts(s, p, 6, p.size())), "Corruption: VarUInt ends prematurely");
  // An entry whose record area does not follow its table is refused too.
  DenseSegment odd = s;
  odd.table_end += 4;
  EXPECT_EQ(outcome(db.check_dense_prefix_parts(odd, p, p.size(), p.size())), contradicts(odd));
}

TEST(DenseRead, OnDiskBlocksReadOnlyThePrefixAndTheRecord) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  // Payloads above 512 bytes are verified by streaming and never cached.
  db.config.cache.block_cache_bytes = 512;
  std::vector<std::vector<val::Val>> rows;
  std::vector<std::vector<uint8_t>> recs;
  for (int k = 0; k < 4; ++k) {
    rows.push_back({val::Val(k), val::Val(std::string(200, static_cast<char>('a' + k))), val::Val("t")});
    recs.push_back(encode_fields(dense_test::shape2_fields(), rows.back()));
  }
  const DenseSegment s = fx.hand({.u_start = 7, .records = recs});
  ASSERT_GT(s.payload_len, 512u);
  EXPECT_EQ(record_hex(db, s, 9), orvtest::hex(recs[2]));
  EXPECT_TRUE(verified(db, s.block_off));
  EXPECT_FALSE(cached(db, s.block_off));
  // Later reads go to the file for the offsets and the record only.
  EXPECT_EQ(record_hex(db, s, 10), orvtest::hex(recs[3]));
  auto rec = db.get_internal(Nat(1), Nat(8), 0);
  ASSERT_TRUE(rec && *rec) << outcome(rec);
  EXPECT_EQ(val::Val((*rec)->fields).py_repr(), "{'id': 1, 'title': '" + std::string(200, 'b') + "', 'tag': 't'}");
  EXPECT_FALSE(cached(db, s.block_off));

  // A contradicting prefix read from the file: refused now and next time.
  const DenseSegment bad = fx.hand({.u_start = 20, .records = recs, .p_count = 5});
  EXPECT_EQ(record_hex(db, bad, 20), contradicts(bad));
  EXPECT_FALSE(verified(db, bad.block_off));
  EXPECT_EQ(record_hex(db, bad, 21), contradicts(bad));
  // An entry whose table offset lies before the payload or beyond it: no
  // prefix length to read.
  for (int64_t shift : {-100, 100000}) {
    const DenseSegment off =
        fx.hand({.u_start = static_cast<uint64_t>(40 + shift / 100), .records = recs, .table_shift = shift});
    EXPECT_EQ(record_hex(db, off, off.u_start.small()), contradicts(off)) << shift;
    EXPECT_FALSE(verified(db, off.block_off)) << shift;
  }
}

TEST(DenseRead, BaseValueFastPath) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  const DenseSegment s = fx.hand({.u_start = 5, .records = {rec2(1), rec2(2)}});
  auto value = [&](const DenseSegment& seg, uint64_t u, uint64_t v, uint8_t lane = 0) -> std::string {
    auto r = db.dense_base_value(seg, Nat(1), Nat(u), Nat(v), lane);
    if (!r) return outcome(r);
    return *r ? (*r)->py_repr() : "-";
  };
  EXPECT_EQ(value(s, 6, 1), "2");
  EXPECT_EQ(value(s, 6, 2), "'s2'");
  EXPECT_EQ(value(s, 5, 9), "'tag1'");
  EXPECT_EQ(value(s, 5, 3), "-");  // not a field of the shape
  EXPECT_EQ(value(s, 7, 1),
            "Corruption: DATA block " + std::to_string(s.block_id) + ": u=7 outside the segment (u_start=5, count=2)");
  DenseSegment lost = s;
  lost.shape = 77;
  EXPECT_EQ(value(lost, 5, 1), "Corruption: shape 77 of the DATA segment missing");
  // Only the wanted field is decoded: a broken last field does not matter
  // for the first one.
  std::vector<uint8_t> broken = rec2(3);
  broken.pop_back();
  const DenseSegment b = fx.hand({.u_start = 50, .records = {broken}});
  EXPECT_EQ(value(b, 50, 1), "3");
  EXPECT_EQ(value(b, 50, 9), "Corruption: length value ends beyond the payload");
  // Any sparse segment of the lane makes the caller merge, even at a u and
  // v that it does not touch; other lanes are not affected.
  sparse::CellInput c;
  c.u = Nat(900);
  c.v = Nat(20);
  c.value = val::Val("x");
  c.type_code = static_cast<uint8_t>(codec::TypeCode::Utf8);
  fx.put_cells({c});
  EXPECT_EQ(value(s, 6, 1), "-");
  const DenseSegment nr = fx.hand({.u_start = 5, .records = {rec2(4)}, .lane = 1});
  EXPECT_EQ(value(nr, 5, 1, 1), "4");
}

TEST(DenseRead, UncoveredUChecksTheNextBlock) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  auto check = [&](uint64_t u, uint8_t lane = 0) { return outcome(db.check_uncovered_u(Nat(1), Nat(u), lane)); };
  EXPECT_EQ(check(5), "<ok>");  // no dense segments at all
  const DenseSegment good = fx.hand({.u_start = 10, .records = {rec2(1), rec2(2)}});
  const DenseSegment bad = fx.hand({.u_start = 30, .records = {rec2(3)}, .p_count = 2});
  EXPECT_EQ(check(11), "<ok>");  // covered: nothing is read
  EXPECT_EQ(check(30), "<ok>");
  EXPECT_FALSE(verified(db, good.block_off));
  EXPECT_EQ(check(5), "<ok>");  // the next block is sound and is now verified
  EXPECT_TRUE(verified(db, good.block_off));
  EXPECT_EQ(check(20), contradicts(bad));
  EXPECT_EQ(check(20), contradicts(bad));
  EXPECT_EQ(check(31), "<ok>");     // nothing follows
  EXPECT_EQ(check(20, 1), "<ok>");  // another lane
}

TEST(DenseRead, UncoveredUOverDirectoryRunsAfterReopen) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  const DenseSegment a = fx.hand({.u_start = 10, .records = {rec2(1), rec2(2)}});
  const DenseSegment b = fx.hand({.u_start = 40, .records = {rec2(3)}});
  fx.db->config.directory.flush_blocks = 1;
  ASSERT_EQ(outcome(fx.db->maybe_flush_directory(0)), "<ok>");
  ASSERT_EQ(lifecycle_test::message(fx.db->commit()), "<ok>");
  const std::string path = fx.db->path;
  fx.db.reset();
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  auto it = db.dense.find(LaneKey{Nat(1), 0});
  ASSERT_NE(it, db.dense.end());
  ASSERT_FALSE(it->second.segments.runs().empty());
  EXPECT_TRUE(it->second.segments.entries().empty());
  EXPECT_EQ(outcome(db.check_uncovered_u(Nat(1), Nat(11), 0)), "<ok>");
  EXPECT_FALSE(verified(db, a.block_off));
  EXPECT_EQ(outcome(db.check_uncovered_u(Nat(1), Nat(20), 0)), "<ok>");
  EXPECT_TRUE(verified(db, b.block_off));
  EXPECT_EQ(record_hex(db, a, 11), orvtest::hex(rec2(2)));
  EXPECT_EQ(record_hex(db, b, 40), orvtest::hex(rec2(3)));
}

}  // namespace
}  // namespace orvdb::db

namespace orvdb::db {
namespace {

// Every record of [from, to] as one line per record, from a scan.
std::string scanned(Db& db, uint64_t realm, uint64_t from, uint64_t to, uint8_t lane = 0) {
  std::string out;
  auto r = db.scan_records(Nat(realm), Nat(from), Nat(to), lane, [&](dense::DenseRecord&& rec) -> Result<void> {
    out += db.record_dict(Nat(realm), rec.u, lane, rec, true).py_repr() + "\n";
    return {};
  });
  return r ? out : outcome(r);
}

// The same records through the point reads.
std::string ranged(Db& db, uint64_t realm, uint64_t from, uint64_t to, uint8_t lane = 0) {
  auto r = db.range(Nat(realm), Nat(from), Nat(to), lane, std::nullopt, std::nullopt, true);
  if (!r) return outcome(r);
  std::string out;
  for (const val::Val& rec : *r) out += rec.py_repr() + "\n";
  return out;
}

void drop_blocks(Db& db) { StorageDb::invalidate_blocks_from(*db.caches, 0); }

// A scan answers what the point reads answer: across batches of both
// shapes, a newer batch over older records, gaps, extensions, the other lane
// and sparse cells over the lane; from the file and from the block cache.
TEST(DenseScan, ReadsWhatPointReadsRead) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  fx.put(1, dense_test::rows1(1, 40));
  fx.put(60, dense_test::rows_of({dense_test::row2(60), dense_test::row2(61)}), kShape2);
  fx.put(10, dense_test::rows1(100, 5));  // newer over u 10..14
  fx.put(80, dense_test::rows1(80, 3), std::nullopt, 0, {dense::ExtRow{Nat(81), {{val::Val("note"), val::Val("n81")}}}});
  fx.put(5, dense_test::rows1(500, 3), std::nullopt, 1);  // NR lane
  ASSERT_EQ(outcome(db.commit()), "<ok>");
  const std::string want = ranged(db, 1, 1, 100);
  ASSERT_NE(want.find("'t104'"), std::string::npos);
  drop_blocks(db);
  EXPECT_EQ(scanned(db, 1, 1, 100), want);
  EXPECT_EQ(scanned(db, 1, 12, 61), ranged(db, 1, 12, 61));  // warm: from the cache
  EXPECT_EQ(scanned(db, 1, 41, 59), "");
  EXPECT_EQ(scanned(db, 1, 1, 10, 1), ranged(db, 1, 1, 10, 1));

  // Sparse cells over the lane are merged as the point reads merge them.
  db::sparse::CellInput cell;
  cell.u = Nat(3);
  cell.v = Nat(2);
  cell.value = val::Val("sparse title");
  cell.type_code = codec::TypeCode::Utf8;
  fx.put_cells({cell});
  drop_blocks(db);
  const std::string merged = ranged(db, 1, 1, 100);
  ASSERT_NE(merged.find("'sparse title'"), std::string::npos);
  drop_blocks(db);
  EXPECT_EQ(scanned(db, 1, 1, 100), merged);

  // The visitor's refusal stops the scan and comes back unchanged.
  int seen = 0;
  auto stop = db.scan_records(Nat(1), Nat(1), Nat(100), 0, [&seen](dense::DenseRecord&&) -> Result<void> {
    if (++seen == 3) return fail(error::Error::value("enough"));
    return {};
  });
  EXPECT_EQ(outcome(stop), "Value: enough");
  EXPECT_EQ(seen, 3);
}

// Blocks read by a scan are checked as a first use checks them.
TEST(DenseScan, RefusesDamagedBlocks) {
  ReadFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  const std::vector<std::vector<uint8_t>> two{rec2(1), rec2(2)};
  struct Case {
    const char* name;
    Hand h;
    const char* want;  // empty: the contradiction message
  };
  const Case cases[] = {
      {"count", {.records = two, .p_count = 3}, ""},
      {"realm", {.records = two, .p_realm = 2}, ""},
      {"u_start", {.records = two, .p_u_start = 2}, ""},
      {"tag", {.records = two, .tag = "D28E"}, ""},
      {"lane flag", {.records = two, .nr_flag = true}, ""},
      {"table offset", {.records = two, .table_shift = 4}, ""},
      {"seal", {.records = two, .bad_crc = true}, "Corruption: block prefix checksum mismatch"},
  };
  uint64_t u = 1;
  for (Case c : cases) {
    c.h.u_start = u;
    u += 10;
    const DenseSegment s = fx.hand(c.h);
    drop_blocks(db);
    const std::string want = *c.want ? std::string(c.want) : contradicts(s);
    EXPECT_EQ(scanned(db, 1, s.u_start.small(), s.u_start.small() + 1), want) << c.name;
    EXPECT_EQ(record_hex(db, s, s.u_start.small()), want) << c.name;
    // Set the damaged block aside: the next case scans past it.
    ASSERT_EQ(outcome(db.rollback()), "<ok>");
  }

  // A payload byte changed on disk: the CRC refuses it.
  const DenseSegment good = fx.hand({.u_start = 500, .records = two});
  ASSERT_EQ(outcome(db.commit()), "<ok>");
  EXPECT_EQ(scanned(db, 1, 500, 501).empty(), false);
  drop_blocks(db);
  const uint64_t at = good.payload_off + good.payload_len - 1;
  std::vector<uint8_t> byte(1);
  ASSERT_TRUE(db.storage.read_exact_at(at, byte));
  byte[0] ^= 0x40;
  ASSERT_TRUE(db.storage.write_file_at(byte, at));
  EXPECT_EQ(scanned(db, 1, 500, 501), "Corruption: block " + std::to_string(good.block_id) + ": payload CRC mismatch");
}

}  // namespace
}  // namespace orvdb::db
