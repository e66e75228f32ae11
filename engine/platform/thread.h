// Starting the limiter's named background threads.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace orvdb::limiter {

// Starts `body` on a new thread with the given name (cut to the 15 bytes
// the OS keeps; the full name stays in messages) and stack size (0: the
// default). A detached thread cleans up after itself; otherwise *handle
// receives it for a later join. On failure returns false with the platform's
// error text in *error.
bool spawn_thread(const std::string& name, size_t stack_bytes, std::function<void()> body, bool detach,
                  pthread_t* handle, std::string* error);

}  // namespace orvdb::limiter
