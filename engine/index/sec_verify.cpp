/*
 * Checks a secondary tree from two sides: sec_verify_fences compares the keys in inner pages with
 * the pages below them, and sec_verify_tree scans the entries in order and checks each key and
 * payload. A broken rule of the tree comes back as a Finding, while a payload that cannot be
 * decoded is a Corruption error; either one ends the check. SecVerifyWalk carries the last key,
 * the segment totals and the summary from entry to entry. The summary and the totals are only
 * gathered here, not compared.
 */
#include "engine/index/sec_verify.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/index/payload_codec.h"
#include "engine/index/secindex_key.h"
#include "engine/value/val.h"

namespace orvdb::db::index {

namespace {

using nat::Nat;
using secindex::SecEntry;
using secindex::SecPage;

unexpected<error::Error> tree_corrupt(std::string m) { return fail(error::Kind::Corruption, std::move(m)); }

std::string at_byte(const char* before, uint64_t offset, const char* after) {
  return std::string(before) + std::to_string(offset) + after;
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Stops at the largest value, so that huge damaged counts cannot wrap round to a small, believable
// total.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? ~uint64_t{0} : s;
}

// `seen`: the child offsets met so far. Every page of a tree has one
// parent; a page reached twice would be walked again for each reference,
// which a damaged tree could multiply level by level.
Result<Finding> check_fences(Db& db, const SecondaryMeta& meta, const SecPage& page,
                             std::unordered_set<uint64_t>& seen) {
  // Leaves have no fences to check. An empty page passes here because its parent reports it below;
  // only an empty starting page goes without a finding.
  if (page.level == 0 || page.size() == 0) return Finding{};
  for (size_t i = 0; i < page.size(); ++i) {
    ORV_ASSIGN(auto ref, page.child(i));
    const uint64_t offset = ref.first;
    // The test comes before the child is loaded, so a repeated page is not read again.
    if (!seen.insert(offset).second) return Finding{at_byte("page at byte ", offset, " is referenced twice")};
    ORV_ASSIGN(PagePtr child, sec_child(db, meta, offset, ref.second, page.level - 1, false));
    // The key lookups below need at least one key; with none, size() - 1 would wrap.
    if (child->size() == 0) return Finding{at_byte("empty page at byte ", offset, "")};
    ORV_ASSIGN(auto fence, page.key_at(i));
    ORV_ASSIGN(auto first, child->key_at(0));
    if (!same_bytes(fence, first)) {
      return Finding{at_byte("fence key of the page at byte ", offset, " differs from its first key")};
    }
    if (i + 1 < page.size()) {
      ORV_ASSIGN(auto next, page.key_at(i + 1));
      ORV_ASSIGN(auto last, child->key_at(child->size() - 1));
      // Equal is allowed, since a run of equal keys may go on into the next page. With a next
      // fence of f, a page ending in f passes and one ending in g does not. The last child has no
      // next fence to meet.
      if (secindex::cmp_keys(last, next) > 0) {
        return Finding{at_byte("page at byte ", offset, " holds keys behind the next fence")};
      }
    }
    ORV_ASSIGN(Finding below, check_fences(db, meta, *child, seen));
    if (below) return below;
  }
  return Finding{};
}

// Checks one entry's payload by its codec; a finding stops the walk.
Result<Finding> check_payload(Db& db, const SecondaryMeta& meta, const SecEntry& e, const val::Val& key,
                              SecVerifyWalk& walk) {
  switch (e.codec) {
    case kCodecBigU: {
      // The numbers themselves are not used; only a failure to read them matters.
      ORV_TRY(sec_posting_us(db, meta.lane, e));
      return Finding{};
    }
    case kCodecFtPosting: {
      ORV_ASSIGN(std::vector<uint8_t> raw, sec_posting_raw(db, meta.lane, e.location));
      auto p = textindex::decode_fulltext_posting(raw, true, e.count);
      if (!p) return tree_corrupt("FULLTEXT term payload corrupt: " + p.error().message());
      return Finding{};
    }
    case kCodecFtLengths: {
      ORV_ASSIGN(std::vector<uint8_t> raw, sec_posting_raw(db, meta.lane, e.location));
      auto l = textindex::decode_fulltext_doc_lengths(raw, true, e.count);
      if (!l) return tree_corrupt("FULLTEXT document lengths corrupt: " + l.error().message());
      return Finding{};
    }
    case kCodecFtSummary: {
      ORV_ASSIGN(std::vector<uint8_t> raw, sec_posting_raw(db, meta.lane, e.location));
      auto s = textindex::decode_doclen_summary(raw, true, e.count);
      if (!s) return tree_corrupt("FULLTEXT document length summary corrupt: " + s.error().message());
      // A second summary is reported and does not replace the first.
      if (walk.summary) return Finding{"two document length summaries"};
      walk.summary = *s;
      return Finding{};
    }
    case kCodecFtSegment: {
      const std::string* text = key.if_str();
      // A key that is not a string is handed on as empty text.
      std::optional<Nat> named = textindex::doclen_segment_last(text ? std::string_view(*text) : std::string_view());
      if (!named) return Finding{"document length segment key invalid"};
      ORV_ASSIGN(std::vector<uint8_t> raw, sec_posting_raw(db, meta.lane, e.location));
      auto seg = textindex::decode_doclen_segment(raw, true, e.count);
      if (!seg) return tree_corrupt("FULLTEXT document lengths corrupt: " + seg.error().message());
      // Segments must follow one another without overlap, and each key must name its segment's
      // last document. After a segment ending at 200, one holding 201 to 260 passes only under a
      // key naming 260. The empty test comes first because front() and back() need a member, and
      // the first segment has no lower limit.
      const bool in_order = !seg->us.empty() && (!walk.last_segment_doc || seg->us.front() > *walk.last_segment_doc) &&
                            seg->us.back() == *named;
      if (!in_order) return Finding{"document length segments out of order or not matching their keys"};
      walk.documents = add_saturating(walk.documents, seg->us.size());
      walk.tokens = add_saturating(walk.tokens, seg->total_tokens);
      walk.segments += 1;
      // Moving is fine here because `named` has had its last use above.
      walk.last_segment_doc = std::move(*named);
      return Finding{};
    }
    case kCodecU32:
    case kCodecU64: {
      // Plain postings are checked by length alone.
      ORV_ASSIGN(std::vector<uint8_t> raw, sec_posting_raw(db, meta.lane, e.location));
      const uint64_t width = e.codec == kCodecU32 ? 4 : 8;
      uint64_t want;
      // Three u at width 8 must take 24 bytes. A product that overflows is refused, as the wrapped
      // value could match a short payload by chance.
      if (__builtin_mul_overflow(e.count, width, &want) || raw.size() != want) {
        return tree_corrupt("Posting count mismatch");
      }
      return Finding{};
    }
    default:
      // The page decoder admits no other codec.
      return tree_corrupt("SECONDARY payload codec invalid");
  }
}

}  // namespace

Result<Finding> sec_verify_fences(Db& db, const SecondaryMeta& meta, const secindex::SecPage& page) {
  // One set serves the whole descent, so a page shared by two distant parents is noticed too.
  std::unordered_set<uint64_t> seen;
  return check_fences(db, meta, page, seen);
}

Result<Finding> sec_verify_tree(Db& db, const SecondaryMeta& meta, SecVerifyWalk& walk) {
  // Returning false ends the scan early without an error, with the reason left in walk.finding;
  // errors pass straight to the caller.
  ORV_TRY(sec_scan_meta(db, meta, std::nullopt, false, [&](const SecEntry& e) -> Result<bool> {
    if (walk.last_key) {
      const auto order = secindex::cmp_keys(*walk.last_key, e.key);
      // Equal JSON keys (tag 15) may repeat; every other key is unique.
      if (order > 0 || (order == 0 && !e.key.empty() && e.key[0] < 8)) {
        walk.finding = "keys out of order";
        return false;
      }
    }
    // Every key is decoded, though only segment entries use the value, so a malformed key is an
    // error under any codec.
    ORV_ASSIGN(val::Val key, secindex::decode_key(e.key));
    ORV_ASSIGN(Finding f, check_payload(db, meta, e, key, walk));
    if (f) {
      walk.finding = std::move(f);
      return false;
    }
    // Moves on only after all checks have passed, so when a finding stops the scan the bad entry
    // is not counted.
    walk.last_key = e.key;
    walk.entries += 1;
    return true;
  }));
  return walk.finding;
}

}  // namespace orvdb::db::index
