// Keys of secondary indexes: a tag byte and a body, and the one total order
// in which index pages, build runs and overlays keep them.
//
//   0 None, 1 false, 2 true (no body)
//   3 Int: zigzag, unsigned LEB128
//   4 BigInt: two's complement, little-endian, fewest bytes
//   5 Float: the 8 bytes of the IEEE-754 pattern, little-endian
//   6 Str: UTF-8   7 Bytes: as they are
//   15 List and Dict: their JSON key text (engine/index/json_key.h)
//
// Order: numbers (false, true, Int, BigInt, non-NaN Float, compared as exact
// numbers, so 1, 1.0 and true are one key) < Str < Bytes < None < NaN and
// short float keys < everything else; inside a non-numeric class by the bytes
// after the tag. Writers must produce one key per equal value.
//
// Stateless; the comparisons never fail and allocate only to compare BigInt
// keys.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::db::secindex {

inline constexpr uint8_t kTagNone = 0;
inline constexpr uint8_t kTagFalse = 1;
inline constexpr uint8_t kTagTrue = 2;
inline constexpr uint8_t kTagInt = 3;
inline constexpr uint8_t kTagBigInt = 4;
inline constexpr uint8_t kTagFloat = 5;
inline constexpr uint8_t kTagStr = 6;
inline constexpr uint8_t kTagBytes = 7;
inline constexpr uint8_t kTagJson = 15;

// Appends the key of a value. Fails only for a List or Dict the JSON writer
// refuses (its error unchanged); `out` is then unchanged.
Result<void> encode_key(const val::Val& value, std::vector<uint8_t>& out);
Result<std::vector<uint8_t>> encode_key_vec(const val::Val& value);

// The value of a key. Corruption "SECONDARY key encoding invalid" for an
// empty key, an unknown tag, a wrong length, trailing bytes or bad UTF-8;
// tag 3 varint faults as nat::get_vu_u64 reports them under the label
// "SECONDARY key"; tag 15 faults as json_key_decode reports them.
Result<val::Val> decode_key(std::span<const uint8_t> key);

// 0 numeric, 1 text, 2 bytes, 3 anything else. Two range bounds can be
// walked in key order only when both have the same class 0, 1 or 2.
uint8_t range_class_of(std::span<const uint8_t> key) noexcept;

// The number of a key that decodes to Bool (0 or 1), Int, BigInt or Float;
// none otherwise.
std::optional<val::Num> num_of(std::span<const uint8_t> key);

// The total order of two keys.
std::weak_ordering cmp_keys(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// The order of two values that agrees with cmp_keys on their keys. A List
// or Dict without a key (one holding Bytes) compares equal to every List
// and Dict.
std::weak_ordering cmp_vals(const val::Val& a, const val::Val& b);

}  // namespace orvdb::db::secindex
