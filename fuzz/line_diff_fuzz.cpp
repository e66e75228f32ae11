// The line diff of two texts split from arbitrary bytes at the first zero
// byte, each cut to 4 KiB so the table stays small. The " " and "-" lines
// give the left text back, the " " and "+" lines the right, and the line
// numbers of each side run 1, 2, ... without gaps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/docs/compare.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t zero = in.find('\0');
  std::string_view left = in.substr(0, zero), right;
  if (zero != std::string_view::npos) right = in.substr(zero + 1);
  left = left.substr(0, 4096);
  right = right.substr(0, 4096);

  std::string l, r;
  uint64_t ln = 0, rn = 0;
  bool first_l = true, first_r = true;
  for (const auto& line : orvalin::vergleich::line_diff(left, right)) {
    if (line.op != ' ' && line.op != '-' && line.op != '+') die("an unknown op");
    if (line.op != '+') {
      if (!line.left || *line.left != ++ln) die("a gap in the left numbers");
      if (!first_l) l += '\n';
      l += line.text;
      first_l = false;
    } else if (line.left) {
      die("an added line with a left number");
    }
    if (line.op != '-') {
      if (!line.right || *line.right != ++rn) die("a gap in the right numbers");
      if (!first_r) r += '\n';
      r += line.text;
      first_r = false;
    } else if (line.right) {
      die("a removed line with a right number");
    }
  }
  if (l != left || r != right) die("the diff does not give the texts back");
  return 0;
}
