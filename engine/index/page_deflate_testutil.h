// Counting the page-compression helper threads of the test process, to show
// that a tree writer leaves none running once it is gone.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

#include "engine/index/page_deflate.h"

namespace orvdb::db::secindex::deflate_test {

inline size_t deflate_threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm;
      if (std::getline(f, comm) && comm == kDeflateThreadName) ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace orvdb::db::secindex::deflate_test
