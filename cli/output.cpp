/*
 * Passes text to write(2) until no byte is left, while out also remembers an EPIPE, so that
 * stdout_gone can tell a departed reader from other failures.
 */
#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvalin::cli {

using error::Error;

Result<void> write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    // A zero return would leave the text as long as before, so it ends as EIO instead of looping
    // without end.
    if (n == 0) return fail(Error::io_errno(EIO));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {
bool g_stdout_gone = false;
}  // namespace

Result<void> out(std::string_view text) {
  Result<void> r = write_fd(STDOUT_FILENO, text);
  if (!r) {
    const auto* io = r.error().get_if<Error::Io>();
    if (io != nullptr && io->io.code == EPIPE) g_stdout_gone = true;
  }
  return r;
}

bool stdout_gone() { return g_stdout_gone; }
Result<void> err(std::string_view text) { return write_fd(STDERR_FILENO, text); }

}  // namespace orvalin::cli
