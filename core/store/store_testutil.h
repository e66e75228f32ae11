// A store in a temporary folder with content realms defined, and the
// constants and digests the store's tests share. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::store_test {

// The content realm StoreFx defines unless told otherwise.
inline constexpr uint64_t R = 7;
// Version n of anchor a lies at v = a * S + n - 1.
inline constexpr uint64_t S = store::kAnchorStride;
// The text budget passed to the calls that take one.
inline constexpr uint64_t kBudget = store::kMaxTextBytes;

// Lower-case hex SHA-256 of a text.
inline std::string digest(std::string_view text) { return orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(text)); }

struct StoreFx {
  orvtest::TempDir dir;
  std::optional<store::Store> s;

  // The realms are defined in the engine only: no heads, no journal rows.
  explicit StoreFx(store::StoreRole role = store::StoreRole::local, std::vector<uint64_t> realms = {R}) {
    auto r = store::Store::create(dir / "s", role);
    EXPECT_TRUE(r) << r.error().to_string();
    s.emplace(std::move(*r));
    for (uint64_t realm : realms) {
      EXPECT_TRUE(s->db().create_realm(orvdb::nat::Nat(realm), "r" + std::to_string(realm), "", std::nullopt,
                                       orvdb::nat::Nat(0)));
    }
    EXPECT_TRUE(s->db().commit());
  }
  store::Store& st() { return *s; }

  // Writes a cell past every guard and commits (the way damaged or foreign
  // data arrives); none writes a deletion.
  void raw(uint64_t realm, uint64_t u, uint64_t v, model::Lane lane, std::optional<orvdb::val::Val> value) {
    std::vector<orvdb::db::sparse::CellInput> cells(1);
    cells[0].u = orvdb::nat::Nat(u);
    cells[0].v = orvdb::nat::Nat(v);
    if (value) {
      using T = orvdb::codec::TypeCode;
      cells[0].type_code = value->is_int() ? T::I64 : value->is_float() ? T::F64 : T::Utf8;
      cells[0].value = std::move(*value);
    } else {
      cells[0].tombstone = true;
    }
    auto r = s->db().put_points(orvdb::nat::Nat(realm), std::move(cells), lane.number(), true, 10000);
    EXPECT_TRUE(r) << r.error().to_string();
  }

  // The journal entries after `after` as "op R.. u.. v.. LANE" lines.
  std::vector<std::string> journal_after(uint64_t after) {
    auto r = s->journal_since(after, 1000);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(std::string(e.op.name()) + " " + e.addr.to_string());
    }
    return out;
  }
};

}  // namespace orvalin::store_test
