// Secondary index keys and JSON key texts over arbitrary bytes. Decoding
// ends in a value or a Corruption error; a decoded key encodes again to a key
// that compares equal (JSON keys aside: their text is not canonical) and
// reaches a fixed point after one more round. The comparison is reflexive
// and antisymmetric on any bytes, damaged keys included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/index/json_key.h"
#include "engine/index/secindex_key.h"

namespace {

using namespace orvdb;
namespace si = orvdb::db::secindex;

void check(bool ok) {
  if (!ok) std::abort();
}

int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

// The key of a decoded value, and the same after one more decoding.
std::vector<uint8_t> settle(const val::Val& v) {
  auto k = si::encode_key_vec(v);
  check(k.has_value());  // decoded values never hold Bytes inside a List or Dict
  auto back = si::decode_key(*k);
  check(back.has_value());
  auto again = si::encode_key_vec(*back);
  check(again.has_value() && *again == *k);
  return std::move(*k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  check(si::cmp_keys(in, in) == 0);
  check(si::range_class_of(in) <= 3);

  auto v = si::decode_key(in);
  if (!v) {
    check(v.error().kind() == error::Kind::Corruption);
    check(!si::num_of(in).has_value());
  } else {
    const std::vector<uint8_t> k = settle(*v);
    check(si::num_of(in).has_value() == v->as_number().has_value());
    check(si::cmp_vals(*v, *v) == 0);
    if (in[0] != si::kTagJson) {
      check(si::cmp_keys(in, k) == 0);
      check(si::range_class_of(in) == si::range_class_of(k));
    }
  }

  // Two keys cut from the input: the order is antisymmetric.
  if (size > 1) {
    const size_t cut = 1 + data[0] % (size - 1);
    const std::span<const uint8_t> a = in.subspan(1, cut - 1), b = in.subspan(cut);
    check(sign(si::cmp_keys(a, b)) == -sign(si::cmp_keys(b, a)));
  }

  auto j = db::index::json_key_decode(in);
  if (!j) {
    check(j.error().kind() == error::Kind::Corruption);
  } else if (j->is_list() || j->is_dict()) {
    auto text = db::index::json_key_encode(*j);
    check(text.has_value());
    auto back = db::index::json_key_decode(*text);
    check(back.has_value());
    auto again = db::index::json_key_encode(*back);
    check(again.has_value() && *again == *text);
  } else {
    settle(*j);
  }
  return 0;
}
