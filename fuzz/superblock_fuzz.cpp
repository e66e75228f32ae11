// Superblock slots: the input as it is, and the input made into a 4096-byte
// slot whose CRC is recomputed, so that mutations reach the signature, size
// and field checks behind it. A slot that is accepted must survive a round
// trip through pack_super unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/storage/format.h"

namespace fmt = orvdb::format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fmt::unpack_super(std::span<const uint8_t>(data, size));

  std::vector<uint8_t> slot(fmt::kSuperSize, 0);
  std::memcpy(slot.data(), data, size < slot.size() ? size : slot.size());
  fmt::put_u32(slot.data() + 4092, fmt::crc32({slot.data(), 4092}));
  auto s = fmt::unpack_super(slot);
  if (!s) {
    // With the CRC right, only the signature or the size can be wrong.
    if (s.error().kind() != orvdb::error::Kind::Corruption) std::abort();
    return 0;
  }
  auto again = fmt::unpack_super(fmt::pack_super(*s));
  if (!again || !(*again == *s)) std::abort();
  return 0;
}
