/*
 * Pins the on-disk format to literal bytes and error texts, then checks the two CRC families
 * beneath it. The superblock and block header tests pack a known value, compare it with fixed hex,
 * unpack it, and then damage single bytes to see which check refuses them. The expected bytes are
 * written out by hand because a round trip alone would still pass if packing and unpacking changed
 * together. The CRC-32C tests hold the table, hardware and dispatching versions against the
 * bitwise one, and check that a sum can be continued across a cut.
 */
#include "engine/storage/format.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/storage/crc32c.h"
#include "testing/testing.h"

namespace orvdb::format {
namespace {

using orvtest::bytes;
using orvtest::hex;
using orvtest::unhex;

// Most fields have distinct bytes, so a swapped field or byte order shows up in the hex. The
// commit boundary 8232 is 8192 + 32 + 8: one block with an eight-byte payload, at 28 20 in the
// slot.
SuperState sample_state() {
  SuperState s;
  s.generation = 1;
  s.checkpoint = 0x1122334455667788;
  s.commit_boundary = 8232;
  s.next_block_id = 3;
  s.created_ns = 1700000000000000000;
  s.committed_ns = 1700000000123456789;
  s.reserved = 0xDEADBEEF;
  s.dir_root = 0x0102030405060708;
  return s;
}

// The error is read only when the result failed, so the text can be streamed into any assertion.
std::string error_text(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

TEST(Superblock, ExactBytes) {
  std::vector<uint8_t> b = pack_super(sample_state());
  ASSERT_EQ(b.size(), 4096u);
  // Fixed head, the fields at 16..75 (root at 68, not 72), zeros, CRC-32 at 4092.
  EXPECT_EQ(hex({b.begin(), b.begin() + 76}),
            "4f52564442001c0200001c0000100000"
            "0100000000000000"
            "8877665544332211"
            "2820000000000000"
            "0300000000000000"
            "00002a36fe9c9717"
            "15cd853dfe9c9717"
            "efbeadde"
            "0807060504030201");
  // The last field starts at 68 and takes eight bytes, so the unused area begins at 76.
  EXPECT_TRUE(std::all_of(b.begin() + 76, b.begin() + 4092, [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(hex({b.begin() + 4092, b.end()}), "5a6722b0");
  EXPECT_EQ(pack_super(sample_state()), b);  // same state, same bytes
}

TEST(Superblock, RoundTrip) {
  auto r = unpack_super(pack_super(sample_state()));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, sample_state());
  EXPECT_EQ(r->dir_root, 0x0102030405060708u);
}

// Re-seals a modified slot so that only its content is judged.
std::vector<uint8_t> reseal(std::vector<uint8_t> b) {
  // The CRC covers the first 4092 bytes and so never includes the field it replaces. The slot is
  // passed by value, which leaves the caller's copy alone.
  put_u32(b.data() + 4092, crc32({b.data(), 4092}));
  return b;
}

// The cases follow the order of checks in unpack_super: size, CRC, signature, slot size. Those
// meant to get past the CRC must be resealed, or they would all report a CRC mismatch.
TEST(Superblock, Refusals) {
  const std::vector<uint8_t> good = pack_super(sample_state());
  struct Case {
    const char* name;
    std::vector<uint8_t> slot;
    std::string message;
  };
  using namespace std::string_literals;
  std::vector<Case> cases;
  cases.push_back({"short", std::vector<uint8_t>(good.begin(), good.end() - 1), "superblock incomplete"});
  cases.push_back({"long", [&] { auto b = good; b.push_back(0); return b; }(), "superblock incomplete"});
  // Byte 100 holds no field, but the CRC covers it all the same.
  cases.push_back({"tail byte, old CRC", [&] { auto b = good; b[100] = 1; return b; }(), "superblock CRC mismatch"});
  cases.push_back({"CRC byte", [&] { auto b = good; b[4095] ^= 1; return b; }(), "superblock CRC mismatch"});
  cases.push_back({"old version", [&] { auto b = good; b[6] = 27; b[7] = 9; return reseal(b); }(),
                   "wrong Orvdb format ORVDB 0.27.9, expected 0.28.2"});
  // The message names only the first eight bytes, so a difference in the reserved or format number
  // field gives the same version on both sides.
  cases.push_back({"reserved", [&] { auto b = good; b[8] = 1; return reseal(b); }(),
                   "wrong Orvdb format ORVDB 0.28.2, expected 0.28.2"});
  cases.push_back({"format number", [&] { auto b = good; b[10] = 27; return reseal(b); }(),
                   "wrong Orvdb format ORVDB 0.28.2, expected 0.28.2"});
  // Without the magic, the eight bytes are shown as text, version bytes included. The s suffix
  // keeps the expected string from ending at its zero byte.
  cases.push_back({"magic", [&] { auto b = good; b[0] = 'X'; return reseal(b); }(),
                   "wrong Orvdb format XRVDB\x00\x1c\x02, expected 0.28.2"s});
  cases.push_back({"size 8192", [&] { auto b = good; put_u32(b.data() + 12, 8192); return reseal(b); }(),
                   "unknown superblock size"});
  for (const Case& c : cases) {
    auto r = unpack_super(c.slot);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), error::Kind::Corruption) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// Bytes 76 and 4091 are the two ends of the unused area. Their content is ignored on reading and
// is not kept in SuperState, so packing the state again writes zeros there.
TEST(Superblock, NonzeroTailWithMatchingCrcIsAccepted) {
  auto b = pack_super(sample_state());
  b[76] = 0x55;
  b[4091] = 0xAA;
  auto r = unpack_super(reseal(b));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, sample_state());
}

TEST(FormatName, Signatures) {
  EXPECT_EQ(format_name(unhex("4f52564442001b09")), "ORVDB 0.27.9");
  // Digits in all three version places: read as text.
  EXPECT_EQ(format_name(bytes("ORVDB123")), "ORVDB123");
  EXPECT_EQ(format_name(bytes("SQLite f")), "SQLite f");
  // The byte ff is not valid UTF-8 and becomes U+FFFD. The literal is split because the letters A
  // to F would otherwise be read as part of the hex escape.
  EXPECT_EQ(format_name(unhex("ff41424344454647")), "\xEF\xBF\xBD" "ABCDEFG");
}

TEST(BlockHeader, ExactBytes) {
  // Kind 13 appears as 0d at byte 5 and the length 12 as 0c at byte 16; the last four bytes are
  // the header's own CRC.
  auto h = pack_block_header(kSystemRecord, 1, bytes("hello world!"), 0);
  EXPECT_EQ(hex({h.begin(), h.end()}), "4f52424c100d000001000000000000000c000000000000006dc2b4038fd4c402");
  // An empty payload has CRC 0, so bytes 16 to 27, length and CRC together, are all zero.
  auto h2 = pack_block_header(kSparse, 0x0102030405060708, {}, kFlagLaneNR);
  EXPECT_EQ(hex({h2.begin(), h2.end()}), "4f52424c100a010008070605040302010000000000000000000000008f2633f3");
  // From a length and CRC computed over parts.
  uint32_t crc = crc32_extend(crc32(bytes("hello ")), bytes("world!"));
  EXPECT_EQ(pack_block_header(BlockHeader{kSystemRecord, 0, 1, 12, crc}), h);
  // An empty part between two others leaves the running CRC as it was.
  uint32_t with_empty = crc32_extend(crc32_extend(crc32(bytes("hello ")), {}), bytes("world!"));
  EXPECT_EQ(with_empty, crc);
}

TEST(BlockHeader, Unpack) {
  auto h = pack_block_header(kData, 77, bytes("abc"), kFlagLaneNR);
  auto r = unpack_block_header(h);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->kind, kData);
  EXPECT_EQ(r->flags, kFlagLaneNR);
  EXPECT_EQ(r->block_id, 77u);
  EXPECT_EQ(r->payload_len, 3u);
  EXPECT_EQ(r->payload_crc, crc32(bytes("abc")));
}

TEST(BlockHeader, Refusals) {
  const auto good = pack_block_header(kData, 5, bytes("payload"), 0);
  // Changes one byte and leaves the header CRC as it was. A value that passes the magic, version
  // and kind checks, such as kSparse, must therefore be caught by the CRC.
  auto with = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> b(good.begin(), good.end());
    b[at] = v;
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {std::vector<uint8_t>(good.begin(), good.end() - 1), "block header incomplete"},
      {with(0, 'X'), "block header magic/version/type invalid"},
      {with(4, 15), "block header magic/version/type invalid"},
      // Kind 0 and 16 are refused before the CRC is looked at.
      {with(5, 0), "block header magic/version/type invalid"},
      {with(5, 16), "block header magic/version/type invalid"},
      {with(5, kSparse), "block header CRC mismatch"},
      {with(8, 6), "block header CRC mismatch"},
      {with(30, good[30] ^ 1), "block header CRC mismatch"},
  };
  for (const Case& c : cases) {
    auto r = unpack_block_header(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(BlockHeader, BlockEndRoundsToEight) {
  // 8192 + 32 + 8 is 8232, already a multiple of 8. One more payload byte gives 8233, which rounds
  // up to 8240.
  EXPECT_EQ(block_end(8192, 8), 8232u);
  EXPECT_EQ(block_end(8192, 9), 8240u);
  EXPECT_EQ(block_end(8192, 0), 8224u);
  EXPECT_EQ(block_end(8232, 1), 8272u);
  // Adding the header still fits here; it is adding the payload length that overflows.
  EXPECT_EQ(block_end(UINT64_MAX - 40, 100), UINT64_MAX & ~uint64_t{7});  // saturates, no wrap
}

TEST(SealedPrefix, ExactBytesAndCheck) {
  std::vector<uint8_t> buf = bytes("SP28\x01\x02\x03");
  EXPECT_EQ(seal_prefix(buf), 7u);
  EXPECT_EQ(hex(buf), "53503238010203d4152696");
  buf.push_back(0x99);  // the payload continues
  // The caller must know the prefix length, here 7; the check then moves pos to the first byte
  // after the CRC, where 0x99 stands.
  size_t pos = 7;
  ASSERT_TRUE(check_prefix_crc(buf, pos));
  EXPECT_EQ(pos, 11u);
}

TEST(SealedPrefix, EmptyPrefixSealsZero) {
  std::vector<uint8_t> buf;
  EXPECT_EQ(seal_prefix(buf), 0u);
  EXPECT_EQ(hex(buf), "00000000");
  size_t pos = 0;
  ASSERT_TRUE(check_prefix_crc(buf, pos));
  EXPECT_EQ(pos, 4u);
}

// The prefix is 9 bytes, so the sealed buffer has 13. Position 10 leaves only 3 bytes for the CRC,
// while position 8 leaves 5 and fails on the value instead.
TEST(SealedPrefix, Refusals) {
  std::vector<uint8_t> buf = bytes("D28D-head");
  seal_prefix(buf);
  struct Case {
    std::vector<uint8_t> payload;
    size_t pos;
    const char* message;
  } cases[] = {
      {std::vector<uint8_t>(buf.begin(), buf.end() - 1), 9, "block prefix checksum incomplete"},
      {buf, 10, "block prefix checksum incomplete"},
      {buf, 100, "block prefix checksum incomplete"},
      {buf, SIZE_MAX - 2, "block prefix checksum incomplete"},  // pos + 4 overflows
      {[&] { auto b = buf; b[0] ^= 1; return b; }(), 9, "block prefix checksum mismatch"},
      {[&] { auto b = buf; b[12] ^= 1; return b; }(), 9, "block prefix checksum mismatch"},
      {buf, 8, "block prefix checksum mismatch"},
  };
  for (const Case& c : cases) {
    size_t pos = c.pos;
    auto r = check_prefix_crc(c.payload, pos);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(pos, c.pos);  // unchanged on failure
  }
}

TEST(Crc32c, Vectors) {
  using container::crc32c;
  using container::crc32c_bitwise;
  struct Case {
    std::vector<uint8_t> in;
    uint32_t want;
  } cases[] = {
      {{}, 0},
      {bytes("123456789"), 0xE3069283},
      {std::vector<uint8_t>(32, 0), 0x8A9136AA},
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {[] { std::vector<uint8_t> v(32); for (int i = 0; i < 32; ++i) v[i] = uint8_t(i); return v; }(), 0x46DD794E},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32c(c.in), c.want);
    EXPECT_EQ(crc32c_bitwise(c.in), c.want);
    // The portable version takes a running CRC as its first argument; 0 is the CRC of no bytes and
    // so starts a new sum.
    EXPECT_EQ(container::internal::crc32c_extend_portable(0, c.in.data(), c.in.size()), c.want);
  }
}

TEST(Crc32c, ImplementationsAgreeAtEveryLengthAndAlignment) {
  // The fixed seed gives the same data in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The 16 spare bytes leave room for the longest length, 4096, at the largest offset, 7.
  std::vector<uint8_t> data(4096 + 16);
  for (auto& b : data) b = uint8_t(rng());
  const bool hw = container::internal::crc32c_hw_available();
  for (size_t align = 0; align < 8; ++align) {
    // The lengths sit on and beside 8, 16, 32 and 64, where code that works in wider steps changes
    // over to its tail.
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 31, 32, 33, 63, 64, 65, 255, 1000, 4096}) {
      std::span<const uint8_t> s(data.data() + align, n);
      uint32_t want = container::crc32c_bitwise(s);
      EXPECT_EQ(container::internal::crc32c_extend_portable(0, s.data(), n), want) << align << "/" << n;
      // The hardware version is called only where it is reported as available; elsewhere the test
      // still covers the other versions.
      if (hw) {
        EXPECT_EQ(container::internal::crc32c_extend_hw(0, s.data(), n), want) << align << "/" << n;
      }
      EXPECT_EQ(container::crc32c(s), want);
    }
  }
  // Large random buffer, hardware against tables.
  std::vector<uint8_t> big(3 << 20);
  for (auto& b : big) b = uint8_t(rng());
  // The table version serves as the reference here, having been compared with the bitwise one at
  // the shorter lengths above.
  uint32_t table = container::internal::crc32c_extend_portable(0, big.data(), big.size());
  if (hw) {
    EXPECT_EQ(container::internal::crc32c_extend_hw(0, big.data(), big.size()), table);
  }
  EXPECT_EQ(container::crc32c(big), table);
}

TEST(Crc32c, ExtendEqualsWhole) {
  std::vector<uint8_t> all = bytes("The quick brown fox jumps over the lazy dog, twice over.");
  // The loop includes both ends, so an empty first part and an empty second part are tested as
  // well.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    std::span<const uint8_t> s(all);
    uint32_t part = container::crc32c(s.first(cut));
    EXPECT_EQ(container::crc32c_extend(part, s.subspan(cut)), container::crc32c(all));
    EXPECT_EQ(container::internal::crc32c_extend_portable(part, s.data() + cut, all.size() - cut),
              container::crc32c(all));
  }
}

TEST(Crc32, IeeeVector) {
  // The same input gives 0xE3069283 under CRC-32C, so this would fail if the two polynomials were
  // mixed up.
  EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

}  // namespace
}  // namespace orvdb::format
