/*
 * Turns superblocks and block headers into disk bytes and back, and seals payload prefixes.
 * Packing writes fields at fixed offsets into a zeroed buffer and adds the CRC last; unpacking
 * returns a whole struct once each check has passed, or else a Corruption error. Superblocks and
 * block headers carry a crc32, sealed prefixes a crc32c. An offset changed in a pack function must
 * change in its unpack partner too.
 */
#include "engine/storage/format.h"

#include <cstring>
#include <limits>

#include "engine/storage/crc32c.h"
#include "engine/value/utf8.h"

namespace orvdb::format {

namespace {

constexpr uint8_t kMagic[5] = {'O', 'R', 'V', 'D', 'B'};
constexpr uint8_t kBlockMagic[4] = {'O', 'R', 'B', 'L'};

Result<BlockHeader> corrupt_header(const char* m) { return fail(error::Kind::Corruption, m); }

}  // namespace

bool is_schema_kind(uint8_t kind) noexcept {
  return kind == kRealmDef || kind == kShapeDef || kind == kIndexDef || kind == kExtensionDef || kind == kLayoutDef ||
         kind == kMathLayout;
}

std::vector<uint8_t> pack_super(const SuperState& s) {
  // The zero fill settles bytes 76 to 4091, which no field covers, so equal states give equal
  // slots.
  std::vector<uint8_t> b(kSuperSize, 0);
  uint8_t* p = b.data();
  std::memcpy(p, kMagic, 5);
  p[5] = kVersion[0];
  p[6] = kVersion[1];
  p[7] = kVersion[2];
  put_u16(p + 8, 0);
  put_u16(p + 10, kFormatNumber);
  put_u32(p + 12, static_cast<uint32_t>(kSuperSize));
  put_u64(p + 16, s.generation);
  put_u64(p + 24, s.checkpoint);
  put_u64(p + 32, s.commit_boundary);
  put_u64(p + 40, s.next_block_id);
  put_u64(p + 48, s.created_ns);
  put_u64(p + 56, s.committed_ns);
  put_u32(p + 64, s.reserved);
  // Offset 68 is not a multiple of 8, which put_u64 allows because it writes single bytes.
  put_u64(p + 68, s.dir_root);
  put_u32(p + 4092, crc32({p, 4092}));
  return b;
}

Result<SuperState> unpack_super(std::span<const uint8_t> slot) {
  if (slot.size() != kSuperSize) return fail(error::Kind::Corruption, "superblock incomplete");
  const uint8_t* p = slot.data();
  // The CRC comes before the signature, so a damaged slot reports a CRC mismatch and the
  // wrong-format message is left for intact slots.
  if (get_u32(p + 4092) != crc32({p, 4092})) return fail(error::Kind::Corruption, "superblock CRC mismatch");
  bool sig_ok = std::memcmp(p, kMagic, 5) == 0 && p[5] == kVersion[0] && p[6] == kVersion[1] && p[7] == kVersion[2];
  if (get_u16(p + 8) != 0 || !sig_ok || get_u16(p + 10) != kFormatNumber)
    return fail(error::Kind::Corruption,
                "wrong Orvdb format " + format_name({p, 8}) + ", expected " + std::string(kVersionText));
  if (get_u32(p + 12) != kSuperSize) return fail(error::Kind::Corruption, "unknown superblock size");
  SuperState s;
  s.generation = get_u64(p + 16);
  s.checkpoint = get_u64(p + 24);
  s.commit_boundary = get_u64(p + 32);
  s.next_block_id = get_u64(p + 40);
  s.created_ns = get_u64(p + 48);
  s.committed_ns = get_u64(p + 56);
  s.reserved = get_u32(p + 64);
  s.dir_root = get_u64(p + 68);
  return s;
}

std::array<uint8_t, kHeaderSize> pack_block_header(const BlockHeader& h) {
  std::array<uint8_t, kHeaderSize> b{};
  uint8_t* p = b.data();
  std::memcpy(p, kBlockMagic, 4);
  p[4] = kHeaderVersion;
  p[5] = h.kind;
  put_u16(p + 6, h.flags);
  put_u64(p + 8, h.block_id);
  put_u64(p + 16, h.payload_len);
  put_u32(p + 24, h.payload_crc);
  put_u32(p + 28, crc32({p, kHeaderSize}));  // computed while the field is still zero
  return b;
}

std::array<uint8_t, kHeaderSize> pack_block_header(uint8_t kind, uint64_t block_id, std::span<const uint8_t> payload,
                                                   uint16_t flags) {
  return pack_block_header(BlockHeader{kind, flags, block_id, payload.size(), crc32(payload)});
}

Result<BlockHeader> unpack_block_header(std::span<const uint8_t> bytes) {
  if (bytes.size() != kHeaderSize) return corrupt_header("block header incomplete");
  const uint8_t* p = bytes.data();
  // The upper limit is the last BlockKind; a new kind 16 would be refused here until it is raised.
  if (std::memcmp(p, kBlockMagic, 4) != 0 || p[4] != kHeaderVersion || p[5] < 1 || p[5] > 15)
    return corrupt_header("block header magic/version/type invalid");
  BlockHeader h;
  h.kind = p[5];
  h.flags = get_u16(p + 6);
  h.block_id = get_u64(p + 8);
  h.payload_len = get_u64(p + 16);
  h.payload_crc = get_u32(p + 24);
  // The stored CRC was computed with bytes 28 to 31 zero, so they are cleared in a copy before the
  // comparison.
  std::array<uint8_t, kHeaderSize> z;
  std::memcpy(z.data(), p, kHeaderSize);
  put_u32(z.data() + 28, 0);
  if (crc32(z) != get_u32(p + 28)) return corrupt_header("block header CRC mismatch");
  return h;
}

uint64_t block_end(uint64_t offset, uint64_t payload_len) noexcept {
  // This is 2^64 - 8. A sum up to it can take the + 7 below without wrapping; a larger one returns
  // it.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max() & ~uint64_t{7};
  uint64_t e = offset;
  if (__builtin_add_overflow(e, uint64_t{kHeaderSize}, &e) || __builtin_add_overflow(e, payload_len, &e) ||
      e > kMax)
    return kMax;
  return (e + 7) & ~uint64_t{7};
}

size_t seal_prefix(std::vector<uint8_t>& buf) {
  size_t at = buf.size();
  // Taken before the resize, so the CRC does not cover its own four bytes.
  uint32_t c = container::crc32c(buf);
  buf.resize(at + 4);
  put_u32(buf.data() + at, c);
  return at;
}

Result<void> check_prefix_crc(std::span<const uint8_t> payload, size_t& pos) {
  size_t n = pos;
  // The first test keeps the unsigned subtraction from wrapping, and subtracting avoids n + 4,
  // which could overflow.
  if (n > payload.size() || payload.size() - n < 4)
    return fail(error::Kind::Corruption, "block prefix checksum incomplete");
  if (get_u32(payload.data() + n) != container::crc32c(payload.first(n)))
    return fail(error::Kind::Corruption, "block prefix checksum mismatch");
  pos = n + 4;
  return {};
}

std::string format_name(std::span<const uint8_t> bytes) {
  auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  // Raw version bytes 00 1b 09 print as 0.27.9. Three ASCII digits, fewer than eight bytes or
  // another magic go to the text path.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kMagic, 5) == 0 &&
      !(digit(bytes[5]) && digit(bytes[6]) && digit(bytes[7])))
    return "ORVDB " + std::to_string(bytes[5]) + "." + std::to_string(bytes[6]) + "." + std::to_string(bytes[7]);
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace orvdb::format
