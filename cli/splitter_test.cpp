/*
 * Checks the two string helpers of the splitter command against tables of inputs and expected
 * results; the command itself is not run.
 */
#include "cli/splitter.h"

#include <gtest/gtest.h>

namespace orvalin::cli {
namespace {

TEST(Splitter, HeadingLevels) {
  using L = std::vector<uint8_t>;
  // "3,1" and "hH4,4" pin that levels are neither sorted nor merged.
  const std::vector<std::pair<std::string, L>> good = {
      {"1,3", {1, 3}},          {" H2 , h3 ", {2, 3}}, {"2,,\t,3", {2, 3}}, {"hH4,4", {4, 4}},
      {"+5", {5}},              {"", {}},             {" , ", {}},         {"0,255", {0, 255}},
      {"3,1", {3, 1}},
  };
  for (const auto& [text, want] : good) {
    auto got = heading_levels(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // The second entry is the piece the error must quote: trimmed, but with its H kept. In "2, x "
  // the valid 2 does not save the line.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"2, x ", "x"}, {"H", "H"}, {"256", "256"}, {"2 3", "2 3"}, {"++2", "++2"}, {"-1", "-1"}, {"h 2", "h 2"},
  };
  for (const auto& [text, value] : bad) {
    auto got = heading_levels(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().to_string(), "INVALID: --h: '" + value + "' is not a level 1–6") << text;
  }
}

TEST(Splitter, AnchorPreview) {
  const std::string long_line(80, 'a');
  // "\xff" and "b" are separate literals because a hex escape would otherwise take the b as a
  // further digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"## A\nbody\n", "## A"},
      {"\n  \r\n\t\n  x y  \r\nz", "  x y  "},  // untrimmed, CR dropped
      {"\n \n\n", ""},
      {"", ""},
      {long_line + "\n", std::string(70, 'a')},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // invalid byte replaced
      {"last\r", "last\r"},                // no line feed: the CR stays
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(anchor_preview(bytes), want) << bytes;
}

}  // namespace
}  // namespace orvalin::cli
