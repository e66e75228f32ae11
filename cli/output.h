// Writing the program's results and its final error line. Writes go straight
// to the file descriptors, unbuffered, so what was printed before a later
// failure stays printed; a failed write (a closed pipe, a full disk) is an
// I/O error value. SIGPIPE is ignored by the entry, so EPIPE arrives here.
#pragma once

#include <string>
#include <string_view>

#include "core/store/error.h"

namespace orvalin::cli {

// All of `text` to standard output / standard error.
Result<void> out(std::string_view text);
Result<void> err(std::string_view text);
// All of `text` to the file descriptor.
Result<void> write_fd(int fd, std::string_view text);
// Whether a write to standard output found its reader gone (EPIPE), as
// when the output is piped into `head`.
bool stdout_gone();

}  // namespace orvalin::cli
