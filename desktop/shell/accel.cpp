/*
 * Peels modifiers off the front of the key, one per plus sign, and maps what remains as one
 * letter, digit, arrow or function key. A part it cannot map ends the call with nothing, so
 * callers never get a half-translated key.
 */
#include "desktop/shell/accel.h"

namespace orvalin::desktop {

std::optional<std::string> gtk_accel(std::string_view key) {
  std::string mods;
  for (;;) {
    const size_t plus = key.find('+');
    // A plus at the very end separates nothing: "CmdOrCtrl+" stays whole as the key and matches
    // none of the forms below.
    if (plus == std::string_view::npos || plus + 1 == key.size()) break;
    const std::string_view mod = key.substr(0, plus);
    if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Control") {
      mods += "<Primary>";
    } else if (mod == "Shift") {
      mods += "<Shift>";
    } else {
      return std::nullopt;  // Alt, or a modifier this shell does not give
    }
    key.remove_prefix(plus + 1);
  }
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'A' && c <= 'Z') return mods + static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return mods + c;
    return std::nullopt;
  }
  if (key == "Left" || key == "Right" || key == "Up" || key == "Down") return mods + std::string(key);
  if (key.size() <= 3 && key[0] == 'F') {
    const std::string_view n = key.substr(1);
    if (n == "1" || n == "2" || n == "3" || n == "4" || n == "5" || n == "6" || n == "7" || n == "8" || n == "9" ||
        n == "10" || n == "11" || n == "12")
      return mods + std::string(key);
  }
  return std::nullopt;
}

}  // namespace orvalin::desktop
