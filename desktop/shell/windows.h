// The shell's window and event facilities as pages call them: the checks
// of a page's request to open a window or to send an event, before any
// window is touched. The facilities themselves (windows.cpp) run on the
// GTK main loop.
//
// A window is named by its label (letters, digits, "_" and "-", at most
// 64 characters) and always shows the entry document: its address is
// "index.html", optionally followed by "#" and a fragment of printable
// ASCII without spaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/json.h"
#include "desktop/core/shell_port.h"
#include "desktop/shell/app_config.h"
#include "engine/value/expected.h"

namespace orvalin::desktop {

// The events the shell itself sends to one window's page.
inline constexpr std::string_view kCloseRequestedEvent = "orvalin:close-requested";  // payload null
inline constexpr std::string_view kFocusChangedEvent = "orvalin:focus-changed";      // payload true/false

bool window_label_ok(std::string_view label);

struct WindowRequest {
  WindowConfig window;   // url is always "index.html"
  std::string fragment;  // "" or "#..."
  std::optional<Theme> theme;
};

// {label, url, title?, width?, height?, minWidth?, minHeight?, theme?}:
// a missing title is the product's name, missing sizes are those of
// `main`, missing minimum sizes none (0). A theme "dark" is dark, any other
// text light. Fails with the shell's text naming the first bad field.
orvdb::expected<WindowRequest, std::string> parse_window_request(const Json& args, const AppConfig& config);

struct EmitRequest {
  std::string event;
  Json payload;                   // null when absent
  std::optional<std::string> to;  // one window's label; nothing: all
};

// {event, payload?, to?}. The events the shell itself sends (these two
// and drop.h's) are not for pages to send.
orvdb::expected<EmitRequest, std::string> parse_emit_request(const Json& args);

}  // namespace orvalin::desktop
