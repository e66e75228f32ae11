#include "engine/maint/merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/db.h"
#include "engine/storage/db_blocks_testutil.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::db::merge {
namespace {

using nat::Nat;
using sparse::CellInput;
using val::Val;

struct Want {
  std::optional<Val> value;  // none: deleted
  uint64_t block = 0;
};
using Model = std::map<std::pair<uint64_t, uint64_t>, Want>;

// Puts cells into sparse segments and keeps the newest state of each address.
struct MergeFx : sparse_test::RealmFx {
  std::map<uint8_t, Model> model;
  std::set<uint64_t> seen;

  // One put: one new segment, whose block id the model records.
  void put_cells(const std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::optional<Val>>>& cells,
                 uint8_t lane = 0) {
    std::vector<CellInput> in;
    for (const auto& [uv, val] : cells) {
      CellInput c;
      c.u = Nat(uv.first);
      c.v = Nat(uv.second);
      if (val) {
        c.value = *val;
        c.type_code = static_cast<uint8_t>(val->is_str() ? codec::TypeCode::Utf8 : codec::TypeCode::U8);
      } else {
        c.tombstone = true;
      }
      in.push_back(std::move(c));
    }
    put(std::move(in), lane);
    auto it = db->sparse.find(LaneKey{Nat(1), lane});
    ASSERT_NE(it, db->sparse.end());
    auto all = it->second.segments.collect_block_order(db->source<SparseSegment>());
    ASSERT_TRUE(all);
    std::vector<uint64_t> fresh;
    for (const auto& s : *all) {
      if (seen.insert(s.block_id).second) fresh.push_back(s.block_id);
    }
    ASSERT_EQ(fresh.size(), 1u);
    for (const auto& [uv, val] : cells) model[lane][uv] = Want{val, fresh[0]};
  }

  // Several overlapping segments: values short and long, None, tombstones.
  void fill(uint8_t lane, uint64_t puts, uint64_t salt) {
    for (uint64_t k = 0; k < puts; ++k) {
      std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::optional<Val>>> cells;
      for (uint64_t i = 0; i < 12; ++i) {
        uint64_t u = 1 + (k * 3 + i * 7 + salt) % 20;
        uint64_t v = 1 + (i * 5 + k + salt) % 4;
        std::optional<Val> val;
        switch ((i + k + salt) % 5) {
          case 0:
            val = std::nullopt;
            break;  // deleted
          case 1:
            val = Val();
            break;
          case 2:
            val = Val::str(std::string(300 + k, char('a' + k % 26)));
            break;  // deferred decode
          default:
            val = Val::int_(static_cast<__int128>((k * 17 + i + salt) % 256));
            break;
        }
        bool dup = false;
        for (const auto& c : cells) dup |= c.first == std::make_pair(u, v);
        if (!dup) cells.push_back({{u, v}, val});
      }
      put_cells(cells, lane);
    }
  }

  // Drains the core and compares it with the model; with `from`, cells
  // below it (which segments reaching `from` still give) are left aside.
  void expect_model(Core& core, uint8_t lane, uint64_t from = 0) {
    Model got;
    std::optional<std::pair<uint64_t, uint64_t>> prev;
    for (;;) {
      auto c = core.next(*db);
      ASSERT_TRUE(c) << c.error().to_string();
      if (!*c) break;
      const MergedCell& m = **c;
      EXPECT_EQ((m.flags & sparse::kFlagTombstone) != 0, !m.value.has_value());
      std::pair<uint64_t, uint64_t> uv{*m.u.to_u64(), *m.v.to_u64()};
      if (prev) {
        EXPECT_LT(*prev, uv) << "out of order or repeated";
      }
      prev = uv;
      if (uv.first < from) continue;
      got[uv] = Want{m.value, m.block};
    }
    Model want;
    for (const auto& [uv, w] : model[lane]) {
      if (uv.first >= from) want[uv] = w;
    }
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [uv, w] : want) {
      SCOPED_TRACE(testing::Message() << "u " << uv.first << " v " << uv.second);
      auto it = got.find(uv);
      ASSERT_NE(it, got.end());
      EXPECT_EQ(it->second.block, w.block);
      ASSERT_EQ(it->second.value.has_value(), w.value.has_value());
      if (w.value) {
        EXPECT_TRUE(*it->second.value == *w.value);
      }
    }
  }
};

TEST(SparseMerge, NewestWinsAgreesWithModelInBothLanes) {
  MergeFx fx;
  ASSERT_TRUE(fx.db);
  fx.fill(0, 9, 0);
  fx.fill(1, 5, 3);
  for (uint8_t lane : {0, 1}) {
    for (bool check_stream : {true, false}) {
      SCOPED_TRACE(testing::Message() << "lane " << int(lane) << " check_stream " << check_stream);
      auto m = SparseMerge::new_from(*fx.db, Nat(1), lane, check_stream, std::nullopt);
      ASSERT_TRUE(m) << m.error().to_string();
      EXPECT_EQ(m->temp, nullptr);
      fx.expect_model(m->core, lane);
    }
  }
}

// Cells (u, v) for u in [u_from, u_to] and v in [1, vs]: integers, with
// deletions and short texts mixed in by `salt`.
std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::optional<Val>>> cell_span(uint64_t u_from, uint64_t u_to,
                                                                                uint64_t vs, uint64_t salt) {
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::optional<Val>>> out;
  for (uint64_t u = u_from; u <= u_to; ++u)
    for (uint64_t v = 1; v <= vs; ++v) {
      std::optional<Val> val = Val::int_(static_cast<__int128>((u * 31 + v + salt) % 200));
      if ((u + v + salt) % 11 == 0) val = std::nullopt;
      if ((u + v + salt) % 13 == 0) val = Val::str(std::string(2 + v % 5, 'x'));
      out.push_back({{u, v}, val});
    }
  return out;
}

// Stretches where one segment is open alone (records longer than a parse
// batch among them) alternate with overlaps that start and end inside a
// record of the lone segment's u range.
TEST(SparseMerge, LoneSegmentsAndOverlapsAgreeWithModel) {
  MergeFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_cells(cell_span(1, 6, 150, 0));     // alone, 150 cells a record
  fx.put_cells(cell_span(4, 4, 90, 1));      // inside one record of the first
  fx.put_cells(cell_span(4, 5, 10, 7));      // three deep at u 4
  fx.put_cells(cell_span(20, 23, 70, 2));    // alone again
  fx.put_cells(cell_span(23, 25, 3, 3));     // from its last u on
  fx.put_cells(cell_span(40, 40, 200, 4));   // one long record, alone
  fx.put_cells(cell_span(40, 40, 1, 5));     // its first cell overwritten
  fx.put_cells(cell_span(50, 52, 2, 6));     // alone at the end
  for (bool check_stream : {true, false}) {
    SCOPED_TRACE(testing::Message() << "check_stream " << check_stream);
    auto m = SparseMerge::new_from(*fx.db, Nat(1), 0, check_stream, std::nullopt);
    ASSERT_TRUE(m) << m.error().to_string();
    fx.expect_model(m->core, 0);
  }
  // Through runs: with a fan-in of two the segments spill in pairs, and
  // the runs, which barely overlap, are merged mostly one at a time.
  const std::string runs_dir = (fx.dir.path() / "runs").string();
  std::filesystem::create_directory(runs_dir);
  auto spilled = build(*fx.db, Nat(1), 0, fx.db->next_block_id - 1, std::nullopt, true, {runs_dir}, 2);
  ASSERT_TRUE(spilled) << spilled.error().to_string();
  EXPECT_NE(spilled->temp, nullptr);
  fx.expect_model(spilled->core, 0);
}

// With stored values: taking the queued cells of a lone segment in bulk
// (one of them, or all) gives the cells one call at a time gives, and
// same_u() never claims the u of the cell before for a new u.
TEST(SparseMerge, QueuedCellsTakenInBulkGiveTheSameCells) {
  MergeFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_cells(cell_span(1, 6, 150, 0));   // records longer than a parse batch
  fx.put_cells(cell_span(4, 4, 90, 1));    // an overlap inside one of them
  fx.put_cells(cell_span(20, 30, 3, 2));   // short records, alone
  fx.put_cells(cell_span(40, 40, 1, 5));   // a lone cell at the end

  struct Got {
    uint64_t u, v, block;
    std::vector<uint8_t> stored;  // empty for a decoded value
    bool operator==(const Got&) const = default;
  };
  enum class Bulk { None, One, All };
  auto walk = [&](Bulk bulk) {
    std::vector<Got> out;
    auto m = SparseMerge::new_from(*fx.db, Nat(1), 0, true, std::nullopt);
    EXPECT_TRUE(m) << m.error().to_string();
    if (!m) return out;
    m->core.stored_values_ = true;
    MergedCell c;
    std::optional<uint64_t> prev_u;
    for (;;) {
      auto got = m->core.next_into(*fx.db, c);
      EXPECT_TRUE(got) << got.error().to_string();
      if (!got || !*got) break;
      const uint64_t u = *c.u.to_u64();
      if (m->core.same_u()) {
        EXPECT_EQ(prev_u, u) << "v " << *c.v.to_u64();
      }
      prev_u = u;
      out.push_back(Got{u, *c.v.to_u64(), c.block,
                        c.stored ? std::vector<uint8_t>(c.stored_view.begin(), c.stored_view.end())
                                 : std::vector<uint8_t>()});
      const Core::Queued q = m->core.queued();
      if (bulk == Bulk::None || q.heads.empty()) continue;
      const size_t n = bulk == Bulk::One ? 1 : q.heads.size();
      for (size_t i = 0; i < n; ++i) {
        const Head& h = q.heads[i];
        std::vector<uint8_t> stored;
        if (h.stored) {
          const uint8_t* at = q.stream->stored_in_window(h);
          EXPECT_NE(at, nullptr);
          if (at) stored.assign(at, at + (h.value_end - h.value_start));
        }
        // A decoded value is compared through the plain walk's record only.
        out.push_back(Got{*q.u->to_u64(), *h.v.to_u64(), c.block, h.stored ? stored : std::vector<uint8_t>()});
      }
      auto skipped = m->core.skip_queued(*fx.db, n);
      EXPECT_TRUE(skipped) << skipped.error().to_string();
    }
    return out;
  };
  const std::vector<Got> plain = walk(Bulk::None);
  ASSERT_FALSE(plain.empty());
  size_t with_bytes = 0;
  for (const Got& g : plain) with_bytes += !g.stored.empty();
  EXPECT_GT(with_bytes, plain.size() / 2);
  for (Bulk bulk : {Bulk::One, Bulk::All}) {
    SCOPED_TRACE(static_cast<int>(bulk));
    EXPECT_TRUE(walk(bulk) == plain);
  }
}

TEST(SparseMerge, StartInTheMiddleAndMissingIndex) {
  MergeFx fx;
  ASSERT_TRUE(fx.db);
  fx.fill(0, 8, 1);
  for (uint64_t from : {2, 9, 20, 21}) {
    SCOPED_TRACE(from);
    auto m = SparseMerge::with_temp_dir_from(*fx.db, Nat(1), 0, fx.dir.path().string(), Nat(from));
    ASSERT_TRUE(m) << m.error().to_string();
    fx.expect_model(m->core, 0, from);
  }
  // No index for lane 3: ends at once.
  auto m = SparseMerge::new_from(*fx.db, Nat(1), 3, true, std::nullopt);
  ASSERT_TRUE(m);
  auto c = m->core.next(*fx.db);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST(SparseMerge, BlocksAppendedAfterSetUpAreNotMerged) {
  MergeFx fx;
  ASSERT_TRUE(fx.db);
  fx.fill(0, 4, 2);
  Model before = fx.model[0];
  auto m = SparseMerge::new_from(*fx.db, Nat(1), 0, true, std::nullopt);
  ASSERT_TRUE(m);
  fx.put_cells({{{1, 1}, Val::int_(77)}, {{30, 2}, Val::int_(78)}});
  fx.model[0] = before;
  fx.expect_model(m->core, 0);
}

TEST(SparseMerge, SpillGivesTheSameResultAndLeavesNoFile) {
  MergeFx fx;
  ASSERT_TRUE(fx.db);
  fx.fill(0, 11, 4);
  fx.fill(1, 3, 5);
  const std::string runs_dir = (fx.dir.path() / "runs").string();
  std::filesystem::create_directory(runs_dir);
  const uint64_t limit = fx.db->next_block_id - 1;
  // Fan-in 3: four batch runs, regrouped once; 2: several regroupings;
  // 1 merges as 2 (one at a time would never finish).
  for (size_t fan_in : {3, 2, 1, 64}) {
    for (uint64_t from : {0, 7}) {
      SCOPED_TRACE(testing::Message() << "fan_in " << fan_in << " from " << from);
      std::optional<Nat> f;
      if (from) f = Nat(from);
      auto m = build(*fx.db, Nat(1), 0, limit, f, true, {runs_dir}, fan_in);
      ASSERT_TRUE(m) << m.error().to_string();
      EXPECT_EQ(m->temp != nullptr, fan_in < 64);
      EXPECT_TRUE(std::filesystem::is_empty(runs_dir));
      fx.expect_model(m->core, 0, from);
    }
  }
  // Eleven segments overlap at u 1..20: a fan-in of eleven does not spill, ten does.
  for (size_t fan_in : {11, 10}) {
    auto m = build(*fx.db, Nat(1), 0, limit, std::nullopt, false, {runs_dir}, fan_in);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->temp != nullptr, fan_in == 10);
    fx.expect_model(m->core, 0);
  }
  auto lane1 = build(*fx.db, Nat(1), 1, limit, std::nullopt, false, {runs_dir}, 2);
  ASSERT_TRUE(lane1);
  fx.expect_model(lane1->core, 1);
  EXPECT_TRUE(std::filesystem::is_empty(runs_dir));
}

// A damaged block stops the merge with the segment stream's error, on the
// direct path and while batches spill.
TEST(SparseMerge, DamagedBlockFails) {
  MergeFx fx;
  ASSERT_TRUE(fx.db);
  fx.fill(0, 4, 0);
  auto it = fx.db->sparse.find(LaneKey{Nat(1), 0});
  ASSERT_NE(it, fx.db->sparse.end());
  auto segs = it->second.segments.collect_block_order(fx.db->source<SparseSegment>());
  ASSERT_TRUE(segs);
  const SparseSegment& victim = (*segs)[1];
  // The last payload byte: a cell value byte or the end of a group.
  db_test::flip_byte(*fx.db, victim.payload_off + victim.payload_len - 1, 0x5A);
  const uint64_t limit = fx.db->next_block_id - 1;
  for (size_t fan_in : {kMaxFanIn, size_t{2}}) {
    for (bool check_stream : {true, false}) {
      SCOPED_TRACE(testing::Message() << "fan_in " << fan_in << " check_stream " << check_stream);
      auto m = build(*fx.db, Nat(1), 0, limit, std::nullopt, check_stream, {fx.dir.path().string()}, fan_in);
      std::optional<error::Error> err;
      if (!m) {
        err = m.error();
      } else {
        for (;;) {
          auto c = m->core.next(*fx.db);
          if (!c) {
            err = c.error();
            break;
          }
          if (!*c) break;
        }
      }
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->kind(), error::Kind::Corruption) << err->to_string();
    }
  }
}

TEST(SparseMerge, SpillFolderErrors) {
  MergeFx fx;
  ASSERT_TRUE(fx.db);
  fx.fill(0, 3, 0);
  const uint64_t limit = fx.db->next_block_id - 1;
  auto none = build(*fx.db, Nat(1), 0, limit, std::nullopt, true, {}, 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no directory for temporary merge runs");
  const std::string missing = (fx.dir.path() / "missing").string();
  auto bad = build(*fx.db, Nat(1), 0, limit, std::nullopt, true, {missing}, 2);
  EXPECT_FALSE(bad);
  // A failing first folder falls back to the next.
  auto ok = build(*fx.db, Nat(1), 0, limit, std::nullopt, true, {missing, fx.dir.path().string()}, 2);
  ASSERT_TRUE(ok) << ok.error().to_string();
  fx.expect_model(ok->core, 0);
}

}  // namespace
}  // namespace orvdb::db::merge
