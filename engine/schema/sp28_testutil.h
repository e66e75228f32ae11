// Test helpers that build "SP28" payloads by hand, byte by byte, so that
// tests can make blocks the writer never would (bad prefixes, odd streams).
//
// Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/nat.h"
#include "engine/value/varint.h"

namespace orvdb::sparse_test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes vu(const nat::Nat& n) {
  Bytes out;
  n.put_vu(out);
  return out;
}

// A cell head: delta * 8 + flags.
inline Bytes head(const nat::Nat& delta, uint8_t flags) {
  return vu(nat::Nat::add_u64(nat::Nat::mul(delta, nat::Nat(8)), flags));
}

// A record: its cell count, then the cells.
inline Bytes record(uint64_t n, const Bytes& cells) {
  Bytes out;
  nat::put_vu64(out, n);
  out.insert(out.end(), cells.begin(), cells.end());
  return out;
}

struct Prefix {
  nat::Nat realm = nat::Nat(1), u_lo, u_hi;
  uint64_t groups = 0, cells = 0;
};

struct Built {
  Bytes payload;
  uint64_t prefix_len = 0;
};

// "SP28", the prefix fields (or `raw` in their place), the seal, the stream.
inline Built payload(const Prefix& p, const Bytes& stream_bytes, const std::optional<Bytes>& raw = std::nullopt) {
  Built b;
  b.payload = {'S', 'P', '2', '8'};
  if (raw) {
    b.payload.insert(b.payload.end(), raw->begin(), raw->end());
  } else {
    p.realm.put_vu(b.payload);
    p.u_lo.put_vu(b.payload);
    p.u_hi.put_vu(b.payload);
    nat::put_vu64(b.payload, p.groups);
    nat::put_vu64(b.payload, p.cells);
  }
  format::seal_prefix(b.payload);
  b.prefix_len = b.payload.size();
  b.payload.insert(b.payload.end(), stream_bytes.begin(), stream_bytes.end());
  return b;
}

// Appends the payload as a block and answers the directory entry that
// describes it (not registered).
inline db::SparseSegment append_sp28(db::Db& db, const Prefix& p, const Built& b, uint8_t lane = 0,
                                     uint8_t kind = db::sparse::kBlockKind) {
  auto r = db.append_block_limit(kind, {b.payload}, lane ? format::kFlagLaneNR : 0, std::nullopt);
  EXPECT_TRUE(r) << r.error().to_string();
  db::SparseSegment e;
  e.realm = p.realm;
  e.u_start = p.u_lo;
  e.u_end = p.u_hi;
  e.groups = p.groups;
  e.cells = p.cells;
  e.block_id = r ? r->second : 0;
  e.block_off = r ? r->first : 0;
  e.payload_off = e.block_off + format::kHeaderSize;
  e.data_off = e.payload_off + b.prefix_len;
  e.payload_len = b.payload.size();
  e.lane = lane;
  return e;
}

}  // namespace orvdb::sparse_test
