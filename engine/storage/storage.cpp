/*
 * Implements an append-only file with a memory buffer at its tail. The seam is flushed_: lower
 * offsets are read from the file, higher ones from buf_, and their sum is the visible length.
 * Appended bytes collect in buf_ until write_buffer puts them at flushed_ and moves the seam
 * forward. Neither sync nor fsync_barrier writes the buffer, so a caller that wants appended bytes
 * durable must call flush first. A failed sync or file cut sets failed_, which later writes and
 * syncs test before touching the descriptor.
 */
#include "engine/storage/storage.h"
#include "engine/value/saturate.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"

namespace orvdb::storage {

namespace {

using error::Error;
using error::Kind;

unexpected<Error> closed_error() { return fail(Kind::Orvdb, "database is closed"); }
unexpected<Error> readonly_error() {
  return fail(Kind::Orvdb, "database is opened read-only (readonly=True); writing is not possible");
}
unexpected<Error> failed_error() {
  return fail(Kind::Orvdb,
              "durability state unclear after a failed sync or cut-back of the database file; reopen the database");
}

}  // namespace

Storage::Storage(int fd, uint64_t flushed_len, platform::Durability durability, bool readonly)
    : flushed_(flushed_len), fd_(fd), durability_(durability), readonly_(readonly) {}

Storage::~Storage() {
  if (fd_ >= 0) platform::fs().close(fd_);
}

// The source is left with fd_ at -1, so its destructor does not close the descriptor that now
// belongs here.
Storage::Storage(Storage&& o) noexcept
    : buf_(std::move(o.buf_)),
      limit_(o.limit_),
      flushed_(o.flushed_),
      fd_(std::exchange(o.fd_, -1)),
      durability_(o.durability_),
      readonly_(o.readonly_),
      failed_(o.failed_) {}

Storage& Storage::operator=(Storage&& o) noexcept {
  // Without this test, self-assignment would close the descriptor it is about to keep. Bytes still
  // buffered in the target are dropped, not written.
  if (this != &o) {
    if (fd_ >= 0) platform::fs().close(fd_);
    buf_ = std::move(o.buf_);
    limit_ = o.limit_;
    flushed_ = o.flushed_;
    fd_ = std::exchange(o.fd_, -1);
    durability_ = o.durability_;
    readonly_ = o.readonly_;
    failed_ = o.failed_;
  }
  return *this;
}

Result<void> Storage::check_writable() const {
  if (fd_ < 0) return closed_error();
  if (readonly_) return readonly_error();
  if (failed_) return failed_error();
  return {};
}

// Long writes reach the kernel in pieces of this size. A single write of
// several MiB lets the page cache take large folios, whose high-order pages
// cost direct compaction and reclaim, several times the kernel time of the
// same bytes written in pieces (bench/storage_bench.cpp). The bytes, their
// places and the state after a failure are the same: the caller moves the
// flushed length only after the last piece.
constexpr size_t kWritePiece = size_t{256} << 10;

Result<void> Storage::write_at(const uint8_t* p, size_t n, uint64_t off) {
  // 600 KiB goes out as 256, 256 and 88 KiB; a length of exactly 256 KiB skips the loop.
  while (n > kWritePiece) {
    ORV_TRY(fileutil::pwrite_all(fd_, p, kWritePiece, off));
    p += kWritePiece;
    n -= kWritePiece;
    off += kWritePiece;
  }
  return fileutil::pwrite_all(fd_, p, n, off);
}

Result<void> Storage::write_buffer() {
  if (buf_.empty()) return {};
  ORV_TRY(write_at(buf_.data(), buf_.size(), flushed_));
  // Moves only after the whole write succeeded, so a retry after an error starts at the same
  // offset and overwrites any partial bytes.
  flushed_ += buf_.size();
  buf_.clear();
  return {};
}

Result<void> Storage::append(std::span<const uint8_t> bytes) {
  ORV_TRY(check_writable());
  size_t n = bytes.size();
  // With the 8 MiB limit and 5 MiB buffered, appending 4 MiB writes out the 5 and then buffers the
  // 4, while appending 9 MiB writes both to the file.
  if (buf_.size() + n > limit_) {
    ORV_TRY(write_buffer());
    if (n >= limit_) {
      // The buffer was just emptied, so flushed_ is the visible end and the direct write keeps the
      // bytes in append order.
      ORV_TRY(write_at(bytes.data(), n, flushed_));
      flushed_ += n;
      return {};
    }
  }
  return buf_.append(bytes);
}

Result<void> Storage::append_zeros(size_t n) {
  static constexpr uint8_t kZeros[8] = {};
  if (n > sizeof kZeros) return fail(Kind::Value, "append_zeros takes at most 8 bytes");
  return append({kZeros, n});
}

Result<void> Storage::flush() {
  // Tested before check_writable, so a flush with nothing buffered succeeds even on a read-only or
  // failed storage.
  if (buf_.empty()) return {};
  ORV_TRY(check_writable());
  return write_buffer();
}

// The offset is not compared with flushed_, and flushed_ does not move: bytes written at or past
// it stay outside the visible length, and a later buffer write can overwrite them.
Result<void> Storage::write_file_at(std::span<const uint8_t> bytes, uint64_t offset) {
  if (readonly_) return readonly_error();
  if (fd_ < 0) return closed_error();
  if (failed_) return failed_error();
  return write_at(bytes.data(), bytes.size(), offset);
}

Result<void> Storage::read_file(uint64_t off, uint8_t* p, size_t n) const {
  while (n > 0) {
    ssize_t r = platform::fs().pread(fd_, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    // End of file before n bytes means the file is shorter than flushed_ claims. There is no errno
    // for this, hence code 0.
    if (r == 0) return fail(Error::io(error::IoError{0, "failed to fill whole buffer"}));
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return {};
}

Result<void> Storage::read_exact_at(uint64_t offset, std::span<uint8_t> dest) const {
  if (fd_ < 0) return closed_error();
  // A plain sum could wrap to a small number and pass the length check below.
  uint64_t end = sat_add(offset, dest.size());
  if (end > len())
    return fail(Kind::Corruption, "read " + std::to_string(offset) + ".." + std::to_string(end) +
                                      " beyond end of file " + std::to_string(len()));
  const uint64_t f = flushed_;
  if (offset >= f) {
    if (!dest.empty()) std::memcpy(dest.data(), buf_.data() + (offset - f), dest.size());
    return {};
  }
  // The range straddles the seam. With flushed_ at 1000, a read of 900..1050 takes 100 bytes from
  // the file and 50 from the start of the buffer.
  if (end > f) {
    size_t head = static_cast<size_t>(f - offset);
    ORV_TRY(read_file(offset, dest.data(), head));
    std::memcpy(dest.data() + head, buf_.data(), dest.size() - head);
    return {};
  }
  return read_file(offset, dest.data(), dest.size());
}

Result<std::vector<uint8_t>> Storage::read_vec(uint64_t offset, uint64_t length) const {
  // Checked before the allocation, so a corrupt length yields an error instead of a huge vector.
  if (sat_add(offset, length) > len())
    return fail(Kind::Corruption, "read at " + std::to_string(offset) + " (length " + std::to_string(length) +
                                      ") beyond end of file " + std::to_string(len()));
  std::vector<uint8_t> out(static_cast<size_t>(length));
  ORV_TRY(read_exact_at(offset, out));
  return out;
}

Result<void> Storage::read_into(uint64_t offset, uint64_t length, std::vector<uint8_t>& out) const {
  if (sat_add(offset, length) > len())
    return fail(Kind::Corruption, "read at " + std::to_string(offset) + " (length " + std::to_string(length) +
                                      ") beyond end of file " + std::to_string(len()));
  // The vector may stay longer than length, with old bytes behind it, so callers must go by length
  // and not by out.size().
  if (out.size() < length) out.resize(static_cast<size_t>(length));
  return read_exact_at(offset, std::span<uint8_t>(out.data(), static_cast<size_t>(length)));
}

Result<void> Storage::rollback_to(uint64_t length) {
  ORV_TRY(check_writable());
  // With flushed_ at 1000 and 200 bytes buffered, 900 cuts the file, 1100 keeps 100 buffered
  // bytes, 1000 empties the buffer without touching the file, and 1300 changes nothing.
  if (length < flushed_) {
    buf_.clear();
    if (platform::fs().ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      failed_ = true;
      return fail(Error::io_errno(errno));
    }
    flushed_ = length;
  } else if (buf_.size() >= length - flushed_) {
    buf_.truncate(static_cast<size_t>(length - flushed_));
  }
  return {};
}

Result<void> Storage::truncate(uint64_t length) {
  ORV_TRY(check_writable());
  // Must precede the cut, because buffered bytes below length have to survive it. Unlike
  // rollback_to, a length past the end extends the file with zeros.
  ORV_TRY(write_buffer());
  if (platform::fs().ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    failed_ = true;
    return fail(Error::io_errno(errno));
  }
  flushed_ = length;
  return {};
}

Result<bool> Storage::fsync_barrier() {
  if (fd_ < 0) return closed_error();
  if (readonly_) return false;
  if (failed_) return failed_error();
  int r;
  do r = platform::fs().fdatasync(fd_);
  while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  int err = errno;
  // These codes mean the file system does not support the call, so a full sync is tried instead.
  // Other errors may mean lost data.
  if (err != EINVAL && err != ENOTTY && err != ENOTSUP && err != EOPNOTSUPP) {
    // Latched because a kernel may mark pages clean after a failed sync, so a repeated call could
    // succeed without the data on disk.
    failed_ = true;
    return fail(Error::io_errno(err));
  }
  if (auto s = platform::sync_file(fd_, durability_); !s) {
    failed_ = true;
    return fail(std::move(s).error());
  }
  return false;
}

Result<void> Storage::sync() {
  if (fd_ < 0) return closed_error();
  if (readonly_) return {};
  if (failed_) return failed_error();
  if (auto s = platform::sync_file(fd_, durability_); !s) {
    failed_ = true;
    return s;
  }
  return {};
}

Result<void> Storage::extend_view(uint64_t length) {
  if (fd_ < 0) return closed_error();
  // Buffered bytes are addressed relative to flushed_, so raising it over a filled buffer would
  // shift them.
  if (!readonly_ || !buf_.empty()) return fail(Kind::Orvdb, "extend_view requires a read-only storage");
  ORV_ASSIGN(uint64_t size, platform::file_size(fd_));
  if (length > size)
    return fail(Kind::Corruption, "commit boundary " + std::to_string(length) + " lies outside the file (" +
                                      std::to_string(size) + " bytes)");
  if (length > flushed_) flushed_ = length;
  return {};
}

Result<void> Storage::close() {
  if (fd_ < 0) return {};
  Result<void> r;
  if (failed_) {
    // Nothing more is written after a failed sync or cut-back; the caller
    // must not take the close for a clean one.
    r = failed_error();
  } else if (!readonly_) {
    // An error does not return early: the descriptor is still closed below, and this first error
    // is kept over one from close.
    r = write_buffer();
  }
  // A deferred write error may surface only here (Linux frees the
  // descriptor even when close fails).
  if (platform::fs().close(fd_) != 0 && errno != EINTR && r && !readonly_) r = fail(Error::io_errno(errno));
  fd_ = -1;
  buf_ = platform::MappedBuffer(kBufferLimit);
  return r;
}

}  // namespace orvdb::storage
