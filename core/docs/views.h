// Room core/docs: document work over a front: comparisons, differences,
// snapshot and outline views.
// May use: the engine, core/store, core/attach, core/protocol.
//
// Snapshots and outlines as the programs use them over a session: saving and
// reading snapshots, reading and saving outlines, and exporting a snapshot's
// texts, a listing of its cells, or a u-Bahn in outline order into a file.
//
// Exports write "<target>.part" (created exclusively, never through a link; a
// regular file left there by a failed run is removed first), then rename it
// onto the target. A failed export leaves the target untouched; an
// unreadable or empty cell fails with NOT_FOUND.export_unreadable (`count`,
// `list`: the first 20 failure lines) before anything is renamed. Errors of
// the session, the operations and the file system pass through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/docs/drafts.h"
#include "core/docs/front.h"
#include "core/store/index.h"
#include "core/store/outline.h"
#include "core/store/store.h"

namespace orvalin::snapshot {

struct ExportResult {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  double ms = 0;
};

// The reply of snapshot_save. With drafts: NOT_CONNECTED.snapshot_save in a
// "mirror" session, CONFLICT.sync_first (`count`, `list`: the first 10) when
// referenced cells have pending changes; afterwards realm 44451 is
// subscribed there (its error is returned although the snapshot is saved).
Result<orvdb::val::Val> save(docs::Front& session, drafts::DraftsApi* drafts, uint64_t u, std::string_view name,
                             std::optional<uint64_t> anchor, const std::vector<model::Addr>& refs);
Result<std::pair<std::string, std::vector<model::Addr>>> get(docs::Front& session, uint64_t u, uint64_t v);

// Writes one text through the output; returns bytes written.
using Sink = std::function<Result<void>(std::string_view)>;
// The text hook: the entry's number (from 0) and text; writes through sink.
using Hook = std::function<Result<void>(size_t index, std::string_view text, const Sink& sink)>;
// The common text export over `refs` in order. `mirror_absent` marks absent
// cells with the not-in-mirror message instead of " (empty)".
Result<ExportResult> export_(docs::Front& session, const std::vector<model::Addr>& refs,
                             const std::filesystem::path& path, bool durable, bool mirror_absent, const Hook& hook);
Result<ExportResult> export_snapshot(docs::Front& session, uint64_t u, uint64_t v, const std::filesystem::path& path,
                                     bool durable);
// flags: title bit 0, chars bit 8, hash bit 16.
Result<ExportResult> export_snapshot_index(docs::Front& session, uint64_t u, uint64_t v,
                                           const std::filesystem::path& path, index::Format format, uint32_t flags,
                                           bool durable);

}  // namespace orvalin::snapshot

namespace orvalin::outline {

struct View {
  std::vector<Row> rows;
  bool stored = false;
  std::optional<store::Expect> expect;
};

struct ExportResult {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  double ms = 0;
  uint64_t adjusted = 0;
  uint64_t kept = 0;
};

// Six counters, one per level.
struct Numbering {
  uint32_t counters[6] = {0, 0, 0, 0, 0, 0};
  // The heading number for a level ("2.1.3"), or none while a higher level
  // has not been numbered yet.
  std::optional<std::string> next(uint8_t level);
};

// The text with its headings moved so that the first is at `level`, and a
// numbering of the first heading replaced by `number`; none when nothing
// changes or a heading would leave the levels 1 to 6.
std::optional<std::string> relevel(std::string_view text, uint8_t level, const std::optional<std::string>& number);

Result<View> get(docs::Front& session, uint64_t realm, uint64_t u, uint8_t lines);
// NOT_CONNECTED.outline_set in a "mirror" session.
Result<orvdb::val::Val> save(docs::Front& session, uint64_t realm, uint64_t u, const std::vector<Entry>& entries,
                             const std::optional<store::Expect>& expect);
// NOT_FOUND.no_anchors (`realm`, `u`) without rows.
Result<ExportResult> export_ubahn(docs::Front& session, uint64_t realm, uint64_t u, const std::filesystem::path& path,
                                  bool durable);

}  // namespace orvalin::outline
