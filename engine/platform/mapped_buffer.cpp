/*
 * Gathers bytes in one anonymous mapping of cap_ bytes, made by the first non-empty append, so the
 * data does not move as it grows.
 */
#include "engine/platform/mapped_buffer.h"

#include <errno.h>
#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace orvdb::platform {

MappedBuffer::~MappedBuffer() { unmap(); }

// The source is left empty but keeps its capacity, so a later append to it makes a new mapping.
MappedBuffer::MappedBuffer(MappedBuffer&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(o.cap_) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& o) noexcept {
  if (this != &o) {
    unmap();
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = o.cap_;
  }
  return *this;
}

void MappedBuffer::unmap() noexcept {
  if (p_ != nullptr) ::munmap(p_, cap_);
  p_ = nullptr;
  size_ = 0;
}

Result<void> MappedBuffer::append(std::span<const uint8_t> bytes) {
  // Subtracting avoids the overflow that size_ + bytes.size() could meet: with 90 of 100 used, 11
  // bytes are refused and the buffer is unchanged.
  if (bytes.size() > cap_ - size_)
    return fail(error::Kind::Value, "mapped buffer: " + std::to_string(bytes.size()) + " bytes do not fit beside " +
                                        std::to_string(size_) + " of " + std::to_string(cap_));
  if (bytes.empty()) return {};
  if (p_ == nullptr) {
    void* m = ::mmap(nullptr, cap_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return fail(error::Error::io_errno(errno));
    p_ = static_cast<uint8_t*>(m);
  }
  std::memcpy(p_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

}  // namespace orvdb::platform
