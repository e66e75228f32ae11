/*
 * Frames one run through a growing buffer. Each byte passed to write enters crc_ as it is
 * buffered, flush appends the buffer after what is already written, and finish must come last
 * because only it moves the file's end.
 */
#include "engine/storage/run_writer.h"

#include "engine/storage/format.h"

namespace orvdb::storage {

RunWriter::RunWriter(std::shared_ptr<platform::RunFile> file, std::span<const uint8_t> magic, size_t buffer)
    : file_(std::move(file)), buffer_(buffer) {
  start_ = file_->end();
  buf_.reserve(buffer_);
  crc_ = format::crc32_extend(crc_, magic);
  buf_.insert(buf_.end(), magic.begin(), magic.end());
}

Result<void> RunWriter::flush() {
  ORV_TRY(file_->write_at(start_ + written_, buf_));
  // Advances only once the write succeeded, so written_ counts just the bytes in the file.
  written_ += buf_.size();
  buf_.clear();
  return {};
}

Result<void> RunWriter::write(std::span<const uint8_t> bytes) {
  crc_ = format::crc32_extend(crc_, bytes);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  if (buf_.size() >= buffer_) ORV_TRY(flush());
  return {};
}

Result<std::pair<uint64_t, uint64_t>> RunWriter::finish(uint64_t count) {
  uint8_t tail[9];
  tail[0] = 0x00;
  format::put_u64(tail + 1, count);
  ORV_TRY(write(tail));
  uint8_t crc[4];
  format::put_u32(crc, crc_);
  // Bypasses write so that the CRC does not cover itself.
  buf_.insert(buf_.end(), crc, crc + 4);
  ORV_TRY(flush());
  const uint64_t end = start_ + written_;
  file_->set_end(end);
  return std::pair{start_, end};
}

}  // namespace orvdb::storage
