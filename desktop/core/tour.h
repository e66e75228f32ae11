// The screenshot tour: its configuration (the JSON file that
// ORVALIN_FOTOTOUR names) and the program's side of the tour's commands.
// The tour is on exactly while that file can be read and parsed; it is
// read anew at every call (nothing cached), at most kMaxTourConfigBytes and
// only as a regular file. While the tour is on the settings file lives in
// its output folder.
//
// The tour folder holds the scratch folders and the database copies of
// this process: a private folder "orvalin-fototour-XXXXXX" (mkdtemp, 0700)
// in the system's temporary folder, made on first use and removed whole by
// tour_cleanup; the next use after that makes a new one. Names from the
// front end are checked before they become paths: a scratch folder's name
// is one plain component, an image's file name a relative path that never
// climbs out of `out`.
//
// Failures are "INTERNAL" errors whose message starts "Fototour: ",
// except file-system failures, which are "IO_ERROR" errors naming the path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "desktop/core/shell_port.h"
#include "engine/value/error.h"

namespace orvalin::desktop::fototour {

inline constexpr std::string_view kEnvVar = "ORVALIN_FOTOTOUR";
inline constexpr uint64_t kMaxTourConfigBytes = uint64_t{1} << 20;

// Members in the order of the file's description; unknown members are
// ignored. `out` and `db` are required, the rest take these defaults.
struct TourConfig {
  std::string out;
  std::string db;
  std::vector<std::string> langs{"de"};
  std::vector<std::string> themes{"light", "dark"};
  std::vector<std::string> only;
  std::string db_label = "~/Orvalin/Beispiel";
  std::string user_label = "anna";
  std::optional<std::string> beispiele;
  std::string beispiele_label = "~/Orvalin/Beispiele";
  std::vector<Json> messen;
  bool db_server = false;
  friend bool operator==(const TourConfig&, const TourConfig&) = default;

  // Every member, `beispiele` null when it is not given.
  Json to_json() const;
};

// The configuration from its JSON text; nothing when it is no object, lacks
// `out` or `db`, or a member has the wrong type (null only for beispiele).
std::optional<TourConfig> parse_config(std::string_view text);
// The configuration named by ORVALIN_FOTOTOUR; nothing when the variable is
// unset or the file cannot be read as UTF-8 or parsed.
std::optional<TourConfig> config();

// Numbers the database copies of this process, from 0.
extern std::atomic<uint32_t> RUN;

// "INTERNAL" with the message "Fototour: " + text.
CmdError fail(std::string_view text);

// Copies the folder `from` to `to` (made with missing parents): folders
// (not links to them) recursively, everything else as the content of the
// file it is or links to. The first failure ends the copy and names its
// path; what was copied stays.
orvdb::Result<void> copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// The commands. Each one but tour_config and tour_cleanup fails with
// "nicht eingeschaltet" while the tour is off.

// The configuration, or null while the tour is off.
Json tour_config();
// Writes a PNG picture of the window with that label, at its size, to
// `file` inside `out` (missing folders made); the path written. Fails with
// "ungültiger Dateiname " + file for an empty or absolute name or one with
// ".." in it (before anything is made), "kein Fenster " + label, or
// "Aufnahme fehlgeschlagen: " + the shell's text.
CmdResult<std::string> tour_capture(ShellPort& app, std::string_view label, std::string_view file);
// Appends the line and a newline to "_tour.log" in `out`.
CmdResult<void> tour_log(std::string_view line);
// An empty scratch folder of that name in the tour folder (whatever was
// there before is removed); its path. Fails with "ungültiger Name " + name
// unless the name is one plain component.
CmdResult<std::string> tour_temp_dir(std::string_view name);
// A fresh copy of the configuration's `db` as "db<n>" in the tour folder,
// without the lock files of its top level; the copy before it is removed.
// Its path.
CmdResult<std::string> tour_fresh_db();
// Removes the tour folder; works also while the tour is off.
void tour_cleanup();

}  // namespace orvalin::desktop::fototour
