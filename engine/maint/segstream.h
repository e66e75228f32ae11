// Streaming the cells of one SPARSE block straight from the database file,
// in stored order, for the newest-wins merge of sparse segments.
//
// A `SegStream` checks the block's header and prefix against its directory
// entry when it opens, then reads the payload through a bounded window and
// parses u groups, records and cell heads with their own checks. With
// `check_stream` the payload CRC-32 is computed while the stream passes the
// bytes and checked after the last group; without it the whole block is
// verified before the first cell is read. Values of 257 bytes or more are
// decoded only when the merge takes the cell as a winner.
//
// Errors: "invalid block offset {offset}" (Corruption), and Corruption
// "SPARSE block {block id} (byte {offset}): {finding}" with the findings
//   header contradicts its directory entry, prefix contradicts its directory
//   entry, no u groups, u delta invalid, u group outside the block range,
//   record length invalid, cell value incomplete, cell value outside the
//   record, cell value length, record trailing bytes, trailing bytes after
//   the last u group, u range contradicts stream, payload CRC mismatch.
// Errors of the header parser, the block verification, the storage reads
// and the varint and cell-head decoders pass unchanged.
//
// A stream that reported an error must not be used again. One thread; the
// handle's schema maps stay unchanged while a stream is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/schema/sparse.h"
#include "engine/schema/vindex.h"
#include "engine/storage/dirent.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db {
class Db;
}  // namespace orvdb::db

namespace orvdb::db::merge {

// Values shorter than this are decoded while parsing.
inline constexpr uint64_t kDeferValueAt = 257;
// Most cells of a record parsed ahead.
inline constexpr uint64_t kMaxBatch = 64;

// One parsed cell waiting in a stream's queue. Positions are file offsets.
struct Head {
  nat::Nat v;
  uint8_t flags = 0;            // bit 0 deleted, bit 1 explicit type, bit 2 None
  std::optional<uint8_t> type;  // the explicit type code
  uint64_t cell_start = 0;
  uint64_t value_start = 0;
  uint64_t value_end = 0;
  std::optional<SVal> value;  // none: deferred (a long value) or stored
  std::vector<uint8_t> raw;   // the value bytes, with keep_raw only
  // A typed value left in its stored bytes (stored values only): taken with
  // take_stored, never decoded by the stream.
  bool stored = false;
};

// The key of a stream's current cell.
struct CellKey {
  nat::Nat u;
  nat::Nat v;
  uint64_t block_id = 0;
};

class SegStream {
 public:
  // Checks the block against the entry, verifies it up front unless
  // `check_stream`, and positions the stream after the prefix.
  static Result<SegStream> open(Db& db, const SparseSegment& entry, size_t buf_size, bool check_stream, bool keep_raw);

  // The current cell, parsing further cells when the queue is empty; none
  // after the end checks have passed.
  Result<std::optional<CellKey>> head(Db& db, size_t buf_size);
  // The current cell (head() answered one).
  const Head& front() const { return queue_[next_]; }
  // Takes the current cell as the winner, its deferred value decoded.
  Result<Head> take(Db& db);
  // The current cell when one is parsed and waiting (head() answers it
  // without reading), else null.
  const Head* queued() const noexcept { return next_ < count_ ? &queue_[next_] : nullptr; }
  // Drops the current cell without decoding it.
  void drop() { ++next_; }
  // The cells parsed and waiting, the current one first.
  std::span<const Head> queued_heads() const noexcept {
    return std::span<const Head>(queue_).subspan(next_, count_ - next_);
  }
  // Drops the first n of queued_heads().
  void skip(size_t n) noexcept { next_ += n; }
  // Where the window holds the stored value of `h` (one of queued_heads()):
  // its first byte; else null.
  const uint8_t* stored_in_window(const Head& h) const noexcept {
    if (!win_ || h.value_start < win_start_ || h.value_end > win_start_ + win_->size()) return nullptr;
    return win_->data() + (h.value_start - win_start_);
  }
  // Takes the current cell, one with a stored value (front().stored), as the
  // winner: its value bytes, in the window (valid until the stream parses
  // further cells) or else read into `spare`. Read front() before.
  Result<std::span<const uint8_t>> take_stored(Db& db, std::vector<uint8_t>& spare) {
    // Inline where the window holds the value, as it nearly always does.
    const Head& h = queue_[next_];
    if (win_ && h.value_start >= win_start_ && h.value_end <= win_start_ + win_->size()) {
      ++next_;
      return std::span<const uint8_t>(win_->data() + (h.value_start - win_start_), h.value_end - h.value_start);
    }
    return take_stored_read(db, spare);
  }
  // take_stored where the window holds the value: its bytes at `at`, `len`
  // long; false (nothing taken) otherwise. Spares the caller the unpacking
  // of a returned view.
  bool take_stored_here(const uint8_t*& at, size_t& len) noexcept {
    const Head& h = queue_[next_];
    const uint8_t* in_window = stored_in_window(h);
    if (!in_window) return false;
    ++next_;
    at = in_window;
    len = static_cast<size_t>(h.value_end - h.value_start);
    return true;
  }
  // From now on the values of typed cells stay in their stored bytes.
  void keep_stored_values() noexcept { stored_values_ = true; }

  // Makes the bytes [pos, min(pos + need, payload end)) available in the window.
  Result<void> fill(Db& db, uint64_t need, size_t buf_size);
  // Moves the read position to `to`, hashing the bytes passed with
  // check_stream (those still in the window once it is replaced or at the
  // end checks).
  Result<void> consume(Db& db, uint64_t to);
  // Gives up memory: a window longer than twice the buffer size keeps at
  // most one buffer size from the read position on.
  void trim(size_t buf_size);

  const SparseSegment& entry() const noexcept { return entry_; }
  const nat::Nat& u() const noexcept { return u_; }
  bool done() const noexcept { return done_; }
  uint64_t position() const noexcept { return pos_; }
  size_t window_size() const noexcept { return win_ ? win_->size() : 0; }

 private:
  SegStream() = default;

  // Window bytes from file position `at` up to min(window end, limit).
  std::span<const uint8_t> avail(uint64_t at, uint64_t limit) const noexcept;
  Result<void> next_group(Db& db, size_t buf_size);
  Result<void> parse_batch(Db& db, size_t buf_size);
  // take_stored for a value the window does not hold (all of).
  Result<std::span<const uint8_t>> take_stored_read(Db& db, std::vector<uint8_t>& spare);
  // Queues up to `batch` cells of the usual shape (typed, stored values of
  // a fixed width or a one-byte length prefix, the record's rest in the
  // window), as parse_batch would; stops before any other cell, which
  // parse_batch then takes its own way. The count queued.
  uint64_t parse_stored_run(uint64_t batch);
  // The head at pos_ when it lies in the window and its v fits a word;
  // false sends the cell to read_head, which also reports the faults.
  bool quick_head(vindex::CellHead& ch, size_t& head_len) const noexcept;
  Result<void> end_checks(Db& db);
  Result<void> record_done();
  // Hashes the window bytes that consume passed but left unhashed.
  void hash_held();

  SparseSegment entry_;
  nat::Nat u_;
  nat::Nat prev_v_;
  bool first_group_ = true;
  std::shared_ptr<const std::vector<uint8_t>> win_;
  uint64_t win_start_ = 0;
  uint64_t pos_ = 0;
  uint64_t payload_end_ = 0;
  uint64_t groups_left_ = 0;
  uint64_t rec_end_ = 0;
  uint64_t cells_left_ = 0;
  // The parsed cells queue_[next_ .. count_); refilled only once all are
  // taken. Entries past count_ are kept for reuse, so that a cell's
  // buffers are neither freed nor moved between batches.
  std::vector<Head> queue_;
  size_t count_ = 0;
  size_t next_ = 0;
  std::optional<vindex::LazyResolver> resolver_;  // of the current u
  uint32_t crc_ = 0;
  uint64_t hashed_ = 0;
  uint32_t header_crc_ = 0;
  bool check_stream_ = false;
  bool keep_raw_ = false;
  bool stored_values_ = false;
  bool done_ = false;
};

// Corruption "SPARSE block {block id} (byte {offset}): {message}".
error::Error corrupt(const SegStream& s, const std::string& message);
error::Error corrupt(const SparseSegment& e, const std::string& message);

}  // namespace orvdb::db::merge
