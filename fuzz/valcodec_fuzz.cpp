// Value codec reader over arbitrary bytes. A value that decodes must encode
// to a canonical form no longer than the input, and that form must decode
// and re-encode to itself.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/value/valcodec.h"

using namespace orvdb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto v = valcodec::decode_all(in);
  if (!v) {
    if (v.error().kind() != error::Kind::Corruption || v.error().message().rfind("value codec: ", 0) != 0) std::abort();
    return 0;
  }
  std::vector<uint8_t> enc = valcodec::encode(*v);
  if (enc.size() > size) std::abort();
  auto again = valcodec::decode_all(enc);
  if (!again) std::abort();
  if (valcodec::encode(*again) != enc) std::abort();
  // decode_at reads the same value and stops at its end.
  size_t pos = 0;
  auto at = valcodec::decode_at(in, pos, 0);
  if (!at || pos != size) std::abort();
  return 0;
}
