// Sparse block readers: the group index of an "SP28" payload, its cache,
// the record bytes of one u, cell heads and lazy value decoding.
//
// Every check of the payload happens while its group index is built: a block
// that fails one is reported as corrupt, forgotten by the block cache and
// never half-used.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/sparse.h"
#include "engine/schema/vindex.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/address.h"
#include "engine/value/codec.h"
#include "engine/value/varint.h"

namespace orvdb::db {

using nat::Nat;

namespace {

// Used where the payload, block header or prefix disagrees with the directory entry. Flaws found
// inside the group stream go through block_error instead.
error::Error contradicts(const SparseSegment& e) {
  return error::Error::corruption("SPARSE block " + std::to_string(e.block_id) + " (byte " +
                                  std::to_string(e.block_off) + "): block contradicts its directory entry");
}

error::Error block_error(const SparseSegment& e, const std::string& what) {
  return error::Error::corruption("SPARSE block " + std::to_string(e.block_id) + ": " + what);
}

}  // namespace

// ---- group index -------------------------------------------------------------

namespace vindex {

// Binary search, so entries must ascend strictly by u; sparse_group_index ensures this by refusing
// a zero delta after the first group. The returned pointer points into entries and must not
// outlive the index.
const sparse::GroupEntry* GroupIndex::find(const Nat& u) const noexcept {
  auto it = std::lower_bound(entries.begin(), entries.end(), u,
                             [](const sparse::GroupEntry& e, const Nat& key) { return Nat::cmp(e.u, key) < 0; });
  // lower_bound stops at the first u that is not smaller, which may be a larger one, so equality
  // still has to be tested.
  if (it == entries.end() || !(it->u == u)) return nullptr;
  return &*it;
}

// Estimates the memory an index holds, for the cache budget. It counts capacity, not size, since
// reserved slots take memory too: capacity 10 with small u values gives 48 + 320 = 368.
uint64_t group_index_charge(const GroupIndex& index) {
  uint64_t size = 48 + 32 * static_cast<uint64_t>(index.entries.capacity());
  for (const sparse::GroupEntry& e : index.entries) {
    // A big u is charged extra for its digits: a bit length of 81 adds 32 + 81 / 8 = 42 bytes.
    if (e.u.is_big()) size += 32 + e.u.big_ptr()->bit_length() / 8;
  }
  return size;
}

void cache_group_index(Caches& caches, uint64_t block_offset, GroupIndexPtr index, uint64_t budget) {
  // Must be computed before the insert, which moves the index pointer away.
  const uint64_t size = group_index_charge(*index);
  caches.sparse_groups.insert(block_offset, std::move(index), size, budget);
  const uint64_t total = caches.sparse_groups.bytes() + caches.sparse_records.bytes() + caches.merged_cells.bytes();
  // Group indexes, records and merged cells share one budget, so the sum is checked as well.
  // Evicting to three quarters leaves room for further inserts before the next eviction: a budget
  // of 6000 is cut to 4500.
  if (total > budget) caches.evict_sparse_to(budget - budget / 4);
}

}  // namespace vindex

// Turns a payload into the list of its groups, each with u, file offset and length. The record
// contents are not decoded here; decode_sparse_record checks those when a record is read.
Result<vindex::GroupIndex> Db::sparse_group_index(const SparseSegment& entry, std::span<const uint8_t> payload) {
  // 1. Tag and length.
  if (payload.size() < 4 || !std::equal(payload.begin(), payload.begin() + 4, sparse::kTag) ||
      payload.size() != entry.payload_len) {
    return fail(contradicts(entry));
  }
  // 2. The block header (its own read error passes unchanged).
  ORV_ASSIGN(HeaderFacts h, block_header_of(entry.block_off));
  if (!h.describes(entry.block_id, entry.payload_len, sparse::kBlockKind, entry.lane)) {
    return fail(contradicts(entry));
  }
  // 3. The prefix and its seal.
  size_t pos = 4;
  ORV_ASSIGN(Nat realm, nat::get_vu(payload, pos));
  ORV_ASSIGN(Nat u_lo, nat::get_vu(payload, pos));
  ORV_ASSIGN(Nat u_hi, nat::get_vu(payload, pos));
  ORV_ASSIGN(uint64_t groups, nat::get_vu_u64(payload, pos, "SPARSE groups"));
  ORV_ASSIGN(uint64_t cells, nat::get_vu_u64(payload, pos, "SPARSE cells"));
  ORV_TRY(format::check_prefix_crc(payload, pos));
  // Taken after the seal check, because the group stream starts here and data_off is compared with
  // this position.
  const uint64_t prefix_len = pos;
  // 4. The prefix against the entry. The payload must also sit where the
  // entry says: record offsets are turned into payload positions through it.
  if (!(realm == entry.realm) || !(u_lo == entry.u_start) || !(u_hi == entry.u_end) || cells != entry.cells ||
      groups != entry.groups || entry.block_off > ~uint64_t{0} - format::kHeaderSize ||
      entry.payload_off != entry.block_off + format::kHeaderSize ||
      entry.payload_off > ~uint64_t{0} - entry.payload_len || entry.payload_off + prefix_len != entry.data_off) {
    // In the condition above, each overflow test stands before the sum it protects, so a wrapped
    // offset cannot pass as a match.
    return fail(contradicts(entry));
  }
  // 5. Every group takes at least 3 bytes: bound the count before reserving.
  const std::span<const uint8_t> stream = payload.subspan(prefix_len);
  const uint64_t rest = stream.size();
  // The 3 bytes are at least one each for the delta, the length and a record that may not be
  // empty. With 100 bytes left, at most 33 groups pass. Dividing avoids the overflow that groups *
  // 3 could have.
  if (groups > rest / 3) {
    return fail(block_error(entry, "group count " + std::to_string(groups) + " exceeds the payload"));
  }
  vindex::GroupIndex index;
  index.entries.reserve(static_cast<size_t>(groups));
  // 6. The groups.
  size_t p = 0;
  Nat u;
  for (uint64_t i = 0; i < groups; ++i) {
    ORV_ASSIGN(Nat delta, nat::get_vu(stream, p));
    const bool zero = delta.is_small() && delta.small() == 0;
    if (i == 0) {
      if (!zero) return fail(block_error(entry, "first u delta must be 0"));
      u = u_lo;
    } else {
      if (zero) return fail(block_error(entry, "u delta must be >0"));
      // Deltas add up from u_lo: with u_lo 5, the deltas 0, 2, 1 give u 5, 7, 8.
      u = Nat::add(u, delta);
    }
    ORV_ASSIGN(uint64_t len, nat::get_vu_u64(stream, p, "SPARSE rec_len"));
    // p never exceeds rest here, so rest - p cannot wrap, while p + len could. The kMaxRecordLen
    // bound also matters for the cast to uint32_t below.
    if (len == 0 || len > sparse::kMaxRecordLen || len > rest - p) {
      return fail(block_error(entry, "record length invalid"));
    }
    // p is already past the delta and the length, so the offset names the first record byte. It is
    // a file offset, and read_sparse_record_bytes converts it back to a payload position.
    index.entries.push_back(sparse::GroupEntry{u, entry.data_off + p, static_cast<uint32_t>(len)});
    p += static_cast<size_t>(len);
  }
  // 7. Nothing after the last group.
  if (p != rest) return fail(block_error(entry, "trailing bytes"));
  // 8. The stream covers exactly the entry's u range.
  if (index.entries.empty() || !(index.entries.front().u == entry.u_start) ||
      !(index.entries.back().u == entry.u_end)) {
    // Also catches a block with zero groups and an empty stream, which passes the loop and the
    // trailing-byte check.
    return fail(block_error(entry, "u range contradicts stream"));
  }
  return index;
}

// Looks up an index without reading the block. The lock covers just the lookup; the shared pointer
// keeps the index alive if the cache evicts it afterwards.
std::optional<vindex::GroupIndexPtr> Db::cached_block_index(CacheSet& caches, uint64_t block_offset) {
  std::shared_ptr<const Decoded> hit;
  {
    CacheGuard g(caches);
    hit = g->sparse_groups.get(block_offset);
  }
  // The cache hands out the base type Decoded. The cast gives null both for a miss and for an
  // object of another type, and both count as a miss.
  auto index = std::dynamic_pointer_cast<const vindex::GroupIndex>(std::move(hit));
  if (!index) return std::nullopt;
  return index;
}

// Returns the cached index or reads, checks and caches the block. An index enters the cache here
// after sparse_group_index has accepted it, so a hit needs no second check.
Result<vindex::GroupIndexPtr> Db::sparse_block_index(const SparseSegment& entry) {
  if (auto hit = cached_block_index(*caches, entry.block_off)) return std::move(*hit);
  ORV_ASSIGN(blockcache::Payload payload, block_payload(entry.block_off));
  auto parsed = sparse_group_index(entry, *payload);
  if (!parsed) {
    // Read and check it again next time rather than trust a cached copy.
    forget_verified(*caches, entry.block_off);
    return fail(std::move(parsed).error());
  }
  auto index = std::make_shared<const vindex::GroupIndex>(std::move(*parsed));
  {
    // The cache gets its own reference, so the index returned below stays valid even if this
    // insert evicts it at once.
    CacheGuard g(*caches);
    vindex::cache_group_index(*g, entry.block_off, index, config.cache.sparse_cache_bytes);
  }
  return index;
}

// An empty optional means the block has no group for u; an error means the block could not be read
// or is corrupt. Callers must keep the two apart.
Result<std::optional<vindex::RecordBytes>> Db::read_sparse_record_bytes(const SparseSegment& entry, const Nat& u) {
  ORV_ASSIGN(vindex::GroupIndexPtr index, sparse_block_index(entry));
  const sparse::GroupEntry* g = index->find(u);
  if (!g) return std::optional<vindex::RecordBytes>();
  // Guards the unsigned subtraction below. With a payload at 1000 and a record at 1043, the
  // position becomes 43.
  if (g->offset < entry.payload_off) return fail(contradicts(entry));
  const uint64_t at = g->offset - entry.payload_off;
  ORV_ASSIGN(blockcache::BlockBytes bytes, block_range(entry.block_off, at, g->len));
  return std::optional<vindex::RecordBytes>(vindex::RecordBytes{std::move(bytes), at});
}

// Decodes the cells of one u in stored order: a count, then a head and a value for each cell. The
// first error discards the whole record.
Result<std::vector<vindex::DecodedCell>> Db::decode_sparse_record(const Nat& realm, const Nat& u,
                                                                  std::span<const uint8_t> bytes) const {
  std::vector<vindex::DecodedCell> cells;
  // No bytes means no cells; without this test, reading the count would run on an empty span.
  if (bytes.empty()) return cells;
  size_t pos = 0;
  ORV_ASSIGN(uint64_t n, nat::get_vu_u64(bytes, pos, "SPARSE count"));
  // A count from the file reserves no more slots than there are bytes.
  cells.reserve(static_cast<size_t>(std::min<uint64_t>(n, bytes.size())));
  // One resolver serves the whole record, so the declaration lookup is set up at most once, and
  // not at all if no cell needs it.
  vindex::LazyResolver resolver(*this, realm, u);
  Nat prev;
  for (uint64_t i = 0; i < n; ++i) {
    ORV_ASSIGN(vindex::CellHead head, vindex::read_head(bytes, pos, prev, &realm));
    ORV_ASSIGN(SVal value, resolver.decode(head, bytes, pos));
    // The next delta counts from this v, so it must be copied before head.v is moved out below.
    prev = head.v;
    cells.push_back(
        vindex::DecodedCell{std::move(head.v), std::move(value), head.typed && !head.tombstone, head.type_code});
  }
  // The count and the byte length must agree exactly; leftover bytes mean that one of them is
  // wrong.
  if (pos != bytes.size()) return fail(error::Error::corruption("SPARSE record trailing bytes"));
  return cells;
}

// ---- cell heads and values ----------------------------------------------------

namespace vindex {

namespace {

error::Error underivable(const Nat& realm, const Nat& u, const Nat& v) {
  return error::Error::corruption('R' + realm.to_string() + ",u" + u.to_string() + ",v" + v.to_string() +
                                  ": type cannot be derived");
}

error::Error unknown_type(uint8_t b) {
  return error::Error::corruption("SPARSE type code " + std::to_string(b) + " unknown");
}

// The explicit type of a head; heads from read_head always carry a valid one.
Result<codec::TypeCode> explicit_type(const CellHead& head) {
  if (auto t = codec::TypeCode::from_code(head.type_code)) return *t;
  return fail(unknown_type(head.type_code));
}

// The value bytes at the start of `in`, measured in type t; a value cut
// short by the end of `in` fails with the codec's own message.
Result<std::span<const uint8_t>> extent_in(codec::TypeCode t, std::span<const uint8_t> in) {
  // If the extent is unknown or reaches past the input, skip_raw walks the value instead and
  // supplies either the length or the error.
  ORV_ASSIGN(std::optional<size_t> n, codec::raw_extent(t, in));
  if (n && *n <= in.size()) return in.first(*n);
  size_t p = 0;
  ORV_TRY(codec::skip_raw(t, in, p));
  return in.first(p);
}

}  // namespace

// The head number holds three flag bits below the distance from the previous v. For example, 42 is
// 5 * 8 + 2: flags 2 and delta 5, so after v 10 the cell is v 15 and a type byte follows. On
// success pos stands at the first value byte.
Result<CellHead> read_head(std::span<const uint8_t> bytes, size_t& pos, const Nat& prev_v, const Nat* realm) {
  ORV_ASSIGN(Nat h, nat::get_vu(bytes, pos));
  uint8_t flags;
  Nat delta;
  if (h.is_small()) {
    flags = static_cast<uint8_t>(h.small() & 7);
    delta = Nat(h.small() >> 3);
  } else {
    auto [q, r] = Nat::div_rem(h, Nat(8));
    flags = static_cast<uint8_t>(r.small());
    delta = std::move(q);
  }
  if (delta.is_small() && delta.small() == 0) {
    // Refusing zero keeps v strictly ascending within a record, so no v can occur twice.
    return fail(error::Error::corruption("SPARSE v delta must be >0"));
  }
  CellHead head;
  head.v = Nat::add(prev_v, delta);
  ORV_TRY(address::validate_local_v(head.v, realm));
  // The third flag bit is ignored here: flags 2 and 6 both carry a type byte, while 3 and 7 do
  // not. The byte must be consumed even if no value follows, or later reads would be out of step.
  if ((flags & 3) == 2) {
    if (pos >= bytes.size()) return fail(error::Error::corruption("SPARSE type code missing"));
    const uint8_t b = bytes[pos];
    if (!codec::TypeCode::from_code(b)) return fail(unknown_type(b));
    head.type_code = b;
    ++pos;
  }
  head.tombstone = (flags & sparse::kFlagTombstone) != 0;
  head.typed = (flags & sparse::kFlagTyped) != 0;
  head.null = (flags & sparse::kFlagNone) != 0;
  return head;
}

// Flattens a field resolver into a quick map from v to type code. Kind stays None where this is
// impossible, and callers then take the slower path through declared().
FastTyp FastTyp::from_resolver(const layout::FieldResolver& resolver) {
  FastTyp fast;
  if (const auto* c = std::get_if<layout::FieldResolver::Column>(&resolver.variant)) {
    if (c->field) {
      fast.kind = Kind::Uniform;
      fast.uniform = static_cast<uint8_t>(c->field->type.code);
    }
    return fast;
  }
  if (const auto* p = std::get_if<layout::FieldResolver::Packed>(&resolver.variant)) {
    // A zero span would later be the divisor in lookup.
    if (!p->span.is_small() || p->span.small() == 0) return fast;
    uint64_t top = 0;
    for (const auto& [offset, field] : p->fields) {
      // One offset beyond the limit gives up the whole table; kind is still None at this point.
      if (offset > kFastTableMaxOffset) return fast;
      top = std::max(top, offset);
    }
    fast.kind = Kind::Table;
    fast.period = p->span.small();
    // Zero marks slots without a field: offsets 0 and 3 give four slots, with 1 and 2 left at
    // zero.
    fast.table.assign(p->fields.empty() ? 0 : static_cast<size_t>(top) + 1, 0);
    for (const auto& [offset, field] : p->fields) fast.table[static_cast<size_t>(offset)] = field.type.code;
  }
  return fast;
}

// Returns 0 when there is no quick answer, which does not prove that v is undeclared.
uint8_t FastTyp::lookup(const Nat& v) const noexcept {
  switch (kind) {
    case Kind::None:
      return 0;
    case Kind::Uniform:
      return uniform;
    case Kind::Table: {
      if (!v.is_small() || v.small() == 0) return 0;
      // v counts from 1, offsets from 0: with period 4, v 6 maps to offset 1. Offsets past the
      // last field fall outside the table and give 0.
      const uint64_t at = (v.small() - 1) % period;
      return at < table.size() ? table[static_cast<size_t>(at)] : 0;
    }
  }
  return 0;
}

// Keeps a plain pointer to db, which must outlive the resolver.
LazyResolver::LazyResolver(const Db& db, Nat realm, Nat u) : db_(&db), realm_(std::move(realm)), u_(std::move(u)) {}

const layout::FieldResolver& LazyResolver::resolver() {
  if (!resolver_) resolver_.emplace(db_->field_resolver(realm_, u_));
  return *resolver_;
}

uint8_t LazyResolver::fast_typ(const Nat& v) {
  if (!fast_) fast_.emplace(FastTyp::from_resolver(resolver()));
  return fast_->lookup(v);
}

// A cell without a stored type depends on its declaration, so a missing field is reported as
// corruption, not as an absent value.
Result<layout::FieldRef> LazyResolver::declared(const CellHead& head) {
  ORV_ASSIGN(layout::FieldRef field, resolver().get(*db_, realm_, u_, head.v));
  if (!field) return fail(underivable(realm_, u_, head.v));
  return field;
}

// Reads one value and moves pos past it. Tombstones and nulls have no value bytes and leave pos
// alone.
Result<SVal> LazyResolver::decode(const CellHead& head, std::span<const uint8_t> bytes, size_t& pos) {
  if (head.tombstone) return SVal::tomb();
  if (head.null) return SVal::of(val::Val());
  if (head.typed) {
    codec::FieldDef f;
    ORV_ASSIGN(f.type, explicit_type(head));
    // The field's name ("v" and the number) only ever appears in a message:
    // it is made when the value fails, and the decoding repeated for it.
    const size_t at = pos;
    if (auto raw = codec::decode_raw(f, f.type, bytes, pos)) return SVal::of(std::move(*raw));
    f.v = head.v;
    f.name = 'v' + head.v.to_string();
    // The failed attempt may have moved pos, so the repeat must start from the same byte.
    pos = at;
    ORV_ASSIGN(val::Val raw, codec::decode_raw(f, f.type, bytes, pos));
    return SVal::of(codec::enum_from_raw(f, std::move(raw)));
  }
  ORV_ASSIGN(layout::FieldRef field, declared(head));
  ORV_ASSIGN(val::Val raw, codec::decode_raw(*field, field->type, bytes, pos));
  return SVal::of(codec::enum_from_raw(*field, std::move(raw)));
}

// Gives the text of a plain Utf8 cell without copying it. The view borrows from bytes and must not
// outlive them. In all other cases, errors included, it returns nothing and leaves pos unchanged,
// so the caller can still use decode.
std::optional<std::string_view> LazyResolver::text_view(const CellHead& head, std::span<const uint8_t> bytes,
                                                        size_t& pos) {
  if (head.tombstone || head.null) return std::nullopt;
  codec::FieldDef f;
  if (head.typed) {
    auto t = explicit_type(head);
    if (!t) return std::nullopt;
    f.type = *t;
  } else {
    auto field = declared(head);
    // Enum fields are left out because decode passes their raw value through enum_from_raw, which
    // a bare view would bypass.
    if (!field || (*field)->enum_) return std::nullopt;
    f.type = (*field)->type;
  }
  if (f.type != codec::TypeCode::Utf8) return std::nullopt;
  size_t p = pos;
  auto view = codec::decode_utf8_view(f, bytes, p);
  if (!view) return std::nullopt;
  pos = p;
  return *view;
}

// Moves pos past a value without building it, so it must consume the same bytes as decode.
Result<void> LazyResolver::skip(const CellHead& head, std::span<const uint8_t> bytes, size_t& pos) {
  if (head.tombstone || head.null) return {};
  if (head.typed) {
    ORV_ASSIGN(codec::TypeCode t, explicit_type(head));
    return codec::skip_raw(t, bytes, pos);
  }
  if (const uint8_t fast = fast_typ(head.v)) {
    // Works on a copy, so if the quick attempt fails, the declared path starts at the same byte
    // and reports the error itself.
    size_t p = pos;
    if (codec::skip_raw(*codec::TypeCode::from_code(fast), bytes, p)) {
      pos = p;
      return {};
    }
  }
  ORV_ASSIGN(layout::FieldRef field, declared(head));
  return codec::skip_raw(field->type, bytes, pos);
}

// Like skip, but returns the value's bytes and takes a fixed offset, leaving the advance to the
// caller.
Result<std::span<const uint8_t>> LazyResolver::extent(const CellHead& head, std::span<const uint8_t> bytes,
                                                      size_t offset) {
  // subspan requires an offset within the span, so one past the end becomes an empty input.
  const std::span<const uint8_t> in = offset <= bytes.size() ? bytes.subspan(offset) : std::span<const uint8_t>();
  if (head.tombstone || head.null) return in.first(0);
  if (head.typed) {
    ORV_ASSIGN(codec::TypeCode t, explicit_type(head));
    return extent_in(t, in);
  }
  if (const uint8_t fast = fast_typ(head.v)) {
    // A failure here is dropped on purpose: the declared path below measures again and its result
    // counts.
    if (auto r = extent_in(*codec::TypeCode::from_code(fast), in)) return *r;
  }
  ORV_ASSIGN(layout::FieldRef field, declared(head));
  return extent_in(field->type, in);
}

}  // namespace vindex
}  // namespace orvdb::db
