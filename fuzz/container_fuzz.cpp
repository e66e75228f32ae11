// The container reader over arbitrary bytes: every damaged or truncated
// container must end in an error value, never a crash, a hang or an
// allocation of a size that merely stands in the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/storage/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  auto r = orvdb::container::ContainerReader::from_bytes(std::move(bytes), "fuzz");
  if (!r) return 0;
  // Items are at least one byte each, so this ends on every input.
  for (size_t i = 0; i <= size; ++i) {
    auto v = r->next_value();
    if (!v || !*v) break;
  }
  return 0;
}
