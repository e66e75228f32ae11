// The bounded inflater on arbitrary zlib streams: the low 16 bits of the
// first four bytes give the limit (up to 64 KiB keeps each run quick), the
// rest is the stream. It must never produce or allocate more than the limit
// (or 1032 times the input), and what it accepts must survive a round trip
// through the compressor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/storage/format.h"
#include "engine/storage/zlib_codec.h"

namespace z = orvdb::zlib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t limit = orvdb::format::get_u32(data) & 0xffff;
  std::span<const uint8_t> stream(data + 4, size - 4);
  auto out = z::decompress_with_limit(stream, limit);
  if (!out) return 0;
  if (out->size() > limit || out->size() > stream.size() * 1032 + 64) std::abort();
  auto back = z::decompress_with_limit(z::compress(*out, 1), out->size());
  if (!back || *back != *out) std::abort();
  return 0;
}
