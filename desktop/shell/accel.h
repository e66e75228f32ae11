// Menu keys in GTK's accelerator notation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalin::desktop {

// The GTK accelerator of a menu row's key ("CmdOrCtrl+Shift+F" gives
// "<Primary><Shift>f"). None for a key with Alt: the page handles those
// itself, and the menu only shows them in its label. None for a key this
// notation does not know.
std::optional<std::string> gtk_accel(std::string_view key);

}  // namespace orvalin::desktop
