/*
 * Moves whole spans to and from the file by position and puts the run's label on errors. Writing
 * leaves the end offset alone; it changes only through set_end.
 */
#include "engine/platform/run_file.h"

#include <cerrno>

#include "engine/platform/fs.h"

namespace orvdb::platform {

using error::Error;

Error RunFile::io(const Error& underlying) const {
  const std::string prefix = label_ + ": ";
  // Keeps the errno code under the new text; an error without one gets code 0.
  if (const error::IoError* x = underlying.io_error()) return Error::io(error::IoError{x->code, prefix + x->text});
  return Error::io(error::IoError{0, prefix + underlying.to_string()});
}

Result<void> RunFile::write_at(uint64_t pos, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (auto r = fileutil::pwrite_all(fd_.get(), bytes.data(), bytes.size(), pos); !r) return fail(io(r.error()));
  return {};
}

Result<void> RunFile::read_at(uint64_t pos, std::span<uint8_t> dest) const {
  uint8_t* p = dest.data();
  size_t n = dest.size();
  while (n > 0) {
    ssize_t r = fs().pread(fd_.get(), p, n, static_cast<off_t>(pos));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(io(Error::io_errno(errno)));
    }
    // The file ends before the run does.
    if (r == 0) return fail(Error::corruption(label_ + " damaged (truncated)"));
    // After a short read, say 60 of 100 bytes at 0, the loop asks for the other 40 at 60.
    p += r;
    n -= static_cast<size_t>(r);
    pos += static_cast<uint64_t>(r);
  }
  return {};
}

uint64_t RunFile::end() const {
  std::lock_guard lock(mu_);
  return end_;
}

void RunFile::set_end(uint64_t end) {
  std::lock_guard lock(mu_);
  end_ = end;
}

}  // namespace orvdb::platform
