// Calendar dates of day counts: the proleptic Gregorian calendar, exact for
// every 64-bit day count a caller can form from seconds or milliseconds.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace orvdb::civil {

struct Date {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 (negative before it) to the date (era-based).
constexpr Date from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
  return Date{y, m, d};
}

// "YYYY-MM-DD HH:MM:SS UTC" of milliseconds since the epoch (cut to the
// second, not rounded).
inline std::string utc_text(uint64_t ms) {
  const uint64_t secs = ms / 1000;
  const uint64_t rest = secs % 86400;
  const Date date = from_days(static_cast<int64_t>(secs / 86400));
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u %02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 " UTC", date.year,
                date.month, date.day, rest / 3600, rest / 60 % 60, rest % 60);
  return buf;
}

}  // namespace orvdb::civil
