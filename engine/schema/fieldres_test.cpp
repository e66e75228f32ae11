/*
 * Tests the resolver and the per-address query on fixed examples for each layout kind, then the
 * memo's hits, emptying and trimming, and finally both forms against a second, simpler
 * implementation on random schemas. `ResolverFx` owns a handle and writes straight into its schema
 * maps, so a test that changes them after a query must empty the decode caches itself or it reads
 * old answers. Results are compared as text: the `show` overloads turn a field, no field or an
 * error into one string. `RandomSchema` fills the maps from a seed, `Plain` works out the expected
 * answers from the same maps, and `FieldPlugin` answers for CUSTOM layouts.
 */
#include "engine/schema/fieldres.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/schema/routing.h"
#include "engine/schema/db.h"
#include "engine/schema/defs_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using codec::FieldDef;
using defs_test::big;
using defs_test::D;
using defs_test::fd;
using defs_test::L;
using defs_test::N;
using layout::FieldResolver;
using nat::Nat;
using schema::LayoutDef;
using val::Val;

// 2^64 is one more than the largest uint64_t, so numbers built on these two constants exercise the
// arbitrary-precision paths.
const std::string k2_64 = "18446744073709551616";
const std::string k2_70 = "1180591620717411303424";

// A field's text starts with a brace and an error's with its kind, so "none" cannot be mistaken
// for either.
std::string show(const std::optional<FieldDef>& f) { return f ? schema::field_to_val(*f).py_repr() : "none"; }
std::string show(const FieldDef* f) { return f ? schema::field_to_val(*f).py_repr() : "none"; }
std::string show_error(const error::Error& e) { return std::string(error::kind_name(e.kind())) + ": " + e.message(); }
std::string show(const Result<std::optional<FieldDef>>& r) { return r ? show(*r) : show_error(r.error()); }
std::string show(const Result<layout::FieldRef>& r) { return r ? show(r->get()) : show_error(r.error()); }

const char* variant_name(const FieldResolver& r) {
  // Indexed by the variant's index, so the names must stay in the order of the alternatives in
  // `FieldResolver::variant`.
  static const char* names[] = {"NoLayout", "Classic", "Column", "Packed", "PerAddress"};
  return names[r.variant.index()];
}

// "{'v': 1, 'name': 'a', 'type': 'u8'}" and its forms with enum and description.
std::string field_text(const Nat& v, const std::string& name, const std::string& type, const std::string& rest = "") {
  // `rest` goes in as it is, before the closing brace, so it must bring its own leading comma.
  return "{'v': " + v.to_string() + ", 'name': '" + name + "', 'type': '" + type + "'" + rest + "}";
}

// A plug-in compiled into the test program, registered by the tests.
struct FieldPlugin final : plugin::LayoutPlugin {
  // Set to false, this makes `supports` refuse, and resolution must then answer none without
  // calling `field_type`.
  bool field_types = true;
  // The default answer is an empty value, which is falsy and so means no field.
  std::function<Result<Val>(const LayoutDef&, const Val&)> answer = [](const LayoutDef&, const Val&) {
    return Result<Val>(Val());
  };
  // Mutable because `field_type` is const. The count shows whether an answer came from the plug-in
  // or from the memo.
  mutable int calls = 0;
  mutable std::string last_address;

  bool supports(uint32_t capability) const override {
    return capability == plugin::kAnswersFieldTypes && field_types;
  }
  Result<Val> field_type(const LayoutDef& layout, const Val& address) const override {
    ++calls;
    last_address = address.py_repr();
    return answer(layout, address);
  }
  Result<Val> spacemap(const LayoutDef&) const override { return Val::dict(); }
};

// A handle whose schema maps the tests fill directly.
struct ResolverFx {
  // Declared before the handle, so the directory is made first and removed last, after the handle
  // is gone.
  orvtest::TempDir dir;
  std::unique_ptr<Db> db = db_test::make_db<db::Db>(dir.path());

  // Both ends of the u range belong to the layout, and no `u_end` leaves it open. The ASSERT
  // inside returns from this helper alone; the calling test goes on.
  void layout(uint64_t id, uint64_t realm, std::string_view kind, Nat u_start, std::optional<Nat> u_end,
              Val params = Val::dict(), std::optional<uint64_t> shape = std::nullopt, std::string plugin = "",
              int64_t priority = 0) {
    auto l = LayoutDef::make(id, Nat(realm), "l" + std::to_string(id), kind, std::move(u_start), std::move(u_end),
                             priority, shape, Nat(0), std::move(params), Val::dict(), std::move(plugin), "");
    ASSERT_TRUE(l) << show_error(l.error());
    db->layouts.insert_or_assign(id, std::move(*l));
    auto& list = db->realm_layouts[Nat(realm)];
    // Setting a layout again under a known id replaces its definition but must not list the id
    // twice for the realm.
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
  void shape(uint64_t id, uint64_t realm, std::vector<FieldDef> fields) {
    auto s = schema::ShapeDef::make(id, Nat(realm), "s" + std::to_string(id), std::move(fields), "");
    ASSERT_TRUE(s) << show_error(s.error());
    db->shapes.insert_or_assign(id, std::move(*s));
  }
  // Extensions are keyed by realm and v, so a second call for the same pair replaces the first.
  void ext(uint64_t realm, const Nat& v, std::string_view type, std::string name) {
    auto e = schema::ExtensionDef::make(Nat(realm), v, type, std::move(name), Val(), "");
    ASSERT_TRUE(e) << show_error(e.error());
    db->extensions.insert_or_assign(std::make_pair(Nat(realm), v), std::move(*e));
  }

  std::string meta(uint64_t realm, const Nat& u, const Nat& v) {
    return show(db->field_meta_for_address(Nat(realm), u, v));
  }
  std::string resolved(uint64_t realm, const Nat& u, const Nat& v) {
    // The answer may point into the resolver, which is a temporary here. That works because `show`
    // finishes within the same full expression, before the temporary is destroyed.
    return show(db->field_resolver(Nat(realm), u).get(*db, Nat(realm), u, v));
  }
  std::string kind(uint64_t realm, const Nat& u) { return variant_name(db->field_resolver(Nat(realm), u)); }
  size_t memo_size() {
    CacheGuard g(*db->caches);
    return g->field_meta.size();
  }
  uint64_t memo_bytes() {
    CacheGuard g(*db->caches);
    return g->class_bytes(6);
  }
  // Looks into the map directly, so unlike `meta` it neither adds an entry nor renews the last use
  // of one.
  bool memo_has(uint64_t realm, const Nat& u, const Nat& v) {
    CacheGuard g(*db->caches);
    return g->field_meta.count(layout::field_meta_key(Nat(realm), u, v)) > 0;
  }
};

// ---- the rules, kind by kind -------------------------------------------------

TEST(FieldResolution, NoLayoutAndClassic) {
  // Realm 1 has both a shape field and an extension at v 2, to show which comes first. The three
  // layouts name a real shape, none, and a missing one; u 40 lies beyond them all, and realm 3 has
  // nothing declared.
  ResolverFx fx;
  fx.shape(10, 1, {fd(1, "a", codec::TypeCode::U8), fd(2, "b", codec::TypeCode::Utf8)});
  fx.ext(1, 5, "i32", "ext5");
  fx.ext(1, 2, "u64", "");  // effective name v2
  fx.ext(2, 5, "u8", "r2");
  fx.layout(1, 1, "CLASSIC", 1, Nat(10), Val::dict(), 10);
  fx.layout(2, 1, "CLASSIC", 11, Nat(20));                  // no shape
  fx.layout(3, 1, "CLASSIC", 21, Nat(30), Val::dict(), 99);  // a shape that does not exist

  // One expected text serves both forms, since shape and extension fields carry their own v,
  // unlike the COLUMN and PACKED fields a resolver holds.
  struct Case {
    uint64_t realm, u, v;
    std::string kind, want;
  };
  const std::string ext5 = field_text(5, "ext5", "i32");
  const std::vector<Case> cases = {
      {1, 1, 1, "Classic", field_text(1, "a", "u8")},
      {1, 1, 2, "Classic", field_text(2, "b", "utf8")},  // the shape before the extension
      {1, 1, 5, "Classic", ext5},
      {1, 1, 3, "Classic", "none"},
      {1, 11, 1, "Classic", "none"},
      {1, 11, 2, "Classic", field_text(2, "v2", "u64")},
      {1, 11, 5, "Classic", ext5},
      {1, 21, 5, "Classic", ext5},
      {1, 21, 1, "Classic", "none"},
      {1, 40, 5, "NoLayout", ext5},
      {1, 40, 1, "NoLayout", "none"},
      {2, 1, 5, "NoLayout", field_text(5, "r2", "u8")},
      {3, 1, 5, "NoLayout", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("realm " + std::to_string(c.realm) + " u " + std::to_string(c.u) + " v " + std::to_string(c.v));
    EXPECT_EQ(fx.kind(c.realm, c.u), c.kind);
    EXPECT_EQ(fx.resolved(c.realm, c.u, c.v), c.want);
    EXPECT_EQ(fx.meta(c.realm, c.u, c.v), c.want);
    EXPECT_EQ(fx.meta(c.realm, c.u, c.v), c.want);  // from the memo
  }
  // Shared answers point into the schema maps.
  auto r = fx.db->field_resolver(Nat(1), Nat(1)).get(*fx.db, Nat(1), Nat(1), Nat(1));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_owned());
  EXPECT_EQ(r->get(), &fx.db->shapes.at(10).fields[0]);
}

TEST(FieldResolution, Column) {
  ResolverFx fx;
  fx.ext(1, 3, "u8", "e3");
  // The placement of u 7 has neither name nor type and falls back to "u7" and "bytes". The u given
  // as the text "9" must match the number 9, and the integer name 5 must become "5".
  fx.layout(1, 1, "COLUMN", 1, Nat(20),
            D({{"fields", L({D({{"u", 7}}), D({{"u", 8}, {"name", 5}, {"type", "u16"}}),
                             D({{"u", 8}, {"name", "second"}, {"type", "u8"}}),
                             D({{"u", "9"}, {"name", "n9"}, {"type", "i8"}, {"enum", D({{"a", 1}})},
                                {"description", "d"}})})}}));
  const std::string rest9 = ", 'enum': {'a': 1}, 'description': 'd'";
  // v 3 has an extension field that must stay hidden under a COLUMN layout, and 10^50 does not fit
  // in 64 bits.
  for (const Nat& v : {Nat(1), Nat(3), N("1" + std::string(50, '0'))}) {
    SCOPED_TRACE("v " + v.to_string());
    // The resolver holds the field with v 1; the per-address answer has the address's v.
    EXPECT_EQ(fx.resolved(1, 7, v), field_text(1, "u7", "bytes"));
    EXPECT_EQ(fx.meta(1, 7, v), field_text(v, "u7", "bytes"));
    EXPECT_EQ(fx.resolved(1, 8, v), field_text(1, "5", "u16"));  // the first placement of a u wins
    EXPECT_EQ(fx.meta(1, 8, v), field_text(v, "5", "u16"));
    EXPECT_EQ(fx.resolved(1, 9, v), field_text(1, "n9", "i8", rest9));
    EXPECT_EQ(fx.meta(1, 9, v), field_text(v, "n9", "i8", rest9));
    // No placement: no field, and the realm's extensions are not asked.
    EXPECT_EQ(fx.resolved(1, 10, v), "none");
    EXPECT_EQ(fx.meta(1, 10, v), "none");
  }
  EXPECT_EQ(fx.kind(1, 7), "Column");
  // The layout covers u 10 but places nothing there, so the kind is still Column, with an empty
  // field, and not NoLayout.
  EXPECT_EQ(fx.kind(1, 10), "Column");
}

TEST(FieldResolution, ColumnPlacementsThatCannotBeRead) {
  ResolverFx fx;
  // The order matters: u 1 is matched before the unreadable 'x' is reached, while the searches for
  // u 2 and u 3 run into it, although u 3 has a good placement further on.
  fx.layout(1, 2, "COLUMN", 1, Nat(10), D({{"fields", L({D({{"u", 1}, {"type", "u8"}}), D({{"u", "x"}}),
                                                         D({{"u", 3}})})}}));
  // This placement has no u at all, which is a Key error for whichever u is asked.
  fx.layout(2, 3, "COLUMN", 1, Nat(10), D({{"fields", L({D({{"name", "m"}})})}}));
  // The type is read once the u matches, so the unknown type harms u 4 alone; u 5 and u 6 pass
  // over it.
  fx.layout(3, 4, "COLUMN", 1, Nat(10), D({{"fields", L({D({{"u", 4}, {"type", "float"}}),
                                                         D({{"u", 6}, {"type", "u8"}})})}}));
  struct Case {
    uint64_t realm, u;
    std::string kind, want;
  };
  const std::vector<Case> cases = {
      {2, 1, "Column", field_text(1, "u1", "u8")},  // found before the unreadable placement
      {2, 2, "PerAddress", "Value: invalid COLUMN u: 'x'"},
      {2, 3, "PerAddress", "Value: invalid COLUMN u: 'x'"},
      {3, 1, "PerAddress", "Key: 'u'"},
      {4, 4, "PerAddress", "Schema: unknown data type 'float'"},
      {4, 5, "Column", "none"},
      {4, 6, "Column", field_text(1, "u6", "u8")},
  };
  // `meta` is deliberately not called here: it would store the readable answers, and the memo
  // would no longer be empty at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE("realm " + std::to_string(c.realm) + " u " + std::to_string(c.u));
    EXPECT_EQ(fx.kind(c.realm, c.u), c.kind);
    EXPECT_EQ(fx.resolved(c.realm, c.u, 1), c.want);
  }
  // Errors are not memoised.
  EXPECT_EQ(fx.memo_size(), 0u);
}

TEST(FieldResolution, Packed) {
  ResolverFx fx;
  // With span 3, offset 2 has no placement, so v 3 and v 6 have no field. The repeated offset 1
  // must lose to the first one, and the negative offset must be passed over.
  fx.layout(1, 1, "PACKED", 1, Nat(5),
            D({{"span", 3},
               {"fields", L({D({{"offset", 0}, {"name", "zero"}, {"type", "u8"}}),
                             D({{"offset", 1}, {"name", "first"}, {"type", "u16"}}),
                             D({{"offset", 1}, {"name", "dup"}, {"type", "u32"}}),
                             D({{"offset", -1}, {"name", "neg"}, {"type", "u8"}})})}}));
  // An empty placement stands at offset 0 with the name "offset_0". The text "3" is read as an
  // offset, and the integer name 7 becomes "7".
  fx.layout(2, 1, "PACKED", 6, Nat(6),
            D({{"span", 5}, {"fields", L({D(), D({{"offset", 2}}), D({{"offset", "3"}, {"name", 7}})})}}));
  // A span of 2^70 does not fit in 64 bits, so the remainder is taken by arbitrary-precision
  // division.
  fx.layout(3, 1, "PACKED", 7, Nat(7),
            D({{"span", big(k2_70)}, {"fields", L({D({{"offset", 4}, {"name", "four"}, {"type", "u8"}})})}}));
  struct Case {
    uint64_t u;
    Nat v;
    std::string name, type;  // name "": none
  };
  const Nat v_big = Nat::add_u64(N("3" + std::string(40, '0')), 2);  // (v - 1) mod 3 = 1
  const Nat e70 = N(k2_70);
  // At u 6, v 8 gives 7 mod 5 = 2. At u 7, v 2^70 + 5 leaves remainder 4, which has a field, while
  // 2^70 + 4 leaves 3, which has none.
  const std::vector<Case> cases = {
      {1, 1, "zero", "u8"},     {1, 2, "first", "u16"}, {1, 3, "", ""},  // offset 2: none
      {1, 4, "zero", "u8"},     {1, 5, "first", "u16"}, {1, 6, "", ""},  {1, v_big, "first", "u16"},
      {6, 1, "offset_0", "bytes"},                                       // an empty placement: offset 0
      {6, 3, "offset_2", "bytes"},                                       {6, 4, "7", "bytes"},
      {6, 5, "", ""},           {6, 8, "offset_2", "bytes"},
      {7, 5, "four", "u8"},     {7, Nat::add_u64(e70, 5), "four", "u8"}, {7, Nat::add_u64(e70, 4), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("u " + std::to_string(c.u) + " v " + c.v.to_string());
    EXPECT_EQ(fx.kind(1, c.u), "Packed");
    // The two forms differ in v alone: the resolver's field has v 1, the per-address answer the v
    // that was asked.
    EXPECT_EQ(fx.resolved(1, c.u, c.v), c.name.empty() ? "none" : field_text(1, c.name, c.type));
    EXPECT_EQ(fx.meta(1, c.u, c.v), c.name.empty() ? "none" : field_text(c.v, c.name, c.type));
  }
}

TEST(FieldResolution, PackedPlacementsThatCannotBeRead) {
  ResolverFx fx;
  // A missing span and a span of 0 are refused with the same Key error, so the division never sees
  // a zero span.
  fx.layout(1, 2, "PACKED", 1, Nat(1), D({{"fields", L({D({{"offset", 0}})})}}));
  fx.layout(2, 2, "PACKED", 2, Nat(2), D({{"span", 0}, {"fields", L({D({{"offset", 0}})})}}));
  fx.layout(3, 2, "PACKED", 3, Nat(3), D({{"span", 2}, {"fields", L({D({{"offset", "x"}})})}}));
  // Offset 0 has an unknown type, so the resolver gives up on the whole layout. The per-address
  // query for v 2 wants offset 1, passes over the first placement without reading its type, and
  // finds "one".
  fx.layout(4, 2, "PACKED", 4, Nat(4),
            D({{"span", 2},
               {"fields", L({D({{"offset", 0}, {"type", "float"}}), D({{"offset", 1}, {"name", "one"}})})}}));
  // A later placement of a taken offset is never read further.
  fx.layout(5, 2, "PACKED", 5, Nat(5),
            D({{"span", 2}, {"fields", L({D({{"offset", 0}, {"name", "a"}}), D({{"offset", 0}, {"type", "x"}})})}}));
  struct Case {
    uint64_t u, v;
    std::string kind, want;
  };
  const std::vector<Case> cases = {
      {1, 1, "PerAddress", "Key: 'span'"},
      {2, 1, "PerAddress", "Key: 'span'"},
      {3, 2, "PerAddress", "Value: invalid offset: 'x'"},
      {4, 1, "PerAddress", "Schema: unknown data type 'float'"},
      {4, 2, "PerAddress", field_text(2, "one", "bytes")},  // owned, with the address's v
      {5, 1, "Packed", field_text(1, "a", "bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("u " + std::to_string(c.u) + " v " + std::to_string(c.v));
    EXPECT_EQ(fx.kind(2, c.u), c.kind);
    EXPECT_EQ(fx.resolved(2, c.u, c.v), c.want);
  }
}

TEST(FieldResolution, Custom) {
  ResolverFx fx;
  // The layout's plug-in id is "p", while its params name "q". No plug-in is registered yet, which
  // must give no field and not an error.
  fx.layout(1, 1, "CUSTOM", 1, Nat(10), D({{"plugin", "q"}}), std::nullopt, "p");
  ASSERT_TRUE(fx.db->layout_plugins.empty());
  EXPECT_EQ(fx.kind(1, 5), "PerAddress");
  EXPECT_EQ(fx.resolved(1, 5, 7), "none");

  auto plugin = std::make_shared<FieldPlugin>();
  fx.db->layout_plugins["q"] = plugin;  // the params' id is not the layout's plug-in id
  // Needed because the "none" from the query above is in the memo and would hide a plug-in
  // registered since.
  Db::clear_decode_caches(*fx.db->caches);
  EXPECT_EQ(fx.resolved(1, 5, 7), "none");
  EXPECT_EQ(plugin->calls, 0);

  fx.db->layout_plugins["p"] = plugin;
  // The right plug-in is now registered but says it does not answer field types, so it must not be
  // called.
  plugin->field_types = false;
  Db::clear_decode_caches(*fx.db->caches);
  EXPECT_EQ(fx.resolved(1, 5, 7), "none");
  EXPECT_EQ(plugin->calls, 0);
  plugin->field_types = true;

  struct Case {
    Result<Val> answer;
    std::string want;
  };
  // The falsy answers all mean no field. Any other answer is taken as text, so 11 fails as the
  // type name '11', and 'U16' fails because the case of the letters counts.
  const std::vector<Case> cases = {
      {Val("u16"), field_text(7, "v7", "u16")},
      {Val(), "none"},
      {Val(""), "none"},
      {Val(0), "none"},
      {Val::list(), "none"},
      {Val("float"), "Schema: unknown data type 'float'"},
      {Val(11), "Schema: unknown data type '11'"},
      {Val("U16"), "Schema: unknown data type 'U16'"},
      {fail(error::Kind::Value, "plugin broke"), "Value: plugin broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case asks the same address, so a remembered answer from the case before would keep the
    // plug-in from being called.
    Db::clear_decode_caches(*fx.db->caches);
    uint64_t seen_layout = 0;
    // Captures locals of this loop pass by reference, so it has to be replaced before the plug-in
    // is called again; the next pass and the line after the loop do that.
    plugin->answer = [&](const LayoutDef& l, const Val&) {
      seen_layout = l.layout_id;
      return c.answer;
    };
    EXPECT_EQ(fx.resolved(1, 5, 7), c.want);
    EXPECT_EQ(seen_layout, 1u);
    EXPECT_EQ(plugin->last_address, "{'realm': 1, 'u': 5, 'v': 7}");
  }
  plugin->answer = [](const LayoutDef&, const Val&) { return Result<Val>(Val("u8")); };
  // This v has not been asked before, so the caches need no emptying. The address handed to the
  // plug-in must carry the number whole, beyond 64 bits.
  auto big_v = N(k2_64);
  EXPECT_EQ(fx.meta(1, 5, big_v), field_text(big_v, "v" + k2_64, "u8"));
  EXPECT_EQ(plugin->last_address, "{'realm': 1, 'u': 5, 'v': " + k2_64 + "}");
}

TEST(FieldResolution, Coord) {
  struct Case {
    Val v;
    std::string want;
  };
  // Text may have spaces round the number, 3.9 is cut to 3, true counts as 1 and a negative number
  // becomes 0. A list, None and text that is no number fail.
  const std::vector<Case> cases = {
      {Val(-4), "0"},
      {Val("12"), "12"},
      {Val(" 7 "), "7"},
      {Val(3.9), "3"},
      {Val(true), "1"},
      {big(k2_70), k2_70},
      {L({1}), "Type: int() argument must be a string or a number, not [1]"},
      {Val("x"), "Type: int() argument must be a string or a number, not 'x'"},
      {Val(), "Type: int() argument must be a string or a number, not None"},
  };
  for (const Case& c : cases) {
    auto r = layout::coord(c.v);
    EXPECT_EQ(r ? r->to_string() : show_error(r.error()), c.want) << c.v.py_repr();
  }
}

TEST(FieldResolution, PlacementNames) {
  // These are named variables because the cases hold pointers to them; temporaries would be gone
  // before the loop runs.
  const Val empty = D();
  const Val named = D({{"name", "n"}});
  const Val number = D({{"name", 5}});
  const Val none = D({{"name", Val()}});
  const Val list = D({{"name", L({1, "a"})}});
  const Val not_dict = Val(3);
  struct Case {
    const Val* f;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&empty, "dflt"}, {&named, "n"}, {&number, "5"}, {&none, "None"}, {&list, "[1, 'a']"},
      {&not_dict, "dflt"}, {nullptr, "dflt"},
  };
  for (const Case& c : cases) EXPECT_EQ(schema::name_or(schema::LayoutField{c.f}, "dflt"), c.want);
}

// ---- the memo --------------------------------------------------------------

TEST(FieldMetaMemo, HitsNegativeAnswersAndNoErrors) {
  ResolverFx fx;
  fx.layout(1, 1, "CUSTOM", 1, Nat(10), Val::dict(), std::nullopt, "p");
  auto plugin = std::make_shared<FieldPlugin>();
  fx.db->layout_plugins["p"] = plugin;
  // The answer depends on v: 7 has a type, 8 has no field and anything else fails, so one plug-in
  // covers the three outcomes the memo has to tell apart.
  plugin->answer = [](const LayoutDef&, const Val& a) -> Result<Val> {
    const int64_t v = *a.get("v")->as_i64();
    if (v == 7) return Val("u16");
    if (v == 8) return Val();
    return fail(error::Kind::Value, "no");
  };

  EXPECT_EQ(fx.meta(1, 5, 7), field_text(7, "v7", "u16"));
  EXPECT_EQ(fx.meta(1, 5, 7), field_text(7, "v7", "u16"));
  EXPECT_EQ(plugin->calls, 1);
  EXPECT_EQ(fx.meta(1, 5, 8), "none");
  EXPECT_EQ(fx.meta(1, 5, 8), "none");
  EXPECT_EQ(plugin->calls, 2);
  EXPECT_EQ(fx.meta(1, 5, 9), "Value: no");
  EXPECT_EQ(fx.meta(1, 5, 9), "Value: no");
  // One call for v 7, one for v 8, and two for v 9, whose error is not remembered.
  EXPECT_EQ(plugin->calls, 4);
  // The entries are v 7 and v 8; the negative answer takes up as many counted bytes as the
  // positive one.
  EXPECT_EQ(fx.memo_size(), 2u);
  EXPECT_EQ(fx.memo_bytes(), 2 * Caches::kFieldMetaBytes);
  // The resolver's per-address answers come from the same memo.
  EXPECT_EQ(fx.resolved(1, 5, 7), field_text(7, "v7", "u16"));
  // The count has not moved, so the resolver's answer came from the entry stored by the earlier
  // query.
  EXPECT_EQ(plugin->calls, 4);

  // Answers stay until the decode caches are emptied.
  plugin->answer = [](const LayoutDef&, const Val&) { return Result<Val>(Val("u8")); };
  EXPECT_EQ(fx.meta(1, 5, 7), field_text(7, "v7", "u16"));
  Db::clear_decode_caches(*fx.db->caches);
  EXPECT_EQ(fx.memo_size(), 0u);
  EXPECT_EQ(fx.memo_bytes(), 0u);
  EXPECT_EQ(fx.meta(1, 5, 7), field_text(7, "v7", "u8"));
  EXPECT_EQ(plugin->calls, 5);
}

TEST(FieldMetaMemo, NewLayoutIsSeenAfterTheSchemaChangeEmptiesTheCaches) {
  ResolverFx fx;
  fx.ext(1, 4, "u32", "e4");
  // Stores the extension field while no layout exists, which gives the later query an outdated
  // answer to find.
  EXPECT_EQ(fx.meta(1, 3, 4), field_text(4, "e4", "u32"));
  EXPECT_EQ(fx.meta(2, 3, 4), "none");
  // What a layout creation does to the handle: the maps, then the caches.
  fx.layout(1, 1, "COLUMN", 1, std::nullopt, D({{"fields", L({D({{"u", 3}, {"type", "bool"}})})}}));
  EXPECT_EQ(fx.meta(1, 3, 4), field_text(4, "e4", "u32"));  // still the memo
  Db::clear_decode_caches(*fx.db->caches);
  // The new COLUMN layout now decides, and the extension field at v 4 no longer shows.
  EXPECT_EQ(fx.meta(1, 3, 4), field_text(4, "u3", "bool"));
}

TEST(FieldMetaMemo, TrimDropsTheOlderHalfByLastUse) {
  ResolverFx fx;
  fx.ext(9, 1, "u8", "x");
  // One more than the limit, because the size is tested before the new entry is stored: the last
  // store here finds exactly the limit and drops nothing.
  const uint64_t n = layout::kFieldMetaLimit + 1;
  // Realm 9 has no layout, so the one extension field answers for every u, and each u adds an
  // entry of its own.
  for (uint64_t u = 1; u <= n; ++u) ASSERT_EQ(fx.meta(9, u, 1), field_text(1, "x", "u8"));
  ASSERT_EQ(fx.memo_size(), n);
  EXPECT_EQ(fx.memo_bytes(), n * Caches::kFieldMetaBytes);
  // Using the two oldest makes them the newest.
  fx.meta(9, 1, 1);
  fx.meta(9, 2, 1);
  ASSERT_EQ(fx.memo_size(), n);
  // One more answer: more than the limit are held, so the entries used at or
  // before the median (u 3 .. 3 + n/2) go before it is stored.
  fx.meta(9, n + 1, 1);
  // By last use the order is now u 3, 4, ... n, 1, 2. With n = 49153 the median is at index 24576,
  // which is u 24579. The entries from u 3 to there, 24577 of them, go; 24576 stay, and the new
  // one makes 24577.
  const uint64_t last_dropped = 3 + n / 2;
  EXPECT_EQ(fx.memo_size(), n - (last_dropped - 2) + 1);
  EXPECT_EQ(fx.memo_bytes(), fx.memo_size() * Caches::kFieldMetaBytes);
  // Asks `memo_has` and not `meta`, which would store the very entries whose absence is tested
  // next.
  for (uint64_t u : {uint64_t{1}, uint64_t{2}, last_dropped + 1, n, n + 1}) EXPECT_TRUE(fx.memo_has(9, u, 1)) << u;
  for (uint64_t u : {uint64_t{3}, uint64_t{4}, last_dropped}) EXPECT_FALSE(fx.memo_has(9, u, 1)) << u;
}

// ---- against a plain reading of the rules ------------------------------------

// The rules written out directly: linear scans over the maps, no memo, no
// precomputation.
struct Plain {
  // A reference, not a copy, so the model follows later changes to the maps.
  const Db& db;

  // An open range counts as 10^200 wide, wider than any closed range these tests make, so a closed
  // layout wins over an open one of equal priority.
  static Nat width(const LayoutDef& l) { return l.u_end ? *Nat::checked_sub(*l.u_end, l.u_start) : Nat::pow10(200); }
  // Higher priority wins, then the narrower range, then the higher id. At equal priority 5 to 6
  // (width 1) beats 1 to 10 (width 9).
  static bool beats(const LayoutDef& a, const LayoutDef& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    Nat wa = width(a), wb = width(b);
    if (wa != wb) return wa < wb;
    return a.layout_id > b.layout_id;
  }
  const LayoutDef* layout_at(const Nat& realm, const Nat& u) const {
    auto it = db.realm_layouts.find(realm);
    if (it == db.realm_layouts.end()) return nullptr;
    const LayoutDef* best = nullptr;
    for (uint64_t id : it->second) {
      // A realm may list an id that has no definition; `RandomSchema` adds such ids on purpose.
      if (!db.layouts.count(id)) continue;
      const LayoutDef& l = db.layouts.at(id);
      if (u < l.u_start || (l.u_end && *l.u_end < u)) continue;
      if (!best || beats(l, *best)) best = &l;
    }
    return best;
  }
  static std::string name_of(const schema::LayoutField& f, const std::string& dflt) {
    if (!f.f || !f.f->is_dict() || !f.f->get("name")) return dflt;
    const Val& n = *f.f->get("name");
    return n.is_str() ? *n.if_str() : n.py_repr();
  }
  // Compares the realm and v inside each definition and not the map key, and builds the field with
  // `as_field`, so it does not rely on the lookup under test.
  std::optional<FieldDef> extension(const Nat& realm, const Nat& v) const {
    for (const auto& [key, e] : db.extensions) {
      if (e.realm_id == realm && e.v == v) return e.as_field();
    }
    return std::nullopt;
  }
  // Needs v of at least 1: `checked_sub` has no value for 0, and it is dereferenced untested. The
  // random test's v values start at 1.
  static Nat offset_of(const Nat& v, const Nat& span) { return Nat::div_rem(*Nat::checked_sub(v, 1), span).second; }

  Result<std::optional<FieldDef>> meta(const Nat& realm, const Nat& u, const Nat& v) const {
    const LayoutDef* l = layout_at(realm, u);
    if (!l) return extension(realm, v);
    switch (l->kind) {
      case schema::LayoutKind::CLASSIC:
        for (const auto& [id, s] : db.shapes) {
          // When the layout names no shape or a missing one, nothing passes this test and the
          // extension fields decide.
          if (!l->shape_id || id != *l->shape_id) continue;
          for (const FieldDef& f : s.fields) {
            if (f.v == v) return std::optional<FieldDef>(f);
          }
        }
        return extension(realm, v);
      case schema::LayoutKind::COLUMN:
        for (const schema::LayoutField& f : l->fields()) {
          ORV_ASSIGN(Nat at, f.u());
          if (at == u) {
            ORV_ASSIGN(FieldDef out, f.to_field(v, name_of(f, "u" + u.to_string())));
            return std::optional<FieldDef>(out);
          }
        }
        return std::optional<FieldDef>();
      case schema::LayoutKind::PACKED: {
        ORV_ASSIGN(Nat span, l->packed_span());
        const Nat o = offset_of(v, span);
        for (const schema::LayoutField& f : l->fields()) {
          ORV_ASSIGN(int64_t offset, f.offset());
          // Compares as Nat, so a remainder beyond 64 bits needs no special case here.
          if (offset >= 0 && Nat(static_cast<uint64_t>(offset)) == o) {
            ORV_ASSIGN(FieldDef out, f.to_field(v, name_of(f, "offset_" + std::to_string(offset))));
            return std::optional<FieldDef>(out);
          }
        }
        return std::optional<FieldDef>();
      }
      case schema::LayoutKind::CUSTOM: {
        if (!db.layout_plugins.count(l->plugin)) return std::optional<FieldDef>();
        const auto& p = db.layout_plugins.at(l->plugin);
        // The 2 has to equal `plugin::kAnswersFieldTypes`, the one value `FieldPlugin` accepts;
        // otherwise the model would expect no field where the plug-in does answer.
        if (!p->supports(2)) return std::optional<FieldDef>();
        // The model calls the plug-in itself, besides the calls made by the code under test, so
        // the plug-in must give the same answer to the same address each time.
        ORV_ASSIGN(Val t, p->field_type(*l, D({{"realm", Val::nat(realm)}, {"u", Val::nat(u)}, {"v", Val::nat(v)}})));
        if (!t.is_truthy()) return std::optional<FieldDef>();
        auto code = codec::TypeCode::from_name(t.py_str());
        if (!code) return fail(error::Kind::Schema, "unknown data type '" + t.py_str() + "'");
        FieldDef out;
        out.v = v;
        out.name = "v" + v.to_string();
        out.type = *code;
        return std::optional<FieldDef>(out);
      }
    }
    return std::optional<FieldDef>();
  }

  // The resolver's variant for (realm, u) and its answer for v.
  std::pair<std::string, std::string> resolver(const Nat& realm, const Nat& u, const Nat& v) const {
    const LayoutDef* l = layout_at(realm, u);
    // Worked out first, because every way of falling back to PerAddress must show exactly this
    // answer or error.
    const std::string per_address = show(meta(realm, u, v));
    if (!l) return {"NoLayout", per_address};
    switch (l->kind) {
      case schema::LayoutKind::CLASSIC:
        return {"Classic", per_address};
      case schema::LayoutKind::COLUMN:
        for (const schema::LayoutField& f : l->fields()) {
          auto at = f.u();
          if (!at) return {"PerAddress", per_address};
          if (*at == u) {
            auto out = f.to_field(1, name_of(f, "u" + u.to_string()));
            if (!out) return {"PerAddress", per_address};
            return {"Column", show(std::optional<FieldDef>(*out))};
          }
        }
        return {"Column", "none"};
      case schema::LayoutKind::PACKED: {
        auto span = l->packed_span();
        if (!span) return {"PerAddress", per_address};
        std::vector<int64_t> seen;
        // Kept until the loop ends and not returned at the match, since an unreadable placement
        // later in the list still turns the whole layout into PerAddress.
        std::string answer = "none";
        const Nat o = offset_of(v, *span);
        for (const schema::LayoutField& f : l->fields()) {
          auto offset = f.offset();
          if (!offset) return {"PerAddress", per_address};
          if (*offset < 0 || std::find(seen.begin(), seen.end(), *offset) != seen.end()) continue;
          seen.push_back(*offset);
          auto out = f.to_field(1, name_of(f, "offset_" + std::to_string(*offset)));
          if (!out) return {"PerAddress", per_address};
          if (Nat(static_cast<uint64_t>(*offset)) == o) answer = show(std::optional<FieldDef>(*out));
        }
        return {"Packed", answer};
      }
      case schema::LayoutKind::CUSTOM:
        return {"PerAddress", per_address};
    }
    return {"?", ""};
  }
};

// Random schemas: shapes, extensions and layouts of every kind with
// placements that are sometimes unreadable, plug-ins that answer, refuse or
// fail.
struct RandomSchema {
  // One seed gives one sequence of numbers, so a failing seed can be run again. The standard
  // leaves the distribution's method open, so another standard library may build other schemas
  // from it.
  std::mt19937_64 rng;
  // Both counters go on across calls of `fill`, so a second call adds shapes and layouts and does
  // not replace the first ones.
  uint64_t next_shape = 1;
  uint64_t next_layout = 1;
  explicit RandomSchema(uint64_t seed) : rng(seed) {}

  // Both ends are included, which is why `chance` can draw from 1 to 100 and compare with the
  // percentage directly.
  uint64_t pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); }
  bool chance(int percent) { return pick(1, 100) <= static_cast<uint64_t>(percent); }

  static const std::vector<std::string>& types() {
    // Every entry must be a name `TypeCode::from_name` knows, because `fill` dereferences that
    // result untested.
    static const std::vector<std::string> t = {"u8",  "u16", "u32",  "u64",     "i8",     "i16",  "i32",  "i64",
                                               "f32", "f64", "bool", "varuint", "varint", "utf8", "bytes"};
    return t;
  }
  std::string type() { return types()[pick(0, types().size() - 1)]; }

  // A COLUMN placement's u mostly falls inside its layout's range.
  Val placement(bool packed, uint64_t u_start) {
    Val p = Val::dict();
    if (packed) {
      if (chance(5)) {
        p.set("offset", "x");
      } else if (!chance(10)) {
        // Gives -1 to 5. The cast to a signed type comes before the subtraction, so that 0 becomes
        // -1 and does not wrap. Where no offset is set, the placement counts as offset 0.
        p.set("offset", static_cast<int64_t>(pick(0, 6)) - 1);
      }
    } else {
      if (chance(4)) {
        p.set("u", "x");
      } else if (!chance(3)) {
        // Seven times in ten u lies from `u_start` to `u_start` + 10, otherwise anywhere from 1 to
        // 33. One in five is then stored as text, which has to be read as the same number.
        const uint64_t u = chance(70) ? u_start + pick(0, 10) : pick(1, 33);
        p.set("u", chance(20) ? Val(std::to_string(u)) : Val(u));
      }
    }
    // 0 and 4 leave the name out, so the default names are tested as well.
    const uint64_t naming = pick(0, 4);
    if (naming == 1 || naming == 2) p.set("name", "n" + std::to_string(pick(0, 9)));
    if (naming == 3) p.set("name", static_cast<int64_t>(pick(0, 9)));
    if (!chance(10)) p.set("type", chance(6) ? Val("float") : Val(type()));
    if (chance(8)) p.set("enum", chance(30) ? D({{"a", "x"}}) : D({{"a", 1}, {"b", 2}}));
    if (chance(10)) p.set("description", "d");
    return p;
  }

  void fill(ResolverFx& fx) {
    // Gathered over all realms, so a layout may name a shape made for an earlier realm; the lookup
    // goes by id alone.
    std::vector<uint64_t> shape_ids;
    for (uint64_t realm = 1; realm <= 3; ++realm) {
      for (uint64_t s = pick(0, 2); s > 0; --s) {
        std::vector<FieldDef> fields;
        for (uint64_t v = 1; v <= 12; ++v) {
          if (chance(50)) fields.push_back(fd(v, "f" + std::to_string(v), *codec::TypeCode::from_name(type())));
        }
        fx.shape(next_shape, realm, fields);
        shape_ids.push_back(next_shape++);
      }
      for (uint64_t v = 1; v <= 14; ++v) {
        if (chance(25)) fx.ext(realm, v, type(), chance(50) ? "e" + std::to_string(v) : "");
      }
      for (uint64_t n = pick(0, 7); n > 0; --n) {
        const uint64_t id = next_layout++;
        const uint64_t u_start = pick(1, 25);
        std::optional<Nat> u_end;
        // One range in five stays open, and those are the ones that can cover the test's largest
        // u, 2^64 + 1.
        if (!chance(20)) u_end = Nat(u_start + pick(0, 10));
        const int64_t priority = static_cast<int64_t>(pick(0, 2)) - 1;
        const uint64_t k = pick(0, 3);
        Val params = Val::dict();
        std::optional<uint64_t> shape;
        std::string plugin;
        if (k == 0) {
          // 999 is an id that no shape gets here. The test for an empty list comes first, so
          // `size() - 1` is never worked out for zero shapes.
          if (chance(80)) shape = shape_ids.empty() || chance(15) ? 999 : shape_ids[pick(0, shape_ids.size() - 1)];
        } else if (k == 3) {
          // The test registers "p1", which answers, and "p2", which does not support field types;
          // "p3" stays unregistered.
          plugin = std::vector<std::string>{"p1", "p2", "p3"}[pick(0, 2)];
        } else {
          val::List fields;
          for (uint64_t m = pick(0, 4); m > 0; --m) fields.push_back(placement(k == 2, u_start));
          params.set("fields", Val(std::move(fields)));
          if (k == 2) {
            // Of twenty draws one leaves the span out, one sets 0, two give 2^64 to 2^64 + 5, and
            // the rest give 1 to 5, so that small spans wrap often over the tested v.
            const uint64_t s = pick(0, 19);
            if (s == 0) {
              // no span
            } else if (s == 1) {
              params.set("span", 0);
            } else if (s <= 3) {
              params.set("span", Val::nat(Nat::add_u64(N(k2_64), pick(0, 5))));
            } else {
              params.set("span", static_cast<int64_t>(pick(1, 5)));
            }
          }
        }
        static const char* kinds[] = {"CLASSIC", "COLUMN", "PACKED", "CUSTOM"};
        fx.layout(id, realm, kinds[k], u_start, u_end, params, shape, plugin, priority);
      }
      if (chance(20)) fx.db->realm_layouts[Nat(realm)].push_back(500 + realm);  // listed, not defined
    }
  }
};

// Answers by a hash of the layout and the address: types, no field,
// unknown names and failures.
std::shared_ptr<FieldPlugin> hashing_plugin() {
  auto p = std::make_shared<FieldPlugin>();
  p->answer = [](const LayoutDef& l, const Val& a) -> Result<Val> {
    // Gives 0 to 8, where 7 and 8 both reach the default. Adding the parity of the layout id
    // shifts the answers between odd and even layouts, so asking with the wrong layout can show.
    // The hash is stable within one run, which the repeated calls rely on.
    switch (std::hash<std::string>{}(a.py_repr()) % 8 + l.layout_id % 2) {
      case 0:
        return Val("u8");
      case 1:
        return Val("utf8");
      case 2:
        return Val();
      case 3:
        return Val("");
      case 4:
        return Val("nope");
      case 5:
        return fail(error::Kind::Value, "plugin says no");
      case 6:
        return Val(5);
      default:
        return Val("varint");
    }
  };
  return p;
}

TEST(FieldResolution, RandomSchemasAgreeWithThePlainRules) {
  ResolverFx fx;
  std::vector<Nat> us;
  for (uint64_t u = 1; u <= 33; ++u) us.push_back(u);
  // 33 small u and this one make 34; with the 14 small v and two large ones that gives 34 * 16
  // addresses per realm. v 0 is left out because `Plain` cannot take it.
  us.push_back(Nat::add_u64(N(k2_64), 1));
  std::vector<Nat> vs;
  for (uint64_t v = 1; v <= 14; ++v) vs.push_back(v);
  vs.push_back(Nat::add_u64(N(k2_64), 3));
  vs.push_back(Nat::add_u64(Nat::pow10(99), 7));

  uint64_t compared = 0;
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // One handle serves all seeds, so both the maps and the remembered answers of the seed before
    // have to go.
    fx.db->layouts.clear();
    fx.db->realm_layouts.clear();
    fx.db->shapes.clear();
    fx.db->extensions.clear();
    fx.db->layout_plugins.clear();
    Db::clear_decode_caches(*fx.db->caches);
    RandomSchema gen(seed);
    gen.fill(fx);
    fx.db->layout_plugins["p1"] = hashing_plugin();
    auto silent = hashing_plugin();
    silent->field_types = false;
    fx.db->layout_plugins["p2"] = silent;

    Plain plain{*fx.db};
    auto check_all = [&] {
      // `fill` gives realm 4 nothing, so it checks the case with no layout and no extension.
      for (uint64_t realm = 1; realm <= 4; ++realm) {
        for (const Nat& u : us) {
          const LayoutDef* want_layout = plain.layout_at(Nat(realm), u);
          ASSERT_EQ(fx.db->layout_at(Nat(realm), u), want_layout) << "realm " << realm << " u " << u.to_string();
          // Built once and then asked for every v, so an answer that wrongly depended on an
          // earlier v would show.
          FieldResolver r = fx.db->field_resolver(Nat(realm), u);
          for (const Nat& v : vs) {
            const std::string at = "realm " + std::to_string(realm) + " u " + u.to_string() + " v " + v.to_string();
            const std::string want = show(plain.meta(Nat(realm), u, v));
            // The first query computes and the second must agree from the memo. Where the answer
            // is an error, nothing is stored and the second computes it again.
            ASSERT_EQ(show(fx.db->field_meta_for_address(Nat(realm), u, v)), want) << at;
            ASSERT_EQ(show(fx.db->field_meta_for_address(Nat(realm), u, v)), want) << at << " (memo)";
            auto [kind, answer] = plain.resolver(Nat(realm), u, v);
            ASSERT_EQ(variant_name(r), kind) << at;
            ASSERT_EQ(show(r.get(*fx.db, Nat(realm), u, v)), answer) << at;
            ++compared;
          }
        }
      }
    };
    // A failed ASSERT in the lambda leaves the lambda but not the test, so the remaining seeds
    // still run.
    check_all();
    EXPECT_EQ(fx.memo_bytes(), fx.memo_size() * Caches::kFieldMetaBytes);

    // A schema change: a new layout over part of realm 1 of a random kind,
    // then the caches emptied as every schema change does.
    gen.fill(fx);  // more layouts, shapes and extensions, new ids
    Db::clear_decode_caches(*fx.db->caches);
    check_all();
  }
  // 30 seeds, 2 rounds each, 4 realms, 34 u and 16 v make 130560 comparisons; a smaller count
  // means that a round ended early.
  EXPECT_EQ(compared, 30u * 2 * 4 * 34 * 16);
}

}  // namespace
}  // namespace orvdb::db
