#include "cli/work_folder.h"

#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace orvalin::cli {

namespace fs = std::filesystem;

namespace {

sigset_t ending_signals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}

// Writers of the folder may still be at work while it goes: a second pass
// takes what they made during the first.
void remove_folder(const fs::path& path) {
  for (int pass = 0; pass < 3; ++pass) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec && !fs::exists(path, ec)) return;
  }
}

}  // namespace

Result<std::unique_ptr<WorkFolder>> WorkFolder::make(std::string_view prefix) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / (std::string(prefix) + "XXXXXX")).string();
  if (ec) return fail(error::Error::io_errno(ec.value()));
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(error::Error::io_errno(errno));
  return std::unique_ptr<WorkFolder>(new WorkFolder(tmpl));
}

WorkFolder::WorkFolder(fs::path path) : path_(std::move(path)) {
  const sigset_t ending = ending_signals();
  pthread_sigmask(SIG_BLOCK, &ending, &old_mask_);
  watcher_ = std::thread([this] { watch(); });
}

void WorkFolder::watch() {
  const sigset_t ending = ending_signals();
  const timespec step{0, 100'000'000};
  while (!stop_.load()) {
    const int sig = ::sigtimedwait(&ending, nullptr, &step);
    if (sig <= 0) continue;
    remove_folder(path_);
    // Ended by the signal as if nobody had caught it: the caller's shell
    // sees the same status.
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
}

WorkFolder::~WorkFolder() {
  stop_.store(true);
  if (watcher_.joinable()) watcher_.join();
  if (!keep_) remove_folder(path_);
  // A signal that came in meanwhile is taken as the old mask allows it.
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace orvalin::cli
