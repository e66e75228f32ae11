// The running server's backup schedule: one thread that wakes at a fixed
// interval (a minute), skips while a compaction or restore holds the
// maintenance gate, and otherwise asks the backup module under the server
// lock whether a run is due and makes it there, so no request sees the
// store while it is copied. A run that made an item or failed is logged;
// an unchanged store logs nothing.
//
// The thread holds the shared state only weakly and between cycles not at
// all: it ends when the state is gone, the server lock is broken, or its
// handle is dropped. Dropping the handle waits for a cycle in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/serve/shared.h"

namespace orvalin::server {

struct ScheduleOptions {
  std::chrono::milliseconds every{60'000};
  // Where the lines go; server::log when empty.
  std::function<void(std::string_view peer, std::string_view text)> log;
};

// What one cycle did.
enum class Cycle { Gone, Broken, Skipped, NotDue, Unchanged, Done, Failed };

// One cycle at time `now_ms`: maintenance check, server lock, due check, run.
Cycle backup_cycle(const std::weak_ptr<Shared>& shared, uint64_t now_ms, const ScheduleOptions& options);

class BackupSchedule {
 public:
  ~BackupSchedule();
  BackupSchedule(const BackupSchedule&) = delete;
  BackupSchedule& operator=(const BackupSchedule&) = delete;

  // Starts the thread; the first cycle comes one interval from now.
  static std::unique_ptr<BackupSchedule> start(const std::shared_ptr<Shared>& shared, ScheduleOptions options = {});

 private:
  BackupSchedule() = default;
  void loop(std::weak_ptr<Shared> shared);

  ScheduleOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvalin::server
