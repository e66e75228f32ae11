// An in-memory byte stream for tests and fuzz targets: reads come from a
// fixed input, writes gather in `out`; failures can be armed per call kind.
// Only for tests.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/protocol/frame.h"

namespace orvalin::protocol_test {

class MemStream final : public protocol::ByteStream {
 public:
  explicit MemStream(std::string in = {}) : in_(std::move(in)) {}

  Result<bool> read_exact(std::span<uint8_t> out) override {
    ++reads;
    if (fail_read_at_call != 0 && reads == fail_read_at_call) return fail(error::Error::io_errno(ECONNRESET));
    const size_t n = std::min(out.size(), in_.size() - pos_);
    if (n > 0) std::memcpy(out.data(), in_.data() + pos_, n);
    pos_ += n;
    return n == out.size();
  }

  Result<void> write_all(std::span<const uint8_t> data) override {
    ++writes;
    if (fail_write_at_call != 0 && writes == fail_write_at_call) return fail(error::Error::io_errno(EPIPE));
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

  Result<void> flush() override {
    ++flushes;
    if (fail_flush) return fail(error::Error::io_errno(EPIPE));
    return {};
  }

  size_t consumed() const { return pos_; }

  std::string out;
  int reads = 0, writes = 0, flushes = 0;
  int fail_read_at_call = 0;   // 1-based; 0 = never
  int fail_write_at_call = 0;  // 1-based; 0 = never
  bool fail_flush = false;

 private:
  std::string in_;
  size_t pos_ = 0;
};

// A frame of the given payload with the given announced length.
inline std::string frame_bytes(std::string_view payload, uint32_t announced) {
  std::string f;
  f.push_back(static_cast<char>(announced >> 24));
  f.push_back(static_cast<char>(announced >> 16));
  f.push_back(static_cast<char>(announced >> 8));
  f.push_back(static_cast<char>(announced));
  f.append(payload);
  return f;
}
inline std::string frame_bytes(std::string_view payload) {
  return frame_bytes(payload, static_cast<uint32_t>(payload.size()));
}

}  // namespace orvalin::protocol_test
