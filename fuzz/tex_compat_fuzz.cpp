// TeX rewriting of arbitrary text: it never fails, changes the text exactly
// when it counts a rewrite, and each rewrite grows the text by a bounded amount.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/export/tex.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [out, count] = orvalin::export_::tex_compat(in);
  if ((count == 0) != (out == in)) die("count and change disagree");
  // "\cal" to "\mathcal{}" adds the most: 6 bytes.
  if (out.size() > in.size() + 6 * count) die("the text grew more than its rewrites allow");
  return 0;
}
