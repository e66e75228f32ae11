#include "engine/storage/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <vector>

namespace orvdb::container {
namespace {

using internal::crc32c_extend_hw;
using internal::crc32c_extend_portable;
using internal::crc32c_extend_streams;

// The three-stream form works in rounds of 3 x 8 KiB and 3 x 256 bytes and
// joins the streams at the end of each: lengths on and around those edges,
// and random ones, at every alignment of the start, and continuing a running
// CRC, all against the bitwise reference.
TEST(Crc32cStreams, MatchesBitwiseAtEdgesRandomLengthsAndAlignments) {
  if (!internal::crc32c_streams_available()) GTEST_SKIP() << "no CRC and carry-less multiply instructions";
  std::mt19937_64 rng(21);
  std::vector<uint8_t> data((3 << 15) + 64);
  for (auto& b : data) b = static_cast<uint8_t>(rng());

  std::vector<size_t> lengths = {0, 1, 7, 8, 15, 16, 767, 768, 769, 775, 776, 1535, 1536, 1543,
                                 24575, 24576, 24577, 24576 + 768, 24576 + 769, 49152, 49152 + 7, 3 << 15};
  for (int i = 0; i < 200; ++i) lengths.push_back(static_cast<size_t>(rng() % (3 << 15)));

  for (size_t n : lengths) {
    size_t align = static_cast<size_t>(rng() % 64);
    std::span<const uint8_t> s(data.data() + align, n);
    uint32_t want = crc32c_bitwise(s);
    ASSERT_EQ(crc32c_extend_streams(0, s.data(), n), want) << "length " << n << " at +" << align;
    ASSERT_EQ(crc32c(s), want) << "length " << n << " at +" << align;
    // Continuing from a cut anywhere gives the CRC of the whole.
    size_t cut = n ? static_cast<size_t>(rng() % (n + 1)) : 0;
    uint32_t head = crc32c_bitwise(s.first(cut));
    ASSERT_EQ(crc32c_extend_streams(head, s.data() + cut, n - cut), want) << "length " << n << " cut " << cut;
  }
}

// Every implementation the CPU offers gives the same value; crc32c() is one
// of them.
TEST(Crc32cStreams, AllImplementationsAgreeOnLargeBuffers) {
  std::mt19937_64 rng(5);
  std::vector<uint8_t> big((1 << 20) + 13);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  for (size_t off : {0, 1, 3, 8, 13}) {
    const uint8_t* p = big.data() + off;
    size_t n = big.size() - off;
    uint32_t want = crc32c_extend_portable(0, p, n);
    EXPECT_EQ(crc32c({p, n}), want);
    if (internal::crc32c_hw_available()) {
      EXPECT_EQ(crc32c_extend_hw(0, p, n), want);
    }
    if (internal::crc32c_streams_available()) {
      EXPECT_EQ(crc32c_extend_streams(0, p, n), want);
    }
  }
}

// The register over a ‖ b from the registers over a and over b, the rule
// that joins the streams, checked with the portable code for any split.
TEST(Crc32cStreams, ShiftJoinsTwoRegisters) {
  std::mt19937_64 rng(9);
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // The raw register after `n` bytes from start register r.
  auto reg = [&](uint32_t r, const uint8_t* p, size_t n) { return ~crc32c_extend_portable(~r, p, n); };
  for (size_t cut : {0, 1, 5, 8, 100, 2500, 4999, 5000}) {
    uint32_t start = static_cast<uint32_t>(rng());
    uint32_t a = reg(start, data.data(), cut);
    uint32_t b = reg(0, data.data() + cut, data.size() - cut);
    EXPECT_EQ(internal::crc32c_shift(a, data.size() - cut) ^ b, reg(start, data.data(), data.size())) << cut;
  }
  EXPECT_EQ(internal::crc32c_shift(0x12345678u, 0), 0x12345678u);
}

}  // namespace
}  // namespace orvdb::container
