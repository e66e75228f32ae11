/*
 * Turns posting lists and document token counts into compact byte payloads and back, and maps
 * document numbers to ordered tree keys. Document numbers and positions are stored as gaps from
 * the one before, starting from zero, so a record can be read only after those before it, or from
 * a saved point that holds the previous document. The one-shot decoders run through shared loops,
 * while FtPostingReader walks the same posting layout a record at a time. check_fulltext_posting
 * makes one full pass and saves such points, which skip_before finds and jump restores. Document
 * lengths are first cut by DoclenSegmenter, and each segment can then be encoded on its own.
 */
#include "engine/index/ftformat.h"

#include <algorithm>
#include <cstring>

#include "engine/value/crypto.h"
#include "engine/value/varint.h"

namespace orvdb::textindex {

namespace {

using nat::Nat;

constexpr uint8_t kFtp1[4] = {'F', 'T', 'P', '1'};
constexpr uint8_t kFtd1[4] = {'F', 'T', 'D', '1'};
constexpr uint8_t kFts1[4] = {'F', 'T', 'S', '1'};

static_assert(kDoclenBaseKey.size() == 32);
// The part of a segment key that has the same size for every document: base key, the 0x01 byte and
// eight length digits, 41 bytes in all. The assertion above ties the literal 32 to the real base
// key.
constexpr size_t kSegmentKeyFixed = 32 + 1 + 8;

unexpected<error::Error> ft_fail(const char* msg) { return fail(error::Kind::IndexConfig, msg); }

bool has_magic(std::span<const uint8_t> bytes, const uint8_t (&magic)[4]) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

// A fresh payload holding its magic (assign, not insert: g++ 12 warns
// falsely about inserting into an empty vector).
std::vector<uint8_t> start_payload(const uint8_t (&magic)[4]) { return std::vector<uint8_t>(magic, magic + 4); }

// A record takes at least two bytes (a u delta and a count).
uint64_t record_room(std::span<const uint8_t> bytes, size_t pos) { return (bytes.size() - pos) / 2; }

// Counts the bytes of a varint at seven bits each without writing it: 127 takes one byte, 128
// takes two. DoclenSegmenter::push relies on this matching what the encoder writes.
size_t vu_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t vu_len(const Nat& v) {
  if (v.is_small()) return vu_len(v.small());
  // Rounds the bit length up to whole groups of seven: 65 bits give 71 / 7 = 10 bytes.
  return (v.big_ptr()->bit_length() + 6) / 7;
}

// A one-byte varint (most counts and position gaps) read in place; false
// leaves the rest to take_u64.
inline bool take_one_byte(std::span<const uint8_t> bytes, size_t& pos, uint64_t& v) {
  // A byte of 0x80 or more has the continuation bit set, so the number goes on. The end of the
  // input also gives false, which lets take_u64 report the error; pos has not moved in either
  // case.
  if (pos >= bytes.size() || bytes[pos] >= 0x80) return false;
  v = bytes[pos++];
  return true;
}

// The k positions of one record after its count; `keep` null drops them
// after checking.
Result<void> read_position_gaps(std::span<const uint8_t> bytes, size_t& pos, uint64_t k, std::vector<uint64_t>* keep) {
  if (k == 0) return {};
  // The count comes from the payload and may be far too large. Each position takes at least one
  // byte, so the bytes left are a bound as well as the fixed cap.
  if (keep) keep->reserve(std::min<uint64_t>({k, kMaxPositionReserve, bytes.size() - pos}));
  uint64_t p = 0;
  if (!take_one_byte(bytes, pos, p)) {
    ORV_ASSIGN(p, take_u64(bytes, pos));
  }
  if (keep) keep->push_back(p);
  for (uint64_t i = 1; i < k; ++i) {
    uint64_t d = 0;
    if (!take_one_byte(bytes, pos, d)) {
      ORV_ASSIGN(d, take_u64(bytes, pos));
    }
    // The gaps may each fit 64 bits while their sum does not, so the running position is checked
    // at every step.
    if (__builtin_add_overflow(p, d, &p)) return ft_fail("FULLTEXT position too large");
    if (keep) keep->push_back(p);
  }
  return {};
}

// The positions of one record, count first.
Result<void> read_positions(std::span<const uint8_t> bytes, size_t& pos, std::vector<uint64_t>* keep) {
  uint64_t k = 0;
  if (!take_one_byte(bytes, pos, k)) {
    ORV_ASSIGN(k, take_u64(bytes, pos));
  }
  return read_position_gaps(bytes, pos, k, keep);
}

// Reads an FTP1 payload; `want` decides per document whether its positions
// are kept.
template <class Want>
Result<std::vector<FtPosting>> decode_posting(std::span<const uint8_t> bytes, bool check, uint64_t expected,
                                              uint64_t reserve_cap, Want&& want) {
  if (!has_magic(bytes, kFtp1)) return ft_fail("FULLTEXT posting magic is wrong");
  size_t pos = 4;
  ORV_ASSIGN(uint64_t n, take_u64(bytes, pos));
  if (check && n != expected) return ft_fail("FULLTEXT posting count mismatch");
  std::vector<FtPosting> out;
  // The smallest bound wins, so a huge stored count cannot force a huge allocation. This only
  // sizes the first reservation; the vector still grows if more records are kept.
  out.reserve(std::min({n, reserve_cap, kMaxPostingReserve, record_room(bytes, pos)}));
  Nat u;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t gap = 0;
    if (take_one_byte(bytes, pos, gap)) {
      // Gaps add up from zero, so the first one is the document number itself: documents 5 and 9
      // are stored as 5 and 4. The sum is a Nat because document numbers may pass 64 bits.
      u = Nat::add_u64(u, gap);
    } else {
      ORV_ASSIGN(Nat delta, nat::get_vu(bytes, pos));
      u = Nat::add(u, delta);
    }
    if (want(u)) {
      FtPosting p{u, {}};
      ORV_TRY(read_positions(bytes, pos, &p.positions));
      out.push_back(std::move(p));
    } else {
      // A record does not store its byte length, so an unwanted one must still be read through to
      // find where the next begins.
      ORV_TRY(read_positions(bytes, pos, nullptr));
    }
  }
  if (pos != bytes.size()) return ft_fail("FULLTEXT posting has trailing bytes");
  return out;
}

// Reads an FTD1 payload: `reserve` gets the number of records the bytes can
// hold at most, `sink` each (u, count). Gives the stored count and total.
template <class Reserve, class Sink>
Result<std::pair<uint64_t, uint64_t>> decode_lengths(std::span<const uint8_t> bytes, bool check,
                                                     uint64_t expected, bool strict, Reserve&& reserve,
                                                     Sink&& sink) {
  if (!has_magic(bytes, kFtd1)) return ft_fail("FULLTEXT document lengths magic is wrong");
  size_t pos = 4;
  ORV_ASSIGN(uint64_t n, take_u64(bytes, pos));
  ORV_ASSIGN(uint64_t total, take_u64(bytes, pos));
  if (check && n != expected) return ft_fail("FULLTEXT document count mismatch");
  // Runs after the count check and before the first sink call, so a sink may rely on the room
  // being reserved.
  reserve(std::min<uint64_t>(n, record_room(bytes, pos)));
  Nat u;
  // Up to 2^64 - 1 counts of 64 bits each fit in 128 bits, so the sum cannot wrap round and match
  // the stored total by accident.
  unsigned __int128 sum = 0;
  for (uint64_t i = 0; i < n; ++i) {
    ORV_ASSIGN(Nat delta, nat::get_vu(bytes, pos));
    // The first record is exempt because its delta is measured from zero, so document 0 is
    // accepted here. From the second record on, a zero delta means a repeated document.
    if (strict && i > 0 && delta == Nat(0))
      return ft_fail("FULLTEXT document lengths must have strictly ascending u");
    u = Nat::add(u, delta);
    ORV_ASSIGN(uint64_t count, take_u64(bytes, pos));
    sum += count;
    sink(u, count);
  }
  if (pos != bytes.size()) return ft_fail("FULLTEXT document lengths have trailing bytes");
  if (sum != total) return ft_fail("FULLTEXT total_tokens mismatch");
  return std::pair{n, total};
}

// Big-endian bytes of u without leading zeros (none for 0).
std::vector<uint8_t> be_bytes(const Nat& u) {
  std::vector<uint8_t> out;
  auto put_word = [&](uint64_t w, bool top) {
    for (int s = 56; s >= 0; s -= 8) {
      auto b = static_cast<uint8_t>(w >> s);
      // Only zeros ahead of the first non-zero byte are dropped; once out holds a byte, later
      // zeros are kept. So 258 gives 01 02 and 256 gives 01 00.
      if (top && out.empty() && b == 0) continue;
      out.push_back(b);
    }
  };
  if (u.is_small()) {
    put_word(u.small(), true);
    return out;
  }
  const big::BigInt& b = *u.big_ptr();
  // Limbs are stored lowest first, so they are walked backwards. Those below the top one must give
  // all eight bytes, zeros included, or the value would change.
  for (size_t i = b.limb_count(); i-- > 0;) put_word(b.limb(i), i + 1 == b.limb_count());
  return out;
}

Nat from_be_bytes(std::span<const uint8_t> bytes) {
  // Up to eight bytes fit one word; no bytes at all give 0, the counterpart of be_bytes.
  if (bytes.size() <= 8) {
    uint64_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    return Nat(v);
  }
  std::vector<uint64_t> limbs((bytes.size() + 7) / 8, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Position counted from the least significant byte, which picks the limb and the shift. With
    // nine bytes there are two limbs, and byte 0 has from_low 8, so it lands in the lowest byte of
    // limb 1.
    size_t from_low = bytes.size() - 1 - i;
    limbs[from_low / 8] |= static_cast<uint64_t>(bytes[i]) << (8 * (from_low % 8));
  }
  return Nat::from_big(big::BigInt::from_limbs(limbs.data(), limbs.size()));
}

int hex_value(char c, bool any_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (any_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<uint64_t> DocLenSeg::get(const Nat& u) const {
  // Needs us in ascending order and lens of the same length; decode_doclen_segment builds both
  // that way.
  auto it = std::lower_bound(us.begin(), us.end(), u);
  if (it == us.end() || *it != u) return std::nullopt;
  return lens[static_cast<size_t>(it - us.begin())];
}

FtPostingEncoder::FtPostingEncoder(uint64_t n) : out_(start_payload(kFtp1)) {
  nat::put_vu64(out_, n);
}

FtPostingEncoder::FtPostingEncoder(std::vector<uint8_t> records, const Nat& last)
    : out_(std::move(records)), last_(last) {}

Result<void> FtPostingEncoder::push(const Nat& u, std::span<const uint64_t> positions) {
  auto delta = Nat::checked_sub(u, last_);
  // last_ starts at zero in a new encoder, so document 0 is refused as well as a repeated or
  // smaller one.
  if (!delta || *delta == Nat(0)) return ft_fail("FULLTEXT posting documents must be strictly ascending");
  for (size_t i = 1; i < positions.size(); ++i)
    if (positions[i] <= positions[i - 1]) return ft_fail("FULLTEXT position list must be strictly ascending and >=0");
  // Both checks are done before this first write, so a refused record leaves the payload and last_
  // untouched.
  delta->put_vu(out_);
  nat::put_vu64(out_, positions.size());
  uint64_t prev = 0;
  for (uint64_t p : positions) {
    // Positions 3, 7, 12 are written as the count 3 and then the gaps 3, 4, 5.
    nat::put_vu64(out_, p - prev);
    prev = p;
  }
  last_ = u;
  return {};
}

Result<void> FtPostingEncoder::push_encoded(const Nat& u, std::span<const uint8_t> positions) {
  // Plain 64-bit subtraction when both numbers are small and in order. Everything else, including
  // a small u that is not above last_, goes to the branch below, which also reports the error.
  if (u.is_small() && last_.is_small() && u.small() > last_.small()) {
    nat::put_vu64(out_, u.small() - last_.small());
  } else {
    auto delta = Nat::checked_sub(u, last_);
    if (!delta || *delta == Nat(0)) return ft_fail("FULLTEXT posting documents must be strictly ascending");
    delta->put_vu(out_);
  }
  out_.insert(out_.end(), positions.begin(), positions.end());
  last_ = u;
  return {};
}

std::vector<uint8_t> FtPostingEncoder::finish() && { return std::move(out_); }

Result<std::vector<uint8_t>> encode_fulltext_posting(std::span<const FtPosting> postings) {
  FtPostingEncoder enc(postings.size());
  for (const FtPosting& p : postings) ORV_TRY(enc.push(p.u, p.positions));
  return std::move(enc).finish();
}

Result<std::vector<FtPosting>> decode_fulltext_posting(std::span<const uint8_t> bytes, bool check,
                                                       uint64_t expected) {
  return decode_posting(bytes, check, expected, kMaxPostingReserve, [](const Nat&) { return true; });
}

Result<std::vector<uint8_t>> extend_fulltext_posting(std::span<const uint8_t> bytes, const Nat& last,
                                                     std::span<const FtPosting> more) {
  if (!has_magic(bytes, kFtp1)) return ft_fail("FULLTEXT posting magic is wrong");
  size_t pos = 4;
  ORV_ASSIGN(uint64_t n, take_u64(bytes, pos));
  std::vector<uint8_t> head = start_payload(kFtp1);
  head.reserve(bytes.size() + 16 * more.size() + 10);
  // The count stands before the records and its varint may grow, as from 127 to 128, where one
  // byte becomes two. The payload is therefore rebuilt rather than patched in place.
  nat::put_vu64(head, n + more.size());
  // pos now stands just after the old count, so only the records are copied.
  head.insert(head.end(), bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.end());
  // Passing last makes the first new gap count from the payload's final document. A wrong value
  // would shift every added document on decoding.
  FtPostingEncoder enc(std::move(head), last);
  for (const FtPosting& p : more) ORV_TRY(enc.push(p.u, p.positions));
  return std::move(enc).finish();
}

Result<std::vector<FtPosting>> decode_fulltext_posting_within(std::span<const uint8_t> bytes, bool check,
                                                              uint64_t expected, std::span<const Nat> wanted) {
  // Moves forward only, in step with the payload, as in a merge of two sorted lists. It works only
  // if decode_posting asks about documents in ascending order.
  size_t cursor = 0;
  auto want = [&](const Nat& u) {
    while (cursor < wanted.size() && wanted[cursor] < u) ++cursor;
    return cursor < wanted.size() && wanted[cursor] == u;
  };
  return decode_posting(bytes, check, expected, wanted.size(), want);
}

Result<FtPostingReader> FtPostingReader::open(std::span<const uint8_t> bytes, bool check, uint64_t expected) {
  if (!has_magic(bytes, kFtp1)) return ft_fail("FULLTEXT posting magic is wrong");
  // The reader holds a view, not a copy, so the bytes must outlive it.
  FtPostingReader r(bytes);
  r.pos_ = 4;
  ORV_ASSIGN(r.n_, take_u64(bytes, r.pos_));
  if (check && r.n_ != expected) return ft_fail("FULLTEXT posting count mismatch");
  return r;
}

Result<void> FtPostingReader::next() {
  uint64_t gap = 0;
  if (take_one_byte(bytes_, pos_, gap)) {
    // The addition stays in 64 bits only when it cannot overflow; otherwise the Nat addition
    // carries the number past that size.
    if (u_.is_small() && u_.small() <= UINT64_MAX - gap) {
      u_ = Nat(u_.small() + gap);
    } else {
      u_ = Nat::add_u64(u_, gap);
    }
  } else {
    ORV_ASSIGN(Nat delta, nat::get_vu(bytes_, pos_));
    u_ = Nat::add(u_, delta);
  }
  // Counted before the positions are read, so more() already speaks of the record after this one.
  // The caller checks more() first; nothing here compares read_ with the count.
  ++read_;
  return {};
}

Result<void> FtPostingReader::skip_positions() {
  // Marked before the count is read, so that record_positions covers the count as well as the
  // gaps, the form push_encoded takes.
  record_ = pos_;
  uint64_t k = 0;
  if (!take_one_byte(bytes_, pos_, k)) {
    ORV_ASSIGN(k, take_u64(bytes_, pos_));
  }
  // Positions that all fit one byte each cannot overflow: stepped over
  // without decoding.
  if (k <= bytes_.size() - pos_) {
    const uint8_t* at = bytes_.data() + pos_;
    // The OR of all k bytes keeps the top bit if any of them has it. A result below 0x80 proves
    // that each byte is a complete gap, so the record ends exactly k bytes on.
    uint8_t high = 0;
    for (uint64_t i = 0; i < k; ++i) high |= at[i];
    if (high < 0x80) {
      pos_ += k;
      return {};
    }
  }
  // Reached when some gap takes several bytes or the count exceeds the bytes left. pos_ still
  // stands at the first gap, so the full walk starts there and reports any error.
  return read_position_gaps(bytes_, pos_, k, nullptr);
}

Result<void> FtPostingReader::positions(std::vector<uint64_t>& out) {
  // The caller's buffer can be reused between records. After a failure it may hold the positions
  // read so far.
  out.clear();
  record_ = pos_;
  uint64_t k = 0;
  if (!take_one_byte(bytes_, pos_, k)) {
    ORV_ASSIGN(k, take_u64(bytes_, pos_));
  }
  return read_position_gaps(bytes_, pos_, k, &out);
}

Result<void> FtPostingReader::finish() const {
  if (pos_ != bytes_.size()) return ft_fail("FULLTEXT posting has trailing bytes");
  return {};
}

void FtPostingReader::jump(const FtSkip& at) {
  // All three values must change together: the next gap is added to u_, and more() compares read_
  // with the count. Afterwards the reader stands before a record, so next() comes first.
  pos_ = at.pos;
  read_ = at.read;
  u_ = at.last;
}

// The reader views this object's bytes, so the object must stay alive and unchanged while the
// reader is used.
Result<FtPostingReader> FtCheckedPosting::reader() const { return FtPostingReader::open(bytes, true, count); }

const FtSkip* FtCheckedPosting::skip_before(const Nat& u, size_t from) const {
  const auto first = skips.begin() + static_cast<ptrdiff_t>(std::min(from, skips.size()));
  // Finds the first entry whose last document is at least u; the one before it is the answer. With
  // entries at 40, 90 and 150, seeking 90 gives the entry at 40, because document 90 itself lies
  // before the position saved with 90.
  auto it = std::partition_point(first, skips.end(), [&](const FtSkip& s) {
    return s.last.is_small() && u.is_small() ? s.last.small() < u.small() : s.last < u;
  });
  // Null also when only entries before from would fit, so a caller that moves forward is not sent
  // back.
  return it == first ? nullptr : &*(it - 1);
}

Result<FtCheckedPosting> check_fulltext_posting(std::vector<uint8_t> bytes, uint64_t expected) {
  FtCheckedPosting out;
  {
    ORV_ASSIGN(FtPostingReader r, FtPostingReader::open(bytes, true, expected));
    out.count = r.count();
    while (r.more()) {
      // Taken before next(), while u_ is still the previous document and pos_ the start of the
      // coming record. The entries stand before records 32, 64 and so on, counted from zero; a
      // payload of exactly 32 records gets none.
      if (r.read_ > 0 && r.read_ % FtCheckedPosting::kSkipRecords == 0) out.skips.push_back({r.u_, r.pos_, r.read_});
      ORV_TRY(r.next());
      ORV_TRY(r.skip_positions());
    }
    ORV_TRY(r.finish());
  }
  // The reader's scope has ended, since shrinking may move the bytes it views. The skip entries
  // hold offsets, not pointers, so they stay valid.
  bytes.shrink_to_fit();
  out.skips.shrink_to_fit();
  out.bytes = std::move(bytes);
  return out;
}

Result<std::vector<uint8_t>> encode_fulltext_doc_lengths(std::span<const DocLength> pairs) {
  uint64_t total = 0;
  // The total is written ahead of the records, so it takes a pass of its own.
  for (const auto& [u, count] : pairs) total += count;
  std::vector<uint8_t> out = start_payload(kFtd1);
  nat::put_vu64(out, pairs.size());
  nat::put_vu64(out, total);
  Nat prev;
  for (const auto& [u, count] : pairs) {
    auto delta = Nat::checked_sub(u, prev);
    if (!delta || *delta == Nat(0)) return ft_fail("FULLTEXT document lengths must have strictly ascending u");
    delta->put_vu(out);
    nat::put_vu64(out, count);
    prev = u;
  }
  return out;
}

Result<DocLenSeg> decode_doclen_segment(std::span<const uint8_t> bytes, bool check, uint64_t expected) {
  DocLenSeg seg;
  auto reserve = [&](uint64_t room) {
    seg.us.reserve(room);
    seg.lens.reserve(room);
  };
  auto r = decode_lengths(bytes, check, expected, true, reserve, [&](const Nat& u, uint64_t count) {
    seg.us.push_back(u);
    seg.lens.push_back(count);
  });
  // On failure the partly filled segment is dropped and only the error is passed on.
  if (!r) return unexpected(std::move(r).error());
  seg.total_tokens = r->second;
  return seg;
}

Result<DocLengths> decode_fulltext_doc_lengths(std::span<const uint8_t> bytes, bool check, uint64_t expected) {
  DocLengths out;
  auto r = decode_lengths(bytes, check, expected, false, [](uint64_t) {},
                          [&](const Nat& u, uint64_t count) { out.lens.insert_or_assign(u, count); });
  if (!r) return unexpected(std::move(r).error());
  // The stored number of records, which is larger than lens.size() when a document is repeated.
  out.documents = r->first;
  out.total_tokens = r->second;
  return out;
}

std::vector<uint8_t> encode_doclen_summary(uint64_t documents, uint64_t total_tokens, uint64_t segments) {
  std::vector<uint8_t> out = start_payload(kFts1);
  nat::put_vu64(out, documents);
  nat::put_vu64(out, total_tokens);
  nat::put_vu64(out, segments);
  return out;
}

Result<DoclenSummary> decode_doclen_summary(std::span<const uint8_t> bytes, bool check, uint64_t expected) {
  if (!has_magic(bytes, kFts1)) return ft_fail("FULLTEXT document length summary magic is wrong");
  size_t pos = 4;
  DoclenSummary s;
  ORV_ASSIGN(s.documents, take_u64(bytes, pos));
  ORV_ASSIGN(s.total_tokens, take_u64(bytes, pos));
  ORV_ASSIGN(s.segments, take_u64(bytes, pos));
  if (pos != bytes.size()) return ft_fail("FULLTEXT document length summary has trailing bytes");
  if (check && s.documents != expected) return ft_fail("FULLTEXT document count mismatch");
  return s;
}

std::string doclen_segment_key(const Nat& u) {
  std::vector<uint8_t> be = be_bytes(u);
  std::string key(kDoclenBaseKey);
  key.push_back('\x01');
  static constexpr char kDigits[] = "0123456789abcdef";
  auto len = static_cast<uint32_t>(be.size());
  // The fixed-width length makes shorter numbers sort first: 255 ends in 00000001ff and 256 in
  // 000000020100. Without it, ff would sort after 0100.
  for (int s = 28; s >= 0; s -= 4) key.push_back(kDigits[(len >> s) & 0xF]);
  key += crypto::hex(be);
  return key;
}

std::optional<Nat> doclen_segment_last(std::string_view key) {
  // The fixed part must be there in full before the indexing and substr calls below.
  if (key.size() < kSegmentKeyFixed) return std::nullopt;
  if (key.substr(0, kDoclenBaseKey.size()) != kDoclenBaseKey || key[kDoclenBaseKey.size()] != '\x01')
    return std::nullopt;
  std::string_view len_digits = key.substr(kDoclenBaseKey.size() + 1, 8);
  uint64_t len = 0;
  for (size_t i = 0; i < len_digits.size(); ++i) {
    // A plus sign is accepted in the first place only and adds nothing to the length.
    if (i == 0 && len_digits[i] == '+') continue;
    int d = hex_value(len_digits[i], true);
    if (d < 0) return std::nullopt;
    len = (len << 4) | static_cast<uint64_t>(d);
  }
  std::string_view digits = key.substr(kSegmentKeyFixed);
  // Eight hex digits keep len within 32 bits, so doubling it cannot overflow. The test also comes
  // before the allocation, which is thus bounded by the key's real size.
  if (digits.size() != 2 * len) return std::nullopt;
  std::vector<uint8_t> be(len);
  for (size_t i = 0; i < be.size(); ++i) {
    int hi = hex_value(digits[2 * i], false), lo = hex_value(digits[2 * i + 1], false);
    if (hi < 0 || lo < 0) return std::nullopt;
    be[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // A leading zero byte would give one number several spellings of its digits. No bytes at all is
  // the form of document 0.
  if (!be.empty() && be[0] == 0) return std::nullopt;
  return from_be_bytes(be);
}

bool DoclenSegmenter::push(const Nat& u, uint64_t count) {
  auto delta = Nat::checked_sub(u, last);
  // Counts record bytes only, not the magic, count and total at the head of a payload. When u is
  // below last there is no difference to measure, and one byte is assumed.
  size += (delta ? vu_len(*delta) : 1) + vu_len(count);
  last = u;
  // The pair that reaches the limit still belongs to the segment, so a segment may exceed it by
  // part of one record. A limit of 0 puts each pair in its own segment.
  if (size < limit) return false;
  size = 0;
  // The encoder measures the first gap of each payload from zero, so a new segment's first
  // document is counted at its full length.
  last = Nat(0);
  return true;
}

std::vector<std::span<const DocLength>> doclen_segments(std::span<const DocLength> pairs, uint64_t limit) {
  std::vector<std::span<const DocLength>> out;
  DoclenSegmenter seg(limit);
  size_t start = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (seg.push(pairs[i].first, pairs[i].second)) {
      out.push_back(pairs.subspan(start, i + 1 - start));
      start = i + 1;
    }
  }
  // The last pairs may not reach the limit and are still owed a segment. When the final pair
  // closed one, start equals the size and no empty segment is added.
  if (start < pairs.size()) out.push_back(pairs.subspan(start));
  return out;
}

Result<uint64_t> take_u64(std::span<const uint8_t> bytes, size_t& pos) {
  // Works on a copy, so pos stays put both when the varint is cut short and when its value is too
  // large.
  size_t at = pos;
  ORV_ASSIGN(Nat v, nat::get_vu(bytes, at));
  if (v.is_big()) return ft_fail("FULLTEXT value too large");
  pos = at;
  return v.small();
}

}  // namespace orvdb::textindex
