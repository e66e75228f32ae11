// The engine's small cryptographic and encoding helpers: OS random bytes,
// random UUIDs, lower-case hex, strict Base64, SHA-256, HMAC-SHA256, the keyed
// digests and AES-256-GCM seals of the layout plan, constant-time compare.
// The primitives come from OpenSSL 3; this module fixes their parameters and
// error texts. crypto::hex is the one hex encoder of the engine.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/value/error.h"

namespace orvdb::crypto {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// n bytes from getentropy (pieces of at most 256). Orvdb "operating system
// random source unavailable: {os error}".
Result<Bytes> random_bytes(size_t n);

std::string hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::span<const uint8_t> bytes);
// SHA-256 fed piece by piece (files read in chunks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> bytes);
  // 64 lower-case hex digits; the hasher starts afresh afterwards.
  std::string hex_digest();

 private:
  void* ctx_;  // EVP_MD_CTX
};
std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// Keyed digests of layout-plan and schema data: HMAC-SHA256 under
// SHA-256(domain prefix ‖ key), as 64 hex digits.
std::string layout_mac(std::span<const uint8_t> key, std::span<const uint8_t> message);
std::string schema_digest(std::span<const uint8_t> key, std::span<const uint8_t> message);

// Equal length and equal bytes; the time does not depend on where they differ.
bool ct_eq(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;
inline bool ct_eq(std::string_view a, std::string_view b) noexcept { return ct_eq(as_bytes(a), as_bytes(b)); }

// AES-256-GCM, 12-byte nonce, sealed = ciphertext ‖ 16-byte tag.
// Value "layout key must be 32 bytes", Value "nonce must be 12 bytes",
// Orvdb "AES-GCM encryption failed".
Result<Bytes> aes_gcm_seal_with_nonce(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> plaintext, std::span<const uint8_t> aad);
// Corruption "layout plan: invalid nonce length" (checked before the key),
// Value "layout key must be 32 bytes", Corruption "layout plan:
// decryption/authentication failed (invalid AES-GCM tag)".
Result<Bytes> aes_gcm_open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                           std::span<const uint8_t> sealed, std::span<const uint8_t> aad);
// A fresh random nonce; returns (Base64 of the nonce, Base64 of the sealed bytes).
Result<std::pair<std::string, std::string>> layout_seal(std::span<const uint8_t> key,
                                                        std::span<const uint8_t> plaintext,
                                                        std::span<const uint8_t> aad);
Result<Bytes> layout_open(std::span<const uint8_t> key, std::string_view nonce_b64, std::string_view sealed_b64,
                          std::span<const uint8_t> aad);

// Random version-4 UUID, 36 characters, lower case.
Result<std::string> uuid4();

// Standard alphabet with "=" padding. The strict decoder takes only canonical
// text: length a multiple of 4, padding only at the end, zero trailing bits.
// The padded-groups mode (the snapshot and outline cells were written by a
// reader that took this) decodes each group of four on its own: every "="
// is padding, no symbol may follow a "=" of its group, a group yields 3
// bytes, 2 with one "=" and 1 with more; trailing bits are not checked.
// Corruption "invalid Base64: {what and where}".
enum class B64Mode : uint8_t { strict, padded_groups };
std::string b64encode(std::span<const uint8_t> bytes);
Result<Bytes> b64decode(std::string_view text, B64Mode mode = B64Mode::strict);

}  // namespace orvdb::crypto
