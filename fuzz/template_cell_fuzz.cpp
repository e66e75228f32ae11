// Markdown import templates from arbitrary cell texts. Every call either
// fails with a coded error or gives a template; a template that validates
// writes a cell that reads back to it (its name trimmed).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/store/ladestation.h"
#include "engine/value/unicode.h"

namespace {

using namespace orvalin;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool coded(const error::Error& e) { return e.get_if<error::Error::Msg>() != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = ladestation::Template::from_cell(in);
  if (!t) {
    if (!coded(t.error())) die("an uncoded template error");
    return 0;
  }
  auto valid = t->validate();
  if (!valid) {
    if (!coded(valid.error())) die("an uncoded validation error");
    return 0;
  }
  auto cell = t->to_cell();
  if (!cell) die("a valid template without a cell");
  auto back = ladestation::Template::from_cell(*cell);
  if (!back) die("a written cell that does not read");
  if (back->name != orvdb::unicode::trim_white_space(t->name) || !(back->rules == t->rules))
    die("a template that does not read back");
  return 0;
}
