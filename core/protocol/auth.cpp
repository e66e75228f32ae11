/*
 * Hashes and checks passwords with Argon2id, and makes, writes and reads token texts. A password
 * goes in through `hash_password` and the resulting string later goes to `verify_password`. For
 * tokens, `new_secret` yields the secret with its digest, `format` joins id and secret into the
 * text, and `parse` takes that text apart again; the secret it returns can be passed to
 * `text_hash` to get the digest for comparison.
 */
#include "core/protocol/auth.h"

#include "engine/value/utf8.h"

#include <argon2.h>

#include <vector>

#include "engine/value/crypto.h"
#include "engine/value/unicode.h"

namespace orvalin::auth {

namespace {

constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr uint32_t kSaltBytes = 16;
constexpr uint32_t kHashBytes = 32;
constexpr size_t kMinChars = 8;

error::Error hash_failed(std::string detail) {
  return error::Error::msg("INTERNAL.password_hash", {{"detail", std::move(detail)}});
}

}  // namespace

// The length is checked before any random bytes or memory are spent on the hash.
Result<std::string> hash_password(std::string_view password) {
  if (orvdb::utf8::char_count(password) < kMinChars)
    return fail(error::Error::msg("INVALID.password_too_short", {{"min", std::to_string(kMinChars)}}));
  auto salt = orvdb::crypto::random_bytes(kSaltBytes);
  if (!salt) return fail(error::Error(std::move(salt.error())));

  const size_t len = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(len, '\0');
  const int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt->data(),
                                       salt->size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail(hash_failed(argon2_error_message(rc)));
  // The buffer length counts the closing NUL the library writes; cutting there keeps it out of the
  // stored string, which `verify_password` would otherwise refuse.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view password, std::string_view phc) {
  // The library reads a C string: an inner NUL would let a prefix pass.
  if (phc.empty() || phc.find('\0') != std::string_view::npos) return false;
  // A view need not end in NUL, so the C call gets a copy that does.
  const std::string stored(phc);
  // The costs are read from the stored string, so changing the constants above leaves older hashes
  // verifiable.
  return argon2id_verify(stored.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace orvalin::auth

namespace orvalin::token {

namespace {

constexpr size_t kSecretBytes = 32;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

error::Error bad_form() { return error::Error::msg("TOKEN_INVALID.form"); }

}  // namespace

Result<std::pair<std::string, std::string>> new_secret() {
  auto bytes = orvdb::crypto::random_bytes(kSecretBytes);
  if (!bytes) return fail(error::Error(std::move(bytes.error())));
  std::string secret = orvdb::crypto::hex(*bytes);
  // The digest covers the 64 hex characters, not the 32 raw bytes, so it can be recomputed from
  // the token text.
  std::string hash = text_hash(secret);
  return std::pair{std::move(secret), std::move(hash)};
}

std::string text_hash(std::string_view text) { return orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(text)); }

std::string format(uint64_t id, std::string_view secret) {
  std::string out(kPrefix);
  out += '.';
  out += std::to_string(id);
  out += '.';
  out += secret;
  return out;
}

Result<std::pair<uint64_t, std::string>> parse(std::string_view text) {
  const std::string_view t = orvdb::unicode::trim_white_space(text);
  const size_t p1 = t.find('.');
  if (p1 == std::string_view::npos || t.substr(0, p1) != kPrefix) return fail(bad_form());
  // Only the first two dots separate; a later one falls into the secret and fails the hex check.
  const size_t p2 = t.find('.', p1 + 1);
  if (p2 == std::string_view::npos) return fail(bad_form());

  std::string_view digits = t.substr(p1 + 1, p2 - p1 - 1);
  // Only one sign is dropped; a lone "+" leaves nothing and is refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail(bad_form());
  uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(bad_form());
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. With id 1844674407370955161, digit 5
    // still fits and gives the largest 64-bit number, while digit 6 is refused.
    if (id > (UINT64_MAX - d) / 10) return fail(bad_form());
    id = id * 10 + d;
  }
  if (id == 0) return fail(bad_form());

  const std::string_view secret = t.substr(p2 + 1);
  if (secret.size() != 2 * kSecretBytes) return fail(bad_form());
  for (char c : secret)
    if (!is_hex(c)) return fail(bad_form());
  return std::pair{id, std::string(secret)};
}

}  // namespace orvalin::token
