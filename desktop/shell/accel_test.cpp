#include "desktop/shell/accel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/core/menu.h"

namespace orvalin::desktop {
namespace {

TEST(MenuAccel, KeysInGtkNotation) {
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"CmdOrCtrl+S", "<Primary>s"},
      {"CmdOrCtrl+Shift+N", "<Primary><Shift>n"},
      {"CmdOrCtrl+Shift+F", "<Primary><Shift>f"},
      {"F1", "F1"},
      {"F12", "F12"},
      {"Shift+Left", "<Shift>Left"},
      // Alt keys stay the page's.
      {"CmdOrCtrl+Alt+C", std::nullopt},
      {"CmdOrCtrl+Alt+Shift+Left", std::nullopt},
      // Nothing this notation does not know.
      {"F13", std::nullopt},
      {"F", "f"},
      {"CmdOrCtrl+", std::nullopt},
      {"Super+S", std::nullopt},
      {"CmdOrCtrl+Space", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(gtk_accel(c.key), c.want) << c.key;
}

// Every key the menu's rows carry either maps or holds Alt.
TEST(MenuAccel, EveryRowKeyMapsUnlessItHoldsAlt) {
  int mapped = 0;
  for (const MenuItem& sub : build_menu({}).submenus) {
    for (const MenuItem& it : sub.items) {
      if (!it.accelerator) continue;
      const bool alt = it.accelerator->find("Alt") != std::string::npos;
      EXPECT_EQ(gtk_accel(*it.accelerator).has_value(), !alt) << it.id << " " << *it.accelerator;
      mapped += !alt;
    }
  }
  EXPECT_EQ(mapped, 5);  // save, newWindow, search, diff, shortcuts
}

}  // namespace
}  // namespace orvalin::desktop
