// Payload builders for data, sparse, delete and meta blocks with minimal
// valid contents: what the writers of these blocks put on disk (tag,
// varuints, sealed prefix, and for DATA the offset table and one byte per
// record). For tests and benchmarks; they never fail.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/storage/format.h"
#include "engine/value/nat.h"
#include "engine/value/varint.h"

namespace orvdb::db_test {

// Byte by byte: g++ 12 takes a range insert into a fresh vector for an overflow.
inline void put_tag(std::vector<uint8_t>& out, std::string_view tag) {
  for (char c : tag) out.push_back(static_cast<uint8_t>(c));
}

// "D28D", realm, shape, u_start, count, sealed; then count + 1 offsets and
// one byte per record.
inline std::vector<uint8_t> dense_payload(const nat::Nat& realm, uint64_t shape, const nat::Nat& u_start,
                                          uint64_t count) {
  std::vector<uint8_t> out;
  put_tag(out, "D28D");
  realm.put_vu(out);
  nat::put_vu64(out, shape);
  u_start.put_vu(out);
  nat::put_vu64(out, count);
  format::seal_prefix(out);
  for (uint64_t i = 0; i <= count; ++i) {
    uint8_t b[4];
    format::put_u32(b, static_cast<uint32_t>(i));
    out.insert(out.end(), b, b + 4);
  }
  for (uint64_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(0x40 + i));
  return out;
}

// "SP28", realm, u_start, u_end, groups, cells, sealed; then `body` bytes.
inline std::vector<uint8_t> sparse_payload(const nat::Nat& realm, const nat::Nat& u_start, const nat::Nat& u_end,
                                           uint64_t groups, uint64_t cells, size_t body = 6) {
  std::vector<uint8_t> out;
  put_tag(out, "SP28");
  realm.put_vu(out);
  u_start.put_vu(out);
  u_end.put_vu(out);
  nat::put_vu64(out, groups);
  nat::put_vu64(out, cells);
  format::seal_prefix(out);
  out.resize(out.size() + body, 0x5A);
  return out;
}

inline std::vector<uint8_t> delete_payload(const nat::Nat& realm, const nat::Nat& u) {
  std::vector<uint8_t> out;
  realm.put_vu(out);
  u.put_vu(out);
  return out;
}

inline std::vector<uint8_t> text_payload(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<uint8_t> checkpoint_payload(std::string_view json) {
  std::vector<uint8_t> out;
  put_tag(out, "CP10");
  put_tag(out, json);
  return out;
}

}  // namespace orvdb::db_test
