// A byte buffer of fixed capacity in a private anonymous mapping: address
// space only until written, so a large capacity costs nothing for a small
// fill, and the bytes never move while it fills. The mapping is made at the
// first append and returned when the buffer is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/value/error.h"

namespace orvdb::platform {

class MappedBuffer {
 public:
  explicit MappedBuffer(size_t capacity) noexcept : cap_(capacity) {}
  ~MappedBuffer();
  MappedBuffer(MappedBuffer&& o) noexcept;
  MappedBuffer& operator=(MappedBuffer&& o) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  // Adds bytes at the end. Value error when they do not fit (nothing is
  // added); Io when the mapping cannot be made.
  Result<void> append(std::span<const uint8_t> bytes);
  // Keeps the first n bytes (n at most size()).
  void truncate(size_t n) noexcept {
    if (n < size_) size_ = n;
  }
  void clear() noexcept { size_ = 0; }

  const uint8_t* data() const noexcept { return p_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return cap_; }

 private:
  void unmap() noexcept;

  uint8_t* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace orvdb::platform
