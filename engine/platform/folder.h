// Work inside folders shared with other processes and people (the exchange
// folders): a folder is opened once without following a symbolic link, and
// every listing, creation, rename and removal inside it then goes through
// that descriptor (the *at calls of fs()), so a link planted in place of the
// folder or of an entry is refused rather than followed.
//
// Errors are IoPath errors naming the folder; the OS error number stays
// readable through `io_error()` (ENOENT for a missing folder, ELOOP or
// ENOTDIR for a link or a file in its place).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/fileutil.h"
#include "engine/value/error.h"

namespace orvdb::platform {

// Opens the folder for *at calls; a link as its last component is refused.
Result<fileutil::Fd> open_folder(std::string_view path);
// Creates the folder and its missing parents (new ones 0700), then opens it
// as open_folder does.
Result<fileutil::Fd> make_folder(std::string_view path);
// The names of the folder's entries, "." and ".." left out, in the order the
// system lists them. `path` names the folder in errors.
Result<std::vector<std::string>> folder_names(int dirfd, std::string_view path);

}  // namespace orvdb::platform
