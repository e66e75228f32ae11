/*
 * Runs create_layout and create_classic_layout against a real database and checks three things:
 * the exact refusal texts, the normalised definition that comes back, and the effect on the realm.
 * Most tests take a LayoutSpec from CreateFx::spec, alter a few members, hand it over and then
 * read layouts, realm_layouts, realms and layout_at. The fixture commits its own realm and shapes
 * first, so schema_dirty starts out false and a refusal can be shown to have recorded nothing. The
 * later tests add stored cells, replacement of an existing layout, and commit, rollback and
 * reopen.
 */
#include "engine/schema/layout_create.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/value/address.h"

namespace orvdb::db {
namespace {

using dense_test::field;
using layout::LayoutSpec;
using lifecycle_test::outcome;
using nat::Nat;
using schema::LayoutDef;
using val::Val;
using T = codec::TypeCode;

// Realm 1 of the dense fixture (default shape 1 = v1..v8, reserve 10,
// extension v12), plus realm 2 without a default shape and its shapes 3
// (v1, v2) and 4 (v1, v3), all committed.
struct CreateFx : dense_test::DenseFx {
  CreateFx() {
    // The base fixture may have failed to open the database. Returning here leaves the failure to
    // the ASSERT_TRUE(fx.db) at the start of each test. The checks below are EXPECT because the
    // ASSERT macros return from the function, which a constructor does not permit.
    if (!db) return;
    EXPECT_EQ(outcome(db->create_realm(Nat(2), "r2", "", std::nullopt, Nat(0))), "<ok>");
    EXPECT_EQ(outcome(db->create_shape(3, Nat(2), "s3", {field(1, "a", T::U32), field(2, "b", T::Utf8)}, "")),
              "<ok>");
    EXPECT_EQ(outcome(db->create_shape(4, Nat(2), "s4", {field(1, "a", T::U32), field(3, "c", T::Utf8)}, "")),
              "<ok>");
    // The commit clears the dirty flag. Without it the schema_dirty checks after a first creation
    // or a refusal would see the pending realm and shapes of this setup.
    EXPECT_EQ(lifecycle_test::message(db->commit()), "<ok>");
  }

  // Gives a request for realm 1 that is valid for CLASSIC as it stands, over u 1..100 by default.
  // Passing nullopt for the upper bound leaves u_end unset, which means no upper end.
  static LayoutSpec spec(uint64_t id, const char* kind, uint64_t from = 1, std::optional<uint64_t> to = 100) {
    LayoutSpec s = LayoutSpec::make(id, Nat(1), "L" + std::to_string(id), kind);
    s.u_start = Nat(from);
    if (to) s.u_end = Nat(*to);
    // The comparison is exact, so a spelling such as " classic " gets no shape here and the caller
    // has to set one.
    if (std::string_view(kind) == "CLASSIC") s.shape_id = dense_test::kShape1;
    return s;
  }

  // Keys keep the order in which they were set, so the expected texts pin the key order as well as
  // the values. The result is dereferenced unchecked, so v must be convertible to JSON.
  std::string json(const Val& v) { return *v.to_json_unsorted(); }
};

// Builds one entry of a "fields" list. Keys that a case leaves out are absent from the dict, not
// null, which is how the cases reach the defaults such as the name 'field'.
Val placement(std::initializer_list<std::pair<const char*, Val>> entries) {
  Val d = Val::dict();
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

// Elements of an initializer_list are const, so each one is copied into the list, not moved.
Val list_of(std::initializer_list<Val> items) {
  Val l = Val::list();
  for (const Val& v : items) l.push(v);
  return l;
}

// Each case starts from a request that would be accepted and breaks it with one edit, so the
// message shows which check fired. After each refusal the layout count and the dirty flag must be
// unchanged.
TEST(LayoutCreate, RefusalsChangeNothing) {
  CreateFx fx;
  ASSERT_TRUE(fx.db);
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(3), "r3", "", std::nullopt, Nat(0))), "<ok>");
  // Layout 1 sits at u 200..300, clear of the 1..100 that the cases ask for. It serves the cases
  // about an ID that is already taken.
  ASSERT_EQ(outcome(fx.db->create_layout(CreateFx::spec(1, "CLASSIC", 200, 300))), "<ok>");
  ASSERT_EQ(lifecycle_test::message(fx.db->commit()), "<ok>");
  // MATH layout 7 owns realm 3 (held in memory only; never committed here).
  sparse_test::claim_for_math(*fx.db, 7, 3, 3);

  using Edit = std::function<void(LayoutSpec&)>;
  // Returns an edit that turns the CLASSIC request into a PACKED one. The returned lambda outlives
  // the parameters of this call, so it captures them by value; references would dangle by the time
  // the case runs.
  auto packed = [](Val fields, std::optional<Val> span = std::nullopt) {
    return [fields, span](LayoutSpec& s) {
      s.kind = "PACKED";
      s.shape_id.reset();
      if (span) s.params.set("span", *span);
      s.params.set("fields", fields);
    };
  };
  auto column = [](Val fields) {
    return [fields](LayoutSpec& s) {
      s.kind = "COLUMN";
      s.shape_id.reset();
      s.params.set("fields", fields);
    };
  };
  // The largest span that is accepted. The table uses this value plus one, and
  // ColumnPackedAndCustomNormalise uses the value itself, so the two tests hold both sides of the
  // limit.
  const Nat span_limit = address::realm_span();
  struct Case {
    Edit edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](LayoutSpec& s) { s.realm_id = Nat(9); }, "Schema: realm missing"},
      {[](LayoutSpec& s) { s.layout_id = 0; }, "Value: layout_id must be > 0"},
      {[](LayoutSpec& s) { s.layout_id = 7; }, "Schema: layout ID 7 already belongs to a MATH layout"},
      {[](LayoutSpec& s) { s.realm_id = Nat(3); }, "Schema: Realm 3 belongs exclusively to MATH layout 7"},
      {[](LayoutSpec& s) { s.layout_id = 1; }, "Schema: layout 1 already exists; use replace=True for evolution"},
      {[](LayoutSpec& s) {
         // Shape 3 really belongs to realm 2, so the shape check has nothing to object to and the
         // refusal can only come from the change of realm.
         s.layout_id = 1;
         s.replace = true;
         s.realm_id = Nat(2);
         s.shape_id = 3;
       },
       "Schema: an existing layout must not change its realm"},
      {[](LayoutSpec& s) { s.shape_id = 99; }, "Schema: shape missing or does not match the realm"},
      {[](LayoutSpec& s) { s.shape_id = 3; }, "Schema: shape missing or does not match the realm"},
      {[](LayoutSpec& s) { s.shape_id.reset(); }, "Schema: CLASSIC requires shape_id"},
      {packed(Val::list(), Val(0)), "Value: span must be > 0"},
      {packed(Val::list(), list_of({Val(1)})), "Type: int() argument must be a string or a number, not [1]"},
      {packed(Val::list(), Val::nat(Nat::add_u64(span_limit, 1))), "Schema: PACKED span must not exceed REALM_SPAN"},
      {[&](LayoutSpec& s) {
         // Applies the PACKED edit first and then adds u, since packed itself has no parameter for
         // it. Capturing packed by reference works here because the cases run while it is still in
         // scope.
         packed(Val::list())(s);
         s.params.set("u", Val(0));
       },
       "Value: packed u must be > 0"},
      {[&](LayoutSpec& s) {
         packed(Val::list())(s);
         // One past the end of the default range 1..100.
         s.params.set("u", Val(101));
       },
       "Schema: PACKED u must lie within the layout u range"},
      {packed(list_of({placement({{"offset", Val(4)}})}), Val(4)), "Schema: PACKED field offset outside span"},
      {packed(list_of({placement({{"offset", Val(-1)}})}), Val(4)), "Schema: PACKED field offset outside span"},
      {packed(list_of({placement({{"offset", Val(1)}, {"name", Val("a")}}),
                       placement({{"offset", Val(1)}, {"name", Val("b")}})}),
              Val(4)),
       "Schema: PACKED fields must have unique offsets"},
      {column(list_of({placement({{"u", Val(5)}, {"type", Val("U8")}})})), "Schema: unknown data type 'U8'"},
      {column(list_of({placement({{"u", Val(5)}}), placement({{"u", Val(6)}})})),
       "Schema: layout field name 'field' is duplicated"},
      {column(list_of({placement({{"u", Val(0)}})})), "Value: column u must be > 0"},
      {column(list_of({placement({{"u", Val(5)}, {"name", Val("a")}}), placement({{"u", Val(5)}, {"name", Val("b")}})})),
       "Schema: COLUMN fields must have unique u"},
      {column(list_of({placement({{"u", Val(101)}})})), "Schema: COLUMN field u101 lies outside the layout range"},
      {[](LayoutSpec& s) {
         s.kind = "CUSTOM";
         // An ID made only of blanks counts as missing.
         s.plugin = "  ";
       },
       "Schema: CUSTOM requires a persisted plugin ID"},
      {[](LayoutSpec& s) { s.kind = "math"; }, "Schema: unknown layout type 'MATH'"},
      {[](LayoutSpec& s) { s.spacemap = Val::dict(); },
       "Schema: CLASSIC SpaceMap is read-only and derived from the actual mapping logic"},
      {[](LayoutSpec& s) { s.u_start = Nat(0); }, "Value: u_start must be > 0"},
      {[](LayoutSpec& s) { s.u_end = Nat(0); }, "Value: u_end must be > 0"},
  };
  // Counted after the setup and the MATH claim, so only the cases themselves could change it.
  const auto layouts_before = fx.db->layouts.size();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // A fresh request for each case, so no edit carries over into the next one.
    LayoutSpec s = CreateFx::spec(5, "CLASSIC");
    cases[i].edit(s);
    EXPECT_EQ(outcome(fx.db->create_layout(std::move(s))), cases[i].want);
    EXPECT_EQ(fx.db->layouts.size(), layouts_before);
    EXPECT_FALSE(fx.db->schema_dirty);
  }
  // The count alone would miss a stray entry in the routing list, so the list of realm 1 is
  // checked too.
  EXPECT_EQ(fx.db->realm_layouts.at(Nat(1)), std::vector<uint64_t>{1});
}

// Follows the default shape of realm 2 through three CLASSIC layouts: the first sets it, a bounded
// one leaves it alone, and one over the whole realm replaces it.
TEST(LayoutCreate, ClassicRoutesAndSetsTheDefaultShape) {
  CreateFx fx;
  ASSERT_TRUE(fx.db);
  // Realm 2 has no default shape: its first CLASSIC layout gives it one,
  // with the greater reserve.
  auto r = fx.db->create_classic_layout(10, Nat(2), "first", 3, Nat(5), Nat(1), Nat(100), 0, "d");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(fx.json(r->to_val()),
            R"({"layout_id":10,"realm_id":2,"name":"first","kind":"CLASSIC","u_start":1,"u_end":100,"priority":0,)"
            R"("shape_id":3,"base_reserve_to":5,"params":{},"spacemap":{"record":"u","field":"v","anchor":"v=1"},)"
            R"("plugin":"","description":"d"})");
  // The creation is pending until a commit, unlike the refusals, which leave this flag false.
  EXPECT_TRUE(fx.db->schema_dirty);
  EXPECT_EQ(fx.db->realms.at(Nat(2)).default_shape_id, std::optional<uint64_t>(3));
  EXPECT_EQ(fx.db->realms.at(Nat(2)).base_reserve_to, Nat(5));
  // The upper bound is inclusive: u 100 is routed to the layout and u 101 to none.
  ASSERT_NE(fx.db->layout_at(Nat(2), Nat(100)), nullptr);
  EXPECT_EQ(fx.db->layout_at(Nat(2), Nat(100))->layout_id, 10u);
  EXPECT_EQ(fx.db->layout_at(Nat(2), Nat(101)), nullptr);

  // With a default shape, a bounded layout leaves the realm alone; the kind
  // text is trimmed and upper-cased, and the exact default spacemap (keys
  // in any order) passes.
  LayoutSpec s = CreateFx::spec(11, " classic ", 1, 50);
  // The helper fills in realm 1 and, for this spelling of the kind, no shape, so both are set by
  // hand. Shape 4 holds v1 and v3 and could not serve as BASE because of the gap, so its
  // acceptance also shows that a bounded layout skips the BASE checks.
  s.realm_id = Nat(2);
  s.shape_id = 4;
  s.spacemap = *Val::from_json(R"({"anchor":"v=1","field":"v","record":"u"})");
  ASSERT_EQ(outcome(fx.db->create_layout(std::move(s))), "<ok>");
  EXPECT_EQ(fx.db->realms.at(Nat(2)).default_shape_id, std::optional<uint64_t>(3));
  EXPECT_EQ(fx.db->layout_at(Nat(2), Nat(7))->layout_id, 11u);  // narrower wins
  EXPECT_EQ(fx.db->realm_layouts.at(Nat(2)), (std::vector<uint64_t>{10, 11}));

  // Over the whole realm the shape becomes the default.
  ASSERT_EQ(outcome(fx.db->create_shape(5, Nat(2), "s5", {field(1, "a", T::U32), field(2, "b", T::Utf8),
                                                          field(3, "c", T::I16)}, "")),
            "<ok>");
  // Starting at u 1 without an upper end is what makes this a layout of the whole realm. Shape 5
  // keeps v1 and v2 of shape 3 and adds v3, so the BASE grows and stays contiguous.
  ASSERT_EQ(outcome(fx.db->create_classic_layout(12, Nat(2), "all", 5, Nat(0), Nat(1), std::nullopt, -1, "")),
            "<ok>");
  EXPECT_EQ(fx.db->realms.at(Nat(2)).default_shape_id, std::optional<uint64_t>(5));
  // This request passed a reserve of 0, but the greater value is kept: max(5, 0) = 5.
  EXPECT_EQ(fx.db->realms.at(Nat(2)).base_reserve_to, Nat(5));
}

// The default-shape step runs the BASE checks before anything is recorded.
TEST(LayoutCreate, DefaultShapeRefusalRecordsNothing) {
  CreateFx fx;
  ASSERT_TRUE(fx.db);
  // Places an extension just above a reserve of 5. A reserve of 8 would cover v6 and is refused,
  // while 5 stops short of it and passes at the end of the test.
  ASSERT_EQ(outcome(fx.db->define_extension(Nat(2), Nat(6), "u8", "six", Val(), "", false)), "<ok>");
  // Two fields against the eight of realm 1's default shape, which makes it the shrinking BASE of
  // the first case.
  ASSERT_EQ(outcome(fx.db->create_shape(6, Nat(1), "s6", {field(1, "id", T::U32), field(2, "renamed", T::Utf8)}, "")),
            "<ok>");
  ASSERT_EQ(lifecycle_test::message(fx.db->commit()), "<ok>");

  struct Case {
    uint64_t realm;
    uint64_t shape;
    uint64_t reserve;
    const char* want;
  };
  const Case cases[] = {
      {1, 6, 0, "Schema: BASE must not be shrunk"},
      {1, dense_test::kShape2, 0, "Schema: BASE fields must be contiguous starting at v=1: v1..vN"},
      {2, 4, 0, "Schema: BASE fields must be contiguous starting at v=1: v1..vN"},
      // The reserve grows over extension v6 of realm 2.
      {2, 3, 8, "Schema: v6 is already defined as an extension"},
      // Realm 1's reserve is 10: a larger BASE does not fit.
      {1, 7, 0, "Schema: BASE exceeds reserved range v1..v10"},
  };
  // Shape 7 takes the fields v1..v8 and adds v9, v10 and v11. That is one more than the reserve of
  // 10 allows, yet still below the extension v12, so the reserve is the only limit it breaks.
  std::vector<codec::FieldDef> eleven = dense_test::shape1_fields();
  for (uint64_t v = 9; v <= 11; ++v) eleven.push_back(field(v, "f" + std::to_string(v), T::U8));
  ASSERT_EQ(outcome(fx.db->create_shape(7, Nat(1), "s7", eleven, "")), "<ok>");
  // Commits the shapes so that schema_dirty is false again before the loop tests it.
  ASSERT_EQ(lifecycle_test::message(fx.db->commit()), "<ok>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The range from 1 without an end covers the whole realm. In realm 1, which already has a
    // default shape, that is what puts the new shape forward as BASE; a bounded layout would not
    // reach these checks.
    auto r = fx.db->create_classic_layout(20, Nat(c.realm), "x", c.shape, Nat(c.reserve), Nat(1), std::nullopt, 0, "");
    EXPECT_EQ(outcome(r), c.want);
    // ID 20 can be reused by each case, and by the accepted call below, only because no refusal
    // stores it.
    EXPECT_TRUE(fx.db->layouts.empty());
    EXPECT_FALSE(fx.db->schema_dirty);
  }
  EXPECT_EQ(fx.db->realms.at(Nat(1)).default_shape_id, std::optional<uint64_t>(dense_test::kShape1));
  EXPECT_FALSE(fx.db->realms.at(Nat(2)).default_shape_id.has_value());
  // The same reserve without the clash passes.
  EXPECT_EQ(outcome(fx.db->create_classic_layout(20, Nat(2), "x", 3, Nat(5), Nat(1), std::nullopt, 0, "")), "<ok>");
  // Shape 3 has just two fields, so the 5 comes from the requested reserve and not from the size
  // of the shape.
  EXPECT_EQ(fx.db->realms.at(Nat(2)).base_reserve_to, Nat(5));
}

// Checks what creation fills in for the kinds without a shape. The five layouts take disjoint
// ranges of realm 1, so none affects the routing of another.
TEST(LayoutCreate, ColumnPackedAndCustomNormalise) {
  CreateFx fx;
  ASSERT_TRUE(fx.db);
  LayoutSpec col = CreateFx::spec(1, "column", 20, 40);
  // The columns are listed out of order on purpose. The resulting anchor_u is 25, the lower of 30
  // and 25, not the first one listed and not the range start 20.
  col.params.set("fields", list_of({placement({{"u", Val(30)}, {"name", Val("x")}, {"type", Val("u32")}}),
                                    placement({{"u", Val(25)}, {"name", Val("y")}})}));
  auto c = fx.db->create_layout(std::move(col));
  ASSERT_TRUE(c) << c.error().to_string();
  // The null check turns a missing anchor_u into a failed comparison instead of a null
  // dereference.
  EXPECT_EQ(fx.json(c->params.get("anchor_u") ? *c->params.get("anchor_u") : Val()), "25");
  EXPECT_EQ(fx.json(c->spacemap), R"({"record":"v","field":"u","anchor":"u=anchor_u"})");
  LayoutSpec bare = CreateFx::spec(2, "COLUMN", 50, 60);
  auto b = fx.db->create_layout(std::move(bare));
  ASSERT_TRUE(b) << b.error().to_string();
  // Without fields there is no column to anchor on, so no anchor_u is added.
  EXPECT_EQ(fx.json(b->params), "{}");

  auto p = fx.db->create_layout(CreateFx::spec(3, "PACKED", 70, 80));
  ASSERT_TRUE(p) << p.error().to_string();
  // Both values are defaults: the standard span, and u taken from the start of the range.
  EXPECT_EQ(fx.json(p->params), R"({"span":100000000,"u":70})");
  // With this span record 2 is anchored at v = (2-1)*100000000+1 = 100000001. Going back,
  // floor(100000000/100000000)+1 = 2 and the offset is 0.
  EXPECT_EQ(fx.json(p->spacemap),
            R"({"u":70,"span":100000000,"anchor":"v=(record-1)*span+1","record":"floor((v-1)/span)+1",)"
            R"("offset":"(v-1)%span"})");
  LayoutSpec wide = CreateFx::spec(4, "PACKED", 81, 90);
  // Exactly the limit, which must still be accepted.
  wide.params.set("span", Val::nat(address::realm_span()));
  // Given as text, it comes back as the number 85 without quotes.
  wide.params.set("u", Val("85"));
  wide.params.set("fields", list_of({placement({{"offset", Val(0)}})}));
  auto w = fx.db->create_layout(std::move(wide));
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(fx.json(*w->params.get("u")), "85");

  // CUSTOM: nothing registers a plug-in, so its cells have no declared field
  // and need a type byte.
  LayoutSpec custom = CreateFx::spec(5, "CUSTOM", 91, 95);
  custom.plugin = "demo";
  // An empty spacemap is accepted for CUSTOM and replaced by the runtime entry, whereas the
  // refusal cases show CLASSIC rejecting the same value.
  custom.spacemap = Val::dict();
  auto u = fx.db->create_layout(std::move(custom));
  ASSERT_TRUE(u) << u.error().to_string();
  EXPECT_EQ(fx.json(u->spacemap), R"({"mapping":"runtime plugin","plugin":"demo"})");
  // The last member of CellInput is the type code, and 0 means none was given. The second call
  // differs only in passing a code, and that is enough for the write to pass.
  EXPECT_EQ(outcome(fx.db->put_points(Nat(1), {sparse::CellInput{Nat(92), Nat(1), Val(3), false, 0}}, 0, false, 10)),
            "Schema: R1,u92,v1: cannot derive a data type; specify type=...");
  EXPECT_EQ(outcome(fx.db->put_points(Nat(1), {sparse::CellInput{Nat(92), Nat(1), Val(3), false, 3}}, 0, false, 10)),
            "<ok>");
  EXPECT_EQ(fx.json(**fx.db->get_cell_value(Nat(1), Nat(92), Nat(1), 0)), "3");
}

// Replacement is refused only where it would affect stored data. The single cell at u 60 decides
// the first half of the test; the second half works on a range without data.
TEST(LayoutCreate, ReplaceKeepsTheIdAndRefusesUnsafeChanges) {
  CreateFx fx;
  ASSERT_TRUE(fx.db);
  ASSERT_EQ(outcome(fx.db->create_layout(CreateFx::spec(1, "CLASSIC", 1, 100))), "<ok>");
  // Written without a type code, which works because shape 1 declares v1. It therefore depends on
  // that declaration to be read, and the kind changes below would take it away.
  ASSERT_EQ(outcome(fx.db->put_points(Nat(1), {sparse::CellInput{Nat(60), Nat(1), Val(9), false, 0}}, 0, false, 10)),
            "<ok>");

  // Kind, shape, params and range stay as they were, so no interval changes and the stored cell
  // does not stand in the way.
  LayoutSpec renamed = CreateFx::spec(1, "CLASSIC", 1, 100);
  renamed.name = "renamed";
  renamed.replace = true;
  ASSERT_EQ(outcome(fx.db->create_layout(std::move(renamed))), "<ok>");
  EXPECT_EQ(fx.db->layouts.at(1).name, "renamed");
  // The ID must not be listed a second time after the replacement.
  EXPECT_EQ(fx.db->realm_layouts.at(Nat(1)), std::vector<uint64_t>{1});

  // Shrinking away from u 60 would leave its cell without its layout.
  LayoutSpec shrink = CreateFx::spec(1, "CLASSIC", 1, 50);
  shrink.replace = true;
  // The interval 51..100 goes from layout 1 to no owner. It holds one live cell, at u 60, and no
  // dense record, hence the figures in the message.
  EXPECT_EQ(outcome(fx.db->create_layout(std::move(shrink))),
            "Schema: layout change would re-route already materialized space (dense<=0, sparse_cells=1, "
            "sample_u=[60]). Check the routing/migration plan first.");
  // Turning the layout into COLUMN or PACKED would re-type the untyped cell.
  for (const char* kind : {"COLUMN", "PACKED"}) {
    LayoutSpec other = CreateFx::spec(1, kind, 1, 100);
    other.replace = true;
    EXPECT_EQ(outcome(fx.db->create_layout(std::move(other))),
              "Schema: layout change would re-route already materialized space (dense<=0, sparse_cells=1, "
              "sample_u=[60]). Check the routing/migration plan first.");
  }
  // After three refusals the stored definition must still be the one from the rename.
  EXPECT_EQ(fx.db->layouts.at(1).u_end, std::optional<Nat>(Nat(100)));
  EXPECT_EQ(fx.db->layouts.at(1).kind, schema::LayoutKind::CLASSIC);

  // Where no data lies, replacing with every kind passes.
  ASSERT_EQ(outcome(fx.db->create_layout(CreateFx::spec(2, "COLUMN", 200, 300))), "<ok>");
  // The layout starts as COLUMN, so each step is a real change of kind, and the first one also
  // shortens the range from 300 to 250.
  for (const char* kind : {"PACKED", "CLASSIC", "COLUMN"}) {
    LayoutSpec next = CreateFx::spec(2, kind, 200, 250);
    next.replace = true;
    auto r = fx.db->create_layout(std::move(next));
    ASSERT_TRUE(r) << kind << ": " << r.error().to_string();
    // name() is compared as text; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(fx.db->layouts.at(2).kind.name(), kind);
  }
  // u 260 belonged to layout 2 before it was shortened and now has no owner.
  EXPECT_EQ(fx.db->layout_at(Nat(1), Nat(260)), nullptr);
}

TEST(LayoutCreate, LayoutsSurviveReopenAndRollBack) {
  CreateFx fx;
  ASSERT_TRUE(fx.db);
  // An unbounded layout with priority 2 and reserve 4. It also gives realm 2 its default shape, so
  // the reopen below has to bring back realm fields as well as layouts.
  ASSERT_EQ(outcome(fx.db->create_classic_layout(1, Nat(2), "a", 3, Nat(4), Nat(1), std::nullopt, 2, "")), "<ok>");
  LayoutSpec p = CreateFx::spec(2, "PACKED", 10, 20);
  p.realm_id = Nat(2);
  ASSERT_EQ(outcome(fx.db->create_layout(std::move(p))), "<ok>");
  ASSERT_EQ(lifecycle_test::message(fx.db->commit()), "<ok>");
  // Created after the commit, so the rollback must drop layout 3 and keep layouts 1 and 2.
  ASSERT_EQ(outcome(fx.db->create_layout(CreateFx::spec(3, "COLUMN", 1, 5))), "<ok>");
  ASSERT_EQ(lifecycle_test::message(fx.db->rollback()), "<ok>");
  EXPECT_FALSE(fx.db->layouts.contains(3));

  const std::string path = lifecycle_test::db_path(fx.dir);
  // The handle is closed before the same path is opened again. All that is checked afterwards was
  // committed above.
  ASSERT_EQ(lifecycle_test::message(fx.db->close(false)), "<ok>");
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  EXPECT_EQ(fx.db->realm_layouts.at(Nat(2)), (std::vector<uint64_t>{1, 2}));
  // The u of 10 was filled in at creation, not requested, so this shows that the normalised params
  // are what gets stored.
  EXPECT_EQ(fx.json(fx.db->layouts.at(2).params), R"({"span":100000000,"u":10})");
  EXPECT_EQ(fx.db->realms.at(Nat(2)).default_shape_id, std::optional<uint64_t>(3));
  EXPECT_EQ(fx.db->realms.at(Nat(2)).base_reserve_to, Nat(4));
  // Layout 2 is narrower and would win at equal priority, as in the CLASSIC test, but priority is
  // compared first.
  EXPECT_EQ(fx.db->layout_at(Nat(2), Nat(15))->layout_id, 1u);  // priority 2 wins

  ASSERT_EQ(lifecycle_test::message(fx.db->close(false)), "<ok>");
  fx.db = lifecycle_test::open_db(path, true);
  ASSERT_TRUE(fx.db);
  // Opened with this flag the database refuses the creation. Any error will do, since the text is
  // not part of the check.
  EXPECT_NE(outcome(fx.db->create_layout(CreateFx::spec(3, "COLUMN", 1, 5))), "<ok>");
  EXPECT_FALSE(fx.db->layouts.contains(3));
}

}  // namespace
}  // namespace orvdb::db
