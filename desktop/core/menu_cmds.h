// The menu commands of the front end and the handler of chosen entries,
// over the shell port: the menu's content is menu.h's, the toolkit's menu
// the port's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/cmd_error.h"
#include "desktop/core/menu.h"
#include "desktop/core/shell_port.h"

namespace orvalin::desktop {

// Builds the menu from the labels and installs it in place of the current
// one; every command entry starts disabled.
CmdResult<void> menu_set(ShellPort& port, const MenuLabels& labels);
// Enables exactly the command entries of those row ids.
CmdResult<void> menu_enable(ShellPort& port, const std::vector<std::string>& ids);
// A chosen entry: a command entry sends "orvalin:menu" with its row id to
// the focused window, or to "main" when no window has the focus; other
// entries are the shell's own.
void on_menu(ShellPort& port, std::string_view menu_id);

}  // namespace orvalin::desktop
