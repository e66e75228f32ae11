// Sparse cells: the input of a sparse write (`db::sparse::CellInput`), the
// encoded "SP28" segment handed from the encoder to the block writer
// (`db::sparse::EncodedSparse`), a stored cell's content (`db::SVal`: a
// value or a tombstone) and the key bytes of the string-keyed sparse caches.
//
// Payload of a sparse block (kind 10), all varuints unsigned LEB128:
//   prefix  "SP28", realm, u_lo, u_hi, G (u64), C (u64), CRC-32C seal
//   stream  G x (u delta, record length L (u64, 1..2^32-1), L record bytes)
//   record  n (u64, >= 1), n cells in strictly ascending v
//   cell    head H = (v delta) * 8 + flags, [type byte], [value bytes]
// Flags: bit 0 tombstone (nothing follows), bit 1 explicit type (the type
// byte follows unless bit 0 is set), bit 2 None (no value bytes).
//
// The writes (`Db::put_points`, `put_points_as`, `encode_sparse_segment`,
// `write_sparse_segment`, defined in sparse_write.cpp) check every cell before
// the first block; a failure after it rolls the handle back to the mark taken
// before it, so a call leaves all of its blocks or none. Errors:
//   Schema "realm missing"
//   Schema "Realm {r} belongs exclusively to MATH layout {id}; direct put_points blocked"
//   Value "u must be > 0"; RealmLimit of address::validate_local_v
//   Value "lane must be 0 (NL) or 1 (NR), got {lane}"
//   Value "unknown type code {n} (allowed 1..15)"
//   Schema "Sparse v must be strictly ascending per u"   same (u, v) twice
//   Schema "R{r},u{u},v{v}: cannot derive a data type; specify type=..."
//   Value "sparse cells of u={u} exceed 4 GiB in one group"
//   the value codec's coercion errors, the append's refusals, the limiter's
//   cancellation, the directory flush's and the commit's errors.
//
// Promises: cache keys are the concatenation of self-delimiting varuints (and
// a lane byte), so distinct coordinates never share a key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db {

// The content of one stored cell: a value (None included) or a tombstone.
struct SVal {
  val::Val value;  // None for a tombstone
  bool tombstone = false;

  static SVal tomb() { return SVal{val::Val(), true}; }
  static SVal of(val::Val v) { return SVal{std::move(v), false}; }
  bool is_tombstone() const noexcept { return tombstone; }
  friend bool operator==(const SVal& a, const SVal& b) {
    return a.tombstone == b.tombstone && (a.tombstone || a.value == b.value);
  }
};

namespace sparse {

inline constexpr uint8_t kBlockKind = 10;
inline constexpr char kTag[4] = {'S', 'P', '2', '8'};

// Head flag bits.
inline constexpr uint8_t kFlagTombstone = 1;
inline constexpr uint8_t kFlagTyped = 2;
inline constexpr uint8_t kFlagNone = 4;

// Largest record a group stream can describe.
inline constexpr uint64_t kMaxRecordLen = 4294967295ULL;

// One cell to write.
struct CellInput {
  nat::Nat u;                // >= 1
  nat::Nat v;                // 1 .. 10^100
  val::Val value;            // ignored for a tombstone
  bool tombstone = false;
  uint8_t type_code = 0;     // 0: none; else a codec::TypeCode the caller imposes
};

// Where the record of one u sits. In an encoded segment `offset` is relative
// to the start of the group stream; in a block's group index it is the
// absolute file offset of the record bytes.
struct GroupEntry {
  nat::Nat u;
  uint64_t offset = 0;
  uint32_t len = 0;
  bool operator==(const GroupEntry&) const = default;
};

// One encoded segment, ready for the block writer.
struct EncodedSparse {
  nat::Nat u_lo;
  nat::Nat u_hi;
  std::vector<uint8_t> payload;     // the complete "SP28" payload
  std::vector<GroupEntry> groups;   // ascending u, stream-relative offsets
  uint64_t prefix_len = 0;          // prefix incl. its CRC = stream start
  uint64_t u_groups = 0;
  uint64_t cells = 0;
};

// Appends a cell head: H = delta * 8 + flags.
void put_cell_head(std::vector<uint8_t>& out, const nat::Nat& delta, uint8_t flags);

// Builds one "SP28" payload from the records of u's added in ascending order.
class SegmentBuilder {
 public:
  // The record (cell count and cells) of u, which lies above every u before.
  void add(const nat::Nat& u, std::span<const uint8_t> record, uint64_t cells);
  bool empty() const noexcept { return enc_.u_groups == 0; }
  size_t stream_size() const noexcept { return stream_.size(); }
  // The payload; the builder is empty again afterwards.
  EncodedSparse finish(const nat::Nat& realm);

 private:
  EncodedSparse enc_;
  std::vector<uint8_t> stream_;
};

// The LEB128 bytes of n appended to a cache key (built in place: a key of
// small numbers fits the string's own buffer, no allocation per look-up).
inline void append_key_vu(std::string& out, const nat::Nat& n) {
  if (!n.is_small()) {
    std::vector<uint8_t> b;
    n.put_vu(b);
    out.append(b.begin(), b.end());
    return;
  }
  uint64_t x = n.small();
  while (x >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(x | 0x80)));
    x >>= 7;
  }
  out.push_back(static_cast<char>(static_cast<uint8_t>(x)));
}

// Key bytes of a (realm, lane, u) entry of the merged-cells and u-index
// caches.
inline std::string cell_cache_key(const nat::Nat& realm, uint8_t lane, const nat::Nat& u) {
  std::string k;
  append_key_vu(k, realm);
  k.push_back(static_cast<char>(lane));
  append_key_vu(k, u);
  return k;
}

// Key bytes of a (block id, u) entry of the decoded-record cache.
inline std::string record_cache_key(uint64_t block_id, const nat::Nat& u) {
  std::string k;
  append_key_vu(k, nat::Nat(block_id));
  append_key_vu(k, u);
  return k;
}

}  // namespace sparse
}  // namespace orvdb::db
