// The program's native menu as a plain description: seven submenus of
// command entries (ids "ov-cmd-<row id>", created disabled), standard
// entries of the platform and separators, labelled from the front end's
// label map with built-in defaults. The shell port turns it into its
// toolkit's menu; nothing here touches a toolkit.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::desktop {

using MenuLabels = std::map<std::string, std::string>;

inline constexpr std::string_view kMenuCmdPrefix = "ov-cmd-";

struct MenuItem {
  enum class Kind : uint8_t { command, standard, separator, submenu };
  Kind kind = Kind::separator;
  // command: "ov-cmd-<row id>"; standard: its label key ("about", "quit",
  // "closeWindow", ...); submenu: its key ("app", "file", ..., "help").
  std::string id;
  // Nothing: the platform's own text (standard entries only).
  std::optional<std::string> label;
  std::optional<std::string> accelerator;
  bool enabled = true;
  std::vector<MenuItem> items;  // submenu entries
  bool window_menu = false;
  bool help_menu = false;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  std::vector<MenuItem> submenus;
  friend bool operator==(const Menu&, const Menu&) = default;
};

// The application's name, the first submenu's title.
inline constexpr std::string_view kAppName = "Orvalin";

// The complete menu for a label map (missing keys take their defaults).
Menu build_menu(const MenuLabels& labels);
// Enables the command entries whose row id is one of `ids` (exactly) and
// disables every other; standard entries and separators stay as they are.
void enable_commands(Menu& menu, const std::vector<std::string>& ids);
// The "menuLabels" object of the settings file at `file`; nothing when the
// file cannot be read, is no JSON, lacks the member or it is no object of
// texts. An empty object gives an empty map.
std::optional<MenuLabels> saved_menu_labels(const std::filesystem::path& file);

}  // namespace orvalin::desktop
