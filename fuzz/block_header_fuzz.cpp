// Block headers and sealed payload prefixes behind their checksums. The
// first 32 bytes are a block header whose CRC-32 is recomputed; the rest is
// a payload whose prefix length comes from the first payload byte and whose
// CRC-32C seal is recomputed. Both are also checked as they arrive. An
// accepted header must pack back to the same bytes; a resealed prefix must
// pass its check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/storage/crc32c.h"
#include "engine/storage/format.h"

namespace fmt = orvdb::format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t head = size < fmt::kHeaderSize ? size : fmt::kHeaderSize;
  (void)fmt::unpack_block_header(in.first(head));
  std::span<const uint8_t> payload = in.subspan(head);
  size_t raw_pos = payload.empty() ? 0 : payload[0];
  (void)fmt::check_prefix_crc(payload, raw_pos);

  // The header with its CRC recomputed (taken over the header with the CRC
  // field zero).
  std::vector<uint8_t> h(fmt::kHeaderSize, 0);
  std::memcpy(h.data(), data, head);
  fmt::put_u32(h.data() + 28, 0);
  fmt::put_u32(h.data() + 28, fmt::crc32(h));
  auto bh = fmt::unpack_block_header(h);
  if (bh) {
    auto packed = fmt::pack_block_header(*bh);
    if (std::memcmp(packed.data(), h.data(), fmt::kHeaderSize) != 0) std::abort();
    (void)fmt::block_end(0, bh->payload_len);
  }

  // The payload with the seal of its chosen prefix recomputed.
  std::vector<uint8_t> p(payload.begin(), payload.end());
  size_t n = p.empty() ? 0 : p[0];
  if (n <= p.size() && p.size() - n >= 4) {
    fmt::put_u32(p.data() + n, orvdb::container::crc32c_bitwise(std::span<const uint8_t>(p).first(n)));
    size_t pos = n;
    if (!fmt::check_prefix_crc(p, pos) || pos != n + 4) std::abort();
  }
  return 0;
}
