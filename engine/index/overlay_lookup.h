// Index lookups that see the data as it is now: per query, whether the
// persisted tree answers alone (fresh), whether the overlay of unmerged
// changes corrects it, or whether the query cannot be answered; and the
// posting of one condition through an overlay, cached in the posting cache
// under the overlay's version when the overlay changes it (an unchanged one
// is the persisted posting, cached under its own key).
//
// Errors: StaleIndex "Index {name}/{lane} {text}" when an index is stale and
// no overlay can correct it (its name as a Python text, '' for an unknown
// id; lane "NR" for 1, "NL" otherwise). Everything else (overlay
// computation, persisted lookups, key codec, comparisons) passes unchanged;
// an error leaves the posting cache as it was.
//
// The caller guarantees what overlay.h asks: the handle is not changed while
// these run; several query threads may share it.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/index/lookup.h"
#include "engine/index/overlay.h"
#include "engine/schema/db.h"
#include "engine/value/error.h"

namespace orvdb::db::index::ixmaint {

// The StaleIndex error of an index at a lane.
error::Error stale_index_error(const Db& db, uint64_t index_id, uint8_t lane, std::string_view text);

// None: the persisted tree is fresh and answers alone. Otherwise the
// overlay; StaleIndex when there is none (no tree, or over budget).
Result<OverlayPtr> ixm_for_query(Db& db, uint64_t index_id, uint8_t lane, std::string_view text);

// For the FULLTEXT queries: none when fresh, else the overlay holding a
// FULLTEXT part for the index. A stale index without one fails with
// StaleIndex "... is not fresh": the persisted data alone would miss new
// documents and still find deleted text.
Result<OverlayPtr> ixm_ft_overlay(Db& db, uint64_t index_id, uint8_t lane);

// The posting of a condition: through the overlay when given, else the
// persisted one.
Result<SharedPosting> ov_posting(Db& db, const OverlayPtr& ov, uint64_t index_id, const Cond& cond, uint8_t lane);

// The posting of a condition as the overlay sees it.
Result<SharedPosting> ov_posting_for_condition(Db& db, const Overlay& ov, uint64_t index_id, const Cond& cond,
                                               uint8_t lane);

}  // namespace orvdb::db::index::ixmaint
