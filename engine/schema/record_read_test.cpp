/*
 * Runs the record, cell and range reads against a small database that each test builds anew
 * through DenseFx. The order of the writes is part of each case, because a sparse cell written
 * before a batch is older than it and one written after is newer. The helpers read realm 1 and
 * turn the result into text, so one comparison covers a value, an absence and an error message. In
 * that text "-" means no record, key or cell, while "None" means a field that exists without a
 * value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/schema/dense.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using dense_test::DenseFx;
using dense_test::kShape1;
using dense_test::kShape2;
using dense_test::verified;
using lifecycle_test::outcome;
using nat::Nat;
using sparse::CellInput;
using T = codec::TypeCode;

using sparse_test::cell;
using sparse_test::tomb;

// The defaults make the plainest call: lane 0, the handle's own address mode and v, and extensions
// above the boundary left out. Tests name only the options they change.
struct ReadOpts {
  uint8_t lane = 0;
  std::optional<std::string_view> mode{};
  std::optional<Nat> dyn_v{};
  bool ext = false;
};

// The record Dict's repr, "-" for no record, or the error.
std::string show(Db& db, uint64_t u, const ReadOpts& o = {}) {
  auto r = db.get(Nat(1), Nat(u), o.lane, o.mode, o.dyn_v, o.ext);
  if (!r) return outcome(r);
  return *r ? (*r)->py_repr() : "-";
}

// The record's keys, comma-separated.
std::string keys(Db& db, uint64_t u, const ReadOpts& o = {}) {
  auto r = db.get(Nat(1), Nat(u), o.lane, o.mode, o.dyn_v, o.ext);
  if (!r) return outcome(r);
  if (!*r) return "-";
  std::string out;
  for (const auto& [k, v] : *(*r)->if_dict()) out += (out.empty() ? "" : ",") + k;
  return out;
}

// One key of the record, or "-" when the record or key is missing.
std::string key(Db& db, uint64_t u, std::string_view name, const ReadOpts& o = {}) {
  auto r = db.get(Nat(1), Nat(u), o.lane, o.mode, o.dyn_v, o.ext);
  if (!r) return outcome(r);
  if (!*r) return "-";
  const val::Val* v = (*r)->get(name);
  return v ? v->py_repr() : "-";
}

// The cell's repr, "-" for no value, or the error.
std::string cellv(Db& db, uint64_t u, uint64_t v, uint8_t lane = 0) {
  auto r = db.get_cell_value(Nat(1), Nat(u), Nat(v), lane);
  if (!r) return outcome(r);
  return *r ? (*r)->py_repr() : "-";
}

// The "_u" of every record of the range, or the error.
std::string range_us(Db& db, const Nat& from, const Nat& to, uint8_t lane = 0) {
  auto r = db.range(Nat(1), from, to, lane, std::nullopt, std::nullopt, false);
  if (!r) return outcome(r);
  std::string out;
  for (const val::Val& d : *r) out += (out.empty() ? "" : ",") + d.get("_u")->py_repr();
  return out;
}

// Packs records that are already encoded into one area. There is one more offset than there are
// records: lengths of 3 and 5 bytes give offsets 0, 3 and 8.
dense::DenseRows raw_rows(std::vector<std::vector<uint8_t>> records) {
  dense::DenseRows::Raw raw;
  raw.offsets.push_back(0);
  for (const auto& r : records) {
    raw.area.insert(raw.area.end(), r.begin(), r.end());
    raw.offsets.push_back(static_cast<uint32_t>(raw.area.size()));
  }
  return dense::DenseRows{std::move(raw)};
}

// Encodes row k of shape 2 field by field with nothing after the last one, so a test can append an
// extension area or cut bytes off the end.
std::vector<uint8_t> enc2(int64_t k) {
  std::vector<uint8_t> out;
  const auto fields = dense_test::shape2_fields();
  const auto row = dense_test::row2(k);
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_TRUE(codec::encode_value(fields[i], row[i], out));
  return out;
}

// Sets sparse cells on both sides of a batch covering u 1 to 3. All the fields involved are in the
// batch shape, so age alone decides which value is read.
TEST(RecordRead, BatchFieldsTakeOnlyNewerSparseCells) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  // Both are older than the batch and lose to it: u1 keeps 't1' and u3 keeps its score of 3.5.
  fx.put_cells({cell(1, 2, val::Val("pre"), T::Utf8), tomb(3, 4)});
  fx.put(1, dense_test::rows1(1, 3));
  fx.put_cells({cell(2, 2, val::Val("post"), T::Utf8), tomb(3, 2)});

  EXPECT_EQ(show(db, 1),
            "{'_realm': 1, '_u': 1, '_lane': 0, '_lane_name': 'NL', '_shape': 1, 'id': 1, 'title': 't1', "
            "'state': 'off', 'score': 1.5, 'data': b'\\x01', 'big': 1000, 'delta': -1, 'ok': False}");
  EXPECT_EQ(key(db, 2, "title"), "'post'");
  EXPECT_EQ(key(db, 3, "title"), "None");  // a newer tombstone
  EXPECT_EQ(key(db, 3, "score"), "3.5");   // an older tombstone does not count
  EXPECT_EQ(keys(db, 3), "_realm,_u,_lane,_lane_name,_shape,id,title,state,score,data,big,delta,ok");

  struct Case {
    uint64_t u, v;
    const char* want;
  };
  // A u or v of 0 is never a cell, and u4 lies past the batch without a sparse cell, so these
  // three read as "-". The tombstoned title of u3 reads as None, since the shape still has the
  // field.
  const Case cases[] = {
      {1, 2, "'t1'"}, {2, 2, "'post'"}, {3, 2, "None"}, {3, 4, "3.5"},
      {2, 3, "'on'"}, {0, 2, "-"},      {1, 0, "-"},    {4, 2, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(cellv(db, c.u, c.v), c.want) << "u" << c.u << " v" << c.v;

  auto rec = db.get_internal(Nat(1), Nat(3), 0);
  ASSERT_TRUE(rec && *rec) << outcome(rec);
  EXPECT_EQ((*rec)->u, Nat(3));
  EXPECT_EQ((*rec)->shape_id, kShape1);
  // The tombstone took v2 out of base, although the key list above still shows title, which stays
  // in fields as None.
  EXPECT_FALSE((*rec)->base.contains(Nat(2)));
  EXPECT_EQ((*rec)->base.at(Nat(4)).py_repr(), "3.5");
  EXPECT_TRUE((*rec)->extensions.empty());
}

// The batch uses shape 2, which lacks some fields of the realm's default shape. Sparse cells at
// those fields count whatever their age and appear under their field names, not as extensions.
TEST(RecordRead, CurrentBaseShapeFieldsOutsideTheBatchShape) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  // Older than the batch: v4 is not in shape 2 and counts; v9 is, and does not.
  fx.put_cells({cell(10, 4, val::Val(9.25), T::F32), cell(10, 9, val::Val("pre"), T::Utf8)});
  fx.put_rows(10, {dense_test::row2(10)}, kShape2);
  fx.put_cells({cell(10, 7, val::Val(-7), T::I16)});

  // The key order shows which step added what: id, title and tag come from the batch, score and
  // delta from the sparse merge, and state, data, big and ok from the default-shape fill.
  EXPECT_EQ(show(db, 10),
            "{'_realm': 1, '_u': 10, '_lane': 0, '_lane_name': 'NL', '_shape': 2, 'id': 10, 'title': 's10', "
            "'tag': 'tag10', 'score': 9.25, 'delta': -7, 'state': None, 'data': None, 'big': None, 'ok': None}");
  struct Case {
    uint64_t v;
    const char* want;
  };
  // v5 is a field of the default shape without a value and reads as None; v11 and v12 are in
  // neither shape and read as "-".
  const Case before[] = {{4, "9.25"}, {7, "-7"}, {9, "'tag10'"}, {5, "None"}, {11, "-"}, {12, "-"}};
  for (const Case& c : before) EXPECT_EQ(cellv(db, 10, c.v), c.want) << "v" << c.v;

  // A tombstone at such a v leaves the field to the default-shape fill.
  fx.put_cells({tomb(10, 4)});
  // Compared with the list above, score has moved behind state. The merge no longer pushes it, so
  // the fill adds it at its place in the default shape.
  EXPECT_EQ(keys(db, 10), "_realm,_u,_lane,_lane_name,_shape,id,title,tag,delta,state,score,data,big,ok");
  EXPECT_EQ(key(db, 10, "score"), "None");
  EXPECT_EQ(cellv(db, 10, 4), "None");
}

// Uses v9, v11 and v12 around a boundary of 10 to show that the boundary limits the Dict only, not
// cell reads or derived addresses.
TEST(RecordRead, ExtensionsAndTheBoundary) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  fx.put(20, dense_test::rows1(20, 1), std::nullopt, 0, {dense::ExtRow{Nat(20), {{val::Val("note"), val::Val("hi")}}}});
  // v9: no shape of the realm has it, inside the boundary of 10; v11 above it.
  fx.put_cells({cell(20, 9, val::Val("nine"), T::Utf8), cell(20, 11, val::Val("eleven"), T::Utf8)});

  const std::string fields = "_realm,_u,_lane,_lane_name,_shape,id,title,state,score,data,big,delta,ok";
  // Of the three extensions only v9 is within the boundary, so v11 and note, which is v12, need
  // the ext option.
  EXPECT_EQ(keys(db, 20), fields + ",v9");
  EXPECT_EQ(keys(db, 20, {.ext = true}), fields + ",v9,v11,note");
  EXPECT_EQ(key(db, 20, "note", {.ext = true}), "'hi'");
  // Cell reads have no such option: v11 and v12 answer although the plain Dict hides them.
  EXPECT_EQ(cellv(db, 20, 12), "'hi'");
  EXPECT_EQ(cellv(db, 20, 11), "'eleven'");
  EXPECT_EQ(cellv(db, 20, 9), "'nine'");
  EXPECT_EQ(cellv(db, 20, 13), "-");

  // Derived addresses list every extension, whether shown or not.
  auto r = db.get(Nat(1), Nat(20), 0, "auto", std::nullopt, false);
  ASSERT_TRUE(r && *r) << outcome(r);
  const val::Val* addrs = (*r)->get("_dyn_addresses");
  ASSERT_TRUE(addrs && addrs->is_dict());
  std::string names;
  for (const auto& [k, v] : *addrs->if_dict()) names += (names.empty() ? "" : ",") + k;
  // The batch's fields come first in shape order, then the extensions by rising v, with note last
  // because it is v12.
  EXPECT_EQ(names, "id,title,state,score,data,big,delta,ok,v9,v11,note");
  EXPECT_EQ(addrs->get("note")->get("u")->py_repr(), "20");
  EXPECT_EQ(addrs->get("note")->get("v_local")->py_repr(), "12");
  EXPECT_EQ(addrs->get("title")->get("v_local")->py_repr(), "2");
  EXPECT_FALSE((*r)->contains_key("note"));

  fx.put_cells({tomb(20, 12)});
  // A tombstoned extension loses its key and its cell reads as "-", unlike a shape field, which
  // would stay as None.
  EXPECT_EQ(keys(db, 20, {.ext = true}), fields + ",v9,v11");
  EXPECT_EQ(cellv(db, 20, 12), "-");
}

// Covers extensions stored inside the batch record itself, their merge with sparse cells, and the
// separation of the two lanes.
TEST(RecordRead, ExtensionAreaOfTheRecordAndLaneIsolation) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  // Record u41 carries v12 "note" = 'x' and v15 = None in its extension area
  // (raw rows are copied as they are).
  std::vector<uint8_t> with_ext = enc2(41);
  const std::vector<uint8_t> area{0xEA, 0x02, 0x19, 0x01, 'x', 0x06};
  with_ext.insert(with_ext.end(), area.begin(), area.end());
  // The rows start at u40, so the second one, with the extension area, is u41. u40 has none, which
  // is why its v12 reads as "-" below.
  fx.put(40, raw_rows({enc2(40), with_ext}), kShape2);
  EXPECT_EQ(keys(db, 41, {.ext = true}),
            "_realm,_u,_lane,_lane_name,_shape,id,title,tag,state,score,data,big,delta,ok,note,v15");
  EXPECT_EQ(key(db, 41, "note", {.ext = true}), "'x'");
  EXPECT_EQ(key(db, 41, "v15", {.ext = true}), "None");
  EXPECT_EQ(cellv(db, 41, 12), "'x'");
  // A stored None counts as present: v15 of u41 reads as None, not as "-".
  EXPECT_EQ(cellv(db, 41, 15), "None");
  EXPECT_EQ(cellv(db, 40, 12), "-");
  // Outside the batch shape the newest sparse cell counts, even one older
  // than the batch.
  fx.put_cells({cell(43, 12, val::Val("sparse"), T::Utf8)});
  std::vector<uint8_t> r43 = enc2(43);
  r43.insert(r43.end(), {0xEA, 0x01, 0x19, 0x01, 'y'});
  fx.put(43, raw_rows({r43}), kShape2);
  // The cell was written before the batch, yet it wins over the record's own 'y', because v12 is
  // not in shape 2 and its age is not compared.
  EXPECT_EQ(cellv(db, 43, 12), "'sparse'");
  EXPECT_EQ(key(db, 43, "note", {.ext = true}), "'sparse'");

  // The NR lane has its own records and no sparse cells.
  fx.put(40, dense_test::rows1(7, 1), kShape1, 1);
  // The same u40 now has a record in each lane: 't7' in lane 1 and 's40' in lane 0. u41 exists in
  // lane 0 only, so lane 1 shows "-".
  EXPECT_EQ(key(db, 40, "_lane", {.lane = 1}), "1");
  EXPECT_EQ(key(db, 40, "_lane_name", {.lane = 1}), "'NR'");
  EXPECT_EQ(key(db, 40, "title", {.lane = 1}), "'t7'");
  EXPECT_EQ(cellv(db, 40, 2, 1), "'t7'");
  EXPECT_EQ(cellv(db, 40, 2, 0), "'s40'");
  EXPECT_EQ(show(db, 41, {.lane = 1}), "-");
}

// Uses a damaged record to reveal which way a cell read went, as the one-field read and the full
// decode give different outcomes for it.
TEST(RecordRead, CellReadTakesTheFastPathOnlyWithoutSparseSegments) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  // A record whose last field is cut short: the one-field read of an earlier
  // field never looks at it, the whole-record decode does.
  std::vector<uint8_t> broken = enc2(50);
  broken.pop_back();
  fx.put(50, raw_rows({broken}), kShape2, 1);
  // v1 and v2 come before the damage and read normally. v9 is the shortened field, so reading it
  // fails even the short way.
  EXPECT_EQ(cellv(db, 50, 1, 1), "50");
  EXPECT_EQ(cellv(db, 50, 2, 1), "'s50'");
  const std::string cut = "Corruption: length value ends beyond the payload";
  EXPECT_EQ(cellv(db, 50, 9, 1), cut);
  EXPECT_EQ(show(db, 50, {.lane = 1}), cut);
  // Once the lane has a sparse segment, every cell read merges.
  fx.put_cells({cell(900, 20, val::Val("x"), T::Utf8)}, 1);
  // The new cell has nothing to do with u50, but it gives the lane sparse data. The read of v1
  // that returned 50 before now decodes the whole record and meets the damage.
  EXPECT_EQ(cellv(db, 50, 1, 1), cut);
}

// Checks how the mode text, the dyn_v of the call and the handle's defaults combine, judged mostly
// by which keys are added after the plain record.
TEST(RecordRead, DynAddressModes) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  fx.put(20, dense_test::rows1(20, 1));
  const std::string plain = "_realm,_u,_lane,_lane_name,_shape,id,title,state,score,data,big,delta,ok";
  const std::string flat =
      ",_dyn_realm,_dyn_u,_dyn_v_local,_dyn_v,_dyn_G,_dyn_station,_dyn_stufenbreite,_dyn_stufe,"
      "_dyn_stufenstation,_dyn_NL,_dyn_NR";
  struct Case {
    std::optional<std::string_view> mode;
    std::optional<Nat> dyn_v;
    std::string want;
  };
  // Mode names match in any letter case, and a dyn_v given with off adds nothing. The once row
  // without a dyn_v fails only because the handle has no default yet.
  const Case cases[] = {
      {std::nullopt, std::nullopt, plain},
      {"off", std::nullopt, plain},
      {"OFF", Nat(3), plain},
      {"once", Nat(3), plain + flat},
      {"ONCE", Nat(3), plain + flat},
      {"Auto", std::nullopt, plain + ",_dyn_addresses"},
      {"once", std::nullopt, "Value: dyn-address once requires dyn_v"},
      {"none", std::nullopt, "Value: dyn-address mode must be off, once or auto"},
      {"", std::nullopt, "Value: dyn-address mode must be off, once or auto"},
      {"once", Nat(0), "RealmLimit: local v must start at 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys(db, 20, {.mode = c.mode, .dyn_v = c.dyn_v}), c.want) << (c.mode ? *c.mode : "<none>");
  }
  EXPECT_EQ(key(db, 20, "_dyn_v_local", {.mode = "once", .dyn_v = Nat(3)}), "3");
  EXPECT_EQ(key(db, 20, "_dyn_u", {.mode = "once", .dyn_v = Nat(3)}), "20");
  // A local v of 10^100 + 1 is refused. Searching backwards from position 0 can match only at the
  // start of the text, so the test pins the error kind and not its wording.
  EXPECT_EQ(keys(db, 20, {.mode = "once", .dyn_v = Nat::add_u64(Nat::pow10(100), 1)}).rfind("RealmLimit", 0), 0u);
  // No record: nothing to check, not even the mode.
  EXPECT_EQ(keys(db, 21, {.mode = "none"}), "-");

  // The handle's defaults stand in for what the call leaves out.
  db.dyn_v_default = Nat(4);
  EXPECT_EQ(key(db, 20, "_dyn_v_local", {.mode = "once"}), "4");
  // With the default set to 4, a dyn_v of 5 in the call still wins.
  EXPECT_EQ(key(db, 20, "_dyn_v_local", {.mode = "once", .dyn_v = Nat(5)}), "5");
  db.dyn_mode_default = DynMode::Auto;
  EXPECT_EQ(keys(db, 20), plain + ",_dyn_addresses");
  // The handle's default is Auto by now, so the call has to name off to get the plain record.
  EXPECT_EQ(keys(db, 20, {.mode = "off"}), plain);
}

// Deletes a u that has both a batch record and sparse cells. Record reads lose it, while cell
// reads fall back to the sparse cells alone.
TEST(RecordRead, RecordDeletesHideTheBatchNotTheSparseCells) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  fx.put(30, dense_test::rows1(30, 2));
  fx.put_cells({cell(30, 2, val::Val("side"), T::Utf8), tomb(30, 4)});
  ASSERT_EQ(outcome(db.delete_record_block(Nat(1), Nat(30), 0)), "<ok>");
  EXPECT_EQ(show(db, 30), "-");
  auto rec = db.get_internal(Nat(1), Nat(30), 0);
  // The first check is for the absence of an error, the second for the absence of a record: a
  // deleted record is a normal empty answer.
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);
  EXPECT_EQ(cellv(db, 30, 2), "'side'");  // the newest sparse value
  EXPECT_EQ(cellv(db, 30, 4), "-");       // a tombstone
  EXPECT_EQ(cellv(db, 30, 1), "-");       // the batch's value is gone
  EXPECT_EQ(key(db, 31, "title"), "'t31'");
  EXPECT_EQ(range_us(db, Nat(0), Nat(100)), "31");
  // A batch after the delete shows the record again (and is newer than the
  // sparse cells of its fields).
  fx.put(30, dense_test::rows1(60, 1));
  // The values come from row 60 stored at u30, hence 't60' and 60.5. The new batch is newer than
  // 'side' and the tombstone, so neither shows any more.
  EXPECT_EQ(key(db, 30, "title"), "'t60'");
  EXPECT_EQ(key(db, 30, "score"), "60.5");
  EXPECT_EQ(range_us(db, Nat(0), Nat(100)), "30,31");
}

// Builds three separate stretches, u 1 to 3, u 100 to 101 and u 1000000, and deletes u2, so ranges
// have to cross gaps as well as a covered u without a record.
TEST(RecordRead, RangeVisitsCoveredUOnly) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  fx.put(1, dense_test::rows1(1, 3));
  fx.put(100, dense_test::rows1(100, 2));
  fx.put(1000000, dense_test::rows1(7, 1));
  ASSERT_EQ(outcome(db.delete_record_block(Nat(1), Nat(2), 0)), "<ok>");
  struct Case {
    Nat from, to;
    const char* want;
  };
  // The cases include ends that fall in a gap, a range whose start exceeds its end, and bounds
  // beyond 64 bits. The range up to 10^30 is practical because the walk jumps from one covered u
  // to the next instead of counting.
  const Case cases[] = {
      {Nat(0), Nat(200), "1,3,100,101"},
      {Nat(1), Nat(1), "1"},
      {Nat(2), Nat(100), "3,100"},
      {Nat(4), Nat(99), ""},
      {Nat(5), Nat(4), ""},
      {Nat(0), Nat(0), ""},
      {Nat(1), Nat::pow10(30), "1,3,100,101,1000000"},
      {Nat::pow10(30), Nat::pow10(31), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(range_us(db, c.from, c.to), c.want) << c.from.to_string() << ".." << c.to.to_string();
  }
  EXPECT_EQ(range_us(db, Nat(0), Nat(200), 1), "");

  // Calls the lookup behind range directly, since range hides two of its results: a covered u that
  // is deleted, and one beyond the upper end.
  auto next = [&](uint64_t from, const Nat& to) -> std::string {
    auto r = db.next_dense_u_checked(Nat(1), 0, Nat(from), to);
    if (!r) return outcome(r);
    return *r ? (*r)->to_string() : "-";
  };
  EXPECT_EQ(next(0, Nat(10)), "1");
  EXPECT_EQ(next(2, Nat(10)), "2");    // covered, even though deleted
  EXPECT_EQ(next(4, Nat(50)), "100");  // beyond `to`
  EXPECT_EQ(next(5, Nat(4)), "100");
  EXPECT_EQ(next(102, Nat(500)), "1000000");
  EXPECT_EQ(next(1000001, Nat::pow10(30)), "-");

  // Dicts as get gives them, with the call's options.
  auto r = db.range(Nat(1), Nat(100), Nat(100), 0, "once", Nat(2), false);
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].get("_dyn_v_local")->py_repr(), "2");
  // The unknown mode is noticed once a record is found, here at u1, and it fails the whole range.
  EXPECT_EQ(outcome(db.range(Nat(1), Nat(0), Nat(200), 0, "never", std::nullopt, false)),
            "Value: dyn-address mode must be off, once or auto");
}

// Closes the handle but keeps the object, so each of the three reads must report the closed state
// itself, even for a record that was there.
TEST(RecordRead, ClosedHandleRefuses) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(1, dense_test::rows1(1, 1));
  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  EXPECT_EQ(show(*fx.db, 1), "Orvdb: database is closed");
  EXPECT_EQ(range_us(*fx.db, Nat(0), Nat(5)), "Orvdb: database is closed");
  EXPECT_EQ(cellv(*fx.db, 1, 2), "Orvdb: database is closed");
}

// Commits a batch, opens the database again and reads with a cache limit smaller than the block,
// so that the answers have to come from the file.
TEST(RecordRead, ReadsFromTheFileAfterReopen) {
  DenseFx fx;
  ASSERT_TRUE(fx.db);
  std::vector<std::vector<val::Val>> rows;
  for (int64_t k = 0; k < 3; ++k) {
    std::vector<val::Val> row = dense_test::row1(k);
    // Titles of 2000 bytes push the payload over the 1024-byte limit set below, and a different
    // letter per row shows whether the right record was read.
    row[1] = val::Val(std::string(2000, static_cast<char>('a' + k)));
    rows.push_back(std::move(row));
  }
  fx.put_rows(50, rows);
  ASSERT_EQ(lifecycle_test::message(fx.db->commit()), "<ok>");
  // The path is copied first because the handle that owns it is destroyed on the next line, before
  // the same file is opened again.
  const std::string path = fx.db->path;
  fx.db.reset();
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  // Blocks above 1 KiB are no longer held in memory: reads go to the file.
  db.config.cache.block_cache_bytes = 1024;
  const std::vector<DenseSegment> segs = fx.segments();
  ASSERT_EQ(segs.size(), 1u);
  ASSERT_GT(segs[0].payload_len, 1024u);
  // Nothing has read the block since the reopen, so it is not verified yet. This must come before
  // the first read for the later check to prove anything.
  EXPECT_FALSE(verified(db, segs[0].block_off));
  // An uncovered u before the block: no record, and the block is checked.
  EXPECT_EQ(show(db, 10), "-");
  EXPECT_TRUE(verified(db, segs[0].block_off));
  EXPECT_EQ(key(db, 51, "title"), "'" + std::string(2000, 'b') + "'");
  EXPECT_EQ(cellv(db, 52, 2), "'" + std::string(2000, 'c') + "'");
  // u52 is the third row, k = 2, whose big value is 2000.
  EXPECT_EQ(cellv(db, 52, 6), "2000");
  EXPECT_EQ(range_us(db, Nat(0), Nat(60)), "50,51,52");
  CacheGuard g(*db.caches);
  // Even after the record, cell and range reads the block is not in the cache, because its payload
  // exceeds the limit.
  EXPECT_EQ(g->blocks.cached(segs[0].block_off), nullptr);
}

}  // namespace
}  // namespace orvdb::db
