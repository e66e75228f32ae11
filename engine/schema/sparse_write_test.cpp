/*
 * Tests how batches of sparse cells become SP28 payloads, are written as blocks and show up in the
 * segment list. Apart from the cache key test, each test builds a SparseWriteFx, a database in a
 * temporary directory with realm 1, passes cells to put_points or the encoder, and compares bytes,
 * offsets, reports or error texts. Expected payloads are spelled out with sealed_prefix, read back
 * by parse, or encoded again from cells grouped by hand. Many batches arrive unsorted, so ordering
 * by u and v and splitting into blocks are left to the write path. Refused and cancelled writes
 * are held against the file length from before the call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/job.h"
#include "engine/schema/db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sp28_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/vindex.h"
#include "engine/storage/crc32c.h"
#include "engine/storage/format.h"
#include "engine/value/codec.h"
#include "engine/value/varint.h"

namespace orvdb::db {
namespace {

using lifecycle_test::outcome;
using nat::Nat;
using sparse::CellInput;
using sparse_test::cat;
using sparse_test::cell;
using sparse_test::tomb;
using val::Val;
using Bytes = std::vector<uint8_t>;

// Builds 2^n by n doublings, since a plain shift ends at 64 bits: pow2(0) is 1, and pow2(70) no
// longer fits a uint64_t.
Nat pow2(unsigned n) {
  Nat out(1);
  for (unsigned i = 0; i < n; ++i) out = Nat::mul(out, Nat(2));
  return out;
}

// "SP28", the given prefix fields, then their CRC-32C little-endian.
Bytes sealed_prefix(Bytes fields) {
  Bytes out = {'S', 'P', '2', '8'};
  out.insert(out.end(), fields.begin(), fields.end());
  // The sum covers the tag as well as the fields, as both are in out by now.
  const uint32_t crc = container::crc32c(out);
  // Lowest byte first: 0x11223344 is appended as 44 33 22 11. With five one-byte fields the whole
  // prefix takes 4 + 5 + 4 = 13 bytes.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return out;
}

// An independent reader of the payload: heads, type bytes and value extents.
struct ParsedCell {
  // Absolute v, which parse sums up from the stored deltas.
  Nat v;
  // Value 1 marks a tombstone, 2 a type that came with the cell, 4 a None. Together they decide
  // which bytes follow the head.
  uint8_t flags = 0;
  uint8_t type = 0;  // the type byte, 0 when absent
  // Raw stored bytes, not decoded; empty for a tombstone or a None.
  Bytes value;
};
struct ParsedGroup {
  // Absolute as well: u_lo for the first group, then the running sum of the deltas.
  Nat u;
  std::vector<ParsedCell> cells;
};
struct Parsed {
  Nat realm, u_lo, u_hi;
  // Group and cell counts as the prefix states them. parse does not compare them with what it
  // finds; that is left to the test.
  uint64_t g = 0, c = 0;
  // Offset of the first group, so the checksum is counted in.
  size_t prefix_len = 0;
  std::vector<ParsedGroup> groups;
};

// Untyped value cells are read as `declared`.
Result<Parsed> parse(std::span<const uint8_t> p, codec::TypeCode declared = codec::TypeCode::U8) {
  // The prefix is read field by field, then group records until the payload is used up. Each
  // record carries its own length, which lets its end be checked separately from the payload's.
  Parsed out;
  if (p.size() < 4 || std::string(p.begin(), p.begin() + 4) != "SP28") return fail(error::Error::corruption("tag"));
  size_t pos = 4;
  ORV_ASSIGN(out.realm, nat::get_vu(p, pos));
  ORV_ASSIGN(out.u_lo, nat::get_vu(p, pos));
  ORV_ASSIGN(out.u_hi, nat::get_vu(p, pos));
  ORV_ASSIGN(out.g, nat::get_vu_u64(p, pos, "G"));
  ORV_ASSIGN(out.c, nat::get_vu_u64(p, pos, "C"));
  // pos has to stand right behind C here, and stands at the group stream afterwards.
  ORV_TRY(format::check_prefix_crc(p, pos));
  out.prefix_len = pos;
  Nat u;
  while (pos < p.size()) {
    ORV_ASSIGN(Nat du, nat::get_vu(p, pos));
    // The first delta is read but not used, because the first group starts at u_lo. With u_lo 2
    // and deltas 0, 3, 1 the groups are 2, 5 and 6.
    u = out.groups.empty() ? out.u_lo : Nat::add(u, du);
    ORV_ASSIGN(uint64_t len, nat::get_vu_u64(p, pos, "L"));
    // Compared with the bytes left over; pos + len could wrap around for a huge length.
    if (len > p.size() - pos) return fail(error::Error::corruption("record length"));
    // Cells are read from this slice, so a bad cell cannot run on into the next group.
    std::span<const uint8_t> rec = p.subspan(pos, len);
    pos += len;
    size_t rp = 0;
    ORV_ASSIGN(uint64_t n, nat::get_vu_u64(rec, rp, "n"));
    ParsedGroup g{u, {}};
    Nat v(0);
    for (uint64_t i = 0; i < n; ++i) {
      ORV_ASSIGN(Nat h, nat::get_vu(rec, rp));
      // A head is delta * 8 + flags: 0x22 is 34, which splits into delta 4 and flags 2.
      auto [delta, flags] = Nat::div_rem(h, Nat(8));
      // v starts at 0 in each group, so the first delta is the first v itself.
      v = Nat::add(v, delta);
      ParsedCell c{v, static_cast<uint8_t>(flags.small()), 0, {}};
      // A type byte follows for flags 2 and 6. A tombstone with flags 3 says that it carried a
      // type but does not store which.
      if ((c.flags & 3) == 2) {
        if (rp >= rec.size()) return fail(error::Error::corruption("type byte"));
        c.type = rec[rp++];
      }
      // Value bytes follow for flags 0 and 2; tombstones and None end here.
      if ((c.flags & 5) == 0) {
        const size_t start = rp;
        // Type 0 stands for "no type byte", in which case the extent of the value depends on the
        // declared type passed in by the caller.
        auto t = c.type ? *codec::TypeCode::from_code(c.type) : declared;
        ORV_TRY(codec::skip_raw(t, rec, rp));
        c.value.assign(rec.begin() + start, rec.begin() + rp);
      }
      g.cells.push_back(std::move(c));
    }
    // The n cells must use up the record exactly; bytes left over mean that the length and the
    // cells disagree.
    if (rp != rec.size()) return fail(error::Error::corruption("record tail"));
    out.groups.push_back(std::move(g));
  }
  return out;
}

// A plug-in compiled into the test: every v of its layouts is a u16.
struct U16Plugin final : plugin::LayoutPlugin {
  // Claims the one capability that the custom layout test relies on and denies the rest.
  bool supports(uint32_t capability) const override { return capability == plugin::kAnswersFieldTypes; }
  // Ignores both the layout and v, so a cell without its own type gets u16 anywhere inside the
  // layout.
  Result<Val> field_type(const schema::LayoutDef&, const Val&) const override { return Val("u16"); }
  Result<Val> spacemap(const schema::LayoutDef&) const override { return Val::dict(); }
};

// A fresh database with realm 1 defined, plus short forms for what the tests do to it. Extensions,
// layouts and put all refer to that realm.
struct SparseWriteFx {
  // Has to stay above db: the handle is created from it, and members are destroyed in reverse
  // order, so the handle goes before the directory.
  orvtest::TempDir dir;
  Db::Handle db = lifecycle_test::create_db(dir);

  // ASSERT macros return from the function they stand in and cannot be used in a constructor,
  // hence the call to a void helper.
  SparseWriteFx() { realm(Nat(1)); }

  void realm(const Nat& id) {
    ASSERT_TRUE(db);
    ASSERT_EQ(outcome(db->create_realm(id, "r" + id.to_string(), "", std::nullopt, Nat(0))), "<ok>");
  }
  // Declares a type for one v of realm 1, so that cells there can be given without a type of their
  // own.
  void ext(uint64_t v, std::string_view type) {
    ASSERT_EQ(outcome(db->define_extension(Nat(1), Nat(v), type, "", Val(), "", false)), "<ok>");
  }
  // A layout installed as a schema import would, with its v map refreshed.
  void layout(uint64_t id, std::string_view kind, uint64_t u_start, uint64_t u_end, std::optional<uint64_t> shape,
              std::string plugin = "") {
    auto l = schema::LayoutDef::make(id, Nat(1), "l" + std::to_string(id), kind, Nat(u_start), Nat(u_end), 0, shape,
                                     Nat(0), Val::dict(), Val::dict(), std::move(plugin), "");
    ASSERT_TRUE(l) << l.error().to_string();
    // Use each id once per fixture: this map would overwrite an entry, but the realm's list below
    // would then name the id twice.
    db->layouts.insert_or_assign(id, std::move(*l));
    db->realm_layouts[Nat(1)].push_back(id);
    db->refresh_classic_shape_vs(Nat(1));
  }
  // Writes to realm 1 without a commit; tests that need one call put_points themselves and pass
  // true.
  Result<Val> put(std::vector<CellInput> cells, uint64_t group = 10000, uint8_t lane = 0) {
    return db->put_points(Nat(1), std::move(cells), lane, false, group);
  }
  // A lane without any write has no entry in db->sparse and yields an empty list, which is how
  // tests show that nothing was written.
  std::vector<SparseSegment> segments(const Nat& realm = Nat(1), uint8_t lane = 0) {
    auto it = db->sparse.find(LaneKey{realm, lane});
    if (it == db->sparse.end()) return {};
    // The order of this list matters: tests match it by index against blocks in ascending u.
    auto all = it->second.segments.collect_block_order(db->source<SparseSegment>());
    EXPECT_TRUE(all) << all.error().to_string();
    return all ? *all : std::vector<SparseSegment>{};
  }
  // Returns the block's content without its header. On a read error the test is marked as failed
  // and gets empty bytes, so it can run on.
  Bytes payload(const SparseSegment& s) {
    auto b = db->read_block(s.block_off);
    EXPECT_TRUE(b) << b.error().to_string();
    return b ? b->second : Bytes{};
  }
};

// One u with every flag combination, given in descending v.
std::vector<CellInput> all_flags(const Nat& u) {
  // v falls from 30 to 5 here, while the expected record starts at v 5, so the bytes match only if
  // the encoder sorts.
  return {tomb(u, Nat(30), 4),          // 3: tombstone that carried a type
          tomb(u, Nat(20)),             // 1: tombstone without any field
          cell(u, Nat(12), Val(), 14),  // 6: None with type byte
          cell(u, Nat(10), Val()),      // 4: None in the declared type
          cell(u, Nat(9), Val(300), 2), // 2: u16 with type byte
          cell(u, Nat(5), Val(7))};     // 0: declared u8
}

// Six cells for v 5, 9, 10, 12, 20 and 30. 0x28 is 5 * 8 + 0, then value 7; 0x22 is 4 * 8 + 2,
// then type 2 and 300 as 2C 01; 0x0C is 1 * 8 + 4; 0x16 is 2 * 8 + 6, then type 14; 0x41 is 8 * 8
// + 1; 0x53 is 10 * 8 + 3 with no type byte.
const Bytes kAllFlagsRecord = {0x06, 0x28, 0x07, 0x22, 0x02, 0x2C, 0x01, 0x0C, 0x16, 0x0E, 0x41, 0x53};

// Calls the encoder without writing a block, so that payload and index are compared before any
// file offset comes into play.
TEST(SparseWrite, EncodesEveryFlagCombinationByteForByte) {
  SparseWriteFx fx;
  fx.ext(5, "u8");
  fx.ext(10, "u16");
  std::map<Nat, std::vector<CellInput>> by_u;
  by_u[Nat(3)] = all_flags(Nat(3));
  by_u[Nat(4)] = {};  // an empty list is no group
  auto enc = fx.db->encode_sparse_segment(Nat(1), std::move(by_u));
  ASSERT_TRUE(enc) << enc.error().to_string();
  ASSERT_TRUE(enc->has_value());

  // Realm 1, u from 3 to 3, one group, six cells.
  const Bytes prefix = sealed_prefix({0x01, 0x03, 0x03, 0x01, 0x06});
  // Delta 0 for the first group, then the record length 12.
  Bytes stream = {0x00, 0x0C};
  stream.insert(stream.end(), kAllFlagsRecord.begin(), kAllFlagsRecord.end());
  const sparse::EncodedSparse& e = **enc;
  EXPECT_EQ(e.payload, cat({prefix, stream}));
  EXPECT_EQ(e.prefix_len, 13u);
  EXPECT_EQ(e.u_lo, Nat(3));
  EXPECT_EQ(e.u_hi, Nat(3));
  EXPECT_EQ(e.u_groups, 1u);
  EXPECT_EQ(e.cells, 6u);
  // The entry's offset counts from the end of the prefix: the record starts after the delta and
  // length bytes, at 2, and is 12 bytes long.
  EXPECT_EQ(e.groups, (std::vector<sparse::GroupEntry>{{Nat(3), 2, 12}}));

  // With nothing but empty lists there is no segment to encode; that is a success without a value,
  // not an error.
  std::map<Nat, std::vector<CellInput>> none;
  none[Nat(8)] = {};
  auto nothing = fx.db->encode_sparse_segment(Nat(1), std::move(none));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

// Follows the same cells through put_points into lane 1 and checks the report, the segment and the
// block against each other.
TEST(SparseWrite, BlockInFileRegisteredAndReported) {
  SparseWriteFx fx;
  fx.ext(5, "u8");
  fx.ext(10, "u16");
  // Taken before the write, because a new block is expected to start exactly at the old end of the
  // file.
  const uint64_t end_before = fx.db->storage.len();
  auto r = fx.put(all_flags(Nat(3)), 10000, 1);
  ASSERT_TRUE(r) << r.error().to_string();
  // 27 bytes are 13 of prefix, 2 for delta and length, and 12 of record; the block header is not
  // counted.
  EXPECT_EQ(r->py_repr(), "{'cells': 6, 'u_groups': 1, 'blocks': 1, 'bytes': 27, 'lane': 1, 'lane_name': 'NR'}");

  // The lanes are kept apart: a write to lane 1 must not show up in lane 0.
  EXPECT_TRUE(fx.segments(Nat(1), 0).empty());
  auto segs = fx.segments(Nat(1), 1);
  ASSERT_EQ(segs.size(), 1u);
  const SparseSegment& s = segs[0];
  EXPECT_EQ(s.block_off, end_before);
  // The block header takes 32 bytes, and the group stream starts another 13 bytes on, after the
  // prefix.
  EXPECT_EQ(s.payload_off, s.block_off + 32);
  EXPECT_EQ(s.data_off, s.payload_off + 13);
  EXPECT_EQ(s.payload_len, 27u);
  EXPECT_EQ(s.u_start, Nat(3));
  EXPECT_EQ(s.u_end, Nat(3));
  EXPECT_EQ(s.groups, 1u);
  EXPECT_EQ(s.cells, 6u);
  EXPECT_EQ(s.lane, 1);

  auto block = fx.db->read_block(s.block_off);
  ASSERT_TRUE(block) << block.error().to_string();
  EXPECT_EQ(block->first.kind, sparse::kBlockKind);
  EXPECT_EQ(block->first.flags & format::kFlagLaneNR, format::kFlagLaneNR);
  EXPECT_EQ(block->first.block_id, s.block_id);
  Bytes stream = {0x00, 0x0C};
  stream.insert(stream.end(), kAllFlagsRecord.begin(), kAllFlagsRecord.end());
  EXPECT_EQ(block->second, cat({sealed_prefix({0x01, 0x03, 0x03, 0x01, 0x06}), stream}));

  // The block writer's own statistics, and NL for lane 0.
  std::map<Nat, std::vector<CellInput>> by_u;
  by_u[Nat(9)] = {cell(Nat(9), Nat(5), Val(1))};
  auto enc = fx.db->encode_sparse_segment(Nat(1), std::move(by_u));
  ASSERT_TRUE(enc && enc->has_value());
  // Has to be read before the write, which moves the end of the file.
  const uint64_t off = fx.db->storage.len();
  auto w = fx.db->write_sparse_segment(Nat(1), std::move(**enc), 0);
  ASSERT_TRUE(w) << w.error().to_string();
  const uint64_t id = fx.segments(Nat(1), 0).at(0).block_id;
  // 18 bytes are 13 of prefix plus delta, length, cell count, head and one value byte. The head
  // fits one byte, as 5 * 8 is 40.
  EXPECT_EQ(w->py_repr(), "{'cells': 1, 'records': 1, 'u_groups': 1, 'block_offset': " + std::to_string(off) +
                              ", 'block_id': " + std::to_string(id) + ", 'bytes': 18}");
  EXPECT_EQ(fx.put({cell(Nat(2), Nat(5), Val(1))})->py_repr(),
            "{'cells': 1, 'u_groups': 1, 'blocks': 1, 'bytes': 18, 'lane': 0, 'lane_name': 'NL'}");
}

// Covers the deltas between several groups and the index that a write leaves in the cache with
// file offsets instead of stream offsets.
TEST(SparseWrite, GroupStreamDeltasAndCachedAbsoluteIndex) {
  SparseWriteFx fx;
  // The shape gives v 1 the type u16, which reaches u 1 to 100 through the classic layout below.
  auto shape = fx.db->create_shape(1, Nat(1), "s", {codec::FieldDef{Nat(1), "a", codec::TypeCode::U16, {}, ""}}, "");
  ASSERT_TRUE(shape) << shape.error().to_string();
  fx.layout(7, "CLASSIC", 1, 100, 1);
  // Two cells that lean on the shape's field, one without any field.
  auto r = fx.put({tomb(Nat(6), Nat(1)), cell(Nat(5), Nat(1), Val()), cell(Nat(2), Nat(1), Val(5))});
  ASSERT_TRUE(r) << r.error().to_string();
  auto segs = fx.segments();
  ASSERT_EQ(segs.size(), 1u);
  const SparseSegment& s = segs[0];
  // The cells came in as u 6, 5, 2 and are stored as 2, 5, 6. The value at u 2 has flags 0 and no
  // type byte, because a classic shape supplies the type.
  const Bytes want = cat({sealed_prefix({0x01, 0x02, 0x06, 0x03, 0x03}),
                          {0x00, 0x04, 0x01, 0x08, 0x05, 0x00,  // u 2: u16 5 in the shape's type
                           0x03, 0x02, 0x01, 0x0C,              // u 5: None
                           0x01, 0x02, 0x01, 0x09}});           // u 6: tombstone
  EXPECT_EQ(fx.payload(s), want);

  std::shared_ptr<const Decoded> cached;
  {
    // The guard lives just for the lookup; the shared pointer keeps the index alive after it.
    CacheGuard g(*fx.db->caches);
    cached = g->sparse_groups.get(s.block_off);
  }
  const auto* index = dynamic_cast<const vindex::GroupIndex*>(cached.get());
  ASSERT_NE(index, nullptr);
  const uint64_t d = s.data_off;
  // Each record lies two bytes behind the end of the one before, for delta and length: 2 + 4 + 2 =
  // 8, then 8 + 2 + 2 = 12.
  EXPECT_EQ(index->entries,
            (std::vector<sparse::GroupEntry>{{Nat(2), d + 2, 4}, {Nat(5), d + 8, 2}, {Nat(6), d + 12, 2}}));
  // The offsets point at the record bytes in the file.
  const std::vector<Bytes> records = {{0x01, 0x08, 0x05, 0x00}, {0x01, 0x0C}, {0x01, 0x09}};
  for (size_t i = 0; i < records.size(); ++i) {
    const sparse::GroupEntry& e = index->entries[i];
    // block_range counts from the start of the payload, so the absolute offset is turned back; the
    // first record sits at 13 + 2 = 15.
    auto bytes = fx.db->block_range(s.block_off, e.offset - s.payload_off, e.len);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_EQ(Bytes(bytes->bytes().begin(), bytes->bytes().end()), records[i]) << e.u.to_string();
  }
}

// Here the type comes from a plug-in instead of a shape, and the cells store it: flags 2 and 6
// where the classic layout gave 0 and 4.
TEST(SparseWrite, CustomLayoutWritesTheDeclaredTypeByte) {
  SparseWriteFx fx;
  // The layout below names the plug-in by this key.
  fx.db->layout_plugins["p"] = std::make_shared<U16Plugin>();
  fx.layout(9, "CUSTOM", 1, 10, std::nullopt, "p");
  // A custom layout leaves the realm with an entry but no shape map in it; at() would throw if the
  // entry itself were absent.
  ASSERT_FALSE(fx.db->classic_shape_vs.at(Nat(1)).has_value());
  auto r = fx.put({cell(Nat(4), Nat(1), Val(513)), cell(Nat(4), Nat(2), Val()), tomb(Nat(4), Nat(3)),
                   cell(Nat(4), Nat(4), Val(1), 1)});
  ASSERT_TRUE(r) << r.error().to_string();
  auto segs = fx.segments();
  ASSERT_EQ(segs.size(), 1u);
  // The record is 11 bytes: the count, then 4, 2, 1 and 3 bytes for the cells. 513 is 0x0201 and
  // is stored as 01 02.
  EXPECT_EQ(fx.payload(segs[0]), cat({sealed_prefix({0x01, 0x04, 0x04, 0x01, 0x04}),
                                      {0x00, 0x0B, 0x04, 0x0A, 0x02, 0x01, 0x02,  // flags 2, declared u16
                                       0x0E, 0x02,                                // flags 6
                                       0x09,                                      // a tombstone gets no type
                                       0x0A, 0x01, 0x01}}));                      // the caller's type wins
  // Outside the layout no field is declared.
  EXPECT_EQ(outcome(fx.put({cell(Nat(11), Nat(1), Val(1))})),
            "Schema: R1,u11,v1: cannot derive a data type; specify type=...");
}

// A block holds the u's that share (u - 1) / group. With group 3, u 1 and 2 fall into 0, 4 into 1
// and 7 into 2, which makes three blocks. Group 0 behaves like group 1 and gives every u its own
// block.
TEST(SparseWrite, GroupSizeSplitsBlocks) {
  struct Case {
    uint64_t group;
    std::vector<uint64_t> us;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
  };
  std::vector<uint64_t> full(10000);
  // Counts down from 10000 to 1, so the largest case also arrives in reverse order.
  for (uint64_t i = 0; i < 10000; ++i) full[i] = 10000 - i;
  std::vector<uint64_t> full_and_next = full;
  full_and_next.push_back(10001);
  const std::vector<Case> cases = {
      {0, {3, 1, 2}, {{1, 1}, {2, 2}, {3, 3}}},
      {1, {5, 4}, {{4, 4}, {5, 5}}},
      {3, {7, 1, 2, 4}, {{1, 2}, {4, 4}, {7, 7}}},
      {10000, full, {{1, 10000}}},
      {10000, full_and_next, {{1, 10000}, {10001, 10001}}},
      {10000, {20001, 10000, 10001}, {{10000, 10000}, {10001, 10001}, {20001, 20001}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("group " + std::to_string(c.group) + ", " + std::to_string(c.us.size()) + " u");
    // A new database per case, so that the segment list holds the blocks of this case alone.
    SparseWriteFx fx;
    std::vector<CellInput> cells;
    // The type is given with each cell because this realm declares none.
    for (uint64_t u : c.us) cells.push_back(cell(Nat(u), Nat(1), Val(1), 1));
    auto r = fx.db->put_points(Nat(1), std::move(cells), 0, false, c.group);
    ASSERT_TRUE(r) << r.error().to_string();
    auto segs = fx.segments();
    std::vector<std::pair<uint64_t, uint64_t>> got;
    uint64_t bytes = 0;
    for (const SparseSegment& s : segs) {
      got.emplace_back(s.u_start.small(), s.u_end.small());
      // The report's "bytes" must equal the sum of the payload lengths over all blocks.
      bytes += s.payload_len;
    }
    EXPECT_EQ(got, c.blocks);
    EXPECT_EQ(r->get("blocks")->as_i64(), static_cast<int64_t>(c.blocks.size()));
    EXPECT_EQ(r->get("u_groups")->as_i64(), static_cast<int64_t>(c.us.size()));
    EXPECT_EQ(r->get("cells")->as_i64(), static_cast<int64_t>(c.us.size()));
    EXPECT_EQ(r->get("bytes")->as_i64(), static_cast<int64_t>(bytes));
  }
}

// A batch in scattered order (u's across groups, v's descending, equal-v
// order, numbers beyond 64 bits) gives each group the payload the per-u
// encoder gives the same cells grouped by hand.
TEST(SparseWrite, ScatteredBatchEncodesAsItsGroups) {
  const uint64_t group = 4;
  std::vector<CellInput> cells;
  std::map<Nat, std::map<Nat, std::vector<CellInput>>> by_group;
  // Files each cell twice: into the batch for put_points and into the group it should end up in.
  auto add = [&](CellInput c) {
    // u starts at 1, so 1 is taken off before dividing: u 4 stays in group 0 and u 5 opens group
    // 1. Wide numbers take the same steps in Nat arithmetic.
    const Nat g = c.u.is_small() ? Nat((c.u.small() - 1) / group)
                                 : Nat::div_rem(*Nat::checked_sub(c.u, Nat(1)), Nat(group)).first;
    // The copy has to be made first, as the next line moves the cell away.
    by_group[g][c.u].push_back(c);
    cells.push_back(std::move(c));
  };
  for (uint64_t i = 0; i < 60; ++i) {
    // u runs through 1..23 and v through 4..40. A pair could repeat after 23 * 37 = 851 steps at
    // the earliest, far beyond these 60.
    const uint64_t u = 1 + (i * 7) % 23;
    const uint64_t v = 40 - (i * 11) % 37;
    if (i % 5 == 0)
      add(tomb(Nat(u), Nat(v + 100)));
    else
      add(cell(Nat(u), Nat(v), Val("t" + std::to_string(i)), 14));
  }
  add(cell(pow2(70), Nat(3), Val("big u"), 14));
  add(cell(pow2(70), pow2(80), Val("big v"), 14));
  // Wide v at a small u, so one group mixes one-word and wide numbers.
  add(cell(Nat(2), pow2(66), Val("wide v"), 14));
  // Every (u, v) once.
  std::map<std::pair<Nat, Nat>, int> seen;
  // A repeated pair would be refused by the write, so the test makes sure its own data has none.
  for (const CellInput& c : cells) ASSERT_EQ(++seen[std::make_pair(c.u, c.v)], 1);

  SparseWriteFx fx;
  auto r = fx.put(std::move(cells), group);
  ASSERT_TRUE(r) << r.error().to_string();
  const std::vector<SparseSegment> segs = fx.segments();
  // Seven blocks: groups 0 to 5 for u 1..23, and one for 2^70.
  ASSERT_EQ(segs.size(), by_group.size());
  size_t i = 0;
  // The map walks the groups in ascending order, which is also the block order, so a plain counter
  // pairs them up.
  for (auto& [g, by_u] : by_group) {
    SCOPED_TRACE("group " + g.to_string());
    auto want = fx.db->encode_sparse_segment(Nat(1), std::move(by_u));
    ASSERT_TRUE(want && *want);
    EXPECT_EQ(fx.payload(segs[i++]), (*want)->payload);
  }
}

// For each refused batch the file length, the block counter and the segment list must be as they
// were, and the handle must still be usable.
TEST(SparseWrite, RefusalsLeaveTheFileUntouched) {
  const std::string beyond = "Realm 1: local v limit reached. Allowed range is 1..10^100; use the next realm for "
                             "further v positions.";
  struct Case {
    std::string name;
    std::vector<CellInput> cells;
    uint64_t group;
    uint8_t lane;
    std::string want;
  };
  std::vector<Case> cases;
  // The bad cell comes second and has the smaller u, so the refusal cannot depend on where it
  // stands in the batch.
  cases.push_back({"u 0", {cell(Nat(1), Nat(1), Val(1), 1), cell(Nat(0), Nat(1), Val(1), 1)}, 1, 0,
                   "Value: u must be > 0"});
  cases.push_back({"v 0", {cell(Nat(1), Nat(0), Val(1), 1)}, 1, 0, "RealmLimit: local v must start at 1"});
  // One above 10^100, the highest v a realm can hold.
  cases.push_back(
      {"v above span", {cell(Nat(1), Nat::add_u64(Nat::pow10(100), 1), Val(1), 1)}, 1, 0, "RealmLimit: " + beyond});
  // The later groups fail after earlier blocks were appended.
  cases.push_back({"same (u, v)",
                   {cell(Nat(1), Nat(1), Val(1), 1), cell(Nat(2), Nat(3), Val(1), 1), cell(Nat(2), Nat(1), Val(1), 1),
                    tomb(Nat(2), Nat(3))},
                   1, 0, "Schema: Sparse v must be strictly ascending per u"});
  // The message names the cell by realm, u and v, here the second group of the batch.
  cases.push_back({"no type", {cell(Nat(1), Nat(1), Val(1), 1), cell(Nat(3), Nat(77), Val(1))}, 1, 0,
                   "Schema: R1,u3,v77: cannot derive a data type; specify type=..."});
  cases.push_back({"does not fit", {cell(Nat(1), Nat(1), Val(1), 1), cell(Nat(2), Nat(9), Val(300), 1)}, 1, 0,
                   "Value: v9: 300 does not fit into u8"});
  cases.push_back({"type code 16", {cell(Nat(1), Nat(1), Val(1), 1), cell(Nat(2), Nat(1), Val(1), 16)}, 1, 0,
                   "Value: unknown type code 16 (allowed 1..15)"});
  cases.push_back({"lane 2", {cell(Nat(1), Nat(1), Val(1), 1)}, 1, 2, "Value: lane must be 0 (NL) or 1 (NR), got 2"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseWriteFx fx;
    // Holds the end of the file and the next block id; both must be back at these values after the
    // refusal.
    const Mark before = fx.db->mark();
    EXPECT_EQ(outcome(fx.db->put_points(Nat(1), std::move(c.cells), c.lane, false, c.group)), c.want);
    EXPECT_EQ(fx.db->storage.len(), before.end);
    EXPECT_EQ(fx.db->next_block_id, before.next_block_id);
    EXPECT_TRUE(fx.segments().empty());
    EXPECT_FALSE(fx.db->state_unclear);
    // The handle still writes, and the realm definition survived the undo.
    auto again = fx.put({cell(Nat(1), Nat(1), Val(2), 1)});
    EXPECT_TRUE(again) << again.error().to_string();
    // Exactly one segment, so no block of the refused batch comes back with the next write.
    EXPECT_EQ(fx.segments().size(), 1u);
  }
  SparseWriteFx fx;
  EXPECT_EQ(outcome(fx.db->put_points(Nat(2), {cell(Nat(1), Nat(1), Val(1), 1)}, 0, false, 1)),
            "Schema: realm missing");
  // An empty list gets the same refusal, so the realm is looked up before the list is found to be
  // empty.
  EXPECT_EQ(outcome(fx.db->put_points(Nat(2), {}, 0, false, 1)), "Schema: realm missing");
}

TEST(SparseWrite, EmptyListCommitsAndReportsThreeZeros) {
  SparseWriteFx fx;
  // The fixture defined realm 1 without a commit, which gives the call below something to commit.
  ASSERT_TRUE(fx.db->schema_dirty);
  auto r = fx.db->put_points(Nat(1), {}, 1, true, 10);
  ASSERT_TRUE(r) << r.error().to_string();
  // The short report has no "u_groups" and no lane entries, unlike the one for a batch with cells.
  EXPECT_EQ(r->py_repr(), "{'cells': 0, 'blocks': 0, 'bytes': 0}");
  EXPECT_FALSE(fx.db->schema_dirty);
  // The committed range reaches the end of the file, so nothing written so far is left outside it.
  EXPECT_EQ(fx.db->current_super.commit_boundary, fx.db->storage.len());
}

TEST(SparseWrite, MathOwnedRealmNeedsItsOwnerOrTheBypass) {
  SparseWriteFx fx;
  sparse_test::claim_for_math(*fx.db, 77, 1, 1);

  const std::string refusal = "Schema: Realm 1 belongs exclusively to MATH layout 77; direct put_points blocked";
  EXPECT_EQ(outcome(fx.db->put_points(Nat(1), {cell(Nat(1), Nat(1), Val(1), 1)}, 0, false, 1)), refusal);
  // Even a call that would write nothing is refused while the realm is owned.
  EXPECT_EQ(outcome(fx.db->put_points(Nat(1), {}, 0, false, 1)), refusal);
  // The last argument names the layout that is writing; 76 is not the owner, 77 below is.
  EXPECT_EQ(outcome(fx.db->put_points_as(Nat(1), {cell(Nat(1), Nat(1), Val(1), 1)}, 0, false, 1, 76)), refusal);
  EXPECT_TRUE(fx.segments().empty());

  EXPECT_EQ(outcome(fx.db->put_points_as(Nat(1), {cell(Nat(1), Nat(1), Val(1), 1)}, 0, false, 1, 77)), "<ok>");
  // With the bypass set, the same plain put_points that was refused above goes through.
  sparse_test::fake_math(*fx.db).bypass = true;
  EXPECT_EQ(outcome(fx.db->put_points(Nat(1), {cell(Nat(2), Nat(1), Val(1), 1)}, 0, false, 1)), "<ok>");
  EXPECT_EQ(fx.segments().size(), 2u);
}

// Takes realm, u and v beyond 64 bits, commits them, reopens the file and reads the payload with
// parse.
TEST(SparseWrite, WideNumbersRoundTripThroughTheFile) {
  SparseWriteFx fx;
  const Nat realm = Nat::add_u64(pow2(64), 1);
  fx.realm(realm);
  const Nat u = Nat::add_u64(pow2(70), 5);
  const Nat far = Nat::add_u64(pow2(62), 4);  // delta 2^62 + 3: the head needs 66 bits
  const Nat top = Nat::pow10(100);
  std::vector<CellInput> cells = {cell(u, top, Val(), 2), tomb(u, far, 9), cell(u, Nat(1), Val(9), 1),
                                  cell(Nat::add_u64(pow2(70), 1), Nat(2), Val(1), 1),
                                  cell(Nat::add_u64(pow2(70), 2), Nat(2), Val(2), 1)};
  // The commit is needed here, since the database is closed and opened again below.
  auto r = fx.db->put_points(realm, std::move(cells), 1, true, 2);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->get("blocks")->as_i64(), 2);

  const std::vector<SparseSegment> before = fx.segments(realm, 1);
  ASSERT_EQ(before.size(), 2u);
  const std::string path = lifecycle_test::db_path(fx.dir);
  // Closed before the same path is opened again, so what follows comes from the file and not from
  // the old handle.
  ASSERT_TRUE(fx.db->close(false));
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  const std::vector<SparseSegment> after = fx.segments(realm, 1);
  // The segment list found after opening must match the one kept in memory during the write, field
  // by field.
  EXPECT_EQ(after, before);

  // (2^70 + 1, 2^70 + 2) share group 2^69; u = 2^70 + 5 is alone.
  EXPECT_EQ(after[0].u_start, Nat::add_u64(pow2(70), 1));
  EXPECT_EQ(after[0].u_end, Nat::add_u64(pow2(70), 2));
  auto p = parse(fx.payload(after[1]));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->realm, realm);
  EXPECT_EQ(p->u_lo, u);
  EXPECT_EQ(p->u_hi, u);
  EXPECT_EQ(p->g, 1u);
  EXPECT_EQ(p->c, 3u);
  // Ties the prefix length that parse found to the offsets stored in the segment.
  EXPECT_EQ(p->prefix_len, after[1].data_off - after[1].payload_off);
  ASSERT_EQ(p->groups.size(), 1u);
  const auto& got = p->groups[0].cells;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].v, Nat(1));
  EXPECT_EQ(got[0].flags, 2);
  EXPECT_EQ(got[0].value, Bytes{9});
  EXPECT_EQ(got[1].v, far);
  EXPECT_EQ(got[1].flags, 3);
  EXPECT_EQ(got[2].v, top);
  EXPECT_EQ(got[2].flags, 6);
  // A None keeps the type it was given, though it has no value bytes.
  EXPECT_EQ(got[2].type, 2);
}

TEST(SparseWrite, WrittenBlockUpdatesTheSparseCaches) {
  SparseWriteFx fx;
  struct Marker final : Decoded {};
  const std::string same = sparse::cell_cache_key(Nat(1), 0, Nat(3));
  const std::string other_u = sparse::cell_cache_key(Nat(1), 0, Nat(4));
  const std::string other_lane = sparse::cell_cache_key(Nat(1), 1, Nat(3));
  {
    CacheGuard g(*fx.db->caches);
    for (const std::string& k : {same, other_u, other_lane}) {
      g->merged_cells.insert(k, std::make_shared<Marker>(), 10, fx.db->config.cache.sparse_cache_bytes);
    }
  }
  // With this off, the write leaves no group index in the cache, as the last check shows.
  fx.db->cache_written_indexes = false;
  // u 4 lies between the written 3 and 5 but got no cell. Its entry has to stay, so entries are
  // dropped by u and not by the block's range.
  ASSERT_TRUE(fx.put({cell(Nat(3), Nat(1), Val(1), 1), cell(Nat(5), Nat(1), Val(1), 1)}));
  const uint64_t off = fx.segments().at(0).block_off;
  // Held up to the end of the test, so the segment lookup has to come before it.
  CacheGuard g(*fx.db->caches);
  EXPECT_EQ(g->merged_cells.get(same), nullptr);
  EXPECT_NE(g->merged_cells.get(other_u), nullptr);
  EXPECT_NE(g->merged_cells.get(other_lane), nullptr);
  EXPECT_EQ(g->sparse_groups.get(off), nullptr);
}

TEST(SparseWrite, CacheKeysKeepCoordinatesApart) {
  // Self-delimiting parts: no two coordinates share a key.
  EXPECT_NE(sparse::cell_cache_key(Nat(1), 0, Nat(300)), sparse::cell_cache_key(Nat(1), 0, Nat(44)));
  // 128 takes the two bytes 80 01 and 0 the single byte 00, so cutting off the high bits would mix
  // them up; so it would 300 and 44 above, which are 256 apart.
  EXPECT_NE(sparse::cell_cache_key(Nat(128), 1, Nat(1)), sparse::cell_cache_key(Nat(0), 1, Nat(1)));
  EXPECT_NE(sparse::cell_cache_key(Nat(1), 0, Nat(2)), sparse::cell_cache_key(Nat(1), 1, Nat(2)));
  EXPECT_EQ(sparse::cell_cache_key(pow2(70), 1, pow2(65)), sparse::cell_cache_key(pow2(70), 1, pow2(65)));
  // The same two numbers swapped must give another key: the order of the parts counts.
  EXPECT_NE(sparse::record_cache_key(1, Nat(2)), sparse::record_cache_key(2, Nat(1)));
  // The bytes are the LEB128 forms of the parts, small or beyond 64 bits.
  auto bytes_of = [](std::initializer_list<Nat> parts, std::optional<uint8_t> lane_after_first) {
    Bytes b;
    bool first = true;
    for (const Nat& n : parts) {
      n.put_vu(b);
      if (first && lane_after_first) b.push_back(*lane_after_first);
      first = false;
    }
    return std::string(b.begin(), b.end());
  };
  // The values sit at the edges: 127 and 128 where a second byte begins, and the largest 64-bit
  // number next to 2^64.
  for (const Nat& u : {Nat(0), Nat(127), Nat(128), Nat(300), Nat(~uint64_t{0}), pow2(64), pow2(200)}) {
    SCOPED_TRACE(u.to_string());
    EXPECT_EQ(sparse::cell_cache_key(Nat(5), 1, u), bytes_of({Nat(5), u}, 1));
    EXPECT_EQ(sparse::cell_cache_key(u, 0, Nat(9)), bytes_of({u, Nat(9)}, 0));
    // 16384 is 2^14, the first number that needs three bytes.
    EXPECT_EQ(sparse::record_cache_key(16384, u), bytes_of({Nat(16384), u}, std::nullopt));
  }
}

// The write meters its payload in 1 MiB steps; a cancelled job stops it and
// rolls every block of the call back.
TEST(SparseWrite, LimiterCheckpointsPerMiBAndCancellationRollsBack) {
  // Runs as a metered job, whose slot counts the checkpoints and later takes the cancel signal.
  SparseWriteFx fx;
  limiter::job::Meter outer(limiter::job::ELASTIC, limiter::job::JobPath::Collect);
  auto [slot, may_shrink] = outer.slot();
  (void)may_shrink;
  auto big_cells = [](uint64_t first_u) {
    std::vector<CellInput> cells;
    for (uint64_t u = first_u; u < first_u + 2; ++u) {
      // Filled with the u as byte value, so the blobs differ from one another.
      val::Bytes blob(600 * 1024, static_cast<uint8_t>(u));
      cells.push_back(cell(Nat(u), Nat(1), Val(std::move(blob)), 15));
    }
    return cells;
  };

  const uint64_t start = slot->checkpoints.load();
  ASSERT_TRUE(fx.put({cell(Nat(1), Nat(1), Val(1), 1)}, 1));
  // A few bytes stay far below the step, so the counter must not move.
  EXPECT_EQ(slot->checkpoints.load(), start);
  ASSERT_TRUE(fx.put(big_cells(10), 1));  // two blocks of 600 KiB: one step
  // Two times 600 KiB make 1200 KiB, which passes 1 MiB once and does not reach 2 MiB.
  EXPECT_EQ(slot->checkpoints.load(), start + 1);
  EXPECT_EQ(fx.segments().size(), 3u);

  const uint64_t end = fx.db->storage.len();
  // From here on the next checkpoint ends the write. One 600 KiB block alone stays below the step,
  // so the batch needs both to get there.
  ASSERT_TRUE(slot->signal(limiter::job::CANCEL, limiter::job::REASON_APP));
  auto r = fx.put(big_cells(20), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::ResourceLimit);
  EXPECT_EQ(fx.db->storage.len(), end);
  // Still the one small block and the two large ones from before the cancellation.
  EXPECT_EQ(fx.segments().size(), 3u);
}

}  // namespace
}  // namespace orvdb::db
