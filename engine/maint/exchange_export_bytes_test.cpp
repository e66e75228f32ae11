// Export bytes pinned: a fixed mixed workload (dense records of two shapes
// with extension values, several record batches and cell chunks, sparse
// overrides and deletions, record and area deletes, both lanes, long
// values) exported as realms and as a u track must give the very
// bytes the export gave before its item writing was reworked for speed.
// The items, chunks and footer are compared through their SHA-256 and size;
// the header by value without its "source" (which names the version).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/maint/delete.h"
#include "engine/maint/exchange_export.h"
#include "engine/maint/exchange_testutil.h"
#include "engine/maint/register.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/storage/container.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvdb::db::exchange {
namespace {

using codec::TypeCode;
using lifecycle_test::outcome;
using nat::Nat;
using sparse_test::cell;
using sparse_test::tomb;
using val::Val;

[[maybe_unused]] ::testing::Environment* const g_disabled_limiter =
    ::testing::AddGlobalTestEnvironment(new lifecycle_test::DisabledLimiter);

// Realm 1 (records, extension cells, overrides, deletes on both lanes) and
// realm 2 (cells only, more than one cell chunk), committed in three steps.
struct MixedFx : dense_test::DenseFx {
  MixedFx() {
    maint::register_hooks();
    if (!db) return;
    // NL: 9000 shape-1 records (more than two export batches), every 7th
    // with a note, then 300 shape-2 records after a gap.
    std::vector<dense::ExtRow> notes;
    for (uint64_t u = 1; u <= 9000; u += 7)
      notes.push_back(dense::ExtRow{Nat(u), {{Val("note"), Val("n" + std::to_string(u))}}});
    put(1, dense_test::rows1(1, 9000), dense_test::kShape1, 0, notes);
    std::vector<std::vector<Val>> twos;
    for (int64_t k = 0; k < 300; ++k) twos.push_back(dense_test::row2(k));
    put_rows(9101, std::move(twos), dense_test::kShape2, 0);
    // Cells: BASE overrides, note overrides, free cells, long values, cells on u without a record, deletions of nothing.
    std::vector<sparse::CellInput> cells;
    for (uint64_t u = 3; u <= 9400; u += 11) {
      cells.push_back(cell(u, 2, Val("over" + std::to_string(u)), TypeCode::Utf8));
      if (u % 2) cells.push_back(cell(u, dense_test::kNoteV, Val("cell note"), TypeCode::Utf8));
      cells.push_back(cell(u, 40 + u % 5, Val(static_cast<int64_t>(u) * -3), TypeCode::I64));
      if (u % 3 == 0) cells.push_back(cell(u, 60, Val(std::string(300 + u % 50, 'x')), TypeCode::Utf8));
      if (u % 4 == 0) cells.push_back(cell(u, 61, Val(static_cast<double>(u) / 8), TypeCode::F64));
      if (u % 5 == 0) cells.push_back(tomb(u, 70));
    }
    put_cells(std::move(cells), 0);
    // NR: a few records and cells.
    put(20, dense_test::rows1(500, 40), dense_test::kShape1, 1);
    put_cells({cell(21, 2, Val("nr title"), TypeCode::Utf8), cell(70, 33, Val(true), TypeCode::Bool),
               cell(71, 34, Val(val::Bytes{1, 2, 3}), TypeCode::Bytes)},
              1);
    EXPECT_EQ(outcome(db->commit()), "<ok>");

    // Newer records over older cells, deletions of cells and fields.
    put(100, dense_test::rows1(7000, 50), dense_test::kShape1, 0);
    put_cells({tomb(3, 2), tomb(14, 40 + 14 % 5), tomb(15, dense_test::kNoteV), tomb(9400, 40 + 9400 % 5),
               tomb(25, 2)},
              1);
    EXPECT_EQ(outcome(db->commit()), "<ok>");

    // Record and area deletes, and realm 2.
    EXPECT_EQ(outcome(maint::delete_(*db, Nat(1), Nat(5), 0, false)), "<ok>");
    EXPECT_EQ(outcome(maint::delete_(*db, Nat(1), Nat(22), 1, false)), "<ok>");
    EXPECT_EQ(outcome(maint::delete_area(*db, Nat(1), Nat(200), Nat(260), Nat(1), Nat(45), 0, false)), "<ok>");
    EXPECT_EQ(outcome(maint::delete_area(*db, Nat(1), Nat(8990), Nat(9200), Nat(2), Nat(2), 0, false)), "<ok>");
    EXPECT_EQ(outcome(db->create_realm(Nat(2), "r2", "", std::nullopt, Nat(0))), "<ok>");
    std::vector<sparse::CellInput> many;
    for (uint64_t u = 1; u <= 260; ++u) {
      for (uint64_t v = 1; v <= 240; ++v) {
        if (v % 3 == 0)
          many.push_back(cell(u, v, Val(static_cast<int64_t>(u * v)), TypeCode::I64));
        else if (v % 3 == 1)
          many.push_back(cell(u, v, Val("c" + std::to_string(u * 7 + v)), TypeCode::Utf8));
        else
          many.push_back(cell(u, v, Val(v % 2 == 0), TypeCode::Bool));
      }
    }
    EXPECT_TRUE(db->put_points(Nat(2), std::move(many), 0, false, 10000));
    EXPECT_EQ(outcome(db->commit()), "<ok>");
  }
};

struct Image {
  Val header;
  uint64_t rest_bytes = 0;
  std::string rest_sha;
};

// The export's header value and the digest of everything after the header.
Image export_image(Db& db, ExportUnit unit, const std::string& path) {
  ExportOptions o;
  o.unit = std::move(unit);
  o.output = ToPath{path};
  auto r = export_data(db, o);
  EXPECT_TRUE(r) << outcome(r);
  if (!r) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // ORV_EXPORT_IMAGE_DIR keeps a copy, for looking at a difference.
  if (const char* keep = std::getenv("ORV_EXPORT_IMAGE_DIR")) {
    std::ofstream out(std::string(keep) + "/" + std::filesystem::path(path).filename().string(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  uint64_t header_end = 0, footer_off = 0;
  std::vector<exchange_test::ChunkAt> chunks;
  EXPECT_TRUE(exchange_test::frame(bytes, header_end, footer_off, chunks));
  auto reader = container::ContainerReader::open_shared(path);
  EXPECT_TRUE(reader) << outcome(reader);
  Image img;
  if (reader) img.header = reader->header();
  img.rest_bytes = bytes.size() - header_end;
  img.rest_sha = crypto::sha256_hex(std::span<const uint8_t>(bytes).subspan(header_end));
  return img;
}

std::string header_without_source(const Val& h) {
  Val copy = Val::dict();
  if (const val::Dict* d = h.if_dict())
    for (const auto& [k, v] : *d)
      if (k != "source") copy.set(k, v);
  return copy.to_json().value_or("<bytes>");
}

TEST(ExportBytes, MixedWorkloadGivesThePinnedBytes) {
  MixedFx fx;
  ASSERT_TRUE(fx.db);
  struct Case {
    const char* name;
    ExportUnit unit;
    uint64_t rest_bytes;
    const char* rest_sha;
    const char* header_sha;
  };
  const Case cases[] = {
      {"realms.orvx", RealmsUnit{{Nat(1), Nat(2)}}, 1297615,
       "1c10001eb12d1ebe7ab2e6172270c07052b05949a97f0fad98205412c1ab87c5",
       "5d17c254cbe83eb70fc53258da4f42b93ace2019e854f7f92f446cc699e3fdfa"},
      // A u whose NR record was deleted, and a u with cells over its record.
      {"track.orvx", UTrackUnit{Nat(1), Nat(22)}, 189,
       "a70bf239653f5871ca4af97f939639ee01ffef4bae79b48ab532a0de51bdb5b7",
       "a2ac78e46443c38ccdd4cfddde13101dabdc27e3dcd9a0e4cc5d0c1702d2f5d6"},
      {"track_nl.orvx", UTrackUnit{Nat(1), Nat(3)}, 535,
       "f5f74661538ca1edd9f10daa005aaeb5147cd5d34a59f9467ec70a708aebff53",
       "89ca411fc26f935e938626af5da5ac37b455748b6b2933b33322c2e06a341244"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img = export_image(*fx.db, c.unit, (fx.dir / c.name).string());
    EXPECT_EQ(img.rest_bytes, c.rest_bytes);
    EXPECT_EQ(img.rest_sha, c.rest_sha);
    const std::string h = header_without_source(img.header);
    EXPECT_EQ(crypto::sha256_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size())),
              c.header_sha);
  }
}

}  // namespace
}  // namespace orvdb::db::exchange
