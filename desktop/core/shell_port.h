// The one seam between the command core and the desktop shell: the folders
// the shell assigns, events to the front end's windows, the native menu,
// the window list, theme and printing of the calling window, a picture of
// a window, exit, a task pool and the system's open tool. The GTK shell implements it for the
// program; HeadlessPort (headless_port.h) serves the tests.
//
// Threading: commands run on one command thread, one at a time, never on
// the shell's main loop. A port marshals the work that needs its toolkit
// (menus, windows, theme, print, pictures, exit) to its main loop and waits for it
// there; the main loop never waits on the command thread. Events and tasks
// may be sent from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/json.h"
#include "desktop/core/menu.h"
#include "engine/value/expected.h"

namespace orvalin::desktop {

struct AppState;

// A failed shell operation carries the shell's text (`lib` makes a CmdError).
template <class T>
using ShellResult = orvdb::expected<T, std::string>;

// The calling window: the webview window whose page made a call.
struct Window {
  std::string label;
};

struct WindowInfo {
  std::string label;
  std::optional<bool> focused;  // nothing: the focus could not be read
};

enum class Theme : uint8_t { light, dark };

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // The per-user configuration and data folders of the application (not
  // created here).
  virtual ShellResult<std::filesystem::path> config_dir() = 0;
  virtual ShellResult<std::filesystem::path> data_dir() = 0;

  // An event to every window, or to the window with that label only (lost
  // when it has closed).
  virtual void emit_all(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // Installs the menu as the application's menu, replacing the current one.
  virtual ShellResult<void> install_menu(const Menu& menu) = 0;
  // Enables exactly the command entries of those row ids (enable_commands);
  // succeeds doing nothing while the program has no menu of its own.
  virtual ShellResult<void> enable_menu(const std::vector<std::string>& ids) = 0;

  virtual std::vector<WindowInfo> windows() = 0;
  virtual ShellResult<void> set_theme(const Window& w, Theme theme) = 0;
  // Opens the print dialog for the window's web content.
  virtual ShellResult<void> print(const Window& w) = 0;
  // A picture of the window with that label as PNG bytes, at the window's
  // size; the text of a failure says what went wrong.
  virtual ShellResult<std::string> capture_png(std::string_view label) = 0;

  // Asks the application to end with this status: the shell reports the
  // exit request (running the exit handling) and then ends the process.
  virtual void exit(int status) = 0;

  // Runs the task on a thread of the shell's task pool.
  virtual void spawn(std::function<void()> task) = 0;

  // The program that opens a file, folder or address with the user's
  // choice, as the first words of an argument vector.
  virtual std::vector<std::string> open_tool() { return {"xdg-open"}; }

  // Builds the application and runs its event loop: `setup` once as the
  // loop starts (its failure ends the program), `exit_requested` for every
  // exit request. `exit_requested` closes the session and so waits for
  // slots a command may hold: a port runs it on the command thread (queued
  // behind the command in progress), never on its main loop, and ends the
  // loop once it has returned. The GTK port returns only when the process
  // ends; the headless port returns after `setup`, and exit() then calls
  // `exit_requested` on the calling thread.
  virtual ShellResult<void> run(std::function<ShellResult<void>()> setup, std::function<void()> exit_requested) = 0;

  // The managed application state, registered once before run().
  void manage(AppState& state) noexcept { state_ = &state; }
  AppState* managed() const noexcept { return state_; }

 private:
  AppState* state_ = nullptr;
};

}  // namespace orvalin::desktop
