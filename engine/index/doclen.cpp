/*
 * Answers how many tokens each wanted document has, together with the document and token totals of
 * one index and lane. The base entry is read first and decides the path: a whole list answers by
 * itself, while a summary gives just the totals and sends the sorted wanted list through the
 * segment entries. That walk moves forward over segment keys and wanted documents together, and
 * loads a segment when its last document is not below the next wanted one. Lists and segments are
 * put in the posting cache after their checks have passed.
 */
#include "engine/index/doclen.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/lookup.h"
#include "engine/index/payload_codec.h"
#include "engine/index/secindex_key.h"
#include "engine/index/sectree.h"
#include "engine/value/val.h"

namespace orvdb::db::index {

namespace {

using nat::Nat;
using textindex::DocLenSeg;
using textindex::kDoclenBaseKey;

// More segments in a row that end before the next wanted document than
// this, and the walk seeks instead.
constexpr uint64_t kMaxSkips = 64;

unexpected<error::Error> corrupt(std::string m) { return fail(error::Kind::Corruption, std::move(m)); }

unexpected<error::Error> lengths_corrupt(const error::Error& e) {
  return corrupt("FULLTEXT document lengths corrupt: " + e.message());
}

// A whole list goes under empty key_bytes and a segment under its encoded tree key, which keeps
// the two apart within one index and lane.
PostKey doclen_key(uint64_t index_id, uint8_t lane, std::string key_bytes) {
  PostKey k;
  k.form = PostKey::Form::DocLen;
  k.index_id = index_id;
  k.lane = lane;
  k.key_bytes = std::move(key_bytes);
  return k;
}

// Null stands for a miss and also for a value of another kind; callers then read the tree.
SharedDocLenSeg cached(Db& db, const PostKey& key) {
  std::optional<PostVal> hit = posting_cache_get(db, key);
  if (!hit || hit->kind != PostVal::Kind::DocLen) return nullptr;
  return hit->doclen;
}

void cache(Db& db, const PostKey& key, SharedDocLenSeg seg) {
  PostVal v;
  v.kind = PostVal::Kind::DocLen;
  v.doclen = std::move(seg);
  posting_cache_put(db, key, std::move(v));
}

std::string entry_key_bytes(const secindex::SecEntry& e) { return std::string(e.key.begin(), e.key.end()); }

// Sorted and without repeats.
std::vector<Nat> normalised(std::span<const Nat> wanted) {
  std::vector<Nat> out(wanted.begin(), wanted.end());
  // Equal neighbours count as out of order too, so one pass finds both unsorted and repeated
  // input: {3, 5, 5} is sorted but still goes through the erase. Strictly ascending input skips
  // the sort.
  auto not_ascending = [](const Nat& a, const Nat& b) { return !(a < b); };
  if (std::adjacent_find(out.begin(), out.end(), not_ascending) != out.end()) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

// Gathers the counts of `wanted` (ascending) from the segments.
Result<void> walk_segments(Db& db, uint64_t index_id, uint8_t lane, const std::vector<Nat>& wanted,
                           FtDocLengths& out, DoclenWalkStats& stats) {
  // Shared with the visitor by reference and never moved back, so a new scan resumes at the
  // document where the last one stopped.
  size_t i = 0;
  while (i < wanted.size()) {
    const size_t from = i;
    bool restart = false;
    uint64_t skipped = 0;
    stats.scans += 1;
    ORV_TRY(doclen_scan(db, index_id, lane, wanted[i],
                        [&](const secindex::SecEntry& entry, const Nat& last) -> Result<bool> {
                          stats.visited += 1;
                          // The index is in range here: a scan starts with i below the size, and
                          // the visitor stops the scan once i reaches it.
                          if (last < wanted[i]) {
                            if (++skipped > kMaxSkips) {
                              restart = true;
                              return false;
                            }
                            return true;
                          }
                          skipped = 0;
                          stats.loaded += 1;
                          ORV_ASSIGN(SharedDocLenSeg seg, doclen_segment(db, index_id, lane, entry, last, true));
                          // Passes each wanted document up to the segment's last one, stored or
                          // not. One that falls into a gap gets no entry in `out`.
                          for (; i < wanted.size() && wanted[i] <= last; ++i) {
                            if (std::optional<uint64_t> n = seg->get(wanted[i])) out.lens.emplace(wanted[i], *n);
                          }
                          return i < wanted.size();
                        }));
    // Without a restart, either the wanted list is used up or the segment keys have ended;
    // documents still wanted then have no count, which is no error.
    if (!restart) break;
    // A seek starts at the first segment that can hold wanted[i]; meeting
    // only earlier ones means the keys are out of order, and seeking again
    // would meet them again.
    if (i == from) return corrupt("FULLTEXT document length segments out of order");
  }
  return {};
}

}  // namespace

Result<FtDocLengths> base_fulltext_doc_lengths(Db& db, uint64_t index_id, uint8_t lane,
                                               std::span<const nat::Nat> wanted, DoclenWalkStats* stats) {
  const std::vector<Nat> want = normalised(wanted);
  // Read in place: moving the variant out makes g++ 12 warn falsely about
  // an uninitialised member in release builds.
  const Result<DoclenSource> source = doclen_source(db, index_id, lane);
  if (!source) return fail(source.error());
  const DoclenSource& src = *source;
  FtDocLengths out;
  // An Absent source matches neither branch and leaves the result empty with zero totals.
  if (const auto* whole = std::get_if<DoclenSource::Whole>(&src.v)) {
    for (const Nat& u : want) {
      if (std::optional<uint64_t> n = whole->seg->get(u)) out.lens.emplace(u, *n);
    }
    out.documents = whole->seg->us.size();
    out.total_tokens = whole->seg->total_tokens;
  } else if (const auto* seg = std::get_if<DoclenSource::Segmented>(&src.v)) {
    out.documents = seg->documents;
    out.total_tokens = seg->total_tokens;
    DoclenWalkStats local;
    ORV_TRY(walk_segments(db, index_id, lane, want, out, stats ? *stats : local));
  }
  return out;
}

Result<DoclenSource> doclen_source(Db& db, uint64_t index_id, uint8_t lane) {
  ORV_ASSIGN(std::optional<secindex::SecEntry> entry,
             lookup_entry(db, index_id, lane, val::Val(std::string(kDoclenBaseKey))));
  // A default DoclenSource holds the variant's first alternative, Absent.
  if (!entry) return DoclenSource{};
  const PostKey key = doclen_key(index_id, lane, {});
  // The cache is asked before the payload is read: a whole list can be
  // large, and a cached one is the same list.
  if (entry->codec == kCodecFtLengths) {
    if (SharedDocLenSeg hit = cached(db, key)) return DoclenSource{DoclenSource::Whole{std::move(hit)}};
  }
  ORV_ASSIGN(std::vector<uint8_t> raw, sec_posting_raw(db, lane, entry->location));
  switch (entry->codec) {
    case kCodecFtLengths: {
      auto seg = textindex::decode_doclen_segment(raw, true, entry->count);
      if (!seg) return lengths_corrupt(seg.error());
      auto shared = std::make_shared<const DocLenSeg>(std::move(*seg));
      cache(db, key, shared);
      return DoclenSource{DoclenSource::Whole{std::move(shared)}};
    }
    // A summary is decoded on each call and not cached; `key` serves the whole list alone.
    case kCodecFtSummary: {
      auto sum = textindex::decode_doclen_summary(raw, true, entry->count);
      if (!sum) return lengths_corrupt(sum.error());
      return DoclenSource{DoclenSource::Segmented{sum->documents, sum->total_tokens}};
    }
    default:
      return corrupt("FULLTEXT document lengths have wrong payload codec");
  }
}

Result<SharedDocLenSeg> doclen_segment(Db& db, uint64_t index_id, uint8_t lane, const secindex::SecEntry& entry,
                                       const nat::Nat& last, bool use_cache) {
  const PostKey key = doclen_key(index_id, lane, entry_key_bytes(entry));
  if (use_cache) {
    if (SharedDocLenSeg hit = cached(db, key)) return hit;
  }
  if (entry.codec != kCodecFtSegment) return corrupt("FULLTEXT document length segment has wrong payload codec");
  ORV_ASSIGN(std::vector<uint8_t> raw, sec_posting_raw(db, lane, entry.location));
  auto seg = textindex::decode_doclen_segment(raw, true, entry.count);
  if (!seg) return lengths_corrupt(seg.error());
  // Emptiness is tested first because back() needs an element. The walk skips segments by the
  // document their key names, so a key that disagrees with the records could hide stored
  // documents.
  if (seg->us.empty() || !(seg->us.back() == last)) {
    return corrupt("FULLTEXT document length segment does not match its key");
  }
  auto shared = std::make_shared<const DocLenSeg>(std::move(*seg));
  if (use_cache) cache(db, key, shared);
  return shared;
}

Result<void> doclen_scan(Db& db, uint64_t index_id, uint8_t lane, const std::optional<nat::Nat>& start,
                         const DoclenVisitor& visit) {
  std::string from;
  if (start) {
    // Segment keys name the last document and sort by number, so this key leads to the first
    // segment that ends at or after `start`: with ends 10, 300 and 70,000, a start of 11 leads to
    // 300.
    from = textindex::doclen_segment_key(*start);
  } else {
    // The added byte puts the start just past the base key, where the segment keys begin.
    from = std::string(kDoclenBaseKey) + '\x01';
  }
  ORV_ASSIGN(std::vector<uint8_t> start_key, secindex::encode_key_vec(val::Val(std::move(from))));
  return sec_scan(db, index_id, lane, std::span<const uint8_t>(start_key),
                  [&](const secindex::SecEntry& entry) -> Result<bool> {
                    ORV_ASSIGN(val::Val v, secindex::decode_key(entry.key));
                    const std::string* s = v.if_str();
                    if (!s) return false;
                    if (std::optional<Nat> last = textindex::doclen_segment_last(*s)) return visit(entry, *last);
                    // The size test lets the base key itself end the scan quietly, as an ordinary
                    // term does; only a longer key with this prefix is an error.
                    if (s->size() > kDoclenBaseKey.size() && s->starts_with(kDoclenBaseKey)) {
                      return corrupt("FULLTEXT document length segment key invalid");
                    }
                    return false;
                  });
}

}  // namespace orvdb::db::index
