// The setup commands of orvalin_headless that need no server: the end-user
// agreement, the open-source notices, and creating a single-user database
// or an empty mirror. Each prints its result on standard output and returns
// success or the error the entry prints.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.h"
#include "core/store/error.h"

namespace orvalin::cli {

inline constexpr std::string_view EULA_VERSION = "1.0";

// The shipped Markdown texts (cli/texts), each ending with a line feed.
std::string_view EULA_TEXT();
std::string_view NOTICES_TEXT();

// "Orvalin EULA, version 1.0", an empty line, then the agreement.
Result<void> eula();
Result<void> licenses();

// `local init DIR`: needs --accept-eula before anything is touched. An
// existing folder is made 0700 as a new one is, and the line says so.
Result<void> local_init(const std::string& dir, const Args& args);
// `mirror init DIR`.
Result<void> mirror_init(const std::string& dir);

// One line per file or folder a setup moved aside: (name, name now).
std::string set_aside_lines(const std::vector<std::pair<std::string, std::string>>& moved);

}  // namespace orvalin::cli
