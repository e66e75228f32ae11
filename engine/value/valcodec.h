// Self-describing binary form of `val::Val`.
//
// Every value is a tag byte and its payload; no schema is needed to read it
// back. Result containers, exports and the exchange store their headers and
// items this way. The reader takes bytes from files, so it is strict: it
// accepts exactly what `encode` writes (over-long varints aside) and answers
// everything else with a Corruption error "value codec: ...".
//
//   0 None  1 false  2 true  3 Int (zigzag varint)
//   4 BigInt (sign byte, varint n, n magnitude bytes, low first)
//   5 Float (8 bytes LE)  6 Str / 7 Bytes (varint length, bytes)
//   8 List (varint count, values)
//   9 Dict (varint count, then per entry: varint key length, key, value)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::valcodec {

// Lists and dicts nest at most this deep below the top-level value.
inline constexpr uint32_t kMaxDepth = 256;

// Appends the encoding of v. Never fails.
void encode(const val::Val& v, std::vector<uint8_t>& out);
std::vector<uint8_t> encode(const val::Val& v);

// Reads one value at pos and moves pos past it; depth is 0 for a top-level
// value. After an error pos is not meaningful.
Result<val::Val> decode_at(std::span<const uint8_t> in, size_t& pos, uint32_t depth);

// Exactly one value filling the whole slice.
Result<val::Val> decode_all(std::span<const uint8_t> in);

// Whether the value at pos holds more than `limit` values (itself and every
// nested one), found without building anything. Malformed input answers
// false: decoding it then reports the damage.
bool more_values_than(std::span<const uint8_t> in, size_t pos, uint64_t limit);

// The reader's building blocks (label: "integer" or "length").
Result<uint64_t> read_vu64(std::span<const uint8_t> in, size_t& pos, const char* label);
Result<std::string> take_str(std::span<const uint8_t> in, size_t& pos);
Result<std::span<const uint8_t>> take_bytes(std::span<const uint8_t> in, size_t& pos);

}  // namespace orvdb::valcodec
