// A private work folder in the system's temporary folder (mkdtemp, 0700)
// that goes away on every way out of a command: its end (unless kept), an
// error, and SIGINT, SIGTERM or SIGHUP. Work folders of the benchmark hold
// hundreds of MB; a run broken off must not leave them behind.
//
// While a WorkFolder lives, the three signals are blocked in the thread that
// made it, and so in every thread started after it; a thread of its own
// waits for them, removes the folder and ends the process with the signal as
// the default action would have. Make it before any other thread is started
// and keep it on that thread; one at a time per process.
#pragma once

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "core/store/error.h"

namespace orvalin::cli {

class WorkFolder {
 public:
  // "<temporary folder>/<prefix>XXXXXX"; an I/O error when it cannot be made.
  static Result<std::unique_ptr<WorkFolder>> make(std::string_view prefix);
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder stays after the object ends (signals still remove it while
  // the object lives: the work was broken off).
  void keep() { keep_ = true; }

 private:
  explicit WorkFolder(std::filesystem::path path);
  void watch();

  std::filesystem::path path_;
  bool keep_ = false;
  sigset_t old_mask_{};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace orvalin::cli
