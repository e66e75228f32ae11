// Verification of an open database (`db::Db::verify`): reads the file from
// its first block to the handle's end, checks every block (header, payload
// CRC, the prefixes and offset tables of DATA and SPARSE blocks and, deep,
// every record), rebuilds from the file what the in-memory block directory
// claims (segments per realm and lane as a fingerprint, aggregates, DELETE
// entries, newest data block ids), compares the two, checks every persisted
// secondary tree (engine/index/sec_verify.h) and answers a report.
//
// Damage is reported, never raised: a damaged block is a line in the report
// and the scan moves on, past the block when its header still holds, else to
// the next 8-aligned position where a valid block header starts
// (`resync_block`). The only failure is a read error while searching for
// that position (and a closed handle, refused before anything is read).
//
// The handle is only read: verification changes neither the file nor the
// handle's state (reading may fill its caches). It must not run while the
// same handle is written; one thread per handle, as for every operation.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db::maint {

// Errors kept in the report's "errors" list (error_count counts them all).
inline constexpr size_t kVerifyMaxErrors = 100;
// The resynchronisation's window: 64 KiB plus one header.
inline constexpr uint64_t kResyncStep = 65536;
inline constexpr uint64_t kResyncWindow = kResyncStep + 32;

// SipHash-1-3 with the key (0, 0) over the bytes.
uint64_t siphash13_zero(std::span<const uint8_t> bytes) noexcept;

// The directory fingerprint: per (segment kind, realm, lane) the wrapping sum
// of the segment hashes and the signed segment count. Kind 1 is dense, 2
// sparse; the map orders by kind, then realm, then lane.
struct DirFingerprint {
  struct Key {
    uint8_t kind = 0;
    nat::Nat realm;
    uint8_t lane = 0;
    bool operator==(const Key&) const = default;
    friend std::strong_ordering operator<=>(const Key& a, const Key& b) noexcept {
      if (auto c = a.kind <=> b.kind; c != 0) return c;
      if (auto c = nat::Nat::cmp(a.realm, b.realm); c != 0) return c;
      return a.lane <=> b.lane;
    }
  };
  struct Sum {
    uint64_t sum = 0;
    int64_t count = 0;
  };
  std::map<Key, Sum> entries;

  // H(n): SipHash-1-3 (key 0, 0) over the decimal text of n and one 0xFF.
  static uint64_t nat(const nat::Nat& n);
  // The word hash: SipHash-1-3 (key 0, 0) over the word count and every
  // word, each as 8 little-endian bytes.
  static uint64_t mix(std::span<const uint64_t> words);
  // The hashes of one segment (realm and lane are the key, not hashed).
  static uint64_t dense_hash(const DenseSegment& s);
  static uint64_t sparse_hash(const SparseSegment& s);

  // sum += h (sign > 0) or sum -= h, both wrapping; count += sign.
  void add_dense(const DenseSegment& s, int sign);
  void add_sparse(const SparseSegment& s, int sign);
  // The first entry whose sum or count is not 0, or null.
  const std::pair<const Key, Sum>* first_difference() const;
};

// What the data blocks of one (realm, lane) add up to (deep verification).
struct DeepAgg {
  std::optional<nat::Nat> largest_dense_u;
  std::vector<std::pair<nat::Nat, nat::Nat>> dense_ranges;  // (u start, u end) of every DATA block
  uint64_t dense_records = 0;
  std::set<uint64_t> dense_shapes;
  uint64_t sparse_groups = 0;
  uint64_t sparse_cells = 0;
  uint64_t newest_data_block = 0;
  bool overlay_data = false;  // a SPARSE or DELETE block of the key exists
};

// Reads exactly out.size() bytes at a file offset.
using ReadAt = std::function<Result<void>(uint64_t offset, std::span<uint8_t> out)>;

// The next block start at or after `from` (rounded up to a multiple of 8):
// the first 8-aligned position p with p + 32 <= end whose 32 bytes unpack as
// a valid block header; `end` when there is none. Reads windows of at most
// 65,568 bytes, 64 KiB apart; a read error ends the search with that error.
Result<uint64_t> resync_block(const ReadAt& read, uint64_t from, uint64_t end);

// The verification (`db::Db::verify(deep)`). The report's members, in order:
// "ok", "seconds", "file_bytes", "file_size", "scanned_blocks",
// "physical_records", "secondary_directory_entries", "error_count",
// "errors" (the first 100), "warnings". Fails with a read error of the
// resynchronisation, or Orvdb "database is closed".
Result<val::Val> verify(Db& db, bool deep);

}  // namespace orvdb::db::maint
