// Spill runs of an index build.
//
// When a build runs short of memory it writes the buckets of each value map
// out as a run: the keys ascending, each with its members ascending, in one
// self-checking record stream. All runs of a build lie one after another in
// one unnamed temporary file (`SpillFile`, shared by reference counting:
// the build, every run, writer and reader hold it). The file is created
// exclusively with mode 0600 and has no name on disk from the start, so
// nothing is left behind after success, failure or a crash.
//
// Run layout (varints unsigned LEB128 of any length; u values and documents
// are Nats, every other varint fits 64 bits):
//   "ORVIDX01", entries, 0x00, entry total (u64 LE),
//   CRC-32 (IEEE, u32 LE) of every byte from the magic through the total.
// Entry: key length (>= 1), key bytes, kind (0 u list, 1 term postings,
//   2 document lengths), member count, members:
//   kind 0: per u its difference from the previous u of the entry (from 0);
//   kind 1: document u, position count, positions (full values);
//   kind 2: document u, token count.
//
// Errors: Corruption "temporary index run damaged ({what})", {what} one of
// magic, truncated, varint, count, kind, count/CRC; a run's extent ends
// with its check, so bytes behind it are "count/CRC" too. Read and write failures
// of the file are Io "temporary index run: " + the underlying text. A reader or writer that failed is not used again; the
// build that owns it fails.
//
// A build runs on one thread; only the file's end offset is shared, under
// its mutex. Reads and writes are positioned, so readers of different runs
// share the descriptor. One writer at a time per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/index/ftformat.h"
#include "engine/index/value_map.h"
#include "engine/platform/run_file.h"
#include "engine/storage/run_writer.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::idxspill {

inline constexpr std::string_view kMagic = "ORVIDX01";
// Writer buffer; a full buffer goes out in one positioned write.
inline constexpr size_t kWriteBuffer = 262144;
// Bounds of a reader's chunk: every refill reads at least a chunk.
inline constexpr size_t kChunkMin = 4096;
inline constexpr size_t kChunkMax = 262144;
// Bytes buffered before a varint is decoded (any u below 2^224 fits).
inline constexpr size_t kVarintAhead = 32;
// Caps of reservations driven by counts read from a run.
inline constexpr uint64_t kPositionsReserve = 65536;
inline constexpr uint64_t kListReserve = 1048576;

// Corruption "temporary index run damaged ({what})".
error::Error run_damaged(std::string_view what);

class SpillFile : public platform::RunFile {
 public:
  // An unnamed file ("orvdb_index") in the first folder where one can be
  // made; errors of later folders are dropped. Value "no directory for
  // temporary index runs" for an empty list; the first folder's error when
  // all fail.
  static Result<std::shared_ptr<SpillFile>> create(std::span<const std::string> folders);

  using RunFile::RunFile;
};

// One run: bytes [start, end) of the shared file. Immutable once made.
struct SpillRun {
  std::shared_ptr<SpillFile> file;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Writes one run at the file's end offset. A writer dropped without
// finish() leaves bytes past the end offset that the next writer overwrites.
class SpillWriter {
 public:
  // Takes the file's end offset as the run's start and buffers the magic.
  static Result<SpillWriter> create(std::shared_ptr<SpillFile> file);

  // Appends one entry. Keys come in ascending key order, members of each
  // bucket ascending (the build sorts before it spills); a u list that
  // descends cannot be written and is the Value error "index build: spill
  // run members out of order". Write errors: the file's Io errors.
  Result<void> push(std::span<const uint8_t> key, const index::Bucket& bucket);
  // Closes the run and moves the file's end offset past it.
  Result<SpillRun> finish() &&;

  uint64_t entries() const noexcept { return entries_; }

 private:
  explicit SpillWriter(std::shared_ptr<SpillFile> file);
  Result<void> write(std::span<const uint8_t> bytes);

  std::shared_ptr<SpillFile> file_;
  storage::RunWriter out_;
  std::vector<uint8_t> scratch_;
  uint64_t entries_ = 0;
};

// The entry a reader stands on.
struct RunHead {
  std::vector<uint8_t> key;  // the encoded key
  index::Bucket::Kind kind = index::Bucket::Kind::UList;
  uint64_t left = 0;  // members not yet read
  nat::Nat last_u;    // kind 0: the last u read (0 at the entry's start)
};

// One member read back: a u value, a term posting or a document length.
using RunEntry = std::variant<nat::Nat, textindex::FtPosting, textindex::DocLength>;

// The member's merge key: the u value, resp. the document u.
const nat::Nat& merge_key(const RunEntry& e) noexcept;

// Reads one run entry by entry: open (head of the first entry, or finished
// for an empty run), members through next_entry/take_bucket, advance, ...,
// finished once the end marker has passed its checks.
class SpillReader {
 public:
  // buffer_size is clamped to [kChunkMin, kChunkMax]. "magic" when the run
  // does not start with the magic; advance()'s errors.
  static Result<SpillReader> open(const SpillRun& run, size_t buffer_size);

  // Moves to the next entry, or past the end checks to no head. The current
  // entry must have been read to its end: else the Value error "index build:
  // run record not read completely".
  Result<void> advance();
  // The next member of the current entry; none at its end or the run's.
  Result<std::optional<RunEntry>> next_entry();
  // The remaining members of the current entry as one bucket; the head
  // stays with no members left. Value "index build: no run record" when the
  // run is finished; u-list push errors pass on.
  Result<index::Bucket> take_bucket();
  // Reads the rest of the run member by member through its end checks,
  // keeping nothing: whether an abandoned run was damaged. The reader's
  // errors.
  Result<void> drain();

  // Unread bytes of the run, buffered or not. Every member takes at least
  // one, so room reserved from a count read from the run is capped by it.
  uint64_t bytes_left() const noexcept { return (buf_.size() - rpos_) + (end_ - fpos_); }

  const std::optional<RunHead>& head() const noexcept { return head_; }
  bool finished() const noexcept { return !head_; }
  uint64_t entries_read() const noexcept { return entries_; }
  size_t chunk_size() const noexcept { return chunk_; }

 private:
  SpillReader() = default;

  // Makes at least n unread bytes available; "truncated" when the run ends
  // first.
  Result<void> fill(size_t n);
  // fill(n), then consumes n bytes into the CRC.
  Result<std::span<const uint8_t>> take(size_t n);
  // One varint of any length; "varint" when it does not decode.
  Result<nat::Nat> vu();
  // vu() that must fit 64 bits: "count" otherwise.
  Result<uint64_t> vu64();
  // How many members of `min_bytes` bytes each a reservation may claim.
  size_t reserve_for(uint64_t count, uint64_t cap, uint64_t min_bytes) const noexcept;

  std::shared_ptr<SpillFile> file_;
  uint64_t end_ = 0;
  size_t chunk_ = kChunkMin;
  std::vector<uint8_t> buf_;
  size_t rpos_ = 0;
  uint64_t fpos_ = 0;  // file offset of the next byte not yet buffered
  uint32_t crc_ = 0;
  uint64_t entries_ = 0;
  std::optional<RunHead> head_;
  bool done_ = false;  // the end marker has passed its checks
};

// One bucket from the buckets of one key, in source order: the posting kind
// must be the same for all ("index build: one key with different posting
// kinds"); u lists are joined into the narrowest representation that holds
// them all and sorted; term postings and document lengths are joined and
// sorted stably by document u, so one document's entries keep source order.
// Nothing is removed. Value "index build: no bucket to merge" for none;
// Memory "index build: " + the allocation failure when the joined u list
// cannot be reserved.
Result<index::Bucket> merge_buckets(std::vector<index::Bucket> buckets);

}  // namespace orvdb::db::idxspill
