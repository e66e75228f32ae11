#include "cli/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::cli {
namespace {

using error_test::coded;

using orvtest::EnvVar;

// Standard input from /dev/null for the length of a test.
class NoTerminalInput {
 public:
  NoTerminalInput() : saved_(dup(0)) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, 0);
    close(null);
  }
  ~NoTerminalInput() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(Prompt, NewPasswordFromTheEnvironmentAsItIs) {
  for (const char* value : {"geheim123", "", "  mit Blanks  "}) {
    EnvVar v("ORVALIN_NEW_PASSWORD", value);
    auto p = read_new_password("Password for anna: ");
    ASSERT_TRUE(p) << coded(p);
    EXPECT_EQ(*p, value);
  }
  EnvVar bad("ORVALIN_NEW_PASSWORD", "\xff\xfe");  // not text: counts as unset
  EXPECT_EQ(env_text("ORVALIN_NEW_PASSWORD"), std::nullopt);
}

// Without a controlling terminal the prompt fails at once and says what
// would have worked: the variable when there is one, else a terminal. The
// check runs in a child in a new session, which has no terminal.
TEST(Prompt, NoTerminalFailsInsteadOfWaiting) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    unsetenv("ORVALIN_NEW_PASSWORD");
    alarm(20);  // a hang shows up as a killed child
    auto p = read_new_password("Password for anna: ");
    auto q = read_password("Old password: ");
    auto l = read_password("Password for anna@h:1: ", "ORVALIN_PASSWORD");
    const bool ok = !p && !q && !l &&
                    p.error().message() ==
                        "No terminal to ask for the password: set ORVALIN_NEW_PASSWORD or run the command in a "
                        "terminal" &&
                    q.error().message() == "No terminal to ask for the password: run the command in a terminal" &&
                    l.error().message() ==
                        "No terminal to ask for the password: set ORVALIN_PASSWORD or run the command in a terminal" &&
                    p.error().code() == "INVALID";
    _exit(ok ? 0 : 3);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws)) << "the child did not end by itself";
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

// Reads what the child wrote to the terminal until `want` shows up (or the
// child closed it, or 20 s passed); returns everything read so far.
std::string read_until(int master, std::string& seen, std::string_view want) {
  char buf[256];
  while (seen.find(want) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child's side is closed
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// On a real terminal (a pseudo-terminal as the child's controlling one) the
// typed passwords never come back as echo, and echo is on again afterwards.
TEST(Prompt, TerminalPasswordsAreNotEchoed) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;  // what the child reports
  };
  const Case cases[] = {
      {"geheim-123", "geheim-123", "ok geheim-123 echo-restored"},
      {"geheim-123", "anders-456", "INVALID.cli_password_mismatch echo-restored"},
  };
  for (const Case& c : cases) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
      ::close(report[0]);
      ::close(report[1]);
      GTEST_SKIP() << "no pseudo-terminal on this machine: " << std::strerror(errno);
    }
    if (pid == 0) {
      ::close(report[0]);
      ::unsetenv("ORVALIN_NEW_PASSWORD");
      ::alarm(20);
      auto p = read_new_password("New password: ");
      std::string out = p ? "ok " + *p : coded(p);
      int tty = ::open("/dev/tty", O_RDONLY);
      termios t{};
      if (tty >= 0 && ::tcgetattr(tty, &t) == 0 && (t.c_lflag & ECHO) != 0) out += " echo-restored";
      (void)!::write(report[1], out.data(), out.size());
      _exit(0);
    }
    ::close(report[1]);
    std::string seen;
    read_until(master, seen, "New password: ");
    ASSERT_NE(seen.find("New password: "), std::string::npos) << seen;
    ASSERT_EQ(::write(master, c.first, strlen(c.first)), static_cast<ssize_t>(strlen(c.first)));
    ASSERT_EQ(::write(master, "\n", 1), 1);
    read_until(master, seen, "Repeat: ");
    ASSERT_NE(seen.find("Repeat: "), std::string::npos) << seen;
    ASSERT_EQ(::write(master, c.second, strlen(c.second)), static_cast<ssize_t>(strlen(c.second)));
    ASSERT_EQ(::write(master, "\n", 1), 1);
    read_until(master, seen, "\x01never");  // to the child's end
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    ::close(master);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(seen.find(c.first), std::string::npos) << "echoed: " << seen;
    EXPECT_EQ(seen.find(c.second), std::string::npos) << "echoed: " << seen;
  }
}

TEST(Prompt, ServerTitle) {
  NoTerminalInput no_tty;
  EXPECT_EQ(*server_title({{"--title", "  Büro Nord  "}}), "Büro Nord");
  EXPECT_EQ(*server_title({{"--title", "old"}, {"--title", "new"}}), "new");
  EXPECT_EQ(*server_title({{"--title", std::string(60, 'x')}}), std::string(60, 'x'));
  EXPECT_EQ(*server_title({{"--title", std::string(30, 'x') + std::string(30, 'x') + " "}}), std::string(60, 'x'));
  EXPECT_EQ(coded(server_title({{"--title", std::string(61, 'x')}})), "INVALID.server_title");
  EXPECT_EQ(coded(server_title({{"--title", "a\tb"}})), "INVALID.server_title");
  EXPECT_EQ(coded(server_title({{"--title", "   "}})), "INVALID.server_title");
  // Not a terminal: no question, nothing read.
  EXPECT_EQ(coded(server_title({})), "INVALID.server_title_missing");
}

}  // namespace
}  // namespace orvalin::cli

namespace orvalin::cli {
namespace {

// Taken at start, the password variables stay readable to the program but
// leave the environment, so a program started later does not inherit them.
// Runs in a child: the taking holds for the rest of its process.
TEST(Prompt, PasswordVariablesLeaveTheEnvironmentAtStart) {
  EnvVar pw("ORVALIN_PASSWORD", "login-secret");
  EnvVar npw("ORVALIN_NEW_PASSWORD", "new-secret");
  EnvVar other("ORVALIN_USER", "anna");
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    take_secret_env();
    std::string seen = secret_env("ORVALIN_PASSWORD").value_or("<none>") + "|" +
                       secret_env("ORVALIN_NEW_PASSWORD").value_or("<none>") + "|";
    auto np = read_new_password("Password: ");
    seen += (np ? *np : "<error>") + "|";
    // A child started now: its whole environment.
    pid_t grandchild = fork();
    if (grandchild == 0) {
      dup2(pipefd[1], 1);
      execl("/usr/bin/env", "env", static_cast<char*>(nullptr));
      _exit(127);
    }
    int st = 0;
    waitpid(grandchild, &st, 0);
    (void)!write(pipefd[1], seen.data(), seen.size());
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 126);
  }
  close(pipefd[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(got.find("ORVALIN_USER=anna\n"), std::string::npos) << got;  // the child did see the environment
  EXPECT_EQ(got.find("ORVALIN_PASSWORD"), std::string::npos) << got;
  EXPECT_EQ(got.find("ORVALIN_NEW_PASSWORD"), std::string::npos) << got;
  EXPECT_EQ(got.find("secret\n"), std::string::npos) << got;
  EXPECT_NE(got.find("login-secret|new-secret|new-secret|"), std::string::npos) << got;
}

}  // namespace
}  // namespace orvalin::cli
