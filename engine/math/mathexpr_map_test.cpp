/*
 * Checks reading, fingerprinting and writing of mappings and layout specs, then cell keys and the
 * realm arithmetic. Tests start from one value form that reads and change a key or two, so a
 * failure points at the changed key. Failing inputs go through a shared table runner that compares
 * both the error kind and the exact text, which makes the messages and the order of checks part of
 * what is fixed here. Fingerprints are compared with each other or with a digest of spelled-out
 * JSON, not with stored digests.
 */
#include "engine/math/mathexpr_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/value/crypto.h"

namespace orvdb::mathexpr {
namespace {

using big::BigInt;
using val::Val;

// Equal to the default realm span, and also used as an integer too large for 64 bits.
const BigInt kTen100 = BigInt::pow_ui(10, 100);

Val list_of(std::vector<Val> items) { return Val(val::List(std::move(items))); }

// A mapping value form that reads.
Val base_map() {
  return Val(val::Dict{{"contract", Val("ORVDB_MATH_MAP_V015")},
                       {"name", Val("grid")},
                       {"parameters", list_of({Val("x"), Val("y")})},
                       {"u", Val("x + 1")},
                       {"V", Val("y * 2")},
                       {"side", Val(0)}});
}

// Takes the form by value and returns the changed copy, so a shared form such as spec or bare can
// serve many rows. An existing key is replaced and a new one is added.
Val with(Val v, std::string_view key, Val x) {
  v.set(key, std::move(x));
  return v;
}

Val without(Val v, std::string_view key) {
  v.remove(key);
  return v;
}

// A failed read is recorded without stopping the test, which goes on with an empty mapping; later
// checks in the same test may then fail as a consequence. The message reads m.error() only on
// failure, since gtest evaluates the streamed part only then.
MathMap read(const Val& v) {
  auto m = MathMap::from_val(v);
  EXPECT_TRUE(m) << v.py_repr() << ": " << m.error().to_string();
  return m ? *m : MathMap{};
}

struct Failure {
  const char* what;
  Val value;
  error::Kind kind;
  std::string message;
};

// The call returns Result<void> so that the mapping and the spec readers can share this runner.
void expect_failures(const std::vector<Failure>& cases,
                     const std::function<Result<void>(const Val&)>& call) {
  for (const Failure& c : cases) {
    auto r = call(c.value);
    // An input that is wrongly accepted has no error to inspect, so this leaves the helper and
    // skips the remaining rows. A wrong kind or message lets the loop go on.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().debug();
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
  }
}

TEST(MathMap, ReadFailures) {
  using K = error::Kind;
  // Rows roughly follow the order of the checks. Side 2 is a valid integer and so gets past
  // from_val to the lane check, which is why its kind differs from that of the float. " NR " and
  // "Nl" count as lane names and must fail as lanes even with the expression flag set. The text
  // "xx" is split into the names x and x, hence the uniqueness error.
  const std::vector<Failure> cases = {
      {"not a dict", Val(1), K::MathDomain, "unknown MATH_MAP contract"},
      {"no contract", without(base_map(), "contract"), K::MathDomain, "unknown MATH_MAP contract"},
      {"other contract", with(base_map(), "contract", Val("ORVDB_MATH_MAP_V014")), K::MathDomain,
       "unknown MATH_MAP contract"},
      {"no side", without(base_map(), "side"), K::Key, "'side'"},
      {"no side, expression", without(with(base_map(), "side_is_expression", Val(true)), "side"), K::Key, "'side'"},
      {"side text without flag", with(base_map(), "side", Val("NL")), K::Value, "invalid literal for int(): 'NL'"},
      {"side float", with(base_map(), "side", Val(1.0)), K::Value, "invalid literal for int(): 1.0"},
      {"side huge", with(base_map(), "side", Val::from_bigint(kTen100)), K::Value,
       "invalid literal for int(): " + kTen100.to_string()},
      {"side 2", with(base_map(), "side", Val(2)), K::MathDomain, "side must be NL/NR or 0/1"},
      {"side blanks around NR", with(with(base_map(), "side", Val(" NR ")), "side_is_expression", Val(true)),
       K::MathDomain, "side must be NL/NR or 0/1"},
      {"side Nl", with(with(base_map(), "side", Val("Nl")), "side_is_expression", Val(1)), K::MathDomain,
       "side must be NL/NR or 0/1"},
      {"no parameters", without(base_map(), "parameters"), K::Key, "'parameters'"},
      {"parameters int", with(base_map(), "parameters", Val(3)), K::Type, "invalid parameters: 3"},
      {"parameters xx", with(base_map(), "parameters", Val("xx")), K::MathSyntax, "parameters must be unique"},
      {"parameters x and 1", with(base_map(), "parameters", list_of({Val("x"), Val(1)})), K::MathSyntax,
       "invalid parameter name '1'"},
      {"realm_span none", with(base_map(), "realm_span", Val()), K::Value, "invalid realm_span"},
      {"realm_span text", with(base_map(), "realm_span", Val("10")), K::Value, "invalid realm_span"},
      {"no name", without(base_map(), "name"), K::Key, "'name'"},
      {"no u", without(base_map(), "u"), K::Key, "'u'"},
      {"no V", without(base_map(), "V"), K::Key, "'V'"},
      {"name underscore", with(base_map(), "name", Val("_g")), K::MathSyntax, "invalid mapping name '_g'"},
      {"name 1x", with(base_map(), "name", Val(" 1x ")), K::MathSyntax, "invalid mapping name '1x'"},
      {"name empty", with(base_map(), "name", Val("  ")), K::MathSyntax, "invalid mapping name ''"},
      {"u unknown name", with(base_map(), "u", Val("z")), K::MathSyntax, "unknown name 'z'"},
      {"V division", with(base_map(), "V", Val("y / 2")), K::MathSyntax, "syntax element Div is not allowed"},
      {"side expression refused", with(with(base_map(), "side", Val("x << 1")), "side_is_expression", Val(true)),
       K::MathSyntax, "syntax element LShift is not allowed"},
      {"fingerprint upper case", with(base_map(), "fingerprint", Val("AB")), K::MathDomain,
       "MATH_MAP fingerprint does not match"},
  };
  // Drops the mapping and passes on only the error, which fits the runner's signature.
  expect_failures(cases, [](const Val& v) -> Result<void> {
    ORV_TRY(MathMap::from_val(v));
    return {};
  });
  // The order of the key checks: side before parameters before name, u, V.
  Val bare(val::Dict{{"contract", Val("ORVDB_MATH_MAP_V015")}});
  // The form gains one key per line and the reported key moves on with it: side, then parameters,
  // then name.
  EXPECT_EQ(MathMap::from_val(bare).error().to_string(), "'side'");
  EXPECT_EQ(MathMap::from_val(with(bare, "side", Val(0))).error().to_string(), "'parameters'");
  EXPECT_EQ(MathMap::from_val(with(with(bare, "side", Val(0)), "parameters", Val("x"))).error().to_string(), "'name'");
}

TEST(MathMap, ReadsAndTrims) {
  // Blanks are put around the name, each parameter and u, so the three trims are tested in one
  // read.
  MathMap m = read(with(with(with(base_map(), "name", Val(" grid\t")), "parameters", list_of({Val(" x"), Val("y ")})),
                        "u", Val("  x + 1  ")));
  EXPECT_EQ(m.name, "grid");
  EXPECT_EQ(m.parameters, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m.u.source, "x + 1");
  EXPECT_EQ(m.realm_span, kTen100);
  // Equal because the canonical dictionary holds the trimmed texts, so outer blanks do not reach
  // the digest.
  EXPECT_EQ(m.fingerprint(), read(base_map()).fingerprint());

  // Parameters given as a text: one name per character.
  MathMap chars = read(with(base_map(), "parameters", Val("xy")));
  EXPECT_EQ(chars.parameters, (std::vector<std::string>{"x", "y"}));
  // λ takes two bytes in UTF-8, so a split by bytes would give three names instead of two. u is
  // replaced as well, because x is no longer a parameter and "x + 1" would not compile.
  MathMap greek = read(with(with(base_map(), "parameters", Val("λy")), "u", Val("λ")));
  EXPECT_EQ(greek.parameters, (std::vector<std::string>{"λ", "y"}));

  // Names of values that are not texts are their Python texts.
  EXPECT_EQ(read(with(base_map(), "u", Val(5))).u.source, "5");
  // realm_span: any integer, 0 and booleans included.
  EXPECT_EQ(read(with(base_map(), "realm_span", Val(0))).realm_span, BigInt(0));
  EXPECT_EQ(read(with(base_map(), "realm_span", Val(true))).realm_span, BigInt(1));
  // Reading sets no lower bound on the span; join_global_v is what refuses one below 1.
  EXPECT_EQ(read(with(base_map(), "realm_span", Val(-7))).realm_span, BigInt(-7));
  // A None fingerprint is ignored; the right one is accepted.
  read(with(base_map(), "fingerprint", Val()));
  // The fingerprint key is not part of the canonical dictionary, so adding it to the form leaves
  // the digest unchanged and the read succeeds.
  read(with(base_map(), "fingerprint", Val(read(base_map()).fingerprint())));
}

TEST(MathMap, Sides) {
  struct Case {
    Val side;
    bool flag;
    int lane;          // -1: an expression
    std::string text;  // the expression's source
  };
  // Without the flag, integers and booleans become lanes. With it, the texts "nr" and "NL" are
  // still lanes, but every other value is turned into text and compiled: 0 gives the source "0",
  // 1.0 gives "1.0", and " y " loses its blanks.
  const std::vector<Case> cases = {
      {Val(0), false, 0, ""},         {Val(1), false, 1, ""},          {Val(true), false, 1, ""},
      {Val(false), false, 0, ""},     {Val::from_bigint(BigInt(1)), false, 1, ""},
      {Val("nr"), true, 1, ""},       {Val("NL"), true, 0, ""},        {Val("x % 2"), true, -1, "x % 2"},
      {Val(0), true, -1, "0"},        {Val(" y "), true, -1, "y"},     {Val(1.0), true, -1, "1.0"},
  };
  for (const Case& c : cases) {
    Val v = with(base_map(), "side", c.side);
    // A text rather than a boolean, to show that any truthy value sets the flag. Rows without it
    // leave the key out altogether.
    if (c.flag) v.set("side_is_expression", Val("yes"));
    MathMap m = read(v);
    if (c.lane >= 0) {
      // Must stop the test on failure, since std::get on the wrong alternative throws. The same
      // holds for the assertion in the other branch.
      ASSERT_FALSE(m.side_is_expression()) << c.side.py_repr();
      EXPECT_EQ(std::get<uint8_t>(m.side), c.lane) << c.side.py_repr();
    } else {
      ASSERT_TRUE(m.side_is_expression()) << c.side.py_repr();
      EXPECT_EQ(std::get<MathExpression>(m.side).source, c.text);
    }
  }
  // A lane named by text equals the same lane given as a number; the text
  // 0 as an expression is another mapping.
  const std::string fp0 = read(base_map()).fingerprint();
  // The canonical dictionary stores lane 0 as a number however it was spelled, so "NL" and 0 give
  // one digest.
  EXPECT_EQ(read(with(with(base_map(), "side", Val("NL")), "side_is_expression", Val(true))).fingerprint(), fp0);
  MathMap expr0 = read(with(with(base_map(), "side", Val(0)), "side_is_expression", Val(true)));
  EXPECT_NE(expr0.fingerprint(), fp0);
  // The side is the text "0" here and the number 0 in the base form; this difference and the flag
  // below separate the two digests.
  EXPECT_EQ(*expr0.canonical_dict().get("side"), Val("0"));
  EXPECT_EQ(*expr0.canonical_dict().get("side_is_expression"), Val(true));
  // A false-valued flag counts as missing.
  EXPECT_EQ(read(with(base_map(), "side_is_expression", Val(0.0))).fingerprint(), fp0);
}

TEST(MathMap, CanonicalDictAndFingerprint) {
  MathMap m = read(with(with(base_map(), "side", Val("x % 2")), "side_is_expression", Val(true)));
  std::string json;
  // The two flags are sorted keys and ASCII-only output. They must be the same as in
  // json_fingerprint, or the digest comparison below would hash another text.
  ASSERT_TRUE(m.canonical_dict().write_json(json, true, true));
  // Keys are in byte order, so the upper-case V comes before contract. The span is written as a
  // plain number, 1 followed by 100 zeros, and there is no white space between tokens.
  EXPECT_EQ(json,
            "{\"V\":\"y * 2\",\"contract\":\"ORVDB_MATH_MAP_V015\",\"name\":\"grid\",\"parameters\":[\"x\",\"y\"],"
            "\"realm_span\":1" +
                std::string(100, '0') + ",\"side\":\"x % 2\",\"side_is_expression\":true,\"u\":\"x + 1\"}");
  EXPECT_EQ(m.fingerprint(), crypto::sha256_hex(crypto::as_bytes(json)));
  EXPECT_TRUE(m.canonical_dict().get("realm_span")->is_bigint());
  // Insertion order of the canonical dictionary.
  std::vector<std::string> keys;
  // Kept in a named value because if_dict returns a pointer into it; looping over a temporary
  // would leave that pointer dangling.
  const Val canonical = m.canonical_dict();
  for (const auto& [k, v] : *canonical.if_dict()) keys.push_back(k);
  // This is the order in which canonical_dict fills the dictionary, not the sorted order seen in
  // the JSON above.
  EXPECT_EQ(keys, (std::vector<std::string>{"contract", "name", "parameters", "u", "V", "side", "side_is_expression",
                                            "realm_span"}));
  // A small span is an Int; every field changes the fingerprint.
  EXPECT_TRUE(read(with(base_map(), "realm_span", Val(7))).canonical_dict().get("realm_span")->is_int());
  const std::string fp = read(base_map()).fingerprint();
  // Each row replaces one key of the base form. Swapped parameters count as a change, and so does
  // "x+1" against "x + 1", because the digest covers the source text and not its meaning.
  for (const auto& [key, x] : std::vector<std::pair<const char*, Val>>{{"name", Val("grid2")},
                                                                         {"parameters", list_of({Val("y"), Val("x")})},
                                                                         {"u", Val("x+1")},
                                                                         {"V", Val("y*2")},
                                                                         {"side", Val(1)},
                                                                         {"realm_span", Val(10)}}) {
    EXPECT_NE(read(with(base_map(), key, x)).fingerprint(), fp) << key;
  }
}

TEST(MathMapLayoutSpec, ReadFailures) {
  using K = error::Kind;
  // A written form rather than a hand-made one, so its mapping carries a fingerprint.
  Val spec = MathMapLayoutSpec::make("L", read(base_map()), BigInt(4096), "").value().to_val();
  // The stale fingerprint row has a well-formed mapping with 64 zeros as its digest, so only the
  // comparison can refuse it. Limits that are text or None fail while being read, with a Value
  // error; 0 and -1 are integers and fail later in make, with a MathDomain error.
  const std::vector<Failure> cases = {
      {"not a dict", Val("MATH"), K::MathDomain, "not a MATH LayoutSpec"},
      {"no kind", without(spec, "kind"), K::MathDomain, "not a MATH LayoutSpec"},
      {"kind with a blank", with(spec, "kind", Val(" MATH")), K::MathDomain, "not a MATH LayoutSpec"},
      {"kind CLASSIC", with(spec, "kind", Val("CLASSIC")), K::MathDomain, "not a MATH LayoutSpec"},
      {"no mapping", without(spec, "mapping"), K::Key, "'mapping'"},
      {"mapping of another contract", with(spec, "mapping", with(base_map(), "contract", Val("x"))), K::MathDomain,
       "unknown MATH_MAP contract"},
      {"mapping fingerprint stale", with(spec, "mapping", with(base_map(), "fingerprint", Val(std::string(64, '0')))),
       K::MathDomain, "MATH_MAP fingerprint does not match"},
      {"limit text", with(spec, "realm_auto_limit", Val("5")), K::Value, "invalid realm_auto_limit"},
      {"limit none", with(spec, "realm_auto_limit", Val()), K::Value, "invalid realm_auto_limit"},
      {"no layout name", without(spec, "layout_name"), K::Key, "'layout_name'"},
      {"empty layout name", with(spec, "layout_name", Val("")), K::MathDomain, "layout_name must not be empty"},
      {"limit 0", with(spec, "realm_auto_limit", Val(0)), K::MathDomain, "realm_auto_limit must be > 0"},
      {"limit negative", with(spec, "realm_auto_limit", Val(-1)), K::MathDomain, "realm_auto_limit must be > 0"},
  };
  expect_failures(cases, [](const Val& v) -> Result<void> {
    ORV_TRY(MathMapLayoutSpec::from_val(v));
    return {};
  });
}

TEST(MathMapLayoutSpec, ReadsAndRoundTrips) {
  // Holds only the required keys, so the limit and the description must come from the defaults.
  // The lower-case kind is accepted, and the layout name of two blanks is kept, since it is
  // neither trimmed nor empty.
  Val spec(val::Dict{{"kind", Val("math")}, {"layout_name", Val("  ")}, {"mapping", base_map()}});
  auto s = MathMapLayoutSpec::from_val(spec);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->layout_name, "  ");
  EXPECT_EQ(s->realm_auto_limit, BigInt(4096));
  EXPECT_EQ(s->description, "");
  // A layout name that is not a text is its Python representation; a
  // description its Python text.
  spec.set("layout_name", Val(7));
  spec.set("description", Val(val::List{Val("d")}));
  s = MathMapLayoutSpec::from_val(spec);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->layout_name, "7");
  EXPECT_EQ(s->description, "['d']");

  // Covers a fixed lane with the smallest allowed limit, then an expression side with a limit of
  // 2^80, which does not fit 64 bits, and texts with non-ASCII letters, quotes and a line break
  // that JSON must escape. The last one has a realm span of 0.
  const std::vector<MathMapLayoutSpec> specs = {
      MathMapLayoutSpec::make("L", read(base_map()), BigInt(1), "d").value(),
      MathMapLayoutSpec::make("Zahlen ü", read(with(with(base_map(), "side", Val("y % 2")), "side_is_expression", Val(1))),
                              BigInt(1).shl(80), "ünïcode \"quoted\"\n")
          .value(),
      MathMapLayoutSpec::make("n", read(with(base_map(), "realm_span", Val(0))), BigInt(4096), "").value(),
  };
  for (const MathMapLayoutSpec& original : specs) {
    Val v = original.to_val();
    std::vector<std::string> keys;
    for (const auto& [k, x] : *v.if_dict()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "math_contract", "layout_name", "mapping", "realm_auto_limit",
                                              "description"}));
    // The digest stored in the written mapping must be that of the mapping itself, computed
    // without the fingerprint key.
    EXPECT_EQ(*v.get("mapping")->get("fingerprint"), Val(original.mapping.fingerprint()));
    // Through JSON text, as the layout plan stores it.
    auto back = MathMapLayoutSpec::from_val(*Val::from_json(*v.to_json()));
    // Success already says much: from_val recomputes the digest and compares it with the stored
    // one, so a mapping altered on its way through JSON would be refused here.
    ASSERT_TRUE(back) << back.error().to_string();
    // Compares the name, description and limit directly, and the mapping through its canonical
    // dictionary.
    EXPECT_EQ(*back, original);
    EXPECT_EQ(back->mapping.fingerprint(), original.mapping.fingerprint());
    EXPECT_EQ(back->to_val(), v);
  }
}

TEST(MathMapTarget, CellKeyAndGlobalV) {
  // The values follow the member order: params, u, global v, logical realm, local v, side. Both
  // targets have u 2, realm 7, local v 5 and side 1, and differ only in params and global v.
  MathMapTarget a{{BigInt(3)}, BigInt(2), BigInt(0), BigInt(7), BigInt(5), 1};
  MathMapTarget b{{}, BigInt(2), BigInt(99), BigInt(7), BigInt(5), 1};
  EXPECT_EQ(a.logical_cell_key(), b.logical_cell_key());  // params and global v play no part
  b.side = 0;
  EXPECT_NE(a.logical_cell_key(), b.logical_cell_key());
  // The logical realm comes first in the key, so ordering by key groups cells by realm.
  EXPECT_EQ(std::get<0>(a.logical_cell_key()), BigInt(7));

  // A local v equal to the span is still inside the realm: it is the last cell of realm 2, (2 - 1)
  // * 10^100 + 10^100.
  EXPECT_EQ(join_global_v(BigInt(2), kTen100, kTen100).value(), kTen100 * BigInt(2));
  EXPECT_EQ(join_global_v(BigInt(1), BigInt(1), kTen100).value(), BigInt(1));
  // (3 - 1) * 10 + 4 = 24.
  EXPECT_EQ(join_global_v(BigInt(3), BigInt(4), BigInt(10)).value(), BigInt(24));
  struct Bad {
    BigInt realm, v, span;
    const char* message;
  };
  // The first two rows sit just outside the range 1..span, one above and one below. In the last
  // row all three arguments are bad and the realm's message is expected, because the realm is
  // checked first.
  for (const Bad& c : std::vector<Bad>{{BigInt(1), kTen100 + BigInt(1), kTen100, "v_local is outside the realm"},
                                       {BigInt(1), BigInt(0), kTen100, "v_local is outside the realm"},
                                       {BigInt(1), BigInt(1), BigInt(0), "v_local is outside the realm"},
                                       {BigInt(0), BigInt(1), kTen100, "logical_realm must be >= 1"},
                                       {BigInt(-2), BigInt(0), BigInt(0), "logical_realm must be >= 1"}}) {
    auto r = join_global_v(c.realm, c.v, c.span);
    // Leaves the test at once if a bad row is accepted, as the next lines read the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::MathDomain);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace orvdb::mathexpr
