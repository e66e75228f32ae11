/*
 * Checks how fields, realms, shapes, extensions, indexes and layouts are built, read from a `Val`
 * dictionary and written back. Tests feed plain arguments to `make` or a `D(...)` literal to
 * `from_val`, then compare the record, its `to_val()` form or the failure text rendered by
 * `outcome`. Many error tables give input with several faults or missing keys, so a row fixes
 * which check speaks first: reordering checks in the code under test breaks these rows even if
 * each check still works. Messages are compared as exact text. The constants and helpers at the
 * top are shared but read-only, so the tests do not depend on running order.
 */
#include "engine/schema/defs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/value/address.h"

namespace orvdb::schema {
namespace {

using codec::EnumTable;
using codec::FieldDef;
using codec::TypeCode;
using nat::Nat;
using val::Val;

// Iteration follows the order of the pairs given here, which is what lets `keys` check the order
// in which a record writes its members.
Val D(std::initializer_list<std::pair<std::string, Val>> kv) { return Val(val::Dict(kv)); }
Val L(std::initializer_list<Val> xs) { return Val(val::List(xs)); }
// The parse result is dereferenced without a check, so the argument has to be a plain decimal
// literal. `big` below has the same precondition.
Nat N(std::string_view dec) { return *Nat::parse_decimal(dec); }
Val big(std::string_view dec) { return Val::from_bigint(*big::BigInt::parse_decimal(dec)); }

// 2^64 is the first number that does not fit in a uint64_t. Used as a realm id or a v, it shows
// that these are not cut to a machine word on the way through.
const std::string k2_64 = "18446744073709551616";
// A 1 and 100 zeros: the greatest local v that shapes and extensions accept, and the greatest
// base_reserve_to of a layout.
const std::string k10_100 = "1" + std::string(100, '0');
// A 1, 99 zeros and a 1, so it has 101 digits just like 10^100. Comparing lengths cannot tell the
// two apart; the limit check has to compare the digits.
const std::string k10_100_plus1 = "1" + std::string(99, '0') + "1";

// "Kind: message" or "<ok>", so a table row names kind and text at once.
template <class T>
std::string outcome(const Result<T>& r) {
  // Success drops the value, so a "<ok>" row proves acceptance and nothing about what was read.
  // Tests that care about the value look at the record separately.
  if (r) return "<ok>";
  return std::string(error::kind_name(r.error().kind())) + ": " + r.error().message();
}

// The argument must hold a Dict, because the result of `if_dict` is dereferenced at once.
// Comparing the returned vector checks both which keys exist and their order.
std::vector<std::string> keys(const Val& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : *d.if_dict()) out.push_back(k);
  return out;
}

// Members are set directly and no check runs here. That is needed to build fields that
// `ShapeDef::make` must refuse, such as v 0 or two fields with the same v.
FieldDef fd(Nat v, std::string name, TypeCode t = TypeCode::U8, std::optional<EnumTable> e = std::nullopt,
            std::string desc = "") {
  FieldDef f;
  f.v = std::move(v);
  f.name = std::move(name);
  f.type = t;
  f.enum_ = std::move(e);
  f.description = std::move(desc);
  return f;
}

// ---- readers ---------------------------------------------------------------

TEST(Readers, ReqIdAcceptsOnlyIntsInIdRange) {
  struct Case {
    Val v;
    std::string want;
  };
  // An ID must already be an integer: the text '5', the float 1.0 and True are refused, not
  // converted. The limits are tested on both sides: 2^63-1 passes and 2^63 fails, 0 passes and -1
  // fails. A refused value is shown in its repr form, hence the quotes around '5' and the spelling
  // None.
  std::vector<Case> cases = {
      {Val(0), "<ok>"},
      {Val(int64_t{9223372036854775807}), "<ok>"},
      {Val(-1), "Corruption: shape_id: ID -1 outside 0..2^63-1"},
      {big("9223372036854775808"), "Corruption: shape_id: ID 9223372036854775808 outside 0..2^63-1"},
      {Val(1.0), "Corruption: shape_id: ID 1.0 outside 0..2^63-1"},
      {Val("5"), "Corruption: shape_id: ID '5' outside 0..2^63-1"},
      {Val(true), "Corruption: shape_id: ID True outside 0..2^63-1"},
      {Val(), "Corruption: shape_id: ID None outside 0..2^63-1"},
  };
  for (const auto& c : cases) {
    auto r = req_id(D({{"shape_id", c.v}}), "shape_id");
    EXPECT_EQ(outcome(r), c.want) << c.v.py_repr();
  }
  EXPECT_EQ(*req_id(D({{"shape_id", Val(int64_t{9223372036854775807})}}), "shape_id"), kMaxId);
  Val wide;  // a big integer holding a small number reads as that number
  // Writes the BigInt straight into the representation, so `req_id` meets a big integer whose
  // number would also fit in an int64_t. The range check must go by the number, not by how it is
  // stored: 5 passes and -5 still fails.
  wide.repr() = big::BigInt(5);
  EXPECT_EQ(*req_id(D({{"id", wide}}), "id"), 5u);
  wide.repr() = big::BigInt(-5);
  EXPECT_EQ(outcome(req_id(D({{"id", wide}}), "id")), "Corruption: id: ID -5 outside 0..2^63-1");
  // A missing key is a Key error, while a key with a bad value is a Corruption error, so callers
  // can tell the two apart.
  EXPECT_EQ(outcome(req_id(D({}), "shape_id")), "Key: 'shape_id'");
  // A value that is not a Dict has no keys.
  EXPECT_EQ(outcome(req_id(L({Val(1)}), "layout_id")), "Key: 'layout_id'");
  EXPECT_EQ(outcome(req(Val(5), "name")), "Key: 'name'");
}

// None and a missing key both read as the empty string. Other values are turned into text: a
// string stays bare at the top level but is quoted inside a list, so [1, 'a'] keeps its quotes.
TEST(Readers, OptStr) {
  Val d = D({{"s", Val("text")}, {"n", Val()}, {"i", Val(5)}, {"l", L({Val(1), Val("a")})}});
  EXPECT_EQ(opt_str(d, "s"), "text");
  EXPECT_EQ(opt_str(d, "n"), "");
  EXPECT_EQ(opt_str(d, "missing"), "");
  EXPECT_EQ(opt_str(d, "i"), "5");
  EXPECT_EQ(opt_str(d, "l"), "[1, 'a']");
}

// ---- fields ----------------------------------------------------------------

TEST(Fields, ReprTexts) {
  EXPECT_EQ(field_repr(Nat(0), "x", "u8", std::nullopt, ""),
            "FieldDef(v=0, name='x', type='u8', enum=None, description='')");
  // A name holding a single quote switches to double quotes, and a newline is written as a
  // backslash and n. The same text form stands inside the "invalid field" messages further down,
  // where the type may be a text that matches no TypeCode, such as 'U8'.
  EXPECT_EQ(field_repr(N(k2_64), "it's", "bool", EnumTable{{"off", 0}, {"on", -1}}, "a\nb"),
            "FieldDef(v=18446744073709551616, name=\"it's\", type='bool', enum={'off': 0, 'on': -1}, "
            "description='a\\nb')");
}

TEST(Fields, ValueFormOmitsEmptyEnumAndDescription) {
  // The enum is absent here, not empty. An empty table is a different value: the RoundTrip test
  // below needs it to come back as a table, so it has to be written out.
  Val plain = field_to_val(fd(Nat(3), "a", TypeCode::Utf8));
  EXPECT_EQ(keys(plain), (std::vector<std::string>{"v", "name", "type"}));
  EXPECT_EQ(plain, D({{"v", Val(3)}, {"name", Val("a")}, {"type", Val("utf8")}}));

  Val full = field_to_val(fd(N(k2_64), "b", TypeCode::I8, EnumTable{{"x", 2}, {"y", 1}}, "doc"));
  EXPECT_EQ(keys(full), (std::vector<std::string>{"v", "name", "type", "enum", "description"}));
  EXPECT_EQ(*full.get("enum"), D({{"x", Val(2)}, {"y", Val(1)}}));
  EXPECT_EQ(*full.get("v"), big(k2_64));
}

TEST(Fields, RoundTrip) {
  // Covers a v beyond 64 bits, a negative enum code, an empty enum label, labels that are not in
  // alphabetical order and an empty field name. None of these may be dropped or altered by writing
  // and reading.
  std::vector<FieldDef> fields = {
      fd(Nat(1), "a"),
      fd(N(k2_64), "big", TypeCode::VarUint, std::nullopt, "beyond 64 bits"),
      fd(Nat(7), "state", TypeCode::I16, EnumTable{{"zeta", 5}, {"alpha", -3}, {"", 0}}),
      fd(Nat(2), "", TypeCode::Bytes, EnumTable{}),  // an empty table is a table
  };
  for (const auto& f : fields) {
    Val v = field_to_val(f);
    auto back = field_from_val(v);
    // This has to be an ASSERT: the next lines dereference the result, so the test must stop here
    // if reading failed. The same pattern recurs in the tests below.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, f) << v.py_repr();
    EXPECT_EQ(field_to_val(*back), v);
  }
}

TEST(Fields, FromValChecksInOrder) {
  struct Case {
    Val d;
    std::string want;
  };
  Val ok_type = Val("u8");
  // The order is v, name, type present, enum, description, and last whether the type is known. For
  // example {v: "abc"} also lacks name and type, yet the bad v is what gets reported. In the final
  // row name 9 and type 8 have already become the texts '9' and '8' when the type is refused.
  std::vector<Case> cases = {
      {Val(3), "Key: 'v'"},
      {D({{"name", Val("a")}, {"type", ok_type}}), "Key: 'v'"},
      {D({{"v", Val(-1)}, {"name", Val("a")}, {"type", ok_type}}), "Value: v: positive integer expected"},
      {D({{"v", Val("abc")}}), "Value: v: positive integer expected"},
      {D({{"v", Val()}}), "Value: v: positive integer expected"},
      {D({{"v", Val(1)}, {"type", ok_type}}), "Key: 'name'"},
      {D({{"v", Val(1)}, {"name", Val("a")}}), "Key: 'type'"},
      {D({{"v", Val(1)}, {"name", Val("a")}, {"type", ok_type}, {"enum", L({})}}),
       "Schema: enum must be a dictionary"},
      {D({{"v", Val(1)}, {"name", Val("a")}, {"type", ok_type}, {"enum", D({{"k", Val("x")}})}}),
       "Value: enum code for \"k\" is not an integer"},
      // The type is checked last, after enum and description are read.
      {D({{"v", Val(1)}, {"name", Val("a")}, {"type", Val("U8")}, {"enum", D({{"k", Val(1)}})},
          {"description", Val(4)}}),
       "Schema: invalid field FieldDef(v=1, name='a', type='U8', enum={'k': 1}, description='4')"},
      {D({{"v", Val(1)}, {"name", Val(9)}, {"type", Val(8)}}),
       "Schema: invalid field FieldDef(v=1, name='9', type='8', enum=None, description='')"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(field_from_val(c.d)), c.want) << c.d.py_repr();
}

// A v is read more freely than an ID: the text "12" gives 12, 3.9 is cut to 3 and True counts as
// 1, whereas `req_id` refuses a text, a float and a bool. None for enum means no table, and None
// for description means empty text.
TEST(Fields, FromValReadsNumbersAndTextsLeniently) {
  auto f = field_from_val(D({{"v", Val("12")}, {"name", Val(5)}, {"type", Val("f64")}, {"enum", Val()},
                             {"description", Val()}}));
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->v, Nat(12));
  EXPECT_EQ(f->name, "5");
  EXPECT_EQ(f->type, TypeCode::F64);
  EXPECT_FALSE(f->enum_);
  EXPECT_EQ(f->description, "");
  // v 0 and v beyond 10^100 pass here; the shape refuses them.
  EXPECT_TRUE(field_from_val(D({{"v", Val(0)}, {"name", Val("a")}, {"type", Val("u8")}})));
  EXPECT_EQ(field_from_val(D({{"v", Val(3.9)}, {"name", Val("a")}, {"type", Val("u8")}}))->v, Nat(3));
  EXPECT_EQ(field_from_val(D({{"v", Val(true)}, {"name", Val("a")}, {"type", Val("u8")}}))->v, Nat(1));
}

// ---- realms ----------------------------------------------------------------

TEST(Realm, RoundTripAndKeyOrder) {
  RealmDef r;
  r.realm_id = N(k2_64);
  r.name = "big";
  r.description = "a realm beyond 2^64";
  // The largest ID allowed, next to a realm_id that is larger than any ID may be. Realm ids are
  // Nats and do not share the 2^63-1 limit.
  r.default_shape_id = kMaxId;
  r.base_reserve_to = Nat(40);
  Val v = r.to_val();
  EXPECT_EQ(keys(v), (std::vector<std::string>{"realm_id", "name", "description", "default_shape_id",
                                               "base_reserve_to"}));
  auto back = RealmDef::from_val(v);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->realm_id, r.realm_id);
  EXPECT_EQ(back->default_shape_id, r.default_shape_id);
  EXPECT_EQ(back->base_reserve_to, Nat(40));
  // Comparing the written forms also covers name and description, which are not compared one by
  // one above.
  EXPECT_EQ(back->to_val(), v);
}

TEST(Realm, FromValLeniency) {
  // An unreadable base_reserve_to falls back to 0 instead of failing, and so does the negative one
  // further down. The realm_id gets no such fallback: the error table below refuses -2.
  auto r = RealmDef::from_val(D({{"realm_id", Val(0)}, {"name", Val("n")}, {"base_reserve_to", Val("not a number")}}));
  ASSERT_TRUE(r) << r.error().to_string();  // realm 0 is for creation to refuse
  EXPECT_EQ(r->realm_id, Nat(0));
  EXPECT_EQ(r->base_reserve_to, Nat(0));
  EXPECT_FALSE(r->default_shape_id);
  // An absent default shape is still written, as None, so the key is present in the written form.
  // Reading None gives an absent value again, as the second record here shows.
  EXPECT_TRUE(r->to_val().get("default_shape_id")->is_none());
  EXPECT_EQ(r->description, "");

  auto n = RealmDef::from_val(D({{"realm_id", Val(2)}, {"name", Val(7)}, {"default_shape_id", Val()},
                                 {"base_reserve_to", Val(-4)}, {"description", Val(1.5)}}));
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->default_shape_id);
  EXPECT_EQ(n->base_reserve_to, Nat(0));
  EXPECT_EQ(n->name, "7");
  EXPECT_EQ(n->description, "1.5");
}

TEST(Realm, FromValErrorsInOrder) {
  struct Case {
    Val d;
    std::string want;
  };
  // The row with default_shape_id -1 has no realm_id either, so it proves that the shape ID is
  // read before the required keys. After it come realm_id and then name.
  std::vector<Case> cases = {
      {Val("x"), "Key: 'realm_id'"},
      // default_shape_id is read first.
      {D({{"default_shape_id", Val(-1)}}), "Corruption: default_shape_id: ID -1 outside 0..2^63-1"},
      {D({{"realm_id", Val(-2)}, {"name", Val("a")}}), "Value: realm_id: positive integer expected"},
      {D({{"realm_id", Val(1)}}), "Key: 'name'"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(RealmDef::from_val(c.d)), c.want) << c.d.py_repr();
}

// ---- shapes ----------------------------------------------------------------

TEST(Shape, SortsFieldsByV) {
  // Given as 3, 1, 2 and stored as 1, 2, 3. The order has to hold in the stored fields and in the
  // written list; `by_v` relies on it for its position shortcut.
  auto s = ShapeDef::make(5, Nat(1), "s", {fd(Nat(3), "c"), fd(Nat(1), "a"), fd(Nat(2), "b")}, "");
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->fields.size(), 3u);
  EXPECT_EQ(s->fields[0].name, "a");
  EXPECT_EQ(s->fields[2].name, "c");
  ASSERT_NE(s->by_v(Nat(2)), nullptr);
  EXPECT_EQ(s->by_v(Nat(2))->name, "b");
  Val v = s->to_val();
  const val::List& written = *v.get("fields")->if_list();
  EXPECT_EQ(*written[0].get("v"), Val(1));
  EXPECT_EQ(*written[2].get("v"), Val(3));
}

TEST(Shape, MakeChecksInOrder) {
  struct Case {
    uint64_t id;
    std::vector<FieldDef> fields;
    std::string want;
  };
  // The order is shape ID, duplicate v, duplicate name, then the range of v. The fields (0, x),
  // (2, x), (2, y) break all three field rules and report the duplicate v; without the third field
  // the duplicate name is reported; with (0, x) alone the range is. A shape ID of 0 and an empty
  // field list are both accepted, unlike a layout ID of 0.
  std::vector<Case> cases = {
      {0, {}, "<ok>"},
      {kMaxId, {fd(Nat(1), "a")}, "<ok>"},
      {kMaxId + 1, {fd(Nat(1), "a")}, "Value: shape_id too large (max 2^63-1)"},
      {1, {fd(Nat(4), "a"), fd(Nat(4), "b")}, "Schema: duplicate v in shape"},
      {1, {fd(Nat(1), "x"), fd(Nat(2), "x")}, "Schema: duplicate field name in shape"},
      // Duplicate v is found before duplicate names and bad v.
      {1, {fd(Nat(0), "x"), fd(Nat(2), "x"), fd(Nat(2), "y")}, "Schema: duplicate v in shape"},
      {1, {fd(Nat(0), "x"), fd(Nat(2), "x")}, "Schema: duplicate field name in shape"},
      {1, {fd(Nat(0), "x")},
       "Schema: invalid field FieldDef(v=0, name='x', type='u8', enum=None, description=''); "
       "local v must be in 1..10^100"},
      {1, {fd(N(k10_100), "top")}, "<ok>"},
      {1, {fd(Nat(2), "ok"), fd(N(k10_100_plus1), "over", TypeCode::Bool, EnumTable{{"t", 1}}, "d")},
       "Schema: invalid field FieldDef(v=" + k10_100_plus1 +
           ", name='over', type='bool', enum={'t': 1}, description='d'); local v must be in 1..10^100"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ShapeDef::make(c.id, Nat(1), "s", c.fields, "")), c.want);
}

TEST(Shape, ByVAndByName) {
  // The fields run from 1 to 6 without a gap, so each v matches its position in the list counted
  // from 1. This is the case in which a lookup by position finds the field directly.
  std::vector<FieldDef> base;
  for (uint64_t v = 1; v <= 6; ++v) base.push_back(fd(Nat(v), "f" + std::to_string(v)));
  auto b = ShapeDef::make(1, Nat(1), "base", base, "");
  ASSERT_TRUE(b);
  for (uint64_t v = 1; v <= 6; ++v) {
    ASSERT_NE(b->by_v(Nat(v)), nullptr);
    EXPECT_EQ(b->by_v(Nat(v))->v, Nat(v));
  }
  // Just outside both ends: v 0 comes before the first position and v 7 after the last. Both must
  // give a null pointer and not read outside the list.
  EXPECT_EQ(b->by_v(Nat(0)), nullptr);
  EXPECT_EQ(b->by_v(Nat(7)), nullptr);

  // Gaps: the position shortcut must not return a field of another v.
  auto g = ShapeDef::make(2, Nat(1), "gaps",
                          {fd(Nat(2), "a"), fd(Nat(5), "b"), fd(Nat(9), "c"), fd(N(k2_64), "d")}, "");
  ASSERT_TRUE(g);
  // Taken as positions counted from 1, these values land on wrong fields: v 1 on the field with v
  // 2, v 3 on the one with v 9 and v 4 on the one with v 2^64. So a hit by position counts only
  // after the field's own v has been compared. The values 6 and 10 lie past the four positions.
  for (uint64_t v : {0u, 1u, 3u, 4u, 6u, 10u}) EXPECT_EQ(g->by_v(Nat(v)), nullptr) << v;
  EXPECT_EQ(g->by_v(Nat(2))->name, "a");
  EXPECT_EQ(g->by_v(Nat(5))->name, "b");
  EXPECT_EQ(g->by_v(Nat(9))->name, "c");
  EXPECT_EQ(g->by_v(N(k2_64))->name, "d");
  // 2^64 + 1 cut to 64 bits would be 1, and 2^64 would be 0, so the lookup has to compare whole
  // Nats.
  EXPECT_EQ(g->by_v(N("18446744073709551617")), nullptr);

  EXPECT_EQ(g->by_name("c")->v, Nat(9));
  // Names match exactly, with case, and an unknown or empty name gives a null pointer.
  EXPECT_EQ(g->by_name("C"), nullptr);
  EXPECT_EQ(g->by_name(""), nullptr);
}

TEST(Shape, RoundTrip) {
  // The far field is passed first although its v is greater. Both sides are sorted by the time the
  // fields are compared, so the order of the arguments does not matter.
  auto s = ShapeDef::make(kMaxId, N(k2_64), "wide", {fd(N(k2_64), "far", TypeCode::VarInt, EnumTable{{"a", -9}}, "x"),
                                                       fd(Nat(1), "near", TypeCode::Utf8)},
                          "desc");
  ASSERT_TRUE(s);
  Val v = s->to_val();
  EXPECT_EQ(keys(v), (std::vector<std::string>{"shape_id", "realm_id", "name", "description", "fields"}));
  auto back = ShapeDef::from_val(v);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->fields, s->fields);
  EXPECT_EQ(back->to_val(), v);
  // An empty shape writes and reads back too.
  auto empty = ShapeDef::make(3, Nat(1), "empty", {}, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(ShapeDef::from_val(empty->to_val())->to_val(), empty->to_val());
}

TEST(Shape, FromValErrorsInOrder) {
  Val good_field = D({{"v", Val(1)}, {"name", Val("a")}, {"type", Val("u8")}});
  struct Case {
    Val d;
    std::string want;
  };
  // The fields are read first and completely, then shape_id, realm_id and name, and the rules
  // between fields come last. In the fourth row the second field lacks its name and the shape
  // lacks its ID, and the field is reported. The two equal fields are refused only in the row
  // where the other required keys are present.
  std::vector<Case> cases = {
      {Val(), "Key: 'fields'"},
      {D({{"shape_id", Val(1)}}), "Key: 'fields'"},
      {D({{"fields", D({})}}), "Schema: fields must be a list"},
      {D({{"fields", L({good_field, D({{"v", Val(2)}})})}}), "Key: 'name'"},
      {D({{"fields", L({good_field})}}), "Key: 'shape_id'"},
      {D({{"fields", L({})}, {"shape_id", Val(-1)}}), "Corruption: shape_id: ID -1 outside 0..2^63-1"},
      {D({{"fields", L({})}, {"shape_id", Val(1)}}), "Key: 'realm_id'"},
      {D({{"fields", L({})}, {"shape_id", Val(1)}, {"realm_id", Val(1.5e300 * -1)}}),
       "Value: realm_id: positive integer expected"},
      {D({{"fields", L({})}, {"shape_id", Val(1)}, {"realm_id", Val(1)}}), "Key: 'name'"},
      {D({{"fields", L({good_field, good_field})}, {"shape_id", Val(1)}, {"realm_id", Val(1)}, {"name", Val("s")}}),
       "Schema: duplicate v in shape"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ShapeDef::from_val(c.d)), c.want) << c.d.py_repr();

  // The realm_id may be the text "3", while a shape_id has to be an integer. A name that is a list
  // is stored as its text, "[1]".
  auto s = ShapeDef::from_val(D({{"fields", L({})}, {"shape_id", Val(1)}, {"realm_id", Val("3")},
                                 {"name", L({Val(1)})}, {"description", Val(2)}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->realm_id, Nat(3));
  EXPECT_EQ(s->name, "[1]");
  EXPECT_EQ(s->description, "2");
}

// ---- extensions ------------------------------------------------------------

TEST(Extension, EmptyNameGivesVName) {
  auto e = ExtensionDef::make(Nat(1), Nat(12), "u16", "", Val(), "");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->name, "");
  EXPECT_EQ(e->as_field().name, "v12");
  EXPECT_EQ(e->as_field().v, Nat(12));
  EXPECT_EQ(e->as_field().type, TypeCode::U16);
  Val v = e->to_val();
  EXPECT_EQ(keys(v), (std::vector<std::string>{"realm_id", "v", "type"}));
  auto back = ExtensionDef::from_val(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "");
  EXPECT_EQ(back->field, e->field);
  EXPECT_EQ(back->to_val(), v);
}

TEST(Extension, RoundTripWithEverything) {
  // The highest v allowed, in a realm beyond 64 bits. The enum goes in as a Dict and is held as an
  // EnumTable in the field.
  auto e = ExtensionDef::make(N(k2_64), N(k10_100), "i32", "level", D({{"low", Val(1)}, {"high", Val(9)}}), "doc");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->field.name, "level");
  EXPECT_EQ(e->field.enum_, (EnumTable{{"low", 1}, {"high", 9}}));
  Val v = e->to_val();
  // The type comes before the name here, while a FieldDef writes the name first.
  EXPECT_EQ(keys(v), (std::vector<std::string>{"realm_id", "v", "type", "name", "enum", "description"}));
  auto back = ExtensionDef::from_val(v);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->field, e->field);
  EXPECT_EQ(back->realm_id, e->realm_id);
  EXPECT_EQ(back->to_val(), v);
}

TEST(Extension, ChecksInOrder) {
  struct Case {
    Val d;
    std::string want;
  };
  // All required keys are read before any value rule is applied, so realm 0 with v 0 and type
  // "nope" reports the realm, and with realm 3 it reports v. The type is checked before the enum,
  // the reverse of `field_from_val`. The enum code 1.5e19 is a whole number but exceeds the
  // int64_t maximum of about 9.22e18, so it is not accepted as an integer.
  std::vector<Case> cases = {
      {D({}), "Key: 'realm_id'"},
      {D({{"realm_id", Val("x")}}), "Value: realm_id: positive integer expected"},
      {D({{"realm_id", Val(1)}}), "Key: 'v'"},
      {D({{"realm_id", Val(1)}, {"v", Val(-1)}}), "Value: v: positive integer expected"},
      {D({{"realm_id", Val(1)}, {"v", Val(1)}}), "Key: 'type'"},
      {D({{"realm_id", Val(0)}, {"v", Val(0)}, {"type", Val("nope")}}), "Value: realm_id must be > 0"},
      {D({{"realm_id", Val(3)}, {"v", Val(0)}, {"type", Val("nope")}}), "RealmLimit: local v must start at 1"},
      {D({{"realm_id", Val(3)}, {"v", big(k10_100_plus1)}, {"type", Val("u8")}}),
       "RealmLimit: Realm 3: local v limit reached. Allowed range is 1..10^100; use the next realm for further v "
       "positions."},
      {D({{"realm_id", Val(3)}, {"v", Val(1)}, {"type", Val("U8")}, {"enum", Val(5)}}),
       "Schema: unknown extension type 'U8'"},
      {D({{"realm_id", Val(3)}, {"v", Val(1)}, {"type", Val(8)}}), "Schema: unknown extension type '8'"},
      {D({{"realm_id", Val(3)}, {"v", Val(1)}, {"type", Val("u8")}, {"enum", Val(5)}}),
       "Schema: enum must be a dictionary"},
      {D({{"realm_id", Val(3)}, {"v", Val(1)}, {"type", Val("u8")}, {"enum", D({{"a", Val(1.5e19)}})}}),
       "Value: enum code for \"a\" is not an integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ExtensionDef::from_val(c.d)), c.want) << c.d.py_repr();

  // None as a name reads as empty, so the field becomes "v2". The value false becomes the text
  // "False" and not an empty description.
  auto e = ExtensionDef::from_val(D({{"realm_id", Val(1)}, {"v", Val(2)}, {"type", Val("bytes")}, {"name", Val()},
                                     {"description", Val(false)}}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "");
  EXPECT_EQ(e->field.name, "v2");
  EXPECT_EQ(e->description, "False");
}

// ---- indexes ---------------------------------------------------------------

IndexDef index(uint8_t kind, Nat v, std::optional<Nat> source_v, Val options) {
  // Sets the members directly, without any check or clean-up of the options, so a test can write
  // an index whose options the reader would reject or change.
  IndexDef x;
  x.index_id = 77;
  x.realm_id = Nat(4);
  x.name = "ix";
  x.description = "d";
  x.kind = kind;
  x.v = std::move(v);
  x.source_v = std::move(source_v);
  x.options = std::move(options);
  return x;
}

TEST(Index, PlainKindsRoundTrip) {
  // The options are given in the complete form the reader produces, which is why they compare
  // equal after a round trip. A TOKEN index without a tokenizer would come back with "simple"
  // filled in.
  std::vector<IndexDef> defs = {
      index(IndexDef::VALUE, N(k2_64), std::nullopt, D({})),
      index(IndexDef::TOKEN, Nat(0), Nat(3), D({{"tokenizer", Val("simple")}, {"casefold", Val(false)}})),
      index(IndexDef::TRIGRAM, Nat(0), Nat(5), D({{"ngram", Val(4)}, {"casefold", Val(false)}})),
  };
  for (const auto& x : defs) {
    Val v = x.to_val();
    EXPECT_EQ(keys(v), (std::vector<std::string>{"index_id", "realm_id", "name", "v", "description", "kind",
                                                 "source_v", "options"}));
    auto back = IndexDef::from_val(v);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->kind, x.kind);
    EXPECT_EQ(back->v, x.v);
    EXPECT_EQ(back->source_v, x.source_v);
    EXPECT_EQ(back->options, x.options);
    EXPECT_EQ(back->to_val(), v);
  }
  EXPECT_EQ(*defs[0].to_val().get("kind"), Val("VALUE"));
  EXPECT_TRUE(defs[0].to_val().get("source_v")->is_none());
  EXPECT_EQ(*defs[2].to_val().get("kind"), Val("TRIGRAM"));
}

// A FULLTEXT index is written twice into one Dict. The plain keys describe a TOKEN index with just
// tokenizer and casefold and with source_v None; the v024 keys carry the real kind, the source and
// the options as they were given. A reader that knows the v024 keys gets the index back from
// those.
TEST(Index, FulltextIsWrittenAsTokenWithV024Keys) {
  Val opts = D({{"tokenizer", Val("Simple")}, {"casefold", Val(0)}, {"extra", Val(1)}});
  IndexDef x = index(IndexDef::FULLTEXT, Nat(0), Nat(7), opts);
  Val v = x.to_val();
  EXPECT_EQ(keys(v), (std::vector<std::string>{"index_id", "realm_id", "name", "v", "description", "kind",
                                               "source_v", "options", "v024_kind", "v024_source_v",
                                               "v024_options"}));
  EXPECT_EQ(*v.get("kind"), Val("TOKEN"));
  EXPECT_EQ(*v.get("v"), Val(0));
  EXPECT_TRUE(v.get("source_v")->is_none());
  // In the plain options 0 becomes false and the extra key is dropped, but "Simple" keeps its
  // capital. Lower-casing happens when reading, not when writing.
  EXPECT_EQ(*v.get("options"), D({{"tokenizer", Val("Simple")}, {"casefold", Val(false)}}));
  EXPECT_EQ(keys(*v.get("options")), (std::vector<std::string>{"tokenizer", "casefold"}));
  EXPECT_EQ(*v.get("v024_kind"), Val("FULLTEXT"));
  EXPECT_EQ(*v.get("v024_source_v"), Val(7));
  EXPECT_EQ(*v.get("v024_options"), opts);

  auto back = IndexDef::from_val(v);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->kind, IndexDef::FULLTEXT);
  EXPECT_EQ(back->v, Nat(0));
  EXPECT_EQ(back->source_v, Nat(7));
  // Reading lower-cases the tokenizer, turns casefold into a bool, drops the unknown key and adds
  // positions as true. The result therefore differs from the options put in.
  EXPECT_EQ(back->options, D({{"tokenizer", Val("simple")}, {"casefold", Val(false)}, {"positions", Val(true)}}));
  // Normalised options are stable through another round.
  EXPECT_EQ(IndexDef::from_val(back->to_val())->options, back->options);
}

TEST(Index, FulltextTokenOptionsDefaults) {
  // None, an empty Dict, a value that is not a Dict and a Dict without the two known keys all lead
  // to the same defaults.
  for (const Val& opts : {Val(), D({}), L({Val(1)}), D({{"ngram", Val(3)}})}) {
    Val v = index(IndexDef::FULLTEXT, Nat(9), std::nullopt, opts).to_val();
    EXPECT_EQ(*v.get("options"), D({{"tokenizer", Val("simple")}, {"casefold", Val(true)}})) << opts.py_repr();
    EXPECT_EQ(*v.get("v024_source_v"), Val(9));  // v stands in for a missing source_v
  }
  Val v = index(IndexDef::FULLTEXT, Nat(0), Nat(1), D({{"tokenizer", Val(5)}})).to_val();
  EXPECT_EQ(*v.get("options")->get("tokenizer"), Val("5"));
}

TEST(Index, V024KindSelectsTheReading) {
  // The plain keys are filled with values that differ from the FULLTEXT ones, so each check below
  // shows which set was read: v 3 against 0, source 4 against 11, and casefold false against the
  // default true.
  Val base = D({{"index_id", Val(1)}, {"realm_id", Val(2)}, {"name", Val("n")}, {"v", Val(3)}, {"kind", Val("token")},
                {"options", D({{"casefold", Val(false)}})}, {"source_v", Val(4)}});
  // Lower-case fulltext counts; kind, options, v and source_v are ignored.
  Val ft = base;
  ft.set("v024_kind", Val("fulltext"));
  ft.set("v024_source_v", Val(11));
  // An unknown kind would fail in the plain reading. That this record is accepted proves that kind
  // is not looked at once v024_kind selects FULLTEXT.
  ft.set("kind", Val("no such kind"));
  auto a = IndexDef::from_val(ft);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->kind, IndexDef::FULLTEXT);
  EXPECT_EQ(a->v, Nat(0));
  EXPECT_EQ(a->source_v, Nat(11));
  EXPECT_EQ(a->options, D({{"tokenizer", Val("simple")}, {"casefold", Val(true)}, {"positions", Val(true)}}));

  // Any other v024_kind text is ignored: the plain keys decide.
  Val tok = base;
  tok.set("v024_kind", Val("TOKEN"));
  auto b = IndexDef::from_val(tok);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->kind, IndexDef::TOKEN);
  EXPECT_EQ(b->v, Nat(3));
  EXPECT_EQ(b->source_v, Nat(4));
  // The lower-case kind "token" is accepted. The missing tokenizer is filled in and casefold comes
  // from the plain options; positions is added for FULLTEXT, not here.
  EXPECT_EQ(b->options, D({{"tokenizer", Val("simple")}, {"casefold", Val(false)}}));
  // Upper-casing does not trim.
  Val padded = base;
  // With the leading space the text does not match FULLTEXT, so the plain kind is used.
  // `LayoutKind::parse` differs: it trims its input.
  padded.set("v024_kind", Val(" FULLTEXT"));
  EXPECT_EQ(IndexDef::from_val(padded)->kind, IndexDef::TOKEN);

  // No kind at all reads as VALUE with empty options.
  auto c = IndexDef::from_val(D({{"index_id", Val(1)}, {"realm_id", Val(2)}, {"name", Val("n")}, {"v", Val(3)},
                                 {"options", D({{"x", Val(1)}})}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, IndexDef::VALUE);
  EXPECT_EQ(c->options, D({}));
  EXPECT_FALSE(c->source_v);
}

TEST(Index, FromValErrorsInOrder) {
  struct Case {
    Val d;
    std::string want;
  };
  // In the plain reading the kind is checked first, then its options, then source_v and v, and
  // after those index_id, realm_id and name. In the FULLTEXT reading the options come before
  // v024_source_v, as the last row shows: it has a bad tokenizer and no source. The tokenizer is
  // lower-cased before the check, so "NGram" is reported as 'ngram'.
  std::vector<Case> cases = {
      {Val(), "Key: 'v'"},
      {D({{"kind", Val("bogus")}}), "IndexConfig: unknown index family 'bogus'; expected VALUE/TOKEN/TRIGRAM/FULLTEXT"},
      {D({{"kind", Val("TOKEN")}, {"options", D({{"tokenizer", Val("ngram")}})}}),
       "IndexConfig: TOKEN tokenizer 'ngram' is not supported"},
      {D({{"kind", Val("TRIGRAM")}, {"options", D({{"ngram", Val(40)}})}}),
       "IndexConfig: TRIGRAM ngram must be between 2 and 16"},
      {D({{"source_v", Val(-1)}, {"v", Val(1)}}), "Value: source_v: positive integer expected"},
      {D({{"v", Val("x")}}), "Value: v: positive integer expected"},
      {D({{"v", Val(1)}}), "Key: 'index_id'"},
      {D({{"v", Val(1)}, {"index_id", Val(-1)}}), "Corruption: index_id: ID -1 outside 0..2^63-1"},
      {D({{"v", Val(1)}, {"index_id", Val(1)}}), "Key: 'realm_id'"},
      {D({{"v", Val(1)}, {"index_id", Val(1)}, {"realm_id", Val(1)}}), "Key: 'name'"},
      {D({{"v024_kind", Val("FULLTEXT")}, {"v", Val(1)}}), "Key: 'v024_source_v'"},
      {D({{"v024_kind", Val("FULLTEXT")}, {"v024_source_v", Val("x")}}),
       "Value: v024_source_v: positive integer expected"},
      {D({{"v024_kind", Val("FULLTEXT")}, {"v024_options", D({{"tokenizer", Val("NGram")}})}}),
       "IndexConfig: FULLTEXT tokenizer 'ngram' is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(IndexDef::from_val(c.d)), c.want) << c.d.py_repr();
}

// ---- layout kinds ----------------------------------------------------------

TEST(LayoutKindParse, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The text is trimmed and upper-cased before it is looked up, and an unknown kind is reported in
  // that changed form. Trimming includes the Unicode spaces U+00A0 and U+3000. Upper-casing can
  // lengthen the text: one sharp s becomes SS.
  std::vector<Case> cases = {
      {"CLASSIC", "CLASSIC"},
      {" column\t", "COLUMN"},
      {"\u00a0Packed\u3000", "PACKED"},
      {"custom", "CUSTOM"},
      {"raw", "Schema: unknown layout type 'RAW'"},
      {"  spare ", "Schema: unknown layout type 'SPARE'"},
      {"stra\u00dfe", "Schema: unknown layout type 'STRASSE'"},
      {"", "Schema: unknown layout type ''"},
  };
  for (const auto& c : cases) {
    auto k = LayoutKind::parse(c.text);
    EXPECT_EQ(k ? std::string(k->name()) : outcome(k), c.want) << c.text;
  }
  // Each code from 0 to 3 is turned into a name and parsed back to the same kind; 4 is the first
  // code without a kind.
  for (uint8_t b = 0; b < 4; ++b) EXPECT_EQ(*LayoutKind::parse(LayoutKind::from_code(b)->name()), *LayoutKind::from_code(b));
  EXPECT_FALSE(LayoutKind::from_code(4));
}

// ---- layouts ---------------------------------------------------------------

struct LayoutArgs {
  // The defaults form a valid layout, so a test changes just the members it is about. `make` is
  // const and builds a new layout on each call, so one object can be altered and used again.
  uint64_t layout_id = 1;
  Nat realm_id = Nat(1);
  std::string kind = "CLASSIC";
  Nat u_start = Nat(1);
  std::optional<Nat> u_end;
  int64_t priority = 0;
  std::optional<uint64_t> shape_id;
  Nat base_reserve_to;
  Val params = Val::dict();

  Result<LayoutDef> make() const {
    return LayoutDef::make(layout_id, realm_id, "l", kind, u_start, u_end, priority, shape_id, base_reserve_to, params,
                           Val::dict(), "", "");
  }
};

TEST(Layout, MakeChecksInOrder) {
  // Each call starts from fresh arguments, so no change carries over to the next check.
  auto with = [](auto f) {
    LayoutArgs a;
    f(a);
    return outcome(a.make());
  };
  EXPECT_EQ(with([](LayoutArgs&) {}), "<ok>");
  // Each pair of faults links one check to the next: layout ID, shape ID, realm, kind, u_start,
  // u_end. Whichever comes earlier is the one reported, so the chain fixes the whole order.
  EXPECT_EQ(with([](LayoutArgs& a) { a.layout_id = 0; a.realm_id = Nat(0); }), "Value: layout_id must be > 0");
  EXPECT_EQ(with([](LayoutArgs& a) { a.layout_id = kMaxId + 1; a.shape_id = kMaxId + 1; }),
            "Value: layout_id too large (max 2^63-1)");
  EXPECT_EQ(with([](LayoutArgs& a) { a.layout_id = kMaxId; a.shape_id = kMaxId; }), "<ok>");
  EXPECT_EQ(with([](LayoutArgs& a) { a.shape_id = kMaxId + 1; a.realm_id = Nat(0); }),
            "Value: shape_id too large (max 2^63-1)");
  EXPECT_EQ(with([](LayoutArgs& a) { a.realm_id = Nat(0); a.kind = "bad"; }), "Value: realm_id must be > 0");
  EXPECT_EQ(with([](LayoutArgs& a) { a.kind = "bad"; a.u_start = Nat(0); }), "Schema: unknown layout type 'BAD'");
  EXPECT_EQ(with([](LayoutArgs& a) { a.u_start = Nat(0); a.u_end = Nat(0); }), "Value: u_start must be > 0");
  EXPECT_EQ(with([](LayoutArgs& a) { a.u_end = Nat(0); }), "Value: u_end must be > 0");
  EXPECT_EQ(with([](LayoutArgs& a) { a.u_start = Nat(10); a.u_end = Nat(9); }), "Schema: u_end must be >= u_start");
  // An end equal to the start is valid and gives a width of 0, as WidthAndPackedSpan shows. An end
  // below the start is refused.
  EXPECT_EQ(with([](LayoutArgs& a) { a.u_start = Nat(10); a.u_end = Nat(10); }), "<ok>");
  EXPECT_EQ(with([](LayoutArgs& a) { a.base_reserve_to = N(k10_100); }), "<ok>");
  EXPECT_EQ(with([](LayoutArgs& a) { a.realm_id = Nat(6); a.base_reserve_to = N(k10_100_plus1); }),
            "RealmLimit: Realm 6: local v limit reached. Allowed range is 1..10^100; use the next realm for further "
            "v positions.");

  // Params and spacemap that are not Dicts are replaced by empty Dicts, so later code can look up
  // keys without asking for the type first.
  auto l = LayoutDef::make(1, Nat(1), "l", "packed", Nat(1), std::nullopt, 0, std::nullopt, Nat(0), L({Val(1)}),
                           Val("x"), "", "");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->kind, LayoutKind::PACKED);
  EXPECT_EQ(l->params, D({}));
  EXPECT_EQ(l->spacemap, D({}));
}

TEST(Layout, RoundTrip) {
  Val params = D({{"span", Val(8)}, {"fields", L({D({{"u", Val(1)}, {"name", Val("a")}})})}});
  // Extreme values together: the largest ID, a range from 2^64 to 2^65 and the lowest int64_t
  // priority. Priority must keep its sign, and the ends must keep more than 64 bits.
  auto l = LayoutDef::make(kMaxId, N(k2_64), "wide", "column", N(k2_64), N("36893488147419103232"),
                           std::numeric_limits<int64_t>::min(), 5, Nat(3), params, D({{"m", L({})}}), "plug", "doc");
  ASSERT_TRUE(l) << l.error().to_string();
  Val v = l->to_val();
  EXPECT_EQ(keys(v), (std::vector<std::string>{"layout_id", "realm_id", "name", "kind", "u_start", "u_end", "priority",
                                               "shape_id", "base_reserve_to", "params", "spacemap", "plugin",
                                               "description"}));
  EXPECT_EQ(*v.get("kind"), Val("COLUMN"));
  auto back = LayoutDef::from_val(v);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->u_end, l->u_end);
  EXPECT_EQ(back->priority, l->priority);
  EXPECT_EQ(back->to_val(), v);

  auto open = LayoutDef::make(2, Nat(1), "open", "CLASSIC", Nat(1), std::nullopt, 0, std::nullopt, Nat(0), Val(),
                              Val(), "", "");
  ASSERT_TRUE(open);
  Val ov = open->to_val();
  EXPECT_TRUE(ov.get("u_end")->is_none());
  EXPECT_TRUE(ov.get("shape_id")->is_none());
  EXPECT_EQ(LayoutDef::from_val(ov)->to_val(), ov);
}

TEST(Layout, FromValDefaults) {
  // Holds just the four required keys; the loop further down removes each in turn to show that
  // none has a default.
  Val base = D({{"layout_id", Val(3)}, {"realm_id", Val(1)}, {"name", Val("n")}, {"kind", Val("CLASSIC")}});
  auto l = LayoutDef::from_val(base);
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->u_start, Nat(1));
  EXPECT_FALSE(l->u_end);
  EXPECT_FALSE(l->shape_id);
  EXPECT_EQ(l->priority, 0);
  EXPECT_EQ(l->base_reserve_to, Nat(0));
  EXPECT_EQ(l->params, D({}));
  EXPECT_EQ(l->plugin, "");

  struct Case {
    const char* key;
    Val value;
    std::string want;  // outcome of the read
  };
  // Each row replaces one key in a copy of the base. A u_start that is present but unreadable, or
  // None, is refused with the same message as 0, although leaving the key out gives 1. For u_end,
  // None means open-ended. Priority and base_reserve_to accept bad values and fall back to 0,
  // while a base_reserve_to above 10^100 still fails.
  std::vector<Case> cases = {
      {"u_start", Val("x"), "Value: u_start must be > 0"},
      {"u_start", Val(), "Value: u_start must be > 0"},
      {"u_end", Val("x"), "Value: u_end must be > 0"},
      {"u_end", Val(), "<ok>"},
      {"u_end", Val(1), "<ok>"},
      {"shape_id", Val(-1), "Corruption: shape_id: ID -1 outside 0..2^63-1"},
      {"shape_id", Val(), "<ok>"},
      {"priority", Val("nope"), "<ok>"},
      {"base_reserve_to", Val(-5), "<ok>"},
      {"base_reserve_to", big(k10_100_plus1),
       "RealmLimit: Realm 1: local v limit reached. Allowed range is 1..10^100; use the next realm for further v "
       "positions."},
      {"params", L({Val(1)}), "<ok>"},
      {"kind", Val("grid"), "Schema: unknown layout type 'GRID'"},
      {"layout_id", Val(0), "Value: layout_id must be > 0"},
      {"layout_id", Val("1"), "Corruption: layout_id: ID '1' outside 0..2^63-1"},
      {"realm_id", Val(-1), "Value: realm_id: positive integer expected"},
  };
  for (const auto& c : cases) {
    Val d = base;
    d.set(c.key, c.value);
    EXPECT_EQ(outcome(LayoutDef::from_val(d)), c.want) << c.key << "=" << c.value.py_repr();
  }
  for (const char* k : {"layout_id", "realm_id", "name", "kind"}) {
    Val d = base;
    d.remove(k);
    EXPECT_EQ(outcome(LayoutDef::from_val(d)), std::string("Key: '") + k + "'");
  }

  // Dereferences the result without a check, so it is meant for values that the reader accepts.
  auto read = [&](const char* key, Val value) {
    Val d = base;
    d.set(key, std::move(value));
    return *LayoutDef::from_val(d);
  };
  EXPECT_EQ(read("priority", Val("-5")).priority, -5);
  EXPECT_EQ(read("priority", Val(2.9)).priority, 2);
  // 2^63 is one more than an int64_t can hold. The priority falls back to 0; it is not clamped to
  // the maximum.
  EXPECT_EQ(read("priority", big("9223372036854775808")).priority, 0);
  EXPECT_EQ(read("base_reserve_to", Val("nope")).base_reserve_to, Nat(0));
  EXPECT_EQ(read("params", L({Val(1)})).params, D({}));
  EXPECT_EQ(read("spacemap", Val(0)).spacemap, D({}));
  EXPECT_EQ(read("plugin", Val(4)).plugin, "4");
  EXPECT_EQ(read("description", Val()).description, "");
}

// The width is u_end minus u_start: 5 to 5 gives 0, 5 to 15 gives 10, and 5 to 2^64 gives
// 18446744073709551611. Without an end the width is the fixed value from
// `address::unbounded_width()`.
TEST(Layout, WidthAndPackedSpan) {
  LayoutArgs a;
  a.u_start = Nat(5);
  a.u_end = Nat(5);
  EXPECT_EQ(a.make()->width(), Nat(0));
  a.u_end = Nat(15);
  EXPECT_EQ(a.make()->width(), Nat(10));
  a.u_end = N(k2_64);
  EXPECT_EQ(a.make()->width(), N("18446744073709551611"));
  a.u_end.reset();
  EXPECT_EQ(a.make()->width(), address::unbounded_width());

  struct Case {
    Val params;
    std::string want;
  };
  // A span that is missing, zero, negative, None or not a number gives the same Key error, so a
  // caller cannot tell these cases apart. A numeric text such as "16" is accepted.
  std::vector<Case> cases = {
      {D({{"span", Val(8)}}), "8"},
      {D({{"span", Val("16")}}), "16"},
      {D({{"span", big(k2_64)}}), k2_64},
      {D({}), "Key: 'span'"},
      {D({{"span", Val(0)}}), "Key: 'span'"},
      {D({{"span", Val(-1)}}), "Key: 'span'"},
      {D({{"span", Val("x")}}), "Key: 'span'"},
      {D({{"span", Val()}}), "Key: 'span'"},
  };
  for (const auto& c : cases) {
    a.params = c.params;
    auto s = a.make()->packed_span();
    EXPECT_EQ(s ? s->to_string() : outcome(s), c.want) << c.params.py_repr();
  }
}

TEST(Layout, SortOrder) {
  // The width is added to the start of 100, so width 10 gives the range 100 to 110. No width
  // leaves the layout open-ended.
  auto mk = [](uint64_t id, int64_t prio, std::optional<uint64_t> width) {
    LayoutArgs a;
    a.layout_id = id;
    a.priority = prio;
    a.u_start = Nat(100);
    if (width) a.u_end = Nat(100 + *width);
    return *a.make();
  };
  std::vector<LayoutDef> ls = {mk(1, 5, 1), mk(2, 1, 10), mk(3, 1, std::nullopt)};
  // Lower priority sorts first, then the wider layout, then the smaller layout ID. The input has
  // the IDs 1, 2, 3 and has to come out fully reversed, so leaving the list untouched would fail.
  std::sort(ls.begin(), ls.end(), [](const auto& a, const auto& b) { return LayoutDef::sort_cmp(a, b) < 0; });
  EXPECT_EQ(ls[0].layout_id, 3u);  // priority 1, open-ended
  EXPECT_EQ(ls[1].layout_id, 2u);  // priority 1, width 10
  EXPECT_EQ(ls[2].layout_id, 1u);  // priority 5 is the greatest

  EXPECT_TRUE(LayoutDef::sort_cmp(mk(9, -1, 1), mk(1, 0, std::nullopt)) < 0);  // signed priority
  EXPECT_TRUE(LayoutDef::sort_cmp(mk(9, 0, 20), mk(1, 0, 10)) < 0);            // wider is less
  EXPECT_TRUE(LayoutDef::sort_cmp(mk(1, 0, 10), mk(2, 0, 10)) < 0);            // then layout id
  EXPECT_TRUE(LayoutDef::sort_cmp(mk(1, 0, std::nullopt), mk(2, 0, std::nullopt)) < 0);
  // Equal layouts must compare as 0. `std::sort` needs this, because its less-than test may not
  // hold between an element and its equal.
  EXPECT_TRUE(LayoutDef::sort_cmp(mk(4, 3, 7), mk(4, 3, 7)) == 0);
  // A bounded layout wider than 10^200 sorts below an open-ended one.
  LayoutArgs huge;
  huge.layout_id = 8;
  // With u_start 1 the width is one more than the unbounded width, so the rule that wider is less
  // puts this layout first. Its ID of 8 against 1 would give the opposite order, so the result
  // must come from the width. Both directions are checked to show that the comparison is
  // consistent.
  huge.u_end = Nat::add_u64(address::unbounded_width(), 2);
  auto h = huge.make();
  ASSERT_TRUE(h);
  EXPECT_TRUE(LayoutDef::sort_cmp(*h, mk(1, 0, std::nullopt)) < 0);
  EXPECT_TRUE(LayoutDef::sort_cmp(mk(1, 0, std::nullopt), *h) > 0);
}

TEST(Layout, FieldViews) {
  LayoutArgs a;
  // The five elements are a complete field, an empty Dict, a value that is not a Dict, a field
  // with unreadable values and a field with numbers beyond 64 bits.
  a.params = D({{"fields", L({D({{"u", Val(-3)}, {"offset", Val(4)}, {"name", Val("a")}, {"type", Val("i32")},
                                  {"enum", D({{"x", Val(1)}})}, {"description", Val("d")}}),
                               D({}), Val(5), D({{"u", Val("x")}, {"offset", Val("abc")}, {"type", Val("U8")}}),
                               D({{"u", big(k2_64)}, {"offset", big(k2_64)}, {"name", Val(7)}})})}});
  auto l = a.make();
  ASSERT_TRUE(l);
  auto fs = l->fields();
  // Elements that are empty or not Dicts still get a view, so an index into the views matches the
  // position in the params list.
  ASSERT_EQ(fs.size(), 5u);

  // A negative u is raised to 0 by `u()`, while `u_raw()` keeps the -3.
  EXPECT_EQ(*fs[0].u(), Nat(0));
  EXPECT_EQ(*fs[0].u_raw(), big::BigInt(-3));
  EXPECT_EQ(*fs[0].offset(), 4);
  EXPECT_EQ(fs[0].name(), "a");
  EXPECT_EQ(fs[0].type_name(), "i32");
  // The v and the name come from the caller, so "given" replaces the element's own name "a". Type,
  // enum and description come from the element.
  auto f0 = fs[0].to_field(Nat(12), "given");
  ASSERT_TRUE(f0) << f0.error().to_string();
  EXPECT_EQ(*f0, fd(Nat(12), "given", TypeCode::I32, EnumTable{{"x", 1}}, "d"));

  // An empty Dict and a non-Dict element read alike.
  for (size_t i : {1u, 2u}) {
    // Only u is required. The offset defaults to 0, the name to "field" and the type to "bytes",
    // which is why `to_field` works even on an empty element.
    EXPECT_EQ(outcome(fs[i].u()), "Key: 'u'");
    EXPECT_EQ(outcome(fs[i].u_raw()), "Key: 'u'");
    EXPECT_EQ(*fs[i].offset(), 0);
    EXPECT_EQ(fs[i].name(), "field");
    EXPECT_EQ(fs[i].type_name(), "bytes");
    EXPECT_EQ(*fs[i].to_field(Nat(1), "n"), fd(Nat(1), "n", TypeCode::Bytes));
  }

  EXPECT_EQ(outcome(fs[3].u()), "Value: invalid COLUMN u: 'x'");
  EXPECT_EQ(outcome(fs[3].u_raw()), "Value: invalid COLUMN u: 'x'");
  EXPECT_EQ(outcome(fs[3].offset()), "Value: invalid offset: 'abc'");
  // Type names are matched with case, so "U8" is unknown although "u8" is valid. The bad u and
  // offset of the same element play no part here, because `to_field` reports just the type.
  EXPECT_EQ(outcome(fs[3].to_field(Nat(1), "n")), "Schema: unknown data type 'U8'");

  // The same number is a valid u but not a valid offset: u is a Nat without a 64-bit limit, while
  // 2^64 does not fit an offset.
  EXPECT_EQ(*fs[4].u(), N(k2_64));
  EXPECT_EQ(outcome(fs[4].offset()), "Value: invalid offset: " + k2_64);
  EXPECT_EQ(fs[4].name(), "7");

  // When the fields entry is not a list, the layout has no views and reports no error.
  a.params = D({{"fields", D({})}});
  EXPECT_TRUE(a.make()->fields().empty());
  a.params = D({{"fields", Val(3)}});
  EXPECT_TRUE(a.make()->fields().empty());
}

TEST(Layout, FieldToFieldEnumError) {
  LayoutArgs a;
  // A bad enum does not stop the layout from being made; the error appears when the element is
  // converted by `to_field`.
  a.params = D({{"fields", L({D({{"enum", L({})}}), D({{"enum", D({{"k", Val(0.5)}})}})})}});
  auto l = a.make();
  auto fs = l->fields();
  EXPECT_EQ(outcome(fs[0].to_field(Nat(1), "n")), "Schema: enum must be a dictionary");
  EXPECT_EQ(outcome(fs[1].to_field(Nat(1), "n")), "<ok>");  // 0.5 truncates to 0 like int()
}

TEST(Records, CopiesAreDeep) {
  LayoutArgs a;
  a.params = D({{"span", Val(4)}});
  auto l = a.make();
  ASSERT_TRUE(l);
  LayoutDef copy = *l;
  // If a copy shared its params with the source, this change would show through and the span read
  // from the source below would be 9 instead of 4.
  copy.params.set("span", Val(9));
  copy.u_start = N(k2_64);
  EXPECT_EQ(*l->packed_span(), Nat(4));
  EXPECT_EQ(l->u_start, Nat(1));
}

}  // namespace
}  // namespace orvdb::schema
