// Snapshot cells over arbitrary bytes: the Base64 reader, the varint reader,
// the decoder and the join. Every call either fails with a coded error or
// gives a value that its writer turns back into the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/snapshot.h"

namespace {

using namespace orvalin;

void check(bool ok) {
  if (!ok) std::abort();
}

bool coded(const error::Error& e) { return e.get_if<error::Error::Msg>() != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto bytes = snapshot::b64_decode(in);
  if (bytes) {
    check(bytes->size() <= in.size() / 4 * 3);
    check(*snapshot::b64_decode(snapshot::b64_encode(*bytes)) == *bytes);
  } else {
    check(coded(bytes.error()));
  }

  std::span<const uint8_t> raw(data, size);
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t before = pos;
    auto v = snapshot::get_varint(raw, pos);
    if (!v) {
      check(pos == before && coded(v.error()));
      break;
    }
    check(pos > before && pos - before <= 10);
  }

  // The input as a cell text, and as Base64 of a record behind the prefix.
  for (const std::string& text : {std::string(in), std::string(snapshot::kPrefix) + snapshot::b64_encode(raw)}) {
    auto part = snapshot::decode(text);
    if (!part) {
      check(coded(part.error()));
      continue;
    }
    check(part->part >= 1 && part->part <= part->parts);
    auto again = snapshot::decode(snapshot::encode_part(part->name, part->part, part->parts, part->refs));
    check(again && *again == *part);
  }

  // Split at NUL bytes: the pieces as the parts of one snapshot.
  std::vector<std::string> texts;
  size_t at = 0;
  while (at <= in.size() && texts.size() < 64) {
    size_t end = in.find('\0', at);
    if (end == std::string_view::npos) end = in.size();
    texts.emplace_back(std::string(snapshot::kPrefix) + std::string(in.substr(at, end - at)));
    at = end + 1;
  }
  auto joined = snapshot::join(texts);
  if (!joined) check(coded(joined.error()));
  return 0;
}
