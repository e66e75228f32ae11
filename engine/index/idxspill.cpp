/*
 * Writes the buckets of an index build to temporary runs, reads them back record by record, and
 * joins buckets that belong to one key. A writer takes entries through `push` and is used up by
 * `finish`, whose byte range with the shared file makes a run. A reader opened on that run already
 * stands on its first record; its members are consumed by `next_entry` or `take_bucket` before
 * `advance` moves on. A run is proven whole only when `advance` reaches the end marker and
 * compares the entry count and CRC, so members are handed out before that check.
 */
#include "engine/index/idxspill.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>

#include "engine/platform/platform.h"
#include "engine/storage/format.h"
#include "engine/value/varint.h"

namespace orvdb::db::idxspill {

using error::Error;
using index::Bucket;
using index::DocLengths;
using index::ListVec;
using index::TermPostings;
using index::UList;
using nat::Nat;

namespace {

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// An entry is handed to the write buffer in pieces of about this size, so a
// large bucket is never copied whole while memory is short.
constexpr size_t kScratchPiece = 65536;

uint64_t list_size(const Bucket& b) {
  return std::visit([](const auto& m) -> uint64_t { return m.size(); }, b.members);
}

}  // namespace

// Used for every mismatch between a run's bytes and its layout; misuse by the caller gets a Value
// error instead, so the two can be told apart.
Error run_damaged(std::string_view what) {
  return Error::corruption("temporary index run damaged (" + std::string(what) + ")");
}

// ---- SpillFile -------------------------------------------------------------

Result<std::shared_ptr<SpillFile>> SpillFile::create(std::span<const std::string> folders) {
  // Folders are tried in order and the first that takes a file wins. When all fail, the error of
  // the first folder is returned, not that of the last.
  if (folders.empty()) return fail(error::Kind::Value, "no directory for temporary index runs");
  std::optional<Error> first;
  for (const std::string& folder : folders) {
    auto fd = platform::anonymous_temp(folder, "orvdb_index");
    if (fd) return std::make_shared<SpillFile>(std::move(*fd), "temporary index run");
    if (!first) first = std::move(fd).error();
  }
  return fail(std::move(*first));
}

// ---- SpillWriter -----------------------------------------------------------

SpillWriter::SpillWriter(std::shared_ptr<SpillFile> file)
    : file_(std::move(file)), out_(file_, as_bytes(kMagic), kWriteBuffer) {}

Result<SpillWriter> SpillWriter::create(std::shared_ptr<SpillFile> file) {
  if (!file) return fail(error::Kind::Value, "index build: no spill file");
  return SpillWriter(std::move(file));
}

Result<void> SpillWriter::write(std::span<const uint8_t> bytes) { return out_.write(bytes); }

// One record is the key length, the key, a kind byte, the member count and then the members.
// `advance` and `next_entry` read exactly this order, so a change here needs the same change
// there.
Result<void> SpillWriter::push(std::span<const uint8_t> key, const Bucket& bucket) {
  // A zero key length is the end marker.
  if (key.empty()) return fail(error::Kind::Value, "index build: empty key in a spill run");
  const UList* ul = bucket.ulist();
  // u lists are written as differences, which cannot descend; checked before
  // anything is written, so a refused entry leaves the run as it was.
  if (ul) {
    // The order test lets equal neighbours pass, so duplicates are allowed and are written as a
    // difference of 0.
    const bool ok = std::visit(
        [](const auto& l) {
          if constexpr (std::is_same_v<std::decay_t<decltype(l)>, UList::Big>)
            return std::is_sorted(l.items.begin(), l.items.end(),
                                  [](const Nat& a, const Nat& b) { return Nat::cmp(a, b) < 0; });
          else
            return std::is_sorted(l.items.begin(), l.items.end());
        },
        ul->rep);
    if (!ok) return fail(error::Kind::Value, "index build: spill run members out of order");
  }

  const uint64_t count = list_size(bucket);
  scratch_.clear();
  // A first estimate of three bytes per member, capped near one piece: a 10-byte key with 100
  // members reserves 10 + 16 + 300 = 326 bytes. The buffer still grows if members turn out longer.
  const uint64_t want = key.size() + 16 + std::min<uint64_t>(count, kScratchPiece / 3) * 3;
  scratch_.reserve(static_cast<size_t>(std::min<uint64_t>(want, key.size() + kScratchPiece + 16)));
  nat::put_vu64(scratch_, key.size());
  scratch_.insert(scratch_.end(), key.begin(), key.end());
  scratch_.push_back(static_cast<uint8_t>(bucket.kind()));
  nat::put_vu64(scratch_, count);

  // Runs after each member is appended, so the buffer passes the piece size by at most the last
  // addition. The header stays in the buffer and leaves with the first piece.
  auto piece = [&]() -> Result<void> {
    if (scratch_.size() < kScratchPiece) return {};
    ORV_TRY(write(scratch_));
    scratch_.clear();
    return {};
  };

  if (ul) {
    if (const auto* big = std::get_if<UList::Big>(&ul->rep)) {
      // Starting from zero makes the first difference the first u itself: 5, 9, 9 is written as 5,
      // 4, 0, and the reader sums it back up.
      Nat prev;
      for (const Nat& u : big->items) {
        // Ascent was checked above.
        std::optional<Nat> d = Nat::checked_sub(u, prev);
        d->put_vu(scratch_);
        prev = u;
        ORV_TRY(piece());
      }
    } else {
      // Both narrow widths are widened to 64 bits before subtracting, so they give the same bytes
      // for the same numbers and the reader need not know which one was held.
      auto small = [&](const auto& items) -> Result<void> {
        uint64_t prev = 0;
        for (uint64_t u : items) {
          nat::put_vu64(scratch_, u - prev);
          prev = u;
          ORV_TRY(piece());
        }
        return {};
      };
      if (const auto* l32 = std::get_if<UList::U32>(&ul->rep))
        ORV_TRY(small(l32->items));
      else
        ORV_TRY(small(std::get<UList::U64>(ul->rep).items));
    }
  } else if (const TermPostings* tp = bucket.term_postings()) {
    // The list holds its documents in the run's member layout already.
    ORV_TRY(write(scratch_));
    // The header has to go out before the packed documents, which bypass the scratch buffer.
    // Clearing it keeps the final write below from repeating the header.
    scratch_.clear();
    const std::span<const uint8_t> docs = tp->bytes();
    for (size_t at = 0; at < docs.size(); at += kScratchPiece)
      ORV_TRY(write(docs.subspan(at, std::min(docs.size() - at, kScratchPiece))));
  } else {
    // Document numbers are written whole here, not as differences, so this kind needs no order and
    // the check above does not cover it.
    for (const textindex::DocLength& d : *bucket.doc_lengths()) {
      d.first.put_vu(scratch_);
      nat::put_vu64(scratch_, d.second);
      ORV_TRY(piece());
    }
  }
  ORV_TRY(write(scratch_));
  scratch_.clear();
  // Counted only once the whole entry is handed over; `finish` passes this total on, and the
  // reader compares the stored total with the records it has seen.
  ++entries_;
  return {};
}

// The run shares ownership of the file, so its bytes stay readable after the writer is gone.
Result<SpillRun> SpillWriter::finish() && {
  ORV_ASSIGN(auto range, out_.finish(entries_));
  return SpillRun{file_, range.first, range.second};
}

// ---- SpillReader -----------------------------------------------------------

const Nat& merge_key(const RunEntry& e) noexcept {
  // The reference points into the entry and is good only as long as that entry lives unchanged.
  if (const Nat* u = std::get_if<Nat>(&e)) return *u;
  if (const auto* p = std::get_if<textindex::FtPosting>(&e)) return p->u;
  return std::get<textindex::DocLength>(e).first;
}

Result<SpillReader> SpillReader::open(const SpillRun& run, size_t buffer_size) {
  if (!run.file) return fail(error::Kind::Value, "index build: no spill file");
  SpillReader r;
  r.file_ = run.file;
  // An extent whose end lies before its start becomes an empty one, so the magic read below fails
  // as truncated and the subtractions in `fill` cannot wrap.
  r.end_ = std::max(run.start, run.end);
  r.fpos_ = run.start;
  r.chunk_ = std::clamp(buffer_size, kChunkMin, kChunkMax);
  // The magic is read through `take` and so counts towards the CRC, like everything up to the
  // stored check value.
  ORV_ASSIGN(auto magic, r.take(kMagic.size()));
  if (!std::equal(magic.begin(), magic.end(), as_bytes(kMagic).begin())) return fail(run_damaged("magic"));
  ORV_TRY(r.advance());
  return r;
}

// Makes at least n unread bytes available without consuming them. Unread bytes move to the front
// of the buffer, so spans and pointers taken from it earlier are invalid after a call that reads.
Result<void> SpillReader::fill(size_t n) {
  const size_t r = buf_.size() - rpos_;
  if (r >= n) return {};
  // Nothing is read, nor room made, for bytes the run does not have.
  if (n - r > end_ - fpos_) return fail(run_damaged("truncated"));
  // Reads up to a full chunk even when less is asked for, but never past the run's end. With a
  // chunk of 4096, 100 unread bytes and n = 200, it asks for 3996 more.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(chunk_, n) - r, end_ - fpos_));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(rpos_));
  rpos_ = 0;
  buf_.resize(r + want);
  if (auto rd = file_->read_at(fpos_, std::span<uint8_t>(buf_).subspan(r)); !rd) {
    // Drops the room made for the failed read, so the buffer holds only bytes that really came
    // from the file.
    buf_.resize(r);
    return fail(std::move(rd).error());
  }
  fpos_ += want;
  return {};
}

// The span lies in the read buffer: use or copy it before the next call that may fill.
Result<std::span<const uint8_t>> SpillReader::take(size_t n) {
  ORV_TRY(fill(n));
  std::span<const uint8_t> out(buf_.data() + rpos_, n);
  crc_ = format::crc32_extend(crc_, out);
  rpos_ += n;
  return out;
}

Result<Nat> SpillReader::vu() {
  // The look-ahead is limited to what the run still has, since asking for more near its end would
  // report a sound tail as truncated.
  ORV_TRY(fill(static_cast<size_t>(std::min<uint64_t>(kVarintAhead, bytes_left()))));
  // Varints of any length: more is buffered until the closing byte is in.
  size_t scanned = 0;
  // `scanned` counts from the read position, so it stays right when a refill moves the bytes, and
  // bytes already looked at are not scanned again.
  for (;;) {
    const size_t avail = buf_.size() - rpos_;
    const uint8_t* p = buf_.data() + rpos_;
    while (scanned < avail && (p[scanned] & 0x80)) ++scanned;
    if (scanned < avail) break;
    if (fpos_ == end_) return fail(run_damaged("varint"));
    ORV_TRY(fill(std::max(avail * 2, avail + 1)));
  }
  std::span<const uint8_t> in(buf_.data() + rpos_, scanned + 1);
  size_t pos = 0;
  auto v = nat::get_vu(in, pos);
  if (!v) return fail(run_damaged("varint"));
  // Only the bytes of this number enter the CRC; those read ahead are added when they are
  // consumed.
  crc_ = format::crc32_extend(crc_, in.first(pos));
  rpos_ += pos;
  return v;
}

Result<uint64_t> SpillReader::vu64() {
  ORV_ASSIGN(Nat v, vu());
  auto small = v.to_u64();
  if (!small) return fail(run_damaged("count"));
  return *small;
}

// Bounds a reservation by what the remaining bytes could encode. A count of 1000000 with 500 bytes
// left and 2 bytes per member reserves room for at most 250.
size_t SpillReader::reserve_for(uint64_t count, uint64_t cap, uint64_t min_bytes) const noexcept {
  return static_cast<size_t>(std::min({count, cap, bytes_left() / min_bytes}));
}

Result<void> SpillReader::advance() {
  // Members have no length prefix as a group, so skipping unread ones would make the next key
  // length start in the middle of a record.
  if (head_ && head_->left > 0) return fail(error::Kind::Value, "index build: run record not read completely");
  // Past the end marker: nothing more to read.
  if (done_) return {};
  ORV_ASSIGN(uint64_t klen, vu64());
  if (klen > 0) {
    // Compared in 64 bits before the length is narrowed to size_t and before anything is allocated
    // for it.
    if (klen > bytes_left()) return fail(run_damaged("truncated"));
    RunHead h;
    ORV_ASSIGN(auto key, take(static_cast<size_t>(klen)));
    // The key is copied out before the kind is read, because that read may move the buffer under
    // the span.
    h.key.assign(key.begin(), key.end());
    ORV_ASSIGN(auto kind, take(1));
    if (kind[0] > 2) return fail(run_damaged("kind"));
    h.kind = static_cast<Bucket::Kind>(kind[0]);
    ORV_ASSIGN(h.left, vu64());
    ++entries_;
    head_ = std::move(h);
    return {};
  }
  ORV_ASSIGN(auto total_bytes, take(8));
  // Decoded at once, as the `fill` below may invalidate the span.
  const uint64_t total = format::get_u64(total_bytes.data());
  // Taken after the end marker and the total, both of which the CRC covers. The stored value is
  // then read with `fill`, not `take`, to keep it out of its own sum.
  const uint32_t computed = crc_;
  ORV_TRY(fill(4));
  const uint32_t stored = format::get_u32(buf_.data() + rpos_);
  // The writer ends every run with its check; bytes behind it mean the run's
  // extent is not the one written.
  if (stored != computed || total != entries_ || bytes_left() != 4) return fail(run_damaged("count/CRC"));
  // An empty head tells callers that the run has ended; `done_` makes further calls succeed
  // without reading.
  head_.reset();
  done_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
  rpos_ = 0;
  return {};
}

Result<std::optional<RunEntry>> SpillReader::next_entry() {
  // Empty both at the end of a record and at the end of the run. The reader does not go to the
  // next record by itself; the caller must call `advance`.
  if (!head_ || head_->left == 0) return std::optional<RunEntry>{};
  RunHead& h = *head_;
  std::optional<RunEntry> out;
  switch (h.kind) {
    case Bucket::Kind::UList: {
      ORV_ASSIGN(Nat d, vu());
      // The running sum lives in the record's head, so it starts afresh with each record and lasts
      // across calls.
      h.last_u = Nat::add(h.last_u, d);
      out = RunEntry(std::in_place_type<Nat>, h.last_u);
      break;
    }
    case Bucket::Kind::TermPostings: {
      textindex::FtPosting p;
      ORV_ASSIGN(p.u, vu());
      ORV_ASSIGN(uint64_t n, vu64());
      p.positions.reserve(reserve_for(n, kPositionsReserve, 1));
      for (uint64_t i = 0; i < n; ++i) {
        ORV_ASSIGN(uint64_t pos, vu64());
        p.positions.push_back(pos);
      }
      out = RunEntry(std::move(p));
      break;
    }
    case Bucket::Kind::DocLengths: {
      ORV_ASSIGN(Nat u, vu());
      ORV_ASSIGN(uint64_t len, vu64());
      out = RunEntry(std::in_place_type<textindex::DocLength>, std::move(u), len);
      break;
    }
  }
  --h.left;
  return out;
}

Result<Bucket> SpillReader::take_bucket() {
  // Takes the members not yet read, which is the whole record only if `next_entry` was not called
  // on it before. The head stays in place with nothing left, so `advance` must follow.
  if (!head_) return fail(error::Kind::Value, "index build: no run record");
  Bucket b = Bucket::of_kind(head_->kind);
  if (TermPostings* tp = b.term_postings()) {
    // Straight into the packed list, the positions through one buffer.
    std::vector<uint64_t> positions;
    while (head_->left > 0) {
      ORV_ASSIGN(Nat u, vu());
      ORV_ASSIGN(uint64_t n, vu64());
      positions.clear();
      positions.reserve(reserve_for(n, kPositionsReserve, 1));
      for (uint64_t i = 0; i < n; ++i) {
        ORV_ASSIGN(uint64_t pos, vu64());
        positions.push_back(pos);
      }
      tp->push(u, positions);
      // This path bypasses `next_entry`, so it has to count down itself; otherwise `advance` would
      // refuse to go on.
      --head_->left;
    }
    return b;
  }
  // Each length takes at least two bytes, so a damaged count claims no
  // more than the run can hold.
  if (DocLengths* dl = b.doc_lengths())
    dl->reserve(reserve_for(head_->left, kListReserve, 2));
  for (;;) {
    ORV_ASSIGN(auto e, next_entry());
    if (!e) break;
    if (UList* l = b.ulist())
      ORV_TRY(l->push(std::get<Nat>(*e)));
    else
      b.doc_lengths()->push_back(std::get<textindex::DocLength>(std::move(*e)));
  }
  return b;
}

// Decodes and discards the remaining records instead of jumping to the end, since the final count
// and CRC can be checked only after every byte has passed through.
Result<void> SpillReader::drain() {
  while (head_) {
    for (;;) {
      ORV_ASSIGN(auto e, next_entry());
      if (!e) break;
    }
    ORV_TRY(advance());
  }
  return {};
}

// ---- merge_buckets ---------------------------------------------------------

namespace {

// Turns a failed allocation into a Memory error the build can return. A length beyond what the
// vector can ever hold is reported with SIZE_MAX as its count.
template <class T>
Result<ListVec<T>> reserved(size_t n) {
  ListVec<T> out;
  try {
    out.reserve(n);
  } catch (const std::bad_alloc&) {
    return fail(error::Kind::Memory, "index build: " + index::alloc_failure_text(n, sizeof(T)));
  } catch (const std::length_error&) {
    return fail(error::Kind::Memory, "index build: " + index::alloc_failure_text(SIZE_MAX, sizeof(T)));
  }
  return out;
}

// T must be wide enough for every source, and no source may be Big: the visitor skips such a list
// without an error. `merge_buckets` picks T accordingly.
template <class T>
Result<Bucket> join_small(std::vector<Bucket>& buckets, size_t total) {
  ORV_ASSIGN(ListVec<T> out, reserved<T>(total));
  for (Bucket& b : buckets)
    std::visit(
        [&](auto& l) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(l)>, UList::Big>)
            out.insert(out.end(), l.items.begin(), l.items.end());
        },
        b.ulist()->rep);
  // Duplicates survive: {3, 9} and {3, 7} give {3, 3, 7, 9}. Stability does not matter, as equal
  // numbers cannot be told apart.
  std::sort(out.begin(), out.end());
  UList ul;
  if constexpr (std::is_same_v<T, uint32_t>)
    ul.rep = UList::U32{std::move(out)};
  else
    ul.rep = UList::U64{std::move(out)};
  return Bucket{std::move(ul)};
}

// Used as soon as one source is Big; narrower lists are widened to Nat, and the Nats of Big
// sources are moved out, leaving those sources spent.
Result<Bucket> join_big(std::vector<Bucket>& buckets, size_t total) {
  ORV_ASSIGN(ListVec<Nat> out, reserved<Nat>(total));
  for (Bucket& b : buckets)
    std::visit(
        [&](auto& l) {
          if constexpr (std::is_same_v<std::decay_t<decltype(l)>, UList::Big>)
            for (Nat& u : l.items) out.push_back(std::move(u));
          else
            for (auto u : l.items) out.emplace_back(uint64_t{u});
        },
        b.ulist()->rep);
  std::sort(out.begin(), out.end(), [](const Nat& a, const Nat& b) { return Nat::cmp(a, b) < 0; });
  UList ul;
  ul.rep = UList::Big{std::move(out)};
  return Bucket{std::move(ul)};
}

const Nat& doc_of(const textindex::DocLength& d) { return d.first; }

// Joins documents in source order and sorts them stably by document u.
template <class List, class Get>
Bucket join_docs(std::vector<Bucket>& buckets, size_t total, Get get) {
  List out;
  out.reserve(total);
  for (Bucket& b : buckets) {
    List& l = *get(b);
    std::move(l.begin(), l.end(), std::back_inserter(out));
  }
  // Entries for the same document keep the order of their source buckets, so the order in which
  // the caller passes them is part of the result.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return Nat::cmp(doc_of(a), doc_of(b)) < 0; });
  return Bucket{std::move(out)};
}

}  // namespace

Result<Bucket> merge_buckets(std::vector<Bucket> buckets) {
  if (buckets.empty()) return fail(error::Kind::Value, "index build: no bucket to merge");
  // A lone bucket is returned untouched, without the sorting that the joined ones get.
  if (buckets.size() == 1) return std::move(buckets.front());
  const Bucket::Kind kind = buckets.front().kind();
  size_t total = 0;
  bool all32 = true, any_big = false;
  for (const Bucket& b : buckets) {
    if (b.kind() != kind) return fail(error::Kind::Value, "index build: one key with different posting kinds");
    total += static_cast<size_t>(list_size(b));
    if (const UList* l = b.ulist()) {
      all32 = all32 && std::holds_alternative<UList::U32>(l->rep);
      any_big = any_big || std::holds_alternative<UList::Big>(l->rep);
    }
  }
  switch (kind) {
    case Bucket::Kind::UList:
      // The result takes the widest form among the sources and no wider: U32 lists alone stay U32,
      // one U64 among them gives U64, one Big gives Big.
      if (all32) return join_small<uint32_t>(buckets, total);
      if (!any_big) return join_small<uint64_t>(buckets, total);
      return join_big(buckets, total);
    case Bucket::Kind::TermPostings: {
      TermPostings out;
      // Lists are appended in source order first and sorted once at the end, not merged pair by
      // pair.
      for (Bucket& b : buckets) out.append(*b.term_postings());
      out.sort();
      return Bucket{std::move(out)};
    }
    case Bucket::Kind::DocLengths:
      return join_docs<DocLengths>(buckets, total, [](Bucket& b) { return b.doc_lengths(); });
  }
  return fail(error::Kind::Value, "index build: one key with different posting kinds");
}

}  // namespace orvdb::db::idxspill
