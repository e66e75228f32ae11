// Room core/headless: the headless mode of the program: its loops and
// engines.
// May use: core/client and everything below it.
//
// The headless loops: read a request line, hand it to the client or server
// engine, write and flush the reply line, until the input ends, a request
// says "quit", or reading or writing fails. Replies come out in the order
// of the requests; a failing request never ends the loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/headless/client_engine.h"
#include "core/headless/server_engine.h"
#include "core/store/error.h"

namespace orvalin::headless {

// The `headless` subcommand. `words` are the command line's positional
// words (words[0] is "headless"); `profile` the last --profile value.
// INVALID.cli_missing {what}, INVALID.cli_option_missing {option},
// INVALID.cli_unknown_subcommand {command}; the engine's opening error; a
// read or write error of the loop; the client engine's closing error.
// `display` shows the progress of long requests (`sync`) to a person
// watching, whether or not the request asked for progress lines.
Result<void> run_client(const std::vector<std::string>& words, const std::optional<std::string>& profile,
                        int in_fd, int out_fd, progress::Display display = {});

// The client loop over an opened engine (not closed here).
Result<void> client_loop(ClientEngine& engine, int in_fd, int out_fd);
// The server loop; the engine's server is stopped at the end.
Result<void> run_server(ServerEngine& engine, int in_fd, int out_fd);

// One line of the client loop: nullopt for a blank line, else the reply
// line and whether it ends the loop.
std::optional<std::pair<std::string, bool>> handle_line(ClientEngine& engine, std::string_view line);

}  // namespace orvalin::headless
