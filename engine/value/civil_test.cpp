/*
 * Checks from_days in two ways: against fixed dates, and by walking runs of consecutive day counts
 * and comparing each step with a calendar rule written separately here. The walk relies on leap
 * and month_days, which share no code with the era arithmetic under test.
 */
#include "engine/value/civil.h"

#include <gtest/gtest.h>

namespace orvdb::civil {
namespace {

struct Ymd {
  int64_t y;
  unsigned m, d;
};

TEST(Civil, KnownDates) {
  const std::pair<int64_t, Ymd> cases[] = {
      {0, {1970, 1, 1}},         {-1, {1969, 12, 31}},   {59, {1970, 3, 1}},
      {10957, {2000, 1, 1}},     {11016, {2000, 2, 29}}, {-719162, {1, 1, 1}},
      {2932896, {9999, 12, 31}}, {20436, {2025, 12, 14}},
  };
  for (const auto& [days, want] : cases) {
    const Date got = from_days(days);
    EXPECT_EQ(got.year, want.y) << days;
    EXPECT_EQ(got.month, want.m) << days;
    EXPECT_EQ(got.day, want.d) << days;
  }
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Takes m from 1 to 12, since m - 1 indexes the table; February of a leap year is answered before
// the table counts.
unsigned month_days(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Consecutive day counts step through the calendar one day at a time, also
// around 400-year eras and at the far end that u64 milliseconds reach.
TEST(Civil, ConsecutiveDaysAdvanceByOne) {
  // The first run has negative shifted counts (-800000 + 719468 = -80532), which takes the
  // rounding branch for era. The last stops just short of 213503982334, the whole days in the
  // largest u64 of milliseconds.
  const int64_t starts[] = {-800'000, 0, 146'097 * 5 - 1000, 213'503'982'334 - 3000};
  for (int64_t start : starts) {
    Date prev = from_days(start);
    for (int64_t d = start + 1; d < start + 3000; ++d) {
      const Date cur = from_days(d);
      if (prev.day < month_days(prev.year, prev.month)) {
        ASSERT_EQ(cur.year, prev.year) << d;
        ASSERT_EQ(cur.month, prev.month) << d;
        ASSERT_EQ(cur.day, prev.day + 1) << d;
      } else {
        ASSERT_EQ(cur.day, 1u) << d;
        ASSERT_EQ(cur.month, prev.month == 12 ? 1u : prev.month + 1) << d;
        ASSERT_EQ(cur.year, prev.month == 12 ? prev.year + 1 : prev.year) << d;
      }
      prev = cur;
    }
  }
}

}  // namespace
}  // namespace orvdb::civil
