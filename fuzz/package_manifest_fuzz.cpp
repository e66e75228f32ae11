// Package manifests and import plans from outside: arbitrary JSON.
//  - Checking a manifest never crashes; an accepted manifest writes back to
//    a value that is accepted again as the same manifest.
//  - Reading a plan back never fails; a plan's fields read back equal it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/backup/package_manifest.h"
#include "engine/value/val.h"

using namespace orvalin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = orvdb::val::Val::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (auto m = paket::Manifest::from_val(*value)) {
    auto back = paket::Manifest::from_val(m->to_val());
    if (!back || !(*back == *m)) std::abort();
    auto json = m->to_val().to_json();
    if (!json) std::abort();
  }
  const paket::Plan plan = paket::Plan::from_val(*value);
  if (!(paket::Plan::from_val(orvdb::val::Val(plan.to_fields())) == plan)) std::abort();
  return 0;
}
