/*
 * Pins down the formats and rules of the manifest code: the JSON form, which key a bad manifest is
 * blamed on, the bytes behind the cell digest, the lenient reading of plans, the choice of free
 * names and the row order of a u-Bahn. Most checks are tables of cases run through one loop, with
 * SCOPED_TRACE naming the case that fails. Only the last test needs a store; the others work on
 * values in memory.
 */
#include "core/backup/package_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/backup/package_archive_testutil.h"
#include "core/store/error_testutil.h"
#include "core/store/store_testutil.h"
#include "engine/value/crypto.h"

namespace orvalin::paket {
namespace {

using error_test::coded;
using orvdb::val::Val;

Val json(std::string_view text) { return Val::from_json(text).value(); }

// The round trip compares whole manifests, so a field that to_val or from_val forgets shows up as
// soon as it holds something other than its default.
TEST(PackageManifest, ValueRoundTripsAndIsWrittenWithSortedKeys) {
  Manifest m = package_test::manifest_with({"hello"});
  m.unit = "ubahn";
  m.u = 1;
  // The entry's u must equal m.u or from_val refuses the manifest. Its 4 cells beside a total of 0
  // are accepted, since from_val does not compare the two counts.
  m.ubahns = {{1, std::string("{\"f\":\"orvalin-ubahn-1\"}"), 4}};
  auto back = Manifest::from_val(m.to_val());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
  // The keys come out in alphabetical order although to_val appends "f" first, and a missing
  // realm_head is written as null instead of being left out.
  EXPECT_EQ(*m.to_val().to_json(),
            "{\"attachments\":[{\"sha256\":\"" + package_test::sha_of("hello") +
                "\",\"size\":5}],\"cells\":0,\"digest\":\"" + std::string(64, '0') +
                "\",\"f\":\"orvalin-paket-1\",\"realm\":7,\"realm_head\":null,\"realm_name\":\"Seven\","
                "\"store_id\":\"store\",\"ts_ms\":1234,\"u\":1,\"ubahns\":[{\"cells\":4,\"head\":"
                "\"{\\\"f\\\":\\\"orvalin-ubahn-1\\\"}\",\"u\":1}],\"unit\":\"ubahn\",\"user\":\"ann\"}");
  // A realm manifest has no "u" key.
  EXPECT_EQ(package_test::manifest_with({}).to_val().get("u"), nullptr);
}

// Each case changes a valid manifest in one way, or in two where the order of the checks matters,
// and expects either success or the exact key in the error.
TEST(PackageManifest, FromValChecksInOrderAndNamesTheFailingKey) {
  const std::string sha(64, 'a');
  // Each case edits a valid u-Bahn manifest.
  struct Case {
    const char* name;
    std::function<void(Val&)> edit;
    std::string want;
  };
  // The helpers return an edit that holds copies of the key and value, so it can run later, when
  // the loop reaches its case.
  auto set = [](std::string key, Val v) { return [key, v](Val& m) { m.set(key, v); }; };
  auto del = [](std::string key) { return [key](Val& m) { m.remove(key); }; };
  const std::string bad = "INVALID.package_manifest detail=";
  const std::vector<Case> cases = {
      {"valid", [](Val&) {}, "<ok>"},
      {"other format", set("f", Val("orvalin-paket-2")), bad + "f"},
      {"format missing", del("f"), bad + "f"},
      {"realm negative", set("realm", Val(-1)), bad + "realm"},
      {"realm a text", set("realm", Val("7")), bad + "realm"},
      {"realm a float", set("realm", Val(7.0)), bad + "realm"},
      {"f checked before realm", [](Val& m) { m.set("f", Val("x")); m.set("realm", Val("x")); }, bad + "f"},
      {"unit unknown", set("unit", Val("anchor")), bad + "unit"},
      {"u missing in ubahn unit", del("u"), bad + "u"},
      {"ubahns not a list", set("ubahns", Val("x")), bad + "ubahns"},
      {"entry u missing", set("ubahns", json("[{\"cells\":1}]")), bad + "u"},
      {"entry cells negative", set("ubahns", json("[{\"u\":3,\"cells\":-1}]")), bad + "cells"},
      {"attachments missing", del("attachments"), bad + "attachments"},
      {"sha256 upper case", set("attachments", json("[{\"sha256\":\"" + std::string(64, 'A') + "\",\"size\":1}]")),
       bad + "sha256"},
      {"sha256 short", set("attachments", json("[{\"sha256\":\"abc\",\"size\":1}]")), bad + "sha256"},
      {"size missing", set("attachments", json("[{\"sha256\":\"" + sha + "\"}]")), bad + "size"},
      {"cells missing", del("cells"), bad + "cells"},
      {"digest not a text", set("digest", Val(5)), bad + "digest"},
      {"two entries for a u-Bahn", set("ubahns", json("[{\"u\":3,\"cells\":1},{\"u\":4,\"cells\":1}]")),
       bad + "ubahns"},
      {"entry of another u", set("ubahns", json("[{\"u\":4,\"cells\":1}]")), bad + "ubahns"},
      {"no entry", set("ubahns", json("[]")), bad + "ubahns"},
      {"optional texts missing", [](Val& m) { m.remove("store_id"); m.remove("user"); m.remove("ts_ms"); }, "<ok>"},
  };
  // Everything here passes from_val: unit and entry agree on u 3, and the hash has 64 lower-case
  // digits. A case therefore fails only through its own edit. The digest "d" is enough, because
  // from_val asks only for a text.
  const Val base = json("{\"f\":\"orvalin-paket-1\",\"unit\":\"ubahn\",\"realm\":7,\"u\":3,\"realm_head\":null,"
                        "\"realm_name\":\"R\",\"ubahns\":[{\"u\":3,\"head\":null,\"cells\":1}],\"cells\":2,"
                        "\"digest\":\"d\",\"attachments\":[{\"sha256\":\"" + sha + "\",\"size\":9}],"
                        "\"store_id\":\"s\",\"user\":\"ann\",\"ts_ms\":5}");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh copy for each case keeps one edit from leaking into the next.
    Val v = base;
    k.edit(v);
    EXPECT_EQ(coded(Manifest::from_val(v)), k.want);
  }
  // The optional fields are damaged in two ways, by removal and by a wrong value, and both must
  // end in the default. The attachment list is compared too, to show that the required parts still
  // arrive intact.
  Val v = base;
  v.remove("store_id");
  v.remove("user");
  v.set("ts_ms", Val(-4));
  v.set("realm_head", Val(3));
  const Manifest m = Manifest::from_val(v).value();
  EXPECT_EQ(m.store_id, "");
  EXPECT_EQ(m.user, "");
  EXPECT_EQ(m.ts_ms, 0u);
  EXPECT_EQ(m.realm_head, std::nullopt);
  EXPECT_EQ(m.attachments, (std::vector<AttachEntry>{{sha, 9}}));
  // The largest number of 64 bits passes as a size.
  Val big = base;
  // A total at the upper limit must come back exactly, so it may not pass through a signed or
  // floating-point number on the way.
  big.set("cells", Val(UINT64_MAX));
  EXPECT_EQ(Manifest::from_val(big).value().cells, UINT64_MAX);
}

// The digest follows the byte recipe, so it does not depend on where rows
// come from.
TEST(PackageManifest, CellDigestFeedsUBahnLaneVLengthAndText) {
  // The expected bytes are built by hand instead of with the code under test, so a change of field
  // order, width or byte order is noticed.
  CellDigest d;
  d.add(3, model::Lane::NR, 0x0102, "hé");
  std::string fed;
  auto be = [&](uint64_t n) {
    for (int i = 7; i >= 0; --i) fed.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  };
  be(3);
  fed.push_back('\x01');
  be(0x0102);
  // This 3 is the length of the text in bytes, not characters: "hé" has two characters, but é
  // takes two bytes in UTF-8. That it equals the u fed above is chance.
  be(3);
  fed += "hé";
  EXPECT_EQ(d.count(), 1u);
  EXPECT_EQ(d.finish(), package_test::sha_of(fed));
  // With no rows the digest is the hash of empty input; nothing is added at the start or the end.
  CellDigest empty;
  EXPECT_EQ(empty.finish(), package_test::sha_of(""));
  // Moving a byte between length and text changes the digest.
  CellDigest a, b;
  a.add(1, model::Lane::NL, 5, "ab");
  a.add(1, model::Lane::NL, 6, "c");
  b.add(1, model::Lane::NL, 5, "a");
  b.add(1, model::Lane::NL, 6, "bc");
  EXPECT_NE(a.finish(), b.finish());
}

// Every field of the plan gets a value other than its default, so the comparison after reading
// back would reveal a field that was dropped or swapped.
TEST(PackageManifest, PlanFieldsInOrderAndLenientReadBack) {
  Plan p;
  p.unit = "ubahn";
  p.source_realm = 4;
  p.source_u = 2;
  p.source_name = "Src";
  p.realm = 9;
  p.u = 5;
  p.name = "Dst";
  p.renamed = true;
  p.create = true;
  p.ubahns = 1;
  p.cells = 12;
  p.attachments = 2;
  p.attachment_bytes = 300;
  p.journal = std::make_pair(10, 24);
  p.records_refused = 1;
  const orvdb::val::Dict f = p.to_fields();
  std::vector<std::string> keys;
  for (const auto& [k, v] : f) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"unit", "source_realm", "source_u", "source_name", "realm", "u", "name",
                                            "renamed", "create", "ubahns", "cells", "attachments",
                                            "attachment_bytes", "first_seq", "last_seq", "records_refused"}));
  EXPECT_EQ(Plan::from_val(Val(f)), p);

  // A plan without optional numbers still writes their keys, with null as the value. The get calls
  // below rely on that, as they use the result without checking for a missing key.
  Plan realm_plan;
  realm_plan.unit = "realm";
  const Val rv(realm_plan.to_fields());
  for (const char* key : {"source_u", "u", "first_seq", "last_seq"}) EXPECT_TRUE(rv.get(key)->is_none()) << key;
  EXPECT_EQ(Plan::from_val(rv), realm_plan);

  // Lenient: wrong types give defaults; a range needs both ends; only true is true.
  const Plan loose = Plan::from_val(json(
      "{\"unit\":5,\"source_realm\":\"4\",\"source_u\":-1,\"renamed\":1,\"create\":\"true\",\"first_seq\":3,"
      "\"cells\":7,\"name\":\"N\"}"));
  // The good fields cells and name survive next to the bad ones: each field is judged on its own.
  // The lone first_seq of 3 gives no journal.
  EXPECT_EQ(loose.unit, "");
  EXPECT_EQ(loose.source_realm, 0u);
  EXPECT_EQ(loose.source_u, std::nullopt);
  EXPECT_FALSE(loose.renamed);
  EXPECT_FALSE(loose.create);
  EXPECT_EQ(loose.journal, std::nullopt);
  EXPECT_EQ(loose.cells, 7u);
  EXPECT_EQ(loose.name, "N");
  // Even a value that is no dictionary is read as a default plan.
  EXPECT_EQ(Plan::from_val(Val("not a dict")), Plan{});
}

TEST(PackageManifest, FreeNameAddsTheFirstFreeSuffixWithinTwentyFourCharacters) {
  struct Case {
    const char* wanted;
    std::vector<std::string> taken;
    const char* want;
  };
  // Taken names match without regard to case or outer blanks, and the lowest free number wins even
  // when a higher one is in use. In the case with a blank as its 20th character, cutting to 20
  // leaves that blank at the end; it is trimmed, so the result has 23 characters. The umlauts show
  // that the limit counts characters, not bytes.
  const std::vector<Case> cases = {
      {"  Alpha ", {"Beta"}, "Alpha"},
      {"Alpha", {" alpha "}, "Alpha (2)"},
      {"Alpha", {"ALPHA", "alpha (2)"}, "Alpha (3)"},
      {"Alpha", {"alpha", "Alpha (3)"}, "Alpha (2)"},
      {"", {"", " "}, ""},  // empty names never count as taken
      {"", {"x"}, ""},
      {"abcdefghijklmnopqrstuvwx", {"abcdefghijklmnopqrstuvwx"}, "abcdefghijklmnopqrst (2)"},
      {"abcdefghijklmnopqrs uvwx", {"abcdefghijklmnopqrs uvwx"}, "abcdefghijklmnopqrs (2)"},
      {"ääääääääääääääääääääääää", {"ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ"}, "ääääääääääääääääääää (2)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.wanted);
    EXPECT_EQ(free_name(k.wanted, k.taken), k.want);
  }
  // Ten taken variants: the suffix grows and the cut follows it.
  std::vector<std::string> taken = {"abcdefghijklmnopqrstuvwx"};
  // With (2) to (9) taken as well, the next suffix is " (10)", five characters long, so only 19
  // letters of the name remain instead of 20.
  for (int n = 2; n <= 9; ++n) taken.push_back("abcdefghijklmnopqrst (" + std::to_string(n) + ")");
  EXPECT_EQ(free_name("abcdefghijklmnopqrstuvwx", taken), "abcdefghijklmnopqrs (10)");
}

// The cells are written out of order and with the lanes mixed, so the expected list holds only if
// rows are grouped by lane and sorted by v within each lane.
TEST(PackageManifest, ReadUbahnGivesLiveTextRowsNlThenNrAndRefusesOtherValues) {
  store_test::StoreFx fx;
  using model::Lane;
  fx.raw(7, 2, 9, Lane::NR, Val("nr9"));
  fx.raw(7, 2, 5, Lane::NL, Val("nl5"));
  fx.raw(7, 2, 2, Lane::NL, Val("head"));
  fx.raw(7, 2, 3, Lane::NR, Val("nr3"));
  fx.raw(7, 2, 7, Lane::NL, Val("gone"));
  // Writing nullopt over the cell at v 7 deletes it, so "gone" must not appear among the rows.
  fx.raw(7, 2, 7, Lane::NL, std::nullopt);
  fx.raw(7, 3, 4, Lane::NL, Val("other u"));
  auto rows = store::paket::read_ubahn(fx.st().db(), 7, 2);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, (std::vector<CellRow>{{2, Lane::NL, "head"}, {5, Lane::NL, "nl5"}, {3, Lane::NR, "nr3"},
                                         {9, Lane::NR, "nr9"}}));
  EXPECT_TRUE(store::paket::read_ubahn(fx.st().db(), 99, 1).value().empty());
  // The number is added only after the good read, because a single live cell that is not text
  // makes the whole u-Bahn unreadable.
  fx.raw(7, 2, 11, Lane::NR, Val(42));
  EXPECT_EQ(coded(store::paket::read_ubahn(fx.st().db(), 7, 2)), "INVALID.package_cell_type realm=7 u=2");
}

}  // namespace
}  // namespace orvalin::paket
