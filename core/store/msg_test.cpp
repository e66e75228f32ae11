#include "core/store/msg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/value/crypto.h"
#include "engine/value/utf8.h"
#include "testing/testing.h"

namespace orvalin::msg {
namespace {

std::string_view category_of(std::string_view key) { return key.substr(0, key.find('.')); }

bool all_of(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool upper_word_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool detail_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

TEST(MsgCatalogue, HoldsExactlyTheRowsWithUniqueKeys) {
  const auto rows = catalogue();
  ASSERT_EQ(rows.size(), 463u);
  std::set<std::string_view> keys;
  for (const Row& r : rows) EXPECT_TRUE(keys.insert(r.key).second) << "duplicate key " << r.key;
  EXPECT_EQ(keys.size(), 463u);
}

// Any edit of a row (a key, a text, a byte of one) or of the row order shows
// here: digest of "key<TAB>text<LF>" over all rows, taken from the source table.
TEST(MsgCatalogue, RowsMatchTheSourceTableDigest) {
  std::string all;
  for (const Row& r : catalogue()) {
    all.append(r.key);
    all.push_back('\t');
    all.append(r.text);
    all.push_back('\n');
  }
  EXPECT_EQ(all.size(), 33481u);
  const auto* p = reinterpret_cast<const uint8_t*>(all.data());
  EXPECT_EQ(orvdb::crypto::sha256_hex({p, all.size()}),
            "76a4dd4e847a43178cff20ea075a271b0eb6ccaf73b54b6970592fb39feea79d");
}

TEST(MsgCatalogue, CategoriesInTableOrderWithTheirRowCounts) {
  const std::vector<std::pair<std::string_view, size_t>> expected = {
      {"AUTH_FAILED", 4},
      {"TOKEN_INVALID", 6},
      {"ACCOUNT_DISABLED", 2},
      {"HEADLESS_DISABLED", 3},
      {"SESSION_LIMIT", 2},
      {"PERMISSION_DENIED", 11},
      {"REMOTE_ADMIN_DISABLED", 2},
      {"PROTOCOL_UNSUPPORTED", 2},
      {"BAD_REQUEST", 31},
      {"UNKNOWN_OP", 4},
      {"NOT_LOGGED_IN", 2},
      {"INVALID", 203},
      {"NOT_FOUND", 43},
      {"NOT_SUBSCRIBED", 2},
      {"READ_ONLY", 4},
      {"CONFLICT", 18},
      {"NOT_FREE", 7},
      {"UNTRUSTED", 2},
      {"CERT_CHANGED", 3},
      {"OLD_VERSION", 2},
      {"RESERVED", 7},
      {"REALM_TAKEN", 10},
      {"NAME_TAKEN", 8},
      {"USER_TAKEN", 2},
      {"NOT_CONNECTED", 12},
      {"BAD_QUERY", 13},
      {"NOT_AVAILABLE", 21},
      {"MAINTENANCE", 3},
      {"DB_ERROR", 4},
      {"IO_ERROR", 4},
      {"TLS_ERROR", 9},
      {"INTERNAL", 10},
      {"NOTE", 7},
  };
  ASSERT_EQ(expected.size(), 33u);

  // Rows of one category are contiguous and the categories come in this order.
  std::vector<std::pair<std::string_view, size_t>> got;
  for (const Row& r : catalogue()) {
    const std::string_view cat = category_of(r.key);
    if (got.empty() || got.back().first != cat) got.emplace_back(cat, 0);
    ++got.back().second;
  }
  EXPECT_EQ(got, expected);

  std::set<std::string_view> distinct;
  for (const Row& r : catalogue()) distinct.insert(category_of(r.key));
  EXPECT_EQ(distinct.size(), 33u);
}

TEST(MsgCatalogue, KeysAreWellFormedAndEveryCategoryHasItsBareRow) {
  std::set<std::string_view> bare;
  for (const Row& r : catalogue()) {
    const size_t dot = r.key.find('.');
    EXPECT_TRUE(all_of(r.key.substr(0, dot), upper_word_char)) << r.key;
    if (dot == std::string_view::npos)
      bare.insert(r.key);
    else
      EXPECT_TRUE(all_of(r.key.substr(dot + 1), detail_word_char)) << r.key;
  }
  for (const Row& r : catalogue()) EXPECT_TRUE(bare.count(category_of(r.key))) << r.key;
  EXPECT_EQ(bare.size(), 33u);
}

// The key a string literal starting at `at` (just past its '"') spells,
// when its text up to the next '"' has the key form "CATEGORY.detail".
std::optional<std::string_view> key_literal(std::string_view src, size_t at) {
  const size_t close = src.find('"', at);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view text = src.substr(at, close - at);
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || !all_of(text.substr(0, dot), upper_word_char) ||
      !all_of(text.substr(dot + 1), detail_word_char)) {
    return std::nullopt;
  }
  return text;
}

// No message shows as a bare key: every literal of the key form in the
// program's sources (tests left out) whose category is one of the
// catalogue's has a row. File names such as "EULA.md" have the form but no
// such category.
TEST(MsgCatalogue, EveryKeyTheSourcesNameHasARow) {
  namespace fs = std::filesystem;
  const fs::path root = orvtest::data_path("x").parent_path().parent_path().parent_path();
  std::set<std::string_view> categories;
  for (const Row& r : catalogue()) categories.insert(category_of(r.key));
  std::set<std::string> found, missing;
  for (const char* dir : {"core", "cli"}) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !(name.ends_with(".cpp") || name.ends_with(".h"))) continue;
      if (name.ends_with("_test.cpp") || name.ends_with("_testutil.h")) continue;
      const std::string src = orvtest::read_file(e.path());
      for (size_t q = src.find('"'); q != std::string::npos; q = src.find('"', q + 1)) {
        const std::optional<std::string_view> key = key_literal(src, q + 1);
        if (!key || !categories.count(category_of(*key))) continue;
        found.emplace(*key);
        if (!lookup(*key)) missing.insert(std::string(*key) + " (" + e.path().lexically_relative(root).string() + ")");
      }
    }
  }
  // The scan reached the sources: keys raised in three folders were seen.
  for (std::string_view k : {"NOT_FOUND.realm", "BAD_REQUEST.single_no_login", "INVALID.cli_missing"})
    EXPECT_TRUE(found.count(std::string(k))) << k;
  EXPECT_EQ(missing, std::set<std::string>{});
}

TEST(MsgCatalogue, TextsAreNonEmptyUtf8WithoutControlCharacters) {
  for (const Row& r : catalogue()) {
    EXPECT_FALSE(r.text.empty()) << r.key;
    EXPECT_TRUE(orvdb::utf8::valid(r.text)) << r.key;
    for (char c : r.text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << r.key;
    EXPECT_NE(r.text.front(), ' ') << r.key;
    EXPECT_NE(r.text.back(), ' ') << r.key;
  }
}

TEST(MsgCatalogue, LookupIsExactAndCaseSensitive) {
  EXPECT_EQ(lookup("NOT_FOUND.user"), std::optional<std::string_view>("User '{name}' unknown"));
  EXPECT_EQ(lookup("DB_ERROR"), std::optional<std::string_view>("Database error (Orvdb)"));
  EXPECT_EQ(lookup("not_found.user"), std::nullopt);
  EXPECT_EQ(lookup("NOT_FOUND.user "), std::nullopt);
  EXPECT_EQ(lookup("NOT_FOUND."), std::nullopt);
  EXPECT_EQ(lookup(""), std::nullopt);
}

// Texts whose bytes are easy to damage: typographic characters written as
// universal character names so the check does not depend on this file's encoding.
TEST(MsgCatalogue, TypographicCharactersAreStoredByteForByte) {
  struct Case {
    std::string_view key;
    std::string_view text;
  };
  const Case cases[] = {
      {"REMOTE_ADMIN_DISABLED.off",
       "Remote administration is switched off on the server. Switch it on at the server computer: page "
       "\u201cServer\u201d \u2192 Remote administration (without GUI: orvalin_headless server remote-admin DIR "
       "on)."},
      {"BAD_REQUEST.field_not_number", "Field '{field}' missing or not a number \u2265 0"},
      {"BAD_REQUEST.headings_list", "headings: list of levels 1\u20136 expected"},
      {"INVALID.limiter_head", "Line {line}: head \"@category id release \u2026\" expected"},
      {"INVALID.export_pattern_folder", "The file name pattern must not contain folders (/, \\, ..)"},
      {"NOT_FOUND.ladestation_template", "Loading Station template \u201c{name}\u201d does not exist"},
      {"TOKEN_INVALID.form", "Token does not have the form orv1.<id>.<secret>"},
      {"INVALID.user_name", "User name '{name}' (1\u201364 characters: a\u2013z, 0\u20139, . _ -)"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(c.key), std::optional<std::string_view>(c.text)) << c.key;
}

TEST(MsgRender, ExamplesByteForByte) {
  struct Case {
    std::string_view key;
    std::vector<ParamView> params;
    std::string_view want;
  };
  const Case cases[] = {
      {"NOT_FOUND.user", {{"name", "otto"}}, "User 'otto' unknown"},
      // A missing parameter leaves its placeholder visible.
      {"NOT_FOUND.user", {}, "User '{name}' unknown"},
      {"NOT_FOUND.realm", {{"realm", "7"}}, "Realm 7 does not exist"},
      // The login sample at the end keeps its braces and <fingerprint>.
      {"UNTRUSTED.confirm",
       {{"server", "db.example:7443"}, {"fingerprint", "AB:CD:EF"}},
       "Server db.example:7443 not confirmed yet. Fingerprint: AB:CD:EF \u2013 confirm with "
       "{\"op\":\"login\",\u2026,\"trust\":\"<fingerprint>\"}"},
      {"NOT_CONNECTED.not_logged_in", {}, "Not logged in: first {\"op\":\"login\",\u2026}"},
      // Its braces enclose no name.
      {"INVALID.export_pattern_brace", {}, "\"{\" without \"}\" in the file name pattern"},
      {"CONFLICT.sync_first",
       {{"count", "2"}, {"list", "R1 u1 v1 NL, R1 u1 v2 NL"}},
       "Synchronise first \u2013 2 entries have local changes: R1 u1 v1 NL, R1 u1 v2 NL"},
      // Several placeholders, parameters given in another order than used.
      {"REALM_TAKEN.both_server",
       {{"suggest", "Notes 2"}, {"next", "8"}, {"name", "Notes"}, {"realm", "7"}},
       "Realm 7 and the name \"Notes\" are already taken on the server. Suggestion: realm 8 \"Notes 2\"."},
      // Only some parameters present.
      {"INVALID.outline_parts",
       {{"want", "2"}, {"part", "3"}},
       "Outline: part 2 of {total} expected, 3 of {parts} found"},
      // Parameters the text does not mention are ignored.
      {"INTERNAL", {{"detail", "x"}}, "Internal error"},
      {"AUTH_FAILED.login", {}, "Login failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.key, c.params), c.want) << c.key;
}

TEST(MsgRender, UnknownKeyRendersAsItself) {
  for (std::string_view key : {"NO_SUCH.key", "not_found.user", "NOT_FOUND.user2", "", "{name}"})
    EXPECT_EQ(render(key, {{"name", "otto"}}), key);
}

TEST(MsgRender, InsertedValuesAreNotScannedAgain) {
  EXPECT_EQ(render("NOT_FOUND.user", {{"name", "{name}"}}), "User '{name}' unknown");
  EXPECT_EQ(render("INVALID.pandoc_exit_log", {{"file", "{log}"}, {"status", "1"}, {"log", "out.txt"}}),
            "{log}: Pandoc ended with 1 \u2013 log: out.txt");
}

TEST(MsgRender, FirstParameterWithTheNameWins) {
  EXPECT_EQ(render("NOT_FOUND.user", {{"name", "a"}, {"name", "b"}}), "User 'a' unknown");
}

TEST(MsgRender, AcceptsErrorAndRecordParamShapes) {
  const std::vector<std::pair<std::string, std::string>> owned = {{"realm", "3"}, {"u", "4"}};
  EXPECT_EQ(render("NOT_FOUND.no_anchors", owned), "R3 U4 has no anchors");
  const std::vector<std::pair<std::string_view, std::string>> static_names = {{"addr", "R1 u2 v3 NL"}};
  EXPECT_EQ(render("CONFLICT.cell_changed", static_names),
            "R1 u2 v3 NL: the state has changed since loading; nothing was overwritten");
  const std::vector<std::pair<const char*, std::string>> c_names = {{"name", "otto"}};
  EXPECT_EQ(render("USER_TAKEN.name", c_names), "User 'otto' already exists");
}

// The brace rules on texts that are not in the catalogue.
TEST(MsgFill, BraceRules) {
  struct Case {
    std::string_view text;
    std::vector<ParamView> params;
    std::string_view want;
  };
  const Case cases[] = {
      // "{" not followed by a valid name stays and the walk resumes after it.
      {"{a{b}", {{"b", "x"}}, "{ax"},
      {"{{b}}", {{"b", "x"}}, "{x}"},
      {"a{b", {{"b", "x"}}, "a{b"},
      {"}{b}{", {{"b", "x"}}, "}x{"},
      {"{}", {{"", "x"}}, "{}"},
      {"{a b}{c}", {{"a b", "x"}, {"c", "y"}}, "{a b}y"},
      {"{a-b}", {{"a-b", "x"}}, "{a-b}"},
      {"{\u00e9}", {{"\u00e9", "x"}}, "{\u00e9}"},
      {"{A_9z}", {{"A_9z", "ok"}}, "ok"},
      // A parameter may be used more than once; placeholders at both ends.
      {"{a}-{a}", {{"a", "1"}}, "1-1"},
      {"{a}", {{"a", ""}}, ""},
      {"", {{"a", "1"}}, ""},
      {"plain", {}, "plain"},
      // Missing parameter stays literally, later ones still fill.
      {"{x} and {y}", {{"y", "2"}}, "{x} and 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill(c.text, c.params), c.want) << c.text;
}

}  // namespace
}  // namespace orvalin::msg
