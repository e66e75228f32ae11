// What the threads of one running server share: the served store behind the
// server lock, the condition variable on which long-polling `wait` requests
// sleep, the maintenance gate of a compaction or restore, and the live
// sessions with the in-memory sets of revoked tokens and disabled accounts.
//
// `execute` is the one way an operation of a connection or a hosted session
// reaches the dispatch: gate, password hashing outside the lock, the
// operation under the lock, the after-hooks, then the wake-up of the waiters.
// Every use of the store goes through `lock`: the store's handle is used by
// one thread at a time.
//
// The three locks (maintenance, server, sessions) are never held together.
// A lock whose holder unwound (an exception passed its guard) is broken for
// good: every later attempt answers INTERNAL.lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/export/spec.h"
#include "core/health/health.h"
#include "core/protocol/request.h"
#include "core/ops/dispatch.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace orvalin::server {

// A mutex that is marked broken when a thread unwinds while holding it.
class BreakingMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    std::unique_lock<std::mutex>& lock() noexcept { return lk_; }

   private:
    friend class BreakingMutex;
    Guard(BreakingMutex& m) : m_(&m), lk_(m.mu_), unwinding_(std::uncaught_exceptions()) {}
    BreakingMutex* m_;
    std::unique_lock<std::mutex> lk_;
    int unwinding_;
  };

  // INTERNAL.lock when the mutex is broken (it is released again first).
  Result<Guard> lock();
  bool broken() const noexcept { return broken_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> broken_{false};
};

// Exclusive access to a guarded value for as long as it lives.
template <class T>
class Access {
 public:
  Access(BreakingMutex::Guard g, T& v) : g_(std::move(g)), v_(&v) {}
  T& operator*() const noexcept { return *v_; }
  T* operator->() const noexcept { return v_; }
  BreakingMutex::Guard& guard() noexcept { return g_; }

 private:
  BreakingMutex::Guard g_;
  T* v_;
};

struct LiveSession {
  std::optional<uint64_t> token;
  std::string user;
  std::string instance;
  std::string peer;
  uint64_t id = 0;
  uint64_t user_id = 0;
  uint64_t since_ms = 0;
  model::AccountKind kind = model::AccountKind::human;
  model::ClientKind client = model::ClientKind::cli;
};

struct Sessions {
  std::map<uint64_t, LiveSession> live;
  std::map<uint64_t, uint64_t> token_last_use;
  std::set<uint64_t> revoked_tokens;
  std::set<uint64_t> disabled_accounts;
  uint64_t next_id = 0;
};

struct Options {
  // Longest single long-poll.
  std::chrono::milliseconds wait_cut{60000};
};

class Shared {
 public:
  // `health` must outlive every shared state (the process history does).
  static std::shared_ptr<Shared> create(store::Store store, health::History& health = health::process(),
                                        Options options = {});
  // Registers a health notifier with the state's history that wakes the
  // long-polls whenever the health summary changes; it drops out once the
  // shared state is gone. A server registers it when it opens.
  static void watch_health(const std::shared_ptr<Shared>& shared);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  Result<Access<store::Store>> lock();
  Result<Access<Sessions>> sessions();
  // The running maintenance's key (MAINTENANCE.compact / .restore) as an error.
  Result<void> check_maintenance();
  Result<void> enter_maintenance(std::string key);
  Result<void> leave_maintenance();

  // Long-poll: (true, head) once the journal head is past `since`; (false,
  // head) when the time-out (cut to the wait cut) ends, the health
  // generation differs from `health` or `cancel` is set (see interrupt_waits).
  Result<std::pair<bool, uint64_t>> wait_health(uint64_t since, std::chrono::milliseconds timeout,
                                                std::optional<uint64_t> health,
                                                const std::atomic<bool>* cancel = nullptr);
  // Copies, ascending by session id.
  Result<std::vector<LiveSession>> live_sessions();
  // Runs one operation through the gate, the lock and the after-hooks.
  Result<orvdb::val::Val> execute(const ops::Ctx& ctx, protocol::Request request);
  // Keeps the revocation sets current after a successful operation.
  Result<void> after(const ops::Ctx& ctx, const protocol::Request& request);
  // Converts the files of an `export_run` reply with the served store's
  // pandoc, outside the server lock; the final reply. Errors: the store's,
  // the template's (export_::template_for_run).
  Result<orvdb::val::Val> export_convert(const orvdb::val::Val& reply, const export_::PandocSpec& settings);
  // Wakes every long-poll; called after the server lock was released.
  void wake_all() { changed_.notify_all(); }
  // Wakes every long-poll after the caller set a cancel flag: taking the
  // lock first orders the wake-up after any waiter's check of its flag.
  void interrupt_waits();

  health::History& health() noexcept { return *health_; }

 private:
  Shared(store::Store store, health::History& health, Options options)
      : health_(&health), options_(options), store_(std::move(store)) {}

  health::History* health_;
  Options options_;
  BreakingMutex maintenance_mu_;
  std::optional<std::string> maintenance_;
  BreakingMutex store_mu_;
  store::Store store_;
  std::condition_variable changed_;
  BreakingMutex sessions_mu_;
  Sessions sessions_;
};

// The live sessions as reply values: id, user, kind, client, instance,
// peer, since_ms.
Result<orvdb::val::List> sessions_val(Shared& shared);

// The conversion that follows an `export_run` wherever this program runs
// the export itself (a served store, a store opened on this computer): the
// Markdown run asks for it with a pandoc block, and the conversion either
// lands its files in "converted" or says why not in "convert_errors".
//
// The pandoc block of an export_run request whose settings read; none for
// other requests and for settings the dispatch will refuse.
std::optional<export_::PandocSpec> conversion_asked(const protocol::Request& request);
// What the conversion takes from the store: its pandoc program and the
// stored template as a file. Errors: the store's, the template's
// (export_::template_for_run).
struct ConvertSetup {
  std::optional<std::string> pandoc;
  std::optional<std::filesystem::path> template_file;
};
Result<ConvertSetup> convert_setup(store::Store& s, const export_::PandocSpec& settings);
// The final reply: the run's reply with the files converted; without a
// pandoc program the error `no_pandoc` in "convert_errors". Holds no lock.
orvdb::val::Val convert_run_reply(const orvdb::val::Val& reply, const export_::PandocSpec& settings,
                                  const ConvertSetup& setup, std::string_view no_pandoc);

}  // namespace orvalin::server
