// Reading pandoc's messages: every kept line is non-empty, trimmed and one
// line; warnings and kept lines together never outnumber the input's lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/export/convert.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [warnings, lines] = orvalin::export_::split_log(in);
  size_t input_lines = 0;
  for (char c : in) input_lines += c == '\n';
  if (!in.empty() && in.back() != '\n') ++input_lines;
  if (warnings + lines.size() > input_lines) die("more results than lines");
  for (const auto& l : lines) {
    if (l.empty() || space(l.front()) || space(l.back())) die("kept line not trimmed");
    if (l.find('\n') != std::string_view::npos) die("kept line holds a line feed");
    if (in.find(l) == std::string_view::npos) die("kept line not from the input");
  }
  return 0;
}
