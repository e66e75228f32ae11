// The cell copy's examples as tables: the cell selection, the scope, the
// chunks, and what `compact_key` hands a recording target for batches,
// overlaps, deletions, extension values and scope bounds.
#include "engine/maint/cell_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/job.h"
#include "engine/maint/delete.h"
#include "engine/schema/dense.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::db::maint {
namespace {

using lifecycle_test::outcome;
using nat::Nat;
using sparse::CellInput;
using sparse_test::cell;
using sparse_test::tomb;
using val::Val;

// A deletion returns before the type is added, so the expected texts can't show whether a
// tombstone carries one. A type code of 0 prints nothing: a cell with type 3 ends in " t3", one
// without a type stops after its value.
std::string cell_text(const CellInput& c) {
  std::string out = "u" + c.u.to_string() + "v" + c.v.to_string();
  if (c.tombstone) return out + " del";
  out += "=" + c.value.py_repr();
  if (c.type_code) out += " t" + std::to_string(c.type_code);
  return out;
}

// Records what the copy hands over, as text, and the dense records' bytes.
class RecordingSink final : public CopySink {
 public:
  // Dense batches and cell chunks share this one list, so comparing it also checks the order in
  // which they reach the target.
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> records;  // every dense record, in order
  std::vector<size_t> chunk_sizes;
  // While set, `dense` returns this error before it records anything.
  std::optional<error::Error> fail_dense;

  // Copies the bytes out of the batch, so the recorded records don't depend on what the caller
  // does with `batch` afterwards.
  Result<void> dense(const Nat& realm, const Nat& first_u, dense::DenseRows::Raw& batch,
                     std::optional<uint64_t> shape_id, uint8_t lane) override {
    if (fail_dense) return orvdb::fail(*fail_dense);
    // The offsets hold one entry more than there are records: 0, 10, 22 describes two records. An
    // empty list would wrap this unsigned subtraction around.
    const size_t n = batch.offsets.size() - 1;
    calls.push_back("dense r" + realm.to_string() + " L" + std::to_string(lane) + " u" + first_u.to_string() + "+" +
                    std::to_string(n) + " s" + (shape_id ? std::to_string(*shape_id) : "-"));
    // Record i occupies the bytes from offset i up to, but not including, offset i + 1.
    for (size_t i = 0; i < n; ++i)
      records.emplace_back(batch.area.begin() + batch.offsets[i], batch.area.begin() + batch.offsets[i + 1]);
    return {};
  }
  // Lists up to 20 cells one by one; a larger chunk is reduced to its count, which keeps the
  // 50,000-cell expectations readable. `chunk_sizes` keeps the exact size in both cases.
  Result<void> points(const Nat& realm, std::vector<CellInput> cells, uint8_t lane) override {
    chunk_sizes.push_back(cells.size());
    std::string text = "points r" + realm.to_string() + " L" + std::to_string(lane) + " [";
    if (cells.size() > 20) {
      text += std::to_string(cells.size()) + " cells";
    } else {
      for (size_t i = 0; i < cells.size(); ++i) text += (i ? ", " : "") + cell_text(cells[i]);
    }
    calls.push_back(text + "]");
    return {};
  }
};

// Builds a merged cell by hand. A missing `value` means a deletion and sets flag 1, whereas
// `Val()` is a stored None and leaves it clear. An explicit type sets flag 2 as well, so a typed
// value has flags 2 and a typed deletion 3. `block` is the age that the selection compares with
// the record's.
merge::MergedCell merged(uint64_t u, uint64_t v, std::optional<Val> value, uint64_t block,
                         std::optional<uint8_t> type = std::nullopt) {
  merge::MergedCell c;
  c.u = Nat(u);
  c.v = Nat(v);
  c.value = std::move(value);
  c.flags = c.value ? 0 : 1;
  if (type) {
    c.type = type;
    c.flags |= 2;
  }
  c.block = block;
  return c;
}

TEST(CellCopy, CellSelection) {
  auto shape = schema::ShapeDef::make(1, Nat(1), "s", dense_test::shape1_fields(), "");
  ASSERT_TRUE(shape);
  const std::vector<Nat> exts = {Nat(12), Nat(15)};
  const CellContext none{};
  // The record has extensions at v 12 and 15 and was written at block 10, so cells at block 9 are
  // older than it and cells at block 11 newer. Age decides only for BASE fields: an extension cell
  // at block 9 is still kept.
  const CellContext rec{&*shape, exts, 10};
  struct Case {
    const char* name;
    merge::MergedCell cell;
    const CellContext* context;
    std::string want;  // "-" dropped
  };
  const Case cases[] = {
      {"no record: a value is kept", merged(5, 2, Val("a"), 3), &none, "u5v2='a'"},
      {"no record: None is kept", merged(5, 2, Val(), 3), &none, "u5v2=None"},
      {"no record: a deletion is dropped", merged(5, 2, std::nullopt, 3), &none, "-"},
      {"explicit type kept", merged(5, 20, Val(7), 3, uint8_t{4}), &none, "u5v20=7 t4"},
      {"BASE value older than the record", merged(5, 2, Val("a"), 9), &rec, "-"},
      {"BASE value newer than the record", merged(5, 2, Val("a"), 11), &rec, "u5v2='a'"},
      {"BASE deletion older than the record", merged(5, 2, std::nullopt, 9), &rec, "-"},
      {"BASE deletion newer than the record", merged(5, 2, std::nullopt, 11), &rec, "u5v2 del"},
      {"extension value older than the record", merged(5, 12, Val("x"), 9), &rec, "u5v12='x'"},
      {"deletion of a record's extension", merged(5, 15, std::nullopt, 9), &rec, "u5v15 del"},
      {"deletion of nothing the record has", merged(5, 13, std::nullopt, 11), &rec, "-"},
      {"value beyond BASE and extensions", merged(5, 13, Val(1), 2), &rec, "u5v13=1"},
  };
  // A dropped cell comes back as an empty optional, shown as "-" so that it can stand in the same
  // table as the kept ones.
  for (const Case& c : cases) {
    auto out = sparse_cell_out(c.cell, *c.context);
    EXPECT_EQ(out ? cell_text(*out) : "-", c.want) << c.name;
  }
}

TEST(CellCopy, ScopeBounds) {
  // Leaves an absent bound unset instead of giving it a default, because `contains` and `past_end`
  // tell a missing bound from a set one.
  auto scope = [](std::optional<uint64_t> from, std::optional<uint64_t> to) {
    CopyScope s;
    if (from) s.from = Nat(*from);
    if (to) s.to = Nat(*to);
    return s;
  };
  struct Case {
    std::optional<uint64_t> from, to;
    uint64_t u;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1, true}, {std::nullopt, 5, 9, true},  // `to` alone is not consulted
      {100, 199, 99, false},                 {100, 199, 100, true},
      {100, 199, 199, true},                 {100, 199, 200, false},
      {100, std::nullopt, 99, false},        {100, std::nullopt, 1000000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scope(c.from, c.to).contains(Nat(c.u)), c.want)
        << c.from.value_or(0) << ".." << c.to.value_or(0) << " u" << c.u;
  }
  // `past_end` lets a walk over ascending u stop early, so it may be true only when both bounds
  // are set: without `from` the upper bound doesn't apply, and without `to` there is no end.
  EXPECT_TRUE(scope(100, 199).past_end(Nat(200)));
  EXPECT_FALSE(scope(std::nullopt, 199).past_end(Nat(200)));
  EXPECT_FALSE(scope(100, std::nullopt).past_end(Nat(200)));
  EXPECT_EQ(CopyScope{}.path, limiter::job::JobPath::Compact);
}

TEST(CellCopy, ChunkLimits) {
  RecordingSink sink;
  CellChunk chunk;
  // Exactly 50 000 cells: one call from the push limit, none from the flush.
  for (uint64_t i = 1; i <= kChunkCells; ++i) {
    // The last argument is the size counted for the cell, not one measured from it. At 3 bytes
    // each, 50,000 cells come to 150,000 bytes, far below the byte limit, so only the cell count
    // can trigger the call.
    ASSERT_TRUE(chunk.push(sink, Nat(1), 0, cell(i, 1, Val(1)), 3));
    if (i == kChunkCells - 1) {
      EXPECT_TRUE(sink.chunk_sizes.empty());
    }
  }
  EXPECT_EQ(sink.chunk_sizes, std::vector<size_t>{kChunkCells});
  // A push that fills the chunk must reset both counters. A leftover byte count would make the
  // next chunk go out too early.
  EXPECT_TRUE(chunk.cells.empty());
  EXPECT_EQ(chunk.bytes, 0u);
  ASSERT_TRUE(chunk.flush(sink, Nat(1), 0));
  EXPECT_EQ(sink.chunk_sizes.size(), 1u);

  // 32 MiB of values: the second 16 MiB cell fills the chunk.
  sink.chunk_sizes.clear();
  // The sizes are only claimed, so the byte limit is reached without allocating 32 MiB. Reaching
  // the limit exactly is enough: 16 + 16 MiB sends both cells.
  ASSERT_TRUE(chunk.push(sink, Nat(1), 0, cell(1, 1, Val(1)), kChunkBytes / 2));
  EXPECT_TRUE(sink.chunk_sizes.empty());
  EXPECT_EQ(chunk.bytes, kChunkBytes / 2);
  ASSERT_TRUE(chunk.push(sink, Nat(1), 0, cell(2, 1, Val(1)), kChunkBytes / 2));
  EXPECT_EQ(sink.chunk_sizes, std::vector<size_t>{2});
  // A flush of a partial chunk, and of an empty one (no call).
  ASSERT_TRUE(chunk.push(sink, Nat(1), 0, cell(3, 1, Val(1)), 0));
  ASSERT_TRUE(chunk.flush(sink, Nat(1), 0));
  ASSERT_TRUE(chunk.flush(sink, Nat(1), 0));
  EXPECT_EQ(sink.chunk_sizes, (std::vector<size_t>{2, 1}));
}

// ---- compact_key into a recording target ----

// The BASE bytes of a shape-1 record row1(k).
std::vector<uint8_t> base_bytes(int64_t k) {
  // Encodes the fields in shape order, one after another, with nothing between them. The check is
  // EXPECT rather than ASSERT because a fatal assertion can't be used in a function that returns a
  // value.
  std::vector<uint8_t> out;
  const auto fields = dense_test::shape1_fields();
  const auto values = dense_test::row1(k);
  for (size_t i = 0; i < fields.size(); ++i) {
    auto e = codec::encode_value(fields[i], values[i], out);
    EXPECT_TRUE(e) << e.error().to_string();
  }
  return out;
}

// An extension area holding "note" (v12) = text.
std::vector<uint8_t> note_area(const std::string& text) {
  // The result is only the tail of a record: callers append it to `base_bytes` with `cat`. The v
  // 12 is written twice, in the third byte (12 * 2 + 1 = 25) and in the field passed to the
  // encoder; change both together.
  std::vector<uint8_t> out{dense::kExtTag, 0x01, 12 * 2 + 1};
  auto e = codec::encode_value(dense_test::field(12, "note", codec::TypeCode::Utf8), Val(text), out);
  EXPECT_TRUE(e) << e.error().to_string();
  return out;
}

// Packs finished record bytes without checking them, which lets a test store extension areas or
// malformed records. Each offset is the end of the record before it, so records of 10 and 12 bytes
// give 0, 10, 22.
dense::DenseRows raw_rows(const std::vector<std::vector<uint8_t>>& records) {
  dense::DenseRows::Raw raw;
  raw.offsets.push_back(0);
  for (const auto& r : records) {
    raw.area.insert(raw.area.end(), r.begin(), r.end());
    raw.offsets.push_back(static_cast<uint32_t>(raw.area.size()));
  }
  return dense::DenseRows{std::move(raw)};
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A source database with a recording target. `stats` and `sink.chunk_sizes` add up over all copies
// made with one fixture, while `copy` clears the calls and records each time; expected stats must
// therefore include earlier copies.
struct CopyFx : dense_test::DenseFx {
  orvtest::TempDir runs;
  RecordingSink sink;
  CopyStats stats;

  // `max` is the largest number of records in a batch. A failure comes back as a single "error
  // ..." entry, so that a comparison with the expected calls fails and prints the reason.
  std::vector<std::string> copy(uint8_t lane = 0, uint64_t max = 4096, CopyScope scope = {}) {
    sink.calls.clear();
    sink.records.clear();
    auto r = compact_key(*db, sink, LaneKey{Nat(1), lane}, max, runs.path().string(), stats, scope);
    if (!r) return {"error " + outcome(r)};
    return sink.calls;
  }
  // Unlike `copy`, this leaves the sink as it was, so calls made before the failure can still be
  // inspected.
  std::string copy_error(uint8_t lane = 0) {
    auto r = compact_key(*db, sink, LaneKey{Nat(1), lane}, 4096, runs.path().string(), stats, CopyScope{});
    return outcome(r);
  }
};

using Calls = std::vector<std::string>;

// Cells outside a record's shape need their type: these carry it (" t3"
// and " t14" in the texts).
CellInput num(uint64_t u, uint64_t v, int64_t x) { return cell(u, v, Val(x), codec::TypeCode::U32); }
CellInput text(uint64_t u, uint64_t v, const char* x) { return cell(u, v, Val(x), codec::TypeCode::Utf8); }

TEST(CellCopy, SparseCellsOnly) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  // The cells are put out of order, yet come out sorted by u and then v. The deletion at u4 v1 has
  // no record beneath it and is dropped.
  fx.put_cells({text(4, 2, "x"), num(2, 1, 5), cell(2, 12, Val("n")), tomb(4, 1)});
  // The newer deletion removes the "n" at u2 v12 and then vanishes itself, while the None at u7 is
  // a value and is copied.
  fx.put_cells({tomb(2, 12), cell(7, 2, Val(), codec::TypeCode::Utf8), cell(3, 11, Val(9), codec::TypeCode::I64)});
  EXPECT_EQ(fx.copy(), (Calls{"points r1 L0 [u2v1=5 t3, u3v11=9 t" +
                                  std::to_string(static_cast<int>(codec::TypeCode::I64)) +
                                  ", u4v2='x' t14, u7v2=None t14]"}));
  // The stats count dense records and batches only, so sparse cells leave them at zero.
  EXPECT_EQ(fx.stats, CopyStats{});
  // The other lane holds nothing.
  EXPECT_EQ(fx.copy(1), Calls{});
}

TEST(CellCopy, BatchesOfConsecutiveRecords) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(5, dense_test::rows1(5, 2));
  fx.put(7, dense_test::rows1(7, 1));  // continues 5..6 in a batch of its own
  fx.put(9, dense_test::rows1(9, 1));
  // Batches follow consecutive u, not the way the source was written: 5..6 and 7 join, and the gap
  // at 8 starts a new batch.
  EXPECT_EQ(fx.copy(), (Calls{"dense r1 L0 u5+3 s1", "dense r1 L0 u9+1 s1"}));
  EXPECT_EQ(fx.stats, (CopyStats{4, 0, 4, 2}));
  // With at most 2 records, the run 5..7 is cut after 6. A maximum of 0 behaves like 1, so the
  // copy still moves forward.
  EXPECT_EQ(fx.copy(0, 2), (Calls{"dense r1 L0 u5+2 s1", "dense r1 L0 u7+1 s1", "dense r1 L0 u9+1 s1"}));
  EXPECT_EQ(fx.copy(0, 0), (Calls{"dense r1 L0 u5+1 s1", "dense r1 L0 u6+1 s1", "dense r1 L0 u7+1 s1",
                                  "dense r1 L0 u9+1 s1"}));
  // Three copies so far, each of 4 records, in 2, 3 and 4 batches: 12 records and 9 batches.
  EXPECT_EQ(fx.stats, (CopyStats{4 + 4 + 4, 0, 12, 2 + 3 + 4}));
  // The records travel as their stored BASE bytes.
  fx.copy();
  ASSERT_EQ(fx.sink.records.size(), 4u);
  EXPECT_EQ(fx.sink.records[0], base_bytes(5));
  EXPECT_EQ(fx.sink.records[3], base_bytes(9));
}

TEST(CellCopy, ShapeChangeSplitsBatches) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(5, dense_test::rows1(5, 1));
  // Two separate writes of the second shape at consecutive u form one batch in the copy. A batch
  // carries a single shape id, so u5 can't join them.
  fx.put_rows(6, {dense_test::row2(6)}, dense_test::kShape2, 1);
  fx.put_rows(7, {dense_test::row2(7)}, dense_test::kShape2, 1);
  // Written last but emitted first: the copy goes by u, not by age. This row is on lane 1; the
  // first one put at u5 is on lane 0.
  fx.put(5, dense_test::rows1(1, 1), std::nullopt, 1);
  EXPECT_EQ(fx.copy(1), (Calls{"dense r1 L1 u5+1 s1", "dense r1 L1 u6+2 s2"}));
  EXPECT_EQ(fx.stats, (CopyStats{0, 3, 3, 2}));
  EXPECT_EQ(fx.copy(0), (Calls{"dense r1 L0 u5+1 s1"}));
}

TEST(CellCopy, OverlappingBatchesGiveEachUOnce) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(5, dense_test::rows1(100, 6));  // 5..10
  fx.put(8, dense_test::rows1(200, 5));  // 8..12, newer
  EXPECT_EQ(fx.copy(), Calls{"dense r1 L0 u5+8 s1"});
  ASSERT_EQ(fx.sink.records.size(), 8u);
  for (int64_t u = 5; u <= 12; ++u) {
    // The newer batch wins from u8 on: u7 holds row 102 and u8 row 200.
    const int64_t k = u < 8 ? 100 + (u - 5) : 200 + (u - 8);
    EXPECT_EQ(fx.sink.records[static_cast<size_t>(u - 5)], base_bytes(k)) << "u" << u;
  }
  // An older batch inside a newer one, and one reaching past it.
  fx.put(20, dense_test::rows1(300, 3));  // 20..22
  fx.put(21, dense_test::rows1(400, 1));  // 21
  fx.put(18, dense_test::rows1(500, 3));  // 18..20
  EXPECT_EQ(fx.copy(), (Calls{"dense r1 L0 u5+8 s1", "dense r1 L0 u18+5 s1"}));
  // Per u from 18 to 22: the newest batch gives 500..502, u21 comes from the single row 400, and
  // u22 falls back to the oldest batch's 302. The index starts at 8 to skip the records of 5..12.
  const std::vector<int64_t> want = {500, 501, 502, 400, 302};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(fx.sink.records[8 + i], base_bytes(want[i])) << i;
}

TEST(CellCopy, DeletedRecordIsSkipped) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(5, dense_test::rows1(5, 3));
  fx.put_cells({num(6, 1, 70), tomb(6, 2), cell(6, 12, Val("n"))});
  // Deletes the dense record only: the cells put at u6 before it are still copied. The hole it
  // leaves splits 5..7 into two batches.
  auto d = delete_(*fx.db, Nat(1), Nat(6), 0, false);
  ASSERT_TRUE(d && *d) << outcome(d);
  // The cells of u 6 are written without a shape, so its deletion goes.
  EXPECT_EQ(fx.copy(), (Calls{"dense r1 L0 u5+1 s1", "dense r1 L0 u7+1 s1", "points r1 L0 [u6v1=70 t3, u6v12='n']"}));
  EXPECT_EQ(fx.sink.records, (std::vector<std::vector<uint8_t>>{base_bytes(5), base_bytes(7)}));
}

TEST(CellCopy, SparseCellsOverDenseRecords) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  // Write order sets the age: these cells are older than the records put next, and the cells after
  // those are newer.
  fx.put_cells({text(5, 2, "old"), cell(5, 12, Val("n-old")), num(4, 1, 4)});
  fx.put(5, dense_test::rows1(5, 2));
  fx.put_cells({tomb(6, 2), num(5, 4, 25), tomb(5, 11), num(8, 1, 8)});
  // The older BASE value at u5 v2 goes, the older extension value stays; a
  // newer deletion of a BASE field follows its record; a deletion of a v
  // the record lacks goes. Cells come after the batch they overlay.
  EXPECT_EQ(fx.copy(), (Calls{"dense r1 L0 u5+2 s1", "points r1 L0 [u4v1=4 t3, u5v4=25 t3, u5v12='n-old', u6v2 del, "
                                                     "u8v1=8 t3]"}));
}

TEST(CellCopy, ExtensionValuesOfRecords) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(5, raw_rows({cat(base_bytes(5), note_area("own5")), cat(base_bytes(6), note_area("own6")),
                      cat(base_bytes(7), note_area("own7")), base_bytes(8)}));
  fx.put_cells({cell(6, 12, Val("sparse6")), tomb(7, 12), tomb(8, 12), tomb(8, 2)});
  // The records lose their extension areas; u5's value becomes a cell, u6's
  // is overridden by the sparse value, u7's by the deletion; u8 has no
  // extension to delete.
  fx.copy();
  // Values taken out of records travel in a chunk of their own, which is why u5v12 isn't in the
  // same call as the sparse cells.
  EXPECT_EQ(fx.sink.calls, (Calls{"dense r1 L0 u5+4 s1", "points r1 L0 [u5v12='own5']",
                                  "points r1 L0 [u6v12='sparse6', u7v12 del, u8v2 del]"}));
  EXPECT_EQ(fx.sink.records,
            (std::vector<std::vector<uint8_t>>{base_bytes(5), base_bytes(6), base_bytes(7), base_bytes(8)}));
}

TEST(CellCopy, ExtensionChunkGoesOutWhenFull) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<std::vector<uint8_t>> records;
  for (int64_t k = 1; k <= static_cast<int64_t>(kChunkCells) + 1; ++k)
    records.push_back(cat(base_bytes(k % 1000), note_area("e")));
  // One record more than a chunk holds, so one extension value is left for a second call. The
  // batch limit of 1,000,000 keeps the records in a single batch. Extension values may precede
  // their record, since the cell selection keeps them even when older than it.
  fx.put(1, raw_rows(records));
  fx.copy(0, 1000000);
  // The full extension chunk is handed over at once, before the batch.
  EXPECT_EQ(fx.sink.calls, (Calls{"points r1 L0 [50000 cells]", "dense r1 L0 u1+50001 s1",
                                  "points r1 L0 [u50001v12='e']"}));
}

TEST(CellCopy, ScopeFromTo) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(10, dense_test::rows1(10, 5));    // below the scope
  fx.put(90, dense_test::rows1(90, 21));   // 90..110
  fx.put(190, dense_test::rows1(190, 21));  // 190..210
  fx.put(300, dense_test::rows1(300, 1));  // above
  // The cells lie just inside and outside both bounds: 100 and 199 are copied, 95 and 200 are not.
  fx.put_cells({num(95, 1, 1), num(100, 1, 2), text(150, 2, "m"), num(199, 1, 3), num(200, 1, 4), num(305, 1, 5)});
  CopyScope scope;
  scope.from = Nat(100);
  scope.to = Nat(199);
  scope.path = limiter::job::JobPath::Export;
  // Batches that cross a bound are trimmed: 90..110 leaves 100..110, 11 records, and 190..210
  // leaves 190..199, 10 records.
  EXPECT_EQ(fx.copy(0, 4096, scope), (Calls{"dense r1 L0 u100+11 s1", "dense r1 L0 u190+10 s1",
                                            "points r1 L0 [u100v1=2 t3, u150v2='m' t14, u199v1=3 t3]"}));
  EXPECT_EQ(fx.sink.records.front(), base_bytes(100));
  EXPECT_EQ(fx.sink.records.back(), base_bytes(199));
  // `from` alone: everything from 100 on.
  scope.to.reset();
  EXPECT_EQ(fx.copy(0, 4096, scope),
            (Calls{"dense r1 L0 u100+11 s1", "dense r1 L0 u190+21 s1", "dense r1 L0 u300+1 s1",
                   "points r1 L0 [u100v1=2 t3, u150v2='m' t14, u199v1=3 t3, u200v1=4 t3, u305v1=5 t3]"}));
  // `to` alone is not consulted.
  CopyScope only_to;
  only_to.to = Nat(5);
  // The whole source is copied: four dense batches and one chunk of cells.
  EXPECT_EQ(fx.copy(0, 4096, only_to).size(), 5u);
}

TEST(CellCopy, ExactlyFiftyThousandSparseCells) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<CellInput> cells;
  for (uint64_t u = 1; u <= kChunkCells; ++u) cells.push_back(num(u, 1, static_cast<int64_t>(u)));
  fx.put_cells(std::move(cells));
  // The last cell fills the chunk and sends it, so the final flush finds it empty and must not add
  // an empty call.
  EXPECT_EQ(fx.copy(), Calls{"points r1 L0 [50000 cells]"});
  EXPECT_EQ(fx.sink.chunk_sizes, std::vector<size_t>{kChunkCells});
}

TEST(CellCopy, ChunkLimitWritesThePendingBatchFirst) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(1, dense_test::rows1(1, 3));
  std::vector<CellInput> cells;
  // All cells sit at one u, so the limit is reached before the walk moves on to u3. Here the order
  // matters: a record written after a BASE cell would be newer and hide it.
  for (uint64_t v = 20; v < 20 + kChunkCells; ++v) cells.push_back(cell(2, v, Val(1), codec::TypeCode::U8));
  fx.put_cells(std::move(cells));
  // The chunk fills at u 2, whose record is still pending: the batch (1..2)
  // goes first, u 3 starts the next one.
  EXPECT_EQ(fx.copy(), (Calls{"dense r1 L0 u1+2 s1", "points r1 L0 [50000 cells]", "dense r1 L0 u3+1 s1"}));
}

TEST(CellCopy, Failures) {
  {
    CopyFx fx;
    ASSERT_TRUE(fx.db);
    // The bytes after the BASE fields don't form a valid extension area, so the copy must report
    // corruption instead of dropping them silently.
    fx.put(5, raw_rows({cat(base_bytes(5), {dense::kExtTag, 0x00, 0x00})}));
    EXPECT_EQ(fx.copy_error(), "Corruption: Dense record trailing bytes");
  }
  {
    CopyFx fx;
    ASSERT_TRUE(fx.db);
    fx.put(5, dense_test::rows1(5, 1));
    // The record is already stored, so its segment now names a shape that the database no longer
    // knows.
    fx.db->shapes.erase(dense_test::kShape1);
    EXPECT_EQ(fx.copy_error(), "Corruption: shape 1 of the DATA segment missing");
  }
  {
    // The target's error ends the copy as it is.
    CopyFx fx;
    ASSERT_TRUE(fx.db);
    fx.put(5, dense_test::rows1(5, 1));
    fx.put_cells({num(6, 1, 1)});
    fx.sink.fail_dense = error::Error::value("refused");
    EXPECT_EQ(fx.copy_error(), "Value: refused");
    // The batch is handed over before the sparse cell at u6, so its refusal ends the copy with
    // nothing recorded, and a refused batch isn't counted.
    EXPECT_TRUE(fx.sink.calls.empty());
    EXPECT_EQ(fx.stats, CopyStats{});
  }
}

// The meter is consulted after a batch once 1 MiB was written; a cancelled
// job ends the copy there with the limiter's error.
TEST(CellCopy, CancelledJobStopsTheCopy) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<std::vector<Val>> rows;
  for (int64_t k = 0; k < 300; ++k) {
    std::vector<Val> r = dense_test::row1(k);
    // 5,000 bytes per record make about 500 KB per batch of 100. The other fields must stay small:
    // two batches remain below 1 MiB only while a record takes less than about 5,240 bytes.
    r[4] = Val(val::Bytes(5000, 7));
    rows.push_back(std::move(r));
  }
  fx.put_rows(1, std::move(rows));
  // `compact_key` isn't given this meter, yet has to obey its slot, so `outer` must stay alive
  // until the copy returns.
  limiter::job::Meter outer(limiter::job::ELASTIC, limiter::job::JobPath::Collect);
  auto [slot, may_shrink] = outer.slot();
  (void)may_shrink;
  // Cancelled before the copy starts. The copy still writes batches, because it notices the signal
  // only at a checkpoint.
  ASSERT_TRUE(slot->signal(limiter::job::CANCEL, limiter::job::REASON_APP));
  // Taken just before the copy, so that the difference below counts the copy's own checkpoints.
  const uint64_t checkpoints = slot->checkpoints.load();
  auto r = compact_key(*fx.db, fx.sink, LaneKey{Nat(1), 0}, 100, fx.runs.path().string(), fx.stats, CopyScope{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::ResourceLimit);
  // Two batches of about 500 KB stay below 1 MiB; the third crosses it.
  EXPECT_EQ(fx.sink.calls.size(), 3u);
  EXPECT_EQ(slot->checkpoints.load(), checkpoints + 1);
  // The third batch reached the sink but isn't counted, hence 3 calls against 2 batches and 200
  // records.
  EXPECT_EQ(fx.stats, (CopyStats{200, 0, 200, 2}));  // counted after the checkpoint
}

// ---- the database as target ----

TEST(CellCopy, DatabaseTargetReadsAsTheSource) {
  CopyFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(5, raw_rows({cat(base_bytes(5), note_area("own5")), base_bytes(6)}));
  // Covers u6 and u7, so u6 exists twice in the source and the newer row must win. The copy then
  // holds 5..7 as one batch of 3 records.
  fx.put(6, dense_test::rows1(60, 2));
  fx.put_cells({tomb(5, 2), cell(7, 12, Val("n7")), num(9, 1, 9)});

  dense_test::DenseFx target;
  ASSERT_TRUE(target.db);
  DbSink sink(*target.db);
  // One sink serves both lanes. Lane 1 is empty and adds nothing to the stats.
  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    auto r = compact_key(*fx.db, sink, LaneKey{Nat(1), lane}, 4096, fx.runs.path().string(), fx.stats, CopyScope{});
    ASSERT_TRUE(r) << outcome(r);
  }
  ASSERT_TRUE(target.db->commit());
  EXPECT_EQ(fx.stats, (CopyStats{3, 0, 3, 1}));
  // The range includes u without any data. A missing result is compared as None on both sides.
  for (uint64_t u = 1; u <= 10; ++u) {
    auto want = fx.db->get(Nat(1), Nat(u), 0, std::nullopt, std::nullopt, true);
    auto got = target.db->get(Nat(1), Nat(u), 0, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(want && got) << outcome(want) << outcome(got);
    EXPECT_EQ(got->value_or(Val()).py_repr(), want->value_or(Val()).py_repr()) << "u" << u;
  }
  // The loop would also pass if both databases had lost the note, so its presence is checked
  // separately.
  auto u5 = target.db->get(Nat(1), Nat(5), 0, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(u5 && *u5);
  EXPECT_NE((*u5)->py_repr().find("'note': 'own5'"), std::string::npos) << (*u5)->py_repr();
}

}  // namespace
}  // namespace orvdb::db::maint
