// Building secondary and full-text indexes from scratch: chooses the
// definitions, runs the data scan once for all of them (build_scan.h) under
// the build's memory budget (build_budget.h), persists every index lane that
// has data or already had a persisted tree (persist.h), flushes the handle's
// write buffer, empties the posting cache and optionally commits.
//
// The report is a Dict: "scan_s", "persist_s", "total_s" (their sum),
// "records_scanned", "scan_detail" {"dense_records_scanned",
// "sparse_groups_scanned"}, "passes" (1), "spill_rounds", "spill_bytes" and
// "indexes", one Dict per lane persisted in that order: "index_id", "name",
// "kind", "lane", "lane_name", "distinct_values", "u_references",
// "block_offset", "block_id", "payload_bytes" and, for FULLTEXT, "documents".
// Without any definition only "scan_s", "persist_s", "total_s",
// "records_scanned" and an empty "indexes".
//
// Failure: Orvdb "database is closed"; Key "{id}" for the first listed id
// without a definition (nothing is scanned); errors of the scan, spills,
// persistence, flush and commit unchanged. A lane whose persistence fails
// is undone to the mark taken just before it; lanes persisted before it
// stay appended for the caller's commit or rollback. No partial report;
// the spill file is gone on every way out.
//
// The caller guarantees exclusive use of the handle on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::db::index {

// ids: none builds every definition in ascending id order.
Result<val::Val> build_indexes(Db& db, std::optional<std::span<const uint64_t>> ids, bool commit);

}  // namespace orvdb::db::index
