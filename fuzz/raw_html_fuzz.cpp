// Judging raw pieces: a kept HTML piece holds only plain tags without
// attributes and plain comments; a kept TeX piece is a page break.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/export/pandoc_ast.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Only the bytes A to Z change, whatever the locale; all others, including UTF-8 sequences, pass
// through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kFormats[] = {"html", "HTML5", "html4", "latex", "tex", "rtf", ""};
  // The modulus must equal the length of kFormats. A first byte of 8 gives index 1, "HTML5", which
  // takes the HTML path below because only rtf, empty, latex and tex are singled out.
  const std::string_view format = kFormats[data[0] % 7];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool kept = orvalin::pandoc_ast::raw_allowed(format, text);
  if (kept != orvalin::pandoc_ast::raw_allowed(format, text)) die("judging is not stable");
  if (!kept) return 0;
  const std::string low = lower(text);
  if (format == "rtf" || format.empty()) die("a foreign format was kept");
  if (format == "latex" || format == "tex") {
    // Both searches give npos when there is no backslash, so this fires only from two backslashes
    // on.
    if (low.find('\\') != low.rfind('\\')) die("kept TeX holds more than one command");
    return 0;
  }
  // Outside comments, every tag is a bare name.
  for (size_t at = 0; (at = low.find('<', at)) != std::string::npos;) {
    if (low.compare(at, 4, "<!--") == 0) {
      // The search starts behind the opener, so the dashes of "<!--" cannot count as part of the
      // closing "-->".
      const size_t end = low.find("-->", at + 4);
      if (end == std::string::npos) die("kept comment is not closed");
      const std::string inside = low.substr(at + 4, end - at - 4);
      // HTML parsers close "<!-->" and "<!--->" at once, which would turn the text behind them
      // into live markup.
      if (inside.find("--") != std::string::npos || inside.starts_with(">") || inside.starts_with("->")) {
        die("kept comment a browser would end early");
      }
      // Tags inside a comment are skipped, not judged.
      at = end + 3;
      continue;
    }
    const size_t gt = low.find('>', at);
    if (gt == std::string::npos) die("kept tag is not closed");
    const std::string inner = low.substr(at + 1, gt - at - 1);
    // A '<' in here means a second tag opened before the first closed: "<b <i>" gives "b <i".
    for (char c : {'=', '"', '\'', '<', ':'}) {
      if (inner.find(c) != std::string::npos) die("kept tag has more than a name");
    }
    for (const char* bad : {"script", "img", "iframe", "style", "svg", "object", "a", "link", "meta"}) {
      std::string name = inner;
      while (!name.empty() && (name.front() == ' ' || name.front() == '/' || name.front() == '\t' ||
                               name.front() == '\n' || name.front() == '\r' || name.front() == '\f')) {
        name.erase(0, 1);
      }
      // The name must end or meet a space after the match, so "abbr" does not count as "a", while
      // "/script", stripped of its slash, counts as "script".
      if (name.compare(0, std::string_view(bad).size(), bad) == 0 &&
          (name.size() == std::string_view(bad).size() || name[std::string_view(bad).size()] == ' ')) {
        die("kept tag that loads or runs something");
      }
    }
    at = gt + 1;
  }
  return 0;
}
