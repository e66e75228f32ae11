// An owned TCP socket: the transport under a TLS stream. Closed when
// dropped; the time-outs and no-delay are set by whoever connects it.
#pragma once

#include <cstdint>

#include "core/store/error.h"

namespace orvalin::tls {

class TcpStream {
 public:
  TcpStream() noexcept = default;
  explicit TcpStream(int fd) noexcept : fd_(fd) {}
  TcpStream(TcpStream&& o) noexcept : fd_(o.release()) {}
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream() { reset(); }

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() noexcept;

  // SO_RCVTIMEO and SO_SNDTIMEO; I/O errors.
  Result<void> set_timeouts(uint32_t read_ms, uint32_t write_ms);
  // Nagle off; I/O errors.
  Result<void> set_nodelay();

 private:
  int fd_ = -1;
};

}  // namespace orvalin::tls
