// The shell port of the desktop program: GTK 3 windows, each holding one
// WebKitGTK web view on the app scheme (orvalin://app/, answered from the
// built-in file table), a persistent website data store under the data
// folder, and the "invoke" channel through which pages call commands.
//
// Pages may load only the entry document (with any fragment); every other
// navigation, new window and window.open is refused and never handed to
// the system. A call {cmd, args} from an app-scheme page is answered with
// one envelope text: {"ok":true,"value":...}, {"ok":false,"error":{...}} or
// {"ok":false,"text":"..."}. Commands run one at a time on the command
// thread; names starting "shell:" are answered by the shell itself.
//
// Every GTK and WebKit call happens on the thread that calls run(); the
// other entry points may be called from any thread and marshal their work
// there. The menu entries succeed doing nothing.
#pragma once

#include <memory>
#include <string>

#include "desktop/app/dispatch.h"
#include "desktop/core/shell_port.h"
#include "desktop/shell/app_config.h"
#include "desktop/shell/assets.h"

namespace orvalin::desktop {

struct GtkPortOptions {
  bool automation = false;  // web views controlled by a WebDriver session
  // The page opens on "#self-test" and reports through
  // "shell:self_test_result"; the program then ends with 0 when every check
  // passed, 1 otherwise, 3 when no report came within `self_test_seconds`.
  bool self_test = false;
  // Non-empty: the page opens on "#self-test-NAME" and runs that test
  // module of the fixture instead ([a-z0-9-]+).
  std::string self_test_name;
  unsigned self_test_seconds = 90;
  // The benchmark's start-up figure: the main window's first contentful
  // paint goes to standard error as "orvalin first paint: UNIX_MS" and the
  // program ends with 0; with 3 when none came within `self_test_seconds`.
  bool first_paint = false;
};

class GtkPort final : public ShellPort {
 public:
  explicit GtkPort(GtkPortOptions opts);
  // Waits for the command thread and the task pool.
  ~GtkPort() override;
  GtkPort(const GtkPort&) = delete;
  GtkPort& operator=(const GtkPort&) = delete;

  // The configuration and file table the windows are built from; before
  // run().
  void configure(AppConfig config, std::span<const Asset> table);

  ShellResult<std::filesystem::path> config_dir() override;
  ShellResult<std::filesystem::path> data_dir() override;
  void emit_all(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  ShellResult<void> install_menu(const Menu& menu) override;
  ShellResult<void> enable_menu(const std::vector<std::string>& ids) override;
  std::vector<WindowInfo> windows() override;
  ShellResult<void> set_theme(const Window& w, Theme theme) override;
  ShellResult<void> print(const Window& w) override;
  ShellResult<std::string> capture_png(std::string_view label) override;
  void exit(int status) override;
  void spawn(std::function<void()> task) override;
  // Returns when the event loop has ended after an exit request.
  ShellResult<void> run(std::function<ShellResult<void>()> setup, std::function<void()> exit_requested) override;

  // The status of the last exit request (0 without one).
  int exit_status() const noexcept;

  // The inside, shared by the shell's own files (gtk_impl.h).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The script that hands an event to a page (shell.js listens for it).
std::string event_script(std::string_view event, const Json& payload);

// The envelope text of one reply.
std::string reply_envelope(ReplyForm form, const Json& value);

}  // namespace orvalin::desktop
