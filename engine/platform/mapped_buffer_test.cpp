/*
 * Checks that the buffer fills to its exact capacity at one address, refuses an append that does
 * not fit without changing anything, and keeps the remaining bytes through truncation and moves.
 * Contents come from counting sequences, so a byte's value shows which append wrote it and at what
 * offset.
 */
#include "engine/platform/mapped_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>


namespace orvdb::platform {
namespace {

// Counts up from start and wraps after 255, so ramp(5, 200) is 200, 201, 202, 203, 204.
std::vector<uint8_t> ramp(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(MappedBuffer, FillsToItsCapacityAndRefusesMoreWithoutChange) {
  MappedBuffer b(3 * 4096);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), nullptr);  // nothing mapped before the first byte
  ASSERT_TRUE(b.append(ramp(4096, 1)));
  const uint8_t* at = b.data();
  ASSERT_TRUE(b.append(ramp(2 * 4096, 7)));
  EXPECT_EQ(b.data(), at);  // never moves while it fills
  EXPECT_EQ(b.size(), 3u * 4096);

  auto over = b.append(ramp(1, 0));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), error::Kind::Value);
  EXPECT_EQ(b.size(), 3u * 4096);
  const auto head = ramp(4096, 1), tail = ramp(2 * 4096, 7);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.data()));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), b.data() + 4096));
}

TEST(MappedBuffer, TruncateClearAndMoveKeepTheBytesThatRemain) {
  MappedBuffer a(1 << 20);
  ASSERT_TRUE(a.append(ramp(1000, 0)));
  a.truncate(2000);  // beyond the end: nothing changes
  EXPECT_EQ(a.size(), 1000u);
  a.truncate(10);
  // The append continues at the truncated end: 0 to 9 stay, and 200 to 204 land at offsets 10 to
  // 14.
  ASSERT_TRUE(a.append(ramp(5, 200)));
  ASSERT_EQ(a.size(), 15u);
  EXPECT_EQ(a.data()[9], 9);
  EXPECT_EQ(a.data()[10], 200);

  MappedBuffer b = std::move(a);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  ASSERT_EQ(b.size(), 15u);
  EXPECT_EQ(b.data()[14], 204);
  // The moved-from buffer maps anew when used again.
  ASSERT_TRUE(a.append(ramp(3, 50)));
  EXPECT_EQ(a.data()[2], 52);

  // Move assignment into a buffer that still holds 15 bytes: the 3 new ones replace them.
  b = std::move(a);
  ASSERT_EQ(b.size(), 3u);
  b.clear();
  EXPECT_TRUE(b.empty());
  ASSERT_TRUE(b.append(ramp(1, 9)));
  EXPECT_EQ(b.data()[0], 9);
}

}  // namespace
}  // namespace orvdb::platform
