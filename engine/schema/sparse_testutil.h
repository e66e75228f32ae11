// Test helpers for sparse cells: a created database in a temporary folder
// with realm 1 (no layouts, no shapes), into which tests put cells without
// committing.
//
// Only for tests. A creation the engine refuses fails the test and leaves
// `db` null; tests check it before use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/defs.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::sparse_test {

// A cell with a value (type 0: the field resolution decides).
inline db::sparse::CellInput cell(uint64_t u, uint64_t v, val::Val value, uint8_t type_code = 0) {
  // Assigned, not moved into the aggregate: g++ 12 takes that move for a read
  // of uninitialized variant storage (-Wmaybe-uninitialized).
  db::sparse::CellInput c{nat::Nat(u), nat::Nat(v), val::Val(), false, type_code};
  c.value = std::move(value);
  return c;
}
inline db::sparse::CellInput cell(uint64_t u, uint64_t v, val::Val value, codec::TypeCode type) {
  return cell(u, v, std::move(value), static_cast<uint8_t>(type.code));
}
inline db::sparse::CellInput tomb(uint64_t u, uint64_t v) {
  return db::sparse::CellInput{nat::Nat(u), nat::Nat(v), val::Val(), true, 0};
}
// The same at addresses of any size; a tombstone may carry a type.
inline db::sparse::CellInput cell(nat::Nat u, nat::Nat v, val::Val value, uint8_t type_code = 0) {
  db::sparse::CellInput c{std::move(u), std::move(v), val::Val(), false, type_code};
  c.value = std::move(value);
  return c;
}
inline db::sparse::CellInput tomb(nat::Nat u, nat::Nat v, uint8_t type_code = 0) {
  return db::sparse::CellInput{std::move(u), std::move(v), val::Val(), true, type_code};
}

// The type code byte of a utf8 cell.
inline constexpr uint8_t kUtf8 = 14;

// "-" for no cell, "X" for a tombstone, else the value's repr.
inline std::string show(const std::optional<db::SVal>& s) {
  if (!s) return "-";
  return s->tombstone ? "X" : s->value.py_repr();
}

// Stand-ins for the MATH and index layers, kept on the handle (in its MATH
// slot) with a copy of the handle's hook table: the tests of the layers below
// see those layers only through the hook entries, and these answer them.
// Claims survive roll-backs (they are test set-up); states pass through the
// schema snapshot as the MATH layer's do; index creations are recorded until
// the next commit.
struct FakeUpper final : db::Part {
  db::Hooks hooks;
  std::map<uint64_t, std::pair<nat::Nat, nat::Nat>> claims;  // layout -> realms [first, last]
  std::map<uint64_t, val::Val> states;                       // layout -> state value
  bool bypass = false;
  std::set<uint64_t> created;
};

inline FakeUpper* find_fake(const db::StorageDb& d) {
  return dynamic_cast<FakeUpper*>(db::Db::of(d).math_part.get());
}

// The handle's stand-ins, installed on first use.
inline FakeUpper& fake_upper(db::Db& db) {
  if (auto* f = dynamic_cast<FakeUpper*>(db.math_part.get())) return *f;
  auto f = std::make_unique<FakeUpper>();
  db::Hooks& h = f->hooks;
  h = *db.hooks;
  h.math_owner_of_realm = [](const db::StorageDb& d, const nat::Nat& realm) -> std::optional<uint64_t> {
    if (const FakeUpper* m = find_fake(d)) {
      for (const auto& [id, range] : m->claims)
        if (range.first <= realm && realm <= range.second) return id;
    }
    return std::nullopt;
  };
  h.math_bypass = [](const db::StorageDb& d) {
    const FakeUpper* m = find_fake(d);
    return m && m->bypass;
  };
  h.math_has_layout = [](const db::StorageDb& d, uint64_t id) {
    const FakeUpper* m = find_fake(d);
    return m && m->claims.contains(id);
  };
  h.math_export = [](const db::StorageDb& d) {
    val::List out;
    if (const FakeUpper* m = find_fake(d))
      for (const auto& [id, state] : m->states) out.push_back(state);
    return out;
  };
  h.math_import = [](db::StorageDb& d, const val::List& states) -> Result<void> {
    FakeUpper* m = find_fake(d);
    for (const val::Val& item : states) {
      ORV_ASSIGN(uint64_t id, schema::req_id(item, "layout_id"));
      if (m) m->states.insert_or_assign(id, item);
    }
    return {};
  };
  h.math_reset = [](db::StorageDb& d) {
    if (FakeUpper* m = find_fake(d)) m->states.clear();
  };
  h.index_created = [](db::StorageDb& d, uint64_t id) {
    if (FakeUpper* m = find_fake(d)) m->created.insert(id);
  };
  h.after_commit = [](db::StorageDb& d) {
    if (FakeUpper* m = find_fake(d)) m->created.clear();
  };
  db.hooks = &f->hooks;
  FakeUpper& ref = *f;
  db.math_part = std::move(f);
  return ref;
}
inline FakeUpper& fake_math(db::Db& db) { return fake_upper(db); }
inline FakeUpper& fake_index(db::Db& db) { return fake_upper(db); }

// Makes MATH layout `layout_id` own the realms [first, last].
inline void claim_for_math(db::Db& db, uint64_t layout_id, uint64_t first, uint64_t last) {
  fake_math(db).claims[layout_id] = {nat::Nat(first), nat::Nat(last)};
}

struct RealmFx {
  orvtest::TempDir dir;
  db::Db::Handle db = lifecycle_test::create_db(dir);

  RealmFx() {
    if (db) {
      EXPECT_EQ(lifecycle_test::outcome(db->create_realm(nat::Nat(1), "r1", "", std::nullopt, nat::Nat(0))), "<ok>");
    }
  }

  // Puts cells into realm 1 without a commit.
  void put(std::vector<db::sparse::CellInput> cells, uint8_t lane = 0) {
    auto r = db->put_points(nat::Nat(1), std::move(cells), lane, false, 10000);
    ASSERT_TRUE(r) << r.error().to_string();
  }
};

}  // namespace orvdb::sparse_test
