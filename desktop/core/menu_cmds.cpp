/*
 * Passes the front end's menu requests on to the shell port, turning a port failure into a command
 * error, and sends chosen command entries back to a window as events.
 */
#include "desktop/core/menu_cmds.h"

namespace orvalin::desktop {

CmdResult<void> menu_set(ShellPort& port, const MenuLabels& labels) {
  if (ShellResult<void> installed = port.install_menu(build_menu(labels)); !installed) {
    return orvdb::unexpected(lib(installed.error()));
  }
  return {};
}

CmdResult<void> menu_enable(ShellPort& port, const std::vector<std::string>& ids) {
  if (ShellResult<void> done = port.enable_menu(ids); !done) return orvdb::unexpected(lib(done.error()));
  return {};
}

void on_menu(ShellPort& port, std::string_view menu_id) {
  if (!menu_id.starts_with(kMenuCmdPrefix)) return;
  const std::string_view id = menu_id.substr(kMenuCmdPrefix.size());
  std::string target = "main";
  for (const WindowInfo& w : port.windows()) {
    // A window whose focus is unknown counts as not focused; the first focused one wins.
    if (w.focused.value_or(false)) {
      target = w.label;
      break;
    }
  }
  port.emit_to(target, "orvalin:menu", Json(id));
}

}  // namespace orvalin::desktop
