#include "engine/index/json_key.h"

#include <string>
#include <string_view>
#include <utility>

#include "engine/value/utf8.h"

namespace orvdb::db::index {

namespace {

int hex_digit(uint32_t c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The bytes written by the hex text: characters taken in pairs, an odd last
// character ignored. The text comes from the JSON reader, so it is UTF-8.
Result<val::Bytes> bytes_of_hex(std::string_view hex) {
  val::Bytes out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  while (i < hex.size()) {
    uint32_t hi = 0, lo = 0;
    size_t n = utf8::decode(hex, i, &hi);
    if (n == 0) return fail(error::Error::corruption("SECONDARY bytes key"));
    if (i + n >= hex.size()) break;  // an odd last character is not read
    size_t m = utf8::decode(hex, i + n, &lo);
    if (m == 0) return fail(error::Error::corruption("SECONDARY bytes key"));
    int a = hex_digit(hi), b = hex_digit(lo);
    if (a < 0 || b < 0) return fail(error::Error::corruption("SECONDARY bytes key"));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
    i += n + m;
  }
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> json_key_encode(const val::Val& value) {
  ORV_ASSIGN(std::string text, value.to_json());
  return std::vector<uint8_t>(text.begin(), text.end());
}

Result<val::Val> json_key_decode(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!utf8::valid(text)) return fail(error::Error::corruption("SECONDARY key: " + utf8::fault(text)));
  ORV_ASSIGN(val::Val v, val::Val::from_json(text));
  if (const val::Dict* d = v.if_dict(); d && d->size() == 1 && d->front().first == "__bytes__") {
    if (const std::string* hex = d->front().second.if_str()) {
      ORV_ASSIGN(val::Bytes b, bytes_of_hex(*hex));
      return val::Val(std::move(b));
    }
  }
  return v;
}

}  // namespace orvdb::db::index
