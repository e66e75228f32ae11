// zlib-format compression for container chunks and secondary-index pages,
// and inflation that never produces (or allocates) more than a bound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/value/expected.h"

namespace orvdb::zlib {

// compress2 at the level into a compressBound-sized buffer. Should compress2
// fail, the bytes are written as stored (uncompressed) deflate blocks, which
// is still a valid zlib stream and needs no compressor state.
std::vector<uint8_t> compress(std::span<const uint8_t> bytes, int level);

// Inflates a zlib stream into at most min(limit, 1032 × input length + 64)
// bytes (1032:1 is deflate's largest ratio). Errors are texts for the
// caller to wrap: "decompressed data exceeds the limit of {bound} bytes",
// or a description of the damage.
expected<std::vector<uint8_t>, std::string> decompress_with_limit(std::span<const uint8_t> bytes, uint64_t limit);

// The zlib stream of `before` followed by `tail`, made from `stored` (a zlib
// stream of `before`) without compressing `before` again: the deflate blocks
// of `stored` are kept bit for bit, the last of them no longer marked last,
// and `tail` follows as new blocks at the level, with the end of `before` as
// their dictionary, then the checksum of the whole. For payloads that only
// grow at their end. None when `stored` is not a zlib stream of exactly
// `before` ending where its bytes end (the caller compresses the whole).
std::optional<std::vector<uint8_t>> append(std::span<const uint8_t> stored, std::span<const uint8_t> before,
                                           std::span<const uint8_t> tail, int level);
// Where the deflate data of a zlib stream has its last block and its end,
// in bits from the first byte after the two-byte head.
struct StreamEnds {
  uint64_t last_block = 0;
  uint64_t end = 0;
};
// decompress_with_limit, also finding the stream's ends for `append`.
expected<std::vector<uint8_t>, std::string> decompress_with_ends(std::span<const uint8_t> bytes, uint64_t limit,
                                                                 StreamEnds& ends);
// The same as `append` for a `stored` stream that decompress_with_ends
// inflated to `before`, finding `ends`: the stream is not inflated again.
std::optional<std::vector<uint8_t>> append(std::span<const uint8_t> stored, const StreamEnds& ends,
                                           std::span<const uint8_t> before, std::span<const uint8_t> tail, int level);

namespace internal {
// The stored-block fallback of compress().
std::vector<uint8_t> compress_stored(std::span<const uint8_t> bytes);
}  // namespace internal

}  // namespace orvdb::zlib
