// Formulas of exported Markdown made readable for current LaTeX before the
// conversion: old font switches (\rm, \bf, \it, \sf, \tt, \cal) become the
// math commands with a braced argument, and \* becomes *. Text outside
// formulas, inline code and fenced code blocks is never changed.
// A pure function; it never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orvalin::export_ {

// (rewritten text, number of rewrites); a text without any rewrite comes
// back as it was, with 0.
std::pair<std::string, uint64_t> tex_compat(std::string_view md);

}  // namespace orvalin::export_
