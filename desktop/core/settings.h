// The front end's settings file and the small commands that tell the front
// end about the program: its facts, the agreement, the notices of the
// open-source parts, pages of the maker's site, the theme and printing of
// the calling window, the window that receives database links, and quitting.
//
// The settings file "einstellungen.json" lies in the application's config
// folder ("_einstellungen.json" in the tour's output folder while the
// screenshot tour is on). It is read whole, at most kMaxSettingsBytes, and
// only as a regular file: anything else reads as no settings. It is replaced
// whole on save ("<name>.part", 0600, synced, renamed, folder synced), so a
// crash leaves the old file or the new one, never a torn one; the folder is
// made 0700. The settings commands take no lock of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "desktop/core/shell_port.h"

namespace orvalin::desktop {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kReleaseDate = "2026-11-29";
inline constexpr uint64_t kDefaultServerPort = 49494;
inline constexpr std::string_view kEulaVersion = "1.0";
inline constexpr std::string_view kTourSettingsFile = "_einstellungen.json";
// A settings file larger than this reads as none.
inline constexpr uint64_t kMaxSettingsBytes = uint64_t{16} << 20;

// The settings file: the tour's output folder while the tour is on, else
// the shell's config folder (its failure through `lib`). Creates nothing.
CmdResult<std::filesystem::path> settings_path(ShellPort& app);

// The file's JSON value, or {} when it is missing or cannot be read (no
// permission, too large, no regular file, not UTF-8). Text that is no JSON:
// "IO_ERROR.file" {path, detail}.
CmdResult<Json> settings_load(ShellPort& app);
// Writes the value indented (two blanks per level, members in ascending key
// order, no final newline), creating the folder (0700) first. Folder and
// write failures through `io`.
CmdResult<void> settings_save(ShellPort& app, const Json& value);

// {"default_port", "os": "linux", "os_user", "release_date", "version"}.
Json app_info();
// {"text": the agreement, "version": "1.0"}.
Json eula_text();
// The notices of the open-source components the program ships (Markdown).
std::string_view third_party_text();

// The address of a page of the maker's site: "updates" or "handbuch".
// Other names: "BAD_REQUEST.site_page" {page}.
CmdResult<std::string> site_address(std::string_view page);
// Opens the page with xdg-open (an argument vector, waited for; the child
// sees no password variable). Only a failure to start it is an error
// (through `lib`); its exit status is not looked at.
CmdResult<void> open_site(std::string_view page);

// "dark" gives the dark theme, every other text the light one; for the
// calling window. Shell failures through `lib`.
CmdResult<void> window_theme(ShellPort& app, const Window& window, std::string_view theme);
// The print dialog for the calling window's page. Shell failures through `lib`.
CmdResult<void> print_window(ShellPort& app, const Window& window);

// The label of the window that receives database links, or nothing.
CmdResult<std::optional<std::string>> link_window_get(AppState& state);
// Keeps `label` when it begins with "ws-"; any other label is ignored.
CmdResult<void> link_window_set(AppState& state, std::string_view label);

// Asks the shell to end the program with status 0 (the exit handling runs).
void app_quit(ShellPort& app);

// USER if set and valid UTF-8 (also when empty), else USERNAME by the same
// rule, else "lokal". Not checked here: the session commands refuse a name
// with a control character.
std::string os_user();

}  // namespace orvalin::desktop
