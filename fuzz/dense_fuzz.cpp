// The dense record readers over arbitrary "D28D" payloads: the prefix check
// against a directory entry, the record location through the offset table,
// record and extension-area decoding, the one-field fast read and the
// record reads of the handle.
//
// Input: one mode byte; when mode bit 2 is set, an entry override (a flag
// byte, then u_start and count varuints, two i16 deltas for the table and
// record-area offsets and a shape byte; flag bits 0..3 apply them in that
// order, bit 4 gives the block header another block id); then the payload
// of a DATA block.
// Mode bit 0: the prefix CRC-32C is recomputed, so that mutations reach the
// offset table and the records; bit 1: the block is in lane NR; bit 3: the
// lane has (empty) sparse cells, so reads take the merge path; bits 4..7
// pick one more u to read. The entry is taken from the payload's own prefix
// where it can be read. The input is also decoded as one bare record.
// Every input must end in values or error values, never a crash, a hang or
// an allocation sized by the input; where a record decodes, the fast field
// read and the record read must agree with it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/schema/dense.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/varint.h"
#include "fuzz/memdb.h"

namespace {

using namespace orvdb;
using nat::Nat;
using val::Val;

[[noreturn]] void broken(const char* what) { orvfuzz::broken("dense_fuzz", what); }

codec::FieldDef field(uint64_t v, std::string name, codec::TypeCode type,
                      std::optional<codec::EnumTable> enum_ = std::nullopt) {
  codec::FieldDef f;
  f.v = Nat(v);
  f.name = std::move(name);
  f.type = type;
  f.enum_ = std::move(enum_);
  return f;
}

// The schema the seed corpus was written with: realm 1 (BASE/reserve up to
// v10, default shape 1), shape 1 with one field of most kinds, shape 2
// sharing v1 and v2, extensions v12 (utf8) and v14 (u8 with labels).
void declare(db::Db& d) {
  using T = codec::TypeCode;
  const Nat r(1);
  bool ok = static_cast<bool>(d.create_realm(r, "r1", "", std::nullopt, Nat(10)));
  ok = ok && d.create_shape(1, r, "s1",
                            {field(1, "id", T::U32), field(2, "title", T::Utf8),
                             field(3, "state", T::U8, codec::EnumTable{{"off", 0}, {"on", 1}, {"busy", 2}}),
                             field(4, "score", T::F32), field(5, "data", T::Bytes), field(6, "big", T::VarUint),
                             field(7, "delta", T::I16), field(8, "ok", T::Bool)},
                            "");
  ok = ok && d.create_shape(2, r, "s2", {field(1, "id", T::U32), field(2, "title", T::Utf8), field(9, "tag", T::Utf8)},
                            "");
  ok = ok && d.set_realm_default_shape(r, 1);
  ok = ok && d.define_extension(r, Nat(12), "utf8", "note", Val(), "", false);
  ok = ok && d.define_extension(r, Nat(14), "u8", "level", Val(val::Dict({{"low", 0}, {"high", 1}})), "", false);
  if (!ok) broken("schema setup refused");
}

std::string show(const Val& v) { return v.py_repr(); }

// Reads the record of u every way there is and checks that they agree.
void probe(db::Db& d, const db::DenseSegment& seg, const Nat& u, bool sparse_lane, int dyn) {
  const bool inside = u >= seg.u_start && u <= seg.u_end && seg.count > 0;
  (void)d.ensure_verified_dense(seg);
  (void)d.check_uncovered_u(seg.realm, u, seg.lane);

  auto bytes = d.dense_record_bytes(seg, u);
  std::optional<db::dense::DenseRecord> decoded;
  if (bytes) {
    if (!inside) broken("record read outside the segment");
    const std::span<const uint8_t> rec = bytes->bytes();
    auto r = d.decode_dense_record(seg, rec);
    for (size_t p : {size_t{0}, rec.size() / 2, rec.size(), rec.size() + 1}) (void)d.decode_extensions(seg, rec, p);
    auto same = d.with_record_bytes(seg, u, [&](std::span<const uint8_t> b) {
      return b.size() == rec.size() && std::equal(b.begin(), b.end(), rec.begin());
    });
    if (!same || !*same) broken("with_record_bytes differs from dense_record_bytes");
    if (r) decoded = std::move(*r);
  }

  // The fast read of each field of the shape agrees with the full decode.
  if (auto shape = d.shapes.find(seg.shape); shape != d.shapes.end()) {
    for (const codec::FieldDef& f : shape->second.fields) {
      auto fast = d.dense_base_value(seg, seg.realm, u, f.v, seg.lane);
      if (sparse_lane) {
        if (!fast || *fast) broken("fast read answered over sparse cells");
        continue;
      }
      if (decoded) {
        if (!fast || !*fast) broken("fast read failed on a decodable record");
        if (show(**fast) != show(decoded->base.at(f.v))) broken("fast read differs from the decode");
      }
    }
  }
  (void)d.dense_base_value(seg, seg.realm, u, Nat(12), seg.lane);

  // The record read resolves the registered segment itself.
  auto got = d.get_internal(seg.realm, u, seg.lane);
  if (decoded && !sparse_lane) {
    if (!got || !*got) broken("record read failed on a decodable record");
    if ((*got)->fields.size() != decoded->fields.size() || (*got)->extensions.size() != decoded->extensions.size() ||
        !((*got)->u == u)) {
      broken("record read differs from the decode");
    }
  }
  if (!inside && u > seg.u_end && (!got || *got)) broken("read above the only segment did not answer none");
  static constexpr const char* kModes[] = {"off", "once", "auto", "bogus"};
  const std::optional<Nat> dyn_v = (dyn & 4) ? std::optional<Nat>(Nat(3)) : std::nullopt;
  (void)d.get(seg.realm, u, seg.lane, std::optional<std::string_view>(kModes[dyn & 3]), dyn_v, (dyn & 8) != 0);
  (void)d.get_cell_value(seg.realm, u, Nat(1 + static_cast<uint64_t>(dyn) % 14), seg.lane);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  size_t at = 1;
  const uint8_t lane = (mode & 2) ? 1 : 0;
  const bool sparse_lane = (mode & 8) != 0;

  // The entry override.
  uint8_t over = 0;
  std::optional<Nat> over_start;
  std::optional<uint64_t> over_count;
  int16_t table_delta = 0, end_delta = 0;
  uint8_t over_shape = 0;
  if (mode & 4) {
    const std::span<const uint8_t> in(data, size);
    if (at < size) over = data[at++];
    if (auto s = nat::get_vu(in, at)) over_start = *s;
    if (auto c = nat::get_vu_u64(in, at, "count")) over_count = *c;
    if (at + 5 > size) return 0;
    table_delta = static_cast<int16_t>(data[at] | data[at + 1] << 8);
    end_delta = static_cast<int16_t>(data[at + 2] | data[at + 3] << 8);
    over_shape = data[at + 4];
    at += 5;
  }
  std::vector<uint8_t> payload(data + at, data + size);

  // The entry as the payload's prefix describes it.
  db::DenseSegment entry;
  entry.realm = Nat(1);
  entry.u_start = Nat(1);
  entry.shape = 1;
  entry.count = 1;
  uint64_t prefix_len = std::min<uint64_t>(payload.size(), 12);
  {
    size_t pos = 4;
    auto realm = nat::get_vu(payload, pos);
    auto shape = realm ? nat::get_vu_u64(payload, pos, "shape") : Result<uint64_t>(0);
    auto lo = realm && shape ? nat::get_vu(payload, pos) : realm;
    auto c = lo && shape ? nat::get_vu_u64(payload, pos, "count") : Result<uint64_t>(0);
    if (payload.size() >= 4 && realm && shape && lo && c) {
      entry.realm = *realm;
      entry.shape = *shape;
      entry.u_start = *lo;
      entry.count = *c;
      prefix_len = pos + 4;
      if ((mode & 1) && payload.size() >= prefix_len) {
        orvfuzz::reseal_prefix(payload, pos);
      }
    }
  }
  if ((over & 1) && over_start) entry.u_start = *over_start;
  if ((over & 2) && over_count) entry.count = *over_count;
  if (over & 8) entry.shape = over_shape;
  // Entries never start at u 0.
  if (entry.u_start.is_small() && entry.u_start.small() == 0) entry.u_start = Nat(1);
  entry.u_end = entry.count == 0 ? entry.u_start : Nat::add_u64(entry.u_start, entry.count - 1);

  std::vector<uint8_t> file(format::kBlocksStart, 0);
  const uint64_t header_id = (over & 16) ? 2 : 1;
  const auto header = format::pack_block_header(db::dense::kBlockKind, header_id, payload,
                                                lane ? format::kFlagLaneNR : 0);
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), payload.begin(), payload.end());
  while (file.size() % 8) file.push_back(0);

  entry.block_id = 1;
  entry.block_off = format::kBlocksStart;
  entry.payload_off = entry.block_off + format::kHeaderSize;
  entry.table_off = entry.payload_off + prefix_len;
  const unsigned __int128 table_end = static_cast<unsigned __int128>(entry.table_off) +
                                      4 * (static_cast<unsigned __int128>(entry.count) + 1);
  entry.table_end = table_end > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(table_end);
  if (over & 4) {
    entry.table_off += static_cast<uint64_t>(static_cast<int64_t>(table_delta));
    entry.table_end += static_cast<uint64_t>(static_cast<int64_t>(end_delta));
  }
  entry.payload_len = payload.size();
  entry.lane = lane;

  auto d = orvfuzz::memory_handle(file, "dense_fuzz");
  if (!d) return 0;
  declare(*d);
  if (sparse_lane) d->sparse[db::LaneKey{entry.realm, lane}];

  // A contradiction found on first use is found again on the next.
  const bool first = static_cast<bool>(d->dense_block_access(entry));
  if (static_cast<bool>(d->dense_block_access(entry)) != first) broken("second block access differs from the first");

  if (!d->register_segment(entry)) return 0;
  std::vector<Nat> us = {entry.u_start, entry.u_end, Nat::add_u64(entry.u_start, 1), Nat::add_u64(entry.u_end, 1),
                         Nat::add_u64(entry.u_start, mode >> 4)};
  if (auto below = Nat::checked_sub(entry.u_start, Nat(1)); below && !(*below == Nat(0))) us.push_back(*below);
  int dyn = mode >> 4;
  for (const Nat& u : us) probe(*d, entry, u, sparse_lane, dyn++);

  // The whole input as one bare record of each shape.
  const std::span<const uint8_t> raw(data + 1, size - 1);
  for (uint64_t shape : {uint64_t{1}, uint64_t{2}}) {
    db::DenseSegment s = entry;
    s.shape = shape;
    s.realm = Nat(1);
    (void)d->decode_dense_record(s, raw);
    (void)d->decode_extensions(s, raw, 0);
  }
  return 0;
}
