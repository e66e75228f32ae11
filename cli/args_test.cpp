/*
 * Feeds literal argument lists through `parse_args` and checks what the readers and `check_line`
 * make of the resulting words and options. Failures are compared as text: `coded` renders an error
 * as its code followed by its parameters, so each test pins both the code and the named word or
 * option. The tests share no state, and most go through `parsed`, which turns a parse failure into
 * a test failure.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::cli {
namespace {

using error_test::coded;

// A failed parse is recorded and gives empty Args, so the calling test runs on without reading the
// value of an error.
Args parsed(std::vector<std::string> a) {
  auto r = parse_args(a);
  EXPECT_TRUE(r) << coded(r);
  return r ? *r : Args{};
}

TEST(ParseArgs, OptionsAnywhereFlagsAloneEverythingElseTakesTheNextArgument) {
  // Read from left to right: --title takes "--accept-eula", then "server", "-" and "" are words,
  // --keep stands alone, "init" is a word, "--" takes "x", --a=b takes "c", and --help stands
  // alone.
  Args a = parsed({"--title", "--accept-eula", "server", "-", "", "--keep", "init", "--", "x", "--a=b", "c", "--help"});
  EXPECT_EQ(a.words, (std::vector<std::string>{"server", "-", "", "init"}));
  EXPECT_EQ(a.options, (std::vector<Option>{{"--title", "--accept-eula"},
                                            {"--keep", std::nullopt},
                                            {"--", "x"},
                                            {"--a=b", "c"},
                                            {"--help", std::nullopt}}));
  // The flag was eaten as the value of --title.
  EXPECT_FALSE(has_flag(a.options, "--accept-eula"));
  EXPECT_EQ(coded(require_eula(a.options)), "INVALID.cli_eula version=1.0");
  EXPECT_TRUE(require_eula(parsed({"--accept-eula"}).options));
  // Joined with "=" is an option of that whole name; the meant one is absent.
  EXPECT_EQ(opt(a.options, "--a"), std::nullopt);
}

TEST(ParseArgs, ValueOptionStandingLastFails) {
  // Each list ends in the option that lacks its value, so `a.back()` is the name the error must
  // carry. An earlier --help does not excuse it.
  for (std::vector<std::string> a : {std::vector<std::string>{"status", "--limit"}, {"--help", "--x"}, {"--"}}) {
    EXPECT_EQ(coded(parse_args(a)), "INVALID.cli_needs_value option=" + a.back());
  }
  // A single dash lacks the "--" prefix and is a word; --durable is a flag and may stand last.
  EXPECT_TRUE(parse_args(std::vector<std::string>{"-"}));
  EXPECT_TRUE(parse_args(std::vector<std::string>{"--durable"}));
}

TEST(ParseArgs, DashHIsHelpButNotAsAValue) {
  // The first -h stands where a word could and becomes --help; the second has already been taken
  // as the value of --file.
  Args a = parsed({"status", "-h", "--file", "-h"});
  EXPECT_EQ(a.words, (std::vector<std::string>{"status"}));
  EXPECT_EQ(a.options, (std::vector<Option>{{"--help", std::nullopt}, {"--file", "-h"}}));
}

TEST(CheckLine, FirstExtraWordThenFirstUnknownOption) {
  constexpr std::string_view kOpts[] = {"--since"};
  // The limit of 2 counts "journal" itself, so "a" still fits and "b" is the first word beyond.
  const LineShape shape{"journal", 2, kOpts};
  struct Case {
    std::vector<std::string> line;
    std::string want;
  };
  // The second line breaks both rules and must report the word, so words are checked before
  // options. In the last one the tab and line feed come back as backslash sequences.
  for (const Case& c : std::vector<Case>{
           {{"journal", "a", "--since", "1", "--help"}, "<ok>"},
           {{"journal", "a", "b", "c", "--x", "1"}, "INVALID.cli_extra_word command=journal word=b"},
           {{"--x", "1", "journal", "--y", "2"}, "INVALID.cli_unknown_option command=journal option=--x"},
           {{"journal", "--Since", "1"}, "INVALID.cli_unknown_option command=journal option=--Since"},
           {{"journal", "x", "\ty\n"}, "INVALID.cli_extra_word command=journal word=\\ty\\n"},
       }) {
    auto r = check_line(parsed(c.line), shape);
    EXPECT_EQ(r ? std::string("<ok>") : coded(r), c.want);
  }
}

TEST(Readers, LastOccurrenceWinsRepeatableOptionsKeepOrder) {
  // The values a, X, b and Y are taken by their options, which leaves w1 and w2 as words 0 and 1;
  // index 2 is the first one missing.
  Args a = parsed({"--listen", "a", "--custom", "X", "w1", "--listen", "b", "--custom", "Y", "w2"});
  EXPECT_EQ(opt(a.options, "--listen"), "b");
  EXPECT_EQ(opt(a.options, "--Listen"), std::nullopt);
  EXPECT_EQ(option_values(a.options, "--custom"), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(*missing(a.words, 1, "x"), "w2");
  EXPECT_EQ(coded(missing(a.words, 2, "directory")), "INVALID.cli_missing what=directory");
}

TEST(Readers, Numbers) {
  struct Case {
    const char* text;
    std::optional<uint64_t> n;
  };
  // 18446744073709551615 is 2^64-1, the largest value accepted. One more would wrap to 0 in 64
  // bits, so it has to be refused rather than stored.
  for (const Case& c : std::vector<Case>{{"+7", 7},
                                         {"007", 7},
                                         {"0", 0},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {" 7", std::nullopt},
                                         {"-7", std::nullopt},
                                         {"7a", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"++7", std::nullopt}}) {
    EXPECT_EQ(parse_count(c.text), c.n) << c.text;
  }
  Args a = parsed({"--runs", "+7", "--seed", "x"});
  EXPECT_EQ(*option_value(a.options, "--runs", 200), 7u);
  EXPECT_EQ(*option_value(a.options, "--other", 200), 200u);
  // The default 42 stands in only for an absent option; a value that is present but malformed is
  // an error.
  EXPECT_EQ(coded(option_value(a.options, "--seed", 42)), "INVALID.cli_option_number option=--seed");
}

TEST(Readers, CommaListRoleKindPort) {
  // The pieces are "a", " b", "", " c " and " ". Trimming comes before the test for empty, so the
  // blank last piece is dropped as well.
  EXPECT_EQ(comma_list("a, b,, c , "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(comma_list(""), std::vector<std::string>{});

  EXPECT_EQ(*role_option({}), model::Role::user);
  EXPECT_EQ(*role_option({{"--role", "admin"}}), model::Role::admin);
  EXPECT_EQ(coded(role_option({{"--role", "Admin"}})), "INVALID.role role=Admin");
  EXPECT_EQ(*kind_option({}), model::AccountKind::human);
  EXPECT_EQ(*kind_option({{"--kind", "ai"}, {"--kind", "automation"}}), model::AccountKind::automation);
  EXPECT_EQ(coded(kind_option({{"--kind", "bot"}})), "INVALID.account_kind kind=bot");

  EXPECT_EQ(with_default_port("host"), "host:49494");
  EXPECT_EQ(with_default_port("host:1"), "host:1");
  EXPECT_EQ(with_default_port("[::1]:5"), "[::1]:5");
  EXPECT_EQ(with_default_port(""), "");
  // The closing bracket shows that no port follows. A bare "::1" already holds colons and stays as
  // it is, since an appended port would read as part of the address.
  EXPECT_EQ(with_default_port("[::1]"), "[::1]:49494");
  EXPECT_EQ(with_default_port("::1"), "::1");
}

TEST(Readers, AbsolutePathResolvesLinksOrKeepsTheText) {
  orvtest::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // The expected side is made canonical too, because the temporary folder may itself lie behind a
  // link.
  EXPECT_EQ(absolute_path((dir / "link").string()), std::filesystem::canonical(dir / "real").string());
  EXPECT_EQ(absolute_path("no/such/file.crt"), "no/such/file.crt");
}

}  // namespace
}  // namespace orvalin::cli
