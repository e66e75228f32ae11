// Segment streams: the checked, windowed reading of one SPARSE block.
#include "engine/maint/segstream.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/codec.h"
#include "engine/value/varint.h"

namespace orvdb::db::merge {

using nat::Nat;

namespace {

// Reads one block's cells in key order through a window over the file, with `pos_` as the parse
// position and `hashed_` as the point the running CRC has reached. Opening a stream checks the
// block header and prefix against the directory entry. After that `head` drives everything: it
// parses a group head, queues a batch of cells from that group, and runs the closing checks after
// the last group. The two take methods remove the cell that `head` last showed. With stream
// checking on, cells are handed out before the CRC is compared, so the block counts as verified
// only once `head` returns an empty key.
constexpr uint64_t kHashPiece = 1u << 20;

bool is_zero(const Nat& n) noexcept { return n.is_small() && n.small() == 0; }

// By stored type byte: kNoStep for a byte that names no type, kPrefixed for
// a length-prefixed type, else the fixed width (0: variable otherwise).
constexpr uint8_t kNoStep = 0xFE;
// Both markers share a byte with the real widths, so a fixed width must stay below 0xFE or it
// would be taken for a marker.
constexpr uint8_t kPrefixed = 0xFF;
// The table has an entry for each of the 256 byte values, so a type byte read from the file can
// index it without a range check.
const std::array<uint8_t, 256> kTypeStep = [] {
  std::array<uint8_t, 256> w;
  w.fill(kNoStep);
  for (size_t b = 0; b < w.size(); ++b) {
    const std::optional<codec::TypeCode> t = codec::TypeCode::from_code(static_cast<uint8_t>(b));
    if (!t) continue;
    const bool prefixed = *t == codec::TypeCode::Utf8 || *t == codec::TypeCode::Bytes;
    w[b] = prefixed ? kPrefixed : static_cast<uint8_t>(t->fixed_width());
  }
  return w;
}();

// to = from, without the general copy for a word (nor any work when
// they are the same word).
inline void assign_nat(Nat& to, const Nat& from) {
  if (from.is_small()) {
    if (!to.is_small() || to.small() != from.small()) to = Nat(from.small());
  } else {
    to = from;
  }
}

}  // namespace

error::Error corrupt(const SparseSegment& e, const std::string& message) {
  return error::Error::corruption("SPARSE block " + std::to_string(e.block_id) + " (byte " +
                                  std::to_string(e.block_off) + "): " + message);
}

error::Error corrupt(const SegStream& s, const std::string& message) { return corrupt(s.entry(), message); }

Result<SegStream> SegStream::open(Db& db, const SparseSegment& entry, size_t buf_size, bool check_stream,
                                  bool keep_raw) {
  // 1. The header must lie behind the superblocks and inside the file.
  const uint64_t file_end = db.storage.len();
  const uint64_t off = entry.block_off;
  // `off > file_end` is tested before the subtraction, which is unsigned and would otherwise wrap
  // to a huge value and pass.
  if (off < format::kBlocksStart || off > file_end || file_end - off < format::kHeaderSize) {
    return fail(error::Error::corruption("invalid block offset " + std::to_string(off)));
  }
  // 2. The header against the entry.
  std::array<uint8_t, format::kHeaderSize> header{};
  ORV_TRY(db.storage.read_exact_at(off, header));
  ORV_ASSIGN(BlockInfo info, db.header_info(off, header, file_end));
  const uint8_t lane = (info.flags & format::kFlagLaneNR) ? 1 : 0;
  if (info.kind != sparse::kBlockKind || info.block_id != entry.block_id || info.payload_len != entry.payload_len ||
      lane != entry.lane) {
    return fail(corrupt(entry, "header contradicts its directory entry"));
  }
  SegStream s;
  s.entry_ = entry;
  s.check_stream_ = check_stream;
  s.keep_raw_ = keep_raw;
  // Kept for `end_checks`, which compares it with the CRC gathered while streaming.
  s.header_crc_ = info.payload_crc;
  const uint64_t start = off + format::kHeaderSize;
  // header_info checked that the block ends inside the file.
  s.payload_end_ = start + entry.payload_len;
  // 3. Without stream checking the block is verified before use.
  if (!check_stream) {
    ORV_TRY(db.verify_block_streaming(off));
    // A payload that fits the buffer becomes the window as a whole, so later fills find their
    // bytes there. If it is larger, or its size differs from the entry, the window stays empty and
    // `fill` reads from the file.
    if (entry.payload_len <= buf_size) {
      ORV_ASSIGN(blockcache::Payload payload, db.block_payload(off));
      if (payload->size() == entry.payload_len) s.win_ = std::move(payload);
    }
  }
  // 4.
  s.pos_ = start;
  // Hashing starts at the payload's first byte, so the prefix counts towards the CRC as well as
  // the groups.
  s.hashed_ = start;
  s.win_start_ = start;
  s.first_group_ = true;
  // 5. The prefix; whatever fails in it is one finding.
  const auto contradicts = [&] { return fail(corrupt(entry, "prefix contradicts its directory entry")); };
  // These bounds also keep `data_off - start` below from wrapping.
  if (entry.data_off < start || entry.data_off > s.payload_end_) return contradicts();
  ORV_TRY(s.fill(db, entry.data_off - start, buf_size));
  const std::span<const uint8_t> bytes = s.avail(start, s.payload_end_);
  size_t p = 0;
  if (bytes.size() < 4 || !std::equal(bytes.begin(), bytes.begin() + 4, sparse::kTag)) return contradicts();
  p = 4;
  auto realm = nat::get_vu(bytes, p);
  if (!realm) return contradicts();
  auto u_lo = nat::get_vu(bytes, p);
  if (!u_lo) return contradicts();
  auto u_hi = nat::get_vu(bytes, p);
  if (!u_hi) return contradicts();
  auto groups = nat::get_vu_u64(bytes, p, "SPARSE groups");
  if (!groups) return contradicts();
  auto cells = nat::get_vu_u64(bytes, p, "SPARSE cells");
  if (!cells) return contradicts();
  if (!format::check_prefix_crc(bytes, p)) return contradicts();
  // Besides the fields, the parsed length must end exactly at `data_off`, so no unread gap can lie
  // between the prefix and the first group.
  if (!(*realm == entry.realm) || !(*u_lo == entry.u_start) || !(*u_hi == entry.u_end) || *groups != entry.groups ||
      *cells != entry.cells || start + p != entry.data_off) {
    return contradicts();
  }
  // 6.
  if (entry.groups == 0) return fail(corrupt(entry, "no u groups"));
  s.groups_left_ = entry.groups;
  // 7.
  ORV_TRY(s.consume(db, entry.data_off));
  return s;
}

// Returns the part of [at, limit) that the window holds, possibly shorter or empty, so callers
// compare sizes to learn whether bytes are missing. With a window over 100 to 200, asking for 150
// to 300 gives 50 bytes. The span points into the window, so fetch it again after a `fill` or
// `trim`.
std::span<const uint8_t> SegStream::avail(uint64_t at, uint64_t limit) const noexcept {
  if (!win_ || at < win_start_) return {};
  const uint64_t win_end = win_start_ + win_->size();
  const uint64_t stop = std::min(win_end, limit);
  if (at >= stop) return {};
  return std::span<const uint8_t>(*win_).subspan(static_cast<size_t>(at - win_start_), static_cast<size_t>(stop - at));
}

// Makes the window hold `need` bytes from `pos_`, or as many as the payload still has. Running out
// of payload is no error here, so callers must test for it. A read takes at least `buf_size` where
// possible: need 32, buffer 4096 and 1000 bytes left reads 1000.
Result<void> SegStream::fill(Db& db, uint64_t need, size_t buf_size) {
  const uint64_t rest = payload_end_ - pos_;
  const uint64_t want_end = pos_ + std::min(need, rest);
  if (win_ && pos_ >= win_start_ && want_end <= win_start_ + win_->size()) return {};
  const uint64_t n = std::min<uint64_t>(std::max<uint64_t>(need, buf_size), rest);
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(n));
  ORV_TRY(db.storage.read_exact_at(pos_, *bytes));
  // Must come before the window is replaced, since the old one may hold consumed bytes that are
  // not hashed yet. Coming after the read, it leaves the stream's state untouched when that read
  // fails.
  hash_held();
  win_ = std::move(bytes);
  win_start_ = pos_;
  return {};
}

// Catches the CRC up to `pos_` from the window. It relies on the rule that hashing is put off only
// while the window holds all bytes from `hashed_` to `pos_`.
void SegStream::hash_held() {
  if (!check_stream_ || hashed_ >= pos_) return;
  const std::span<const uint8_t> have = avail(hashed_, pos_);
  crc_ = format::crc32_extend(crc_, have);
  hashed_ += have.size();
}

// Moves `pos_` forward to `to`. With stream checking every byte passed over must reach the CRC,
// even one the window never held, so a jump past the window reads the gap from the file. Without
// it only the position moves.
Result<void> SegStream::consume(Db& db, uint64_t to) {
  if (check_stream_ && hashed_ < to) {
    // Bytes the window holds are hashed when it is replaced (hash_held), in
    // one piece rather than cell by cell.
    if (win_ && hashed_ >= win_start_ && to <= win_start_ + win_->size()) {
      pos_ = to;
      return {};
    }
    // First what the window already holds, then the rest from the file.
    const std::span<const uint8_t> have = avail(hashed_, to);
    crc_ = format::crc32_extend(crc_, have);
    hashed_ += have.size();
    std::vector<uint8_t> piece;
    while (hashed_ < to) {
      // The piece size bounds the memory for a long gap: 2.5 MiB is read as 1, 1 and 0.5 MiB.
      piece.resize(static_cast<size_t>(std::min(kHashPiece, to - hashed_)));
      ORV_TRY(db.storage.read_exact_at(hashed_, piece));
      crc_ = format::crc32_extend(crc_, piece);
      hashed_ += piece.size();
    }
  }
  pos_ = to;
  return {};
}

// Releases a window that grew for a large cell, keeping at most `buf_size` bytes from `pos_`. With
// a buffer of 4096, a window of 8192 stays and one of 8193 is cut. Queued cells before `pos_` lose
// their bytes, which is why the take methods can fall back to the file.
void SegStream::trim(size_t buf_size) {
  if (!win_ || win_->size() <= 2 * static_cast<uint64_t>(buf_size)) return;
  hash_held();
  const std::span<const uint8_t> keep = avail(pos_, pos_ + buf_size);
  win_ = std::make_shared<const std::vector<uint8_t>>(keep.begin(), keep.end());
  win_start_ = pos_;
}

// Called when a record's cell count is used up; the cells must then have filled the record to its
// last byte.
Result<void> SegStream::record_done() {
  if (pos_ != rec_end_) return fail(corrupt(*this, "record trailing bytes"));
  return {};
}

Result<void> SegStream::next_group(Db& db, size_t buf_size) {
  // The group head: u delta and record length, in a window that doubles
  // until they decode or it covers the payload end.
  Nat delta;
  uint64_t len = 0;
  size_t used = 0;
  for (uint64_t need = 32;; need *= 2) {
    ORV_TRY(fill(db, need, buf_size));
    const std::span<const uint8_t> bytes = avail(pos_, payload_end_);
    size_t p = 0;
    auto d = nat::get_vu(bytes, p);
    Result<uint64_t> l = d ? nat::get_vu_u64(bytes, p, "SPARSE rec_len") : Result<uint64_t>(0);
    if (d && l) {
      delta = std::move(*d);
      len = *l;
      used = p;
      break;
    }
    // A failed decode may only mean that the window is too short, so it becomes an error only once
    // the window reaches the payload end.
    if (pos_ + bytes.size() >= payload_end_) return fail(d ? std::move(l).error() : std::move(d).error());
  }
  // The first group sits at `u_start` and must have delta 0; later deltas must not be 0, so groups
  // strictly ascend. From `u_start` 5, deltas 0, 3, 1 give u 5, 8, 9.
  if (first_group_) {
    if (!is_zero(delta)) return fail(corrupt(*this, "u delta invalid"));
    u_ = entry_.u_start;
    first_group_ = false;
  } else {
    if (is_zero(delta)) return fail(corrupt(*this, "u delta invalid"));
    u_ = Nat::add(u_, delta);
  }
  if (Nat::cmp(u_, entry_.u_end) > 0) return fail(corrupt(*this, "u group outside the block range"));
  const uint64_t rec_start = pos_ + used;
  // The length is compared with the room left rather than added to `rec_start`, so a huge value
  // cannot overflow. This check makes `rec_end_` a valid limit for all reads of the record.
  if (len == 0 || len > sparse::kMaxRecordLen || len > payload_end_ - rec_start) {
    return fail(corrupt(*this, "record length invalid"));
  }
  ORV_TRY(consume(db, rec_start));
  groups_left_ -= 1;
  rec_end_ = rec_start + len;
  // The cell count, inside the record.
  uint64_t count = 0;
  for (uint64_t need = 16;; need *= 2) {
    ORV_TRY(fill(db, need, buf_size));
    // Limited to the record, so a cut count cannot borrow bytes from the next group.
    const std::span<const uint8_t> bytes = avail(pos_, rec_end_);
    size_t p = 0;
    auto n = nat::get_vu_u64(bytes, p, "SPARSE count");
    if (n) {
      count = *n;
      used = p;
      break;
    }
    if (pos_ + bytes.size() >= rec_end_) return fail(std::move(n).error());
  }
  ORV_TRY(consume(db, pos_ + used));
  cells_left_ = count;
  // Cell deltas start afresh in each group, so the first one is the cell's v itself.
  prev_v_ = Nat(0);
  resolver_.emplace(db, entry_.realm, u_);
  if (cells_left_ == 0) return record_done();
  return {};
}

// Decodes the common head without the general reader and moves nothing. False means "not handled
// here", not "corrupt": the window may be short, the varint long or the type unknown, and
// `parse_batch` then lets `read_head` decide.
bool SegStream::quick_head(vindex::CellHead& ch, size_t& head_len) const noexcept {
  if (!prev_v_.is_small()) return false;
  const std::span<const uint8_t> bytes = avail(pos_, rec_end_);
  // Nine groups of seven bits always fit a word.
  const size_t n = std::min<size_t>(bytes.size(), 9);
  uint64_t h = 0;
  size_t p = 0;
  for (;;) {
    if (p == n) return false;
    const uint8_t b = bytes[p];
    h |= static_cast<uint64_t>(b & 0x7F) << (7 * p);
    ++p;
    if (b < 0x80) break;
  }
  // The low three bits are flags and the rest is the distance from the previous v. The byte 0x1A
  // is 26, so delta 3 and flags 2; after v 10 the cell is v 13, and a type byte follows.
  const uint64_t delta = h >> 3;
  uint64_t v = 0;
  if (delta == 0 || __builtin_add_overflow(prev_v_.small(), delta, &v)) return false;
  const uint8_t flags = static_cast<uint8_t>(h & 7);
  ch.type_code = 0;
  if ((flags & 3) == 2) {
    if (p >= bytes.size() || kTypeStep[bytes[p]] == kNoStep) return false;
    ch.type_code = bytes[p];
    ++p;
  }
  ch.v = Nat(v);
  ch.tombstone = (flags & sparse::kFlagTombstone) != 0;
  ch.typed = (flags & sparse::kFlagTyped) != 0;
  ch.null = (flags & sparse::kFlagNone) != 0;
  head_len = p;
  return true;
}

namespace {

// The length of a typed value at the start of `in` when its type has a
// fixed width or a one-byte length prefix; none otherwise (the resolver
// measures it then).
std::optional<size_t> quick_extent(const vindex::CellHead& ch, std::span<const uint8_t> in) noexcept {
  if (ch.tombstone || ch.null) return size_t{0};
  if (!ch.typed) return std::nullopt;
  const uint8_t step = kTypeStep[ch.type_code];
  if (step == kPrefixed) {
    // The extent includes the prefix byte, so a prefix of 5 gives 6. A byte of 0x80 or more starts
    // a longer prefix, which is left to the resolver.
    if (!in.empty() && in[0] < 0x80) return size_t{1} + in[0];
    return std::nullopt;
  }
  if (step != 0 && step != kNoStep) return step;
  return std::nullopt;
}

}  // namespace

// Queues a run of plain typed cells in one tight loop and returns how many. It reports no errors:
// at the first cell it cannot handle it stops in front of it, and `parse_batch` reads that cell
// again by the general path.
uint64_t SegStream::parse_stored_run(uint64_t batch) {
  // Only where the window holds the rest of the record and, with stream
  // checking, the bytes hashed so far reach into it (what consume defers).
  if (!stored_values_ || keep_raw_ || !prev_v_.is_small() || !win_) return 0;
  // `pos_` is moved below without `consume`, so the window must hold all bytes still to be hashed.
  if (check_stream_ && hashed_ < win_start_) return 0;
  const std::span<const uint8_t> rec = avail(pos_, rec_end_);
  if (rec.size() != rec_end_ - pos_) return 0;
  const uint8_t* const in = rec.data();
  const size_t size = rec.size();
  size_t at = 0;
  uint64_t v = prev_v_.small();
  uint64_t done = 0;
  // Members the loop needs, in locals: the stores into the queue's entries
  // could alias them.
  const uint64_t limit = std::min(batch, cells_left_);
  const uint64_t pos = pos_;
  size_t count = count_;
  Head* queue = queue_.data();
  size_t queued = queue_.size();
  while (done < limit) {
    // The head: a varint of at most nine bytes, its flags "typed" alone.
    const size_t n = std::min<size_t>(size - at, 9);
    uint64_t h = 0;
    size_t p = 0;
    bool ended = false;
    while (p < n && !ended) {
      const uint8_t b = in[at + p];
      h |= static_cast<uint64_t>(b & 0x7F) << (7 * p);
      ++p;
      ended = b < 0x80;
    }
    const uint64_t delta = h >> 3;
    uint64_t next_v = 0;
    // `at` moves only after a whole cell is queued, so every break leaves it at the start of the
    // cell not taken.
    if (!ended || (h & 7) != sparse::kFlagTyped || delta == 0 || __builtin_add_overflow(v, delta, &next_v)) break;
    if (at + p >= size) break;
    const uint8_t type = in[at + p];
    const uint8_t step = kTypeStep[type];
    ++p;
    size_t len = 0;
    if (step == kPrefixed) {
      if (at + p >= size || in[at + p] >= 0x80) break;
      len = size_t{1} + in[at + p];
    } else if (step != 0 && step != kNoStep) {
      len = step;
    } else {
      break;
    }
    if (len > size - at - p) break;
    if (count == queued) {
      queue_.emplace_back();
      // Growing the queue may move its storage, so the local pointer must be fetched again.
      queue = queue_.data();
      queued = queue_.size();
    }
    Head& q = queue[count];
    if (!q.v.is_small() || q.v.small() != next_v) q.v = Nat(next_v);
    q.flags = sparse::kFlagTyped;
    q.type = type;
    q.cell_start = pos + at;
    q.value_start = pos + at + p;
    q.value_end = pos + at + p + len;
    q.stored = true;
    // No value is decoded here; the offsets are enough for `take_stored_read` to return the bytes,
    // or for `take` to decode them.
    q.value.reset();
    q.raw.clear();
    ++count;
    ++done;
    v = next_v;
    // A cell with a one-byte head, a type byte and an 8-byte value moves `at` by 10.
    at += p + len;
  }
  count_ = count;
  if (done == 0) return 0;
  prev_v_ = Nat(v);
  // The bytes passed over are not hashed yet; `hash_held` does that when the window is replaced or
  // the stream ends.
  pos_ += at;
  cells_left_ -= done;
  return done;
}

Result<void> SegStream::parse_batch(Db& db, size_t buf_size) {
  // The batch grows with the buffer, one cell per 512 bytes: 4096 gives 8, unless `kMaxBatch` is
  // lower, and anything under 512 still gives 1, so `head` always advances.
  const uint64_t batch = std::clamp<uint64_t>(std::min<uint64_t>(buf_size / 512, kMaxBatch), 1, kMaxBatch);
  // The common shape first: typed cells of stored values in the window.
  uint64_t i = parse_stored_run(batch);
  // The loop below would not run, so the record's end has to be checked here.
  if (i > 0 && cells_left_ == 0) return record_done();
  vindex::CellHead ch;
  for (; i < batch && cells_left_ > 0; ++i) {
    const uint64_t cell_start = pos_;
    // The head, inside the record.
    size_t head_len = 0;
    // Shared by the head and value loops, so the value search goes on from the size the head
    // needed.
    uint64_t need = 64;
    if (!quick_head(ch, head_len)) {
      for (;; need *= 2) {
        ORV_TRY(fill(db, need, buf_size));
        const std::span<const uint8_t> bytes = avail(pos_, rec_end_);
        size_t p = 0;
        auto h = vindex::read_head(bytes, p, prev_v_, &entry_.realm);
        if (h) {
          ch = std::move(*h);
          head_len = p;
          break;
        }
        if (pos_ + bytes.size() >= rec_end_) return fail(std::move(h).error());
      }
    }
    // The value's extent; the window may reach past the record, so that a
    // value running over its end is told apart from one cut short.
    std::span<const uint8_t> value;
    std::span<const uint8_t> from_cell = avail(pos_, payload_end_);
    const std::optional<size_t> quick =
        head_len <= from_cell.size() ? quick_extent(ch, from_cell.subspan(head_len)) : std::nullopt;
    // `quick` is set only when the head lies within `from_cell`, so this subtraction cannot wrap.
    if (quick && *quick <= from_cell.size() - head_len) {
      value = from_cell.subspan(head_len, *quick);
    } else {
      for (;; need *= 2) {
        ORV_TRY(fill(db, need, buf_size));
        from_cell = avail(pos_, payload_end_);
        auto ext = resolver_->extent(ch, from_cell, head_len);
        if (ext && head_len + ext->size() <= from_cell.size()) {
          value = *ext;
          break;
        }
        if (pos_ + from_cell.size() >= rec_end_) return fail(corrupt(*this, "cell value incomplete"));
      }
    }
    const uint64_t value_start = cell_start + head_len;
    const uint64_t value_end = value_start + value.size();
    if (value_end > rec_end_) return fail(corrupt(*this, "cell value outside the record"));
    // Into the queue's next entry, its buffers reused.
    if (count_ == queue_.size()) queue_.emplace_back();
    Head& h = queue_[count_];
    assign_nat(h.v, ch.v);
    h.flags = static_cast<uint8_t>((ch.tombstone ? sparse::kFlagTombstone : 0) | (ch.typed ? sparse::kFlagTyped : 0) |
                                   (ch.null ? sparse::kFlagNone : 0));
    if ((h.flags & 3) == sparse::kFlagTyped)
      h.type = ch.type_code;
    else
      h.type.reset();
    // Entries hold file offsets, not pointers, so they stay valid when a later cell in the batch
    // replaces the window.
    h.cell_start = cell_start;
    h.value_start = value_start;
    h.value_end = value_end;
    h.stored = stored_values_ && ch.typed && !ch.tombstone && !ch.null;
    h.value.reset();
    // Short values are decoded while their bytes are at hand. Long ones wait for `take`, so a
    // batch does not hold many large values at once.
    if (!h.stored && value.size() < kDeferValueAt) {
      size_t p = head_len;
      ORV_ASSIGN(SVal decoded, resolver_->decode(ch, from_cell, p));
      // The extent and the decoder measure the value separately; a difference would put the next
      // cell's start in doubt.
      if (p != head_len + value.size()) return fail(corrupt(*this, "cell value length"));
      h.value = std::move(decoded);
    }
    if (keep_raw_)
      h.raw.assign(value.begin(), value.end());
    else
      h.raw.clear();
    // `ch.v` is moved from here, so this must follow its last use for the cell.
    prev_v_ = std::move(ch.v);
    ++count_;
    // consume's own first case, spared the call: the window holds the cell,
    // whose bytes are hashed when the window is replaced.
    if (check_stream_ && hashed_ < value_end &&
        !(win_ && hashed_ >= win_start_ && value_end <= win_start_ + win_->size()))
      ORV_TRY(consume(db, value_end));
    else
      pos_ = value_end;
    cells_left_ -= 1;
    if (cells_left_ == 0) ORV_TRY(record_done());
  }
  return {};
}

Result<void> SegStream::end_checks(Db& db) {
  if (pos_ != payload_end_) return fail(corrupt(*this, "trailing bytes after the last u group"));
  if (!(u_ == entry_.u_end)) return fail(corrupt(*this, "u range contradicts stream"));
  // The last window is never replaced, so its bytes must be hashed before the comparison.
  hash_held();
  if (check_stream_ && (hashed_ != payload_end_ || crc_ != header_crc_)) {
    return fail(corrupt(*this, "payload CRC mismatch"));
  }
  done_ = true;
  return {};
}

// Shows the next cell's key without removing it, so repeated calls give the same key until a take.
// An empty result means that the block ended and passed its closing checks.
Result<std::optional<CellKey>> SegStream::head(Db& db, size_t buf_size) {
  while (true) {
    if (next_ < count_) return std::optional<CellKey>(CellKey{u_, queue_[next_].v, entry_.block_id});
    // More is parsed only once the queue is drained, and a batch stays within one group. So `u_`
    // and `resolver_` belong to every cell still queued.
    count_ = 0;
    next_ = 0;
    if (done_) return std::optional<CellKey>();
    if (cells_left_ > 0) {
      ORV_TRY(parse_batch(db, buf_size));
    } else if (groups_left_ == 0) {
      ORV_TRY(end_checks(db));
      return std::optional<CellKey>();
    } else {
      ORV_TRY(next_group(db, buf_size));
    }
  }
}

// Removes the front cell and returns its value's stored bytes, without the head. `head` must have
// shown a cell first, as the queue index is not checked. The span points into the window or
// `spare`, so use it before either changes.
Result<std::span<const uint8_t>> SegStream::take_stored_read(Db& db, std::vector<uint8_t>& spare) {
  const Head& h = queue_[next_];
  const uint64_t len = h.value_end - h.value_start;
  std::span<const uint8_t> held = avail(h.value_start, h.value_end);
  if (held.size() != len) {
    spare.resize(static_cast<size_t>(len));
    ORV_TRY(db.storage.read_exact_at(h.value_start, spare));
    held = spare;
  }
  ++next_;
  return held;
}

// Removes the front cell with its value decoded, and needs a cell shown by `head` just before. The
// entry leaves the queue even when the read or decode then fails, so a failed take cannot be
// repeated.
Result<Head> SegStream::take(Db& db) {
  Head h = std::move(queue_[next_]);
  ++next_;
  if (h.value) return h;
  // A long value: from the window while it still holds the cell, else
  // from the file.
  const uint64_t len = h.value_end - h.cell_start;
  // Taken from the cell's start, not the value's, because `decode` gets the whole cell and an
  // offset `p` past its head. With a 3-byte head and a 5000-byte value, `p` goes from 3 to 5003,
  // which must equal `len`.
  std::span<const uint8_t> bytes = avail(h.cell_start, h.value_end);
  std::vector<uint8_t> read;
  if (bytes.size() != len) {
    read.resize(static_cast<size_t>(len));
    ORV_TRY(db.storage.read_exact_at(h.cell_start, read));
    bytes = read;
  }
  vindex::CellHead ch;
  ch.v = h.v;
  ch.tombstone = (h.flags & sparse::kFlagTombstone) != 0;
  ch.typed = (h.flags & sparse::kFlagTyped) != 0;
  ch.null = (h.flags & sparse::kFlagNone) != 0;
  ch.type_code = h.type.value_or(0);
  size_t p = static_cast<size_t>(h.value_start - h.cell_start);
  ORV_ASSIGN(SVal decoded, resolver_->decode(ch, bytes, p));
  if (p != len) return fail(corrupt(*this, "cell value length"));
  h.value = std::move(decoded);
  return h;
}

}  // namespace orvdb::db::merge
