/*
 * Runs the periodic backup on a thread of its own. Each turn of the loop waits out the interval,
 * then makes one cycle that locks the weak reference, passes the maintenance and due checks and
 * copies the store under its lock. The cycle's result alone decides whether the loop goes on.
 */
#include "core/serve/schedule.h"

#include <pthread.h>

#include <string>
#include <variant>

#include "core/backup/runs.h"
#include "core/serve/server.h"

namespace orvalin::server {

namespace {

void emit(const ScheduleOptions& o, std::string_view text) {
  if (o.log) {
    o.log("backup", text);
  } else {
    log("backup", text);
  }
}

}  // namespace

Cycle backup_cycle(const std::weak_ptr<Shared>& weak, uint64_t now_ms, const ScheduleOptions& options) {
  std::shared_ptr<Shared> shared = weak.lock();
  if (!shared) return Cycle::Gone;
  // Checked before the lock is taken, so a cycle during maintenance gives up without queueing for
  // the store.
  if (!shared->check_maintenance()) return Cycle::Skipped;
  auto locked = shared->lock();
  if (!locked) return Cycle::Broken;
  store::Store& s = **locked;
  auto due = sicherung::due(s, now_ms);
  if (!due || !*due) return Cycle::NotDue;
  auto out = sicherung::run(s);
  if (!out) {
    emit(options, "Sicherung fehlgeschlagen: " + out.error().message());
    return Cycle::Failed;
  }
  if (const auto* done = std::get_if<sicherung::Done>(&*out)) {
    emit(options, "Sicherung " + done->item.folder + " geschrieben");
    return Cycle::Done;
  }
  return Cycle::Unchanged;
}

std::unique_ptr<BackupSchedule> BackupSchedule::start(const std::shared_ptr<Shared>& shared, ScheduleOptions options) {
  std::unique_ptr<BackupSchedule> s(new BackupSchedule());
  s->options_ = std::move(options);
  std::weak_ptr<Shared> weak = shared;
  try {
    // The raw pointer holds because the object stays on the heap and its destructor joins. The
    // options are set before this, so the loop reads them without the mutex.
    s->thread_ = std::thread([self = s.get(), weak]() { self->loop(weak); });
  } catch (const std::system_error&) {
    // No thread: no schedule; the server serves on.
    return nullptr;
  }
  return s;
}

BackupSchedule::~BackupSchedule() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackupSchedule::loop(std::weak_ptr<Shared> shared) {
  pthread_setname_np(pthread_self(), "orvalin-backup");
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      // The mutex is free again before the cycle, so a destructor can set the flag meanwhile.
      if (cv_.wait_for(lk, options_.every, [this] { return stop_; })) return;
    }
    const Cycle c = backup_cycle(shared, sicherung::now_ms(), options_);
    if (c == Cycle::Gone || c == Cycle::Broken) return;
  }
}

}  // namespace orvalin::server
