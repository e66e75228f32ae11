// Keeping a file or folder out of the way: an interrupted setup's leftovers
// move to a name that says what they are, never over another name.
#pragma once

#include <string>
#include <string_view>

#include "engine/value/error.h"

namespace orvdb::fileutil {

// Renames a file or folder to "<path><suffix>" (then "-2", "-3", ... after
// it), never over another name; the folder is not synced. The name it has
// now; IoPath with `path`.
Result<std::string> move_aside(const std::string& path, std::string_view suffix);

}  // namespace orvdb::fileutil
