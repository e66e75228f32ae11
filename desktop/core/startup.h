// Start-up and exit of the desktop program, written against the shell port:
// the process preparation (SIGPIPE ignored, search documents kept by every
// store, the password variables removed from the environment), the
// application context built on a thread with an 8 MiB stack, the setup step
// (the saved menu, the backup schedule) and the exit handling (session
// closed, in-process server stopped). The GTK program's main is `start`
// with its port and its context builder.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/core/app_state.h"
#include "desktop/core/shell_port.h"

namespace orvalin::desktop {

inline constexpr size_t kContextStack = size_t{8} << 20;
inline constexpr int kStartFailedStatus = 101;
inline constexpr std::string_view kNoStackThread = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kStartFailed = "Orvalin GUI failed to start";
// The settings file in the config folder.
inline constexpr std::string_view kSettingsFile = "einstellungen.json";

// Once per process, before any store is opened or any program started.
void prepare_process();

// Runs `build` on a new thread with an 8 MiB stack and waits for it. On
// failure: the line for standard error (no thread; or the builder's failure).
ShellResult<void> build_on_big_stack(const std::function<ShellResult<void>()>& build);

// The setup step: the menu from the labels saved in the settings file
// (none saved: the shell's default menu stays; a failed install ends the
// start), then the backup schedule.
ShellResult<void> setup(ShellPort& port);

// The exit handling of one exit request: close_session (result dropped),
// then the server slot emptied and its server stopped outside the lock; a
// poisoned server slot is skipped. Never fails.
void exit_requested(ShellPort& port);

// The whole start: prepare_process, the state registered, the context
// built, the port run with setup and exit handling. A failure writes its
// line to standard error and gives 101; otherwise what the port's run
// ended with (0).
int start(ShellPort& port, AppState& state, const std::function<ShellResult<void>()>& build_context);

}  // namespace orvalin::desktop
