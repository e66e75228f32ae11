// Outline cells over arbitrary bytes: decode, join and validate. Every call
// either fails with a coded error or gives a value that the writer turns back
// into the same value; validate agrees with its two rules read directly.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/outline.h"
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
  std::span<const uint8_t> raw(data, size);

  for (const std::string& text : {std::string(in), std::string(outline::kPrefix) + snapshot::b64_encode(raw)}) {
    auto d = outline::decode(text);
    if (!d) {
      check(coded(d.error()));
      continue;
    }
    check(d->part >= 1 && d->part <= d->parts);
    auto again = outline::decode(outline::encode_part(d->part, d->parts, d->entries));
    check(again && *again == *d);
    auto joined = outline::join(std::vector<std::string>{text});
    check(joined.has_value() == (d->part == 1 && d->parts == 1));

    bool valid = true;
    std::set<uint64_t> seen;
    for (const outline::Entry& e : d->entries) {
      if (e.k == 0 || e.level < 1 || e.level > 6 || !seen.insert(e.k).second) {
        valid = false;
        break;
      }
    }
    check(outline::validate(d->entries).has_value() == valid);
  }

  // Entries read straight from the bytes (k as one byte, then the level).
  std::vector<outline::Entry> entries;
  for (size_t i = 0; i + 1 < size; i += 2) entries.push_back({data[i], data[i + 1]});
  auto texts = outline::encode(entries, 70 + size % 200);
  check(texts.has_value());
  auto back = outline::join(*texts);
  check(back && *back == entries);
  return 0;
}
