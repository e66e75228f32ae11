/*
 * Builds small database files block by block and checks what open_scan_range makes of them. A
 * writer handle appends well-formed or deliberately damaged blocks and flushes them, then a second
 * handle over the same file scans from a given offset up to a boundary. The tests compare the
 * state left in the scanning handle, such as lane indexes, directory counters, the size limit and
 * warnings, or the exact error text. Expected offsets are worked out from those the append helpers
 * return, so they depend on the 32-byte block header and on the payload encodings. Rescans through
 * the fixture use a new handle, which keeps results of an earlier scan out of a later one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/storage/db.h"
#include "engine/storage/db_blocks_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using db_test::add;
using db_test::add_raw;
using db_test::message;
using nat::Nat;

// A database file whose first block is a system record; blocks are added by
// each test and scanned by a second handle over the same file.
struct ScanFx {
  // Declared before the handles so that it is constructed first, as make_db needs its path, and
  // destroyed last, after both handles are gone.
  orvtest::TempDir dir;
  std::unique_ptr<StorageDb> w = db_test::make_db(dir.path());
  std::unique_ptr<StorageDb> db;  // the scanning handle
  uint64_t record_off = 0;

  // Writes the system record that a scan without a known record depends on; without it full_scan
  // would end in the bootstrap error. The check is an EXPECT because a fatal gtest assertion
  // returns from its function and cannot be used in a constructor. On failure record_off stays 0,
  // which lies below the block area.
  ScanFx() {
    auto r = db_test::append_system_record(*w);
    EXPECT_TRUE(r) << message(r);
    if (r) record_off = r->first;
  }
  // A fresh handle over what the writer has appended so far.
  StorageDb& fresh() {
    // Flush first, since the second handle reads the file and cannot see bytes still in the
    // writer's buffer. The assignment below destroys the handle of the previous call, so
    // references taken from an earlier fresh() or full_scan() dangle afterwards.
    EXPECT_TRUE(w->storage.flush());
    db = db_test::reopen(dir / db_test::kDbName);
    return *db;
  }
  // Scans everything written so far without a known record, so the result is the last system
  // record in the file. The scanning handle stays in db for the test to inspect.
  Result<val::Val> full_scan() {
    StorageDb& d = fresh();
    return d.open_scan_range(format::kBlocksStart, d.storage.len(), std::nullopt);
  }
  // Returns a copy, so the result outlives a later rescan. Needs a handle in db, hence a fresh()
  // or full_scan() before it; a lane that no block touched gives an empty list.
  std::vector<DenseSegment> dense_of(const Nat& realm, uint8_t lane) {
    auto it = db->dense.find(LaneKey{realm, lane});
    if (it == db->dense.end()) return {};
    return it->second.segments.entries();
  }
};

// The views returned by get lead into a shared window, which lets the test tell a hit from a
// refill by address: bytes 8200 to 8207 lie within the 32 requested at 8192, so the second view
// must start 8 bytes into the first.
TEST(ScanBuf, ServesFromTheWindowAndRefusesReadsBeyondTheView) {
  ScanFx fx;
  StorageDb& d = fx.fresh();
  ScanBuf buf;
  auto a = buf.get(d.storage, 8192, 32);
  ASSERT_TRUE(a) << message(a);
  // The first refill reads at least 512 bytes, clipped to the view end.
  EXPECT_EQ(buf.offset, 8192u);
  EXPECT_EQ(buf.length, std::min<uint64_t>(512, d.storage.len() - 8192));
  auto b = buf.get(d.storage, 8200, 8);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data(), a->data() + 8);  // no refill
  // Reads the same bytes without the window, so a window filled from the wrong offset would show.
  std::vector<uint8_t> direct(8);
  ASSERT_TRUE(d.storage.read_exact_at(8200, direct));
  EXPECT_TRUE(std::equal(direct.begin(), direct.end(), b->begin()));

  const uint64_t end = d.storage.len();
  // Four of the bytes lie inside the view and four beyond it; the read is refused whole rather
  // than shortened.
  EXPECT_EQ(message(buf.get(d.storage, end - 4, 8)),
            "read " + std::to_string(end - 4) + ".." + std::to_string(end + 4) + " beyond end of file " +
                std::to_string(end));
  // UINT64_MAX - 2 plus 8 wraps to 5 in 64 bits, so a bound check on the plain sum would let this
  // read through.
  EXPECT_FALSE(buf.get(d.storage, UINT64_MAX - 2, 8));
  // An empty read at the very end is fine.
  EXPECT_TRUE(buf.get(d.storage, end, 0));
}

// With start equal to end there is no block to read, so the result is the record passed in, and
// data_end still moves to the boundary. 9000 is accepted although no block starts there.
TEST(Scan, EmptyRangeReturnsTheKnownRecordOrFails) {
  ScanFx fx;
  StorageDb& d = fx.fresh();
  val::Val known = val::Val::dict();
  known.set("k", 1);
  auto r = d.open_scan_range(9000, 9000, known);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(*r, known);
  EXPECT_EQ(d.data_end, 9000u);
  EXPECT_EQ(message(d.open_scan_range(9000, 9000, std::nullopt)), "R0,u1 bootstrap missing or invalid end of file");
  // A start behind the end is refused even though a known record is supplied.
  EXPECT_EQ(message(d.open_scan_range(9008, 9000, known)), "R0,u1 bootstrap missing or invalid end of file");
  // A file without any system record.
  orvtest::TempDir other;
  auto empty = db_test::make_db(other.path());
  auto s = empty->open_scan_range(8192, 8192, std::nullopt);
  EXPECT_EQ(message(s), "R0,u1 bootstrap missing or invalid end of file");
}

// One block for each way into a lane index, with realm 7 throughout. The flag chooses the lane:
// without it a block lands in lane 0, with kFlagLaneNR in lane 1, so the two data blocks end up in
// separate segment lists.
TEST(Scan, RegistersDataSparseAndDeleteBlocks) {
  ScanFx fx;
  auto [d1, id1] = add(*fx.w, format::kData, db_test::dense_payload(7, 3, 10, 5));
  auto [d0, id0] = add(*fx.w, format::kData, db_test::dense_payload(7, 4, 40, 0), format::kFlagLaneNR);
  auto [s1, sid] = add(*fx.w, format::kSparse, db_test::sparse_payload(7, 5, 9, 2, 3));
  auto [x1, xid] = add(*fx.w, format::kRecordDelete, db_test::delete_payload(7, 12), format::kFlagLaneNR);
  auto r = fx.full_scan();
  ASSERT_TRUE(r) << message(r);
  StorageDb& d = *fx.db;

  auto lane0 = fx.dense_of(7, 0);
  ASSERT_EQ(lane0.size(), 1u);
  const DenseSegment& s = lane0[0];
  auto payload = db_test::dense_payload(7, 3, 10, 5);
  // Tag, realm, shape, u_start, count and checksum, 12 bytes together. The four fields take one
  // byte each because their values are below 128; a larger value needs a longer varint and would
  // shift the offsets below.
  const uint64_t prefix = 4 + 1 + 1 + 1 + 1 + 4;
  EXPECT_EQ(s.u_start, Nat(10));
  // Five consecutive records starting at 10 end at 10 + 5 - 1 = 14.
  EXPECT_EQ(s.u_end, Nat(14));
  EXPECT_EQ(s.shape, 3u);
  EXPECT_EQ(s.count, 5u);
  EXPECT_EQ(s.block_id, id1);
  EXPECT_EQ(s.block_off, d1);
  EXPECT_EQ(s.payload_off, d1 + 32);
  EXPECT_EQ(s.table_off, d1 + 32 + prefix);
  // The offset table has one entry more than there are records, so five records need 6 entries of
  // 4 bytes.
  EXPECT_EQ(s.table_end, d1 + 32 + prefix + 4 * 6);
  EXPECT_EQ(s.payload_len, payload.size());
  EXPECT_EQ(s.lane, 0);

  // Count 0: u_end = u_start, in lane 1.
  auto lane1 = fx.dense_of(7, 1);
  ASSERT_EQ(lane1.size(), 1u);
  EXPECT_EQ(lane1[0].u_start, Nat(40));
  EXPECT_EQ(lane1[0].u_end, Nat(40));
  EXPECT_EQ(lane1[0].block_id, id0);

  auto& sp = d.sparse.at(LaneKey{7, 0});
  ASSERT_EQ(sp.segments.entries().size(), 1u);
  const SparseSegment& ss = sp.segments.entries()[0];
  EXPECT_EQ(ss.u_start, Nat(5));
  EXPECT_EQ(ss.u_end, Nat(9));
  EXPECT_EQ(ss.groups, 2u);
  EXPECT_EQ(ss.cells, 3u);
  EXPECT_EQ(ss.block_off, s1);
  // Behind the 32-byte header come the tag (4), one byte each for realm, u_start, u_end, groups
  // and cells, and the checksum (4), so the data starts at payload byte 13.
  EXPECT_EQ(ss.data_off, s1 + 32 + 4 + 5 + 4);
  EXPECT_EQ(ss.block_id, sid);

  // A delete is kept under its u with the id of the block that carried it, not with that block's
  // offset.
  EXPECT_EQ(d.deletes.at(LaneKey{7, 1}).pending.at(Nat(12)), xid);
  // Two data blocks, one sparse block and one delete make four; the system record is not counted.
  EXPECT_EQ(d.dir.pending_entries, 4u);
  EXPECT_EQ(d.dir.system_off, fx.record_off);
  EXPECT_EQ(d.dir.covered_block_id, xid);
  // The next append needs an id above the scanned ones, because a later scan demands ascending
  // ids.
  EXPECT_EQ(d.next_block_id, xid + 1);
  EXPECT_EQ(d.data_end, d.storage.len());
  EXPECT_EQ(d.data_max_bid, xid);
  (void)x1;
}

// 10^99 has 329 bits, which makes 47 groups of 7 bits, so realm and u need 47 bytes each. With tag
// 4, shape 1, count 1 and checksum 4 that gives 104 bytes instead of the 12 of small values, and
// the offset table must still be found behind them.
TEST(Scan, LongPrefixIsReadAfterTheWindowGrows) {
  ScanFx fx;
  // Realm and u of 47 bytes each: a prefix of 104 bytes.
  Nat realm = Nat::pow10(99);
  Nat u = Nat::add_u64(Nat::pow10(99), 1);
  auto payload = db_test::dense_payload(realm, 1, u, 3);
  add(*fx.w, format::kData, payload);
  // And one whose records make the block large (read ahead in small chunks).
  auto big = db_test::dense_payload(realm, 1, Nat::add_u64(u, 3), 20000);
  add(*fx.w, format::kData, big);
  auto r = fx.full_scan();
  ASSERT_TRUE(r) << message(r);
  auto segs = fx.dense_of(realm, 0);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].u_start, u);
  EXPECT_EQ(segs[0].u_end, Nat::add_u64(u, 2));
  EXPECT_EQ(segs[0].table_off - segs[0].payload_off, 104u);
  EXPECT_EQ(segs[1].count, 20000u);
}

// A DATA payload with the prefix fields given and a table written by hand.
std::vector<uint8_t> data_with_table(uint64_t count, uint32_t last, size_t table_entries, const Nat& u_start = 1) {
  // The fields are sealed before the table is added, so count and table can disagree while the
  // prefix checksum still holds. No record bytes follow the table.
  std::vector<uint8_t> out;
  db_test::put_tag(out, "D28D");
  nat::put_vu64(out, 1);
  nat::put_vu64(out, 1);
  u_start.put_vu(out);
  nat::put_vu64(out, count);
  format::seal_prefix(out);
  for (size_t i = 0; i < table_entries; ++i) {
    uint8_t b[4];
    // Entries before the last are 0, so a last of 5 claims five bytes of records where there are
    // none.
    format::put_u32(b, i + 1 == table_entries ? last : 0);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

TEST(Scan, RefusesDamagedDataAndSparsePrefixes) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<uint8_t> payload;
    std::string expect;  // {id} and {at} are filled in
  };
  auto bad_crc = db_test::dense_payload(1, 1, 1, 1);
  // The tag fills bytes 0 to 3 and the four one-byte fields 4 to 7, so this hits the last field;
  // the checksum starts at byte 8.
  bad_crc[7] ^= 0xFF;  // inside the sealed prefix
  auto sparse_crc = db_test::sparse_payload(1, 1, 2, 1, 1);
  // Flipping the low bit keeps the varint one byte long, so the prefix still parses to its end and
  // it is the checksum that must object.
  sparse_crc[5] ^= 0x01;
  // Nine records need ten table entries, but three are present. With UINT64_MAX records, count + 1
  // would wrap to 0 and must not pass for a tiny table. In the contradiction case two records and
  // three entries do match, but the last entry points 5 bytes into empty record data. The
  // truncated varint fails in the number reader, whose message names no block.
  std::vector<Case> cases = {
      {"wrong tag", format::kData, db_test::text_payload("D28Xabcdefgh"), "DATA block {id}: wrong tag"},
      {"short", format::kData, db_test::text_payload("D2"), "DATA block {id}: wrong tag"},
      {"u_start 0", format::kData, db_test::dense_payload(1, 1, 0, 2), "DATA block {id}: u_start = 0"},
      {"prefix crc", format::kData, bad_crc, "DATA block {id} (byte {at}): block prefix checksum mismatch"},
      {"table too large", format::kData, data_with_table(9, 0, 3), "DATA block {id}: offset table too large"},
      {"huge count", format::kData, data_with_table(UINT64_MAX, 0, 3), "DATA block {id}: offset table too large"},
      {"contradiction", format::kData, data_with_table(2, 5, 3),
       "DATA block {id} (byte {at}): prefix and offset table contradict each other"},
      {"truncated varint", format::kData, db_test::text_payload("D28D\x81\x81"), "VarUInt ends prematurely"},
      {"sparse tag", format::kSparse, db_test::text_payload("SP29abcdefgh"), "SPARSE block {id}: wrong tag"},
      {"sparse crc", format::kSparse, sparse_crc, "SPARSE block {id} (byte {at}): block prefix checksum mismatch"},
      {"no groups", format::kSparse, db_test::sparse_payload(1, 1, 2, 0, 1), "SPARSE block {id}: invalid range/group"},
      {"no cells", format::kSparse, db_test::sparse_payload(1, 1, 2, 1, 0), "SPARSE block {id}: invalid range/group"},
      {"u_start 0", format::kSparse, db_test::sparse_payload(1, 0, 2, 1, 1), "SPARSE block {id}: invalid range/group"},
      {"reversed", format::kSparse, db_test::sparse_payload(1, 5, 4, 1, 1), "SPARSE block {id}: invalid range/group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, because the first refused block ends the scan and would hide
    // those behind it.
    ScanFx fx;
    auto [at, id] = add(*fx.w, c.kind, c.payload);
    std::string expect = c.expect;
    // Id and offset are known only after the append. Each placeholder occurs at most once in a
    // text, so a single replace is enough.
    if (auto i = expect.find("{id}"); i != std::string::npos) expect.replace(i, 4, std::to_string(id));
    if (auto i = expect.find("{at}"); i != std::string::npos) expect.replace(i, 4, std::to_string(at));
    auto r = fx.full_scan();
    EXPECT_EQ(message(r), expect);
    // A scan that wrongly succeeds maps to Kind::Orvdb, which fails the comparison without asking
    // a good result for its error.
    EXPECT_EQ(r ? error::Kind::Orvdb : r.error().kind(), error::Kind::Corruption);
  }
}

// add_raw takes the id from the test. Equal ids count as not ascending, so the second block 3 is
// refused, and the message names the offset of that later block.
TEST(Scan, BlockIdsMustAscend) {
  ScanFx fx;
  uint64_t a = add_raw(*fx.w, format::kData, 3, db_test::dense_payload(1, 1, 1, 1));
  uint64_t b = add_raw(*fx.w, format::kData, 3, db_test::dense_payload(1, 1, 2, 1));
  (void)a;
  EXPECT_EQ(message(fx.full_scan()),
            "block 3 at byte " + std::to_string(b) + ": block ids not ascending (previous 3)");

  // A tail scan compares its first block with the last covered id.
  ScanFx tail;
  uint64_t from = tail.w->storage.len();
  add_raw(*tail.w, format::kData, 5, db_test::dense_payload(1, 1, 1, 1));
  StorageDb& d = tail.fresh();
  // Acts as if an earlier scan had ended at id 5. The range starts behind the system record, so a
  // known record has to be passed in; an empty Dict is enough.
  d.dir.covered_block_id = 5;
  EXPECT_EQ(message(d.open_scan_range(from, d.storage.len(), val::Val::dict())),
            "block 5 at byte " + std::to_string(from) + ": block ids not ascending (previous 5)");
  d.dir.covered_block_id = 4;
  EXPECT_TRUE(d.open_scan_range(from, d.storage.len(), val::Val::dict()));
  EXPECT_EQ(d.dir.covered_block_id, 5u);
}

TEST(Scan, SchemaKindsAndOffsetsOutsideTheFileAreRefused) {
  for (uint8_t kind : {1, 2, 3, 8, 9, 11}) {
    ScanFx fx;
    // The payload is valid JSON, so the refusal has to rest on the kind alone.
    add_raw(*fx.w, kind, 2, db_test::text_payload("{}"));
    EXPECT_EQ(message(fx.full_scan()), "layout metadata must not be stored inside the DB") << int(kind);
  }
  ScanFx fx;
  StorageDb& d = fx.fresh();
  // 4096 lies inside the superblock area, which ends at 8192, so no block can start there.
  EXPECT_EQ(message(d.open_scan_range(4096, d.storage.len(), std::nullopt)), "invalid block offset 4096");
  const uint64_t end = d.storage.len();
  // The scan gets past the one real block and arrives at the end of the file with 64 bytes of
  // range left, so the error names that end and not the start of the range.
  EXPECT_EQ(message(d.open_scan_range(8192, end + 64, std::nullopt)), "invalid block offset " + std::to_string(end));
  // A boundary inside a block.
  EXPECT_EQ(message(d.open_scan_range(8192, end - 8, std::nullopt)), "system bootstrap: incomplete commit block");
}

TEST(Scan, DbConfigBlocks) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: applied
    uint64_t size = 0;
  };
  const std::string c = R"("contract":"ORVDB_DB_CONFIG_V015")";
  // Sizes from 1 to 2^127 - 1 are accepted, and those above UINT64_MAX are held at UINT64_MAX;
  // 2^127 is refused just like zero. A missing size selects the default. In the UTF-8 case three
  // bytes come before the bad one, hence index 3.
  std::vector<Case> cases = {
      {"contract only", "{" + c + "}", "", kDefaultMaxDbSize},
      {"value", "{" + c + R"(,"max_db_size_bytes":1000000,"other":[1]})", "", 1000000},
      {"2^64", "{" + c + R"(,"max_db_size_bytes":18446744073709551616})", "", UINT64_MAX},
      {"2^127-1", "{" + c + R"(,"max_db_size_bytes":170141183460469231731687303715884105727})", "", UINT64_MAX},
      {"2^127", "{" + c + R"(,"max_db_size_bytes":170141183460469231731687303715884105728})",
       "DB_CONFIG max_db_size_bytes must be >0"},
      {"zero", "{" + c + R"(,"max_db_size_bytes":0})", "DB_CONFIG max_db_size_bytes must be >0"},
      {"negative", "{" + c + R"(,"max_db_size_bytes":-5})", "DB_CONFIG max_db_size_bytes must be >0"},
      {"float", "{" + c + R"(,"max_db_size_bytes":5.0})", "DB_CONFIG max_db_size_bytes must be >0"},
      {"text", "{" + c + R"(,"max_db_size_bytes":"5"})", "DB_CONFIG max_db_size_bytes must be >0"},
      {"no contract", R"({"max_db_size_bytes":5})", "unknown DB_CONFIG contract"},
      {"other contract", R"({"contract":"ORVDB_DB_CONFIG_V014"})", "unknown DB_CONFIG contract"},
      {"not a dict", R"(["ORVDB_DB_CONFIG_V015"])", "unknown DB_CONFIG contract"},
      {"not UTF-8", "{\"a\xff\":1}", "metadata UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScanFx fx;
    auto [at, id] = add(*fx.w, format::kDbConfig, db_test::text_payload(k.json));
    StorageDb& d = fx.fresh();
    // No case expects 123, so the contract-only case shows that a missing size sets the default
    // instead of leaving the field alone.
    d.max_db_size = 123;
    auto r = d.open_scan_range(8192, d.storage.len(), std::nullopt);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << message(r);
      EXPECT_EQ(d.max_db_size, k.size);
      EXPECT_EQ(d.dir.config_off, at);
    } else {
      EXPECT_EQ(message(r), k.error);
      // A refused config block must not be remembered as the one in force.
      EXPECT_EQ(d.dir.config_off, 0u);
    }
  }
  // Malformed JSON: the reader's own error, as Corruption or not.
  ScanFx fx;
  add(*fx.w, format::kDbConfig, db_test::text_payload("{"));
  EXPECT_FALSE(fx.full_scan());
}

// Each full_scan replays the whole file on a new handle, so the blocks added along the way pile up
// and the last one with the right tag decides.
TEST(Scan, CheckpointBlocks) {
  ScanFx fx;
  auto [a, ida] = add(*fx.w, format::kCheckpoint, db_test::checkpoint_payload(R"({"n":1})"));
  auto r = fx.full_scan();
  ASSERT_TRUE(r) << message(r);
  val::Val expect = val::Val::dict();
  expect.set("n", 1);
  EXPECT_EQ(fx.db->checkpoint_info, expect);
  EXPECT_EQ(fx.db->dir.checkpoint_off, a);

  // Unreadable documents give an empty Dict; another tag changes nothing.
  auto [b, idb] = add(*fx.w, format::kCheckpoint, db_test::checkpoint_payload("not json"));
  ASSERT_TRUE(fx.full_scan());
  EXPECT_EQ(fx.db->checkpoint_info, val::Val::dict());
  EXPECT_EQ(fx.db->dir.checkpoint_off, b);
  add(*fx.w, format::kCheckpoint, db_test::checkpoint_payload(R"({"n":2})"));
  // Stands behind the n = 2 block, so the result would be 3 if the tag were not compared.
  add(*fx.w, format::kCheckpoint, db_test::text_payload(R"(CP11{"n":3})"));
  ASSERT_TRUE(fx.full_scan());
  expect.set("n", 2);
  EXPECT_EQ(fx.db->checkpoint_info, expect);
  (void)ida;
  (void)idb;
}

TEST(Scan, MetaPayloadsAreChecked) {
  {
    // A small meta block is checked from the window.
    ScanFx fx;
    auto [at, id] = add(*fx.w, format::kRecordDelete, db_test::delete_payload(1, 5));
    // Hits payload byte 1, just past the 32-byte header, so the header still verifies and the
    // payload CRC has to catch it.
    db_test::flip_byte(*fx.w, at + 32 + 1);
    EXPECT_EQ(message(fx.full_scan()), "block " + std::to_string(id) + ": payload CRC mismatch");
  }
  {
    auto extra = db_test::delete_payload(1, 5);
    // The extra byte is part of the payload before the block is built, so no CRC gives it away;
    // the delete parser has to notice input left over.
    extra.push_back(0);
    ScanFx fx;
    add(*fx.w, format::kRecordDelete, extra);
    EXPECT_EQ(message(fx.full_scan()), "DELETE trailing bytes");
  }
  {
    // A large one is read whole, checked and applied.
    std::string json = R"({"contract":"ORVDB_DB_CONFIG_V015","max_db_size_bytes":777,"pad":")" +
                       std::string(70000, 'x') + "\"}";
    ScanFx fx;
    auto [at, id] = add(*fx.w, format::kDbConfig, db_test::text_payload(json));
    auto r = fx.full_scan();
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(fx.db->max_db_size, 777u);
    // The pad starts at payload byte 66, so byte 100 leaves contract and size as they were; the
    // block must be refused even so.
    db_test::flip_byte(*fx.w, at + 32 + 100);
    EXPECT_EQ(message(fx.full_scan()), "block " + std::to_string(id) + ": payload CRC mismatch");
  }
}

TEST(Scan, DamagedDirectoryBlockIsSkippedWithOneWarning) {
  ScanFx fx;
  std::vector<uint8_t> page = db_test::text_payload("DP17 a damaged page payload");
  auto [dir_at, dir_id] = add(*fx.w, format::kDirectory, page);
  auto [data_at, data_id] = add(*fx.w, format::kData, db_test::dense_payload(2, 1, 1, 4));
  // Although the header no longer verifies, the scan has to find where the next block starts, or
  // the data block behind this one would be lost.
  db_test::flip_byte(*fx.w, dir_at + 8);  // the block id: header CRC mismatch
  auto r = fx.full_scan();
  ASSERT_TRUE(r) << message(r);
  StorageDb& d = *fx.db;
  ASSERT_EQ(d.warnings.size(), 1u);
  EXPECT_EQ(d.warnings[0], "damaged block directory block at byte " + std::to_string(dir_at) +
                               " skipped (block header CRC mismatch)");
  EXPECT_EQ(d.dir.skipped_dir_blocks, 1u);
  ASSERT_EQ(fx.dense_of(2, 0).size(), 1u);
  EXPECT_EQ(fx.dense_of(2, 0)[0].block_off, data_at);
  (void)dir_id;
  (void)data_id;

  // The same damage in a data block is refused.
  ScanFx other;
  auto [at2, id2] = add(*other.w, format::kData, db_test::dense_payload(2, 1, 1, 4));
  db_test::flip_byte(*other.w, at2 + 8);
  EXPECT_EQ(message(other.full_scan()), "block header CRC mismatch");
  (void)id2;
}

TEST(Scan, SystemRecordsSecondaryRootsAndPages) {
  ScanFx fx;
  val::Val rec = val::Val::dict();
  val::Val cells = val::Val::dict();
  cells.set("9", val::Val::dict());
  rec.set("cells", cells);
  // Differs from the fixture's record, so the test can tell that the later of the two is returned.
  auto r2 = db_test::append_system_record(*fx.w, rec);
  ASSERT_TRUE(r2);
  add(*fx.w, format::kSecondaryPages, db_test::text_payload("xx"));
  add(*fx.w, format::kSecondaryPages, db_test::text_payload("yy"));
  add(*fx.w, format::kDirectory, db_test::text_payload("DR17 whatever"));  // ignored
  auto r = fx.full_scan();
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(*r, rec);
  EXPECT_TRUE(fx.db->math_constants_stored);
  EXPECT_EQ(fx.db->dir.system_off, r2->first);
  EXPECT_EQ(fx.db->dir.tail_secondary_pages, 2u);

  // The record check sees the previous record; a record that is no Dict fails.
  add(*fx.w, format::kSystemRecord, db_test::text_payload("[1]"));
  EXPECT_EQ(message(fx.full_scan()), "R0,u1 bootstrap contract invalid");

  ScanFx bad;
  // E2 82 opens a three-byte sequence that the closing quote cuts off after two bytes; six bytes
  // of JSON come before it, hence index 6.
  add(*bad.w, format::kSystemRecord, db_test::text_payload("{\"a\":\"\xe2\x82\"}"));
  EXPECT_EQ(message(bad.full_scan()), "metadata UTF-8: invalid utf-8 sequence of 2 bytes from index 6");

  ScanFx sec;
  auto [at, id] = add(*sec.w, format::kSecondaryRoot, db_test::text_payload("SI28"));
  EXPECT_EQ(message(sec.full_scan()),
            "SECONDARY block " + std::to_string(id) + ": secondary indexes are not available in this build");
  (void)at;
}

// Hooks that record what the scan hands to the record check.
std::vector<std::pair<val::Val, std::optional<val::Val>>> g_checked;
// Accepts each record so that the scan goes on, and stores copies so that the pairs can be
// compared after it has returned. A null previous becomes nullopt. The list is global, so clear it
// before a scan.
Result<void> recording_check(const val::Val& record, const val::Val* previous) {
  g_checked.emplace_back(record, previous ? std::optional<val::Val>(*previous) : std::nullopt);
  return {};
}

TEST(Scan, RecordCheckSeesTheRecordKnownSoFar) {
  ScanFx fx;
  val::Val second = val::Val::dict();
  second.set("n", 2);
  ASSERT_TRUE(db_test::append_system_record(*fx.w, second));
  // The handle keeps a pointer to this object, so it has to stay alive through both scans below.
  Hooks hooks = Hooks::defaults();
  hooks.check_record = recording_check;
  StorageDb& d = fx.fresh();
  d.hooks = &hooks;
  g_checked.clear();
  auto r = d.open_scan_range(8192, d.storage.len(), std::nullopt);
  ASSERT_TRUE(r) << message(r);
  ASSERT_EQ(g_checked.size(), 2u);
  EXPECT_FALSE(g_checked[0].second);
  ASSERT_TRUE(g_checked[1].second);
  EXPECT_EQ(*g_checked[1].second, g_checked[0].first);
  EXPECT_EQ(g_checked[1].first, second);
  // A tail scan starts from the record it is given.
  g_checked.clear();
  // This handle has already covered both records; without the reset the first would be refused as
  // not ascending.
  d.dir.covered_block_id = 0;
  ASSERT_TRUE(d.open_scan_range(fx.record_off, d.storage.len(), second));
  ASSERT_EQ(g_checked.size(), 2u);
  EXPECT_EQ(*g_checked[0].second, second);
}

// The writer scans its own file here, with one block flushed and one still buffered. storage.len()
// counts both, so the range reaches behind the buffered block and the reads have to bring file and
// buffer together.
TEST(Scan, BlocksStillInTheWriteBufferAreScanned) {
  ScanFx fx;
  add(*fx.w, format::kData, db_test::dense_payload(3, 1, 1, 2));
  ASSERT_TRUE(fx.w->storage.flush());
  add(*fx.w, format::kData, db_test::dense_payload(3, 1, 3, 2));
  ASSERT_GT(fx.w->storage.buffered(), 0u);
  auto r = fx.w->open_scan_range(8192, fx.w->storage.len(), std::nullopt);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(fx.w->dense.at(LaneKey{3, 0}).segments.entries().size(), 2u);
}

}  // namespace
}  // namespace orvdb::db
