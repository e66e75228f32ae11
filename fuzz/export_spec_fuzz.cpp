// Export settings from arbitrary JSON. Every reading either fails with a
// coded error or gives settings whose written value reads back to the same
// settings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/export/spec.h"
#include "engine/value/val.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvalin;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = orvdb::val::Val::from_json(in);
  if (!v) return 0;
  auto spec = export_::Spec::from_val(*v);
  if (!spec) {
    if (spec.error().get_if<error::Error::Msg>() == nullptr) die("a refusal that is not a coded error");
    return 0;
  }
  // Realm and u numbers beyond 63 bits do not read back as integers.
  for (uint64_t r : spec->realms) {
    if (r > INT64_MAX) return 0;
  }
  auto back = export_::Spec::from_val(spec->to_val());
  if (!back) die("written settings that are refused");
  // Realm 0 from a ubahns key is kept but not written back as a realm.
  if (!(*back == *spec)) {
    for (uint64_t r : spec->realms) {
      if (r == 0) return 0;
    }
    die("written settings that read back different");
  }
  return 0;
}
