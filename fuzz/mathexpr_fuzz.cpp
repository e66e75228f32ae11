// Math expression compilation on arbitrary text and parameter names. The
// input is the expression, then optionally a NUL byte and the parameter
// names separated by line feeds (none given: x and y). A refusal must be a
// MathSyntax error with one of the compiler's messages; what compiles is
// evaluated under small bit limits, and a value found under one limit must
// be found again, unchanged, under a larger one and on a copy.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/math/mathexpr.h"

using namespace orvdb::mathexpr;

namespace {

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool known_message(const std::string& m) {
  static const char* kPrefixes[] = {
      "empty mathematical expression", "at least one parameter is required", "parameters must be unique",
      "invalid parameter name ", "parameter name ", "invalid syntax (<unknown>, line 1)",
      "too many nested parentheses (<unknown>, line 1)", "identifier ",
      "expression too deeply nested (more than 200 levels)",
      "expression too complex (syntax tree deeper than 1000 levels)", "unknown name ", "syntax element ",
      "only approved mathematical functions are allowed", "keyword arguments are not allowed"};
  for (const char* p : kPrefixes)
    if (m.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view text = in;
  std::vector<std::string> params = {"x", "y"};
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    text = in.substr(0, nul);
    params.clear();
    std::string_view rest = in.substr(nul + 1);
    while (!rest.empty() || params.empty()) {
      size_t lf = rest.find('\n');
      params.emplace_back(rest.substr(0, lf));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  auto m = MathExpression::compile(text, params);
  if (!m) {
    const auto& e = m.error();
    if (e.kind() != orvdb::error::Kind::MathSyntax) die("wrong error kind", e.debug());
    if (!known_message(e.message())) die("unknown message", e.message());
    return 0;
  }
  // Parameter values from the input's bytes, at and near the 64-bit ends.
  std::vector<int64_t> values;
  for (size_t i = 0; i < m->params.size(); ++i) {
    const uint8_t b = size ? data[(i * 7) % size] : 0;
    static const int64_t kEdges[] = {0, 1, -1, 2, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
    values.push_back(b < 128 ? kEdges[b % 8] : static_cast<int64_t>(uint64_t{b} * 0x0101010101010101ULL));
  }
  const MathExpression copy = *m;
  for (uint64_t bits : {uint64_t{0}, uint64_t{1}, uint64_t{64}, uint64_t{65}, uint64_t{200}, uint64_t{4096}}) {
    auto v = fast_eval(m->fast, values, bits);
    auto c = fast_eval(copy.fast, values, bits);
    if (v.has_value() != c.has_value() || (v && !(*v == *c))) die("copy evaluates differently", m->source);
    if (!v) continue;
    auto wider = fast_eval(m->fast, values, bits * 2 + 64);
    if (!wider || !(*wider == *v)) die("a larger limit lost or changed the value", m->source);
  }
  return 0;
}
