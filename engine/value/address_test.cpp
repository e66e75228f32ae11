/*
 * Checks the address arithmetic against decimal strings worked out in full, so that values far
 * beyond a machine word can be compared digit by digit. Most tests run a table of cases whose
 * operands sit on either side of a limit: 2^64 for words, 10^100 for local v, 2^63 for signed
 * integers in a Val. The arithmetic tests also pass results to expect_canonical, since a value can
 * print correctly and still be held in the wrong form. The last tests cover the dictionary output,
 * where key order matters as well as the values.
 */
#include "engine/value/address.h"

#include <gtest/gtest.h>

#include <string>

namespace orvdb::address {
namespace {

using nat::Nat;

// Dereferences the parse result unchecked, so the text passed in has to be a valid decimal number.
Nat N(const std::string& decimal) { return *Nat::parse_decimal(decimal); }
std::string pow10s(unsigned n) { return "1" + std::string(n, '0'); }
const std::string kSpan = pow10s(100);
// 10^100 + 1, made by swapping the last zero of the span for a one: the smallest local v that is
// out of range.
const std::string kSpanPlus1 = kSpan.substr(0, kSpan.size() - 1) + "1";

// Canonical: Small exactly below 2^64.
void expect_canonical(const Nat& n, const std::string& what) {
  // Zero has no limbs and any other value below 2^64 has one, so a Big holding a word-sized value
  // fails here, as would a Small reported with two limbs.
  EXPECT_EQ(n.is_small(), n.to_big().limb_count() <= 1) << what << " = " << n.to_string();
}

TEST(Address, ConstantsAreBuiltOnceAndShared) {
  EXPECT_EQ(realm_span().to_string(), kSpan);
  EXPECT_TRUE(realm_span().is_big());
  // Compares addresses, not values: two calls have to return the very same object.
  EXPECT_EQ(&realm_span(), &realm_span());
  EXPECT_EQ(unbounded_width().to_string(), pow10s(200));
  EXPECT_EQ(&unbounded_width(), &unbounded_width());
}

TEST(Address, RequirePositive) {
  EXPECT_TRUE(require_positive("u", Nat(1)));
  // A value beyond 64 bits has to pass too, which covers the form that is not small.
  EXPECT_TRUE(require_positive("u", N(kSpan)));
  auto r = require_positive("realm_id", Nat(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Value);
  EXPECT_EQ(r.error().to_string(), "realm_id must be > 0");
}

TEST(Address, ValidateLocalV) {
  const std::string limit =
      "local v limit reached. Allowed range is 1..10^100; use the next realm for further v positions.";
  Nat realm7(7);
  // 2^64, the first realm that is not a word; its case below shows that the message prints such a
  // realm in full.
  Nat big_realm = N("18446744073709551616");
  // The zero cases expect the same text with and without a realm, because only the message for a v
  // beyond the span carries the realm prefix. Both 2^64 - 1 and 2^64 are accepted, one on each
  // side of the shortcut for words, and so is the span itself.
  struct Case {
    std::string v;
    const Nat* realm;
    std::string error;  // empty: accepted
  } cases[] = {
      {"0", nullptr, "local v must start at 1"},
      {"0", &realm7, "local v must start at 1"},
      {"1", nullptr, ""},
      {"18446744073709551615", nullptr, ""},
      {"18446744073709551616", &realm7, ""},
      {kSpan, &realm7, ""},
      {kSpanPlus1, nullptr, limit},
      {kSpanPlus1, &realm7, "Realm 7: " + limit},
      {pow10s(150), &big_realm, "Realm 18446744073709551616: " + limit},
  };
  for (const auto& c : cases) {
    auto r = validate_local_v(N(c.v), c.realm);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.v;
    } else {
      // ASSERT rather than EXPECT, since the next lines read the error, which exists only when the
      // call failed.
      ASSERT_FALSE(r) << c.v;
      EXPECT_EQ(r.error().kind(), error::Kind::RealmLimit) << c.v;
      EXPECT_EQ(r.error().to_string(), c.error) << c.v;
    }
  }
}

TEST(Address, GlobalV) {
  // Realm 1 returns local v as it is, for a word and for a Big. Realm 3 at the end of its span
  // gives 2 * 10^100 + 10^100 = 3 * 10^100, so the last v of a realm is directly followed by the
  // first v of the next one.
  struct Case {
    std::string realm, local_v, want;
  } cases[] = {
      {"1", "5", "5"},
      {"1", "18446744073709551616", "18446744073709551616"},
      {"2", "1", "1" + std::string(99, '0') + "1"},
      {"3", kSpan, "3" + std::string(100, '0')},
      // (2^64 - 1) * 10^100 + 2^64
      {"18446744073709551616", "18446744073709551616",
       "18446744073709551615" + std::string(80, '0') + "18446744073709551616"},
  };
  for (const auto& c : cases) {
    Nat v = global_v_unchecked(N(c.realm), N(c.local_v));
    EXPECT_EQ(v.to_string(), c.want) << c.realm << " " << c.local_v;
    expect_canonical(v, "v");
  }
}

TEST(Address, NPair) {
  // For u 2 and v 7, G is 9 and its square 81, so NL is 81 - 2 = 79 and NR is 81 + 7 = 88. The
  // first case has v 0, which n_pair accepts because it does no range check. The later cases leave
  // the word path one step at a time: first the square, then the sum, then an operand.
  struct Case {
    std::string u, v, G, NL, NR;
  } cases[] = {
      {"1", "0", "1", "0", "1"},
      {"2", "7", "9", "79", "88"},
      // G^2 leaves 64 bits while G stays a word.
      {"4294967296", "4294967296", "8589934592", "73786976290543239168", "73786976299133173760"},
      // Largest word-sized G.
      {"9223372036854775808", "9223372036854775807", "18446744073709551615",
       "340282366920938463417257747247494332417", "340282366920938463435704491321203884032"},
      // u + v overflows a word.
      {"18446744073709551615", "1", "18446744073709551616", "340282366920938463444927863358058659841",
       "340282366920938463463374607431768211457"},
      // A Big operand.
      {"18446744073709551616", "5", "18446744073709551621", "340282366920938463629395304095154176025",
       "340282366920938463647842048168863727646"},
  };
  for (const auto& c : cases) {
    NPair p = n_pair(N(c.u), N(c.v));
    EXPECT_EQ(p.G.to_string(), c.G) << c.u << " " << c.v;
    EXPECT_EQ(p.NL.to_string(), c.NL) << c.u << " " << c.v;
    EXPECT_EQ(p.NR.to_string(), c.NR) << c.u << " " << c.v;
    expect_canonical(p.G, "G");
    expect_canonical(p.NL, "NL");
    expect_canonical(p.NR, "NR");
  }
}

// One input cell and its expected derived coordinates, all as decimal text.
struct DynCase {
  std::string realm, u, local_v;
  // v, G, station, stufenbreite, stufe, stufenstation, NL, NR
  std::string want[8];
};

// Has to list the fields in the same order as DynCase::want, because the test matches the two by
// index.
std::vector<std::string> derived(const DynAddress& a) {
  return {a.v.to_string(),     a.G.to_string(),     a.station.to_string(),       a.stufenbreite.to_string(),
          a.stufe.to_string(), a.stufenstation.to_string(), a.NL.to_string(), a.NR.to_string()};
}

TEST(Address, DynadronAddress) {
  // This is 10^99, a one and 99 zeros. Appending one more digit d gives 10^100 + d, so span_plus +
  // "2" is the G of realm 2 with u 1 and local v 1.
  const std::string span_plus = std::string("1") + std::string(99, '0');
  // In the realm 2 case station is 10^100 and stufenbreite 3, so the quotient is a hundred threes.
  // Adding 1 turns the last three into a four, and the remainder is 1.
  const DynCase cases[] = {
      {"1", "1", "1", {"1", "2", "0", "3", "1", "0", "3", "5"}},
      {"1", "2", "7", {"7", "9", "6", "4", "2", "2", "79", "88"}},
      {"2",
       "1",
       "1",
       {span_plus + "1", span_plus + "2", kSpan, "3", std::string(99, '3') + "4", "1",
        "1" + std::string(99, '0') + "4" + std::string(99, '0') + "3",
        "1" + std::string(99, '0') + "5" + std::string(99, '0') + "5"}},
      {"3",
       "5",
       kSpan,
       {"3" + std::string(100, '0'), "3" + std::string(99, '0') + "5", "2" + std::string(100, '9'), "7",
        "4285714285714285714285714285714285714285714285714285714285714285714285714285714285714285714285714286", "4",
        "9" + std::string(98, '0') + "3" + std::string(99, '0') + "20",
        "9" + std::string(98, '0') + "33" + std::string(98, '0') + "25"}},
      // u + 2 leaves 64 bits on an otherwise word-sized address.
      {"1",
       "18446744073709551614",
       "1",
       {"1", "18446744073709551615", "0", "18446744073709551616", "1", "0", "340282366920938463408034375210639556611",
        "340282366920938463426481119284349108226"}},
      // Largest word-sized v with u 1.
      {"1",
       "1",
       "18446744073709551614",
       {"18446744073709551614", "18446744073709551615", "18446744073709551613", "3", "6148914691236517205", "1",
        "340282366920938463426481119284349108224", "340282366920938463444927863358058659839"}},
      // Big u, and big local v in realm 1.
      {"1",
       "18446744073709551616",
       "5",
       {"5", "18446744073709551621", "4", "18446744073709551618", "1", "4", "340282366920938463629395304095154176025",
        "340282366920938463647842048168863727646"}},
      {"1",
       "3",
       "18446744073709551616",
       {"18446744073709551616", "18446744073709551619", "18446744073709551615", "5", "3689348814741910324", "0",
        "340282366920938463574055071874025521158", "340282366920938463592501815947735072777"}},
  };
  for (const auto& c : cases) {
    // Names the failing cell in the output, as the field checks below print only an index.
    SCOPED_TRACE(c.realm + " " + c.u + " " + c.local_v);
    auto r = dynadron_address(N(c.realm), N(c.u), N(c.local_v));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->realm.to_string(), c.realm);
    EXPECT_EQ(r->u.to_string(), c.u);
    EXPECT_EQ(r->v_local.to_string(), c.local_v);
    auto got = derived(*r);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], c.want[i]) << "field " << i;
    for (const Nat* n : {&r->v, &r->G, &r->station, &r->stufenbreite, &r->stufe, &r->stufenstation, &r->NL, &r->NR})
      expect_canonical(*n, "field");
  }
}

TEST(Address, DynadronAddressErrors) {
  // Each case fixes one input more than the case before it, so the message shows which check ran
  // first. The last case also shows that dynadron_address passes its realm on to the message.
  struct Case {
    std::string realm, u, local_v;
    error::Kind kind;
    std::string message;
  } cases[] = {
      // The realm is checked before u and v.
      {"0", "0", "0", error::Kind::Value, "realm_id must be > 0"},
      {"1", "0", "0", error::Kind::Value, "u must be > 0"},
      {"1", "1", "0", error::Kind::RealmLimit, "local v must start at 1"},
      {"4", "1", kSpanPlus1, error::Kind::RealmLimit,
       "Realm 4: local v limit reached. Allowed range is 1..10^100; use the next realm for further v positions."},
  };
  for (const auto& c : cases) {
    auto r = dynadron_address(N(c.realm), N(c.u), N(c.local_v));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(Address, ToValKeepsFieldOrderAndCanonicalIntegers) {
  auto small = dynadron_address(Nat(1), Nat(2), Nat(7));
  ASSERT_TRUE(small);
  val::Val d = small->to_val();
  ASSERT_TRUE(d.is_dict());
  const char* keys[] = {"realm", "u", "v_local", "v", "G", "station", "stufenbreite", "stufe", "stufenstation", "NL", "NR"};
  const int64_t want[] = {1, 2, 7, 7, 9, 6, 4, 2, 2, 79, 88};
  ASSERT_EQ(d.if_dict()->size(), 11u);
  // Compares by position, so a reordered field fails even when its value is right.
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ((*d.if_dict())[i].first, keys[i]);
    EXPECT_TRUE((*d.if_dict())[i].second.is_int()) << keys[i];
    EXPECT_EQ((*d.if_dict())[i].second.as_i64(), want[i]) << keys[i];
  }

  // Local v 1 of realm 2 has the global v 10^100 + 1, so station is exactly the span. stufenbreite
  // and stufenstation stay small, being 1 + 2 and a remainder below 3.
  auto big = dynadron_address(Nat(2), Nat(1), Nat(1));
  ASSERT_TRUE(big);
  val::Val b = big->to_val();
  for (const char* k : {"v", "G", "station", "stufe", "NL", "NR"}) EXPECT_TRUE(b.get(k)->is_bigint()) << k;
  for (const char* k : {"realm", "u", "v_local", "stufenbreite", "stufenstation"}) EXPECT_TRUE(b.get(k)->is_int()) << k;
  EXPECT_EQ(b.get("station")->if_bigint()->to_string(), kSpan);

  // 2^63 - 1 is the last Int; 2^63 becomes BigInt.
  auto edge = dynadron_address(Nat(1), Nat(1), Nat(uint64_t{1} << 63));
  ASSERT_TRUE(edge);
  val::Val e = edge->to_val();
  // v_local is 2^63 and station is one less, so a single address has a value on each side of the
  // limit.
  EXPECT_TRUE(e.get("v_local")->is_bigint());
  EXPECT_TRUE(e.get("station")->is_int());
  EXPECT_EQ(e.get("station")->as_i64(), INT64_MAX);
}

TEST(Address, FlattenInto) {
  auto a = dynadron_address(Nat(1), Nat(2), Nat(7));
  ASSERT_TRUE(a);
  val::Val rec = val::Val::dict();
  rec.set(std::string_view("x"), val::Val(1));
  // An existing key placed between two others, to show that its value is replaced while its
  // position stays.
  rec.set(std::string_view("_dyn_v"), val::Val("old"));
  rec.set(std::string_view("y"), val::Val(2));
  a->flatten_into(rec);

  // The three earlier keys come first in their old order, then the other ten fields in the order
  // of to_val, without v, which already has its place.
  const char* order[] = {"x",        "_dyn_v",          "y",         "_dyn_realm",         "_dyn_u",
                         "_dyn_v_local", "_dyn_G",      "_dyn_station", "_dyn_stufenbreite", "_dyn_stufe",
                         "_dyn_stufenstation", "_dyn_NL", "_dyn_NR"};
  const val::Dict& d = *rec.if_dict();
  ASSERT_EQ(d.size(), std::size(order));
  for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i].first, order[i]);
  EXPECT_EQ(*rec.get("_dyn_v"), val::Val(7));
  EXPECT_EQ(*rec.get("_dyn_NR"), val::Val(88));
  EXPECT_EQ(*rec.get("x"), val::Val(1));

  // Flattening twice changes values in place and adds nothing.
  a->flatten_into(rec);
  EXPECT_EQ(rec.if_dict()->size(), std::size(order));

  // Values that are not a Dict have to come back unchanged: the list stays empty and none stays
  // none.
  val::Val list = val::Val::list();
  a->flatten_into(list);
  EXPECT_TRUE(list.if_list()->empty());
  val::Val none;
  a->flatten_into(none);
  EXPECT_TRUE(none.is_none());
}

}  // namespace
}  // namespace orvdb::address
