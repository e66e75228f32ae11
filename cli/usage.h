// The usage text of orvalin_headless, shown for --help and for a line
// without any command word.
#pragma once

#include <string_view>

namespace orvalin::cli {

// 51 lines, each ended by a line feed.
extern const std::string_view USAGE;

}  // namespace orvalin::cli
