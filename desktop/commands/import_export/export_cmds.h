// The export commands of the desktop program: what a set of export settings
// would write, the shared export profiles and templates (export realm 44452:
// u 1 profiles, u 2 templates), the export folders and pandoc program of the
// database, and the export runs themselves: on this computer through a local
// pandoc, on the server with the server's pandoc, and as one Markdown text
// for printing. Also the probe that describes a pandoc program.
//
// Reads go through `export_read` (in a client session the mirror answers);
// writes through `export_write`, which refuses sessions of mode "mirror" and
// afterwards subscribes the export realm and pulls a client's mirror.
//
// Locks: drafts, mirror, session in that order, one at a time except where
// export_read holds the session slot inside the mirror slot. export_local
// holds the mirror slot (client) or the session slot for the whole of the
// export and its template; images and the conversion run with no slot held.
// export_local and export_server are the two commands the dispatcher hands
// to the task pool.
//
// Errors are CmdErrors: "NOT_AVAILABLE.no_session", "INTERNAL.lock", the
// keys named at each function, and the store's, session's and export
// library's own errors unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/request.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "engine/value/val.h"

namespace orvalin::desktop {

// A template file is read up to this size; one byte more is refused.
inline constexpr uint64_t kTemplateFileMax = 5242880;
// The largest print text.
inline constexpr uint64_t kPrintMax = 20971520;
// The print folder's name starts with this; the rest is mkdtemp's.
inline constexpr std::string_view kPrintPrefix = "orvalin-druck-";
inline constexpr std::string_view kPrintFile = "druck.md";

// Runs a writing operation through the session: "NOT_CONNECTED.export_save"
// in a session of mode "mirror"; then, with a drafts database, subscribes
// the export realm and pulls the mirror (either failing fails the call
// although the write is done).
CmdResult<orvdb::val::Val> export_write(AppState& state, protocol::Request request);

// The reply of export_plan, read where export_read reads.
CmdResult<Json> export_plan(AppState& state, const Json& spec);
// The items of u 1 (profiles) or 2 (templates); in a client session the
// export realm is subscribed first when the server lists it, and the mirror
// pulled (a failed pull is ignored).
CmdResult<Json> export_items(AppState& state, uint64_t u);
// The session's export folders and pandoc program.
CmdResult<Json> export_config(AppState& state);
// Sets all three as given; the store trims them.
CmdResult<void> export_config_set(AppState& state, std::string export_dir, std::string template_dir,
                                  std::string pandoc);
// Saves a profile (new anchor for none, else a new version); its anchor.
CmdResult<uint64_t> export_profile_save(AppState& state, std::optional<uint64_t> anchor, std::string name,
                                        const Json& spec);
// Saves the local file at `path` as a template. The file must be a regular
// file of at most kTemplateFileMax bytes: "IO_ERROR.file" {path as given,
// detail}, "INVALID.template_too_large" {mb} before anything is sent.
CmdResult<uint64_t> export_template_save(AppState& state, std::optional<uint64_t> anchor, std::string name,
                                         std::string_view path);
CmdResult<void> export_delete(AppState& state, uint64_t u, uint64_t anchor);

// Exports into `dir` on this computer and converts through `pandoc` when
// the spec has a pandoc block; the report object. "INVALID.export_dir_missing",
// "CONFLICT.export_sync_first" {count}, "NOT_AVAILABLE.run_on_server". A
// missing program is "NOT_AVAILABLE.pandoc_local" among the conversion
// errors, not a failure.
CmdResult<Json> export_local(AppState& state, Json spec, std::string dir, std::string pandoc,
                             std::string template_dir);
// The server's export_run: its reply object.
CmdResult<Json> export_server(AppState& state, Json spec);
// The selection as one Markdown text, written through a private folder
// that is always removed. "NOT_AVAILABLE.print_on_server",
// "INVALID.print_too_large" over kPrintMax bytes.
CmdResult<std::string> export_print_text(AppState& state, const Json& spec);

// A pandoc program as the settings show it.
struct PandocInfo {
  std::string path;
  std::string version;
  std::vector<std::string> formats;
  std::vector<std::pair<std::string, std::string>> engines;  // (name, path)

  // {"path", "version", "formats", "engines": [{"name", "path"}]}.
  Json to_json() const;
};
// Examines the trimmed path, or the pandoc found on the search path when it
// is blank ("NOT_AVAILABLE.pandoc_not_found"); "INVALID.pandoc_start",
// "INVALID.not_pandoc". Touches no application state.
CmdResult<PandocInfo> pandoc_probe(std::string_view path);

}  // namespace orvalin::desktop
