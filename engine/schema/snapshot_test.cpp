#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/defs.h"
#include "engine/schema/defs_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/system.h"
#include "engine/schema/db.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using codec::FieldDef;
using codec::TypeCode;
using defs_test::fd;
using lifecycle_test::outcome;
using nat::Nat;
using val::Val;

// Too large for uint64_t, so a realm with this id shows that ids pass through export, JSON text
// and import as big numbers.
const char kBig[] = "1180591620717411303424";  // 2^70

// A failed conversion marks the test as failed and yields an empty string, so the caller can run
// on without a null check.
std::string json(const Val& v) {
  auto text = v.to_json();
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// Only builds the definition. Callers enter it in layouts and realm_layouts themselves or put its
// to_val() into a snapshot. The arguments must be ones that make() accepts, because the result is
// dereferenced even after a failed expectation.
schema::LayoutDef layout(uint64_t id, uint64_t realm, const char* kind, std::optional<uint64_t> shape_id) {
  auto l = schema::LayoutDef::make(id, Nat(realm), "l" + std::to_string(id), kind, Nat(1), std::nullopt, 0, shape_id,
                                   Nat(0), Val::dict(), Val::dict(), "", "");
  EXPECT_EQ(outcome(l), "<ok>");
  return *l;
}

using lifecycle_test::math_state;

// dir must stay declared before db: db is built from its path, and members are destroyed in
// reverse order, so the handle goes before the directory object.
struct SnapFx {
  orvtest::TempDir dir;
  std::unique_ptr<Db> db = db_test::make_db<db::Db>(dir.path());

  // MATH states and index creations go to the layers above; stand-ins
  // answer for them here.
  SnapFx() {
    if (!db) return;
    sparse_test::fake_math(*db);
    sparse_test::fake_index(*db);
  }

  // Plants one entry whose presence alone matters, hence the null value. decode_cache_empty()
  // tells afterwards whether the operation under test dropped it.
  void fill_decode_cache() {
    CacheGuard g(*db->caches);
    g->field_meta["probe"] = nullptr;
  }
  bool decode_cache_empty() {
    CacheGuard g(*db->caches);
    return g->field_meta.empty();
  }

  // Every kind of definition, built through the operations where there are
  // some, with big numbers, enums, FULLTEXT and a MATH state.
  void populate() {
    // An ASSERT in here returns from populate() alone. The calling test carries on with a partly
    // filled database, though the failure is recorded.
    Db& d = *db;
    ASSERT_EQ(outcome(d.create_realm(Nat(1), "one", "first", std::nullopt, Nat(10))), "<ok>");
    // Created before realm 2 although its id is larger, so an export in creation order would not
    // pass ExportIsOrderedByKey.
    ASSERT_EQ(outcome(d.create_realm(*Nat::parse_decimal(kBig), "big", "", uint64_t{3}, Nat(0))), "<ok>");
    ASSERT_EQ(outcome(d.create_realm(Nat(2), "two", "", std::nullopt, Nat(0))), "<ok>");
    FieldDef colour = fd(2, "colour", TypeCode::U8);
    colour.enum_ = codec::EnumTable{{"red", 1}, {"green", 2}};
    colour.description = "paint";
    // Shapes go in as 7, 3, 4 and must come out as 3, 4, 7. The field numbers of shape 7 (1 and 2)
    // and shape 3 (5 and 9) later form realm 1's CLASSIC set {1, 2, 5, 9}.
    ASSERT_EQ(outcome(d.create_shape(7, Nat(1), "base", {fd(1, "title", TypeCode::Utf8), colour}, "")), "<ok>");
    ASSERT_EQ(outcome(d.create_shape(3, Nat(1), "wide", {fd(5, "x"), fd(9, "y")}, "")), "<ok>");
    ASSERT_EQ(outcome(d.create_shape(4, Nat(2), "other", {fd(2, "z")}, "")), "<ok>");
    ASSERT_EQ(outcome(d.set_realm_default_shape(Nat(1), 7)), "<ok>");
    ASSERT_EQ(outcome(d.define_extension(Nat(1), Nat(12), "utf8", "note", Val(), "n", false)), "<ok>");
    // This extension has an empty name. It is exported like the others but gets no entry in
    // extension_names.
    ASSERT_EQ(outcome(d.define_extension(Nat(1), Nat(11), "i64", "", Val(val::Dict{{"a", Val(-1)}}), "", false)),
              "<ok>");
    ASSERT_EQ(outcome(d.define_extension(Nat(2), Nat(3), "bytes", "blob", Val(), "", false)), "<ok>");
    for (auto l : {layout(5, 1, "CLASSIC", 3), layout(2, 2, "COLUMN", std::nullopt), layout(9, 1, "CLASSIC", 7)}) {
      const uint64_t id = l.layout_id;
      // Must run before the emplace, which moves l away while l.realm_id is still needed here.
      // Both maps are filled by hand, and the order of the loop gives realm 1 the list {5, 9} and
      // realm 2 the list {2}.
      d.realm_layouts[l.realm_id].push_back(id);
      d.layouts.emplace(id, std::move(l));
    }
    ASSERT_EQ(outcome(d.create_index_ext(30, Nat(1), "by_colour", Val("colour"), Val(), Val(), std::nullopt,
                                         std::nullopt, std::nullopt, "")),
              "<ok>");
    ASSERT_EQ(outcome(d.create_index_ext(20, Nat(1), "ft", Val("note"), Val("FULLTEXT"), Val(), Val("simple"),
                                         false, std::nullopt, "full text")),
              "<ok>");
    ASSERT_EQ(outcome(d.create_index_ext(25, Nat(1), "tri", Val(1), Val("TRIGRAM"), Val(), std::nullopt,
                                         std::nullopt, Val(4), "")),
              "<ok>");
    ASSERT_EQ(outcome(d.hooks->math_import(d, val::List{math_state(40, {{Val(100), Val(101)}})})), "<ok>");
  }
};

TEST(SchemaSnapshot, ExportOfAnEmptyDatabase) {
  SnapFx fx;
  const Val out = fx.db->export_schema();
  ASSERT_TRUE(out.is_dict());
  std::vector<std::string> keys;
  // Collects the keys in the order of the walk, so the vector comparison below checks their order
  // as well as their names.
  for (const auto& [k, v] : *out.if_dict()) {
    keys.push_back(k);
    if (k != "contract") {
      EXPECT_EQ(v, Val::list()) << k;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "realms", "shapes", "extensions", "layouts", "indexes",
                                            "math_layouts"}));
  EXPECT_EQ(*out.get("contract"), Val("ORVDB027_SCHEMA_V1"));
  // The schema of a new database is this value.
  EXPECT_EQ(out, system::empty_schema());
  // Importing the empty schema into a handle that is itself empty succeeds and adds no realm.
  EXPECT_EQ(outcome(fx.db->import_schema(out)), "<ok>");
  EXPECT_TRUE(fx.db->realms.empty());
}

TEST(SchemaSnapshot, ExportIsOrderedByKey) {
  SnapFx fx;
  fx.populate();
  const Val out = fx.db->export_schema();
  // Reads one key of each item as text, in list order and without sorting, so the order compared
  // is the export's own. Text lets an id of 2^70 be compared like a small one. The list and the
  // key must exist, since both look-ups are dereferenced.
  auto ids = [&](const char* list, const char* key) {
    std::vector<std::string> got;
    for (const Val& item : *out.get(list)->if_list()) got.push_back(item.get(key)->py_repr());
    return got;
  };
  EXPECT_EQ(ids("realms", "realm_id"), (std::vector<std::string>{"1", "2", kBig}));
  EXPECT_EQ(ids("shapes", "shape_id"), (std::vector<std::string>{"3", "4", "7"}));
  // Ordered by realm first and by v within it: realm 1 has 11 and 12, realm 2 has 3. Order by v
  // alone would give 3, 11, 12.
  EXPECT_EQ(ids("extensions", "v"), (std::vector<std::string>{"11", "12", "3"}));
  EXPECT_EQ(ids("layouts", "layout_id"), (std::vector<std::string>{"2", "5", "9"}));
  // Index 20 is the FULLTEXT one and comes first, which the look at item 0 below relies on.
  EXPECT_EQ(ids("indexes", "index_id"), (std::vector<std::string>{"20", "25", "30"}));
  EXPECT_EQ(ids("math_layouts", "layout_id"), (std::vector<std::string>{"40"}));
  // FULLTEXT travels in its TOKEN form.
  EXPECT_EQ(*(*out.get("indexes")->if_list())[0].get("v024_kind"), Val("FULLTEXT"));
}

TEST(SchemaSnapshot, RoundTripThroughAFreshAndAnEmptiedHandle) {
  SnapFx fx;
  fx.populate();
  // Kept as a value besides its text: the fresh handle imports the parsed text, the emptied one
  // imports this value directly.
  const Val snapshot = fx.db->export_schema();
  const std::string text = json(snapshot);

  // Through the JSON text, as the layout plan carries it.
  auto parsed = Val::from_json(text);
  ASSERT_TRUE(parsed);
  orvtest::TempDir other_dir;
  auto fresh = db_test::make_db<db::Db>(other_dir.path());
  ASSERT_TRUE(fresh);
  sparse_test::fake_math(*fresh);
  sparse_test::fake_index(*fresh);
  ASSERT_EQ(outcome(fresh->import_schema(*parsed)), "<ok>");
  EXPECT_EQ(json(fresh->export_schema()), text);

  // The maps derived by the import.
  EXPECT_EQ(fresh->extension_names.at(RealmName{Nat(1), "note"}), Nat(12));
  EXPECT_EQ(fresh->extension_names.at(RealmName{Nat(2), "blob"}), Nat(3));
  // Three extensions came in, but the one at v 11 has no name, which leaves two.
  EXPECT_EQ(fresh->extension_names.size(), 2u);
  EXPECT_EQ(fresh->index_names.at(RealmName{Nat(1), "ft"}), 20u);
  EXPECT_EQ(fresh->index_names.size(), 3u);
  EXPECT_EQ(fresh->indexes.at(20).kind, schema::IndexDef::FULLTEXT);
  EXPECT_EQ(fresh->realm_layouts.at(Nat(1)), (std::vector<uint64_t>{5, 9}));
  EXPECT_EQ(fresh->realm_layouts.at(Nat(2)), (std::vector<uint64_t>{2}));
  // Realm 1's CLASSIC layouts name shapes 3 (v5, v9) and 7 (v1, v2).
  EXPECT_EQ(fresh->classic_shape_vs.at(Nat(1)), (std::optional<std::vector<Nat>>(std::vector<Nat>{1, 2, 5, 9})));
  // Realm 2 has a COLUMN layout: any v may be declared.
  EXPECT_EQ(fresh->classic_shape_vs.at(Nat(2)), std::nullopt);
  // The snapshot has no list of lane maxima; the import starts a realm's lanes at 0. Looking up
  // realm 2^70 also checks that the big id survived the JSON text as a map key.
  EXPECT_EQ(fresh->lane_max_u.at(LaneKey{*Nat::parse_decimal(kBig), 1}), Nat(0));
  EXPECT_EQ(sparse_test::fake_math(*fresh).states.at(40), sparse_test::fake_math(*fx.db).states.at(40));
  // Indexes read back are not "created since the last commit".
  EXPECT_TRUE(sparse_test::fake_index(*fresh).created.empty());

  // The roll-back path: the same handle emptied and filled again. The reset
  // keeps the plug-in registry and the system state.
  fx.db->layout_plugins["p"] = nullptr;
  fx.db->system.layout_path = "plan";
  // populate() wrote the layouts straight into the maps. Filling the cache here gives the reset an
  // entry to remove, so that the emptiness check below means something.
  fx.db->refresh_classic_shape_vs(Nat(1));
  fx.db->reset_in_memory_state();
  Db& d = *fx.db;
  EXPECT_TRUE(d.realms.empty() && d.shapes.empty() && d.extensions.empty() && d.extension_names.empty() &&
              d.layouts.empty() && d.realm_layouts.empty() && d.classic_shape_vs.empty() && d.indexes.empty() &&
              d.index_names.empty() && sparse_test::fake_math(d).states.empty() && d.lane_max_u.empty());
  EXPECT_EQ(d.layout_plugins.size(), 1u);
  EXPECT_EQ(d.system.layout_path, "plan");
  EXPECT_EQ(json(fx.db->export_schema()), json(system::empty_schema()));
  ASSERT_EQ(outcome(fx.db->import_schema(snapshot)), "<ok>");
  EXPECT_EQ(json(fx.db->export_schema()), text);
}

TEST(SchemaSnapshot, RefusesAnotherContract) {
  SnapFx fx;
  const Val good = system::empty_schema();
  std::vector<Val> bad;
  bad.push_back(Val::list());
  bad.push_back(Val("ORVDB027_SCHEMA_V1"));
  Val no_contract = good;
  no_contract.remove("contract");
  bad.push_back(no_contract);
  // Another final digit, a trailing space and lower case show that the contract is compared
  // exactly; the number and None show that a value of another type is refused too.
  for (const Val& contract : {Val("ORVDB027_SCHEMA_V2"), Val("ORVDB027_SCHEMA_V1 "), Val("orvdb027_schema_v1"),
                              Val(1), Val()}) {
    Val v = good;
    v.set("contract", contract);
    bad.push_back(v);
  }
  for (const Val& snapshot : bad) {
    EXPECT_EQ(outcome(fx.db->import_schema(snapshot)), "Corruption: invalid layout plan") << snapshot.py_repr();
  }
}

TEST(SchemaSnapshot, MissingListStopsAfterTheListsBefore) {
  SnapFx fx;
  fx.populate();
  const Val full = fx.db->export_schema();
  // The order in which the import reads the lists. The expected counts below depend on the
  // position i in it.
  const std::vector<std::string> order = {"realms", "shapes", "extensions", "layouts", "indexes", "math_layouts"};
  for (size_t i = 0; i < order.size(); ++i) {
    for (bool wrong_kind : {false, true}) {
      SCOPED_TRACE(order[i] + (wrong_kind ? " as a Dict" : " missing"));
      Val snapshot = full;
      if (wrong_kind) {
        // A value of the wrong kind is reported with the same "missing" message as an absent key.
        snapshot.set(order[i], Val::dict());
      } else {
        snapshot.remove(order[i]);
      }
      orvtest::TempDir other_dir;
      auto db = db_test::make_db<db::Db>(other_dir.path());
      ASSERT_TRUE(db);
      sparse_test::fake_math(*db);
      {
        // The same probe as fill_decode_cache(), which works on the fixture's own handle only.
        CacheGuard g(*db->caches);
        g->field_meta["probe"] = nullptr;
      }
      EXPECT_EQ(outcome(db->import_schema(snapshot)), "Corruption: layout plan: '" + order[i] + "' missing");
      // The lists before the missing one are in; the rest is not.
      EXPECT_EQ(db->realms.size(), i > 0 ? 3u : 0u);
      // A list is in only if the missing one comes after it. With i = 2, extensions missing, three
      // realms and three shapes are in and the other maps are empty: a failed import does not take
      // back what it has added.
      EXPECT_EQ(db->shapes.size(), i > 1 ? 3u : 0u);
      EXPECT_EQ(db->extensions.size(), i > 2 ? 3u : 0u);
      EXPECT_EQ(db->layouts.size(), i > 3 ? 3u : 0u);
      EXPECT_EQ(db->indexes.size(), i > 4 ? 3u : 0u);
      // math_layouts is last in the order, so the import stops before or at it whichever list is
      // missing.
      EXPECT_TRUE(sparse_test::fake_math(*db).states.empty());
      CacheGuard g(*db->caches);
      // A failed import leaves the decode cache as it was; a successful one empties it, as
      // ImportAddsLanesWithoutLoweringThem checks.
      EXPECT_FALSE(g->field_meta.empty());
    }
  }
}

TEST(SchemaSnapshot, ElementErrorsStopTheImport) {
  SnapFx fx;
  Val snapshot = system::empty_schema();
  Val good_realm = Val::dict();
  good_realm.set("realm_id", 1);
  good_realm.set("name", "one");
  // The item without an id stands between two good ones: its key error ends the import, and realm
  // 1 from the item before it stays.
  snapshot.set("realms", Val(val::List{good_realm, Val(val::Dict{{"name", Val("no id")}}), good_realm}));
  EXPECT_EQ(outcome(fx.db->import_schema(snapshot)), "Key: 'realm_id'");
  EXPECT_EQ(fx.db->realms.size(), 1u);

  // Matched by index with wants below. An item that is a List instead of a Dict is reported like
  // one lacking its layout_id.
  const std::vector<std::pair<std::string, Val>> bad_items = {
      {"shapes", Val(val::Dict{{"shape_id", Val(1)}, {"realm_id", Val(1)}, {"name", Val("s")}})},
      {"math_layouts", Val(val::Dict{{"layout_id", Val(-1)}})},
      {"math_layouts", Val(val::List{})},
  };
  const std::vector<std::string> wants = {"Key: 'fields'", "Corruption: layout_id: ID -1 outside 0..2^63-1",
                                          "Key: 'layout_id'"};
  for (size_t i = 0; i < bad_items.size(); ++i) {
    Val s = system::empty_schema();
    s.set(bad_items[i].first, Val(val::List{bad_items[i].second}));
    EXPECT_EQ(outcome(fx.db->import_schema(s)), wants[i]);
  }
}

TEST(SchemaSnapshot, ImportAddsLanesWithoutLoweringThem) {
  SnapFx fx;
  // Lane 0 of realm 5 has a maximum before the import and lane 1 has none. The import must keep
  // the 300 and add only the missing 0.
  fx.db->lane_max_u[LaneKey{Nat(5), 0}] = Nat(300);
  Val realm = Val::dict();
  realm.set("realm_id", 5);
  realm.set("name", "five");
  Val snapshot = system::empty_schema();
  snapshot.set("realms", Val(val::List{realm}));
  fx.fill_decode_cache();
  ASSERT_EQ(outcome(fx.db->import_schema(snapshot)), "<ok>");
  EXPECT_EQ(fx.db->lane_max_u.at(LaneKey{Nat(5), 0}), Nat(300));
  EXPECT_EQ(fx.db->lane_max_u.at(LaneKey{Nat(5), 1}), Nat(0));
  EXPECT_TRUE(fx.decode_cache_empty());
}

TEST(SchemaSnapshot, LayoutListedTwiceIsKeptOnce) {
  SnapFx fx;
  Val snapshot = system::empty_schema();
  Val first = layout(5, 1, "CLASSIC", std::nullopt).to_val();
  Val second = layout(5, 1, "COLUMN", std::nullopt).to_val();
  // Layout 6 stands between the two entries for 5, so the expected {5, 6} shows that 5 keeps its
  // first place and is not appended again as {5, 6, 5}.
  snapshot.set("layouts", Val(val::List{first, layout(6, 1, "CLASSIC", std::nullopt).to_val(), second}));
  ASSERT_EQ(outcome(fx.db->import_schema(snapshot)), "<ok>");
  EXPECT_EQ(fx.db->realm_layouts.at(Nat(1)), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(fx.db->layouts.size(), 2u);
  // The later entry replaces the earlier one, and the cache sees it.
  EXPECT_EQ(fx.db->layouts.at(5).kind, schema::LayoutKind::COLUMN);
  // Had the earlier CLASSIC entry counted, this would be an empty list, as neither layout names a
  // shape.
  EXPECT_EQ(fx.db->classic_shape_vs.at(Nat(1)), std::nullopt);
}

TEST(SchemaSnapshot, ClassicShapeCache) {
  SnapFx fx;
  Db& d = *fx.db;
  // A realm without layouts has an empty list.
  d.refresh_classic_shape_vs(Nat(1));
  // An empty list and std::nullopt mean opposite things: the first holds no v at all, the second
  // sets no limit on v.
  EXPECT_EQ(d.classic_shape_vs.at(Nat(1)), (std::optional<std::vector<Nat>>(std::vector<Nat>{})));
  ASSERT_EQ(outcome(d.create_realm(Nat(1), "", "", std::nullopt, Nat(0))), "<ok>");
  ASSERT_EQ(outcome(d.create_shape(1, Nat(1), "", {fd(3, "c"), fd(1, "a")}, "")), "<ok>");
  ASSERT_EQ(outcome(d.create_shape(2, Nat(1), "", {fd(3, "c"), fd(8, "h")}, "")), "<ok>");
  // Layouts that are missing, or name no shape or a missing shape, add nothing.
  for (auto l : {layout(1, 1, "CLASSIC", 2), layout(2, 1, "CLASSIC", std::nullopt), layout(3, 1, "CLASSIC", 99),
                 layout(4, 1, "CLASSIC", 1)}) {
    d.layouts.emplace(l.layout_id, l);
  }
  // 77 has no entry in layouts, which covers a realm list that names a missing layout.
  d.realm_layouts[Nat(1)] = {77, 1, 2, 3, 4};
  d.refresh_classic_shape_vs(Nat(1));
  // Layout 1 brings shape 2's fields 3 and 8, layout 4 brings shape 1's 3 and 1. Merged, sorted
  // and with the shared 3 kept once, that is {1, 3, 8}.
  EXPECT_EQ(d.classic_shape_vs.at(Nat(1)), (std::optional<std::vector<Nat>>(std::vector<Nat>{1, 3, 8})));
  // One PACKED layout beside the four CLASSIC ones is enough to lift the limit. The maps are
  // changed by hand, so the cache has to be refreshed explicitly.
  d.layouts.emplace(5, layout(5, 1, "PACKED", std::nullopt));
  d.realm_layouts[Nat(1)].push_back(5);
  d.refresh_classic_shape_vs(Nat(1));
  EXPECT_EQ(d.classic_shape_vs.at(Nat(1)), std::nullopt);
}

// A file with one system record; the mark stands after it.
struct TailFx : SnapFx {
  // This and the next two numbers form the mark. They belong to one moment and are passed to
  // rollback_math_tail together, in this order.
  uint64_t position = 0;
  uint64_t next_id = 0;
  uint64_t tail = 0;
  Val first_record;

  // Reads the numbers last, so that the system record and realm 1 lie before the mark. Tests call
  // it first and export the schema before changing anything, since the mark and the snapshot must
  // match.
  void mark() {
    first_record = Val(val::Dict{{"cells", Val::dict()}});
    ASSERT_TRUE(db_test::append_system_record(*db, first_record));
    ASSERT_EQ(outcome(db->create_realm(Nat(1), "kept", "", std::nullopt, Nat(0))), "<ok>");
    position = db->storage.len();
    next_id = db->next_block_id;
    tail = db->data_end;
  }
};

TEST(RollbackTail, RestoresTheMark) {
  TailFx fx;
  fx.mark();
  const Val schema = fx.db->export_schema();

  // After the mark: a block, a realm and a changed record.
  ASSERT_TRUE(db_test::append_system_record(*fx.db, Val(val::Dict{{"cells", Val::dict()}, {"later", Val(1)}})));
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(2), "dropped", "", std::nullopt, Nat(0))), "<ok>");
  // The record is not among the arguments of the roll-back, so this value disappears only if the
  // roll-back restores the record itself.
  fx.db->system.record = Val("stale");
  // Makes sure there is something to cut; without growth past the mark the length check below
  // would prove nothing.
  ASSERT_GT(fx.db->storage.len(), fx.position);
  fx.fill_decode_cache();

  ASSERT_EQ(outcome(fx.db->rollback_math_tail(fx.position, fx.next_id, fx.tail, schema, false)), "<ok>");
  EXPECT_EQ(fx.db->storage.len(), fx.position);
  EXPECT_EQ(fx.db->next_block_id, fx.next_id);
  EXPECT_EQ(fx.db->data_end, fx.tail);
  EXPECT_EQ(fx.db->system.record, fx.first_record);
  EXPECT_FALSE(fx.db->schema_dirty);
  EXPECT_TRUE(fx.db->has_realm(Nat(1)));
  EXPECT_FALSE(fx.db->has_realm(Nat(2)));
  // An import adds lanes but does not remove any, so realm 2's lane is gone only because the maps
  // are emptied before the reload.
  EXPECT_EQ(fx.db->lane_max_u.count(LaneKey{Nat(2), 0}), 0u);
  EXPECT_TRUE(fx.decode_cache_empty());
  EXPECT_EQ(json(fx.db->export_schema()), json(schema));

  // The schema-changed flag is the mark's.
  ASSERT_EQ(outcome(fx.db->rollback_math_tail(fx.position, fx.next_id, fx.tail, schema, true)), "<ok>");
  // The handle already stood at the mark, so this second roll-back also shows that one with
  // nothing left to cut succeeds and takes the flag from its last argument.
  EXPECT_TRUE(fx.db->schema_dirty);
}

TEST(RollbackTail, RefusedSnapshotIsReported) {
  TailFx fx;
  fx.mark();
  Val bad = fx.db->export_schema();
  // The mark stays valid, so the error comes from the reload of the schema alone.
  bad.set("contract", "other");
  EXPECT_EQ(outcome(fx.db->rollback_math_tail(fx.position, fx.next_id, fx.tail, bad, false)),
            "Corruption: invalid layout plan");
  // The schema maps were emptied for the reload: the handle must not write.
  EXPECT_TRUE(fx.db->state_unclear);
}

TEST(RollbackTail, LatchedHandleIsNotCut) {
  TailFx fx;
  fx.mark();
  const Val schema = fx.db->export_schema();
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(2), "later", "", std::nullopt, Nat(0))), "<ok>");
  ASSERT_TRUE(db_test::append_system_record(*fx.db, Val(val::Dict{{"cells", Val::dict()}, {"later", Val(1)}})));
  const uint64_t len = fx.db->storage.len();
  // A commit that failed half-way may have published a superblock past the
  // mark; the blocks it points to must stay.
  fx.db->state_unclear = true;
  EXPECT_EQ(outcome(fx.db->rollback_math_tail(fx.position, fx.next_id, fx.tail, schema, false)),
            lifecycle_test::kUnclearCommit);
  // The refusal comes before both the cut and the reload: the block after the mark and realm 2 are
  // still there.
  EXPECT_EQ(fx.db->storage.len(), len);
  EXPECT_TRUE(fx.db->has_realm(Nat(2)));
}

TEST(RollbackTail, RefusedCutLeavesTheHandleAlone) {
  TailFx fx;
  fx.mark();
  const Val schema = fx.db->export_schema();
  // The second handle opens the same file by its path, so the data must have left this handle
  // first.
  ASSERT_TRUE(fx.db->storage.flush());
  auto ro = db_test::reopen<db::Db>(fx.dir / db_test::kDbName, std::nullopt, true);
  ASSERT_TRUE(ro);
  // mark() does not commit realm 1, so ro gets it through this import. That gives the last check
  // something a premature reset would have removed.
  ASSERT_EQ(outcome(ro->import_schema(schema)), "<ok>");
  EXPECT_FALSE(ro->rollback_math_tail(fx.position, fx.next_id, fx.tail, schema, false));
  // Still present because the cut is refused before the schema maps are emptied.
  EXPECT_TRUE(ro->has_realm(Nat(1)));
}

}  // namespace
}  // namespace orvdb::db
