// Cleaning of arbitrary JSON as a pandoc document tree: it never fails, its
// result is still JSON, and a cleaned tree needs no further cleaning (no
// raw piece, risky pair, script link or foreign image survives).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/export/pandoc_ast.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool embed = (data[0] & 1) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto tree = orvdb::val::Val::from_json(in);
  if (!tree) return 0;
  // A folder that does not exist: no image file is ever read.
  const std::filesystem::path folder = "/nonexistent/orvalin-fuzz";
  orvalin::pandoc_ast::clean(*tree, folder, embed);
  if (!tree->to_json_unsorted()) die("cleaned tree is no JSON");
  orvdb::val::Val again = *tree;
  const auto counts = orvalin::pandoc_ast::clean(again, folder, embed);
  if (!(counts == orvalin::pandoc_ast::Counts{})) die("a cleaned tree was cleaned again");
  if (!(again == *tree)) die("a second cleaning changed the tree");
  return 0;
}
