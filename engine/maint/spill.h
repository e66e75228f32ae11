// Temporary runs of a batched sparse-segment merge.
//
// When too many segments overlap, the merge writes each batch's merged cells
// into a run of one anonymous temporary file and reads the runs back as
// sources. All runs of a merge share the file (`TempFile`, reference
// counted); it is created exclusively with mode 0600, has no name on disk
// and closes when the last run or stream holding it is dropped.
//
// Run layout (integers little-endian, varints unsigned LEB128):
//   "ORVMRG02", records, 0x00, record count (u64), CRC-32 (u32) of every
//   byte from the magic through the count.
// Record: 0x01, u, v, block id, flags byte, type byte (0xFF: none), data
//   length, data bytes (the cell value as stored in its block).
//
// Errors: Corruption "temporary merge run damaged ({what})" with {what} one
// of magic, record marker, block id, type code, length, truncated, CRC.
// I/O failures on the file are Io of the same error with the text
// "temporary merge run: " + the underlying text; errors of
// creating the file pass unchanged.
//
// One thread per merge; only the file's end position is shared and locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/run_file.h"
#include "engine/storage/run_writer.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::merge {

inline constexpr std::string_view kRunMagic = "ORVMRG02";
// Writer buffer and the largest piece of skipped data read at once.
inline constexpr size_t kRunBuffer = size_t{1} << 20;
// Window budget shared by all streams of one merge.
inline constexpr size_t kRunWindowBudget = size_t{32} << 20;
inline constexpr size_t kRunWindowMin = size_t{4} << 10;
inline constexpr uint8_t kNoType = 0xFF;

// Corruption "temporary merge run damaged ({what})".
error::Error run_damaged(std::string_view what);

// The window size of each stream when `runs` runs are read together.
size_t run_buffer_size(size_t runs) noexcept;

class TempFile : public platform::RunFile {
 public:
  // An unnamed file in `folder` (the current folder when empty).
  static Result<std::shared_ptr<TempFile>> create(std::string_view folder);

  using RunFile::RunFile;
};

// One run: bytes [start, end) of the shared file.
struct TempRun {
  std::shared_ptr<TempFile> file;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Writes one run at the file's end position.
class TempWriter {
 public:
  // Takes the file's end as the run's start and buffers the magic.
  explicit TempWriter(std::shared_ptr<TempFile> file);

  // Appends bytes to the run, writing the buffer out once it holds 1 MiB.
  Result<void> write(std::span<const uint8_t> bytes);
  // Appends one record; `type` none is written as 0xFF.
  Result<void> record(const nat::Nat& u, const nat::Nat& v, uint64_t block_id, uint8_t flags,
                      std::optional<uint8_t> type, std::span<const uint8_t> data);
  // Writes the end marker, count and CRC, then moves the file's end past the
  // run. None when the run holds no record (its bytes stay unused).
  Result<std::optional<TempRun>> finish();

  uint64_t records() const noexcept { return count_; }

 private:
  std::shared_ptr<TempFile> file_;
  storage::RunWriter out_;
  uint64_t count_ = 0;
};

// The record a stream stands on; its data bytes start at data_pos.
struct TempHead {
  nat::Nat u;
  nat::Nat v;
  uint64_t block_id = 0;
  uint64_t data_pos = 0;
  uint64_t data_len = 0;
  std::optional<uint8_t> type;
  uint8_t flags = 0;
};

// Reads one run record by record.
class TempStream {
 public:
  // Checks the magic and moves to the first record head.
  static Result<TempStream> open(const TempRun& run, size_t buf_size);

  // Moves to the next record head (skipping unread data), or past the end
  // checks to no head.
  Result<void> advance(size_t buf_size);
  // The next n bytes, consumed; "truncated" when the run ends first.
  Result<std::vector<uint8_t>> take_bytes(uint64_t n, size_t buf_size);
  // Up to n bytes from the read position on, not consumed (shorter only at
  // the run's end).
  Result<std::span<const uint8_t>> peek(uint64_t n, size_t buf_size);
  // One varint of any length.
  Result<nat::Nat> read_vu(size_t buf_size);

  const std::optional<TempHead>& head() const noexcept { return head_; }
  bool finished() const noexcept { return finished_; }
  uint64_t position() const noexcept { return pos_; }
  uint64_t records() const noexcept { return count_; }

 private:
  TempStream() = default;

  std::optional<TempHead> head_;
  std::vector<uint8_t> win_;
  uint64_t win_start_ = 0;
  uint32_t crc_ = 0;
  std::shared_ptr<TempFile> file_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  uint64_t pos_ = 0;
  uint64_t count_ = 0;
  bool finished_ = false;
};

}  // namespace orvdb::db::merge
