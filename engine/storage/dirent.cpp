/*
 * Turns sorted segment and deletion entries into compact page, run and root payloads, and reads
 * them back. PageWriter buffers entries, codes each against the one before it in the same page,
 * and appends the page through a PageSink. Each page leaves a PageRef summary, and encode_run
 * lists those summaries by part. Reading goes the other way: a run yields the summaries, and
 * decode_page accepts a page only if it agrees with its own. Fields that follow from others, such
 * as payload_off, are not stored but worked out again on decoding. damaged_directory_extent judges
 * whether a block with an invalid header still belongs to the directory.
 */
#include "engine/storage/dirent.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "engine/storage/format.h"
#include "engine/value/utf8.h"
#include "engine/value/varint.h"

namespace orvdb::db::directory {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The largest unit count whose product with 8 still fits: (2^61 - 1) * 8 = 2^64 - 8. Readers must
// compare against this before they multiply.
constexpr uint64_t kMaxOffsetUnits = (uint64_t{1} << 61) - 1;  // block_off / 8 at most
constexpr uint64_t kMaxBlockOff = kU64Max - 32;                // room for the header
// At this limit 4 * (count + 1) is 2^64 - 4, the largest multiple of 4 in 64 bits. One more record
// would wrap the table length to 0 and let it pass the bounds check.
constexpr uint64_t kMaxCount = (uint64_t{1} << 62) - 2;        // 4 * (count + 1) fits
constexpr uint64_t kMaxDamagedPayload = 268435456;
constexpr size_t kMaxRootDigits = 1000;
// The five are offset, entry count, start difference, end difference and largest block id.
// Dividing the bytes left by this bounds how many page references can really follow.
constexpr size_t kMinPageRefBytes = 5;  // five varints of at least one byte

constexpr char kPageTag[] = "DP17";
constexpr char kRunTag[] = "DR17";
constexpr char kRootTag[] = "DT17";

// The length test must come first, since the comparison reads four bytes. The tag's terminating
// zero is neither compared here nor written by put_tag.
bool has_tag(std::span<const uint8_t> b, const char* tag) {
  return b.size() >= 4 && std::memcmp(b.data(), tag, 4) == 0;
}

// Byte by byte: g++ 12 takes a range insert after reserve() for an overflow.
void put_tag(std::vector<uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

// prev + zigzag-decoded z, refusing any result outside 0 to 2^64 - 1.
Result<uint64_t> apply_delta(uint64_t prev, uint64_t z) {
  // The lowest bit is the sign and the rest the magnitude, with negatives shifted by one so that
  // zero has a single form. With prev = 13, z = 6 gives 13 + 3 = 16, and z = 5 gives mag 2, down 3
  // and the result 10.
  uint64_t mag = z >> 1;
  if (z & 1) {
    // Negative: -(mag + 1); mag + 1 <= 2^63 cannot wrap.
    uint64_t down = mag + 1;
    if (down > prev) return fail(corrupt("delta out of range"));
    return prev - down;
  }
  // Compared by subtraction, because prev + mag could itself wrap and then look small.
  if (mag > kU64Max - prev) return fail(corrupt("delta out of range"));
  return prev + mag;
}

Result<uint64_t> read_delta(std::span<const uint8_t> in, size_t& pos, uint64_t prev) {
  ORV_ASSIGN(uint64_t z, nat::get_vu_u64(in, pos, "directory delta"));
  return apply_delta(prev, z);
}

// The offset delta and its bounds, shared by dense and sparse entries.
Result<uint64_t> read_block_off(std::span<const uint8_t> in, size_t& pos, uint64_t prev_off) {
  // The previous offset is divided by 8 just as put_off does, so both sides take the difference in
  // the same units. The bound on units has to hold before the multiplication by 8.
  ORV_ASSIGN(uint64_t units, read_delta(in, pos, prev_off / 8));
  if (units > kMaxOffsetUnits) return fail(corrupt("block offset out of range"));
  return units * 8;
}

bool is_zero(const nat::Nat& n) { return n.is_small() && n.small() == 0; }

// (start, block id) of b strictly after a.
template <class T>
bool key_after(const T& a, const T& b) {
  // Block ids break ties between equal starts. An equal pair answers false, so a duplicate entry
  // counts as unsorted.
  auto c = nat::Nat::cmp(a.start(), b.start());
  if (c != 0) return c < 0;
  return a.block_id < b.block_id;
}

std::string at(uint64_t offset) { return "page at byte " + std::to_string(offset); }

}  // namespace

error::Error corrupt(std::string_view text) {
  std::string m = "block directory: ";
  m += text;
  return error::Error::corruption(std::move(m));
}

// Inverse of apply_delta. The two branches keep the subtraction unsigned and non-negative: a = 10,
// b = 13 gives d = 3 and z = 5, while a = 13, b = 10 gives z = 6.
Result<void> put_delta(std::vector<uint8_t>& out, uint64_t a, uint64_t b) {
  uint64_t z;
  if (a >= b) {
    uint64_t d = a - b;
    // A positive difference may reach 2^63 - 1, a negative one 2^63. Beyond that the shift would
    // lose the top bit and the reader would get another value.
    if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(corrupt("delta out of range"));
    z = d << 1;
  } else {
    uint64_t d = b - a;  // magnitude of a negative difference, at most 2^63
    if (d > (uint64_t{1} << 63)) return fail(corrupt("delta out of range"));
    // Taking 1 off before the shift makes room for d = 2^63, which becomes 2^64 - 1.
    z = ((d - 1) << 1) | 1;
  }
  nat::put_vu64(out, z);
  return {};
}

Result<void> put_off(std::vector<uint8_t>& out, uint64_t offset, uint64_t prev_offset) {
  // The division below would drop a remainder silently and the reader would land on the wrong
  // byte. Aligned offsets also give short deltas: 8240 after 8192 is 1030 - 1024 = 6 units,
  // written as 12.
  if (offset % 8 != 0) return fail(corrupt("block offset " + std::to_string(offset) + " not aligned"));
  return put_delta(out, offset / 8, prev_offset / 8);
}

// Starts may repeat but not fall, so their difference is written unsigned. The order of block ids
// under equal starts is not checked here; decode_page does that. A failure in the block id delta
// leaves the start already in `out`, so callers must discard the buffer on error.
Result<void> lo_delta(std::vector<uint8_t>& out, const nat::Nat& start, uint64_t block_id, const nat::Nat* prev_start,
                      uint64_t prev_block_id) {
  if (prev_start) {
    // When both values fit a machine word, plain subtraction gives the same difference without
    // building a big number.
    if (start.is_small() && prev_start->is_small()) {
      if (start.small() < prev_start->small()) return fail(corrupt("entries not sorted"));
      nat::put_vu64(out, start.small() - prev_start->small());
    } else {
      std::optional<nat::Nat> d = nat::Nat::checked_sub(start, *prev_start);
      if (!d) return fail(corrupt("entries not sorted"));
      d->put_vu(out);
    }
  } else {
    start.put_vu(out);
  }
  // Signed, because a later start may well belong to an older block with a smaller id.
  return put_delta(out, block_id, prev_block_id);
}

Result<std::pair<nat::Nat, uint64_t>> read_lo_bid(std::span<const uint8_t> in, size_t& pos, const nat::Nat* prev_start,
                                                  uint64_t prev_block_id) {
  // Works on a copy of the cursor and stores it back only at the end, so `pos` does not move when
  // either read fails. DirCodec<DelEntry>::decode relies on this and passes its own `pos` straight
  // through.
  size_t p = pos;
  ORV_ASSIGN(nat::Nat d, nat::get_vu(in, p));
  ORV_ASSIGN(uint64_t bid, read_delta(in, p, prev_block_id));
  nat::Nat start = prev_start ? nat::Nat::add(*prev_start, d) : std::move(d);
  pos = p;
  return std::pair<nat::Nat, uint64_t>(std::move(start), bid);
}

// --- Dense entries ---

Result<void> DirCodec<DenseSegment>::encode(const DenseSegment& e, const DenseSegment* prev,
                                            std::vector<uint8_t>& out) {
  // The field order here is the format: decode reads the same sequence and has no field markers to
  // recover by. Without a previous entry the deltas are taken against 0.
  ORV_TRY(lo_delta(out, e.u_start, e.block_id, prev ? &prev->u_start : nullptr, prev ? prev->block_id : 0));
  nat::put_vu64(out, e.count);
  nat::put_vu64(out, e.shape);
  ORV_TRY(put_off(out, e.block_off, prev ? prev->block_off : 0));
  nat::put_vu64(out, e.payload_len);
  // Only the prefix length is stored. payload_off, table_off, table_end and u_end are rebuilt by
  // decode from block_off, this prefix and count.
  nat::put_vu64(out, e.table_off - e.payload_off);
  return {};
}

Result<DenseSegment> DirCodec<DenseSegment>::decode(std::span<const uint8_t> in, size_t& pos, const DenseSegment* prev,
                                                    const nat::Nat& realm, uint8_t lane) {
  size_t p = pos;
  DenseSegment e;
  ORV_ASSIGN(auto head, read_lo_bid(in, p, prev ? &prev->u_start : nullptr, prev ? prev->block_id : 0));
  e.u_start = std::move(head.first);
  e.block_id = head.second;
  ORV_ASSIGN(e.count, nat::get_vu_u64(in, p, "directory count"));
  ORV_ASSIGN(e.shape, nat::get_vu_u64(in, p, "directory shape"));
  ORV_ASSIGN(e.block_off, read_block_off(in, p, prev ? prev->block_off : 0));
  ORV_ASSIGN(e.payload_len, nat::get_vu_u64(in, p, "directory payload_len"));
  ORV_ASSIGN(uint64_t prefix, nat::get_vu_u64(in, p, "directory prefix"));

  // The checks follow the order in which the sums are built, each one making the next addition
  // fit. For block_off 8192, prefix 10, count 3 and payload_len 100: payload_off is 8224,
  // table_off 8234, table_end 8250, and the payload ends at 8324, so the table fits.
  if (e.block_off > kMaxBlockOff) return fail(corrupt("block offset out of range"));
  e.payload_off = e.block_off + 32;
  if (prefix > kU64Max - e.payload_off) return fail(corrupt("prefix out of range"));
  e.table_off = e.payload_off + prefix;
  // The payload end is held at 2^64 - 1 when the sum would wrap; a wrapped end would be a small
  // number and reject tables for the wrong reason.
  uint64_t limit = e.payload_len > kU64Max - e.payload_off ? kU64Max : e.payload_off + e.payload_len;
  if (e.count > kMaxCount) return fail(corrupt("dense offset table outside the block"));
  // One slot more than there are records, so even a count of 0 needs a table of 4 bytes.
  uint64_t table_len = 4 * (e.count + 1);
  // The first test keeps the addition in the second from wrapping.
  if (table_len > kU64Max - e.table_off || e.table_off + table_len > limit)
    return fail(corrupt("dense offset table outside the block"));
  e.table_end = e.table_off + table_len;
  if (is_zero(e.u_start)) return fail(corrupt("dense u_start = 0"));

  // The end is inclusive: start 5 with 3 records ends at 7. A count of 0 is handled apart because
  // count - 1 would wrap to 2^64 - 1.
  e.u_end = e.count == 0 ? e.u_start : nat::Nat::add_u64(e.u_start, e.count - 1);
  // Realm and lane stand once in the page header and are copied into each entry, so encode does
  // not write them per entry.
  e.realm = realm;
  e.lane = lane;
  pos = p;
  return e;
}

// --- Sparse entries ---

Result<void> DirCodec<SparseSegment>::encode(const SparseSegment& e, const SparseSegment* prev,
                                             std::vector<uint8_t>& out) {
  ORV_TRY(lo_delta(out, e.u_start, e.block_id, prev ? &prev->u_start : nullptr, prev ? prev->block_id : 0));
  // The width is stored instead of the end, so 100 to 140 is written as 40. It also means a
  // decoded end can never lie before its start.
  std::optional<nat::Nat> span = nat::Nat::checked_sub(e.u_end, e.u_start);
  if (!span) return fail(corrupt("u_end < u_start"));
  span->put_vu(out);
  ORV_TRY(put_off(out, e.block_off, prev ? prev->block_off : 0));
  nat::put_vu64(out, e.payload_len);
  nat::put_vu64(out, e.data_off - e.payload_off);
  nat::put_vu64(out, e.groups);
  nat::put_vu64(out, e.cells);
  return {};
}

Result<SparseSegment> DirCodec<SparseSegment>::decode(std::span<const uint8_t> in, size_t& pos,
                                                      const SparseSegment* prev, const nat::Nat& realm, uint8_t lane) {
  size_t p = pos;
  SparseSegment e;
  ORV_ASSIGN(auto head, read_lo_bid(in, p, prev ? &prev->u_start : nullptr, prev ? prev->block_id : 0));
  e.u_start = std::move(head.first);
  e.block_id = head.second;
  ORV_ASSIGN(nat::Nat span, nat::get_vu(in, p));
  e.u_end = nat::Nat::add(e.u_start, span);
  ORV_ASSIGN(e.block_off, read_block_off(in, p, prev ? prev->block_off : 0));
  ORV_ASSIGN(e.payload_len, nat::get_vu_u64(in, p, "directory payload_len"));
  ORV_ASSIGN(uint64_t prefix, nat::get_vu_u64(in, p, "directory prefix"));
  ORV_ASSIGN(e.groups, nat::get_vu_u64(in, p, "directory groups"));
  ORV_ASSIGN(e.cells, nat::get_vu_u64(in, p, "directory cells"));

  // Once the prefix is known to be no longer than the payload and the payload is known to fit
  // after the header, data_off below cannot wrap and needs no test of its own.
  if (prefix > e.payload_len || is_zero(e.u_start)) return fail(corrupt("sparse prefix outside the block"));
  // Must precede the next check, whose block_off + 32 would otherwise wrap.
  if (e.block_off > kMaxBlockOff) return fail(corrupt("block offset out of range"));
  if (e.payload_len > kU64Max - (e.block_off + 32)) return fail(corrupt("payload length out of range"));
  e.payload_off = e.block_off + 32;
  e.data_off = e.payload_off + prefix;
  e.realm = realm;
  e.lane = lane;
  pos = p;
  return e;
}

// --- Delete entries ---

Result<void> DirCodec<DelEntry>::encode(const DelEntry& e, const DelEntry* prev, std::vector<uint8_t>& out) {
  return lo_delta(out, e.u, e.block_id, prev ? &prev->u : nullptr, prev ? prev->block_id : 0);
}

// Realm and lane go unnamed because a delete entry has no place for them; its index implies both.
Result<DelEntry> DirCodec<DelEntry>::decode(std::span<const uint8_t> in, size_t& pos, const DelEntry* prev,
                                            const nat::Nat&, uint8_t) {
  ORV_ASSIGN(auto head, read_lo_bid(in, pos, prev ? &prev->u : nullptr, prev ? prev->block_id : 0));
  return DelEntry{std::move(head.first), head.second};
}

// --- Pages ---

template <class T>
Result<std::vector<uint8_t>> encode_page(const nat::Nat& realm, uint8_t lane, std::span<const T> entries) {
  // A page outside these bounds would be written and then refused on every
  // read; the directory would be lost for nothing.
  if (entries.empty() || entries.size() > kPageEntries)
    return fail(corrupt("page of " + std::to_string(entries.size()) + " entries"));
  if (lane > 1) return fail(corrupt("page lane invalid"));
  std::vector<uint8_t> out;
  // Only a starting size for the buffer; entries that need more than 12 bytes make it grow.
  out.reserve(16 + entries.size() * 12);
  put_tag(out, kPageTag);
  out.push_back(DirCodec<T>::kKind);
  realm.put_vu(out);
  out.push_back(lane);
  nat::put_vu64(out, entries.size());
  // Starting from no previous entry in each page lets a page be decoded alone, without its
  // neighbours.
  const T* prev = nullptr;
  for (const T& e : entries) {
    ORV_TRY(DirCodec<T>::encode(e, prev, out));
    prev = &e;
  }
  return out;
}

template <class T>
Result<void> PageWriter<T>::emit(PageSink& sink) {
  // Makes finish work when the last full page has just been emitted or nothing was ever pushed; no
  // empty page is written.
  if (pending_.empty()) return {};
  // Pages of a part must follow one another in start order, or the run
  // lists them in an order its searches cannot use.
  if (!pages_.empty() && interval::nat_lt(pending_.front().start(), pages_.back().first_start))
    return fail(corrupt("entries not sorted"));
  ORV_ASSIGN(std::vector<uint8_t> payload, encode_page<T>(realm_, lane_, std::span<const T>(pending_)));
  PageRef ref;
  ref.first_start = pending_.front().start();
  // Entries are sorted by start, so the last one need not reach furthest: with 1 to 50 and 10 to
  // 20 the largest end is 50. The pointer refers into pending_, so the value has to be copied
  // before the clear below.
  const nat::Nat* max_end = &pending_.front().end();
  uint64_t max_block = 0;
  for (const T& e : pending_) {
    if (interval::nat_lt(*max_end, e.end())) max_end = &e.end();
    max_block = std::max(max_block, e.block_id);
  }
  ref.max_end = *max_end;
  ref.max_block = max_block;
  ref.count = static_cast<uint32_t>(pending_.size());
  // Neither list changes until the append has succeeded, which is what allows a failed emit to be
  // tried again.
  ORV_ASSIGN(ref.offset, sink.append_page(payload));
  pages_.push_back(std::move(ref));
  pending_.clear();
  return {};
}

template <class T>
Result<PartOut> PageWriter<T>::finish(PageSink& sink) && {
  // Runs before anything is moved out, so a failed write leaves the writer whole. After success
  // its realm and page list have been moved away and it must not be used again.
  ORV_TRY(emit(sink));
  PartOut out;
  out.kind = DirCodec<T>::kKind;
  out.realm = std::move(realm_);
  out.lane = lane_;
  out.pages = std::move(pages_);
  return out;
}

template <class T>
Result<std::shared_ptr<const segindex::Page<T>>> decode_page(std::span<const uint8_t> payload, const PageRef& ref) {
  constexpr uint8_t kind = DirCodec<T>::kKind;
  // The length test also covers the direct read of the kind byte at index 4.
  if (payload.size() < 7 || !has_tag(payload, kPageTag)) return fail(corrupt(at(ref.offset) + ": wrong tag"));
  if (payload[4] != kind)
    return fail(corrupt(at(ref.offset) + ": kind " + std::to_string(payload[4]) + " expected " + std::to_string(kind)));
  size_t pos = 5;
  ORV_ASSIGN(nat::Nat realm, nat::get_vu(payload, pos));
  if (pos >= payload.size()) return fail(corrupt("page truncated"));
  uint8_t lane = payload[pos++];
  if (lane >= 2) return fail(corrupt("page lane invalid"));
  ORV_ASSIGN(uint64_t n, nat::get_vu_u64(payload, pos, "directory page entries"));
  // The count has to match the summary and the page limit before the reserve below, so a damaged
  // count cannot ask for more than 32 entries.
  if (n != ref.count || n < 1 || n > kPageEntries)
    return fail(
        corrupt(at(ref.offset) + ": " + std::to_string(n) + " entries, summary says " + std::to_string(ref.count)));

  std::vector<T> entries;
  entries.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // Fetched again in each round and used only before the push_back, so it never points at a
    // moved element.
    const T* prev = entries.empty() ? nullptr : &entries.back();
    ORV_ASSIGN(T e, DirCodec<T>::decode(payload, pos, prev, realm, lane));
    if (prev && !key_after(*prev, e)) return fail(corrupt("page entries not sorted"));
    // A delete entry starts and ends at the same value, so the test would be pointless for it.
    if constexpr (!std::is_same_v<T, DelEntry>) {
      if (interval::nat_lt(e.end(), e.start())) return fail(corrupt("entry interval invalid"));
    }
    entries.push_back(std::move(e));
  }
  // Leftover bytes mean the count and the content disagree, even if every entry decoded well.
  if (pos != payload.size()) return fail(corrupt("page trailing bytes"));

  auto page = std::make_shared<const segindex::Page<T>>(segindex::Page<T>::make(std::move(entries)));
  if (!page_matches(*page, ref)) return fail(corrupt(at(ref.offset) + " contradicts its summary"));
  return page;
}

template <class T>
bool page_matches(const segindex::Page<T>& page, const PageRef& ref) noexcept {
  // Comes first because front() and back() below need at least one element.
  if (page.entries.empty() || page.max_end.size() != page.entries.size()) return false;
  if (page.entries.size() != ref.count) return false;
  if (!(page.entries.front().start() == ref.first_start)) return false;
  // max_end runs parallel to the entries; its last value is the one held against the summary's
  // largest end.
  if (!(page.max_end.back() == ref.max_end)) return false;
  uint64_t max_block = 0;
  for (const T& e : page.entries) max_block = std::max(max_block, e.block_id);
  return max_block == ref.max_block;
}

// The template bodies are in this source file, so other sources can link only against the
// instances named here. A further entry type needs its own line in each of these groups.
template class PageWriter<DenseSegment>;
template class PageWriter<SparseSegment>;
template class PageWriter<DelEntry>;

template Result<std::vector<uint8_t>> encode_page<DenseSegment>(const nat::Nat&, uint8_t,
                                                                std::span<const DenseSegment>);
template Result<std::vector<uint8_t>> encode_page<SparseSegment>(const nat::Nat&, uint8_t,
                                                                 std::span<const SparseSegment>);
template Result<std::vector<uint8_t>> encode_page<DelEntry>(const nat::Nat&, uint8_t, std::span<const DelEntry>);

template Result<std::shared_ptr<const segindex::Page<DenseSegment>>> decode_page<DenseSegment>(std::span<const uint8_t>,
                                                                                               const PageRef&);
template Result<std::shared_ptr<const segindex::Page<SparseSegment>>> decode_page<SparseSegment>(
    std::span<const uint8_t>, const PageRef&);
template Result<std::shared_ptr<const segindex::Page<DelEntry>>> decode_page<DelEntry>(std::span<const uint8_t>,
                                                                                       const PageRef&);

template bool page_matches<DenseSegment>(const segindex::Page<DenseSegment>&, const PageRef&) noexcept;
template bool page_matches<SparseSegment>(const segindex::Page<SparseSegment>&, const PageRef&) noexcept;
template bool page_matches<DelEntry>(const segindex::Page<DelEntry>&, const PageRef&) noexcept;

// --- Runs ---

std::vector<uint8_t> encode_run(uint32_t level, std::span<const PartOut> parts) {
  std::vector<uint8_t> out;
  put_tag(out, kRunTag);
  nat::put_vu64(out, level);
  nat::put_vu64(out, parts.size());
  for (const PartOut& part : parts) {
    out.push_back(part.kind);
    part.realm.put_vu(out);
    out.push_back(part.lane);
    nat::put_vu64(out, part.pages.size());
    // Starts at zero for each part, so a part's first page stores its start in full. Pages
    // covering 1 to 50 and 40 to 90 are written with start differences 1 and 39 and end
    // differences 49 and 50.
    nat::Nat prev;
    for (const PageRef& ref : part.pages) {
      // Offsets are written whole, not as deltas, and in units of 8; a page offset must therefore
      // be a multiple of 8 to survive the round trip.
      nat::put_vu64(out, ref.offset / 8);
      nat::put_vu64(out, ref.count);
      // The page writer keeps pages in start order and every page's largest
      // end reaches its first start; a hand-made part that breaks this is
      // written with a zero difference and then fails its page check.
      nat::Nat::checked_sub(ref.first_start, prev).value_or(nat::Nat()).put_vu(out);
      nat::Nat::checked_sub(ref.max_end, ref.first_start).value_or(nat::Nat()).put_vu(out);
      nat::put_vu64(out, ref.max_block);
      prev = ref.first_start;
    }
  }
  return out;
}

Result<uint32_t> decode_run_each(std::span<const uint8_t> payload, uint64_t run_offset, const RunPartFn& on_part,
                                 const RunPageFn& on_page) {
  auto where = [run_offset] { return "run at byte " + std::to_string(run_offset); };
  if (!has_tag(payload, kRunTag)) return fail(corrupt(where() + ": wrong tag"));
  size_t pos = 4;
  ORV_ASSIGN(uint64_t level, nat::get_vu_u64(payload, pos, "run level"));
  // Checked here so that the narrowing cast at the end keeps the value.
  if (level > std::numeric_limits<uint32_t>::max()) return fail(corrupt("run level"));
  ORV_ASSIGN(uint64_t nparts, nat::get_vu_u64(payload, pos, "run parts"));

  // Every part takes at least one byte, so the loop ends with the payload;
  // nothing is reserved from the untrusted count.
  for (uint64_t i = 0; i < nparts; ++i) {
    if (pos >= payload.size()) return fail(corrupt("run truncated"));
    const uint8_t kind = payload[pos++];
    if (kind < kPartDense || kind > kPartDel) return fail(corrupt("run part kind invalid"));
    ORV_ASSIGN(nat::Nat realm, nat::get_vu(payload, pos));
    if (pos >= payload.size()) return fail(corrupt("run truncated"));
    const uint8_t lane = payload[pos++];
    if (lane > 1) return fail(corrupt("run part lane invalid"));
    ORV_ASSIGN(uint64_t npages, nat::get_vu_u64(payload, pos, "run pages"));
    if (npages > payload.size()) return fail(corrupt("run page count exceeds the block"));
    // The count passed on is only a reservation hint. If 90 pages are claimed but 100 bytes
    // remain, it is 100 / 5 = 20, while the loop below still asks for all 90.
    on_part(kind, std::move(realm), lane, std::min<uint64_t>(npages, (payload.size() - pos) / kMinPageRefBytes));

    // Both reset with each part, so page offsets must rise within a part but need not across
    // parts.
    nat::Nat prev_lo;
    std::optional<uint64_t> prev_offset;
    for (uint64_t k = 0; k < npages; ++k) {
      PageRef ref;
      ORV_ASSIGN(uint64_t units, nat::get_vu_u64(payload, pos, "page offset"));
      if (units > kMaxOffsetUnits) return fail(corrupt("page offset"));
      ORV_ASSIGN(uint64_t count, nat::get_vu_u64(payload, pos, "page entries"));
      ORV_ASSIGN(nat::Nat lo_diff, nat::get_vu(payload, pos));
      ORV_ASSIGN(nat::Nat hi_diff, nat::get_vu(payload, pos));
      ORV_ASSIGN(ref.max_block, nat::get_vu_u64(payload, pos, "page max block id"));
      ref.offset = units * 8;
      // Pages are appended before the run that lists them, so a valid offset lies between the
      // first block and the run. Requiring a strict rise also refuses the same page listed twice.
      bool valid = count >= 1 && count <= kPageEntries && ref.offset >= format::kBlocksStart &&
                   ref.offset < run_offset && (!prev_offset || ref.offset > *prev_offset);
      if (!valid) return fail(corrupt(where() + ": page reference invalid"));
      ref.count = static_cast<uint32_t>(count);
      ref.first_start = nat::Nat::add(prev_lo, lo_diff);
      ref.max_end = nat::Nat::add(ref.first_start, hi_diff);
      prev_lo = ref.first_start;
      prev_offset = ref.offset;
      on_page(std::move(ref));
    }
  }
  if (pos != payload.size()) return fail(corrupt("run trailing bytes"));
  return static_cast<uint32_t>(level);
}

Result<std::pair<uint32_t, std::vector<PartOut>>> decode_run(std::span<const uint8_t> payload, uint64_t run_offset) {
  std::vector<PartOut> parts;
  // on_part is called before any page of its part, so parts.back() exists whenever a page arrives.
  // On failure the half-built list is dropped with this frame.
  ORV_ASSIGN(const uint32_t level, decode_run_each(
                                       payload, run_offset,
                                       [&](uint8_t kind, nat::Nat realm, uint8_t lane, uint64_t pages) {
                                         PartOut& part = parts.emplace_back();
                                         part.kind = kind;
                                         part.realm = std::move(realm);
                                         part.lane = lane;
                                         part.pages.reserve(pages);
                                       },
                                       [&](PageRef&& ref) { parts.back().pages.push_back(std::move(ref)); }));
  return std::pair<uint32_t, std::vector<PartOut>>(level, std::move(parts));
}

// --- Root ---

std::vector<uint8_t> encode_root_frame(std::string_view json) {
  std::vector<uint8_t> out;
  // The 14 extra bytes are 4 for the tag and at most 10 for a 64-bit length at 7 bits per byte.
  out.reserve(json.size() + 14);
  put_tag(out, kRootTag);
  nat::put_vu64(out, json.size());
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

Result<val::Val> root_json(std::span<const uint8_t> payload, size_t start) {
  // A start past the end becomes an empty text; without the clamp the subtraction in the next line
  // would wrap to a huge length.
  start = std::min(start, payload.size());
  std::string_view text(reinterpret_cast<const char*>(payload.data()) + start, payload.size() - start);
  if (!utf8::valid(text)) return fail(corrupt("root UTF-8"));
  // Digit runs are bounded before parsing: a huge number would cost the
  // parser quadratic time.
  size_t run = 0;
  // A plain scan over characters that knows nothing of JSON: any non-digit resets the count, and
  // digits inside strings count too. A run of 1000 digits passes, 1001 fails.
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++run > kMaxRootDigits) return fail(corrupt("root number too long"));
    } else {
      run = 0;
    }
  }
  return val::Val::from_json(text);
}

// --- Damaged blocks ---

std::pair<bool, uint64_t> damaged_directory_extent(const ReadFn& read, uint64_t offset, std::span<const uint8_t> header,
                                                   uint64_t limit) {
  // The size test guards the fixed positions read from the header below. An end of 0 in the answer
  // means that no end could be worked out.
  if (header.size() != format::kHeaderSize || std::memcmp(header.data(), "ORBL", 4) != 0 ||
      header[5] != format::kDirectory || offset > kU64Max - 32)
    return {false, 0};
  // This length comes from a header already known to be invalid, so every sum built on it is
  // checked first, and the result counts only if something below confirms it. With offset 8192 and
  // length 21 the block ends at 8245, aligned to 8248.
  uint64_t plen = format::get_u64(header.data() + 16);
  if (plen > kU64Max - (offset + 32)) return {false, 0};
  uint64_t end = offset + 32 + plen;
  if (end > kU64Max - 7) return {false, 0};
  uint64_t aligned = (end + 7) & ~uint64_t{7};
  // Fewer than 4 bytes cannot hold a tag, and the upper bound limits the buffer allocated next.
  // From here on a refusal still reports the computed end.
  if (plen < 4 || plen > kMaxDamagedPayload || aligned > limit) return {false, aligned};

  std::vector<uint8_t> payload(plen);
  if (!read(offset + 32, payload)) return {false, aligned};
  if (!has_tag(payload, kPageTag) && !has_tag(payload, kRunTag) && !has_tag(payload, kRootTag)) return {false, aligned};

  // A matching tag proves the type but not the length. The length is accepted if the block ends
  // exactly at the limit, if a valid header follows it, or if the payload's checksum agrees.
  if (aligned == limit) return {true, aligned};
  if (limit - aligned >= format::kHeaderSize) {
    std::array<uint8_t, format::kHeaderSize> next{};
    if (read(aligned, next) && format::unpack_block_header(next)) return {true, aligned};
  }
  // The one proof left when too few bytes follow for a header or the next block is damaged as
  // well. It needs an intact payload, which the two tests above do not.
  if (format::crc32(payload) == format::get_u32(header.data() + 24)) return {true, aligned};
  return {false, aligned};
}

}  // namespace orvdb::db::directory
