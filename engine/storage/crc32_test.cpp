// The block file's CRC-32 against zlib's: every length around the folding's
// 16- and 64-byte steps, every alignment, long buffers, and extension of a
// running value.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "engine/storage/format.h"

namespace orvdb::format {
namespace {

// zlib's CRC; a null buffer would reset it, so an empty span passes a
// pointer of its own.
uint32_t zlib_crc(uint32_t crc, std::span<const uint8_t> s) {
  static const uint8_t none = 0;
  return static_cast<uint32_t>(::crc32_z(crc, s.empty() ? &none : s.data(), s.size()));
}

std::vector<uint8_t> noise(size_t n) {
  std::vector<uint8_t> out(n);
  uint64_t x = 88172645463325252ULL;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

TEST(Crc32, EqualsZlibAtEveryLengthAndAlignment) {
  const std::vector<uint8_t> bytes = noise(70000);
  for (size_t len = 0; len < 600; ++len) {
    for (size_t off : {0, 1, 5, 8}) {
      const std::span<const uint8_t> s(bytes.data() + off, len);
      ASSERT_EQ(crc32(s), zlib_crc(0, s)) << len << "@" << off;
    }
  }
  for (size_t len : {4095, 4096, 4097, 65536, 69999}) {
    const std::span<const uint8_t> s(bytes.data(), len);
    EXPECT_EQ(crc32(s), zlib_crc(0, s)) << len;
  }
  // All ones and all zeros, where a wrong constant shows first.
  const std::vector<uint8_t> ones(1000, 0xFF), zeros(1000, 0);
  EXPECT_EQ(crc32(ones), zlib_crc(0, ones));
  EXPECT_EQ(crc32(zeros), zlib_crc(0, zeros));
}

TEST(Crc32, ExtendsARunningValue) {
  const std::vector<uint8_t> bytes = noise(5000);
  const std::span<const uint8_t> all(bytes);
  for (size_t cut : {0, 1, 63, 64, 100, 4999, 5000}) {
    EXPECT_EQ(crc32_extend(crc32(all.first(cut)), all.subspan(cut)), crc32(all)) << cut;
    EXPECT_EQ(crc32_extend(0x12345678u, all.first(cut)), zlib_crc(0x12345678u, all.first(cut))) << cut;
  }
}

}  // namespace
}  // namespace orvdb::format
