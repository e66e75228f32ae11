// SVG cleaning of arbitrary text: it never fails, changes the text exactly
// when it counts a change, never grows it beyond its DOCTYPE rewrite, and
// leaves nothing a second cleaning would find.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/export/svg.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [out, count] = orvalin::pandoc_ast::clean_svg(in);
  if ((count == 0) != (out == in)) die("count and change disagree");
  if (out.size() > in.size() + 4) die("cleaning grew the text");
  const auto [again, more] = orvalin::pandoc_ast::clean_svg(out);
  if (more != 0 || again != out) die("a cleaned text was cleaned again");
  return 0;
}
