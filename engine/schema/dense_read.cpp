// Dense record decoding: the check of a DATA block's prefix against its
// directory entry on the block's first use, the location of one record
// through the offset table, the decoding of a record with its extension
// area, the one-field fast read, and the guard for reads that find no dense
// record at a u.
//
// A block whose prefix contradicts its entry loses its verified mark, so the
// next access reads and compares it again instead of trusting it.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/dense.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/address.h"
#include "engine/value/codec.h"
#include "engine/value/varint.h"
#include "engine/schema/internal.h"

namespace orvdb::db {

using error::Error;
using nat::Nat;

namespace {

using internal::is_zero;

Error contradicts(const DenseSegment& s) {
  return Error::corruption("DATA block " + std::to_string(s.block_id) + " (byte " + std::to_string(s.block_off) +
                           "): block contradicts its directory entry");
}

}  // namespace

// ---- list helpers -------------------------------------------------------------

namespace dense {

void set_or_push(val::Dict& list, std::string_view name, val::Val value) {
  for (auto& [key, v] : list) {
    if (key == name) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(std::string(name), std::move(value));
}

void set_value(val::Dict& list, std::string_view name, val::Val value) {
  for (auto& [key, v] : list) {
    if (key == name) {
      v = std::move(value);
      return;
    }
  }
}

}  // namespace dense

namespace read {

void set_or_push(val::Val& dict, std::string_view name, val::Val value) {
  if (val::Dict* d = dict.if_dict()) dense::set_or_push(*d, name, std::move(value));
}

}  // namespace read

// ---- prefix check ---------------------------------------------------------------

Result<void> Db::check_dense_prefix_parts(const DenseSegment& seg, std::span<const uint8_t> bytes, uint64_t available,
                                          uint64_t payload_len, const std::optional<HeaderFacts>& header) {
  const std::span<const uint8_t> in = bytes.first(static_cast<size_t>(std::min<uint64_t>(bytes.size(), available)));
  // 1. Tag and length.
  if (in.size() < 4 || std::memcmp(in.data(), dense::kTag, 4) != 0 || payload_len != seg.payload_len) {
    return fail(contradicts(seg));
  }
  // 2. The block header (its own read error passes unchanged).
  HeaderFacts h;
  if (header) {
    h = *header;
  } else {
    ORV_ASSIGN(h, block_header_of(seg.block_off));
  }
  if (!h.describes(seg.block_id, seg.payload_len, dense::kBlockKind, seg.lane)) return fail(contradicts(seg));
  // 3. The prefix and its seal.
  size_t pos = 4;
  ORV_ASSIGN(Nat realm, nat::get_vu(in, pos));
  ORV_ASSIGN(uint64_t shape, nat::get_vu_u64(in, pos, "DATA shape"));
  ORV_ASSIGN(Nat u_start, nat::get_vu(in, pos));
  ORV_ASSIGN(uint64_t count, nat::get_vu_u64(in, pos, "DATA count"));
  ORV_TRY(format::check_prefix_crc(in, pos));
  // 4. The prefix against the entry. Record positions are computed from the
  // entry's offsets, so they must sit where this prefix puts them.
  const unsigned __int128 table_end =
      static_cast<unsigned __int128>(seg.table_off) + 4 * (static_cast<unsigned __int128>(count) + 1);
  if (!(realm == seg.realm) || shape != seg.shape || !(u_start == seg.u_start) || count != seg.count ||
      seg.block_off > ~uint64_t{0} - format::kHeaderSize || seg.payload_off != seg.block_off + format::kHeaderSize ||
      seg.payload_off > ~uint64_t{0} - pos || seg.payload_off + pos != seg.table_off || table_end != seg.table_end) {
    return fail(contradicts(seg));
  }
  return {};
}

// ---- block access ---------------------------------------------------------------

Result<BlockAccess> Db::dense_block_access(const DenseSegment& seg) {
  ORV_ASSIGN(auto fresh, block_access_fresh_len(seg.block_off, seg.payload_len));
  // Named, not a structured binding: the lambda below captures it.
  BlockAccess& access = fresh.first;
  if (!fresh.second) return std::move(access);
  auto compare = [&]() -> Result<void> {
    if (access.is_cached()) {
      const std::vector<uint8_t>& payload = *access.cached;
      return check_dense_prefix_parts(seg, payload, payload.size(), payload.size());
    }
    // Known by length only: read just the prefix.
    const uint64_t len = access.payload_len();
    if (seg.block_off > ~uint64_t{0} - format::kHeaderSize) return fail(contradicts(seg));
    const uint64_t payload_at = seg.block_off + format::kHeaderSize;
    if (seg.table_off < payload_at || seg.table_off - payload_at > len) return fail(contradicts(seg));
    const uint64_t prefix_len = seg.table_off - payload_at;
    ORV_ASSIGN(std::vector<uint8_t> prefix, storage.read_vec(payload_at, prefix_len));
    return check_dense_prefix_parts(seg, prefix, prefix_len, len);
  };
  if (auto r = compare(); !r) {
    // Also after a failed prefix read: the block must not count as checked.
    forget_verified(*caches, seg.block_off);
    return fail(std::move(r.error()));
  }
  return std::move(access);
}

Result<void> Db::ensure_verified_dense(const DenseSegment& seg) {
  {
    CacheGuard g(*caches);
    if (g->blocks.verified_set().contains(seg.block_off)) return {};
  }
  ORV_TRY(dense_block_access(seg));
  return {};
}

Result<void> Db::check_uncovered_u(const Nat& realm, const Nat& u, uint8_t lane) {
  auto it = dense.find(LaneKey{realm, lane});
  if (it == dense.end()) return {};
  const segindex::SegIndex<DenseSegment>& segs = it->second.segments;
  if (segs.index().any_overlap(u, u)) return {};
  if (!segs.runs().empty()) {
    ORV_ASSIGN(bool hit, segindex::SegIndex<DenseSegment>::runs_overlapping(segs.runs(), source<DenseSegment>(), u, u,
                                                                            [](const DenseSegment&) { return true; }));
    if (hit) return {};
  }
  // Nothing covers u: the next block must at least be sound, so that a read
  // does not answer "no record" over a block it could not have read.
  ORV_ASSIGN(std::optional<DenseSegment> next, segs.first_start_after(source<DenseSegment>(), u));
  if (!next) return {};
  return ensure_verified_dense(*next);
}

// ---- record location ------------------------------------------------------------

Result<blockcache::BlockBytes> Db::dense_record_bytes(const DenseSegment& seg, const Nat& u) {
  std::optional<Nat> index = Nat::checked_sub(u, seg.u_start);
  if (!index || !index->is_small() || index->small() >= seg.count) {
    return fail(Error::corruption("DATA block " + std::to_string(seg.block_id) + ": u=" + u.to_string() +
                                  " outside the segment (u_start=" + seg.u_start.to_string() +
                                  ", count=" + std::to_string(seg.count) + ")"));
  }
  const uint64_t i = index->small();
  ORV_ASSIGN(BlockAccess access, dense_block_access(seg));
  using U128 = unsigned __int128;
  const U128 payload = access.payload_len();
  if (seg.table_off < seg.payload_off) return fail(Error::corruption("DATA offset table incomplete"));
  const uint64_t t = seg.table_off - seg.payload_off;
  const U128 slot = static_cast<U128>(t) + 4 * static_cast<U128>(i);
  if (payload < slot + 8) return fail(Error::corruption("DATA offset table incomplete"));
  ORV_ASSIGN(blockcache::BlockBytes pair, access_range(access, seg.block_off, static_cast<uint64_t>(slot), 8));
  const uint32_t a = format::get_u32(pair.bytes().data());
  const uint32_t b = format::get_u32(pair.bytes().data() + 4);
  if (b < a) return fail(Error::corruption("DATA record offsets go backwards"));
  if (seg.table_end < seg.payload_off) return fail(Error::corruption("DATA record incomplete"));
  const uint64_t r = seg.table_end - seg.payload_off;
  if (payload < static_cast<U128>(r) + b) return fail(Error::corruption("DATA record incomplete"));
  return access_range(access, seg.block_off, r + a, b - a);
}

// ---- decoding ---------------------------------------------------------------------

Result<dense::DenseRecord> Db::decode_dense_record(const DenseSegment& seg, std::span<const uint8_t> bytes) const {
  auto shape = shapes.find(seg.shape);
  if (shape == shapes.end()) return fail(Error::corruption("Shape of the DATA segment missing"));
  dense::DenseRecord rec;
  rec.realm = seg.realm;
  rec.shape_id = seg.shape;
  rec.lane = seg.lane;
  rec.fields.reserve(shape->second.fields.size());
  size_t pos = 0;
  for (const codec::FieldDef& f : shape->second.fields) {
    ORV_ASSIGN(val::Val raw, codec::decode_raw(f, f.type, bytes, pos));
    val::Val value = codec::enum_from_raw(f, std::move(raw));
    rec.fields.emplace_back(f.name, value);
    rec.base.insert_or_assign(f.v, std::move(value));
  }
  ORV_ASSIGN(auto ext, decode_extensions(seg, bytes, pos));
  if (ext.second != bytes.size()) return fail(Error::corruption("Dense record trailing bytes"));
  for (auto& [v, value] : ext.first) rec.extensions.insert_or_assign(std::move(v), std::move(value));
  return rec;
}

Result<std::pair<std::vector<std::pair<Nat, val::Val>>, size_t>> Db::decode_extensions(const DenseSegment& seg,
                                                                                       std::span<const uint8_t> bytes,
                                                                                       size_t pos) const {
  std::vector<std::pair<Nat, val::Val>> out;
  if (pos == bytes.size()) return std::pair{std::move(out), pos};
  if (pos > bytes.size()) return fail(Error::corruption("Record ends before the extension area"));
  if (bytes[pos] != dense::kExtTag) {
    return fail(Error::corruption("unknown bytes after BASE; extension tag missing"));
  }
  ++pos;
  ORV_ASSIGN(uint64_t count, nat::get_vu_u64(bytes, pos, "EXT count"));
  const Nat boundary = extension_boundary(seg.realm);
  Nat v(0);
  // Every entry takes at least one byte: a count beyond the bytes ends in
  // the varuint reader's error, never in a long loop.
  for (uint64_t k = 0; k < count; ++k) {
    ORV_ASSIGN(Nat head, nat::get_vu(bytes, pos));
    const bool has_value = head.is_small() ? (head.small() & 1) != 0 : head.big_ptr()->is_odd();
    const Nat delta = Nat::div_rem(head, Nat(2)).first;
    if (is_zero(delta)) return fail(Error::corruption("Extension v delta must be > 0"));
    v = Nat::add(v, delta);
    ORV_TRY(address::validate_local_v(v, &seg.realm));
    if (v <= boundary) {
      return fail(Error::corruption("Extension v" + v.to_string() + " lies in the BASE/reserve range"));
    }
    val::Val value;
    if (has_value) {
      auto def = extensions.find({seg.realm, v});
      if (def == extensions.end()) {
        return fail(Error::corruption("Extension v" + v.to_string() + " contains a value but no type definition"));
      }
      const codec::FieldDef& f = def->second.field;
      ORV_ASSIGN(val::Val raw, codec::decode_raw(f, f.type, bytes, pos));
      value = codec::enum_from_raw(f, std::move(raw));
    }
    if (!out.empty() && out.back().first == v) {
      out.back().second = std::move(value);
    } else {
      out.emplace_back(v, std::move(value));
    }
  }
  return std::pair{std::move(out), pos};
}

Result<std::optional<val::Val>> Db::dense_base_value(const DenseSegment& seg, const Nat& realm, const Nat& u,
                                                     const Nat& v, uint8_t lane) {
  // Sparse cells may override the stored value: the caller merges.
  if (sparse.contains(LaneKey{realm, lane})) return std::optional<val::Val>();
  ORV_ASSIGN(const schema::ShapeDef* shape, shape_of(seg.shape));
  const codec::FieldDef* want = shape->by_v(v);
  if (!want) return std::optional<val::Val>();
  ORV_ASSIGN(blockcache::BlockBytes rec, dense_record_bytes(seg, u));
  const std::span<const uint8_t> bytes = rec.bytes();
  size_t pos = 0;
  for (const codec::FieldDef& f : shape->fields) {
    if (&f == want) {
      ORV_ASSIGN(val::Val raw, codec::decode_raw(f, f.type, bytes, pos));
      return std::optional<val::Val>(codec::enum_from_raw(f, std::move(raw)));
    }
    ORV_TRY(codec::skip_value(f, bytes, pos));
  }
  return std::optional<val::Val>();
}

}  // namespace orvdb::db
