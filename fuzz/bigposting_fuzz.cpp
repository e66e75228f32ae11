// The big-u delta posting reader over arbitrary bytes with a count taken
// from the input: small counts from the first byte, huge ones from the
// first eight. Damage is an error, never a crash or a vector sized by the
// count; what decodes is strictly ascending and writes back to the same
// bytes when the input used shortest varints.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/index/posting_codec.h"

namespace {

using namespace orvdb;

void check(bool ok) {
  if (!ok) std::abort();
}

void run(std::span<const uint8_t> payload, uint64_t count) {
  auto us = db::index::decode_big_posting(payload, count);
  if (!us) {
    check(us.error().kind() == error::Kind::Corruption || us.error().kind() == error::Kind::Memory);
    return;
  }
  check(us->size() == count && count <= payload.size());
  for (size_t i = 1; i < us->size(); ++i) check((*us)[i - 1] < (*us)[i]);
  auto again = db::index::encode_big_posting(*us);
  check(again.has_value() && again->size() <= payload.size());
  auto back = db::index::decode_big_posting(*again, count);
  check(back && *back == *us);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) {
    run({}, 0);
    return 0;
  }
  std::span<const uint8_t> data(bytes, size);
  if (!(bytes[0] & 0x80) || size < 8) {
    run(data.subspan(1), bytes[0] & 0x7F);
    return 0;
  }
  uint64_t count = 0;
  for (size_t i = 0; i < 8; ++i) count |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  run(data.subspan(8), count);
  return 0;
}
