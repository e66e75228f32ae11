// MATH layout state records: invariants, value form, and the two helpers.
#include "engine/math/math_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/math/math_testutil.h"

namespace orvdb::db::math {
namespace {

using big::BigInt;
using error::Kind;
using testutil::extent;
using testutil::layout_state;
using testutil::realm_map;
using testutil::spec;
using val::Val;

// Gives kind and message in one string, so a table row can check both with one comparison.
std::string outcome_of(const Result<MathLayoutState>& r) {
  if (r) return "<ok>";
  return std::string(error::kind_name(r.error().kind())) + ": " + r.error().message();
}

// The value is taken by copy, so the shared base of a test stays unchanged from one case to the
// next.
Val with(Val v, std::string_view key, Val x) {
  v.set(key, std::move(x));
  return v;
}

Val without(Val v, std::string_view key) {
  v.remove(key);
  return v;
}

// Runs make over single faults and pairs of faults. A case meant for a late check must satisfy all
// earlier ones, which decides how its map is built.
TEST(MathLayoutState, MakeRefusesInOrder) {
  const mathexpr::MathMapLayoutSpec s = spec();
  const mathlayout::MathRealmMap empty = realm_map(7, s);
  const mathlayout::MathRealmMap mapped = realm_map(7, s, {extent(1, 2, 5, 6)});
  // The map for this spec is built from the spec itself, so fingerprint and limit agree and the
  // span is the first thing make can object to.
  mathexpr::MathMapLayoutSpec wide_span = s;
  wide_span.mapping.realm_span = BigInt(10);
  // Differs from the base in its expression. A map built from it with id 7 passes the id check and
  // fails on the fingerprint.
  mathexpr::MathMapLayoutSpec other_map = testutil::spec("grid", 4096, "x + 2");
  // Differs in the realm limit, 9, and the expected error is about the limit, so the limit is not
  // part of the mapping fingerprint.
  mathexpr::MathMapLayoutSpec other_limit = testutil::spec("grid", 9);
  struct Case {
    const char* what;
    uint64_t id;
    mathexpr::MathMapLayoutSpec spec;
    mathlayout::MathRealmMap map;
    const char* type;
    bool frozen;
    std::optional<uint64_t> first;
    std::string want;
  };
  // The largest id allowed, 9223372036854775807. It must pass with a map of the same id, and top +
  // 1 must be refused.
  const uint64_t top = (uint64_t{1} << 63) - 1;
  auto map_of = [&](uint64_t id) { return realm_map(id, s); };
  const mathlayout::MathRealmMap map_top = map_of(top);
  const mathlayout::MathRealmMap map_8 = map_of(8);
  const mathlayout::MathRealmMap map_other = realm_map(7, other_map);
  const mathlayout::MathRealmMap map_limit = realm_map(7, other_limit);
  const std::vector<Case> cases = {
      {"id 0 before a bad type", 0, s, empty, "U8", false, {}, "Value: layout_id must be > 0"},
      {"id 2^63", top + 1, s, empty, "u8", false, {}, "Value: layout_id too large (max 2^63-1)"},
      {"type upper case", 7, s, empty, "U8", false, {}, "Schema: unknown MATH payload type 'U8'"},
      {"type with blank", 7, s, empty, "u8 ", false, {}, "Schema: unknown MATH payload type 'u8 '"},
      {"map of another id", 7, s, map_8, "u8", false, {}, "Schema: MATH RealmMap layout_id does not match"},
      {"map of another mapping", 7, s, map_other, "u8", false, {},
       "Schema: MATH RealmMap fingerprint does not match the mapping definition"},
      {"map with another limit", 7, s, map_limit, "u8", false, {},
       "Schema: MATH RealmMap limit does not match the mapping definition"},
      {"span", 7, wide_span, realm_map(7, wide_span), "u8", false, {},
       "Schema: MATH realm_span must equal the Orvdb REALM_SPAN"},
      {"mapped, not frozen", 7, s, mapped, "u8", false, {}, "Schema: MATH with a persisted RealmMap must be frozen"},
      {"first write, not frozen", 7, s, empty, "u8", false, 4, "Schema: first_write_block_id requires frozen"},
      {"empty, plain", 7, s, empty, "u8", false, {}, "<ok>"},
      {"mapped, frozen, no first write", 7, s, mapped, "bytes", true, {}, "<ok>"},
      {"empty, frozen, first write", 7, s, empty, "varint", true, 4, "<ok>"},
      {"largest id", top, s, map_top, "utf8", false, {}, "<ok>"},
  };
  for (const Case& c : cases) {
    // The created block id is 1 throughout, as make puts no condition on it.
    EXPECT_EQ(outcome_of(MathLayoutState::make(c.id, c.spec, c.map, c.type, c.frozen, 1, c.first)), c.want) << c.what;
  }
  // Checks what a successful call stores, which the table above does not look at: the default bit
  // limit, the parsed type and the block id.
  auto made = MathLayoutState::make(7, s, empty, "i16", false, 11, std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->max_intermediate_bits, 1048576u);
  EXPECT_EQ(made->payload_type, codec::TypeCode::I16);
  EXPECT_EQ(made->created_block_id, 11u);
}

// The three states cover different corners: two extents with a changed bit limit, a block id above
// the signed range, and a first write at the largest unsigned value.
TEST(MathLayoutState, ValueFormAndRoundTrip) {
  MathLayoutState a = layout_state(7, {extent(1, 2, 5, 6), extent(4, 4, 9, 9)});
  a.max_intermediate_bits = 77;
  MathLayoutState b = layout_state(9);
  b.created_block_id = uint64_t{1} << 63;  // above 2^63-1: a big integer in the value
  MathLayoutState c = layout_state(11);
  c.frozen = true;
  // 2^64-1 is the upper end of what read_u64 accepts, so it has to survive the round trip.
  c.first_write_block_id = ~uint64_t{0};

  const Val v = a.to_val();
  std::vector<std::string> keys;
  // The keys are collected in stored order, so moving an entry in to_val fails the test even if
  // its content is right.
  for (const auto& entry : *v.if_dict()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "layout_id", "spec", "realm_map", "payload_type", "frozen",
                                            "created_block_id", "first_write_block_id", "max_intermediate_bits"}));
  EXPECT_EQ(*v.get("contract"), Val("ORVDB_MATH_LAYOUT_STATE_V015"));
  EXPECT_EQ(*v.get("payload_type"), Val("f64"));
  EXPECT_EQ(*v.get("realm_map"), a.realm_map.to_val());
  EXPECT_EQ(*v.get("spec"), a.spec.to_val());
  // The key is present with None and not left out, so the form has the same nine keys for each
  // state.
  EXPECT_TRUE(b.to_val().get("first_write_block_id")->is_none());
  EXPECT_TRUE(b.to_val().get("created_block_id")->if_bigint());

  for (const MathLayoutState* s : {&a, &b, &c}) {
    auto back = MathLayoutState::from_val(s->to_val());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, *s);
    // Compared in addition to the fields, because fingerprints depend on the value form: a number
    // read back equal but written differently would change them.
    EXPECT_EQ(mathexpr::json_fingerprint(back->to_val()), mathexpr::json_fingerprint(s->to_val()));
    EXPECT_EQ(back->realm_map.state_fingerprint(), s->realm_map.state_fingerprint());
    EXPECT_EQ(back->spec.mapping.fingerprint(), s->spec.mapping.fingerprint());
  }
}

TEST(MathLayoutState, ReadsDefaultsAndCoercions) {
  const Val base = layout_state(7).to_val();
  Val bare = base;
  // These are the entries from_val may do without. The contract, layout id, spec and realm map
  // stay, as their absence is an error.
  for (const char* k : {"payload_type", "frozen", "created_block_id", "first_write_block_id", "max_intermediate_bits"})
    bare.remove(k);
  auto r = MathLayoutState::from_val(bare);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->payload_type, codec::TypeCode::Bytes);
  EXPECT_FALSE(r->frozen);
  EXPECT_EQ(r->created_block_id, 0u);
  EXPECT_EQ(r->first_write_block_id, std::nullopt);
  EXPECT_EQ(r->max_intermediate_bits, 1048576u);

  // Each case fills in just one of the three expectations; an empty optional means that field is
  // not checked.
  struct Case {
    const char* key;
    Val value;
    std::optional<uint64_t> created;
    std::optional<bool> frozen;
    std::optional<uint64_t> bits;
  };
  const std::vector<Case> cases = {
      {"created_block_id", Val(12.9), 12, {}, {}},
      {"created_block_id", Val("42"), 42, {}, {}},
      {"created_block_id", Val(true), 1, {}, {}},
      {"created_block_id", Val(), 0, {}, {}},
      {"frozen", Val("no"), {}, true, {}},
      {"frozen", Val(0.0), {}, false, {}},
      {"frozen", Val(std::nan("")), {}, true, {}},
      {"frozen", Val::list(), {}, false, {}},
      {"max_intermediate_bits", Val(), {}, {}, 1048576},
      {"max_intermediate_bits", Val(64), {}, {}, 64},
  };
  for (const Case& c : cases) {
    // The base has no mapped realms and no first write, so either value of frozen satisfies make
    // and only the coercion is being tested.
    auto got = MathLayoutState::from_val(with(base, c.key, c.value));
    ASSERT_TRUE(got) << c.key << " " << c.value.py_repr() << ": " << got.error().to_string();
    if (c.created) {
      EXPECT_EQ(got->created_block_id, *c.created) << c.value.py_repr();
    }
    // Asks whether an expectation was given, not what it is: an optional holding false still
    // enters the branch, and likewise a created id of 0 above.
    if (c.frozen) {
      EXPECT_EQ(got->frozen, *c.frozen) << c.value.py_repr();
    }
    if (c.bits) {
      EXPECT_EQ(got->max_intermediate_bits, *c.bits) << c.value.py_repr();
    }
  }
}

// Shows which layer reports a fault: from_val itself, the readers of the spec and the realm map,
// or make at the end.
TEST(MathLayoutState, ReadFailures) {
  const Val base = layout_state(7).to_val();
  // Needed for the case that switches frozen off: with an empty map that change would be accepted.
  const Val mapped = layout_state(7, {extent(1, 1, 3, 3)}).to_val();
  // Fits an unsigned 64-bit field, so read_u64 lets it through and the separate id limit refuses
  // it, with a text that has no colon before the number.
  const Val two63 = Val::from_bigint(BigInt::from_u64(uint64_t{1} << 63));
  // One more than the largest 64-bit value, so it is formed by big integer addition. It already
  // fails in read_u64, whose text does have the colon.
  const Val two64 = Val::from_bigint(BigInt::from_u64(~uint64_t{0}) + BigInt(1));
  struct Case {
    const char* what;
    Val value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not a dict", Val(1), "Schema: unknown MATH layout state contract"},
      {"no contract", without(base, "contract"), "Schema: unknown MATH layout state contract"},
      {"other contract", with(base, "contract", Val("ORVDB_MATH_LAYOUT_STATE_V014")),
       "Schema: unknown MATH layout state contract"},
      {"no layout id", without(base, "layout_id"), "Key: 'layout_id'"},
      {"layout id text", with(base, "layout_id", Val("x")), "Corruption: MATH state layout_id: 'x' outside 0..2^64-1"},
      {"layout id 2^63", with(base, "layout_id", two63),
       "Corruption: MATH state layout_id 9223372036854775808 outside 0..2^63-1"},
      {"layout id 2^64", with(base, "layout_id", two64),
       "Corruption: MATH state layout_id: 18446744073709551616 outside 0..2^64-1"},
      {"layout id 0", with(base, "layout_id", Val(0)), "Value: layout_id must be > 0"},
      {"no spec", without(base, "spec"), "Key: 'spec'"},
      {"bad spec", with(base, "spec", Val(1)), "MathDomain: not a MATH LayoutSpec"},
      {"no realm map", without(base, "realm_map"), "Key: 'realm_map'"},
      {"bad realm map", with(base, "realm_map", Val(1)), "LayoutState: unknown Math RealmMap contract"},
      {"payload upper case", with(base, "payload_type", Val("F64")), "Schema: unknown MATH payload type 'F64'"},
      {"payload a number", with(base, "payload_type", Val(10)), "Schema: unknown MATH payload type '10'"},
      {"created -1", with(base, "created_block_id", Val(-1)),
       "Corruption: MATH state created_block_id: -1 outside 0..2^64-1"},
      {"first write inf", with(base, "first_write_block_id", Val(1.0 / 0.0)),
       "Corruption: MATH state first_write_block_id: inf outside 0..2^64-1"},
      {"bits 0", with(base, "max_intermediate_bits", Val(0)),
       "Corruption: MATH state max_intermediate_bits must be > 0"},
      {"mapped, not frozen", with(mapped, "frozen", Val(false)),
       "Schema: MATH with a persisted RealmMap must be frozen"},
      {"first write, not frozen", with(base, "first_write_block_id", Val(5)),
       "Schema: first_write_block_id requires frozen"},
      {"layout id other than the map's", with(base, "layout_id", Val(8)),
       "Schema: MATH RealmMap layout_id does not match"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of(MathLayoutState::from_val(c.value)), c.want) << c.what;
}

// Covers the joining with four items, none and one, then the order of the extracted physical
// ranges.
TEST(MathLayoutState, TupleReprAndPhysicalExtents) {
  EXPECT_EQ(tuple_repr({"7", "1", "3", "0"}), "(7, 1, 3, 0)");
  EXPECT_EQ(tuple_repr({}), "()");
  EXPECT_EQ(tuple_repr({"x"}), "(x)");

  // The extents are passed with logical start 4 before 1, so the expected order, 5..6 and then
  // 20..20, can only come from the map's own sorting.
  const MathLayoutState s = layout_state(7, {extent(4, 4, 20, 20), extent(1, 2, 5, 6)});
  // Stored order is the map's normalised order (by logical start).
  const auto ext = physical_extents(s.realm_map);
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext[0], (std::pair<nat::Nat, nat::Nat>{5, 6}));
  EXPECT_EQ(ext[1], (std::pair<nat::Nat, nat::Nat>{20, 20}));
  // A layout without extents gives an empty list, not an error.
  EXPECT_TRUE(physical_extents(layout_state(8).realm_map).empty());
}

}  // namespace
}  // namespace orvdb::db::math
