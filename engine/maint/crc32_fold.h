// CRC-32 (IEEE, as zlib's `crc32`) of whole buffers for the verification's
// block checks: carry-less multiplication folding (PCLMULQDQ) over the
// 16-byte blocks where the processor has it, slicing by eight for short
// buffers and the tail, zlib for long buffers elsewhere. Gives exactly
// `format::crc32`'s value.
#pragma once

#include <cstdint>
#include <span>

namespace orvdb::db::maint {

uint32_t crc32_ieee(std::span<const uint8_t> bytes) noexcept;

}  // namespace orvdb::db::maint
