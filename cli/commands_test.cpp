/*
 * Tests the parsing, formatting and target-resolving helpers of the working commands without
 * opening a store or a connection. Most cases sit in tables of input and expected result, and
 * errors are compared as one text that `coded` builds from the code and its values. Tests that
 * depend on environment variables set or unset them through EnvVar objects first, so the machine's
 * own settings do not decide the outcome.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::cli {
namespace {

using error_test::coded;
using model::Lane;

// A case without a number must be refused, and the error must quote the word with its letters.
// "RR" has nothing left after stripping, "1R" has its letter at the wrong end, and the last two
// cases are the largest 64-bit value and one more, which overflows.
TEST(ParseNumber, StripsTheAddressLettersOnly) {
  struct Case {
    const char* word;
    std::optional<uint64_t> n;
  };
  for (const Case& c : std::vector<Case>{{"R1", 1},
                                         {"r1", 1},
                                         {"u2", 2},
                                         {"v3", 3},
                                         {"Rruv+4", 4},
                                         {"RR", std::nullopt},
                                         {"U1", std::nullopt},
                                         {"V1", std::nullopt},
                                         {"x1", std::nullopt},
                                         {"1R", std::nullopt},
                                         {"R-1", std::nullopt},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", std::nullopt}}) {
    auto r = parse_number({"get", c.word}, 1, "realm");
    if (c.n) {
      // No case expects 0, so a parse that fails by mistake shows up as a mismatch.
      EXPECT_EQ(r.value_or(0), *c.n) << c.word;
    } else {
      EXPECT_EQ(coded(r), std::string("INVALID.cli_not_number what=realm value=") + c.word);
    }
  }
  // A word that is not there gives a different error from one that is not a number.
  EXPECT_EQ(coded(parse_number({"get"}, 1, "realm")), "INVALID.cli_missing what=realm");
}

TEST(ParseAddr, ReadsInOrderAndChecksLast) {
  // The lane is accepted in lower case and with spaces around it.
  auto a = parse_addr({"get", "R1", "u2", "v3", " nr "});
  ASSERT_TRUE(a) << coded(a);
  EXPECT_EQ(*a, (model::Addr{1, 2, 3, Lane::NR}));
  // Both numbers after the realm and the lane are bad; the error names u because the words are
  // read from left to right.
  EXPECT_EQ(coded(parse_addr({"get", "1", "x", "y", "Q"})), "INVALID.cli_not_number what=u value=x");
  EXPECT_EQ(coded(parse_addr({"get", "1", "2", "3"})), "INVALID.cli_missing what=side (NL/NR)");
  EXPECT_EQ(coded(parse_addr({"get", "1", "2", "3", "NM"})), "INVALID.lane lane=NM");
  // 0 is a valid number but not a valid u, so this error comes from building the address, after
  // all the words were read.
  EXPECT_EQ(coded(parse_addr({"get", "1", "0", "3", "NL"})), "INVALID.addr_min_1");
}

TEST(LinePreview, FirstLineCutToSeventyCharacters) {
  const std::string a70(70, 'a');
  // "ü" takes two bytes in UTF-8, so a cut that counted bytes would show up in the cases using
  // this text.
  const std::string ue70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "ü";
    return s;
  }();
  struct Case {
    std::string text;
    std::string preview;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"\nsecond", ""},
                                         {"one\r\ntwo", "one"},
                                         {"one\r", "one\r"},  // a CR only counts before the LF
                                         {a70, a70},
                                         {a70 + "b", a70 + "…"},
                                         {ue70, ue70},  // 140 bytes, 70 characters
                                         {ue70 + "ü\nx", ue70 + "…"},
                                         {"日本語\n", "日本語"}}) {
    EXPECT_EQ(line_preview(c.text), c.preview) << c.text;
  }
}

TEST(JournalLines, TimeAndAddressForms) {
  EXPECT_EQ(utc_time(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(utc_time(999), "1970-01-01 00:00:00 UTC");  // cut, not rounded
  // The year 2000 is divisible by 400, so it has a leap day although it is a century year.
  EXPECT_EQ(utc_time(951'782'400'000), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(utc_time(1'700'000'000'123), "2023-11-14 22:13:20 UTC");
  EXPECT_EQ(utc_time(253'402'300'799'000), "9999-12-31 23:59:59 UTC");
  // One second past the case above, the year takes five digits; the largest input below shows that
  // the conversion does not overflow.
  EXPECT_EQ(utc_time(253'402'300'800'000), "10000-01-01 00:00:00 UTC");
  EXPECT_EQ(utc_time(UINT64_MAX), "584556019-04-03 14:25:51 UTC");

  model::JournalEntry put{7, model::Op::put, {5, 1, 100'000'000, Lane::NR}, "anna", 0, ""};
  EXPECT_EQ(journal_line(put), "7\t1970-01-01 00:00:00 UTC\tanna\tput\tR5 u1 v100000000 NR\n");
  // The zeros for u and v and the lane must not appear in the line; the realm's name stands there
  // instead.
  model::JournalEntry created{3, model::Op::realm_create, {5, 0, 0, Lane::NL}, "anna", 0, "notes"};
  EXPECT_EQ(journal_line(created), "3\t1970-01-01 00:00:00 UTC\tanna\trealm_create\tR5 \"notes\"\n");
  model::JournalEntry hidden{4, model::Op::hidden, {6, 1, 2, Lane::NL}, "bob", 0, ""};
  EXPECT_EQ(journal_line(hidden), "4\t1970-01-01 00:00:00 UTC\tbob\thidden\tR6 u1 v2 NL\n");
}

using orvtest::EnvVar;

TEST(ResolveTarget, LocalWinsThenServerFromOptionsOrEnvironment) {
  EnvVar s("ORVALIN_SERVER", std::nullopt), c("ORVALIN_CA", std::nullopt), u("ORVALIN_USER", std::nullopt);
  // Shows two rules at once: --local wins although --server comes first, and the last of two
  // --local values counts.
  auto local = resolve_target({{"--server", "h"}, {"--local", "a"}, {"--local", "b"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(std::get<Target::Local>(local->v).dir, "b");

  // Each call adds one more value, and the error moves on to the next missing one, which fixes the
  // order of the checks.
  EXPECT_EQ(coded(resolve_target({})), "INVALID.cli_target_missing");
  EXPECT_EQ(coded(resolve_target({{"--server", "h"}})), "INVALID.cli_ca_missing");
  EXPECT_EQ(coded(resolve_target({{"--server", "h"}, {"--ca", "c"}})), "INVALID.cli_option_missing option=--user NAME");

  struct Case {
    const char* given;
    const char* address;
  };
  // The colons inside the brackets of an IPv6 address must not be taken for the start of a port.
  for (const Case& k : std::vector<Case>{{"host", "host:49494"},
                                         {"host:7", "host:7"},
                                         {"[::1]", "[::1]:49494"},
                                         {"[::1]:7", "[::1]:7"},
                                         {"", ":49494"}}) {
    auto t = resolve_target({{"--server", k.given}, {"--ca", "c"}, {"--user", "anna"}});
    ASSERT_TRUE(t) << coded(t);
    EXPECT_EQ(std::get<Target::Server>(t->v).address, k.address);
  }

  EnvVar s2("ORVALIN_SERVER", "env-host"), c2("ORVALIN_CA", "env.crt"), u2("ORVALIN_USER", "eva");
  auto env = resolve_target({});
  ASSERT_TRUE(env) << coded(env);
  const auto& srv = std::get<Target::Server>(env->v);
  EXPECT_EQ(srv.address, "env-host:49494");
  EXPECT_EQ(srv.ca, "env.crt");
  EXPECT_EQ(srv.user, "eva");
  // The three variables are still set here, so this shows that an option wins over its variable.
  auto opt = resolve_target({{"--server", "h:1"}, {"--ca", "o.crt"}, {"--user", "otto"}});
  EXPECT_EQ(std::get<Target::Server>(opt->v).user, "otto");
}

// Each step sets a variable of higher rank while the lower ones stay set, so the result shows
// which one wins.
TEST(LocalUser, EnvironmentOrder) {
  EnvVar o("ORVALIN_USER", std::nullopt), u("USER", std::nullopt), n("USERNAME", std::nullopt);
  EXPECT_EQ(local_user(), "lokal");
  EnvVar n2("USERNAME", "nina");
  EXPECT_EQ(local_user(), "nina");
  EnvVar u2("USER", "\xff");  // not text: counts as unset
  EXPECT_EQ(local_user(), "nina");
  // An empty value counts as set and is returned, unlike the undecodable one above, which is
  // passed over.
  EnvVar o2("ORVALIN_USER", "");
  EXPECT_EQ(local_user(), "");
}

}  // namespace
}  // namespace orvalin::cli
