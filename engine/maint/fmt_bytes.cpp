/*
 * Turns a byte count into short text by scaling it to a binary unit, printing two decimals and
 * then grouping the integer digits by hand.
 */
#include "engine/maint/fmt_bytes.h"

#include <cstdio>

namespace orvdb::db::maint {

std::string fmt_bytes(uint64_t n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(n);
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // At most 2^64 / 2^40 = 16,777,216 TiB: the text is short.
  char digits[64];
  const int len = std::snprintf(digits, sizeof digits, "%.2f", value);
  const std::string fixed(digits, len > 0 ? static_cast<size_t>(len) : 0);
  const size_t point = fixed.find('.');
  const std::string whole = fixed.substr(0, point);
  std::string out;
  out.reserve(fixed.size() + whole.size() / 3 + 5);
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: for "5120" at i = 1, with three
    // left, which gives "5,120".
    if (i > 0 && (whole.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(whole[i]);
  }
  out += fixed.substr(point);
  out.push_back(' ');
  out += kUnits[unit];
  return out;
}

}  // namespace orvdb::db::maint
