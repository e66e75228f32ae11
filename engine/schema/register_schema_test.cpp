/*
 * Runs extension filing, the dense segment check and the shape and realm lookups against a
 * database made in a temporary directory. Small builders make the extensions, shapes and segments.
 * Shapes go straight into the handle's map, while segments come in through register_segment or as
 * bare ids in a lane's shape set. Results are compared as text through outcome, so the exact
 * wording of the errors is part of what is tested.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/schema/defs.h"
#include "engine/schema/db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using lifecycle_test::outcome;
using nat::Nat;
using val::Val;

schema::ExtensionDef ext(uint64_t realm, uint64_t v, std::string name) {
  auto e = schema::ExtensionDef::make(Nat(realm), Nat(v), "u8", std::move(name), Val(), "");
  EXPECT_TRUE(e);
  return *e;
}

schema::ShapeDef shape(uint64_t id, uint64_t realm) {
  auto s = schema::ShapeDef::make(id, Nat(realm), "s", {}, "");
  EXPECT_TRUE(s);
  return *s;
}

// Covers ten u values, lo to lo + 9 inclusive, which is why count is 10. The offset follows from
// the block id, so block 3 lies at 8192 + 64 * 3 = 8384, the byte the expected messages quote.
DenseSegment seg(uint64_t realm, uint64_t shape_id, uint64_t block_id, uint64_t lo) {
  DenseSegment s;
  s.realm = Nat(realm);
  s.u_start = lo;
  s.u_end = lo + 9;
  s.count = 10;
  s.shape = shape_id;
  s.block_id = block_id;
  s.block_off = 8192 + 64 * block_id;
  s.payload_off = s.block_off + 32;
  s.table_off = s.payload_off + 12;
  s.table_end = s.table_off + 44;
  s.payload_len = 100;
  return s;
}

// The order of the members matters: db is opened on dir's path, and being declared last it is
// destroyed first, while the directory object still exists.
struct RegFx {
  orvtest::TempDir dir;
  std::unique_ptr<Db> db = db_test::make_db<db::Db>(dir.path());
};

TEST(RegisterSchema, InstallExtensionRenames) {
  RegFx fx;
  fx.db->install_extension(ext(7, 12, "a"));
  EXPECT_EQ(fx.db->extension_names.at(RealmName{Nat(7), "a"}), Nat(12));
  fx.db->install_extension(ext(7, 12, "b"));
  // A size of one shows that "a" was removed, not merely joined by "b".
  EXPECT_EQ(fx.db->extension_names.size(), 1u);
  EXPECT_EQ(fx.db->extension_names.at(RealmName{Nat(7), "b"}), Nat(12));
  EXPECT_EQ(fx.db->extensions.at({Nat(7), Nat(12)}).name, "b");
  // Without a name the old one goes and none comes.
  fx.db->install_extension(ext(7, 12, ""));
  EXPECT_TRUE(fx.db->extension_names.empty());
  EXPECT_EQ(fx.db->extensions.size(), 1u);
  // The extension itself stays filed, and its field takes a name built from v.
  EXPECT_EQ(fx.db->extensions.at({Nat(7), Nat(12)}).field.name, "v12");
}

TEST(RegisterSchema, InstallExtensionKeepsNamesOfOtherFields) {
  RegFx fx;
  fx.db->install_extension(ext(7, 12, "a"));
  // A later extension takes the name over.
  fx.db->install_extension(ext(7, 13, "a"));
  EXPECT_EQ(fx.db->extension_names.at(RealmName{Nat(7), "a"}), Nat(13));
  // Renaming v12 must not drop the name that now belongs to v13.
  fx.db->install_extension(ext(7, 12, "c"));
  // The replaced v12 was still called "a", but that entry now points to 13, so the comparison with
  // v keeps it from being erased.
  EXPECT_EQ(fx.db->extension_names.at(RealmName{Nat(7), "a"}), Nat(13));
  EXPECT_EQ(fx.db->extension_names.at(RealmName{Nat(7), "c"}), Nat(12));
  // The same name in another realm is another entry.
  fx.db->install_extension(ext(8, 12, "c"));
  EXPECT_EQ(fx.db->extension_names.size(), 3u);
  EXPECT_EQ(fx.db->extensions.size(), 3u);
}

TEST(RegisterSchema, SegmentPlausibility) {
  struct Case {
    const char* what;
    std::function<void(Db&)> setup;
    std::string want;
  };
  // In the two cases about runs no segment is registered, so the error comes from the lane's shape
  // set and can name only the realm, not a block.
  const std::vector<Case> cases = {
      {"no dense data", [](Db&) {}, "<ok>"},
      {"known shapes",
       [](Db& db) {
         ASSERT_TRUE(db.register_segment(seg(5, 1, 3, 1)));
         ASSERT_TRUE(db.register_segment(seg(6, 2, 4, 1)));
       },
       "<ok>"},
      {"unknown shape", [](Db& db) { ASSERT_TRUE(db.register_segment(seg(5, 9, 3, 1))); },
       "Corruption: DATA block 3 (byte 8384) refers to unknown shape 9"},
      {"shape of another realm",
       [](Db& db) {
         ASSERT_TRUE(db.register_segment(seg(5, 1, 3, 1)));
         // Starts at 11 because the segment before it covers u 1 to 10.
         ASSERT_TRUE(db.register_segment(seg(5, 2, 4, 11)));
       },
       "Corruption: DATA block 4 (byte 8448): realm 5 does not match realm 6 of shape 2"},
      // Segments that lie only in directory runs leave their shape in the set.
      {"unknown shape in runs", [](Db& db) { db.dense[LaneKey{Nat(5), 1}].shapes.insert(4); },
       "Corruption: DATA segments of realm 5 refer to unknown shape 4"},
      {"shape of another realm in runs", [](Db& db) { db.dense[LaneKey{Nat(5), 0}].shapes = {1, 2}; },
       "Corruption: DATA segments of realm 5 refer to shape 2 of realm 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case keeps the segments of one case out of the next.
    RegFx fx;
    fx.db->shapes.emplace(1, shape(1, 5));
    fx.db->shapes.emplace(2, shape(2, 6));
    c.setup(*fx.db);
    EXPECT_EQ(outcome(fx.db->check_segment_plausibility()), c.want);
  }
}

TEST(RegisterSchema, ShapeOfAndHasRealm) {
  RegFx fx;
  fx.db->shapes.emplace(1, shape(1, 5));
  auto s = fx.db->shape_of(1);
  ASSERT_EQ(outcome(s), "<ok>");
  // Comparing addresses proves that the lookup hands out the map's own entry, not a copy.
  EXPECT_EQ(*s, &fx.db->shapes.at(1));
  EXPECT_EQ(outcome(fx.db->shape_of(4)), "Corruption: shape 4 of the DATA segment missing");

  // Shape 1 names realm 5, yet that does not make the realm exist; only create_realm does.
  EXPECT_FALSE(fx.db->has_realm(Nat(5)));
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(5), "", "", std::nullopt, Nat(0))), "<ok>");
  EXPECT_TRUE(fx.db->has_realm(Nat(5)));
  EXPECT_FALSE(fx.db->has_realm(Nat(6)));
}

}  // namespace
}  // namespace orvdb::db
