// SVG files without external references: the cleaner used when images are
// placed beside exported files, and the test which references are safe.
// Pure functions; they never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orvalin::pandoc_ast {

// The name has a "." and the part after its last "." is "svg" in any case.
bool is_svg(std::string_view name);
// Trimmed and lower-cased: empty, "#..." or a data URI of a raster image type.
bool safe_ref(std::string_view ref);
// (cleaned text, number of changes): external entities and DOCTYPE
// identifiers, unsafe href/src/srcset values, @import rules and unsafe url()
// references removed. A text without changes comes back as it was.
std::pair<std::string, uint64_t> clean_svg(std::string_view text);

}  // namespace orvalin::pandoc_ast
