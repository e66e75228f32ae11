// The container reader behind its checksums: the header, chunk and footer
// CRC-32C fields of the input are recomputed before reading, so that
// mutations reach the frame checks, the value codec and the inflater instead
// of dying at the first checksum. Every input must end in an item stream or
// an error value, never a crash, a hang or an allocation of a stated size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/storage/container.h"
#include "engine/storage/crc32c.h"
#include "engine/storage/format.h"

namespace {

using orvdb::container::crc32c;
using orvdb::format::get_u16;
using orvdb::format::get_u32;
using orvdb::format::get_u64;
using orvdb::format::put_u32;

// Writes the CRC-32C of b[from, to) at b[to, to + 4) when all of it is there.
void seal(std::vector<uint8_t>& b, uint64_t from, uint64_t to) {
  if (from > to || to > b.size() || b.size() - to < 4) return;
  put_u32(b.data() + to, crc32c(std::span<const uint8_t>(b).subspan(from, to - from)));
}

void fix_checksums(std::vector<uint8_t>& b) {
  const uint64_t n = b.size();
  if (n < 24) return;
  const uint64_t k = get_u16(b.data() + 6);
  if (12 + k > n) return;
  const uint64_t h = get_u32(b.data() + 8 + k);
  const uint64_t header_end = 16 + k + h;
  if (header_end > n) return;
  seal(b, 0, header_end - 4);
  const uint64_t footer_off = get_u64(b.data() + n - 12);
  // Chunks between the header and the footer, as the reader walks them.
  uint64_t at = header_end;
  while (footer_off <= n && at < footer_off && footer_off - at >= 20) {
    seal(b, at, at + 16);
    const uint64_t s = get_u32(b.data() + at + 12);
    if (20 + s + 4 > footer_off - at) break;
    seal(b, at + 20, at + 20 + s);
    at += 20 + s + 4;
  }
  if (footer_off <= n && n - footer_off >= 48) seal(b, footer_off, n - 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  fix_checksums(bytes);
  auto r = orvdb::container::ContainerReader::from_bytes(std::move(bytes), "fuzz");
  if (!r) return 0;
  // Items are at least one byte each, so this ends on every input.
  for (size_t i = 0; i <= size; ++i) {
    auto v = r->next_value();
    if (!v || !*v) break;
  }
  return 0;
}
