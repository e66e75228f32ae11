/*
 * Checks realm extents and realm maps from single ranges up to whole-map fingerprints. The first
 * tests build extents, merge lists of them, resolve realms through a map, and read maps back from
 * their value form, comparing exact error kinds and messages. The last test draws random maps from
 * a seeded generator, writes input, canonical JSON and fingerprint to a file, and lets a Python
 * script judge them. The fixed tests share one helper that builds maps with layout id 7 and a
 * 64-letter fingerprint, so expected JSON depends on those two values.
 */
#include "engine/math/mathlayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/math/math_testutil.h"
#include "engine/math/mathexpr_map.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvdb::mathlayout {
namespace {

using db::math::testutil::expect_error;
using db::math::testutil::extent;
using db::math::testutil::show;
using val::Val;

const std::string kFp(64, 'a');

// A refused map is reported as a test failure and replaced by a default one, so the calling test
// runs on instead of reading an empty result. The fixed id 7 shows up again in the JSON expected
// by the ValueForm test.
MathRealmMap map_of(std::vector<MathRealmExtent> extents, int64_t limit = 4096) {
  auto m = MathRealmMap::make(BigInt(7), kFp, std::move(extents), BigInt(limit));
  EXPECT_TRUE(m) << m.error().to_string();
  return m ? *m : MathRealmMap{};
}

// Both ends of an extent belong to it, and resolving keeps the distance from the start: logical 6
// is one past 5, so it gives physical 10 + 1 = 11. One step outside either end gives no value.
TEST(MathRealmExtent, MakeAndResolve) {
  MathRealmExtent e = extent(5, 7, 10, 12);
  EXPECT_EQ(e.resolve(BigInt(6)), BigInt(11));
  EXPECT_EQ(e.resolve(BigInt(5)), BigInt(10));
  EXPECT_EQ(e.resolve(BigInt(7)), BigInt(12));
  EXPECT_FALSE(e.resolve(BigInt(8)));
  EXPECT_FALSE(e.resolve(BigInt(4)));
  EXPECT_TRUE(e.contains_logical(BigInt(7)));

  struct Bad {
    int64_t ls, le, ps, pe;
    const char* message;
  };
  // Some rows break several rules at once and so pin the order of the checks. {1, 1, 0, 0} names
  // the start before the end, and {1, -1, 1, 2} reports the non-positive end, not the reversed
  // range. In the last row 5..7 holds three realms but 10..13 holds four.
  for (const Bad& c : std::vector<Bad>{
           {0, 1, 1, 2, "logical_start must be a positive integer"},
           {1, -1, 1, 2, "logical_end must be a positive integer"},
           {1, 1, 0, 0, "physical_start must be a positive integer"},
           {1, 1, 1, 0, "physical_end must be a positive integer"},
           {3, 2, 1, 2, "MathRealmExtent: logical_end < logical_start"},
           {1, 2, 3, 2, "MathRealmExtent: physical_end < physical_start"},
           {5, 7, 10, 13, "MathRealmExtent: logical and physical length must be identical"},
       }) {
    auto r = MathRealmExtent::make(BigInt(c.ls), BigInt(c.le), BigInt(c.ps), BigInt(c.pe));
    ASSERT_FALSE(r) << c.message;
    expect_error(r.error(), error::Kind::LayoutState, c.message);
  }
}

TEST(MathRealmExtent, ValueForm) {
  // 2^70 does not fit in 64 bits, so the logical ends must be written as big integers while the
  // small physical ends stay plain ones, both within one extent.
  const BigInt huge = BigInt(1).shl(70);
  auto big = MathRealmExtent::make(huge, huge + BigInt(2), BigInt(1), BigInt(3));
  ASSERT_TRUE(big);
  Val v = big->to_val();
  EXPECT_TRUE(v.get("logical_start")->is_bigint());
  EXPECT_TRUE(v.get("physical_start")->is_int());
  EXPECT_EQ(*v.to_json_unsorted(),
            "{\"logical_start\":" + huge.to_string() + ",\"logical_end\":" + (huge + BigInt(2)).to_string() +
                ",\"physical_start\":1,\"physical_end\":3}");
  EXPECT_EQ(MathRealmExtent::from_val(v).value(), *big);
  // Booleans read as 0 and 1.
  Val b(val::Dict{{"logical_start", Val(true)}, {"logical_end", Val(true)}, {"physical_start", Val(2)},
                  {"physical_end", Val(2)}});
  EXPECT_EQ(MathRealmExtent::from_val(b).value(), extent(1, 1, 2, 2));

  // The first missing or non-integer key is named; a non-dict names the first.
  Val missing = extent(1, 1, 1, 1).to_val();
  // Two keys are spoiled here, one missing and one holding text. The error has to name
  // physical_start, which shows that the keys are read in their written order and reading stops at
  // the first bad one.
  missing.remove("physical_start");
  missing.set("physical_end", Val("x"));
  expect_error(MathRealmExtent::from_val(missing).error(), error::Kind::Key, "'physical_start'");
  Val text = extent(1, 1, 1, 1).to_val();
  // A float is refused even when its value is whole, so 1.0 counts as a non-integer key and is not
  // converted.
  text.set("logical_end", Val(1.0));
  expect_error(MathRealmExtent::from_val(text).error(), error::Kind::Key, "'logical_end'");
  expect_error(MathRealmExtent::from_val(Val(3)).error(), error::Kind::Key, "'logical_start'");
  Val zero = extent(1, 1, 1, 1).to_val();
  // Zero has the right type, so it passes the key reading and fails only in the range check. That
  // is why the error kind changes from Key to LayoutState.
  zero.set("physical_end", Val(0));
  expect_error(MathRealmExtent::from_val(zero).error(), error::Kind::LayoutState,
               "physical_end must be a positive integer");
}

// Extents merge only when they continue each other in both ranges. 1..3->6..8 and 4..4->9..9 join
// because 4 follows 3 and 9 follows 8, but with 20 in place of 9 they stay apart. The input order
// must not matter, and sharing a single realm, such as physical 8 in 6..8 and 8..9, is already an
// overlap.
TEST(MathRealmExtent, Coalesce) {
  struct Case {
    std::vector<MathRealmExtent> in;
    std::string want;  // or the error message
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{extent(4, 4, 9, 9), extent(1, 3, 6, 8)}, "[1..4->6..9]"},
      {{extent(1, 3, 6, 8), extent(4, 4, 20, 20)}, "[1..3->6..8][4..4->20..20]"},
      {{extent(1, 1, 2, 2), extent(2, 2, 1, 1)}, "[1..1->2..2][2..2->1..1]"},
      {{extent(5, 5, 5, 5), extent(3, 3, 3, 3), extent(4, 4, 4, 4), extent(9, 9, 1, 1)}, "[3..5->3..5][9..9->1..1]"},
      {{extent(1, 3, 1, 3), extent(3, 5, 10, 12)}, "Math RealmMap has overlapping logical extents"},
      {{extent(2, 2, 1, 1), extent(2, 3, 5, 6)}, "Math RealmMap has overlapping logical extents"},
      {{extent(1, 3, 6, 8), extent(10, 11, 8, 9)}, "Math RealmMap has overlapping physical extents"},
      {{extent(10, 10, 3, 3), extent(1, 5, 1, 5)}, "Math RealmMap has overlapping physical extents"},
  };
  for (const Case& c : cases) {
    auto r = coalesce_math_extents(c.in);
    // A rendered list is empty or starts with a bracket, so a leading "Math" is enough to tell an
    // expected error from an expected result. A new error text with another beginning would be
    // taken for a result.
    if (c.want.rfind("Math", 0) == 0) {
      ASSERT_FALSE(r) << show(c.in);
      expect_error(r.error(), error::Kind::LayoutState, c.want);
    } else {
      ASSERT_TRUE(r) << show(c.in) << ": " << r.error().to_string();
      EXPECT_EQ(show(*r), c.want) << show(c.in);
    }
  }
}

TEST(MathRealmMap, MakeResolveCount) {
  MathRealmMap m = map_of({extent(10, 10, 30, 30), extent(1, 3, 6, 8)});
  EXPECT_EQ(show(m.extents), "[1..3->6..8][10..10->30..30]");
  // Three realms from 1..3 and one from 10..10 make 4; the count is of realms, not of extents.
  EXPECT_EQ(m.mapped_count(), BigInt(4));
  EXPECT_EQ(map_of({}).mapped_count(), BigInt(0));
  for (int64_t x = 1; x <= 12; ++x) {
    auto r = m.resolve(BigInt(x));
    ASSERT_TRUE(r);
    // An unmapped realm is still a successful call whose optional is empty. Only a realm below 1
    // is an error, as the check after the loop shows.
    std::optional<BigInt> want;
    if (x <= 3) want = BigInt(x + 5);
    if (x == 10) want = BigInt(30);
    EXPECT_EQ(*r, want) << x;
  }
  expect_error(m.resolve(BigInt(0)).error(), error::Kind::LayoutState, "logical_realm must be a positive integer");

  struct Bad {
    int64_t id;
    std::string fp;
    std::vector<MathRealmExtent> extents;
    int64_t limit;
    const char* message;
  };
  // The second row has a bad id, an empty fingerprint and a zero limit together, and expects the
  // id message, so the id is checked first. The tab with U+3000 shows that blankness covers
  // Unicode spaces as well as ASCII ones.
  for (const Bad& c : std::vector<Bad>{
           {0, kFp, {}, 1, "layout_id must be a positive integer"},
           {-3, "", {}, 0, "layout_id must be a positive integer"},
           {1, " ", {}, 1, "mapping_fingerprint must not be empty"},
           {1, "\t\u3000", {}, 1, "mapping_fingerprint must not be empty"},
           {1, "f", {}, 0, "realm_auto_limit must be > 0"},
           {1, "f", {extent(1, 2, 1, 2), extent(2, 2, 5, 5)}, 1, "Math RealmMap has overlapping logical extents"},
       }) {
    auto r = MathRealmMap::make(BigInt(c.id), c.fp, c.extents, BigInt(c.limit));
    ASSERT_FALSE(r) << c.message;
    expect_error(r.error(), error::Kind::LayoutState, c.message);
  }
  // The fingerprint is kept untrimmed; the map may hold more than its limit.
  auto loose = MathRealmMap::make(BigInt(1), " f ", {extent(1, 5, 1, 5)}, BigInt(2));
  // Five realms are mapped under a limit of 2, and making the map still succeeds.
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->mapping_fingerprint, " f ");
}

TEST(MathRealmMap, ValueForm) {
  MathRealmMap m = map_of({extent(4, 4, 9, 9), extent(1, 3, 6, 8), extent(20, 21, 1, 2)}, 12);
  Val v = m.to_val();
  // The extents come out sorted and merged, not as passed in: 1..3->6..8 and 4..4->9..9 are
  // written as the single 1..4->6..9. The keys are compared in the order to_val inserts them.
  EXPECT_EQ(*v.to_json_unsorted(),
            "{\"contract\":\"ORVDB_MATH_REALMMAP_V015\",\"layout_id\":7,\"mapping_fingerprint\":\"" + kFp +
                "\",\"realm_auto_limit\":12,\"extents\":[{\"logical_start\":1,\"logical_end\":4,\"physical_start\":6,"
                "\"physical_end\":9},{\"logical_start\":20,\"logical_end\":21,\"physical_start\":1,\"physical_end\":2}]}");
  std::string sorted;
  ASSERT_TRUE(v.write_json(sorted, true, true));
  // The state fingerprint is the SHA-256 of the text that write_json gives with both flags set,
  // not of the unsorted text above. Changing either flag in the library would change stored
  // fingerprints.
  EXPECT_EQ(m.state_fingerprint(), crypto::sha256_hex(crypto::as_bytes(sorted)));

  // Round trip through JSON text, as the layout plan stores it.
  auto back = MathRealmMap::from_val(*Val::from_json(*v.to_json()));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->state_fingerprint(), m.state_fingerprint());
  const BigInt huge = BigInt(1).shl(90);
  // An id and limit of 2^90 and a non-ASCII fingerprint must survive the trip through JSON text
  // without loss of digits or characters.
  auto big = MathRealmMap::make(huge, "fp ü", {extent(2, 2, 3, 3)}, huge);
  ASSERT_TRUE(big);
  auto big_back = MathRealmMap::from_val(*Val::from_json(*big->to_val().to_json()));
  ASSERT_TRUE(big_back);
  EXPECT_EQ(*big_back, *big);
  EXPECT_EQ(big_back->state_fingerprint(), big->state_fingerprint());

  // Every field changes the state fingerprint.
  const std::string fp = m.state_fingerprint();
  // These four maps each differ from m in one field: the extents, the limit, the id, then the
  // mapping fingerprint. A field left out of the hashed text would make its line fail.
  EXPECT_NE(map_of({extent(4, 4, 9, 9), extent(1, 3, 6, 8)}, 12).state_fingerprint(), fp);
  EXPECT_NE(map_of({extent(4, 4, 9, 9), extent(1, 3, 6, 8), extent(20, 21, 1, 2)}, 13).state_fingerprint(), fp);
  EXPECT_NE(MathRealmMap::make(BigInt(8), kFp, m.extents, BigInt(12))->state_fingerprint(), fp);
  EXPECT_NE(MathRealmMap::make(BigInt(7), kFp + "b", m.extents, BigInt(12))->state_fingerprint(), fp);

  // Optional entries: no limit reads as 4096, extents that are missing or
  // not a list as none; the reading normalises the extents.
  Val lean(val::Dict{{"contract", Val("ORVDB_MATH_REALMMAP_V015")}, {"layout_id", Val(true)},
                     {"mapping_fingerprint", Val(42)}});
  // Scalars are read leniently here: true becomes layout id 1 and the number 42 becomes the
  // fingerprint text "42".
  auto r = MathRealmMap::from_val(lean);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->realm_auto_limit, BigInt(4096));
  EXPECT_EQ(r->layout_id, BigInt(1));
  EXPECT_EQ(r->mapping_fingerprint, "42");
  EXPECT_TRUE(r->extents.empty());
  // This is a text that merely looks like a list, so it counts as no extents and is not parsed.
  lean.set("extents", Val("[]"));
  EXPECT_TRUE(MathRealmMap::from_val(lean)->extents.empty());
  lean.set("extents", Val(val::List{extent(2, 2, 2, 2).to_val(), extent(1, 1, 1, 1).to_val()}));
  EXPECT_EQ(show(MathRealmMap::from_val(lean)->extents), "[1..2->1..2]");
}

// Each row damages one entry of a readable map, so the expected kind and message can be traced to
// that entry alone. Missing or wrongly typed required numbers give Key, values out of range give
// LayoutState, and a limit of the wrong type gives Value.
TEST(MathRealmMap, ReadFailures) {
  const Val good = map_of({extent(1, 1, 1, 1)}).to_val();
  // Works on a copy, so that good stays intact for the rows that follow.
  auto with = [&](std::string_view key, Val x) {
    Val v = good;
    v.set(key, std::move(x));
    return v;
  };
  auto without = [&](std::string_view key) {
    Val v = good;
    v.remove(key);
    return v;
  };
  using K = error::Kind;
  struct Bad {
    const char* what;
    Val value;
    K kind;
    std::string message;
  };
  for (const Bad& c : std::vector<Bad>{
           {"not a dict", Val(val::List{}), K::LayoutState, "unknown Math RealmMap contract"},
           {"no contract", without("contract"), K::LayoutState, "unknown Math RealmMap contract"},
           {"map contract", with("contract", Val("ORVDB_MATH_MAP_V015")), K::LayoutState,
            "unknown Math RealmMap contract"},
           {"no layout id", without("layout_id"), K::Key, "'layout_id'"},
           {"layout id text", with("layout_id", Val("7")), K::Key, "'layout_id'"},
           {"layout id 0", with("layout_id", Val(0)), K::LayoutState, "layout_id must be a positive integer"},
           {"no fingerprint", without("mapping_fingerprint"), K::Key, "'mapping_fingerprint'"},
           {"blank fingerprint", with("mapping_fingerprint", Val(" ")), K::LayoutState,
            "mapping_fingerprint must not be empty"},
           {"limit float", with("realm_auto_limit", Val(2.0)), K::Value, "invalid realm_auto_limit"},
           {"limit 0", with("realm_auto_limit", Val(0)), K::LayoutState, "realm_auto_limit must be > 0"},
           {"extent not a dict", with("extents", Val(val::List{Val(1)})), K::Key, "'logical_start'"},
           {"extent reversed",
            with("extents", Val(val::List{extent(1, 1, 1, 1).to_val(), Val(val::Dict{{"logical_start", Val(5)},
                                                                                     {"logical_end", Val(4)},
                                                                                     {"physical_start", Val(5)},
                                                                                     {"physical_end", Val(4)}})})),
            K::LayoutState, "MathRealmExtent: logical_end < logical_start"},
           {"physical overlap",
            with("extents", Val(val::List{extent(1, 1, 1, 1).to_val(), extent(3, 3, 1, 1).to_val()})), K::LayoutState,
            "Math RealmMap has overlapping physical extents"},
       }) {
    auto r = MathRealmMap::from_val(c.value);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().debug();
    // The whole message is compared, so rewording an error in the library means changing the table
    // too.
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace orvdb::mathlayout

// ---- Canonical JSON and fingerprints against CPython -----------------------

namespace orvdb::mathlayout {
namespace {

// Supplies the random cases from one seeded engine. Draws share a single sequence, so adding or
// removing one shifts the cases that come after it.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1; n must not be zero, because it is the divisor.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  template <class T>
  const T& one_of(const std::vector<T>& v) {
    // The result refers into the list, which must not be empty. When the list is a temporary, the
    // reference has to be used within the same full expression.
    return v[pick(v.size())];
  }
  // Lets std::shuffle draw from the same sequence instead of a second engine.
  std::mt19937_64& rng() { return rng_; }

  std::string blanks() {
    static const std::vector<std::string> kBlanks = {" ", "\t", "\n", "\u3000", "\u00a0", "\x1c", "\u2028", "\r"};
    std::string s;
    for (size_t n = pick(3); n > 0; --n) s += one_of(kBlanks);
    return s;
  }
  // An identifier, ASCII or not, characters beyond U+FFFF included.
  std::string identifier() {
    // Digits and the underscore appear only in the second list, so a generated name never starts
    // with either.
    static const std::vector<std::string> kStart = {"a", "Z", "q", "é", "λ", "名", "ß", "Ω", "\U00010400"};
    static const std::vector<std::string> kMore = {"a", "7", "_", "é", "名", "\U00010428", "x"};
    std::string s = one_of(kStart);
    for (size_t n = pick(4); n > 0; --n) s += one_of(kMore);
    return s;
  }
  // Any text: quotes, backslashes, control characters, DEL, non-ASCII.
  std::string text() {
    static const std::vector<std::string> kChars = {"a", "\"", "\\", "\b", "\f", "\n", "\r", "\t", "\x01",
                                                    "\x1f", "\x7f", "é", "€", "\U0001D11E", "\u2028", "/", " "};
    std::string s;
    for (size_t n = 1 + pick(12); n > 0; --n) s += one_of(kChars);
    return s;
  }
  // The result is at least 1 in each branch, which ids and limits require. The branches give 1 to
  // 100, values up to 2^64, values from 2^63 upwards, and powers of ten from 10^0 to 10^119.
  big::BigInt number() {
    switch (pick(4)) {
      case 0: return BigInt(static_cast<int64_t>(1 + pick(100)));
      // Shifting by 0 to 63 bits spreads the values over many sizes; without it nearly all of them
      // would be close to 64 bits long.
      case 1: return BigInt::from_u64(rng_() >> pick(64)) + BigInt(1);
      case 2: return BigInt(1).shl(static_cast<unsigned>(63 + pick(40))) + BigInt(static_cast<int64_t>(pick(5)));
      default: return BigInt::pow_ui(10, static_cast<unsigned long>(pick(120)));
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Builds one input that MathMap::from_val must accept, varying the spelling more than the meaning:
// padded names and expressions, parameters as a list or a text, and several types for the side
// entries.
Val map_case(Gen& g) {
  Val v(val::Dict{{"contract", Val("ORVDB_MATH_MAP_V015")}});
  std::vector<std::string> params;
  if (g.pick(4) == 0) {
    // A text of one-character names.
    std::string chars = g.pick(2) ? "xyλ" : "名z";
    v.set("parameters", Val(chars));
    // The names are listed by hand because λ and 名 take several bytes each in UTF-8, so cutting
    // the text byte by byte would not give them.
    params = chars == "xyλ" ? std::vector<std::string>{"x", "y", "λ"} : std::vector<std::string>{"名", "z"};
  } else {
    val::List list;
    for (size_t i = 0, n = 1 + g.pick(3); i < n; ++i) {
      // The index keeps the names distinct even when the same random identifier is drawn twice.
      params.push_back("p" + std::to_string(i) + (g.pick(2) ? g.identifier() : ""));
      // The input gets the padded name while params keeps the bare one, which is what the
      // expressions below use.
      list.push_back(Val(g.blanks() + params.back() + g.blanks()));
    }
    v.set("parameters", Val(std::move(list)));
  }
  // Draws its parameters from params, so an expression refers only to names the map declares.
  auto expr = [&]() {
    const std::string& a = g.one_of(params);
    const std::string& b = g.one_of(params);
    const std::string k = std::to_string(g.pick(1000));
    const std::vector<std::string> forms = {a + " + " + k,        a + "*" + b + " // " + k, "(" + a + " - " + k + ") ^ 2",
                                            "min(" + a + ", " + b + ")", "abs(" + a + ") % 0x1F", a};
    return g.blanks() + g.one_of(forms) + g.blanks();
  };
  v.set("name", Val(g.blanks() + g.identifier() + g.blanks()));
  v.set("u", Val(expr()));
  v.set("V", Val(expr()));
  // The flag is left out, given as true, given as 1, or given as a text, and the side itself is a
  // number, a boolean, a bare word or an expression. This covers the different ways in which the
  // two entries can be combined.
  switch (g.pick(4)) {
    case 0: v.set("side", g.pick(2) ? Val(static_cast<int>(g.pick(2))) : Val(g.pick(2) == 1)); break;
    case 1:
      v.set("side", Val(g.one_of(std::vector<std::string>{"NL", "nl", "NR", "nr"})));
      v.set("side_is_expression", Val(true));
      break;
    case 2:
      v.set("side", Val(static_cast<int>(g.pick(2))));
      v.set("side_is_expression", Val(1));
      break;
    default:
      v.set("side", Val(g.blanks() + g.one_of(params) + " % 2" + g.blanks()));
      v.set("side_is_expression", Val("yes"));
  }
  if (g.pick(2)) {
    BigInt span = g.number();
    // The number drawn is never zero, so neither is the span, whichever sign it takes.
    if (g.pick(4) == 0) span = -span;
    v.set("realm_span", Val::from_bigint(span));
  }
  return v;
}

TEST(MathFingerprints, MatchPython) {
  Gen g(77);
  std::vector<Val> lines;
  for (int i = 0; i < 400; ++i) {
    Val input = map_case(g);
    auto m = mathexpr::MathMap::from_val(input);
    ASSERT_TRUE(m) << input.py_repr() << ": " << m.error().to_string();
    // The JSON text is stored beside the fingerprint, so a mismatch can be traced to the text or
    // to the hashing.
    std::string json;
    ASSERT_TRUE(m->canonical_dict().write_json(json, true, true));
    lines.push_back(Val(val::Dict{{"kind", Val("map")},
                                  {"input", input},
                                  {"json", Val(json)},
                                  {"fingerprint", Val(m->fingerprint())}}));
  }
  for (int i = 0; i < 400; ++i) {
    // Disjoint blocks in logical order, placed physically in shuffled order;
    // some continue each other in both ranges and merge.
    const BigInt base = g.pick(3) == 0 ? BigInt(1).shl(70) : BigInt(0);
    struct Block {
      BigInt logical, physical;
      int64_t length;
    };
    std::vector<Block> blocks;
    BigInt logical = base + BigInt(static_cast<int64_t>(1 + g.pick(5)));
    for (size_t n = g.pick(6); n > 0; --n) {
      const auto length = static_cast<int64_t>(1 + g.pick(3));
      blocks.push_back({logical, BigInt(0), length});
      // At least half of the gaps are zero, so blocks often touch in logical order. A block of
      // length 2 at 4 followed by a zero gap puts the next one at 6.
      logical = logical + BigInt(length + static_cast<int64_t>(g.pick(2) ? 0 : g.pick(4)));
    }
    std::vector<size_t> order(blocks.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Leaving the order alone in half of the cases lets touching blocks touch physically too,
    // which is what makes them merge.
    if (g.pick(2)) std::shuffle(order.begin(), order.end(), g.rng());
    BigInt physical = base + BigInt(static_cast<int64_t>(1 + g.pick(5)));
    for (size_t k : order) {
      blocks[k].physical = physical;
      // The position only moves forward, by the length plus a gap, so physical ranges stay
      // disjoint in whatever order the blocks are visited.
      physical = physical + BigInt(blocks[k].length + static_cast<int64_t>(g.pick(2) ? 0 : g.pick(4)));
    }
    // Changes only the order in which extents are handed over; each block keeps its pair of
    // positions. Making the map then has to sort them itself.
    std::shuffle(blocks.begin(), blocks.end(), g.rng());
    std::vector<MathRealmExtent> extents;
    val::List raw;
    for (const Block& b : blocks) {
      // Ends are inclusive, so a block of length 1 has an end equal to its start.
      const BigInt last = BigInt(b.length - 1);
      extents.push_back(MathRealmExtent::make(b.logical, b.logical + last, b.physical, b.physical + last).value());
      // The script receives the extents shuffled and unmerged, as four numbers each, so the
      // normalising is compared along with the JSON.
      raw.push_back(Val(val::List{Val::from_bigint(b.logical), Val::from_bigint(b.logical + last),
                                  Val::from_bigint(b.physical), Val::from_bigint(b.physical + last)}));
    }
    const BigInt id = g.number();
    const BigInt limit = g.number();
    std::string fp = g.text() + "k" + g.text();  // never blank
    if (g.pick(3) == 0) fp = crypto::sha256_hex(crypto::as_bytes(fp));
    auto m = MathRealmMap::make(id, fp, extents, limit);
    ASSERT_TRUE(m) << m.error().to_string();
    std::string json;
    ASSERT_TRUE(m->to_val().write_json(json, true, true));
    Val input(val::Dict{{"layout_id", Val::from_bigint(id)},
                        {"mapping_fingerprint", Val(fp)},
                        {"realm_auto_limit", Val::from_bigint(limit)},
                        {"extents", Val(std::move(raw))}});
    lines.push_back(Val(val::Dict{{"kind", Val("realmmap")},
                                  {"input", input},
                                  {"json", Val(json)},
                                  {"fingerprint", Val(m->state_fingerprint())}}));
  }

  orvtest::TempDir dir;
  const auto path = dir / "cases.jsonl";
  {
    // The surrounding block closes the stream before the script starts; otherwise buffered lines
    // might not be in the file yet.
    std::ofstream out(path);
    for (const Val& line : lines) out << *line.to_json() << "\n";
  }
  const std::string ref = orvtest::data_path("mathexpr/fingerprint_ref.py").string();
  // The comparison happens in the script, and its exit status is the only verdict seen here.
  EXPECT_EQ(orvtest::run_program({"python3", ref, path.string()}), 0) << "fingerprint_ref.py found mismatches";
}

}  // namespace
}  // namespace orvdb::mathlayout
