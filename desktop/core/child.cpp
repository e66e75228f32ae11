/*
 * Runs an external program to its end and puts its wait status into words. run_wait prepares
 * arguments, environment, descriptors and signal state before the spawn, then blocks until the
 * child is reaped. A program that ran and failed still yields a status; an errno means that
 * starting or waiting failed.
 */
#include "desktop/core/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

extern char** environ;

namespace orvalin::desktop {

namespace {

// The whole environment except the password variables the programs take
// at start: a program started from here must never see a password, also
// when it runs before start-up removed them.
std::vector<char*> child_environment() {
  std::vector<char*> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    const std::string_view entry(*p);
    // The "=" belongs to the match, so variables whose names merely begin this way are kept.
    if (entry.starts_with("ORVALIN_PASSWORD=") || entry.starts_with("ORVALIN_NEW_PASSWORD=")) continue;
    env.push_back(*p);
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace

orvdb::expected<int, int> run_wait(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return orvdb::unexpected(ENOENT);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env = child_environment();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Closes descriptors from 3 up; 2 stays shared.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  // A signal mask and ignored signals survive exec, so both are reset here.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, and pid is meaningful only on success.
  if (rc != 0) return orvdb::unexpected(rc);
  int status = 0;
  // An interrupted wait is repeated; giving up would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return orvdb::unexpected(errno);
  }
  return status;
}

// On Linux, raw status 768 is 3 * 256, thus "exit status: 3", and 139 is 128 + 11, signal 11 with
// a core dump.
std::string describe_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* abbrev = sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) out += " (core dumped)";
    return out;
  }
  return "wait status: " + std::to_string(wait_status);
}

}  // namespace orvalin::desktop
