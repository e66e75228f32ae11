// Export files pinned byte for byte: for a table of database layouts the
// chunks, footer and trailer of the uncompressed export must hash to the
// digests below, which were taken from the straightforward item writer
// (values built as `val::Val` trees and encoded one by one). A faster copy
// or item writer has to leave every byte where it was. The header is left
// out: it carries the engine's version text.
//
// Beside that, a compressed export must hold the very items of the
// uncompressed one.
//
// And a fixed mixed workload (dense records of two shapes with extension
// values, several record batches and cell chunks, sparse overrides and
// deletions, record and area deletes, both lanes, long values), exported as
// realms and as a u track, gives pinned bytes: items, chunks and footer by
// SHA-256 and size, the header by value without its "source".
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/maint/delete.h"
#include "engine/maint/exchange_export.h"
#include "engine/maint/exchange_testutil.h"
#include "engine/maint/maint_testutil.h"
#include "engine/maint/register.h"
#include "engine/math/math_db.h"
#include "engine/math/math_state.h"
#include "engine/math/math_testutil.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/storage/container.h"
#include "engine/value/crypto.h"
#include "engine/value/valcodec.h"
#include "testing/testing.h"

namespace orvdb::db::exchange {
namespace {

namespace fs = std::filesystem;
using codec::TypeCode;
using lifecycle_test::outcome;
using nat::Nat;
using sparse_test::cell;
using sparse_test::tomb;
using val::Val;

struct Fx : dense_test::DenseFx {
  Fx() { maint::register_hooks(); }
  void commit() { EXPECT_EQ(outcome(db->commit()), "<ok>"); }
};

// A shape-1 row whose data field holds `n` bytes.
std::vector<Val> wide_row(int64_t k, size_t n) {
  std::vector<Val> r = dense_test::row1(k);
  r[4] = Val(val::Bytes(n, static_cast<uint8_t>(k * 7)));
  return r;
}

// Dense records on both lanes, two shapes, a gap, extension values.
void dense_only(Fx& fx) {
  fx.put(1, dense_test::rows1(1, 700), dense_test::kShape1, 0);
  std::vector<std::vector<Val>> twos;
  for (int64_t k = 0; k < 40; ++k) twos.push_back(dense_test::row2(k));
  fx.put_rows(701, std::move(twos), dense_test::kShape2, 0);
  std::vector<dense::ExtRow> exts;
  for (uint64_t u = 900; u < 960; u += 3) exts.push_back({Nat(u), {{Val(uint64_t{dense_test::kNoteV}), Val("n" + std::to_string(u))}}});
  fx.put(900, dense_test::rows1(900, 80), dense_test::kShape1, 0, exts);
  fx.put(5000, dense_test::rows1(5000, 4100), dense_test::kShape1, 1);
  fx.commit();
}

// Sparse cells only: typed and untyped values of every kind, u beyond 64
// bits, both lanes.
void sparse_only(Fx& fx) {
  std::vector<sparse::CellInput> cells;
  for (uint64_t u = 1; u <= 300; ++u) {
    cells.push_back(cell(u, 20, Val(static_cast<int64_t>(u) * -977), codec::TypeCode::I64));
    cells.push_back(cell(u, 21, Val("text " + std::to_string(u)), codec::TypeCode::Utf8));
    if (u % 5 == 0) cells.push_back(cell(u, 22, Val(static_cast<double>(u) / 8), codec::TypeCode::F64));
    if (u % 7 == 0) cells.push_back(cell(u, 23, Val(val::Bytes{1, 2, static_cast<uint8_t>(u)}), codec::TypeCode::Bytes));
    if (u % 11 == 0) cells.push_back(cell(u, 24, Val(u % 2 == 0), codec::TypeCode::Bool));
  }
  fx.put_cells(std::move(cells), 0);
  std::vector<sparse::CellInput> big;
  const Nat far = Nat::pow10(25);
  for (uint64_t k = 0; k < 5; ++k) {
    sparse::CellInput c = cell(1, 30 + k, Val(Nat::pow10(22 + static_cast<uint32_t>(k))), codec::TypeCode::VarUint);
    c.u = Nat::add_u64(far, k);
    big.push_back(std::move(c));
  }
  fx.put_cells(std::move(big), 1);
  fx.commit();
}

// Sparse cells over dense records: BASE values older and newer than the
// record, deletions at BASE and extension v and at v with nothing to
// delete, a deleted record, overlapping batches.
void overlay(Fx& fx) {
  std::vector<dense::ExtRow> exts = {{Nat(3), {{Val(uint64_t{dense_test::kNoteV}), Val("ext3")}}},
                                     {Nat(4), {{Val(uint64_t{dense_test::kNoteV}), Val("ext4")}}}};
  fx.put_cells({cell(2, 2, Val("older than the record"), codec::TypeCode::Utf8)}, 0);
  fx.commit();
  fx.put(1, dense_test::rows1(1, 30), dense_test::kShape1, 0, exts);
  fx.commit();
  fx.put_cells({cell(5, 2, Val("newer title"), codec::TypeCode::Utf8), tomb(6, 4), tomb(3, dense_test::kNoteV),
                cell(4, dense_test::kNoteV, Val("sparse note")), tomb(7, 40),
                cell(8, 40, Val(int64_t{8}), codec::TypeCode::I64), cell(100, 40, Val("after the records"), codec::TypeCode::Utf8)},
               0);
  fx.commit();
  fx.put(20, dense_test::rows1(120, 20), dense_test::kShape1, 0);  // over u 20..29 and beyond
  fx.commit();
  auto gone = maint::delete_(*fx.db, Nat(1), Nat(10), 0, true);
  EXPECT_TRUE(gone) << outcome(gone);
}

// Records and cells large enough that items are cut near 8 MiB.
void split(Fx& fx) {
  std::vector<std::vector<Val>> rows;
  for (int64_t k = 0; k < 2200; ++k) rows.push_back(wide_row(k, 4000));
  fx.put_rows(1, std::move(rows), dense_test::kShape1, 0);
  fx.put_rows(2201, {wide_row(1, 9u << 20)}, dense_test::kShape1, 0);  // one record over 8 MiB
  std::vector<sparse::CellInput> cells;
  for (uint64_t u = 1; u <= 90; ++u) cells.push_back(
        cell(u, 50, Val(std::string(100000, static_cast<char>('a' + u % 26))), codec::TypeCode::Utf8));
  fx.put_cells(std::move(cells), 1);
  fx.commit();
}

// A MATH layout with a deleted cell, exported by name.
void math_layout(Fx& fx) {
  auto made = math::create_math_layout(*fx.db, math::testutil::spec("grid", 16), std::nullopt, "f64", true);
  ASSERT_TRUE(made) << outcome(made);
  std::vector<std::pair<mathexpr::MathMapTarget, Val>> batch;
  for (int64_t r = 1; r <= 3; ++r)
    for (int64_t u = 1; u <= 40; ++u) batch.push_back({math::testutil::target(r, u, u % 4 + 1), Val(r * 1.5 + u)});
  ASSERT_TRUE(math::put_math_targets(*fx.db, *made, batch, true, false));
  const math::MathLayoutState state = math::state(*fx.db).math_layouts.at(made->layout_id);
  auto resolved = state.realm_map.resolve(big::BigInt(2));
  ASSERT_TRUE(resolved && *resolved);
  math::state(*fx.db).math_bypass = true;
  EXPECT_TRUE(fx.db->put_points(*Nat::from_bigint(**resolved), {tomb(3, 4)}, 0, false, 10000));
  math::state(*fx.db).math_bypass = false;
  fx.commit();
}

// The chunks, footer and trailer of an export file.
std::string tail_digest(const std::string& path) {
  const std::string text = orvtest::read_file(path);
  const std::vector<uint8_t> b(text.begin(), text.end());
  uint64_t header_end = 0, footer_off = 0;
  std::vector<exchange_test::ChunkAt> chunks;
  if (!exchange_test::frame(b, header_end, footer_off, chunks)) return "<no frame>";
  return crypto::sha256_hex(std::span<const uint8_t>(b).subspan(header_end));
}

// What the file holds: items per tag, then the footer's counts, e.g.
// "R1 D2 S3 | 40 records 12 cells".
std::string summary(const std::string& path) {
  auto reader = container::ContainerReader::open_shared(path);
  if (!reader) return outcome(reader);
  std::map<std::string, int> tags;
  for (;;) {
    auto v = reader->next_value();
    if (!v) return outcome(v);
    if (!*v) break;
    const val::List* l = (*v)->if_list();
    tags[l && !l->empty() && l->front().if_str() ? *l->front().if_str() : "?"] += 1;
  }
  std::string out;
  for (const auto& [t, n] : tags) out += t + std::to_string(n) + " ";
  const Val& f = reader->footer();
  return out + "| " + f.get("records")->to_json().value_or("?") + " records " +
         f.get("cells")->to_json().value_or("?") + " cells";
}

std::vector<std::vector<uint8_t>> item_bytes(const std::string& path) {
  std::vector<std::vector<uint8_t>> out;
  auto reader = container::ContainerReader::open_shared(path);
  EXPECT_TRUE(reader) << outcome(reader);
  if (!reader) return out;
  for (;;) {
    auto v = reader->next_value();
    EXPECT_TRUE(v) << outcome(v);
    if (!v || !*v) break;
    out.push_back(valcodec::encode(**v));
  }
  return out;
}

TEST(ExportPin, FilesStayByteForByte) {
  struct Case {
    const char* name;
    std::function<void(Fx&)> build;
    ExportUnit unit;
    const char* holds;
    const char* digest;
  };
  const Case cases[] = {
      {"dense", dense_only, RealmsUnit{{Nat(1)}}, "D5 R1 S1 | 4920 records 20 cells",
       "82e4d9d75b9fff266169823287e9df1579bc958d9b0c2291e883055e5e7fe6a7"},
      {"sparse", sparse_only, RealmsUnit{{Nat(1)}}, "R1 S2 | 0 records 734 cells",
       "fd23b522b7be6c742c0293b218fbf58fd07b54a8f67b5fcdec28c840334c95d7"},
      {"overlay", overlay, RealmsUnit{{Nat(1)}}, "D2 R1 S1 | 38 records 5 cells",
       "b1f4b580d3de84935e8cfe1edc7d775e9995a9db8ff9388e710971b2c786a0ca"},
      {"overlay u track", overlay, UTrackUnit{Nat(1), Nat(4)}, "D1 R1 S1 | 1 records 1 cells",
       "dc60b73bfe670aa401fdf04ed1ef5c3028bf5178cde849f97727984d35b49b58"},
      {"split", split, RealmsUnit{{Nat(1)}}, "D3 R1 S2 | 2201 records 90 cells",
       "22c52b7eea6fec324a242718fb7358a4aa227532c90a5f2017632a4267bbd9b4"},
      {"math", math_layout, layout::LayoutRef{std::string("grid")}, "M3 R1 | 0 records 119 cells",
       "41cac51255007f788ab77da49f90501603ae4af2acdecabdeb3d6425c4a17da1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fx fx;
    ASSERT_TRUE(fx.db);
    c.build(fx);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string plain = (fx.dir / "plain.orvx").string();
    const std::string packed = (fx.dir / "packed.orvx").string();
    ExportOptions o;
    o.unit = c.unit;
    o.output = ToPath{plain};
    auto r = export_data(*fx.db, o);
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(summary(plain), c.holds);
    EXPECT_EQ(tail_digest(plain), c.digest);
    o.output = ToPath{packed};
    o.compress = true;
    auto z = export_data(*fx.db, o);
    ASSERT_TRUE(z) << outcome(z);
    EXPECT_EQ(item_bytes(packed), item_bytes(plain));
    EXPECT_EQ(z->report.get("items")->to_json().value_or("?"), r->report.get("items")->to_json().value_or("-"));
  }
}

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
