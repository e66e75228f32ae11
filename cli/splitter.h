// `ladestation test FILE.md`: how the Markdown import would cut a file into
// anchors, shown without touching any store. Reads the file, builds the
// split rules from --h and --custom, runs the import's analysis and prints
// its findings and the first --show anchors. Writes nothing anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "core/store/error.h"

namespace orvalin::cli {

// The levels of an --h value: comma pieces trimmed, empty ones skipped,
// leading "H"/"h" removed, then a number 0..255 (order and duplicates
// kept). INVALID.cli_heading_level (`value`: the trimmed piece).
Result<std::vector<uint8_t>> heading_levels(std::string_view text);

// The first non-blank line of an anchor's bytes (read lossily as UTF-8,
// without its line break, untrimmed), cut to 70 characters; "" when every
// line is blank.
std::string anchor_preview(std::string_view bytes);

// The whole command; INVALID.ladestation_failed when the test did not
// pass, after its lines were printed.
Result<void> ladestation_test(const Args& args);

}  // namespace orvalin::cli
