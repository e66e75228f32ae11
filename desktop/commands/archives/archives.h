// The archive commands of the desktop program: package files (what one
// holds, a dry run of its import, the import, writing a realm or u-Bahn as
// a package) and backup roots (the items a root lists, opening one item as
// a read-only session, and the backup operations of the backup view).
//
// Packages are imported where the session runs operations: the local
// store, the hosted server's store or the server of a client session; a
// session of mode "mirror" (offline, opened mirror, opened backup) imports
// nothing. An opened backup is rebuilt in a folder of its own below
// "archiv" in the application's data folder; the folder is recorded in the
// archive slot and removed with the session (close_session), and only that
// folder.
//
// Locks: slots are taken one at a time, except package_test and
// package_apply, which hold the session slot for staging and import
// together, and backup_call, which holds it while the operation runs.
// Errors are CmdErrors: "NOT_AVAILABLE.no_session", "INTERNAL.lock", the
// commands' own keys named below, and those of the stores, the package and
// backup code and the server unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "desktop/core/sessions.h"
#include "desktop/core/shell_port.h"

namespace orvalin::desktop {

// The folder below the application's data folder that holds opened backups.
inline constexpr std::string_view kArchiveFolder = "archiv";

// One u-Bahn of a package summary.
struct PackageUbahn {
  uint64_t u = 0;
  std::string short_;  // "" when the head is missing or unreadable
  Json to_json() const;
};

// What a package holds, from its manifest.
struct PackageInfo {
  std::string unit;  // "realm" or "ubahn"
  uint64_t realm = 0;
  std::optional<uint64_t> u;  // u-Bahn packages only
  std::string name;
  std::string realm_name;
  uint64_t ubahns = 0;
  uint64_t cells = 0;
  uint64_t attachments = 0;
  uint64_t attachment_bytes = 0;
  std::string user;
  uint64_t ts_ms = 0;
  std::vector<PackageUbahn> ulist;
  Json to_json() const;
};

// What package_export wrote.
struct PackageExport {
  std::string path;
  uint64_t bytes = 0;
  uint64_t cells = 0;
  uint64_t ubahns = 0;
  uint64_t attachments = 0;
  Json to_json() const;
};

// The summary of the package file at `path`; nothing is locked.
// "NOT_FOUND.package_file" {path}, "INVALID.package_file" {detail}.
CmdResult<PackageInfo> package_info(std::string_view path);
// The checks before a package is staged: "NOT_CONNECTED.package" in a
// session of mode "mirror", "NOT_FREE.package_ubahn" {realm, u} while the
// drafts database holds a draft of the target u-Bahn (u not 0).
CmdResult<void> package_client_checks(AppState& state, uint64_t realm, uint64_t u);
// The plan of importing the package (a dry run) with "sha256" appended.
CmdResult<Json> package_test(AppState& state, std::string_view path, uint64_t realm, uint64_t u);
// Stages the file again and imports it when its SHA-256 is still `sha256`
// ("CONFLICT.ladestation_changed" otherwise, nothing imported); in a client
// session the target realm is subscribed and the mirror pulled.
CmdResult<Json> package_apply(AppState& state, std::string_view path, std::string_view sha256, uint64_t realm,
                              uint64_t u, std::string_view name);
// Writes the realm (u 0) or u-Bahn as a package file at `path`.
// "INVALID.export_dir_missing" for a blank path, "CONFLICT.export_sync_first"
// {count} while drafts of it wait, "NOT_FOUND.package_attachments_missing"
// {count} for a blob only a server could give.
CmdResult<PackageExport> package_export(AppState& state, uint64_t realm, uint64_t u, std::string_view path);

// The backup root a folder named by the user stands for: the folder itself
// when it holds the file "kette.json", else its "Orvalin-Sicherung".
// "INVALID.local_dir" for a blank or relative folder.
CmdResult<std::filesystem::path> archive_root(std::string_view dir);
// {"root", "items"}: the book's items, newest first.
// "NOT_FOUND.backup_book" {dir}, "INVALID.backup_book" {path}.
CmdResult<Json> archive_list(std::string_view dir);
// Rebuilds the item `folder` of the root in a new folder below "archiv" and
// opens it read-only as the session, labelled `label`. `folder` must name an
// item of the book ("NOT_FOUND.backup_item" {folder}), which is checked
// before anything is made; a failed rebuild or open leaves the current
// session as it was and no folder behind.
CmdResult<SessionInfo> archive_open(ShellPort& app, AppState& state, std::string_view dir, std::string_view folder,
                                    std::string_view label);
// Runs the backup operation `op` with the fields of `args` on the session;
// names not beginning "backup_" give "BAD_REQUEST.field_missing" {field: op}.
CmdResult<Json> backup_call(AppState& state, std::string_view op, const Json& args);

}  // namespace orvalin::desktop
