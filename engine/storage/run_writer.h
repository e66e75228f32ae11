// The framing every spill run shares (the sparse merge's and the index
// build's): a magic, the records, an end marker 0x00 with the record count
// as u64, and the CRC-32 of everything before it. The writer appends at the
// file's end offset through a buffer and moves the end past the run when it
// finishes; a writer dropped before that leaves bytes the next one
// overwrites. Write errors are the run file's Io errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/platform/run_file.h"
#include "engine/value/error.h"

namespace orvdb::storage {

class RunWriter {
 public:
  // Takes the file's end offset as the run's start and buffers the magic;
  // the buffer is written out whenever it holds `buffer` bytes.
  RunWriter(std::shared_ptr<platform::RunFile> file, std::span<const uint8_t> magic, size_t buffer);

  Result<void> write(std::span<const uint8_t> bytes);
  // Writes the end marker, the count and the CRC; returns the run's
  // [start, end).
  Result<std::pair<uint64_t, uint64_t>> finish(uint64_t count);

 private:
  Result<void> flush();

  std::shared_ptr<platform::RunFile> file_;
  std::vector<uint8_t> buf_;
  size_t buffer_;
  uint32_t crc_ = 0;
  uint64_t start_ = 0;
  uint64_t written_ = 0;
};

}  // namespace orvdb::storage
