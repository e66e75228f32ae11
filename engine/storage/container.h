// The result and export container: a stream of values (each in the
// self-describing value codec) leaving the database, in memory or as a file.
//
//   header  "ORVC" 1 0 K kind H header-value CRC32C
//   chunks  "CK" codec 0 items raw-len S CRC32C(0..15) stored[S] CRC32C(stored)
//   footer  "FT" 0 chunks items raw-total F footer-value CRC32C
//   trailer footer-offset "ORVC"
// Items gather in chunks of about 1 MiB, stored as they are (codec 0) or as
// one zlib stream (codec 1). A file is written as name + ".part" (created
// locked, never by two writers), synced, and moved to its name without
// replacing anything; a dropped writer removes its ".part".
//
// The reader checks the frame before the first item and every chunk as it
// streams; damage is a Corruption "result container {path}: {detail}", a
// failing read an IoPath with the path. The header value, the footer value
// and a chunk's raw bytes are at most 64 MiB each (a stored chunk at most
// zlib's bound of its raw length). Every stated length is checked against
// those bounds and the file's real length before anything is allocated, so
// a sparse file or a forged length never costs more than that.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/platform/durability.h"
#include "engine/platform/platform.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::container {

inline constexpr size_t kChunkLimit = 1u << 20;    // a chunk is flushed once it holds this much
inline constexpr uint32_t kMaxRawLen = 64u << 20;  // the largest item and chunk
inline constexpr uint8_t kCodecStored = 0;
inline constexpr uint8_t kCodecZlib = 1;

// An allowance of output bytes shared with the writer's owner.
class Budget {
 public:
  virtual ~Budget() = default;
  // May refuse; the refusal becomes the write's error.
  virtual Result<void> reserve(uint64_t n) = 0;
  virtual void release(uint64_t n) = 0;
};

// Creates P (a ".part" path) locked from its first moment: made exclusively
// as "." + name + ".init" beside it, locked shared, moved to P without
// replacing. Exists "[Errno 17] File exists: '{tmp}' (leftover of an
// interrupted writer of {P}; delete it)" or "[Errno 17] File exists: '{P}'".
Result<platform::Fd> create_locked_part(std::string_view part_path);

class ContainerWriter {
 public:
  // None: no sync at finish (temporary results).
  using FinishSync = std::optional<platform::Durability>;

  // Value "container kind too long" (65536 bytes or more), Value "container
  // header value too large" (above 64 MiB).
  static Result<ContainerWriter> create(std::string_view path, std::string_view kind, const val::Val& header,
                                        uint8_t codec, FinishSync durability, std::shared_ptr<Budget> budget);
  static Result<ContainerWriter> create_memory(std::string_view kind, const val::Val& header, uint8_t codec);

  ContainerWriter(ContainerWriter&& o) noexcept;
  ContainerWriter& operator=(ContainerWriter&& o) noexcept;
  ContainerWriter(const ContainerWriter&) = delete;
  ContainerWriter& operator=(const ContainerWriter&) = delete;
  // Unfinished file: unlocks, closes and removes the ".part". Releases the
  // bytes reserved from the budget.
  ~ContainerWriter();

  // One item already encoded with the value codec.
  // Value "container item larger than a chunk" (above 64 MiB),
  // Value "container item is empty".
  Result<void> push_raw(std::span<const uint8_t> item);
  // The same for an item given in consecutive parts (its bytes are their
  // concatenation). An item that fills a stored chunk on its own is written
  // from the parts, without gathering it first.
  Result<void> push_parts(std::span<const std::span<const uint8_t>> parts);
  // Moves an in-memory container into path + ".part" and continues there.
  // Value "container is not in memory".
  Result<void> spill_to_file(std::string_view path, FinishSync durability, std::shared_ptr<Budget> budget);
  // Completes a file container and moves it into place; returns its size.
  // Exists "result file {path} already exists"; Value "container is in
  // memory; use finish_memory"; Value "container footer value too large"
  // (above 64 MiB). Any failure, the final close included, leaves neither
  // the ".part" nor the final file.
  Result<uint64_t> finish(const val::Val& footer);
  // As finish, but hands back the final file's descriptor, still locked.
  Result<std::pair<platform::Fd, uint64_t>> finish_locked(const val::Val& footer);
  // Completes an in-memory container and returns its bytes.
  // Value "container was moved into a file; use finish".
  Result<std::vector<uint8_t>> finish_memory(const val::Val& footer);

  uint64_t items() const noexcept { return items_ + chunk_items_; }
  uint64_t chunks() const noexcept { return chunks_; }
  uint64_t bytes_written() const noexcept { return written_; }
  // Item bytes gathered for the next chunk, not yet written.
  uint64_t buffered() const noexcept { return chunk_.size(); }
  // CRC-32C over all item bytes pushed so far.
  uint32_t item_crc() const noexcept;
  bool in_memory() const noexcept { return memory_; }

 private:
  enum class Out : uint8_t { Memory, File, Taken };
  ContainerWriter() = default;
  Result<void> begin(std::string_view kind, const val::Val& header);
  // Output: reserve from the budget, then emit; write_out does both.
  Result<void> reserve(uint64_t n);
  Result<void> emit(std::span<const uint8_t> bytes);
  Result<void> write_out(std::span<const uint8_t> bytes);
  Result<void> write_file(std::span<const uint8_t> bytes);
  Result<void> write_direct(const uint8_t* p, size_t n);
  Result<void> flush_file_buffer();
  Result<void> flush_chunk();
  // One chunk of `items` items, `raw` bytes before the codec, stored as the
  // concatenation of `stored` whose CRC is `crc`.
  Result<void> write_chunk(uint32_t items, uint64_t raw, std::span<const std::span<const uint8_t>> stored,
                           uint32_t crc);
  Result<void> write_tail(const val::Val& footer);
  Result<platform::Fd> finish_file(const val::Val& footer, bool keep_locked);
  void abandon() noexcept;

  std::string path_, part_path_;
  std::vector<uint8_t> chunk_;
  uint64_t chunk_items_ = 0;
  Out out_ = Out::Taken;
  std::vector<uint8_t> mem_;
  platform::Fd file_;
  std::vector<uint8_t> file_buf_;
  uint64_t file_off_ = 0;
  uint64_t written_back_ = 0;  // file bytes whose writeback was started
  uint64_t chunks_ = 0, items_ = 0, raw_ = 0;
  uint64_t written_ = 0;
  std::shared_ptr<Budget> budget_;
  uint64_t reserved_ = 0;
  uint32_t item_crc_ = 0;   // stored codec: over the items of the chunks written
  uint32_t chunk_crc_ = 0;  // stored codec: over the open chunk's bytes
  uint8_t codec_ = 0;
  FinishSync durability_;
  bool memory_ = false;
  std::optional<error::Error> failed_;  // a file write failed: the writer is done
};

class ContainerReader {
 public:
  // Opens a file read-only under a shared lock held for the reader's life.
  // IoPath "the file is locked by another process (being removed)" when an
  // exclusive lock is held.
  static Result<ContainerReader> open_shared(std::string_view path);
  // Takes ownership of the descriptor.
  static Result<ContainerReader> from_file(platform::Fd fd, std::string_view path);
  // name stands for the path in messages.
  static Result<ContainerReader> from_bytes(std::vector<uint8_t> bytes, std::string_view name);

  ContainerReader(ContainerReader&&) noexcept = default;
  ContainerReader& operator=(ContainerReader&&) noexcept = default;

  // The next item, or none at the regular end. After an error the reader
  // hands out nothing more (the error again). With an item value limit, an
  // item of more values is refused before it is decoded: SizeLimit
  // "container item holds more than {n} values".
  Result<std::optional<val::Val>> next_value();
  void set_item_value_limit(uint64_t n) noexcept { item_value_limit_ = n; }

  const std::string& kind() const noexcept { return kind_; }
  const val::Val& header() const noexcept { return header_; }
  const val::Val& footer() const noexcept { return footer_; }
  uint64_t chunk_count() const noexcept { return footer_chunks_; }
  uint64_t item_count() const noexcept { return footer_items_; }
  uint64_t raw_length() const noexcept { return footer_raw_; }
  uint64_t total_length() const noexcept { return total_; }
  // CRC-32C over the item bytes read so far.
  uint32_t item_crc() const noexcept { return item_crc_; }
  const std::string& path() const noexcept { return path_; }
  // (device, inode) of a file source; none for bytes or when it cannot be told.
  std::optional<std::pair<uint64_t, uint64_t>> file_id() const;
  // Unlocks and closes a file source; the reader hands out nothing more.
  void close();

 private:
  ContainerReader() = default;
  Result<void> open_frame();
  // Corruption "truncated" when the bytes are not all there; IoPath when
  // the file cannot be read.
  Result<void> read_at(uint64_t pos, uint8_t* dst, size_t n) const;
  error::Error corrupt(const std::string& detail) const;
  Result<std::optional<val::Val>> next_inner();
  Result<void> load_chunk();

  std::string path_;
  platform::Fd fd_;              // file source, or
  std::vector<uint8_t> bytes_;  // bytes in memory
  bool in_memory_ = false;
  uint64_t total_ = 0;
  std::string kind_;
  val::Val header_, footer_;
  uint64_t footer_chunks_ = 0, footer_items_ = 0, footer_raw_ = 0;
  uint64_t footer_off_ = 0, pos_ = 0;
  std::vector<uint8_t> chunk_;
  size_t chunk_pos_ = 0;
  uint64_t chunk_left_ = 0;
  uint64_t chunks_read_ = 0, items_read_ = 0;
  uint32_t item_crc_ = 0;
  uint64_t item_value_limit_ = 0;  // 0: none
  std::optional<error::Error> failed_;
};

}  // namespace orvdb::container
