// LEB128 and zigzag varints of the engine's files.
//
// Unsigned LEB128: 7 bits per byte, low group first, bit 7 set when another
// byte follows; writers emit the shortest form, readers accept longer ones.
// Signed values are written as their zigzag mapping. Readers move the
// position only on success.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/value/bigint.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::nat {

void put_vu64(std::vector<uint8_t>& out, uint64_t v);
void put_vu_big(std::vector<uint8_t>& out, const big::BigInt& v);
void put_vi_big(std::vector<uint8_t>& out, const big::BigInt& v);

// At most ten bytes; a tenth byte other than 0x00/0x01 fails with
// "{label}: value too large".
Result<uint64_t> get_vu_u64(std::span<const uint8_t> in, size_t& pos, std::string_view label);
// Any length.
Result<Nat> get_vu(std::span<const uint8_t> in, size_t& pos);

big::BigInt zigzag_decode(const Nat& z);

}  // namespace orvdb::nat
