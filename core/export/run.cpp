#include "core/export/run.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/value/utf8.h"

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#include <sys/syscall.h>
#endif

namespace orvalin::export_ {
namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 20ms;
// How long killed readers get to see their pipes close before they are let go.
constexpr auto kReaderGrace = 1000ms;

std::string err_text(int e) {
  char buf[256];
  // GNU strerror_r: the message may live in buf or in static storage.
  return std::string(::strerror_r(e, buf, sizeof buf));
}

orvdb::unexpected<RunErr> start_err(std::string detail) {
  return orvdb::unexpected<RunErr>(RunErr{RunErr::Start{std::move(detail)}});
}

// An owned descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

struct Reader {
  int fd = -1;
  std::string bytes;
  std::atomic<bool> done{false};
};

void read_all(const std::shared_ptr<Reader>& r) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(r->fd, buf, sizeof buf);
    if (n > 0) {
      r->bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end, or a read error: keep what was read
  }
  ::close(r->fd);
  r->done.store(true, std::memory_order_release);
}

void write_all(int fd, const std::shared_ptr<const std::string>& text) {
  // A child that ends without reading makes the write fail with EPIPE; the
  // signal is blocked here and taken off again so it never reaches the process.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  size_t off = 0;
  bool broken = false;
  while (off < text->size()) {
    ssize_t n = ::write(fd, text->data() + off, text->size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    broken = n < 0 && errno == EPIPE;
    break;
  }
  ::close(fd);
  if (broken) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
}

// The reader threads of one run.
struct Readers {
  std::shared_ptr<Reader> err, out;
  std::thread err_t, out_t;

  // After a normal end: every holder of the pipes is gone, so both end.
  std::string take(std::shared_ptr<Reader>& r, std::thread& t) {
    if (!t.joinable()) return {};
    t.join();
    return orvdb::utf8::lossy(r->bytes);
  }
  // After a kill: wait a little for the pipes to close (a process that left
  // the group may still hold them), join what ended and let the rest go.
  void let_go() {
    const auto until = std::chrono::steady_clock::now() + kReaderGrace;
    for (;;) {
      bool open = (err_t.joinable() && !err->done.load(std::memory_order_acquire)) ||
                  (out_t.joinable() && !out->done.load(std::memory_order_acquire));
      if (!open || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(kPoll);
    }
    finish(err, err_t);
    finish(out, out_t);
  }
  static void finish(const std::shared_ptr<Reader>& r, std::thread& t) {
    if (!t.joinable()) return;
    if (r->done.load(std::memory_order_acquire))
      t.join();
    else
      t.detach();
  }
  ~Readers() {
    if (err_t.joinable()) err_t.detach();
    if (out_t.joinable()) out_t.detach();
  }
};

void kill_group(pid_t pid) {
  // Should the group not have been set, the child alone is still killed.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

void kill_and_reap(pid_t pid) {
  kill_group(pid);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

std::string status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    std::string s = "signal: " + std::to_string(WTERMSIG(st));
    if (const char* abbrev = ::sigabbrev_np(WTERMSIG(st))) s += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(st)) s += " (core dumped)";
    return s;
  }
  return "unknown status " + std::to_string(st);
}

// What the child reports through its error pipe when it cannot exec.
struct ChildFailure {
  int stage = 0;  // 0: exec, 1: working folder, 2: standard streams
  int err = 0;
};

[[noreturn]] void child_fail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// In the child between fork and exec: only async-signal-safe calls.
bool place(int src, int target) {
  if (src == target) {
    int fl = ::fcntl(src, F_GETFD);
    return fl >= 0 && ::fcntl(src, F_SETFD, fl & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(src, target) >= 0;
}

}  // namespace

orvdb::expected<RunOutput, RunErr> run_timeout(const Command& cmd, std::optional<std::string_view> input,
                                               std::chrono::milliseconds limit) {
  std::string path = cmd.program;
  if (path.empty()) return start_err("no program given");
  if (path.find('/') == std::string::npos) {
    auto found = find_program(path);
    if (!found) return start_err(path + ": " + err_text(ENOENT));
    path = *found;
  }

  // Everything the child needs is prepared before the fork.
  std::vector<std::string> env_s;
  env_s.reserve(cmd.env.size());
  for (const auto& [k, v] : cmd.env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = cmd.cwd.string();

  Fd in_r, in_w, out_r, out_w, err_r, err_w, fail_r, fail_w, null_fd;
  const bool any_discard =
      cmd.in == Command::Io::Discard || cmd.out == Command::Io::Discard || cmd.err == Command::Io::Discard;
  if (any_discard) {
    null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.fd < 0) return start_err("/dev/null: " + err_text(errno));
  }
  if ((cmd.in == Command::Io::Piped && !make_pipe(in_r, in_w)) ||
      (cmd.out == Command::Io::Piped && !make_pipe(out_r, out_w)) ||
      (cmd.err == Command::Io::Piped && !make_pipe(err_r, err_w)) || !make_pipe(fail_r, fail_w))
    return start_err("pipe: " + err_text(errno));
  const int src_in = cmd.in == Command::Io::Piped ? in_r.fd : null_fd.fd;
  const int src_out = cmd.out == Command::Io::Piped ? out_w.fd : null_fd.fd;
  const int src_err = cmd.err == Command::Io::Piped ? err_w.fd : null_fd.fd;

  const pid_t pid = ::fork();
  if (pid < 0) return start_err("fork: " + err_text(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (!place(src_in, 0) || !place(src_out, 1) || !place(src_err, 2)) child_fail(fail_w.fd, 2);
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    // Descriptors the process opened without O_CLOEXEC stay out of the child.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(fail_w.fd, 1);
    if (cmd.isolate_network && ::unshare(CLONE_NEWNET) != 0) ::unshare(CLONE_NEWUSER | CLONE_NEWNET);
    ::execve(path.c_str(), argv.data(), envp.data());
    child_fail(fail_w.fd, 0);
  }
  // Both sides set the group so a kill never misses it, whoever runs first.
  ::setpgid(pid, pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  fail_w.reset();
  null_fd.reset();

  ChildFailure cf;
  ssize_t got;
  do {
    got = ::read(fail_r.fd, &cf, sizeof cf);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof cf)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::string subject = cmd.program + ": ";
    if (cf.stage == 1) subject = "working folder " + cwd + ": ";
    if (cf.stage == 2) subject = "standard streams: ";
    return start_err(subject + err_text(cf.err));
  }
  fail_r.reset();

  Readers rd;
  try {
    if (in_w.fd >= 0) {
      if (input) {
        auto text = std::make_shared<const std::string>(*input);
        std::thread(write_all, in_w.fd, text).detach();
        in_w.release();
      } else {
        in_w.reset();
      }
    }
    if (err_r.fd >= 0) {
      rd.err = std::make_shared<Reader>();
      rd.err->fd = err_r.release();
      rd.err_t = std::thread(read_all, rd.err);
    }
    if (out_r.fd >= 0) {
      rd.out = std::make_shared<Reader>();
      rd.out->fd = out_r.release();
      rd.out_t = std::thread(read_all, rd.out);
    }
  } catch (const std::system_error& e) {
    // A thread that cannot start: the run cannot go on.
    kill_and_reap(pid);
    rd.let_go();
    if (rd.err && !rd.err_t.joinable() && rd.err->fd >= 0) ::close(rd.err->fd);
    if (rd.out && !rd.out_t.joinable() && rd.out->fd >= 0) ::close(rd.out->fd);
    return start_err(std::string("thread: ") + e.what());
  }

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its group id stays ours until
    // the members left behind are killed below.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return orvdb::unexpected<RunErr>(RunErr{RunErr::Wait{err_text(errno)}});
    }
    if (info.si_pid == pid) break;
    if (std::chrono::steady_clock::now() - start > limit) {
      kill_and_reap(pid);
      rd.let_go();
      const auto ms = static_cast<uint64_t>(limit.count() < 0 ? 0 : limit.count());
      return orvdb::unexpected<RunErr>(RunErr{RunErr::Timeout{(ms + 999) / 1000}});
    }
    std::this_thread::sleep_for(kPoll);
  }

  kill_group(pid);  // members left behind; the ended child ignores it
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  RunOutput res;
  res.status = status_text(st);
  res.success = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  res.stderr = rd.take(rd.err, rd.err_t);
  res.stdout = rd.take(rd.out, rd.out_t);
  return res;
}

std::vector<std::string> search_dirs(const EnvLookup& getenv) {
  std::vector<std::string> all;
  auto add = [&all](std::string d) {
    if (d.empty() || d.front() != '/') return;  // relative: depends on where the process stands
    for (const auto& x : all)
      if (x == d) return;
    all.push_back(std::move(d));
  };
  auto join = [](const std::string& dir, std::string_view sub) {
    std::filesystem::path p(dir);
    p /= std::filesystem::path(sub);
    return p.string();
  };
  if (auto path = getenv("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const size_t c = rest.find(':');
      add(std::string(rest.substr(0, c)));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/opt/local/bin", "/Library/TeX/texbin",
                        "/usr/texbin", "/snap/bin"})
    add(d);
  auto home = getenv("HOME");
  if (!home) home = getenv("USERPROFILE");
  if (home) {
    for (const char* s : {".local/bin", ".cabal/bin", ".cargo/bin", "bin", "AppData/Local/Pandoc",
                          "AppData/Local/Programs/Typst"})
      add(join(*home, s));
  }
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
    if (auto d = getenv(var)) {
      add(join(*d, "Pandoc"));
      add(join(*d, "MiKTeX/miktex/bin/x64"));
    }
  }
  return all;
}

std::vector<std::string> search_dirs() {
  return search_dirs([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::optional<std::string> find_program(std::string_view name, const std::vector<std::string>& dirs) {
  if (name.empty()) return std::nullopt;
  for (const auto& d : dirs) {
    std::filesystem::path p(d);
    p /= std::filesystem::path(name);
    struct stat sb{};
    if (::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return p.string();
  }
  return std::nullopt;
}

std::optional<std::string> find_program(std::string_view name) { return find_program(name, search_dirs()); }

std::vector<std::pair<std::string, std::string>> find_pdf_engines(const std::vector<std::string>& dirs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view e : kPdfEngines) {
    if (auto p = find_program(e, dirs)) out.emplace_back(std::string(e), *p);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> find_pdf_engines() { return find_pdf_engines(search_dirs()); }

}  // namespace orvalin::export_
