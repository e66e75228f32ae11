// The document commands of the desktop program: full-text search with the
// user's unsynchronised texts merged in, reading, storing and exporting
// outlines, snapshot projects and snapshots, the journal difference, and
// the comparison of two u-Bahns taken from the session or from packages.
// Each takes the application state and works through its current session,
// so one command serves every session mode.
//
// Locks: one slot at a time, except the drafts slot with the mirror or the
// session slot inside it (search's realm names, snapshot saving and project
// creation). Nothing is held across pull_mirror, which takes its own.
//
// Errors are CmdErrors: "NOT_AVAILABLE.no_session" without a session,
// "INTERNAL.lock" for a poisoned slot, and the errors of the query parser,
// the session, the stores, the drafts database and the package reader
// unchanged. Malformed queries and index formats fail before any lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/model.h"
#include "core/store/outline.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"

namespace orvalin::desktop {

// ---- search ----

// The hits of the store (the mirror in client mode, else the session's
// operation), the drafts of client and offline sessions merged in, and the
// terms of the query as parsed here.
CmdResult<Json> search(AppState& state, std::string_view query, uint64_t limit);

// ---- outlines ----

struct OutlineOut {
  std::vector<outline::Row> entries;
  bool stored = false;
  std::string expect;  // "absent", "sha256:<hex>", or empty
  Json to_json() const;
};

struct OutlineExportRow {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  double ms = 0;
  uint64_t adjusted = 0;
  uint64_t kept = 0;
  Json to_json() const;
};

// `lines` above 3 count as 3.
CmdResult<OutlineOut> outline_get(AppState& state, uint64_t realm, uint64_t u, uint64_t lines);
// The stamp of the outline read back after storing (and pulling, in client
// mode). "BAD_REQUEST.expect" before any lock for a malformed stamp.
CmdResult<std::string> outline_set(AppState& state, uint64_t realm, uint64_t u,
                                   const std::vector<outline::Entry>& entries, std::string_view expect);
CmdResult<OutlineExportRow> outline_export(AppState& state, uint64_t realm, uint64_t u, std::string_view path);

// ---- snapshots ----

struct SnapSavedRow {
  uint64_t anchor = 0;
  uint64_t v = 0;
  std::string name;
  uint64_t parts = 0;
  uint64_t frozen = 0;
  Json to_json() const;
};

struct SnapEntry {
  model::Addr addr;
  std::string title;  // empty for an empty or unreadable cell
  Json to_json() const;
};

// [name, entries]
struct SnapView {
  std::string name;
  std::vector<SnapEntry> entries;
  Json to_json() const;
};

struct ExportRow {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  double ms = 0;
  Json to_json() const;
};

// The columns of a snapshot's index file.
struct SnapIndex {
  std::string format;  // "md", "csv" or "json"
  bool title = false;
  bool chars = false;
  bool hash = false;
};

// The snapshot realm.
inline constexpr uint64_t kSnapRealm = 44451;

// The new project's u.
CmdResult<uint64_t> snapshot_project_create(AppState& state, std::string_view short_name, std::string_view long_name);
CmdResult<SnapSavedRow> snapshot_save(AppState& state, uint64_t u, std::string_view name,
                                      std::optional<uint64_t> anchor, const std::vector<model::Addr>& refs);
CmdResult<Json> snapshot_list(AppState& state, uint64_t u);
CmdResult<SnapView> snapshot_get(AppState& state, uint64_t u, uint64_t v);
// Without `index` the texts, with it an index of the cells;
// "INVALID.index_format" {value} before any lock.
CmdResult<ExportRow> snapshot_export(AppState& state, uint64_t u, uint64_t v, std::string_view path,
                                     const std::optional<SnapIndex>& index);

// ---- journal differences ----

// Any JSON value; anything but an object is the empty query. The result
// carries "offline": true when this program computed it from a store of
// the mirror kind, which a client falls back on when the server fails.
CmdResult<Json> diff(AppState& state, const Json& query);

// ---- comparison ----

// One side: "package" (a package file at `path`, u 0 its first u-Bahn) or
// any other kind for a u-Bahn of the session.
struct SideSpec {
  std::string kind;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::string path;
};

// The report; both sides' cells are kept for compare_detail.
CmdResult<Json> compare_run(AppState& state, const SideSpec& left, const SideSpec& right);
// {"lines": [...]} of the kept cells with this v and lane.
CmdResult<Json> compare_detail(AppState& state, uint64_t v, std::string_view lane);

}  // namespace orvalin::desktop
