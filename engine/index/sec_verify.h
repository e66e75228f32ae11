// Verification of one persisted secondary tree, in two passes: the fences
// (every child lies within the keys its parent gives it) and the entry walk
// (keys in order, every payload readable, the FULLTEXT document-length
// entries consistent), which also counts entries and document-length totals
// for the caller to compare with the root and the summary.
//
// A pass gives no finding, a finding (a short text naming the first
// inconsistency; the pass stops there) or an error (a page or payload that
// cannot be read or decoded). Both passes use pages the page cache holds
// but never store the pages they load, so walking every tree leaves the
// cache's working set alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/index/ftformat.h"
#include "engine/index/sectree.h"
#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::index {

using Finding = std::optional<std::string>;

// The entry walk's state, kept by the caller and updated per entry.
struct SecVerifyWalk {
  std::optional<std::vector<uint8_t>> last_key;
  Finding finding;
  std::optional<textindex::DoclenSummary> summary;
  std::optional<nat::Nat> last_segment_doc;  // last document of the previous segment
  uint64_t documents = 0;                    // over the segments
  uint64_t tokens = 0;                       // sum of the segments' totals
  uint64_t segments = 0;
  uint64_t entries = 0;
};

// The subtree under `page` (the caller passes the top page, loaded with
// `store` false). Findings "empty page at byte {offset}", "fence key of the
// page at byte {offset} differs from its first key", "page at byte {offset}
// holds keys behind the next fence", "page at byte {offset} is referenced
// twice"; page load errors.
Result<Finding> sec_verify_fences(Db& db, const SecondaryMeta& meta, const secindex::SecPage& page);

// Every leaf entry in key order. Findings (also left in `walk.finding`)
// "keys out of order", "two document length summaries", "document length
// segment key invalid", "document length segments out of order or not
// matching their keys". Corruption "FULLTEXT term payload corrupt: {text}",
// "FULLTEXT document lengths corrupt: {text}", "FULLTEXT document length
// summary corrupt: {text}", "Posting count mismatch"; key decoding, page
// and payload read errors.
Result<Finding> sec_verify_tree(Db& db, const SecondaryMeta& meta, SecVerifyWalk& walk);

}  // namespace orvdb::db::index
