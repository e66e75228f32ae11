/*
 * Closes TCP socket descriptors and sets their options; a failed setsockopt comes back as an error
 * made from errno.
 */
#include "core/net/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace orvalin::tls {

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed first, or it would leak; release leaves the source at -1, so
    // one object closes the new one.
    reset();
    fd_ = o.release();
  }
  return *this;
}

void TcpStream::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> TcpStream::set_timeouts(uint32_t read_ms, uint32_t write_ms) {
  // Milliseconds split into seconds and microseconds: 1500 gives 1 and 500000. Zero means no
  // time-out.
  timeval r{static_cast<time_t>(read_ms / 1000), static_cast<suseconds_t>((read_ms % 1000) * 1000)};
  timeval w{static_cast<time_t>(write_ms / 1000), static_cast<suseconds_t>((write_ms % 1000) * 1000)};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return fail(error::Error::io_errno(errno));
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0) return fail(error::Error::io_errno(errno));
  return {};
}

Result<void> TcpStream::set_nodelay() {
  int one = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(error::Error::io_errno(errno));
  return {};
}

}  // namespace orvalin::tls
