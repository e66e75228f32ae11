// The background threads of the desktop program: the client watcher (one
// per client session: its own watch connection long-polls the server, pulls
// the subscribed realms into the mirror and tells the front end), the
// hosted watcher (the same against the server of this process, without a
// mirror) and the backup schedule of a single-user store.
//
// Events to every window: "orvalin:health" (the server's health
// generation), "orvalin:journal" (the journal head seen) and
// "orvalin:changed" (a ChangeEvent). A watcher keeps the session generation
// it was started under and ends once it differs; it emits no journal or
// change event after that, though a health event of the round in progress
// may still come.
//
// Lifetime: the threads are detached. They reach the application state and
// the port only through the state's Background link, which the state cuts
// when it is destroyed (waiting for a use in progress, never for a
// long-poll); a thread that finds it cut ends at its next step. So the port
// must outlive the state it manages. Pauses end early when the link is cut.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/serve/watch.h"
#include "desktop/core/app_state.h"
#include "desktop/core/json.h"
#include "desktop/core/shell_port.h"

namespace orvalin::server {
class Shared;
}

namespace orvalin::desktop {

inline constexpr std::string_view kHealthEvent = "orvalin:health";
inline constexpr std::string_view kJournalEvent = "orvalin:journal";
inline constexpr std::string_view kChangedEvent = "orvalin:changed";

// What the background threads share with the state they serve; see above.
class Background {
 public:
  explicit Background(AppState& state) : state_(&state) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs `fn` on the state while it lives; false (not run) once cut.
  bool use(const std::function<void(AppState&)>& fn);
  // Whether the state lives and its session generation is still `gen`.
  bool holds(uint64_t gen);
  // Sleeps for `d`; false when the link is (or gets) cut.
  bool pause(std::chrono::milliseconds d);
  // Cuts the link: waits for a use in progress, then no use runs again;
  // every waker runs.
  void cut();
  // A thread of generation `gen` whose waits `wake` ends at once; it runs
  // when the session generation moves past `gen` (or at once if it did).
  void add_waker(uint64_t gen, std::function<void()> wake);
  // The session generation is now `gen`: the wakers of older ones run.
  void generation_moved(uint64_t gen);

  // Threads started and not yet ended.
  uint64_t live() const noexcept { return live_.load(); }
  // Rounds of the backup schedule, and how many of them asked whether a
  // backup is due.
  uint64_t backup_rounds() const noexcept { return backup_rounds_.load(); }
  uint64_t backup_asks() const noexcept { return backup_asks_.load(); }

  // Kept by the threads themselves.
  void thread_started() noexcept { live_.fetch_add(1); }
  void thread_ended() noexcept { live_.fetch_sub(1); }
  void backup_round(bool asked) noexcept {
    if (asked) backup_asks_.fetch_add(1);
    backup_rounds_.fetch_add(1);
  }

 private:
  std::shared_mutex use_mu_;
  AppState* state_;
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  bool cut_ = false;
  std::mutex wake_mu_;
  std::vector<std::pair<uint64_t, std::function<void()>>> wakers_;
  std::atomic<uint64_t> live_{0};
  std::atomic<uint64_t> backup_rounds_{0};
  std::atomic<uint64_t> backup_asks_{0};
};

struct CellRef {
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t v = 0;
  std::string lane;  // "NL" or "NR"
  Json to_json() const;
  friend bool operator==(const CellRef&, const CellRef&) = default;
};

struct ChangeEvent {
  bool realm_list = false;
  std::vector<uint64_t> realms;
  std::vector<CellRef> cells;
  uint64_t head = 0;
  // {"realm_list", "realms", "cells", "head"}.
  Json to_json() const;
  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

ChangeEvent change_event(const watch::Changes& changes);

// The client watcher of a client session just set: reports the journal
// entries after `since`. Nothing starts when the port manages no state.
void start_client_watcher(ShellPort& app, const ClientCfg& cfg, uint64_t since);
// The hosted watcher of a hosted session just set; reports the entries
// after the served store's journal head at this call.
void start_hosted_watcher(ShellPort& app, std::shared_ptr<server::Shared> shared);
// The backup schedule: every backup period, a due backup of an open
// writable single-user store is made.
void start_single_backup_schedule(ShellPort& app);

}  // namespace orvalin::desktop
