#include "engine/value/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace orvdb::utf8 {
namespace {

// The definition: the text splits into characters that decode() accepts.
bool valid_by_decode(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = decode(s, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// valid() checks long texts sixteen bytes at a time: every kind of fault at
// every position within and across those blocks, and at the very end.
TEST(Utf8Valid, EveryFaultAtEveryPosition) {
  const char* faults[] = {
      "\x80",             // lone continuation
      "\xbf\xbf",         // two continuations
      "\xc0\xaf",         // overlong (2 bytes)
      "\xc1\xbf",         // overlong (2 bytes)
      "\xe0\x9f\xbf",     // overlong (3 bytes)
      "\xed\xa0\x80",     // surrogate U+D800
      "\xed\xbf\xbf",     // surrogate U+DFFF
      "\xf0\x8f\xbf\xbf",  // overlong (4 bytes)
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // lead byte past F4
      "\xff",             // never in UTF-8
      "\xc3",             // cut short ...
      "\xe4\xb8",
      "\xf0\x9f\x98",
      "\xc3\x41",         // ... or followed by ASCII
      "\xe4\xb8\x41",
      "\xf0\x9f\x98\x41",
      "\xe4\xc3\xa9",     // a lead byte in place of a continuation
  };
  const char* goods[] = {"\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                         "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xc3\xa9"};
  for (size_t len : {0, 5, 15, 16, 17, 31, 32, 33, 47, 48, 64, 100}) {
    for (size_t at = 0; at <= len; ++at) {
      std::string base(len, 'a');
      for (const char* f : faults) {
        std::string s = base;
        s.insert(at, f);
        ASSERT_FALSE(valid(s)) << "fault " << (f - faults[0]) << " at " << at << " of " << len;
      }
      for (const char* g : goods) {
        std::string s = base;
        s.insert(at, g);
        ASSERT_TRUE(valid(s)) << "good char at " << at << " of " << len;
      }
    }
  }
}

// Random mixtures of well-formed characters and faults, of any length,
// against the definition.
TEST(Utf8Valid, AgreesWithDecodeOnRandomTexts) {
  const char* pieces[] = {"a", "~", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                          "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc2", "\xe2\x82", "\xff"};
  std::mt19937_64 rng(17);
  int valid_seen = 0;
  for (int round = 0; round < 100000; ++round) {
    std::string s;
    size_t n = rng() % 60;
    // Mostly well-formed pieces, so that long valid texts occur too.
    bool clean = rng() % 2;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % (clean ? 6 : std::size(pieces))];
    bool want = valid_by_decode(s);
    valid_seen += want;
    ASSERT_EQ(valid(s), want) << "round " << round;
  }
  EXPECT_GT(valid_seen, 40000);  // both answers were exercised
}

}  // namespace
}  // namespace orvdb::utf8
