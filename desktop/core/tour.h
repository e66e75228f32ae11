// The screenshot tour's configuration: the JSON file that ORVALIN_FOTOTOUR
// names. The tour is on exactly while that file can be read and parsed;
// it is read anew at every call (nothing cached), at most kMaxTourConfigBytes
// and only as a regular file. While the tour is on the settings file lives
// in its output folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/json.h"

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
};

// The configuration from its JSON text; nothing when it is no object, lacks
// `out` or `db`, or a member has the wrong type (null only for beispiele).
std::optional<TourConfig> parse_config(std::string_view text);
// The configuration named by ORVALIN_FOTOTOUR; nothing when the variable is
// unset or the file cannot be read as UTF-8 or parsed.
std::optional<TourConfig> config();

}  // namespace orvalin::desktop::fototour
