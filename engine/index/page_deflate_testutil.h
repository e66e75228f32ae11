// Counting the helper threads of the test process by name, to show that a
// tree writer or a merge leaves none running once it is gone.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

#include "engine/index/page_deflate.h"

namespace orvdb::db::secindex::deflate_test {

// Threads of the test process named `name` now.
inline size_t threads_listed(const std::string& name) {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm;
      if (std::getline(f, comm) && comm == name) ++n;
    }
    closedir(d);
  }
  return n;
}

// Threads of the test process named `name`, where `want` are expected. A
// joined thread can still be listed for a moment while it exits, so while
// more than `want` are listed they are counted again, for up to two seconds.
inline size_t threads_named(const std::string& name, size_t want) {
  size_t n = threads_listed(name);
  for (int i = 0; i < 400 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = threads_listed(name);
  }
  return n;
}

inline size_t deflate_threads(size_t want) { return threads_named(kDeflateThreadName, want); }

}  // namespace orvdb::db::secindex::deflate_test
