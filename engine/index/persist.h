// Persisting a built secondary index: the buckets of one (index, lane) that
// an index build gathered, in its spill runs and its last in-memory value
// map, merged key by key into one new tree, whose root is then appended and
// registered. Also the generic k-way merge of ascending streams and the one
// place where a finished tree writer becomes a root block.
//
// Keys are merged in key order; the members of one key come from every run
// that holds it and from memory. A key of at least `kStreamThreshold`
// members (a u list at width 4 or 8, term postings, or the document lengths
// under the reserved key) is merged member by member straight into its
// payload; smaller keys are collected, merged and encoded. The document
// lengths of a FULLTEXT index are written as a summary under the reserved
// key followed by segments of about `kDoclenSegmentBytes` bytes.
//
// After a failure: the error is returned unchanged, except that when it is
// not a damage error of a run, the unread rest of every run is checked and
// its damage error, if any, is returned instead (damage comes first: the
// other error is then most likely its consequence). Blocks appended before
// a failure stay in the file and no directory entry refers to them: the
// caller undoes the handle to the mark it took before the call. The
// registry changes only once every page, chunk and the root are written.
//
// The caller guarantees: exclusive use of the handle on this thread; the
// runs are the ones written for this index and lane, in the order written,
// and are read by nobody else during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/index/ftformat.h"
#include "engine/index/idxspill.h"
#include "engine/index/secindex_page.h"
#include "engine/index/value_map.h"
#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::limiter {
class Limiter;
}
namespace orvdb::limiter::job {
class Meter;
}

namespace orvdb::db::index {

// Members of one key (over all its sources) from which it is streamed.
inline constexpr uint64_t kStreamThreshold = 65536;
// Record bytes at which a document-length segment closes.
inline constexpr uint64_t kDoclenSegmentBytes = 4096;

// The document lengths under the reserved key of a FULLTEXT tree: cut into
// segments of about `kDoclenSegmentBytes` as they arrive (strictly
// ascending u), then written as the summary followed by the segments. The
// build and the commit's merge write them alike.
class DoclenOut {
 public:
  // IndexConfig "FULLTEXT document lengths must have strictly ascending u"
  // for a u not above the previous one; encoder and key errors.
  Result<void> push(textindex::DocLength d);
  // Writes the summary under `key`, then every segment. Writer errors.
  Result<void> write(Db& db, secindex::SecWriter& w, std::span<const uint8_t> key,
                     limiter::job::Meter* meter = nullptr);
  uint64_t documents() const noexcept { return documents_; }
  uint64_t total_tokens() const noexcept { return tokens_; }
  size_t segments() const noexcept { return segments_.size(); }

 private:
  struct Segment {
    std::vector<uint8_t> key;
    uint64_t count = 0;
    std::vector<uint8_t> payload;
  };
  Result<void> close();

  textindex::DoclenSegmenter segmenter_{kDoclenSegmentBytes};
  std::vector<textindex::DocLength> open_;
  std::vector<Segment> segments_;
  nat::Nat prev_;
  uint64_t documents_ = 0;
  uint64_t tokens_ = 0;
};

// A key waiting in the merge: 0 is the in-memory pairs, i >= 1 the reader
// of the i-th run.
struct MergeHead {
  std::vector<uint8_t> key;
  size_t source = 0;
};

// What one persisted index lane reports.
struct PersistOutcome {
  std::optional<uint64_t> documents;  // members of the reserved key, when written as lengths
  uint64_t block_offset = 0;          // of the root block
  uint64_t block_id = 0;
  uint64_t payload_bytes = 0;    // pages and chunks plus the root payload
  uint64_t distinct_values = 0;  // keys written; the reserved key once, its segments not
  uint64_t u_references = 0;     // members of every key but the document lengths
  bool operator==(const PersistOutcome&) const = default;
};

// Merges the ascending streams of n sources into one ascending stream.
// next(i) -> Result<std::optional<Entry>> gives source i's next entry;
// key(entry) -> const nat::Nat& its merge key; sink(Entry&&) -> Result<void>
// takes the merged stream. Equal keys all reach the sink, in source order.
// The first error of next or sink ends the merge and is returned.
template <class Next, class KeyOf, class Sink>
Result<void> stream_merge(size_t n, Next&& next, KeyOf&& key, Sink&& sink) {
  using Entry = typename std::invoke_result_t<Next&, size_t>::value_type::value_type;
  std::vector<std::optional<Entry>> current(n);
  // The heap holds source numbers; a source's entry only changes while it
  // is out of the heap.
  auto later = [&](size_t a, size_t b) {
    const auto c = nat::Nat::cmp(key(*current[a]), key(*current[b]));
    return c != 0 ? c > 0 : a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t i = 0; i < n; ++i) {
    auto first = next(i);
    if (!first) return unexpected(std::move(first).error());
    current[i] = std::move(*first);
    if (current[i]) heap.push(i);
  }
  while (!heap.empty()) {
    const size_t i = heap.top();
    heap.pop();
    Entry e = std::move(*current[i]);
    auto following = next(i);
    if (!following) return unexpected(std::move(following).error());
    current[i] = std::move(*following);
    if (current[i]) heap.push(i);
    ORV_TRY(sink(std::move(e)));
  }
  return {};
}

// Writes one index lane's tree from its runs and in-memory map and
// registers it; the figures of the build report. `map` must hold sorted
// buckets (its members are sorted again when not, nothing else changes);
// a map gathering Int keys is written from its pairs, or expanded first
// when there are runs;
// `source` is the newest data block the build covered; `largest_u` the
// largest u with data of the realm and lane, when known. `limiter` (none:
// the process-wide one) receives the memory meter of the encoded payloads.
//
// Own errors: Value "index build: one key with different posting kinds",
// "index build: run record not read completely", "posting u exceeds the
// posting width"; Memory "index build: " + the allocation failure; IndexConfig
// "FULLTEXT document lengths must have strictly ascending u" for a document
// that repeats in the document lengths. Errors of the run readers
// (idxspill.h), key encoding, payload encoders, the tree writer, block
// appends, the meter (cancellation) and the registration pass on.
Result<PersistOutcome> persist_secondary(Db& db, uint64_t index_id, ValueMap& map,
                                         std::span<const idxspill::SpillRun> runs, uint64_t source, uint8_t lane,
                                         const std::optional<nat::Nat>& largest_u,
                                         limiter::Limiter* limiter = nullptr);

// Appends a root payload as one kind-7 block of the lane (the handle's
// ordinary size limit); the block as its header reads back. Append errors.
Result<BlockInfo> append_secondary_root(Db& db, uint8_t lane, std::span<const uint8_t> root);

// A closed tree: its root block and what the writer reported.
struct ClosedTree {
  BlockInfo root;
  secindex::SecFinish finish;
};

// Closes the writer with the source, counts its page and chunk blocks on
// the handle and appends the root; not registered yet. Writer and append
// errors.
Result<ClosedTree> close_tree(Db& db, secindex::SecWriter&& writer, uint64_t source, uint8_t lane);

}  // namespace orvdb::db::index
