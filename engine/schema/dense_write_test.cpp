/*
 * Checks the dense batch writer against bytes worked out by hand, against the field codec and
 * against its own other input forms. Most tests write through a fixture, then read back segments,
 * payloads and sparse cells and compare them with expected counts, hex strings or error texts.
 * parse_block reads a payload without using the writer, and sparse_state reduces a cell to a short
 * word. Failure tests note the storage length, and mostly the segments or the next block id as
 * well, before the call and expect them unchanged after it. Many expected numbers follow from one
 * sum: a 12-byte prefix, 6-byte records and 4-byte offsets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/job.h"
#include "engine/schema/dense.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_lookup.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/codec.h"
#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using dense::ColData;
using dense::DenseRows;
using dense::ExtRow;
using dense_test::DenseFx;
using dense_test::kShape1;
using dense_test::kShape2;
using lifecycle_test::outcome;
using nat::Nat;
using sparse::CellInput;
using val::Val;
using Bytes = std::vector<uint8_t>;
using T = codec::TypeCode;

std::string hex(const Bytes& b) { return orvtest::hex(b); }

// A DATA payload read back independently of the writer.
struct Block {
  // The fields follow the order of the prefix; they keep these defaults when parse_block gives up
  // early.
  Nat realm;
  uint64_t shape = 0;
  Nat u_start;
  uint64_t n = 0;
  // Bytes before the offset table, the CRC seal included.
  size_t prefix_len = 0;
  // One entry more than there are records; the last is the length of the record area.
  std::vector<uint32_t> offsets;
  Bytes body;  // offset table and record area
};

Block parse_block(const Bytes& p) {
  Block b;
  EXPECT_GE(p.size(), 4u);
  // EXPECT does not stop the function, so the early returns keep the reads below from running past
  // a short or broken payload.
  if (p.size() < 4) return b;
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "D28D");
  size_t pos = 4;
  auto realm = nat::get_vu(p, pos);
  auto shape = nat::get_vu_u64(p, pos, "shape");
  auto u = nat::get_vu(p, pos);
  auto n = nat::get_vu_u64(p, pos, "n");
  EXPECT_TRUE(realm && shape && u && n);
  if (!(realm && shape && u && n)) return b;
  // Also moves pos past the seal, so that pos is the start of the offset table from here on.
  EXPECT_TRUE(format::check_prefix_crc(p, pos));
  b.realm = *realm;
  b.shape = *shape;
  b.u_start = *u;
  b.n = *n;
  b.prefix_len = pos;
  b.body.assign(p.begin() + static_cast<ptrdiff_t>(pos), p.end());
  // Reads n + 1 entries, hence <=, and stops early if the payload ends inside the table; the size
  // check below then fails.
  for (uint64_t i = 0; i <= b.n && pos + 4 <= p.size(); ++i, pos += 4) b.offsets.push_back(format::get_u32(&p[pos]));
  EXPECT_EQ(b.offsets.size(), b.n + 1);
  // After the loop pos stands at the record area, so the last offset has to equal the bytes that
  // are left.
  EXPECT_EQ(b.offsets.empty() ? 0 : b.offsets.back(), p.size() - pos) << "record area length";
  return b;
}

// The keys of a Dict value in order.
std::vector<std::string> dict_keys(const Val& d) {
  std::vector<std::string> out;
  if (const val::Dict* x = d.if_dict()) {
    for (const auto& [k, v] : *x) out.push_back(k);
  }
  return out;
}

// Missing and non-integer values both give -1, which none of the expected numbers here equals.
int64_t int_of(const Val* v) { return v && v->as_i64() ? *v->as_i64() : -1; }

Result<Val> put(DenseFx& fx, uint64_t u, const DenseRows& rows, std::optional<uint64_t> shape = std::nullopt,
                const std::vector<ExtRow>& exts = {}, uint8_t lane = 0, uint64_t realm = 1) {
  // Hands back the Result itself, so that tests can look at the error; the batch is not committed.
  return fx.db->put_dense_batch(Nat(realm), Nat(u), rows, shape, exts, lane, false);
}

// n shape-2 rows {id, "", ""} (6 record bytes each) from id `first`.
DenseRows small_rows(int64_t first, int64_t n) {
  std::vector<std::vector<Val>> rows;
  // A record is the 4-byte id and one zero length byte for each empty string: id 2 gives 02000000
  // 00 00.
  for (int64_t k = first; k < first + n; ++k) rows.push_back({Val(k), Val(""), Val("")});
  return dense_test::rows_of(std::move(rows));
}

std::optional<DenseSegment> segment_at(const std::vector<DenseSegment>& segs, uint64_t u) {
  for (const DenseSegment& s : segs) {
    // Matches the first u of a segment, not a u inside it.
    if (s.u_start == Nat(u)) return s;
  }
  return std::nullopt;
}

std::vector<SparseSegment> sparse_segments(DenseFx& fx, uint8_t lane = 0) {
  auto it = fx.db->sparse.find(LaneKey{Nat(1), lane});
  if (it == fx.db->sparse.end()) return {};
  // Block order puts the newest segment last, which the test of shape changes relies on when it
  // takes back().
  auto r = it->second.segments.collect_block_order(fx.db->source<SparseSegment>());
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : std::vector<SparseSegment>{};
}

// The newest sparse state of (realm 1, u, v): "none", "tomb" or the value's repr.
std::string sparse_state(DenseFx& fx, uint64_t u, uint64_t v, uint8_t lane = 0) {
  auto cells = fx.db->sparse_updates_for_u(Nat(1), Nat(u), lane);
  if (!cells) return "error: " + cells.error().to_string();
  // "none" covers both a u without cells and a u whose cells lack this v. It differs from "None",
  // the repr of a written cell whose value is None.
  if (!*cells) return "none";
  auto it = (*cells)->cells.find(Nat(v));
  if (it == (*cells)->cells.end()) return "none";
  return it->second.first.is_tombstone() ? "tomb" : it->second.first.value.py_repr();
}

// ---- input forms ----------------------------------------------------------

TEST(DenseRowsTest, LengthsAndCellValuesOfEveryKind) {
  // Strided counts whole rows: 7 values with stride 3 make 2, and stride 0 gives 0 without
  // dividing. Columns takes its count as given, here 5 without a single column. Raw has one record
  // less than offsets, and an empty table counts as 0.
  EXPECT_EQ((DenseRows{DenseRows::Rows{{{Val(1)}, {Val(2)}}}}.len()), 2u);
  EXPECT_EQ((DenseRows{DenseRows::Dicts{{Val::dict()}}}.len()), 1u);
  EXPECT_EQ((DenseRows{DenseRows::Strided{3, std::vector<Val>(7, Val(1))}}.len()), 2u);
  EXPECT_EQ((DenseRows{DenseRows::Strided{0, std::vector<Val>(7, Val(1))}}.len()), 0u);
  EXPECT_EQ((DenseRows{DenseRows::Columns{5, {}}}.len()), 5u);
  EXPECT_EQ((DenseRows{DenseRows::Raw{{}, {}}}.len()), 0u);
  EXPECT_EQ((DenseRows{DenseRows::Raw{{}, {0}}}.len()), 0u);
  EXPECT_EQ((DenseRows{DenseRows::Raw{{1, 2}, {0, 1, 2}}}.len()), 2u);

  struct Case {
    const char* name;
    ColData col;
    uint64_t len;
    // For the empty text column this is "None": get_val(0) answers even though the column has no
    // cell.
    std::string val0;  // py_repr of get_val(0)
    // Set for integer and bool columns; text, float and Val columns have no integer to give.
    std::optional<__int128> i0;
  };
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  // The integer rows sit at or near the ends of their types, where a wrong widening or a lost sign
  // would show. Bool cells count each nonzero byte as true, so 7 reads as True and 1. The text
  // cell has an invalid byte 0xff, which reads as U+FFFD, while the same byte in a bytes column
  // stays.
  const std::vector<Case> cases = {
      {"u8", {std::vector<uint8_t>{255, 1}}, 2, "255", 255},
      {"u16", {std::vector<uint16_t>{65535}}, 1, "65535", 65535},
      {"u32", {std::vector<uint32_t>{4294967295u}}, 1, "4294967295", 4294967295},
      {"u64 top", {std::vector<uint64_t>{top}}, 1, "18446744073709551615", static_cast<__int128>(top)},
      {"u64 2^63", {std::vector<uint64_t>{uint64_t{1} << 63}}, 1, "9223372036854775808",
       static_cast<__int128>(uint64_t{1} << 63)},
      {"i8", {std::vector<int8_t>{-128}}, 1, "-128", -128},
      {"i16", {std::vector<int16_t>{-2}}, 1, "-2", -2},
      {"i32", {std::vector<int32_t>{-3}}, 1, "-3", -3},
      {"i64", {std::vector<int64_t>{std::numeric_limits<int64_t>::min()}}, 1, "-9223372036854775808",
       std::numeric_limits<int64_t>::min()},
      {"f32", {std::vector<float>{0.1f}}, 1, Val(static_cast<double>(0.1f)).py_repr(), std::nullopt},
      {"f64", {std::vector<double>{2.5, 1.0}}, 2, "2.5", std::nullopt},
      {"bools", {ColData::Bools{{7, 0}}}, 2, "True", 1},
      {"texts", {ColData::Texts{true, Bytes{'a', 0xff, 'b'}, {0, 3, 3}}}, 2, "'a\xef\xbf\xbd" "b'", std::nullopt},
      {"bytes", {ColData::Texts{false, Bytes{'a', 0xff}, {0, 2}}}, 1, "b'a\\xff'", std::nullopt},
      {"texts empty", {ColData::Texts{true, {}, {}}}, 0, "None", std::nullopt},
      {"values", {std::vector<Val>{Val("x"), Val()}}, 2, "'x'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.col.len(), c.len);
    EXPECT_EQ(c.col.get_val(0).py_repr(), c.val0);
    EXPECT_EQ(c.col.get_i128(0), c.i0);
  }
  const ColData u64{std::vector<uint64_t>{uint64_t{1} << 63, 5}};
  // 2^63 is one past the top of int64, so its Val is a bigint; the 5 in the same column stays a
  // plain int.
  EXPECT_TRUE(u64.get_val(0).is_bigint());
  EXPECT_TRUE(u64.get_val(1).is_int());
  EXPECT_EQ((ColData{ColData::Bools{{0}}}.get_i128(0)), 0);
  EXPECT_EQ((ColData{ColData::Texts{true, Bytes{'x', 'y'}, {0, 1, 2}}}.get_val(1)), Val("y"));
}

TEST(DenseWrite, RawRowsAreTakenPerBudgetAndRebased) {
  const Bytes area = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  const std::vector<uint32_t> offsets = {0, 3, 8, 10, 17};  // records of 3, 5, 2 and 7 bytes

  // From 0: 2 records cost 4 * 3 + 8 = 20, 3 records 4 * 4 + 10 = 26.
  auto a = Db::copy_raw_rows(area, offsets, 0, 20);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->next, 2u);
  EXPECT_EQ(a->offsets, (std::vector<uint32_t>{0, 3, 8}));
  EXPECT_EQ(Bytes(a->area.begin(), a->area.end()), Bytes(area.begin(), area.begin() + 8));

  // A record over the budget is still taken alone.
  auto b = Db::copy_raw_rows(area, offsets, 2, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->next, 3u);
  EXPECT_EQ(b->offsets, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(Bytes(b->area.begin(), b->area.end()), (Bytes{9, 10}));

  // From record 1 the rest fits: 5 + 2 + 7 = 14 bytes, with offsets moved down by 3. The pointer
  // comparison shows that the area is a view into the caller's buffer and not a copy.
  auto c = Db::copy_raw_rows(area, offsets, 1, 1000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->next, 4u);
  EXPECT_EQ(c->offsets, (std::vector<uint32_t>{0, 5, 7, 14}));
  EXPECT_EQ(c->area.size(), 14u);
  EXPECT_EQ(c->area.data(), area.data() + 3);

  // With everything taken from record 0, table and area come back as they were given.
  auto all = Db::copy_raw_rows(area, offsets, 0, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->next, 4u);
  EXPECT_EQ(all->offsets, offsets);
  EXPECT_EQ(all->area.data(), area.data());

  const std::string bad = "Value: raw DATA rows: offset table does not match the record area";
  // Each table breaks one rule: no entries, a start other than 0, an end short of the 17 bytes, a
  // step back from 8 to 3, an end beyond the area.
  const std::vector<std::vector<uint32_t>> tables = {{}, {1, 3, 17}, {0, 3, 16}, {0, 8, 3, 17}, {0, 3, 18}};
  for (const auto& t : tables) EXPECT_EQ(outcome(Db::copy_raw_rows(area, t, 0, 100)), bad);
  // Validated on every call, not only from record 0.
  EXPECT_EQ(outcome(Db::copy_raw_rows(area, std::vector<uint32_t>{0, 8, 3, 17}, 2, 100)), bad);
}

// ---- block layout ---------------------------------------------------------

TEST(DenseWrite, BlockBytesAreLaidOutAsHandComputed) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  // Noted before the write, because the block is expected to take exactly this id.
  const uint64_t id_before = fx.db->next_block_id;
  Val r = fx.put_rows(5, {{Val(7), Val("a"), Val("x")}, {Val(300), Val(""), Val("yz")}}, kShape2);

  auto segs = fx.segments();
  ASSERT_EQ(segs.size(), 1u);
  const DenseSegment& s = segs[0];
  // The payload is 12 bytes of prefix, 12 of table and 16 of records, 40 in all. Each record has 8
  // bytes: 4 + 2 + 2 for the first and 4 + 1 + 3 for the second. 300 is 0x012c, stored low byte
  // first as 2c010000.
  EXPECT_EQ(hex(fx.payload(s.block_off)),
            "44323844"  // "D28D"
            "01020502"  // realm 1, shape 2, u_start 5, n 2
            "0540e01a"  // CRC-32C of the eight bytes before
            "00000000"
            "08000000"
            "10000000"            // offsets 0, 8, 16
            "07000000" "0161" "0178"  // 7, "a", "x"
            "2c010000" "00" "02797a");  // 300, "", "yz"
  EXPECT_EQ(s.realm, Nat(1));
  EXPECT_EQ(s.u_start, Nat(5));
  EXPECT_EQ(s.u_end, Nat(6));
  EXPECT_EQ(s.shape, kShape2);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.block_id, id_before);
  // The payload begins after a 32-byte block header, the table 12 bytes later, and the table's
  // three offsets end where the records begin.
  EXPECT_EQ(s.payload_off, s.block_off + 32);
  EXPECT_EQ(s.table_off, s.payload_off + 12);
  EXPECT_EQ(s.table_end, s.table_off + 12);
  EXPECT_EQ(s.payload_len, 40u);
  EXPECT_EQ(s.lane, 0);
  auto head = fx.db->block_header_of(s.block_off);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->kind, dense::kBlockKind);
  EXPECT_EQ(head->flags, 0);
  EXPECT_EQ(head->block_id, s.block_id);
  EXPECT_EQ(head->payload_len, 40u);

  EXPECT_EQ(dict_keys(r),
            (std::vector<std::string>{"records", "block_offset", "block_id", "bytes", "sparse", "lane", "lane_name"}));
  EXPECT_EQ(int_of(r.get("records")), 2);
  EXPECT_EQ(int_of(r.get("block_offset")), static_cast<int64_t>(s.block_off));
  EXPECT_EQ(int_of(r.get("block_id")), static_cast<int64_t>(s.block_id));
  EXPECT_EQ(int_of(r.get("bytes")), 40);
  // Without extension cells the key is still there and holds None.
  EXPECT_TRUE(r.get("sparse") && r.get("sparse")->is_none());
  EXPECT_EQ(int_of(r.get("lane")), 0);
  EXPECT_EQ(*r.get("lane_name"), Val("NL"));

  // Lane NR: the header flag, its own index and the name.
  Val nr = fx.put_rows(5, {{Val(7), Val("a"), Val("x")}}, kShape2, 1);
  EXPECT_EQ(*nr.get("lane_name"), Val("NR"));
  EXPECT_EQ(int_of(nr.get("lane")), 1);
  auto nr_segs = fx.segments(1);
  ASSERT_EQ(nr_segs.size(), 1u);
  EXPECT_EQ(nr_segs[0].lane, 1);
  auto nr_head = fx.db->block_header_of(nr_segs[0].block_off);
  ASSERT_TRUE(nr_head);
  EXPECT_EQ(nr_head->flags & format::kFlagLaneNR, format::kFlagLaneNR);
  EXPECT_EQ(fx.segments(0).size(), 1u);
}

TEST(DenseWrite, ShapeWithoutFieldsWritesEmptyRecords) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  ASSERT_EQ(outcome(fx.db->create_shape(7, Nat(1), "empty", {}, "")), "<ok>");
  // Three records of zero bytes: the table has four offsets, all 0, and no area follows. That is
  // 16 zero bytes or 32 hex digits.
  fx.put_rows(1, {{}, {}, {}}, 7);
  auto segs = fx.segments();
  ASSERT_EQ(segs.size(), 1u);
  Block b = parse_block(fx.payload(segs[0].block_off));
  EXPECT_EQ(b.n, 3u);
  EXPECT_EQ(hex(b.body), std::string(32, '0'));
}

TEST(DenseWrite, EveryInputFormWritesTheSameRecords) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(1, dense_test::rows1(1, 3));
  const DenseSegment rows_seg = fx.segments().at(0);
  const Block rows_block = parse_block(fx.payload(rows_seg.block_off));
  // Skips the four 4-byte offsets of the three records, leaving the record area alone as input for
  // the raw form.
  const Bytes area(rows_block.body.begin() + 16, rows_block.body.end());

  val::List dicts;
  std::vector<Val> flat;
  for (int64_t k = 1; k <= 3; ++k) {
    const std::vector<Val> row = dense_test::row1(k);
    val::Dict d;
    // A key with an underscore is skipped and adds nothing to the record bytes.
    d.emplace_back("_comment", Val("ignored"));
    // Keys go in backwards, so equal bytes show that the shape sets the field order and not the
    // Dict.
    for (size_t i = row.size(); i-- > 0;) d.emplace_back(dense_test::shape1_fields()[i].name, row[i]);
    dicts.push_back(Val(std::move(d)));
    flat.insert(flat.end(), row.begin(), row.end());
  }
  // 25 values with stride 8 still make 3 rows.
  flat.push_back(Val(99));  // not a whole row: not written
  // Several columns have a type other than the field's own, or store enum numbers in place of
  // labels, so both the direct path and the codec have to produce the bytes of the rows form. The
  // last column uses 5 for true, which must be stored as 1.
  DenseRows columns{DenseRows::Columns{
      3,
      {ColData{std::vector<uint32_t>{1, 2, 3}}, ColData{ColData::Texts{true, Bytes{'t', '1', 't', '2', 't', '3'}, {0, 2, 4, 6}}},
       ColData{std::vector<uint8_t>{0, 1, 0}}, ColData{std::vector<double>{1.5, 2.5, 3.5}},
       ColData{ColData::Texts{false, Bytes{1, 2, 3}, {0, 1, 2, 3}}}, ColData{std::vector<uint64_t>{1000, 2000, 3000}},
       ColData{std::vector<int16_t>{-1, -2, -3}}, ColData{ColData::Bools{{0, 0, 5}}}}}};
  // The table from the first block starts at 0 and ends at the area's length, so it is valid raw
  // input as it stands.
  std::vector<uint32_t> raw_offsets(rows_block.offsets.begin(), rows_block.offsets.end());

  const std::vector<std::pair<const char*, DenseRows>> forms = {
      {"dicts", DenseRows{DenseRows::Dicts{dicts}}},
      {"strided", DenseRows{DenseRows::Strided{8, flat}}},
      {"columns", columns},
      {"raw", DenseRows{DenseRows::Raw{area, raw_offsets}}},
  };
  // Batches start 10 apart, so the three records of one form do not overlap the next.
  uint64_t u = 11;
  for (const auto& [name, rows] : forms) {
    SCOPED_TRACE(name);
    Val r = fx.put(u, rows);
    EXPECT_EQ(int_of(r.get("records")), 3);
    const std::optional<DenseSegment> seg = segment_at(fx.segments(), u);
    ASSERT_TRUE(seg);
    Block b = parse_block(fx.payload(seg->block_off));
    EXPECT_EQ(b.shape, kShape1);
    EXPECT_EQ(b.u_start, Nat(u));
    EXPECT_EQ(b.n, 3u);
    // Compares table and records; the prefix is left out because u_start, and with it the CRC,
    // differs for each form.
    EXPECT_EQ(hex(b.body), hex(rows_block.body));
    u += 10;
  }
}

TEST(DenseWrite, RecordsDecodeToTheirRows) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  // Small enough to force several blocks, so records are also decoded from blocks that do not
  // start at u 1.
  fx.db->config.write.max_block_bytes = 100;
  fx.put(1, dense_test::rows1(1, 5));
  auto segs = fx.segments();
  ASSERT_GT(segs.size(), 1u);
  for (const DenseSegment& seg : segs) {
    for (uint64_t i = 0; i < seg.count; ++i) {
      const uint64_t u = seg.u_start.to_u64().value_or(0) + i;
      SCOPED_TRACE(u);
      auto rec = fx.db->decode_dense_record(seg, fx.record_bytes(seg, u));
      ASSERT_TRUE(rec) << rec.error().to_string();
      // The batch starts at u 1 with row 1, so the record at u holds row u.
      const std::vector<Val> row = dense_test::row1(static_cast<int64_t>(u));
      ASSERT_EQ(rec->fields.size(), row.size());
      for (size_t f = 0; f < row.size(); ++f) EXPECT_EQ(rec->fields[f].second, row[f]) << rec->fields[f].first;
      EXPECT_TRUE(rec->extensions.empty());
    }
  }
}

// The outcome of a one-record Columns batch of `col` into shape `shape`:
// "bytes:<hex>" of the record, or the error.
std::string column_result(DenseFx& fx, uint64_t shape, uint64_t u, const ColData& col) {
  // The batch is one column with one cell, so the record bytes are exactly the bytes of that cell.
  auto r = put(fx, u, DenseRows{DenseRows::Columns{1, {col}}}, shape);
  if (!r) return outcome(r);
  const std::optional<DenseSegment> seg = segment_at(fx.segments(), u);
  if (!seg) return "no segment";
  return "bytes:" + hex(fx.record_bytes(*seg, u));
}

// Gives its answer in the form column_result uses, so the two can be compared as strings.
std::string codec_result(const codec::FieldDef& f, const Val& x) {
  Bytes out;
  auto r = codec::encode_value(f, x, out);
  if (!r) return outcome(r);
  return "bytes:" + hex(out);
}

TEST(DenseWrite, ColumnCellsEncodeAsTheFieldCodec) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  const codec::EnumTable onoff = {{"off", 0}, {"on", 1}};
  struct Case {
    const char* name;
    T type;
    // Selects the onoff table for the field, which turns the direct path off.
    bool with_enum;
    ColData col;
    std::string want;  // empty: whatever encode_value gives for get_val(0)
  };
  const double f32_over = 1e39;
  // Some results traced: -5 as a varint is zigzag 9; -32768 as i16 is 0080; 1.5 as f32 is
  // 0x3fc00000, stored 0000c03f. The invalid text "a", 0xc3 becomes "a" and U+FFFD, 4 bytes, so
  // the length byte is 04. Infinity passes into f32, while finite 1e39 is refused. The pairs with
  // mismatched types have to fall through to the codec.
  const std::vector<Case> cases = {
      {"u8 in range", T::U8, false, {std::vector<uint8_t>{255}}, "bytes:ff"},
      {"u16 into u8", T::U8, false, {std::vector<uint16_t>{300}}, "Value: x: 300 does not fit into u8"},
      {"i8 into u32", T::U32, false, {std::vector<int8_t>{-1}}, "Value: x: -1 does not fit into u32"},
      {"u64 top into u64", T::U64, false, {std::vector<uint64_t>{~uint64_t{0}}}, "bytes:ffffffffffffffff"},
      {"u64 over i64", T::I64, false, {std::vector<uint64_t>{uint64_t{1} << 63}},
       "Value: x: 9223372036854775808 does not fit into i64"},
      {"i64 into i16", T::I16, false, {std::vector<int64_t>{-32768}}, "bytes:0080"},
      {"i32 into varuint", T::VarUint, false, {std::vector<int32_t>{-5}}, ""},
      {"i32 into varint", T::VarInt, false, {std::vector<int32_t>{-5}}, "bytes:09"},
      {"u64 over i64 into varuint", T::VarUint, false, {std::vector<uint64_t>{uint64_t{1} << 63}}, ""},
      {"u8 into f64", T::F64, false, {std::vector<uint8_t>{2}}, ""},
      {"u8 into enum", T::U8, true, {std::vector<uint8_t>{1}}, "bytes:01"},
      {"label into enum", T::U8, true, {std::vector<Val>{Val("on")}}, "bytes:01"},
      {"f64 over f32", T::F32, false, {std::vector<double>{f32_over}},
       "Value: x: 1000000000000000000000000000000000000000 does not fit into f32"},
      {"negative f64 over f32", T::F32, false, {std::vector<double>{-3.5e38}},
       "Value: x: -350000000000000000000000000000000000000 does not fit into f32"},
      {"f64 into f32", T::F32, false, {std::vector<double>{1.5}}, "bytes:0000c03f"},
      {"f64 infinity into f32", T::F32, false, {std::vector<double>{INFINITY}}, "bytes:0000807f"},
      {"f32 into f64", T::F64, false, {std::vector<float>{0.5f}}, "bytes:000000000000e03f"},
      {"f64 into u8", T::U8, false, {std::vector<double>{1.5}}, ""},
      {"f64 into i32", T::I32, false, {std::vector<double>{2.0}}, ""},
      {"bools into bool", T::Bool, false, {ColData::Bools{{9}}}, "bytes:01"},
      {"bools into u8", T::U8, false, {ColData::Bools{{9}}}, "bytes:01"},
      {"texts into utf8", T::Utf8, false, {ColData::Texts{true, Bytes{'h', 'i'}, {0, 2}}}, "bytes:026869"},
      {"invalid text into utf8", T::Utf8, false, {ColData::Texts{true, Bytes{'a', 0xc3}, {0, 2}}}, "bytes:0461efbfbd"},
      {"texts into bytes", T::Bytes, false, {ColData::Texts{true, Bytes{'h'}, {0, 1}}},
       "Type: string argument without an encoding"},
      {"bytes into bytes", T::Bytes, false, {ColData::Texts{false, Bytes{0, 1}, {0, 2}}}, "bytes:020001"},
      {"bytes into utf8", T::Utf8, false, {ColData::Texts{false, Bytes{'h'}, {0, 1}}}, ""},
      {"texts into u8", T::U8, false, {ColData::Texts{true, Bytes{'7'}, {0, 1}}}, ""},
      {"none value", T::U8, false, {std::vector<Val>{Val()}}, ""},
  };
  // Each case gets its own shape and its own u, so no case reads a record that another one wrote.
  uint64_t shape_id = 100, u = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const codec::FieldDef f =
        dense_test::field(1, "x", c.type, c.with_enum ? std::optional<codec::EnumTable>(onoff) : std::nullopt);
    ASSERT_EQ(outcome(fx.db->create_shape(shape_id, Nat(1), "c" + std::to_string(shape_id), {f}, "")), "<ok>");
    const std::string got = column_result(fx, shape_id, u, c.col);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    // Same as the codec on the cell's value, except the plain-decimal f32 message.
    const std::string codec = codec_result(f, c.col.get_val(0));
    // Both sides have to give the same bytes or the same error. For an f32 overflow they must
    // differ, because the column path writes the number out in plain decimals.
    if (c.want.find("does not fit into f32") == std::string::npos) {
      EXPECT_EQ(got, codec);
    } else {
      EXPECT_NE(got, codec);
    }
    ++shape_id;
    u += 2;
  }
}

// ---- splitting ------------------------------------------------------------

TEST(DenseWrite, BatchSplitsAtMaxBlockBytes) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  // Prefix 12 bytes, budget 84: k records cost 6k + 4(k + 1), exactly 84 for 8.
  fx.db->config.write.max_block_bytes = 96;
  // Nine records would cost 54 + 40 = 94, over the budget of 84, so 20 records fall into 8, 8 and
  // 4.
  Val r = fx.put(1, small_rows(1, 20), kShape2);
  auto segs = fx.segments();
  ASSERT_EQ(segs.size(), 3u);
  const uint64_t starts[] = {1, 9, 17}, counts[] = {8, 8, 4};
  uint64_t bytes = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Block b = parse_block(fx.payload(segs[i].block_off));
    EXPECT_EQ(b.u_start, Nat(starts[i]));
    EXPECT_EQ(b.n, counts[i]);
    EXPECT_EQ(segs[i].u_start, Nat(starts[i]));
    EXPECT_EQ(segs[i].count, counts[i]);
    // The full blocks reach the bound exactly: 12 + 36 + 48 = 96.
    EXPECT_LE(segs[i].payload_len, 96u);
    EXPECT_EQ(b.offsets.front(), 0u);
    // Offsets start again at 0 in each block, so the last one is the size of this block's records.
    EXPECT_EQ(b.offsets.back(), 6 * counts[i]);
    // The ids run from 1 like the u, so the first record of a block holds its own u as id.
    EXPECT_EQ(hex(fx.record_bytes(segs[i], starts[i])), hex(Bytes{static_cast<uint8_t>(starts[i]), 0, 0, 0, 0, 0}));
    bytes += segs[i].payload_len;
  }
  // With no extension cells nothing is written between the DATA blocks, so their ids are
  // consecutive.
  EXPECT_EQ(segs[1].block_id, segs[0].block_id + 1);
  EXPECT_EQ(int_of(r.get("records")), 20);
  EXPECT_EQ(int_of(r.get("block_offset")), static_cast<int64_t>(segs[0].block_off));
  EXPECT_EQ(int_of(r.get("block_id")), static_cast<int64_t>(segs[0].block_id));
  EXPECT_EQ(int_of(r.get("bytes")), static_cast<int64_t>(bytes));
}

// A batch's own bound replaces the configured one; 0 leaves the configured
// one in force.
TEST(DenseWrite, BatchBoundOverridesTheConfiguredOne) {
  struct Case {
    uint64_t configured;
    std::optional<uint64_t> given;
    std::vector<uint64_t> counts;
  };
  // Prefix 12 bytes: a bound of 96 takes 8 records of 6 bytes, 56 takes 4.
  const std::vector<Case> cases = {
      {0, 96, {8, 8, 4}}, {96, 56, {4, 4, 4, 4, 4}}, {56, 96, {8, 8, 4}}, {96, 0, {8, 8, 4}}, {0, std::nullopt, {20}},
  };
  for (const Case& c : cases) {
    DenseFx fx;
    ASSERT_TRUE(fx.db);
    fx.db->config.write.max_block_bytes = c.configured;
    const std::string label = std::to_string(c.configured) + " " + (c.given ? std::to_string(*c.given) : "none");
    SCOPED_TRACE(label);
    auto r = fx.db->put_dense_batch(Nat(1), Nat(1), small_rows(1, 20), kShape2, {}, 0, false, c.given);
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<uint64_t> counts;
    for (const DenseSegment& seg : fx.segments()) {
      counts.push_back(seg.count);
      // The bound does not hold for a block with a single record, which is written whatever its
      // size.
      if (c.given && *c.given != 0 && seg.count > 1) {
        EXPECT_LE(seg.payload_len, *c.given);
      }
    }
    EXPECT_EQ(counts, c.counts);
    // The batch's own bound must not be stored in the configuration.
    EXPECT_EQ(fx.db->config.write.max_block_bytes, c.configured);
  }
}

TEST(DenseWrite, RecordOverTheBudgetStandsAlone) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  fx.db->config.write.max_block_bytes = 100;
  std::vector<std::vector<Val>> rows;
  // Record 4 has 4 + 2 + 200 + 1 = 207 bytes, as a length of 200 takes two varint bytes. The
  // budget is 88, so the record closes the block before it, and record 5 does not fit beside it
  // either.
  for (int k = 1; k <= 6; ++k) rows.push_back({Val(k), Val(k == 4 ? std::string(200, 'x') : ""), Val("")});
  fx.put_rows(1, rows, kShape2);
  auto segs = fx.segments();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].u_start, Nat(1));
  EXPECT_EQ(segs[0].count, 3u);
  EXPECT_EQ(segs[1].u_start, Nat(4));
  EXPECT_EQ(segs[1].count, 1u);
  EXPECT_GT(segs[1].payload_len, 100u);
  EXPECT_EQ(segs[2].u_start, Nat(5));
  EXPECT_EQ(segs[2].count, 2u);

  // A limit below the prefix length leaves no budget: one record per block.
  fx.db->config.write.max_block_bytes = 8;
  fx.put(50, small_rows(1, 3), kShape2);
  auto tiny = fx.segments();
  // The three earlier segments are still there, as u 50 to 52 lie outside them, and three blocks
  // of one record join them.
  ASSERT_EQ(tiny.size(), 6u);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(tiny[i].count, 1u);
}

TEST(DenseWrite, NoLimitWritesOneBlock) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  fx.db->config.write.max_block_bytes = 0;
  fx.put(1, small_rows(1, 20000), kShape2);
  auto segs = fx.segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].count, 20000u);
  // table_end - payload_off is the prefix plus the table; the rest is 6 bytes for each of the
  // 20000 records.
  EXPECT_EQ(segs[0].payload_len, segs[0].table_end - segs[0].payload_off + 6 * 20000);
}

TEST(DenseWrite, RawRowsSplitWithRebasedTables) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(1, small_rows(1, 20), kShape2);
  Block whole = parse_block(fx.payload(fx.segments().at(0).block_off));
  // 20 records have 21 offsets, so the area starts 84 bytes into the body.
  const Bytes area(whole.body.begin() + 4 * 21, whole.body.end());

  fx.db->config.write.max_block_bytes = 100;
  // The bound of 100 leaves 88: 8 records cost 84 and 9 would cost 94, which gives blocks at u
  // 101, 109 and 117.
  fx.put(101, DenseRows{DenseRows::Raw{area, whole.offsets}}, kShape2);
  auto segs = fx.segments();
  ASSERT_EQ(segs.size(), 4u);
  Bytes joined;
  for (size_t i = 1; i < 4; ++i) {
    Block b = parse_block(fx.payload(segs[i].block_off));
    EXPECT_EQ(b.offsets.front(), 0u);
    for (uint64_t k = 0; k < b.n; ++k) {
      // The u passed comes to the segment's u_start + k.
      Bytes rec = fx.record_bytes(segs[i], 101 + (segs[i].u_start.to_u64().value_or(0) - 101) + k);
      joined.insert(joined.end(), rec.begin(), rec.end());
    }
  }
  EXPECT_EQ(segs[1].count, 8u);
  EXPECT_EQ(segs[3].u_start, Nat(117));
  // Joined over the three blocks, the records give the source area again, so the cuts neither lose
  // nor repeat a byte.
  EXPECT_EQ(hex(joined), hex(area));
}

// ---- extension cells and Dict records -------------------------------------

TEST(DenseWrite, ExtensionCellsGoIntoOneSparseSegmentAfterTheLastBlock) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  fx.db->config.write.max_block_bytes = 100;
  // The column is named in three ways, as "note", 12 and "v12", and all three mean v12. The row
  // for u 7 has no pairs and adds no cell.
  const std::vector<ExtRow> exts = {
      {Nat(2), {{Val("note"), Val("a")}}},
      {Nat(19), {{Val(12), Val("b")}}},
      {Nat(50), {{Val("v12"), Val()}}},  // outside the batch, None
      {Nat(7), {}},
  };
  Val r = fx.put(1, small_rows(1, 20), kShape2, 0, exts);
  auto segs = fx.segments();
  ASSERT_EQ(segs.size(), 3u);
  auto sp = sparse_segments(fx);
  ASSERT_EQ(sp.size(), 1u);
  // The sparse segment takes the id right after the last DATA block, with nothing in between.
  EXPECT_EQ(sp[0].block_id, segs[2].block_id + 1);
  EXPECT_GT(sp[0].block_off, segs[2].block_off);
  // The cell at u 50 counts although the batch ends at u 20; it also sets the segment's u_end.
  EXPECT_EQ(sp[0].cells, 3u);
  EXPECT_EQ(sp[0].u_start, Nat(2));
  EXPECT_EQ(sp[0].u_end, Nat(50));
  const Val* stats = r.get("sparse");
  ASSERT_TRUE(stats && stats->is_dict());
  EXPECT_EQ(int_of(stats->get("cells")), 3);
  EXPECT_EQ(int_of(stats->get("block_id")), static_cast<int64_t>(sp[0].block_id));
  // "bytes" counts the DATA payloads only, and no record carries an extension area.
  EXPECT_EQ(int_of(r.get("bytes")),
            static_cast<int64_t>(segs[0].payload_len + segs[1].payload_len + segs[2].payload_len));
  // Still the 6 bytes of a record without extensions, although u 2 has a cell in the sparse
  // segment.
  EXPECT_EQ(fx.record_bytes(segs[0], 2).size(), 6u);
  EXPECT_EQ(fx.record_bytes(segs[2], 19).size(), 6u);
  EXPECT_EQ(sparse_state(fx, 2, 12), "'a'");
  EXPECT_EQ(sparse_state(fx, 19, 12), "'b'");
  // A cell written with None reads back as "None", whereas u 7 has no cell and gives "none".
  EXPECT_EQ(sparse_state(fx, 50, 12), "None");
  EXPECT_EQ(sparse_state(fx, 7, 12), "none");
}

TEST(DenseWrite, DictExtraKeysAreWrittenAsExtensionCells) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  // Builds the Dict in the order of the pairs, so the keys can stand in another order than the
  // fields.
  auto dict = [](std::vector<std::pair<std::string, Val>> kv) { return Val(val::Dict(kv.begin(), kv.end())); };
  // Record 1 passes its extra by v key, record 2 by name, each with a different meta key. Record 3
  // loses its value to the explicit row for u 3. Record 4 has "_x", which is no meta key, but it
  // also has no extra to refuse.
  const std::vector<Val> dicts = {
      dict({{"_u", Val(1)}, {"id", Val(1)}, {"title", Val("a")}, {"tag", Val("x")}, {"v12", Val("from v12")}}),
      dict({{"_shape", Val(2)}, {"tag", Val("y")}, {"id", Val(2)}, {"title", Val("b")}, {"note", Val("named")}}),
      dict({{"_realm", Val(1)}, {"_other", Val(5)}, {"id", Val(3)}, {"title", Val("c")}, {"tag", Val("z")},
            {"v12", Val("loses")}}),
      dict({{"id", Val(4)}, {"title", Val("d")}, {"tag", Val("w")}, {"_x", Val(0)}}),
  };
  Val r = fx.put(1, DenseRows{DenseRows::Dicts{dicts}}, kShape2, 0, {ExtRow{Nat(3), {{Val("note"), Val("wins")}}}});
  EXPECT_EQ(int_of(r.get("records")), 4);
  EXPECT_EQ(sparse_state(fx, 1, 12), "'from v12'");
  EXPECT_EQ(sparse_state(fx, 2, 12), "'named'");
  EXPECT_EQ(sparse_state(fx, 3, 12), "'wins'");
  EXPECT_EQ(sparse_state(fx, 4, 12), "none");
  auto sp = sparse_segments(fx);
  ASSERT_EQ(sp.size(), 1u);
  // One cell each for u 1, 2 and 3; the value that lost is not stored as a second cell.
  EXPECT_EQ(sp[0].cells, 3u);

  // The records hold the shape's fields only, as the same rows would.
  const DenseSegment dict_seg = fx.segments().at(0);
  fx.put_rows(11, {{Val(1), Val("a"), Val("x")}, {Val(2), Val("b"), Val("y")}, {Val(3), Val("c"), Val("z")},
                   {Val(4), Val("d"), Val("w")}},
              kShape2);
  const std::optional<DenseSegment> rows_seg = segment_at(fx.segments(), 11);
  ASSERT_TRUE(rows_seg);
  EXPECT_EQ(hex(parse_block(fx.payload(dict_seg.block_off)).body),
            hex(parse_block(fx.payload(rows_seg->block_off)).body));

  struct Case {
    Val record;
    std::string want;
  };
  // The first record has a valid extension key but no meta key. "v012" fails on the leading zero,
  // and "state" is neither a field of shape 2 nor an extension. v3 and v13 look like valid v keys
  // and are refused later, when the extension cells are resolved. The last is no Dict and counts
  // as an empty one.
  const std::vector<Case> refused = {
      {dict({{"id", Val(1)}, {"title", Val("a")}, {"tag", Val("x")}, {"v12", Val("q")}}),
       "Schema: unknown field 'v12' for shape 2 (extensions are passed via extensions=)"},
      {dict({{"_u", Val(1)}, {"id", Val(1)}, {"title", Val("a")}, {"tag", Val("x")}, {"v012", Val("q")}}),
       "Schema: unknown field 'v012' for shape 2 (extensions are passed via extensions=)"},
      {dict({{"_u", Val(1)}, {"id", Val(1)}, {"title", Val("a")}, {"tag", Val("x")}, {"state", Val("on")}}),
       "Schema: unknown field 'state' for shape 2 (extensions are passed via extensions=)"},
      {dict({{"_u", Val(1)}, {"id", Val(1)}, {"title", Val("a")}, {"tag", Val("x")}, {"v3", Val(1)}}),
       "Schema: v3 lies in the BASE/reserve range v1..v10 and is not an extension"},
      {dict({{"_u", Val(1)}, {"id", Val(1)}, {"title", Val("a")}, {"tag", Val("x")}, {"v13", Val(1)}}),
       "Schema: v13 has a value but no extension type definition. Call define_extension() first."},
      {dict({{"id", Val(1)}, {"title", Val("a")}}), "Schema: Required field 'tag' missing"},
      {Val(5), "Schema: Required field 'id' missing"},
  };
  const uint64_t len = fx.db->storage.len();
  for (const Case& c : refused) {
    EXPECT_EQ(outcome(put(fx, 40, DenseRows{DenseRows::Dicts{{c.record}}}, kShape2)), c.want);
  }
  // One check after the loop is enough, since a write by any of the cases would have made the
  // storage longer.
  EXPECT_EQ(fx.db->storage.len(), len);
}

// ---- failures --------------------------------------------------------------

TEST(DenseWrite, RefusalsWriteNothing) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  // Realm 2 has no default shape, and its shape 20 serves as the shape that belongs to another
  // realm.
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(2), "r2", "", std::nullopt, Nat(0))), "<ok>");
  ASSERT_EQ(outcome(fx.db->create_shape(20, Nat(2), "s20", {dense_test::field(1, "a", T::U8)}, "")), "<ok>");
  ASSERT_EQ(fx.db->commit().has_value(), true);
  // Stays uncommitted, so the loop also shows that a refused batch leaves earlier uncommitted
  // writes alone.
  fx.put(1, small_rows(1, 2), kShape2);

  auto row = [](std::vector<Val> r) { return dense_test::rows_of({std::move(r)}); };
  // Valid for shape 2, so in the cases that use it the error must come from the other arguments.
  const DenseRows good = row({Val(1), Val("a"), Val("b")});
  struct Case {
    const char* name;
    uint64_t realm;
    uint64_t u;
    DenseRows rows;
    std::optional<uint64_t> shape;
    std::vector<ExtRow> exts;
    uint8_t lane;
    std::string want;
  };
  // Each case spoils one argument. The cases from "u 0" to "lane" fail on the checks at the start,
  // the extension cases while cells are prepared, and the others while records are encoded or
  // copied, when write_blocks is already running.
  const std::vector<Case> cases = {
      {"u 0", 1, 0, good, kShape2, {}, 0, "Value: u_start must be >0"},
      {"realm", 9, 1, good, kShape2, {}, 0, "Schema: realm missing"},
      {"no default", 2, 1, good, std::nullopt, {}, 0, "Schema: no shape given/default"},
      {"shape missing", 1, 1, good, 99, {}, 0, "Schema: Shape missing/does not match"},
      {"shape of realm 2", 1, 1, good, 20, {}, 0, "Schema: Shape missing/does not match"},
      {"lane", 1, 1, good, kShape2, {}, 2, "Value: lane must be 0 (NL) or 1 (NR), got 2"},
      {"row length", 1, 1, row({Val(1), Val("a")}), kShape2, {}, 0, "Schema: Shape 2 expects 3 values"},
      {"stride", 1, 1, DenseRows{DenseRows::Strided{2, {Val(1), Val(2)}}}, kShape2, {}, 0,
       "Schema: Shape 2 expects 3 values"},
      {"column count", 1, 1, DenseRows{DenseRows::Columns{1, {ColData{std::vector<uint8_t>{1}}}}}, kShape2, {}, 0,
       "Schema: Shape 2 expects 3 values"},
      {"column length", 1, 1,
       DenseRows{DenseRows::Columns{2,
                                    {ColData{std::vector<uint8_t>{1, 2}}, ColData{std::vector<Val>{Val("a")}},
                                     ColData{std::vector<Val>{Val("a"), Val("b")}}}}},
       kShape2, {}, 0, "Value: Column 'title' has 1 values, expected 2"},
      {"text offsets", 1, 1,
       DenseRows{DenseRows::Columns{2,
                                    {ColData{std::vector<uint8_t>{1, 2}},
                                     ColData{ColData::Texts{true, Bytes{'a', 'b'}, {0, 2, 1}}},
                                     ColData{std::vector<Val>{Val("a"), Val("b")}}}}},
       kShape2, {}, 0, "Value: Column 'title': text offsets do not match the byte area"},
      {"raw table", 1, 1, DenseRows{DenseRows::Raw{Bytes{1, 2}, {0, 3}}}, kShape2, {}, 0,
       "Value: raw DATA rows: offset table does not match the record area"},
      {"value", 1, 1, row({Val(int64_t{1} << 32), Val("a"), Val("b")}), kShape2, {}, 0,
       "Value: id: 4294967296 does not fit into u32"},
      {"enum label", 1, 1, dense_test::rows_of({[] {
         // row1(1) is valid for shape 1; replacing the label in its third field leaves the enum as
         // the one thing wrong.
         auto r = dense_test::row1(1);
         r[2] = Val("maybe");
         return r;
       }()}),
       kShape1, {}, 0, "Value: state: unknown enum value 'maybe'"},
      {"extension", 1, 1, good, kShape2, {ExtRow{Nat(1), {{Val("nope"), Val(1)}}}}, 0,
       "Schema: unknown column 'nope'"},
      {"extension in BASE", 1, 1, good, kShape2, {ExtRow{Nat(1), {{Val(9), Val("t")}}}}, 0,
       "Schema: v9 lies in the BASE/reserve range v1..v10 and is not an extension"},
      {"extension value", 1, 1, good, kShape2, {ExtRow{Nat(1), {{Val(12), Val(val::Bytes{1})}}}}, 0,
       "Type: note: utf8 field expects str, not bytes"},
  };
  const uint64_t len = fx.db->storage.len();
  const uint64_t next_id = fx.db->next_block_id;
  const auto segs = fx.segments();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = put(fx, c.u, c.rows, c.shape, c.exts, c.lane, c.realm);
    ASSERT_FALSE(r);
    EXPECT_EQ(outcome(r), c.want);
    // Checked in each round, so a leftover is pinned to the case that caused it.
    EXPECT_EQ(fx.db->storage.len(), len);
    EXPECT_EQ(fx.db->next_block_id, next_id);
  }
  EXPECT_EQ(fx.segments(), segs);
  EXPECT_TRUE(sparse_segments(fx).empty());
}

TEST(DenseWrite, EmptyBatchesAnswerWithoutChecks) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t len = fx.db->storage.len();
  // All have length 0: stride 0 counts no rows, two values with stride 3 make no whole row, and a
  // raw table with a single offset has no record.
  const std::vector<DenseRows> empties = {
      dense_test::rows_of({}),
      DenseRows{DenseRows::Dicts{}},
      DenseRows{DenseRows::Strided{0, {Val(1), Val(2)}}},
      DenseRows{DenseRows::Strided{3, {Val(1), Val(2)}}},
      DenseRows{DenseRows::Columns{0, {}}},
      DenseRows{DenseRows::Raw{{}, {}}},
      DenseRows{DenseRows::Raw{{}, {0}}},
  };
  for (const DenseRows& rows : empties) {
    // u 0, an unknown realm and shape: the empty batch answers first.
    auto r = fx.db->put_dense_batch(Nat(9), Nat(0), rows, 77, {}, 0, false);
    ASSERT_TRUE(r) << r.error().to_string();
    // The short answer has two keys, without "block_id" or "bytes", because no block was written.
    EXPECT_EQ(dict_keys(*r), (std::vector<std::string>{"records", "block_offset"}));
    EXPECT_EQ(int_of(r->get("records")), 0);
    EXPECT_TRUE(r->get("block_offset")->is_none());
  }
  // Extension rows cannot ride on an empty batch: refused, nothing written.
  auto r = fx.db->put_dense_batch(Nat(1), Nat(1), dense_test::rows_of({}), std::nullopt,
                                  {ExtRow{Nat(1), {{Val("note"), Val("x")}}}}, 0, false);
  EXPECT_EQ(outcome(r), "Value: an empty batch cannot carry extension rows");
  EXPECT_EQ(fx.db->storage.len(), len);
  EXPECT_EQ(sparse_state(fx, 1, 12), "none");
}

TEST(DenseWrite, StridedValuesAfterTheLastWholeRowAreDropped) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  // Seven values with stride 3: rows at 0 and 3, and the single value left over is not written.
  const std::vector<Val> values = {Val(1), Val("a"), Val("b"), Val(2), Val("c"), Val("d"), Val(3)};
  Val r = fx.put(1, DenseRows{DenseRows::Strided{3, values}}, kShape2);
  EXPECT_EQ(int_of(r.get("records")), 2);
  auto segs = fx.segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].count, 2u);
  EXPECT_EQ(hex(fx.record_bytes(segs[0], 2)), "02000000" "0163" "0164");
}

TEST(DenseWrite, FailureInTheThirdBlockLeavesNoTrace) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  // An earlier batch outside the range of the failing one, so a rollback that goes too far would
  // show.
  fx.put(100, small_rows(1, 3), kShape2);
  fx.db->config.write.max_block_bytes = 100;
  const uint64_t len = fx.db->storage.len();
  const uint64_t next_id = fx.db->next_block_id;
  const auto segs = fx.segments();

  std::vector<std::vector<Val>> rows;
  // The blocks hold u 1 to 8, 9 to 16 and 17 to 20, so the bad id at u 18 is met when two blocks
  // have been appended and registered.
  for (int64_t k = 1; k <= 20; ++k) rows.push_back({Val(k == 18 ? -1 : k), Val(""), Val("")});
  auto r = fx.db->put_dense_batch(Nat(1), Nat(1), dense_test::rows_of(rows), kShape2,
                                  {ExtRow{Nat(2), {{Val("note"), Val("x")}}}}, 0, false);
  EXPECT_EQ(outcome(r), "Value: id: -1 does not fit into u32");
  EXPECT_EQ(fx.db->storage.len(), len);
  EXPECT_EQ(fx.db->next_block_id, next_id);
  EXPECT_EQ(fx.segments(), segs);
  EXPECT_TRUE(sparse_segments(fx).empty());
  // Looks u 1 up in the index as well: the first block's segment must be gone there, not just its
  // bytes.
  auto u1 = fx.db->resolve_segment(Nat(1), Nat(1), 0);
  ASSERT_TRUE(u1);
  EXPECT_FALSE(u1->has_value());

  // The handle still writes, and the earlier batch is intact.
  rows[17][0] = Val(18);
  fx.put_rows(1, rows, kShape2);
  EXPECT_EQ(fx.segments().size(), segs.size() + 3);
  // u 101 is the second record of the earlier batch and still holds id 2.
  EXPECT_EQ(hex(fx.record_bytes(*segment_at(fx.segments(), 100), 101)), "02000000" "00" "00");
}

// ---- shape changes ----------------------------------------------------------

TEST(DenseWrite, ShapeChangeHidesOlderSparseCellsOfDroppedFields) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  // Cells made here carry type code 1. The tombstones expected further down have 0, so the two can
  // be told apart.
  auto cell = [](uint64_t u, uint64_t v, Val x) { return CellInput{Nat(u), Nat(v), std::move(x), false, 1}; };
  // Older than the shape-1 records: a value at (1, v3) and (1, v5), a tombstone at (3, v3).
  fx.put_cells({cell(1, 3, Val(1)), cell(1, 5, Val(4)), CellInput{Nat(3), Nat(3), Val(), true, 0}});
  fx.put(1, dense_test::rows1(1, 3));
  // Newer than them: (2, v3); v1 is shared with shape 2.
  fx.put_cells({cell(2, 3, Val(2)), cell(1, 1, Val(9))});
  fx.put_cells({cell(1, 1, Val(8))});

  const schema::ShapeDef shape2 = fx.db->shapes.at(kShape2);
  // Four u are asked for, but u 4 has no record and adds nothing. Left out are v1, which shape 2
  // has too; the cell at (2, v3), newer than the record; and (3, v3), a tombstone already. What
  // remains is (1, v3) and (1, v5), in the order of u and then of the old shape's fields.
  auto t = fx.db->shape_change_tombstones(Nat(1), 0, shape2, Nat(1), 4);
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].u, Nat(1));
  EXPECT_EQ((*t)[0].v, Nat(3));
  EXPECT_EQ((*t)[1].u, Nat(1));
  EXPECT_EQ((*t)[1].v, Nat(5));
  for (const CellInput& c : *t) {
    EXPECT_TRUE(c.tombstone);
    EXPECT_TRUE(c.value.is_none());
    EXPECT_EQ(c.type_code, 0);
  }
  // The same shape, or a lane without sparse cells: nothing to hide.
  auto same = fx.db->shape_change_tombstones(Nat(1), 0, fx.db->shapes.at(kShape1), Nat(1), 4);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  // Lane 1 gets dense records but no sparse cells, and so there is nothing it could hide.
  fx.put(1, dense_test::rows1(1, 3), std::nullopt, 1);
  auto nr = fx.db->shape_change_tombstones(Nat(1), 1, shape2, Nat(1), 3);
  ASSERT_TRUE(nr);
  EXPECT_TRUE(nr->empty());

  const auto sparse_before = sparse_segments(fx).size();
  Val r = fx.put_rows(1, {dense_test::row2(1), dense_test::row2(2), dense_test::row2(3)}, kShape2);
  // Tombstones are written apart from the batch's extension cells, so the statistics stay None
  // although a sparse segment was added.
  EXPECT_TRUE(r.get("sparse")->is_none());
  auto sp = sparse_segments(fx);
  ASSERT_EQ(sp.size(), sparse_before + 1);
  // The tombstones need a higher block id than the records they go with.
  EXPECT_GT(sp.back().block_id, fx.segments().back().block_id);
  EXPECT_EQ(sparse_state(fx, 1, 3), "tomb");
  EXPECT_EQ(sparse_state(fx, 1, 5), "tomb");
  // Written after the shape-1 record, so it was visible before the change and has to stay so.
  EXPECT_EQ(sparse_state(fx, 2, 3), "2");
  EXPECT_EQ(sparse_state(fx, 3, 3), "tomb");
  // The newer of the two cells at (1, v1); shape 2 has v1, so no tombstone covers it.
  EXPECT_EQ(sparse_state(fx, 1, 1), "8");
}

// ---- limiter, commit ---------------------------------------------------------

TEST(DenseWrite, LimiterCancellationMidBatchRollsBack) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  // The outer meter supplies the job slot; the test reads the checkpoints of the batch from it and
  // signals the cancellation through it.
  limiter::job::Meter outer(limiter::job::ELASTIC, limiter::job::JobPath::Collect);
  auto [slot, may_shrink] = outer.slot();
  (void)may_shrink;
  // Records of ~100 KiB, two per block of at most 300 KiB: eight blocks, of
  // which the first seven (~1.4 MiB) count towards the meter.
  fx.db->config.write.max_block_bytes = 300 * 1024;
  auto big_rows = [](int64_t first) {
    std::vector<std::vector<Val>> rows;
    for (int64_t k = first; k < first + 16; ++k) {
      auto r = dense_test::row1(k);
      // Three such records would be 300 KiB of bytes alone and exceed the bound together with the
      // prefix and table, so a block holds two.
      r[4] = Val(val::Bytes(100 * 1024, static_cast<uint8_t>(k)));
      rows.push_back(std::move(r));
    }
    return dense_test::rows_of(std::move(rows));
  };

  const uint64_t start = slot->checkpoints.load();
  fx.put(1, big_rows(1));
  EXPECT_EQ(fx.segments().size(), 8u);
  // One checkpoint in the whole batch, which proves that the cancellation below is noticed during
  // the writes.
  EXPECT_EQ(slot->checkpoints.load(), start + 1);

  const uint64_t len = fx.db->storage.len();
  const auto segs = fx.segments();
  // The signal is set before the batch starts and takes effect at that checkpoint, after several
  // blocks have been appended.
  ASSERT_TRUE(slot->signal(limiter::job::CANCEL, limiter::job::REASON_APP));
  auto r = put(fx, 100, big_rows(100), std::nullopt, {ExtRow{Nat(100), {{Val("note"), Val("x")}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::ResourceLimit);
  EXPECT_EQ(fx.db->storage.len(), len);
  EXPECT_EQ(fx.segments(), segs);
  // The extension cell would have gone out with the last block, which the cancelled batch does not
  // reach.
  EXPECT_TRUE(sparse_segments(fx).empty());
}

TEST(DenseWrite, CommittedBatchIsThereAfterReopen) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  fx.db->config.write.max_block_bytes = 100;
  // Uses lane 1 and the commit flag, so the reopened file has to bring back the lane of both the
  // dense and the sparse segments.
  auto r = fx.db->put_dense_batch(Nat(1), Nat(3), small_rows(1, 20), kShape2,
                                  {ExtRow{Nat(4), {{Val("note"), Val("kept")}}}}, 1, true);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto segs = fx.segments(1);
  ASSERT_EQ(segs.size(), 3u);
  // Closing comes before reopening, so what is read next comes from the file and not from the old
  // handle.
  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  fx.db = lifecycle_test::open_db(lifecycle_test::db_path(fx.dir));
  ASSERT_TRUE(fx.db);
  EXPECT_EQ(fx.segments(1), segs);
  // The batch starts at u 3, so u 22 is its twentieth record, with id 20 or 0x14, and lies in the
  // third block.
  EXPECT_EQ(hex(fx.record_bytes(segs[2], 22)), "14000000" "00" "00");
  EXPECT_EQ(sparse_state(fx, 4, 12, 1), "'kept'");

  // Without the commit flag a rollback discards the batch.
  fx.put(30, small_rows(1, 2), kShape2, 1);
  ASSERT_TRUE(fx.db->rollback());
  // The rollback goes back to the committed state, which is the three segments of the first batch.
  EXPECT_EQ(fx.segments(1), segs);
}

}  // namespace
}  // namespace orvdb::db
