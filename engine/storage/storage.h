// The open database file of one handle: an append-only byte sequence whose
// new bytes gather in a write buffer of at most 8 MiB and reach the file in
// large positional writes. Reads see the file and the unflushed buffer as one
// sequence. The superblock slots are written in place through write_file_at.
//
// The file only grows at its end, except for rollback_to and truncate. A
// failed sync or cut-back leaves the file in an unknown state: the storage
// then refuses every further write, sync and cut-back until the database is
// opened again. The database handle syncs through sync() (never
// platform::sync_file on fd() directly) so that this holds.
//
// One caller at a time; other writing processes are excluded by the lock file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/platform/durability.h"
#include "engine/platform/mapped_buffer.h"
#include "engine/value/error.h"

namespace orvdb::storage {

inline constexpr size_t kBufferLimit = 8u << 20;  // 8 MiB: the most the buffer holds

class Storage {
 public:
  // Takes ownership of an open descriptor; the buffer starts at flushed_len,
  // the file length the opener works with.
  Storage(int fd, uint64_t flushed_len, platform::Durability durability, bool readonly);
  // Closes the descriptor without writing the buffer (close() writes it).
  ~Storage();
  Storage(Storage&& o) noexcept;
  Storage& operator=(Storage&& o) noexcept;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Adds bytes at the visible end. When they do not fit beside the buffered
  // bytes, the buffer is written first; the buffer's limit (8 MiB) or more
  // that do not fit are written straight to the file.
  Result<void> append(std::span<const uint8_t> bytes);
  // n zero bytes (block padding), n <= 8.
  Result<void> append_zeros(size_t n);
  // Writes the buffer at the flushed length and empties it; a no-op when the
  // buffer is empty. A failed write keeps buffer and flushed length.
  Result<void> flush();
  // Writes bytes at an absolute offset, bypassing the buffer.
  Result<void> write_file_at(std::span<const uint8_t> bytes, uint64_t offset);
  // Fills dest with the visible bytes at offset.
  // Corruption "read {start}..{end} beyond end of file {visible length}".
  Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> dest) const;
  // Corruption "read at {offset} (length {n}) beyond end of file {visible length}".
  Result<std::vector<uint8_t>> read_vec(uint64_t offset, uint64_t length) const;
  // read_vec into the first `length` bytes of `out`, which grows when
  // shorter and never shrinks (a buffer used again is not filled twice).
  Result<void> read_into(uint64_t offset, uint64_t length, std::vector<uint8_t>& out) const;
  // Cuts the visible end back to length: into the file (buffer dropped, file
  // truncated) or into the buffer; beyond the visible end nothing changes.
  Result<void> rollback_to(uint64_t length);
  // Drops the bytes appended since the last flush; the file is not touched.
  void discard_buffer() noexcept { buf_.clear(); }
  // Flushes, then sets the file length and the flushed length to length.
  Result<void> truncate(uint64_t length);
  // Orders the data written so far before later writes (fdatasync). Read-only:
  // false, nothing done. Falls back to a full sync (returns false) where the
  // file system refuses the barrier. Does not flush the buffer.
  Result<bool> fsync_barrier();
  // Syncs the file with the storage's durability. Read-only: nothing.
  Result<void> sync();
  // Read-only storage with an empty buffer only: raises the flushed length to
  // length (never lowers it). Corruption "commit boundary {} lies outside the
  // file ({} bytes)".
  Result<void> extend_view(uint64_t length);
  // Writes the buffer (no sync), closes the descriptor, releases the buffer.
  // The descriptor is closed even when the write fails. After a failed sync
  // or cut-back nothing is written and the result is that state's error
  // (the buffered bytes are lost); a failing close of a writable file is Io.
  // Closing twice is fine (the second time succeeds).
  Result<void> close();

  // Lowers the most the buffer holds before it goes to the file (never
  // above kBufferLimit), so fault tests reach the file with little data.
  void set_buffer_limit(size_t limit) noexcept { limit_ = limit < kBufferLimit ? limit : kBufferLimit; }

  uint64_t len() const noexcept { return flushed_ + buf_.size(); }  // visible length
  uint64_t flushed_len() const noexcept { return flushed_; }
  size_t buffered() const noexcept { return buf_.size(); }
  size_t buffer_capacity() const noexcept { return buf_.capacity(); }
  int fd() const noexcept { return fd_; }
  bool is_closed() const noexcept { return fd_ < 0; }
  bool is_readonly() const noexcept { return readonly_; }
  // Set by a failed sync or cut-back; cleared only by opening again.
  bool is_failed() const noexcept { return failed_; }
  platform::Durability durability() const noexcept { return durability_; }

 private:
  Result<void> check_writable() const;
  Result<void> write_at(const uint8_t* p, size_t n, uint64_t off);
  Result<void> write_buffer();
  Result<void> read_file(uint64_t off, uint8_t* p, size_t n) const;

  // The whole 8 MiB as address space: pages arrive as they are written, and
  // the buffer never moves while it fills.
  platform::MappedBuffer buf_{kBufferLimit};
  size_t limit_ = kBufferLimit;
  uint64_t flushed_ = 0;
  int fd_ = -1;
  platform::Durability durability_ = platform::Durability::Fsync;
  bool readonly_ = false;
  bool failed_ = false;
};

}  // namespace orvdb::storage
