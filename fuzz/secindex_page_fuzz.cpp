// Secondary index pages over arbitrary bytes: the input read as a root
// payload, as a page payload, and as leaf and inner bodies. Every fault is a
// Corruption error, never a crash; nothing allocates beyond what the input
// can hold; and once a body parses, its keys, children and entry structure
// read without fault (only codec, location kind and chunk index are left to
// `entry` to judge).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/index/secindex_key.h"
#include "engine/index/secindex_page.h"
#include "engine/value/varint.h"

namespace {

using namespace orvdb;
namespace si = orvdb::db::secindex;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_corruption(const error::Error& e) { return e.kind() == error::Kind::Corruption; }

void walk(const si::SecPage& page) {
  uint32_t last = 0;
  for (size_t i = 0; i < page.size(); ++i) {
    check(i == 0 || page.offsets[i] > last);
    last = page.offsets[i];
    auto key = page.key_at(i);
    check(key.has_value());
    (void)si::cmp_keys(*key, *page.key_at(i > 0 ? i - 1 : 0));
    if (page.level != 0) {
      check(page.child(i).has_value());
      continue;
    }
    auto e = page.entry(i);
    if (e) {
      check(std::equal(e->key.begin(), e->key.end(), key->begin(), key->end()));
      continue;
    }
    const std::string& m = e.error().message();
    check(m == "SECONDARY payload codec invalid" || m == "SECONDARY location kind invalid" ||
          m == "SECONDARY chunk index invalid");
  }
}

void body(uint64_t level, std::span<const uint8_t> bytes) {
  auto page = si::parse_body(level, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (!page) {
    check(is_corruption(page.error()));
    return;
  }
  check(page->level == level);
  check(page->size() <= bytes.size());
  walk(*page);
}

// The compressed body after a length at pos, inflated and parsed.
void compressed(uint64_t level, std::span<const uint8_t> payload, size_t pos, const char* label) {
  auto len = nat::get_vu_u64(payload, pos, label);
  if (!len) return check(is_corruption(len.error()));
  const std::span<const uint8_t> z = payload.subspan(pos);
  auto raw = si::inflate(z, *len);
  if (!raw) return check(is_corruption(raw.error()));
  check(raw->size() == *len && raw->size() <= z.size() * 1032 + 64);
  body(level, *raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  body(0, in);
  body(1, in);

  auto head = si::parse_root_head(in);
  if (!head) {
    check(is_corruption(head.error()));
  } else {
    check(head->height <= si::kMaxHeight && head->pos <= size);
    compressed(head->height, in, head->pos, "SECONDARY top");
  }

  // A page payload: magic, index id, level, body length, body.
  if (size >= 4 && (std::memcmp(data, si::kLeafMagic, 4) == 0 || std::memcmp(data, si::kInnerMagic, 4) == 0)) {
    size_t pos = 4;
    auto index = nat::get_vu_u64(in, pos, "SECONDARY page");
    auto level = index ? nat::get_vu_u64(in, pos, "SECONDARY page") : index;
    if (index && level) compressed(data[1] == 'L' ? 0 : *level, in, pos, "SECONDARY page");
  }
  return 0;
}
