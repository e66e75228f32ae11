// The content commands of the desktop program: the lists a pane browses
// (realms, u-Bahns, anchors, counts of local work), loading and saving one
// cell, settling conflicts and realms created offline, creating and naming
// content, and deleting it. Each takes the application state and works
// through its current session, so one command serves every session mode;
// in client and offline sessions the drafts database adds what exists only
// locally and takes the edits.
//
// Locks: the drafts slot before the session slot wherever both are held;
// commands that ask the server in client mode pull the mirror first, and
// those that change names or delete pull it again afterwards (both through
// pull_mirror, with no slot of the command held).
//
// Errors are CmdErrors: "NOT_AVAILABLE.no_session" without a session,
// "NOT_AVAILABLE.client_only" for the conflict and offline-realm commands
// without a drafts database, "INTERNAL.lock" for a poisoned slot, and the
// session's, store's and drafts database's own errors unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/model.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "desktop/core/realm_rows.h"

namespace orvalin::desktop {

// One local draft as a pane sees it.
struct LocalView {
  std::string text;
  std::optional<std::string> base;
  uint64_t updated_ms = 0;
  bool conflict = false;
  std::optional<CmdError> error;
  bool pending = false;
  Json to_json() const;
};

struct CellView {
  std::optional<std::string> text;
  std::optional<LocalView> local;
  bool writable = false;
  bool client = false;
  Json to_json() const;
};

struct SaveResult {
  std::string kind;  // stored, local, unchanged
  std::optional<uint64_t> seq;
  Json to_json() const;
};

struct UBahnRow {
  uint64_t u = 0;
  std::string short_;
  std::string long_;
  uint64_t anchors = 0;
  Json to_json() const;
};

// One occupied v of a u-Bahn with the first lines of its lanes.
struct AnchorRow {
  uint64_t v = 0;
  std::optional<std::string> nl;
  std::optional<std::string> nr;
  bool local = false;
  bool pending = false;
  Json to_json() const;
  friend bool operator==(const AnchorRow&, const AnchorRow&) = default;
};

struct ConflictView {
  std::optional<std::string> server_text;
  std::optional<std::string> server_user;
  std::optional<uint64_t> server_ts_ms;
  std::string local_text;
  std::optional<std::string> base;
  Json to_json() const;
};

struct CreateResult {
  uint64_t realm = 0;
  std::string place;  // stored, server, local
  bool fallback = false;
  Json to_json() const;
};

struct NewCellRow {
  uint64_t v = 0;
  bool pending = false;
  Json to_json() const;
};

// The counts of a deletion; keys in alphabetical order.
struct DeleteCounts {
  uint64_t anchors = 0;
  uint64_t cells = 0;
  uint64_t nl = 0;
  uint64_t nr = 0;
  uint64_t ubahns = 0;
  uint64_t versions = 0;
  Json to_json() const;
};

// ---- lists ----
CmdResult<std::vector<RealmRow>> realms(AppState& state);
CmdResult<std::vector<UBahnRow>> ubahns(AppState& state, uint64_t realm);
CmdResult<std::vector<AnchorRow>> anchors(AppState& state, uint64_t realm, uint64_t u);
// [drafts, drafts in conflict, offline realms in state proposal]
CmdResult<std::array<uint64_t, 3>> local_count(AppState& state);

// ---- cells ----
CmdResult<CellView> cell_load(AppState& state, const model::Addr& addr);
// Without a drafts database the write expects the cell as `base` shows it:
// a cell changed since the pane loaded it gives "CONFLICT.cell_changed".
CmdResult<SaveResult> cell_save(AppState& state, const model::Addr& addr, std::string_view text,
                                std::optional<std::string> base);

// ---- conflicts and local work ----
CmdResult<ConflictView> cell_conflict(AppState& state, const model::Addr& addr);
CmdResult<bool> conflict_keep(AppState& state, const model::Addr& addr, std::optional<std::string> text);
CmdResult<NewCellRow> conflict_as_version(AppState& state, const model::Addr& addr);
CmdResult<bool> local_discard(AppState& state, const model::Addr& addr);
CmdResult<bool> local_realm_drop(AppState& state, uint64_t realm);
CmdResult<RealmRow> local_realm_state(AppState& state, uint64_t realm, bool keep);
CmdResult<RealmRow> local_realm_accept(AppState& state, uint64_t realm, uint64_t new_realm, std::string_view new_name);

// ---- creating and naming ----
CmdResult<CreateResult> realm_create(AppState& state, uint64_t realm, std::string_view name,
                                     std::optional<std::string> long_name);
CmdResult<void> realm_names(AppState& state, uint64_t realm, std::string_view short_name, std::string_view long_name);
CmdResult<uint64_t> ubahn_create(AppState& state, uint64_t realm, std::string_view short_name,
                                 std::string_view long_name);
CmdResult<void> ubahn_names(AppState& state, uint64_t realm, uint64_t u, std::string_view short_name,
                            std::string_view long_name);
CmdResult<NewCellRow> anchor_new(AppState& state, uint64_t realm, uint64_t u, std::string_view text);
CmdResult<NewCellRow> version_new(AppState& state, const model::Addr& addr, std::string_view text);

// ---- deleting ----
// `what`: "anchor", "ubahn" or "realm", compared exactly; anything else is
// "BAD_REQUEST.field_missing" {field: what} before any lock.
CmdResult<DeleteCounts> content_delete(AppState& state, std::string_view what, uint64_t realm, uint64_t u,
                                       uint64_t anchor, bool dry_run);

}  // namespace orvalin::desktop
