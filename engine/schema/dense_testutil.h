// Test helpers for dense records: a created database in a temporary folder
// with realm 1 (BASE/reserve v1..v10), two shapes and one extension, all
// committed, into which tests put record batches without committing, plus the registered
// DATA segments of a lane and the payload of a block.
//
//   shape 1 (the realm's default): v1 id u32, v2 title utf8,
//     v3 state u8 enum {off 0, on 1, busy 2}, v4 score f32, v5 data bytes,
//     v6 big varuint, v7 delta i16, v8 ok bool
//   shape 2: v1 id u32, v2 title utf8, v9 tag utf8 (lacks v3..v8)
//   extension v12 "note" utf8
//
// Only for tests. A setup step the engine refuses fails the test; tests
// check `db` before use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/dense.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::dense_test {

inline constexpr uint64_t kShape1 = 1;
inline constexpr uint64_t kShape2 = 2;
inline constexpr uint64_t kNoteV = 12;

inline codec::FieldDef field(uint64_t v, std::string name, codec::TypeCode type,
                             std::optional<codec::EnumTable> enum_ = std::nullopt) {
  codec::FieldDef f;
  f.v = nat::Nat(v);
  f.name = std::move(name);
  f.type = type;
  f.enum_ = std::move(enum_);
  return f;
}

inline std::vector<codec::FieldDef> shape1_fields() {
  using T = codec::TypeCode;
  return {field(1, "id", T::U32),
          field(2, "title", T::Utf8),
          field(3, "state", T::U8, codec::EnumTable{{"off", 0}, {"on", 1}, {"busy", 2}}),
          field(4, "score", T::F32),
          field(5, "data", T::Bytes),
          field(6, "big", T::VarUint),
          field(7, "delta", T::I16),
          field(8, "ok", T::Bool)};
}

inline std::vector<codec::FieldDef> shape2_fields() {
  using T = codec::TypeCode;
  return {field(1, "id", T::U32), field(2, "title", T::Utf8), field(9, "tag", T::Utf8)};
}

// A shape-1 row; `k` varies every field.
inline std::vector<val::Val> row1(int64_t k) {
  return {val::Val(k),
          val::Val("t" + std::to_string(k)),
          val::Val(k % 2 == 0 ? "on" : "off"),
          val::Val(static_cast<double>(k) + 0.5),
          val::Val(val::Bytes{static_cast<uint8_t>(k & 0xff)}),
          val::Val(k * 1000),
          val::Val(-k),
          val::Val(k % 3 == 0)};
}

// A shape-2 row.
inline std::vector<val::Val> row2(int64_t k) {
  return {val::Val(k), val::Val("s" + std::to_string(k)), val::Val("tag" + std::to_string(k))};
}

// Whether the block at `off` is known to have passed its checks.
inline bool verified(db::Db& db, uint64_t off) {
  db::CacheGuard g(*db.caches);
  return g->blocks.verified_set().contains(off);
}

inline db::dense::DenseRows rows_of(std::vector<std::vector<val::Val>> rows) {
  return db::dense::DenseRows{db::dense::DenseRows::Rows{std::move(rows)}};
}

// `n` shape-1 rows row1(first) .. row1(first + n - 1).
inline db::dense::DenseRows rows1(int64_t first, int64_t n) {
  std::vector<std::vector<val::Val>> rows;
  for (int64_t k = first; k < first + n; ++k) rows.push_back(row1(k));
  return rows_of(std::move(rows));
}

struct DenseFx {
  orvtest::TempDir dir;
  db::Db::Handle db = lifecycle_test::create_db(dir);

  DenseFx() {
    if (!db) return;
    using lifecycle_test::outcome;
    const nat::Nat r(1);
    EXPECT_EQ(outcome(db->create_realm(r, "r1", "", std::nullopt, nat::Nat(10))), "<ok>");
    EXPECT_EQ(outcome(db->create_shape(kShape1, r, "s1", shape1_fields(), "")), "<ok>");
    EXPECT_EQ(outcome(db->create_shape(kShape2, r, "s2", shape2_fields(), "")), "<ok>");
    EXPECT_EQ(outcome(db->set_realm_default_shape(r, kShape1)), "<ok>");
    EXPECT_EQ(outcome(db->define_extension(r, nat::Nat(kNoteV), "utf8", "note", val::Val(), "", false)), "<ok>");
    EXPECT_EQ(lifecycle_test::message(db->commit()), "<ok>");
  }

  // Puts a batch into realm 1 without a commit; fails the test (and answers
  // None) when the engine refuses.
  val::Val put(uint64_t u_start, const db::dense::DenseRows& rows, std::optional<uint64_t> shape = std::nullopt,
               uint8_t lane = 0, const std::vector<db::dense::ExtRow>& exts = {}) {
    auto r = db->put_dense_batch(nat::Nat(1), nat::Nat(u_start), rows, shape, exts, lane, false);
    if (!r) {
      ADD_FAILURE() << "put_dense_batch u" << u_start << ": " << r.error().to_string();
      return val::Val();
    }
    return std::move(*r);
  }
  val::Val put_rows(uint64_t u_start, std::vector<std::vector<val::Val>> rows,
                    std::optional<uint64_t> shape = std::nullopt, uint8_t lane = 0) {
    return put(u_start, rows_of(std::move(rows)), shape, lane);
  }

  // Puts sparse cells into realm 1 without a commit.
  void put_cells(std::vector<db::sparse::CellInput> cells, uint8_t lane = 0) {
    auto r = db->put_points(nat::Nat(1), std::move(cells), lane, false, 10000);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // The DATA segments registered for (realm 1, lane), in block order.
  std::vector<db::DenseSegment> segments(uint8_t lane = 0) {
    auto it = db->dense.find(db::LaneKey{nat::Nat(1), lane});
    if (it == db->dense.end()) return {};
    auto r = it->second.segments.collect_block_order(db->source<db::DenseSegment>());
    if (!r) {
      ADD_FAILURE() << "segments: " << r.error().to_string();
      return {};
    }
    return std::move(*r);
  }

  // The verified payload of the block at `block_off`.
  std::vector<uint8_t> payload(uint64_t block_off) {
    auto p = db->block_payload(block_off);
    if (!p) {
      ADD_FAILURE() << "payload @" << block_off << ": " << p.error().to_string();
      return {};
    }
    return **p;
  }

  // The bytes of record u of a segment, cut from the block's payload.
  std::vector<uint8_t> record_bytes(const db::DenseSegment& seg, uint64_t u) {
    const std::vector<uint8_t> p = payload(seg.block_off);
    const uint64_t k = u - seg.u_start.to_u64().value_or(0);
    const size_t table = seg.table_off - seg.payload_off;
    auto at = [&](uint64_t i) {
      size_t o = table + 4 * i;
      return static_cast<size_t>(p[o]) | static_cast<size_t>(p[o + 1]) << 8 | static_cast<size_t>(p[o + 2]) << 16 |
             static_cast<size_t>(p[o + 3]) << 24;
    };
    const size_t area = seg.table_end - seg.payload_off;
    if (k >= seg.count || area > p.size()) {
      ADD_FAILURE() << "record u" << u << " outside the segment";
      return {};
    }
    return {p.begin() + static_cast<ptrdiff_t>(area + at(k)), p.begin() + static_cast<ptrdiff_t>(area + at(k + 1))};
  }
};

}  // namespace orvdb::dense_test
