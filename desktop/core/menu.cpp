/*
 * Turns a fixed table of command rows and short lists of standard entries into the native menu
 * description, switches command entries on and off, and reads saved labels from the settings file.
 * For each submenu build_menu appends the leading standard entries, then the matching table rows,
 * then the trailing entries, so the order of the tables is the order on screen. Labels come from
 * the caller's map, with a default or no label where a key is missing. No state is kept between
 * calls; enable_commands works on a Menu the caller holds.
 */
#include "desktop/core/menu.h"

#include <algorithm>

#include "desktop/core/json.h"
#include "desktop/core/settings.h"
#include "engine/platform/fileutil.h"

namespace orvalin::desktop {
namespace {

// The views point at string literals, so a row owns nothing. An empty accel means the entry has no
// shortcut.
struct MenuRow {
  std::string_view id;  // "-": separator
  std::string_view submenu;
  std::string_view accel;
};

// Rows of one submenu appear in the order they have here. The submenu text must equal a key in
// build_menu's part list, otherwise the row shows up nowhere and nothing reports it.
constexpr MenuRow kMenuRows[] = {
    {"save", "file", "CmdOrCtrl+S"},
    {"-", "file", ""},
    {"newWindow", "file", "CmdOrCtrl+Shift+N"},
    {"-", "file", ""},
    {"ladestation", "file", ""},
    {"export", "file", ""},
    {"copyAddr", "edit", "CmdOrCtrl+Alt+C"},
    {"dblink", "edit", "CmdOrCtrl+Alt+K"},
    {"-", "edit", ""},
    {"deleteAnchor", "edit", ""},
    {"-", "edit", ""},
    {"search", "edit", "CmdOrCtrl+Shift+F"},
    {"anchorPrev", "go", "CmdOrCtrl+Alt+Left"},
    {"anchorNext", "go", "CmdOrCtrl+Alt+Right"},
    {"versionPrev", "go", "CmdOrCtrl+Alt+Up"},
    {"versionNext", "go", "CmdOrCtrl+Alt+Down"},
    {"-", "go", ""},
    {"uPrev", "go", "CmdOrCtrl+Alt+Shift+Left"},
    {"uNext", "go", "CmdOrCtrl+Alt+Shift+Right"},
    {"realmPrev", "go", "CmdOrCtrl+Alt+Shift+Up"},
    {"realmNext", "go", "CmdOrCtrl+Alt+Shift+Down"},
    {"-", "go", ""},
    {"newAnchor", "go", "CmdOrCtrl+Alt+N"},
    {"newVersion", "go", "CmdOrCtrl+Alt+V"},
    {"-", "go", ""},
    {"focusAddr", "go", "CmdOrCtrl+Alt+1"},
    {"focusNL", "go", "CmdOrCtrl+Alt+2"},
    {"focusNR", "go", "CmdOrCtrl+Alt+3"},
    {"tools", "view", "CmdOrCtrl+Alt+T"},
    {"layoutSide", "view", ""},
    {"layoutStacked", "view", ""},
    {"writing", "view", "CmdOrCtrl+Alt+F"},
    {"-", "view", ""},
    {"sidebar", "view", ""},
    {"theme", "view", ""},
    {"diff", "window", "CmdOrCtrl+Shift+D"},
    {"compare", "window", ""},
    {"attachments", "window", ""},
    {"snapshots", "window", ""},
    {"shortcuts", "help", "F1"},
    {"mdhelp", "help", ""},
    {"-", "help", ""},
    {"handbook", "help", ""},
    {"eula", "help", ""},
    {"thirdParty", "help", ""},
};

// A label that is present but empty is returned as it is; only a missing key gives nothing and so
// leads to the default.
std::optional<std::string> menu_label(const MenuLabels& labels, const std::string& key) {
  auto it = labels.find(key);
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

// A default MenuItem already has the kind separator, so no field needs setting.
MenuItem menu_separator() { return MenuItem{}; }

// Looks the label up under the bare key, for example "quit", while command rows use a "cmd."
// prefix. No default is put in for a missing label.
MenuItem menu_standard(const MenuLabels& labels, const char* key) {
  MenuItem m;
  m.kind = MenuItem::Kind::standard;
  m.id = key;
  m.label = menu_label(labels, key);
  return m;
}

// The rows of one submenu in table order.
void menu_rows(const MenuLabels& labels, std::string_view submenu, std::vector<MenuItem>& out) {
  for (const MenuRow& r : kMenuRows) {
    if (r.submenu != submenu) continue;
    if (r.id == "-") {
      out.push_back(menu_separator());
      continue;
    }
    MenuItem m;
    m.kind = MenuItem::Kind::command;
    m.id = std::string(kMenuCmdPrefix) + std::string(r.id);
    // The row "save" gets the id "ov-cmd-save" and the label stored under "cmd.save"; without that
    // label it shows the bare id "save".
    m.label = menu_label(labels, "cmd." + std::string(r.id)).value_or(std::string(r.id));
    if (!r.accel.empty()) m.accelerator = std::string(r.accel);
    m.enabled = false;
    out.push_back(std::move(m));
  }
}

// Goes down through nested submenus and compares without the prefix: "ov-cmd-save" is enabled when
// ids contains "save". An empty list therefore disables every command entry.
void menu_enable_walk(std::vector<MenuItem>& items, const std::vector<std::string>& ids) {
  for (MenuItem& m : items) {
    if (m.kind == MenuItem::Kind::submenu) {
      menu_enable_walk(m.items, ids);
    } else if (m.kind == MenuItem::Kind::command && m.id.starts_with(kMenuCmdPrefix)) {
      std::string_view row = std::string_view(m.id).substr(kMenuCmdPrefix.size());
      m.enabled = std::find(ids.begin(), ids.end(), row) != ids.end();
    }
  }
}

}  // namespace

Menu build_menu(const MenuLabels& labels) {
  // Each submenu: the standard entries before its rows and after them ("-":
  // a separator). The application menu has no rows and no title label.
  struct Part {
    const char* key;
    const char* title;
    std::vector<const char*> before, after;
  };
  // The key serves three times: as the submenu's id, as its label key and as the filter for
  // kMenuRows. The title is the default label.
  const Part parts[] = {
      {"app", nullptr, {"about", "-", "services", "-", "hide", "hideOthers", "showAll", "-", "quit"}, {}},
      {"file", "File", {}, {"-", "closeWindow"}},
      {"edit", "Edit", {"undo", "redo", "-", "cut", "copy", "paste", "selectAll", "-"}, {}},
      {"go", "Go", {}, {}},
      {"view", "View", {}, {"-", "fullscreen"}},
      {"window", "Window", {}, {"-", "minimize", "zoom"}},
      {"help", "Help", {}, {}},
  };
  auto standard = [&](std::vector<MenuItem>& out, const std::vector<const char*>& keys) {
    for (const char* k : keys) out.push_back(std::string_view(k) == "-" ? menu_separator() : menu_standard(labels, k));
  };
  Menu menu;
  for (const Part& p : parts) {
    MenuItem sub;
    sub.kind = MenuItem::Kind::submenu;
    sub.id = p.key;
    // A null title selects the application name without asking the map, so a label stored under
    // "app" has no effect.
    sub.label = p.title ? menu_label(labels, p.key).value_or(p.title) : std::string(kAppName);
    standard(sub.items, p.before);
    menu_rows(labels, p.key, sub.items);
    standard(sub.items, p.after);
    // Both flags follow the fixed key and not the label, so a translated title does not change
    // them.
    sub.window_menu = sub.id == "window";
    sub.help_menu = sub.id == "help";
    menu.submenus.push_back(std::move(sub));
  }
  return menu;
}

void enable_commands(Menu& menu, const std::vector<std::string>& ids) { menu_enable_walk(menu.submenus, ids); }

std::optional<MenuLabels> saved_menu_labels(const std::filesystem::path& file) {
  // Not a FIFO or device: the start must not hang on it.
  auto text = orvdb::fileutil::read_regular(file.string(), kMaxSettingsBytes);
  if (!text) return std::nullopt;
  auto doc = Json::parse(*text);
  if (!doc) return std::nullopt;
  const Json* labels = doc->find("menuLabels");
  if (!labels || !labels->if_object()) return std::nullopt;
  MenuLabels out;
  for (const Json::Member& m : *labels->if_object()) {
    const std::string* s = m.value.if_string();
    // One value that is not a text rejects the whole set, so a caller never gets part of the
    // labels.
    if (!s) return std::nullopt;
    // Should a key come twice, emplace keeps the first value.
    out.emplace(m.key, *s);
  }
  return out;
}

}  // namespace orvalin::desktop
