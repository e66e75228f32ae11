// What a database handle has learned about the blocks of its file, keyed by
// block file offset: whole payloads of blocks that were read (served again
// without file access or checksum), the set of blocks whose payload checksum
// passed (VerifiedSet), and the header facts of verified blocks, so that a
// later read of part of a large block can go straight to the file.
//
// The cache decides which large blocks deserve to be held whole (an
// admission level that rises when promoted blocks are evicted unused and
// falls when they are used a lot), evicts least recently used payloads under
// a byte budget, and forgets everything from an offset on when the file is
// cut back.
//
// Not synchronised: it lives in the handle's cache set and is touched only
// under that set's lock (mempot.h). Payloads are shared and immutable; a
// reader may keep one after the lock is released and after eviction. Every
// byte count below is kept up to date, so reading one is O(1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace orvdb::db::blockcache {

using Payload = std::shared_ptr<const std::vector<uint8_t>>;

// Bookkeeping charged per cached payload on top of its length.
inline constexpr uint64_t kBlockOverhead = 112;
// Bound of the verified set's accounted bytes.
inline constexpr uint64_t kVerifiedBytesMax = 64ull << 20;
// Bound of the remembered-header map; reaching it drops the older half.
inline constexpr size_t kRememberedMax = 49152;
inline constexpr uint32_t kLevelMax = 16;

// The header facts of a verified block.
struct BlockFacts {
  uint64_t offset = 0;
  uint64_t block_id = 0;
  uint64_t payload_len = 0;
  uint16_t flags = 0;
  uint8_t kind = 0;
};

struct CachedBlock {
  Payload payload;
  uint64_t tick = 0;
  uint32_t hits = 0;  // saturating
  bool admitted = false;  // entered on a promotion hint
};

struct VerifiedBlock {
  uint64_t payload_len = 0;
  uint64_t block_id = 0;
  uint16_t flags = 0;
  uint8_t kind = 0;
  uint64_t tick = 0;
  uint32_t hits = 0;  // saturating
};

// Verified block offsets, grouped in chunks of 1 MiB of file: a sorted list
// of 8-byte slots while sparse, a 16 KiB bitmap above 4096 marks.
class VerifiedSet {
 public:
  static constexpr uint64_t kChunkOverhead = 48;
  static constexpr size_t kListMax = 4096;
  static constexpr size_t kBitmapWords = 2048;
  static constexpr uint64_t kBitmapBytes = kBitmapWords * 8;

  struct Chunk {
    std::vector<uint32_t> list;                    // sorted slots, while bits is null
    std::unique_ptr<uint64_t[]> bits;              // kBitmapWords words
    bool is_bitmap() const noexcept { return bits != nullptr; }
  };

  static uint64_t chunk_of(uint64_t offset) noexcept { return offset >> 20; }
  static uint32_t slot_of(uint64_t offset) noexcept { return static_cast<uint32_t>((offset >> 3) & 0x1FFFF); }

  bool contains(uint64_t offset) const;
  // Adds the mark of an offset that is a multiple of 8 (others are ignored),
  // then drops the oldest chunks while more than 64 MiB are accounted.
  void insert(uint64_t offset);
  void remove(uint64_t offset);
  void drop_chunk(uint64_t chunk);
  // Removes every mark at an offset >= from.
  void invalidate_from(uint64_t from);

  uint64_t count() const noexcept { return count_; }
  uint64_t bytes() const noexcept { return bytes_; }
  size_t chunk_count() const noexcept { return chunks_.size(); }
  // Chunk numbers, oldest first.
  const std::deque<uint64_t>& order() const noexcept { return order_; }
  const Chunk* chunk(uint64_t n) const;

 private:
  static uint64_t chunk_bytes(const Chunk& c) noexcept;
  static uint64_t chunk_marks(const Chunk& c) noexcept;

  std::unordered_map<uint64_t, Chunk> chunks_;
  std::deque<uint64_t> order_;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
};

// The bytes a reader gets for a block or part of one: a private buffer, or a
// window into a shared cached payload.
class BlockBytes {
 public:
  BlockBytes() = default;
  static BlockBytes owned(std::vector<uint8_t> bytes);
  // The window is clipped to the payload, so it always lies inside it.
  static BlockBytes view(Payload payload, uint64_t start, uint64_t len);

  std::span<const uint8_t> bytes() const noexcept;
  size_t size() const noexcept { return len_; }
  bool is_shared() const noexcept { return shared_ != nullptr; }

 private:
  std::vector<uint8_t> own_;
  Payload shared_;
  size_t start_ = 0;
  size_t len_ = 0;
};

// How to read a block that is not cached.
struct Access {
  enum Kind : uint8_t {
    load,       // not verified: read the header and verify the whole block
    partial,    // verified, length known: read only the bytes needed
    load_whole, // verified and asked for often: read it whole and insert it
    unknown,    // verified, header facts forgotten: read the header, remember
  };
  Kind kind = load;
  uint64_t payload_len = 0;  // for partial and load_whole
  bool operator==(const Access&) const = default;
};

class BlockCache {
 public:
  // The hit threshold of a payload of length len, and four times it (both
  // capped at the largest 32-bit value).
  static uint32_t hit_threshold(uint64_t len) noexcept;
  static uint32_t fourfold_threshold(uint64_t len) noexcept;

  // The cached payload, or null.
  Payload get(uint64_t offset);
  Access partial(uint64_t offset, uint64_t max_cacheable);
  // Caches a whole payload when it fits the budget, evicting the least
  // recently used ones down to three quarters of it first. True when cached.
  bool insert(uint64_t offset, Payload payload, uint64_t budget);
  // Evicts least recently used payloads until bytes_used() <= target;
  // returns the bytes freed.
  uint64_t evict_to(uint64_t target);
  void mark_verified(const BlockFacts& facts);
  void remember(const BlockFacts& facts);
  void invalidate_from(uint64_t offset);
  // Drops everything known about one block, so that its next access reads
  // and verifies it again.
  void forget(uint64_t offset);
  // Empties the remembered-header map.
  void forget_headers();

  uint64_t bytes_used() const noexcept { return bytes_used_; }
  size_t cached_count() const noexcept { return blocks_.size(); }
  size_t remembered_count() const noexcept { return verified_.size(); }
  const VerifiedBlock* remembered(uint64_t offset) const;
  const CachedBlock* cached(uint64_t offset) const;
  VerifiedSet& verified_set() noexcept { return vset_; }
  const VerifiedSet& verified_set() const noexcept { return vset_; }

  uint64_t clock() const noexcept { return clock_; }
  uint64_t hits() const noexcept { return hits_; }
  uint64_t partials() const noexcept { return partials_; }
  uint64_t evictions() const noexcept { return evictions_; }
  uint32_t level() const noexcept { return level_; }

 private:
  void drop_cached(std::unordered_map<uint64_t, CachedBlock>::iterator it);
  // Evicts in tick order until bytes_used_ <= target; `in_insert` lets
  // unused promoted blocks raise the admission level.
  uint64_t evict_lru(uint64_t target, bool in_insert);

  std::unordered_map<uint64_t, CachedBlock> blocks_;
  uint64_t bytes_used_ = 0;
  std::unordered_map<uint64_t, VerifiedBlock> verified_;
  VerifiedSet vset_;
  uint64_t clock_ = 0;
  uint64_t hits_ = 0;
  uint64_t partials_ = 0;
  uint64_t evictions_ = 0;
  uint32_t level_ = 0;
  bool hint_ = false;
  uint64_t hint_offset_ = 0;
};

}  // namespace orvdb::db::blockcache
