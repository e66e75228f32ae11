// zlib-format compression for container chunks and secondary-index pages,
// and inflation that never produces (or allocates) more than a bound.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/value/expected.h"

namespace orvdb::zlib {

// compress2 at the level into a compressBound-sized buffer. Should compress2
// fail, the bytes are written as stored (uncompressed) deflate blocks, which
// is still a valid zlib stream and needs no compressor state.
std::vector<uint8_t> compress(std::span<const uint8_t> bytes, int level);

// compress() at a fixed level for many inputs: one zlib stream is set up
// at the first call and reset for each later one (setting a stream up
// costs far more than compressing a page). The bytes are those of
// compress() at the same level. One thread at a time.
class Deflater {
 public:
  explicit Deflater(int level) noexcept;
  ~Deflater();
  Deflater(Deflater&&) noexcept;
  Deflater& operator=(Deflater&&) noexcept;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::vector<uint8_t> compress(std::span<const uint8_t> bytes);

 private:
  struct Stream;
  int level_;
  std::unique_ptr<Stream> stream_;  // none before the first call or after a failed setup
};

// Inflates a zlib stream into at most min(limit, 1032 × input length + 64)
// bytes (1032:1 is deflate's largest ratio). Errors are texts for the
// caller to wrap: "decompressed data exceeds the limit of {bound} bytes",
// or a description of the damage.
expected<std::vector<uint8_t>, std::string> decompress_with_limit(std::span<const uint8_t> bytes, uint64_t limit);

namespace internal {
// The stored-block fallback of compress().
std::vector<uint8_t> compress_stored(std::span<const uint8_t> bytes);
}  // namespace internal

}  // namespace orvdb::zlib
