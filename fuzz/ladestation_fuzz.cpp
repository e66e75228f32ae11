// The Markdown import's analysis over arbitrary bytes and rules.
//
// Input: the rules, a zero byte, then the file. The rules' first byte holds
// the heading levels (bits 1 to 6); the rest, split at bytes 0x01, are the
// custom markers. Every input must give a report without a crash or a hang:
// the pieces lie end to end over the whole file, each starts at a line
// start whose number it names, and the self-check never fires.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/ladestation.h"

namespace {

using namespace orvalin;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t zero = in.find('\0');
  if (zero == std::string_view::npos) return 0;
  const std::string_view spec = in.substr(0, zero), text = in.substr(zero + 1);

  ladestation::Rules rules;
  if (!spec.empty()) {
    const auto bits = static_cast<uint8_t>(spec[0]);
    for (size_t l = 1; l <= 6; ++l) rules.levels[l] = (bits >> l) & 1;
    std::string_view rest = spec.substr(1);
    while (!rest.empty() && rules.custom.size() < 8) {
      const size_t cut = rest.find('\x01');
      rules.custom.emplace_back(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
  }

  const ladestation::Report rep = ladestation::analyse(text, rules);
  if (rep.bytes != text.size()) die("wrong byte count");
  for (const auto& f : rep.findings) {
    if (f.code == "INTERNAL") die("pieces do not make up the file");
    if (f.message.empty() || f.key.rfind("INVALID.ls_", 0) != 0) die("a finding without message or key");
  }
  if (rep.pieces.empty()) {
    if (rep.passed()) die("passed without pieces");
    return 0;
  }
  if (rep.pieces.front().start_byte != 0 || rep.pieces.back().end_byte != text.size()) die("pieces miss an end");
  for (size_t i = 0; i < rep.pieces.size(); ++i) {
    const auto& p = rep.pieces[i];
    if (p.end_byte <= p.start_byte) die("an empty piece");
    if (i + 1 < rep.pieces.size() && p.end_byte != rep.pieces[i + 1].start_byte) die("a gap between pieces");
    if (p.start_byte > 0 && text[p.start_byte - 1] != '\n') die("a piece not at a line start");
    const auto lfs = static_cast<uint64_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(p.start_byte), '\n'));
    if (p.line != lfs + 1) die("a piece with the wrong line");
    if (p.line > rep.lines) die("a piece beyond the last line");
  }
  return 0;
}
