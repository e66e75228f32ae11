// Typed field codec over arbitrary records. The first byte picks the type
// (low four bits) and the direction; the rest is the record.
//  - Reading: decode, skip and extent must agree on where a value ends, and
//    a decoded value must encode and decode to an equal value.
//  - Writing: a value read by the value codec is encoded as the type; a
//    success must decode back (coercions aside) and a failure must append
//    nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/value/codec.h"
#include "engine/value/valcodec.h"

using namespace orvdb;
using codec::TypeCode;

namespace {

bool has_nan(const val::Val& v) {
  if (const double* d = v.if_float()) return std::isnan(*d);
  return false;
}

void check_read(TypeCode t, std::span<const uint8_t> rec) {
  codec::FieldDef f;
  f.name = "f";
  f.type = t;
  f.enum_ = codec::EnumTable{{"a", 0}, {"b", 1}, {"c", -1}};
  size_t pos = 0;
  auto v = codec::decode_raw(f, t, rec, pos);
  size_t skip_pos = 0;
  auto skipped = codec::skip_raw(t, rec, skip_pos, [] { return std::string(); });
  auto ext = codec::raw_extent(t, rec);
  if (v) {
    if (pos > rec.size()) std::abort();
    if (!skipped || skip_pos != pos) std::abort();
    if (!ext || !*ext || **ext != pos) std::abort();
    (void)codec::enum_from_raw(f, *v);
    std::vector<uint8_t> out;
    auto e = codec::encode_raw(f, t, *v, out);
    if (!e) std::abort();
    size_t p2 = 0;
    auto back = codec::decode_raw(f, t, out, p2);
    if (!back || p2 != out.size()) std::abort();
    if (!has_nan(*v) && !(*back == *v)) std::abort();
  } else if (skipped && t != TypeCode::Utf8) {
    std::abort();  // only a text's UTF-8 check fails where a skip passes
  }
}

void check_write(TypeCode t, std::span<const uint8_t> in) {
  auto x = valcodec::decode_all(in);
  if (!x) return;
  // bytes(n) writes n zero bytes, up to 2^30: keep the runs short.
  if (t == TypeCode::Bytes) {
    // A float count is taken as its integer part.
    if (const double* d = x->if_float(); d && !(std::fabs(*d) <= (1 << 16))) return;
    auto n = x->as_i64();
    if (n && *n > (1 << 16) && !x->is_str()) return;
  }
  codec::FieldDef f;
  f.name = "f";
  f.type = t;
  if (in.size() % 2) f.enum_ = codec::EnumTable{{"a", 0}, {"b", 1}, {"c", 300}};
  std::vector<uint8_t> out = {0xEE};
  auto r = codec::encode_value(f, *x, out);
  if (!r) {
    if (out.size() != 1) std::abort();
    return;
  }
  size_t pos = 1;
  auto back = codec::decode_value(f, out, pos);
  if (!back || pos != out.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto t = TypeCode::from_code(static_cast<uint8_t>(data[0] & 0x0F));
  if (!t) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 0x80)
    check_write(*t, rest);
  else
    check_read(*t, rest);
  return 0;
}
