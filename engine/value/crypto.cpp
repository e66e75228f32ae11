/*
 * Wraps OpenSSL for hashing, keyed digests and AES-256-GCM, and adds random bytes and the hex,
 * Base64 and UUID text forms. Sealing a layout runs from random_bytes through
 * aes_gcm_seal_with_nonce to b64encode; opening goes back through b64decode to aes_gcm_open, which
 * hands out plaintext only once the tag has matched. Both keyed digests share one path that first
 * derives a key from a domain prefix and the given key. Apart from the running hash inside a
 * Sha256 object, no state passes from one call to the next.
 */
#include "engine/value/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

namespace orvdb::crypto {

namespace {

using error::Kind;

// Domain prefixes of the keyed digests (20 and 23 ASCII bytes). They
// separate the two uses of one layout key; changing them invalidates every
// existing layout plan.
constexpr char kLayoutMacDomain[] = "ORVDB027_LAYOUT_MAC:";
constexpr char kSchemaDigestDomain[] = "ORVDB027_SCHEMA_DIGEST:";
// sizeof counts the closing NUL, hence the minus one. The NUL is not hashed either, as the
// conversion to string_view stops before it.
static_assert(sizeof kLayoutMacDomain - 1 == 20);
static_assert(sizeof kSchemaDigestDomain - 1 == 23);

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
// The tag is stored directly after the ciphertext, so sealed data is this much longer than its
// plaintext.
constexpr size_t kTagLen = 16;

const uint8_t kEmpty[1] = {0};
// An empty span may carry a null pointer. This swaps in a valid address, which goes to OpenSSL
// together with a length of zero.
const uint8_t* nz(std::span<const uint8_t> s) { return s.empty() ? kEmpty : s.data(); }

// Lets the unique_ptr release the context on every return path, including the early error returns.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Up to INT_MAX bytes per OpenSSL call.
constexpr size_t kStep = size_t{1} << 30;

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> md{};
  unsigned int len = 0;
  EVP_Digest(nz(bytes), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

// Computes HMAC-SHA256 of the message under SHA-256(domain + key), as 64 hex characters. Hashing
// the prefix in with the key gives each domain its own derived key, so the same key and message
// yield unrelated digests for the two uses. The joined buffer and the derived key are both wiped
// as soon as they have been used, so neither lingers in freed memory.
std::string keyed_digest(std::string_view domain, std::span<const uint8_t> key, std::span<const uint8_t> message) {
  Bytes material(domain.begin(), domain.end());
  material.insert(material.end(), key.begin(), key.end());
  std::array<uint8_t, 32> derived = sha256(material);
  OPENSSL_cleanse(material.data(), material.size());
  std::array<uint8_t, 32> mac = hmac_sha256(derived, message);
  OPENSSL_cleanse(derived.data(), derived.size());
  return hex(mac);
}

unexpected<error::Error> key_error() { return fail(Kind::Value, "layout key must be 32 bytes"); }

// Value 0 to 63 of a Base64 symbol, or -1. "=" also gives -1, so the caller has to deal with
// padding before it asks.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Printable characters appear in quotes, the others as hex: a space becomes "byte 0x20". This
// keeps control bytes and stray UTF-8 pieces out of error messages.
std::string symbol_text(unsigned char c) {
  char buf[16];
  if (c >= 0x21 && c < 0x7f)
    std::snprintf(buf, sizeof buf, "'%c'", c);
  else
    std::snprintf(buf, sizeof buf, "byte 0x%02x", c);
  return buf;
}

unexpected<error::Error> b64_error(const std::string& what) { return fail(Kind::Corruption, "invalid Base64: " + what); }

}  // namespace

Result<Bytes> random_bytes(size_t n) {
  Bytes out(n);
  // getentropy refuses requests above 256 bytes, so 300 bytes are fetched as 256 and then 44. With
  // n = 0 the loop does not run and the result is empty.
  for (size_t i = 0; i < n; i += 256) {
    size_t piece = std::min<size_t>(256, n - i);
    if (::getentropy(out.data() + i, piece) != 0) {
      // Saved at once, because later library calls may overwrite errno.
      int err = errno;
      return fail(Kind::Orvdb, "operating system random source unavailable: " + error::IoError::from_errno(err).text);
    }
  }
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High half first: 0xAF gives "af".
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return s;
}

std::string sha256_hex(std::span<const uint8_t> bytes) { return hex(sha256(bytes)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
std::string Sha256::hex_digest() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  // A finished context takes no more data until it is initialised again. Restarting it here lets
  // the object be reused; the next digest covers only what is added after this call.
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  return hex(out);
}

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), nz(key), static_cast<int>(key.size()), nz(message), message.size(), out.data(), &len);
  return out;
}

std::string layout_mac(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return keyed_digest(kLayoutMacDomain, key, message);
}

std::string schema_digest(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return keyed_digest(kSchemaDigestDomain, key, message);
}

// Compares without revealing through timing where the first difference lies. Each byte pair is
// XORed and the results are ORed together, so one differing bit, as in 0x12 against 0x13, leaves
// acc nonzero to the end. Only unequal lengths return early. The volatile accumulator keeps the
// compiler from turning the loop into one that stops at the first mismatch.
bool ct_eq(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

// Returns the ciphertext followed by the 16-byte tag; 5 bytes of plaintext give 21. The caller
// must not use a nonce twice with the same key, since GCM then loses both secrecy and
// authenticity. The additional data is authenticated but not part of the output, so opening needs
// the same bytes again.
Result<Bytes> aes_gcm_seal_with_nonce(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  if (nonce.size() != kNonceLen) return fail(Kind::Value, "nonce must be 12 bytes");
  if (key.size() != kKeyLen) return key_error();
  auto failed = [] { return fail(Kind::Orvdb, "AES-GCM encryption failed"); };
  Ctx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, because the length must be known when the nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return failed();
  int len = 0;
  // A null output pointer tells OpenSSL that this is additional data. All of it has to go in
  // before the first byte of plaintext.
  for (size_t i = 0; i < aad.size(); i += kStep)
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data() + i, static_cast<int>(std::min(kStep, aad.size() - i))) != 1)
      return failed();
  Bytes out(plaintext.size() + kTagLen);
  size_t done = 0;
  for (size_t i = 0; i < plaintext.size(); i += kStep) {
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &len, plaintext.data() + i,
                          static_cast<int>(std::min(kStep, plaintext.size() - i))) != 1)
      return failed();
    done += static_cast<size_t>(len);
  }
  // GCM has no padding, so this adds no bytes, but the tag can be read only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &len) != 1) return failed();
  done += static_cast<size_t>(len);
  if (done != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + done) != 1)
    return failed();
  return out;
}

// Reverses aes_gcm_seal_with_nonce. A bad nonce length counts as corruption, because the nonce
// comes with the stored plan, while a bad key length is the caller's error. Input too short to
// hold a tag gets the same message as a tag that does not match.
Result<Bytes> aes_gcm_open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                           std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  if (nonce.size() != kNonceLen) return fail(Kind::Corruption, "layout plan: invalid nonce length");
  if (key.size() != kKeyLen) return key_error();
  auto bad = [] {
    return fail(Kind::Corruption, "layout plan: decryption/authentication failed (invalid AES-GCM tag)");
  };
  if (sealed.size() < kTagLen) return bad();
  size_t ct_len = sealed.size() - kTagLen;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return bad();
  int len = 0;
  for (size_t i = 0; i < aad.size(); i += kStep)
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data() + i, static_cast<int>(std::min(kStep, aad.size() - i))) != 1)
      return bad();
  Bytes out(ct_len);
  size_t done = 0;
  bool ok = true;
  for (size_t i = 0; ok && i < ct_len; i += kStep) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, sealed.data() + i,
                           static_cast<int>(std::min(kStep, ct_len - i))) == 1;
    done += static_cast<size_t>(len);
  }
  uint8_t tag[kTagLen];
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::copy(sealed.begin() + static_cast<ptrdiff_t>(ct_len), sealed.end(), tag);
  // The tag must be set before the final call, which is the step that compares it. Until that
  // succeeds, the bytes in out are decrypted but unproven.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &len) == 1;
  if (!ok) {
    // Unauthenticated plaintext never leaves.
    OPENSSL_cleanse(out.data(), out.size());
    return bad();
  }
  return out;
}

// Draws a fresh random nonce for each call and returns it first, then the sealed bytes, both in
// Base64. layout_open takes them in the same order and needs the same key and additional data.
Result<std::pair<std::string, std::string>> layout_seal(std::span<const uint8_t> key,
                                                        std::span<const uint8_t> plaintext,
                                                        std::span<const uint8_t> aad) {
  ORV_ASSIGN(Bytes nonce, random_bytes(kNonceLen));
  ORV_ASSIGN(Bytes sealed, aes_gcm_seal_with_nonce(key, nonce, plaintext, aad));
  return std::make_pair(b64encode(nonce), b64encode(sealed));
}

Result<Bytes> layout_open(std::span<const uint8_t> key, std::string_view nonce_b64, std::string_view sealed_b64,
                          std::span<const uint8_t> aad) {
  ORV_ASSIGN(Bytes nonce, b64decode(nonce_b64));
  ORV_ASSIGN(Bytes sealed, b64decode(sealed_b64));
  return aes_gcm_open(key, nonce, sealed, aad);
}

Result<std::string> uuid4() {
  ORV_ASSIGN(Bytes b, random_bytes(16));
  // Puts version 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xFF
  // becomes 0x4F and 0xBF. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string b64encode(std::span<const uint8_t> bytes) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each started group of three bytes takes four characters, so 4 bytes give 8. Filling with "="
  // up front means the tail code writes only real symbols.
  std::string s((bytes.size() + 2) / 3 * 4, '=');
  char* o = s.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    o[0] = kAlpha[v >> 18];
    o[1] = kAlpha[(v >> 12) & 63];
    o[2] = kAlpha[(v >> 6) & 63];
    o[3] = kAlpha[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero. A single byte 0x41 gives the values 16 and 16, hence
    // "QQ==".
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
    o[0] = kAlpha[v >> 18];
    o[1] = kAlpha[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlpha[(v >> 6) & 63];  // the rest stays "="
  }
  return s;
}

namespace {

// Table form of b64_value, built at compile time. Every byte outside the alphabet maps to -1, "="
// included, which sends a padded group down the slow path of b64decode_groups.
constexpr std::array<int8_t, 256> kB64Values = [] {
  std::array<int8_t, 256> t{};
  constexpr std::string_view alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (auto& x : t) x = -1;
  for (size_t i = 0; i < alpha.size(); ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}();

// Decodes text in which any group of four may carry its own padding, as when separate encodings
// are joined: "QQ==QQ==" gives "AA". The length must already be a multiple of 4, since each round
// reads four characters; b64decode checks that first.
Result<Bytes> b64decode_groups(std::string_view text) {
  const size_t n = text.size();
  Bytes out(n / 4 * 3);
  size_t w = 0;
  for (size_t q = 0; q < n; q += 4) {
    const auto* g = reinterpret_cast<const unsigned char*>(text.data() + q);
    int a = kB64Values[g[0]], b = kB64Values[g[1]], c = kB64Values[g[2]], d = kB64Values[g[3]];
    // -1 has its sign bit set, so the OR is negative if any of the four is not a symbol. One test
    // thus covers the whole group.
    if ((a | b | c | d) >= 0) {
      uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
      out[w] = static_cast<uint8_t>(v >> 16);
      out[w + 1] = static_cast<uint8_t>(v >> 8);
      out[w + 2] = static_cast<uint8_t>(v);
      w += 3;
      continue;
    }
    int vals[4] = {a, b, c, d};
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (g[k] == '=') {
        ++pad;
        vals[k] = 0;
      } else if (vals[k] < 0 || pad > 0) {
        return b64_error("invalid symbol " + symbol_text(g[k]) + " at offset " + std::to_string(q + k));
      }
    }
    uint32_t v = uint32_t(vals[0]) << 18 | uint32_t(vals[1]) << 12 | uint32_t(vals[2]) << 6 | uint32_t(vals[3]);
    const size_t keep = pad == 1 ? 2 : 1;
    out[w++] = static_cast<uint8_t>(v >> 16);
    if (keep > 1) out[w++] = static_cast<uint8_t>(v >> 8);
  }
  // The buffer was sized for groups without padding, so the unused end is cut off.
  out.resize(w);
  return out;
}

}  // namespace

Result<Bytes> b64decode(std::string_view text, B64Mode mode) {
  const size_t n = text.size();
  if (n % 4 != 0) return b64_error("length " + std::to_string(n) + " is not a multiple of 4");
  if (mode == B64Mode::padded_groups) return b64decode_groups(text);
  size_t pad = 0;
  // Counts the padding at the very end: 1 for "QUI=", 2 for "QQ==". The loop then accepts "=" in
  // exactly those places, so in this mode "QQ==QQ==" fails at offset 2.
  if (n >= 4 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(n / 4 * 3);
  for (size_t q = 0; q < n; q += 4) {
    bool last = q + 4 == n;
    int v[4];
    for (size_t k = 0; k < 4; ++k) {
      size_t at = q + k;
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '=') {
        if (!(last && k >= 4 - pad)) return b64_error("misplaced padding at offset " + std::to_string(at));
        v[k] = 0;
        continue;
      }
      v[k] = b64_value(c);
      if (v[k] < 0) return b64_error("invalid symbol " + symbol_text(c) + " at offset " + std::to_string(at));
    }
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    size_t keep = last ? 3 - pad : 3;
    if (last && pad > 0) {
      // The bits below the last byte kept must be zero.
      size_t sym = q + 3 - pad;
      // With two pads the second symbol has 4 unused bits, with one pad the third has 2. "QQ=="
      // passes as 16 & 15 is 0; "QR==" would decode to the same byte but is refused, as 17 & 15 is
      // 1. So each byte string has just one accepted spelling.
      int low = pad == 2 ? (v[1] & 15) : (v[2] & 3);
      if (low != 0)
        return b64_error("invalid last symbol " + symbol_text(static_cast<unsigned char>(text[sym])) + " at offset " +
                         std::to_string(sym) + " (trailing bits not zero)");
    }
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (keep > 1) out.push_back(static_cast<uint8_t>(w >> 8));
    if (keep > 2) out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

}  // namespace orvdb::crypto
