/*
 * Starts a pthread whose name and body travel in one heap object. The new thread owns that object
 * once pthread_create succeeds; after a failed step spawn_thread frees it.
 */
#include "engine/platform/thread.h"

#include <string.h>

#include <memory>

namespace orvdb::limiter {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  // The kernel keeps at most 15 bytes of a thread name.
  std::string os_name = s->name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  s->body();
  return nullptr;
}

}  // namespace

bool spawn_thread(const std::string& name, size_t stack_bytes, std::function<void()> body, bool detach,
                  pthread_t* handle, std::string* error) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  // Each step runs only while rc is 0, so rc ends as the first failure's error number.
  if (rc == 0 && stack_bytes != 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0 && detach) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t{};
  auto* start = new Start{name, std::move(body)};
  if (rc == 0) rc = pthread_create(&t, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    char buf[256];
    // The GNU strerror_r returns the text, which need not lie in buf.
    const char* text = strerror_r(rc, buf, sizeof buf);
    if (error) *error = text ? text : "unknown error";
    return false;
  }
  if (handle) *handle = t;
  return true;
}

}  // namespace orvdb::limiter
