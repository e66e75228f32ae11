/*
 * Exercises the schema operations of a database handle: defining realms, shapes, BASE default
 * shapes, extensions and indexes, and resolving a field reference to its v. A test builds an
 * `OpsFx`, which owns a fresh database in a temporary folder, drives the handle through short
 * helpers and compares the text from `outcome` exactly, so both the kind and the wording of a
 * refusal are pinned. Beside the result, tests read the handle's maps, `schema_dirty` and the
 * decode cache to see what a call changed. Definitions build on each other: a realm comes before
 * its shapes, a shape before it becomes BASE, and an extension is judged against the BASE and
 * reserve in force.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/defs.h"
#include "engine/schema/db.h"
#include "engine/schema/defs_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using codec::FieldDef;
using codec::TypeCode;
using defs_test::fd;
using defs_test::N;
using lifecycle_test::outcome;
using nat::Nat;
using val::Val;

// 10^100 + 1 as decimal text (101 digits), the smallest number above the allowed range 1..10^100.
// It does not fit a native integer, so tests parse it into a `Nat` or a big integer.
const std::string k10_100_plus1 = "1" + std::string(99, '0') + "1";

// Fields v1..vn named f1..fn.
std::vector<FieldDef> base_fields(uint64_t n, TypeCode t = TypeCode::U32) {
  std::vector<FieldDef> out;
  // Numbering is contiguous from v1, which BASE demands: n = 3 gives f1, f2, f3 at v1..v3, and n =
  // 0 gives an empty list.
  for (uint64_t v = 1; v <= n; ++v) out.push_back(fd(v, "f" + std::to_string(v), t));
  return out;
}

// `dir` must stay declared before `db`: the database is created inside that folder, and members
// are destroyed in reverse order, so the handle goes away before the folder does.
struct OpsFx {
  orvtest::TempDir dir;
  std::unique_ptr<Db> db = db_test::make_db<db::Db>(dir.path());

  // Index creations are reported to the index layer; a stand-in records them.
  OpsFx() {
    // A fatal gtest assertion cannot be used in a constructor, so a null handle is merely skipped
    // here; a test that wants to stop on it has to assert `fx.db` itself.
    if (db) sparse_test::fake_index(*db);
  }

  // A failed ASSERT inside this or the next helpers returns from the helper alone; the test
  // records the failure and carries on. The generated name, "r1" for id 1, is compared by a later
  // test.
  void realm(uint64_t id, uint64_t reserve = 0) {
    ASSERT_EQ(outcome(db->create_realm(Nat(id), "r" + std::to_string(id), "", std::nullopt, Nat(reserve))), "<ok>");
  }
  // Takes the shape id first and the realm second, the reverse of `base` and `realm_with_base`.
  // The realm must exist already, or creation answers "realm missing".
  void shape(uint64_t id, uint64_t realm_id, std::vector<FieldDef> fields) {
    ASSERT_EQ(outcome(db->create_shape(id, Nat(realm_id), "s" + std::to_string(id), std::move(fields), "")), "<ok>");
  }
  void base(uint64_t realm_id, uint64_t shape_id) {
    ASSERT_EQ(outcome(db->set_realm_default_shape(Nat(realm_id), shape_id)), "<ok>");
  }
  // Realm `realm_id` whose BASE is shape `shape_id` with the fields.
  void realm_with_base(uint64_t realm_id, uint64_t shape_id, std::vector<FieldDef> fields, uint64_t reserve = 0) {
    // The order is forced: the shape needs its realm, and BASE accepts only a shape that belongs
    // to that realm.
    realm(realm_id, reserve);
    shape(shape_id, realm_id, std::move(fields));
    base(realm_id, shape_id);
  }
  // `redefine` stands before the enum value here but last in `define_extension`; mind the position
  // when passing an enum.
  Result<schema::ExtensionDef> ext(uint64_t realm_id, uint64_t v, std::string type, std::string name,
                                   bool redefine = false, Val enum_value = Val(), std::string desc = "") {
    return db->define_extension(Nat(realm_id), Nat(v), type, std::move(name), enum_value, std::move(desc), redefine);
  }
  // Leaves the tokenizer and ngram arguments unset; a test that needs one of them calls
  // `create_index_ext` directly.
  Result<schema::IndexDef> index(uint64_t id, uint64_t realm_id, std::string name, Val field, Val kind,
                                 Val options = Val(), std::optional<bool> casefold = std::nullopt) {
    return db->create_index_ext(id, Nat(realm_id), std::move(name), field, kind, options, std::nullopt, casefold,
                                std::nullopt, "");
  }
  // Plants one marker entry so that a later emptiness check shows whether an operation dropped the
  // cache. Plant it after the setup calls, since creating shapes and setting BASE clear it too.
  void fill_decode_cache() {
    CacheGuard g(*db->caches);
    g->field_meta["probe"] = nullptr;
  }
  bool decode_cache_empty() {
    CacheGuard g(*db->caches);
    return g->field_meta.empty();
  }
};

// ---- realms ----

TEST(SchemaOps, CreateRealmChecksAndDefinesLanes) {
  OpsFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t file_len = fx.db->storage.len();
  EXPECT_EQ(outcome(fx.db->create_realm(Nat(0), "z", "", std::nullopt, Nat(0))), "Value: realm_id must be > 0");
  // 2^63 is the first value past the limit, so this pins the exact edge.
  EXPECT_EQ(outcome(fx.db->create_realm(Nat(3), "r", "", uint64_t{1} << 63, Nat(0))),
            "Value: default_shape_id too large (max 2^63-1)");
  // The reserve is a position within the realm, so it is held to the same 10^100 limit as a v.
  EXPECT_EQ(outcome(fx.db->create_realm(Nat(3), "r", "", std::nullopt, N(k10_100_plus1))),
            "RealmLimit: Realm 3: local v limit reached. Allowed range is 1..10^100; use the next realm for further "
            "v positions.");
  // The three refusals above must come before any change: no dirty flag, no realm and no lane
  // entry.
  EXPECT_FALSE(fx.db->schema_dirty);
  EXPECT_TRUE(fx.db->realms.empty());
  EXPECT_TRUE(fx.db->lane_max_u.empty());

  // The default shape is not looked up.
  auto r = fx.db->create_realm(Nat(7), "seven", "d", uint64_t{99}, Nat(10));
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(r->default_shape_id, std::optional<uint64_t>(99));
  EXPECT_TRUE(fx.db->schema_dirty);
  EXPECT_EQ(fx.db->realms.at(Nat(7)).name, "seven");
  // Creation seeds lanes 0 and 1 with 0. `at` throws when an entry is absent, so these lines check
  // presence as well as value.
  EXPECT_EQ(fx.db->lane_max_u.at(LaneKey{Nat(7), 0}), Nat(0));
  EXPECT_EQ(fx.db->lane_max_u.at(LaneKey{Nat(7), 1}), Nat(0));
  // Schema blocks never reach the file.
  EXPECT_EQ(fx.db->storage.len(), file_len);

  // The clash is on the id alone; the different name does not help.
  EXPECT_EQ(outcome(fx.db->create_realm(Nat(7), "again", "", std::nullopt, Nat(0))),
            "Schema: realm 7 already exists");
  // Too large for 64 bits, so the repeated creation shows that realm ids are compared and printed
  // at full width.
  const Nat big = N("1180591620717411303424");  // 2^70
  ASSERT_EQ(outcome(fx.db->create_realm(big, "big", "", std::nullopt, Nat(0))), "<ok>");
  EXPECT_EQ(outcome(fx.db->create_realm(big, "big", "", std::nullopt, Nat(0))),
            "Schema: realm 1180591620717411303424 already exists");
}

TEST(SchemaOps, StoreRealmDefReplacesAndKeepsLaneValues) {
  OpsFx fx;
  fx.realm(7);
  // A value set by hand, distinct from the initial 0: storing the definition again must not reset
  // the lane.
  fx.db->lane_max_u[LaneKey{Nat(7), 0}] = Nat(500);
  fx.fill_decode_cache();
  // Where `create_realm` refuses an existing id, this call replaces the definition, including its
  // reserve.
  auto r = fx.db->store_realm_def(Nat(7), "renamed", "new", std::nullopt, Nat(20));
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(fx.db->realms.size(), 1u);
  EXPECT_EQ(fx.db->realms.at(Nat(7)).name, "renamed");
  EXPECT_EQ(fx.db->realms.at(Nat(7)).base_reserve_to, Nat(20));
  EXPECT_EQ(fx.db->lane_max_u.at(LaneKey{Nat(7), 0}), Nat(500));
  EXPECT_EQ(fx.db->lane_max_u.at(LaneKey{Nat(7), 1}), Nat(0));
  EXPECT_TRUE(fx.decode_cache_empty());
}

TEST(SchemaOps, WritesRefusedByTheHandleStateLeaveTheMapsAlone) {
  // Each entry pairs a setter for one handle flag with the refusal expected from the write calls
  // below.
  const std::vector<std::pair<std::function<void(Db&)>, std::string>> states = {
      {[](Db& db) { db.readonly = true; },
       "Orvdb: database is opened read-only (readonly=True); writing is not possible"},
      {[](Db& db) { db.closed = true; }, "Orvdb: database is closed"},
      {[](Db& db) { db.state_unclear = true; }, "Orvdb: security state unclear; reopen the database"},
  };
  for (const auto& [set_state, want] : states) {
    OpsFx fx;
    fx.realm_with_base(1, 1, base_fields(2));
    // The setup itself marked the schema dirty and cleared the cache. Both are reset here so that
    // any change seen later comes from the refused calls.
    fx.db->schema_dirty = false;
    fx.fill_decode_cache();
    // Must follow the setup, whose own writes would be refused once the flag is set.
    set_state(*fx.db);
    // The arguments fit the schema, for example v5 lies above BASE v1..v2 and "f1" exists, so it
    // is the handle state that refuses these calls.
    EXPECT_EQ(outcome(fx.db->create_realm(Nat(2), "", "", std::nullopt, Nat(0))), want);
    EXPECT_EQ(outcome(fx.db->store_realm_def(Nat(1), "x", "", std::nullopt, Nat(0))), want);
    EXPECT_EQ(outcome(fx.db->create_shape(2, Nat(1), "", base_fields(3), "")), want);
    EXPECT_EQ(outcome(fx.db->set_realm_default_shape(Nat(1), 1)), want);
    EXPECT_EQ(outcome(fx.ext(1, 5, "utf8", "e")), want);
    EXPECT_EQ(outcome(fx.index(1, 1, "i", Val("f1"), Val("VALUE"))), want);
    EXPECT_EQ(fx.db->realms.size(), 1u);
    EXPECT_EQ(fx.db->realms.at(Nat(1)).name, "r1");
    EXPECT_EQ(fx.db->shapes.size(), 1u);
    EXPECT_TRUE(fx.db->extensions.empty());
    EXPECT_TRUE(fx.db->indexes.empty());
    // The refusal must also come before the index layer is told of a new index.
    EXPECT_TRUE(sparse_test::fake_index(*fx.db).created.empty());
    EXPECT_FALSE(fx.db->schema_dirty);
    // The marker is still there: a refused write does not invalidate the decode caches.
    EXPECT_FALSE(fx.decode_cache_empty());
  }
}

// ---- shapes and BASE ----

TEST(SchemaOps, CreateShapeChecksInOrder) {
  OpsFx fx;
  // The realm is checked before the fields.
  std::vector<FieldDef> dup_v = {fd(1, "a"), fd(1, "b")};
  EXPECT_EQ(outcome(fx.db->create_shape(5, Nat(9), "s", dup_v, "")), "Schema: realm missing");
  fx.realm(9);
  EXPECT_EQ(outcome(fx.db->create_shape(5, Nat(9), "s", dup_v, "")), "Schema: duplicate v in shape");
  // Realm 9 exists by now and the field list is empty, which is allowed, leaving the id as the one
  // thing wrong.
  EXPECT_EQ(outcome(fx.db->create_shape(uint64_t{1} << 63, Nat(9), "s", {}, "")),
            "Value: shape_id too large (max 2^63-1)");

  fx.fill_decode_cache();
  // Fields are given as v3, v1, v2 and come back sorted by v, so index 0 is "a" and index 2 is
  // "c", both in the result and in the stored shape.
  auto s = fx.db->create_shape(5, Nat(9), "s", {fd(3, "c"), fd(1, "a"), fd(2, "b")}, "");
  ASSERT_EQ(outcome(s), "<ok>");
  ASSERT_EQ(s->fields.size(), 3u);
  EXPECT_EQ(s->fields[0].name, "a");
  EXPECT_EQ(fx.db->shapes.at(5).fields[2].name, "c");
  EXPECT_TRUE(fx.decode_cache_empty());
  // Creating a shape makes it no realm's default.
  EXPECT_EQ(fx.db->realms.at(Nat(9)).default_shape_id, std::nullopt);
  // Owning a shape is not enough; a realm has a BASE only after its default shape is set.
  EXPECT_EQ(fx.db->current_base_shape(Nat(9)), nullptr);

  // An existing id is reported after the field checks.
  EXPECT_EQ(outcome(fx.db->create_shape(5, Nat(9), "s", dup_v, "")), "Schema: duplicate v in shape");
  EXPECT_EQ(outcome(fx.db->create_shape(5, Nat(9), "other", {}, "")), "Schema: shape ID 5 already exists");
  // The refused call named the shape "other"; the stored one is untouched.
  EXPECT_EQ(fx.db->shapes.at(5).name, "s");
}

TEST(SchemaOps, BaseRules) {
  struct Case {
    const char* what;
    bool with_base;  // realm 1 starts with the BASE shape 1, v1..v3
    std::function<void(OpsFx&)> setup;
    // `realm` and `shape` are the arguments of the call under test, and `want` is its exact
    // outcome.
    uint64_t realm;
    uint64_t shape;
    std::string want;
  };
  // The rules covered: the shape belongs to the realm, its fields run v1..vN without a gap, N
  // stays within a non-zero reserve, no field lands on an extension, and a later BASE may add
  // fields but neither drop nor alter one.
  const std::vector<Case> cases = {
      {"realm missing", false, [](OpsFx& fx) { fx.shape(1, 1, base_fields(1)); }, 2, 1, "Schema: realm missing"},
      {"unknown shape", false, [](OpsFx&) {}, 1, 42, "Schema: Shape does not match the realm"},
      {"shape of another realm", false,
       [](OpsFx& fx) {
         fx.realm(2);
         fx.shape(7, 2, base_fields(1));
       },
       1, 7, "Schema: Shape does not match the realm"},
      {"gap", false, [](OpsFx& fx) { fx.shape(7, 1, {fd(1, "a"), fd(2, "b"), fd(4, "d")}); }, 1, 7,
       "Schema: BASE fields must be contiguous starting at v=1: v1..vN"},
      {"not starting at 1", false, [](OpsFx& fx) { fx.shape(7, 1, {fd(2, "b")}); }, 1, 7,
       "Schema: BASE fields must be contiguous starting at v=1: v1..vN"},
      {"no fields, no BASE yet", false, [](OpsFx& fx) { fx.shape(7, 1, {}); }, 1, 7, "<ok>"},
      {"over the reserve", false,
       [](OpsFx& fx) {
         // Eleven fields against a reserve of 10 is one too many; the next case stops at exactly
         // 10 and passes.
         fx.realm(3, 10);
         fx.shape(7, 3, base_fields(11));
       },
       3, 7, "Schema: BASE exceeds reserved range v1..v10"},
      {"up to the reserve", false,
       [](OpsFx& fx) {
         fx.realm(3, 10);
         fx.shape(7, 3, base_fields(10));
       },
       3, 7, "<ok>"},
      {"no reserve, no limit", false, [](OpsFx& fx) { fx.shape(7, 1, base_fields(40)); }, 1, 7, "<ok>"},
      {"field on an extension", false,
       [](OpsFx& fx) {
         // Realm 1 has no BASE or reserve yet, so v5 and v6 are free for extensions. Six BASE
         // fields then hit both, and the message names the lower one.
         ASSERT_EQ(outcome(fx.ext(1, 5, "u8", "")), "<ok>");
         ASSERT_EQ(outcome(fx.ext(1, 6, "u8", "")), "<ok>");
         fx.shape(7, 1, base_fields(6));
       },
       1, 7, "Schema: v5 is already defined as an extension"},
      {"grow", true, [](OpsFx& fx) { fx.shape(8, 1, base_fields(4)); }, 1, 8, "<ok>"},
      {"same shape again", true, [](OpsFx&) {}, 1, 1, "<ok>"},
      {"shrink", true, [](OpsFx& fx) { fx.shape(8, 1, base_fields(2)); }, 1, 8, "Schema: BASE must not be shrunk"},
      {"empty after fields", true, [](OpsFx& fx) { fx.shape(8, 1, {}); }, 1, 8, "Schema: BASE must not be shrunk"},
      {"renamed field", true,
       [](OpsFx& fx) {
         // Index 1 is v2. The shape also grows to four fields, which is allowed by itself, so the
         // rename is what gets refused.
         auto f = base_fields(4);
         f[1].name = "other";
         fx.shape(8, 1, f);
       },
       1, 8, "Schema: BASE must not redefine existing field v2"},
      {"retyped field", true,
       [](OpsFx& fx) {
         auto f = base_fields(3);
         f[2].type = TypeCode::U64;
         fx.shape(8, 1, f);
       },
       1, 8, "Schema: BASE must not redefine existing field v3"},
      {"new description", true,
       [](OpsFx& fx) {
         // Even a changed description counts as redefining the field.
         auto f = base_fields(3);
         f[0].description = "d";
         fx.shape(8, 1, f);
       },
       1, 8, "Schema: BASE must not redefine existing field v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpsFx fx;
    if (c.with_base) {
      fx.realm_with_base(1, 1, base_fields(3));
    } else {
      fx.realm(1);
    }
    // Runs after realm 1 exists, so a case adds only what it needs on top.
    c.setup(fx);
    // The "realm missing" case asks for realm 2, which has no entry, hence the lookup guard.
    const std::optional<uint64_t> before =
        fx.db->realms.contains(Nat(c.realm)) ? fx.db->realms.at(Nat(c.realm)).default_shape_id : std::nullopt;
    fx.db->schema_dirty = false;
    auto r = fx.db->set_realm_default_shape(Nat(c.realm), c.shape);
    EXPECT_EQ(outcome(r), c.want);
    // Dirty exactly when the call succeeded. That includes setting the same shape again, which
    // changes nothing but still marks the schema.
    EXPECT_EQ(fx.db->schema_dirty, bool(r));
    if (r) {
      EXPECT_EQ(r->default_shape_id, std::optional<uint64_t>(c.shape));
      EXPECT_EQ(fx.db->realms.at(Nat(c.realm)).default_shape_id, std::optional<uint64_t>(c.shape));
      // Compares addresses: the lookup returns a pointer to the entry in `shapes`, not a copy.
      EXPECT_EQ(fx.db->current_base_shape(Nat(c.realm)), &fx.db->shapes.at(c.shape));
    } else if (fx.db->realms.contains(Nat(c.realm))) {
      // A refused change keeps the former default, which is shape 1 in the cases that start with a
      // BASE and none otherwise.
      EXPECT_EQ(fx.db->realms.at(Nat(c.realm)).default_shape_id, before);
    }
  }
}

TEST(SchemaOps, SetDefaultShapeKeepsTheRealmsOtherValues) {
  OpsFx fx;
  // Name, description and reserve are all non-default, so losing any of them while the default
  // shape is replaced would show below.
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(4), "four", "desc", std::nullopt, Nat(8))), "<ok>");
  fx.shape(1, 4, base_fields(2));
  fx.fill_decode_cache();
  auto r = fx.db->set_realm_default_shape(Nat(4), 1);
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(r->name, "four");
  EXPECT_EQ(r->description, "desc");
  EXPECT_EQ(r->base_reserve_to, Nat(8));
  EXPECT_TRUE(fx.decode_cache_empty());
}

TEST(SchemaOps, BaseLookupsAndBoundary) {
  OpsFx fx;
  // Undefined realm.
  EXPECT_EQ(fx.db->base_max_v(Nat(1)), Nat(0));
  // The boundary is the larger of the highest BASE v and the reserve, and extensions start after
  // it. With neither present it is 0.
  EXPECT_EQ(fx.db->extension_boundary(Nat(1)), Nat(0));
  EXPECT_EQ(fx.db->current_base_shape(Nat(1)), nullptr);
  // A default shape that is not in the map counts as none.
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(1), "", "", uint64_t{50}, Nat(0))), "<ok>");
  EXPECT_EQ(fx.db->current_base_shape(Nat(1)), nullptr);
  EXPECT_EQ(fx.db->base_max_v(Nat(1)), Nat(0));

  fx.realm_with_base(2, 2, base_fields(3));
  EXPECT_EQ(fx.db->base_max_v(Nat(2)), Nat(3));
  EXPECT_EQ(fx.db->extension_boundary(Nat(2)), Nat(3));
  // The reserve wins when it is larger, the BASE when it is.
  fx.realm_with_base(3, 3, base_fields(3), 10);
  // BASE ends at v3 and the reserve at v10: max(3, 10) = 10.
  EXPECT_EQ(fx.db->extension_boundary(Nat(3)), Nat(10));
  // Lowers the reserve to 2 beneath a BASE of three fields, giving max(3, 2) = 3. Storing a
  // definition accepts this, although setting such a BASE under a reserve of 2 would be refused.
  ASSERT_EQ(outcome(fx.db->store_realm_def(Nat(3), "", "", uint64_t{3}, Nat(2))), "<ok>");
  EXPECT_EQ(fx.db->extension_boundary(Nat(3)), Nat(3));
  // A realm whose BASE is empty.
  fx.realm_with_base(4, 4, {});
  EXPECT_EQ(fx.db->base_max_v(Nat(4)), Nat(0));
}

// ---- extensions ----

TEST(SchemaOps, DefineExtensionChecks) {
  OpsFx fx;
  EXPECT_EQ(outcome(fx.ext(1, 12, "u8", "")), "Schema: realm missing");
  // Two sources of the boundary: realm 1 gets 3 from its BASE, realm 2 gets 10 from its reserve
  // alone.
  fx.realm_with_base(1, 1, base_fields(3));
  fx.realm(2, 10);
  struct Case {
    uint64_t realm;
    uint64_t v;
    std::string type;
    std::string name;
    std::string want;
  };
  // The boundary position itself is still refused (v3, v10). v0 gets the range error, not the
  // reserve one, so the range is checked first. Type names are case-sensitive: "U8" is unknown
  // while "u8" is valid.
  const std::vector<Case> cases = {
      {1, 3, "u8", "", "Schema: v3 lies in the BASE/reserve range v1..v3; extensions start after it"},
      {2, 10, "u8", "", "Schema: v10 lies in the BASE/reserve range v1..v10; extensions start after it"},
      {1, 0, "u8", "", "RealmLimit: local v must start at 1"},
      {1, 12, "U8", "", "Schema: unknown extension type 'U8'"},
      {1, 12, "u8", "f2", "Schema: Name 'f2' already exists in BASE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(fx.ext(c.realm, c.v, c.type, c.name)), c.want) << c.realm << " v" << c.v;
  }
  // Called directly because the `ext` helper takes a 64-bit v.
  EXPECT_EQ(outcome(fx.db->define_extension(Nat(1), N(k10_100_plus1), "u8", "", Val(), "", false)),
            "RealmLimit: Realm 1: local v limit reached. Allowed range is 1..10^100; use the next realm for further "
            "v positions.");
  EXPECT_TRUE(fx.db->extensions.empty());
  EXPECT_TRUE(fx.db->extension_names.empty());

  // Just above the boundary.
  fx.fill_decode_cache();
  auto e = fx.ext(2, 11, "utf8", "title", false, Val(), "the title");
  ASSERT_EQ(outcome(e), "<ok>");
  EXPECT_EQ(e->field.name, "title");
  EXPECT_EQ(fx.db->extensions.at({Nat(2), Nat(11)}).description, "the title");
  // The name table is a second map from realm and name to v; it has to stay in step with
  // `extensions`.
  EXPECT_EQ(fx.db->extension_names.at(RealmName{Nat(2), "title"}), Nat(11));
  EXPECT_TRUE(fx.decode_cache_empty());
  EXPECT_EQ(outcome(fx.ext(2, 12, "u8", "title")), "Schema: Extension name 'title' is already taken");
  // The same name in another realm is free.
  EXPECT_EQ(outcome(fx.ext(1, 4, "u8", "title")), "<ok>");
}

TEST(SchemaOps, RedefineExtension) {
  OpsFx fx;
  fx.realm(1);
  val::Dict colours = {{"red", Val(1)}, {"green", Val(2)}};
  ASSERT_EQ(outcome(fx.ext(1, 12, "u8", "a", false, Val(colours))), "<ok>");
  // Without `redefine`, even an identical definition is refused.
  EXPECT_EQ(outcome(fx.ext(1, 12, "u8", "a", false, Val(colours))), "Schema: Extension v12 is already defined");
  EXPECT_EQ(outcome(fx.ext(1, 12, "u16", "a", true, Val(colours))),
            "Schema: Type/enum of an existing extension must not be changed");
  // The same pairs in another order count as a different enum, so the comparison depends on entry
  // order.
  val::Dict reordered = {{"green", Val(2)}, {"red", Val(1)}};
  EXPECT_EQ(outcome(fx.ext(1, 12, "u8", "a", true, Val(reordered))),
            "Schema: Type/enum of an existing extension must not be changed");
  // Leaving the enum out does not mean keeping it; it is taken as a change and refused.
  EXPECT_EQ(outcome(fx.ext(1, 12, "u8", "a", true)),
            "Schema: Type/enum of an existing extension must not be changed");

  // Name and description may change; the old name is released.
  auto r = fx.ext(1, 12, "u8", "b", true, Val(colours), "now b");
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(fx.db->extensions.at({Nat(1), Nat(12)}).name, "b");
  EXPECT_EQ(fx.db->extensions.at({Nat(1), Nat(12)}).description, "now b");
  // One entry left means "a" was removed when "b" was added; a stale entry would keep the old name
  // taken.
  EXPECT_EQ(fx.db->extension_names.size(), 1u);
  EXPECT_EQ(fx.db->extension_names.at(RealmName{Nat(1), "b"}), Nat(12));
  // Keeping its own name is no conflict.
  EXPECT_EQ(outcome(fx.ext(1, 12, "u8", "b", true, Val(colours))), "<ok>");
  // Without a name it is addressed as v12.
  ASSERT_EQ(outcome(fx.ext(1, 12, "u8", "", true, Val(colours))), "<ok>");
  EXPECT_TRUE(fx.db->extension_names.empty());
  EXPECT_EQ(fx.db->extension_label(Nat(1), Nat(12)), "v12");
  EXPECT_EQ(outcome(fx.db->resolve_v(Nat(1), Val("v12"))), "<ok>");
}

TEST(SchemaOps, ExtensionLabel) {
  OpsFx fx;
  fx.realm(1);
  ASSERT_EQ(outcome(fx.ext(1, 12, "u8", "named")), "<ok>");
  ASSERT_EQ(outcome(fx.ext(1, 13, "u8", "")), "<ok>");
  // The label falls back to "v" and the number for an unnamed extension, an undefined one and even
  // an undefined realm, so it can be used in messages without a prior check.
  EXPECT_EQ(fx.db->extension_label(Nat(1), Nat(12)), "named");
  EXPECT_EQ(fx.db->extension_label(Nat(1), Nat(13)), "v13");
  EXPECT_EQ(fx.db->extension_label(Nat(1), Nat(14)), "v14");
  EXPECT_EQ(fx.db->extension_label(Nat(2), Nat(12)), "v12");
}

TEST(SchemaOps, NormalizeExtensions) {
  OpsFx fx;
  fx.realm_with_base(1, 1, base_fields(3));
  ASSERT_EQ(outcome(fx.ext(1, 12, "u8", "twelve")), "<ok>");
  using Pairs = std::vector<std::pair<Val, Val>>;

  // Given as 12 then 10, returned in ascending v order. v10 has no definition, yet it passes
  // because its value is None; a type definition is demanded once there is a value.
  auto ok = fx.db->normalize_extensions(Nat(1), Pairs{{Val(12), Val(1)}, {Val("v10"), Val()}});
  ASSERT_EQ(outcome(ok), "<ok>");
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].first, Nat(10));
  EXPECT_TRUE((*ok)[0].second.is_none());
  EXPECT_EQ((*ok)[1].first, Nat(12));
  EXPECT_EQ((*ok)[1].second, Val(1));
  // Names resolve too.
  auto named = fx.db->normalize_extensions(Nat(1), Pairs{{Val("twelve"), Val(5)}});
  ASSERT_EQ(outcome(named), "<ok>");
  EXPECT_EQ((*named)[0].first, Nat(12));

  // Realm 9 does not exist, but an empty list succeeds without looking it up; the last line of
  // this test shows that one entry is enough to fail.
  EXPECT_EQ(outcome(fx.db->normalize_extensions(Nat(9), Pairs{})), "<ok>");
  // Duplicates are found after resolving: the number 10 and the text "v10" are the same position.
  const std::vector<std::pair<Pairs, std::string>> failures = {
      {{{Val(10), Val()}, {Val("v10"), Val()}}, "Schema: Extension v10 duplicated in the record"},
      {{{Val("f2"), Val(1)}}, "Schema: v2 lies in the BASE/reserve range v1..v3 and is not an extension"},
      {{{Val(13), Val(1)}},
       "Schema: v13 has a value but no extension type definition. Call define_extension() first."},
      {{{Val("nosuch"), Val(1)}}, "Schema: unknown column 'nosuch'"},
  };
  for (const auto& [pairs, want] : failures) EXPECT_EQ(outcome(fx.db->normalize_extensions(Nat(1), pairs)), want);
  EXPECT_EQ(outcome(fx.db->normalize_extensions(Nat(9), Pairs{{Val(12), Val()}})), "Schema: realm missing");
}

// ---- field references ----

TEST(SchemaOps, ResolveV) {
  OpsFx fx;
  EXPECT_EQ(outcome(fx.db->resolve_v(Nat(1), Val(1))), "Schema: realm missing");
  // BASE v1..v7 whose v7 is named "v3".
  auto fields = base_fields(7);
  // Index 6 is v7, so the text "v3" now names v7 while the number 3 still means v3.
  fields[6].name = "v3";
  fx.realm_with_base(1, 1, fields);
  ASSERT_EQ(outcome(fx.ext(1, 30, "u8", "v20")), "<ok>");
  ASSERT_EQ(outcome(fx.ext(1, 31, "u8", "label")), "<ok>");

  struct Case {
    Val ref;
    std::string want;  // decimal v or the outcome
  };
  // Text is tried as a name first and then as "v" plus digits, with leading zeros allowed but no
  // surrounding blanks or trailing characters. Integers and Bool are taken as positions and only
  // range-checked; a float is refused even when it is whole.
  const std::vector<Case> cases = {
      {Val("v12"), "12"},
      {Val("v0012"), "12"},
      {Val("f2"), "2"},
      {Val("v3"), "7"},    // a BASE name wins over the number form
      {Val("v20"), "30"},  // so does an extension name
      {Val("label"), "31"},
      {Val(3), "3"},
      {Val(99), "99"},  // numbers are not looked up
      {Val(true), "1"},
      {Val(-1), "RealmLimit: local v must start at 1"},
      {Val(0), "RealmLimit: local v must start at 1"},
      {Val("v0"), "RealmLimit: local v must start at 1"},
      {Val::from_bigint(*big::BigInt::parse_decimal(k10_100_plus1)),
       "RealmLimit: Realm 1: local v limit reached. Allowed range is 1..10^100; use the next realm for further v "
       "positions."},
      {Val("nosuch"), "Schema: unknown column 'nosuch'"},
      {Val("v"), "Schema: unknown column 'v'"},
      {Val("v1x"), "Schema: unknown column 'v1x'"},
      {Val(" v1"), "Schema: unknown column ' v1'"},
      {Val(3.0), "Schema: unknown column 3.0"},
      {Val(), "Schema: unknown column None"},
  };
  for (const auto& c : cases) {
    auto r = fx.db->resolve_v(Nat(1), c.ref);
    // Shows the resolved number on success and the error text on failure, so one column of the
    // table serves both.
    EXPECT_EQ(r ? r->to_string() : outcome(r), c.want) << c.ref.py_repr();
  }
}

// ---- indexes ----

TEST(SchemaOps, CreateIndexChecks) {
  OpsFx fx;
  // Realm 1 does not exist yet either, so this also shows that the id limit is checked before the
  // realm.
  EXPECT_EQ(outcome(fx.index(uint64_t{1} << 63, 1, "i", Val(1), Val())), "Value: index_id too large (max 2^63-1)");
  EXPECT_EQ(outcome(fx.index(1, 1, "i", Val(1), Val())), "Schema: realm missing");
  fx.realm_with_base(1, 1, {fd(1, "num", TypeCode::U32), fd(2, "title", TypeCode::Utf8)});
  ASSERT_EQ(outcome(fx.ext(1, 5, "utf8", "note")), "<ok>");
  // Occupies the name "by_num" and the id 1 for the first two clashes in the table.
  ASSERT_EQ(outcome(fx.index(1, 1, "by_num", Val("num"), Val())), "<ok>");

  struct Case {
    uint64_t id;
    std::string name;
    Val field;
    Val kind;
    Val options;
    std::string want;
  };
  // v1 is u32 and v2 is utf8. The list passed as options is reported although v1 would also fail
  // as a TOKEN source, so options are checked first. v40 resolves without being defined, and is
  // refused only when its type is needed.
  const std::vector<Case> cases = {
      {2, "by_num", Val(2), Val(), Val(), "Schema: Index name exists"},
      {1, "other", Val(2), Val(), Val(), "Schema: index ID 1 already exists"},
      {2, "x", Val("nosuch"), Val(), Val(), "Schema: unknown column 'nosuch'"},
      {2, "x", Val(1), Val("SPARSE"), Val(),
       "IndexConfig: unknown index family 'SPARSE'; expected VALUE/TOKEN/TRIGRAM/FULLTEXT"},
      {2, "x", Val(1), Val("token"), Val(val::List{Val(1)}), "Type: options must be a mapping, not [1]"},
      {2, "x", Val(1), Val("token"), Val(), "Schema: TOKEN index requires a utf8 source field; v1 has 'u32'"},
      {2, "x", Val(40), Val("trigram"), Val(), "Schema: TRIGRAM index requires a utf8 source field; v40 has None"},
      {2, "x", Val(1), Val("FULLTEXT"), Val(), "Schema: FULLTEXT index requires a utf8 source field; v1 has 'u32'"},
      {2, "x", Val(2), Val("TRIGRAM"), Val(val::Dict{{"ngram", Val(1)}}),
       "IndexConfig: TRIGRAM ngram must be between 2 and 16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(fx.index(c.id, 1, c.name, c.field, c.kind, c.options)), c.want) << c.name;
  }
  // Only "by_num" remains in both maps: a refused index leaves neither a definition nor a reserved
  // name.
  EXPECT_EQ(fx.db->indexes.size(), 1u);
  EXPECT_EQ(fx.db->index_names.size(), 1u);
}

TEST(SchemaOps, CreateIndexStoresTheDefinition) {
  OpsFx fx;
  fx.realm_with_base(1, 1, {fd(1, "num", TypeCode::U32), fd(2, "title", TypeCode::Utf8)});
  ASSERT_EQ(outcome(fx.ext(1, 5, "utf8", "note")), "<ok>");
  // Cleared after the setup so that the check below proves that creating an index sets it.
  fx.db->schema_dirty = false;
  fx.fill_decode_cache();

  // A VALUE index on a u32 field keeps the field in v.
  auto value = fx.index(10, 1, "by_num", Val("num"), Val());
  ASSERT_EQ(outcome(value), "<ok>");
  // No kind was given, so VALUE is the default.
  EXPECT_EQ(value->kind, schema::IndexDef::VALUE);
  EXPECT_EQ(value->v, Nat(1));
  EXPECT_EQ(value->source_v, std::nullopt);
  EXPECT_TRUE(fx.db->schema_dirty);
  // Index definitions leave the decode caches alone.
  EXPECT_FALSE(fx.decode_cache_empty());

  // A TOKEN index: v 0, the field as its source; the flag beats the options.
  auto token = fx.index(11, 1, "by_title", Val("title"), Val(" token "), Val(val::Dict{{"casefold", Val(true)}}),
                        false);
  ASSERT_EQ(outcome(token), "<ok>");
  // The kind was passed as " token ", so surrounding blanks and lower case are accepted.
  EXPECT_EQ(token->kind, schema::IndexDef::TOKEN);
  EXPECT_EQ(token->v, Nat(0));
  EXPECT_EQ(token->source_v, std::optional<Nat>(Nat(2)));
  // Asserted before the next line dereferences it; a missing option would otherwise crash the test
  // binary.
  ASSERT_NE(token->options.get("casefold"), nullptr);
  EXPECT_EQ(*token->options.get("casefold"), Val(false));

  // A FULLTEXT index on a utf8 extension.
  auto full = fx.index(12, 1, "by_note", Val("note"), Val("FULLTEXT"));
  ASSERT_EQ(outcome(full), "<ok>");
  EXPECT_EQ(full->source_v, std::optional<Nat>(Nat(5)));

  // The tokenizer and ngram arguments reach the options.
  auto tri = fx.db->create_index_ext(13, Nat(1), "tri", Val(2), Val("TRIGRAM"), Val(), std::nullopt, std::nullopt,
                                     Val(4), "");
  ASSERT_EQ(outcome(tri), "<ok>");
  // No options were passed, so the entry can only come from the separate ngram argument.
  EXPECT_EQ(*tri->options.get("ngram"), Val(4));
  auto tok = fx.db->create_index_ext(14, Nat(1), "tok", Val(2), Val("TOKEN"), Val(), Val("nope"), std::nullopt,
                                     std::nullopt, "");
  EXPECT_EQ(outcome(tok), "IndexConfig: TOKEN tokenizer 'nope' is not supported");

  // Id 14 was refused for its tokenizer and is left out here; the others must be both stored and
  // reported to the index layer.
  for (uint64_t id : {10, 11, 12, 13}) {
    EXPECT_TRUE(fx.db->indexes.contains(id)) << id;
    EXPECT_TRUE(sparse_test::fake_index(*fx.db).created.contains(id)) << id;
  }
  EXPECT_FALSE(fx.db->indexes.contains(14));
  EXPECT_EQ(fx.db->index_names.at(RealmName{Nat(1), "by_title"}), 11u);
  // The definition returned to the caller and the stored one agree in their value form.
  EXPECT_EQ(fx.db->indexes.at(11).to_val(), token->to_val());
  // The name is per realm.
  fx.realm(2);
  // Realm 2 has no fields at all, yet a VALUE index on v1 is accepted: the utf8 source rule
  // concerns the text families.
  EXPECT_EQ(outcome(fx.index(20, 2, "by_num", Val(1), Val())), "<ok>");
}

// ---- MATH ownership ----

TEST(SchemaOps, MathOwnedRealmTakesNoDefinitions) {
  OpsFx fx;
  fx.realm_with_base(3, 1, base_fields(2));
  // Has to come after the realm has its shape and BASE, because `create_shape` refuses the realm
  // once the layout owns it.
  sparse_test::claim_for_math(*fx.db, 77, 3, 4);

  const std::string want = "Schema: Realm 3 belongs exclusively to MATH layout 77";
  EXPECT_EQ(outcome(fx.db->create_shape(2, Nat(3), "s", {}, "")), want);
  EXPECT_EQ(outcome(fx.ext(3, 9, "u8", "")), want);
  EXPECT_EQ(outcome(fx.index(1, 3, "i", Val(1), Val())), want);
  // The one shape is that of the setup; the refused creation added none.
  EXPECT_EQ(fx.db->shapes.size(), 1u);
  // Realm definitions themselves are not refused here.
  EXPECT_EQ(outcome(fx.db->store_realm_def(Nat(3), "", "", uint64_t{1}, Nat(0))), "<ok>");
}

}  // namespace
}  // namespace orvdb::db
