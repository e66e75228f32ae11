/*
 * Checks which layout owns a cell (realm, u), how a layout reference resolves, which spacemap a
 * layout reports and how a routing change is rendered. The tests fill the handle's layouts map and
 * the per-realm id lists by hand, mostly through RoutingFx::add, so no schema operation runs
 * between setup and lookup. The routing tests share one table of expected winners and put it both
 * to layout_at, which works on the stored maps, and to winner_from, which works on a list handed
 * in. Plug-in behaviour is steered through TestPlugin, whose answer and capability a test changes
 * between calls.
 */
#include "engine/schema/routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/schema/db.h"
#include "engine/schema/defs_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using defs_test::big;
using defs_test::D;
using defs_test::L;
using defs_test::N;
using layout::LayoutRef;
using layout::RoutingChange;
using layout::RoutingOwner;
using lifecycle_test::outcome;
using nat::Nat;
using schema::LayoutDef;
using schema::LayoutKind;
using val::Val;

// Turns "no layout" into 0, so a table row can state a miss as a plain number and a failed
// comparison prints ids instead of pointers. The tests must therefore not use 0 as a layout id.
uint64_t id_of(const LayoutDef* l) { return l ? l->layout_id : 0; }

// A handle whose layout maps the tests fill directly.
struct RoutingFx {
  // Declared before db: the handle is opened on this path, and as members are destroyed in reverse
  // order, it is gone before the directory is.
  orvtest::TempDir dir;
  std::unique_ptr<Db> db = db_test::make_db<db::Db>(dir.path());

  // The tests fill this with designated initializers, which C++ accepts in declaration order
  // alone, so moving a field breaks calls that name it.
  struct Spec {
    uint64_t id;
    uint64_t realm;
    std::string kind = "CLASSIC";
    Nat u_start = 1;
    // Without a value the layout is open-ended. A given end is itself part of the range: start 5
    // and end 5 cover exactly u=5.
    std::optional<Nat> u_end = std::nullopt;
    int64_t priority = 0;
    // Left empty, add() makes up a name from the id, such as "l5". A layout whose name really is
    // empty has to be put into the map another way, as LayoutByRef does.
    std::string name = "";
    Val params = Val::dict();
    Val spacemap = Val::dict();
    std::string plugin = "";
  };

  // Adding an id again replaces its definition but does not list it twice in the realm. The
  // returned reference is to the map's own entry, not to the spec or a copy.
  const LayoutDef& add(Spec s) {
    auto l = LayoutDef::make(s.id, Nat(s.realm), s.name.empty() ? "l" + std::to_string(s.id) : s.name, s.kind,
                             s.u_start, s.u_end, s.priority, std::nullopt, Nat(0), s.params, s.spacemap, s.plugin,
                             "");
    // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and do not
    // compile in a function that returns one. A spec has to be one that make() accepts, since the
    // result is used right after.
    EXPECT_TRUE(l) << outcome(l);
    db->layouts.insert_or_assign(s.id, *l);
    auto& list = db->realm_layouts[Nat(s.realm)];
    if (std::find(list.begin(), list.end(), s.id) == list.end()) list.push_back(s.id);
    return db->layouts.at(s.id);
  }
};

// A plug-in compiled into the test program, registered by the test itself.
struct TestPlugin final : plugin::LayoutPlugin {
  bool spacemaps = true;
  // Handed back unchanged by spacemap(), so a test can play a good answer, a value of the wrong
  // type or a failure.
  Result<Val> answer = Val::dict();
  // Mutable because spacemap() is const. The count shows that a plug-in was not asked at all,
  // which the result alone could not tell.
  mutable int calls = 0;

  bool supports(uint32_t capability) const override {
    return capability == plugin::kProvidesSpacemap && spacemaps;
  }
  Result<Val> field_type(const LayoutDef&, const Val&) const override { return Val("u8"); }
  Result<Val> spacemap(const LayoutDef&) const override {
    ++calls;
    return answer;
  }
};

// ---- routing ---------------------------------------------------------------

// Realm 1 holds overlapping layouts of every tie-break; realm 2 and 4 hold
// one each, realm 5 a very wide bounded layout over an open-ended one.
void add_routing_layouts(RoutingFx& fx) {
  // Width is end minus start: 99 here, 10 for ids 2 and 3. The ids are added in rising order, so a
  // lookup that simply preferred later entries could pass some rows; the shuffling test rules that
  // out.
  fx.add({.id = 1, .realm = 1, .u_start = 1, .u_end = Nat(100)});
  fx.add({.id = 2, .realm = 1, .u_start = 10, .u_end = Nat(20)});
  fx.add({.id = 3, .realm = 1, .u_start = 15, .u_end = Nat(25)});  // width 10 like id 2
  fx.add({.id = 4, .realm = 1, .u_start = 50});                     // open-ended
  fx.add({.id = 5, .realm = 1, .u_start = 30, .u_end = Nat(90), .priority = 1});
  fx.add({.id = 6, .realm = 1, .u_start = 40, .u_end = Nat(41)});  // narrow, but priority 0
  fx.add({.id = 7, .realm = 1, .u_start = 200});                    // open-ended, higher id than 4
  // Covers the single cell u=300, yet layout 7 takes it, because priority 0 against -1 is settled
  // before width is looked at.
  fx.add({.id = 8, .realm = 1, .u_start = 300, .u_end = Nat(300), .priority = -1});
  fx.add({.id = 9, .realm = 2, .u_start = 1, .u_end = Nat(1000), .priority = 5});
  fx.add({.id = 10, .realm = 4, .u_start = 5, .u_end = Nat(5), .priority = -3});
  // The end has 151 digits, so a width kept in a machine word would overflow or be capped here.
  fx.add({.id = 11, .realm = 5, .u_start = 1, .u_end = N("1" + std::string(150, '0'))});
  fx.add({.id = 12, .realm = 5, .u_start = 1});
}

struct RouteCase {
  uint64_t realm;
  Nat u;
  uint64_t want;  // 0: no layout
};

// The rows sit on the edges of the ranges. At u=15 in realm 1, layouts 1, 2 and 3 apply with equal
// priority; 2 and 3 tie on width 10, so the higher id 3 wins. At u=26 both have ended and layout 1
// is left.
std::vector<RouteCase> route_cases() {
  // 10^150, the very end of layout 11: that u still belongs to 11, and the last row, one higher,
  // falls to the open-ended layout 12.
  const std::string e150 = "1" + std::string(150, '0');
  return {
      {1, 1, 1},     {1, 9, 1},    {1, 10, 2},          // the narrower wins at equal priority
      {1, 14, 2},    {1, 15, 3},   {1, 20, 3},          // equal width: the higher id
      {1, 25, 3},    {1, 26, 1},   {1, 30, 5},          // priority 1 beats the narrower priority 0
      {1, 40, 5},    {1, 41, 5},   {1, 90, 5},   {1, 91, 1},
      {1, 100, 1},                                      // bounded beats open-ended
      {1, 101, 4},   {1, 199, 4},  {1, 200, 7},         // two open-ended: the higher id
      {1, 300, 7},                                      // priority -1 loses even when narrower
      {1, N(e150), 7},
      {2, 5, 9},     {2, 1001, 0}, {3, 1, 0},           // realm without layouts
      {4, 4, 0},     {4, 5, 10},   {4, 6, 0},           // a lone layout of negative priority
      {5, 7, 11},    {5, N(e150), 11},                  // width 10^150 - 1 is still narrower than open
      {5, Nat::add_u64(N(e150), 1), 12},
  };
}

// Puts the table to both lookups, so the stored path and the list path cannot drift apart
// unnoticed.
TEST(Routing, WinnerByPriorityThenWidthThenId) {
  RoutingFx fx;
  add_routing_layouts(fx);
  for (const RouteCase& c : route_cases()) {
    EXPECT_EQ(id_of(fx.db->layout_at(Nat(c.realm), c.u)), c.want) << "realm " << c.realm << " u " << c.u.to_string();
    auto list = fx.db->realm_layout_defs(Nat(c.realm));
    EXPECT_EQ(id_of(Db::winner_from(list, Nat(c.realm), c.u)), c.want)
        << "realm " << c.realm << " u " << c.u.to_string();
  }
}

// Ids are map keys and so differ, which means that comparing them last leaves no tie for the list
// order to settle. Both the stored id lists and the mixed pointer list are shuffled to show it.
TEST(Routing, VisitingOrderNeverDecides) {
  RoutingFx fx;
  add_routing_layouts(fx);
  // Pointers to the entries of the layouts map; they stay good because the test adds and erases
  // nothing afterwards.
  std::vector<const LayoutDef*> all;
  for (const auto& [id, l] : fx.db->layouts) all.push_back(&l);
  // A fixed seed, so that a failing round can be run again with the same library.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    for (auto& [realm, ids] : fx.db->realm_layouts) std::shuffle(ids.begin(), ids.end(), rng);
    std::shuffle(all.begin(), all.end(), rng);
    for (const RouteCase& c : route_cases()) {
      EXPECT_EQ(id_of(fx.db->layout_at(Nat(c.realm), c.u)), c.want) << "u " << c.u.to_string();
      // winner_from keeps only the asked realm's layouts of a mixed list.
      EXPECT_EQ(id_of(Db::winner_from(all, Nat(c.realm), c.u)), c.want) << "u " << c.u.to_string();
    }
  }
}

TEST(Routing, WinnerFromTakesTheGivenListOnly) {
  RoutingFx fx;
  const LayoutDef& wide = fx.add({.id = 1, .realm = 1, .u_start = 1, .u_end = Nat(100)});
  auto narrow = LayoutDef::make(2, Nat(1), "n", "COLUMN", Nat(10), Nat(20), 0, std::nullopt, Nat(0), Val::dict(),
                                Val::dict(), "", "");
  ASSERT_TRUE(narrow);
  // A proposed layout that is not stored routes in the given list only.
  std::vector<const LayoutDef*> proposed = {&wide, nullptr, &*narrow};
  // The null entry is passed over and does not end the walk: layout 2 stands behind it and still
  // wins with width 10 against 99. The stored lookup below knows layout 1 alone.
  EXPECT_EQ(id_of(Db::winner_from(proposed, Nat(1), Nat(15))), 2u);
  EXPECT_EQ(id_of(fx.db->layout_at(Nat(1), Nat(15))), 1u);
  EXPECT_EQ(Db::winner_from({}, Nat(1), Nat(15)), nullptr);
}

// The listing follows the stored id list and is neither sorted nor filtered by realm: 5, 2, 77, 9
// comes back as 5, 2, 9.
TEST(Routing, RealmLayoutListInListOrder) {
  RoutingFx fx;
  fx.add({.id = 5, .realm = 1});
  fx.add({.id = 2, .realm = 1, .u_start = 3});
  // Starts at u=1 and is open-ended like layout 5, so its higher id would win u=1 of realm 1 if
  // the realm were not compared.
  fx.add({.id = 9, .realm = 2});
  fx.db->realm_layouts[Nat(1)].push_back(77);  // no definition: skipped
  fx.db->realm_layouts[Nat(1)].push_back(9);   // another realm's layout stays listed
  std::vector<uint64_t> got;
  for (const LayoutDef* l : fx.db->realm_layout_defs(Nat(1))) got.push_back(l->layout_id);
  EXPECT_EQ(got, (std::vector<uint64_t>{5, 2, 9}));
  EXPECT_TRUE(fx.db->realm_layout_defs(Nat(3)).empty());
  // ... but never routes this realm's cells.
  EXPECT_EQ(id_of(fx.db->layout_at(Nat(1), Nat(1))), 5u);
  // Id 5 stays in the list without a definition. What else is listed cannot serve u=1 either: 2
  // starts at 3, 77 has no definition and 9 belongs to realm 2.
  fx.db->layouts.erase(5);
  EXPECT_EQ(fx.db->layout_at(Nat(1), Nat(1)), nullptr);
}

// An integer is an id. Text is read as an id if it is ASCII digits with at most one leading plus
// and fits 64 bits; otherwise it is a name, searched across realms, which is why "dup" in realms 1
// and 2 is ambiguous.
TEST(Routing, LayoutByRef) {
  RoutingFx fx;
  fx.add({.id = 7, .realm = 1, .name = "seven"});
  fx.add({.id = 8, .realm = 1, .name = "dup"});
  fx.add({.id = 9, .realm = 2, .name = "dup"});
  // From here on come names that nearly read as ids: a minus sign, a trailing letter, 2^64 as the
  // first number past 64 bits, a lone plus and a non-ASCII digit.
  fx.add({.id = 10, .realm = 1, .name = "-7"});
  fx.add({.id = 11, .realm = 1, .name = "7a"});
  fx.add({.id = 12, .realm = 1, .name = "18446744073709551616"});
  fx.add({.id = 14, .realm = 1, .name = "+"});
  fx.add({.id = 15, .realm = 1, .name = "\xd9\xa3"});  // ARABIC-INDIC DIGIT THREE
  // Copied from layout 7 and placed in the map directly, as add() would name it "l13". Its id is
  // in no realm list, so finding it also shows that references are looked up in the layouts map.
  auto empty = fx.db->layouts.at(7);
  empty.layout_id = 13;
  empty.name = "";
  fx.db->layouts.emplace(13, empty);

  struct Case {
    LayoutRef ref;
    std::string want;  // "#id" or the error
  };
  const std::vector<Case> cases = {
      {uint64_t{7}, "#7"},
      {uint64_t{99}, "Schema: layout 99 missing"},
      {std::string("7"), "#7"},
      {std::string("+7"), "#7"},
      {std::string("007"), "#7"},
      {std::string("+007"), "#7"},
      {std::string("99"), "Schema: layout 99 missing"},
      {std::string("+099"), "Schema: layout +099 missing"},  // the text as given
      {std::string("18446744073709551615"), "Schema: layout 18446744073709551615 missing"},
      {std::string("-7"), "#10"},
      {std::string("7a"), "#11"},
      {std::string("18446744073709551616"), "#12"},
      {std::string(""), "#13"},
      {std::string("+"), "#14"},
      {std::string("\xd9\xa3"), "#15"},  // only ASCII digits make an id
      {std::string("seven"), "#7"},
      {std::string("Seven"), "Schema: layout 'Seven' missing"},
      {std::string("++7"), "Schema: layout '++7' missing"},
      {std::string(" 7"), "Schema: layout ' 7' missing"},
      {std::string("dup"), "Schema: layout name 'dup' is not unique; use layout_id"},
  };
  for (const Case& c : cases) {
    auto r = fx.db->layout_by_ref(c.ref);
    std::string got = r ? "#" + std::to_string((*r)->layout_id) : outcome(r);
    std::string label = std::holds_alternative<uint64_t>(c.ref) ? std::to_string(std::get<uint64_t>(c.ref))
                                                                 : "'" + std::get<std::string>(c.ref) + "'";
    EXPECT_EQ(got, c.want) << label;
  }
}

// ---- spacemaps -------------------------------------------------------------

TEST(Spacemap, DefaultsByKind) {
  struct Case {
    LayoutKind kind;
    Val params;
    std::string want;
  };
  // With a span of 4, record 3 is anchored at v=(3-1)*4+1=9. Going back, v=10 gives record
  // floor(9/4)+1=3 and offset 9%4=1.
  const std::string packed_tail =
      "'anchor': 'v=(record-1)*span+1', 'record': 'floor((v-1)/span)+1', 'offset': '(v-1)%span'}";
  // PACKED parameters are converted as Python's int() would: "12" becomes 12, 2.9 is cut to 2,
  // true becomes 1, and 2^70 stays exact. An absent key, or params that are no dict, gives u=1 and
  // span=100000000, but a key stored as None is shown as None.
  const std::vector<Case> cases = {
      {LayoutKind::CLASSIC, D({{"span", 3}}), "{'record': 'u', 'field': 'v', 'anchor': 'v=1'}"},
      {LayoutKind::COLUMN, Val::dict(), "{'record': 'v', 'field': 'u', 'anchor': 'u=anchor_u'}"},
      {LayoutKind::PACKED, Val::dict(), "{'u': 1, 'span': 100000000, " + packed_tail},
      {LayoutKind::PACKED, L({1}), "{'u': 1, 'span': 100000000, " + packed_tail},
      {LayoutKind::PACKED, D({{"u", "12"}, {"span", 2.9}}), "{'u': 12, 'span': 2, " + packed_tail},
      {LayoutKind::PACKED, D({{"span", big("1180591620717411303424")}, {"u", true}}),
       "{'u': 1, 'span': 1180591620717411303424, " + packed_tail},
      // What int() refuses is shown as stored.
      {LayoutKind::PACKED, D({{"u", L({1})}, {"span", "x"}}), "{'u': [1], 'span': 'x', " + packed_tail},
      {LayoutKind::PACKED, D({{"u", Val()}}), "{'u': None, 'span': 100000000, " + packed_tail},
      {LayoutKind::CUSTOM, Val::dict(), "{'mapping': 'runtime plugin', 'plugin': ''}"},
      {LayoutKind::CUSTOM, D({{"plugin", 5}}), "{'mapping': 'runtime plugin', 'plugin': 5}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Db::default_spacemap(c.kind, c.params).py_repr(), c.want) << c.kind.name() << " " << c.params.py_repr();
  }
}

TEST(Spacemap, EffectiveOfStoredKinds) {
  RoutingFx fx;
  // Given a stored spacemap on purpose, so that an answer read from the definition would differ
  // from the derived one.
  const LayoutDef& column = fx.add({.id = 1, .realm = 1, .kind = "COLUMN", .spacemap = D({{"x", 1}})});
  const LayoutDef& packed = fx.add({.id = 2, .realm = 1, .kind = "PACKED", .params = D({{"span", 4}})});
  // The stored spacemap of a built-in kind is derived, never taken.
  EXPECT_EQ(fx.db->effective_spacemap(column)->py_repr(), "{'record': 'v', 'field': 'u', 'anchor': 'u=anchor_u'}");
  auto p = fx.db->effective_spacemap(packed);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get("span")->py_repr(), "4");
  EXPECT_EQ(p->get("u")->py_repr(), "1");
}

TEST(Spacemap, CustomWithoutPlugin) {
  RoutingFx fx;
  // The test depends on an empty registry: a plug-in under 'p' could answer in place of the stored
  // value.
  ASSERT_TRUE(fx.db->layout_plugins.empty());
  const LayoutDef& stored = fx.add({.id = 1, .realm = 1, .kind = "CUSTOM", .spacemap = D({{"k", "v"}}), .plugin = "p"});
  const LayoutDef& bare =
      fx.add({.id = 2, .realm = 1, .kind = "CUSTOM", .params = D({{"plugin", "other"}}), .plugin = "p"});
  EXPECT_EQ(fx.db->effective_spacemap(stored)->py_repr(), "{'k': 'v'}");
  // The layout's plug-in id, not the parameter.
  EXPECT_EQ(fx.db->effective_spacemap(bare)->py_repr(), "{'mapping': 'runtime plugin', 'plugin': 'p'}");
}

// Takes one layout through changing registrations. The counter stays 0 while the plug-in sits
// under 'q', reaches 3 after three answers under 'p', and stays there once the capability is off
// or the entry is null.
TEST(Spacemap, CustomWithRegisteredPlugin) {
  RoutingFx fx;
  const LayoutDef& l = fx.add({.id = 1, .realm = 1, .kind = "CUSTOM", .spacemap = D({{"k", "v"}}), .plugin = "p"});
  auto plugin = std::make_shared<TestPlugin>();
  fx.db->layout_plugins["q"] = plugin;  // another id: not consulted
  EXPECT_EQ(fx.db->effective_spacemap(l)->py_repr(), "{'k': 'v'}");
  EXPECT_EQ(plugin->calls, 0);

  fx.db->layout_plugins["p"] = plugin;
  plugin->answer = D({{"m", "x"}});
  EXPECT_EQ(fx.db->effective_spacemap(l)->py_repr(), "{'m': 'x'}");
  // A wrong type becomes a schema error that names the plug-in, while an error returned by the
  // plug-in itself passes through unchanged.
  plugin->answer = L({1});
  EXPECT_EQ(outcome(fx.db->effective_spacemap(l)), "Schema: CUSTOM plugin 'p': spacemap() must return a dict");
  plugin->answer = fail(error::Kind::Value, "plugin broke");
  EXPECT_EQ(outcome(fx.db->effective_spacemap(l)), "Value: plugin broke");
  EXPECT_EQ(plugin->calls, 3);

  // Without the capability the stored spacemap is shown.
  plugin->spacemaps = false;
  EXPECT_EQ(fx.db->effective_spacemap(l)->py_repr(), "{'k': 'v'}");
  fx.db->layout_plugins["p"] = nullptr;
  EXPECT_EQ(fx.db->effective_spacemap(l)->py_repr(), "{'k': 'v'}");
  EXPECT_EQ(plugin->calls, 3);
}

// ---- routing changes -------------------------------------------------------

TEST(RoutingChange, Contains) {
  // Both ends belong to the range: 5..9 holds 5 and 9 but neither 4 nor 10.
  RoutingChange bounded{Nat(5), Nat(9), std::nullopt, std::nullopt};
  RoutingChange open{Nat(5), std::nullopt, std::nullopt, std::nullopt};
  for (uint64_t u : {4, 5, 9, 10}) {
    EXPECT_EQ(bounded.contains(Nat(u)), u >= 5 && u <= 9) << u;
    EXPECT_EQ(open.contains(Nat(u)), u >= 5) << u;
  }
  EXPECT_TRUE(open.contains(N("1" + std::string(90, '0'))));
}

// A side without an owner still writes its three keys, as None, so the dict has the same eight
// keys whichever side is set.
TEST(RoutingChange, ValueForm) {
  // 2^64 + 1 does not fit a 64-bit integer; it has to leave as an exact big integer.
  RoutingChange c{N("18446744073709551617"), std::nullopt,
                  RoutingOwner{3, "old one", LayoutKind::COLUMN}, std::nullopt};
  EXPECT_EQ(c.to_val().py_repr(),
            "{'from': 18446744073709551617, 'to': None, 'old_layout_id': 3, 'old_layout_name': 'old one', "
            "'old_kind': 'COLUMN', 'new_layout_id': None, 'new_layout_name': None, 'new_kind': None}");
  EXPECT_TRUE(c.to_val().get("from")->is_bigint());

  // The kind is given in lower case and expected back as 'PACKED', so the owner carries the
  // normalized kind and not the text passed in.
  auto l = LayoutDef::make(9, Nat(1), "p", "packed", Nat(1), std::nullopt, 0, std::nullopt, Nat(0), Val::dict(),
                           Val::dict(), "", "");
  ASSERT_TRUE(l);
  RoutingChange d{Nat(1), Nat(4), std::nullopt, RoutingOwner::of(*l)};
  EXPECT_EQ(d.to_val().py_repr(),
            "{'from': 1, 'to': 4, 'old_layout_id': None, 'old_layout_name': None, 'old_kind': None, "
            "'new_layout_id': 9, 'new_layout_name': 'p', 'new_kind': 'PACKED'}");
}

}  // namespace
}  // namespace orvdb::db
