// The verification: the report's form, clean deep verifications of healthy
// databases (dense, sparse, deleted data, secondary indexes on both lanes,
// directory runs, after a reopen), the damage cases as a table (flipped
// payload byte, garbage with resync, damaged directory blocks, a missing
// dense segment, ids out of order, a DELETE block the directory lacks, ...),
// 150 damaged blocks, content errors of DATA and SPARSE blocks, the warnings,
// and that the file never changes. Also `fmt_bytes`, the segment
// hashes and `resync_block` on their own.
#include "engine/maint/verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/build.h"
#include "engine/index/secindex_page.h"
#include "engine/index/state.h"
#include "engine/maint/delete.h"
#include "engine/maint/fmt_bytes.h"
#include "engine/maint/register.h"
#include "engine/schema/db.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/storage/format.h"
#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::db::maint {
namespace {

using lifecycle_test::outcome;
using nat::Nat;
using sparse_test::cell;
using val::Val;

// The damage table spells these ids and the lane names out in its expected texts ("SECONDARY index
// 7/NL"), so a new number here means new texts there.
constexpr uint64_t kValueIx = 7;
constexpr uint64_t kTextIx = 8;
constexpr uint64_t kRealm5Shape = 5;

// ---- helpers -------------------------------------------------------------------

struct Hooked {
  // VerifyFx lists this base first. C++ constructs bases from left to right, so the hooks are
  // registered before the dense fixture's constructor runs.
  Hooked() { register_hooks(); }
};

// `end` is where the next block's header starts, taken from `format::block_end`. `blocks_of` fills
// the struct by position, and four members share one type, so swapping two of them would compile
// and mix up the values.
struct FileBlock {
  uint64_t offset = 0;
  uint64_t end = 0;
  uint64_t id = 0;
  uint64_t payload_len = 0;
  uint8_t kind = 0;
};

// The blocks of the bytes in [8192, end), walked by their headers.
std::vector<FileBlock> blocks_of(const std::string& bytes, uint64_t end) {
  std::vector<FileBlock> out;
  uint64_t pos = format::kBlocksStart;
  // A header must fit whole: with `end` 8224 the block at 8192 is still read, with 8223 it is not.
  // The second bound matters when `end` is a handle's length and the bytes come from the disk,
  // which may be shorter while blocks wait in the write buffer.
  while (pos + format::kHeaderSize <= end && pos + format::kHeaderSize <= bytes.size()) {
    auto h = format::unpack_block_header(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + pos, format::kHeaderSize));
    // A bad header ends the walk with a non-fatal failure and the blocks found so far. The damage
    // cases therefore take their block list before they write garbage.
    if (!h) {
      ADD_FAILURE() << "no block header at " << pos << ": " << h.error().to_string();
      break;
    }
    FileBlock b{pos, format::block_end(pos, h->payload_len), h->block_id, h->payload_len, h->kind};
    out.push_back(b);
    pos = b.end;
  }
  return out;
}

// The blocks of the file on disk.
std::vector<FileBlock> file_blocks(const std::string& path, uint64_t end) {
  // Blocks still in the handle's write buffer are not in this list, so callers commit first or use
  // `handle_blocks`.
  return blocks_of(orvtest::read_file(path), end);
}

// The blocks as the handle sees them, with those still in its write buffer.
std::vector<FileBlock> handle_blocks(const Db& db) {
  auto bytes = db.storage.read_vec(0, db.storage.len());
  EXPECT_TRUE(bytes) << outcome(bytes);
  if (!bytes) return {};
  return blocks_of(std::string(bytes->begin(), bytes->end()), db.storage.len());
}

// Overwrites bytes of the file in place (beside the open handle).
void poke(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // A second descriptor, opened without truncating or creating: the length stays as it is and the
  // handle is not told of the change.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Flips one byte of the file.
void flip(const std::string& path, uint64_t offset) {
  const std::string bytes = orvtest::read_file(path);
  ASSERT_LT(offset, bytes.size());
  // XOR with a value other than 0 is sure to change the byte (0x00 becomes 0x5A, 0xFF becomes
  // 0xA5), and a second flip at the same offset restores it.
  poke(path, offset, {static_cast<uint8_t>(bytes[offset] ^ 0x5A)});
}

// The result refers into the report, which must outlive it. A missing key answers one shared empty
// value, so callers can chain the type queries without a null check.
const Val& member(const Val& report, const char* key) {
  static const Val none;
  const Val* v = report.get(key);
  return v ? *v : none;
}

// -1 stands for a missing member or one that is no integer. The counts compared with it are 0 or
// more, so an absent member cannot pass as an expected 0.
int64_t int_of(const Val& report, const char* key) { return member(report, key).as_i64().value_or(-1); }

// A missing or non-list member reads as an empty list. That the "errors" and "warnings" keys exist
// is checked by the report form test, not here.
std::vector<std::string> texts(const Val& report, const char* key) {
  std::vector<std::string> out;
  if (const val::List* l = member(report, key).if_list())
    for (const Val& v : *l) out.push_back(v.if_str() ? *v.if_str() : v.py_repr());
  return out;
}

// The warnings without the process limiter's notes.
std::vector<std::string> own_warnings(const Val& report) {
  // Those notes do not come from the database under test, so exact comparisons have to leave them
  // out. `rfind` with position 0 matches at the start of the text only.
  std::vector<std::string> out;
  for (std::string& w : texts(report, "warnings"))
    if (w.rfind("[limiter]", 0) != 0) out.push_back(std::move(w));
  return out;
}

// A report without a boolean "ok" counts as not ok.
bool ok_of(const Val& report) {
  const bool* b = member(report, "ok").if_bool();
  return b && *b;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A verification that must not fail; the file is compared before and after.
Val run_verify(Db& db, bool deep) {
  // Both readings come from the disk, so this proves that no byte of the file changed and that no
  // buffered block was written out meanwhile. On failure an empty value is returned and the test
  // goes on with the failure recorded.
  const std::string before = orvtest::read_file(db.path);
  auto r = verify(db, deep);
  EXPECT_TRUE(r) << outcome(r);
  EXPECT_EQ(orvtest::read_file(db.path), before) << "verification changed the file";
  return r ? std::move(*r) : Val();
}

// ---- the fixture ---------------------------------------------------------------

// Realm 1 of the dense fixture, realm 5 with a two-field shape, a VALUE index
// on realm 1's v1 and a FULLTEXT index on its v2; directory runs written
// after every few entries; maintenance at commit off, so only the tests build.
struct VerifyFx : Hooked, dense_test::DenseFx {
  // The base may have failed to open the database. The constructor then leaves early, and each
  // test stops at its own `ASSERT_TRUE(fx.db)`.
  VerifyFx() {
    if (!db) return;
    db->config.index.maintenance = false;
    // The low limit makes the small amounts written by `fill` produce directory runs as well as
    // directory blocks that are later out of use. The two directory damage cases need one of each
    // sort.
    db->config.directory.flush_blocks = 4;
    using T = codec::TypeCode;
    // The order follows the references: the shape names the realm, and the default names the
    // shape. The commit at the end puts the blocks on disk, so that `file_blocks` and the handle
    // agree in a test that writes nothing more.
    EXPECT_EQ(outcome(db->create_realm(Nat(5), "r5", "", std::nullopt, Nat(0))), "<ok>");
    EXPECT_EQ(outcome(db->create_shape(kRealm5Shape, Nat(5), "s5",
                                       {dense_test::field(1, "n", T::U64), dense_test::field(2, "s", T::Utf8)}, "")),
              "<ok>");
    EXPECT_EQ(outcome(db->set_realm_default_shape(Nat(5), kRealm5Shape)), "<ok>");
    EXPECT_EQ(outcome(db->commit()), "<ok>");
  }

  // The indexes exist from here on but have no trees until `build` runs. The names "ids" and
  // "titles" return in the expected stale warnings.
  void create_indexes() {
    EXPECT_EQ(outcome(db->create_index_ext(kValueIx, Nat(1), "ids", Val(1), Val(), Val(), std::nullopt, std::nullopt,
                                           std::nullopt, "")),
              "<ok>");
    EXPECT_EQ(outcome(db->create_index_ext(kTextIx, Nat(1), "titles", Val(2), Val("FULLTEXT"), Val(), std::nullopt,
                                           std::nullopt, std::nullopt, "")),
              "<ok>");
    EXPECT_EQ(outcome(db->commit()), "<ok>");
  }

  void build() {
    // No index is named, and both get built: after `fill` the state holds four trees, one per
    // index and lane.
    auto r = index::build_indexes(*db, std::nullopt, true);
    ASSERT_TRUE(r) << outcome(r);
  }

  // Writes records u to u + n - 1, with field 1 the number and field 2 the tag followed by it:
  // `put5(31, 30, "b")` gives u 31 to 60 with "b31" to "b60". The batch stays uncommitted until
  // the caller commits.
  void put5(uint64_t u, uint64_t n, const std::string& tag = "x", uint8_t lane = 0) {
    std::vector<std::vector<Val>> rows;
    for (uint64_t k = u; k < u + n; ++k) rows.push_back({Val(k), Val(tag + std::to_string(k))});
    auto r = db->put_dense_batch(Nat(5), Nat(u), dense_test::rows_of(std::move(rows)), kRealm5Shape, {}, lane, false);
    ASSERT_TRUE(r) << outcome(r);
  }

  void commit() { EXPECT_EQ(outcome(db->commit()), "<ok>"); }

  // A healthy file with every kind of data: dense batches on both lanes,
  // superseded (overlapping) batches, extension values, sparse cells,
  // tombstones, record and area deletes, indexes built on both lanes.
  void fill() {
    create_indexes();
    // Both lanes get the same content, so a damage case can change one lane and the other shows
    // that the finding stays confined to it.
    for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
      // Two adjoining batches, u 1 to 40 and 41 to 60. They do not overlap; the overlap in realm 1
      // comes from the next batch alone.
      put(1, dense_test::rows1(1, 40), dense_test::kShape1, lane);
      put(41, dense_test::rows1(41, 20), dense_test::kShape1, lane);
      commit();
      // Supersedes u 10 .. 29 with the other shape.
      put(10, dense_test::rows_of([] {
            std::vector<std::vector<Val>> rows;
            for (int64_t k = 10; k < 30; ++k) rows.push_back(dense_test::row2(k));
            return rows;
          }()),
          dense_test::kShape2, lane, {dense::ExtRow{Nat(12), {{Val("note"), Val("hello")}}}});
      using T = codec::TypeCode;
      // The cells meet different neighbours: u 3 has a dense value under the cell, u 5 gets an
      // extension value, u 7 a tombstone over a dense field, and u 70 lies past the last dense
      // record (60), so that it exists as a sparse cell only.
      put_cells({cell(3, 2, Val("over"), T::Utf8), cell(5, dense_test::kNoteV, Val("n5"), T::Utf8),
                 sparse_test::tomb(7, 2), cell(70, 2, Val("lonely"), T::Utf8)},
                lane);
      commit();
      // One record delete at u 33 and one area delete over u 50 to 52, so the file holds DELETE
      // blocks of both forms for the comparison with the directory's entries.
      ASSERT_EQ(outcome(delete_(*db, Nat(1), Nat(33), lane, false)), "<ok>");
      ASSERT_EQ(outcome(delete_area(*db, Nat(1), Nat(50), Nat(52), Nat(1), Nat(20), lane, false)), "<ok>");
      commit();
      // Realm 5 gets two batches that touch but do not overlap, and neither cells nor deletes. It
      // must stay that way: the case of the unregistered segment expects this realm's lane 0 to
      // carry no overlap or overlay flag.
      put5(1, 30, "a", lane);
      put5(31, 30, "b", lane);
      commit();
    }
    // One build for both lanes, after their data. A second build would leave older root blocks in
    // the file, and the deep count of secondary entries would no longer equal the sum over the
    // registered roots.
    build();
    // More after the build: the trees stay as built (maintenance off).
    put5(61, 10, "c", 0);
    // The late batch goes to realm 5, which has no index. The trees of realm 1 therefore do not
    // become stale, and a healthy file gives no warnings.
    commit();
  }
};

// ---- fmt_bytes, hashes, resync ----------------------------------------------------

TEST(FmtBytes, Table) {
  // The unit is chosen before rounding: 1,048,575 is below 1 MiB, so it is shown in KiB, and
  // 1,023.999 rounds to "1,024.00 KiB". TiB is the last unit; larger numbers keep growing in it,
  // up to 2^64 / 2^40 = 16,777,216.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0.00 B"},
      {1, "1.00 B"},
      {512, "512.00 B"},
      {1023, "1,023.00 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1,024.00 KiB"},
      {1048576, "1.00 MiB"},
      {10ULL << 30, "10.00 GiB"},
      {5ULL << 40, "5.00 TiB"},
      {5ULL << 50, "5,120.00 TiB"},
      {std::numeric_limits<uint64_t>::max(), "16,777,216.00 TiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(fmt_bytes(n), text) << n;
}

TEST(SegmentHash, SipHash13WithTheZeroKey) {
  // Python 3.11's hash of bytes with PYTHONHASHSEED=0 is SipHash-1-3 under
  // the key (0, 0).
  auto h = [](std::string_view s) {
    return siphash13_zero(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  // The lengths cover the hash's 8-byte words: 3 bytes are a tail alone, 8 bytes one full word
  // with an empty tail, 9 bytes a word and a tail of one byte. The fourth input is exactly what
  // H(5) hashes.
  EXPECT_EQ(h("abc"), 13851880170939887858ULL);
  EXPECT_EQ(h("12345678"), 3785724242978802311ULL);
  EXPECT_EQ(h("123456789"), 1133797698992234447ULL);
  EXPECT_EQ(h("5\xff"), 13858474648501043698ULL);
  // H(n) is the hash of the decimal text and 0xFF, for big numbers too.
  EXPECT_EQ(DirFingerprint::nat(Nat(5)), 13858474648501043698ULL);
  // 10^30 does not fit in 64 bits, so this goes through the decimal text of a big number, 31
  // digits and the closing 0xFF.
  const Nat big = Nat::pow10(30);
  EXPECT_EQ(DirFingerprint::nat(big), h(big.to_string() + "\xff"));
  // The word hash is the hash of the count and the words, little-endian.
  const std::vector<uint64_t> words = {1, 0x0102030405060708ULL};
  // Built by hand to fix the byte order: 24 bytes, first the count 2, then 1, then the second word
  // as 08 07 06 05 04 03 02 01. Its eight different bytes make a swapped order show.
  std::string bytes;
  for (uint64_t w : {uint64_t{2}, words[0], words[1]})
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
  EXPECT_EQ(DirFingerprint::mix(words), h(bytes));
}

// The dense segment has the larger realm (9 against 2), so an order by realm before kind would put
// the sparse entry first and fail the checks below.
TEST(SegmentHash, FingerprintSumsAndOrder) {
  DirFingerprint fp;
  DenseSegment d;
  d.realm = Nat(9);
  d.u_start = Nat(1);
  d.u_end = Nat(4);
  d.count = 4;
  d.block_id = 3;
  SparseSegment s;
  s.realm = Nat(2);
  s.u_start = Nat(1);
  s.u_end = Nat(1);
  s.groups = 1;
  s.cells = 1;
  s.lane = 1;
  fp.add_sparse(s, +1);
  fp.add_dense(d, +1);
  // The copy differs in the block id alone. That the sums must differ below proves that the block
  // id is part of the segment hash.
  DenseSegment other = d;
  other.block_id = 4;
  fp.add_dense(other, -1);
  // Dense entries come first, whatever the realm.
  ASSERT_EQ(fp.entries.size(), 2u);
  EXPECT_EQ(fp.entries.begin()->first.kind, 1);
  // At this point the dense entry holds hash(d) - hash(other) with count 1 - 1 = 0, and the sparse
  // entry has count 1. Both differ from zero, and the dense one is answered because it comes first
  // in the map.
  const auto* diff = fp.first_difference();
  ASSERT_NE(diff, nullptr);
  EXPECT_EQ(diff->first.kind, 1);
  EXPECT_EQ(diff->second.count, 0);  // same count, different sums
  EXPECT_NE(diff->second.sum, 0u);
  // The opposite signs, in another order, bring each sum and count back to 0. This works because
  // wrapping addition does not depend on the order, which lets the file's blocks and the directory
  // be added in whatever order they come.
  fp.add_dense(other, +1);
  fp.add_dense(d, -1);
  fp.add_sparse(s, -1);
  EXPECT_EQ(fp.first_difference(), nullptr);
}

TEST(Resync, FindsTheNextHeaderAcrossWindowsAndPassesReadErrors) {
  // A valid header at 8-aligned offset 200,000 behind garbage (and an
  // "ORBL" without a valid header before it).
  std::vector<uint8_t> file(300000, 0xAB);
  const std::vector<uint8_t> payload = {1, 2, 3};
  // Only the header is copied into the file; the payload bytes behind it stay 0xAB. The search
  // must accept it all the same, since it judges the 32 header bytes and not the payload's CRC.
  auto header = format::pack_block_header(format::kCheckpoint, 42, payload, 0);
  std::memcpy(file.data() + 200000, header.data(), header.size());
  std::memcpy(file.data() + 100000, "ORBL", 4);
  // The reads are recorded to check the window arithmetic. With starts 65,536 bytes apart from
  // 8,200 on, the windows begin at 8,200, 73,736 and 139,272, and the header at 200,000 lies in
  // the third.
  std::vector<std::pair<uint64_t, uint64_t>> reads;
  ReadAt read = [&](uint64_t off, std::span<uint8_t> out) -> Result<void> {
    reads.emplace_back(off, out.size());
    // A read past the end is an error here, so a last window that is not cut to `end` would fail
    // the search instead of passing unnoticed.
    if (off + out.size() > file.size()) return fail(error::Error::corruption("short"));
    std::memcpy(out.data(), file.data() + off, out.size());
    return {};
  };
  auto r = resync_block(read, 8193, file.size());
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, 200000u);
  ASSERT_FALSE(reads.empty());
  // 8193 is rounded up to 8200, the next multiple of 8, and the first read takes a full window of
  // 65,568 bytes.
  EXPECT_EQ(reads[0], (std::pair<uint64_t, uint64_t>{8200, kResyncWindow}));
  for (const auto& [off, len] : reads) EXPECT_LE(len, kResyncWindow);
  // A header that ends exactly at the end still counts; one crossing it not.
  EXPECT_EQ(*resync_block(read, 199999, 200032), 200000u);
  // The header needs the bytes up to 200,032, one more than allowed. The answer is then `end`
  // itself, even though 200,031 is no multiple of 8.
  EXPECT_EQ(*resync_block(read, 199999, 200031), 200031u);
  // Nothing found: the end.
  EXPECT_EQ(*resync_block(read, 200001, file.size()), file.size());
  // A read error ends the search.
  ReadAt broken = [](uint64_t, std::span<uint8_t>) -> Result<void> { return fail(error::Error::corruption("io")); };
  EXPECT_EQ(outcome(resync_block(broken, 8192, 100000)), "Corruption: io");
}

// ---- clean files ---------------------------------------------------------------

TEST(Verify, ReportFormOfAFreshDatabase) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  for (bool deep : {false, true}) {
    Val r = run_verify(*fx.db, deep);
    // The key order is part of the report's form, so the keys are compared as a list in the order
    // the dictionary gives them, not as a set.
    std::vector<std::string> keys;
    for (const auto& [k, v] : *r.if_dict()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "seconds", "file_bytes", "file_size", "scanned_blocks",
                                              "physical_records", "secondary_directory_entries", "error_count",
                                              "errors", "warnings"}));
    EXPECT_TRUE(ok_of(r)) << joined(texts(r, "errors"));
    // "seconds" must be a floating-point number; an integer 0 would leave `if_float` null and
    // fail.
    ASSERT_NE(member(r, "seconds").if_float(), nullptr);
    EXPECT_GE(*member(r, "seconds").if_float(), 0.0);
    EXPECT_EQ(int_of(r, "file_bytes"), static_cast<int64_t>(fx.db->storage.len()));
    EXPECT_EQ(*member(r, "file_size").if_str(), fmt_bytes(fx.db->storage.len()));
    EXPECT_EQ(int_of(r, "scanned_blocks"),
              static_cast<int64_t>(file_blocks(fx.db->path, fx.db->storage.len()).size()));
    EXPECT_EQ(int_of(r, "physical_records"), 0);
    EXPECT_EQ(int_of(r, "error_count"), 0);
    EXPECT_TRUE(texts(r, "errors").empty());
    EXPECT_EQ(own_warnings(r), std::vector<std::string>{});
  }
}

TEST(Verify, HealthyDatabaseIsCleanDeepAndShallowAlsoAfterReopen) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  fx.fill();
  // Guards the fixture: without directory runs the comparisons below would still pass but no
  // longer cover the directory's stored form.
  ASSERT_FALSE(fx.db->dir.runs.empty()) << "the fixture should have written directory runs";
  ASSERT_NE(index::find_state(*fx.db), nullptr);
  EXPECT_EQ(index::find_state(*fx.db)->secondary.size(), 4u);  // two indexes, two lanes

  auto check = [&](Db& db, const char* when) {
    // The list comes from the handle and not from the disk, because this check also runs with
    // blocks that are still in the write buffer.
    const auto blocks = handle_blocks(db);
    uint64_t records = 0;
    // Superseded copies count too, as the report counts the records stored in blocks. After `fill`
    // that is 40 + 20 + 20 in realm 1 and 60 in realm 5 for each lane, plus the late 10: 2 * 140 +
    // 10 = 290.
    for (const auto& [key, idx] : db.dense) records += idx.dense_records;
    for (bool deep : {false, true}) {
      Val r = run_verify(db, deep);
      EXPECT_TRUE(ok_of(r)) << when << " deep=" << deep << "\n" << joined(texts(r, "errors"));
      EXPECT_EQ(int_of(r, "error_count"), 0) << when;
      EXPECT_EQ(int_of(r, "scanned_blocks"), static_cast<int64_t>(blocks.size())) << when;
      EXPECT_EQ(int_of(r, "physical_records"), static_cast<int64_t>(records)) << when;
      EXPECT_EQ(own_warnings(r), std::vector<std::string>{}) << when;
      if (deep) {
        // One build: every root block in the file is a registered one.
        int64_t roots = 0;
        // The reported number is the sum of the roots' key counts, not the number of roots.
        for (const auto& entry : index::find_state(db)->secondary) roots += static_cast<int64_t>(entry.second.entries);
        EXPECT_GT(roots, 0) << when;
        EXPECT_EQ(int_of(r, "secondary_directory_entries"), roots) << when;
      } else {
        EXPECT_EQ(int_of(r, "secondary_directory_entries"), 0) << when;
      }
    }
  };
  check(*fx.db, "written");

  // Uncommitted blocks at the end are verified as they stand.
  ASSERT_EQ(fx.db->storage.len(), fx.db->storage.flushed_len());
  // Left uncommitted on purpose: the handle's length now exceeds what is flushed, and the scan
  // must cover this tail too, so physical_records rises by 5.
  fx.put5(100, 5, "t", 1);
  ASSERT_GT(fx.db->storage.len(), fx.db->storage.flushed_len());
  check(*fx.db, "uncommitted tail");
  // Drops the tail again, so that the reopened handles are checked against the committed content.
  ASSERT_EQ(outcome(fx.db->rollback()), "<ok>");

  // Reopened from the directory root, and from a block scan.
  const std::string path = fx.db->path;
  // The path was copied before, as the handle that holds it is destroyed here. The file is opened
  // again only after the old handle is gone.
  ASSERT_EQ(outcome(fx.db->close(true)), "<ok>");
  fx.db.reset();
  {
    auto db = lifecycle_test::open_db(path);
    ASSERT_TRUE(db);
    // Shows that this open really found a directory root; otherwise the case would not differ from
    // the full scan below.
    EXPECT_NE(db->dir.root_off, 0u);
    check(*db, "reopened");
    ASSERT_EQ(outcome(db->close(false)), "<ok>");
  }
  {
    OpenOptions o;
    o.full_scan = true;
    auto db = Db::open_with(path, o);
    ASSERT_TRUE(db) << outcome(db);
    check(**db, "reopened by scan");
    ASSERT_EQ(outcome((*db)->close(false)), "<ok>");
  }
  {
    auto db = lifecycle_test::open_db(path, true);
    ASSERT_TRUE(db);
    check(*db, "read-only");
  }
}

TEST(Verify, StaleIndexWarningsFollowTheMaintenanceSetting) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  fx.create_indexes();
  fx.put(1, dense_test::rows1(1, 5), dense_test::kShape1, 0);
  fx.commit();
  fx.build();
  // Written after the build with maintenance off, so the trees of lane 0 lack u 6 to 10. Lane 1
  // never gets data in this test, and no warning is expected for it.
  fx.put(6, dense_test::rows1(6, 5), dense_test::kShape1, 0);
  fx.commit();
  Val manual = run_verify(*fx.db, false);
  EXPECT_TRUE(ok_of(manual));
  EXPECT_EQ(own_warnings(manual), (std::vector<std::string>{"Index ids/NL is stale (rebuild with build_indexes())",
                                                            "Index titles/NL is stale (rebuild with build_indexes())"}));
  // The data and the trees stay as they are; the setting changes only the advice in the warning.
  // In both modes a stale index leaves "ok" true, and the warning appears in a shallow and in a
  // deep run alike.
  fx.db->config.index.maintenance = true;
  Val automatic = run_verify(*fx.db, true);
  EXPECT_TRUE(ok_of(automatic)) << joined(texts(automatic, "errors"));
  const std::string tail = " is stale: queries use the overlay of the changes until the automatic maintenance renews it";
  EXPECT_EQ(own_warnings(automatic), (std::vector<std::string>{"Index ids/NL" + tail, "Index titles/NL" + tail}));
}

TEST(Verify, HandleNotesBecomeWarnings) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  // The notes are set by hand, so no damage is needed. The first two must come through word for
  // word, while the merge note is only the reason in a longer sentence. The expected order is the
  // handle's warnings, the flush note, then the merge note.
  fx.db->warnings.push_back("damaged block directory block at byte 123 skipped (x)");
  fx.db->dir.flush_note = "block directory flush aborted, damaged block in the tail: E; the directory was not "
                          "written (run verify())";
  fx.db->dir.merge_note = "R";
  Val r = run_verify(*fx.db, true);
  EXPECT_TRUE(ok_of(r));
  EXPECT_EQ(own_warnings(r),
            (std::vector<std::string>{
                "damaged block directory block at byte 123 skipped (x)",
                "block directory flush aborted, damaged block in the tail: E; the directory was not written (run "
                "verify())",
                "block directory is not merged any more in this session (R); repair_file drops the directory "
                "without data loss"}));
}

TEST(Verify, ClosedHandleIsRefused) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  // Called directly, because `run_verify` expects success.
  EXPECT_EQ(outcome(verify(*fx.db, true)), "Orvdb: database is closed");
}

// ---- damage ------------------------------------------------------------------------

// One damage case: what is done to a healthy file (written by `fill`), and
// what a deep and a shallow verification report then.
struct DamageCase {
  const char* name;
  // Damages the file or the handle; answers the texts expected with "{pos}"
  // and the like already filled in.
  std::function<void(VerifyFx&, std::vector<std::string>& errors, std::vector<std::string>& warnings)> damage;
  // Set for findings that need the file's content compared with the directory or the trees. The
  // shallow run must then report no errors at all, while the expected warnings hold for both runs.
  bool deep_only = false;  // the shallow verification finds nothing
};

// `skip` counts matching blocks only, as the kind is tested first: skip 1 answers the second block
// of the kind. The pointer refers into the vector, which must outlive it; null when there are too
// few.
const FileBlock* first_of(const std::vector<FileBlock>& blocks, uint8_t kind, size_t skip = 0) {
  for (const FileBlock& b : blocks)
    if (b.kind == kind && skip-- == 0) return &b;
  return nullptr;
}

std::string at(uint64_t pos, const std::string& text) { return "at byte " + std::to_string(pos) + ": " + text; }

// The offsets of the directory blocks the handle uses.
std::set<uint64_t> in_use(const Db& db) {
  // Collects the root, the runs and the pages the in-memory indexes refer to. Without a root the
  // set is empty. A directory block outside this set is out of use, and damage to it is a warning
  // instead of an error.
  std::set<uint64_t> out;
  if (db.dir.root_off == 0) return out;
  out.insert(db.dir.root_off);
  for (const auto& r : db.dir.runs) out.insert(r.offset);
  // A generic lambda, because the three maps hold indexes over different entry types.
  auto pages = [&](const auto& idx) {
    for (const auto& run : idx.runs())
      for (const auto& p : run->page_list()) out.insert(p.offset);
  };
  for (const auto& [k, i] : db.dense) pages(i.segments);
  for (const auto& [k, i] : db.sparse) pages(i.segments);
  for (const auto& [k, i] : db.deletes) pages(i.index);
  return out;
}

TEST(Verify, DamageTable) {
  const std::vector<DamageCase> cases = {
      {"flipped DATA payload byte",
       [](VerifyFx& fx, auto& errors, auto&) {
         const auto segs = fx.segments(0);
         ASSERT_FALSE(segs.empty());
         const DenseSegment& s = segs.front();
         flip(fx.db->path, s.table_end + 2);
         // The expected lists are complete. So this also says that a deep run adds no directory
         // mismatch for the records it could not read from the damaged block.
         errors = {at(s.block_off, "block " + std::to_string(s.block_id) + ": payload CRC mismatch")};
       }},
      {"garbage over a block header, resync at the next block",
       [](VerifyFx& fx, auto& errors, auto&) {
         const auto blocks = file_blocks(fx.db->path, fx.db->storage.len());
         // Takes the second SPARSE block, so there are intact blocks both before and after the
         // damage.
         const FileBlock* sp = first_of(blocks, format::kSparse, 1);
         ASSERT_NE(sp, nullptr);
         // 36 bytes of garbage from 4 bytes into the header: the header and
         // the payload's start are gone, the next block is intact.
         ASSERT_GT(sp->end, sp->offset + 40);
         // The first four header bytes stay, so the block still begins like a header. The damage
         // covers header bytes 4 to 31 and the first 8 payload bytes, and the search must not
         // accept the position for its opening bytes alone.
         poke(fx.db->path, sp->offset + 4, std::vector<uint8_t>(36, 0xEE));
         errors = {at(sp->offset, "block header magic/version/type invalid")};
       }},
      {"garbage across two blocks and 64 KiB windows",
       [](VerifyFx& fx, auto& errors, auto&) {
         const auto blocks = file_blocks(fx.db->path, fx.db->storage.len());
         const FileBlock* big = nullptr;
         // Finds the record of 150,000 characters that the loop at the end of this test writes.
         // The bound i + 2 guarantees two blocks after it: the next one, whose header is destroyed
         // too, and one where the scan can go on.
         for (size_t i = 0; i + 2 < blocks.size(); ++i)
           if (blocks[i].kind == format::kData && blocks[i].payload_len > 100000) big = &blocks[i];
         ASSERT_NE(big, nullptr);
         const FileBlock& next = big[1];
         // From inside the big block's header into the next block's header.
         poke(fx.db->path, big->offset, std::vector<uint8_t>(next.offset + 16 - big->offset, 0x00));
         // One error for two lost blocks: the second header lies inside the stretch that the
         // search skips. More than 150,000 bytes are crossed, so the search needs more than two
         // windows.
         errors = {at(big->offset, "block header magic/version/type invalid")};
       }},
      {"unused directory block damaged: a warning, comparisons still run",
       [](VerifyFx& fx, auto&, auto& warnings) {
         // The directory is written repeatedly while `fill` runs, and the replaced blocks stay in
         // the file. The first one that the handle no longer refers to is damaged in the middle of
         // its payload, behind the 32 header bytes.
         const auto blocks = file_blocks(fx.db->path, fx.db->storage.len());
         const auto used = in_use(*fx.db);
         const FileBlock* unused = nullptr;
         for (const FileBlock& b : blocks)
           if (b.kind == format::kDirectory && !used.contains(b.offset)) {
             unused = &b;
             break;
           }
         ASSERT_NE(unused, nullptr);
         flip(fx.db->path, unused->offset + 32 + unused->payload_len / 2);
         warnings = {at(unused->offset, "unused block directory block damaged (block " + std::to_string(unused->id) +
                                            ": payload CRC mismatch)")};
       }},
      {"directory block in use damaged",
       [](VerifyFx& fx, auto& errors, auto&) {
         const uint64_t root = fx.db->dir.root_off;
         ASSERT_NE(root, 0u);
         const auto blocks = file_blocks(fx.db->path, fx.db->storage.len());
         uint64_t id = 0;
         for (const FileBlock& b : blocks)
           if (b.offset == root) id = b.id;
         // Hits the payload and leaves the header valid, so the scan can still name the block and
         // step over it.
         flip(fx.db->path, root + 32 + 5);
         errors = {at(root, "block directory block in use damaged (block " + std::to_string(id) +
                                ": payload CRC mismatch); repair_file drops the directory without data loss")};
       }},
      {"block ids not ascending",
       [](VerifyFx& fx, auto& errors, auto&) {
         const auto blocks = file_blocks(fx.db->path, fx.db->storage.len());
         const FileBlock* sp = first_of(blocks, format::kSparse, 2);
         ASSERT_NE(sp, nullptr);
         const std::string bytes = orvtest::read_file(fx.db->path);
         auto h = format::unpack_block_header(
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + sp->offset, 32));
         ASSERT_TRUE(h);
         // The header is packed anew with the changed id, so it is valid in itself and the payload
         // still matches its CRC. The order of the ids is then the one thing wrong.
         h->block_id = 2;
         auto packed = format::pack_block_header(*h);
         poke(fx.db->path, sp->offset, std::vector<uint8_t>(packed.begin(), packed.end()));
         // The blocks are in file order, so after the loop `prev` holds the id of the block
         // directly before the changed one.
         uint64_t prev = 0;
         for (const FileBlock& b : blocks)
           if (b.offset < sp->offset) prev = b.id;
         errors = {at(sp->offset, "block 2: block ids not ascending (previous " + std::to_string(prev) + ")")};
       }},
      {"directory lacks a dense segment of realm 5 lane NL",
       [](VerifyFx& fx, auto& errors, auto&) {
         // A copy of a realm-5 DATA block appended but never registered.
         auto it = fx.db->dense.find(LaneKey{Nat(5), 0});
         ASSERT_NE(it, fx.db->dense.end());
         auto segs = it->second.segments.collect_block_order(fx.db->source<DenseSegment>());
         ASSERT_TRUE(segs && !segs->empty());
         auto payload = fx.db->block_payload(segs->back().block_off);
         ASSERT_TRUE(payload);
         std::vector<uint8_t> copy = **payload;
         // This writes the block without registering a segment, so the file holds one dense
         // segment more than the directory knows.
         ASSERT_TRUE(fx.db->append_block_limit(format::kData, {std::span<const uint8_t>(copy)}, 0, std::nullopt));
         // The one extra copy causes the whole list. It covers the same u range as its original,
         // hence the missing overlap and overlay flags; its records and its id change the
         // aggregates and the newest ids. The largest u stays the same, so no line about it is
         // expected.
         errors = {"block directory does not match the data blocks: dense segments of realm 5 lane 0 differ (count "
                   "difference 1)",
                   // The findings of the per-lane comparison follow.
                   "realm 5 lane 0: overlapping dense segments not flagged",
                   "realm 5 lane 0: overlays not flagged",
                   "realm 5 lane 0: aggregates differ from the data blocks",
                   "realm 5 lane 0: newest data block id differs",
                   "newest data block id differs from the data blocks"};
       },
       true},
      {"DELETE block the directory lacks",
       [](VerifyFx& fx, auto& errors, auto&) {
         // The payload is two varints, realm 1 and u 2. No segment is involved, so the
         // fingerprints still agree, but the newest data block ids count DELETE blocks as well and
         // differ.
         std::vector<uint8_t> payload;
         Nat(1).put_vu(payload);
         Nat(2).put_vu(payload);
         ASSERT_TRUE(fx.db->append_block_limit(format::kRecordDelete, {std::span<const uint8_t>(payload)}, 0,
                                               std::nullopt));
         // In the order found: the lanes come before the whole file.
         errors = {"block directory misses 1 DELETE block(s)", "realm 1 lane 0: newest data block id differs",
                   "newest data block id differs from the data blocks"};
       },
       true},
      {"directory lists a DELETE entry without its block",
       [](VerifyFx& fx, auto& errors, auto&) {
         // The reverse of the case before: the entry exists in the handle's memory only and the
         // file is untouched, so the comparison has to work in both directions.
         fx.db->deletes[LaneKey{Nat(1), 1}].pending[Nat(999)] = 1;
         errors = {"block directory lists 1 DELETE entry without a DELETE block"};
       },
       true},
      {"overlap and overlays not flagged",
       [](VerifyFx& fx, auto& errors, auto&) {
         // Realm 1 really has overlapping batches and cells in this lane, so both flags are due.
         // They live in two places, the handle and the index state, and each missing one gets its
         // own line.
         fx.db->overlap_lanes.erase(LaneKey{Nat(1), 0});
         index::state(*fx.db).overlay_lanes.erase(LaneKey{Nat(1), 0});
         errors = {"realm 1 lane 0: overlapping dense segments not flagged", "realm 1 lane 0: overlays not flagged"};
       },
       true},
      {"largest dense u and aggregates",
       [](VerifyFx& fx, auto& errors, auto&) {
         // The true largest u of this lane is 60. The errors come in lane order and not in the
         // order of the changes: lane 0 is reported first although it is altered second.
         fx.db->lane_max_u[LaneKey{Nat(5), 1}] = Nat(1000);
         fx.db->dense[LaneKey{Nat(5), 0}].dense_records += 1;
         errors = {"realm 5 lane 0: aggregates differ from the data blocks",
                   "realm 5 lane 1: largest dense u differs from the data blocks"};
       },
       true},
      {"secondary root counting other keys than its tree holds",
       [](VerifyFx& fx, auto& errors, auto&) {
         // A copy of the NL root of index 7 that says two keys more,
         // appended and registered as the index's root.
         const index::SecondaryMeta meta = index::state(*fx.db).secondary.at({kValueIx, 0});
         auto payload = fx.db->block_payload(meta.root_offset);
         ASSERT_TRUE(payload) << outcome(payload);
         auto head = secindex::parse_root_head(**payload);
         ASSERT_TRUE(head) << outcome(head);
         std::vector<uint8_t> copy(secindex::kRootMagic, secindex::kRootMagic + 4);
         // Writes the root's head again after its four magic bytes, in the order id, source, key
         // count, height, with the count raised by 2. What follows the head is copied unchanged,
         // so the new root leads to the same tree.
         for (uint64_t n : {head->index_id, head->source, head->entries + 2, head->height}) nat::put_vu64(copy, n);
         copy.insert(copy.end(), (*payload)->begin() + static_cast<ptrdiff_t>(head->pos), (*payload)->end());
         auto placed =
             fx.db->append_block_limit(format::kSecondaryRoot, {std::span<const uint8_t>(copy)}, 0, std::nullopt);
         ASSERT_TRUE(placed) << outcome(placed);
         auto info = fx.db->read_header_at(placed->first);
         ASSERT_TRUE(info) << outcome(info);
         // Registers the new root, so registry and root block agree and the root loads. The wrong
         // count then shows only when the keys of the tree are counted, unlike in the next case,
         // where loading already fails.
         ASSERT_EQ(outcome(index::parse_secondary_directory(*fx.db, *info)), "<ok>");
         errors = {"SECONDARY index 7/NL: SECONDARY index 7: " + std::to_string(head->entries) + " keys, root says " +
                   std::to_string(head->entries + 2)};
       },
       true},
      {"secondary index root not matching the registry",
       [](VerifyFx& fx, auto& errors, auto&) {
         // A registry entry that no longer matches its root block: the
         // root's load fails, and its error is wrapped with index and lane.
         auto& meta = index::state(*fx.db).secondary.at({kValueIx, 1});
         meta.entries += 2;
         errors = {"SECONDARY index 7/NR: SECONDARY block " + std::to_string(meta.root_block_id) + ": root changed"};
       },
       true},
  };

  // Each case gets a fresh database, because the damage stays in the file or the handle.
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyFx fx;
    ASSERT_TRUE(fx.db);
    fx.fill();
    // Big records for the windows case: one DATA block of more than 100 KB
    // in the middle of the file.
    fx.put5(200, 1, std::string(150000, 'w'), 0);
    fx.commit();
    // These blocks follow the big one, so the case that destroys it still has intact headers to
    // resume at.
    fx.put5(300, 3, "after", 0);
    fx.commit();
    std::vector<std::string> errors, warnings;
    c.damage(fx, errors, warnings);
    // A failed ASSERT inside the lambda leaves only the lambda. Without this line the test would
    // go on with expectations that were never filled in.
    if (::testing::Test::HasFatalFailure()) return;
    Val deep = run_verify(*fx.db, true);
    // Compares the full lists with their order, so a further finding fails the case just as a
    // missing one does.
    EXPECT_EQ(texts(deep, "errors"), errors);
    EXPECT_EQ(int_of(deep, "error_count"), static_cast<int64_t>(errors.size()));
    // Warnings alone leave "ok" true, as in the case of the unused directory block.
    EXPECT_EQ(ok_of(deep), errors.empty());
    EXPECT_EQ(own_warnings(deep), warnings);
    Val shallow = run_verify(*fx.db, false);
    EXPECT_EQ(texts(shallow, "errors"), c.deep_only ? std::vector<std::string>{} : errors);
    EXPECT_EQ(own_warnings(shallow), warnings);
    EXPECT_EQ(int_of(shallow, "secondary_directory_entries"), 0);
  }
}

TEST(Verify, ContentErrorsOfDataAndSparseBlocks) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  // Writes through the handle, so header and payload CRC are valid and the content is the only
  // thing wrong. Answers the block's offset, or 0 after a recorded failure. Nothing is committed;
  // the blocks are verified as an uncommitted tail.
  auto append = [&](uint8_t kind, std::vector<uint8_t> payload, uint16_t flags = 0) {
    auto r = fx.db->append_block_limit(kind, {std::span<const uint8_t>(payload)}, flags, std::nullopt);
    EXPECT_TRUE(r) << outcome(r);
    return r ? r->first : 0;
  };
  // Builds four tag bytes, the numbers as varints and, with `seal`, the prefix checksum. Leaving
  // the seal out makes a payload that ends where the checksum should stand.
  auto prefix = [](const char* tag, std::vector<uint64_t> nums, bool seal) {
    std::vector<uint8_t> p(tag, tag + 4);
    for (uint64_t n : nums) nat::put_vu64(p, n);
    if (seal) format::seal_prefix(p);
    return p;
  };
  std::vector<std::string> want;
  const uint64_t a = append(format::kData, {'D', '2', '8'});
  want.push_back(at(a, "DATA wrong tag"));
  const uint64_t b = append(format::kData, prefix("D28D", {5, kRealm5Shape, 1, 2}, false));
  want.push_back(at(b, "block prefix checksum incomplete"));
  auto table_short = prefix("D28D", {5, kRealm5Shape, 1, 2}, true);
  // The prefix says 2 records, whose offset table needs 3 entries of 4 bytes, one more than there
  // are records. That is 12 bytes, and only 8 follow.
  table_short.resize(table_short.size() + 8);
  const uint64_t c = append(format::kData, table_short);
  want.push_back(at(c, "DATA offset table incomplete"));
  auto contradict = prefix("D28D", {5, kRealm5Shape, 1, 1}, true);
  // For one record the table says that the record area ends at 5, but a single byte follows.
  for (uint32_t o : {0u, 5u}) {
    uint8_t w[4];
    format::put_u32(w, o);
    contradict.insert(contradict.end(), w, w + 4);
  }
  contradict.push_back(0);
  const uint64_t d = append(format::kData, contradict);
  want.push_back(at(d, "DATA record area/offset table contradict each other"));
  // A record the shape cannot decode (deep only): one record "\x01".
  auto bad_record = prefix("D28D", {5, kRealm5Shape, 1, 1}, true);
  // Here the table fits: the area ends at 1 and one byte follows. The block passes the shallow
  // checks and fails only when its record is decoded.
  for (uint32_t o : {0u, 1u}) {
    uint8_t w[4];
    format::put_u32(w, o);
    bad_record.insert(bad_record.end(), w, w + 4);
  }
  bad_record.push_back(0x01);
  const uint64_t e = append(format::kData, bad_record);
  const uint64_t f = append(format::kSparse, {'S', 'P'});
  // The prefix is sealed and so passes its checksum, but the range runs from 3 to 2, with its
  // start behind its end.
  const uint64_t g = append(format::kSparse, prefix("SP28", {1, 3, 2, 1, 1}, true));

  Val shallow = run_verify(*fx.db, false);
  std::vector<std::string> shallow_want = want;
  shallow_want.push_back(at(f, "SPARSE wrong tag"));
  shallow_want.push_back(at(g, "SPARSE range/group invalid"));
  EXPECT_EQ(texts(shallow, "errors"), shallow_want);
  // The blocks that passed their prefix and offset table: d's record count
  // is not added (its table contradicts), e's is.
  EXPECT_EQ(int_of(shallow, "physical_records"), 1);
  (void)e;
  Val deep = run_verify(*fx.db, true);
  const auto deep_errors = texts(deep, "errors");
  // Exactly one more error than in the shallow run. The appended blocks were never registered, yet
  // no directory mismatch is expected beside the damage.
  ASSERT_EQ(deep_errors.size(), shallow_want.size() + 1) << joined(deep_errors);
  // Errors come in file order: the first four blocks take indexes 0 to 3, so the undecodable
  // record is at 4. Only its position is fixed here, not the decoder's wording.
  EXPECT_EQ(deep_errors[4].rfind(at(e, ""), 0), 0u) << deep_errors[4];
}

TEST(Verify, HundredFiftyDamagedBlocksKeepTheFirstHundred) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<sparse::CellInput> cells;
  for (uint64_t u = 1; u <= 150; ++u) cells.push_back(cell(u, 2, Val("v" + std::to_string(u)), codec::TypeCode::Utf8));
  // With 1 as the last argument the 150 cells, each at its own u, end up in 150 SPARSE blocks,
  // which the ASSERT below confirms.
  auto r = fx.db->put_points(Nat(1), std::move(cells), 0, false, 1);
  ASSERT_TRUE(r) << outcome(r);
  fx.commit();
  const auto blocks = file_blocks(fx.db->path, fx.db->storage.len());
  std::vector<std::string> all;
  for (const FileBlock& b : blocks) {
    if (b.kind != format::kSparse) continue;
    // The payload's last byte, not the alignment bytes that may follow it and that the payload CRC
    // does not cover. The headers stay valid, so the scan can step from block to block.
    flip(fx.db->path, b.offset + 32 + b.payload_len - 1);
    all.push_back(at(b.offset, "block " + std::to_string(b.id) + ": payload CRC mismatch"));
  }
  ASSERT_EQ(all.size(), 150u);
  for (bool deep : {false, true}) {
    Val v = run_verify(*fx.db, deep);
    EXPECT_FALSE(ok_of(v));
    // The count goes on past the limit of the list: 150 counted, the first 100 kept in file order.
    EXPECT_EQ(int_of(v, "error_count"), 150);
    EXPECT_EQ(texts(v, "errors"), std::vector<std::string>(all.begin(), all.begin() + 100));
    // A block whose payload fails its CRC is not counted as scanned, although the scan passes over
    // it by its header.
    EXPECT_EQ(int_of(v, "scanned_blocks"), static_cast<int64_t>(blocks.size() - 150));
  }
}

TEST(Verify, GarbageAtTheEndGivesTheLastValidEnd) {
  VerifyFx fx;
  ASSERT_TRUE(fx.db);
  fx.put5(1, 3);
  fx.commit();
  const auto blocks = file_blocks(fx.db->path, fx.db->storage.len());
  const FileBlock& last = blocks.back();
  // The last block's header is destroyed: the scan finds nothing after it.
  poke(fx.db->path, last.offset, std::vector<uint8_t>(8, 0x11));
  Val v = run_verify(*fx.db, true);
  // The search for a next header answers the end of the file, which closes the scan with this one
  // error. No directory mismatch follows from the lost block.
  EXPECT_EQ(texts(v, "errors"), (std::vector<std::string>{at(last.offset, "block header magic/version/type invalid")}));
  EXPECT_EQ(int_of(v, "scanned_blocks"), static_cast<int64_t>(blocks.size() - 1));
}

}  // namespace
}  // namespace orvdb::db::maint
