// The application state every command shares: one object per process,
// created before the shell runs and alive until the process ends. Each of
// its first nine fields is a slot, a value behind a mutex of its own; the
// session generation is a lone atomic counter.
//
// A slot poisons itself when a holder leaves its scope by an exception: from
// then on every lock of it yields `Poisoned` (released again by
// `desktop::poisoned`, which gives "INTERNAL.lock"), for ever.
//
// Lock order, for every thread: drafts, mirror, session, then one at a time
// target, client or archive. link_window and compare are taken alone after
// those, and server is never held together with any other slot. In debug
// and test builds every slot carries its rank and a lock taken against this
// order aborts the process (before it can deadlock); release builds do not
// check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/model.h"
#include "desktop/core/cmd_error.h"

namespace orvalin::session {
class Session;
}
namespace orvalin::drafts {
class Drafts;
}
namespace orvalin::store {
class Store;
}
namespace orvalin::server {
class Running;
}

namespace orvalin::desktop {

class Background;

// The place of a slot in the lock order.
enum class Rank : uint8_t { drafts, mirror, session, target, client, archive, link_window, compare, server };

// Marks a slot as held by this thread for the length of its life (debug and
// test builds check the order here; release builds keep nothing).
class RankHold {
 public:
  explicit RankHold(Rank r);
  ~RankHold();
  RankHold(RankHold&& o) noexcept : rank_(o.rank_), live_(std::exchange(o.live_, false)) {}
  RankHold& operator=(RankHold&&) = delete;

 private:
  Rank rank_;
  bool live_ = true;
};

// The result of locking a poisoned slot: it still holds the lock until it
// is dropped or handed to `desktop::poisoned`.
class Poisoned {
 public:
  Poisoned(std::unique_lock<std::mutex> lk, RankHold hold) : hold_(std::move(hold)), lk_(std::move(lk)) {}
  Poisoned(Poisoned&&) noexcept = default;
  Poisoned& operator=(Poisoned&&) = delete;
  void release() noexcept {
    if (lk_.owns_lock()) lk_.unlock();
  }

 private:
  RankHold hold_;
  std::unique_lock<std::mutex> lk_;
};

template <class T>
class Slot;

// Exclusive access to a slot's value while it lives.
template <class T>
class Guard {
 public:
  Guard(Guard&& o) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    // A holder left by an exception: the value may be half changed.
    if (lk_.owns_lock() && std::uncaught_exceptions() > unwinding_) slot_->poison_.store(true);
  }
  T& operator*() noexcept { return slot_->value_; }
  T* operator->() noexcept { return &slot_->value_; }

 private:
  friend class Slot<T>;
  Guard(Slot<T>& s, std::unique_lock<std::mutex> lk, RankHold hold)
      : slot_(&s), hold_(std::move(hold)), lk_(std::move(lk)), unwinding_(std::uncaught_exceptions()) {}
  Slot<T>* slot_;
  RankHold hold_;
  std::unique_lock<std::mutex> lk_;
  int unwinding_;
};

template <class T>
class Slot {
 public:
  explicit Slot(Rank rank) : rank_(rank) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Waits for the slot; a poisoned slot gives Poisoned (lock held).
  orvdb::expected<Guard<T>, Poisoned> lock() {
    RankHold hold(rank_);  // before waiting: a wrong order aborts, never hangs
    std::unique_lock<std::mutex> lk(mu_);
    if (poison_.load()) return orvdb::unexpected(Poisoned(std::move(lk), std::move(hold)));
    return Guard<T>(*this, std::move(lk), std::move(hold));
  }
  bool is_poisoned() const noexcept { return poison_.load(); }
  Rank rank() const noexcept { return rank_; }

 private:
  friend class Guard<T>;
  Rank rank_;
  std::mutex mu_;
  std::atomic<bool> poison_{false};
  T value_{};
};

// Locks a slot; a poisoned one gives "INTERNAL.lock".
template <class T>
CmdResult<Guard<T>> lock(Slot<T>& s) {
  auto g = s.lock();
  if (!g) return orvdb::unexpected(poisoned(std::move(g.error())));
  return std::move(*g);
}

// The settings of one client connection.
struct ClientCfg {
  std::string server;   // host:port, normalised
  std::string ca_file;  // "ca.crt" in the connection folder, display form
  std::string user;     // as the caller gave it
  std::filesystem::path dir;
  friend bool operator==(const ClientCfg&, const ClientCfg&) = default;
};

// The periods of the background threads (watchers.h); tests shorten them
// before they start a thread.
struct WatchPeriods {
  std::chrono::milliseconds retry{5000};         // client watcher: no token, failed login or poll
  std::chrono::milliseconds hosted_retry{1000};  // hosted watcher: failed poll
  std::chrono::milliseconds long_poll{25000};
  std::chrono::milliseconds backup{60000};
};

// A backup opened as the session: its label and the folder it was assembled in.
struct ArchiveOpen {
  std::string label;
  std::filesystem::path dir;
};

// One cell of a comparison side.
struct CompareCell {
  model::Lane lane = model::Lane::NL;
  uint64_t v = 0;
  std::string text;
};
using CompareResult = std::pair<std::vector<CompareCell>, std::vector<CompareCell>>;

struct AppState {
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Empty pointers stand for "none". The ranks are given in app_state.cpp,
  // where the slot types are complete.
  Slot<std::unique_ptr<session::Session>> session;
  Slot<std::unique_ptr<drafts::Drafts>> drafts;
  Slot<std::unique_ptr<store::Store>> mirror;
  Slot<std::optional<ClientCfg>> client;
  Slot<std::unique_ptr<server::Running>> server;
  Slot<std::string> target;
  Slot<std::optional<std::string>> link_window;
  Slot<std::optional<ArchiveOpen>> archive;
  Slot<std::optional<CompareResult>> compare;
  // Raised by one (sequentially consistent) at the start of every close.
  std::atomic<uint64_t> generation{0};

  // Not slots: the periods are read as a thread starts; the link is what
  // the background threads hold, cut when the state is destroyed.
  WatchPeriods periods;
  std::shared_ptr<Background> background;
};

}  // namespace orvalin::desktop
