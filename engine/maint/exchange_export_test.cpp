// Export: the file's header, items and footer read back with the container
// reader; dense items cut at 8 MiB with gapless u; sparse items flushed near
// 8 MiB; MATH exports; the unit's refusals before any output; the last
// commit only; memory exports and their spill; and failures at every write
// never leaving a file under a final name.
#include "engine/maint/exchange_export.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/maint/cell_copy.h"
#include "engine/maint/maint_testutil.h"
#include "engine/maint/register.h"
#include "engine/math/math_db.h"
#include "engine/math/math_state.h"
#include "engine/math/math_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/storage/container.h"
#include "engine/storage/crc32c.h"
#include "engine/storage/format.h"
#include "engine/value/valcodec.h"
#include "testing/testing.h"

namespace orvdb::db::exchange {
namespace {

namespace fs = std::filesystem;
using lifecycle_test::outcome;
using maint_test::json;
using nat::Nat;
using platform::FaultFs;
using sparse_test::cell;
using sparse_test::tomb;
using val::Val;

// Lists a dict's keys in the order the dict yields them, so tests can pin the key order that
// sorted JSON text would hide. A value that is not a dict gives an empty list, which then fails
// the comparison instead of the lookup.
std::vector<std::string> keys_of(const Val& d) {
  std::vector<std::string> out;
  if (const val::Dict* x = d.if_dict())
    for (const auto& [k, v] : *x) out.push_back(k);
  return out;
}

// One container decoded in full, with the item CRC as the reader reports it. A default-constructed
// Read, with no kind, no items and a CRC of 0, is what the helpers below return when the container
// could not be opened.
struct Read {
  std::string kind;
  Val header, footer;
  std::vector<Val> items;
  uint32_t crc = 0;
};

// Takes the reader by value and drains it. The order matters: footer and item CRC are taken after
// the loop has ended, so that the CRC stands for the items just read and can be compared with the
// footer's `items_crc`.
Read read_back(container::ContainerReader reader) {
  Read r;
  r.kind = reader.kind();
  r.header = reader.header();
  for (;;) {
    auto v = reader.next_value();
    EXPECT_TRUE(v) << outcome(v);
    // Two ways out: a failed read, which the line above has already reported, and an empty
    // optional, which marks the end of the items. Leaving on failure also avoids dereferencing a
    // result that holds no value.
    if (!v || !*v) break;
    r.items.push_back(std::move(**v));
  }
  r.footer = reader.footer();
  r.crc = reader.item_crc();
  return r;
}

// A failed open is reported without stopping the test, and the caller gets an empty Read. Its
// later checks on kind or item count then fail as well.
Read read_path(const std::string& path) {
  auto reader = container::ContainerReader::open_shared(path);
  EXPECT_TRUE(reader) << outcome(reader);
  return reader ? read_back(std::move(*reader)) : Read{};
}

// Reads an export back wherever it went: the output variant holds either the container's bytes or
// the path of the file. Tests can thus compare a memory export and a spilled one in the same way.
Read read_result(const ExportResult& r) {
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&r.output)) {
    auto reader = container::ContainerReader::from_bytes(*bytes, "mem");
    EXPECT_TRUE(reader) << outcome(reader);
    return reader ? read_back(std::move(*reader)) : Read{};
  }
  return read_path(std::get<std::string>(r.output));
}

// The item's leading string, such as "R", "D", "S" or "M". An item that is not a list, is empty or
// does not start with a string gives "?", so a malformed item shows up in a tag comparison instead
// of crashing it.
std::string tag(const Val& item) {
  const val::List* l = item.if_list();
  return l && !l->empty() && l->front().if_str() ? *l->front().if_str() : "?";
}

// Realm 1 with three shape-1 records on NL, cells on both lanes (a deletion
// among them), committed.
struct ExportFx : dense_test::DenseFx {
  // A constructor cannot use the ASSERT macros, so it returns early without a database and leaves
  // it to each test to assert `fx.db`. What the last commit holds in the end is three records and
  // two live cells, (11, 21) on lane 0 and (12, 2) on lane 1; the expected counts in the tests
  // below start from these numbers.
  ExportFx() {
    maint::register_hooks();
    if (!db) return;
    put(1, dense_test::rows1(1, 3), dense_test::kShape1, 0);
    // The cells sit at u 10 to 12, beyond the records at u 1 to 3, so none of them overrides a
    // record's field.
    put_cells({cell(10, 20, Val("free"), codec::TypeCode::Utf8), cell(11, 21, Val(int64_t{5}), codec::TypeCode::I64)},
              0);
    put_cells({cell(12, 2, Val("title on NR"), codec::TypeCode::Utf8)}, 1);
    EXPECT_EQ(outcome(db->commit()), "<ok>");
    // The deletion goes into a commit of its own, after the cell it deletes has been stored. An
    // export must then leave out both the older cell and the mark.
    put_cells({tomb(10, 20)}, 0);
    EXPECT_EQ(outcome(db->commit()), "<ok>");
  }
  std::string path(const char* name) const { return (dir / name).string(); }
};

ExportOptions to_path(ExportUnit unit, std::string path) {
  ExportOptions o;
  o.unit = std::move(unit);
  o.output = ToPath{std::move(path)};
  return o;
}

// Pins the whole layout of a realm export: header keys and their order, the section, the item
// sequence, the footer, the report and the file mode. `app` and `proposal` are set here, so both
// keys appear in the header.
TEST(Export, RealmFileLaidOutAndReadBack) {
  ExportFx fx;
  ASSERT_TRUE(fx.db);
  ExportOptions o = to_path(RealmsUnit{{Nat(1)}}, fx.path("r1.orvx"));
  o.app = Val("orvalin-paket-1");
  o.proposal = Mode::NiceToHave;
  auto r = export_data(*fx.db, o);
  ASSERT_TRUE(r) << outcome(r);
  Read f = read_path(fx.path("r1.orvx"));
  EXPECT_EQ(f.kind, "orvdb.export/1");
  EXPECT_EQ(keys_of(f.header), (std::vector<std::string>{"format", "unit", "sections", "proposal", "app", "source"}));
  EXPECT_EQ(json(*f.header.get("format")), R"("orvdb.export/1")");
  EXPECT_EQ(json(*f.header.get("unit")), R"({"kind":"realms","realms":[1]})");
  EXPECT_EQ(json(*f.header.get("proposal")), R"({"mode":"NICE_TO_HAVE"})");
  EXPECT_EQ(json(*f.header.get("app")), R"("orvalin-paket-1")");
  const Val& source = *f.header.get("source");
  EXPECT_EQ(json(*source.get("orvdb_version")), R"("0.28.2")");
  // The span is 10^100, far past 64 bits, so it is compared as a Nat.
  EXPECT_EQ(source.get("realm_span")->as_nat(), Nat::pow10(100));
  auto sections = list(f.header, "sections");
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 1u);
  const Val& s = (*sections)[0];
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"kind", "realm", "u_from", "u_to", "realm_def", "shapes",
                                                  "extensions", "layouts", "indexes"}));
  // Two JSON texts joined: u_from is 1 and u_to is null, so a realm section has no upper end. A u
  // track puts a number in both places.
  EXPECT_EQ(json(*s.get("u_from")) + json(*s.get("u_to")), "1null");
  // Both shapes of the realm are listed although the fixture's records use just one of them. The u
  // track test below expects the narrower choice.
  EXPECT_EQ(s.get("shapes")->if_list()->size(), 2u);
  EXPECT_EQ(s.get("extensions")->if_list()->size(), 1u);

  // R, one D of three records, S of NL (the typed cell; the deleted one is
  // gone, with nothing older left for a deletion mark to stand over), S of NR.
  std::vector<std::string> tags;
  for (const Val& i : f.items) tags.push_back(tag(i));
  // The order is part of the format under test: the section's R item, then lane 0 with its records
  // before its cells, then lane 1, which has one cell and no records.
  ASSERT_EQ(tags, (std::vector<std::string>{"R", "D", "S", "S"}));
  EXPECT_EQ(json(f.items[0]), R"(["R",0])");
  const val::List& d = *f.items[1].if_list();
  // Again joined texts, not a number: lane 0, shape 1, first u 1. The item names just the first u,
  // and the records after it follow without gaps, here at u 2 and 3.
  EXPECT_EQ(json(d[1]) + json(d[2]) + json(d[3]), "011");
  // Three records need four offsets: a leading 0 and then the end of each record. Record k lies
  // between offsets k and k + 1.
  EXPECT_EQ(d[5].if_list()->size(), 4u);
  // A cell in an S item is [u, v, value, type, deleted]. The 8 is the type code of I64, which the
  // fixture gave when it put the cell.
  EXPECT_EQ(json(f.items[2]), R"(["S",0,[[11,21,5,8,false]]])");
  EXPECT_EQ(tag(f.items[3]), "S");
  // (to_json sorts keys; the order is checked apart.)
  EXPECT_EQ(keys_of(f.footer), (std::vector<std::string>{"items_crc", "cells", "records", "sections"}));
  // The stored `items_crc` has to match the CRC the reader reports after the last item. The counts
  // come from the fixture: three records in one D item, and one live cell on each lane.
  EXPECT_EQ(json(f.footer), R"({"cells":2,"items_crc":)" + std::to_string(f.crc) + R"(,"records":3,"sections":1})");
  EXPECT_EQ(keys_of(r->report),
            (std::vector<std::string>{"unit", "items", "cells", "records", "bytes", "in_memory", "path"}));
  EXPECT_EQ(json(r->report), R"({"bytes":)" + std::to_string(fs::file_size(fx.path("r1.orvx"))) +
                                 R"(,"cells":2,"in_memory":false,"items":4,"path":")" + fx.path("r1.orvx") +
                                 R"(","records":3,"unit":{"kind":"realms","realms":[1]}})");
  struct stat st;
  ASSERT_EQ(::stat(fx.path("r1.orvx").c_str(), &st), 0);
  // The mask keeps just the permission bits: the owner may read and write the file, and group and
  // others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A track at u 2 meets one record and one cell without a type of its own; a second track at u 12
// meets a typed cell and no record. Together they cover where the type in an S item comes from and
// how many shapes the section carries.
TEST(Export, UTrackTypesCellsFromTheSchema) {
  ExportFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_cells({cell(2, dense_test::kNoteV, Val("n2"))}, 0);  // the extension's type comes from the schema
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  auto r = export_data(*fx.db, to_path(UTrackUnit{Nat(1), Nat(2)}, fx.path("u.orvx")));
  ASSERT_TRUE(r) << outcome(r);
  Read f = read_path(fx.path("u.orvx"));
  EXPECT_EQ(json(*f.header.get("unit")), R"({"kind":"u_track","realm":1,"u":2})");
  const Val s = (*list(f.header, "sections"))[0];
  // The text "22" is u_from 2 followed by u_to 2, so both ends are inclusive and the section
  // covers exactly one u.
  EXPECT_EQ(json(*s.get("u_from")) + json(*s.get("u_to")), "22");
  EXPECT_EQ(s.get("shapes")->if_list()->size(), 1u);  // only the shape of the record at u 2
  EXPECT_EQ(json(*s.get("indexes")) + json(*s.get("layouts")), "[][]");
  std::vector<std::string> tags;
  for (const Val& i : f.items) tags.push_back(tag(i));
  ASSERT_EQ(tags, (std::vector<std::string>{"R", "D", "S"}));
  const val::List& d = *f.items[1].if_list();
  // The record at u 2 is cut out of a stored run that begins at u 1: the item's first u is 2, and
  // its two offsets enclose a single record.
  EXPECT_EQ(json(d[3]), "2");
  EXPECT_EQ(d[5].if_list()->size(), 2u);
  EXPECT_EQ(json(f.items[2]),
            R"(["S",0,[[2,12,"n2",)" + std::to_string(static_cast<int>(codec::TypeCode::Utf8)) + R"(,false]]])");

  // A u without records carries every shape of the realm; an explicit type
  // travels as it is.
  auto r12 = export_data(*fx.db, to_path(UTrackUnit{Nat(1), Nat(12)}, fx.path("u12.orvx")));
  ASSERT_TRUE(r12) << outcome(r12);
  Read g = read_path(fx.path("u12.orvx"));
  EXPECT_EQ((*list(g.header, "sections"))[0].get("shapes")->if_list()->size(), 2u);
  ASSERT_EQ(g.items.size(), 2u);
  // The cell was put on lane 1, hence the 1 after "S". Nothing exists at u 12 on lane 0, so the
  // track has no item for that lane.
  EXPECT_EQ(json(g.items[1]), R"(["S",1,[[12,2,"title on NR",)" +
                                  std::to_string(static_cast<int>(codec::TypeCode::Utf8)) + R"(,false]]])");
}

// Several cells at each u of one block: the u after the track's, whose
// cells are parsed together, must not slip into the track's item.
TEST(Export, UTrackHoldsOnlyTheCellsOfItsU) {
  ExportFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<sparse::CellInput> cells;
  // Nine cells at three neighbouring u, each with the value u * 10 + v, for example 213 at u 21
  // and v 3. A cell from the wrong u would show in its value as well as in its key. Exporting all
  // three u in turn covers a track with neighbours after it, on both sides and before it.
  for (uint64_t u : {20, 21, 22})
    for (uint64_t v : {1, 2, 3}) cells.push_back(cell(u, v, Val(static_cast<int64_t>(u * 10 + v)), codec::TypeCode::I64));
  fx.put_cells(std::move(cells), 0);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  const std::string i64 = std::to_string(static_cast<int>(codec::TypeCode::I64));
  for (uint64_t u : {20, 21, 22}) {
    SCOPED_TRACE(u);
    const std::string file = fx.path(("u" + std::to_string(u) + ".orvx").c_str());
    auto r = export_data(*fx.db, to_path(UTrackUnit{Nat(1), Nat(u)}, file));
    ASSERT_TRUE(r) << outcome(r);
    Read f = read_path(file);
    // The R item and one S item. The fixture has no record and no lane 1 cell at these u, so a
    // third item would mean something slipped in.
    ASSERT_EQ(f.items.size(), 2u);
    std::string want = R"(["S",0,[)";
    for (uint64_t v : {1, 2, 3}) {
      const std::string us = std::to_string(u);
      // The parentheses matter: the left operand is a plain C string, so the right side has to be
      // a std::string before the two can be joined. For u 21 the text becomes
      // ["S",0,[[21,1,211,8,false],[21,2,212,8,false],[21,3,213,8,false]]].
      want += (v > 1 ? "," : "") + ("[" + us + "," + std::to_string(v) + "," + std::to_string(u * 10 + v) + "," +
                                    i64 + ",false]");
    }
    EXPECT_EQ(json(f.items[1]), want + "]]");
  }
}

// Each unit that cannot be exported must be refused with its exact message and without a trace on
// disk. The realms and the MATH layout are committed first, because an export looks at the last
// commit.
TEST(Export, UnitRefusalsComeBeforeAnyOutput) {
  ExportFx fx;
  ASSERT_TRUE(fx.db);
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(3), "r3", "", std::nullopt, Nat(0))), "<ok>");
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(5), "r5", "", std::nullopt, Nat(0))), "<ok>");
  auto made = math::create_math_layout(*fx.db, math::testutil::spec("grid", 16), std::nullopt, "f64", true);
  ASSERT_TRUE(made) << outcome(made);
  ASSERT_TRUE(math::put_math_targets(*fx.db, *made, {{math::testutil::target(1, 1, 1), Val(1.5)}}, true, false));
  const math::MathLayoutState& state = math::state(*fx.db).math_layouts.at(made->layout_id);
  // The refusal message names the physical realm, so the test needs the number of one that the
  // layout really uses: the start of its first extent. The ownership check further down makes sure
  // that number leads back to this layout before the cases rely on it.
  ASSERT_FALSE(state.realm_map.extents.empty());
  const Nat physical = *Nat::from_bigint(state.realm_map.extents[0].physical_start);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  ASSERT_EQ(math::math_owner_of_realm(*fx.db, physical), made->layout_id);
  const std::string math_msg = "realm " + physical.to_string() + " belongs to MATH layout " +
                               std::to_string(made->layout_id) + "; export the MATH layout instead";
  struct Case {
    ExportUnit unit;
    std::string want;
  };
  // The duplicate stands at the far end of {3, 5, 3}, and the missing realm 9 follows an existing
  // one, so looking at neighbours or at the first entry alone would not pass. "?" marks a case
  // where the refusal counts but its wording is not pinned.
  const Case cases[] = {
      {RealmsUnit{}, "Value: export: no realm given"},
      {RealmsUnit{{Nat(3), Nat(5), Nat(3)}}, "Value: export: realm 3 given twice"},
      {RealmsUnit{{Nat(3), Nat(9)}}, "Schema: realm missing"},
      {RealmsUnit{{physical}}, "Exchange EXPORT_MATH_REALM: " + math_msg},
      {UTrackUnit{Nat(1), Nat(0)}, "Value: export: u must be >= 1"},
      {UTrackUnit{Nat(9), Nat(1)}, "Schema: realm missing"},
      {UTrackUnit{physical, Nat(1)}, "Exchange EXPORT_MATH_REALM: " + math_msg},
      {layout::LayoutRef{std::string("12a")}, "?"},
  };
  for (const Case& c : cases) {
    auto r = export_data(*fx.db, to_path(c.unit, fx.path("x.orvx")));
    ASSERT_FALSE(r) << c.want;
    // Builds "<kind> <code>: <message>". An error without a code leaves the middle part out, as in
    // "Value: export: no realm given".
    std::string got = std::string(error::kind_name(r.error().kind())) +
                      (r.error().code() ? std::string(" ") + r.error().code() : std::string()) + ": " +
                      r.error().message();
    if (c.want != "?") {
      EXPECT_EQ(got, c.want);
    }
    // Refusal comes before the output is opened: neither the final name nor the ".part" name
    // exists. After the loop, the ".exchange" folder beside the database must be absent too.
    EXPECT_FALSE(fs::exists(fx.path("x.orvx")));
    EXPECT_FALSE(fs::exists(fx.path("x.orvx.part")));
  }
  EXPECT_FALSE(fs::exists(fx.db->path + ".exchange"));
}

TEST(Export, MathLayoutHoldsOnlyLiveMathCells) {
  ExportFx fx;
  ASSERT_TRUE(fx.db);
  auto made = math::create_math_layout(*fx.db, math::testutil::spec("grid", 16), std::nullopt, "f64", true);
  ASSERT_TRUE(made) << outcome(made);
  std::vector<std::pair<mathexpr::MathMapTarget, Val>> batch = {
      {math::testutil::target(1, 1, 1), Val(1.5)},
      {math::testutil::target(1, 2, 1), Val(2.5)},
      {math::testutil::target(2, 1, 1, 1), Val(3.5)},
  };
  ASSERT_TRUE(math::put_math_targets(*fx.db, *made, batch, true, false));
  // A copy, taken before the direct deletion and the commit below. The exported section's `state`
  // is compared with this copy, so the deletion of a cell must leave the layout's state as it was.
  const math::MathLayoutState state = math::state(*fx.db).math_layouts.at(made->layout_id);
  // Delete one stored cell of the first logical realm directly.
  auto resolved = state.realm_map.resolve(big::BigInt(1));
  ASSERT_TRUE(resolved && *resolved);
  // The map turns logical realm 1 into the physical realm that stores its cells. The deletion
  // below has to address the physical one, since it goes through `put_points` and not through the
  // MATH calls.
  const Nat p1 = *Nat::from_bigint(**resolved);
  // The bypass is on just for this direct write into a realm owned by the MATH layout, and it is
  // cleared right after, so the commit and the exports run without it.
  math::state(*fx.db).math_bypass = true;
  ASSERT_TRUE(fx.db->put_points(p1, {tomb(2, 1)}, 0, false, 10000));  // target(1, 2, 1)
  math::state(*fx.db).math_bypass = false;
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");

  // The same layout named in three ways: by its number, by a text such as "+7" for layout 7, and
  // by its name. The header has to come out the same each time, with both id and name.
  for (layout::LayoutRef ref : {layout::LayoutRef{made->layout_id}, layout::LayoutRef{"+" + std::to_string(made->layout_id)},
                                layout::LayoutRef{std::string("grid")}}) {
    auto r = export_data(*fx.db, to_path(ref, fx.path("m.orvx")));
    ASSERT_TRUE(r) << outcome(r);
    Read f = read_path(fx.path("m.orvx"));
    EXPECT_EQ(json(*f.header.get("unit")),
              R"({"kind":"math_layout","layout_id":)" + std::to_string(made->layout_id) + R"(,"name":"grid"})");
    const Val s = (*list(f.header, "sections"))[0];
    EXPECT_EQ(json(*s.get("kind")), R"("math")");
    EXPECT_EQ(json(*s.get("state")), json(state.to_val()));
    // A multiset leaves the order of cells and items open but still notices a cell exported twice.
    // Each entry reads "logical realm/lane:[u,v,value]", so "2/1:[1,1,3.5]" is the third target of
    // the batch. The 2.5 at u 2 must be gone.
    std::multiset<std::string> cells;
    for (size_t i = 1; i < f.items.size(); ++i) {
      ASSERT_EQ(tag(f.items[i]), "M");
      const val::List& m = *f.items[i].if_list();
      for (const Val& c : *m[3].if_list()) cells.insert(json(m[1]) + "/" + json(m[2]) + ":" + json(c));
    }
    EXPECT_EQ(cells, (std::multiset<std::string>{"1/0:[1,1,1.5]", "2/1:[1,1,3.5]"}));
    EXPECT_EQ(json(*r->report.get("cells")), "2");
    // The next round writes to the same path, and an export does not replace an existing file.
    fs::remove(fx.path("m.orvx"));
  }
}

// A memory writer for the sinks.
ExWriter memory_writer() {
  // The header is an empty dict because the sink tests look at items and counters alone. The
  // stored codec is the uncompressed choice.
  auto c = container::ContainerWriter::create_memory(kExportKind, Val::dict(), container::kCodecStored);
  EXPECT_TRUE(c);
  return ExWriter(std::move(*c));
}

// Closes the container with an empty footer and reads it back, so the tests judge what a reader
// would see and not the sink's internal state. The writer's container is finished afterwards, so
// this is the last write to it.
std::vector<Val> finish_items(ExWriter& w) {
  auto bytes = w.container.finish_memory(Val::dict());
  EXPECT_TRUE(bytes);
  auto reader = container::ContainerReader::from_bytes(*bytes, "mem");
  EXPECT_TRUE(reader);
  return read_back(std::move(*reader)).items;
}

TEST(ExportSinks, DenseItemsCutAtEightMiBWithGaplessU) {
  ExWriter w = memory_writer();
  ClassicSection section;
  section.realm = Nat(1);
  ClassicSink sink(w, section, nullptr);
  const uint32_t M = 1u << 20;
  // Traced through the limit: 3 + 3 + 2 MiB fill the first item, and the next 3 MiB would make 11,
  // so a new item starts. That one cannot take the 9 MiB record either, which gets an item of its
  // own, and the last single byte follows alone. The first u of the four items are 100, 103, 104
  // and 105.
  const std::vector<uint32_t> sizes = {3 * M, 3 * M, 2 * M, 3 * M, 9 * M, 1};
  dense::DenseRows::Raw raw;
  raw.offsets.push_back(0);
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Record i is filled with the letter 'a' + i, so the first byte found at an offset tells which
    // record it belongs to.
    raw.area.insert(raw.area.end(), sizes[i], static_cast<uint8_t>('a' + i));
    raw.offsets.push_back(static_cast<uint32_t>(raw.area.size()));
  }
  // The realm passed is 99 while the section says 1, and the call is still expected to succeed: a
  // D item carries lane, shape and first u, but no realm.
  ASSERT_TRUE(sink.dense(Nat(99), Nat(100), raw, 7, 1));
  // A run without records has the single offset 0. It must add neither an item nor a record, which
  // the counts below confirm.
  dense::DenseRows::Raw empty;
  empty.offsets = {0};
  ASSERT_TRUE(sink.dense(Nat(1), Nat(5), empty, std::nullopt, 0));
  EXPECT_EQ(w.records, sizes.size());
  auto items = finish_items(w);
  // 3+3+2 = 8 MiB exactly fits; the 9 MiB record stands alone.
  const std::vector<size_t> per_item = {3, 1, 1, 1};
  ASSERT_EQ(items.size(), per_item.size());
  uint64_t next_u = 100;
  size_t rec = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const val::List& d = *items[i].if_list();
    EXPECT_EQ(json(d[0]) + json(d[1]) + json(d[2]), R"("D"17)");
    EXPECT_EQ(json(d[3]), std::to_string(next_u));
    const val::List& offs = *d[5].if_list();
    ASSERT_EQ(offs.size(), per_item[i] + 1);
    // Offsets are relative to their own item, so each one starts at 0 again and its last offset
    // equals the length of its bytes. In the second item, the record that lay at 8 MiB in the
    // input therefore starts at 0.
    EXPECT_EQ(json(offs[0]), "0");
    const val::Bytes& bytes = *d[4].if_bytes();
    EXPECT_EQ(static_cast<uint64_t>(*offs.back().as_i64()), bytes.size());
    for (size_t k = 0; k < per_item[i]; ++k, ++rec) {
      EXPECT_EQ(*offs[k + 1].as_i64() - *offs[k].as_i64(), sizes[rec]);
      EXPECT_EQ(bytes[static_cast<size_t>(*offs[k].as_i64())], static_cast<uint8_t>('a' + rec));
    }
    // The following item must continue at the u after this one's last record. A gap or an overlap
    // would assign the remaining records to the wrong u.
    next_u += per_item[i];
  }
}

// Twenty cells of 1 MiB and one deletion go through both sinks. Eight cells count 8 * (1,048,576 +
// 32) = 8,388,864 bytes and pass the limit, while seven stay well below it. Twenty cells therefore
// split into 8, 8 and 4, and the S item also takes the deletion as a fifth cell.
TEST(ExportSinks, SparseAndMathItemsFlushNearEightMiB) {
  const std::string mib(1u << 20, 'x');
  std::vector<sparse::CellInput> cells;
  for (uint64_t i = 1; i <= 20; ++i) cells.push_back(cell(i, 1, Val(mib)));
  cells.push_back(tomb(21, 1));
  {
    ExWriter w = memory_writer();
    ClassicSection section;
    section.realm = Nat(1);
    ClassicSink sink(w, section, nullptr);
    ASSERT_TRUE(sink.points(Nat(1), cells, 0));
    // 8 cells of 1 MiB + 32 pass 8,388,607 bytes; the deletion counts 9 + 32.
    std::vector<size_t> counts;
    for (const Val& i : finish_items(w)) counts.push_back((*i.if_list())[2].if_list()->size());
    EXPECT_EQ(counts, (std::vector<size_t>{8, 8, 5}));
    EXPECT_EQ(w.cells, 21u);
  }
  {
    ExWriter w = memory_writer();
    // The triple maps physical realms 50 to 59 to logical realms from 1 on. Physical 52 is the
    // third of them, so its items say logical realm 3, here on lane 1.
    MathSink sink(w, {MathTriple{big::BigInt(50), big::BigInt(59), big::BigInt(1)}});
    ASSERT_TRUE(sink.points(Nat(52), cells, 1));
    std::vector<size_t> counts;
    for (const Val& i : finish_items(w)) {
      const val::List& m = *i.if_list();
      EXPECT_EQ(json(m[0]) + json(m[1]) + json(m[2]), R"("M"31)");
      counts.push_back(m[3].if_list()->size());
    }
    EXPECT_EQ(counts, (std::vector<size_t>{8, 8, 4}));  // the deletion is not exported
    dense::DenseRows::Raw raw;
    raw.offsets = {0, 1};
    raw.area = {1};
    EXPECT_EQ(outcome(sink.dense(Nat(52), Nat(1), raw, std::nullopt, 0)),
              "Corruption: MATH realm 52 holds dense records");
    // Realm 60 is the first one past the inclusive end 59, so an off-by-one in the range check
    // would let it through.
    EXPECT_EQ(outcome(sink.points(Nat(60), {cell(1, 1, Val(1))}, 0)),
              "Corruption: realm 60 is not part of the MATH layout");
  }
  // The size estimate behind the flush limit: a list or dict counts 8 plus its contents, texts and
  // bytes count their length, dict keys too, and the integer counts 9. The list gives 8 + 3 + 2 +
  // 9 = 22 and the dict 8 + 2 + 8 = 18.
  EXPECT_EQ(approx_size(Val(val::List{Val("abc"), Val(val::Bytes{1, 2}), Val(int64_t{1})})), 8u + 3 + 2 + 9);
  Val d = Val::dict();
  d.set("ab", Val::list());
  EXPECT_EQ(approx_size(d), 8u + 2 + 8);
}

// The sinks write their items straight in the value codec; each item must
// be byte for byte the encoding of the same item built as a value tree,
// at the edges of the integer forms too (u, v, shapes and realms past
// 2^63, negative and big values).
TEST(ExportSinks, ItemsEncodeAsTheirValueTrees) {
  const Nat big_u = Nat::pow10(30);
  const Nat edge(uint64_t{INT64_MAX});
  struct CellCase {
    Nat u, v;
    Val value;
    bool tomb;
    uint8_t type;
  };
  Val dict = Val::dict();
  dict.set("k", Val(val::List{Val(1.25), Val()}));
  // The rows at u 9 and u 10 both have a null value and differ just in the deletion flag, so the
  // encoding must keep a stored null apart from a deletion. The row at u 11 is a deletion that
  // still carries a type. Type 0 means that no type is given.
  const std::vector<CellCase> cases = {
      {Nat(1), Nat(1), Val(int64_t{0}), false, 0},
      {Nat(127), Nat(128), Val(int64_t{-64}), false, 8},
      {edge, Nat(2), Val(Nat::pow10(40)), false, 0},
      {Nat::add_u64(edge, 1), Nat(3), Val(std::string(300, 'x')), false, 13},
      {big_u, Nat::add_u64(edge, 2), Val(val::Bytes(200, 7)), false, 0},
      {Nat(9), Nat(9), Val(), false, 0},
      {Nat(10), Nat(10), Val(), true, 0},
      {Nat(11), Nat(11), Val(), true, 5},
      {Nat(12), Nat(12), Val(true), false, 0},
      {Nat(13), Nat(13), dict, false, 0},
      {Nat(14), Nat(1000000), Val(-2.75), false, 10},
      {Nat(15), Nat(15), Val(int64_t{INT64_MIN}), false, 8},
  };
  std::vector<sparse::CellInput> in;
  val::List s_cells, m_cells;
  for (const CellCase& c : cases) {
    in.push_back(sparse::CellInput{c.u, c.v, c.value, c.tomb, c.type});
    // The reference items are built the plain way. In an S item a deletion has a null value and
    // type 0 becomes null; an M item has neither type nor flag and leaves deletions out, so twelve
    // cases give twelve S cells but ten M cells.
    s_cells.push_back(Val(val::List{Val(c.u), Val(c.v), c.tomb ? Val() : c.value,
                                    c.type ? Val(static_cast<int>(c.type)) : Val(), Val(c.tomb)}));
    if (!c.tomb) m_cells.push_back(Val(val::List{Val(c.u), Val(c.v), c.value}));
  }
  // The expected items' CRC-32C, as the container keeps it.
  auto crc_of = [](const std::vector<Val>& items) {
    // The CRC runs on from item to item, so it depends on their order as well as their bytes. This
    // is why each comparison below starts with a fresh writer.
    uint32_t crc = 0;
    for (const Val& i : items) crc = container::crc32c_extend(crc, valcodec::encode(i));
    return crc;
  };

  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    ExWriter w = memory_writer();
    ClassicSection section;
    section.realm = Nat(1);
    ClassicSink sink(w, section, nullptr);
    ASSERT_TRUE(sink.points(Nat(1), in, lane));
    ASSERT_TRUE(sink.points(Nat(1), {}, lane));  // no cells, no item
    EXPECT_EQ(w.container.item_crc(), crc_of({Val(val::List{Val("S"), Val(static_cast<int>(lane)), Val(s_cells)})}));
    EXPECT_EQ(w.items, 1u);
    EXPECT_EQ(w.cells, cases.size());
  }

  const big::BigInt far = Nat::pow10(30).to_big();
  // The same physical range is mapped once to logical realms from 1 and once from 10^30. Physical
  // 53 is three past the start, so the items must name logical realm 4 and 10^30 + 3, the latter
  // an integer far beyond 64 bits.
  for (const MathTriple& t : {MathTriple{big::BigInt(50), big::BigInt(59), big::BigInt(1)},
                              MathTriple{big::BigInt(50), big::BigInt(59), far}}) {
    ExWriter w = memory_writer();
    MathSink sink(w, {t});
    ASSERT_TRUE(sink.points(Nat(53), in, 1));
    const Val logical = Val::from_bigint(t.logical_start + big::BigInt(3));
    EXPECT_EQ(w.container.item_crc(), crc_of({Val(val::List{Val("M"), logical, Val(1), Val(m_cells)})}));
    EXPECT_EQ(w.cells, m_cells.size());
  }

  // Dense items: shapes none, small and past 2^63; a first u whose later
  // records cross 2^63 and one far beyond.
  dense::DenseRows::Raw raw;
  // Five records of 1, 61, 121, 181 and 241 bytes, so the offsets are 0, 1, 62, 183, 364 and 605.
  // The total is small and each call yields a single D item.
  raw.offsets = {0};
  for (uint8_t k = 0; k < 5; ++k) {
    raw.area.insert(raw.area.end(), static_cast<size_t>(k) * 60 + 1, k);
    raw.offsets.push_back(static_cast<uint32_t>(raw.area.size()));
  }
  struct DenseCase {
    std::optional<uint64_t> shape;
    Nat first_u;
  };
  const DenseCase dense_cases[] = {{std::nullopt, Nat(1)},
                                   {uint64_t{7}, Nat(uint64_t{INT64_MAX} - 2)},
                                   {uint64_t{1} << 63, big_u}};
  for (const DenseCase& c : dense_cases) {
    ExWriter w = memory_writer();
    ClassicSection section;
    section.realm = Nat(1);
    ClassicSink sink(w, section, nullptr);
    ASSERT_TRUE(sink.dense(Nat(1), c.first_u, raw, c.shape, 1));
    Val offsets = Val::list();
    for (uint32_t o : raw.offsets) offsets.push(Val(static_cast<uint64_t>(o)));
    const Val want(val::List{Val("D"), Val(1), c.shape ? Val(*c.shape) : Val(), Val(c.first_u), Val(raw.area),
                             offsets});
    EXPECT_EQ(w.container.item_crc(), crc_of({want})) << c.first_u.to_string();
    EXPECT_EQ(w.records, 5u);
  }
}

// The classic sink behind the chunked `points` path: every cell decoded
// into its value before it is encoded. The reference for the single-cell
// path, which encodes typed values from their stored bytes.
class ChunkedSink final : public maint::CopySink {
 public:
  // Keeps a pointer and does not own the sink, so the wrapped sink has to outlive this object. In
  // `both_paths` the two are declared side by side in that order.
  explicit ChunkedSink(ClassicSink& sink) : sink_(&sink) {}
  // Records pass through untouched, so a difference between the two outputs can come from the
  // cells alone.
  Result<void> dense(const Nat& realm, const Nat& first_u, dense::DenseRows::Raw& records,
                     std::optional<uint64_t> shape_id, uint8_t lane) override {
    return sink_->dense(realm, first_u, records, shape_id, lane);
  }
  Result<void> points(const Nat& realm, std::vector<sparse::CellInput> cells, uint8_t lane) override {
    return sink_->points(realm, std::move(cells), lane);
  }

 private:
  ClassicSink* sink_;
};

// The container bytes of realm 1 copied through the single-cell path and
// through the chunked one, both lanes.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> both_paths(Db& db) {
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> out;
  ClassicSection section;
  section.realm = Nat(1);
  for (bool single : {true, false}) {
    // One writer per path, shared by both lanes: the result holds lane 0 and then lane 1. The sink
    // is new for each lane.
    ExWriter w = memory_writer();
    for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
      ClassicSink sink(w, section, nullptr);
      ChunkedSink chunked(sink);
      maint::CopyStats stats;
      // The cast gives both branches of the conditional a common type; ClassicSink and ChunkedSink
      // are separate classes that share just the CopySink base.
      auto r = maint::compact_key(db, single ? static_cast<maint::CopySink&>(sink) : chunked, LaneKey{Nat(1), lane},
                                  maint::kExportBatchRecords, ::testing::TempDir(), stats, maint::CopyScope{});
      EXPECT_EQ(outcome(r), "<ok>");
    }
    // Both runs get the same empty header and footer, so the byte strings can differ only through
    // the items. If finishing fails, both could be empty and equal, but the EXPECT below has then
    // already failed the test.
    auto bytes = w.container.finish_memory(Val::dict());
    EXPECT_TRUE(bytes);
    (single ? out.first : out.second) = bytes ? std::move(*bytes) : std::vector<uint8_t>{};
  }
  return out;
}

TEST(ExportSinks, StoredValuesGiveTheBytesOfTheirDecodedValues) {
  using T = codec::TypeCode;
  dense_test::DenseFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t top = UINT64_MAX;
  float half = 1.5f;
  // 300 ASCII bytes followed by a two-byte and a three-byte character, 305 bytes in all, so what
  // is not ASCII comes at the very end of a long text.
  std::string utf8_long(300, 'x');
  utf8_long += "\xc3\xa4\xe2\x82\xac";
  // (type, value): each type at its edges; integers past 63 bits, texts past
  // the size the streams decode early, and values that are no plain ints.
  const std::vector<std::pair<T, Val>> typed = {
      {T::U8, Val(int64_t{255})},
      {T::U16, Val(int64_t{65535})},
      {T::U32, Val(int64_t{4294967295})},
      {T::U64, Val(int64_t{0})},
      {T::U64, Val(int64_t{INT64_MAX})},
      {T::U64, Val::int_(static_cast<__int128>(uint64_t{INT64_MAX}) + 1)},
      {T::U64, Val::int_(static_cast<__int128>(top))},
      {T::I8, Val(int64_t{-128})},
      {T::I16, Val(int64_t{-32768})},
      {T::I32, Val(int64_t{INT32_MIN})},
      {T::I64, Val(int64_t{INT64_MIN})},
      {T::I64, Val(int64_t{INT64_MAX})},
      // Around the varint lengths of the zigzag form: 1, 2, 3 and 4 bytes.
      {T::I64, Val(int64_t{63})},
      {T::I64, Val(int64_t{-65})},
      {T::I64, Val(int64_t{8191})},
      {T::I64, Val(int64_t{8192})},
      {T::I32, Val(int64_t{1048575})},
      {T::I32, Val(int64_t{-1048577})},
      {T::F32, Val(static_cast<double>(half))},
      {T::F32, Val(-0.0)},
      {T::F64, Val(1e300)},
      {T::F64, Val(-2.75)},
      {T::Bool, Val(true)},
      {T::Bool, Val(false)},
      {T::VarUint, Val(int64_t{0})},
      {T::VarUint, Val(int64_t{INT64_MAX})},
      {T::VarUint, Val::int_(static_cast<__int128>(uint64_t{INT64_MAX}) + 1)},
      {T::VarUint, Val(Nat::pow10(30))},
      {T::VarInt, Val(int64_t{-1})},
      {T::VarInt, Val(int64_t{INT64_MAX})},
      {T::VarInt, Val(int64_t{INT64_MIN})},
      {T::VarInt, Val::from_bigint(big::BigInt(0) - Nat::pow10(30).to_big())},
      {T::Utf8, Val("")},
      {T::Utf8, Val("\xc3\xa4\xc3\xbc\xe2\x82\xac")},
      {T::Utf8, Val(utf8_long)},
      // Short texts, ASCII and not, around 32 bytes.
      {T::Utf8, Val(std::string(32, 'a'))},
      {T::Utf8, Val(std::string(33, 'b'))},
      {T::Utf8, Val(std::string(30, 'c') + "\xc3\xa4")},
      {T::Utf8, Val("\xe2\x82\xac" + std::string(31, 'd'))},
      // Non-ASCII inside short texts of each length class: below 4, below
      // 8, between words and in the overlapping last word.
      {T::Utf8, Val("\xc3\xa4")},
      {T::Utf8, Val("a\xc3\xa4z")},
      {T::Utf8, Val("ab\xc3\xa4xyz")},
      {T::Utf8, Val(std::string(7, 'e') + "\xc3\xa4" + std::string(10, 'f'))},
      {T::Utf8, Val(std::string(17, 'g') + "\xe2\x82\xac")},
      {T::Bytes, Val(val::Bytes{})},
      {T::Bytes, Val(val::Bytes(1000, 0xff))},
  };
  std::vector<sparse::CellInput> cells;
  // Spreads the cells over three u while each gets its own v, so no two collide: entry 4 lands at
  // u 101 and v 104. The lookup further down uses the same formula to find an entry again.
  for (size_t i = 0; i < typed.size(); ++i) cells.push_back(cell(100 + i % 3, 100 + i, typed[i].second, typed[i].first));
  // Besides: a None, a deletion of nothing, an untyped cell of the
  // extension field and typed cells over and beside records.
  cells.push_back(cell(101, 90, Val(), T::I64));
  cells.push_back(tomb(102, 91));
  cells.push_back(cell(103, dense_test::kNoteV, Val("untyped note")));
  cells.push_back(cell(2, 2, Val("over a record"), T::Utf8));
  cells.push_back(cell(3, 200, Val(int64_t{-7}), T::I32));
  fx.put(1, dense_test::rows1(1, 3), dense_test::kShape1, 0);
  fx.put_cells(cells, 0);
  fx.put_cells({cell(7, 5, Val(2.5), T::F32)}, 1);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");

  auto [single, chunked] = both_paths(*fx.db);
  // Equal bytes alone would also be reached if both paths made the same mistake, so the values are
  // then read back and compared with those that were put.
  EXPECT_EQ(single, chunked);
  // And the values are those put.
  auto reader = container::ContainerReader::from_bytes(single, "mem");
  ASSERT_TRUE(reader);
  // The key leaves out the lane. That works because no (u, v) pair in this test is used on both
  // lanes.
  std::map<std::pair<uint64_t, uint64_t>, Val> seen;
  for (const Val& item : read_back(std::move(*reader)).items) {
    if (tag(item) != "S") continue;
    for (const Val& c : *(*item.if_list())[2].if_list()) {
      const val::List& l = *c.if_list();
      seen[{static_cast<uint64_t>(*l[0].as_i64()), static_cast<uint64_t>(*l[1].as_i64())}] = l[2];
    }
  }
  for (size_t i = 0; i < typed.size(); ++i) {
    auto it = seen.find({100 + i % 3, 100 + i});
    ASSERT_NE(it, seen.end()) << i;
    EXPECT_EQ(json(it->second), json(typed[i].second)) << typed[i].first.name();
  }
  // Besides the typed table six cells were put, one of them on lane 1. The deletion at (102, 91)
  // has nothing to delete and must not travel, which leaves five.
  EXPECT_EQ(seen.size(), typed.size() + 5);
}

TEST(ExportSinks, SingleCellsCutChunksAndItemsAsTheChunkedPath) {
  // 120,000 cells over 600 records: chunks of 50,000 cells fall between
  // dense batches, and 400 kB texts pass the 8 MiB item size inside a chunk.
  dense_test::DenseFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(1, dense_test::rows1(1, 600), dense_test::kShape1, 0);
  std::vector<sparse::CellInput> cells;
  for (uint64_t u = 1; u <= 600; ++u) {
    for (uint64_t v = 100; v < 300; ++v) {
      // One cell in each tenth u holds a 400,000-byte text, 60 in total. A chunk of 50,000 cells
      // spans 250 u and thus about 25 such texts, some 10 MB, which is more than one item can
      // hold.
      if (u % 10 == 0 && v == 100)
        cells.push_back(cell(u, v, Val(std::string(400000, static_cast<char>('a' + u % 26))), codec::TypeCode::Utf8));
      else
        cells.push_back(cell(u, v, Val(static_cast<int64_t>(u * v)), codec::TypeCode::I64));
    }
    // 200 cells per u reach 20,000 after each hundredth u, so the cells are put in six batches.
    // The sixth is put at u 600, so with these numbers the call after the loop gets an empty
    // vector; it matters once the counts stop dividing evenly.
    if (cells.size() >= 20000) {
      fx.put_cells(std::move(cells), 0);
      // A moved-from vector is valid but its contents are unspecified; clearing it makes sure that
      // the next batch starts empty.
      cells.clear();
    }
  }
  fx.put_cells(std::move(cells), 0);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  auto [single, chunked] = both_paths(*fx.db);
  EXPECT_EQ(single, chunked);
  auto reader = container::ContainerReader::from_bytes(single, "mem");
  ASSERT_TRUE(reader);
  size_t s_items = 0, d_items = 0;
  for (const Val& item : read_back(std::move(*reader)).items) (tag(item) == "S" ? s_items : d_items) += 1;
  // 120,000 cells make three chunks, of 50,000, 50,000 and 20,000. Three items could come from
  // chunk ends alone, so a fourth proves that the size limit also cut inside a chunk.
  EXPECT_GT(s_items, 3u);  // more than one item per chunk somewhere
  EXPECT_GT(d_items, 0u);
}

TEST(Export, WritableHandleExportsTheLastCommitOnly) {
  ExportFx fx;
  ASSERT_TRUE(fx.db);
  // Two records and one cell are written but not committed. The first export must still count 3
  // records and 2 cells, as the fixture left them, and the one after the commit 5 and 3.
  fx.put(20, dense_test::rows1(20, 2), dense_test::kShape1, 0);
  fx.put_cells({cell(30, 30, Val("uncommitted"), codec::TypeCode::Utf8)}, 0);
  auto r = export_data(*fx.db, to_path(RealmsUnit{{Nat(1)}}, fx.path("c.orvx")));
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(json(*r->report.get("records")) + "/" + json(*r->report.get("cells")), "3/2");
  // The writer goes on: its writes are still there to commit.
  EXPECT_EQ(outcome(fx.db->commit()), "<ok>");
  auto again = export_data(*fx.db, to_path(RealmsUnit{{Nat(1)}}, fx.path("d.orvx")));
  ASSERT_TRUE(again);
  EXPECT_EQ(json(*again->report.get("records")) + "/" + json(*again->report.get("cells")), "5/3");
  // A closed handle is refused.
  ASSERT_TRUE(fx.db->close(false));
  EXPECT_EQ(outcome(export_data(*fx.db, to_path(RealmsUnit{{Nat(1)}}, fx.path("e.orvx")))),
            "Orvdb: database is closed");
}

// The same unit is exported three times: within the memory limit, past it, and straight to the
// export folder. All three have to hold the same four items, and the output variant tells where
// the export ended up.
TEST(Export, MemoryExportSpillsPastTheLimit) {
  ExportFx fx;
  ASSERT_TRUE(fx.db);
  const fs::path folder = fx.db->path + ".exchange/export";
  ExportOptions o;
  o.unit = RealmsUnit{{Nat(1)}};
  o.output = ToMemory{};
  auto r = export_data(*fx.db, o);
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(r->output));
  // Joined texts again: `in_memory` is true and `path` is null, since there is no file to name.
  EXPECT_EQ(json(*r->report.get("in_memory")) + json(*r->report.get("path")), "truenull");
  EXPECT_EQ(read_result(*r).items.size(), 4u);
  EXPECT_TRUE(fs::is_directory(folder));  // made for a possible spill

  // With a limit of one byte no container fits, so the same request has to end as a file, and the
  // report must say so along with its path.
  fx.db->config.exchange.memory_bytes = 1;
  r = export_data(*fx.db, o);
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_TRUE(std::holds_alternative<std::string>(r->output));
  const std::string path = std::get<std::string>(r->output);
  EXPECT_EQ(fs::path(path).parent_path(), folder);
  EXPECT_EQ(json(*r->report.get("in_memory")), "false");
  EXPECT_EQ(json(*r->report.get("path")), "\"" + path + "\"");
  Read f = read_path(path);
  EXPECT_EQ(f.items.size(), 4u);
  EXPECT_EQ(json(*f.footer.get("cells")), "2");

  // Straight into the export folder, under an automatic name.
  o.output = ToExportFolder{};
  r = export_data(*fx.db, o);
  ASSERT_TRUE(r) << outcome(r);
  const std::string auto_path = std::get<std::string>(r->output);
  EXPECT_EQ(fs::path(auto_path).parent_path(), folder);
  // `rfind` with start 0 can match just at the very beginning, so this is a prefix test; the rest
  // of the automatic name is left open.
  EXPECT_EQ(fs::path(auto_path).filename().string().rfind("export-", 0), 0u);
  EXPECT_EQ(read_path(auto_path).items.size(), 4u);
}

// Records are read block by block for the export: a DATA block damaged on
// disk must fail the export (its payload checksum), never travel.
TEST(Export, DamagedDataBlockFailsTheExport) {
  ExportFx fx;
  ASSERT_TRUE(fx.db);
  const std::vector<DenseSegment> segs = fx.segments(0);
  ASSERT_EQ(segs.size(), 1u);
  {
    std::fstream f(fx.db->path, std::ios::in | std::ios::out | std::ios::binary);
    // Changes a byte just behind the offset table, where the record bytes lie, so the table itself
    // stays intact. XOR with a nonzero mask is sure to alter the byte, whatever it was. The
    // repositioning between reading and writing is required on a shared file stream, and the inner
    // block closes the file before the export reads it.
    f.seekg(static_cast<std::streamoff>(segs[0].table_end + 1));
    char b = 0;
    f.read(&b, 1);
    b = static_cast<char>(b ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(segs[0].table_end + 1));
    f.write(&b, 1);
  }
  const std::string target = fx.path("bad.orvx");
  auto r = export_data(*fx.db, to_path(RealmsUnit{{Nat(1)}}, target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption) << outcome(r);
  EXPECT_NE(r.error().message().find("payload CRC mismatch"), std::string::npos) << outcome(r);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target + ".part"));
}

// A DATA block whose offset table is damaged behind a correct payload
// checksum: the records before the damage go on, the damaged one fails the
// export with the record read's finding, and no file is left.
TEST(Export, DamagedOffsetTableFailsTheExportWithItsFinding) {
  // Each case changes one of the four offsets o[0] to o[3] of a three-record block. Setting o[2]
  // to o[1] - 1 makes the second record end before it starts, with the first still intact. Setting
  // o[1] to o[3] + 4096 lets the first record end far behind the last one.
  struct Case {
    std::string name;
    size_t slot;                                        // the offset changed
    uint32_t (*offset)(const std::vector<uint32_t>&);  // its new value
    std::string want;
  };
  const std::vector<Case> cases = {
      {"offsets go backwards", 2, [](const std::vector<uint32_t>& o) { return o[1] - 1; },
       "DATA record offsets go backwards"},
      {"record past the payload", 1, [](const std::vector<uint32_t>& o) { return o[3] + 4096; },
       "DATA record incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportFx fx;
    ASSERT_TRUE(fx.db);
    const std::vector<DenseSegment> segs = fx.segments(0);
    ASSERT_EQ(segs.size(), 1u);
    const DenseSegment& seg = segs[0];
    ASSERT_EQ(seg.count, 3u);
    {
      std::fstream f(fx.db->path, std::ios::in | std::ios::out | std::ios::binary);
      std::vector<uint8_t> block(format::kHeaderSize);
      f.seekg(static_cast<std::streamoff>(seg.block_off));
      f.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
      auto header = format::unpack_block_header(block);
      ASSERT_TRUE(header) << outcome(header);
      std::vector<uint8_t> payload(static_cast<size_t>(header->payload_len));
      f.seekg(static_cast<std::streamoff>(seg.payload_off));
      f.read(reinterpret_cast<char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
      // The segment gives positions in the file, while the payload buffer starts at `payload_off`,
      // so the table's place in the buffer is the difference. The table holds count + 1 offsets of
      // four bytes each.
      const size_t table = seg.table_off - seg.payload_off;
      std::vector<uint32_t> offsets;
      for (size_t i = 0; i <= seg.count; ++i) offsets.push_back(format::get_u32(payload.data() + table + 4 * i));
      format::put_u32(payload.data() + table + 4 * c.slot, c.offset(offsets));
      // The checksum is computed over the payload after the change and has to be in the header
      // before it is packed. With the old value the export would stop at the checksum, and the
      // offset checks would not be reached.
      header->payload_crc = format::crc32(payload);
      const auto packed = format::pack_block_header(*header);
      f.seekp(static_cast<std::streamoff>(seg.block_off));
      f.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
      f.seekp(static_cast<std::streamoff>(seg.payload_off));
      f.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
      ASSERT_TRUE(f.good());
    }
    const std::string target = fx.path("bad.orvx");
    auto r = export_data(*fx.db, to_path(RealmsUnit{{Nat(1)}}, target));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Corruption) << outcome(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << outcome(r);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target + ".part"));
  }
}

TEST(Export, FailureAtAnyWriteLeavesNoFinishedFile) {
  ExportFx fx;
  ASSERT_TRUE(fx.db);
  // Cells large enough for an item that fills chunks on its own, written
  // straight from the item rather than through the buffers.
  fx.put_cells({cell(13, 1, Val(val::Bytes(700000, 1)), codec::TypeCode::Bytes),
                cell(13, 2, Val(val::Bytes(900000, 2)), codec::TypeCode::Bytes)},
               0);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  const std::string target = fx.path("f.orvx");
  // The undisturbed export supplies the bytes that a later successful one has to match. The file
  // is then removed, because an export onto an existing file fails and the loop below would
  // confuse that with an injected fault.
  ASSERT_TRUE(export_data(*fx.db, to_path(RealmsUnit{{Nat(1)}}, target)));
  const std::string want = orvtest::read_file(target);
  EXPECT_EQ(read_path(target).items.size(), 4u);
  fs::remove(target);
  for (FaultFs::Op op : {FaultFs::Op::Write, FaultFs::Op::Sync, FaultFs::Op::Rename, FaultFs::Op::Open}) {
    // For one kind of operation the fault moves from the first call to the second and so on, until
    // an export succeeds because it makes fewer than n such calls. If it made five writes, n = 1
    // to 5 would hit one of them and n = 6 would pass. Each round has its own FaultFs, so the
    // counting starts over.
    for (uint64_t n = 1;; ++n) {
      FaultFs ffs;
      ffs.fail_nth(op, n);
      // The scope puts the faulty file system in place for the duration of the export and takes it
      // away again before the result is examined.
      Result<ExportResult> r = [&] {
        platform::ScopedFs scoped(ffs);
        return export_data(*fx.db, to_path(RealmsUnit{{Nat(1)}}, target));
      }();
      if (r) {
        // Surviving is not enough: the file must equal the reference byte for byte. Comparing
        // inside EXPECT_TRUE keeps a mismatch from printing a file of more than 1.6 MB.
        EXPECT_TRUE(orvtest::read_file(target) == want) << int(op) << " #" << n;
        fs::remove(target);
        break;
      }
      EXPECT_FALSE(fs::exists(target)) << int(op) << " #" << n;
      EXPECT_FALSE(fs::exists(target + ".part")) << int(op) << " #" << n;
      // Bounds the search: if exports kept failing for some other reason, the loop would otherwise
      // have no end.
      ASSERT_LT(n, 200u) << "no end";
    }
  }
  // An existing file at the path stays as it was.
  std::ofstream(target) << "mine";
  auto r = export_data(*fx.db, to_path(RealmsUnit{{Nat(1)}}, target));
  ASSERT_FALSE(r);
  EXPECT_EQ(orvtest::read_file(target), "mine");
  EXPECT_FALSE(fs::exists(target + ".part"));
}

}  // namespace
}  // namespace orvdb::db::exchange
