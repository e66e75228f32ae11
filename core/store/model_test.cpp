/*
 * Pins down what the model's parsers and checks accept, what they refuse, and which error key and
 * parameters a refusal carries. Most tests walk a table of inputs. Refusals are compared as whole
 * records: failure() takes one from the result, coded() builds the expected one, and both drop the
 * message. The wording shown to people is therefore asserted separately, on single calls.
 */
#include "core/store/model.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orvalin::model {
namespace {

using error::ErrorInfo;
using error::Params;

// The key and params of a failed result, as a record without the message.
template <class T>
ErrorInfo failure(const Result<T>& r) {
  // A result that unexpectedly succeeds gives an empty record, so the comparison with a coded one
  // reports a mismatch instead of reading an error that is not there.
  if (r) return ErrorInfo();
  ErrorInfo info = ErrorInfo::from(r.error());
  info.message.clear();
  return info;
}

// Builds the expected side of a comparison with failure(). The message is cleared here as well,
// otherwise the two records could differ in text alone. Keys without parameters leave the second
// argument out.
ErrorInfo coded(std::string key, Params params = {}) {
  ErrorInfo info = ErrorInfo::of(key, std::move(params));
  info.message.clear();
  return info;
}

TEST(ModelAddr, NewRefusesZeroAndShowsText) {
  auto a = Addr::new_(1, 1, 1, Lane::NR);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_string(), "R1 u1 v1 NR");
  // The largest 64-bit number, built directly without new_, must print all 20 digits; a detour
  // through a signed type would show -1.
  EXPECT_EQ((Addr{18446744073709551615ull, 2, 3, Lane::NL}).to_string(), "R18446744073709551615 u2 v3 NL");

  // Zero is tried in each position on its own, so dropping any one of the three tests in new_
  // makes a case fail. The first element names the tuple type, and the braced ones after it
  // convert to that.
  for (auto [r, u, v] : {std::tuple{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0, 0, 0}}) {
    auto bad = Addr::new_(r, u, v, Lane::NL);
    EXPECT_EQ(failure(bad), coded("INVALID.addr_min_1")) << r << u << v;
  }
  // Repeated outside the loop because failure() drops the message, and here the full text is
  // wanted.
  auto bad = Addr::new_(1, 1, 0, Lane::NL);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "INVALID: Realm, u and v start at 1");
}

TEST(ModelAddr, OrdersFieldByFieldWithNlBeforeNr) {
  // Neighbours in the expected order differ so that each field decides once: v3 NR comes before v4
  // NL, u2 v4 before u3 v1, and realm 2 comes last despite its small u and v. One address is given
  // twice, so six entries leave five in the set.
  std::set<Addr> s{{1, 2, 4, Lane::NL}, {1, 2, 3, Lane::NR}, {2, 1, 1, Lane::NL},
                   {1, 2, 3, Lane::NL}, {1, 3, 1, Lane::NL}, {1, 2, 3, Lane::NR}};
  std::vector<std::string> got;
  for (const Addr& a : s) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"R1 u2 v3 NL", "R1 u2 v3 NR", "R1 u2 v4 NL", "R1 u3 v1 NL",
                                           "R2 u1 v1 NL"}));
}

TEST(ModelLane, ParseTrimsAndUpperCases) {
  // The last entry has a no-break space in front and an ideographic space behind, so trimming has
  // to know Unicode white space, not just ASCII blanks.
  const std::pair<const char*, Lane> ok[] = {
      {"NL", Lane::NL}, {"NR", Lane::NR}, {" nl ", Lane::NL}, {"Nl", Lane::NL},
      {"\t\nnr\r\n", Lane::NR}, {"\u00a0NL\u3000", Lane::NL},
  };
  for (auto [text, lane] : ok) {
    auto r = Lane::parse(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, lane) << text;
  }
  // The parameter is the input exactly as given.
  for (const char* text : {"N L", " n l ", "", "  ", "NLX", "\x1cNL", "\u0130NL", "ＮＬ"}) {
    // Refused here are blanks between the letters, the control character 0x1c, which trimming
    // leaves in place, and fullwidth letters, which the ASCII-only upper-casing does not touch.
    EXPECT_EQ(failure(Lane::parse(text)), coded("INVALID.lane", {{"lane", text}})) << text;
  }
  EXPECT_EQ(Lane::parse(" x ").error().message(), "Side ' x ' (allowed: NL, NR)");
}

TEST(ModelLane, NumbersAndNames) {
  EXPECT_EQ(Lane(Lane::NL).number(), 0);
  EXPECT_EQ(Lane(Lane::NR).number(), 1);
  EXPECT_EQ(Lane(Lane::NL).name(), "NL");
  EXPECT_EQ(Lane(Lane::NR).name(), "NR");
  EXPECT_EQ(*Lane::from_db(0), Lane::NL);
  EXPECT_EQ(*Lane::from_db(1), Lane::NR);
  EXPECT_EQ(failure(Lane::from_db(2)), coded("INVALID.lane_number", {{"lane", "2"}}));
  // 255 is the largest value a byte can hold, and it must be reported as a decimal number, not as
  // a character.
  EXPECT_EQ(failure(Lane::from_db(255)), coded("INVALID.lane_number", {{"lane", "255"}}));
  EXPECT_EQ(Lane::from_db(2).error().to_string(), "INVALID: Invalid side 2");
}

TEST(ModelWordEnums, ParseExactWordsAndNameThemBack) {
  // Comparing with the enumerator matters: parse() and name() use the same table, so two swapped
  // words would still survive a round trip.
  for (auto [w, v] : {std::pair{"admin", Role::admin}, {"user", Role::user}}) {
    ASSERT_TRUE(Role::parse(w)) << w;
    EXPECT_EQ(*Role::parse(w), v);
    EXPECT_EQ(Role(v).name(), w);
  }
  for (auto [w, v] : {std::pair{"human", AccountKind::human}, {"ai", AccountKind::ai},
                      {"automation", AccountKind::automation}}) {
    ASSERT_TRUE(AccountKind::parse(w)) << w;
    EXPECT_EQ(*AccountKind::parse(w), v);
    EXPECT_EQ(AccountKind(v).name(), w);
  }
  for (auto [w, v] : {std::pair{"gui", ClientKind::gui}, {"cli", ClientKind::cli},
                      {"headless", ClientKind::headless}, {"watch", ClientKind::watch}}) {
    ASSERT_TRUE(ClientKind::parse(w)) << w;
    EXPECT_EQ(*ClientKind::parse(w), v);
    EXPECT_EQ(ClientKind(v).name(), w);
  }
  for (auto [w, v] : {std::pair{"put", Op::put}, {"delete", Op::delete_}, {"realm_create", Op::realm_create},
                      {"hidden", Op::hidden}}) {
    ASSERT_TRUE(Op::parse(w)) << w;
    EXPECT_EQ(*Op::parse(w), v);
    EXPECT_EQ(Op(v).name(), w);
  }
  // Ties the last enumerators to their numbers, which must match the last index of their name
  // tables.
  EXPECT_EQ(static_cast<int>(Op(Op::hidden).value()), 3);
  EXPECT_EQ(static_cast<int>(ClientKind(ClientKind::watch).value()), 3);
}

TEST(ModelWordEnums, RefuseAnythingElseWithTheInputAsParameter) {
  // Case matters and nothing is trimmed.
  for (const char* w : {"Admin", " admin", "admin ", "", "users"}) {
    EXPECT_EQ(failure(Role::parse(w)), coded("INVALID.role", {{"role", w}})) << w;
  }
  for (const char* w : {"Human", "AI", "bot"}) {
    EXPECT_EQ(failure(AccountKind::parse(w)), coded("INVALID.account_kind", {{"kind", w}})) << w;
  }
  for (const char* w : {"GUI", "watcher", "web"}) {
    EXPECT_EQ(failure(ClientKind::parse(w)), coded("INVALID.client_kind", {{"kind", w}})) << w;
  }
  // "delete_" is only the C++ spelling of the enumerator; the word accepted from outside is
  // "delete".
  for (const char* w : {"Put", "delete_", "del", "realm-create"}) {
    EXPECT_EQ(failure(Op::parse(w)), coded("INVALID.journal_op", {{"op", w}})) << w;
  }
  EXPECT_EQ(Role::parse("Admin").error().to_string(), "INVALID: Role 'Admin' (allowed: admin, user)");
  EXPECT_EQ(Op::parse("x").error().message(), "Unknown journal operation 'x'");
  EXPECT_EQ(AccountKind::parse("x").error().message(), "Account kind 'x' (allowed: human, ai, automation)");
  EXPECT_EQ(ClientKind::parse("x").error().message(), "Client kind 'x' (allowed: gui, cli, headless)");
}

TEST(ModelUser, NewSetsDefaultsByKind) {
  User ai = User::new_(4, "bot-1", Role::user, AccountKind::ai);
  // The braces fill seven of the eight members. The one left out, restricted, takes its default,
  // so the comparison also checks that new_ leaves it false.
  EXPECT_EQ(ai, (User{4, "bot-1", Role::user, AccountKind::ai, true, 1, false}));
  // An admin automation account and a human admin together show that the defaults depend on the
  // kind, not on the role.
  User automation = User::new_(5, "cron", Role::admin, AccountKind::automation);
  EXPECT_TRUE(automation.headless);
  EXPECT_EQ(automation.max_sessions, 1u);
  EXPECT_EQ(automation.role, Role::admin);
  User human = User::new_(6, "otto", Role::admin, AccountKind::human);
  EXPECT_EQ(human, (User{6, "otto", Role::admin, AccountKind::human, false, 0, false}));

  User copy = human;
  copy.name += "2";
  EXPECT_EQ(human.name, "otto");
}

TEST(ModelUserName, Check) {
  const std::string ok[] = {"otto", "a", "a.b_c-d09", "Otto", "ADMIN", std::string(64, 'x')};
  for (const std::string& n : ok) EXPECT_TRUE(check_user_name(n)) << n;
  // The length 3 is needed for the name with a zero byte; without it the string would end at that
  // byte and become the valid name "a". The 65-character entry is one past the limit that the
  // accepted list reaches.
  const std::string bad[] = {"",         std::string(65, 'x'), "otto meier", "jürgen", "a/b",
                             "a\nb",     std::string("a\0b", 3), "a@b",      "tab\t", "ｏｔｔｏ"};
  for (const std::string& n : bad) {
    EXPECT_EQ(failure(check_user_name(n)), coded("INVALID.user_name", {{"name", n}})) << n;
  }
  EXPECT_EQ(check_user_name("a b").error().message(), "User name 'a b' (1–64 characters: a–z, 0–9, . _ -)");
}

TEST(ModelUserName, EnvironmentNameRefusesControlCharacters) {
  // Any text passes, an empty one too; only C0 controls and DEL do not.
  const std::string ok[] = {"", "otto meier", "jürgen", "a/b", "ｏｔｔｏ", "\x80x"};
  // The last name starts with a lone 0x80, which is not valid UTF-8. It passes, since this check
  // looks for control bytes and does not decode.
  for (const std::string& n : ok) EXPECT_TRUE(check_env_user(n)) << n;
  // The name as the message shows it: escaped, one line.
  const std::pair<std::string, std::string> bad[] = {
      {"a\nb", "a\\nb"},
      {std::string("a\0b", 3), "a\\0b"},
      {"tab\t", "tab\\t"},
      {"del\x7f", "del\\u{7f}"},
      {"\x1b[2J", "\\u{1b}[2J"},
  };
  for (const auto& [n, shown] : bad) {
    // The parameter is the escaped form, unlike check_user_name, which hands back the raw input. A
    // line break thus arrives as a backslash followed by n.
    EXPECT_EQ(failure(check_env_user(n)), coded("INVALID.user_name", {{"name", shown}})) << shown;
  }
}

TEST(ModelServerName, TrimsCountsCharactersAndRefusesControls) {
  const std::pair<std::string, std::string> ok[] = {
      {"  My Server \t\n", "My Server"},
      {"\u00a0Büro\u2003", "Büro"},
      {"x", "x"},
      {std::string(60, 'a'), std::string(60, 'a')},
  };
  for (const auto& [in, want] : ok) {
    auto r = check_server_name(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want);
  }
  // 60 characters with umlauts: more than 60 bytes, still allowed.
  std::string umlauts;
  // Thirty rounds of two characters give the 60 allowed, and at two bytes each in UTF-8 that makes
  // 120 bytes.
  for (int i = 0; i < 30; ++i) umlauts += "äö";
  ASSERT_EQ(umlauts.size(), 120u);
  // The outer blanks make 62 characters, but trimming comes before counting, so the name still
  // fits.
  auto r = check_server_name(" " + umlauts + " ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, umlauts);

  // The literal with 0x7f is split in two because a hex escape takes in all hex digits that
  // follow, and the "b" would become part of it.
  const std::string bad[] = {
      "",
      "   ",
      "\u3000\t",
      umlauts + "ü",          // 61 characters
      std::string(61, 'a'),
      "My\tServer",           // tab inside
      "a\x7f" "b",
      "a\u0085b",             // C1 control (also white space, but inside)
      "a\u009fb",
      "\x1c" "name",          // a control character, not a blank
      std::string("a\0b", 3),
      "bad \xff utf8",
  };
  for (const std::string& t : bad) {
    auto b = check_server_name(t);
    EXPECT_EQ(failure(b), coded("INVALID.server_title")) << t;
  }
  EXPECT_EQ(check_server_name("").error().to_string(),
            "INVALID: Server name: 1–60 characters, no control characters");
}

TEST(ModelClock, NowMsIsAfter2020AndDoesNotGoBack) {
  uint64_t a = now_ms();
  uint64_t b = now_ms();
  // The bound also checks the unit, as a present-day count of seconds would be far below it.
  EXPECT_GT(a, 1577836800000ull);  // 2020-01-01
  // Equal values are allowed because both calls can fall within the same millisecond. The test
  // relies on the system clock not being set back between them.
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace orvalin::model
