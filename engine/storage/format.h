// Byte layout of the block file: the two superblock slots, the 32-byte block
// header, block kinds, padding, and CRC-32C-sealed payload prefixes.
//
// Pure encode/decode functions; no file I/O here. All integers on disk are
// little-endian. Layout:
//   [0, 4096) superblock slot 0, [4096, 8192) slot 1, blocks from 8192 on,
//   each block at a multiple of 8: 32-byte header, payload, 0-7 zero bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/value/error.h"

namespace orvdb::format {

inline constexpr size_t kSuperSize = 4096;
inline constexpr uint64_t kSlot0 = 0;
inline constexpr uint64_t kSlot1 = 4096;
inline constexpr uint64_t kBlocksStart = 8192;
inline constexpr size_t kHeaderSize = 32;
inline constexpr uint8_t kHeaderVersion = 16;
// Version 0.28.2, format number 28.
inline constexpr uint8_t kVersion[3] = {0, 28, 2};
inline constexpr uint16_t kFormatNumber = 28;
inline constexpr char kVersionText[] = "0.28.2";

// Block kinds. The schema kinds (1, 2, 3, 8, 9, 11) are never written into
// the file: appending one only marks the schema as changed.
enum BlockKind : uint8_t {
  kRealmDef = 1,
  kShapeDef = 2,
  kIndexDef = 3,
  kData = 4,
  kRecordDelete = 5,
  kCheckpoint = 6,
  kSecondaryRoot = 7,
  kExtensionDef = 8,
  kLayoutDef = 9,
  kSparse = 10,
  kMathLayout = 11,
  kDbConfig = 12,
  kSystemRecord = 13,
  kDirectory = 14,
  kSecondaryPages = 15,
};
bool is_schema_kind(uint8_t kind) noexcept;

// Header flag bit 0: the block belongs to lane NR (else NL).
inline constexpr uint16_t kFlagLaneNR = 1;

// A decoded superblock.
struct SuperState {
  uint64_t generation = 0;
  uint64_t checkpoint = 0;       // offset of the newest checkpoint block, 0 = none
  uint64_t commit_boundary = 0;  // committed file length, a multiple of 8
  uint64_t next_block_id = 0;
  uint64_t created_ns = 0;    // set once at creation
  uint64_t committed_ns = 0;  // time of this commit
  uint64_t dir_root = 0;      // offset of the newest directory root block, 0 = none
  uint32_t reserved = 0;      // copied unchanged by every commit
  bool operator==(const SuperState&) const = default;
};

// The 4096 bytes of one slot.
std::vector<uint8_t> pack_super(const SuperState& s);
// Corruption: "superblock incomplete", "superblock CRC mismatch",
// "wrong Orvdb format {name}, expected 0.28.2", "unknown superblock size".
Result<SuperState> unpack_super(std::span<const uint8_t> slot);

struct BlockHeader {
  uint8_t kind = 0;
  uint16_t flags = 0;
  uint64_t block_id = 0;
  uint64_t payload_len = 0;
  uint32_t payload_crc = 0;  // CRC-32 (IEEE) of the payload
};

std::array<uint8_t, kHeaderSize> pack_block_header(uint8_t kind, uint64_t block_id, std::span<const uint8_t> payload,
                                                   uint16_t flags);
// The same header from a payload length and CRC, for payloads written in parts.
std::array<uint8_t, kHeaderSize> pack_block_header(const BlockHeader& h);
// Checks magic, version, kind and header CRC; not the payload.
// Corruption: "block header incomplete", "block header magic/version/type
// invalid", "block header CRC mismatch".
Result<BlockHeader> unpack_block_header(std::span<const uint8_t> bytes);

// Where the next block starts: offset + 32 + payload length, rounded up to a
// multiple of 8. Saturates at the largest multiple of 8 instead of wrapping.
uint64_t block_end(uint64_t offset, uint64_t payload_len) noexcept;

// Appends the CRC-32C of the whole buffer (the prefix) and returns the offset
// at which it was written.
size_t seal_prefix(std::vector<uint8_t>& buf);
// pos = prefix length n; checks that payload[n, n+4) holds the CRC-32C of
// payload[0, n) and moves pos to n + 4. On failure pos is unchanged.
// Corruption: "block prefix checksum incomplete" / "block prefix checksum mismatch".
Result<void> check_prefix_crc(std::span<const uint8_t> payload, size_t& pos);

// A readable name of an 8-byte format signature for messages.
std::string format_name(std::span<const uint8_t> bytes);

// CRC-32 (IEEE, as zlib).
uint32_t crc32(std::span<const uint8_t> bytes) noexcept;
uint32_t crc32_extend(uint32_t crc, std::span<const uint8_t> bytes) noexcept;

// Little-endian helpers shared by the file formats of this directory.
inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

}  // namespace orvdb::format
