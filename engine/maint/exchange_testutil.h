// Test and fuzz helpers for exchange files: the chunks of a container image
// and its resealing (chunk checksums, the footer's items_crc over stored
// chunks, the footer checksum), so that an altered or reordered file gets
// past the frame checks and reaches the import itself.
//
// Only for tests and fuzz targets. Damaged frames are left as they are as
// far as they cannot be walked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/storage/crc32c.h"
#include "engine/storage/format.h"
#include "engine/value/val.h"
#include "engine/value/valcodec.h"

namespace orvdb::exchange_test {

struct ChunkAt {
  uint64_t offset = 0;  // of the chunk header
  uint64_t size = 0;    // header, stored bytes and their checksum
  bool stored = false;  // codec 0: the stored bytes are the items
};

// Where the header ends, the footer starts and the chunks lie; false when
// the frame cannot be walked.
inline bool frame(const std::vector<uint8_t>& b, uint64_t& header_end, uint64_t& footer_off,
                  std::vector<ChunkAt>& chunks) {
  const uint64_t n = b.size();
  if (n < 24) return false;
  const uint64_t k = format::get_u16(b.data() + 6);
  if (12 + k > n) return false;
  const uint64_t h = format::get_u32(b.data() + 8 + k);
  header_end = 16 + k + h;
  footer_off = format::get_u64(b.data() + n - 12);
  if (header_end > n || footer_off > n || n - footer_off < 48 || footer_off < header_end) return false;
  uint64_t at = header_end;
  while (at < footer_off) {
    if (footer_off - at < 24) return false;
    const uint64_t s = format::get_u32(b.data() + at + 12);
    if (24 + s > footer_off - at) return false;
    chunks.push_back(ChunkAt{at, 24 + s, b[at + 2] == 0});
    at += 24 + s;
  }
  return true;
}

// Reseals what can be walked.
inline void reseal(std::vector<uint8_t>& b) {
  uint64_t header_end = 0, footer_off = 0;
  std::vector<ChunkAt> chunks;
  if (!frame(b, header_end, footer_off, chunks)) return;
  auto seal = [&](uint64_t from, uint64_t to) {
    format::put_u32(b.data() + to, container::crc32c(std::span<const uint8_t>(b).subspan(from, to - from)));
  };
  seal(0, header_end - 4);
  uint32_t items = 0;
  for (const ChunkAt& c : chunks) {
    seal(c.offset, c.offset + 16);
    seal(c.offset + 20, c.offset + c.size - 4);
    if (c.stored) items = container::crc32c_extend(items, std::span<const uint8_t>(b).subspan(c.offset + 20, c.size - 24));
  }
  const uint64_t f = format::get_u32(b.data() + footer_off + 28);
  if (footer_off + 32 + f + 16 != b.size()) return;
  auto value = valcodec::decode_all(std::span<const uint8_t>(b).subspan(footer_off + 32, f));
  if (!value || !value->is_dict()) return;
  value->set("items_crc", val::Val(static_cast<uint64_t>(items)));
  const std::vector<uint8_t> enc = valcodec::encode(*value);
  std::vector<uint8_t> out(b.begin(), b.begin() + static_cast<ptrdiff_t>(footer_off + 32));
  format::put_u32(out.data() + footer_off + 28, static_cast<uint32_t>(enc.size()));
  out.insert(out.end(), enc.begin(), enc.end());
  out.resize(out.size() + 4);
  format::put_u32(out.data() + out.size() - 4,
                  container::crc32c(std::span<const uint8_t>(out).subspan(footer_off, out.size() - 4 - footer_off)));
  out.insert(out.end(), b.end() - 12, b.end());
  b = std::move(out);
}

}  // namespace orvdb::exchange_test
