// Payload formats of a FULLTEXT index's secondary tree: the term posting
// lists ("FTP1": documents with the term's token positions), the document
// lengths ("FTD1": token count per document, whole or one segment), the
// summary of segmented lengths ("FTS1"), and the reserved keys the lengths
// live under. Encoders and decoders only; pure functions, no state.
//
// Every number is an unsigned LEB128 varint. Document numbers and their
// differences may be of any length; counts, positions and totals fit 64 bits.
//
// Decoders never trust a stored count for their first allocation: they
// reserve at most 1,048,576 postings, 65,536 positions per posting and never
// more records than the remaining bytes can hold, so a damaged count fails
// at the end of the bytes instead of exhausting memory.
//
// Errors are `IndexConfig` errors with the messages beside each call; a
// varint cut short is the `Corruption` error "VarUInt ends prematurely".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::textindex {

// The reserved key of the document lengths: NUL, then the 31 characters
// below. Tokens never contain NUL, so no term can take it.
inline constexpr std::string_view kDoclenBaseKey{"\0ORVDB_FULLTEXT_DOCUMENT_LENGTHS", 32};

// First reservations of the decoders.
inline constexpr uint64_t kMaxPostingReserve = 1'048'576;
inline constexpr uint64_t kMaxPositionReserve = 65'536;

// One document of a posting list: its number and the 0-based token positions
// of the term in it, strictly ascending.
struct FtPosting {
  nat::Nat u;
  std::vector<uint64_t> positions;
  friend bool operator==(const FtPosting&, const FtPosting&) = default;
};

// One document's token count.
using DocLength = std::pair<nat::Nat, uint64_t>;

// One decoded FTD1 payload: document numbers ascending, their counts in
// parallel, and the total as stored.
struct DocLenSeg {
  std::vector<nat::Nat> us;
  std::vector<uint64_t> lens;
  uint64_t total_tokens = 0;

  // The count of u, or none (binary search).
  std::optional<uint64_t> get(const nat::Nat& u) const;
};

// A whole FTD1 list read at once; a repeated u keeps its last count.
struct DocLengths {
  std::map<nat::Nat, uint64_t> lens;
  uint64_t documents = 0;  // as stored
  uint64_t total_tokens = 0;
};

struct DoclenSummary {
  uint64_t documents = 0;
  uint64_t total_tokens = 0;
  uint64_t segments = 0;
  friend bool operator==(const DoclenSummary&, const DoclenSummary&) = default;
};

// Writes one FTP1 payload record by record. The count given up front is
// written as is; nothing compares it with the documents pushed.
class FtPostingEncoder {
 public:
  explicit FtPostingEncoder(uint64_t n);
  // Goes on after `records` (a payload's head and records), whose last
  // document is `last`.
  FtPostingEncoder(std::vector<uint8_t> records, const nat::Nat& last);

  // u must be above the previous document (so at least 1): "FULLTEXT posting
  // documents must be strictly ascending"; positions strictly ascending:
  // "FULLTEXT position list must be strictly ascending and >=0". Nothing is
  // written on failure.
  Result<void> push(const nat::Nat& u, std::span<const uint64_t> positions);
  // A record whose positions are given as a payload stores them (count and
  // gaps, as FtPostingReader::record_positions hands them over), copied as
  // they are; u as for push.
  Result<void> push_encoded(const nat::Nat& u, std::span<const uint8_t> positions);
  std::vector<uint8_t> finish() &&;

 private:
  std::vector<uint8_t> out_;
  nat::Nat last_;
};

// The FTP1 payload of a posting list; the encoder's errors.
Result<std::vector<uint8_t>> encode_fulltext_posting(std::span<const FtPosting> postings);

// With `check`, the stored document count must equal `expected`.
// "FULLTEXT posting magic is wrong", "FULLTEXT posting count mismatch",
// "FULLTEXT position too large", "FULLTEXT posting has trailing bytes",
// "FULLTEXT value too large".
Result<std::vector<FtPosting>> decode_fulltext_posting(std::span<const uint8_t> bytes, bool check,
                                                       uint64_t expected);
// The FTP1 payload `bytes` (already checked; `last` is its last document, 0
// when it has none) with `more` after its records and the count raised: its
// own records are copied, not decoded. The encoder's errors, so `more` must
// start past `last`.
Result<std::vector<uint8_t>> extend_fulltext_posting(std::span<const uint8_t> bytes, const nat::Nat& last,
                                                     std::span<const FtPosting> more);
// As decode_fulltext_posting, keeping only the documents in `wanted`
// (ascending); the payload's order is kept. Every record is still read and
// checked.
Result<std::vector<FtPosting>> decode_fulltext_posting_within(std::span<const uint8_t> bytes, bool check,
                                                              uint64_t expected,
                                                              std::span<const nat::Nat> wanted);

struct FtSkip;
struct FtCheckedPosting;

// Reads an FTP1 payload record by record, keeping nothing: a record's
// positions are decoded only when asked for, else stepped over (still
// checked). The checks and messages are decode_fulltext_posting's.
class FtPostingReader {
 public:
  // Reads the magic and the count; with `check` the count must be `expected`.
  static Result<FtPostingReader> open(std::span<const uint8_t> bytes, bool check, uint64_t expected);

  uint64_t count() const { return n_; }
  // Whether another record follows.
  bool more() const { return read_ < n_; }
  // Reads the next record's document number; then exactly one of
  // skip_positions and positions must follow.
  Result<void> next();
  const nat::Nat& u() const { return u_; }
  Result<void> skip_positions();
  Result<void> positions(std::vector<uint64_t>& out);
  // The current record's positions as stored (count and gaps), once
  // skip_positions or positions has read them: for copying a record as is.
  std::span<const uint8_t> record_positions() const noexcept {
    return bytes_.subspan(record_, pos_ - record_);
  }
  // After the last record: no bytes may be left.
  Result<void> finish() const;

  // Records read so far.
  uint64_t read() const { return read_; }
  // Goes on from a skip entry of the checked payload the reader reads.
  void jump(const FtSkip& at);

 private:
  friend Result<FtCheckedPosting> check_fulltext_posting(std::vector<uint8_t> bytes, uint64_t expected);
  explicit FtPostingReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  size_t record_ = 0;  // where the current record's positions start
  uint64_t n_ = 0;
  uint64_t read_ = 0;
  nat::Nat u_;
};

// Where the walk of a payload stands before record `read`: the byte offset
// of that record and the document of the one before (0 before the first).
struct FtSkip {
  nat::Nat last;
  size_t pos = 0;
  uint64_t read = 0;
};

// A FTP1 payload checked whole (every check of decode_fulltext_posting),
// kept as its bytes, with a skip entry every kSkipRecords records so that a
// reader can seek a document without walking the records before it.
struct FtCheckedPosting {
  static constexpr uint64_t kSkipRecords = 32;
  std::vector<uint8_t> bytes;
  uint64_t count = 0;
  std::vector<FtSkip> skips;  // ascending; the first before record kSkipRecords

  // A reader at the payload's first record (none fails on checked bytes).
  Result<FtPostingReader> reader() const;
  // The last skip entry, from index `from` on, before every record whose
  // document is at least u, or null (none of them).
  const FtSkip* skip_before(const nat::Nat& u, size_t from = 0) const;
};

// The payload checked, with its count `expected`; decode_fulltext_posting's
// errors.
Result<FtCheckedPosting> check_fulltext_posting(std::vector<uint8_t> bytes, uint64_t expected);

// The FTD1 payload of (u, count) pairs; total_tokens wraps modulo 2^64.
// "FULLTEXT document lengths must have strictly ascending u".
Result<std::vector<uint8_t>> encode_fulltext_doc_lengths(std::span<const DocLength> pairs);

// "FULLTEXT document lengths magic is wrong", "FULLTEXT document count
// mismatch", "FULLTEXT document lengths must have strictly ascending u",
// "FULLTEXT document lengths have trailing bytes", "FULLTEXT total_tokens
// mismatch", "FULLTEXT value too large".
Result<DocLenSeg> decode_doclen_segment(std::span<const uint8_t> bytes, bool check, uint64_t expected);
// The same checks, except that a repeated u is accepted.
Result<DocLengths> decode_fulltext_doc_lengths(std::span<const uint8_t> bytes, bool check, uint64_t expected);

std::vector<uint8_t> encode_doclen_summary(uint64_t documents, uint64_t total_tokens, uint64_t segments);
// "FULLTEXT document length summary magic is wrong", "FULLTEXT document
// length summary has trailing bytes", "FULLTEXT document count mismatch".
Result<DoclenSummary> decode_doclen_summary(std::span<const uint8_t> bytes, bool check, uint64_t expected);

// The key of the segment whose last document is u: the base key, 0x01, the
// byte length L of u (big-endian, no leading zero bytes) as eight hex digits,
// then the 2L hex digits of those bytes. Byte order of these keys is the
// numeric order of u, and all sort after the base key.
std::string doclen_segment_key(const nat::Nat& u);
// The document a valid segment key names, or none.
std::optional<nat::Nat> doclen_segment_last(std::string_view key);

// Cuts document lengths into segments of about `limit` bytes of records.
struct DoclenSegmenter {
  nat::Nat last;       // last document of the current segment (0 at its start)
  uint64_t limit = 0;  // bytes per segment
  uint64_t size = 0;   // record bytes of the current segment so far

  explicit DoclenSegmenter(uint64_t limit_bytes) : limit(limit_bytes) {}
  // Counts the bytes the pair's FTD1 record takes; true when the segment has
  // reached the limit with it (the next pair starts a new segment).
  bool push(const nat::Nat& u, uint64_t count);
};

// Consecutive non-empty segments of `pairs` (views into it).
std::vector<std::span<const DocLength>> doclen_segments(std::span<const DocLength> pairs, uint64_t limit);

// One varint at pos that must fit 64 bits ("FULLTEXT value too large");
// pos moves only on success.
Result<uint64_t> take_u64(std::span<const uint8_t> bytes, size_t& pos);

}  // namespace orvdb::textindex
