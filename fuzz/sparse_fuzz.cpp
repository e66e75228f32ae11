// The sparse block readers over arbitrary "SP28" payloads: the group-index
// parse against a directory entry, the record reads, record decoding, cell
// heads and the lazy value resolver.
//
// Input: one mode byte, then the payload of a sparse block. Mode bit 0: the
// prefix CRC-32C is recomputed, so that mutations reach the group stream and
// the records; bit 1: the block is in lane NR. The directory entry is taken
// from the payload's own prefix where it can be read. The input is also
// decoded as one bare record. Every input must end in values or error
// values, never a crash, a hang or an allocation sized by the input; where a
// cell decodes, skip and extent must agree with it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "engine/schema/sparse.h"
#include "engine/schema/vindex.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/varint.h"
#include "fuzz/memdb.h"

namespace {

using namespace orvdb;
using nat::Nat;
using val::Val;

[[noreturn]] void broken(const char* what) { orvfuzz::broken("sparse_fuzz", what); }

// Realm 1 declares v2 (u16), v3 (utf8) and v5 (i8 with labels) everywhere,
// a COLUMN field at u 150 (u32) and a PACKED layout over u 200..299.
void declare(db::Db& d) {
  for (auto e : {schema::ExtensionDef::make(Nat(1), Nat(2), "u16", "a", Val(), ""),
                 schema::ExtensionDef::make(Nat(1), Nat(3), "utf8", "b", Val(), ""),
                 schema::ExtensionDef::make(Nat(1), Nat(5), "i8", "c", Val(val::Dict({{"lo", -1}, {"hi", 1}})), "")}) {
    if (e) d.install_extension(std::move(*e));
  }
  auto fields = [](std::initializer_list<Val> xs) { return Val(val::List(xs)); };
  auto dict = [](std::initializer_list<std::pair<std::string, Val>> kv) { return Val(val::Dict(kv)); };
  auto layout = [&](uint64_t id, std::string_view kind, uint64_t lo, uint64_t hi, Val params) {
    auto l = schema::LayoutDef::make(id, Nat(1), "l" + std::to_string(id), kind, Nat(lo), Nat(hi), 0, std::nullopt,
                                     Nat(0), std::move(params), Val::dict(), "", "");
    if (!l) return;
    d.layouts.insert_or_assign(id, std::move(*l));
    d.realm_layouts[Nat(1)].push_back(id);
  };
  layout(1, "COLUMN", 100, 199, dict({{"fields", fields({dict({{"u", 150}, {"type", "u32"}})})}}));
  layout(2, "PACKED", 200, 299,
         dict({{"span", 3},
               {"fields", fields({dict({{"offset", 0}, {"type", "u8"}}), dict({{"offset", 2}, {"type", "bytes"}})})}}));
}

// Decodes the record and checks, cell by cell, that skip and extent end
// where a successful decode ended.
void check_record(db::Db& d, const Nat& realm, const Nat& u, std::span<const uint8_t> bytes) {
  (void)d.decode_sparse_record(realm, u, bytes);
  size_t pos = 0;
  auto n = nat::get_vu_u64(bytes, pos, "SPARSE count");
  if (!n) return;
  db::vindex::LazyResolver lr(d, realm, u);
  Nat prev;
  for (uint64_t i = 0; i < *n; ++i) {
    auto h = db::vindex::read_head(bytes, pos, prev, &realm);
    if (!h) return;
    size_t at_decode = pos, at_skip = pos;
    auto value = lr.decode(*h, bytes, at_decode);
    auto skipped = lr.skip(*h, bytes, at_skip);
    auto extent = lr.extent(*h, bytes, pos);
    if (value && (!skipped || at_skip != at_decode)) broken("skip disagrees with decode");
    if (skipped && (!extent || extent->size() != at_skip - pos)) broken("extent disagrees with skip");
    if (!skipped) return;
    pos = at_skip;
    prev = h->v;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> payload(data + 1, data + size);
  const uint8_t lane = (mode & 2) ? 1 : 0;

  // The entry as the payload's prefix describes it.
  db::SparseSegment entry;
  entry.realm = Nat(1);
  entry.u_start = Nat(1);
  entry.u_end = Nat(1);
  uint64_t prefix_len = 0;
  {
    size_t pos = 4;
    auto realm = nat::get_vu(payload, pos);
    auto lo = realm ? nat::get_vu(payload, pos) : realm;
    auto hi = lo ? nat::get_vu(payload, pos) : lo;
    auto g = hi ? nat::get_vu_u64(payload, pos, "g") : Result<uint64_t>(0);
    auto c = hi && g ? nat::get_vu_u64(payload, pos, "c") : Result<uint64_t>(0);
    if (payload.size() >= 4 && realm && lo && hi && g && c) {
      entry.realm = *realm;
      entry.u_start = *lo;
      entry.u_end = *hi;
      entry.groups = *g;
      entry.cells = *c;
      prefix_len = pos + 4;
      if ((mode & 1) && payload.size() >= prefix_len) {
        orvfuzz::reseal_prefix(payload, pos);
      }
    }
  }

  std::vector<uint8_t> file(format::kBlocksStart, 0);
  const auto header = format::pack_block_header(db::sparse::kBlockKind, 1, payload, lane ? format::kFlagLaneNR : 0);
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), payload.begin(), payload.end());
  while (file.size() % 8) file.push_back(0);

  entry.block_id = 1;
  entry.block_off = format::kBlocksStart;
  entry.payload_off = entry.block_off + format::kHeaderSize;
  entry.data_off = entry.payload_off + prefix_len;
  entry.payload_len = payload.size();
  entry.lane = lane;

  auto d = orvfuzz::memory_handle(file, "sparse_fuzz");
  if (!d) return 0;
  declare(*d);

  if (auto index = d->sparse_block_index(entry)) {
    const db::vindex::GroupIndex& gi = **index;
    if (gi.entries.empty() || gi.entries.size() != entry.groups) broken("index size differs from its prefix");
    for (size_t i = 0; i < gi.entries.size(); ++i) {
      const auto& g = gi.entries[i];
      if (i > 0 && !(gi.entries[i - 1].u < g.u)) broken("index not ascending");
      if (gi.find(g.u) != &g) broken("binary search misses a group");
      auto rec = d->read_sparse_record_bytes(entry, g.u);
      if (!rec || !*rec || (*rec)->bytes.size() != g.len) broken("listed record unreadable");
      check_record(*d, entry.realm, g.u, (*rec)->bytes.bytes());
    }
    if (!d->sparse_block_index(entry)) broken("cached index lost");
  } else if (db::Db::cached_block_index(*d->caches, entry.block_off)) {
    broken("failed block left in the cache");
  }

  // The whole input as one bare record, in a COLUMN, a PACKED and an
  // extension-only context.
  const std::span<const uint8_t> raw(data + 1, size - 1);
  for (uint64_t u : {uint64_t{150}, uint64_t{201}, uint64_t{7}}) check_record(*d, Nat(1), Nat(u), raw);
  return 0;
}
