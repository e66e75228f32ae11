// Block reads: header and payload checks, once-only verification through the
// block cache, payload ranges, and the cache maintenance after a cut of the
// file's tail or a schema change.
//
// The caches' lock is taken for each look-up or insertion and released
// before every file read; each step looks again under the lock.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/db.h"

namespace orvdb::db {

namespace {

constexpr uint64_t kStreamChunk = 1u << 20;  // 1 MiB
constexpr uint64_t kStreamAbove = 8u << 20;  // payloads above this are streamed
constexpr uint64_t kMinBlockCap = 8u << 20;

blockcache::BlockFacts facts_of(const BlockInfo& info) {
  return blockcache::BlockFacts{info.offset, info.block_id, info.payload_len, info.flags, info.kind};
}

error::Error invalid_offset(uint64_t offset) {
  return error::Error::corruption("invalid block offset " + std::to_string(offset));
}

// Offset range of every read that starts from an offset.
Result<void> check_offset(uint64_t offset, uint64_t file_end) {
  if (offset < format::kBlocksStart || offset >= ~uint64_t{0} - format::kHeaderSize + 1 ||
      offset + format::kHeaderSize > file_end) {
    return fail(invalid_offset(offset));
  }
  return {};
}

error::Error payload_crc_mismatch(const BlockInfo& info) {
  return error::Error::corruption("block " + std::to_string(info.block_id) + ": payload CRC mismatch");
}

}  // namespace

uint64_t StorageDb::block_cache_cap() const noexcept {
  const uint64_t b = config.cache.block_cache_bytes;
  return std::min(b, std::max(b / 8, kMinBlockCap));
}

Result<BlockInfo> StorageDb::header_info(uint64_t offset, std::span<const uint8_t> header, uint64_t file_end) const {
  ORV_ASSIGN(format::BlockHeader h, format::unpack_block_header(header));
  // Saturates: an end past 64 bits lies past any file.
  const uint64_t end = format::block_end(offset, h.payload_len);
  if (end > file_end) {
    return fail(error::Error::corruption("block " + std::to_string(h.block_id) + ": end incomplete"));
  }
  BlockInfo info;
  info.offset = offset;
  info.block_id = h.block_id;
  info.payload_len = h.payload_len;
  info.end = end;
  info.payload_crc = h.payload_crc;
  info.flags = h.flags;
  info.kind = h.kind;
  return info;
}

Result<BlockInfo> StorageDb::read_header_at(uint64_t offset) const {
  const uint64_t file_end = storage.len();
  ORV_TRY(check_offset(offset, file_end));
  std::array<uint8_t, format::kHeaderSize> header{};
  ORV_TRY(storage.read_exact_at(offset, header));
  return header_info(offset, header, file_end);
}

Result<std::vector<uint8_t>> StorageDb::read_payload_checked(const BlockInfo& info) const {
  ORV_ASSIGN(std::vector<uint8_t> payload, storage.read_vec(info.offset + format::kHeaderSize, info.payload_len));
  if (format::crc32(payload) != info.payload_crc) return fail(payload_crc_mismatch(info));
  return payload;
}

Result<std::pair<BlockInfo, std::vector<uint8_t>>> StorageDb::read_block(uint64_t offset) const {
  ORV_ASSIGN(BlockInfo info, read_header_at(offset));
  ORV_ASSIGN(std::vector<uint8_t> payload, read_payload_checked(info));
  return std::pair{info, std::move(payload)};
}

namespace {

// A payload read and checked: counted, marked verified and cached when it
// fits the cap.
blockcache::Payload admit(StorageDb& db, const BlockInfo& info, std::vector<uint8_t> bytes) {
  auto payload = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  const uint64_t cap = db.block_cache_cap();
  CacheGuard g(*db.caches);
  g->block_loads += 1;
  g->blocks.mark_verified(facts_of(info));
  if (info.payload_len <= cap) g->blocks.insert(info.offset, payload, db.config.cache.block_cache_bytes);
  return payload;
}

// `length` bytes at file position `at` from the window of `ahead`, reading
// a new window when it does not hold them. The caller has checked that the
// range lies inside the file of `file_len` bytes.
Result<blockcache::BlockBytes> from_window(const storage::Storage& storage, ReadAhead& ahead, uint64_t at,
                                           uint64_t length, uint64_t file_len) {
  if (ahead.window && at >= ahead.file_from && length <= ahead.window_len &&
      at - ahead.file_from <= ahead.window_len - length) {
    return blockcache::BlockBytes::view(ahead.window, at - ahead.file_from, length);
  }
  // Just past the last window: read further ahead than last time.
  const bool onward = ahead.window && at >= ahead.file_from && at - ahead.file_from <= 2 * ahead.window_len;
  const uint64_t span = onward ? std::min(ahead.span * 2, ReadAhead::kMost) : ReadAhead::kFirst;
  const uint64_t take = std::max(length, std::min(span, file_len - at));
  // The last window's buffer is filled again when no view of it is left:
  // a fresh buffer per window costs an allocation, its zero fill and page
  // faults, about as much as the read itself.
  ahead.window.reset();
  if (!ahead.buffer || ahead.buffer.use_count() != 1) ahead.buffer = std::make_shared<std::vector<uint8_t>>();
  ORV_TRY(storage.read_into(at, take, *ahead.buffer));
  ahead.file_from = at;
  ahead.span = span;
  ahead.window_len = take;
  ahead.window = ahead.buffer;
  return blockcache::BlockBytes::view(ahead.window, 0, length);
}

// The range of a verified block on disk, from the window of `ahead`; bounds
// as access_range checks them (with its messages).
Result<blockcache::BlockBytes> on_disk_range(const StorageDb& db, const BlockAccess& access, uint64_t offset,
                                             uint64_t start, uint64_t length, ReadAhead& ahead, uint64_t file_len) {
  const uint64_t len = access.payload_len();
  if (start > len || length > len - start || offset > ~uint64_t{0} - format::kHeaderSize - start ||
      offset + format::kHeaderSize + start > file_len || length > file_len - (offset + format::kHeaderSize + start)) {
    return db.access_range(access, offset, start, length);
  }
  return from_window(db.storage, ahead, offset + format::kHeaderSize + start, length, file_len);
}

}  // namespace

Result<blockcache::Payload> StorageDb::load_block_info(const BlockInfo& info) {
  ORV_ASSIGN(std::vector<uint8_t> bytes, read_payload_checked(info));
  return admit(*this, info, std::move(bytes));
}

Result<blockcache::Payload> StorageDb::load_block(uint64_t offset) {
  ORV_ASSIGN(BlockInfo info, read_header_at(offset));
  return load_block_info(info);
}

Result<blockcache::Payload> StorageDb::block_payload(uint64_t offset) {
  {
    CacheGuard g(*caches);
    if (auto hit = g->blocks.get(offset)) return hit;
  }
  return load_block(offset);
}

Result<blockcache::Payload> StorageDb::block_payload_once(uint64_t offset) {
  {
    CacheGuard g(*caches);
    if (auto hit = g->blocks.get(offset)) return hit;
  }
  ORV_ASSIGN(auto block, read_block(offset));
  auto payload = std::make_shared<const std::vector<uint8_t>>(std::move(block.second));
  CacheGuard g(*caches);
  g->block_loads += 1;
  g->blocks.mark_verified(facts_of(block.first));
  return payload;
}

Result<HeaderFacts> StorageDb::block_header_of(uint64_t offset) {
  {
    CacheGuard g(*caches);
    if (const auto* v = g->blocks.remembered(offset)) return HeaderFacts{v->block_id, v->payload_len, v->flags, v->kind};
  }
  ORV_ASSIGN(BlockInfo info, read_header_at(offset));
  return HeaderFacts{info.block_id, info.payload_len, info.flags, info.kind};
}

Result<void> StorageDb::verify_streaming_info(const BlockInfo& info) {
  uint64_t pos = info.offset + format::kHeaderSize;
  const uint64_t stop = pos + info.payload_len;
  std::vector<uint8_t> buf(kStreamChunk, 0);
  uint32_t crc = 0;
  while (pos < stop) {
    const size_t n = static_cast<size_t>(std::min(kStreamChunk, stop - pos));
    std::span<uint8_t> chunk(buf.data(), n);
    ORV_TRY(storage.read_exact_at(pos, chunk));
    crc = format::crc32_extend(crc, chunk);
    pos += n;
  }
  if (crc != info.payload_crc) {
    return fail(error::Error::corruption("block " + std::to_string(info.block_id) + " (byte " +
                                         std::to_string(info.offset) + "): payload CRC mismatch"));
  }
  CacheGuard g(*caches);
  g->blocks.mark_verified(facts_of(info));
  return {};
}

Result<void> StorageDb::verify_block_streaming(uint64_t offset) {
  {
    CacheGuard g(*caches);
    if (g->blocks.verified_set().contains(offset)) return {};
  }
  ORV_ASSIGN(BlockInfo info, read_header_at(offset));
  if (info.payload_len > kStreamAbove) return verify_streaming_info(info);
  ORV_TRY(load_block_info(info));
  return {};
}

Result<std::pair<BlockAccess, bool>> StorageDb::block_access_fresh_len(uint64_t offset,
                                                                std::optional<uint64_t> expected_len) {
  const uint64_t cap = block_cache_cap();
  blockcache::Access access;
  {
    CacheGuard g(*caches);
    if (auto hit = g->blocks.get(offset)) return std::pair{BlockAccess{std::move(hit), 0}, false};
    access = g->blocks.partial(offset, cap);
  }
  switch (access.kind) {
    case blockcache::Access::partial:
      return std::pair{BlockAccess{nullptr, access.payload_len}, false};
    case blockcache::Access::unknown: {
      if (expected_len) return std::pair{BlockAccess{nullptr, *expected_len}, false};
      ORV_ASSIGN(BlockInfo info, read_header_at(offset));
      CacheGuard g(*caches);
      g->blocks.remember(facts_of(info));
      return std::pair{BlockAccess{nullptr, info.payload_len}, false};
    }
    case blockcache::Access::load:
    case blockcache::Access::load_whole:
      break;
  }
  if (expected_len && *expected_len <= cap) {
    ORV_ASSIGN(auto payload, load_block(offset));
    return std::pair{BlockAccess{std::move(payload), 0}, true};
  }
  ORV_ASSIGN(BlockInfo info, read_header_at(offset));
  if (info.payload_len <= cap) {
    ORV_ASSIGN(auto payload, load_block_info(info));
    return std::pair{BlockAccess{std::move(payload), 0}, true};
  }
  ORV_TRY(verify_streaming_info(info));
  return std::pair{BlockAccess{nullptr, info.payload_len}, true};
}

Result<blockcache::BlockBytes> StorageDb::access_range(const BlockAccess& access, uint64_t offset, uint64_t start,
                                                uint64_t length) const {
  const uint64_t len = access.payload_len();
  if (start > len || length > len - start) {
    return fail(error::Error::corruption("block at byte " + std::to_string(offset) + ": range " +
                                         std::to_string(start) + "+" + std::to_string(length) +
                                         " outside the payload (" + std::to_string(len) + " bytes)"));
  }
  if (access.is_cached()) return blockcache::BlockBytes::view(access.cached, start, length);
  // A length handed in by the caller bounds the range above; the position
  // must still be a file position.
  if (offset > ~uint64_t{0} - format::kHeaderSize - start) return fail(invalid_offset(offset));
  ORV_ASSIGN(std::vector<uint8_t> bytes, storage.read_vec(offset + format::kHeaderSize + start, length));
  return blockcache::BlockBytes::owned(std::move(bytes));
}

Result<blockcache::BlockBytes> StorageDb::block_range(uint64_t offset, uint64_t start, uint64_t length) {
  ORV_ASSIGN(auto access, block_access_fresh_len(offset, std::nullopt));
  return access_range(access.first, offset, start, length);
}

Result<blockcache::BlockBytes> StorageDb::block_range(uint64_t offset, uint64_t start, uint64_t length,
                                                      ReadAhead& ahead) {
  for (ReadAhead::Slot& s : ahead.slots) {
    if (s.payload && s.block_off == offset) {
      s.used = ++ahead.tick;
      return access_range(BlockAccess{s.payload, 0}, offset, start, length);
    }
  }
  // A verified block whose header lies in the window: the header there gives
  // the length the range is checked against, as for a verified block whose
  // header facts were forgotten. No look-up in the cache's maps, which for a
  // run of small blocks read in file order costs more than the bytes. A
  // header that does not check out takes the ordinary path below.
  if (ahead.window && offset >= ahead.file_from && ahead.window_len >= format::kHeaderSize &&
      offset - ahead.file_from <= ahead.window_len - format::kHeaderSize) {
    bool verified = false;
    {
      CacheGuard g(*caches);
      verified = g->blocks.verified_set().contains(offset);
    }
    const uint64_t file_len = storage.len();
    if (verified && check_offset(offset, file_len)) {
      const std::span<const uint8_t> header(ahead.window->data() + (offset - ahead.file_from), format::kHeaderSize);
      if (auto info = header_info(offset, header, file_len)) {
        return on_disk_range(*this, BlockAccess{nullptr, info->payload_len}, offset, start, length, ahead, file_len);
      }
    }
  }
  auto keep = [&](const blockcache::Payload& payload) {
    ReadAhead::Slot* slot = &ahead.slots[0];
    for (ReadAhead::Slot& s : ahead.slots) {
      if (s.used < slot->used) slot = &s;
    }
    *slot = ReadAhead::Slot{offset, payload, ++ahead.tick};
  };
  // The steps of block_access_fresh_len; a block it would read has its
  // header and payload taken from the window instead of reads of their own.
  const uint64_t cap = block_cache_cap();
  blockcache::Access kind;
  {
    CacheGuard g(*caches);
    if (auto hit = g->blocks.get(offset)) {
      keep(hit);
      return access_range(BlockAccess{std::move(hit), 0}, offset, start, length);
    }
    kind = g->blocks.partial(offset, cap);
  }
  const uint64_t file_len = storage.len();
  BlockAccess access;
  if (kind.kind == blockcache::Access::partial) {
    access = BlockAccess{nullptr, kind.payload_len};
  } else {
    ORV_TRY(check_offset(offset, file_len));
    ORV_ASSIGN(blockcache::BlockBytes header, from_window(storage, ahead, offset, format::kHeaderSize, file_len));
    ORV_ASSIGN(BlockInfo info, header_info(offset, header.bytes(), file_len));
    if (kind.kind == blockcache::Access::unknown) {
      CacheGuard g(*caches);
      g->blocks.remember(facts_of(info));
      access = BlockAccess{nullptr, info.payload_len};
    } else if (info.payload_len <= cap) {
      ORV_ASSIGN(blockcache::BlockBytes bytes,
                 from_window(storage, ahead, offset + format::kHeaderSize, info.payload_len, file_len));
      const std::span<const uint8_t> payload = bytes.bytes();
      if (format::crc32(payload) != info.payload_crc) return fail(payload_crc_mismatch(info));
      blockcache::Payload loaded = admit(*this, info, std::vector<uint8_t>(payload.begin(), payload.end()));
      keep(loaded);
      return access_range(BlockAccess{std::move(loaded), 0}, offset, start, length);
    } else {
      ORV_TRY(verify_streaming_info(info));
      access = BlockAccess{nullptr, info.payload_len};
    }
  }
  return on_disk_range(*this, access, offset, start, length, ahead, file_len);
}

void StorageDb::forget_verified(CacheSet& caches, uint64_t offset) {
  CacheGuard g(caches);
  g->blocks.forget(offset);
}

void StorageDb::invalidate_blocks_from(CacheSet& caches, uint64_t offset) {
  CacheGuard g(caches);
  g->blocks.invalidate_from(offset);
  g->sparse_groups.retain([&](uint64_t block, const auto&) { return block < offset; });
  std::vector<uint64_t> pages;
  for (const auto& [at, page] : g->dir_pages) {
    if (at >= offset) pages.push_back(at);
  }
  for (uint64_t at : pages) g->drop_dir_page(at);
  g->sec_pages.retain([&](uint64_t block, const auto&) { return block < offset; });
}

void StorageDb::clear_decode_caches(CacheSet& caches) {
  CacheGuard g(caches);
  g->field_meta.clear();
  g->sparse_records.clear();
  g->merged_cells.clear();
  g->uindex.clear();
}

}  // namespace orvdb::db
