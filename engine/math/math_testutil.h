// Test helpers for MATH layouts: a compiled mapping and layout spec, a
// state in each form, targets, and the texts results are compared by.
//
// Only for tests. A helper whose input the engine refuses fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/math/math_state.h"
#include "engine/math/mathexpr_map.h"
#include "engine/math/mathlayout.h"

namespace orvdb::db::math::testutil {

inline mathexpr::MathMapLayoutSpec spec(const std::string& name = "grid", int64_t limit = 4096,
                                        const std::string& u = "x + 1") {
  auto map = mathexpr::MathMap::compile("m", {"x", "y"}, val::Val(0), u, "y * 2", mathexpr::default_realm_span());
  EXPECT_TRUE(map) << map.error().to_string();
  auto s = mathexpr::MathMapLayoutSpec::make(name, map ? *map : mathexpr::MathMap{}, big::BigInt(limit), "");
  EXPECT_TRUE(s) << s.error().to_string();
  return s ? *s : mathexpr::MathMapLayoutSpec{};
}

inline mathlayout::MathRealmExtent extent(int64_t ls, int64_t le, int64_t ps, int64_t pe) {
  auto e = mathlayout::MathRealmExtent::make(big::BigInt(ls), big::BigInt(le), big::BigInt(ps), big::BigInt(pe));
  EXPECT_TRUE(e) << e.error().to_string();
  return e ? *e : mathlayout::MathRealmExtent{};
}

// Extents as "[ls..le->ps..pe]" each, in list order.
inline std::string show(const std::vector<mathlayout::MathRealmExtent>& list) {
  std::string s;
  for (const mathlayout::MathRealmExtent& e : list)
    s += "[" + e.logical_start.to_string() + ".." + e.logical_end.to_string() + "->" + e.physical_start.to_string() +
         ".." + e.physical_end.to_string() + "]";
  return s;
}

inline void expect_error(const error::Error& e, error::Kind kind, const std::string& message) {
  EXPECT_EQ(e.kind(), kind) << e.debug();
  EXPECT_EQ(e.to_string(), message);
}

// The JSON text of a value, "<bytes>" when it has none.
inline std::string json(const val::Val& v) { return v.to_json().value_or("<bytes>"); }

// The realm map of a layout over the spec's mapping.
inline mathlayout::MathRealmMap realm_map(uint64_t id, const mathexpr::MathMapLayoutSpec& s,
                                          std::vector<mathlayout::MathRealmExtent> extents = {}) {
  auto m = mathlayout::MathRealmMap::make(big::BigInt::from_u64(id), s.mapping.fingerprint(), std::move(extents),
                                          s.realm_auto_limit);
  EXPECT_TRUE(m) << m.error().to_string();
  return m ? *m : mathlayout::MathRealmMap{};
}

// A valid state: frozen exactly when it maps realms.
inline MathLayoutState layout_state(uint64_t id, std::vector<mathlayout::MathRealmExtent> extents = {},
                                    const std::string& name = "grid") {
  mathexpr::MathMapLayoutSpec s = spec(name);
  const bool frozen = !extents.empty();
  auto st = MathLayoutState::make(id, s, realm_map(id, s, std::move(extents)), "f64", frozen, 3,
                                  frozen ? std::optional<uint64_t>(5) : std::nullopt);
  EXPECT_TRUE(st) << st.error().to_string();
  return st ? *st : MathLayoutState{};
}

inline mathexpr::MathMapTarget target(int64_t realm, int64_t u, int64_t v, int64_t side = 0) {
  mathexpr::MathMapTarget t;
  t.logical_realm = big::BigInt(realm);
  t.u = big::BigInt(u);
  t.v_local = big::BigInt(v);
  t.side = side;
  t.global_v = (big::BigInt(realm) - big::BigInt(1)) * mathexpr::default_realm_span() + big::BigInt(v);
  return t;
}

}  // namespace orvdb::db::math::testutil

#include "engine/math/math_db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "testing/testing.h"

namespace orvdb::db::math::testutil {

// A created database with this layer's hook entries, realm 1 defined and
// committed.
struct DbFx {
  orvtest::TempDir dir;
  std::string path = lifecycle_test::db_path(dir);
  Db::Handle db = [] {
    static const bool registered = (register_hooks(), true);
    (void)registered;
    return Db::Handle();
  }();

  DbFx() {
    db = lifecycle_test::create_db(dir);
    if (!db) return;
    EXPECT_TRUE(db->create_realm(nat::Nat(1), "r1", "", std::nullopt, nat::Nat(0)));
    EXPECT_TRUE(db->commit());
  }

  // Closes without a commit and opens the file again; the open's error, if
  // any.
  Result<void> reopen() {
    if (db) {
      auto closed = db->close(false);
      if (!closed) return fail(std::move(closed).error());
      db.reset();
    }
    auto r = Db::open_with(path, lifecycle_test::open_options(false));
    if (!r) return fail(std::move(r).error());
    db = std::move(*r);
    return {};
  }

  const MathLayoutState& layout(uint64_t id) { return state(*db).math_layouts.at(id); }

  // Creates a layout (committed) and returns its id.
  uint64_t create(const std::string& name = "grid", int64_t limit = 4096, const char* type = "f64") {
    auto r = create_math_layout(*db, spec(name, limit), std::nullopt, type, true);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->layout_id : 0;
  }
};

inline std::vector<std::pair<mathexpr::MathMapTarget, val::Val>> batch(
    std::vector<std::pair<mathexpr::MathMapTarget, val::Val>> items) {
  return items;
}

}  // namespace orvdb::db::math::testutil
