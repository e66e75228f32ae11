// Dense scans: the records of a u range read block after block the way the
// blocks lie in the file, many blocks to one read, instead of one point read
// (header read, payload read, cache admission) per record.
//
// A block is checked exactly as its first use through the cache checks it:
// the header's own seal and extent, the payload CRC, the header against the
// directory entry and the DATA prefix against the entry. Blocks already in
// the block cache are read there; scanned blocks are not admitted.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/db.h"
#include "engine/schema/dense.h"
#include "engine/storage/format.h"
#include "engine/schema/internal.h"

namespace orvdb::db {

using error::Error;
using nat::Nat;

namespace {

using internal::closed_error;

constexpr uint64_t kSpan = 256 * 1024;

// The file bytes of the last read span.
struct Window {
  uint64_t at = 0;
  std::vector<uint8_t> bytes;

  bool holds(uint64_t offset, uint64_t len) const {
    return !bytes.empty() && offset >= at && offset - at <= bytes.size() && len <= bytes.size() - (offset - at);
  }
  std::span<const uint8_t> view(uint64_t offset, uint64_t len) const {
    return std::span<const uint8_t>(bytes).subspan(static_cast<size_t>(offset - at), static_cast<size_t>(len));
  }
};

// The bytes of record `index` of a DATA payload, located through its offset
// table as dense_record_bytes locates them.
Result<std::span<const uint8_t>> record_in(const DenseSegment& seg, std::span<const uint8_t> payload, uint64_t index) {
  using U128 = unsigned __int128;
  if (seg.table_off < seg.payload_off) return fail(Error::corruption("DATA offset table incomplete"));
  const U128 slot = static_cast<U128>(seg.table_off - seg.payload_off) + 4 * static_cast<U128>(index);
  if (payload.size() < slot + 8) return fail(Error::corruption("DATA offset table incomplete"));
  const uint32_t a = format::get_u32(payload.data() + static_cast<size_t>(slot));
  const uint32_t b = format::get_u32(payload.data() + static_cast<size_t>(slot) + 4);
  if (b < a) return fail(Error::corruption("DATA record offsets go backwards"));
  if (seg.table_end < seg.payload_off) return fail(Error::corruption("DATA record incomplete"));
  const uint64_t r = seg.table_end - seg.payload_off;
  if (payload.size() < static_cast<U128>(r) + b) return fail(Error::corruption("DATA record incomplete"));
  return payload.subspan(static_cast<size_t>(r + a), b - a);
}

}  // namespace

Result<std::span<const uint8_t>> Db::dense_record_in(const DenseSegment& seg, std::span<const uint8_t> payload,
                                                     uint64_t index) {
  return record_in(seg, payload, index);
}

Result<std::span<const uint8_t>> Db::scan_dense_payload(const DenseSegment& seg, ScanWindow& win) {
  if (closed) return fail(closed_error());
  win.cached.reset();
  bool cached = false;
  {
    CacheGuard g(*caches);
    cached = g->blocks.get(seg.block_off) != nullptr;
  }
  if (cached) {
    ORV_ASSIGN(BlockAccess access, dense_block_access(seg));
    if (access.is_cached()) {
      win.cached = std::move(access.cached);
      return std::span<const uint8_t>(*win.cached);
    }
  }
  const uint64_t file_end = storage.len();
  if (seg.payload_len > ~uint64_t{0} - format::kHeaderSize) return fail(Error::corruption("DATA block too long"));
  const uint64_t total = format::kHeaderSize + seg.payload_len;
  const bool held = !win.bytes.empty() && seg.block_off >= win.at && seg.block_off - win.at <= win.bytes.size() &&
                    total <= win.bytes.size() - (seg.block_off - win.at);
  if (!held) {
    if (seg.block_off >= file_end || total > file_end - seg.block_off) {
      return fail(Error::corruption("block " + std::to_string(seg.block_id) + ": end incomplete"));
    }
    const uint64_t n = std::min(std::max(total, kSpan), file_end - seg.block_off);
    // The old bytes are read over: a larger block gets fresh room with some
    // headroom (blocks of one batch differ by a few bytes) instead of a copy.
    if (win.bytes.capacity() < n) {
      std::vector<uint8_t>().swap(win.bytes);
      win.bytes.reserve(static_cast<size_t>(n + n / 8));
    }
    win.bytes.resize(static_cast<size_t>(n));
    win.at = seg.block_off;
    if (auto r = storage.read_exact_at(seg.block_off, win.bytes); !r) {
      win.bytes.clear();
      return fail(std::move(r.error()));
    }
  }
  const std::span<const uint8_t> block =
      std::span<const uint8_t>(win.bytes).subspan(static_cast<size_t>(seg.block_off - win.at), static_cast<size_t>(total));
  ORV_ASSIGN(BlockInfo info, header_info(seg.block_off, block.first(format::kHeaderSize), file_end));
  const HeaderFacts facts{info.block_id, info.payload_len, info.flags, info.kind};
  if (!facts.describes(seg.block_id, seg.payload_len, dense::kBlockKind, seg.lane)) {
    return fail(Error::corruption("DATA block " + std::to_string(seg.block_id) + " (byte " +
                                  std::to_string(seg.block_off) + "): block contradicts its directory entry"));
  }
  const std::span<const uint8_t> payload = block.subspan(format::kHeaderSize);
  if (format::crc32(payload) != info.payload_crc) {
    return fail(Error::corruption("block " + std::to_string(info.block_id) + ": payload CRC mismatch"));
  }
  ORV_TRY(check_dense_prefix_parts(seg, payload, payload.size(), payload.size(), facts));
  return payload;
}

Result<void> Db::scan_records(const Nat& realm, const Nat& from, const Nat& to, uint8_t lane,
                              const std::function<Result<void>(dense::DenseRecord&&)>& visit) {
  if (closed) return fail(closed_error());
  // Sparse cells over the lane are merged record by record.
  const bool merge = sparse.contains(LaneKey{realm, lane});
  Window win;
  Nat cursor = from.is_small() && from.small() == 0 ? Nat(1) : from;
  while (cursor <= to) {
    // Rows written one after another: the next u is mostly covered itself,
    // and the segment that covers it is the one the read needs anyway.
    Nat u = cursor;
    std::optional<DenseSegment> seg;
    if (!merge) {
      ORV_ASSIGN(seg, resolve_segment(realm, u, lane));
    }
    if (!seg) {
      ORV_ASSIGN(std::optional<Nat> next, next_dense_u_checked(realm, lane, cursor, to));
      if (!next || *next > to) break;
      u = *next;
      if (!merge) {
        ORV_ASSIGN(seg, resolve_segment(realm, u, lane));
      }
    }
    cursor = Nat::add_u64(u, 1);
    if (merge) {
      ORV_ASSIGN(std::optional<dense::DenseRecord> rec, get_internal(realm, u, lane));
      if (rec) ORV_TRY(visit(std::move(*rec)));
      continue;
    }
    if (!seg) {
      ORV_TRY(check_uncovered_u(realm, u, lane));
      continue;
    }
    std::optional<Nat> index = Nat::checked_sub(u, seg->u_start);
    if (!index || !index->is_small() || index->small() >= seg->count) {
      return fail(Error::corruption("DATA block " + std::to_string(seg->block_id) + ": u=" + u.to_string() +
                                    " outside the segment (u_start=" + seg->u_start.to_string() +
                                    ", count=" + std::to_string(seg->count) + ")"));
    }
    bool cached = false;
    {
      CacheGuard g(*caches);
      cached = g->blocks.get(seg->block_off) != nullptr;
    }
    dense::DenseRecord rec;
    if (cached) {
      ORV_ASSIGN(blockcache::BlockBytes bytes, dense_record_bytes(*seg, u));
      ORV_ASSIGN(rec, decode_dense_record(*seg, bytes.bytes()));
    } else {
      const uint64_t file_end = storage.len();
      if (seg->payload_len > ~uint64_t{0} - format::kHeaderSize) return fail(Error::corruption("DATA block too long"));
      const uint64_t total = format::kHeaderSize + seg->payload_len;
      if (!win.holds(seg->block_off, total)) {
        if (seg->block_off >= file_end || total > file_end - seg->block_off) {
          return fail(Error::corruption("block " + std::to_string(seg->block_id) + ": end incomplete"));
        }
        const uint64_t n = std::min(std::max(total, kSpan), file_end - seg->block_off);
        win.bytes.resize(static_cast<size_t>(n));
        win.at = seg->block_off;
        if (auto r = storage.read_exact_at(seg->block_off, win.bytes); !r) {
          win.bytes.clear();
          return fail(std::move(r.error()));
        }
      }
      const std::span<const uint8_t> block = win.view(seg->block_off, total);
      ORV_ASSIGN(BlockInfo info, header_info(seg->block_off, block.first(format::kHeaderSize), file_end));
      const HeaderFacts facts{info.block_id, info.payload_len, info.flags, info.kind};
      if (!facts.describes(seg->block_id, seg->payload_len, dense::kBlockKind, seg->lane)) {
        return fail(Error::corruption("DATA block " + std::to_string(seg->block_id) + " (byte " +
                                      std::to_string(seg->block_off) + "): block contradicts its directory entry"));
      }
      const std::span<const uint8_t> payload = block.subspan(format::kHeaderSize);
      if (format::crc32(payload) != info.payload_crc) {
        return fail(Error::corruption("block " + std::to_string(info.block_id) + ": payload CRC mismatch"));
      }
      ORV_TRY(check_dense_prefix_parts(*seg, payload, payload.size(), payload.size(), facts));
      ORV_ASSIGN(std::span<const uint8_t> bytes, record_in(*seg, payload, index->small()));
      ORV_ASSIGN(rec, decode_dense_record(*seg, bytes));
    }
    rec.u = u;
    rec.lane = lane;
    ORV_TRY(visit(std::move(rec)));
  }
  return {};
}

}  // namespace orvdb::db
