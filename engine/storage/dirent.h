// The block directory's entries and their on-disk forms.
//
// Every DATA block (dense batch), SPARSE block and record-delete block is
// described by one directory entry. This module owns the three entry records,
// their delta encoding inside a directory page ("DP17"), the page writer and
// decoder, the run format ("DR17") that lists page summaries, the frame of the
// root ("DT17") and the recognition of a damaged directory block.
//
// All decoders treat their input as untrusted: every failure is a
// `Corruption` error "block directory: ..." (the varint reader's own errors
// keep their texts), never a crash or an oversized allocation. Encoders refuse
// entry lists that break the directory's order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/segindex.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db {

// One DATA block: `count` records at consecutive u from `u_start`.
struct DenseSegment {
  nat::Nat realm;
  nat::Nat u_start;  // never 0
  nat::Nat u_end;    // inclusive; u_start + count - 1, or u_start when count is 0
  uint64_t shape = 0;
  uint64_t count = 0;
  uint64_t block_id = 0;
  uint64_t block_off = 0;    // block header offset, a multiple of 8
  uint64_t payload_off = 0;  // block_off + 32
  uint64_t table_off = 0;    // payload_off + prefix length
  uint64_t table_end = 0;    // table_off + 4 * (count + 1)
  uint64_t payload_len = 0;
  uint8_t lane = 0;

  const nat::Nat& start() const noexcept { return u_start; }
  const nat::Nat& end() const noexcept { return u_end; }
  bool operator==(const DenseSegment&) const = default;
};

// One SPARSE block: groups of cells for u in [u_start, u_end].
struct SparseSegment {
  nat::Nat realm;
  nat::Nat u_start;  // never 0
  nat::Nat u_end;    // inclusive, >= u_start
  uint64_t groups = 0;
  uint64_t cells = 0;
  uint64_t block_id = 0;
  uint64_t block_off = 0;
  uint64_t payload_off = 0;  // block_off + 32
  uint64_t data_off = 0;     // payload_off + prefix length
  uint64_t payload_len = 0;
  uint8_t lane = 0;

  const nat::Nat& start() const noexcept { return u_start; }
  const nat::Nat& end() const noexcept { return u_end; }
  bool operator==(const SparseSegment&) const = default;
};

namespace directory {

// One record deletion of a (realm, lane); the pair is implied by its index.
struct DelEntry {
  nat::Nat u;
  uint64_t block_id = 0;

  const nat::Nat& start() const noexcept { return u; }
  const nat::Nat& end() const noexcept { return u; }
  bool operator==(const DelEntry&) const = default;
};

// Part kinds: the page's kind byte and the run part's kind.
inline constexpr uint8_t kPartDense = 1;
inline constexpr uint8_t kPartSparse = 2;
inline constexpr uint8_t kPartDel = 3;

inline constexpr size_t kPageEntries = 32;  // entries per page at most

// "block directory: " + text, kind Corruption.
error::Error corrupt(std::string_view text);

// Shared pieces of the entry encoding.
// Zigzag of (a - b) as signed 64-bit, in LEB128. Fails "delta out of range"
// when the true difference does not fit.
Result<void> put_delta(std::vector<uint8_t>& out, uint64_t a, uint64_t b);
// Offset delta in 8-byte units; "block offset {} not aligned".
Result<void> put_off(std::vector<uint8_t>& out, uint64_t offset, uint64_t prev_offset);
// Start delta (Nat, refusing "entries not sorted") then block delta.
Result<void> lo_delta(std::vector<uint8_t>& out, const nat::Nat& start, uint64_t block_id, const nat::Nat* prev_start,
                      uint64_t prev_block_id);
// Reads start and block id against the previous entry (0 for none).
Result<std::pair<nat::Nat, uint64_t>> read_lo_bid(std::span<const uint8_t> in, size_t& pos, const nat::Nat* prev_start,
                                                   uint64_t prev_block_id);

// The entry codec, one specialisation per entry type.
template <class T>
struct DirCodec;

template <>
struct DirCodec<DenseSegment> {
  static constexpr uint8_t kKind = kPartDense;
  static Result<void> encode(const DenseSegment& e, const DenseSegment* prev, std::vector<uint8_t>& out);
  static Result<DenseSegment> decode(std::span<const uint8_t> in, size_t& pos, const DenseSegment* prev,
                                     const nat::Nat& realm, uint8_t lane);
};
template <>
struct DirCodec<SparseSegment> {
  static constexpr uint8_t kKind = kPartSparse;
  static Result<void> encode(const SparseSegment& e, const SparseSegment* prev, std::vector<uint8_t>& out);
  static Result<SparseSegment> decode(std::span<const uint8_t> in, size_t& pos, const SparseSegment* prev,
                                      const nat::Nat& realm, uint8_t lane);
};
template <>
struct DirCodec<DelEntry> {
  static constexpr uint8_t kKind = kPartDel;
  static Result<void> encode(const DelEntry& e, const DelEntry* prev, std::vector<uint8_t>& out);
  static Result<DelEntry> decode(std::span<const uint8_t> in, size_t& pos, const DelEntry* prev, const nat::Nat& realm,
                                 uint8_t lane);
};

}  // namespace directory

namespace directory {

using segindex::PageRef;

// One part of a run: the pages one writer produced for (kind, realm, lane).
struct PartOut {
  uint8_t kind = 0;
  nat::Nat realm;
  uint8_t lane = 0;
  std::vector<PageRef> pages;
  bool operator==(const PartOut&) const = default;
};

// Where a page writer puts its page blocks: appends one block of kind 14 with
// flags 0 and returns its offset. The database counts the page and its bytes.
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual Result<uint64_t> append_page(std::span<const uint8_t> payload) = 0;
};

// Buffers entries of one (kind, realm, lane) and writes them as pages of at
// most 32 entries. The owner feeds entries in strictly ascending
// (start, block id) order and calls emit() whenever 32 are pending.
template <class T>
class PageWriter {
 public:
  PageWriter(nat::Nat realm, uint8_t lane) : realm_(std::move(realm)), lane_(lane) { pending_.reserve(kPageEntries); }
  void push(T e) { pending_.push_back(std::move(e)); }
  size_t pending() const noexcept { return pending_.size(); }
  // Writes the pending entries as one page. On failure nothing is written
  // and the pending entries and page list stay as they were.
  Result<void> emit(PageSink& sink);
  // Emits what is pending and hands over the part.
  Result<PartOut> finish(PageSink& sink) &&;
  const std::vector<PageRef>& pages() const noexcept { return pages_; }

 private:
  nat::Nat realm_;
  uint8_t lane_;
  std::vector<T> pending_;
  std::vector<PageRef> pages_;
};

// The payload of one page ("DP17", kind, realm, lane, count, entries).
template <class T>
Result<std::vector<uint8_t>> encode_page(const nat::Nat& realm, uint8_t lane, std::span<const T> entries);

// Decodes one page against its summary (all checks, in the documented order).
template <class T>
Result<std::shared_ptr<const segindex::Page<T>>> decode_page(std::span<const uint8_t> payload, const PageRef& ref);

// Whether a decoded page agrees with a summary. Never fails.
template <class T>
bool page_matches(const segindex::Page<T>& page, const PageRef& ref) noexcept;

// A run block's payload ("DR17").
std::vector<uint8_t> encode_run(uint32_t level, std::span<const PartOut> parts);
// Inverse of encode_run; checks every page reference against the run's own
// offset (pages lie before their run).
Result<std::pair<uint32_t, std::vector<PartOut>>> decode_run(std::span<const uint8_t> payload, uint64_t run_offset);
// The same checks without collecting the parts: `on_part` gets each part's
// kind, realm, lane and a bounded page count to reserve, then `on_page`
// its pages in order; answers the run's level. A part whose pages follow may
// still turn out damaged: the caller drops what it built on failure.
using RunPartFn = std::function<void(uint8_t kind, nat::Nat realm, uint8_t lane, uint64_t pages)>;
using RunPageFn = std::function<void(PageRef&& ref)>;
Result<uint32_t> decode_run_each(std::span<const uint8_t> payload, uint64_t run_offset, const RunPartFn& on_part,
                                 const RunPageFn& on_page);

// The root block's payload: "DT17", length, JSON text.
std::vector<uint8_t> encode_root_frame(std::string_view json);
// The JSON text of a root payload from `start` (the caller checked the frame).
Result<val::Val> root_json(std::span<const uint8_t> payload, size_t start);

// Reads exactly buf.size() bytes at an offset; false on any failure.
using ReadFn = std::function<bool(uint64_t offset, std::span<uint8_t> buf)>;

// Whether a block with an invalid header is a damaged directory block, and
// where it ends (the aligned end). Never fails.
std::pair<bool, uint64_t> damaged_directory_extent(const ReadFn& read, uint64_t offset,
                                                   std::span<const uint8_t> header, uint64_t limit);

}  // namespace directory
}  // namespace orvdb::db
