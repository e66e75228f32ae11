// Runs the built orvalin_headless as a user would: arguments, standard input,
// environment; collects standard output, standard error and the exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/value/crypto.h"

extern char** environ;

namespace orvalin::cli::progtest {

// Where the built program and the checkout lie (generated per build, so
// that no other test object depends on the paths).
const char* headless_bin();
const char* source_dir();

namespace fs = std::filesystem;

struct Ran {
  std::string out;
  std::string err;
  int status = -1;       // exit status; -1 when the program did not exit normally
  long max_rss_kb = 0;   // the child's peak resident memory
};

struct RunOptions {
  std::string input;
  // Variables set (value) or removed (nullopt) for the child.
  std::map<std::string, std::optional<std::string>> env;
  bool close_stdout = false;   // the reader of standard output is gone
  bool endless_input = false;  // standard input is a pipe that never ends
  std::string stdin_path;      // standard input from this file instead
  int stdin_fd = -1;           // standard input from this descriptor (a terminal)
  // Started as `prefix... program args...`; the program defaults to the
  // built one.
  std::vector<std::string> prefix;
  std::string program = headless_bin();
  std::string cwd;
  // Every sanitizer pass, as the test process has them. Without it a
  // sanitized child skips the two whole-process passes that cost three
  // quarters of a start, the leak scan at exit and the redzones of global
  // variables (hundreds of one-shot starts per test run); the long-running
  // children (server, headless loops) keep them.
  bool full_checks = false;
};

// The sanitizer options of a child: those of this process, lightened unless
// the child keeps every check.
inline std::string child_asan_options(bool full_checks) {
  const char* own = std::getenv("ASAN_OPTIONS");
  std::string opts = own != nullptr ? own : "";
  if (!full_checks) opts += std::string(opts.empty() ? "" : ":") + "detect_leaks=0:report_globals=0";
  return opts;
}

// A started child with the parent's ends of its pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

// The child runs in a session of its own, so it has no controlling
// terminal: a password prompt fails instead of waiting.
inline Child start(const std::vector<std::string>& args, const RunOptions& o) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);

  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (o.env.count(name) == 0) env_store.push_back(kv);
  }
  for (const auto& [name, value] : o.env)
    if (value) env_store.push_back(name + "=" + *value);
  if (o.env.count("ASAN_OPTIONS") == 0) {
    std::erase_if(env_store, [](const std::string& kv) { return kv.rfind("ASAN_OPTIONS=", 0) == 0; });
    env_store.push_back("ASAN_OPTIONS=" + child_asan_options(o.full_checks));
  }
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store = o.prefix;
  argv_store.push_back(o.program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.stdin_fd, 0);
  } else if (!o.stdin_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, 0, o.stdin_path.c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  Child c;
  int rc = posix_spawn(&c.pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  if (rc != 0) {
    close(in[1]), close(out[0]), close(err[0]);
    c.pid = -1;
    return c;
  }
  c.in = in[1], c.out = out[0], c.err = err[0];
  return c;
}

// Feeds the input and drains both outputs together, so no pipe fills up,
// then waits for the child.
inline Ran finish(Child& c, const RunOptions& o) {
  Ran r;
  if (c.pid < 0) return r;
  if (o.close_stdout) close(c.out), c.out = -1;
  signal(SIGPIPE, SIG_IGN);
  size_t fed = 0, total_fed = 0;
  const std::string endless(65536, 'a');
  const std::string& input = o.endless_input ? endless : o.input;
  if (input.empty()) close(c.in), c.in = -1;
  int open_outputs = (c.out >= 0 ? 1 : 0) + 1;
  while (open_outputs > 0) {
    std::vector<pollfd> fds;
    if (c.out >= 0) fds.push_back({c.out, POLLIN, 0});
    if (c.err >= 0) fds.push_back({c.err, POLLIN, 0});
    if (c.in >= 0) fds.push_back({c.in, POLLOUT, 0});
    int n = poll(fds.data(), fds.size(), 30'000);
    if (n <= 0) {
      ADD_FAILURE() << "the program hangs";
      kill(c.pid, SIGKILL);
      break;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == c.in) {
        ssize_t w = write(c.in, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if (w > 0) total_fed += static_cast<size_t>(w);
        // A reader without bound meets an end after all, so a regression
        // fails the test instead of eating the machine's memory.
        if (o.endless_input && fed == input.size() && total_fed < (64u << 20)) fed = 0;
        if (w < 0 || fed == input.size()) close(c.in), c.in = -1;
        continue;
      }
      char buf[4096];
      ssize_t got = read(p.fd, buf, sizeof buf);
      std::string& sink = p.fd == c.out ? r.out : r.err;
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else {
        close(p.fd);
        (p.fd == c.out ? c.out : c.err) = -1;
        --open_outputs;
      }
    }
  }
  for (int* fd : {&c.in, &c.out, &c.err})
    if (*fd >= 0) close(*fd), *fd = -1;
  int ws = 0;
  rusage ru{};
  wait4(c.pid, &ws, 0, &ru);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.max_rss_kb = ru.ru_maxrss;
  return r;
}

inline Ran run(const std::vector<std::string>& args, const RunOptions& o = {}) {
  Child c = start(args, o);
  return finish(c, o);
}

// The program on a pseudo-terminal of its own, which is its controlling
// terminal: each answer is typed once its prompt has shown. Returns what the
// terminal showed (standard output included) and the exit status.
struct OnTty {
  std::string screen;
  int status = -1;
};
inline OnTty run_on_tty(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env,
                        const std::vector<std::pair<std::string, std::string>>& answers = {}) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (env.count(kv.substr(0, kv.find('='))) == 0) env_store.push_back(kv);
  }
  for (const auto& [name, value] : env)
    if (value) env_store.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = {headless_bin()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  OnTty r;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  size_t answered = 0, searched = 0;
  for (;;) {
    if (answered < answers.size()) {
      const size_t at = r.screen.find(answers[answered].first, searched);
      if (at != std::string::npos) {
        const std::string line = answers[answered].second + "\n";
        EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        searched = at + answers[answered].first.size();
        ++answered;
        continue;
      }
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) {
      ADD_FAILURE() << "the program hangs: " << r.screen;
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[1024];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    r.screen.append(buf, static_cast<size_t>(n));
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ::close(master);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  EXPECT_EQ(answered, answers.size()) << r.screen;
  return r;
}

// Runs the program and kills it (SIGKILL) after `after`: whether the kill
// came before it ended.
inline bool run_killed_after(const std::vector<std::string>& args, const RunOptions& o,
                             std::chrono::microseconds after) {
  Child c = start(args, o);
  if (c.pid < 0) return false;
  std::this_thread::sleep_for(after);
  ::kill(c.pid, SIGKILL);
  return finish(c, o).status < 0;
}

inline std::string sha256(std::string_view s) {
  return orvdb::crypto::sha256_hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Whether `s` has the shape `pattern`: '#' stands for a decimal digit, '%' for
// a lowercase hex digit, any other character for itself.
inline bool fits(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char p = pattern[i], c = s[i];
    const bool digit = c >= '0' && c <= '9';
    const bool ok = p == '#' ? digit : p == '%' ? digit || (c >= 'a' && c <= 'f') : c == p;
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvalin::cli::progtest
