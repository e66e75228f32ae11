/*
 * Checks the system realm definitions, their creation in a real engine database, the row readers,
 * the text joining and the realm collision errors. Database tests start from a DbFixture with a
 * new database in its own folder and create realms through create_system_realm, so each must
 * commit before it can reopen and compare. The remaining tests work on values in memory. Failures
 * are mostly compared as one line made by coded, which holds the error key followed by its
 * parameters.
 */
#include "core/store/system_schema.h"
#include "engine/value/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/store/error_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/value/nat.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error::Error;
using error::Params;
using orvdb::codec::TypeCode;
using orvdb::nat::Nat;
using orvdb::val::Val;

using error_test::coded;

using FieldRow = std::tuple<uint64_t, std::string, TypeCode::Code>;

// Reduces a definition to comparable tuples. A field number that does not fit in 64 bits becomes
// 0, which matches no expected row because numbering starts at 1.
std::vector<FieldRow> rows_of(const SystemRealmDef& d) {
  std::vector<FieldRow> out;
  for (const auto& f : d.fields) out.emplace_back(f.v.to_u64().value_or(0), f.name, f.type.code);
  return out;
}

// The expected values are written out as literals and not taken from the header's constants, so a
// changed realm number, id, field name, type or order fails here.
TEST(SystemSchema, FiveDefinitionsInCreationOrder) {
  constexpr auto U8 = TypeCode::U8, VU = TypeCode::VarUint, S = TypeCode::Utf8;
  struct Expected {
    std::string name;
    uint64_t realm, id;
    std::vector<FieldRow> fields;
  };
  const std::vector<Expected> expected = {
      {"orvalin-users", 44444, 1,
       {{1, "name", S}, {2, "role", S}, {3, "phc", S}, {4, "created_ms", VU}, {5, "kind", S}, {6, "headless", U8},
        {7, "max_sessions", VU}, {8, "disabled", U8}}},
      {"orvalin-journal", 44445, 2,
       {{1, "op", S}, {2, "realm", VU}, {3, "u", VU}, {4, "v", VU}, {5, "lane", U8}, {6, "user", S},
        {7, "ts_ms", VU}, {8, "name", S}}},
      {"orvalin-meta", 44446, 3, {{1, "key", S}, {2, "value", S}}},
      {"orvalin-tokens", 44447, 4,
       {{1, "user_id", VU}, {2, "kind", S}, {3, "name", S}, {4, "hash", S}, {5, "created_ms", VU},
        {6, "expires_ms", VU}, {7, "idle_s", VU}, {8, "last_used_ms", VU}, {9, "revoked", U8}}},
      {"orvalin-grants", 44448, 5, {{1, "user_id", VU}, {2, "realm", VU}, {3, "read", U8}, {4, "write", U8}}},
  };
  const auto schema = system_schema();
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(schema.size(), expected.size());
  for (size_t i = 0; i < schema.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(schema[i].name, expected[i].name);
    EXPECT_EQ(schema[i].realm, expected[i].realm);
    EXPECT_EQ(schema[i].id, expected[i].id);
    EXPECT_EQ(rows_of(schema[i]), expected[i].fields);
    for (const auto& f : schema[i].fields) {
      EXPECT_EQ(f.description, "") << f.name;
      EXPECT_FALSE(f.enum_.has_value()) << f.name;
    }
  }
}

// A new, writable engine database in a temporary folder.
struct DbFixture {
  // Declared before the handle because members are initialised in this order and the database is
  // created inside the folder. Destruction runs in reverse, so the handle goes before the folder
  // does.
  orvtest::TempDir dir;
  orvdb::db::Db::Handle db = orvdb::lifecycle_test::create_db(dir);
};

// Creates all five realms in one write scope, then compares what a second handle reads from disk
// with the definitions, including the defaults that create_system_realm passes itself.
TEST(CreateSystemRealm, CreatesRealmShapeAndLayoutForEachDefinition) {
  DbFixture fx;
  ASSERT_TRUE(fx.db);
  const auto schema = system_schema();
  for (const auto& d : schema) {
    auto r = create_system_realm(*fx.db, d.realm, d.id, d.name, d.fields);
    ASSERT_TRUE(r) << d.name << ": " << r.error().to_string();
  }
  // create_system_realm does not commit, so without this step the reopened database would hold
  // none of the realms.
  ASSERT_TRUE(fx.db->commit());
  ASSERT_TRUE(fx.db->close(false));

  // What was committed is what a reopened handle sees.
  auto db = orvdb::lifecycle_test::open_db(orvdb::lifecycle_test::db_path(fx.dir));
  ASSERT_TRUE(db);
  for (const auto& d : schema) {
    SCOPED_TRACE(d.name);
    const Nat realm(d.realm);
    auto realm_it = db->realms.find(realm);
    // Stops the test before the iterator is dereferenced; the shape and layout lookups below do
    // the same.
    ASSERT_NE(realm_it, db->realms.end());
    EXPECT_EQ(realm_it->second.name, d.name);
    EXPECT_EQ(realm_it->second.description, "Orvalin (reserviert)");
    // Created without one; the layout over all u makes its shape the base.
    EXPECT_EQ(realm_it->second.default_shape_id, std::optional<uint64_t>(d.id));
    EXPECT_EQ(realm_it->second.base_reserve_to, Nat(0));

    auto shape_it = db->shapes.find(d.id);
    ASSERT_NE(shape_it, db->shapes.end());
    EXPECT_EQ(shape_it->second.realm_id, realm);
    EXPECT_EQ(shape_it->second.name, d.name);
    EXPECT_EQ(shape_it->second.description, "");
    EXPECT_EQ(shape_it->second.fields, d.fields);

    auto layout_it = db->layouts.find(d.id);
    ASSERT_NE(layout_it, db->layouts.end());
    const auto& layout = layout_it->second;
    EXPECT_EQ(layout.realm_id, realm);
    EXPECT_EQ(layout.name, d.name);
    EXPECT_EQ(layout.kind, orvdb::schema::LayoutKind::CLASSIC);
    EXPECT_EQ(layout.shape_id, std::optional<uint64_t>(d.id));
    EXPECT_EQ(layout.base_reserve_to, Nat(0));
    EXPECT_EQ(layout.u_start, Nat(1));
    EXPECT_FALSE(layout.u_end.has_value());
    EXPECT_EQ(layout.priority, 0);
    EXPECT_EQ(layout.description, "");
  }
  // Looks at the whole database, so it also covers an index that creating a realm, shape or layout
  // might add by itself.
  EXPECT_TRUE(db->indexes.empty());
}

// A users row written through the created schema reads back through the
// record readers.
TEST(CreateSystemRealm, UsersRowRoundTripsThroughTheReaders) {
  DbFixture fx;
  ASSERT_TRUE(fx.db);
  // Takes a copy on purpose: system_schema returns a temporary vector, and a reference to its
  // first element would dangle after this statement.
  const auto users = system_schema().front();
  ASSERT_TRUE(create_system_realm(*fx.db, users.realm, users.id, users.name, users.fields));
  // The eight values stand in field order, from name (v = 1) to disabled (v = 8). Swapping two of
  // them would store a value under the wrong field.
  orvdb::db::dense::DenseRows rows{orvdb::db::dense::DenseRows::Rows{
      {{Val("anna"), Val("admin"), Val("$argon2id$x"), Val(1700000000000LL), Val("human"), Val(1), Val(3),
        Val(0)}}}};
  auto put = fx.db->put_dense_batch(Nat(users.realm), Nat(7), rows, users.id, {}, 0, false);
  ASSERT_TRUE(put) << put.error().to_string();
  auto row = fx.db->get(Nat(users.realm), Nat(7), 0, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(row) << row.error().to_string();
  // There are two layers to unwrap: the call can fail, and a successful call can still find no
  // row. Both are checked before the double dereference below.
  ASSERT_TRUE(row->has_value());
  const Val& rec = **row;
  EXPECT_EQ(field_str(rec, "name").value_or("?"), "anna");
  EXPECT_EQ(field_str(rec, "phc").value_or("?"), "$argon2id$x");
  EXPECT_EQ(field_u64(rec, "created_ms").value_or(0), 1700000000000ULL);
  // The fallback 9 differs from the expected flag, so a failed read cannot pass as a good one.
  // This matters most for disabled, where the expected value is 0.
  EXPECT_EQ(field_u64(rec, "headless").value_or(9), 1u);
  EXPECT_EQ(field_u64(rec, "max_sessions").value_or(9), 3u);
  EXPECT_EQ(field_u64(rec, "disabled").value_or(9), 0u);
  // The entry exists but holds a number, and field_str refuses it instead of converting it to
  // text.
  EXPECT_EQ(coded(field_str(rec, "created_ms")), "INVALID.record_field field=created_ms");
}

// Provokes a refusal at the first step and then at the second, to show how much is left behind in
// each case.
TEST(CreateSystemRealm, StopsAtTheFirstEngineRefusal) {
  DbFixture fx;
  ASSERT_TRUE(fx.db);
  const auto schema = system_schema();
  const auto& users = schema[0];
  const auto& journal = schema[1];
  ASSERT_TRUE(create_system_realm(*fx.db, users.realm, users.id, users.name, users.fields));

  // The realm exists already: nothing further is created.
  const size_t shapes_before = fx.db->shapes.size();
  // Id 9 and the name "other" are both unused, so the realm number is the only thing that can
  // clash. The unchanged shape count then shows that the second step was not reached.
  auto again = create_system_realm(*fx.db, users.realm, 9, "other", users.fields);
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().is<Error::Db>()) << again.error().to_string();
  EXPECT_EQ(again.error().code(), "DB_ERROR");
  EXPECT_EQ(again.error().message(), again.error().get_if<Error::Db>()->err.to_string());
  EXPECT_FALSE(again.error().message().empty());
  EXPECT_EQ(fx.db->shapes.size(), shapes_before);

  // The shape id is taken: the realm stays (the caller rolls back), no layout.
  const size_t layouts_before = fx.db->layouts.size();
  // Here the realm number is free but shape id 1 belongs to users. The realm step succeeds, the
  // shape step is refused and the layout step never runs.
  auto clash = create_system_realm(*fx.db, journal.realm, users.id, journal.name, journal.fields);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is<Error::Db>()) << clash.error().to_string();
  EXPECT_TRUE(fx.db->realms.contains(Nat(journal.realm)));
  EXPECT_EQ(fx.db->layouts.size(), layouts_before);
  // The refused call must not have moved the existing shape to the journal realm.
  EXPECT_EQ(fx.db->shapes.at(users.id).realm_id, Nat(users.realm));
}

// One row holds a sample of each kind of value, and both readers are run over it. An empty text is
// a valid text, while a boolean is a number for field_u64 but no text for field_str.
TEST(FieldReaders, TextsAndNumbersWithTheirRefusals) {
  Val row = Val::dict();
  row.set("name", Val("anna"));
  row.set("empty", Val(""));
  row.set("n", Val(42));
  row.set("yes", Val(true));
  row.set("no", Val(false));
  row.set("neg", Val(-1));
  row.set("float", Val(2.0));
  row.set("text7", Val("7"));
  // 2^64 is beyond the signed 64-bit range that field_u64 reads through, so it must be refused and
  // not wrapped to 0.
  row.set("big", Val::int_(static_cast<__int128>(1) << 64));
  row.set("none", Val());

  EXPECT_EQ(field_str(row, "name").value_or("?"), "anna");
  EXPECT_EQ(field_str(row, "empty").value_or("?"), "");
  for (const char* bad : {"n", "yes", "none", "absent"}) {
    EXPECT_EQ(coded(field_str(row, bad)), std::string("INVALID.record_field field=") + bad);
  }

  EXPECT_EQ(field_u64(row, "n").value_or(0), 42u);
  EXPECT_EQ(field_u64(row, "yes").value_or(0), 1u);
  EXPECT_EQ(field_u64(row, "no").value_or(9), 0u);
  // The float 2.0 and the text "7" are refused too: the reader does not convert whole floats or
  // digits in a text.
  for (const char* bad : {"neg", "float", "text7", "big", "none", "absent"}) {
    EXPECT_EQ(coded(field_u64(row, bad)), std::string("INVALID.record_field field=") + bad);
  }
  // A row that is not a dictionary has no fields.
  EXPECT_EQ(coded(field_u64(Val(5), "n")), "INVALID.record_field field=n");
  // Checks the readable message and not the key, so the catalogue text for this error is covered
  // as well.
  EXPECT_EQ(field_str(Val(), "name").error().message(), "Field name missing");
}

TEST(AppendJoined, JoinsOnlyAfterExistingText) {
  using std::nullopt;
  EXPECT_EQ(append_joined(nullopt, "B"), "B");
  EXPECT_EQ(append_joined("", "B"), "B");
  EXPECT_EQ(append_joined("", "B", " | "), "B");
  EXPECT_EQ(append_joined("A", "B"), "A\n\nB");
  EXPECT_EQ(append_joined("A", "B", nullopt), "A\n\nB");
  EXPECT_EQ(append_joined("A", "B", "\n"), "A\nB");
  // An empty separator that is given is used as it stands; the blank line replaces only an absent
  // one.
  EXPECT_EQ(append_joined("A", "B", ""), "AB");
  // Appending nothing still adds the separator, and the line break that ends the existing text is
  // not trimmed.
  EXPECT_EQ(append_joined("A\n", "", "--"), "A\n--");
}

// Runs the four outcomes through each scope. The initialisers follow the member order: realm free,
// name free, suggested realm, suggested name.
TEST(RealmCheck, KeysAndParametersForEveryScope) {
  const std::pair<CheckScope, std::string> scopes[] = {{CheckScope::Server, "server"},
                                                       {CheckScope::ThisDb, "this_db"},
                                                       {CheckScope::LastSync, "last_sync"},
                                                       {CheckScope::Local, "local"}};
  for (const auto& [scope, suffix] : scopes) {
    SCOPED_TRACE(suffix);
    const RealmCheck ok{true, true, 8, "x"};
    EXPECT_EQ(coded(ok.into_result(7, "Notes", scope)), "<ok>");

    // Only the name is taken, so the suggested realm 8 must not appear among the parameters. The
    // next case does the reverse with the suggested name "unused".
    const RealmCheck name_taken{true, false, 8, "Notes 2"};
    EXPECT_EQ(coded(name_taken.into_result(7, "  Notes\t", scope)),
              "NAME_TAKEN.name_" + suffix + " name=Notes suggest=Notes 2");

    const RealmCheck realm_taken{false, true, 8, "unused"};
    EXPECT_EQ(coded(realm_taken.into_result(7, " Notes ", scope)),
              "REALM_TAKEN.number_" + suffix + " realm=7 next=8");

    // The suggestion is 2^64 - 1, which would show up as -1 if the number were ever printed as
    // signed.
    const RealmCheck both{false, false, 18446744073709551615ULL, "Notes 2"};
    auto r = both.into_result(44444, "\u3000Notes\u00A0", scope);
    EXPECT_EQ(coded(r), "REALM_TAKEN.both_" + suffix +
                            " realm=44444 name=Notes next=18446744073709551615 suggest=Notes 2");
    // Every key has its catalogue row, and every placeholder is filled.
    for (const auto& res : {name_taken.into_result(7, "N", scope), realm_taken.into_result(7, "N", scope), r}) {
      const std::string text = res.error().message();
      // A brace left in the message would mean a placeholder without a matching parameter.
      EXPECT_EQ(text.find('{'), std::string::npos) << text;
      EXPECT_NE(text.find("already taken"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(RealmCheck({false, false, 9, "B"}).into_result(3, " A ", CheckScope::Local).error().message(),
            "Realm 3 and the name \"A\" are already taken locally. Suggestion: realm 9 \"B\".");
}

// Covers the trim that into_result applies to names. Blanks inside the text stay, and bytes that
// are not valid UTF-8 are kept unchanged.
TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnlyAtTheEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00A0\u2003x\u3000\u2029", "x"},
      {"\u0085x\u202F", "x"},
      {"\x1Cx\x1F", "\x1Cx\x1F"},          // separators are control characters, not blanks
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is no white space
      {" \xFF ", "\xFF"},                  // a broken byte stops the trim but survives
      {"\xE3\x80 ", "\xE3\x80"},           // a cut sequence before a blank stays as it is
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(std::string(orvdb::unicode::trim_white_space(in)), out) << in;
}

}  // namespace
}  // namespace orvalin::store
