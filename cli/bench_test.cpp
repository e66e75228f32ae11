/*
 * Pins the benchmark's helpers that need no store: the shuffle, the percentiles, the date, the
 * folder listing and sum, and the line break rule. Address lists come from `addrs` and are
 * compared through `vs`, which reduces them to their v numbers.
 */
#include "cli/bench.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/testing.h"

namespace orvalin::bench {
namespace {

// v counts from 1 to n, so after a shuffle each number tells where its entry stood before.
std::vector<model::Addr> addrs(size_t n) {
  std::vector<model::Addr> out;
  for (size_t i = 0; i < n; ++i) out.push_back(model::Addr{1, 1, i + 1, model::Lane::NL});
  return out;
}

std::vector<uint64_t> vs(const std::vector<model::Addr>& list) {
  std::vector<uint64_t> out;
  for (const auto& a : list) out.push_back(a.v);
  return out;
}

TEST(Bench, ShufflePinnedOrderForSeed42) {
  // Worked out separately with Python integers masked to 64 bits.
  uint64_t state = 42;
  auto list = addrs(6);
  shuffle(state, list);
  // The draws for i = 5 down to 1 are 0, 3, 2, 1 and 0. The first swap gives 6 2 3 4 5 1, the last
  // 5 6 2 3 4 1.
  EXPECT_EQ(vs(list), (std::vector<uint64_t>{5, 6, 2, 3, 4, 1}));
  EXPECT_EQ(state, 6045135835962859838ULL);
}

TEST(Bench, ShortListsLeaveTheStateAlone) {
  for (size_t n : {0, 1}) {
    uint64_t state = 42;
    auto list = addrs(n);
    shuffle(state, list);
    EXPECT_EQ(state, 42u);
    EXPECT_EQ(vs(list), vs(addrs(n)));
  }
  // The same state gives the same orders, run after run.
  uint64_t a = 7, b = 7;
  auto x = addrs(50), y = addrs(50);
  for (int run = 0; run < 3; ++run) {
    shuffle(a, x);
    shuffle(b, y);
    EXPECT_EQ(vs(x), vs(y));
  }
  // A shuffle that did nothing would pass the equality checks above; this catches it.
  EXPECT_NE(vs(x), vs(addrs(50)));
}

TEST(Bench, Percentiles) {
  std::vector<double> many;
  for (int i = 0; i < 200; ++i) many.push_back(i);
  struct Case {
    std::vector<double> sorted;
    double q, want;
  };
  const std::vector<Case> cases = {
      {{}, 0.5, 0},      {{}, 1.0, 0},       {{3.5}, 0.5, 3.5},  {{3.5}, 0.95, 3.5}, {{3.5}, 1.0, 3.5},
      {many, 0.5, 100},  // 99.5 rounds up
      {many, 0.95, 189}, {many, 1.0, 199},   {{1, 2}, 0.5, 2},   {{1, 2, 3}, 0.5, 2},
  };
  // Exact comparison is fine here: the result is an element of the list or 0. For {1, 2}, index
  // 0.5 rounds up to 1 and gives 2.
  for (const auto& c : cases) EXPECT_EQ(percentile(c.sorted, c.q), c.want) << c.sorted.size() << " " << c.q;
}

TEST(Bench, DateOfMs) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "1970-01-01"},
      {86'399'999, "1970-01-01"},
      {951'782'400'000, "2000-02-29"},
      {1'797'359'376'000, "2026-12-15"},
      {253'402'300'799'999, "9999-12-31"},
      {253'402'300'800'000, "10000-01-01"},
  };
  // The second case is the last millisecond of day 0. In the last one the year grows to five
  // digits, as the width of four is only a minimum.
  for (const auto& [ms, want] : cases) EXPECT_EQ(date_of_ms(ms), want) << ms;
}

TEST(Bench, MdFilesAndDirBytes) {
  orvtest::TempDir dir;
  for (const char* name : {"a.md", "b.MD", "c.md.txt", "d.markdown", "md", ".md"}) {
    std::ofstream(dir.path() / name) << "12345";
  }
  std::filesystem::create_directory(dir.path() / "sub.md");
  std::error_code ec;
  auto files = md_files(dir.path(), ec);
  ASSERT_FALSE(ec);
  // Directory listings come in no fixed order.
  std::sort(files.begin(), files.end());
  // ".md" alone is a name without an extension; the folder counts, its type is not looked at.
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{dir.path() / "a.md", dir.path() / "sub.md"}));
  // Six files of 5 bytes each; the folder sub.md adds nothing.
  EXPECT_EQ(dir_bytes(dir.path(), ec), 30u);
  EXPECT_FALSE(ec);
  md_files(dir.path() / "missing", ec);
  EXPECT_TRUE(ec);
}

TEST(Bench, NeedsLineBreak) {
  EXPECT_FALSE(snapshot::needs_line_break(""));
  EXPECT_FALSE(snapshot::needs_line_break("a\n"));
  EXPECT_TRUE(snapshot::needs_line_break("a"));
  // Only the very last character counts, so a carriage return after the line feed still needs a
  // break.
  EXPECT_TRUE(snapshot::needs_line_break("a\n\r"));
}

}  // namespace
}  // namespace orvalin::bench
