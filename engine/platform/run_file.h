// The unnamed temporary file that holds the runs of a spill (the sparse
// merge's and the index build's): positioned writes and reads, and the
// offset up to which finished runs reach. The file is created exclusively
// with mode 0600 and has no name on disk, so nothing is left behind; it is
// shared by reference counting and closes with its last holder.
//
// Made over a descriptor from `anonymous_temp` (engine/platform/platform.h).
// Errors name the runs by `label` ("temporary index run"): a failed read or
// write is Io "{label}: " + the underlying text; a file that ends before a
// read does is Corruption "{label} damaged (truncated)".
//
// Only the end offset is shared between threads, under a mutex; reads and
// writes are positioned, so readers of different runs share the descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "engine/platform/fileutil.h"
#include "engine/value/error.h"

namespace orvdb::platform {

class RunFile {
 public:
  RunFile(fileutil::Fd fd, std::string label) noexcept : fd_(std::move(fd)), label_(std::move(label)) {}
  virtual ~RunFile() = default;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;

  // Writes all bytes at pos.
  Result<void> write_at(uint64_t pos, std::span<const uint8_t> bytes);
  // Reads dest.size() bytes at pos.
  Result<void> read_at(uint64_t pos, std::span<uint8_t> dest) const;

  // Bytes taken by finished runs.
  uint64_t end() const;
  void set_end(uint64_t end);
  int fd() const noexcept { return fd_.get(); }

 private:
  error::Error io(const error::Error& underlying) const;

  fileutil::Fd fd_;
  std::string label_;
  mutable std::mutex mu_;
  uint64_t end_ = 0;
};

}  // namespace orvdb::platform
