// orvalin: the desktop program, the command core behind GTK/WebKit windows.
#include <cstdio>
#include <string_view>

#include "desktop/core/app_state.h"
#include "desktop/core/startup.h"
#include "desktop/shell/gtk_port.h"

namespace {

#ifdef ORV_SHELL_TEST_HOOKS
// A constant rather than a macro test in main, so the option parsing is compiled in both builds.
constexpr bool kTestHooks = true;
#else
constexpr bool kTestHooks = false;
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace orvalin::desktop;
  GtkPortOptions opts;
  [[maybe_unused]] bool fixture = false;  // serve the fixture pages (test hooks only)
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--automation" || a == "--fixture" || a == "--first-paint" || a == "--self-test" ||
        a.starts_with("--self-test=")) {
      // A known option that this build refuses gets its own message, apart from an unknown
      // argument; both end with status 2 before the port or the state exists.
      if (!kTestHooks) {
        std::fprintf(stderr, "orvalin: %s is not available in this build\n", argv[i]);
        return 2;
      }
      if (a == "--automation") {
        opts.automation = true;
        continue;
      }
      if (a == "--first-paint") {
        opts.first_paint = true;
        continue;
      }
      // The self-test pages are fixture pages.
      fixture = true;
      // What passes this line is --self-test, with or without a name; fixture is already set for
      // it.
      if (a == "--fixture") continue;
      opts.self_test = true;
      // The prefix is 12 characters long, so --self-test=drop-1 leaves drop-1, while an empty name
      // or one such as Drop ends the program.
      if (a.starts_with("--self-test=")) {
        std::string_view name = a.substr(12);
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string_view::npos) {
          std::fprintf(stderr, "orvalin: the self-test name %s is not of a-z, 0-9 and -\n", argv[i] + 12);
          return 2;
        }
        opts.self_test_name = name;
      }
    } else {
      std::fprintf(stderr, "orvalin: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // The port outlives the state: background threads reach the port only
  // while the state lives.
  GtkPort port(opts);
  AppState state;
  std::span<const Asset> table = app_assets();
#ifdef ORV_SHELL_TEST_HOOKS
  // Without the macro, fixture cannot be true here, since the loop has returned 2 by then.
  if (fixture) table = fixture_assets();
#endif
  int rc = start(port, state, [&port, table]() -> ShellResult<void> {
    auto config = builtin_app_config();
    if (!config) return orvdb::unexpected(config.error());
    port.configure(std::move(*config), table);
    return {};
  });
  // A nonzero status from start wins; the last exit request's status counts only after a 0.
  return rc != 0 ? rc : port.exit_status();
}
