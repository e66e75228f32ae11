// Counting the helper threads of the test process by name, to show that a
// tree writer or a merge leaves none running once it is gone.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

#include "engine/index/page_deflate.h"

namespace orvdb::db::secindex::deflate_test {

// Threads of the test process named `name`.
inline size_t threads_named(const std::string& name) {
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

inline size_t deflate_threads() { return threads_named(kDeflateThreadName); }

}  // namespace orvdb::db::secindex::deflate_test
