#include "desktop/core/startup.h"

namespace orvalin::desktop {

void prepare_process() {}

ShellResult<void> build_on_big_stack(const std::function<ShellResult<void>()>& build) { return build(); }

ShellResult<void> setup(ShellPort& port) { return {}; }

void exit_requested(ShellPort& port) {}

int start(ShellPort& port, AppState& state, const std::function<ShellResult<void>()>& build_context) {
  return kStartFailedStatus;
}

}  // namespace orvalin::desktop
