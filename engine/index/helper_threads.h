// Starting the index writers' helper threads.
#pragma once

#include <pthread.h>

#include <system_error>
#include <thread>
#include <vector>

namespace orvdb::db::index {

// Starts up to n threads named `name`, each running `work`, into `threads`.
// A thread that cannot start means fewer helpers: the caller then does the
// work none takes.
template <class Work>
void start_helpers(std::vector<std::thread>& threads, unsigned n, const char* name, const Work& work) {
  threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    try {
      threads.emplace_back(work);
      pthread_setname_np(threads.back().native_handle(), name);
    } catch (const std::system_error&) {
      break;
    }
  }
}

}  // namespace orvdb::db::index
