// The program's built-in configuration (desktop/frontend/config/app.json,
// compiled in): the product's name and version, the start window and the
// content policy of every page the program serves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value/expected.h"

namespace orvalin::desktop {

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the app origin
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct AppConfig {
  std::string product;
  std::string version;
  WindowConfig main;  // the one window that exists at start
  std::string policy;
  // The labels of the windows whose pages may call the program and the
  // shell: exact, or a prefix before a closing "*".
  std::vector<std::string> window_patterns;
};

// Whether a window of that label may call the program.
bool window_allowed(const AppConfig& config, std::string_view label);

// Reads a configuration text; fails naming the first missing or ill-typed
// field.
orvdb::expected<AppConfig, std::string> parse_app_config(std::string_view text);

// The configuration compiled into the program.
orvdb::expected<AppConfig, std::string> builtin_app_config();

}  // namespace orvalin::desktop
