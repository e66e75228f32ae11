// Merging an index's overlay of unmerged changes into its persisted tree at
// commit: one ordered pass over the persisted entries and the overlay's keys
// writes a new tree in which, for every key, the persisted u inside the
// overlay's changed ranges are replaced by the overlay's u. The new tree's
// source is the lane's newest data block, so the overlay is no longer needed
// afterwards. Postings the overlay does not touch are copied as raw bytes
// when their width equals the new tree's.
//
// Each merge runs in its own write scope: on any failure the handle is
// rolled back to the state before the merge (a failed undo latches it) and
// the old tree stays registered and in force. On success the new root is
// registered, which drops the overlays no index uses any more, and the
// storage is flushed; the caller commits.
//
// The caller guarantees: exclusive use of the handle; the overlay was
// computed on top of the tree's source block and covers the lane up to
// `source`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/index/change_tracking.h"
#include "engine/index/ftformat.h"
#include "engine/index/overlay.h"
#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::limiter {
class Limiter;
}

namespace orvdb::db::index {

// What both merges take besides the overlay.
struct MergeTarget {
  uint64_t index_id = 0;
  uint8_t lane = 0;
  std::span<const ixmaint::URange> ranges;  // ascending, disjoint
  uint64_t source = 0;                      // the lane's newest data block
  limiter::Limiter* limiter = nullptr;      // none: the process-wide one
};

// The u of an overlay list as 64-bit numbers. Corruption "overlay u wider
// than the posting" for one of 2^64 or more.
Result<std::vector<uint64_t>> narrow_us(std::span<const nat::Nat> us);

// The wider of two payload codecs: 4 before 8 before the generic encoding
// (0, and any other byte).
uint8_t wider_codec(uint8_t a, uint8_t b) noexcept;

// The posting width of a merged tree: 4 when the lane's largest u and every
// overlay u fit 32 bits, 8 when they fit 64, else the generic encoding (0).
uint8_t merge_width(const std::optional<nat::Nat>& lane_max_u, const ixmaint::KeyMap& overlay);

// The overlay's terms as encoded keys in index key order, each with its
// postings. Key encoding errors.
using TermPair = std::pair<std::vector<uint8_t>, const std::vector<textindex::FtPosting>*>;
Result<std::vector<TermPair>> overlay_term_pairs(const ixmaint::FtOv& ft);

// Merge rebuild of a VALUE, TOKEN or TRIGRAM index at `width` (widened to
// any wider persisted codec). Corruption "Posting count mismatch", "overlay
// u wider than the posting", "invalid block offset {}"; read, encoding,
// writer, append, registration and limiter errors.
Result<void> ixm_merge_rebuild(Db& db, const MergeTarget& t, const ixmaint::KeyMap& overlay, uint8_t width);

// Merge rebuild of a FULLTEXT index whose tree holds the segmented document
// lengths (summary codec 3). Corruption "FULLTEXT term has wrong payload
// codec", "FULLTEXT term payload corrupt: {}", "invalid block offset {}",
// "FULLTEXT merge needs the document-length summary"; document-length,
// read, encoding, writer, append, registration and limiter errors.
Result<void> ixm_merge_rebuild_fulltext(Db& db, const MergeTarget& t, const ixmaint::FtOv& overlay);

// The commit's merge of one due index: true when the index's overlay is
// current (computed at the lane's newest data block on top of the tree's
// source) and was merged; false when the index needs a full build (no tree,
// no usable overlay, or a FULLTEXT tree without the summary). Errors of the
// overlay and of the merge.
Result<bool> ixm_try_merge(Db& db, uint64_t index_id, uint8_t lane);

}  // namespace orvdb::db::index
