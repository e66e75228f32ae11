#include "engine/index/merge.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <string>
#include <variant>

#include "engine/index/doclen.h"
#include "engine/index/payload_codec.h"
#include "engine/index/persist.h"
#include "engine/index/page_deflate.h"
#include "engine/index/posting_codec.h"
#include "engine/index/read_ahead.h"
#include "engine/index/secindex_key.h"
#include "engine/index/sectree.h"
#include "engine/index/state.h"
#include "engine/limiter/job.h"
#include "engine/storage/format.h"
#include "engine/storage/zlib_codec.h"
#include "engine/value/varint.h"

namespace orvdb::db::index {

using ixmaint::FtOv;
using ixmaint::KeyMap;
using ixmaint::URange;
using nat::Nat;
using textindex::FtPosting;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kU32Max = 0xffffffffull;

int codec_rank(uint8_t c) noexcept { return c == kCodecU32 ? 0 : c == kCodecU64 ? 1 : 2; }

bool same_key(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  return secindex::cmp_keys(a, b) == 0;
}

// The changed ranges as 64-bit bounds, for fixed-width postings: a range
// that starts past 2^64 - 1 holds none of their u.
using Range64 = std::pair<uint64_t, uint64_t>;
std::vector<Range64> narrow_ranges(std::span<const URange> ranges) {
  std::vector<Range64> out;
  out.reserve(ranges.size());
  for (const URange& r : ranges) {
    const std::optional<uint64_t> a = r.first.to_u64();
    if (!a) break;
    const std::optional<uint64_t> b = r.second.to_u64();
    out.emplace_back(*a, b ? *b : UINT64_MAX);
  }
  return out;
}

// Whether a changed range meets [first, last].
bool touches(std::span<const Range64> ranges, uint64_t first, uint64_t last) noexcept {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), first,
                             [](const Range64& r, uint64_t u) { return r.second < u; });
  return it != ranges.end() && it->first <= last;
}

bool in_ranges(std::span<const URange> ranges, const Nat& u) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), u,
                             [](const URange& r, const Nat& x) { return Nat::cmp(r.second, x) < 0; });
  return it != ranges.end() && Nat::cmp(it->first, u) <= 0;
}

// Whether a u lies in a changed range. Asked for every document of every
// posting, so a bitmap over the ranges' span answers when that span is
// small enough (it is for the usual lane), a search otherwise.
class ChangedU {
 public:
  explicit ChangedU(std::span<const URange> ranges) : ranges_(ranges), narrow_(narrow_ranges(ranges)) {
    if (narrow_.empty() || narrow_.back().second - narrow_.front().first >= kMaxBits) return;
    lo_ = narrow_.front().first;
    span_ = narrow_.back().second - lo_ + 1;
    bits_.assign(static_cast<size_t>((span_ + 63) / 64), 0);
    for (const Range64& r : narrow_)
      for (uint64_t i = r.first - lo_; i <= r.second - lo_; ++i) bits_[i >> 6] |= uint64_t{1} << (i & 63);
  }

  // Whether a changed range meets [first, last]: the bitmap's words for a
  // short span, a search otherwise.
  bool meets(uint64_t first, uint64_t last) const {
    if (bits_.empty() || last - first >= kScanBits) return touches(narrow_, first, last);
    const uint64_t top = lo_ + span_ - 1;
    if (last < lo_ || first > top) return false;
    const uint64_t a = std::max(first, lo_) - lo_;
    const uint64_t b = std::min(last, top) - lo_;
    for (uint64_t w = a >> 6; w <= b >> 6; ++w) {
      uint64_t word = bits_[w];
      if (w == a >> 6) word &= ~uint64_t{0} << (a & 63);
      if (w == b >> 6 && (b & 63) != 63) word &= (uint64_t{1} << ((b & 63) + 1)) - 1;
      if (word != 0) return true;
    }
    return false;
  }

  // The same for a u below 2^64.
  bool holds(uint64_t v) const {
    if (bits_.empty()) return touches(narrow_, v, v);
    if (v < lo_ || v - lo_ >= span_) return false;
    const uint64_t i = v - lo_;
    return (bits_[i >> 6] >> (i & 63)) & 1;
  }

  // The first changed u past `v`, which is not changed itself (UINT64_MAX
  // when there is none): the bitmap's next words, else a search.
  uint64_t next_after(uint64_t v) const {
    if (!bits_.empty()) {
      if (v < lo_) return lo_;
      if (v - lo_ >= span_) return UINT64_MAX;
      const uint64_t i = v - lo_;
      const uint64_t w0 = i >> 6;
      const uint64_t words = bits_.size();
      for (uint64_t w = w0; w < words && w < w0 + kNextWords; ++w) {
        uint64_t word = bits_[w];
        if (w == w0) word &= ~uint64_t{0} << (i & 63);
        if (word != 0) return lo_ + (w << 6) + static_cast<uint64_t>(std::countr_zero(word));
      }
    }
    auto it =
        std::lower_bound(narrow_.begin(), narrow_.end(), v, [](const Range64& r, uint64_t u) { return r.second < u; });
    return it == narrow_.end() ? UINT64_MAX : std::max(it->first, v);
  }

  bool holds(const Nat& u) const {
    if (!u.is_small()) return in_ranges(ranges_, u);
    const uint64_t v = u.small();
    if (bits_.empty()) return touches(narrow_, v, v);
    if (v < lo_ || v - lo_ >= span_) return false;
    const uint64_t i = v - lo_;
    return (bits_[i >> 6] >> (i & 63)) & 1;
  }

 private:
  static constexpr uint64_t kMaxBits = uint64_t{1} << 24;  // 2 MiB
  static constexpr uint64_t kScanBits = 1024;
  static constexpr uint64_t kNextWords = 8;
  std::span<const URange> ranges_;
  std::vector<Range64> narrow_;
  std::vector<uint64_t> bits_;
  uint64_t lo_ = 0;
  uint64_t span_ = 0;
};

uint64_t get_le(const uint8_t* p, uint8_t width) noexcept {
  uint64_t u = 0;
  for (uint8_t b = 0; b < width; ++b) u |= uint64_t{p[b]} << (8 * b);
  return u;
}

Result<void> put_le(Bytes& out, uint64_t u, uint8_t width) {
  if (width == kCodecU32 && u > kU32Max) return fail(error::Kind::Value, "posting u exceeds the posting width");
  for (uint8_t b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>(u >> (8 * b)));
  return {};
}

// Ascending u as a posting at `width`: fixed-width bytes, or the generic
// encoding through a u list.
Result<EncodedBucket> encode_us(std::span<const Nat> us, uint8_t width) {
  EncodedBucket e;
  if (width == kCodecU32 || width == kCodecU64) {
    ORV_ASSIGN(std::vector<uint64_t> small, narrow_us(us));
    e.codec = width;
    e.payload.reserve(small.size() * width);
    for (uint64_t u : small) ORV_TRY(put_le(e.payload, u, width));
    return e;
  }
  Bucket b = Bucket::of_kind(Bucket::Kind::UList);
  for (const Nat& u : us) ORV_TRY(b.ulist()->push(u));
  return encode_bucket(b, width);
}

// A fixed-width posting with the u in changed ranges left out and `add`
// merged in, into `out`; returns how many u it holds. Runs of kept u are
// copied in one piece, their ends searched, not walked.
template <uint8_t W>
Result<uint64_t> merge_fixed(std::span<const uint8_t> raw, const ChangedU& changed, std::span<const uint64_t> add,
                             Bytes& out) {
  if (W == kCodecU32 && !add.empty() && add.back() > kU32Max)
    return fail(error::Kind::Value, "posting u exceeds the posting width");
  out.resize(raw.size() + add.size() * W);
  uint8_t* at = out.data();
  auto put = [&](uint64_t u) {
    for (uint8_t b = 0; b < W; ++b) at[b] = static_cast<uint8_t>(u >> (8 * b));
    at += W;
  };
  auto get = [&raw](size_t pos) {
    uint64_t u = 0;
    for (uint8_t b = 0; b < W; ++b) u |= uint64_t{raw[pos + b]} << (8 * b);
    return u;
  };
  // The first position from `pos` on whose u is not below `bound`
  // (galloping, then a binary search).
  auto run_end = [&](size_t pos, uint64_t bound) {
    const size_t count = raw.size() / W;
    size_t lo = pos / W;
    size_t hi = lo;
    for (size_t step = 1; hi < count && get(hi * W) < bound; step *= 2) {
      lo = hi + 1;
      hi = std::min(count, lo + step);
    }
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (get(mid * W) < bound) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo * W;
  };
  size_t j = 0;
  for (size_t pos = 0; pos < raw.size();) {
    const uint64_t u = get(pos);
    if (changed.holds(u)) {
      pos += W;
      continue;
    }
    for (; j < add.size() && add[j] < u; ++j) put(add[j]);
    if (j < add.size() && add[j] == u) ++j;
    // u and those after it below the next changed u and the next added u
    // are kept as they are.
    uint64_t bound = changed.next_after(u);
    if (j < add.size()) bound = std::min(bound, add[j]);
    const size_t end = u < bound ? run_end(pos + W, bound) : pos + W;
    std::memcpy(at, raw.data() + pos, end - pos);
    at += end - pos;
    pos = end;
  }
  for (; j < add.size(); ++j) put(add[j]);
  const size_t len = static_cast<size_t>(at - out.data());
  out.resize(len);
  return len / W;
}

// The new tree being written: every payload is metered before it is added.
struct Sink {
  Sink(Db& d, const MergeTarget& t)
      : db(d),
        writer(t.index_id, t.lane),
        meter(limiter::job::RIGID, limiter::job::JobPath::IndexBuild, t.limiter, limiter::job::kStepBytes) {
    writer.keep_pages([&d](uint64_t offset, secindex::SecPage page) {
      sec_page_store(d, offset, std::make_shared<const secindex::SecPage>(std::move(page)));
    });
  }

  // `stored`: the payload's stream from the old tree, kept as it is.
  Result<void> add(std::span<const uint8_t> key, uint64_t count, uint8_t codec, std::span<const uint8_t> payload,
                   std::span<const uint8_t> stored = {}) {
    ORV_TRY(meter.grow(payload.size()));
    return writer.add(db, key, count, codec, payload, stored);
  }

  // Closes the tree, appends and registers its root, flushes the storage.
  Result<void> install(const MergeTarget& t) {
    ORV_ASSIGN(ClosedTree tree, close_tree(db, std::move(writer), t.source, t.lane));
    if (tree.root.offset < format::kBlocksStart)
      return fail(error::Kind::Corruption, "invalid block offset " + std::to_string(tree.root.offset));
    ORV_TRY(parse_secondary_directory(db, tree.root));
    return db.storage.flush();
  }

  Db& db;
  secindex::SecWriter writer;
  limiter::job::Meter meter;
};

// Every entry of the registered tree, its pages left out of the page cache:
// the merge reads them once, and its tree replaces them.
Result<void> scan_old(Db& db, const MergeTarget& t, const EntryVisitor& visit) {
  const SecondaryMeta* found = secondary_meta(db, t.index_id, t.lane);
  if (!found) return {};
  const SecondaryMeta meta = *found;  // a copy: the merge registers its own root
  return sec_scan_meta(db, meta, std::nullopt, false, visit);
}

// A chunked fixed-width posting that gains `add` (all past its last u) at
// its end, written with its old stream extended. False when the stream
// cannot be extended; the caller then writes the posting anew.
Result<bool> append_fixed(Sink& sink, const secindex::SecEntry& p, const SecPayload& held,
                          std::span<const uint64_t> add, uint8_t width) {
  Bytes out;
  out.reserve(held.raw.size() + add.size() * width);
  out = held.raw;
  for (uint64_t u : add) ORV_TRY(put_le(out, u, width));
  const std::span<const uint8_t> tail = std::span<const uint8_t>(out).subspan(held.raw.size());
  std::optional<Bytes> z = zlib::append(held.stored, held.ends, held.raw, tail, secindex::kZlibLevel);
  if (!z) return false;
  ORV_TRY(sink.add(p.key, p.count + add.size(), width, out, *z));
  return true;
}

// A key only the overlay has (or whose persisted u all gave way to it).
Result<void> write_list(Sink& sink, std::span<const uint8_t> key, std::span<const Nat> us, uint8_t width) {
  if (us.empty()) return {};
  ORV_ASSIGN(EncodedBucket e, encode_us(us, width));
  return sink.add(key, us.size(), e.codec, e.payload);
}

// One pass of the ordinary merge at `width`. False (with `wider`) when a
// persisted entry is wider than `width`: the caller undoes the pass and
// runs it again at the wider width.
Result<bool> ordinary_pass(Db& db, const MergeTarget& t, const KeyMap& overlay, uint8_t width, uint8_t& wider) {
  Sink sink(db, t);
  const ChangedU changed(t.ranges);
  auto o = overlay.begin();
  bool restart = false;
  const std::vector<Nat> none;
  // Kept from entry to entry with their storage.
  SecPayload held;
  std::vector<uint64_t> add;
  Bytes out;

  auto visit = [&](const secindex::SecEntry& p) -> Result<bool> {
    for (; o != overlay.end() && secindex::cmp_keys(o->first, p.key) < 0; ++o)
      ORV_TRY(write_list(sink, o->first, o->second, width));
    const std::vector<Nat>* added = &none;
    if (o != overlay.end() && same_key(o->first, p.key)) {
      added = &o->second;
      ++o;
    }
    if (codec_rank(p.codec) > codec_rank(width)) {
      wider = wider_codec(width, p.codec);
      restart = true;
      return false;
    }
    if (p.codec == width && (width == kCodecU32 || width == kCodecU64)) {
      // An inline payload is read where the leaf holds it.
      held.raw.clear();
      held.stored.clear();
      std::span<const uint8_t> raw = p.location.payload;
      if (p.location.kind != secindex::SecLocation::Kind::Inline) {
        ORV_ASSIGN(held, sec_posting_payload(db, t.lane, p.location));
        raw = held.raw;
      }
      if (raw.size() % width != 0 || raw.size() / width != p.count)
        return fail(error::Kind::Corruption, "Posting count mismatch");
      if (raw.empty()) {
        // A posting without u: kept as it is unless the overlay lists u.
        if (added->empty()) ORV_TRY(sink.add(p.key, p.count, p.codec, raw));
        else ORV_TRY(write_list(sink, p.key, *added, width));
        return true;
      }
      const uint64_t first = get_le(raw.data(), width);
      const uint64_t last = get_le(raw.data() + raw.size() - width, width);
      const bool touched = changed.meets(first, last);
      if (added->empty() && !touched) {
        ORV_TRY(sink.add(p.key, p.count, p.codec, raw, held.stored));
        return true;
      }
      add.clear();
      if (!added->empty()) {
        ORV_ASSIGN(add, narrow_us(*added));
      }
      if (!add.empty() && !held.stored.empty() && add.front() > last && !touched) {
        // Only new u past its end: the old stream stays, the new u are
        // compressed behind it.
        ORV_ASSIGN(const bool appended, append_fixed(sink, p, held, add, width));
        if (appended) return true;
      }
      ORV_ASSIGN(const uint64_t count, width == kCodecU32 ? merge_fixed<kCodecU32>(raw, changed, add, out)
                                                          : merge_fixed<kCodecU64>(raw, changed, add, out));
      if (count > 0) ORV_TRY(sink.add(p.key, count, width, out));
      return true;
    }
    ORV_ASSIGN(std::vector<Nat> us, sec_posting_us(db, t.lane, p));
    const std::vector<Nat> merged = ixmaint::apply_overlay(us, t.ranges, *added);
    ORV_TRY(write_list(sink, p.key, merged, width));
    return true;
  };
  ORV_TRY(scan_old(db, t, visit));
  if (restart) return false;
  for (; o != overlay.end(); ++o) ORV_TRY(write_list(sink, o->first, o->second, width));
  ORV_TRY(sink.install(t));
  return true;
}

// Whether a changed range holds one of a posting's documents; when none
// does, `last` is its last document.
Result<bool> posting_touched(std::span<const uint8_t> raw, uint64_t count, const ChangedU& changed, Nat& last) {
  ORV_ASSIGN(textindex::FtPostingReader reader, textindex::FtPostingReader::open(raw, true, count));
  while (reader.more()) {
    ORV_TRY(reader.next());
    ORV_TRY(reader.skip_positions());
    if (changed.holds(reader.u())) return true;
    last = reader.u();
  }
  ORV_TRY(reader.finish());
  return false;
}

// The payload of a term after the merge and its count: the persisted
// documents outside the changed ranges, their records copied as they are,
// with the overlay's inserted in u order (an overlay document replaces a
// persisted one with its number).
Result<std::pair<Bytes, uint64_t>> merge_posting(std::span<const uint8_t> raw, uint64_t count,
                                                 const ChangedU& changed, std::span<const FtPosting> added) {
  auto corrupt = [](const error::Error& e) {
    return fail(error::Kind::Corruption, "FULLTEXT term payload corrupt: " + e.message());
  };
  auto opened = textindex::FtPostingReader::open(raw, true, count);
  if (!opened) return corrupt(opened.error());
  textindex::FtPostingReader& reader = *opened;
  Bytes records;
  records.reserve(raw.size());
  textindex::FtPostingEncoder enc(std::move(records), Nat());
  uint64_t n = 0;
  size_t j = 0;
  while (reader.more()) {
    if (auto read = reader.next(); !read) return corrupt(read.error());
    if (auto read = reader.skip_positions(); !read) return corrupt(read.error());
    const Nat& u = reader.u();
    if (changed.holds(u)) continue;
    for (; j < added.size() && Nat::cmp(added[j].u, u) < 0; ++j, ++n) ORV_TRY(enc.push(added[j].u, added[j].positions));
    if (j < added.size() && Nat::cmp(added[j].u, u) == 0) {
      ORV_TRY(enc.push(added[j].u, added[j].positions));
      ++j, ++n;
      continue;
    }
    ORV_TRY(enc.push_encoded(u, reader.record_positions()));
    ++n;
  }
  if (auto done = reader.finish(); !done) return corrupt(done.error());
  for (; j < added.size(); ++j, ++n) ORV_TRY(enc.push(added[j].u, added[j].positions));
  records = std::move(enc).finish();
  // The head (magic and count) goes before the records.
  Bytes payload(raw.begin(), raw.begin() + 4);
  payload.reserve(records.size() + 14);
  nat::put_vu64(payload, n);
  payload.insert(payload.end(), records.begin(), records.end());
  return std::pair{std::move(payload), n};
}

Result<void> write_postings(Sink& sink, std::span<const uint8_t> key, std::span<const FtPosting> ps) {
  if (ps.empty()) return {};
  ORV_ASSIGN(Bytes payload, textindex::encode_fulltext_posting(ps));
  return sink.add(key, ps.size(), kCodecFtPosting, payload);
}

// The merged document lengths: the persisted ones outside the changed
// ranges with the overlay's, in u order, cut into segments.
Result<void> merged_lengths(Db& db, const MergeTarget& t, const FtOv& overlay, DoclenOut& out) {
  auto o = overlay.doc_lengths.begin();
  const ChangedU changed(t.ranges);
  auto visit = [&](const secindex::SecEntry& e, const Nat& last) -> Result<bool> {
    ORV_ASSIGN(SharedDocLenSeg seg, doclen_segment(db, t.index_id, t.lane, e, last, false));
    for (size_t i = 0; i < seg->us.size(); ++i) {
      const Nat& u = seg->us[i];
      for (; o != overlay.doc_lengths.end() && Nat::cmp(o->first, u) < 0; ++o) ORV_TRY(out.push(*o));
      if (o != overlay.doc_lengths.end() && Nat::cmp(o->first, u) == 0) continue;  // the overlay's count wins
      if (changed.holds(u)) continue;
      ORV_TRY(out.push({u, seg->lens[i]}));
    }
    return true;
  };
  ORV_TRY(doclen_scan(db, t.index_id, t.lane, std::nullopt, visit));
  for (; o != overlay.doc_lengths.end(); ++o) ORV_TRY(out.push(*o));
  return {};
}

// A term posting of the old tree read ahead: a helper inflates its stream
// and walks its documents while the merge writes the entries before it.
struct AheadJob {
  std::vector<uint8_t> stored;  // its stream, read on the merge's thread
  uint64_t count = 0;
  Result<SecPayload> payload = SecPayload{};  // a read error stays here, not inflated
  Result<bool> touched = false;                // as `posting_touched` answers
  Nat last;
};

// How far the read-ahead runs before the merge waits for it: streams held
// (the payloads inflated from them are a few times larger) and entries.
constexpr uint64_t kAheadBytes = 1u << 20;
constexpr size_t kAheadEntries = 1024;

Result<void> fulltext_pass(Db& db, const MergeTarget& t, const FtOv& overlay) {
  ORV_ASSIGN(const DoclenSource src, doclen_source(db, t.index_id, t.lane));
  if (!std::holds_alternative<DoclenSource::Segmented>(src.v))
    return fail(error::Kind::Corruption, "FULLTEXT merge needs the document-length summary");
  // The summary comes before the segments and counts them all: the lengths
  // are merged first.
  DoclenOut lengths;
  ORV_TRY(merged_lengths(db, t, overlay, lengths));

  ORV_ASSIGN(const Bytes summary_key, secindex::encode_key_vec(val::Val(std::string(kDoclenKey))));
  ORV_ASSIGN(const std::vector<TermPair> terms, overlay_term_pairs(overlay));
  Sink sink(db, t);
  const ChangedU changed(t.ranges);
  size_t o = 0;
  bool summary_written = false;
  auto corrupt = [](const error::Error& e) {
    return fail(error::Kind::Corruption, "FULLTEXT term payload corrupt: " + e.message());
  };

  // One entry of the old tree, in key order; `job` holds a chunked term
  // posting read ahead.
  auto merge_entry = [&](const secindex::SecEntry& p, AheadJob* job) -> Result<void> {
    for (; o < terms.size() && secindex::cmp_keys(terms[o].first, p.key) < 0; ++o)
      ORV_TRY(write_postings(sink, terms[o].first, *terms[o].second));
    if (p.codec == kCodecFtSegment) return {};  // replaced by the new segments
    if (same_key(p.key, summary_key)) {
      if (p.codec != kCodecFtSummary)
        return fail(error::Kind::Corruption, "FULLTEXT merge needs the document-length summary");
      ORV_TRY(lengths.write(db, sink.writer, summary_key, &sink.meter));
      summary_written = true;
      return {};
    }
    if (p.codec != kCodecFtPosting) return fail(error::Kind::Corruption, "FULLTEXT term has wrong payload codec");
    SecPayload inline_held;
    Nat inline_last;
    Result<bool> walked = false;
    if (job) {
      if (!job->payload) return fail(std::move(job->payload).error());
      walked = std::move(job->touched);
    } else {
      ORV_ASSIGN(inline_held, sec_posting_payload(db, t.lane, p.location));
      walked = posting_touched(inline_held.raw, p.count, changed, inline_last);
    }
    const SecPayload& held = job ? *job->payload : inline_held;
    const Nat& last = job ? job->last : inline_last;
    const Bytes& raw = held.raw;
    // Most terms keep their posting: their documents are walked and
    // checked, and only one that changed makes the posting rewritten.
    if (!walked) return corrupt(walked.error());
    const bool touched = *walked;
    const std::vector<FtPosting>* added = nullptr;
    if (o < terms.size() && same_key(terms[o].first, p.key)) added = terms[o++].second;
    if ((!added || added->empty()) && !touched) {
      ORV_TRY(sink.add(p.key, p.count, kCodecFtPosting, raw, held.stored));
      return {};
    }
    if (!touched && Nat::cmp(added->front().u, last) > 0) {
      // Only new documents past its last: its records are copied as they are.
      ORV_ASSIGN(Bytes payload, textindex::extend_fulltext_posting(raw, last, *added));
      ORV_TRY(sink.add(p.key, p.count + added->size(), kCodecFtPosting, payload));
      return {};
    }
    auto merged = merge_posting(raw, p.count, changed,
                                added ? std::span<const FtPosting>(*added) : std::span<const FtPosting>());
    if (!merged) return fail(std::move(merged).error());
    if (merged->second > 0) ORV_TRY(sink.add(p.key, merged->second, kCodecFtPosting, merged->first));
    return {};
  };

  // Chunked term postings are inflated and walked ahead on a helper (one
  // keeps ahead; the writer's compression helpers run beside it), the
  // entries waiting here in order until theirs is back. Declared after
  // `changed`, which the helper reads, so that it is stopped first.
  ReadAhead<AheadJob> ahead(std::min(1u, secindex::PageDeflater::default_helpers()), [&changed](AheadJob& job) {
    if (!job.payload) return;
    job.payload = sec_inflate_stored(std::move(job.stored));
    if (job.payload) job.touched = posting_touched(job.payload->raw, job.count, changed, job.last);
  });
  struct Waiting {
    secindex::SecEntry entry;
    bool ahead = false;
    uint64_t bytes = 0;  // of its stream
  };
  std::deque<Waiting> waiting;
  uint64_t ahead_bytes = 0;
  bool merge_failed = false;
  // Merges the waiting entries whose postings are back (all with `all`,
  // or while the read-ahead holds its bound).
  auto release = [&](bool all) -> Result<void> {
    while (!waiting.empty()) {
      Waiting& w = waiting.front();
      if (!w.ahead) {
        ORV_TRY(merge_entry(w.entry, nullptr));
      } else {
        const bool wait = all || ahead_bytes >= kAheadBytes || waiting.size() >= kAheadEntries;
        if (!wait && !ahead.front_done()) break;
        ORV_ASSIGN(AheadJob job, ahead.take());
        ahead_bytes -= w.bytes;
        ORV_TRY(merge_entry(w.entry, &job));
      }
      waiting.pop_front();
    }
    return {};
  };

  auto visit = [&](const secindex::SecEntry& p) -> Result<bool> {
    Waiting w{p, false, 0};
    if (p.codec == kCodecFtPosting && p.location.kind == secindex::SecLocation::Kind::Chunk) {
      AheadJob job;
      job.count = p.count;
      if (auto stored = sec_posting_stored(db, t.lane, p.location)) {
        job.stored = std::move(*stored);
      } else {
        job.payload = fail(std::move(stored).error());  // reported when its entry's turn comes
      }
      w.ahead = true;
      w.bytes = job.stored.size();
      ahead_bytes += w.bytes;
      ahead.put(std::move(job));
    }
    waiting.push_back(std::move(w));
    if (auto done = release(false); !done) {
      merge_failed = true;
      return fail(std::move(done).error());
    }
    return true;
  };
  const Result<void> scanned = scan_old(db, t, visit);
  if (merge_failed) return scanned;
  // The entries met before a fault of the walk are merged first, so that
  // their own faults come first.
  ORV_TRY(release(true));
  ORV_TRY(scanned);
  for (; o < terms.size(); ++o) ORV_TRY(write_postings(sink, terms[o].first, *terms[o].second));
  if (!summary_written) return fail(error::Kind::Corruption, "FULLTEXT merge needs the document-length summary");
  return sink.install(t);
}

}  // namespace

Result<std::vector<uint64_t>> narrow_us(std::span<const Nat> us) {
  std::vector<uint64_t> out;
  out.reserve(us.size());
  for (const Nat& u : us) {
    const std::optional<uint64_t> small = u.to_u64();
    if (!small) return fail(error::Kind::Corruption, "overlay u wider than the posting");
    out.push_back(*small);
  }
  return out;
}

uint8_t wider_codec(uint8_t a, uint8_t b) noexcept {
  if (codec_rank(a) == 2) return a;
  if (codec_rank(b) == 2) return kCodecBigU;
  return codec_rank(a) >= codec_rank(b) ? a : b;
}

uint8_t merge_width(const std::optional<Nat>& lane_max_u, const KeyMap& overlay) {
  const Nat* largest = lane_max_u ? &*lane_max_u : nullptr;
  for (const auto& [key, us] : overlay)
    if (!us.empty() && (!largest || Nat::cmp(us.back(), *largest) > 0)) largest = &us.back();
  if (!largest) return kCodecU32;
  const std::optional<uint64_t> small = largest->to_u64();
  if (!small) return kCodecBigU;
  return *small <= kU32Max ? kCodecU32 : kCodecU64;
}

Result<std::vector<TermPair>> overlay_term_pairs(const FtOv& ft) {
  std::vector<TermPair> out;
  out.reserve(ft.terms.size());
  for (const auto& [term, postings] : ft.terms) {
    ORV_ASSIGN(Bytes key, secindex::encode_key_vec(val::Val(term)));
    out.emplace_back(std::move(key), &postings);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TermPair& a, const TermPair& b) { return secindex::cmp_keys(a.first, b.first) < 0; });
  return out;
}

Result<void> ixm_merge_rebuild(Db& db, const MergeTarget& t, const KeyMap& overlay, uint8_t width) {
  return db.write_scope([&]() -> Result<void> {
    uint8_t w = width;
    // The width only widens, so at most two passes are undone.
    for (;;) {
      const Mark m = db.mark();
      uint8_t wider = w;
      ORV_ASSIGN(const bool done, ordinary_pass(db, t, overlay, w, wider));
      if (done) return {};
      db.undo_to_mark(m);
      if (db.state_unclear) return fail(error::Error::orvdb("index merge could not undo a pass"));
      w = wider;
    }
  });
}

Result<void> ixm_merge_rebuild_fulltext(Db& db, const MergeTarget& t, const FtOv& overlay) {
  return db.write_scope([&]() -> Result<void> { return fulltext_pass(db, t, overlay); });
}

Result<bool> ixm_try_merge(Db& db, uint64_t index_id, uint8_t lane) {
  auto def = db.indexes.find(index_id);
  if (def == db.indexes.end() || !secondary_meta(db, index_id, lane)) return false;
  const State& st = state(db);
  auto built = st.index_built.find({index_id, lane});
  if (built == st.index_built.end()) return false;
  const uint64_t base = built->second;
  ORV_ASSIGN(const ixmaint::OverlayPtr ov, ixmaint::ixm_overlay(db, index_id, lane));
  if (!ov) return false;
  const nat::Nat& realm = def->second.realm_id;
  const uint64_t upto = ixmaint::lane_data_max(db, realm, lane);
  if (ov->upto_block != upto || ov->base_block != base) return false;

  MergeTarget t;
  t.index_id = index_id;
  t.lane = lane;
  t.ranges = ov->ranges;
  t.source = upto;
  if (def->second.kind == schema::IndexDef::FULLTEXT) {
    auto ft = ov->fulltext.find(index_id);
    if (ft == ov->fulltext.end()) return false;
    ORV_ASSIGN(const DoclenSource src, doclen_source(db, index_id, lane));
    if (!std::holds_alternative<DoclenSource::Segmented>(src.v)) return false;
    ORV_TRY(ixm_merge_rebuild_fulltext(db, t, ft->second));
    return true;
  }
  auto entries = ov->entries.find(index_id);
  if (entries == ov->entries.end()) return false;
  std::optional<Nat> lane_max;
  if (auto mu = db.lane_max_u.find(LaneKey{realm, lane}); mu != db.lane_max_u.end()) lane_max = mu->second;
  ORV_TRY(ixm_merge_rebuild(db, t, entries->second, merge_width(lane_max, entries->second)));
  return true;
}

}  // namespace orvdb::db::index
