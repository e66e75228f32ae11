#include "cli/prompt.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

// Without a controlling terminal the prompt fails with an I/O error at once.
// The check runs in a child in a new session, which has no terminal.
TEST(Prompt, NoTerminalFailsInsteadOfWaiting) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    unsetenv("ORVALIN_NEW_PASSWORD");
    alarm(20);  // a hang shows up as a killed child
    auto p = read_new_password("Password for anna: ");
    auto q = read_password("Old password: ");
    bool ok = !p && p.error().code() == "IO_ERROR" && !q && q.error().code() == "IO_ERROR";
    _exit(ok ? 0 : 3);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws)) << "the child did not end by itself";
  EXPECT_EQ(WEXITSTATUS(ws), 0);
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
