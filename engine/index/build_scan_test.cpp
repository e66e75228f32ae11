// The data pass of an index build: overlap flags; which stored value the
// scan takes for overlapping segments, record and area deletes, sparse
// overrides and tombstones, shapes and layouts, on both lanes; damaged
// blocks; a model over random realms checked against the engine's own cell
// reads; the same scan spilling many times; read faults and cancellation.
#include "engine/index/build_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/bucket_testutil.h"
#include "engine/index/posting_codec.h"
#include "engine/index/secindex_key.h"
#include "engine/limiter/limiter.h"
#include "engine/limiter/test_env.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/layout_create.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/textindex_opts.h"
#include "engine/storage/format.h"
#include "engine/value/bigint.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using dense_test::DenseFx;
using lifecycle_test::outcome;
using nat::Nat;
using sparse_test::cell;
using sparse_test::tomb;
using T = codec::TypeCode;
using testutil::kFulltext;
using testutil::kToken;
using testutil::kTrigram;
using testutil::kValue;
using val::Val;

// ---- overlap flags ----

TEST(Overlapping, Cases) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    // Ranges are inclusive at both ends and may come in any order or repeat.
    R ranges;
    std::vector<bool> want;
  };
  // Flags come back in the order of the input, not in sorted order: for 20-30, 1-10, 9-9 the first
  // range stands alone and gives false, while the other two share u 9 and give true.
  const Case cases[] = {
      {{}, {}},
      {{{1, 10}}, {false}},
      {{{1, 10}, {2, 3}, {20, 30}}, {true, true, false}},
      {{{1, 5}, {5, 9}}, {true, true}},             // one shared u is enough
      {{{1, 4}, {5, 9}}, {false, false}},           // adjacent, not shared
      {{{20, 30}, {1, 10}, {9, 9}}, {false, true, true}},  // any order
      {{{1, 100}, {10, 20}, {30, 40}}, {true, true, true}},  // inside the largest end kept
      {{{1, 3}, {5, 7}, {6, 6}, {9, 9}, {9, 12}}, {false, true, true, true, true}},
      {{{3, 3}, {3, 3}}, {true, true}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<Nat, Nat>> ranges;
    std::string name;
    for (auto [a, b] : c.ranges) {
      ranges.emplace_back(Nat(a), Nat(b));
      name += "[" + std::to_string(a) + "," + std::to_string(b) + "]";
    }
    EXPECT_EQ(overlapping(ranges), c.want) << name;
  }
  // Beyond 64 bits.
  const Nat big = Nat::from_big(big::BigInt::pow_ui(2, 70));
  // The first range ends on 2^70, where the second starts, so both are flagged. The third starts
  // at 2^70 + 6, one past the second's end, so it only touches and stays false.
  const std::vector<std::pair<Nat, Nat>> wide{{Nat(1), big}, {big, Nat::add_u64(big, 5)}, {Nat::add_u64(big, 6), Nat::add_u64(big, 6)}};
  EXPECT_EQ(overlapping(wide), (std::vector<bool>{true, true, false}));
}

// ---- fixture ----

schema::IndexDef def(uint64_t id, uint8_t kind, uint64_t v) {
  schema::IndexDef d;
  d.index_id = id;
  d.realm_id = Nat(1);
  d.name = "i" + std::to_string(id);
  d.kind = kind;
  // A VALUE definition names its field in `v`, the text kinds in `source_v`. `BruteForce::build`
  // relies on this split: it takes `source_v` when set and falls back to `v`.
  if (kind == kValue) {
    d.v = Nat(v);
  } else {
    d.source_v = Nat(v);
  }
  // Options are filled in from an empty dict, because `KeyGen::of` works from them and refuses a
  // definition whose options are bad, as the "ngram" 40 case further down shows.
  d.options = textindex::normalize_options(kind, Val::dict()).value();
  return d;
}

// A map as sorted lines "key-bytes-hex bucket".
std::vector<std::string> dump(ValueMap& m) {
  // Sorts the members in place, hence the non-const parameter. The model's maps are filled by
  // plain appends, so both sides need the same member order before their texts can be compared.
  sort_buckets(m.entries);
  std::vector<std::string> out;
  for (auto& [key, b] : m.entries) {
    std::string line;
    auto k = secindex::encode_key_vec(key);
    EXPECT_TRUE(k);
    if (!k) continue;
    for (uint8_t x : *k) {
      static const char* hex = "0123456789abcdef";
      line += hex[x >> 4];
      line += hex[x & 15];
    }
    out.push_back(line + " " + testutil::describe(b));
  }
  // Sorting the lines makes the comparison blind to the order in which keys entered the map;
  // SparseOnlyCellsOfShapeFields is the test that checks that order.
  std::sort(out.begin(), out.end());
  return out;
}

// VALUE entries as value text -> u list, for readable edge-case checks.
std::map<std::string, std::vector<std::string>> value_entries(const ValueMap& m) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, b] : m.entries) {
    // The key's text keeps types apart: the integer 5 reads as 5, a string gets quotes, and a
    // stored None reads as None. The entry is created before the bucket is looked at, so a key
    // without a u list still shows up, with an empty list.
    auto& us = out[key.py_repr()];
    if (const UList* l = b.ulist()) {
      for (const Nat& u : l->to_nats()) us.push_back(u.to_string());
    }
  }
  return out;
}

// A dense fixture plus a limiter that runs on a fake environment. `lim` is built from `fake`, so
// `fake` has to stay declared before it.
struct ScanFx : DenseFx {
  limiter::testenv::Fake fake;
  limiter::Limiter lim{fake.env()};

  // The default limit is the largest 64-bit value, which no test realm comes near, so a scan stays
  // in memory unless a test passes a small limit.
  std::unique_ptr<Spill> spill(uint64_t limit = ~uint64_t{0}) {
    return std::make_unique<Spill>(limit, std::vector<std::string>{dir.path().string()}, &lim);
  }

  // The spill state dies when this returns and only the maps survive. Tests that look at the runs,
  // the spill file or the meter hold their own `Spill` and call `build_maps` directly.
  Result<BuildScan> scan(const std::vector<schema::IndexDef>& defs, uint64_t limit = ~uint64_t{0}) {
    auto s = spill(limit);
    return build_maps(*db, defs, *s);
  }

  // The VALUE entries of (id, lane) after a scan that must succeed.
  std::map<std::string, std::vector<std::string>> values(const std::vector<schema::IndexDef>& defs, uint64_t id,
                                                         uint8_t lane = 0) {
    auto r = scan(defs);
    // EXPECT and an early return instead of ASSERT, since gtest's ASSERT macros need a function
    // that returns void. A failed scan gives an empty map here, so the caller's comparison
    // normally fails as well.
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return {};
    return value_entries(r->maps.at({id, lane}));
  }

  std::vector<val::Val> row(int64_t id, std::string title) {
    std::vector<val::Val> r = dense_test::row1(id);
    // Position 1 of a shape-1 row is the field v 2, the one the text indexes read.
    r[1] = Val(std::move(title));
    return r;
  }
  // `n` shape-1 records with ids first .. first + n - 1.
  void put_ids(uint64_t u, int64_t first, int64_t n, uint8_t lane = 0) {
    put(u, dense_test::rows1(first, n), dense_test::kShape1, lane);
  }
};

using Entries = std::map<std::string, std::vector<std::string>>;

// ---- which value is current ----

TEST(BuildScan, OverlappingSegmentsTakeTheNewerRecord) {
  ScanFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_ids(1, 100, 10);  // u 1..10, ids 100..109
  fx.put_ids(5, 200, 11);  // u 5..15, ids 200..210, newer
  fx.put_ids(20, 300, 5);  // u 20..24, ids 300..304
  fx.put_ids(24, 400, 3);  // touches u 24 only
  auto r = fx.scan({def(1, kValue, 1)});
  ASSERT_TRUE(r) << r.error().to_string();
  // Of the first batch only u 1..4 survive, because the second covers u 5..10 too and is newer:
  // ids 104..109 must not appear. In the same way id 304 at u 24 gives way to id 400.
  Entries want;
  for (int k = 0; k < 4; ++k) want[std::to_string(100 + k)] = {std::to_string(1 + k)};
  for (int k = 0; k < 11; ++k) want[std::to_string(200 + k)] = {std::to_string(5 + k)};
  for (int k = 0; k < 4; ++k) want[std::to_string(300 + k)] = {std::to_string(20 + k)};
  for (int k = 0; k < 3; ++k) want[std::to_string(400 + k)] = {std::to_string(24 + k)};
  EXPECT_EQ(value_entries(r->maps.at({1, 0})), want);
  // The map of the other lane exists although nothing was stored there.
  EXPECT_TRUE(r->maps.at({1, 1}).entries.empty());
  // The counter takes records in force, not stored ones: 29 records were written, but the 7
  // shadowed ones are not counted, which leaves 22.
  EXPECT_EQ(r->dense_records_scanned, 4u + 11u + 4u + 3u);
}

TEST(BuildScan, RecordDeletesHideOlderRecordsOnly) {
  ScanFx fx;
  ASSERT_TRUE(fx.db);
  const auto defs = std::vector{def(1, kValue, 1)};
  fx.put_ids(1, 100, 5);  // u 1..5
  ASSERT_EQ(outcome(fx.db->delete_record_block(Nat(1), Nat(3), 0)), "<ok>");
  // Id 102 sat at u 3 and goes with the delete; its neighbours in the same segment stay.
  Entries want{{"100", {"1"}}, {"101", {"2"}}, {"103", {"4"}}, {"104", {"5"}}};
  EXPECT_EQ(fx.values(defs, 1), want);
  // A segment written after the delete brings u 3 back.
  fx.put_ids(3, 500, 1);
  want["500"] = {"3"};
  EXPECT_EQ(fx.values(defs, 1), want);
  // An area delete: its record deletes and its tombstones.
  ASSERT_EQ(outcome(fx.db->delete_record_block(Nat(1), Nat(1), 0)), "<ok>");
  // The tombstone on v 1 takes id 101 at u 2 out of the index. The one at u 4 is on v 2, so id 103
  // stays: a tombstone removes one field, not the record.
  fx.put_cells({tomb(2, 1), tomb(4, 2)});
  want.erase("100");
  want.erase("101");
  EXPECT_EQ(fx.values(defs, 1), want);
}

TEST(BuildScan, SparseCellsOverrideOnlyWhenNotOlder) {
  struct Case {
    const char* name;
    bool before;  // the cell is written before the dense records
    bool tombstone;
    Entries want;
  };
  // The cell touches u 4 only, so id 7 at u 3 is there in every case. Written after the records,
  // the value 50 replaces id 8 and the tombstone removes it; written before them, the dense block
  // is newer and id 8 stands.
  const Case cases[] = {
      {"newer value", false, false, {{"7", {"3"}}, {"50", {"4"}}}},
      {"newer tombstone", false, true, {{"7", {"3"}}}},
      {"older value", true, false, {{"7", {"3"}}, {"8", {"4"}}}},
      {"older tombstone", true, true, {{"7", {"3"}}, {"8", {"4"}}}},
  };
  for (const Case& c : cases) {
    for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + " lane " + std::to_string(lane));
      ScanFx fx;
      ASSERT_TRUE(fx.db);
      // Which side is newer depends on the order of the writes alone, so the same write is run
      // either before or after the dense batch.
      auto write_cell = [&] { fx.put_cells({c.tombstone ? tomb(4, 1) : cell(4, 1, Val(50), T::U32)}, lane); };
      if (c.before) write_cell();
      fx.put_ids(3, 7, 2, lane);  // u 3, 4: ids 7, 8
      if (!c.before) write_cell();
      EXPECT_EQ(fx.values({def(1, kValue, 1)}, 1, lane), c.want);
    }
  }
}

TEST(BuildScan, SparseOnlyCellsOfShapeFields) {
  ScanFx fx;
  ASSERT_TRUE(fx.db);
  // u 30 and 31 have no dense record; u 40 has one of shape 2 (v1, v2, v9).
  fx.put_rows(40, {dense_test::row2(5)}, dense_test::kShape2);
  // The cells are handed over out of u order on purpose, since the key order checked at the end
  // must follow u. The tombstone at u 30 has no dense record beneath it and adds nothing, while
  // the None at u 50 is a stored value and gets a key.
  fx.put_cells({cell(31, 2, Val("b later"), T::Utf8), cell(30, 2, Val("a first"), T::Utf8), cell(31, 1, Val(9), T::U32),
                tomb(30, 1), cell(50, 2, Val(), T::Utf8), cell(40, 2, Val("over shape two"), T::Utf8)});
  auto r = fx.scan({def(1, kValue, 1), def(2, kValue, 2), def(3, kToken, 2)});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(value_entries(r->maps.at({1, 0})), (Entries{{"5", {"40"}}, {"9", {"31"}}}));
  EXPECT_EQ(value_entries(r->maps.at({2, 0})),
            (Entries{{"'a first'", {"30"}}, {"'b later'", {"31"}}, {"None", {"50"}}, {"'over shape two'", {"40"}}}));
  // The dense record first (its field overridden), then the sparse-only
  // cells in u order.
  std::vector<std::string> keys;
  // The entries are read without sorting. The None at u 50 gives no token, so no key of this index
  // comes from it.
  for (const auto& [k, b] : r->maps.at({3, 0}).entries) keys.push_back(k.py_repr());
  EXPECT_EQ(keys, (std::vector<std::string>{"'over'", "'shape'", "'two'", "'a'", "'first'", "'b'", "'later'"}));
}

TEST(BuildScan, FieldsOutsideTheDefaultShapeComeFromSparseCellsOnly) {
  ScanFx fx;
  ASSERT_TRUE(fx.db);
  // v9 is a field of shape 2 only; v12 an extension.
  fx.put_rows(1, {dense_test::row2(1), dense_test::row2(2)}, dense_test::kShape2);
  fx.put_cells({cell(2, 9, Val("sparse tag"), T::Utf8), cell(3, 9, Val("gone"), T::Utf8), cell(3, 12, Val("note"))});
  // A second call puts the tombstone into a later block, so it beats the value "gone" written
  // above. The cell of v 12 at the same u is not affected.
  fx.put_cells({tomb(3, 9)});
  auto r = fx.scan({def(5, kValue, 9), def(6, kValue, 12)});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(value_entries(r->maps.at({5, 0})), (Entries{{"'sparse tag'", {"2"}}}));
  EXPECT_EQ(value_entries(r->maps.at({6, 0})), (Entries{{"'note'", {"3"}}}));
  // Only free-v indexes: no dense record is read, every sparse group counted.
  EXPECT_EQ(r->dense_records_scanned, 0u);
  // A group holds the cells of one u in one block: u 2 and u 3 in the first write, u 3 again in
  // the second. The overridden value and the tombstone count like the rest.
  EXPECT_EQ(r->sparse_groups_scanned, 3u);
  // The engine's cell read answers v9 from the dense record; the index does not.
  auto cv = fx.db->get_cell_value(Nat(1), Nat(1), Nat(9), 0);
  ASSERT_TRUE(cv && *cv);
  EXPECT_EQ(**cv, Val("tag1"));
}

TEST(BuildScan, NonClassicLayoutsAreNotIndexedButCounted) {
  ScanFx fx;
  ASSERT_TRUE(fx.db);
  layout::LayoutSpec spec = layout::LayoutSpec::make(7, Nat(1), "packed", "PACKED");
  // Both ends of the layout belong to it; the records below are placed across each edge to show
  // this.
  spec.u_start = Nat(100);
  spec.u_end = Nat(199);
  Val f = Val::dict();
  f.set("offset", Val(0));
  f.set("name", Val("p0"));
  f.set("type", Val("utf8"));
  Val fields = Val::list();
  fields.push(std::move(f));
  spec.params.set("span", Val(1));
  spec.params.set("fields", std::move(fields));
  ASSERT_EQ(outcome(fx.db->create_layout(spec)), "<ok>");
  // u 98 and 99 lie before the layout and are indexed with ids 1 and 2; u 100 and 101 lie inside,
  // so ids 3 and 4 must be absent from the map.
  fx.put_ids(98, 1, 4);  // u 98..101
  fx.put_ids(199, 10, 2, 1);  // lane 1: u 199, 200
  fx.put_cells({cell(150, 12, Val("in packed"), T::Utf8), cell(250, 12, Val("outside"), T::Utf8)});
  auto r = fx.scan({def(1, kValue, 1), def(6, kValue, 12)});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(value_entries(r->maps.at({1, 0})), (Entries{{"1", {"98"}}, {"2", {"99"}}}));
  EXPECT_EQ(value_entries(r->maps.at({1, 1})), (Entries{{"11", {"200"}}}));
  EXPECT_EQ(value_entries(r->maps.at({6, 0})), (Entries{{"'outside'", {"250"}}}));
  // The layout filter works on what is indexed, not on what is counted: 4 records on lane 0 and 2
  // on lane 1, of which only 3 reach a map.
  EXPECT_EQ(r->dense_records_scanned, 6u);
  EXPECT_EQ(r->sparse_groups_scanned, 2u);
}

TEST(BuildScan, BothLanesAndEveryKind) {
  ScanFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_rows(1, {fx.row(1, "Hello world hello")}, dense_test::kShape1, 0);
  fx.put_rows(1, {fx.row(2, "abcabc")}, dense_test::kShape1, 1);
  auto r = fx.scan({def(1, kToken, 2), def(2, kTrigram, 2), def(3, kFulltext, 2)});
  ASSERT_TRUE(r) << r.error().to_string();
  // TOKEN folds case and takes each token once.
  EXPECT_EQ(value_entries(r->maps.at({1, 0})), (Entries{{"'hello'", {"1"}}, {"'world'", {"1"}}}));
  // "abcabc" yields abc, bca, cab and abc again; the repeated trigram must not list u 1 twice.
  EXPECT_EQ(value_entries(r->maps.at({2, 1})), (Entries{{"'abc'", {"1"}}, {"'bca'", {"1"}}, {"'cab'", {"1"}}}));
  std::map<std::string, std::string> ft;
  for (auto& [k, b] : r->maps.at({3, 0}).entries) ft[k.py_repr()] = testutil::describe(b);
  // Unlike TOKEN, FULLTEXT keeps positions: in "Hello world hello" the folded token stands at 0
  // and 2, and "world" at 1.
  EXPECT_EQ(ft.at("'hello'"), "TP[1:0.2.,]");
  EXPECT_EQ(ft.at("'world'"), "TP[1:1.,]");
  EXPECT_EQ(ft.size(), 3u);  // and the document lengths
  // Three definitions times two lanes.
  EXPECT_EQ(r->maps.size(), 6u);
}

TEST(BuildScan, DefinitionsGroupByRealmAndFailOnBadOptions) {
  ScanFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_ids(1, 5, 1);
  schema::IndexDef other = def(9, kValue, 1);
  other.realm_id = Nat(77);  // no such realm: free v, no data
  // The foreign realm stands between two definitions of realm 1, so results must be found by index
  // id and lane whatever the order or grouping of the definitions.
  auto r = fx.scan({def(1, kValue, 1), other, def(2, kValue, 1)});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(value_entries(r->maps.at({1, 0})), (Entries{{"5", {"1"}}}));
  EXPECT_EQ(value_entries(r->maps.at({2, 0})), (Entries{{"5", {"1"}}}));
  EXPECT_TRUE(r->maps.at({9, 0}).entries.empty());

  schema::IndexDef bad = def(3, kTrigram, 2);
  bad.options = Val::dict();
  bad.options.set("ngram", Val(40));
  // The expected error is taken from `KeyGen::of` itself, so the test pins that the scan passes it
  // on unchanged, not its wording. One bad definition fails the whole call, even behind a good
  // one.
  auto want = KeyGen::of(bad);
  ASSERT_FALSE(want);
  auto r2 = fx.scan({def(1, kValue, 1), bad});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), want.error().to_string());
}

// ---- damaged blocks ----

TEST(BuildScan, MissingShapeAndDamagedDirectories) {
  {
    ScanFx fx;
    ASSERT_TRUE(fx.db);
    fx.put_rows(1, {dense_test::row2(1)}, dense_test::kShape2);
    // Only the handle's schema map loses the shape; the stored segment still names it, which is
    // the mismatch the scan has to report.
    fx.db->shapes.erase(dense_test::kShape2);
    auto r = fx.scan({def(1, kValue, 1)});
    ASSERT_FALSE(r);
    EXPECT_EQ(outcome(r), "Corruption: shape 2 of the DATA segment missing");
  }
  // A group directory that points before the payload or past its end.
  struct Case {
    bool before;  // the group starts before the payload, else ends past it
    const char* want;
  };
  const Case cases[] = {
      {true, "group directory outside the block"},
      {false, "record outside the block"},
  };
  for (const Case& c : cases) {
    for (uint64_t v : {1, 12}) {  // through pass 1 and pass 4
      SCOPED_TRACE(std::string(c.want) + " v" + std::to_string(v));
      ScanFx fx;
      ASSERT_TRUE(fx.db);
      // v 1 belongs to the default shape and v 12 does not, so the same damage is met on both ways
      // of reading sparse cells.
      fx.put_cells({v == 1 ? cell(1, v, Val(3), T::U32) : cell(1, v, Val("n"))});
      auto& index = fx.db->sparse.at(LaneKey{Nat(1), 0}).segments;
      auto segs = index.collect_block_order(fx.db->source<SparseSegment>()).value();
      ASSERT_EQ(segs.size(), 1u);
      auto real = fx.db->sparse_block_index(segs[0]).value();
      // The damage goes into a copy, so the directory object handed out by the database keeps its
      // true values.
      auto bad = std::make_shared<vindex::GroupIndex>(*real);
      if (c.before) {
        // One byte before the payload is already outside. The other case keeps the start valid and
        // stretches the length far past the end, so each bound is tested alone.
        bad->entries[0].offset = segs[0].payload_off - 1;
      } else {
        bad->entries[0].len += 100000;
      }
      {
        // The true directory is taken out of the cache and the damaged copy put under the same
        // block offset; the file is not touched. The inner scope lets go of the cache guard before
        // the scan needs the cache.
        CacheGuard g(*fx.db->caches);
        g->sparse_groups.remove(segs[0].block_off);
        vindex::cache_group_index(*g, segs[0].block_off, bad, fx.db->config.cache.sparse_cache_bytes);
      }
      auto r = fx.scan({def(1, kValue, v)});
      ASSERT_FALSE(r);
      EXPECT_EQ(outcome(r), "Corruption: SPARSE block " + std::to_string(segs[0].block_id) + ": " + c.want);
    }
  }
}

TEST(BuildScan, InvertedRecordOffsets) {
  ScanFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_ids(1, 1, 3);
  const DenseSegment seg = fx.segments().at(0);
  std::vector<uint8_t> bytes = fx.payload(seg.block_off);
  // The end offset of record 1 below its start.
  const size_t slot = seg.table_off - seg.payload_off + 8;
  // The table holds 4-byte offsets, so byte 8 is entry 2, where record 1 ends. `table_off` and
  // `payload_off` are both positions in the file; their difference is the table's place inside the
  // payload. Zero puts the end before the start.
  format::put_u32(bytes.data() + slot, 0);
  {
    CacheGuard g(*fx.db->caches);
    g->blocks.forget(seg.block_off);
    // The changed bytes replace the cached block, so the scan meets them without the file being
    // altered. The insert is asserted because a refused one would let the scan read the good
    // block.
    ASSERT_TRUE(g->blocks.insert(seg.block_off, std::make_shared<const std::vector<uint8_t>>(bytes), 1 << 30));
  }
  auto r = fx.scan({def(1, kValue, 1)});
  EXPECT_EQ(outcome(r), "Corruption: DATA record offset invalid");
}

// ---- model ----

// A random realm 1 on both lanes: overlapping dense batches of shapes 1 and
// 2 (u beyond 2^32 and 2^64 too), sparse values, None values and
// tombstones on shape fields, shape-2-only v9 and extension v12, record
// deletes, area deletes (record deletes plus tombstones), and a PACKED
// layout over u 100..199.
struct RandomRealm {
  std::map<uint8_t, std::set<Nat>> written;  // lane -> u that ever held something

  // The regions never run into each other: from base 1 the furthest dense u is 1 + 39 + 11 = 51,
  // short of 100. The third base starts 8 below 2^32, so batches can cross that limit.
  static Nat base(int which) {
    switch (which) {
      case 0:
        return Nat(1);
      case 1:
        return Nat(100);  // PACKED
      case 2:
        return Nat((uint64_t{1} << 32) - 8);
      default:
        return Nat::add_u64(Nat::from_big(big::BigInt::pow_ui(2, 64)), 0);
    }
  }

  // The whole realm follows from the seed through one generator, so adding, removing or moving a
  // draw changes the data of every later step. The ASSERTs leave only this function; callers must
  // check for a fatal failure themselves.
  void make(ScanFx& fx, uint64_t seed) {
    std::mt19937_64 rng(seed);
    layout::LayoutSpec spec = layout::LayoutSpec::make(7, Nat(1), "packed", "PACKED");
    spec.u_start = Nat(100);
    spec.u_end = Nat(199);
    Val f = Val::dict();
    f.set("offset", Val(0));
    f.set("name", Val("p0"));
    f.set("type", Val("utf8"));
    Val fields = Val::list();
    fields.push(std::move(f));
    spec.params.set("span", Val(1));
    spec.params.set("fields", std::move(fields));
    ASSERT_EQ(outcome(fx.db->create_layout(spec)), "<ok>");

    // Capitals, accents and ß send the text through case folding and multi-byte characters.
    const char* words[] = {"alpha", "Beta", "gamma", "déjà", "vu", "Straße", "naïve", "x"};
    auto text = [&] {
      std::string t;
      // Zero to four words, so empty texts occur too.
      for (size_t n = rng() % 5; n > 0; --n) t += std::string(words[rng() % 8]) + (rng() % 3 ? " " : ", ");
      return t;
    };
    auto pick_u = [&](uint64_t span) {
      return Nat::add_u64(base(static_cast<int>(rng() % 4)), rng() % span);
    };
    auto in_packed = [](const Nat& u) { return Nat(100) <= u && u <= Nat(199); };
    for (int step = 0; step < 60; ++step) {
      const uint8_t lane = static_cast<uint8_t>(rng() % 2);
      // Ten equal outcomes: 0..3 write a dense batch, 4..7 sparse cells, 8 deletes one record, 9
      // deletes a small area.
      const uint64_t what = rng() % 10;
      if (what < 4) {
        const Nat u = pick_u(40);
        const uint64_t n = 1 + rng() % 12;
        const bool shape2 = rng() % 3 == 0;
        std::vector<std::vector<Val>> rows;
        for (uint64_t k = 0; k < n; ++k) {
          // Only 30 different ids, so many u share a key and buckets get several members.
          const int64_t id = static_cast<int64_t>(rng() % 30);
          if (shape2) {
            rows.push_back({Val(id), Val(text()), Val(text())});
          } else {
            std::vector<Val> r = dense_test::row1(id);
            r[1] = Val(text());
            rows.push_back(std::move(r));
          }
          // Deletes never take a u out of `written`. The set only says where to look; the engine's
          // reads decide what is still there.
          written[lane].insert(Nat::add_u64(u, k));
        }
        auto r = fx.db->put_dense_batch(Nat(1), u, dense_test::rows_of(std::move(rows)),
                                        shape2 ? dense_test::kShape2 : dense_test::kShape1, {}, lane, false);
        ASSERT_TRUE(r) << r.error().to_string();
      } else if (what < 8) {
        std::vector<sparse::CellInput> cells;
        std::set<std::pair<Nat, Nat>> seen;
        for (uint64_t k = 1 + rng() % 8; k > 0; --k) {
          const Nat u = pick_u(45);
          const uint64_t v = std::vector<uint64_t>{1, 2, 2, 9, 12}[rng() % 5];
          // A batch holds each (u, v) at most once; a repeated draw is dropped, so which of two
          // values in one batch would win is never in question.
          if (!seen.emplace(u, Nat(v)).second) continue;
          written[lane].insert(u);
          sparse::CellInput c{u, Nat(v), Val(), false, 0};
          const uint64_t form = rng() % 8;
          // One cell in eight is a tombstone. Another eighth stores None, except on v 1, where
          // that draw falls through to an ordinary id.
          if (form == 0) {
            c.tombstone = true;
          } else if (form == 1 && v != 1) {
            c.value = Val();  // a stored None
          } else {
            c.value = v == 1 ? Val(static_cast<int64_t>(rng() % 30)) : Val(text());
          }
          // Only the extension v12 has a type of its own outside the PACKED range.
          if (!c.tombstone && (in_packed(u) || v != 12)) c.type_code = v == 1 ? uint8_t{T::U32} : uint8_t{T::Utf8};
          cells.push_back(std::move(c));
        }
        auto r = fx.db->put_points(Nat(1), std::move(cells), lane, false, rng() % 2 ? 4 : 10000);
        ASSERT_TRUE(r) << r.error().to_string();
      } else if (what == 8) {
        ASSERT_EQ(outcome(fx.db->delete_record_block(Nat(1), pick_u(45), lane)), "<ok>");
      } else {
        // An area delete: record deletes for some u, tombstones for others.
        const Nat u = pick_u(40);
        std::vector<sparse::CellInput> cells;
        for (uint64_t k = 0; k < 4; ++k) {
          const Nat at = Nat::add_u64(u, k);
          if (rng() % 2) {
            ASSERT_EQ(outcome(fx.db->delete_record_block(Nat(1), at, lane)), "<ok>");
          } else {
            // The tombstones cover every field the model indexes; leaving one out would keep that
            // field of a dense record alive. These u need not enter `written`, since a u with
            // nothing but tombstones yields no entry.
            for (uint64_t v : {1, 2, 9, 12}) cells.push_back(sparse::CellInput{at, Nat(v), Val(), true, 0});
          }
        }
        // All four u may have drawn a record delete, which leaves no cells to write.
        if (!cells.empty()) {
          ASSERT_EQ(outcome(fx.db->put_points(Nat(1), std::move(cells), lane, false, 10000)), "<ok>");
        }
      }
      if (rng() % 15 == 0) {
        ASSERT_EQ(lifecycle_test::message(fx.db->commit()), "<ok>");
      }
    }
  }
};

// The maps a build must produce, from the engine's reads: fields of the
// default shape from `get_cell_value`, every other field from
// `sparse_point` alone, nothing under a non-CLASSIC layout.
struct BruteForce {
  BuildMaps maps;
  uint64_t dense_records = 0;
  uint64_t sparse_groups = 0;

  // get_cell_value answers the value None also for a field the record's
  // shape lacks and for a tombstoned field; only a stored None counts.
  static Result<std::optional<Val>> shape_field(Db& db, const Nat& u, const Nat& v, uint8_t lane) {
    const Nat realm(1);
    ORV_ASSIGN(std::optional<Val> value, db.get_cell_value(realm, u, v, lane));
    // An absent value or one other than None is taken as it is. Only None is ambiguous, and the
    // rest of the function finds out where it came from.
    if (!value || !value->is_none()) return value;
    ORV_ASSIGN(std::optional<DenseSegment> seg, db.resolve_segment(realm, u, lane));
    std::optional<std::pair<SVal, uint64_t>> sp;
    if (db.sparse.contains(LaneKey{realm, lane})) {
      ORV_ASSIGN(vindex::MergedCellsPtr merged, db.sparse_updates_for_u(realm, u, lane));
      if (auto c = merged->cells.find(v); c != merged->cells.end()) sp = c->second;
    }
    if (seg && db.shapes.at(seg->shape).by_v(v)) {
      // The second member is the id of the block that holds the cell. A tombstone in block 7 hides
      // the field of a record from block 5, and so does one of equal id; one in block 4 is older,
      // and the None is then the record's own.
      if (sp && sp->second >= seg->block_id && sp->first.tombstone) return std::optional<Val>();
      return value;
    }
    // No dense record with this field is in force, so None counts only if a live sparse cell holds
    // it.
    if (sp && !sp->first.tombstone) return value;
    return std::optional<Val>();
  }

  Result<void> build(Db& db, const std::vector<schema::IndexDef>& defs, const RandomRealm& realm) {
    const Nat r(1);
    const schema::ShapeDef* base = db.current_base_shape(r);
    for (const schema::IndexDef& d : defs) {
      const Nat& v = d.source_v ? *d.source_v : d.v;
      ORV_ASSIGN(KeyGen gen, KeyGen::of(d));
      for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
        // The entry is created before the lane is checked, because the test compares the number of
        // maps and the scan returns one per index and lane, empty or not.
        ValueMap& m = maps[{d.index_id, lane}];
        if (!realm.written.contains(lane)) continue;
        // The set runs in ascending u, so buckets are filled in that order.
        for (const Nat& u : realm.written.at(lane)) {
          const schema::LayoutDef* l = db.layout_at(r, u);
          if (l && l->kind != schema::LayoutKind::CLASSIC) continue;
          std::optional<Val> value;
          if (base && base->by_v(v)) {
            ORV_ASSIGN(value, shape_field(db, u, v, lane));
          } else {
            ORV_ASSIGN(std::optional<SVal> c, db.sparse_point(r, u, v, lane));
            if (c && !c->tombstone) value = c->value;
          }
          // Keys are made by the engine's own helper. The model thus checks which values are
          // chosen, not how a text is cut into tokens; the fixed cases above cover that.
          if (value) ORV_TRY(append_index_document(m, d.kind, gen.ngram, gen.casefold, u, *value));
        }
      }
    }
    for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
      if (!realm.written.contains(lane)) continue;
      for (const Nat& u : realm.written.at(lane)) {
        // At most one segment is in force for a u, so a record shadowed by newer batches adds
        // nothing. Layouts are not looked at here, because the scan counts records under them too.
        ORV_ASSIGN(std::optional<DenseSegment> seg, db.resolve_segment(r, u, lane));
        if (seg) ++dense_records;
      }
      if (auto it = db.sparse.find(LaneKey{r, lane}); it != db.sparse.end()) {
        ORV_ASSIGN(std::vector<SparseSegment> segs, it->second.segments.collect_block_order(db.source<SparseSegment>()));
        // Sums the groups of every stored segment, including those whose cells have since been
        // overridden.
        for (const SparseSegment& s : segs) sparse_groups += s.groups;
      }
    }
    return {};
  }
};

std::vector<schema::IndexDef> model_defs() {
  // v 2 is indexed in all four kinds; v 9 and v 12 lie outside the default shape and are fed from
  // sparse cells only.
  return {def(1, kValue, 1),   def(2, kToken, 2),  def(3, kTrigram, 2), def(4, kFulltext, 2),
          def(5, kValue, 9),   def(6, kToken, 12), def(7, kValue, 2),   def(8, kFulltext, 12),
          def(9, kTrigram, 9), def(10, kValue, 12)};
}

TEST(BuildScanModel, EveryMapHoldsTheBruteForceEntries) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScanFx fx;
    ASSERT_TRUE(fx.db);
    RandomRealm realm;
    realm.make(fx, seed);
    // An ASSERT that fails inside `make` does not end this test, and a half-built realm would only
    // add misleading mismatches.
    if (::testing::Test::HasFatalFailure()) return;
    const auto defs = model_defs();
    auto r = fx.scan(defs);
    ASSERT_TRUE(r) << r.error().to_string();
    BruteForce want;
    ASSERT_EQ(outcome(want.build(*fx.db, defs, realm)), "<ok>");
    // With equal sizes, the loop over the model's maps also covers every map of the scan; an extra
    // one could not slip by.
    ASSERT_EQ(r->maps.size(), want.maps.size());
    for (auto& [key, m] : want.maps) {
      SCOPED_TRACE("index " + std::to_string(key.first) + " lane " + std::to_string(key.second));
      EXPECT_EQ(dump(r->maps.at(key)), dump(m));
    }
    EXPECT_EQ(r->dense_records_scanned, want.dense_records);
    EXPECT_EQ(r->sparse_groups_scanned, want.sparse_groups);
  }
}

// Under a tiny budget the runs written along the way, merged with the last
// maps, hold what the in-memory scan holds.
TEST(BuildScanModel, SpilledScanGivesTheInMemoryMaps) {
  for (uint64_t seed : {3, 8}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScanFx fx;
    ASSERT_TRUE(fx.db);
    RandomRealm realm;
    realm.make(fx, seed);
    if (::testing::Test::HasFatalFailure()) return;
    const auto defs = model_defs();
    auto whole = fx.scan(defs);
    ASSERT_TRUE(whole) << whole.error().to_string();
    auto s = fx.spill(600);
    auto part = build_maps(*fx.db, defs, *s);
    ASSERT_TRUE(part) << part.error().to_string();
    // Proves that the small budget really took effect; without spills the comparison below would
    // only check the in-memory path again.
    EXPECT_GT(s->spill_rounds, 5u);
    for (auto& [key, m] : whole->maps) {
      SCOPED_TRACE("index " + std::to_string(key.first) + " lane " + std::to_string(key.second));
      // One key may have a partial bucket in several runs and another in the last maps. They are
      // gathered under the encoded key, runs first and the remaining maps last, then merged into
      // one.
      std::map<std::vector<uint8_t>, std::vector<Bucket>> per_key;
      for (const idxspill::SpillRun& run : s->runs[key]) {
        auto reader = idxspill::SpillReader::open(run, 0);
        ASSERT_TRUE(reader) << reader.error().to_string();
        while (reader->head()) {
          // The key is copied before the bucket is taken and the reader moves on, since `head`
          // then stands for another entry.
          auto k = reader->head()->key;
          auto b = reader->take_bucket();
          ASSERT_TRUE(b) << b.error().to_string();
          per_key[k].push_back(std::move(*b));
          ASSERT_TRUE(reader->advance());
        }
      }
      for (auto& [k, b] : part->maps.at(key).entries) per_key[secindex::encode_key_vec(k).value()].push_back(b);
      std::map<std::vector<uint8_t>, std::string> got, want;
      for (auto& [k, bs] : per_key) got[k] = testutil::describe(idxspill::merge_buckets(std::move(bs)).value());
      for (auto& [k, b] : m.entries) want[secindex::encode_key_vec(k).value()] = testutil::describe(b);
      EXPECT_EQ(got, want);
    }
    // Spilling must not make the scan count anything twice or skip it.
    EXPECT_EQ(part->dense_records_scanned, whole->dense_records_scanned);
    EXPECT_EQ(part->sparse_groups_scanned, whole->sparse_groups_scanned);
  }
}

// ---- faults ----

TEST(BuildScanFaults, AFailingReadIsReturned) {
  ScanFx fx;
  ASSERT_TRUE(fx.db);
  RandomRealm realm;
  realm.make(fx, 5);
  if (::testing::Test::HasFatalFailure()) return;
  // The realm is closed and reopened from its file, so the scans below start without the blocks
  // this handle had cached and must really read.
  ASSERT_EQ(lifecycle_test::message(fx.db->close(true)), "<ok>");
  fx.db.reset();
  const std::string path = lifecycle_test::db_path(fx.dir);
  const auto defs = model_defs();
  // How many reads a scan on a fresh handle makes.
  uint64_t reads = 0;
  {
    auto db = lifecycle_test::open_db(path);
    ASSERT_TRUE(db);
    platform::FaultFs faults;
    // The counting file system goes in after the open, so `reads` holds the reads of the scan
    // alone.
    platform::ScopedFs guard(faults);
    auto s = fx.spill();
    ASSERT_TRUE(build_maps(*db, defs, *s));
    reads = faults.count(platform::FaultFs::Op::Read);
  }
  // With at least 4 reads, the first, the middle and the last one are three different places to
  // fail.
  ASSERT_GT(reads, 3u);
  for (uint64_t nth : {uint64_t{1}, reads / 2, reads}) {
    SCOPED_TRACE("read " + std::to_string(nth));
    // Every round opens a new handle. Blocks cached by an earlier scan would lower the number of
    // reads, and the nth one might never come.
    auto db = lifecycle_test::open_db(path);
    ASSERT_TRUE(db);
    platform::FaultFs faults;
    platform::ScopedFs guard(faults);
    faults.fail_nth(platform::FaultFs::Op::Read, nth, EIO);
    auto s = fx.spill();
    auto r = build_maps(*db, defs, *s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io) << r.error().to_string();
    // The original errno must survive, not just the kind of error.
    EXPECT_EQ(r.error().io_error()->code, EIO);
  }
}

TEST(BuildScanFaults, CancellationIsReturnedUnchanged) {
  ScanFx fx;
  ASSERT_TRUE(fx.db);
  // Enough distinct keys to charge the first checkpoint's 1 MiB.
  fx.put_ids(1, 0, 8000);
  auto s = fx.spill();
  auto slot = s->meter.slot().first;
  // The signal is raised before the scan starts, and the scan takes notice of it at a checkpoint.
  ASSERT_TRUE(slot->signal(limiter::job::CANCEL, limiter::job::REASON_LIMITER));
  auto r = build_maps(*fx.db, std::vector{def(1, kValue, 1)}, *s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), slot->cancelled_error(limiter::job::REASON_LIMITER).to_string());
  // The scan ended before anything was spilled, so no spill file was opened.
  EXPECT_FALSE(s->file);
}

}  // namespace
}  // namespace orvdb::db::index
