// UTF-8 checks and decoding shared by the readers of outside text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvdb::utf8 {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there
// do not start one (overlong forms, surrogates and values above U+10FFFF are
// ill-formed). On success *cp receives the code point.
size_t decode(std::string_view s, size_t i, uint32_t* cp) noexcept;

// Characters of s: Unicode scalar values, and each byte that starts no
// well-formed sequence as one more.
size_t char_count(std::string_view s) noexcept;
// The byte length of the first `chars` characters of s (counted as above).
size_t prefix_bytes(std::string_view s, size_t chars) noexcept;

// Whether every byte of s belongs to a well-formed sequence.
bool valid(std::string_view s) noexcept;

// s with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, uint32_t cp);

// Rust-style description of the first UTF-8 fault of s, or empty when s is
// valid: "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string fault(std::string_view s);

}  // namespace orvdb::utf8
