// Runs this test program again as a child that runs only the tests matching
// a filter. The child is a fresh process (fork, then exec at once): a plain
// forked copy of a process with running threads can inherit a lock one of
// them held (the allocator's, OpenSSL's) and hang.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace orvtest
