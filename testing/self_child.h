// Runs this test program again as a child that runs only the tests matching
// a filter. The child is a fresh process (fork, then exec at once): a plain
// forked copy of a process with running threads can inherit a lock one of
// them held (the allocator's, OpenSSL's) and hang.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace orvtest {

// `env` ("NAME=value") comes after this process's environment; `close_in_child`
// are descriptors the child closes before the exec (the parent's ends of
// its pipes). The child's pid, or -1.
inline pid_t start_self(const std::string& gtest_filter, std::vector<std::string> env,
                        const std::vector<int>& close_in_child) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + gtest_filter;
  std::vector<char*> envp;
  // The child runs the one test it is started for, never a shard of them.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "GTEST_SHARD_INDEX=", 18) != 0 && std::strncmp(*e, "GTEST_TOTAL_SHARDS=", 19) != 0)
      envp.push_back(*e);
  for (std::string& t : env) envp.push_back(t.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : close_in_child) ::close(fd);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// For a test that needs a process of its own, because process-wide state
// fixed by an earlier test (the limiter's log, set up by the first database
// a process opens) would change what it measures. In the test program: runs
// the current test again in a fresh child, fails the test when the child
// fails (the child's report is printed above), and returns true, so the
// caller returns. In that child: returns false, and the test runs there.
inline bool ran_in_fresh_process() {
  static constexpr char kMark[] = "ORVTEST_FRESH_PROCESS";
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* v = std::getenv(kMark); v != nullptr && name == v) return false;
  const pid_t pid = start_self(name, {std::string(kMark) + "=" + name}, {});
  if (pid < 0) {
    ADD_FAILURE() << "cannot start a child for " << name << ": " << std::strerror(errno);
    return true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << name << " failed in a process of its own (wait status " << status << ")";
  return true;
}

}  // namespace orvtest
