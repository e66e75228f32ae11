// The desktop shell through the real program under a virtual display
// (xvfb-run): the invoke round trip of the link-window slot, which hands
// back the label it was given, with replies of 1 KiB, 1 MiB and 16 MiB
// beside the same reply text from the shell's bare handler, which skips the
// dispatcher (the page measures both in one run, alternating); events
// pushed to a page per second; and the time from starting the program to
// the first paint of the front end's first page, beside the same figure of
// the fixture page, started in turns in one run (`--first-paint`, with
// `--fixture` for the fixture). The benchmark page's side is
// desktop/frontend/fixture/tests/bench.js.
//
// Runs itself again under xvfb-run and dbus-run-session; skips with a line
// saying why when there is no xvfb-run or the program refuses self-tests.
// Google Benchmark's arguments are taken and ignored.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using orvalin::desktop::Json;

constexpr std::string_view kLine = "orvalin self-test step: bench ";
constexpr std::string_view kPaintLine = "orvalin first paint: ";
constexpr int kStarts = 5;

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

double unix_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Run {
  bool ok = false;
  double started_unix_ms = 0;
  double first_paint_unix_ms = -1;  // from a --first-paint run
  std::vector<Json> reports;        // the page's "bench" lines
  std::string tail;                 // the program's last lines, for a failure
};

// `orvalin ARGS...` to its end, with `home` as its home; the page's report
// lines collected from its standard error.
Run run_program(std::vector<std::string> args, const fs::path& home) {
  Run run;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("ORVALIN_")) continue;
    env.emplace_back(v);
  }
  for (const char* dir : {"config", "data", "cache"}) fs::create_directories(home / dir);
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("GDK_BACKEND=x11");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = ORV_DESKTOP_BIN;
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = 0;
  run.started_unix_ms = unix_ms();
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    run.tail = std::string("cannot start ") + program + ": " + std::strerror(rc);
    return run;
  }
  std::string buf;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  size_t pos = 0;
  for (size_t lf; (lf = buf.find('\n', pos)) != std::string::npos; pos = lf + 1) {
    const std::string_view line(buf.data() + pos, lf - pos);
    if (line.starts_with(kLine)) {
      if (auto j = Json::parse(line.substr(kLine.size()))) run.reports.push_back(std::move(*j));
    } else if (line.starts_with(kPaintLine)) {
      run.first_paint_unix_ms = std::strtod(std::string(line.substr(kPaintLine.size())).c_str(), nullptr);
    }
  }
  run.tail = buf.size() > 2000 ? buf.substr(buf.size() - 2000) : buf;
  return run;
}

double number(const Json& j, std::string_view key) {
  const Json* v = j.find(key);
  const std::optional<double> d = v ? v->as_double() : std::nullopt;
  return d ? *d : -1;
}

std::string size_text(double bytes) {
  if (bytes >= 1 << 20) return std::to_string(static_cast<long>(bytes) >> 20) + " MiB";
  return std::to_string(static_cast<long>(bytes) >> 10) + " KiB";
}

int inner() {
  const fs::path root = (fs::temp_directory_path() / "orv_shell_bench.XXXXXX").string();
  std::string dir = root.string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "shell_bench: cannot make a folder in %s\n", fs::temp_directory_path().c_str());
    return 1;
  }
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{dir};

  // Start-up: the front end's first page and the fixture page in turns,
  // each with a fresh home, so no start profits from the last's web data.
  struct Page {
    const char* name;
    const char* home;
    std::vector<std::string> args;
    std::vector<double> ms;
  } pages[] = {{"the front end's first page", "app", {"--first-paint"}, {}},
               {"the fixture page", "fixture", {"--first-paint", "--fixture"}, {}}};
  for (int i = 0; i < kStarts; ++i) {
    for (Page& p : pages) {
      Run r = run_program(p.args, fs::path(dir) / (p.home + std::to_string(i)));
      if (!r.ok || r.first_paint_unix_ms < 0) {
        std::fprintf(stderr, "shell_bench: the start-up run of %s failed:\n%s\n", p.name, r.tail.c_str());
        return 1;
      }
      p.ms.push_back(r.first_paint_unix_ms - r.started_unix_ms);
    }
  }
  double medians[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<double> sorted = pages[k].ms;
    std::sort(sorted.begin(), sorted.end());
    medians[k] = sorted[sorted.size() / 2];
    std::printf("program start to first paint of %s: median %.0f ms (min %.0f, max %.0f, %d starts)\n", pages[k].name,
                medians[k], sorted.front(), sorted.back(), kStarts);
  }
  std::printf("first paint, front end against fixture: %.2fx\n", medians[1] > 0 ? medians[0] / medians[1] : 0.0);

  Run r = run_program({"--self-test=bench"}, fs::path(dir) / "bench");
  if (!r.ok) {
    std::fprintf(stderr, "shell_bench: the benchmark page failed:\n%s\n", r.tail.c_str());
    return 1;
  }
  std::printf("%-28s %8s %12s %12s %10s\n", "invoke round trip", "calls", "dispatcher", "bare reply", "bare/disp");
  std::printf("(milliseconds per call, medians over pairs of batches; the ratio is the median of the pairs')\n");
  for (const Json& j : r.reports) {
    const double bytes = number(j, "round_trip_bytes");
    if (bytes < 0) continue;
    const double echo = number(j, "echo_ms");
    const double bare = number(j, "bare_ms");
    std::printf("%-28s %8.0f %9.3f ms %9.3f ms %9.2fx\n", ("reply of " + size_text(bytes)).c_str(),
                number(j, "calls"), echo, bare, number(j, "ratio"));
  }
  for (const Json& j : r.reports) {
    const double count = number(j, "events");
    if (count < 0) continue;
    const double ms = number(j, "events_ms");
    std::printf("events pushed, %5.0f bytes each: %8.0f events/s (%.0f in %.0f ms)\n", number(j, "event_bytes"),
                ms > 0 ? count * 1000 / ms : 0.0, count, ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("--benchmark_")) {
      std::fprintf(stderr, "usage: shell_bench [--benchmark_...]\n");
      return 2;
    }
  }
#ifndef ORV_DESKTOP_HOOKS
  std::puts("shell_bench: skipped: this build's orvalin refuses --self-test (configure with -DORV_SHELL_TEST_HOOKS=ON)");
  return 0;
#else
  const char* marker = std::getenv("ORV_SHELL_BENCH_INNER");
  if (marker != nullptr && std::strcmp(marker, "1") == 0) return inner();
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) {
    std::puts("shell_bench: skipped: no display for the program (xvfb-run and dbus-run-session are needed)");
    return 0;
  }
  std::fflush(stdout);
  ::setenv("ORV_SHELL_BENCH_INNER", "1", 1);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  char xvfb[] = "xvfb-run", a[] = "-a", s[] = "-s", screen[] = "-screen 0 1600x1000x24", dbus[] = "dbus-run-session",
       dashes[] = "--";
  char* args[] = {xvfb, a, s, screen, dbus, dashes, self, nullptr};
  ::execvp(args[0], args);
  std::fprintf(stderr, "shell_bench: cannot run xvfb-run: %s\n", std::strerror(errno));
  return 1;
#endif
}
