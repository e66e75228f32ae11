// Test helpers that build the payloads of data, sparse, delete and meta
// blocks with minimal valid contents, append them, and damage bytes of the
// file, for the tests of the block scan, registration and the load.
//
// Only for tests. Payload builders never fail; their output is what the
// writers of these blocks put on disk (tag, varuints, sealed prefix, and for
// DATA the offset table and one byte per record).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/storage/db.h"
#include "engine/storage/db_payloads_testutil.h"
#include "engine/storage/format.h"
#include "engine/value/nat.h"
#include "engine/value/varint.h"

namespace orvdb::db_test {

// Appends one block through the handle. Returns (offset, block id).
inline std::pair<uint64_t, uint64_t> add(db::StorageDb& db, uint8_t kind, const std::vector<uint8_t>& payload,
                                         uint16_t flags = 0) {
  auto r = db.append_block_limit(kind, {std::span<const uint8_t>(payload)}, flags, std::nullopt);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : std::pair<uint64_t, uint64_t>{0, 0};
}

// Appends a block with a chosen id and kind (also ids and kinds the handle
// would never write), bypassing the handle's bookkeeping. Returns its offset.
inline uint64_t add_raw(db::StorageDb& db, uint8_t kind, uint64_t block_id, const std::vector<uint8_t>& payload,
                        uint16_t flags = 0) {
  uint64_t at = db.storage.len();
  auto header = format::pack_block_header(kind, block_id, payload, flags);
  EXPECT_TRUE(db.storage.append(header));
  EXPECT_TRUE(db.storage.append(payload));
  size_t pad = (8 - (format::kHeaderSize + payload.size()) % 8) % 8;
  EXPECT_TRUE(db.storage.append_zeros(pad));
  db.data_end = db.storage.len();
  if (block_id >= db.next_block_id) db.next_block_id = block_id + 1;
  return at;
}

// XORs one byte of the file (through the write buffer if needed): flushes the
// buffer, patches the byte in place and forgets cached blocks.
inline void flip_byte(db::StorageDb& db, uint64_t offset, uint8_t mask = 0x01) {
  ASSERT_TRUE(db.storage.flush());
  uint8_t b = 0;
  ASSERT_TRUE(db.storage.read_exact_at(offset, {&b, 1}));
  b ^= mask;
  ASSERT_TRUE(db.storage.write_file_at({&b, 1}, offset));
  if (db.caches) db::StorageDb::invalidate_blocks_from(*db.caches, format::kBlocksStart);
}

inline std::string message(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

}  // namespace orvdb::db_test
