// The built program from a benchmark: its path (ORV_BENCH_PROGRAM names
// another build), one run to its end, and a run that talks over pipes.
// The child gets this process's environment without the ORVALIN_ variables,
// plus the ones the caller names.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace orvbench {

inline std::string program_path() {
  const char* other = std::getenv("ORV_BENCH_PROGRAM");
  return other && *other ? std::string(other) : std::string(ORV_HEADLESS_BIN);
}

// "NAME=value" lines.
using Env = std::vector<std::string>;

namespace detail {

struct Argv {
  std::vector<std::string> env_lines;
  std::vector<char*> argv;
  std::vector<char*> envp;
  Argv(const std::vector<std::string>& args, const Env& extra) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ORVALIN_", 8) != 0) env_lines.emplace_back(*e);
    }
    env_lines.insert(env_lines.end(), extra.begin(), extra.end());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env_lines) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

inline bool wait_ok(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace detail

// Runs the program with `args` (args[0] is the program) to its end, input
// from /dev/null; standard output into `out` when given, else discarded,
// errors discarded. Whether it exited with status 0.
inline bool run_program(const std::vector<std::string>& args, const Env& env = {}, std::string* out = nullptr) {
  detail::Argv a(args, env);
  int pipe_fds[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out != nullptr) posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, a.argv[0], &fa, nullptr, a.argv.data(), a.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (out != nullptr) {
    ::close(pipe_fds[1]);
    if (rc == 0) {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
      }
    }
    ::close(pipe_fds[0]);
  }
  return rc == 0 && detail::wait_ok(pid);
}

// A running program with its standard input and output on pipes; errors
// are discarded. Ended (input closed, then waited for) by finish() or the
// destructor.
class Talk {
 public:
  Talk(const std::vector<std::string>& args, const Env& env = {}) {
    // A program that ends early makes a write fail instead of ending this
    // process.
    ::signal(SIGPIPE, SIG_IGN);
    detail::Argv a(args, env);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, a.argv[0], &fa, nullptr, a.argv.data(), a.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    in_ = in[1];
    out_ = out[0];
  }
  ~Talk() { (void)finish(); }
  Talk(const Talk&) = delete;
  Talk& operator=(const Talk&) = delete;

  bool started() const { return pid_ > 0; }

  // The program's processor time so far in seconds, (user, system);
  // (-1, -1) when it cannot be read.
  std::pair<double, double> cpu_seconds() const {
    const std::pair<double, double> none{-1, -1};
    if (pid_ <= 0) return none;
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return none;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // Fields 14 and 15 (utime, stime) follow the command name's ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return none;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return none;
    const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
  }

  // Writes all of `bytes` to the program's input.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next output line without its LF; false at the end of output or
  // when none came within a minute.
  bool line(std::string& text) {
    for (;;) {
      const size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        text.assign(buf_, pos_, lf - pos_);
        pos_ = lf + 1;
        return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return false;
      char b[64 * 1024];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  // Closes the input, reads the output to its end and waits; whether the
  // program exited with status 0.
  bool finish() {
    if (pid_ <= 0) return false;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    char b[4096];
    for (;;) {
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    const bool ok = detail::wait_ok(pid_);
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return ok;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace orvbench
