// Room cli: the command-line program.
// May use: every core room.
//
// The entry of orvalin_headless: parse the arguments once, show the usage
// text or dispatch on the first word, and turn the command's result into
// the final "Error: CODE: message" line and the exit status. Only this
// function prints errors and decides the status; commands return values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cli/args.h"
#include "core/store/error.h"

namespace orvalin::cli {

// The arguments without the program name. 0 on success and after the usage
// text, 1 after an error.
uint8_t main(std::span<const std::string> arguments);

// The dispatch step alone, for an already parsed line with at least one word.
Result<void> dispatch(const Args& args);

}  // namespace orvalin::cli
