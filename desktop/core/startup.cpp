#include "desktop/core/startup.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include "core/search/docs.h"
#include "core/serve/server.h"
#include "desktop/core/menu.h"
#include "desktop/core/sessions.h"
#include "desktop/core/settings.h"
#include "desktop/core/watchers.h"

namespace orvalin::desktop {
namespace {

struct ContextRun {
  const std::function<ShellResult<void>()>* build;
  ShellResult<void> result;
};

void* context_thread(void* arg) {
  auto* run = static_cast<ContextRun*>(arg);
  run->result = (*run->build)();
  return nullptr;
}

void startup_error_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void prepare_process() {
  // A write to a closed pipe or socket (the TLS stream) is an error value,
  // not the end of the program.
  ::signal(SIGPIPE, SIG_IGN);
  // Every store opened here keeps its search documents current.
  store::search::install();
  // No program started later (xdg-open, pandoc) inherits a password.
  ::unsetenv("ORVALIN_PASSWORD");
  ::unsetenv("ORVALIN_NEW_PASSWORD");
}

ShellResult<void> build_on_big_stack(const std::function<ShellResult<void>()>& build) {
  ContextRun run{&build, {}};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return orvdb::unexpected(std::string(kNoStackThread));
  pthread_t thread;
  int rc = ::pthread_attr_setstacksize(&attr, kContextStack);
  if (rc == 0) rc = ::pthread_create(&thread, &attr, context_thread, &run);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return orvdb::unexpected(std::string(kNoStackThread));
  ::pthread_join(thread, nullptr);
  if (!run.result) {
    return orvdb::unexpected("building the application context failed during its creation: " + run.result.error());
  }
  return {};
}

ShellResult<void> setup(ShellPort& port) {
  // Without a settings path or saved labels the shell's default menu stays
  // until the front end sends its labels.
  CmdResult<std::filesystem::path> file = settings_path(port);
  std::optional<MenuLabels> labels = file ? saved_menu_labels(*file) : std::nullopt;
  if (labels) {
    if (ShellResult<void> installed = port.install_menu(build_menu(*labels)); !installed) return installed;
  }
  start_single_backup_schedule(port);
  return {};
}

void exit_requested(ShellPort& port) {
  AppState* state = port.managed();
  if (state == nullptr) return;
  (void)close_session(*state);
  std::unique_ptr<server::Running> running;
  {
    auto g = state->server.lock();
    if (!g) return;  // poisoned: released as the result drops; the exit goes on
    running = std::move(**g);
  }
  // Stopped outside the lock: the stop waits for the server's threads.
  if (running) std::move(*running).stop();
}

int start(ShellPort& port, AppState& state, const std::function<ShellResult<void>()>& build_context) {
  prepare_process();
  port.manage(state);
  if (ShellResult<void> built = build_on_big_stack(build_context); !built) {
    startup_error_line(built.error());
    return kStartFailedStatus;
  }
  ShellResult<void> ran = port.run([&port] { return setup(port); }, [&port] { exit_requested(port); });
  if (!ran) {
    startup_error_line(std::string(kStartFailed) + ": " + ran.error());
    return kStartFailedStatus;
  }
  return 0;
}

}  // namespace orvalin::desktop
