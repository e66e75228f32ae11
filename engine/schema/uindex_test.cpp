#include "engine/schema/uindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/vindex.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using lifecycle_test::message;
using nat::Nat;
using sparse::CellInput;
using sparse_test::kUtf8;
using sparse_test::tomb;
using vindex::RecSpan;
using vindex::Scanned;
using vindex::Single;
using vindex::SingleHint;
using vindex::UIndex;
using vindex::UIndexPtr;

constexpr uint8_t kU64 = 4;

// A cell with a type byte, u64 unless told otherwise.
CellInput typed_cell(uint64_t u, const Nat& v, val::Val value, uint8_t type = kU64) {
  return CellInput{Nat(u), v, std::move(value), false, type};
}

Nat big_v() { return Nat::add_u64(Nat::mul(Nat(1ull << 40), Nat(1ull << 30)), 3); }  // 2^70 + 3

// The newest stored cell of one v: its block id and content.
struct Newest {
  uint64_t block_id = 0;
  SVal value;
  bool operator==(const Newest& o) const { return block_id == o.block_id && value == o.value; }
};
using CellMap = std::map<Nat, Newest>;

struct UIndexFx {
  orvtest::TempDir dir;
  Db::Handle db = lifecycle_test::create_db(dir);

  UIndexFx() {
    EXPECT_EQ(message(db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
    EXPECT_EQ(message(db->create_realm(Nat(2), "r2", "", std::nullopt, Nat(0))), "<ok>");
  }

  void put(std::vector<CellInput> cells, uint64_t realm = 1, uint8_t lane = 0) {
    auto r = db->put_points(Nat(realm), std::move(cells), lane, false, 10000);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  uint64_t total(uint64_t realm = 1, uint8_t lane = 0) const {
    auto it = db->sparse.find(LaneKey{Nat(realm), lane});
    if (it == db->sparse.end()) return 0;
    return it->second.segments.run_total() + it->second.segments.entries().size();
  }

  UIndexPtr index(uint64_t u, uint64_t realm = 1, uint8_t lane = 0) {
    auto r = db->sparse_uindex(Nat(realm), Nat(u), lane);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : nullptr;
  }

  // The cache entry of a key, or null.
  UIndexPtr cached(uint64_t u, uint64_t realm = 1, uint8_t lane = 0) {
    CacheGuard g(*db->caches);
    auto it = g->uindex.map.find(sparse::cell_cache_key(Nat(realm), lane, Nat(u)));
    if (it == g->uindex.map.end()) return nullptr;
    return std::dynamic_pointer_cast<const UIndex>(it->second.value);
  }

  std::vector<vindex::DecodedCell> decode(uint64_t realm, uint64_t u, uint64_t block_off, uint32_t off, uint32_t len) {
    auto bytes = db->block_range(block_off, off, len);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    if (!bytes) return {};
    auto cells = db->decode_sparse_record(Nat(realm), Nat(u), bytes->bytes());
    EXPECT_TRUE(cells) << cells.error().to_string();
    return cells ? std::move(*cells) : std::vector<vindex::DecodedCell>{};
  }

  // Every record of u in every segment of the lane, decoded; the newest
  // block wins per v.
  CellMap brute_force(uint64_t u, uint64_t realm = 1, uint8_t lane = 0) {
    CellMap out;
    auto it = db->sparse.find(LaneKey{Nat(realm), lane});
    if (it == db->sparse.end()) return out;
    auto segs = it->second.segments.collect_block_order(db->source<SparseSegment>());
    EXPECT_TRUE(segs) << segs.error().to_string();
    for (const SparseSegment& s : *segs) {
      auto rec = db->read_sparse_record_bytes(s, Nat(u));
      EXPECT_TRUE(rec) << rec.error().to_string();
      if (!rec || !*rec) continue;
      auto cells = db->decode_sparse_record(Nat(realm), Nat(u), (*rec)->bytes.bytes());
      EXPECT_TRUE(cells) << cells.error().to_string();
      if (!cells) continue;
      for (auto& c : *cells) {
        Newest& n = out[c.v];
        if (s.block_id >= n.block_id) n = Newest{s.block_id, c.value};
      }
    }
    return out;
  }

  // What the index says about v: the newest of its single and the spans
  // covering v that actually holds v.
  std::optional<Newest> through_index(const UIndex& ix, uint64_t u, const Nat& v, uint64_t realm = 1) {
    struct Cand {
      uint64_t block_id, block_off;
      uint32_t off, len;
      bool single;
    };
    std::vector<Cand> cands;
    if (auto s = ix.single(v)) cands.push_back({s->block_id, s->block_off, s->rec_off, s->rec_len, true});
    std::vector<uint64_t> ids;
    ix.span_index.stab(v, ids);
    for (uint64_t id : ids) {
      const RecSpan& sp = ix.spans.at(id);
      cands.push_back({sp.block_id, sp.block_off, sp.rec_off, sp.rec_len, false});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.block_id > b.block_id; });
    for (const Cand& c : cands) {
      auto cells = decode(realm, u, c.block_off, c.off, c.len);
      if (c.single) {
        EXPECT_EQ(cells.size(), 1u);
      }
      for (auto& dc : cells)
        if (dc.v == v) return Newest{c.block_id, dc.value};
    }
    return std::nullopt;
  }

  // The index agrees with the brute-force decode for every v stored, and
  // finds nothing at v's that no record holds.
  void expect_agrees(const UIndex& ix, uint64_t u, uint64_t realm = 1, uint8_t lane = 0) {
    CellMap want = brute_force(u, realm, lane);
    for (const auto& [v, n] : want) {
      auto got = through_index(ix, u, v, realm);
      ASSERT_TRUE(got) << "u" << u << " v" << v.to_string() << " missing";
      EXPECT_TRUE(*got == n) << "u" << u << " v" << v.to_string() << ": block " << got->block_id << " vs "
                             << n.block_id;
    }
    for (uint64_t v : {0ull, 9999ull, 123456ull}) {
      if (!want.count(Nat(v))) {
        EXPECT_FALSE(through_index(ix, u, Nat(v), realm)) << v;
      }
    }
  }

  // The marks of every span point at the cells they name.
  void expect_marks_sound(const UIndex& ix, uint64_t u, uint64_t realm = 1) {
    uint64_t marks = 0;
    for (const RecSpan& sp : ix.spans) {
      marks += sp.marks.size();
      auto cells = decode(realm, u, sp.block_off, sp.rec_off, sp.rec_len);
      ASSERT_EQ(cells.size(), sp.cells);
      EXPECT_EQ(sp.lo, cells.front().v);
      EXPECT_EQ(sp.hi, cells.back().v);
      auto bytes = db->block_range(sp.block_off, sp.rec_off, sp.rec_len);
      ASSERT_TRUE(bytes);
      // The cells that should carry a mark: in a record of more than
      // kMarkEvery cells or kMarkedBytes, cell 0 and every cell kMarkEvery
      // cells or kMarkBytes bytes past the last mark.
      std::vector<uint64_t> want;
      if (sp.cells > vindex::kMarkEvery || sp.rec_len > vindex::kMarkedBytes) {
        const std::span<const uint8_t> b = bytes->bytes();
        size_t pos = 0;
        auto n = nat::get_vu_u64(b, pos, "count");
        ASSERT_TRUE(n && *n == sp.cells);
        vindex::LazyResolver resolver(*db, Nat(realm), Nat(u));
        Nat prev(0);
        size_t mark_pos = 0;
        for (uint64_t i = 0; i < sp.cells; ++i) {
          const size_t at = pos;
          auto head = vindex::read_head(b, pos, prev);
          ASSERT_TRUE(head) << head.error().to_string();
          if (want.empty() || i - want.back() >= vindex::kMarkEvery || at - mark_pos >= vindex::kMarkBytes) {
            want.push_back(i);
            mark_pos = at;
          }
          ASSERT_TRUE(resolver.skip(*head, b, pos));
          prev = head->v;
        }
      }
      ASSERT_EQ(sp.marks.size(), want.size()) << sp.cells << " cells";
      for (size_t k = 0; k < sp.marks.size(); ++k) {
        const vindex::Ck& ck = sp.marks[k];
        EXPECT_EQ(ck.index, want[k]);
        EXPECT_EQ(ck.v, cells[ck.index].v);
        EXPECT_EQ(ck.prev_v, ck.index == 0 ? Nat(0) : cells[ck.index - 1].v);
        size_t pos = ck.pos;
        auto head = vindex::read_head(bytes->bytes(), pos, ck.prev_v);
        ASSERT_TRUE(head) << head.error().to_string();
        EXPECT_EQ(head->v, ck.v);
      }
    }
    EXPECT_EQ(ix.mark_count, marks);
    for (size_t i = 1; i < ix.spans.size(); ++i) EXPECT_LE(ix.spans[i - 1].block_id, ix.spans[i].block_id);
    for (size_t i = 1; i < ix.singles.size(); ++i) EXPECT_LT(ix.singles[i - 1].first, ix.singles[i].first);
  }

  // Segments holding u 5 and 6 (same set) and 7 (first one only): spans of
  // 300, 129 and exactly 128 cells, singles overriding span cells, a v
  // beyond 64 bits, tombstones and None values.
  void write_history() {
    std::vector<CellInput> a;
    for (uint64_t v = 1; v <= 300; ++v) a.push_back(typed_cell(5, Nat(v), val::Val(static_cast<int>(v))));
    a.push_back(typed_cell(6, Nat(1), val::Val("six"), kUtf8));
    a.push_back(typed_cell(6, Nat(2), val::Val(62)));
    a.push_back(typed_cell(7, Nat(10), val::Val(70)));
    put(std::move(a));

    put({typed_cell(5, Nat(50), val::Val(5050)), typed_cell(6, Nat(2), val::Val(620))});

    std::vector<CellInput> c;
    for (uint64_t i = 1; i <= 129; ++i) {
      const Nat v(2 * i);
      if (i % 10 == 0)
        c.push_back(tomb(5, v));
      else if (i % 7 == 0)
        c.push_back(typed_cell(5, v, val::Val(), kU64));
      else
        c.push_back(typed_cell(5, v, val::Val("s" + std::to_string(i)), kUtf8));
    }
    c.push_back(typed_cell(6, Nat(1), val::Val(61)));
    put(std::move(c));

    std::vector<CellInput> d;
    for (uint64_t v = 1000; v < 1128; ++v) d.push_back(typed_cell(5, Nat(v), val::Val(static_cast<int>(v))));
    d.push_back(typed_cell(5, big_v(), val::Val(7)));
    d.push_back(tomb(6, Nat(2)));
    put(std::move(d));

    // A newer single at v 50, then a tombstone over a cell of block 3.
    put({typed_cell(5, Nat(50), val::Val(5051)), typed_cell(6, Nat(3), val::Val(63))});
    put({typed_cell(5, Nat(40), val::Val(4040)), tomb(5, Nat(60)), typed_cell(6, Nat(4), val::Val(64))});
  }

  // Block ids of the lane's segments, oldest first.
  std::vector<uint64_t> segment_ids(uint64_t realm = 1, uint8_t lane = 0) {
    std::vector<uint64_t> out;
    auto segs = db->sparse.at(LaneKey{Nat(realm), lane}).segments.collect_block_order(db->source<SparseSegment>());
    EXPECT_TRUE(segs);
    if (segs)
      for (const SparseSegment& s : *segs) out.push_back(s.block_id);
    return out;
  }
};

TEST(UIndexValue, AddKeepsTheNewestSingleAndWeighsByCounts) {
  UIndex ix;
  ix.singles = {{Nat(3), Single{100, 7, 0, 4}}, {Nat(9), Single{100, 7, 4, 4}}};
  struct Case {
    uint64_t v, block_id;
    uint64_t want_block;  // block id of single(v) afterwards
  };
  for (const Case& c : std::vector<Case>{{3, 6, 7}, {3, 7, 7}, {3, 8, 8}, {3, 5, 8}, {4, 1, 1}, {9, 9, 9}}) {
    ix.add(Scanned{Scanned::One{Nat(c.v), Single{200, c.block_id, 8, 2}}});
    auto s = ix.single(Nat(c.v));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->block_id, c.want_block) << c.v << "/" << c.block_id;
  }
  EXPECT_FALSE(ix.single(Nat(5)));
  EXPECT_EQ(ix.late_singles.size(), 3u);  // v 3, 4, 9

  RecSpan sp{.lo = Nat(2),
             .hi = Nat(20),
             .marks = {vindex::Ck{Nat(2), Nat(0), 0, 1}, vindex::Ck{Nat(15), Nat(14), 128, 300}},
             .block_off = 100,
             .block_id = 4,
             .cells = 200,
             .rec_off = 0,
             .rec_len = 500};
  ix.add(Scanned{sp});
  ix.push_rec(RecSpan{Nat(30), Nat(31), {}, 100, 5, 2, 500, 6});
  EXPECT_EQ(ix.spans.size(), 2u);
  EXPECT_EQ(ix.mark_count, 2u);
  std::vector<uint64_t> ids;
  ix.span_index.stab(Nat(20), ids);
  EXPECT_EQ(ids, std::vector<uint64_t>{0});
  ids.clear();
  ix.span_index.stab(Nat(30), ids);
  EXPECT_EQ(ids, std::vector<uint64_t>{1});
  // 2 singles, 3 late singles, 2 spans, 2 marks.
  EXPECT_EQ(ix.weight(), 40u * 2 + 64u * 3 + 152u * 2 + 48u * 2);
}

// Folding the late singles into the sorted ones answers every v as before:
// a late single still wins over the older one of its v.
TEST(UIndexValue, FoldingLateSinglesKeepsEveryAnswer) {
  struct Case {
    size_t singles;  // at v 0, 2, 4, ...
    size_t late;     // at v 0, 3, 6, ... (every other one shared with singles)
    bool folds;
  };
  for (const Case& c : std::vector<Case>{{0, UIndex::kFoldLate - 1, false},
                                         {0, UIndex::kFoldLate, true},
                                         {UIndex::kFoldLate * UIndex::kFoldShare + 2, UIndex::kFoldLate, false},
                                         {UIndex::kFoldLate * UIndex::kFoldShare, UIndex::kFoldLate, true},
                                         {5000, 1000, true}}) {
    UIndex ix;
    for (size_t i = 0; i < c.singles; ++i) ix.singles.emplace_back(Nat(2 * i), Single{8 * i, 10 + i, 0, 4});
    for (size_t i = 0; i < c.late; ++i) ix.late_singles.emplace(Nat(3 * i), Single{9 * i, 100000 + i, 1, 5});
    const uint64_t top = 3 * std::max(c.singles, c.late) + 2;
    std::vector<std::optional<Single>> want;
    for (uint64_t v = 0; v < top; ++v) want.push_back(ix.single(Nat(v)));
    const size_t late_before = ix.late_singles.size();
    ix.fold_late();
    EXPECT_EQ(ix.late_singles.empty(), c.folds) << c.singles << "/" << c.late;
    if (!c.folds) {
      EXPECT_EQ(ix.late_singles.size(), late_before);
    }
    for (size_t i = 1; i < ix.singles.size(); ++i) ASSERT_TRUE(ix.singles[i - 1].first < ix.singles[i].first) << i;
    for (uint64_t v = 0; v < top; ++v) ASSERT_EQ(ix.single(Nat(v)), want[v]) << c.singles << "/" << c.late << " v " << v;
  }
}

// A look-up that starts where the last one ended answers as a fresh one,
// whatever order the v's come in: ascending with short and long gaps,
// repeated, going back, past either end, over a big natural, and after the
// hint served another index.
TEST(UIndexValue, HintedSingleAnswersAsAFreshLookUp) {
  UIndex ix;
  for (uint64_t i = 0; i < 3000; ++i) ix.singles.emplace_back(Nat(2 * i + 1), Single{8 * i, 10 + i, 0, 4});
  ix.singles.emplace_back(Nat::pow10(21), Single{1, 1, 0, 1});
  for (uint64_t i = 0; i < 200; ++i) ix.late_singles.emplace(Nat(5 * i + 1), Single{9 * i, 100000 + i, 1, 5});
  ix.late_singles.emplace(Nat::pow10(22), Single{2, 2, 0, 1});
  UIndex other;
  other.singles = {{Nat(4), Single{1, 1, 1, 1}}, {Nat(7), Single{2, 2, 2, 2}}};
  other.late_singles.emplace(Nat(7), Single{3, 3, 3, 3});

  std::vector<Nat> ascending, gaps, back;
  for (uint64_t v = 0; v < 6100; ++v) ascending.emplace_back(v);
  for (uint64_t v = 1; v < 6100; v += 1 + (v % 97) * 3) gaps.emplace_back(v);
  for (uint64_t v : {500u, 501u, 501u, 499u, 3u, 5000u, 11u, 0u, 6100u, 1000u}) back.emplace_back(v);
  const std::vector<Nat> big{Nat(5999), Nat::pow10(21), Nat::pow10(22), Nat::add_u64(Nat::pow10(22), 1), Nat(7)};
  struct Case {
    const char* name;
    const std::vector<Nat>* vs;
  };
  for (const Case& c : {Case{"ascending", &ascending}, Case{"gaps", &gaps}, Case{"back and forth", &back},
                        Case{"big", &big}}) {
    SCOPED_TRACE(c.name);
    SingleHint hint;
    for (const Nat& v : *c.vs) {
      ASSERT_EQ(ix.single(v, hint), ix.single(v)) << v.to_string();
      // The same hint handed another index in between.
      ASSERT_EQ(other.single(v, hint), other.single(v)) << v.to_string();
      ASSERT_EQ(ix.single(v, hint), ix.single(v)) << v.to_string();
    }
  }
  SingleHint hint;
  size_t found = 0;
  for (const Nat& v : ascending) found += ix.single(v, hint).has_value();
  // Singles at the 3000 odd v below 6000, late ones at 1, 6, 11, ... 996, of
  // which the 100 odd ones are singles too.
  EXPECT_EQ(found, 3000u + 200u - 100u);
}

TEST(UIndexBuild, AgreesWithBruteForceAndBatchesNeighbours) {
  UIndexFx fx;
  fx.write_history();
  const uint64_t total = fx.total();
  ASSERT_EQ(total, 6u);

  UIndexPtr ix = fx.index(5);
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->segments_seen, total);
  EXPECT_EQ(ix->max_block, fx.db->next_block_id - 1);
  EXPECT_TRUE(ix->late_singles.empty());
  // Spans of 300, 129 and 129 (128 + the big v) cells, plus the two-cell record of block 6.
  ASSERT_EQ(ix->spans.size(), 4u);
  EXPECT_EQ(ix->spans[0].cells, 300u);
  EXPECT_EQ(ix->spans[1].cells, 129u);
  EXPECT_EQ(ix->spans[1].marks.size(), 2u);
  EXPECT_EQ(ix->spans[2].hi, big_v());
  fx.expect_marks_sound(*ix, 5);
  fx.expect_agrees(*ix, 5);
  // Of the two singles at v 50 the newer one (block 5) is kept.
  ASSERT_EQ(ix->singles.size(), 1u);
  EXPECT_EQ(ix->singles[0].first, Nat(50));
  EXPECT_EQ(ix->singles[0].second.block_id, fx.segment_ids().at(4));
  EXPECT_EQ(ix->spans[3].block_id, fx.segment_ids().at(5));

  // u 6 shares u 5's segments and was built in the same pass; u 7 was not.
  UIndexPtr six = fx.cached(6);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->segments_seen, total);
  fx.expect_agrees(*six, 6);
  EXPECT_FALSE(fx.cached(7));
  UIndexPtr seven = fx.index(7);
  ASSERT_TRUE(seven);
  ASSERT_EQ(seven->singles.size(), 1u);
  fx.expect_agrees(*seven, 7);

  // A second call is a hit: the same shared index.
  EXPECT_EQ(fx.index(5).get(), ix.get());
  // A u no segment holds gets an empty index, cached like any other.
  UIndexPtr none = fx.index(4242);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->singles.empty() && none->spans.empty());
  EXPECT_EQ(fx.cached(4242).get(), none.get());
}

TEST(UIndexBuild, SeventySegmentsWithNeighboursAgreeWithBruteForce) {
  UIndexFx fx;
  for (uint64_t i = 1; i <= 70; ++i) {
    std::vector<CellInput> cells{typed_cell(5, Nat(i % 50 + 1), val::Val(static_cast<int>(i))),
                                 typed_cell(6, Nat(1), val::Val(static_cast<int>(i)))};
    if (i % 9 == 0) cells.push_back(typed_cell(5, Nat(100 + i), val::Val(1)));
    fx.put(std::move(cells));
  }
  UIndexPtr ix = fx.index(5);
  ASSERT_TRUE(ix);
  // v 1..50 in one-cell records, except 28, 37 and 46, written once each
  // inside two-cell records (blocks 27, 36, 45).
  EXPECT_EQ(ix->singles.size(), 47u);
  EXPECT_EQ(ix->spans.size(), 7u);
  fx.expect_agrees(*ix, 5);
  fx.expect_marks_sound(*ix, 5);
  UIndexPtr six = fx.cached(6);
  ASSERT_TRUE(six);
  fx.expect_agrees(*six, 6);
  ASSERT_EQ(six->singles.size(), 1u);
  EXPECT_EQ(six->singles[0].second.block_id, fx.db->next_block_id - 1);
}

// A fresh handle reads the one-put segments of a u in file order, runs of
// small blocks through one read: the index agrees with the brute-force
// decode, and a damaged block inside such a run fails the build as a lone
// read of it would.
TEST(UIndexBuild, RecordsOfFewLargeCellsGetMarksByBytes) {
  UIndexFx fx;
  // u 5: 40 texts of 3 to 6 KiB in one record (about 180 KiB); u 6: 40
  // short ones, no marks.
  for (int part = 0; part < 2; ++part) {
    std::vector<CellInput> cells;
    for (uint64_t i = 1; i <= 40; ++i) {
      cells.push_back(typed_cell(5, Nat(i * 2 + static_cast<uint64_t>(part) * 1000),
                                 val::Val(std::string(3000 + i * 80, static_cast<char>('a' + i % 26))), kUtf8));
      cells.push_back(typed_cell(6, Nat(i + static_cast<uint64_t>(part) * 1000), val::Val(static_cast<int>(i))));
    }
    fx.put(std::move(cells));
  }
  UIndexPtr ix = fx.index(5);
  ASSERT_TRUE(ix);
  ASSERT_EQ(ix->spans.size(), 2u);
  EXPECT_GT(ix->spans[0].marks.size(), 8u);
  fx.expect_marks_sound(*ix, 5);
  fx.expect_agrees(*ix, 5);
  // Point reads start at the marks: every v (and the gaps between) reads as
  // written.
  for (int part = 0; part < 2; ++part) {
    for (uint64_t i = 1; i <= 40; ++i) {
      const uint64_t v = i * 2 + static_cast<uint64_t>(part) * 1000;
      auto got = fx.db->get_cell_value(Nat(1), Nat(5), Nat(v), 0);
      ASSERT_TRUE(got && *got && (*got)->if_str()) << "v" << v;
      EXPECT_EQ(*(*got)->if_str(), std::string(3000 + i * 80, static_cast<char>('a' + i % 26))) << "v" << v;
      auto gap = fx.db->get_cell_value(Nat(1), Nat(5), Nat(v + 1), 0);
      ASSERT_TRUE(gap) << "v" << v + 1;
      EXPECT_FALSE(*gap) << "v" << v + 1;
    }
  }
  UIndexPtr six = fx.index(6);
  ASSERT_TRUE(six);
  for (const RecSpan& sp : six->spans) EXPECT_TRUE(sp.marks.empty());
  fx.expect_agrees(*six, 6);
}

TEST(UIndexBuild, OnePutSegmentsReadByAFreshHandle) {
  UIndexFx fx;
  for (uint64_t i = 1; i <= 600; ++i) {
    const Nat v(i % 40 + 1);
    fx.put({i % 7 == 0 ? tomb(5, v) : typed_cell(5, v, val::Val(static_cast<int>(i)))});
    if (i % 3 == 0) fx.put({typed_cell(6, Nat(i), val::Val(static_cast<int>(i)))});
    if (i == 300)
      fx.put({typed_cell(5, Nat(1), val::Val(1)), typed_cell(5, Nat(77), val::Val(2)),
              typed_cell(6, Nat(1), val::Val(3))});
  }
  const std::string path = fx.db->path;
  ASSERT_EQ(message(fx.db->close(true)), "<ok>");
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  ASSERT_EQ(fx.db->dir.pending_entries, 0u) << "the segments should come from the directory";
  for (uint64_t u : {5u, 6u}) {
    UIndexPtr ix = fx.index(u);
    ASSERT_TRUE(ix);
    fx.expect_agrees(*ix, u);
  }

  // Damage the last payload byte of a block in the middle of u 5's run.
  auto lane = fx.db->sparse.find(LaneKey{Nat(1), 0});
  ASSERT_NE(lane, fx.db->sparse.end());
  auto segs = lane->second.segments.collect_block_order(fx.db->source<SparseSegment>());
  ASSERT_TRUE(segs) << segs.error().to_string();
  ASSERT_GT(segs->size(), 500u);
  const SparseSegment victim = (*segs)[400];
  ASSERT_EQ(victim.u_start, Nat(5));
  ASSERT_EQ(message(fx.db->close(false)), "<ok>");
  const uint64_t at = victim.payload_off + victim.payload_len - 1;
  const std::string bytes = orvtest::read_file(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(bytes.at(static_cast<size_t>(at)) ^ 0x01));
    ASSERT_TRUE(f.good());
  }
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  auto r = fx.db->sparse_uindex(Nat(1), Nat(5), 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("block " + std::to_string(victim.block_id) + ": payload CRC mismatch"),
            std::string::npos)
      << r.error().to_string();
  EXPECT_FALSE(fx.cached(5));
}

TEST(UIndexBuild, LaneWithoutSegmentsHasNoIndexAndKeysAreSeparate) {
  UIndexFx fx;
  EXPECT_FALSE(fx.index(5));
  fx.put({typed_cell(5, Nat(1), val::Val(10)), typed_cell(5, Nat(2), val::Val(11))}, 1, 0);
  fx.put({typed_cell(5, Nat(1), val::Val(20))}, 1, 1);
  fx.put({typed_cell(5, Nat(3), val::Val(30))}, 2, 0);
  EXPECT_FALSE(fx.index(5, 3, 0));

  UIndexPtr a = fx.index(5, 1, 0), b = fx.index(5, 1, 1), c = fx.index(5, 2, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->spans.size(), 1u);
  EXPECT_TRUE(a->singles.empty());
  ASSERT_EQ(b->singles.size(), 1u);
  EXPECT_EQ(b->singles[0].first, Nat(1));
  ASSERT_EQ(c->singles.size(), 1u);
  EXPECT_EQ(c->singles[0].first, Nat(3));
  fx.expect_agrees(*b, 5, 1, 1);
  fx.expect_agrees(*c, 5, 2, 0);
  EXPECT_EQ(fx.cached(5, 1, 0).get(), a.get());
  EXPECT_EQ(fx.cached(5, 1, 1).get(), b.get());
  EXPECT_EQ(fx.cached(5, 2, 0).get(), c.get());
}

TEST(UIndexRefresh, NewSegmentsRaiseMaxBlockAndAddLateRecords) {
  UIndexFx fx;
  fx.write_history();
  UIndexPtr before = fx.index(5);
  ASSERT_TRUE(before);
  const UIndex snapshot = *before;

  std::vector<CellInput> cells{typed_cell(5, Nat(1), val::Val(111)), typed_cell(6, Nat(9), val::Val(9))};
  fx.put(std::move(cells));
  std::vector<CellInput> span;
  for (uint64_t v = 400; v <= 410; ++v) span.push_back(typed_cell(5, Nat(v), val::Val(1)));
  fx.put(std::move(span));
  const uint64_t newest = fx.db->next_block_id - 1;

  UIndexPtr after = fx.index(5);
  ASSERT_TRUE(after);
  // The caller's index stays as it was; the refresh worked on a copy.
  EXPECT_NE(after.get(), before.get());
  EXPECT_EQ(before->segments_seen, snapshot.segments_seen);
  EXPECT_EQ(before->spans.size(), snapshot.spans.size());
  EXPECT_TRUE(before->late_singles.empty());

  EXPECT_EQ(after->segments_seen, fx.total());
  EXPECT_EQ(after->max_block, newest);
  ASSERT_EQ(after->late_singles.size(), 1u);
  EXPECT_EQ(after->late_singles.begin()->first, Nat(1));
  EXPECT_EQ(after->singles, snapshot.singles);
  ASSERT_EQ(after->spans.size(), snapshot.spans.size() + 1);
  EXPECT_EQ(after->spans.back().lo, Nat(400));
  fx.expect_agrees(*after, 5);

  // A segment without u only brings the count up to date, in place when
  // nobody else holds the index.
  const UIndex* raw = after.get();
  const uint64_t max_block = after->max_block;
  before.reset();
  after.reset();
  fx.put({typed_cell(77, Nat(1), val::Val(1))});
  UIndexPtr again = fx.index(5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->segments_seen, fx.total());
  EXPECT_EQ(again->max_block, max_block);
  fx.expect_agrees(*again, 5);
}

TEST(UIndexRefresh, SegmentsMovedIntoRunsAreFoundByBlockId) {
  UIndexFx fx;
  fx.db->config.directory.flush_blocks = 1;  // every write flushes the directory
  fx.put({typed_cell(5, Nat(1), val::Val(1)), typed_cell(5, Nat(2), val::Val(2))});
  fx.put({typed_cell(5, Nat(2), val::Val(22))});
  auto& segs = fx.db->sparse.at(LaneKey{Nat(1), 0}).segments;
  ASSERT_TRUE(segs.entries().empty()) << "directory not flushed";
  UIndexPtr ix = fx.index(5);
  ASSERT_TRUE(ix);
  ix.reset();

  fx.put({typed_cell(5, Nat(1), val::Val(11)), typed_cell(5, Nat(3), val::Val(3))});
  fx.put({typed_cell(5, Nat(3), val::Val(33))});
  ASSERT_TRUE(segs.entries().empty());
  UIndexPtr after = fx.index(5);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->segments_seen, 4u);
  EXPECT_EQ(after->max_block, fx.segment_ids().back());
  EXPECT_LT(after->max_block, fx.db->next_block_id - 1);  // directory blocks came after it
  EXPECT_EQ(after->spans.size(), 2u);
  EXPECT_EQ(after->late_singles.size(), 1u);
  fx.expect_agrees(*after, 5);
}

TEST(UIndexRefresh, IndexClaimingMoreSegmentsIsRebuilt) {
  UIndexFx fx;
  fx.put({typed_cell(5, Nat(1), val::Val(1))});
  auto bogus = std::make_shared<UIndex>();
  bogus->segments_seen = fx.total() + 5;
  fx.db->store_uindex(Nat(1), 0, Nat(5), bogus);
  UIndexPtr ix = fx.index(5);
  ASSERT_TRUE(ix);
  EXPECT_NE(ix.get(), bogus.get());
  EXPECT_EQ(ix->segments_seen, fx.total());
  ASSERT_EQ(ix->singles.size(), 1u);
  fx.expect_agrees(*ix, 5);
}

// A sparse block with the given records of realm 1, lane 0 (record bytes
// as given, so that they can be damaged), registered like a written one.
void write_raw_block(Db& db, const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& records, uint64_t cells) {
  std::vector<uint8_t> p{'S', 'P', '2', '8'};
  Nat(1).put_vu(p);
  Nat(records.front().first).put_vu(p);
  Nat(records.back().first).put_vu(p);
  nat::put_vu64(p, records.size());
  nat::put_vu64(p, cells);
  format::seal_prefix(p);
  const uint64_t prefix_len = p.size();
  uint64_t prev = records.front().first;
  for (const auto& [u, rec] : records) {
    nat::put_vu64(p, u - prev);
    prev = u;
    nat::put_vu64(p, rec.size());
    p.insert(p.end(), rec.begin(), rec.end());
  }
  auto at = db.append_block_limit(sparse::kBlockKind, {std::span<const uint8_t>(p)}, 0, std::nullopt);
  ASSERT_TRUE(at) << at.error().to_string();
  SparseSegment s;
  s.realm = Nat(1);
  s.u_start = Nat(records.front().first);
  s.u_end = Nat(records.back().first);
  s.groups = records.size();
  s.cells = cells;
  s.block_off = at->first;
  s.block_id = at->second;
  s.payload_off = at->first + 32;
  s.data_off = s.payload_off + prefix_len;
  s.payload_len = p.size();
  db.register_sparse_segment(std::move(s));
}

TEST(UIndexScan, DamagedRecordsFailAndStoreNothing) {
  // Tombstone heads: delta 1, flags 1.
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    std::string error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"two cells claimed, three present", {2, 9, 9, 9}, "SPARSE record trailing bytes"},
      {"zero cells with a byte after", {0, 9}, "SPARSE record trailing bytes"},
      {"cut count", {0x80}, "VarUInt ends prematurely"},
      {"head with delta 0", {1, 1}, "SPARSE v delta must be >0"},
      {"zero cells", {0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UIndexFx fx;
    write_raw_block(*fx.db, {{5, {1, 9}}, {6, {2, 9, 9}}}, 3);  // a sound block first
    write_raw_block(*fx.db, {{5, c.record}, {6, {1, 9}}}, 3);
    auto r = fx.db->sparse_uindex(Nat(1), Nat(5), 0);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->singles.size(), 1u);  // only the sound block's record
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(fx.cached(5));
    EXPECT_FALSE(fx.cached(6));
  }
}

TEST(UIndexScan, OneGroupBlocksDoNotFillTheGroupIndexCache) {
  UIndexFx fx;
  fx.db->cache_written_indexes = false;
  fx.put({typed_cell(5, Nat(1), val::Val(1)), typed_cell(6, Nat(1), val::Val(1))});
  const uint64_t two_groups = fx.db->sparse.at(LaneKey{Nat(1), 0}).segments.entries().back().block_off;
  fx.put({typed_cell(5, Nat(2), val::Val(2))});
  const uint64_t one_group = fx.db->sparse.at(LaneKey{Nat(1), 0}).segments.entries().back().block_off;
  ASSERT_TRUE(fx.index(5));
  EXPECT_TRUE(Db::cached_block_index(*fx.db->caches, two_groups));
  EXPECT_FALSE(Db::cached_block_index(*fx.db->caches, one_group));
}

// ---- cache budget ----

UIndexPtr weighing(uint64_t singles, uint64_t segments_seen = 0) {
  auto ix = std::make_shared<UIndex>();
  for (uint64_t v = 1; v <= singles; ++v) ix->singles.emplace_back(Nat(v), Single{});
  ix->segments_seen = segments_seen;
  return ix;
}

std::vector<uint64_t> cached_us(UIndexFx& fx, uint64_t upto) {
  std::vector<uint64_t> out;
  for (uint64_t u = 0; u <= upto; ++u)
    if (fx.cached(u)) out.push_back(u);
  return out;
}

TEST(UIndexCache, FullCacheDropsTheOldestQuarter) {
  UIndexFx fx;
  fx.put({typed_cell(1, Nat(1), val::Val(1))});
  const uint64_t total = fx.total();
  fx.db->config.cache.vindex_max_indexes = 8;
  for (uint64_t u = 100; u < 108; ++u) fx.db->store_uindex(Nat(1), 0, Nat(u), weighing(1, total));
  // A hit makes u 100 the most recently used.
  ASSERT_TRUE(fx.index(100));
  fx.db->store_uindex(Nat(1), 0, Nat(108), weighing(1, total));
  // 8 entries >= 8: the oldest quarter (k = 8 div 4 = 2, ticks up to the
  // third smallest) goes, leaving 5 < 6; then the new one joins.
  EXPECT_EQ(cached_us(fx, 200), (std::vector<uint64_t>{100, 104, 105, 106, 107, 108}));
  CacheGuard g(*fx.db->caches);
  EXPECT_EQ(g->uindex.bytes, 6u * 40);
}

TEST(UIndexCache, ManyIndexesShrinkBelowThreeQuartersOfTheLimit) {
  UIndexFx fx;
  fx.db->config.cache.vindex_max_indexes = 4096;
  for (uint64_t u = 1; u <= 4096; ++u) fx.db->store_uindex(Nat(1), 0, Nat(u), weighing(0));
  {
    CacheGuard g(*fx.db->caches);
    EXPECT_EQ(g->uindex.map.size(), 4096u);
  }
  fx.db->store_uindex(Nat(1), 0, Nat(5000), weighing(0));
  CacheGuard g(*fx.db->caches);
  // 4096 >= 4096: ticks up to the 1025th smallest go (k = 4096 div 4),
  // leaving 3071 < 3072; then the new one joins.
  EXPECT_EQ(g->uindex.map.size(), 3072u);
  for (uint64_t u : {1ull, 500ull, 1025ull})
    EXPECT_FALSE(g->uindex.map.count(sparse::cell_cache_key(Nat(1), 0, Nat(u)))) << u;
  for (uint64_t u : {1026ull, 4096ull, 5000ull})
    EXPECT_TRUE(g->uindex.map.count(sparse::cell_cache_key(Nat(1), 0, Nat(u))));
}

TEST(UIndexCache, WeightBudget) {
  UIndexFx fx;
  fx.db->config.cache.vindex_max_marks = 10;                                              // 480 bytes
  for (uint64_t u = 1; u <= 3; ++u) fx.db->store_uindex(Nat(1), 0, Nat(u), weighing(4));  // 160 each
  // 480 + 160 > 480: down to (480 - 120) - 160 = 200 bytes before the insert.
  fx.db->store_uindex(Nat(1), 0, Nat(4), weighing(4));
  EXPECT_EQ(cached_us(fx, 10), (std::vector<uint64_t>{3, 4}));
  // Replacing an entry gives its weight back first.
  fx.db->store_uindex(Nat(1), 0, Nat(4), weighing(2));
  {
    CacheGuard g(*fx.db->caches);
    EXPECT_EQ(g->uindex.bytes, 160u + 80u);
  }
  // Heavier than the whole budget: the cache empties, the index stays alone.
  fx.db->store_uindex(Nat(1), 0, Nat(9), weighing(13));
  EXPECT_EQ(cached_us(fx, 10), (std::vector<uint64_t>{9}));
  CacheGuard g(*fx.db->caches);
  EXPECT_EQ(g->uindex.bytes, 13u * 40);
}

TEST(UIndexCache, HugeMarkLimitSaturates) {
  UIndexFx fx;
  fx.db->config.cache.vindex_max_marks = (1ull << 60) + 1;  // x 48 wraps to 48
  fx.db->store_uindex(Nat(1), 0, Nat(1), weighing(3));
  fx.db->store_uindex(Nat(1), 0, Nat(2), weighing(3));
  EXPECT_EQ(cached_us(fx, 5), (std::vector<uint64_t>{1, 2}));
}

TEST(UIndexCache, EvictToTargetDropsOldestUpToTheCut) {
  struct Case {
    uint64_t target, freed;
    std::vector<uint64_t> left;
  };
  // Weights 40, 80, 120 in tick order: 240 bytes.
  for (const Case& c :
       std::vector<Case>{{240, 0, {1, 2, 3}}, {200, 40, {2, 3}}, {150, 120, {3}}, {100, 240, {}}, {0, 240, {}}}) {
    UIndexFx fx;
    for (uint64_t u = 1; u <= 3; ++u) fx.db->store_uindex(Nat(1), 0, Nat(u), weighing(u));
    uint64_t freed;
    {
      CacheGuard g(*fx.db->caches);
      freed = vindex::evict_uindex_to(*g, c.target);
    }
    EXPECT_EQ(freed, c.freed) << c.target;
    EXPECT_EQ(cached_us(fx, 5), c.left) << c.target;
  }
}

}  // namespace
}  // namespace orvdb::db
