// The overlay of unmerged index changes: for every u of a (realm, lane)
// written after the source block of its persisted trees, the keys that u
// produces now, for all indexes of the realm that share that source block
// (the overlay's group). Queries combine persisted postings with it; the
// commit merges it or rebuilds. Overlays are computed on demand, published
// in the handle's overlay cache (`State::overlays`) and extended
// incrementally from the cached one when more data arrives.
//
// Owns: the overlay types and the process-wide version counter. A published
// overlay is immutable; an extension works on a copy.
//
// After a failure: every read, decode, key and limiter error is returned
// unchanged and the overlay cache keeps its previous entry. Running over
// `index.overlay_max_bytes` is no error: the overlay is kept, marked over
// budget, and answers as no overlay until the cache drops it.
//
// The caller guarantees: the handle is not changed while an overlay is
// computed; queries may share it between threads (the cache's mutex is held
// only to find and store, never while computing).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/index/change_tracking.h"
#include "engine/index/ftformat.h"
#include "engine/index/overlay_cache.h"
#include "engine/index/secindex_key.h"
#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::index::ixmaint {

// One encoded secondary key.
using OKey = std::vector<uint8_t>;

// OKeys in the index order, never plain byte order.
struct OKeyLess {
  bool operator()(const OKey& a, const OKey& b) const noexcept { return secindex::cmp_keys(a, b) < 0; }
};

// Key -> the u (ascending, no repeats) that produce the key now: a vector
// sorted by `secindex::cmp_keys`, no two keys equivalent, so iteration
// yields (key, u list) pairs in key order as an ordered map's would, and
// lookups bisect. Read-only outside the overlay computation.
class KeyMap {
 public:
  using value_type = std::pair<OKey, std::vector<nat::Nat>>;
  using Items = std::vector<value_type>;
  using const_iterator = Items::const_iterator;

  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  // The first key not below `key`.
  const_iterator lower_bound(std::span<const uint8_t> key) const;
  // The key equivalent to `key`, or end().
  const_iterator find(std::span<const uint8_t> key) const;
  bool contains(std::span<const uint8_t> key) const { return find(key) != end(); }

  // For the overlay computation (and tests): the entries themselves; whoever
  // changes them keeps the order and the lists' form.
  Items& items() noexcept { return items_; }

 private:
  Items items_;
};

// The keys one re-indexed u contributed, packed: per key its index id and
// its length (both LEB128), then its bytes.
class DocKeys {
 public:
  void add(uint64_t index_id, std::span<const uint8_t> key);
  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // f(index id, key bytes) for each key, in the order added.
  template <class F>
  void for_each(F&& f) const {
    size_t pos = 0;
    while (pos < packed_.size()) {
      const uint64_t id = get(pos);
      const uint64_t len = get(pos);
      f(id, std::span<const uint8_t>(packed_.data() + pos, static_cast<size_t>(len)));
      pos += static_cast<size_t>(len);
    }
  }
  // Drops the keys of the indexes `gone` says.
  template <class Gone>
  void drop_if(Gone&& gone) {
    DocKeys kept;
    for_each([&](uint64_t id, std::span<const uint8_t> key) {
      if (!gone(id)) kept.add(id, key);
    });
    *this = std::move(kept);
  }

 private:
  uint64_t get(size_t& pos) const noexcept {
    uint64_t v = 0;
    for (unsigned shift = 0; pos < packed_.size(); shift += 7) {
      const uint8_t b = packed_[pos++];
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  std::vector<uint8_t> packed_;
  size_t count_ = 0;
};

// The overlay of one FULLTEXT index.
struct FtOv {
  // Term -> postings of the re-indexed documents, ascending u, one per u.
  std::unordered_map<std::string, std::vector<textindex::FtPosting>> terms;
  // Token counts of the re-indexed documents that have a value.
  std::map<nat::Nat, uint64_t> doc_lengths;
  // Persisted lengths of covered u: how many, and their sum.
  uint64_t base_docs = 0;
  uint64_t base_length = 0;
};

struct Overlay {
  URanges ranges;                        // every re-indexed u, normal form
  std::map<uint64_t, KeyMap> entries;    // VALUE, TOKEN, TRIGRAM indexes
  std::map<uint64_t, FtOv> fulltext;     // FULLTEXT indexes
  // The keys each re-indexed u contributed (FULLTEXT terms as text keys).
  std::unordered_map<nat::Nat, DocKeys, nat::NatHash> doc_keys;
  uint64_t base_block = 0;
  uint64_t upto_block = 0;
  uint64_t version = 0;
  uint64_t changed_u = 0;
  uint64_t bytes = 0;
  bool over_budget = false;
};

using OverlayPtr = std::shared_ptr<const Overlay>;

// Numbers overlays; starts at 1, unique in the process.
extern std::atomic<uint64_t> OV_VERSION;

// The overlay of the index's group at the lane, from the cache or computed
// and published; none when the index is unknown, has no persisted tree at
// the lane, or its overlay is over budget. Errors of `ov_compute`.
Result<OverlayPtr> ixm_overlay(Db& db, uint64_t index_id, uint8_t lane);

// A new overlay of (realm, lane, base), extending `previous` (of the same
// key) when given. Corruption "shape {} of the DATA segment missing" and the
// dense record faults; change query, read, decode, key and limiter errors.
Result<OverlayPtr> ov_compute(Db& db, const nat::Nat& realm, uint8_t lane, uint64_t base, const OverlayPtr& previous);

// Publishes a computed overlay under `key` unless the cache already holds a
// current one (not over budget, upto_block equal to `upto` and not older
// than `fresh`'s). Returns what a query uses: the kept or stored overlay,
// none when that is over budget.
OverlayPtr ov_publish(OverlayCache& cache, const OverlayKey& key, uint64_t upto, OverlayPtr fresh);

// The u list one key shows through an overlay: the persisted u outside the
// ranges, united with `added` (both ascending, no repeats).
std::vector<nat::Nat> apply_overlay(std::span<const nat::Nat> persisted, std::span<const URange> ranges,
                                    std::span<const nat::Nat> added);

// The lane's cached overlays as the commit's decisions see them: whether
// one is over budget, and the largest bytes per changed u of the others
// that have changed u.
OverlayStats overlay_stats(Db& db, const LaneKey& key);

}  // namespace orvdb::db::index::ixmaint
