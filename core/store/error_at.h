// I/O errors that name their object: the path the user gave, the server
// address with its port. The system's text alone ("No such file or
// directory") does not say which of several files or servers failed.
#pragma once

#include <string_view>

#include "core/store/error.h"

namespace orvalin::error {

// An I/O error with the text "{where}: {system text of err}".
Error io_at(int err, std::string_view where);
// An engine error whose cause is a file-system failure as io_at(`where`)
// (the file the user named, not an internal one); any other unchanged.
Error from_engine_at(const orvdb::error::Error& e, std::string_view where);

}  // namespace orvalin::error
