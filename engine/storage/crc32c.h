// CRC-32C (Castagnoli): the checksum of sealed payload prefixes and of the
// container's header, chunks and footer.
//
// crc32c() is the fast form, chosen once at run time: three interleaved
// streams of the CPU's CRC instruction joined by carry-less multiplication
// (SSE4.2 and PCLMULQDQ on x86_64, the CRC extension on aarch64), else one
// stream, else slicing-by-8 tables. crc32c_bitwise() is the short table-free
// loop (the reference of the tests). All forms give the same values: reflected
// polynomial 0x82F63B78, initial value 0xFFFFFFFF, result complemented, so the
// CRC-32C of no bytes is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvdb::container {

uint32_t crc32c(std::span<const uint8_t> bytes) noexcept;

// Continues a finished CRC-32C over more bytes:
// crc32c_extend(crc32c(a), b) == crc32c(a ‖ b).
uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> bytes) noexcept;

// Byte-at-a-time, eight shifts per byte, no tables.
uint32_t crc32c_bitwise(std::span<const uint8_t> bytes) noexcept;

namespace internal {
// The implementations behind crc32c_extend, for tests and benchmarks.
uint32_t crc32c_extend_portable(uint32_t crc, const uint8_t* p, size_t n) noexcept;
// One stream of the CRC instruction; only valid when crc32c_hw_available().
uint32_t crc32c_extend_hw(uint32_t crc, const uint8_t* p, size_t n) noexcept;
bool crc32c_hw_available() noexcept;
// Three streams; only valid when crc32c_streams_available().
uint32_t crc32c_extend_streams(uint32_t crc, const uint8_t* p, size_t n) noexcept;
bool crc32c_streams_available() noexcept;
// "hw-3-streams", "hw" or "tables": what crc32c_extend uses here.
const char* crc32c_impl_name() noexcept;
// The raw register (not complemented) moved past n zero bytes: the register
// over a ‖ b is crc32c_shift(register over a, len(b)) xor the register over b
// started at 0.
uint32_t crc32c_shift(uint32_t reg, uint64_t n) noexcept;
}  // namespace internal

}  // namespace orvdb::container
